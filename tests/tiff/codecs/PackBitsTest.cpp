// PackBits: the encoder's choice of runs and literals, round trips, and how
// the decoder treats runs past the row and data that ends early.
#include <gtest/gtest.h>

#include <random>

#include "CodecTestSupport.h"
#include "tests/VLTestSupport.h"
#include "tiff/PackBitsCodec.h"

using namespace codectest;

namespace {

std::vector<uint8_t> Encode(const std::vector<uint8_t>& row) {
  std::vector<uint8_t> out;
  VLPackBitsEncodeRow(row, out);
  return out;
}

// A PackBits header is a signed byte, so the tables write it as a number: 0 to 127 announces n + 1
// literal bytes, and -1 to -127 announces 1 - n copies of the next byte. Header(-43) is the byte
// 0xD5 and stands for 44 copies.
uint8_t Header(int n) { return static_cast<uint8_t>(static_cast<int8_t>(n)); }

}  // namespace

TEST(PackBits, EncoderSplitsRunsAndLiterals) {
  std::vector<uint8_t> distinct(200);
  for (int i = 0; i < 200; ++i) distinct[i] = static_cast<uint8_t>(i);
  // A literal block holds at most 128 bytes, so 200 splits into 128 and 72, with headers 127 and
  // 71.
  std::vector<uint8_t> literal200 = {127};
  literal200.insert(literal200.end(), distinct.begin(), distinct.begin() + 128);
  literal200.push_back(71);
  literal200.insert(literal200.end(), distinct.begin() + 128, distinct.end());

  struct TCase {
    const char* name;
    std::vector<uint8_t> row, expected;
  };
  // The first row needs three runs, since one holds at most 128 bytes: 128 + 128 + 44 = 300. In
  // the fourth, the run of 5s ends one literal block, and the 3 after it needs a header of its
  // own.
  const TCase cases[] = {
      {"300 equal bytes", std::vector<uint8_t>(300, 7), {Header(-127), 7, Header(-127), 7, Header(-43), 7}},
      {"a run of 3 stays literal", {0x41, 0x42, 0x41, 0x42, 0x43, 0x43, 0x43},
       {6, 0x41, 0x42, 0x41, 0x42, 0x43, 0x43, 0x43}},
      {"200 distinct bytes", distinct, literal200},
      {"run of 4 between literals", {1, 2, 5, 5, 5, 5, 3}, {1, 1, 2, Header(-3), 5, 0, 3}},
      {"single byte", {9}, {0, 9}},
      {"empty row", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.row), c.expected);
  }
}

TEST(PackBits, RoundTripsPagesRowByRow) {
  std::mt19937 rng(5);
  std::vector<TPage> pages = {TonePage(333, 50, 1, 8), TonePage(200, 40, 3, 8), TextPage(1000, 80),
                              MakePage("noise", 517, 20, 1, 8)};
  // About a quarter of the bytes are random and the rest are 200, so the rows mix runs with
  // literals.
  for (auto& b : pages.back().data) b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 200);
  for (const auto& page : pages) {
    for (int fillOrder : {1, 2}) {
      SCOPED_TRACE(page.name + " fill order " + std::to_string(fillOrder));
      std::vector<uint8_t> strip = EncodeStrip(page, TCodec::PackBits, 0, page.height);
      // EncodeStrip gets no fill order here, so the strip for order 2 is made by reversing its
      // bits.
      if (fillOrder == 2) strip = VLBitReversedCopy(strip);
      bool clean = true;
      const std::vector<uint8_t> rows = DecodeStrip(strip, TCodec::PackBits, page, page.height, fillOrder, &clean);
      EXPECT_TRUE(clean);
      EXPECT_EQ(FirstDifference(rows, page.data), -1);
      vltest::WriteFuzzSeed("packbits_decode_fuzzer", page.name + std::to_string(fillOrder),
                            FuzzInput(fillOrder == 2 ? 0x80 : 0, static_cast<int>(page.RowBytes()),
                                      std::min(page.height, 255), strip));
    }
  }
}

TEST(PackBits, DecoderCutsRunsAtTheRowAndStopsAtTheEndOfData) {
  struct TCase {
    const char* name;
    std::vector<uint8_t> strip;
    size_t rowBytes;
    std::vector<std::vector<uint8_t>> rows;  // expected rows; the caller's fill is 0xEE
    std::vector<TVLRowResult> results;
  };
  // In the first strip -5 means six copies of 1: row 0 takes four and the other two are dropped.
  // Row 1 then starts at header 2, gets 9, 8, 7 and finds no data for its fourth byte.
  const TCase cases[] = {
      {"replicate run past the row", {Header(-5), 1, 2, 9, 8, 7}, 4, {{1, 1, 1, 1}, {9, 8, 7, 0xEE}},
       {vlrOk, vlrDamaged}},
      {"literal past the row", {5, 1, 2, 3, 4, 5, 6, Header(-1), 4}, 3, {{1, 2, 3}, {4, 4, 0xEE}},
       {vlrOk, vlrDamaged}},
      {"no-op header", {Header(-128), 1, 7, 8}, 2, {{7, 8}}, {vlrOk}},
      {"literal cut by the end of data", {9, 1, 2}, 4, {{1, 2, 0xEE, 0xEE}}, {vlrDamaged}},
      {"run without its byte", {Header(-3)}, 2, {{0xEE, 0xEE}}, {vlrDamaged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One decoder serves all rows of a strip, because its position must carry over from row to
    // row.
    TVLPackBitsDecoder dec(c.strip, 1);
    for (size_t r = 0; r < c.rows.size(); ++r) {
      // The fresh 0xEE fill shows which bytes the decoder left unwritten.
      std::vector<uint8_t> row(c.rowBytes, 0xEE);
      EXPECT_EQ(dec.DecodeRow(row), c.results[r]) << "row " << r;
      EXPECT_EQ(row, c.rows[r]) << "row " << r;
    }
    vltest::WriteFuzzSeed("packbits_decode_fuzzer", std::string("damaged-") + c.name,
                          FuzzInput(0, static_cast<int>(c.rowBytes), static_cast<int>(c.rows.size()), c.strip));
  }
}
