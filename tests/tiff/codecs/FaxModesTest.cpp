// Two-dimensional fax strips as other encoders write them: runs of no pixels,
// passes and vertical codes at the row's start and end, codes that land on
// b1, horizontal mode where vertical would do. Our encoder never makes these,
// so the strips are assembled here code by code and libtiff decodes them as
// the reference; our decoder must agree row by row.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "CodecTestSupport.h"
#include "LibTiffOracle.h"
#include "tests/VLTestSupport.h"
#include "tiff/CCITTCodec.h"
#include "tiff/CCITTTables.h"

using namespace codectest;

namespace {

// A row as its changing elements: non-decreasing positions in [0, width],
// the colour flips at each, starting white. Two equal positions are a run of
// no pixels.
using TChangeList = std::vector<int>;

struct TFaxWriter {
  std::vector<uint8_t> bytes;
  int bit = 0;
  void Put(TVLFaxCode c) {
    for (int i = c.length - 1; i >= 0; --i) {
      if (bit == 0) bytes.push_back(0);
      if ((c.bits >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> bit);
      bit = (bit + 1) & 7;
    }
  }
  void Run(int run, bool black) {
    const auto& codes = black ? kVLFaxBlackCodes : kVLFaxWhiteCodes;
    while (run > 2560) Put(codes[103]), run -= 2560;
    if (run >= 64) Put(codes[63 + run / 64]), run %= 64;
    Put(codes[run]);
  }
  void Pad() { bit = 0; }
};

// What the strips made by TModeCoder contain, so the test can insist on it.
enum TCase {
  kPassAtStart,
  kPassAfterChange,
  kVerticalAtStart,
  kVerticalOnB1,
  kVerticalLeft,
  kVerticalToEnd,
  kNoPixelVertical,
  kNoPixelWhiteHorizontal,
  kNoPixelBlackHorizontal,
  kHorizontalToEnd,
  kB1OnA0AfterPass,
  kNoPixelOneDimensional,
  kCaseCount
};

// Codes a row against the row above by T.4's modes, choosing at random among
// the modes that fit (horizontal always does). b1 is found as libtiff's
// decoder finds it: not moved before the row's first change.
class TModeCoder {
 public:
  explicit TModeCoder(uint32_t seed) : fRng(seed) {}
  int seen[kCaseCount] = {};

  void Code2D(TFaxWriter& w, const TChangeList& a, const TChangeList& ref, int width) {
    // b[0] is the element libtiff steps back to before the first change.
    std::vector<int> b{0};
    b.insert(b.end(), ref.begin(), ref.end());
    b.insert(b.end(), 8, width);
    size_t ib = 1, ia = 0;
    int a0 = 0;
    bool started = false;
    while (a0 < width) {
      if (started)
        while (b[ib] <= a0 && b[ib] < width) ib += 2;
      const int b1 = b[ib], b2 = b[ib + 1];
      const int a1 = ia < a.size() ? a[ia] : width;
      const bool black = ia & 1;
      if (b2 < a1 && Chance(0.8)) {
        w.Put(kVLFaxPass);
        ++seen[started ? kPassAfterChange : kPassAtStart];
        a0 = b2;
        ib += 2;
        if (!started && ia < a.size() && b[ib] == a0) ++seen[kB1OnA0AfterPass];
        continue;
      }
      const int d = a1 - b1;
      if (d >= -3 && d <= 3 && a1 >= a0 && !(b2 < a1) && Chance(0.85)) {
        w.Put(kVLFaxVertical[static_cast<size_t>(d + 3)]);
        if (!started) ++seen[kVerticalAtStart];
        if (d == 0) ++seen[kVerticalOnB1];
        if (d < 0) ++seen[kVerticalLeft];
        if (a1 == width) ++seen[kVerticalToEnd];
        if (a1 == a0 && started) ++seen[kNoPixelVertical];
        a0 = a1;
        ++ia;
        started = true;
        ib = d < 0 ? ib - 1 : ib + 1;
        continue;
      }
      const int a2 = ia + 1 < a.size() ? a[ia + 1] : width;
      w.Put(kVLFaxHorizontal);
      w.Run(a1 - a0, black);
      w.Run(a2 - a1, !black);
      if (started && a1 == a0) ++seen[black ? kNoPixelBlackHorizontal : kNoPixelWhiteHorizontal];
      if (a2 == a1 && a2 < width) ++seen[black ? kNoPixelWhiteHorizontal : kNoPixelBlackHorizontal];
      if (a2 == width) ++seen[kHorizontalToEnd];
      a0 = a2;
      ia += 2;
      started = true;
    }
  }

  void Code1D(TFaxWriter& w, const TChangeList& a, int width) {
    int prev = 0;
    bool black = false;
    for (int x : a) {
      if (prev == width) return;  // the row is complete: a decoder reads no further
      if (x == prev && prev > 0) ++seen[kNoPixelOneDimensional];
      w.Run(x - prev, black);
      prev = x, black = !black;
    }
    if (prev < width) w.Run(width - prev, black);
  }

  // A row near the one above (so that vertical and pass codes fit), with
  // runs of no pixels put in now and then.
  TChangeList NextRow(const TChangeList& above, int width) {
    TChangeList row;
    for (int x : above) {
      if (Chance(0.15)) continue;
      row.push_back(std::clamp(x + Pick(-4, 4), 0, width));
      if (Chance(0.1)) row.push_back(row.back());  // a run of no pixels
    }
    const int extra = Pick(0, 3);
    for (int i = 0; i < extra; ++i) row.push_back(Pick(0, width));
    if (Chance(0.2)) row.push_back(0), row.push_back(0);
    if (Chance(0.2)) row.push_back(width);
    std::sort(row.begin(), row.end());
    return row;
  }

  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(fRng) < p; }
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(fRng); }

 private:
  std::mt19937 fRng;
};

// A one-dimensional row as the row below sees it: libtiff drops a white and
// a black run of no pixels that follow each other.
TChangeList AsReferenceAfter1D(const TChangeList& a, int width) {
  TChangeList out;
  for (int x : a) {
    if (x >= width) break;
    out.push_back(x);
    const size_t n = out.size();
    if (n % 2 == 0) {
      const int before = n >= 3 ? out[n - 3] : 0;
      if (out[n - 1] == before && out[n - 2] == before) out.resize(n - 2);
    }
  }
  return out;
}

std::string Show(const TChangeList& a) {
  std::string t;
  for (int x : a) t += (t.empty() ? "" : ",") + std::to_string(x);
  return t;
}

// The row's pixels, 1 for black, MSB first.
std::vector<uint8_t> Pixels(const TChangeList& a, int width) {
  std::vector<uint8_t> row(static_cast<size_t>(width + 7) / 8, 0);
  bool black = false;
  int from = 0;
  auto fill = [&](int to) {
    if (black)
      for (int x = from; x < std::min(to, width); ++x) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  };
  for (int x : a) fill(x), from = x, black = !black;
  fill(width);
  return row;
}

class FaxModes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QuietLibTiff(); }
  vltest::ScratchDir fDir;
};

}  // namespace

TEST_F(FaxModes, StripsWithRunsOfNoPixelsDecodeAsLibTiffDecodesThem) {
  struct TCoding {
    const char* name;
    TVLFaxCoding coding;
    int compression;
    uint32_t t4;
  };
  const TCoding codings[] = {{"g4", vlfG4, COMPRESSION_CCITTFAX4, 0},
                             {"g3-2d", vlfG3_2D, COMPRESSION_CCITTFAX3, 1}};
  const int widths[] = {1, 2, 7, 8, 9, 33, 64, 77, 200};
  int seenTotal[kCaseCount] = {};
  int strips = 0;
  for (const TCoding& c : codings)
    for (int width : widths)
      for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(std::string(c.name) + " width " + std::to_string(width) + " seed " + std::to_string(seed));
        TModeCoder coder(seed * 7919 + static_cast<uint32_t>(width));
        const int height = 24;
        std::vector<TChangeList> rows;
        TFaxWriter w;
        TChangeList ref;  // all white above the first row
        for (int y = 0; y < height; ++y) {
          TChangeList row = y % 9 == 0 ? coder.NextRow({}, width) : coder.NextRow(ref, width);
          if (c.coding == vlfG3_2D) {
            w.Put(kVLFaxEOL);
            const bool oneD = y == 0 || coder.Chance(0.2);
            w.Put(TVLFaxCode{static_cast<uint16_t>(oneD ? 1 : 0), 1});
            if (oneD) coder.Code1D(w, row, width);
            else coder.Code2D(w, row, ref, width);
            rows.push_back(row);
            ref = oneD ? AsReferenceAfter1D(row, width) : row;
          } else {
            coder.Code2D(w, row, ref, width);
            rows.push_back(row);
            ref = row;
          }
        }
        if (c.coding == vlfG4) w.Put(kVLFaxEOL), w.Put(kVLFaxEOL);
        w.Pad();
        for (int k = 0; k < kCaseCount; ++k) seenTotal[k] += coder.seen[k];

        TPage page = MakePage("modes", width, height, 1, 1);
        TTiffLayout layout;
        layout.compression = c.compression;
        layout.t4Options = c.t4;
        const std::string path = fDir.File("modes" + std::to_string(strips++) + ".tif");
        ASSERT_TRUE(WriteRawStrips(path, page, layout, {w.bytes}));
        TTiffStrips lib;
        ASSERT_TRUE(ReadStrips(path, lib)) << "libtiff could not decode the strip";

        if (seed == 1) {
          std::vector<uint8_t> fuzz = {static_cast<uint8_t>(c.coding), static_cast<uint8_t>((width - 1) & 255),
                                       static_cast<uint8_t>((width - 1) >> 8), static_cast<uint8_t>(height - 1)};
          fuzz.insert(fuzz.end(), w.bytes.begin(), w.bytes.end());
          vltest::WriteFuzzSeed("ccitt_decode_fuzzer", std::string("modes-") + c.name + "-" + std::to_string(width), fuzz);
        }
        TVLCCITTDecoder dec(w.bytes, c.coding, width, 1);
        const size_t rowBytes = static_cast<size_t>(width + 7) / 8;
        std::vector<uint8_t> ours(rowBytes);
        for (int y = 0; y < height; ++y) {
          EXPECT_EQ(dec.DecodeRow(ours), vlrOk) << "row " << y;
          std::vector<uint8_t> theirs(lib.decoded[0].begin() + static_cast<ptrdiff_t>(y * rowBytes),
                                      lib.decoded[0].begin() + static_cast<ptrdiff_t>((y + 1) * rowBytes));
          const std::vector<uint8_t> meant = Pixels(rows[static_cast<size_t>(y)], width);
          // Ours has 1 for white, libtiff's min-is-white rows 1 for black.
          for (size_t i = 0; i < rowBytes; ++i) {
            const uint8_t valid = i + 1 < rowBytes || width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - width % 8));
            ours[i] = static_cast<uint8_t>(~ours[i] & valid);
            theirs[i] &= valid;
          }
          const std::string context = " (changes " + Show(rows[static_cast<size_t>(y)]) + " under " +
                                      (y ? Show(rows[static_cast<size_t>(y - 1)]) : std::string("white")) + ")";
          ASSERT_EQ(theirs, meant) << "the strip does not say what it was meant to at row " << y << context;
          ASSERT_EQ(ours, theirs) << "row " << y << context;
        }
      }
  const char* names[kCaseCount] = {"pass at start",       "pass after a change", "vertical at start",
                                   "vertical on b1",      "vertical left",       "vertical to the end",
                                   "vertical, no pixels", "white run of none",   "black run of none",
                                   "horizontal to the end", "b1 on a0 after a pass", "1D run of none"};
  for (int k = 0; k < kCaseCount; ++k) EXPECT_GT(seenTotal[k], 0) << "the strips never had: " << names[k];
}

// Long runs of V0 codes are taken in bulk, copying the changes of the row
// above; where that row has runs of no pixels (two or four equal changes),
// b1 skips them, so a copy must stop there. Each strip: a row with such runs
// against white, then a row of nothing but V0 codes under it, then copies of
// that row (so that the strip does not end right after it).
TEST_F(FaxModes, V0CodesOverRunsOfNoPixelsDecodeAsLibTiffDecodesThem) {
  struct TCase {
    int width;
    int changes;     // evenly spaced changes in the first row
    int at;          // which of them is repeated
    int repeats;     // extra copies: 1 for a run of no pixels, 3 for two
  };
  std::vector<TCase> cases;
  for (int at = 1; at <= 13; ++at) cases.push_back({400, 30, at, 1});
  for (int at : {4, 9, 17}) cases.push_back({400, 30, at, 3});
  cases.push_back({97, 24, 22, 1});  // near the end of the row
  int strip = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.width) + " repeated change " + std::to_string(c.at) + " x" +
                 std::to_string(c.repeats + 1));
    TChangeList first;
    for (int k = 0; k < c.changes; ++k) {
      const int x = (k + 1) * c.width / (c.changes + 2);
      first.push_back(x);
      if (k == c.at) first.insert(first.end(), static_cast<size_t>(c.repeats), x);
    }
    // The second row: V0 codes from b1 as libtiff finds it, up to the end.
    TChangeList b = first;
    b.insert(b.end(), 8, c.width);
    TChangeList second;
    TFaxWriter w;
    TModeCoder coder(static_cast<uint32_t>(strip + 1));
    coder.Code2D(w, first, {}, c.width);
    size_t ib = 0;
    int a0 = 0;
    for (bool started = false; a0 < c.width; started = true) {
      if (started)
        while (b[ib] <= a0 && b[ib] < c.width) ib += 2;
      w.Put(kVLFaxVertical[3]);
      a0 = b[ib++];
      if (a0 < c.width) second.push_back(a0);
    }
    ASSERT_GE(second.size(), 12u) << "the second row should be a long run of V0 codes";
    constexpr int kRows = 8;
    for (int y = 2; y < kRows; ++y)
      for (size_t k = 0; k <= second.size(); ++k) w.Put(kVLFaxVertical[3]);
    w.Put(kVLFaxEOL), w.Put(kVLFaxEOL);
    w.Pad();

    TPage page = MakePage("v0", c.width, kRows, 1, 1);
    TTiffLayout layout;
    layout.compression = COMPRESSION_CCITTFAX4;
    const std::string path = fDir.File("v0-" + std::to_string(strip++) + ".tif");
    ASSERT_TRUE(WriteRawStrips(path, page, layout, {w.bytes}));
    TTiffStrips lib;
    ASSERT_TRUE(ReadStrips(path, lib)) << "libtiff could not decode the strip";
    TVLCCITTDecoder dec(w.bytes, vlfG4, c.width, 1);
    const size_t rowBytes = static_cast<size_t>(c.width + 7) / 8;
    for (int y = 0; y < kRows; ++y) {
      std::vector<uint8_t> ours(rowBytes);
      EXPECT_EQ(dec.DecodeRow(ours), vlrOk) << "row " << y;
      std::vector<uint8_t> theirs(lib.decoded[0].begin() + static_cast<ptrdiff_t>(y * rowBytes),
                                  lib.decoded[0].begin() + static_cast<ptrdiff_t>((y + 1) * rowBytes));
      const uint8_t valid = c.width % 8 == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - c.width % 8));
      for (size_t i = 0; i < rowBytes; ++i) {
        const uint8_t mask = i + 1 < rowBytes ? 0xFF : valid;
        ours[i] = static_cast<uint8_t>(~ours[i] & mask);
        theirs[i] &= mask;
      }
      const TChangeList& meant = y == 0 ? first : second;
      ASSERT_EQ(theirs, Pixels(meant, c.width)) << "the strip does not say what it was meant to at row " << y;
      ASSERT_EQ(ours, theirs) << "row " << y << " (changes " << Show(meant) << ")";
    }
  }
}
