// CCITT fax: exact bits for the cases T.4 pins down, round trips of every
// coding over pages that reach every code, and damaged strips. libtiff's
// fax files and its reading of ours are in PeerTest.cpp.
#include <gtest/gtest.h>

#include <random>

#include "CodecTestSupport.h"
#include "tests/VLTestSupport.h"
#include "tiff/CCITTCodec.h"

using namespace codectest;

namespace {

const TCodec kFaxCodecs[] = {TCodec::MH, TCodec::G3_1D, TCodec::G3_2D, TCodec::G4};

uint8_t FuzzOptions(TCodec c, int fillOrder) {
  return static_cast<uint8_t>(static_cast<int>(FaxCoding(c)) | (fillOrder == 2 ? 0x80 : 0));
}

// Bits appended MSB first, for hand-built strips.
struct TBits {
  std::vector<uint8_t> bytes;
  int bit = 0;
  TBits& Put(const char* s) {
    for (; *s; ++s) {
      if (*s == ' ') continue;
      if (bit == 0) bytes.push_back(0);
      if (*s == '1') bytes.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
    return *this;
  }
};

std::vector<uint8_t> EncodeRows(TVLFaxCoding coding, int width, const std::vector<std::vector<uint8_t>>& rows,
                                int fillOrder = 1) {
  TVLMemorySink sink;
  TVLCCITTEncoder enc(sink, coding, width, fillOrder);
  for (const auto& r : rows) enc.EncodeRow(r);
  enc.EndStrip();
  return sink.Bytes();
}

}  // namespace

TEST(CCITT, EncoderWritesTheCodesOfT4) {
  std::vector<uint8_t> white1728(216, 0x00);
  std::vector<uint8_t> blackFirst(216, 0x00);
  blackFirst[0] = 0x80;
  // All white, Modified Huffman: make-up 1728 (010011011), terminating 0 (00110101), padding.
  EXPECT_EQ(EncodeRows(vlfMH, 1728, {white1728}), (std::vector<uint8_t>{0x4D, 0x9A, 0x80}));
  // A row starting black begins with the white run of length 0.
  EXPECT_EQ(EncodeRows(vlfMH, 1728, {blackFirst})[0], 0x35);
  // Group 4, one white row: V0, then EOL EOL and zero padding.
  EXPECT_EQ(EncodeRows(vlfG4, 1728, {white1728}), (std::vector<uint8_t>{0x80, 0x08, 0x00, 0x80}));
  // Group 3 one-dimensional: EOL before the row and once more at the end.
  TBits g3;
  g3.Put("000000000001 010011011 00110101 000000000001");
  EXPECT_EQ(EncodeRows(vlfG3_1D, 1728, {white1728}), g3.bytes);
  // Group 3 two-dimensional: EOL + 1 and a coded row, then EOL + 0 and V0.
  TBits g32;
  g32.Put("000000000001 1 010011011 00110101 000000000001 0 1 000000000001");
  EXPECT_EQ(EncodeRows(vlfG3_2D, 1728, {white1728, white1728}), g32.bytes);
}

TEST(CCITT, FillOrder2StoresEveryByteReversed) {
  const TPage page = TextPage(800, 60);
  for (TCodec codec : kFaxCodecs) {
    SCOPED_TRACE(CodecName(codec));
    const std::vector<uint8_t> msb = EncodeStrip(page, codec, 0, page.height, 1);
    const std::vector<uint8_t> lsb = EncodeStrip(page, codec, 0, page.height, 2);
    EXPECT_EQ(lsb, VLBitReversedCopy(msb));
  }
}

// Every coding over pages that reach all run lengths, both colours, single
// pixels and solid rows, at widths that are and are not whole bytes.
TEST(CCITT, EveryCodingRoundTripsEveryPage) {
  const std::vector<TPage> pages = {TextPage(1728, 120), RunsPage(6000, 60), RunsPage(2550, 60, 9),
                                    SolidBilevel(1728, 4, false), SolidBilevel(1731, 4, true), RunsPage(13, 30),
                                    SolidBilevel(1, 3, true), RunsPage(1, 6, 4)};
  for (const auto& page : pages)
    for (TCodec codec : kFaxCodecs)
      for (int fillOrder : {1, 2})
        for (bool align : {false, true}) {
          if (align && (codec == TCodec::MH || codec == TCodec::G4)) continue;
          SCOPED_TRACE(page.name + " " + std::to_string(page.width) + " " + CodecName(codec) + " fill order " +
                       std::to_string(fillOrder) + (align ? " aligned EOL" : ""));
          const std::vector<uint8_t> strip = EncodeStrip(page, codec, 0, page.height, fillOrder, align);
          bool clean = true;
          const std::vector<uint8_t> rows = DecodeStrip(strip, codec, page, page.height, fillOrder, &clean);
          EXPECT_TRUE(clean);
          const long diff = FirstDifference(rows, page.data);
          EXPECT_EQ(diff, -1) << "first wrong row " << diff / static_cast<long>(page.RowBytes());
          if (page.width >= 13 && page.height >= 30 && !align)
            vltest::WriteFuzzSeed("ccitt_decode_fuzzer", page.name + std::to_string(page.width) + CodecName(codec) +
                                      std::to_string(fillOrder),
                                  FuzzInput(FuzzOptions(codec, fillOrder), page.width, std::min(page.height, 255), strip));
        }
}

TEST(CCITT, StripsStartAfreshAfterEndStrip) {
  const TPage page = TextPage(1000, 90);
  for (TCodec codec : kFaxCodecs) {
    SCOPED_TRACE(CodecName(codec));
    TVLMemorySink sink;
    TVLCCITTEncoder enc(sink, FaxCoding(codec), page.width);
    std::vector<size_t> ends;
    for (int y = 0; y < page.height; ++y) {
      enc.EncodeRow(page.Row(y));
      if (y % 30 == 29) {
        enc.EndStrip();
        ends.push_back(sink.Bytes().size());
      }
    }
    size_t begin = 0;
    for (size_t s = 0; s < ends.size(); ++s) {
      std::span<const uint8_t> strip(sink.Bytes().data() + begin, ends[s] - begin);
      const std::vector<uint8_t> rows = DecodeStrip(strip, codec, page, 30, 1);
      EXPECT_EQ(FirstDifference(rows, std::span(page.data).subspan(s * 30 * page.RowBytes(), 30 * page.RowBytes())), -1)
          << "strip " << s;
      begin = ends[s];
    }
  }
}

// Damage that a decoder must survive: the rows still come back complete.
TEST(CCITT, DamagedStripsDecodeToCompleteRows) {
  const TPage page = TextPage(1728, 80);
  std::mt19937 rng(11);
  for (TCodec codec : kFaxCodecs) {
    const std::vector<uint8_t> good = EncodeStrip(page, codec, 0, page.height);
    struct TDamage {
      std::string name;
      std::vector<uint8_t> strip;
    };
    std::vector<TDamage> damages;
    damages.push_back({"cut in half", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)});
    damages.push_back({"empty", {}});
    std::vector<uint8_t> flipped = good;
    for (int i = 0; i < 20; ++i) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
    damages.push_back({"bit errors", flipped});
    std::vector<uint8_t> noise(3000);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    damages.push_back({"noise", noise});
    damages.push_back({"zeros", std::vector<uint8_t>(500, 0)});
    // Horizontal mode followed by nothing but 2560-pixel make-up codes.
    TBits overlong;
    overlong.Put("001");
    for (int i = 0; i < 300; ++i) overlong.Put("000000011111");
    damages.push_back({"overlong runs", overlong.bytes});
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(CodecName(codec)) + " " + d.name);
      TVLCCITTDecoder dec(d.strip, FaxCoding(codec), page.width);
      std::vector<uint8_t> row(page.RowBytes());
      int damaged = 0;
      for (int y = 0; y < page.height; ++y)
        if (dec.DecodeRow(row) != vlrOk) ++damaged;
      EXPECT_GT(damaged, 0);
      EXPECT_LE(dec.BitPosition(), d.strip.size() * 8);
      vltest::WriteFuzzSeed("ccitt_decode_fuzzer", std::string(CodecName(codec)) + "-" + d.name,
                            FuzzInput(FuzzOptions(codec, 1), page.width, page.height, d.strip));
    }
  }
}

// Hand-built rows for the decoder's rules on runs and early ends (1 = white
// in the decoded row).
TEST(CCITT, DecoderFillsAndClipsByTheRules) {
  struct TCase {
    const char* name;
    TCodec codec;
    const char* bits;
    int width;
    std::vector<uint8_t> row;
    TVLRowResult result;
  };
  const TCase cases[] = {
      {"run past the row is clipped", TCodec::MH, "00111 000011001000", 16, {0xFF, 0xC0}, vlrDamaged},
      // white 10, black make-up 64, then the data ends in the black run: the rest is black
      {"data ends in a black run", TCodec::MH, "00111 0000001111", 80, {0xFF, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0}, vlrDamaged},
      // white 10, black 2, then the data ends in a white run
      {"data ends in a white run", TCodec::MH, "00111 11", 24, {0xFF, 0xCF, 0xFF}, vlrDamaged},
      // a pattern that carries no run, then the EOL of the row: still the row's start
      {"skips garbage before an EOL", TCodec::G3_1D, "000000001 000000000001 0111 11 1011", 8, {0xCF},
       vlrDamaged},
      {"fill bits before the EOL", TCodec::G3_1D, "0000000000000000000 000000000001 1000 11 1011", 9, {0xE7, 0xFF},
       vlrOk},
      // Group 4: horizontal mode with white 3, black 2, then V0 against the all-white row ends it
      {"horizontal then vertical", TCodec::G4, "001 1000 11 1", 8, {0xE7}, vlrOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBits b;
    b.Put(c.bits);
    TVLCCITTDecoder dec(b.bytes, FaxCoding(c.codec), c.width);
    std::vector<uint8_t> row(c.row.size(), 0x55);
    EXPECT_EQ(dec.DecodeRow(row), c.result);
    EXPECT_EQ(row, c.row);
  }
}

TEST(CCITT, Group3DecodesTheSameWithAndWithoutFillBits) {
  const TPage page = TextPage(1728, 50);
  for (TCodec codec : {TCodec::G3_1D, TCodec::G3_2D}) {
    SCOPED_TRACE(CodecName(codec));
    const std::vector<uint8_t> plain = EncodeStrip(page, codec, 0, page.height, 1, false);
    const std::vector<uint8_t> filled = EncodeStrip(page, codec, 0, page.height, 1, true);
    EXPECT_GT(filled.size(), plain.size());
    EXPECT_EQ(DecodeStrip(plain, codec, page, page.height, 1), DecodeStrip(filled, codec, page, page.height, 1));
  }
}

// Rows with many changes are written out differently from rows with few: both
// must give the same bytes, with the bits past the width white and nothing
// written past the row's bytes, also when the caller's row is shorter.
TEST(CCITT, BusyAndQuietRowsDecodeToTheirPixels) {
  for (const int width : {13, 63, 64, 65, 130, 1001, 2551}) {
    const size_t rb = static_cast<size_t>(width + 7) / 8;
    std::mt19937 rng(static_cast<uint32_t>(width));
    auto row = [&](auto black) {
      std::vector<uint8_t> r(rb, 0);
      for (int x = 0; x < width; ++x)
        if (black(x)) r[x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
      return r;
    };
    std::vector<std::vector<uint8_t>> rows;
    rows.push_back(row([](int) { return false; }));
    rows.push_back(row([&](int x) { return x >= width / 3 && x < width / 2; }));
    std::vector<bool> noise(static_cast<size_t>(width));
    for (int x = 0; x < width;) {  // runs of 1 to 6 pixels
      const int run = 1 + static_cast<int>(rng() % 6);
      const bool black = (rows.size() + static_cast<size_t>(x)) % 2 != 0;
      for (int k = 0; k < run && x < width; ++k, ++x) noise[static_cast<size_t>(x)] = black;
    }
    rows.push_back(row([&](int x) { return noise[static_cast<size_t>(x)]; }));
    rows.push_back(row([&](int x) { return x > 0 && noise[static_cast<size_t>(x - 1)]; }));  // vertical codes
    rows.push_back(row([&](int x) { return noise[static_cast<size_t>(x)] || x >= width - 5; }));  // black to the end
    rows.push_back(row([](int) { return true; }));
    for (const TCodec codec : kFaxCodecs) {
      const std::vector<uint8_t> strip = EncodeRows(FaxCoding(codec), width, rows);
      for (const int extra : {0, -1, 3}) {
        SCOPED_TRACE(std::to_string(width) + " " + CodecName(codec) + " row bytes " + std::to_string(extra));
        TVLCCITTDecoder dec(strip, FaxCoding(codec), width);
        for (size_t y = 0; y < rows.size(); ++y) {
          SCOPED_TRACE(y);
          std::vector<uint8_t> got(rb + extra, 0x55);
          EXPECT_EQ(dec.DecodeRow(got), vlrOk);
          std::vector<uint8_t> want(rb + extra, 0x55);
          for (size_t i = 0; i < std::min(rb, want.size()); ++i) want[i] = static_cast<uint8_t>(~rows[y][i]);
          if (extra >= 0 && (width & 7) != 0) want[rb - 1] |= static_cast<uint8_t>(0xFF >> (width & 7));
          EXPECT_EQ(got, want);
        }
      }
    }
  }
}
