// The virtual scanner's synthetic pages: deterministic, distinct per page and
// side, and readable back through their marker at every resolution.
#include <gtest/gtest.h>

#include <vector>

#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualPage.h"

namespace {

// Pages are rendered one row at a time as interleaved RGB, three bytes to a pixel, and Render
// joins the rows into one buffer for whole-page comparisons. Other tests count dark and coloured
// pixels, read the page number and side back from the marker through a pixel callback, and compare
// 16-bit grey rows with their 8-bit form. No image files are needed, as every expectation follows
// from the page number, the side and the size.
std::vector<uint8_t> Render(const TVLVirtualPage& page) {
  std::vector<uint8_t> all(static_cast<size_t>(page.Width()) * 3 * page.Height());
  for (int y = 0; y < page.Height(); ++y) page.RenderRowRGB(y, all.data() + static_cast<size_t>(y) * page.Width() * 3);
  return all;
}

TEST(VirtualPageTest, SamePageSamePixelsOtherPageOrSideOtherPixels) {
  const TVLVirtualPage a(3, false, 425, 550, 50, 50), again(3, false, 425, 550, 50, 50);
  // Each of these differs from the first page in one input only, the side or the number, so each
  // inequality tests that input alone.
  const TVLVirtualPage back(3, true, 425, 550, 50, 50), next(4, false, 425, 550, 50, 50);
  EXPECT_EQ(Render(a), Render(again));
  EXPECT_NE(Render(a), Render(back));
  EXPECT_NE(Render(a), Render(next));
  EXPECT_EQ(TVLVirtualPage::Label(3, true), "PAGE 3 BACK");
}

TEST(VirtualPageTest, LooksLikeADocument) {
  const TVLVirtualPage page(1, false, 2550, 3300, 300, 300);
  std::vector<uint8_t> all = Render(page);
  size_t dark = 0, coloured = 0;
  for (size_t i = 0; i < all.size(); i += 3) {
    // Each comparison adds 0 or 1. A pixel is dark when all three channels are below 128, and
    // coloured when its channels are not all equal.
    dark += all[i] < 128 && all[i + 1] < 128 && all[i + 2] < 128;
    coloured += all[i] != all[i + 1] || all[i + 1] != all[i + 2];
  }
  const double pixels = all.size() / 3.0;
  EXPECT_GT(dark / pixels, 0.02) << "text, title and marker";
  EXPECT_LT(dark / pixels, 0.30) << "mostly paper";
  EXPECT_GT(coloured, 0u) << "the colour bar";
  std::vector<uint8_t> row(2550 * 3);
  // Valid rows are 0 to 3299. The buffer starts as zeros, so the white has to be written and not
  // merely left in place.
  page.RenderRowRGB(-1, row.data());
  EXPECT_EQ(row, std::vector<uint8_t>(row.size(), 255)) << "outside the sheet is white";
  page.RenderRowRGB(3300, row.data());
  EXPECT_EQ(row, std::vector<uint8_t>(row.size(), 255));
}

class VirtualPageMarkerTest : public ::testing::TestWithParam<double> {};

TEST_P(VirtualPageMarkerTest, MarkerReadsBackPageAndSide) {
  const double dpi = GetParam();
  // Only the top inch of the page is made, so the marker must lie within it. Fractions are cut
  // off: 8.5 * 75 = 637.5 gives 637 pixels.
  const int w = static_cast<int>(8.5 * dpi), h = static_cast<int>(1.0 * dpi);
  for (int number : {1, 2, 10, 255, 32767}) {
    for (bool back : {false, true}) {
      SCOPED_TRACE(testing::Message() << number << (back ? " back" : " front"));
      TVLVirtualPage page(number, back, w, h, dpi, dpi);
      std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
      // The reader asks for single pixels, so the callback renders the whole row each time and
      // returns the first channel of pixel x.
      auto marker = TVLVirtualPage::ReadMarker(
          [&](int x, int y) {
            page.RenderRowRGB(y, row.data());
            return row[static_cast<size_t>(x) * 3];
          },
          dpi, dpi);
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->PageNumber, number);
      EXPECT_EQ(marker->Back, back);
    }
  }
  // A blank sheet has no marker.
  EXPECT_FALSE(TVLVirtualPage::ReadMarker([](int, int) { return 255; }, dpi, dpi));
}

INSTANTIATE_TEST_SUITE_P(Resolutions, VirtualPageMarkerTest, ::testing::Values(50.0, 75.0, 150.0, 300.0, 600.0, 1200.0));

TEST(VirtualImageTest, SixteenBitSamplesReduceToTheEightBitPicture) {
  TVLVirtualImageSpec grey;
  grey.PixelType = TWPT_GRAY;
  grey.BitDepth = 16;
  grey.Width = grey.SheetWidth = 200;
  grey.Height = grey.SheetHeight = 120;
  grey.XDpi = grey.YDpi = 50;
  TVLVirtualImage deep(2, false, grey), shallow(2, false, grey.Reduced(true));
  std::vector<uint8_t> a(400), b(200);
  // Steps of 7 take 18 rows, from the first, 0, to the last, 119.
  for (int y = 0; y < 120; y += 7) {
    deep.ProduceRow(y, a.data());
    shallow.ProduceRow(y, b.data());
    // Samples are stored low byte first, so the byte at 2x + 1 is the high half and must equal the
    // 8-bit sample.
    for (int x = 0; x < 200; ++x) ASSERT_EQ(a[2 * x + 1], b[x]) << x << "," << y;
  }
  // Reducing brings 16-bit grey down to 8 bits. The argument tells whether one-bit data may stay:
  // with true it does, with false it becomes grey.
  EXPECT_EQ(grey.Reduced(false).BitDepth, 8);
  TVLVirtualImageSpec bw = grey;
  bw.PixelType = TWPT_BW;
  bw.BitDepth = 1;
  EXPECT_EQ(bw.Reduced(false).PixelType, TWPT_GRAY) << "one-bit data widened for formats without it";
  EXPECT_EQ(bw.Reduced(true).BitDepth, 1);
}

}  // namespace
