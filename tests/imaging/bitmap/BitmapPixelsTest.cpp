// Pixel values as RGB for every format, and whole-image format conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// Checks which colour a pixel gives back in each format, which stored values lie behind it, and
// how whole images convert. The first tests write single pixels and read them through GetPixels or
// a format's own accessor. The Conversion suite then repeats whole-image conversions with the
// source in memory, in fragments and in a file. Tests that go through CMYK keep a FormulaCMYK
// object in scope meanwhile. The closing tests cover the display window, alpha, and failed
// conversions, which must leave the image as it was.
TEST(BitmapPixels, SetThenGetFollowsEachFormatsRule) {
  bmtest::FormulaCMYK formulas;
  // Its grey level is (212 x 200 + 713 x 100 + 75 x 50) div 1000 = 117. CMYK loses a little: 100
  // is held as 100 x 255 div 200 = 127 and returns as 127 x 200 div 255 = 99.
  const TRGB in = CreateRGB(200, 100, 50);
  struct Case {
    TVLPixelFormat f;
    TRGB out;
  } cases[] = {
      {vl1g, CreateRGB(255, 255, 255)},  {vl8g, CreateRGB(117, 117, 117)},  {vl16g, CreateRGB(117, 117, 117)},
      {vl32f, CreateRGB(117, 117, 117)}, {vl24RGB, in},                     {vl32RGB, in},
      {vl48RGB, in},                     {vlCMYK, CreateRGB(200, 99, 49)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.f));
    TVLBitmap b(3, 2, c.f, 0);
    b.SetPixels(2, 1, in);
    EXPECT_EQ(b.GetPixels(2, 1), c.out);
    EXPECT_EQ(b.GetPixels(1, 1), b.GetPixels(0, 0)) << "neighbours untouched";
  }
}

TEST(BitmapPixels, StoredBytesOfTheRecordFormats) {
  bmtest::FormulaCMYK formulas;
  TVLBitmap cmyk(1, 1, vlCMYK, 0);
  cmyk.SetPixels(0, 0, CreateRGB(200, 100, 50));
  EXPECT_EQ(cmyk.GetPixelCMYK(0, 0), (TCMYK{255, 127, 63, 200}));
  // Black has a largest channel of 0, so scaling by it would divide by zero; the expected result
  // is 255 in the first three samples and 0 in the last.
  cmyk.SetPixels(0, 0, CreateRGB(0, 0, 0));
  EXPECT_EQ(cmyk.GetPixelCMYK(0, 0), (TCMYK{255, 255, 255, 0}));

  TVLBitmap rgb48(1, 1, vl48RGB, 0);
  rgb48.SetPixels(0, 0, CreateRGB(1, 2, 3));
  // Multiplying by 257 repeats the byte in both halves, so 255 maps exactly to 65535.
  EXPECT_EQ(rgb48.GetPixel48RGB(0, 0), (TRGB48{257, 514, 771}));
  TVLBitmap rgba(1, 1, vl32RGB, 0);
  rgba.SetPixels(0, 0, CreateRGB(1, 2, 3));
  // The initialiser lists blue first. The fourth sample becomes 255 although the image was filled
  // with 0, so SetPixels writes it too.
  EXPECT_EQ(rgba.GetPixel32RGB(0, 0), (TRGBA{3, 2, 1, 255}));
  TVLBitmap g16(1, 1, vl16g, 0);
  g16.SetPixels(0, 0, CreateRGB(200, 100, 50));
  // A single pixel is reduced to 8-bit grey first, giving 30069. Whole-image conversion of the
  // same colour keeps more precision and gives 30184.
  EXPECT_EQ(g16.GetPixel16g(0, 0), 117 * 257);
}

TEST(BitmapPixels, LabRoundTripStaysClose) {
  const TRGB colours[] = {CreateRGB(0, 0, 0), CreateRGB(255, 255, 255), CreateRGB(200, 100, 50),
                          CreateRGB(30, 160, 220), CreateRGB(128, 128, 128)};
  TVLBitmap lab(1, 1, vlCIELab, 0);
  for (const TRGB& c : colours) {
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    lab.SetPixels(0, 0, c);
    const TRGB back = lab.GetPixels(0, 0);
    // Lab samples are stored rounded, so the way back is only close; 6 levels per channel is the
    // accepted error.
    EXPECT_NEAR(back.r, c.r, 6);
    EXPECT_NEAR(back.g, c.g, 6);
    EXPECT_NEAR(back.b, c.b, 6);
  }
  for (uint8_t v : {0, 128, 255}) {  // greys are neutral
    lab.SetPixels(0, 0, CreateRGB(v, v, v));
    EXPECT_NEAR(lab.GetPixelCIELab(0, 0).a, 0, 1) << int(v);
    EXPECT_NEAR(lab.GetPixelCIELab(0, 0).b, 0, 1) << int(v);
  }
}

TEST(BitmapPixels, PaletteIndexAndAlphaBytes) {
  TVLBitmap p(2, 2, vl8p, 0);
  EXPECT_EQ(p.PaletteLength(), 256);
  p.SetPalette(7, CreateRGB(10, 20, 30));
  p.SetPixel8(1, 1, 7);
  EXPECT_EQ(p.GetPixels(1, 1), CreateRGB(10, 20, 30));
  p.SetPixels(1, 1, CreateRGB(1, 1, 1));
  EXPECT_EQ(p.GetPixel8(1, 1), 7) << "palette images are written by index";
  EXPECT_EQ(p.GetPalette(999), TRGB{}) << "outside the palette";
  TVLBitmap copy;
  // The target has no pixels of its own, which shows that a palette can be held without an image.
  p.CopyPaletteTo(&copy);
  EXPECT_EQ(copy.GetPalette(7), CreateRGB(10, 20, 30));
  EXPECT_TRUE(TVLBitmap(2, 2, vl8g, 0).IsPaletteNull());
}

// Whole-image conversions, in every location.
class Conversion : public bmtest::StorageFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(Conversion, RGBToGreyAndBackFollowTheTableRules) {
  bmtest::FormulaCMYK formulas;
  struct Case {
    TVLPixelFormat to;
    TRGB back;  // (200, 100, 50) after to and back to vl24RGB
  } cases[] = {
      {vl8g, CreateRGB(117, 117, 117)},   {vl16g, CreateRGB(117, 117, 117)}, {vl48RGB, CreateRGB(200, 100, 50)},
      {vl32RGB, CreateRGB(200, 100, 50)}, {vlCMYK, CreateRGB(200, 99, 49)},  {vl32f, CreateRGB(117, 117, 117)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.to));
    TVLBitmap b;
    // The fill value has red in its low byte: 0x3264C8 is red 200, green 100, blue 50.
    ASSERT_TRUE(bmtest::AllocateIn(b, GetParam(), 5, 4, vl24RGB, 0x3264C8));
    b.SetPixels(0, 0, CreateRGB(0, 0, 0));
    // Refusing contiguous memory makes the converted image fragmented as well. The other two
    // locations need the switch off, or they would not end up where the location check expects
    // them.
    VLBitmapAllocFailForTesting(GetParam() == "fragments");
    b.SetPixelFormat(c.to);
    EXPECT_EQ(b.PixelFormat(), c.to);
    EXPECT_STREQ(bmtest::LocationName(b), GetParam().c_str());
    b.SetPixelFormat(vl24RGB);
    VLBitmapAllocFailForTesting(false);
    EXPECT_EQ(b.GetPixels(4, 3), c.back);
    EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(0, 0, 0));
  }
}

TEST_P(Conversion, ValuesOfSpecificRules) {
  TVLBitmap b;
  ASSERT_TRUE(bmtest::AllocateIn(b, GetParam(), 3, 2, vl24RGB, 0x3264C8));
  // The conversions below are chained, each starting from the previous result. Here 117450 x 257
  // div 1000 = 30184.
  b.SetPixelFormat(vl16g);
  EXPECT_EQ(b.GetPixel16g(1, 1), 30184) << "(212 R + 713 G + 75 B) x 257 div 1000";
  b.SetPixelFormat(vl48RGB);
  EXPECT_EQ(b.GetPixel48RGB(1, 1), (TRGB48{30184, 30184, 30184})) << "16-bit grey kept whole";
  // The weights add up to 1000, so equal channels come back unchanged.
  b.SetPixelFormat(vl16g);
  EXPECT_EQ(b.GetPixel16g(2, 0), 30184) << "(212 R16 + 713 G16 + 75 B16) div 1000";
  b.SetPixelFormat(vl8p);
  EXPECT_EQ(b.GetPixel8(0, 0), 30184 / 256);
  EXPECT_EQ(b.GetPalette(117), CreateRGB(117, 117, 117));
}

TEST_P(Conversion, RGB48ToRGB24KeepsTheHighByte) {
  TVLBitmap b;
  ASSERT_TRUE(bmtest::AllocateIn(b, GetParam(), 2, 2, vl48RGB, 0));
  // The low bytes tell truncation from rounding: 0x12FF would round up to 0x13 but must give 0x12.
  b.SetPixel48RGB(1, 1, TRGB48{0x12FF, 0x3400, 0x56AB});
  b.SetPixelFormat(vl24RGB);
  EXPECT_EQ(b.GetPixel24RGB(1, 1), CreateRGB(0x12, 0x34, 0x56));
}

TEST_P(Conversion, ToOneBitOrderedAndThreshold) {
  TVLBitmap b, ordered, uniform;
  for (TVLBitmap* x : {&b, &ordered, &uniform})
    ASSERT_TRUE(bmtest::AllocateIn(*x, GetParam(), 16, 16, vl24RGB, 0x808080));
  VLBitmapAllocFailForTesting(GetParam() == "fragments");
  // The method is read during the conversion, so it must be set first.
  ordered.SetDefaultDitherMethod(vlOrdered);
  ordered.SetPixelFormat(vl1g);
  EXPECT_TRUE(ordered.GetPixel1g(0, 0));
  EXPECT_FALSE(ordered.GetPixel1g(1, 0));
  EXPECT_FALSE(ordered.GetPixel1g(0, 1));
  for (int by = 0; by < 16; by += 8)
    for (int bx = 0; bx < 16; bx += 8) {
      // Level 128 is about half of the range, so half of the 64 pixels in each 8 x 8 block must be
      // white.
      int white = 0;
      for (int y = by; y < by + 8; ++y)
        for (int x = bx; x < bx + 8; ++x) white += ordered.GetPixel1g(x, y);
      EXPECT_EQ(white, 32) << "block " << bx << "," << by;
    }
  // Threshold: grey level of the mean colour; a uniform image equals it and is white.
  uniform.SetPixelFormat(vl1g);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_TRUE(uniform.GetPixel1g(x, y));
  // Darker than the mean is black, brighter is white.
  b.FillRect(0, 0, 7, 15, 0x202020);
  b.SetPixelFormat(vl1g);
  EXPECT_FALSE(b.GetPixel1g(0, 0));
  EXPECT_TRUE(b.GetPixel1g(15, 15));
}

TEST_P(Conversion, FromOneBitAndPalette) {
  TVLBitmap b;
  ASSERT_TRUE(bmtest::AllocateIn(b, GetParam(), 10, 3, vl1g, 0));
  // Column 9 lies in the second byte of a 1-bit row, so the bit offset is tested along with the
  // row.
  b.SetPixel1g(9, 2, true);
  // The copy takes the palette route while b stays 1-bit for the direct conversion to grey at the
  // end.
  TVLBitmap asPalette(b);
  asPalette.SetPixelFormat(vl8p);
  EXPECT_EQ(asPalette.GetPixel8(9, 2), 1);
  EXPECT_EQ(asPalette.GetPixel8(8, 2), 0);
  EXPECT_EQ(asPalette.GetPalette(1), CreateRGB(255, 255, 255));
  asPalette.SetPixelFormat(vl24RGB);
  EXPECT_EQ(asPalette.GetPixels(9, 2), CreateRGB(255, 255, 255));
  EXPECT_EQ(asPalette.GetPixels(0, 0), CreateRGB(0, 0, 0));
  b.SetPixelFormat(vl16g);
  EXPECT_EQ(b.GetPixel16g(9, 2), 65535);
}

// Each string serves as the argument of AllocateIn, the expected LocationName and the test name
// suffix, so a change must suit all three.
INSTANTIATE_TEST_SUITE_P(Locations, Conversion, ::testing::Values("memory", "fragments", "file"),
                         [](const auto& info) { return info.param; });

TEST(BitmapConversion, DisplayWindowAppliesToGreyToRGB) {
  TVLBitmap b(3, 1, vl8g, 0);
  b.SetPixel8(0, 0, 10);
  b.SetPixel8(1, 0, 60);
  b.SetPixel8(2, 0, 200);
  // The window is applied while converting, so it must be set first. Level 200 lies above the
  // white value of 110 and is clamped to 255.
  b.SetBlackValue(10);
  b.SetWhiteValue(110);
  b.SetPixelFormat(vl24RGB);
  EXPECT_EQ(b.GetPixels(0, 0).r, 0);
  EXPECT_EQ(b.GetPixels(1, 0).r, 128);  // floor(50 / 100 * 255 + 0.5)
  EXPECT_EQ(b.GetPixels(2, 0).r, 255);
}

TEST(BitmapConversion, UnsupportedConversionKeepsTheImage) {
  TVLBitmap b(4, 4, vl24RGB, 0x112233);
  b.SetAlpha(1, 1, 9);
  // Clearing the flag after the setup means that only the failed conversion could set it again.
  b.SetModified(false);
  try {
    b.SetPixelFormat(vlNull);  // the one target no rule reaches
    FAIL() << "no exception";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "Unsupported conversion");
  }
  EXPECT_EQ(b.PixelFormat(), vl24RGB);
  EXPECT_EQ(b.GetPixels(3, 3), CreateRGB(0x33, 0x22, 0x11));
  EXPECT_EQ(b.GetAlpha(1, 1), 9);
  EXPECT_FALSE(b.Modified());
}

TEST(BitmapConversion, StorageFailureKeepsTheImage) {
  TVLBitmap b(4, 4, vl8g, 5);
  // A limit of 0 refuses every block and the temporary file fails too, so neither fragments nor
  // disk can rescue the allocation.
  VLBitmapAllocFailForTesting(true, 0);
  VLTempFileFailForTesting(true);
  EXPECT_THROW(b.SetPixelFormat(vl48RGB), EVLException);
  EXPECT_THROW(b.SetWidth(100), EVLException);
  // This test has no fixture, so it turns both switches off itself.
  VLBitmapAllocFailForTesting(false);
  VLTempFileFailForTesting(false);
  EXPECT_EQ(b.PixelFormat(), vl8g);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.GetPixel8(3, 3), 5);
}

TEST(BitmapConversion, AlphaChannelSurvivesConversion) {
  TVLBitmap b(3, 3, vl8g, 0);
  b.SetAlpha(2, 2, 44);
  b.SetPixelFormat(vl24RGB);
  EXPECT_EQ(b.GetAlpha(2, 2), 44);
}

}  // namespace
