// Rotation: the row scatter on plain buffers, exact quarter and half turns of
// every pixel format in memory and in temporary files, the angle split, the
// component's rotation of a container frame, and any-angle rotation.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/Exception.h"
#include "imaging/MultiBitmap.h"
#include "proc/Rotate.h"
#include "proc/VelloroProc.h"
#include "tests/proc/ProcTestUtil.h"

namespace {

using proctest::PixelAt;
using proctest::SamePixels;

// A 3 x 2 image of pixels A B C / D E F and its turns, as letters.
const std::vector<std::string> kSource = {"ABC", "DEF"};
// With width 3 and height 2, source pixel (x, y) moves to (y, 2 - x): C at (2, 0) becomes the top
// left pixel.
const std::vector<std::string> kCounterClockwise = {"CF", "BE", "AD"};
// Here (x, y) moves to (1 - y, x), so A at (0, 0) ends at the right of the top row.
const std::vector<std::string> kClockwise = {"DA", "EB", "FC"};
const std::vector<std::string> kHalf = {"FED", "CBA"};

// Bytes of a plain image whose pixel 'A' + k holds value k + 1 in each byte;
// at 1 bit, pixels A, D and E are set.
std::vector<std::vector<uint8_t>> Encode(const std::vector<std::string>& img, int bpp) {
  std::vector<std::vector<uint8_t>> rows;
  for (const std::string& s : img) {
    // Pixel bits are rounded up to whole bytes and followed by four spare zero bytes: 3 pixels at
    // 1 bit take 1 + 4 bytes. Comparisons must therefore stop at the pixel bytes.
    std::vector<uint8_t> row((s.size() * static_cast<size_t>(bpp) + 7) / 8 + 4, 0);
    for (size_t x = 0; x < s.size(); ++x) {
      const int k = s[x] - 'A';
      // ABC becomes 100 in bits, which is 0x80, and DEF becomes 110, which is 0xC0. The leftmost
      // pixel sits in the highest bit.
      if (bpp == 1) {
        if (k == 0 || k == 3 || k == 4) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else {
        // All bytes of a pixel are equal, so this image shows where pixels land. The order of
        // bytes within a pixel is covered by the patterned bitmaps further down.
        std::memset(row.data() + x * static_cast<size_t>(bpp / 8), k + 1, static_cast<size_t>(bpp / 8));
      }
    }
    rows.push_back(row);
  }
  return rows;
}

class QuarterTurnRowTest : public ::testing::TestWithParam<int> {};

TEST_P(QuarterTurnRowTest, ScattersRowsIntoTheTurnedImage) {
  const int bpp = GetParam();
  const auto src = Encode(kSource, bpp);
  for (bool ccw : {true, false}) {
    SCOPED_TRACE(ccw ? "counter-clockwise" : "clockwise");
    // Bits start set so that clearing them is checked too.
    std::vector<std::vector<uint8_t>> dst(3, std::vector<uint8_t>((2 * static_cast<size_t>(bpp) + 7) / 8 + 4,
                                                                   static_cast<uint8_t>(bpp == 1 ? 0xFF : 0)));
    // Two calls with two-row and one-row bands: bands must compose.
    std::vector<uint8_t*> band1 = {dst[0].data(), dst[1].data()}, band2 = {dst[2].data()};
    // A source row turns into one column of the target, so each band is complete only after it has
    // seen every source row. The 0 and 2 passed with the bands are the target rows they start at.
    for (int y = 0; y < 2; ++y) {
      VLQuarterTurnRow(src[static_cast<size_t>(y)].data(), y, 3, 2, bpp, ccw, 0, band1);
      VLQuarterTurnRow(src[static_cast<size_t>(y)].data(), y, 3, 2, bpp, ccw, 2, band2);
    }
    const auto expected = Encode(ccw ? kCounterClockwise : kClockwise, bpp);
    const size_t bytes = (2 * static_cast<size_t>(bpp) + 7) / 8;
    for (size_t r = 0; r < 3; ++r) {
      if (bpp == 1) {
        // The turned image is two pixels wide, so only the top two bits count; the others may
        // still hold the ones they started with.
        EXPECT_EQ(dst[r][0] & 0xC0, expected[r][0]) << "row " << r;
      } else {
        EXPECT_EQ(std::vector<uint8_t>(dst[r].begin(), dst[r].begin() + static_cast<long>(bytes)),
                  std::vector<uint8_t>(expected[r].begin(), expected[r].begin() + static_cast<long>(bytes)))
            << "row " << r;
      }
    }
  }
  const auto half = Encode(kHalf, bpp);
  for (int y = 0; y < 2; ++y) {
    std::vector<uint8_t> out(src[0].size(), 0);
    // The function mirrors a single row, and choosing the opposite row is up to the caller: target
    // row 0 comes from source row 1, where DEF becomes FED.
    VLHalfTurnRow(src[static_cast<size_t>(1 - y)].data(), out.data(), 3, bpp);
    const size_t bytes = (3 * static_cast<size_t>(bpp) + 7) / 8;
    if (bpp == 1)
      EXPECT_EQ(out[0] & 0xE0, half[static_cast<size_t>(y)][0]) << "half turn row " << y;
    else
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(bytes), half[static_cast<size_t>(y)].begin()))
          << "half turn row " << y;
  }
}

INSTANTIATE_TEST_SUITE_P(BitsPerPixel, QuarterTurnRowTest, ::testing::Values(1, 8, 16, 24, 32, 48));

TEST(AngleSplitTest, SplitsIntoQuarterTurnsAndAResidualWithin45Degrees) {
  struct Case {
    double angle;
    int turns;
    double residual;
  };
  // Turns are counted from 0 to 3, and exactly 45 degrees of either sign stays a residual. For
  // example, -135.25 equals 224.75, which is two turns and 44.75 more, while 46 is nearer to one
  // turn and leaves -44.
  const Case cases[] = {{90, 1, 0},   {-90, 3, 0},   {270, 3, 0},  {180, 2, 0},     {-180, 2, 0},
                        {360, 0, 0},  {450, 1, 0},   {45, 0, 45},  {-45, 0, -45},   {46, 1, -44},
                        {100.5, 1, 10.5}, {-135.25, 2, 44.75}, {720.0004, 0, 0}, {0.0004, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.angle);
    const TVLAngleSplit s = VLSplitAngle(c.angle);
    EXPECT_EQ(s.QuarterTurns, c.turns);
    // The tolerance is far smaller than the 0.0004 in the last two cases, so such tiny angles have
    // to be snapped to zero and not merely come out small.
    EXPECT_NEAR(s.Residual, c.residual, 1e-9);
  }
}

struct FormatCase {
  TVLPixelFormat format;
  bool inFile;
};

class QuarterTurnBitmapTest : public proctest::ScratchTemp, public ::testing::WithParamInterface<FormatCase> {
 protected:
  // An odd-sized image with an alpha channel; in the file case both the image
  // and its target live in temporary files and the bands are a few rows.
  void Make(TVLBitmap& b) {
    // A minimum of zero lets even this small image go to a file. It has to be in place when the
    // storage is allocated.
    if (GetParam().inFile) b.SetMinFileSize(0);
    // Neither side is a multiple of 8, so at 1 bit both the source rows and the turned rows end in
    // a partly used byte: 37 is 4 x 8 + 5 and 23 is 2 x 8 + 7.
    ASSERT_TRUE(b.Allocate(37, 23, GetParam().format, 0));
    proctest::Fill(b, 3);
    if (GetParam().format == vl8p)
      for (int i = 0; i < b.PaletteLength(); ++i) b.SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)));
    // A different seed from the pixels, so alpha data mixed up with image data would show.
    proctest::Fill(*b.AlphaChannel(), 5);
  }
  // 192 bytes hold at most two turned rows at 24 bits, where 23 pixels take 69 bytes, so the turn
  // needs many bands. The 32 MiB of the memory case take the whole image at once.
  size_t Band() const { return GetParam().inFile ? 3 * 64 : size_t(32) << 20; }
};

TEST_P(QuarterTurnBitmapTest, TurnsExactlyAndKeepsFormatPaletteAndAlpha) {
  TVLBitmap src;
  Make(src);
  if (GetParam().inFile) {
    ASSERT_EQ(src.Location(), vlFile);
  }
  TVLBitmap ccw;
  VLRotateQuarterTurns(src, ccw, 1, Band());
  ASSERT_EQ(ccw.Width(), 23);
  ASSERT_EQ(ccw.Height(), 37);
  EXPECT_EQ(ccw.PixelFormat(), GetParam().format);
  if (GetParam().inFile) {
    EXPECT_EQ(ccw.Location(), vlFile);
  }
  // Row (W - 1 - c) is source column c read top to bottom; the alpha alike.
  for (int c = 0; c < 37; ++c)
    for (int y = 0; y < 23; ++y) {
      // The top right source pixel, c = 36 and y = 0, lands at the top left.
      ASSERT_EQ(PixelAt(ccw, y, 36 - c), PixelAt(src, c, y)) << "column " << c << " row " << y;
      ASSERT_EQ(PixelAt(*ccw.AlphaChannel(), y, 36 - c), PixelAt(*src.AlphaChannel(), c, y));
    }
  // Pixels of this format are palette indexes, so equal indexes mean equal colours only if the
  // palette came along unchanged.
  if (GetParam().format == vl8p) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(ccw.GetPalette(i), src.GetPalette(i)) << "palette " << i;
  }

  TVLBitmap cw;
  // A negative count turns clockwise, so the bottom left source pixel, c = 0 and y = 22, lands at
  // the top left.
  VLRotateQuarterTurns(src, cw, -1, Band());
  for (int c = 0; c < 37; ++c)
    for (int y = 0; y < 23; ++y) ASSERT_EQ(PixelAt(cw, 22 - y, c), PixelAt(src, c, y)) << "clockwise " << c << "," << y;

  // Four quarter turns, and a half turn against two quarter turns.
  TVLBitmap a, b;
  VLRotateQuarterTurns(ccw, a, 1, Band());
  TVLBitmap half;
  VLRotateQuarterTurns(src, half, 2, Band());
  EXPECT_TRUE(SamePixels(half, a));
  // Two turns are already in a, and two more must give back the source exactly, alpha included.
  VLRotateQuarterTurns(a, b, 2, Band());
  EXPECT_TRUE(SamePixels(b, src));
  EXPECT_TRUE(SamePixels(*b.AlphaChannel(), *src.AlphaChannel()));
}

// Ten formats, each in memory and in a file, give 20 cases.
std::vector<FormatCase> AllFormats() {
  std::vector<FormatCase> v;
  for (TVLPixelFormat f : {vl1g, vl8p, vl8g, vl16g, vl24RGB, vl32f, vlCMYK, vl48RGB, vlCIELab, vl32RGB})
    for (bool file : {false, true}) v.push_back({f, file});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, QuarterTurnBitmapTest, ::testing::ValuesIn(AllFormats()),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names and
                           // needs them unique, hence the format number plus a suffix.
                           return "f" + std::to_string(static_cast<int>(info.param.format)) +
                                  (info.param.inFile ? "_file" : "_memory");
                         });

class ProcRotateTest : public proctest::ScratchTemp {};

TEST_F(ProcRotateTest, QuarterTurnOfAScannedPageThroughTheContainer) {
  TVLMultiBitmap doc;
  TVLBitmap page(2550, 3300, vl24RGB);
  proctest::Fill(page, 9);
  doc.AppendImage(&page);
  doc.Params(0)->SetDpiX(300);
  doc.Params(0)->SetDpiY(200);
  TVLMultiBitmapProcLink link(doc);
  TVelloroProc proc;
  link.AttachProc(proc);
  // A quarter turn covers its whole target, so the background argument has nothing to fill here.
  proc.Rotate(90, vlrFast, -1);
  TVLBitmap turned;
  ASSERT_TRUE(doc.CopyToVLBitmap(0, turned));
  ASSERT_EQ(turned.Width(), 3300);
  ASSERT_EQ(turned.Height(), 2550);
  // The top row must be the page's right edge read downwards. This fixes the direction, which the
  // full circle below cannot do because four clockwise turns would also restore the page.
  for (int y = 0; y < 3300; ++y) ASSERT_EQ(PixelAt(turned, y, 0), PixelAt(page, 2549, y)) << "top row, pixel " << y;
  // The two values differ on purpose: they must stay as set although width and height trade
  // places, and equal ones would hide a swap.
  EXPECT_EQ(doc.Params(0)->DpiX(), 300);
  EXPECT_EQ(doc.Params(0)->DpiY(), 200);
  for (int i = 0; i < 3; ++i) proc.Rotate(90, vlrFast, -1);
  TVLBitmap back;
  ASSERT_TRUE(doc.CopyToVLBitmap(0, back));
  EXPECT_TRUE(SamePixels(back, page));
}

TEST_F(ProcRotateTest, BilevelFramesStayBilevel) {
  TVLMultiBitmap doc;
  TVLBitmap page(61, 40, vl1g);
  proctest::Fill(page, 2);
  doc.AppendImage(&page);
  TVLMultiBitmapProcLink link(doc);
  TVelloroProc proc;
  link.AttachProc(proc);
  proc.Rotate(-90, vlrFast, -1);
  EXPECT_EQ(doc.ImagePixelFormat(0), vl1g);
  EXPECT_EQ(doc.ImageWidth(0), 40);
  EXPECT_EQ(doc.ImageHeight(0), 61);
}

TEST_F(ProcRotateTest, WithoutABitmapRaises) {
  TVLMultiBitmap doc;
  TVLMultiBitmapProcLink link(doc);
  TVelloroProc proc;
  link.AttachProc(proc);
  // Written out because EXPECT_THROW checks only the type, and the exact message text matters here
  // too.
  try {
    proc.Rotate(90, vlrFast, -1);
    FAIL() << "no exception";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain bitmap");
  }
  // Without any link the component falls back on its own bitmap, which is still empty, and that
  // must raise as well.
  TVelloroProc own;
  EXPECT_THROW(own.Sharpen(10, 4), EVLException);
}

TEST_F(ProcRotateTest, AnyAngleFillsTheBoundingBoxWithTheBackground) {
  for (TVLAntialiasMode mode : {vlrNone, vlrFast, vlrBilinear}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TVelloroProc proc;
    TVLBitmap& b = proc.OwnBitmap();
    ASSERT_TRUE(b.Allocate(40, 20, TRGB2TColor(CreateRGB(10, 200, 30))));
    proc.Rotate(120, mode, clWhite);  // one quarter turn and 30 degrees
    // round(|cos 120| 40 + |sin 120| 20) = 37, round(|sin 120| 40 + |cos 120| 20) = 45
    ASSERT_EQ(b.Width(), 37);
    ASSERT_EQ(b.Height(), 45);
    // The corner lies outside the turned image and shows the background, while (18, 22) is the
    // centre of the 37 x 45 result and must keep the image colour in every mode.
    EXPECT_EQ(b.GetPixel24RGB(0, 0), CreateRGB(255, 255, 255));
    EXPECT_EQ(b.GetPixel24RGB(18, 22), CreateRGB(10, 200, 30));
  }
}

TEST_F(ProcRotateTest, AnyAngleOfAPaletteAndAGreyImageKeepsTheirFormat) {
  for (TVLPixelFormat f : {vl8p, vl8g, vl16g, vl1g}) {
    SCOPED_TRACE(static_cast<int>(f));
    TVelloroProc proc;
    TVLBitmap& b = proc.OwnBitmap();
    ASSERT_TRUE(b.Allocate(16, 16, f, 0));
    proc.Rotate(30, vlrFast, clBlack);
    EXPECT_EQ(b.PixelFormat(), f);
    // 16 x cos 30 + 16 x sin 30 is 13.86 + 8 = 21.86, which rounds to 22.
    EXPECT_EQ(b.Width(), 22);
  }
}

}  // namespace
