// Format conversion, pixel values and DIB import through TVLBitmap, in each
// storage location: the bitmap must give exactly what the row rules give.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "ConvertTestSupport.h"
#include "DIBTestSupport.h"
#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "tests/VLTestSupport.h"

using vltest::FormatName;
using vltest::MakePackedDIB;
using vltest::TDIBSpec;
using vltest::TRowImage;

namespace {

// EveryPairMatchesTheRowRules crosses this list with itself, 10 by 10 formats, so it makes 100
// conversions per storage location. A format left out here is not tested there, neither as source
// nor as target.
constexpr TVLPixelFormat kFormats[] = {vl1g,  vl8p,    vl8g,     vl16g,   vl24RGB,
                                       vl32f, vlCMYK, vl48RGB, vlCIELab, vl32RGB};

// The returned texts must equal the test parameters, because Place and the pair test compare them
// with GetParam().
const char* Where(const TVLBitmap& b) {
  if (b.Location() == vlFile) return "file";
  return b.IsFragmented() ? "fragments" : "memory";
}

// Puts temporary files in a scratch folder and pins the CMYK formulas.
class BitmapConversionTest : public ::testing::TestWithParam<std::string> {
 protected:
  // fGuard is a member, so it has already saved the old settings when this runs and puts them back
  // when the fixture is destroyed.
  void SetUp() override {
    VLGlobalSettings().TempPath = fScratch.Path().string();
    VLGlobalSettings().UseCMYKProfile = false;
  }
  // The failure hook is set by a call of its own and is not among the settings fGuard restores.
  // Left on, it would carry over into later tests.
  void TearDown() override { VLBitmapAllocFailForTesting(false); }

  // Allocation in the location under test (the hook stays on for fragments,
  // so conversions allocate fragments too).
  void Place(TVLBitmap& b, int w, int h, TVLPixelFormat f) {
    // A minimum of 0 sends even this tiny image to a file, while 2^40 bytes is far above anything
    // allocated here. The choice must come before Allocate.
    b.SetMinFileSize(GetParam() == "file" ? 0 : int64_t{1} << 40);
    VLBitmapAllocFailForTesting(GetParam() == "fragments");
    // A failing ASSERT leaves Place alone, not its caller, so MakeSource would carry on with the
    // bitmap as it is.
    ASSERT_TRUE(b.Allocate(w, h, f));
    ASSERT_STREQ(Where(b), GetParam().c_str());
  }

  // A page of greys and a few colours (fewer than 256, so palettes are exact).
  void MakeSource(TVLBitmap& b, TVLPixelFormat format) {
    // A width of 19 fills neither whole bytes at 1 bit per pixel nor a multiple of four bytes at
    // 24 bits (57 bytes), so row ends are tested too.
    Place(b, 19, 7, vl24RGB);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 19; ++x) {
        // At x = 18, y = 6 the sum is 234 + 186 = 420, so v is 164 and the pixel becomes (164, 91,
        // 208). The 133 pixels cannot hold more than 133 colours.
        const uint8_t v = static_cast<uint8_t>((x * 13 + y * 31) & 255);
        b.SetPixels(x, y, y < 3 ? CreateRGB(v, v, v) : CreateRGB(v, 255 - v, (x * 40) & 255));
      }
    // The source is itself the result of a conversion from 24-bit RGB. Any loss in this step does
    // not matter, since expectations are built from the rows read afterwards.
    b.SetPixelFormat(format);
  }

  static TRowImage RowsOf(TVLBitmap& b) {
    TRowImage img(b.Width(), b.Height(), b.PixelFormat());
    // Copies just the tight row length, so padding at the end of a bitmap row never enters a
    // comparison.
    for (int y = 0; y < b.Height(); ++y) std::memcpy(img.MutableRow(y), b.GetScanline(y), img.RowBytes());
    if (b.PixelFormat() == vl8p)
      for (int i = 0; i < 256; ++i) img.MutablePalette()[i] = b.GetPalette(i);
    return img;
  }

  vltest::TSettingsGuard fGuard;
  vltest::ScratchDir fScratch;
};

TEST_P(BitmapConversionTest, EveryPairMatchesTheRowRules) {
  for (TVLPixelFormat from : kFormats)
    for (TVLPixelFormat to : kFormats) {
      SCOPED_TRACE(::testing::Message() << FormatName(from) << " to " << FormatName(to));
      TVLBitmap b;
      MakeSource(b, from);
      // The snapshot has to be taken before SetPixelFormat, which converts b in place. Both the
      // expected and the actual result then start from the same rows.
      TRowImage before = RowsOf(b);
      TRowImage expected = vltest::ConvertImage(before, to);
      // Clears the flag so that the later check sees the effect of the conversion alone: setting
      // the format the bitmap already has must leave it clear.
      b.SetModified(false);
      b.SetPixelFormat(to);
      ASSERT_EQ(b.PixelFormat(), to);
      EXPECT_STREQ(Where(b), GetParam().c_str());
      EXPECT_EQ(b.Modified(), from != to);
      TRowImage got = RowsOf(b);
      for (int y = 0; y < b.Height(); ++y)
        ASSERT_EQ(std::memcmp(got.Row(y), expected.Row(y), expected.RowBytes()), 0) << "row " << y;
      // Equal index bytes prove little if the palettes differ, so the colours behind them are
      // compared as well.
      if (to == vl8p) {
        EXPECT_TRUE(std::equal(got.Palette().begin(), got.Palette().end(), expected.Palette().begin()));
      }
    }
}

TEST_P(BitmapConversionTest, PaletteOfAColourImageIsExact) {
  TVLBitmap b;
  MakeSource(b, vl24RGB);
  TRowImage before = RowsOf(b);
  // The image has fewer colours than the palette has entries, so each can keep its own entry and
  // reading back through the palette must give the exact 24-bit value.
  b.SetPixelFormat(vl8p);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 19; ++x) ASSERT_EQ(b.GetPixels(x, y), before.Get(x, y)) << x << "," << y;
}

TEST_P(BitmapConversionTest, BilevelThresholdOverTheWholeImage) {
  // Two halves, dark above and light below: the threshold comes from all rows.
  TVLBitmap b;
  Place(b, 8, 8, vl8g);
  // At 8 bits per pixel, 8 bytes cover the whole width. A single row holds one grey, so both
  // levels show up only when rows are taken together.
  for (int y = 0; y < 8; ++y) std::memset(b.GetScanline(y), y < 4 ? 40 : 220, 8);
  b.SetPixelFormat(vl1g);
  EXPECT_EQ(b.GetPixels(0, 0).r, 0);
  EXPECT_EQ(b.GetPixels(7, 7).r, 255);
}

// Runs the fixture's tests once per location. The lambda uses the parameter as the test name
// suffix, so a new value must contain only characters that are valid in a test name.
INSTANTIATE_TEST_SUITE_P(Locations, BitmapConversionTest, ::testing::Values("memory", "fragments", "file"),
                         [](const auto& info) { return info.param; });

TEST(BitmapConversion, LeavingRGBAMovesTheAlphaIntoTheChannel) {
  TVLBitmap b(3, 1, vl32RGB);
  b.SetAlphaLocation(iaRGBA);
  // The alphas are 0, 100 and 200, so pixel 2 identifies its own value in the channel. The first
  // member of TRGBA is blue, hence (30, 20, 10) below.
  for (int x = 0; x < 3; ++x) b.SetPixel32RGB(x, 0, TRGBA{10, 20, 30, static_cast<uint8_t>(x * 100)});
  b.SetPixelFormat(vl24RGB);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.GetAlpha(2, 0), 200);
  EXPECT_EQ(b.GetPixels(2, 0), CreateRGB(30, 20, 10));
}

// ---------------------------------------------------------------------------
// DIB import

std::vector<uint8_t> OneBitDIB(bool whiteFirst) {
  TDIBSpec s;
  // 11811 pixels per metre times 0.0254 is 299.9994, which the resolution test expects as 300 dpi.
  s.Width = 8, s.Height = 2, s.BitCount = 1, s.PelsPerMeter = 11811;
  const TVLRGBQuad black{0, 0, 0, 0}, white{255, 255, 255, 0};
  s.ColorTable = whiteFirst ? std::vector<TVLRGBQuad>{white, black} : std::vector<TVLRGBQuad>{black, white};
  // Eight 1-bit pixels fill one byte, and three zero bytes pad the row to a multiple of four. 0xF0
  // belongs to the bottom row.
  return MakePackedDIB(s, {0xF0, 0, 0, 0, 0x0F, 0, 0, 0});
}

TEST(BitmapDIB, OneBitImportInvertsOnlyForAWhiteFirstEntry) {
  // With white as entry 0 a clear bit means white, so the import must flip the bits: the top row
  // 0x0F becomes 0xF0.
  for (bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst);
    TVLBitmap b;
    const auto dib = OneBitDIB(whiteFirst);
    b.CopyFromDIB(dib.data(), dib.size());
    ASSERT_EQ(b.PixelFormat(), vl1g);
    ASSERT_EQ(b.Width(), 8);
    // Top row is the DIB's last row (0x0F); set bits are white in the bitmap.
    EXPECT_EQ(b.GetScanline(0)[0], whiteFirst ? 0xF0 : 0x0F);
    EXPECT_EQ(b.GetScanline(1)[0], whiteFirst ? 0x0F : 0xF0);
    EXPECT_TRUE(b.Modified());
  }
}

TEST(BitmapDIB, ResolutionGoesToAttachedParametersOnly) {
  const auto dib = OneBitDIB(false);
  TVLBitmap plain;
  plain.CopyFromDIB(dib.data(), dib.size());
  EXPECT_FALSE(plain.ParamsEnabled());
  TVLBitmap withParams;
  // Calling Params() attaches the parameters. Starting from 72 makes it visible that the import
  // overwrites the value.
  withParams.Params().SetDpiX(72);
  withParams.CopyFromDIB(dib.data(), dib.size());
  EXPECT_EQ(withParams.Params().DpiX(), 300);
  EXPECT_EQ(withParams.Params().DpiY(), 300);
}

TEST(BitmapDIB, SeparateHeaderAndPixelsIntoAFileLocatedImage) {
  vltest::TSettingsGuard guard;
  vltest::ScratchDir scratch;
  VLGlobalSettings().TempPath = scratch.Path().string();
  TDIBSpec s;
  s.Width = 3, s.Height = 2, s.BitCount = 24;
  // Three 3-byte pixels take 9 bytes, padded to 12, so two rows need exactly 24 bytes. One byte
  // less must be refused below.
  const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
  const std::vector<uint8_t> info = MakePackedDIB(s, {});
  // Declared after scratch, so the bitmap is destroyed before the folder that holds its file.
  TVLBitmap b;
  b.SetMinFileSize(0);
  b.CopyFromDIB(info.data(), info.size(), pixels.data(), pixels.size());
  EXPECT_EQ(b.Location(), vlFile);
  EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(13, 12, 11));  // top row = second stored row
  EXPECT_EQ(b.GetPixels(2, 1), CreateRGB(9, 8, 7));
  EXPECT_THROW(b.CopyFromDIB(info.data(), info.size(), pixels.data(), pixels.size() - 1), EVLException);
  EXPECT_THROW(b.CopyFromDIB(info.data(), info.size(), nullptr, 0), EVLException);
}

TEST(BitmapDIB, RejectedDIBLeavesTheImageAsItWas) {
  TDIBSpec rle;
  rle.BitCount = 8, rle.Compression = VL_BI_RLE8;
  // The 1024 bytes take the place of 256 four-byte table entries and 64 more follow, so the
  // compression, not a short block, is the reason for the refusal.
  const auto dib = MakePackedDIB(rle, std::vector<uint8_t>(1024 + 64, 0));
  TVLBitmap b(2, 2, vl8g, 77);
  b.SetModified(false);
  try {
    b.CopyFromDIB(dib.data(), dib.size());
    FAIL() << "accepted";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "Run-length compressed DIBs are not supported");
  }
  EXPECT_EQ(b.PixelFormat(), vl8g);
  EXPECT_EQ(b.GetPixel8(1, 1), 77);
  EXPECT_FALSE(b.Modified());
}

// ---------------------------------------------------------------------------

TEST(BitmapQuantizer, BuiltOnABitmapInAnyLocation) {
  vltest::TSettingsGuard guard;
  vltest::ScratchDir scratch;
  VLGlobalSettings().TempPath = scratch.Path().string();
  TVLBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(40, 10, vl24RGB));
  ASSERT_EQ(b.Location(), vlFile);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) b.SetPixels(x, y, CreateRGB(x * 6, y * 20, 7));
  // x * 6 reaches 234 and y * 20 reaches 180, so nothing wraps and all 400 pixels differ.
  std::array<TRGB, 256> map{};
  TVLQuantizer q(b, map, 16, false);
  EXPECT_EQ(q.Method(), 1);  // 400 colours, 16 wanted: box splitting
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 40; ++x) {
      const int i = q.GetRGBIndex(b.GetPixels(x, y));
      ASSERT_GE(i, 0);
      ASSERT_LT(i, 16);
    }
}

}  // namespace
