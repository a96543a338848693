// Predictors: applying then undoing restores every layout, the first pixel
// is kept, and float results are clamped as the image model expects. libtiff's
// predicted files are checked in PeerTest.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "imaging/PixelConversion.h"
#include "tiff/Predictor.h"

namespace {

std::vector<uint8_t> RandomRow(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> row(n);
  for (auto& b : row) b = static_cast<uint8_t>(rng());
  return row;
}

}  // namespace

TEST(Predictor, HorizontalUndoRestoresWhatApplyDifferenced) {
  for (int bits : {8, 16, 32})
    for (int samples : {1, 2, 3, 4, 5})
      for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(samples) + " samples" +
                     (bigEndian ? ", big-endian" : ""));
        const int width = 37;
        const std::vector<uint8_t> original = RandomRow(static_cast<size_t>(width) * samples * bits / 8, bits + samples);
        std::vector<uint8_t> row = original;
        VLApplyHorizontalPredictor(row, width, samples, bits, bigEndian);
        EXPECT_NE(row, original);
        EXPECT_TRUE(std::equal(row.begin(), row.begin() + samples * bits / 8, original.begin()))
            << "the first pixel is stored as it is";
        VLUndoHorizontalPredictor(row, width, samples, bits, bigEndian);
        EXPECT_EQ(row, original);
      }
}

TEST(Predictor, HorizontalDifferencesAreFormedPerSample) {
  struct TCase {
    const char* name;
    int samples, bits;
    bool bigEndian;
    std::vector<uint8_t> row, differenced;
  };
  const TCase cases[] = {
      {"rgb 8", 3, 8, false, {10, 20, 30, 11, 22, 33, 5, 5, 5}, {10, 20, 30, 1, 2, 3, 250, 239, 228}},
      {"grey 16 little-endian", 1, 16, false, {0xFF, 0x00, 0x01, 0x01}, {0xFF, 0x00, 0x02, 0x00}},
      {"grey 16 big-endian", 1, 16, true, {0x00, 0xFF, 0x01, 0x01}, {0x00, 0xFF, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> row = c.row;
    const int width = static_cast<int>(row.size()) / (c.samples * c.bits / 8);
    VLApplyHorizontalPredictor(row, width, c.samples, c.bits, c.bigEndian);
    EXPECT_EQ(row, c.differenced);
  }
}

// The 8-bit differences are formed in blocks from the row's end: every length
// around a block edge and strides below, at and above a block must give the
// byte-by-byte definition.
TEST(Predictor, EightBitDifferencesMatchTheDefinitionAtEveryBlockEdge) {
  for (int samples : {1, 3, 4, 15, 16, 17})
    for (int width : {1, 2, 5, 6, 15, 16, 17, 31, 33, 100}) {
      SCOPED_TRACE(std::to_string(samples) + " samples, width " + std::to_string(width));
      const std::vector<uint8_t> original = RandomRow(static_cast<size_t>(width) * samples + 7, samples * 131 + width);
      std::vector<uint8_t> expected = original;
      for (size_t i = static_cast<size_t>(width) * samples; i-- > static_cast<size_t>(samples);)
        expected[i] = static_cast<uint8_t>(original[i] - original[i - samples]);
      std::vector<uint8_t> row = original;
      VLApplyHorizontalPredictor(row, width, samples, 8);
      EXPECT_EQ(row, expected) << "bytes past the width stay as they were, too";
    }
}

TEST(Predictor, OtherDepthsAndShortRowsAreLeftAlone) {
  std::vector<uint8_t> row = RandomRow(64, 1);
  const std::vector<uint8_t> original = row;
  for (int bits : {1, 2, 4, 12, 24}) VLUndoHorizontalPredictor(row, 100, 1, bits);
  EXPECT_EQ(row, original);
  // A width larger than the row stops at the row's end instead of running past it.
  VLUndoHorizontalPredictor(std::span(row).first(10), 1000, 3, 8);
  EXPECT_TRUE(std::equal(row.begin() + 10, row.end(), original.begin() + 10));
}

// The one-pass colour forms agree with differencing R,G,B rows and exchanging
// red and blue separately, and stop at the shorter of the two rows.
TEST(Predictor, ColourRowsToAndFromBGRMatchTheSeparateSteps) {
  // Every width up to a few vector blocks, so that each tail length meets
  // each block boundary, and page widths.
  std::vector<int> widths;
  for (int w = 1; w <= 40; ++w) widths.push_back(w);
  for (int w : {64, 301, 2550}) widths.push_back(w);
  for (int width : widths) {
    SCOPED_TRACE("width " + std::to_string(width));
    const size_t n = static_cast<size_t>(width) * 3;
    const std::vector<uint8_t> bgr = RandomRow(n, static_cast<uint32_t>(width));
    std::vector<uint8_t> rgb(n);
    for (size_t i = 0; i < n; i += 3) rgb[i] = bgr[i + 2], rgb[i + 1] = bgr[i + 1], rgb[i + 2] = bgr[i];

    std::vector<uint8_t> swapped(n + 3, 0xEE), inPlace = bgr;
    VLSwapRedBlue(bgr, swapped, width);
    EXPECT_TRUE(std::equal(rgb.begin(), rgb.end(), swapped.begin()));
    EXPECT_EQ(swapped[n], 0xEE) << "nothing past the width is swapped";
    VLSwapRedBlue(inPlace, inPlace, width);
    EXPECT_EQ(inPlace, rgb);
    std::vector<uint8_t> expected = rgb;
    VLApplyHorizontalPredictor(expected, width, 3, 8);

    std::vector<uint8_t> differences(n + 3, 0xEE);
    VLApplyHorizontalPredictorFromBGR(bgr, differences, width);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), differences.begin()));
    EXPECT_EQ(differences[n], 0xEE) << "nothing past the width is written";

    std::vector<uint8_t> back(n + 3, 0xEE);
    VLUndoHorizontalPredictorToBGR(expected, back, width);
    EXPECT_TRUE(std::equal(bgr.begin(), bgr.end(), back.begin()));
    EXPECT_EQ(back[n], 0xEE);
  }
  // A destination shorter than the width ends the row there.
  const std::vector<uint8_t> differences = {1, 2, 3, 1, 1, 1, 1, 1, 1};
  std::vector<uint8_t> bgr(6, 0);
  VLUndoHorizontalPredictorToBGR(differences, bgr, 100);
  EXPECT_EQ(bgr, (std::vector<uint8_t>{3, 2, 1, 4, 3, 2}));
}

// Byte planes as libtiff forms them: the byte stored last comes first, in
// little-endian files the most significant one and in big-endian files the
// least significant one.
TEST(Predictor, FloatPlanesStartWithTheByteStoredLast) {
  const float values[] = {0.5f, 0.25f};
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    std::vector<uint8_t> row(8);
    for (int i = 0; i < 2; ++i) {
      uint32_t v = std::bit_cast<uint32_t>(values[i]);
      if (bigEndian) v = __builtin_bswap32(v);
      std::memcpy(&row[4 * i], &v, 4);
    }
    const std::vector<uint8_t> stored = row;
    VLApplyFloatPredictor(row, 2, 1, 4, bigEndian);
    // Undifferenced planes: plane k holds stored byte 3 - k of both values.
    std::vector<uint8_t> planes = row;
    for (size_t i = 1; i < planes.size(); ++i) planes[i] = static_cast<uint8_t>(planes[i] + planes[i - 1]);
    for (int k = 0; k < 4; ++k)
      for (int v = 0; v < 2; ++v) EXPECT_EQ(planes[2 * k + v], stored[4 * v + 3 - k]) << "plane " << k << " value " << v;
    VLUndoFloatPredictor(row, 2, 1, 4, bigEndian);
    EXPECT_EQ(row, stored);
  }
}

TEST(Predictor, FloatPredictorRoundTripsAndClampsToTheUnitRange) {
  for (int bytes : {2, 4, 8})
    for (int samples : {1, 3})
      for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes, " + std::to_string(samples) + " samples" +
                     (bigEndian ? ", big-endian" : ""));
        const int width = 29;
        std::vector<uint8_t> original(static_cast<size_t>(width) * samples * bytes);
        if (bytes == 4) {
          // Values the clamp leaves alone, stored in the requested order.
          for (size_t i = 0; i < original.size() / 4; ++i) {
            uint32_t v = std::bit_cast<uint32_t>(static_cast<float>(i % 97) / 97.0f);
            if (bigEndian) v = __builtin_bswap32(v);
            std::memcpy(&original[i * 4], &v, 4);
          }
        } else {
          original = RandomRow(original.size(), bytes);
        }
        std::vector<uint8_t> row = original;
        VLApplyFloatPredictor(row, width, samples, bytes, bigEndian);
        EXPECT_NE(row, original);
        VLUndoFloatPredictor(row, width, samples, bytes, bigEndian);
        EXPECT_EQ(row, original);
      }

  const float in[] = {-0.5f, 0.25f, 2.0f, std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::quiet_NaN(), 1.0f};
  const float out[] = {0.0f, 0.25f, 1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<uint8_t> row(sizeof(in));
  std::memcpy(row.data(), in, sizeof(in));
  VLApplyFloatPredictor(row, 6, 1, 4);
  VLUndoFloatPredictor(row, 6, 1, 4);
  float got[6];
  std::memcpy(got, row.data(), sizeof(got));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], out[i]) << "value " << in[i];
}
