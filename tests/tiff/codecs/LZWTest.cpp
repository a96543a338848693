// LZW: round trips of our own encoder, hand-built streams for the decoder's
// rules, and damaged strips. Peer comparisons with libtiff are in PeerTest.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "CodecTestSupport.h"
#include "tests/VLTestSupport.h"
#include "tiff/LZWCodec.h"

using namespace codectest;

namespace {

// Writes codes with the widths a TIFF 6 decoder expects: 9 bits after a
// clear code, one more bit each time its table reaches 511, 1023 and 2047
// entries (the table grows by one with every code after the first).
class TCodeWriter {
 public:
  explicit TCodeWriter(bool lsbFirst = false) : fLsb(lsbFirst) {}
  TCodeWriter& Put(uint32_t code) {
    const int width = Width();
    for (int i = 0; i < width; ++i) {
      const int bit = fLsb ? (code >> i) & 1 : (code >> (width - 1 - i)) & 1;
      if (fBit == 0) fBytes.push_back(0);
      if (bit) fBytes.back() |= fLsb ? static_cast<uint8_t>(1 << fBit) : static_cast<uint8_t>(0x80 >> fBit);
      fBit = (fBit + 1) & 7;
    }
    if (code == 256) {
      fTable = 258;
      fFirst = true;
    } else if (fFirst) {
      fFirst = false;
    } else if (code != 257) {
      ++fTable;
    }
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return fBytes; }

 private:
  int Width() const {
    const uint32_t next = fLsb ? fTable : fTable + 1;
    return next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
  }
  bool fLsb;
  std::vector<uint8_t> fBytes;
  int fBit = 0;
  uint32_t fTable = 258;
  bool fFirst = true;
};

std::vector<uint8_t> EncodeBytes(std::span<const uint8_t> data, size_t rowBytes) {
  TVLMemorySink sink;
  TVLLZWEncoder enc(sink);
  for (size_t at = 0; at < data.size(); at += rowBytes) enc.EncodeRow(data.subspan(at, std::min(rowBytes, data.size() - at)));
  enc.EndStrip();
  return sink.Bytes();
}

struct TDecoded {
  std::vector<uint8_t> bytes;
  std::vector<TVLRowResult> results;
};

TDecoded DecodeBytes(std::span<const uint8_t> strip, size_t rowBytes, size_t rows, int fillOrder = 1) {
  TDecoded d;
  d.bytes.assign(rowBytes * rows, 0xEE);
  TVLLZWDecoder dec(strip, fillOrder, rowBytes, rows);
  for (size_t r = 0; r < rows; ++r) d.results.push_back(dec.DecodeRow({d.bytes.data() + r * rowBytes, rowBytes}));
  // The whole strip at once, into a buffer of exactly its size (so that a
  // write past it shows under the sanitizers), gives the same bytes and the
  // worst of the row results.
  std::vector<uint8_t> whole(rowBytes * rows, 0xEE);
  TVLLZWDecoder once(strip, fillOrder, rowBytes, rows);
  const TVLRowResult all = once.DecodeRows(whole);
  TVLRowResult worst = vlrOk;
  for (TVLRowResult r : d.results)
    if (r == vlrFailed || (r == vlrDamaged && worst == vlrOk)) worst = r;
  EXPECT_EQ(all, worst);
  EXPECT_EQ(FirstDifference(whole, d.bytes), -1) << "whole-strip decoding differs from row decoding";
  return d;
}

std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

}  // namespace

// Data shapes that drive the encoder through its width changes and table
// resets: long strings, incompressible bytes, short rows, real pages.
TEST(LZW, RoundTripsEveryShapeOfData) {
  std::mt19937 rng(7);
  struct TCase {
    std::string name;
    std::vector<uint8_t> data;
    size_t rowBytes;
  };
  std::vector<TCase> cases;
  cases.push_back({"one byte", {42}, 1});
  cases.push_back({"zeros", std::vector<uint8_t>(300000, 0), 1000});
  std::vector<uint8_t> noise(250000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  cases.push_back({"noise", noise, 1000});
  std::vector<uint8_t> few(200000);
  for (auto& b : few) b = static_cast<uint8_t>(rng() % 3);
  cases.push_back({"three values", few, 8});
  std::vector<uint8_t> ramp(100000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i / 13);
  cases.push_back({"ramp", ramp, 100000});
  const TPage grey = TonePage(640, 300, 1, 8);
  cases.push_back({"grey page", grey.data, grey.RowBytes()});
  const TPage rgb = TonePage(500, 200, 3, 8);
  cases.push_back({"rgb page", rgb.data, rgb.RowBytes()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> strip = EncodeBytes(c.data, c.rowBytes);
    const size_t rows = (c.data.size() + c.rowBytes - 1) / c.rowBytes;
    ASSERT_EQ(c.data.size() % c.rowBytes, 0u) << "cases use whole rows";
    TDecoded d = DecodeBytes(strip, c.rowBytes, rows);
    EXPECT_EQ(FirstDifference(d.bytes, c.data), -1);
    for (auto r : d.results) EXPECT_EQ(r, vlrOk);
    // The same strip stored with FillOrder 2 decodes identically.
    TDecoded r = DecodeBytes(VLBitReversedCopy(strip), c.rowBytes, rows, 2);
    EXPECT_EQ(FirstDifference(r.bytes, c.data), -1);
    vltest::WriteFuzzSeed("lzw_decode_fuzzer", "roundtrip-" + c.name, FuzzInput(0, static_cast<int>(c.rowBytes % 65536), static_cast<int>(std::min<size_t>(rows, 255)), strip));
  }
}

namespace {

// Greedy LZW as the TIFF 6 rules spell it, with a full (prefix, byte) table
// and no shortcuts: each code is the longest string in the table, the width
// grows after codes 511, 1023 and 2047, the clear code follows code 4093.
class TPlainEncoder {
 public:
  void Row(std::span<const uint8_t> row) {
    if (!fInStrip) Start();
    for (uint8_t c : row) {
      if (fPrefix < 0) {
        fPrefix = c;
        continue;
      }
      const int child = fChild[fPrefix * 256 + c];
      if (child >= 0) {
        fPrefix = child;
        continue;
      }
      Put(static_cast<uint32_t>(fPrefix));
      if (fFree == (1u << fWidth) - 1 && fWidth < 12) ++fWidth;
      fChild[fPrefix * 256 + c] = static_cast<int>(fFree);
      fPrefix = c;
      if (++fFree > 4093) {
        Put(256);
        Clear();
      }
    }
  }
  void End() {
    if (!fInStrip) Start();
    if (fPrefix >= 0) {
      Put(static_cast<uint32_t>(fPrefix));
      if (fFree == (1u << fWidth) - 1 && fWidth < 12) ++fWidth;
    }
    Put(257);
    if (fBits > 0) fOut.push_back(static_cast<uint8_t>(fAcc << (8 - fBits)));
    fBits = 0;
    fInStrip = false;
  }
  const std::vector<uint8_t>& Bytes() const { return fOut; }

 private:
  void Start() {
    Clear();
    Put(256);
    fPrefix = -1;
    fInStrip = true;
  }
  void Clear() {
    std::fill(fChild.begin(), fChild.end(), -1);
    fFree = 258;
    fWidth = 9;
  }
  void Put(uint32_t code) {
    fAcc = (fAcc << fWidth) | code;
    for (fBits += fWidth; fBits >= 8; fBits -= 8) fOut.push_back(static_cast<uint8_t>(fAcc >> (fBits - 8)));
  }
  std::vector<int> fChild = std::vector<int>(4096 * 256, -1);
  std::vector<uint8_t> fOut;
  uint64_t fAcc = 0;
  int fBits = 0, fWidth = 9, fPrefix = -1;
  uint32_t fFree = 258;
  bool fInStrip = false;
};

}  // namespace

// Our encoder's table lookups, run jumps and bit packing give exactly the
// bytes of the plain encoder: a saved file never changes with how the table
// is searched. Runs are where the encoder takes shortcuts: long ones, ones
// that start after other data or cross rows and strips, ones near a row's
// end, and runs longer than any in the table yet.
TEST(LZW, EncoderGivesThePlainEncodersBytes) {
  std::mt19937 rng(5);
  auto noise = [&](size_t n, uint32_t values) {
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(236 + rng() % values);
    return d;
  };
  // Runs of random lengths up to maxRun, each of a random one of a few values.
  auto runs = [&](size_t n, uint32_t maxRun) {
    std::vector<uint8_t> d;
    while (d.size() < n) d.insert(d.end(), std::min<size_t>(1 + rng() % maxRun, n - d.size()), static_cast<uint8_t>(rng() % 4 * 85));
    return d;
  };
  struct TCase {
    std::string name;
    std::vector<uint8_t> data;
    size_t rowBytes, rowsPerStrip;  // 0: one strip
  };
  std::vector<TCase> cases;
  cases.push_back({"flat", std::vector<uint8_t>(200000, 0), 319, 0});
  cases.push_back({"flat, one long row", std::vector<uint8_t>(300000, 0xFF), 300000, 0});
  cases.push_back({"short runs", runs(150000, 12), 100, 0});
  cases.push_back({"long runs", runs(300000, 3000), 2550, 0});
  cases.push_back({"runs, many strips", runs(200000, 500), 319, 7});
  cases.push_back({"paper noise", noise(200000, 5), 2550, 0});
  cases.push_back({"noise", noise(100000, 256), 1000, 0});
  std::vector<uint8_t> mixed;  // runs broken by noise, rows of 9 so runs end near row ends
  for (int i = 0; i < 400; ++i) {
    const std::vector<uint8_t> a = noise(1 + rng() % 40, 3), b = runs(1 + rng() % 600, 80);
    mixed.insert(mixed.end(), a.begin(), a.end());
    mixed.insert(mixed.end(), b.begin(), b.end());
  }
  cases.push_back({"runs and noise, rows of 9", mixed, 9, 0});
  cases.push_back({"runs and noise, strips of 50 rows of 13", mixed, 13, 50});
  const TPage grey = TonePage(640, 300, 1, 8);
  cases.push_back({"grey page", grey.data, grey.RowBytes(), 40});
  // Long strings that recur: the encoder takes eight bytes at once where the
  // same eight followed a string before, and must not where one of them
  // differs, where the table was cleared since, or near a row's end.
  const TPage text = TextPage(2550, 1400);
  cases.push_back({"printed text", text.data, text.RowBytes(), 0});
  cases.push_back({"printed text, strips of 16 rows", text.data, text.RowBytes(), 16});
  std::vector<std::vector<uint8_t>> words;
  for (int i = 0; i < 24; ++i) words.push_back(noise(5 + rng() % 40, 256));
  std::vector<uint8_t> phrases;  // the same words again and again, some changed in one byte, with noise between
  while (phrases.size() < 600000) {
    std::vector<uint8_t> w = words[rng() % words.size()];
    if (rng() % 5 == 0) w[rng() % w.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    phrases.insert(phrases.end(), w.begin(), w.end());
    if (rng() % 7 == 0) {
      const std::vector<uint8_t> n = noise(1 + rng() % 300, 256);
      phrases.insert(phrases.end(), n.begin(), n.end());
    }
  }
  cases.push_back({"recurring words", phrases, 4000, 0});
  cases.push_back({"recurring words, rows of 11", phrases, 11, 0});
  cases.push_back({"recurring words, strips of 3 rows of 700", phrases, 700, 3});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVLMemorySink sink;
    TVLLZWEncoder enc(sink);
    TPlainEncoder plain;
    size_t rows = 0;
    for (size_t at = 0; at < c.data.size(); at += c.rowBytes) {
      const auto row = std::span(c.data).subspan(at, std::min(c.rowBytes, c.data.size() - at));
      ASSERT_TRUE(enc.EncodeRow(row));
      plain.Row(row);
      if (c.rowsPerStrip != 0 && ++rows % c.rowsPerStrip == 0) {
        ASSERT_TRUE(enc.EndStrip());
        plain.End();
      }
    }
    ASSERT_TRUE(enc.EndStrip());
    plain.End();
    EXPECT_EQ(FirstDifference(sink.Bytes(), plain.Bytes()), -1);
    EXPECT_EQ(sink.Bytes().size(), plain.Bytes().size());
  }
}

TEST(LZW, EncoderStartsWithClearAndEndsWithEndCode) {
  const std::vector<uint8_t> strip = EncodeBytes(Bytes("ABAB"), 4);
  // 256, 'A', 'B', 258 ("AB"), 257 at 9 bits each, MSB first.
  TCodeWriter w;
  w.Put(256).Put('A').Put('B').Put(258).Put(257);
  EXPECT_EQ(strip, w.Bytes());
}

TEST(LZW, EncoderWidensAtCode511AndClearsBefore4094) {
  // Every string new: distinct byte pairs make the encoder assign codes one
  // by one, so its output is exactly predictable from the decoder's rules.
  std::vector<uint8_t> data;
  for (int i = 0; data.size() < 9000; ++i) {
    data.push_back(static_cast<uint8_t>(i));
    data.push_back(static_cast<uint8_t>(i * 7 + i / 256));
  }
  const std::vector<uint8_t> strip = EncodeBytes(data, data.size());
  TDecoded d = DecodeBytes(strip, data.size(), 1);
  EXPECT_EQ(FirstDifference(d.bytes, data), -1);
  EXPECT_EQ(d.results[0], vlrOk);
  // Reading the codes back by the decoder's width rule finds a clear code
  // where the table would pass 4093 and nothing out of step before it.
  int clears = 0;
  size_t bit = 0;
  uint32_t table = 258;
  bool first = true;
  for (;;) {
    const uint32_t next = table + 1;
    const int width = next >= 2048 ? 12 : next >= 1024 ? 11 : next >= 512 ? 10 : 9;
    ASSERT_LE(bit + width, strip.size() * 8);
    uint32_t code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = (code << 1) | ((strip[bit / 8] >> (7 - bit % 8)) & 1);
    if (code == 257) break;
    if (code == 256) {
      ++clears;
      EXPECT_TRUE(first || table >= 4093) << "clear with table at " << table;
      table = 258;
      first = true;
      continue;
    }
    ASSERT_LE(code, table) << "code beyond the table";
    if (!first) ++table;
    first = false;
    EXPECT_LE(table, 4094u);
  }
  EXPECT_GE(clears, 2) << "the data is long enough to fill the table once";
}

TEST(LZW, DecodesHandBuiltStreams) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> codes;
    const char* expected;
  };
  const TCase cases[] = {
      {"literals and a string", {256, 'A', 'B', 258, 257}, "ABAB"},
      {"code defined by itself", {256, 'A', 258, 257}, "AAA"},
      {"no leading clear", {'x', 'y', 258, 257}, "xyxy"},
      {"repeated clear codes", {256, 256, 'Q', 257}, "Q"},
      {"clear in the middle", {256, 'A', 'B', 256, 'C', 'D', 258, 257}, "ABCDCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCodeWriter w;
    for (uint32_t code : c.codes) w.Put(code);
    const size_t n = std::strlen(c.expected);
    TDecoded d = DecodeBytes(w.Bytes(), n, 1);
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.expected);
    EXPECT_EQ(d.results[0], vlrOk);
  }
}

TEST(LZW, DecodesTheOldLsbFirstForm) {
  TCodeWriter w(true);
  w.Put(256).Put('A').Put('B').Put(258).Put(259).Put(257);
  ASSERT_EQ(w.Bytes()[0], 0);
  ASSERT_EQ(w.Bytes()[1] & 1, 1);
  // Two rows of three bytes from one stream: "ABABA" + "B" split across them.
  TVLLZWDecoder dec(w.Bytes(), 1, 3, 2);
  uint8_t row[3];
  EXPECT_EQ(dec.DecodeRow(row), vlrOk);
  EXPECT_TRUE(dec.OldStyle());
  EXPECT_EQ(std::string(row, row + 3), "ABA");
  EXPECT_EQ(dec.DecodeRow(row), vlrOk);
  EXPECT_EQ(std::string(row, row + 3), "BBA");
  vltest::WriteFuzzSeed("lzw_decode_fuzzer", "oldstyle", FuzzInput(0, 3, 2, w.Bytes()));
}

// Damaged strips: what each row reports and holds.
TEST(LZW, DamagedStripsFailOrEndQuietly) {
  struct TCase {
    const char* name;
    std::vector<uint32_t> codes;
    size_t rowBytes, rows;
    std::vector<TVLRowResult> results;
    const char* firstRow;  // expected bytes of row 0 (zeros where nothing was decoded)
  };
  const TCase cases[] = {
      {"code past the table after clear", {256, 300, 'A', 257}, 2, 2, {vlrFailed, vlrFailed}, ""},
      {"code past the table later", {256, 'A', 'B', 400, 'C', 257}, 3, 2, {vlrDamaged, vlrDamaged}, "AB"},
      {"early end code", {256, 'A', 'B', 'C', 257}, 2, 3, {vlrOk, vlrDamaged, vlrDamaged}, "AB"},
      {"data ends without end code", {256, 'A', 'B', 'C', 'D'}, 2, 3, {vlrOk, vlrOk, vlrDamaged}, "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TCodeWriter w;
    for (uint32_t code : c.codes) w.Put(code);
    TDecoded d = DecodeBytes(w.Bytes(), c.rowBytes, c.rows);
    EXPECT_EQ(d.results, c.results);
    std::string first(c.firstRow);
    first.resize(c.rowBytes, '\0');
    EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.begin() + c.rowBytes), first);
    vltest::WriteFuzzSeed("lzw_decode_fuzzer", std::string("damaged-") + c.name,
                          FuzzInput(0, static_cast<int>(c.rowBytes), static_cast<int>(c.rows), w.Bytes()));
  }
}

TEST(LZW, TableThatFillsWithoutClearFails) {
  TCodeWriter w;
  w.Put(256);
  for (int i = 0; i < 4000; ++i) w.Put(static_cast<uint32_t>(i % 256));
  w.Put(257);
  TDecoded d = DecodeBytes(w.Bytes(), 1000, 5);
  // 3839 codes fit the table (258 + 3838 entries); the one that would make
  // entry 4097 fails, in the row it falls into.
  EXPECT_EQ(d.results, (std::vector<TVLRowResult>{vlrOk, vlrOk, vlrOk, vlrFailed, vlrFailed}));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(d.bytes[i], i % 256) << i;
}

TEST(LZW, TruncatedStripKeepsTheRowsBeforeTheCut) {
  const TPage page = TonePage(400, 120, 1, 8);
  std::vector<uint8_t> strip = EncodeBytes(page.data, page.RowBytes());
  strip.resize(strip.size() / 2);
  TDecoded d = DecodeBytes(strip, page.RowBytes(), page.height);
  int ok = 0;
  while (ok < page.height && d.results[ok] == vlrOk) ++ok;
  EXPECT_GT(ok, 10);
  EXPECT_EQ(FirstDifference(std::span(d.bytes).first(ok * page.RowBytes()),
                            std::span(page.data).first(ok * page.RowBytes())),
            -1);
  for (int r = ok; r < page.height; ++r) EXPECT_EQ(d.results[r], vlrDamaged) << r;
  EXPECT_EQ(d.bytes.back(), 0) << "rows past the data are zero";
}

TEST(LZW, RowCountFarBeyondTheDataAllocatesOnlyWhatTheDataCanFill) {
  TCodeWriter w;
  w.Put(256).Put('A').Put(258).Put(257);
  // A hostile strip claims 2^40 bytes of rows; the decoder must neither
  // overflow nor try to allocate that.
  TVLLZWDecoder dec(w.Bytes(), 1, size_t{1} << 20, size_t{1} << 20);
  std::vector<uint8_t> row(16);
  EXPECT_EQ(dec.DecodeRow(row), vlrDamaged);
  EXPECT_EQ(std::string(row.begin(), row.begin() + 4), std::string("AAA\0", 4));
}

// A strip may hold more than the rows asked of it: a string that reaches past
// the last row is cut at its end, in every row length, whether long strings
// (runs) or short ones (noise) end there. The rows given are exactly the
// buffer, so a write past them shows under the sanitizers.
TEST(LZW, RowsFewerThanTheStripHoldsGetExactlyTheirBytes) {
  std::mt19937 rng(11);
  std::vector<uint8_t> mixed(64 * 97);
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = (i / 97) % 3 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(i / 300);
  const std::vector<uint8_t> strip = EncodeBytes(mixed, 97);
  for (size_t rowBytes : {1, 7, 16, 17, 97, 300})
    for (size_t rows : {1, 2, 5, 13}) {
      if (rowBytes * rows >= mixed.size()) continue;
      SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(rowBytes));
      TDecoded d = DecodeBytes(strip, rowBytes, rows);
      EXPECT_EQ(FirstDifference(d.bytes, std::span(mixed).first(rowBytes * rows)), -1);
      for (auto r : d.results) EXPECT_EQ(r, vlrOk);
    }
}
