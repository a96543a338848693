// Whole-image conversions between pixel formats through TVLRowConverter.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "ConvertTestSupport.h"

using vltest::ConvertImage;
using vltest::FormatName;
using vltest::FormulaTest;
using vltest::TRowImage;

namespace {

// Converts small images between pixel formats and compares the target bytes, or the colours they
// show, with computed values. The first tests pin the arithmetic of single pairs, EveryPairTest
// then crosses the formats below with themselves, which makes 100 pairs, and the rest cover the
// three ways down to one bit and the routes through vl24RGB. ConvertImage does the conversions for
// all but the last test, which drives a TVLRowConverter directly without a quantizer. CMYK
// expectations hold for the formulas, so the profile setting must be off before the first
// conversion.
constexpr TVLPixelFormat kFormats[] = {vl1g,  vl8p,    vl8g,     vl16g,   vl24RGB,
                                       vl32f, vlCMYK, vl48RGB, vlCIELab, vl32RGB};

class ConversionRulesTest : public FormulaTest {};

TEST_F(ConversionRulesTest, StatedValuesFromRGB) {
  TRowImage rgb(1, 1, vl24RGB);
  rgb.Set(0, 0, CreateRGB(200, 100, 50));
  EXPECT_EQ(ConvertImage(rgb, vl8g).Row(0)[0], 117);
  // Channels are widened before weighting, with weights in thousandths: (212 * 51400 + 713 * 25700
  // + 75 * 12850) / 1000 = 30184. Widening the 8-bit grey instead would give 117 * 257 = 30069.
  EXPECT_EQ(VLLoad16(ConvertImage(rgb, vl16g).Row(0)), 30184);
  EXPECT_NEAR(VLLoadFloat(ConvertImage(rgb, vl32f).Row(0)), (0.2126 * 200 + 0.7152 * 100 + 0.0722 * 50) / 255, 1e-6);
  TRowImage cmyk = ConvertImage(rgb, vlCMYK);
  const uint8_t* k = cmyk.Row(0);
  EXPECT_EQ((std::vector<int>{k[0], k[1], k[2], k[3]}), (std::vector<int>{255, 127, 63, 200}));
  EXPECT_EQ(ConvertImage(cmyk, vl24RGB).Get(0, 0), CreateRGB(200, 99, 49));
  TRowImage rgb48 = ConvertImage(rgb, vl48RGB);
  EXPECT_EQ(VLLoad16(rgb48.Row(0)), 200 * 257);  // red word first
  EXPECT_EQ(VLLoad16(rgb48.Row(0) + 4), 50 * 257);
}

TEST_F(ConversionRulesTest, SixteenBitSourcesUseTheirFullPrecision) {
  TRowImage rgb48(1, 1, vl48RGB);
  const uint16_t words[3] = {51400, 25700, 12850};
  std::memcpy(rgb48.MutableRow(0), words, 6);
  EXPECT_EQ(VLLoad16(ConvertImage(rgb48, vl16g).Row(0)), (212 * 51400 + 713 * 25700 + 75 * 12850) / 1000);
  EXPECT_EQ(ConvertImage(rgb48, vl8g).Row(0)[0], (21 * 200 + 71 * 100 + 8 * 50) / 100);
  TRowImage g16(1, 1, vl16g);
  VLStore16(g16.MutableRow(0), 0xABCD);
  // The low byte is cut off, not rounded in: 43981 / 256 = 171.8 gives 171 (0xAB).
  EXPECT_EQ(ConvertImage(g16, vl8g).Row(0)[0], 0xAB);
  EXPECT_EQ(ConvertImage(g16, vl8p).Row(0)[0], 0xAB);
  EXPECT_EQ(VLLoad16(ConvertImage(g16, vl48RGB).Row(0) + 2), 0xABCD);
  TRowImage f(1, 1, vl32f);
  VLStoreFloat(f.MutableRow(0), 0.5f);
  EXPECT_EQ(VLLoad16(ConvertImage(f, vl16g).Row(0)), 32767);
}

TEST_F(ConversionRulesTest, RGB48RoundTripKeepsBytesAndHighBytes) {
  TRowImage rgb(256, 1, vl24RGB);
  // 37 is odd, so x * 37 passes through all 256 byte values once, as the other two channels do. A
  // widened byte v * 257 has v as its high byte and so comes back exactly.
  for (int x = 0; x < 256; ++x) rgb.Set(x, 0, CreateRGB(x, 255 - x, (x * 37) & 255));
  TRowImage wide = ConvertImage(rgb, vl48RGB);
  TRowImage back = ConvertImage(wide, vl24RGB);
  EXPECT_EQ(std::memcmp(back.Row(0), rgb.Row(0), rgb.RowBytes()), 0);

  TRowImage rgb48(1, 1, vl48RGB);
  const uint16_t words[3] = {0x12FF, 0x3401, 0x5680};
  std::memcpy(rgb48.MutableRow(0), words, 6);
  EXPECT_EQ(ConvertImage(rgb48, vl24RGB).Get(0, 0), CreateRGB(0x12, 0x34, 0x56));
}

TEST_F(ConversionRulesTest, PalettesOfGreyAndBilevelTargets) {
  TRowImage bits(8, 1, vl1g);
  bits.MutableRow(0)[0] = 0xA0;
  TRowImage p = ConvertImage(bits, vl8p);
  EXPECT_EQ(p.MutableRow(0)[0], 1);
  EXPECT_EQ(p.MutableRow(0)[1], 0);
  EXPECT_EQ(p.Palette()[0], CreateRGB(0, 0, 0));
  EXPECT_EQ(p.Palette()[1], CreateRGB(255, 255, 255));

  TRowImage g(1, 1, vl8g);
  g.MutableRow(0)[0] = 77;
  TRowImage gp = ConvertImage(g, vl8p);
  EXPECT_EQ(gp.MutableRow(0)[0], 77);
  for (int i = 0; i < 256; i += 51) EXPECT_EQ(gp.Palette()[i], CreateRGB(i, i, i));
}

TEST_F(ConversionRulesTest, DisplayWindowOfGreySources) {
  TVLConversionOptions window;
  window.BlackValue = 50;
  window.WhiteValue = 150;
  // The window maps v to (v - 50) * 255 / 100, rounded to nearest: 51 gives 2.55, so 3, and 100
  // gives 127.5, so 128. Values outside are clamped to 0 or 255.
  const std::pair<int, int> cases8[] = {{0, 0}, {50, 0}, {51, 3}, {100, 128}, {150, 255}, {151, 255}};
  TRowImage g(6, 1, vl8g);
  for (int x = 0; x < 6; ++x) g.MutableRow(0)[x] = static_cast<uint8_t>(cases8[x].first);
  for (TVLPixelFormat to : {vl24RGB, vl32RGB}) {
    TRowImage out = ConvertImage(g, to, window);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.Get(x, 0).g, cases8[x].second) << FormatName(to) << " v " << cases8[x].first;
  }
  // The 16-bit value itself is windowed, not its high byte.
  window.BlackValue = 1000;
  window.WhiteValue = 2000;
  TRowImage g16(3, 1, vl16g);
  // 1500 gives 500 * 255 / 1000 = 127.5, so 128. Its high byte is 5, which would fall below the
  // black value and show as 0.
  const uint16_t v16[3] = {1000, 1500, 2001};
  std::memcpy(g16.MutableRow(0), v16, 6);
  TRowImage out16 = ConvertImage(g16, vl24RGB, window);
  EXPECT_EQ(out16.Get(0, 0).r, 0);
  EXPECT_EQ(out16.Get(1, 0).r, 128);
  EXPECT_EQ(out16.Get(2, 0).r, 255);
  // Without a window the high byte.
  EXPECT_EQ(ConvertImage(g16, vl24RGB).Get(1, 0).r, 1500 >> 8);
}

// Every pair of formats, on a grey ramp and on a few colours: going from the
// source to the target and then to vl24RGB gives what the source shows,
// within the precision the two formats keep.
using PairParam = std::tuple<TVLPixelFormat, TVLPixelFormat>;
class EveryPairTest : public ::testing::TestWithParam<PairParam> {
 protected:
  void SetUp() override { VLGlobalSettings().UseCMYKProfile = false; }
  vltest::TSettingsGuard fGuard;
};

// vl8p counts as a colour format because the test image has at most 42 colours, 37 greys and 5
// others, which fit a palette without reduction.
bool KeepsColour(TVLPixelFormat f) {
  return f == vl8p || f == vl24RGB || f == vlCMYK || f == vl48RGB || f == vlCIELab || f == vl32RGB;
}

// The order matters: a vlCIELab target is expected at the value its own rule gives, so 1 is enough
// even from vlCMYK. Otherwise float and CMYK may lose up to 2 by truncation, while the remaining
// pairs must be exact.
int Tolerance(TVLPixelFormat a, TVLPixelFormat b) {
  if (b == vlCIELab) return 1;
  if (a == vl32f || b == vl32f || a == vlCMYK || b == vlCMYK) return 2;
  return 0;
}

TEST_P(EveryPairTest, ConvertsAndKeepsWhatBothFormatsHold) {
  const auto [from, to] = GetParam();
  const int w = 37;  // not a multiple of 8: bit rows end mid-byte
  TRowImage base(w, 2, vl24RGB);
  for (int x = 0; x < w; ++x) {
    const uint8_t v = static_cast<uint8_t>(x * 7);
    base.Set(x, 0, CreateRGB(v, v, v));
    const uint8_t c = static_cast<uint8_t>(40 + (x % 5) * 40);
    base.Set(x, 1, CreateRGB(c, 255 - c, c / 2));
  }
  TRowImage src = ConvertImage(base, from);
  // The expectation is what the source format shows and not the base image, so that losses from
  // making the source are not charged to the conversion under test.
  TRowImage shown = ConvertImage(src, vl24RGB);
  TRowImage dst = ConvertImage(src, to);
  TRowImage result = ConvertImage(dst, vl24RGB);
  const bool colour = KeepsColour(from) && KeepsColour(to);
  const int tol = Tolerance(from, to);
  for (int y = 0; y < 2; ++y) {
    if (y == 1 && !colour) break;
    for (int x = 0; x < w; ++x) {
      // L*a*b* bytes keep whole units only: expect what the rule itself gives.
      const TRGB e = to == vlCIELab && from != vlCIELab ? VLCIELabToRGB(VLRGBToCIELab(shown.Get(x, y))) : shown.Get(x, y);
      const TRGB r = result.Get(x, y);
      SCOPED_TRACE(::testing::Message() << "pixel " << x << "," << y);
      if (to == vl1g) {
        // Which of the two it is depends on the mean of the whole image, so only the absence of
        // other values is checked.
        ASSERT_TRUE(r == CreateRGB(0, 0, 0) || r == CreateRGB(255, 255, 255));
      } else {
        ASSERT_NEAR(r.r, e.r, tol);
        ASSERT_NEAR(r.g, e.g, tol);
        ASSERT_NEAR(r.b, e.b, tol);
      }
    }
  }
}

std::string PairName(const ::testing::TestParamInfo<PairParam>& info) {
  return std::string(FormatName(std::get<0>(info.param))) + "_to_" + FormatName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllFormats, EveryPairTest,
                         ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kFormats)), PairName);

// ---------------------------------------------------------------------------
// Reduction to one bit

TRowImage UniformGrey(int w, int h, uint8_t v, TVLPixelFormat format = vl8g) {
  TRowImage g(w, h, vl8g);
  for (int y = 0; y < h; ++y) std::memset(g.MutableRow(y), v, static_cast<size_t>(w));
  // std::move is needed because a conditional expression gets no automatic move on return; without
  // it the image would be copied.
  return format == vl8g ? std::move(g) : ConvertImage(g, format);
}

int WhiteCount(TRowImage& bits, int x0, int y0, int w, int h) {
  int n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += bits.Get(x, y).r == 255;
  return n;
}

TEST(Bilevel, OrderedDitherOfMidGrey) {
  for (TVLPixelFormat from : {vl8g, vl24RGB, vl16g, vl48RGB}) {
    SCOPED_TRACE(FormatName(from));
    TRowImage g = UniformGrey(24, 16, 128, from);
    TVLConversionOptions o;
    o.DitherMethod = vlOrdered;
    TRowImage bits = ConvertImage(g, vl1g, o);
    // These three pixels pin the position of the dither matrix, since a shifted one would pass the
    // counts below. Level 128 is half of 256, hence 32 white pixels in each 8 x 8 tile.
    EXPECT_EQ(bits.Get(0, 0).r, 255);
    EXPECT_EQ(bits.Get(1, 0).r, 0);
    EXPECT_EQ(bits.Get(0, 1).r, 0);
    for (int by = 0; by < 16; by += 8)
      for (int bx = 0; bx < 24; bx += 8) EXPECT_EQ(WhiteCount(bits, bx, by, 8, 8), 32) << bx << "," << by;
  }
}

TEST(Bilevel, ThresholdIsTheGreyOfTheMeanColour) {
  TRowImage uniform = UniformGrey(10, 3, 128);
  TRowImage uniformBits = ConvertImage(uniform, vl1g);
  // Each pixel equals the threshold here, so all white means that the comparison lets equality
  // through.
  EXPECT_EQ(WhiteCount(uniformBits, 0, 0, 10, 3), 30);

  // Dark text on light paper: the mean lies between, so exactly the paper is white.
  TRowImage page(10, 4, vl24RGB);
  // The mean is (167, 163, 159) with grey 163; the text has grey 28 and the paper 221.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) page.Set(x, y, x < 3 ? CreateRGB(20, 30, 40) : CreateRGB(230, 220, 210));
  TRowImage bits = ConvertImage(page, vl1g);
  EXPECT_EQ(WhiteCount(bits, 0, 0, 3, 4), 0);
  EXPECT_EQ(WhiteCount(bits, 3, 0, 7, 4), 28);
  // Row padding stays clear.
  EXPECT_EQ(bits.Row(0)[1] & 0x3F, 0);
}

TEST(Bilevel, ErrorDiffusionKeepsTheAverage) {
  TVLConversionOptions o;
  o.DitherMethod = vlDithering;
  const std::pair<uint8_t, double> levels[] = {{0, 0.0}, {64, 0.25}, {128, 0.5}, {255, 1.0}};
  for (auto [v, share] : levels) {
    SCOPED_TRACE(int(v));
    TRowImage g = UniformGrey(64, 64, v);
    TRowImage bits = ConvertImage(g, vl1g, o);
    EXPECT_NEAR(WhiteCount(bits, 0, 0, 64, 64) / 4096.0, share, 0.03);
  }
}

// Routed pairs reach their target through vl24RGB with every stage intact.
TEST(Routing, CMYKToBilevelAndRGB48ToPalette) {
  vltest::TSettingsGuard guard;
  VLGlobalSettings().UseCMYKProfile = false;
  TRowImage page(8, 2, vl24RGB);
  for (int x = 0; x < 8; ++x) {
    page.Set(x, 0, x < 4 ? CreateRGB(10, 10, 10) : CreateRGB(250, 250, 250));
    page.Set(x, 1, CreateRGB(x * 30, 200, 255 - x * 30));
  }
  TRowImage cmyk = ConvertImage(page, vlCMYK);
  TRowImage bits = ConvertImage(cmyk, vl1g);
  // Row 1 shifts the mean as well; the threshold lands near grey 150, between the 10 and 250 of
  // row 0.
  EXPECT_EQ(WhiteCount(bits, 0, 0, 4, 1), 0);
  EXPECT_EQ(WhiteCount(bits, 4, 0, 4, 1), 4);

  TRowImage rgb48 = ConvertImage(page, vl48RGB);
  TRowImage pal = ConvertImage(rgb48, vl8p);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pal.Get(x, y), page.Get(x, y)) << x << "," << y;
}

TEST(Routing, PaletteTargetWithoutQuantizerIsAProgrammingError) {
  TVLRowConverter conv(vl24RGB, vl8p, 4);
  EXPECT_TRUE(conv.NeedsQuantizer());
  std::vector<uint8_t> src(12), dst(4);
  // Each source row is 4 pixels of 3 bytes. With no quantizer attached the call must throw, as
  // palette indices have no meaning without a colour map.
  EXPECT_THROW(conv.ConvertRow(0, src.data(), dst.data()), std::logic_error);
}

}  // namespace
