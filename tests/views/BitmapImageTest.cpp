// Rendering a TVLBitmap for Qt: every format through the same pixel rules
// the library applies, the fast paths included, and the reduced copies.
#include <gtest/gtest.h>

#include "imaging/Bitmap.h"
#include "tests/views/QtTestEnv.h"
#include "views/BitmapImage.h"

namespace {

TVLBitmap Pattern(TVLPixelFormat f, int w, int h) {
  TVLBitmap b(w, h, vl24RGB, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixels(x, y, CreateRGB(static_cast<uint8_t>(x * 37 + y), static_cast<uint8_t>(y * 53), static_cast<uint8_t>((x ^ y) * 29)));
  b.SetPixelFormat(f);
  return TVLBitmap(b);
}

class RenderFormats : public ::testing::TestWithParam<TVLPixelFormat> {};

TEST_P(RenderFormats, EveryPixelMatchesThePixelRules) {
  // Odd width: rows end inside a byte (vl1g) and need padding.
  TVLBitmap b = Pattern(GetParam(), 13, 5);
  const QImage img = VLBitmapToQImage(b);
  ASSERT_EQ(img.size(), QSize(13, 5));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) {
      const TRGB want = b.GetPixels(x, y);
      const QColor got = img.pixelColor(x, y);
      ASSERT_EQ(got.red(), want.r) << x << "," << y;
      ASSERT_EQ(got.green(), want.g) << x << "," << y;
      ASSERT_EQ(got.blue(), want.b) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RenderFormats,
                         ::testing::Values(vl1g, vl8p, vl8g, vl16g, vl24RGB, vl32f, vlCMYK, vl48RGB, vlCIELab, vl32RGB));

TEST(RenderBitmap, RowsStoredInATemporaryFileRenderTheSame) {
  TVLBitmap mem = Pattern(vl24RGB, 31, 17);
  TVLBitmap file(mem);
  file.SetMinFileSize(0);
  file.SetLocation(vlFile);
  ASSERT_EQ(file.Location(), vlFile);
  EXPECT_EQ(VLBitmapToQImage(file), VLBitmapToQImage(mem));
  EXPECT_EQ(VLBitmapThumbnail(file, 10, 10), VLBitmapThumbnail(mem, 10, 10));
}

TEST(RenderBitmap, EmptyBitmapsGiveNullImages) {
  TVLBitmap empty;
  EXPECT_TRUE(VLBitmapToQImage(empty).isNull());
  EXPECT_TRUE(VLBitmapThumbnail(empty, 10, 10).isNull());
  TVLBitmap one(1, 1, vl24RGB, 0);
  EXPECT_TRUE(VLBitmapThumbnail(one, 0, 10).isNull());
}

TEST(Thumbnail, FitsTheBoxKeepsTheAspectAndNeverEnlarges) {
  struct Case {
    int W, H, BoxW, BoxH;
    QSize Want;
  };
  const Case cases[] = {
      {2550, 3300, 112, 92, {71, 92}},   // portrait page
      {3300, 2550, 112, 92, {112, 87}},  // landscape page
      {40, 30, 112, 92, {40, 30}},       // smaller than the box
      {5000, 1, 112, 92, {112, 1}},      // a sliver keeps one row
      {1, 1, 112, 92, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H);
    TVLBitmap b(c.W, c.H, vl8g, 128);
    const QImage t = VLBitmapThumbnail(b, c.BoxW, c.BoxH);
    EXPECT_EQ(t.size(), c.Want);
    EXPECT_EQ(t.pixelColor(t.width() / 2, t.height() / 2), QColor(128, 128, 128));
  }
}

TEST(Thumbnail, AveragesTheAreaOfEachPixelSoThinStrokesStayVisible) {
  // A white bilevel page with black vertical lines one pixel wide every 4 pixels.
  TVLBitmap b(400, 400, vl24RGB, 0xFFFFFF);
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; x += 4) b.SetPixels(x, y, CreateRGB(0, 0, 0));
  b.SetPixelFormat(vl1g);
  const QImage t = VLBitmapThumbnail(b, 40, 40);
  ASSERT_EQ(t.size(), QSize(40, 40));
  const int grey = qGray(t.pixel(20, 20));
  EXPECT_GT(grey, 60) << "not all black";
  EXPECT_LT(grey, 230) << "the lines did not vanish";
}

TEST(Colours, SystemColoursComeFromThePaletteAndPlainOnesAreRedLowByte) {
  QPalette pal;
  pal.setColor(QPalette::Base, QColor(1, 2, 3));
  pal.setColor(QPalette::Button, QColor(4, 5, 6));
  EXPECT_EQ(VLColorToQColor(clWindow, pal), QColor(1, 2, 3));
  EXPECT_EQ(VLColorToQColor(kVLBtnFace, pal), QColor(4, 5, 6));
  EXPECT_EQ(VLColorToQColor(16575194, pal), QColor(0xDA, 0xEA, 0xFC));
  EXPECT_EQ(VLColorToQColor(clNone, pal).alpha(), 0);
}

}  // namespace

TEST(Thumbnail, BilevelPagesAreReducedByCountingEveryPixel) {
  // Ruled lines one pixel wide, one every 20 pixels: reduced twentyfold,
  // each thumbnail pixel covers exactly one line pixel in twenty (vertical)
  // or one in twenty plus the crossing (grid). Sampling a few pixels per area
  // misses lines that sit at the area's edge; counting does not.
  struct Case {
    const char* Name;
    bool Vertical, Horizontal;
    int Grey;  // expected value of every thumbnail pixel
  };
  const Case cases[] = {
      {"vertical lines", true, false, 255 * 19 / 20},
      {"horizontal lines", false, true, 255 * 19 / 20},
      {"grid", true, true, 255 * (400 - 39) / 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TVLBitmap b(2000, 1000, vl24RGB, 0xFFFFFF);
    for (int y = 0; y < 1000; ++y)
      for (int x = 0; x < 2000; ++x)
        if ((c.Vertical && x % 20 == 0) || (c.Horizontal && y % 20 == 0)) b.SetPixels(x, y, CreateRGB(0, 0, 0));
    b.SetPixelFormat(vl1g);
    const QImage t = VLBitmapScaled(b, 100, 50);
    ASSERT_EQ(t.size(), QSize(100, 50));
    for (int y = 0; y < t.height(); ++y)
      for (int x = 0; x < t.width(); ++x) ASSERT_EQ(qGray(t.pixel(x, y)), c.Grey) << "at " << x << "," << y;
  }
  // A one-pixel checkerboard is mid grey, not black or white.
  TVLBitmap board(64, 64, vl24RGB, 0xFFFFFF);
  for (int y = 0; y < 64; ++y)
    for (int x = (y & 1); x < 64; x += 2) board.SetPixels(x, y, CreateRGB(0, 0, 0));
  board.SetPixelFormat(vl1g);
  const QImage t = VLBitmapScaled(board, 8, 8);
  EXPECT_EQ(qGray(t.pixel(3, 3)), 127);
}
