// Fill, crop, resize, flip, rectangle copies, grey tests and change tracking.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// A vl8g image whose pixel (x, y) is 10 * y + x.
TVLBitmap Numbered(int w, int h) {
  // Each value tells where it came from: 34 is column 4 of row 3. This stays unique up to a width
  // of 10 and while 10 * y + x fits in a byte.
  TVLBitmap b(w, h, vl8g, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixel8(x, y, static_cast<uint8_t>(10 * y + x));
  return TVLBitmap(b);
}

TEST(BitmapFill, EachFormatStoresTheValueByItsRule) {
  bmtest::FormulaCMYK formulas;
  struct Case {
    TVLPixelFormat f;
    double value;
    // Bytes in memory order. The 24-bit format stores blue first, vl48RGB red first with each byte
    // doubled. For vlCMYK the first three are red, green and blue scaled by the largest: 100 * 255
    // / 200 = 127, 50 * 255 / 200 = 63; the fourth is that largest value, 200.
    std::vector<uint8_t> pixelBytes;
    // True where the fill gives every pixel the format's highest value; a single channel at 255,
    // as in pure red, is not enough.
    bool full;
  } cases[] = {
      {vl1g, 3, {0xFF}, true},
      {vl1g, 0, {0x00}, false},
      {vl8g, 300.7, {44}, false},  // trunc, low byte
      {vl8p, 255, {255}, true},
      {vl16g, 0x1234, {0x34, 0x12}, false},
      {vl24RGB, 0x0000FF, {0, 0, 255}, false},  // red in the low byte
      {vl24RGB, clWhite, {255, 255, 255}, true},
      {vl32RGB, 0x00FF00, {0, 255, 0, 255}, false},
      {vl48RGB, 0x010203, {0x03, 0x03, 0x02, 0x02, 0x01, 0x01}, false},
      {vlCMYK, 0x3264C8, {255, 127, 63, 200}, false},  // r 200 g 100 b 50
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << int(c.f) << " value " << c.value);
    TVLBitmap b(9, 3, c.f);
    b.Fill(c.value);
    EXPECT_EQ(b.Full(), c.full);
    const size_t n = c.pixelBytes.size();
    const uint8_t* row = b.GetScanline(2);
    // The image is 9 wide, so the last pixel starts after 8 whole ones. For vl1g the first byte,
    // with eight pixels, is compared instead.
    const size_t offset = c.f == vl1g ? 0 : 8 * n;  // last pixel
    EXPECT_EQ(std::vector<uint8_t>(row + offset, row + offset + n), c.pixelBytes);
  }
  TVLBitmap f(2, 2, vl32f);
  // The float format keeps the fraction, where vl8g cuts it off.
  f.Fill(0.25);
  EXPECT_FLOAT_EQ(f.GetPixel32f(1, 1), 0.25f);
}

TEST(BitmapFill, FillRectIsInclusiveAndClipped) {
  TVLBitmap b(6, 5, vl8g, 0);
  // Left -3, top 1, right 2, bottom 9 clip to columns 0 to 2 and rows 1 to 4 of the 6 x 5 image.
  b.FillRect(-3, 1, 2, 9, 8);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) ASSERT_EQ(b.GetPixel8(x, y), (x <= 2 && y >= 1) ? 8 : 0) << x << "," << y;
  TVLBitmap bits(20, 2, vl1g, 0);
  // Pixels 7 to 9 cross a byte border. The leftmost pixel is the highest bit, so pixel 7 is 0x01
  // of byte 0, and pixels 8 and 9 are 0xC0 of byte 1.
  bits.FillRect(7, 0, 9, 0, 1);
  EXPECT_EQ(bits.GetScanline(0)[0], 0x01);
  EXPECT_EQ(bits.GetScanline(0)[1], 0xC0);
}

TEST(BitmapCrop, KeepsTheInclusiveRectangle) {
  struct Case {
    const char* name;
    TRect rect;
    // Both edges count: columns 1 to 3 make 3 - 1 + 1 = 3, and -1 to 6 make 8. An inverted
    // rectangle leaves the size at 6 x 5.
    int w, h;
    int topLeft;  // value at (0, 0) after the crop, -1: filled
  } cases[] = {
      {"inside", {1, 2, 3, 3}, 3, 2, 21},
      {"whole image does nothing", {0, 0, 5, 4}, 6, 5, 0},
      {"right left of left does nothing", {3, 0, 2, 4}, 6, 5, 0},
      {"bottom above top does nothing", {0, 3, 5, 2}, 6, 5, 0},
      {"single pixel", {5, 4, 5, 4}, 1, 1, 45},
      {"beyond the edges is filled", {-1, -1, 6, 5}, 8, 7, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVLBitmap b = Numbered(6, 5);
    // The fill is grey 0xC8 = 200 in each channel, which is the value expected in the added
    // border.
    b.Crop(c.rect, 0xC8C8C8);
    ASSERT_EQ(b.Width(), c.w);
    ASSERT_EQ(b.Height(), c.h);
    EXPECT_EQ(b.GetPixel8(0, 0), c.topLeft < 0 ? 200 : c.topLeft);
    if (c.topLeft < 0) {
      EXPECT_EQ(b.GetPixel8(1, 1), 0) << "old (0, 0)";
    }
  }
}

TEST(BitmapCrop, CropsTheAlphaChannelAndPalette) {
  TVLBitmap b(6, 6, vl8p, 1);
  b.SetPalette(1, CreateRGB(9, 8, 7));
  b.SetAlpha(4, 4, 50);
  // The rectangle starts at (3, 3), so the alpha set at (4, 4) must turn up at (1, 1).
  b.Crop(TRect{3, 3, 5, 5});
  EXPECT_EQ(b.GetAlpha(1, 1), 50);
  EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(9, 8, 7));
}

TEST(BitmapResize, PlacesTheOldImageByTheAlignments) {
  struct Case {
    TVLHorizontalAlign h;
    TVLVerticalAlign v;
    // Centring halves the spare room and rounds down: (7 - 3) / 2 = 2 and (5 - 2) / 2 = 1. Right
    // and bottom take all of it, 4 and 3.
    int oldX, oldY;  // where old (0, 0) lands
  } cases[] = {{vlhaLeft, vlvaTop, 0, 0}, {vlhaCenter, vlvaCenter, 2, 1}, {vlhaRight, vlvaBottom, 4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.h) << "/" << int(c.v));
    TVLBitmap b = Numbered(3, 2);
    b.Resize(7, 5, 99, 255, c.h, c.v);
    ASSERT_EQ(b.Width(), 7);
    ASSERT_EQ(b.Height(), 5);
    EXPECT_EQ(b.GetPixel8(c.oldX, c.oldY), 0);
    EXPECT_EQ(b.GetPixel8(c.oldX + 2, c.oldY + 1), 12);
    // Picks a corner the old image cannot cover: the far one when it lies top left, otherwise (0,
    // 0).
    EXPECT_EQ(b.GetPixel8(c.oldX == 0 ? 6 : 0, c.oldY == 0 ? 4 : 0), 99);
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  }
}

TEST(BitmapResize, ShrinkingCutsAndClNoneMakesNewAreaTransparent) {
  TVLBitmap b = Numbered(6, 5);
  // Aligned right and bottom, the lower right part stays: the new (0, 0) is the old (4, 3), value
  // 34.
  b.Resize(2, 2, 0, 255, vlhaRight, vlvaBottom);
  EXPECT_EQ(b.GetPixel8(0, 0), 34);
  EXPECT_EQ(b.GetPixel8(1, 1), 45);

  TVLBitmap c = Numbered(2, 2);
  // Only the added column becomes transparent. The channel this creates must be opaque over the
  // old pixels.
  c.Resize(3, 2, clNone, 255);
  EXPECT_EQ(c.GetAlpha(0, 0), 255);
  EXPECT_EQ(c.GetAlpha(2, 1), 0);
}

TEST(BitmapResize, NegativeSizeIsRefused) {
  TVLBitmap b = Numbered(3, 3);
  try {
    b.Resize(-1, 3);
    FAIL() << "no exception";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "Invalid size");
  }
  // The size is rejected before anything is changed, so the image is still whole after the
  // exception.
  EXPECT_EQ(b.Width(), 3);
}

TEST(BitmapFlip, MirrorsPixelsBitsAndAlpha) {
  TVLBitmap b = Numbered(3, 2);
  b.SetAlpha(0, 0, 5);
  b.Flip(vlfdHorizontal);
  EXPECT_EQ(b.GetPixel8(0, 0), 2);
  EXPECT_EQ(b.GetAlpha(2, 0), 5);
  b.Flip(vlfdVertical);
  // Both flips together turn the image by 180 degrees, so the old (2, 1), value 12, arrives at (0,
  // 0).
  EXPECT_EQ(b.GetPixel8(0, 0), 12);
  // Eleven pixels end inside the second byte. Reversing whole bytes and bits would put pixel 0
  // among the unused bits and not at 10.
  TVLBitmap bits(11, 1, vl1g, 0);
  bits.SetPixel1g(0, 0, true);
  bits.Flip(vlfdHorizontal);
  EXPECT_TRUE(bits.GetPixel1g(10, 0));
  EXPECT_FALSE(bits.GetPixel1g(0, 0));
}

TEST(BitmapCopyRect, ClipsToBothImagesAndCopiesAlpha) {
  TVLBitmap src = Numbered(5, 5);
  src.SetAlpha(0, 0, 60);
  TVLBitmap dst(4, 4, vl8g, 255);
  src.CopyRectTo(dst, -1, 0, 2, 2, 4, 9, true);  // column -1 is outside: starts at src (0,0) -> dst (3,2)
  // The destination has room for column 3 and rows 2 and 3 only, so of the 4 x 9 request just src
  // (0, 0) and (0, 1) are copied. Cutting a column on the left also moves the target from 2 to 3,
  // and (2, 2) stays 255.
  EXPECT_EQ(dst.GetPixel8(3, 2), 0);
  EXPECT_EQ(dst.GetPixel8(3, 3), 10);
  EXPECT_EQ(dst.GetPixel8(2, 2), 255);
  EXPECT_EQ(dst.GetAlpha(3, 2), 60);
  // Outside the copied area the destination's alpha stays opaque.
  EXPECT_EQ(dst.GetAlpha(0, 0), 255);
}

TEST(BitmapCopyRect, OverlappingCopyWithinOneImage) {
  TVLBitmap b = Numbered(6, 6);
  // Source and target overlap. A plain forward copy would read pixels it had already overwritten,
  // carrying the 0 of (0, 0) down the diagonal; the 44 expected at (5, 5) is the old (4, 4).
  b.CopyRectTo(b, 0, 0, 1, 1, 5, 5);
  EXPECT_EQ(b.GetPixel8(1, 1), 0);
  EXPECT_EQ(b.GetPixel8(5, 5), 44);
  EXPECT_EQ(b.GetPixel8(0, 5), 50);
}

TEST(BitmapGrey, ToleranceOnRedBlueAndBlueGreen) {
  TVLBitmap b(2, 1, vl24RGB, 0x808080);
  EXPECT_TRUE(b.IsGrayScale(0));
  // Red and blue differ by 2, so tolerance 1 fails and 2 passes: the limit itself is allowed.
  b.SetPixel24RGB(1, 0, CreateRGB(130, 128, 128));
  EXPECT_FALSE(b.IsGrayScale(1));
  EXPECT_TRUE(b.IsGrayScale(2));
  TVLBitmap p(1, 1, vl8p, 0);
  // The only pixel uses entry 0, yet the green entry 3 makes the image count as not grey: the
  // palette decides, whether or not an entry is in use.
  p.SetPalette(3, CreateRGB(0, 50, 0));
  EXPECT_FALSE(p.IsGrayScale(0));
  EXPECT_TRUE(TVLBitmap(1, 1, vlCMYK, 0x0000FF).IsGrayScale(0)) << "other formats are grey by definition";
}

TEST(BitmapChanges, ModifiedAndOnChanged) {
  TVLBitmap b(2, 2, vl8g, 0);
  EXPECT_FALSE(b.Modified()) << "constructors clear it";
  int calls = 0;
  b.SetOnChanged([&](TVLBitmap* sender) {
    EXPECT_EQ(sender, &b);
    ++calls;
  });
  b.SetPixelFormat(vl8g);
  EXPECT_FALSE(b.Modified()) << "the current format changes nothing";
  EXPECT_EQ(calls, 0);
  b.Fill(3);
  EXPECT_TRUE(b.Modified());
  EXPECT_TRUE(b.ModifiedUpdateLayer());
  EXPECT_EQ(calls, 1);
  // Clearing the flag does not notify; setting it does, as the second call below shows.
  b.SetModified(false);
  EXPECT_FALSE(b.Modified());
  EXPECT_EQ(calls, 1);
  b.SetModified(true);
  EXPECT_EQ(calls, 2);
}

TEST(BitmapParams, CreatedOnDemandAndFreedWhenDisabled) {
  TVLBitmap b;
  EXPECT_FALSE(b.ParamsEnabled());
  // The mere call to Params creates the object, so code that only wants to know whether one exists
  // should ask ParamsEnabled.
  b.Params().SetDpiY(600);
  EXPECT_TRUE(b.ParamsEnabled());
  TVLBitmap c;
  // False leaves the parameters out of the copy, while plain Assign takes them along.
  c.AssignEx(&b, false);
  EXPECT_FALSE(c.ParamsEnabled());
  c.Assign(&b);
  EXPECT_EQ(c.Params().DpiY(), 600);
  b.SetParamsEnabled(false);
  EXPECT_FALSE(b.ParamsEnabled());
}

// A bitmap of another kind is not a source the bitmap understands.
class ForeignBitmap : public TVLBaseBitmap {
 public:
  // The overrides do nothing and report an empty image; they are there only to make the abstract
  // base usable.
  uint8_t* GetScanline(int) override { return nullptr; }
  int BitCount() const override { return 0; }
  int Height() const override { return 0; }
  int Width() const override { return 0; }
  void SetWidth(int) override {}
  void SetHeight(int) override {}
  TVLPixelFormat PixelFormat() const override { return vlNull; }
  int64_t RowLen() const override { return 0; }
  TRGB* GetPaletteBuffer() override { return nullptr; }
  TRGB GetPalette(int) const override { return {}; }
  void SetPalette(int, TRGB) override {}
  int PaletteLength() const override { return 0; }
  int PaletteUsed() const override { return 0; }
  void SetPaletteUsed(int) override {}
  bool Allocate(int, int, TVLPixelFormat, double, int) override { return false; }
  bool Allocate(int, int, TColor, int) override { return false; }
  void Assign(TVLBaseBitmap*) override {}
  void AssignImage(TVLBaseBitmap*) override {}
  void CopyPaletteTo(TVLBaseBitmap*) const override {}
};

TEST(BitmapAssign, ForeignSourcesAreRefusedNullIsIgnored) {
  TVLBitmap b(2, 2, vl8g, 4);
  ForeignBitmap foreign;
  // Unlike null, or an empty TVLBitmap given to AssignImage, a source of another class raises an
  // exception.
  EXPECT_THROW(b.Assign(&foreign), EVLException);
  EXPECT_THROW(b.AssignImage(&foreign), EVLException);
  b.Assign(nullptr);
  EXPECT_EQ(b.GetPixel8(1, 1), 4);
}

TEST(BitmapAssign, AssignImageKeepsAlphaAndParams) {
  TVLBitmap dst(3, 3, vl24RGB, 0);
  dst.SetAlpha(1, 1, 17);
  dst.Params().SetDpiX(72);
  TVLBitmap src(3, 3, vl8g, 9);
  src.Params().SetDpiX(1200);
  // Format and pixels come from the source, while the alpha 17 and the 72 dpi of the destination
  // remain. The source's 1200 dpi is not taken over.
  dst.AssignImage(&src);
  EXPECT_EQ(dst.PixelFormat(), vl8g);
  EXPECT_EQ(dst.GetPixel8(2, 2), 9);
  EXPECT_EQ(dst.GetAlpha(1, 1), 17);
  EXPECT_EQ(dst.Params().DpiX(), 72);
  TVLBitmap empty;
  dst.AssignImage(&empty);
  EXPECT_EQ(dst.GetPixel8(2, 2), 9) << "an empty source does nothing";
}

TEST(BitmapAssign, CopyOfARectangle) {
  TVLBitmap src = Numbered(6, 5);
  // Columns 2 to 4 and rows 1 to 3, edges included, so the copy is 3 wide and begins with the old
  // (2, 1), value 12.
  TVLBitmap part(src, TRect{2, 1, 4, 3});
  EXPECT_EQ(part.Width(), 3);
  EXPECT_EQ(part.GetPixel8(0, 0), 12);
  EXPECT_FALSE(part.Modified());
}

}  // namespace
