// The colour quantizer: exact colours, the grey ramp, box splitting and the
// neural network.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "ConvertTestSupport.h"

using vltest::TRowImage;
using vltest::TSettingsGuard;

namespace {

// An image whose pixels run through `colors` distinct colours, row by row.
TRowImage DistinctColours(int w, int h, int colors) {
  TRowImage img(w, h, vl24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = (y * w + x) % colors;
      // Blue carries i, so up to 256 values of i give different colours; past that all three
      // channels repeat. Green minus blue is 96 * i + 11, an odd number, so no pixel is grey and
      // the quantizer can't take its grey ramp.
      img.Set(x, y, CreateRGB((i * 53) & 255, (i * 97 + 11) & 255, i & 255));
    }
  return img;
}

int Distance(TRGB a, TRGB b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

class QuantizerTest : public ::testing::Test {
 protected:
  TSettingsGuard fGuard;
  std::array<TRGB, 256> fMap{};
};

TEST_F(QuantizerTest, AtMostNColColoursAreReproducedInOrderOfFirstAppearance) {
  for (int ncol : {2, 16, 256}) {
    SCOPED_TRACE(ncol);
    TRowImage img = DistinctColours(50, 20, ncol);
    fMap.fill(CreateRGB(1, 2, 3));
    TVLQuantizer q(img, fMap, ncol, false);
    EXPECT_FALSE(q.GrayScale());
    EXPECT_EQ(q.FoundColors(), ncol);
    // -1 means that no reduction ran: the colours fit and went into the map as they came.
    EXPECT_EQ(q.Method(), -1);
    for (int i = 0; i < ncol; ++i) EXPECT_EQ(fMap[i], img.Get(i % 50, i / 50)) << i;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 50; ++x) ASSERT_EQ(q.GetRGBIndex(img.Get(x, y)), (y * 50 + x) % ncol);
    // Entries past the found colours are left alone; unknown colours give -1.
    if (ncol < 256) {
      EXPECT_EQ(fMap[ncol], CreateRGB(1, 2, 3));
    }
    // This colour is not in the image: blue 250 would be i = 250, whose red is 194.
    EXPECT_EQ(q.GetRGBIndex(CreateRGB(1, 1, 250)), -1);
  }
}

TEST_F(QuantizerTest, OneColourMoreThanNColRunsTheAutomaticReduction) {
  // The automatic choice changes between 127 and 128 entries: below that it splits boxes, from
  // there on it trains the network.
  const std::pair<int, int> cases[] = {{16, 1}, {127, 1}, {128, 0}, {255, 0}};  // NCol, expected method
  for (auto [ncol, method] : cases) {
    SCOPED_TRACE(ncol);
    TRowImage img = DistinctColours(64, 16, ncol + 1);
    TVLQuantizer q(img, fMap, ncol, false);
    EXPECT_EQ(q.Method(), method);
    EXPECT_EQ(q.FoundColors(), ncol);
    for (int i = 0; i <= ncol; ++i) {
      const int index = q.GetRGBIndex(img.Get(i % 64, i / 64));
      ASSERT_GE(index, 0);
      ASSERT_LT(index, ncol);
    }
  }
}

TEST_F(QuantizerTest, SettingForcesTheMethod) {
  TRowImage img = DistinctColours(64, 16, 300);
  // The automatic choice for 64 entries would be 1, so a result of 0 proves that the setting took
  // over; a value other than 1, such as 7, counts as 0.
  for (int algorithm : {0, 1, 7}) {
    VLGlobalSettings().ColorReductionAlgorithm = algorithm;
    TVLQuantizer q(img, fMap, 64, false);
    EXPECT_EQ(q.Method(), algorithm == 1 ? 1 : 0) << algorithm;
  }
}

TEST_F(QuantizerTest, GreyImagesGetARamp) {
  TRowImage img(256, 2, vl24RGB);
  for (int x = 0; x < 256; ++x) img.Set(x, 0, CreateRGB(x, x, x)), img.Set(x, 1, CreateRGB(255 - x, 255 - x, 255 - x));
  {
    TVLQuantizer q(img, fMap, 256, false);
    EXPECT_TRUE(q.GrayScale());
    for (int i = 0; i < 256; ++i) ASSERT_EQ(fMap[i], CreateRGB(i, i, i));
    for (int v = 0; v < 256; ++v) ASSERT_EQ(q.GetRGBIndex(CreateRGB(v, v, v)), v);
  }
  {
    // The ramp step is 255 / 15 = 17, but the index is v / 16 and not the nearest entry: 31 gives
    // 1, shown as 17, although entry 2 holds 34.
    TVLQuantizer q(img, fMap, 16, false);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(fMap[i], CreateRGB(17 * i, 17 * i, 17 * i));
    for (int v = 0; v < 256; ++v) ASSERT_EQ(q.GetRGBIndex(CreateRGB(v, v, v)), v / 16);
  }
}

TEST_F(QuantizerTest, AlwaysSubSampleTreatsGreyLikeColour) {
  TRowImage img(4, 1, vl24RGB);
  const uint8_t levels[4] = {10, 200, 10, 90};
  for (int x = 0; x < 4; ++x) img.Set(x, 0, CreateRGB(levels[x], levels[x], levels[x]));
  TVLQuantizer q(img, fMap, 16, true);
  EXPECT_FALSE(q.GrayScale());
  EXPECT_EQ(q.FoundColors(), 3);
  EXPECT_EQ(fMap[1], CreateRGB(200, 200, 200));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(90, 90, 90)), 2);
}

TEST_F(QuantizerTest, PaletteImagesKeepTheirPalette) {
  TRowImage img(2, 1, vl8p);
  for (int i = 0; i < 256; ++i) img.MutablePalette()[i] = CreateRGB(i, 255 - i, 0);
  TVLQuantizer q(img, fMap, 8, false);
  EXPECT_FALSE(q.GrayScale());
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fMap[i], CreateRGB(i, 255 - i, 0));
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(5, 250, 0)), 5);
  // A palette image answers 256 for an unknown colour, where counted colours answer -1. Neither
  // fits a byte: 256 stored in one would become index 0.
  EXPECT_EQ(q.GetRGBIndex(CreateRGB(5, 5, 5)), 256);
}

TEST_F(QuantizerTest, BoxSplittingPaletteUsesFiveBitCells) {
  VLGlobalSettings().ColorReductionAlgorithm = 1;
  // Four clusters of 16 close colours each: 64 colours in at most 4 x 8 cells.
  TRowImage img(64, 4, vl24RGB);
  const TRGB centres[4] = {CreateRGB(20, 30, 200), CreateRGB(200, 40, 40), CreateRGB(60, 220, 90),
                           CreateRGB(240, 240, 16)};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 64; ++x) {
      const TRGB c = centres[x / 16];
      // Red and green each grow by 0 to 3, making 16 colours a cluster. In cells of 8 levels the
      // first cluster's green, 30 to 33, crosses the edge at 32 and takes two cells; the other
      // three clusters stay within one, so 5 cells are occupied.
      img.Set(x, y, CreateRGB(c.r + (x % 4), c.g + (x % 16) / 4, c.b));
    }
  fMap.fill(CreateRGB(1, 1, 1));
  TVLQuantizer q(img, fMap, 32, false);
  ASSERT_EQ(q.Method(), 1);
  std::set<uint32_t> entries;
  for (int i = 0; i < 32; ++i) {
    // The filler is not a multiple of 8, so it can't be a cell colour and marks the first entry
    // the quantizer left unwritten.
    if (fMap[i] == CreateRGB(1, 1, 1)) break;
    entries.insert(TRGB2TColor(fMap[i]));
    EXPECT_EQ(fMap[i].r % 8, 0);
    EXPECT_EQ(fMap[i].g % 8, 0);
    EXPECT_EQ(fMap[i].b % 8, 0);
  }
  EXPECT_GE(entries.size(), 4u);
  EXPECT_LE(entries.size(), 8u);  // occupied cells
  for (int x = 0; x < 64; ++x) {
    const TRGB c = img.Get(x, 0);
    const int index = q.GetRGBIndex(c);
    ASSERT_GE(index, 0);
    // A cell's lower corner lies at most 7 below a colour in each channel, 21 in all; 24 leaves a
    // little room.
    EXPECT_LE(Distance(fMap[index], c), 24) << x;
  }
}

TEST_F(QuantizerTest, NeuralNetworkFindsTheClusters) {
  VLGlobalSettings().ColorReductionAlgorithm = 0;
  VLGlobalSettings().ColorReductionQuality = 100;
  // Eight smooth clusters of many colours each.
  TRowImage img(160, 100, vl24RGB);
  const TRGB centres[8] = {CreateRGB(10, 10, 10),   CreateRGB(240, 240, 240), CreateRGB(220, 30, 30),
                           CreateRGB(30, 200, 40),  CreateRGB(40, 50, 210),   CreateRGB(230, 220, 40),
                           CreateRGB(140, 60, 160), CreateRGB(60, 180, 190)};
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 160; ++x) {
      const TRGB c = centres[(x / 20) % 8];
      const int d = (x * 3 + y * 5) % 13 - 6;
      img.Set(x, y, CreateRGB(std::clamp(c.r + d, 0, 255), std::clamp(c.g - d, 0, 255), std::clamp(c.b + d / 2, 0, 255)));
    }
  TVLQuantizer q(img, fMap, 16, false);
  ASSERT_EQ(q.Method(), 0);
  for (int y = 0; y < 100; y += 7)
    for (int x = 0; x < 160; x += 3) {
      const TRGB c = img.Get(x, y);
      const int index = q.GetRGBIndex(c);
      ASSERT_GE(index, 0);
      ASSERT_LT(index, 16);
      // The nearest two centres are 160 apart, so a distance of 40 can only be met by an entry
      // close to the pixel's own cluster.
      ASSERT_LE(Distance(fMap[index], c), 40) << x << "," << y;
    }
}

TEST(QuantizerSampling, AutomaticAndExplicitQuality) {
  struct Case {
    int64_t pixels;
    int quality;
    int factor;
  };
  // A quality of -1 derives the factor from the pixel count, with the step from 1 to 2 at 2000
  // pixels. An explicit quality runs against the factor: 0 gives 30, 50 gives 15 and 100 gives 1.
  const Case cases[] = {{640 * 480, -1, 29}, {2550 * 3300, -1, 30}, {1999, -1, 1}, {2000, -1, 2},
                        {100, 100, 1},       {100, 0, 30},          {10'000'000, 50, 15}};
  for (const Case& c : cases)
    EXPECT_EQ(TVLQuantizer::NeuralSamplingFactor(c.pixels, c.quality), c.factor)
        << c.pixels << " pixels, quality " << c.quality;
}

TEST(QuantizerEdges, TinyAndEmptyImages) {
  std::array<TRGB, 256> map{};
  for (int algorithm : {0, 1}) {
    TSettingsGuard guard;
    VLGlobalSettings().ColorReductionAlgorithm = algorithm;
    // Three pixels of three colours for two palette entries: a reduction runs
    // on an image far smaller than the sampling steps.
    TRowImage img(3, 1, vl24RGB);
    img.Set(0, 0, CreateRGB(255, 0, 0)), img.Set(1, 0, CreateRGB(0, 255, 0)), img.Set(2, 0, CreateRGB(0, 0, 255));
    TVLQuantizer q(img, map, 2, false);
    for (int x = 0; x < 3; ++x) {
      const int index = q.GetRGBIndex(img.Get(x, 0));
      EXPECT_TRUE(index == 0 || index == 1) << algorithm;
    }
  }
  TRowImage empty(0, 0, vl24RGB);
  // No pixel contradicts grey, so an empty image takes the ramp. With a single entry, a step of
  // 255 / (1 - 1) would divide by zero.
  TVLQuantizer q(empty, map, 256, false);
  EXPECT_TRUE(q.GrayScale());
  TVLQuantizer one(empty, map, 1, false);  // a one-entry ramp has no step
  EXPECT_EQ(map[0], CreateRGB(0, 0, 0));
}

}  // namespace
