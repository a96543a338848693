// Deflate, JPEG and YCbCr building blocks of the TIFF strips.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include <zlib.h>

#include "tiff/DeflateCodec.h"
#include "tiff/JPEGCodec.h"
#include "tiff/YCbCr.h"

namespace {

// With runs 0 the bytes are random but repeatable for a seed. Otherwise the seed has no effect and
// each value repeats runs times in steps of 37: runs 3 gives 0, 0, 0, 37, 37, 37, 74.
std::vector<uint8_t> Noise(size_t n, uint32_t seed, int runs) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = runs ? static_cast<uint8_t>((i / runs) * 37) : static_cast<uint8_t>(rng());
  return v;
}

TEST(DeflateCodec, RoundTripsRowsAtEveryEffort) {
  for (int effort : {0, 1, 2}) {
    for (int runs : {0, 1, 64}) {
      SCOPED_TRACE(testing::Message() << "effort " << effort << " runs " << runs);
      std::vector<uint8_t> src = Noise(200000, 7, runs), packed;
      TVLDeflateEncoder enc(effort);
      // subspan needs a full 1000 bytes at each offset, so the source length must stay a multiple
      // of 1000; here it makes 200 rows that share one stream.
      for (size_t off = 0; off < src.size(); off += 1000)
        ASSERT_TRUE(enc.Write(std::span(src).subspan(off, 1000), packed));
      ASSERT_TRUE(enc.Finish(packed));
      std::vector<uint8_t> back(src.size());
      TVLInflateResult r = VLInflateStrip(packed, back);
      EXPECT_TRUE(r.Ok);
      EXPECT_EQ(r.Produced, src.size());
      EXPECT_EQ(back, src);
    }
  }
}

TEST(DeflateCodec, EncoderStartsAFreshStreamPerStrip) {
  TVLDeflateEncoder enc(1);
  std::vector<uint8_t> a, b, row(100, 5), back(100);
  ASSERT_TRUE(enc.Write(row, a) && enc.Finish(a));
  // The same encoder is used again after Finish. Equal output for equal rows shows that neither
  // history nor checksum carries over from the first strip.
  ASSERT_TRUE(enc.Write(row, b) && enc.Finish(b));
  EXPECT_EQ(a, b);
  EXPECT_TRUE(VLInflateStrip(b, back).Ok);
  EXPECT_EQ(back, row);
}

// Encoders that share one scratch, as the pages of one save do, write what
// fresh encoders write, whatever effort and strip size came before; rows of
// a strip an encoder left unfinished do not leak into the next one's.
TEST(DeflateCodec, EncodersSharingAScratchWriteWhatFreshOnesWrite) {
  struct Strip {
    int effort;
    size_t bytes;
  };
  // Sizes go up and down, the effort changes between strips, and one strip is empty, so leftovers
  // of a larger strip or another effort would show.
  const Strip strips[] = {{1, 300000}, {1, 2000}, {2, 120000}, {0, 500000}, {1, 0}, {1, 90000}};
  // Holds the scratch that the encoders below share; it is declared outside their scopes so that
  // it outlives each of them.
  std::unique_ptr<TVLEncoderScratch> slot;
  {
    // This encoder goes out of scope with 5000 bytes written and no Finish, leaving the scratch in
    // use midway for the next one.
    TVLDeflateEncoder abandoned(1, &TVLDeflateScratch::In(slot));
    std::vector<uint8_t> unused;
    ASSERT_TRUE(abandoned.Write(Noise(5000, 1, 0), unused));
  }
  uint32_t seed = 1;
  for (const Strip& c : strips) {
    SCOPED_TRACE(testing::Message() << "effort " << c.effort << " bytes " << c.bytes);
    ++seed;
    // The seed is raised before use, so the first strip has seed 2 and runs of 40, the second seed
    // 3 and random bytes, and so on in turn.
    const std::vector<uint8_t> src = Noise(c.bytes, seed, seed % 2 ? 0 : 40);
    std::vector<uint8_t> fresh, shared, unused;
    TVLDeflateEncoder alone(c.effort);
    ASSERT_TRUE(alone.Write(src, fresh) && alone.Finish(fresh));
    TVLDeflateEncoder withScratch(c.effort, &TVLDeflateScratch::In(slot));
    // Whatever Write emits lands in unused, while only the output of Finish is compared. The test
    // thus also requires that Write holds everything back; bytes emitted early would be missing
    // from the sink.
    ASSERT_TRUE(withScratch.Write(src, unused));
    TVLMemorySink sink;
    ASSERT_TRUE(withScratch.Finish(sink));
    EXPECT_EQ(sink.Bytes(), fresh);
  }
}

TEST(DeflateCodec, DamagedStreamsFailWithoutOverrun) {
  std::vector<uint8_t> src = Noise(50000, 3, 0), packed;
  TVLDeflateEncoder enc(1);
  ASSERT_TRUE(enc.Write(src, packed) && enc.Finish(packed));
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  };
  std::vector<uint8_t> corrupt = packed;
  // The seed is fixed, so this flip hits the same place in each run and the expected failure is
  // repeatable.
  corrupt[corrupt.size() / 2] ^= 0xFF;
  // The garbage header fails at once: the low four bits of its first byte are 1, while a zlib
  // stream needs 8 there.
  std::vector<Case> cases = {
      {"truncated", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 3), false},
      {"empty", {}, false},
      {"garbage header", {1, 2, 3, 4, 5, 6}, false},
      {"flipped byte", corrupt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(src.size());
    TVLInflateResult r = VLInflateStrip(c.data, out);
    EXPECT_EQ(r.Ok, c.ok);
    // The count must stay within the buffer even when decoding fails, since callers may use the
    // part that was produced.
    EXPECT_LE(r.Produced, out.size());
  }
  // More data than the strip can take is cut off, not written past the buffer.
  std::vector<uint8_t> small(1000);
  TVLInflateResult r = VLInflateStrip(packed, small);
  // A completely filled strip counts as success even though the stream has more to give.
  EXPECT_TRUE(r.Ok);
  EXPECT_EQ(r.Produced, small.size());
  EXPECT_EQ(0, std::memcmp(small.data(), src.data(), small.size()));
}

// The whole-strip inflater and zlib's streaming one must give the same bytes
// and the same verdict, whether the stream is sound, damaged, cut short,
// longer than the strip, followed by padding, or written by zlib itself.
TEST(DeflateCodec, WholeStripAndStreamingInflatersAgree) {
  std::vector<uint8_t> src = Noise(120000, 9, 3), packed;
  TVLDeflateEncoder enc(1);
  ASSERT_TRUE(enc.Write(src, packed) && enc.Finish(packed));
  std::vector<uint8_t> byZlib(compressBound(static_cast<uLong>(src.size())));
  // In and out: compress2 reads the capacity here and replaces it with the packed size, to which
  // the vector is then cut. compressBound guarantees that the capacity is enough.
  uLongf zlen = static_cast<uLongf>(byZlib.size());
  ASSERT_EQ(compress2(byZlib.data(), &zlen, src.data(), static_cast<uLong>(src.size()), 6), Z_OK);
  byZlib.resize(zlen);
  std::vector<uint8_t> corrupt = packed, badCheck = packed, padded = packed;
  corrupt[corrupt.size() / 2] ^= 0x55;
  badCheck.back() ^= 1;  // Adler-32 of the data
  padded.insert(padded.end(), 64, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t outSize;
    int ok;  // 1 sound, 0 damaged, -1 either (a flip may just end the stream late, which counts as cut off)
  };
  const Case cases[] = {
      {"sound", packed, src.size(), 1},
      {"written by zlib", byZlib, src.size(), 1},
      {"padding after the stream", padded, src.size(), 1},
      {"longer than the strip", packed, src.size() - 777, 1},
      {"shorter than the strip", packed, src.size() + 100, 1},
      {"cut short", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2), src.size(), 0},
      {"flipped byte", corrupt, src.size(), -1},
      {"bad checksum", badCheck, src.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both buffers start with the same non-zero filler, so bytes that were never written do not
    // pass for decoded zeros.
    std::vector<uint8_t> a(c.outSize, 0xAB), b(c.outSize, 0xAB);
    TVLInflateResult ra = VLInflateStrip(c.data, a), rb = VLInflateStripStreaming(c.data, b);
    if (c.ok >= 0) {
      EXPECT_EQ(ra.Ok, c.ok == 1);
    }
    EXPECT_EQ(ra.Ok, rb.Ok);
    EXPECT_EQ(ra.Produced, rb.Produced);
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + ra.Produced, b.begin())) << "decoded bytes differ";
    // In the case with 100 bytes too many, the output is larger than the source, so the comparison
    // must stop at the shorter of the two.
    const size_t good = std::min(ra.Produced, src.size());
    if (c.ok == 1) {
      EXPECT_TRUE(std::equal(a.begin(), a.begin() + good, src.begin()));
    }
  }
}

// A smooth ramp, which JPEG reproduces closely. At 61x37 three components reach at most 120 + 36 +
// 80 = 236; a fourth reaches 276, which wraps to 20.
std::vector<uint8_t> Gradient(int w, int h, int comps) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h * comps);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < comps; ++c) v[(static_cast<size_t>(y) * w + x) * comps + c] = static_cast<uint8_t>(x * 2 + y + c * 40);
  return v;
}

// in is the layout of the rows handed to the encoder, out the colour space stored in the stream.
// The decoded pixels are compared with the source, so the hint must lead the decoder back to the
// channels of in.
struct JpegCase {
  const char* name;
  VLJpegSpace in, out;
  VLJpegColorHint hint;
  int comps;
};

TEST(JPEGCodec, EncodesAndDecodesEachColourSpaceClosely) {
  const int w = 61, h = 37;
  const JpegCase cases[] = {
      {"grey", vljsGray, vljsGray, vljhAuto, 1},
      {"ycbcr", vljsRGB, vljsYCbCr, vljhYCbCr, 3},
      {"rgb", vljsRGB, vljsRGB, vljhRGB, 3},
      {"cmyk", vljsCMYK, vljsCMYK, vljhCMYK, 4},
  };
  for (const JpegCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> src = Gradient(w, h, c.comps), jpeg;
    std::string err;
    size_t rowBytes = static_cast<size_t>(w) * c.comps;
    // The callback returns views into src rather than copies, so src must stay unchanged until the
    // encoder returns.
    ASSERT_TRUE(VLJpegEncode(w, h, c.in, c.out, 95,
                             [&](int y) { return std::span<const uint8_t>(src).subspan(y * rowBytes, rowBytes); },
                             jpeg, err))
        << err;
    ASSERT_GT(jpeg.size(), 4u);
    // FF D8 is the start-of-image marker of a JPEG stream.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    TVLJpegImage img;
    ASSERT_TRUE(VLJpegDecode({}, jpeg, c.hint, 1 << 24, img)) << img.Error;
    EXPECT_TRUE(img.Error.empty()) << img.Error;
    ASSERT_EQ(img.Width, w);
    ASSERT_EQ(img.Height, h);
    ASSERT_EQ(img.Components, c.comps);
    int worst = 0;
    for (size_t i = 0; i < src.size(); ++i) worst = std::max(worst, std::abs(int(src[i]) - int(img.Pixels[i])));
    // The coding is lossy even at quality 95, so the test bounds the worst channel error instead
    // of asking for equality.
    EXPECT_LE(worst, 24);
  }
}

TEST(JPEGCodec, RejectsBadStreamsWithoutAborting) {
  std::vector<uint8_t> src = Gradient(64, 64, 3), jpeg;
  std::string err;
  ASSERT_TRUE(VLJpegEncode(64, 64, vljsRGB, vljsYCbCr, 80,
                           [&](int y) { return std::span<const uint8_t>(src).subspan(y * 192, 192); }, jpeg, err));
  // 200 bytes must end before the scan data; a longer cut could leave something decodable and
  // change the expected result.
  std::vector<uint8_t> headerOnly(jpeg.begin(), jpeg.begin() + 200);
  std::vector<uint8_t> noise = Noise(4000, 9, 0);
  // With a valid start marker the noise gets past the signature check and has to be refused by the
  // marker parsing.
  noise[0] = 0xFF, noise[1] = 0xD8;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool usable;
  };
  const Case cases[] = {{"empty", {}, false}, {"noise after SOI", noise, false}, {"cut in the header", headerOnly, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVLJpegImage img;
    EXPECT_EQ(VLJpegDecode({}, c.data, vljhAuto, 1 << 24, img), c.usable);
    EXPECT_FALSE(img.Error.empty());
  }
  // Size limit checked before any pixel is decoded.
  TVLJpegImage img;
  // The image has 64 * 64 = 4096 pixels, so 1000 is too small whether the limit counts pixels or
  // bytes.
  EXPECT_FALSE(VLJpegDecode({}, jpeg, vljhAuto, 1000, img));
  // A stream cut in the scan data keeps what was decoded and names the problem.
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.end() - 200);
  EXPECT_TRUE(VLJpegDecode({}, cut, vljhAuto, 1 << 24, img));
  EXPECT_FALSE(img.Error.empty());
}

TEST(JPEGCodec, EncoderStopsWhenRowsRunOut) {
  std::vector<uint8_t> jpeg;
  std::string err;
  // An empty row is how the callback says that it has no more data. The next call fails on its
  // zero width instead.
  EXPECT_FALSE(VLJpegEncode(8, 8, vljsGray, vljsGray, 80, [](int) { return std::span<const uint8_t>(); }, jpeg, err));
  EXPECT_FALSE(VLJpegEncode(0, 8, vljsGray, vljsGray, 80, [](int) { return std::span<const uint8_t>(); }, jpeg, err));
}

TEST(YCbCr, ConvertsDataUnitsForEachSubsampling) {
  for (int h : {1, 2, 4})
    for (int v : {1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << h << "x" << v);
      const int w = 7, rows = 5;
      auto bytes = VLYCbCrStripBytes(w, rows, h, v);
      ASSERT_TRUE(bytes);
      // Both directions round up. For 4x2 units, 7x5 pixels need 2 * 3 = 6 units of 8 luma and 2
      // chroma bytes, 60 bytes in all.
      size_t units = ((w + h - 1) / h) * ((rows + v - 1) / v);
      ASSERT_EQ(*bytes, units * (h * v + 2));
      // Every luma sample its own value, chroma neutral: grey pixels that show the unit layout.
      std::vector<uint8_t> in(*bytes);
      size_t pos = 0;
      for (int by = 0; by < rows; by += v)
        for (int bx = 0; bx < w; bx += h) {
          for (int dy = 0; dy < v; ++dy)
            for (int dx = 0; dx < h; ++dx) in[pos + dy * h + dx] = static_cast<uint8_t>((by + dy) * 16 + bx + dx);
          // Chroma 128 means no colour, so all three output channels equal the luma.
          in[pos + h * v] = 128, in[pos + h * v + 1] = 128;
          pos += h * v + 2;
        }
      std::vector<uint8_t> out(w * 3 * rows);
      // The output holds exactly 5 rows of 21 bytes, with no room for the luma samples that
      // overhang the 7x5 image; the converter has to drop them.
      ASSERT_TRUE(VLYCbCrStripToBGR(in, w, rows, h, v, out.data(), w * 3, out.size()));
      // Pixel (3, 2) must read 2 * 16 + 3 = 35 in each channel. Columns stay below 16, so no two
      // pixels share a value and a misplaced sample is noticed.
      for (int y = 0; y < rows; ++y)
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) ASSERT_EQ(out[(y * w + x) * 3 + c], y * 16 + x) << x << "," << y;
    }
}

TEST(YCbCr, RejectsBadSubsamplingAndShortOutput) {
  // Only factors 1, 2 and 4 are used as valid in these tests; 8, 3 and 0 must give no size.
  EXPECT_FALSE(VLYCbCrStripBytes(10, 10, 8, 1));
  EXPECT_FALSE(VLYCbCrStripBytes(10, 10, 3, 1));
  EXPECT_FALSE(VLYCbCrStripBytes(10, 10, 0, 2));
  // At 3 bytes per pixel this size fits in 64 bits but not in 32. The check therefore demands a
  // refusal only where size_t is narrower than 8 bytes.
  EXPECT_FALSE(VLYCbCrStripBytes(0x7FFFFFFF, 0x7FFFFFFF, 1, 1).has_value() && sizeof(size_t) < 8);
  std::vector<uint8_t> out(10), in(100);
  // Four rows of 12 bytes need 48, but out has 10. The input is large enough at 4 units of 6
  // bytes, so the output size alone is the reason to refuse.
  EXPECT_FALSE(VLYCbCrStripToBGR(in, 4, 4, 2, 2, out.data(), 12, out.size()));
  // Known colour: pure red in YCbCr.
  uint8_t bgr[3];
  // The result is in blue, green, red order. Red is 76 + 1.402 * 127, about 254; blue comes out
  // slightly below 0 and must be clamped, not wrapped to 255.
  VLYCbCrToBGR(76, 85, 255, bgr);
  EXPECT_NEAR(bgr[2], 254, 2);
  EXPECT_NEAR(bgr[1], 0, 2);
  EXPECT_NEAR(bgr[0], 0, 2);
}

}  // namespace
