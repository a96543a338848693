// One-bit rows drawn from the page's spans against the same rows thresholded
// pixel by pixel from a grey row: every setting must give the same bits,
// including the padding bits of the last byte and frames reaching past the sheet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/twain/virtualscanner/VirtualImage.h"

namespace {

// Each case fills a TVLVirtualImageSpec for a one-bit page and renders every row twice from the
// same TVLVirtualImage, once with ProduceRow and once with ProduceRowByPixel as the reference. The
// two buffers must agree byte for byte. After that the test counts black and white pixels in the
// reference row, so that a case which promises ink cannot pass by comparing two blank pages.
// Sheet, frame and offsets are all given in pixels at the resolution of the case.
struct TBilevelCase {
  const char* Name;
  int Page;
  bool Back;
  double Dpi;
  int SheetWidth, SheetHeight;
  // The frame is placed relative to the sheet's corner. Offsets may be negative and the frame may
  // reach past the sheet or miss it altogether.
  int Width, Height, OffsetX, OffsetY;
  bool Vanilla;
  // The values go into the spec unchecked, so a case may use ones that a negotiation would refuse.
  int Brightness, Contrast, Threshold;
  bool ExpectInkAndPaper;  // guards against comparing two blank pages
};

// GoogleTest finds this overload through the argument's type and prints the case name; without it
// a failure would show the raw bytes of the structure.
void PrintTo(const TBilevelCase& c, std::ostream* os) { *os << c.Name; }

class BilevelRenderTest : public ::testing::TestWithParam<TBilevelCase> {};

TEST_P(BilevelRenderTest, SpanRowsEqualPixelRows) {
  const TBilevelCase& c = GetParam();
  TVLVirtualImageSpec spec;
  spec.PixelType = TWPT_BW;
  spec.BitDepth = 1;
  spec.XDpi = spec.YDpi = c.Dpi;
  spec.SheetWidth = c.SheetWidth;
  spec.SheetHeight = c.SheetHeight;
  spec.Width = c.Width;
  spec.Height = c.Height;
  spec.OffsetX = c.OffsetX;
  spec.OffsetY = c.OffsetY;
  spec.Vanilla = c.Vanilla;
  spec.Brightness = c.Brightness;
  spec.Contrast = c.Contrast;
  spec.Threshold = c.Threshold;
  TVLVirtualImage image(c.Page, c.Back, spec);

  // The counting below takes this as the width divided by 8 and rounded up, for example 319 bytes
  // for 2551 pixels.
  const size_t bytes = spec.BytesPerRow();
  // A guard byte past the row catches writes beyond it; the fill catches bytes left unwritten.
  std::vector<uint8_t> fast(bytes + 1), slow(bytes + 1);
  uint64_t black = 0, white = 0;
  for (int y = 0; y < c.Height; ++y) {
    // 0xA5 and 0x5A are complements, so a byte that neither method writes differs in every bit and
    // cannot pass as equal.
    std::fill(fast.begin(), fast.end(), 0xA5);
    std::fill(slow.begin(), slow.end(), 0x5A);
    image.ProduceRow(y, fast.data());
    image.ProduceRowByPixel(y, slow.data());
    ASSERT_EQ(fast[bytes], 0xA5) << "row " << y << " written past its end";
    // The guard bytes differ on purpose. They are made equal once the guard is checked, so that
    // the whole vectors can be compared.
    fast[bytes] = slow[bytes];
    if (fast != slow) {
      // The search needs no bound, because the vectors are already known to differ somewhere.
      size_t i = 0;
      while (fast[i] == slow[i]) ++i;
      FAIL() << "row " << y << " differs first at byte " << i << ": " << int(fast[i]) << " instead of "
             << int(slow[i]);
    }
    for (size_t i = 0; i < bytes; ++i) {
      // A set bit is black ink with Vanilla and white paper without it. The padding bits must be 0
      // for this count to hold.
      const int ones = __builtin_popcount(slow[i]);
      // Only the last byte can be partly used: a width of 2551 leaves 7 valid bits in it, a width
      // of 2550 leaves 6, and a multiple of 8 leaves all 8.
      const int valid = i + 1 < bytes || c.Width % 8 == 0 ? 8 : c.Width % 8;
      (c.Vanilla ? black : white) += ones;
      (c.Vanilla ? white : black) += valid - ones;
    }
  }
  if (c.ExpectInkAndPaper) {
    EXPECT_GT(black, 0u);
    // Ink alone is not enough; a page has more paper than ink, so swapped colours would fail here.
    EXPECT_GT(white, black);
  }
}

// Letter at 300 dpi unless said otherwise.
constexpr int LW = 2550, LH = 3300;

// The cases cover row ends, frame edges and level limits. FramePastRightAndBottom ends at 1049 +
// 1601 = 2650, which is 100 pixels beyond the sheet, and at 2801 + 900 = 3701, which is 401 rows
// below it. Dpi50Narrow needs two bytes for 9 pixels, with one valid bit in the second. Thresholds
// 0 and 256 lie at and beyond the ends of the 8-bit levels, so those cases do not ask for both ink
// and paper. Case names become part of the test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, BilevelRenderTest,
    ::testing::Values(
        TBilevelCase{"DefaultLetter", 1, false, 300, LW, LH, LW, LH, 0, 0, false, 0, 0, 128, true},
        TBilevelCase{"BackOfPage7", 7, true, 300, LW, LH, LW, LH, 0, 0, false, 0, 0, 128, true},
        TBilevelCase{"Page32767Vanilla", 32767, false, 300, LW, LH, LW, LH, 0, 0, true, 0, 0, 128, true},
        TBilevelCase{"OddWidth2551", 2, false, 300, 2551, LH, 2551, LH, 0, 0, false, 0, 0, 128, true},
        TBilevelCase{"OddWidthVanillaBack", 3, true, 300, 2551, LH, 2551, LH, 0, 0, true, 0, 0, 128, true},
        TBilevelCase{"FrameInsideOddOffsets", 4, false, 300, LW, LH, 1203, 1701, 333, 1117, false, 0, 0, 128, true},
        TBilevelCase{"FramePastRightAndBottom", 5, true, 300, LW, LH, 1601, 900, 1049, 2801, false, 0, 0, 128,
                     true},
        TBilevelCase{"FrameBeforeSheet", 6, false, 300, LW, LH, 700, 500, -45, -37, true, 0, 0, 128, true},
        TBilevelCase{"FrameOffTheSheet", 1, false, 300, LW, LH, 77, 40, LW + 5, LH + 5, false, 0, 0, 128, false},
        TBilevelCase{"ThresholdZeroAllWhite", 1, false, 300, LW, 1200, LW, 1200, 0, 0, false, 0, 0, 0, false},
        TBilevelCase{"Threshold255OnlyPaperWhite", 1, false, 300, LW, LH, LW, LH, 0, 0, false, 0, 0, 255, true},
        TBilevelCase{"ThresholdAboveRangeAllBlack", 1, false, 300, 999, 400, 999, 400, 0, 0, true, 0, 0, 256, false},
        TBilevelCase{"ThresholdCutsRampAt37", 9, false, 300, LW, LH, LW, LH, 0, 0, false, 0, 0, 37, true},
        // At letter width the ramp steps to level 136 exactly on a pixel boundary.
        TBilevelCase{"ThresholdOnAnExactRampStep", 9, false, 300, LW, LH, LW, LH, 0, 0, false, 0, 0, 136, true},
        TBilevelCase{"ThresholdBetweenInks", 9, true, 300, LW, LH, LW, LH, 0, 0, true, 0, 0, 33, true},
        TBilevelCase{"DarkerAndHarder", 2, false, 300, LW, LH, LW, LH, 0, 0, false, -300, 450, 140, true},
        TBilevelCase{"LighterAndSofter", 2, true, 300, LW, LH, LW, LH, 0, 0, true, 250, -600, 140, true},
        TBilevelCase{"BrightnessFullDownPaperBlack", 3, false, 300, LW, 900, LW, 900, 0, 0, false, -1000, 0, 200,
                     false},
        TBilevelCase{"BrightnessFullUp", 3, false, 300, LW, LH, LW, LH, 0, 0, false, 1000, 0, 128, true},
        TBilevelCase{"ContrastFullDownFlat", 3, true, 300, LW, 600, LW, 600, 0, 0, false, 0, -1000, 129, false},
        TBilevelCase{"ContrastFullUp", 8, false, 300, LW, LH, LW, LH, 0, 0, true, 0, 1000, 128, true},
        // Out of the negotiable range, the level map is no longer monotonic.
        TBilevelCase{"ContrastInverted", 8, false, 300, LW, LH, LW, LH, 0, 0, false, 0, -2000, 128, false},
        TBilevelCase{"Dpi75OddWidth", 11, false, 75, 637, 825, 637, 825, 0, 0, false, 0, 0, 128, true},
        TBilevelCase{"Dpi150Frame", 12, true, 150, 1275, 1650, 1001, 1201, 13, 29, true, 100, 100, 128, true},
        TBilevelCase{"Dpi600StripOfPage", 2, false, 600, 5100, 6600, 5100, 1300, 0, 5200, false, 0, 0, 128, true},
        TBilevelCase{"Dpi50Narrow", 1, false, 50, 425, 550, 9, 550, 20, 0, false, 0, 0, 128, true},
        TBilevelCase{"OnePixelWide", 1, false, 300, LW, LH, 1, 400, 1300, 0, false, 0, 0, 128, false},
        TBilevelCase{"EmptySheet", 1, false, 300, 0, 0, 33, 20, 0, 0, false, 0, 0, 128, false}),
    [](const ::testing::TestParamInfo<TBilevelCase>& info) { return std::string(info.param.Name); });

}  // namespace
