// Pixel value rules: how each format reads and writes as an RGB colour, the
// CMYK formulas, CIE L*a*b*, and the ICC path for CMYK.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "ConvertTestSupport.h"
#include "imaging/ColorManagement.h"

using vltest::FormatName;
using vltest::FormulaTest;
using vltest::TRowImage;

namespace {

// Pins single pixel values to numbers that can be worked out by hand. The first tests go through
// TRowImage: Set turns an RGB colour into the stored form, Get turns it back, and the raw row
// bytes are read as well, so that matching errors in the two can't cancel out. The later tests
// call the conversion functions directly, L*a*b* first and then CMYK. VLRGBToCMYK and VLCMYKToRGB
// follow the global UseCMYKProfile setting, which decides whether a test sees the formulas or the
// profile.
struct PixelCase {
  TVLPixelFormat format;
  TRGB written;
  TRGB readBack;
};

class PixelValueTest : public FormulaTest {};

TEST_F(PixelValueTest, SetThenGetFollowsTheFormatRule) {
  const TRGB c = CreateRGB(200, 100, 50);  // grey level (21*200 + 71*100 + 8*50) div 100 = 117
  // The bilevel bit does not follow the grey level: (0, 0, 1) has level 8 div 100 = 0 and still
  // reads white. CMYK loses a unit to two truncating divisions: green 100 is stored as 100 * 255 /
  // 200 = 127 and comes back as 127 * 200 / 255 = 99.
  const PixelCase cases[] = {
      {vl1g, c, CreateRGB(255, 255, 255)},
      {vl1g, CreateRGB(0, 0, 0), CreateRGB(0, 0, 0)},
      {vl1g, CreateRGB(0, 0, 1), CreateRGB(255, 255, 255)},
      {vl8g, c, CreateRGB(117, 117, 117)},
      {vl16g, c, CreateRGB(117, 117, 117)},
      {vl32f, c, CreateRGB(117, 117, 117)},
      {vl24RGB, c, c},
      {vl32RGB, c, c},
      {vl48RGB, c, c},
      {vlCMYK, c, CreateRGB(200, 99, 49)},
      {vlCMYK, CreateRGB(0, 0, 0), CreateRGB(0, 0, 0)},
  };
  for (const PixelCase& pc : cases) {
    SCOPED_TRACE(FormatName(pc.format));
    TRowImage img(3, 1, pc.format);
    img.Set(1, 0, pc.written);
    EXPECT_EQ(img.Get(1, 0), pc.readBack);
    // Neighbours untouched (bit packing, word layout).
    EXPECT_EQ(img.Get(0, 0), TRGB{});
    EXPECT_EQ(img.Get(2, 0), TRGB{});
  }
}

TEST_F(PixelValueTest, StoredLayouts) {
  const TRGB c = CreateRGB(200, 100, 50);
  TRowImage g16(1, 1, vl16g), rgb48(1, 1, vl48RGB), rgba(1, 1, vl32RGB), cmyk(1, 1, vlCMYK), bits(9, 1, vl1g);
  g16.Set(0, 0, c);
  // The byte goes into both halves of the word (117 * 257 = 0x7575), so the high byte is the 8-bit
  // level again and 255 would fill the word to 65535.
  EXPECT_EQ(VLLoad16(g16.Row(0)), 117 * 257);
  rgb48.Set(0, 0, c);  // words red, green, blue
  EXPECT_EQ(VLLoad16(rgb48.Row(0)), 200 * 257);
  EXPECT_EQ(VLLoad16(rgb48.Row(0) + 4), 50 * 257);
  rgba.Set(0, 0, c);
  EXPECT_EQ(rgba.Row(0)[3], 255);
  cmyk.Set(0, 0, c);
  const uint8_t* k = cmyk.Row(0);
  // Bytes are inverted, 255 being no ink. The largest channel, 200, becomes k and the others are
  // scaled by it: 50 * 255 / 200 = 63.
  EXPECT_EQ((std::vector<int>{k[0], k[1], k[2], k[3]}), (std::vector<int>{255, 127, 63, 200}));
  bits.Set(0, 0, c);
  bits.Set(8, 0, c);
  EXPECT_EQ(bits.Row(0)[0], 0x80);
  EXPECT_EQ(bits.Row(0)[1], 0x80);
}

TEST_F(PixelValueTest, PaletteIndexReadsThePaletteAndIsNotWrittenByColour) {
  TRowImage img(2, 1, vl8p);
  img.MutablePalette()[7] = CreateRGB(1, 2, 3);
  img.MutableRow(0)[0] = 7;
  EXPECT_EQ(img.Get(0, 0), CreateRGB(1, 2, 3));
  // Set leaves a palette image as it is, so code that fills one must write the indices into the
  // row itself.
  img.Set(0, 0, CreateRGB(9, 9, 9));
  EXPECT_EQ(img.MutableRow(0)[0], 7);
}

TEST_F(PixelValueTest, GreyWeightsComeFromTheSettings) {
  VLGlobalSettings().RedToGrayCoef = 100;
  VLGlobalSettings().GreenToGrayCoef = 0;
  VLGlobalSettings().BlueToGrayCoef = 0;
  TRowImage img(1, 1, vl8g);
  img.Set(0, 0, CreateRGB(200, 100, 50));
  EXPECT_EQ(img.MutableRow(0)[0], 200);
}

TEST(PixelValueFloat, OutOfRangeAndNaNFloatsReadAsDefinedGreys) {
  TRowImage img(4, 1, vl32f);
  // NaN fails every ordered comparison, so a plain range check can let it through, and converting
  // it to an integer is undefined in C++; it has to be caught and read as 0. For 0.5 the product
  // 127.5 is cut to 127.
  const float values[] = {-1.0f, 2.0f, std::nanf(""), 0.5f};
  for (int x = 0; x < 4; ++x) VLStoreFloat(img.MutableRow(0) + 4 * x, values[x]);
  EXPECT_EQ(img.Get(0, 0).r, 0);
  EXPECT_EQ(img.Get(1, 0).r, 255);
  EXPECT_EQ(img.Get(2, 0).r, 0);
  EXPECT_EQ(img.Get(3, 0).r, 127);
}

// ---------------------------------------------------------------------------

TEST(CIELab, KnownColours) {
  // l is lightness scaled from 0..100 to 0..255, while a and b are signed whole units: pure red
  // has L* 53.2, and 53.2 * 2.55 = 135.7 is stored as 135.
  struct LabCase {
    TRGB rgb;
    int l, a, b;
  };
  // Black; a mid grey (no chroma); pure red, green and blue of sRGB/D65.
  const LabCase cases[] = {
      {CreateRGB(0, 0, 0), 0, 0, 0},
      {CreateRGB(119, 119, 119), 127, 0, 0},
      {CreateRGB(255, 0, 0), 135, 80, 67},
      {CreateRGB(0, 255, 0), 223, -86, 83},
      {CreateRGB(0, 0, 255), 82, 79, -107},
  };
  for (const LabCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.rgb.r) << "," << int(c.rgb.g) << "," << int(c.rgb.b));
    const TCIELab lab = VLRGBToCIELab(c.rgb);
    EXPECT_NEAR(lab.l, c.l, 1);
    EXPECT_NEAR(lab.a, c.a, 1);
    EXPECT_NEAR(lab.b, c.b, 1);
  }
}

TEST(CIELab, BackToRGB) {
  // Grey 119 is stored as l = 127, which stands for L* 49.8 where the colour had 50.0, so it comes
  // back as 118.
  struct RGBCase {
    TCIELab lab;
    TRGB rgb;
  };
  // Stored bytes of the colours above and a few of their neighbours; the
  // truncation to whole units shows in the dark channels.
  const RGBCase cases[] = {
      {{0, 0, 0}, CreateRGB(0, 0, 0)},
      {{127, 0, 0}, CreateRGB(118, 118, 118)},
      {{190, -40, -11}, CreateRGB(27, 204, 202)},
      {{82, 79, -107}, CreateRGB(14, 0, 253)},
      {{135, 80, 67}, CreateRGB(254, 0, 0)},
      {{223, -86, 83}, CreateRGB(0, 254, 0)},
      {{255, 127, 127}, CreateRGB(255, 70, 0)},  // out of gamut: clamped
      {{0, -128, -128}, CreateRGB(0, 64, 194)},
  };
  for (const RGBCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.lab.l) << "," << int(c.lab.a) << "," << int(c.lab.b));
    const TRGB rgb = VLCIELabToRGB(c.lab);
    EXPECT_NEAR(rgb.r, c.rgb.r, 1);
    EXPECT_NEAR(rgb.g, c.rgb.g, 1);
    EXPECT_NEAR(rgb.b, c.rgb.b, 1);
  }
}

TEST(CIELab, GreysSurviveTheRoundTrip) {
  for (int v = 0; v < 256; ++v) {
    // One step of l is about 0.4 of a lightness unit, so a grey may return up to two levels off;
    // red and green must still stay within one of each other.
    const TRGB back = VLCIELabToRGB(VLRGBToCIELab(CreateRGB(v, v, v)));
    EXPECT_NEAR(back.r, v, 2) << v;
    EXPECT_NEAR(back.r, back.g, 1) << v;
  }
}

// ---------------------------------------------------------------------------

TEST(CMYKFormulas, PureInksAndWhite) {
  EXPECT_EQ(VLRGBToCMYKFormula(CreateRGB(255, 255, 255)), (TCMYK{255, 255, 255, 255}));
  // Black has a largest channel of 0, which can't serve as the divisor, so it needs a case of its
  // own: no colour ink and k at full ink.
  EXPECT_EQ(VLRGBToCMYKFormula(CreateRGB(0, 0, 0)), (TCMYK{255, 255, 255, 0}));
  EXPECT_EQ(VLRGBToCMYKFormula(CreateRGB(255, 0, 0)), (TCMYK{255, 0, 0, 255}));
  EXPECT_EQ(VLCMYKToRGBFormula(TCMYK{255, 0, 0, 255}), CreateRGB(255, 0, 0));
  EXPECT_EQ(VLCMYKToRGBFormula(TCMYK{255, 255, 255, 0}), CreateRGB(0, 0, 0));
}

TEST(CMYKFormulas, UsedWhenTheProfileSettingIsOff) {
  vltest::TSettingsGuard guard;
  VLGlobalSettings().UseCMYKProfile = false;
  for (int v = 0; v < 256; v += 15) {
    const TRGB c = CreateRGB(v, 255 - v, v / 2);
    EXPECT_EQ(VLRGBToCMYK(c), VLRGBToCMYKFormula(c));
    const TCMYK k{static_cast<uint8_t>(v), 128, 255, static_cast<uint8_t>(255 - v)};
    EXPECT_EQ(VLCMYKToRGB(k), VLCMYKToRGBFormula(k));
  }
}

TEST(CMYKProfile, MissingOrWrongProfileIsNotAvailable) {
  TVLCMYKColorTransform missing("/nonexistent/profile.icc");
  EXPECT_FALSE(missing.Available());
  TRGB in[1] = {CreateRGB(1, 2, 3)};
  // The recognisable 9s show that a failed call leaves the output alone, so a caller can still
  // fill it by other means.
  TCMYK out[1] = {TCMYK{9, 9, 9, 9}};
  EXPECT_FALSE(missing.RGBToCMYK(in, out, 1));
  EXPECT_EQ(out[0], (TCMYK{9, 9, 9, 9}));
  EXPECT_FALSE(TVLCMYKColorTransform("").Available());
  const std::string rgbProfile = "/usr/share/scribus/profiles/sRGB_icc22.icm";
  if (std::filesystem::exists(rgbProfile)) {
    EXPECT_FALSE(TVLCMYKColorTransform(rgbProfile).Available());
  }
}

TEST(CMYKProfile, LittleCMSPathGivesPlausibleInks) {
  vltest::TSettingsGuard guard;
  VLGlobalSettings().UseCMYKProfile = true;
  if (!VLCMYKColorTransform().Available())
    GTEST_SKIP() << "CMYK profile " << VLGlobalSettings().CMYKProfilePath << " not readable (package scribus-data)";
  // White paper takes no ink; black takes a lot of it; stored bytes are inverted.
  const TCMYK white = VLRGBToCMYK(CreateRGB(255, 255, 255));
  EXPECT_GE(std::min({white.c, white.m, white.y, white.k}), 250);
  const TCMYK black = VLRGBToCMYK(CreateRGB(0, 0, 0));
  EXPECT_LE(black.k, 40);
  // Pure red: magenta and yellow ink, hardly any cyan.
  const TCMYK red = VLRGBToCMYK(CreateRGB(255, 0, 0));
  EXPECT_GT(red.c, 200);
  EXPECT_LT(red.m, 60);
  EXPECT_LT(red.y, 60);
  // Not the formulas.
  EXPECT_NE(red, VLRGBToCMYKFormula(CreateRGB(255, 0, 0)));
  // Colours inside the press gamut come back close.
  for (TRGB c : {CreateRGB(128, 128, 128), CreateRGB(200, 150, 100), CreateRGB(90, 120, 160)}) {
    const TRGB back = VLCMYKToRGB(VLRGBToCMYK(c));
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    EXPECT_NEAR(back.r, c.r, 16);
    EXPECT_NEAR(back.g, c.g, 16);
    EXPECT_NEAR(back.b, c.b, 16);
  }
  // Long rows go through in chunks with the same result as single pixels.
  std::vector<TRGB> row(1500);
  for (size_t i = 0; i < row.size(); ++i) row[i] = CreateRGB(i % 256, (i * 7) % 256, (i * 13) % 256);
  std::vector<TCMYK> inks(row.size());
  VLRGBRowToCMYK(row.data(), inks.data(), row.size());
  // Neighbours 511 and 512 differ widely, (255, 249, 243) against (0, 0, 0), so a row shifted by
  // one pixel at that point would fail.
  for (size_t i : {0u, 511u, 512u, 1499u}) EXPECT_EQ(inks[i], VLRGBToCMYK(row[i])) << i;
}

}  // namespace
