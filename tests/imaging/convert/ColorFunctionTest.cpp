// The default row colour conversion the TIFF reader and writer call.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <vector>

#include "ConvertTestSupport.h"
#include "imaging/IOParams.h"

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

// A grey profile with linear tone: mid grey 128 becomes a much lighter sRGB
// value, so the transform is easy to tell from the plain rule.
std::vector<uint8_t> LinearGrayProfile() {
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), linear);
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  cmsFreeToneCurve(linear);
  return bytes;
}

std::vector<uint8_t> SRGBProfile() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  return bytes;
}

TEST_F(ColorFunctionTest, RecordProfilesApplyWhenColourManagementIsOn) {
  TIOParams params;
  params.InputICCProfile().Raw = LinearGrayProfile();
  params.OutputICCProfile().Raw = SRGBProfile();
  const uint8_t grey[6] = {128, 0, 0, 0, 0, 0};  // room for two 3-byte pixels
  auto convert = [&](TIOParams* p, TVLCMSColorSpace in) {
    std::vector<uint8_t> out(6, 0);
    VLGlobalSettings().ConvertColorFunction(grey, in, out.data(), vlcmsBGR, 2, p);
    return out;
  };
  const std::vector<uint8_t> plain = {128, 128, 128, 0, 0, 0};
  EXPECT_EQ(convert(&params, vlcmsGray8), plain);  // EnableCMS is off by default

  VLGlobalSettings().EnableCMS = true;
  const std::vector<uint8_t> managed = convert(&params, vlcmsGray8);
  EXPECT_GT(managed[0], 170);
  EXPECT_EQ(managed[0], managed[2]);
  EXPECT_EQ(managed[3], 0);
  // Same again from the kept transform.
  EXPECT_EQ(convert(&params, vlcmsGray8), managed);

  EXPECT_EQ(convert(nullptr, vlcmsGray8), plain);
  // A profile that does not describe the input colour space is not used.
  EXPECT_EQ(convert(&params, vlcmsYCBCR), (std::vector<uint8_t>{0, 255, 0, 0, 135, 0}));
  // An applied profile is not applied twice; an invalid one falls back to the default profile.
  params.InputICCProfile().IsApplied = true;
  EXPECT_EQ(convert(&params, vlcmsGray8), plain);
  params.InputICCProfile().IsApplied = false;
  params.InputICCProfile().Raw.resize(20);
  EXPECT_EQ(convert(&params, vlcmsGray8), plain);
  params.DefaultICCProfile().Raw = LinearGrayProfile();
  EXPECT_EQ(convert(&params, vlcmsGray8), managed);
}

}  // namespace
