// The default row colour conversion the TIFF reader and writer call.
#include <gtest/gtest.h>

#include <vector>

#include "ConvertTestSupport.h"

using vltest::FormulaTest;

namespace {

struct ColorCase {
  const char* name;
  TVLCMSColorSpace in;
  std::vector<uint8_t> input;  // two pixels
  TVLCMSColorSpace out;
  std::vector<uint8_t> expected;
};

class ColorFunctionTest : public FormulaTest {};

std::vector<uint8_t> Words(std::initializer_list<uint16_t> w) {
  std::vector<uint8_t> b(w.size() * 2);
  size_t i = 0;
  for (uint16_t v : w) VLStore16(b.data() + 2 * i++, v);
  return b;
}

TEST_F(ColorFunctionTest, EveryListedPair) {
  const ColorCase cases[] = {
      {"RGB to BGR", vlcmsRGB, {1, 2, 3, 4, 5, 6}, vlcmsBGR, {3, 2, 1, 6, 5, 4}},
      {"BGR copy", vlcmsBGR, {1, 2, 3, 4, 5, 6}, vlcmsBGR, {1, 2, 3, 4, 5, 6}},
      // (200, 100, 50) as B, G, R bytes; black gives no colour and full key.
      {"BGR to CMYK", vlcmsBGR, {50, 100, 200, 0, 0, 0}, vlcmsCMYK, {255, 127, 63, 200, 255, 255, 255, 0}},
      {"CMYK to BGR", vlcmsCMYK, {255, 127, 63, 200, 255, 255, 255, 0}, vlcmsBGR, {49, 99, 200, 0, 0, 0}},
      {"CMYK6 to BGR", vlcmsCMYK6, {0, 128, 192, 55, 9, 9, 0, 0, 0, 255, 9, 9}, vlcmsBGR, {49, 99, 200, 0, 0, 0}},
      {"BGR to Lab", vlcmsBGR, {0, 0, 0, 119, 119, 119}, vlcmsCIELab, {0, 0, 0, 127, 0, 0}},
      {"Lab to BGR", vlcmsCIELab, {0, 0, 0, 255, 0, 0}, vlcmsBGR, {0, 0, 0, 255, 255, 255}},
      {"BGR to Gray8", vlcmsBGR, {50, 100, 200, 255, 255, 255}, vlcmsGray8, {117, 255}},
      {"BGR to Gray16", vlcmsBGR, {50, 100, 200, 255, 255, 255}, vlcmsGray16, Words({117 << 8, 255 << 8})},
      {"Gray8 to BGR", vlcmsGray8, {7, 200}, vlcmsBGR, {7, 7, 7, 200, 200, 200}},
      {"Gray16 to BGR", vlcmsGray16, Words({0x1234, 0xFF00}), vlcmsBGR, {0x12, 0x12, 0x12, 0xFF, 0xFF, 0xFF}},
      {"RGB48 to BGR", vlcmsRGB48, Words({0x1100, 0x2200, 0x33FF, 0, 0, 0xFFFF}), vlcmsBGR, {0x33, 0x22, 0x11, 0xFF, 0, 0}},
      {"RGB48 big-endian to BGR", vlcmsRGB48_SE, {0x11, 0, 0x22, 0, 0x33, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF}, vlcmsBGR,
       {0x33, 0x22, 0x11, 0xFF, 0, 0}},
      // Y 128 with neutral chroma is grey; strong red chroma clamps at 255.
      {"YCbCr to BGR", vlcmsYCBCR, {128, 128, 128, 200, 128, 255}, vlcmsBGR, {128, 128, 128, 200, 109, 255}},
  };
  for (const ColorCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.expected.size(), 0xEE);
    const std::vector<uint8_t> input = c.input;
    VLGlobalSettings().ConvertColorFunction(input.data(), c.in, out.data(), c.out, 2, nullptr);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(input, c.input);  // the caller's row is never changed
  }
}

TEST_F(ColorFunctionTest, UnlistedPairLeavesTheOutputUntouched) {
  std::vector<uint8_t> in(12, 1), out(12, 0xEE);
  VLGlobalSettings().ConvertColorFunction(in.data(), vlcmsGray8, out.data(), vlcmsCMYK, 3, nullptr);
  EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
  VLGlobalSettings().ConvertColorFunction(in.data(), vlcmsYCBCR, out.data(), vlcmsRGB, 3, nullptr);
  EXPECT_EQ(out, std::vector<uint8_t>(12, 0xEE));
}

}  // namespace
