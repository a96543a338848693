/*
 * Builds small TIFF images in memory, some of them damaged, and checks what the header and
 * directory reader makes of them. TIFFBuilder returns the bytes together with the positions of
 * directories and links, which the tests use to overwrite counts and links. Opened then takes the
 * usual path: the header yields the first directory's offset, the chain is walked to the wanted
 * page, and typed reads fetch values by tag. Most directory tests repeat this for both byte orders
 * and for classic and BigTIFF, and several hand their bytes on as fuzzer seeds.
 */
#include <gtest/gtest.h>

#include "tests/VLTestSupport.h"
#include "tests/tiff/container/TIFFBuilder.h"
#include "tiff/TIFFIFD.h"

namespace {

using vltest::FakeEntry;
using vltest::TIFFBuilder;

// Takes ints so that characters and numbers can be mixed in one list; the iterator constructor
// converts each to a byte, which braces would reject as narrowing.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }

void Seed(const std::string& name, const std::vector<uint8_t>& bytes) {
  vltest::WriteFuzzSeed("tiff_ifd_fuzzer", name, bytes);
}

// LittleEndian, Big and First are compared when Ok is true. In a refused case they are
// placeholders that no check looks at.
struct HeaderCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  bool Ok;
  bool LittleEndian;
  bool Big;
  int64_t First;
};

TEST(ReadTIFFHeader, AcceptsOnlyWellFormedHeaders) {
  // The padding puts the first directory's offset inside the stream: 8 header bytes and 32 zeros
  // make 40, so offset 8 is in range. The cases without it are the ones about the stream's end.
  std::vector<uint8_t> pad(32, 0);
  auto withPad = [&](std::vector<uint8_t> h) {
    h.insert(h.end(), pad.begin(), pad.end());
    return h;
  };
  const std::vector<HeaderCase> cases = {
      {"classic II", withPad(Bytes({'I', 'I', 42, 0, 8, 0, 0, 0})), true, true, false, 8},
      {"classic MM", withPad(Bytes({'M', 'M', 0, 42, 0, 0, 0, 8})), true, false, false, 8},
      {"other version reads as classic", withPad(Bytes({'I', 'I', 7, 0, 8, 0, 0, 0})), true, true, false, 8},
      {"BigTIFF II", withPad(Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0})), true, true, true, 16},
      {"BigTIFF MM", withPad(Bytes({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16})), true, false, true, 16},
      {"BigTIFF offset size 4", withPad(Bytes({'I', 'I', 43, 0, 4, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0})), false, true, true, 0},
      {"BigTIFF reserved word set", withPad(Bytes({'I', 'I', 43, 0, 8, 0, 1, 0, 16, 0, 0, 0, 0, 0, 0, 0})), false, true, true, 0},
      {"BigTIFF offset 2^63", withPad(Bytes({'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80})), false, true, true, 0},
      {"first offset 0", withPad(Bytes({'I', 'I', 42, 0, 0, 0, 0, 0})), false, true, false, 0},
      {"first offset past end", Bytes({'I', 'I', 42, 0, 200, 0, 0, 0}), false, true, false, 0},
      {"bad mark", withPad(Bytes({'I', 'M', 42, 0, 8, 0, 0, 0})), false, false, false, 0},
      {"truncated", Bytes({'I', 'I', 42}), false, true, false, 0},
      {"empty stream", {}, false, true, false, 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVLMemoryStream s(c.Bytes.data(), c.Bytes.size());
    bool le = false, big = false;
    int64_t first = -1;
    int dps = 0;
    EXPECT_EQ(ReadTIFFHeader(s, nullptr, le, first, dps, big), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(le, c.LittleEndian);
      EXPECT_EQ(big, c.Big);
      EXPECT_EQ(first, c.First);
      // The reader also reports the size of an offset, 8 bytes in BigTIFF and 4 in a classic file.
      EXPECT_EQ(dps, c.Big ? 8 : 4);
    }
  }

  // A supplied header decides alone; its zero offset is not refused.
  std::vector<uint8_t> body(64, 0);
  // Zeros form no valid byte-order mark, so success below shows that the stream's own first bytes
  // were not what decided.
  TVLMemoryStream s(body.data(), body.size());
  // The fields hold the file's bytes as a little-endian machine loads them: 00 00 00 10 becomes
  // 0x10000000, and the reader has to swap it back to 16.
  TTIFFHeader h{kTIFFBigEndianMark, 0x2A00, 0x10000000};  // "MM", offset 16 as stored big-endian
  // Both flags start as true, so the false results below must have been written by the call.
  bool le = true, big = true;
  int64_t first = 0;
  int dps = 0;
  EXPECT_TRUE(ReadTIFFHeader(s, &h, le, first, dps, big));
  EXPECT_FALSE(le);
  EXPECT_FALSE(big);
  EXPECT_EQ(first, 16);
}

struct Layout {
  const char* Name;
  bool LE;
  bool Big;
};
// BigTIFF widens the entry count, the offsets and the value field, and the byte order affects each
// of them, so the four combinations take different paths through the reader.
const Layout kLayouts[] = {{"II", true, false}, {"MM", false, false}, {"II BigTIFF", true, true}, {"MM BigTIFF", false, true}};

// The width tells the pages apart; the rest is the same on each. The text's 6 bytes are too many
// for a classic 4-byte value field but fit BigTIFF's 8, so both kinds of storage are read.
std::vector<FakeEntry> Page(uint64_t width) {
  return {{256, vlttLONG, {width}}, {257, vlttSHORT, {20}}, {270, vlttASCII, {'h', 'i', ' ', 'x', 'y', 0}}};
}

// Opens `bytes` through its header and walks the chain for page `index`.
struct Opened {
  // ReadIFD is given no stream and goes on using the one from ReadHeader, so Stream is declared
  // first and destroyed after Reader.
  TVLMemoryStream Stream;
  TVLTIFFIFDReader Reader;
  // Stays -1 if the header is refused, which differs from 0, a chain walked without a usable page.
  int Count = -1;
  bool Found = false;
  Opened(const std::vector<uint8_t>& bytes, int index) : Stream(bytes.data(), bytes.size()) {
    int64_t first = 0;
    if (Reader.ReadHeader(Stream, false, first)) Found = Reader.ReadIFD(index, Count, first);
  }
};

TEST(ReadIFD, WalksChainsInEveryLayout) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.Name);
    TIFFBuilder b(l.LE, l.Big);
    const auto t = b.Build({Page(10), Page(11), Page(12)});
    Seed(std::string("chain3-") + l.Name, t.Bytes);
    for (int index = 0; index < 3; ++index) {
      Opened o(t.Bytes, index);
      ASSERT_TRUE(o.Found) << index;
      // The count covers the whole chain even when page 0 was asked for, so the walk does not stop
      // at the wanted page.
      EXPECT_EQ(o.Count, 3);
      EXPECT_EQ(o.Reader.ReadInteger(256), 10 + index);
      EXPECT_EQ(o.Reader.ReadInteger(257), 20);
      EXPECT_EQ(o.Reader.ReadString(270), "hi xy");
      EXPECT_EQ(o.Reader.ReadInteger(999, -7), -7) << "missing tag yields the default";
    }
    // Index 3 is one past the last page: nothing is found, yet the count is still reported.
    Opened past(t.Bytes, 3);
    EXPECT_FALSE(past.Found);
    EXPECT_EQ(past.Count, 3);
  }
}

// Each case breaks a chain of three pages at one point. Page 0 must stay readable, and Count is
// the number of pages reached before the damage.
TEST(ReadIFD, DamagedChainsEndWithThePagesCountedSoFar) {
  struct Case {
    const char* Name;
    // The builder is passed along because a link has to be patched in the byte order and offset
    // size of the layout under test.
    std::function<void(const TIFFBuilder&, vltest::BuiltTIFF&)> Damage;
    int Count;
  };
  // A link back to a directory already seen ends the walk, which would otherwise never finish. The
  // last case leaves a single byte of the third link: that directory's entries are complete, yet
  // the page is not counted, since its link cannot be read.
  const std::vector<Case> cases = {
      {"second link back to the first", [](const TIFFBuilder& b, vltest::BuiltTIFF& t) { b.PatchLink(t.Bytes, t.LinkPos[1], t.IFDPos[0]); }, 2},
      {"link to itself", [](const TIFFBuilder& b, vltest::BuiltTIFF& t) { b.PatchLink(t.Bytes, t.LinkPos[0], t.IFDPos[0]); }, 1},
      {"link into the header", [](const TIFFBuilder& b, vltest::BuiltTIFF& t) { b.PatchLink(t.Bytes, t.LinkPos[0], 4); }, 1},
      {"link past the end", [](const TIFFBuilder& b, vltest::BuiltTIFF& t) { b.PatchLink(t.Bytes, t.LinkPos[1], 1u << 30); }, 2},
      {"truncated inside the third directory", [](const TIFFBuilder&, vltest::BuiltTIFF& t) { t.Bytes.resize(t.IFDPos[2] + 5); }, 2},
      {"truncated before the last link", [](const TIFFBuilder&, vltest::BuiltTIFF& t) { t.Bytes.resize(t.LinkPos[2] + 1); }, 2},
  };
  for (const Layout& l : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(l.Name) + ": " + c.Name);
      TIFFBuilder b(l.LE, l.Big);
      auto t = b.Build({Page(10), Page(11), Page(12)});
      c.Damage(b, t);
      Seed(std::string("damaged-") + l.Name + "-" + c.Name, t.Bytes);
      Opened o(t.Bytes, 0);
      EXPECT_TRUE(o.Found);
      EXPECT_EQ(o.Count, c.Count);
      EXPECT_EQ(o.Reader.ReadInteger(256), 10);
    }
  }
}

// Empty directories take no index and are not counted, so index 1 is the page of width 12 and the
// total is 2.
TEST(ReadIFD, EmptyDirectoryInTheMiddleIsSkipped) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.Name);
    TIFFBuilder b(l.LE, l.Big);
    auto t = b.Build({Page(10), {}, Page(12)});
    Opened o(t.Bytes, 1);
    EXPECT_EQ(o.Count, 2);
    ASSERT_TRUE(o.Found);
    EXPECT_EQ(o.Reader.ReadInteger(256), 12);
    // An empty directory that ends the chain (link 0) is not followed into the header.
    auto t2 = b.Build({Page(10), {}});
    Opened o2(t2.Bytes, 0);
    EXPECT_EQ(o2.Count, 1);
  }
}

// Entry counts come straight from the file and must be checked against the stream's size before
// they are multiplied or used to allocate.
TEST(ReadIFD, HostileCountsNeverAllocateOrReadPastTheStream) {
  // BigTIFF directory whose entry count is 2^63 (negative as signed) or 2^62.
  for (uint64_t count : {uint64_t{1} << 63, uint64_t{1} << 62, uint64_t{0xFFFFFFFFFFFFFFFF}}) {
    SCOPED_TRACE(count);
    TIFFBuilder b(true, true);
    auto t = b.Build({Page(10)});
    // A BigTIFF directory begins with its 8-byte entry count, which is replaced here. With entries
    // of 20 bytes, 2^62 * 20 is 5 * 2^64 and wraps to 0 in 64 bits, so a check on the product
    // alone would let it pass.
    VLStore64(t.Bytes.data() + t.IFDPos[0], count, true);
    Seed("bigcount-" + std::to_string(count), t.Bytes);
    Opened o(t.Bytes, 0);
    EXPECT_FALSE(o.Found);
    EXPECT_EQ(o.Count, 0);
  }
  // Classic directory with more entries than the stream holds.
  TIFFBuilder b(true, false);
  auto t = b.Build({Page(10)});
  // 65535 entries of 12 bytes would need 786420 bytes, far more than this one-page image has.
  VLStore16(t.Bytes.data() + t.IFDPos[0], 0xFFFF, true);
  Opened o(t.Bytes, 0);
  EXPECT_FALSE(o.Found);
}

// One directory holds an entry per element type or edge case, so a change in how a type is decoded
// shows up in one place.
TEST(TypedReads, ValuesOffsetsAndEdges) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.Name);
    TIFFBuilder b(l.LE, l.Big);
    const std::vector<FakeEntry> page = {
        {258, vlttSHORT, {8, 16}},                                      // two SHORTs inline
        {273, vlttLONG, {100, 200, 300}},                               // out of line
        {282, vlttRATIONAL, {vltest::Rational(300, 0)}},                // denominator 0
        {283, vlttRATIONAL, {vltest::Rational(145, 2)}},
        {284, vlttSRATIONAL, {vltest::Rational(static_cast<uint32_t>(-9), 2)}},
        {285, vlttSSHORT, {0xFFFE}},                                    // not sign-extended
        {286, vlttDOUBLE, {0x4059000000000000}},                        // 100.0
        {287, vlttBYTE, {'A', 0, 'B', 0, 0, 0}},                        // wide "AB"
        {288, vlttUNDEFINED, {1, 2, 3, 4, 5, 6, 7}},
        {289, vlttLONG8, {0x123456789A}},
        {290, vlttASCII, {'a', 'b', 0, 'c'}},
        {291, 99, {1, 2, 3}},                                           // unknown type
    };
    auto t = b.Build({page});
    Seed(std::string("typed-") + l.Name, t.Bytes);
    Opened o(t.Bytes, 0);
    ASSERT_TRUE(o.Found);
    const TVLTIFFIFDReader& r = o.Reader;
    // The entry of unknown type is kept in the directory and counted, although it yields no
    // elements.
    EXPECT_EQ(r.NumTags(), 12);
    // The arguments are the tag, the default and the element's index.
    EXPECT_EQ(r.ReadInteger(258, 0, 0), 8);
    EXPECT_EQ(r.ReadInteger(258, 0, 1), 16);
    EXPECT_EQ(r.ReadInteger(258, 0, 2), 0) << "past the count";
    EXPECT_EQ(r.ReadInteger(273, 0, 2), 300);
    // The length is in bytes: 3 LONGs of 4 bytes each.
    EXPECT_EQ(r.GetDataLengthInBytes(r.FindTAG(273)), 12);
    // A zero denominator yields the numerator, so 300/0 reads as 300 rather than infinity or the
    // default.
    EXPECT_DOUBLE_EQ(r.ReadRational(282), 300.0);
    EXPECT_DOUBLE_EQ(r.ReadRational(283), 72.5);
    EXPECT_EQ(r.ReadInteger(283), 72) << "rationals truncate";
    // The numerator is stored as 0xFFFFFFF7 and the signed type turns it into -9, so -9 / 2 gives
    // -4.5.
    EXPECT_DOUBLE_EQ(r.ReadRational(284), -4.5);
    EXPECT_DOUBLE_EQ(r.ReadRational(999, 0, 1.25), 1.25);
    // As a signed 16-bit number this would be -2; the reader returns the bits unsigned, 65534, and
    // callers must allow for that.
    EXPECT_EQ(r.ReadInteger(285), 0xFFFE);
    // GetItem returns the bits of a DOUBLE, not its numeric value; this pattern is 100.0.
    EXPECT_EQ(r.GetItem(r.FindTAG(286), 0), 0x4059000000000000u);
    // The characters are stored as bytes, low byte first, so they read the same in a big-endian
    // file, where SHORTs would be swapped.
    EXPECT_EQ(r.ReadWideString(287), u"AB");
    EXPECT_EQ(r.ReadInteger(289), 0x123456789A);
    // The flag decides whether the text ends at the first zero. Without it the zero inside is kept
    // and all 4 characters come back.
    EXPECT_EQ(r.ReadString(290, true), "ab");
    EXPECT_EQ(r.ReadString(290, false), std::string("ab\0c", 4));
    EXPECT_EQ(r.ReadInteger(291), 0) << "unknown types have no elements";

    std::vector<int64_t> arr;
    EXPECT_EQ(r.ReadArrayIntegers(273, arr), 3);
    EXPECT_EQ(arr, (std::vector<int64_t>{100, 200, 300}));
    // The vector is reused on purpose: three old elements must give way to two, not be added to.
    EXPECT_EQ(r.ReadArrayIntegers(258, arr), 2);
    EXPECT_EQ(arr, (std::vector<int64_t>{8, 16}));
    EXPECT_EQ(r.ReadArrayIntegers(999, arr), 0);

    EXPECT_EQ(r.ReadRawDataAsArrayOfByte(288), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    int64_t size = 0;
    auto raw = r.ReadRawData(288, size);
    ASSERT_TRUE(raw);
    EXPECT_EQ(size, 7);
    EXPECT_EQ(raw[6], 7);
    auto stream = r.ReadRawDataAsStream(288);
    ASSERT_TRUE(stream);
    // The stream is handed over at its start, so a caller can read without seeking first.
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_EQ(stream->Size(), 7);
  }
}

// Reads of a whole value give an empty result when the count reaches past the stream, not the part
// that is there, while reads of single elements still work.
TEST(TypedReads, CountsBeyondTheStreamAreRefused) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.Name);
    TIFFBuilder b(l.LE, l.Big);
    // The largest positive signed count for the layout: a classic entry has 32 bits for it, a
    // BigTIFF entry 64.
    const int64_t huge = l.Big ? INT64_MAX : 0x7FFFFFFF;
    // The fourth field replaces the count that is written, while the real data stay short. Nine
    // bytes exceed even BigTIFF's 8-byte value field, so the reader has an offset to follow.
    std::vector<FakeEntry> page = {
        {270, vlttASCII, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'}, huge},
        {273, vlttLONG, {1, 2, 3}, huge},
        {288, vlttUNDEFINED, {1, 2, 3, 4, 5, 6, 7, 8, 9}, huge},
        {40093, vlttBYTE, {'A', 0, 'B', 0, 0, 0, 0, 0, 0}, huge},
    };
    // 2^62 elements of 8 bytes are 2^65 bytes, which wraps to 0 in 64 bits and would look like an
    // empty value.
    if (l.Big) page.push_back({300, vlttLONG8, {1, 2}, static_cast<int64_t>(uint64_t{1} << 62)});
    auto t = b.Build({page});
    Seed(std::string("hugecounts-") + l.Name, t.Bytes);
    Opened o(t.Bytes, 0);
    ASSERT_TRUE(o.Found);
    const TVLTIFFIFDReader& r = o.Reader;
    EXPECT_EQ(r.ReadString(270), "");
    std::vector<int64_t> arr;
    EXPECT_EQ(r.ReadArrayIntegers(273, arr), 0);
    EXPECT_TRUE(arr.empty());
    // Starts at -1 so that the 0 expected after the refusal must come from the call.
    int64_t size = -1;
    EXPECT_EQ(r.ReadRawData(288, size), nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(r.ReadRawDataAsArrayOfByte(288).empty());
    EXPECT_EQ(r.ReadRawDataAsStream(288), nullptr);
    EXPECT_EQ(r.ReadWideString(40093), u"");
    // Elements inside the stream still read; those beyond it read 0.
    EXPECT_EQ(r.ReadInteger(273, 0, 1), 2);
    // Element 1000000 would lie 4000000 bytes into the array, far beyond this stream.
    EXPECT_EQ(r.ReadInteger(273, 0, 1000000), 0);
    if (l.Big) {
      const int i = r.FindTAG(300);
      EXPECT_EQ(r.GetDataLengthInBytes(i), INT64_MAX) << "saturates instead of wrapping";
      EXPECT_EQ(r.ReadArrayIntegers(300, arr), 0);
    }
  }
}

// A TIFF may sit inside a larger stream, here after 37 bytes of filler, with offsets that count
// from its own header.
TEST(TypedReads, OffsetsAreRelativeToTheBaseWhenTranslated) {
  TIFFBuilder b(false, false);
  auto t = b.Build({Page(77)});
  std::vector<uint8_t> shifted(37, 0xAA);
  shifted.insert(shifted.end(), t.Bytes.begin(), t.Bytes.end());
  TVLMemoryStream s(shifted.data(), shifted.size());
  // The header is read at the current position, which becomes StreamBase when translation is asked
  // for.
  s.SetPosition(37);
  TVLTIFFIFDReader r;
  int64_t first = 0;
  ASSERT_TRUE(r.ReadHeader(s, true, first));
  EXPECT_EQ(r.StreamBase, 37);
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(0, count, first));
  EXPECT_EQ(r.ReadInteger(256), 77);
  // This text is stored out of line in a classic file, so it shows that value offsets are shifted
  // by the base too, not just the directory's.
  EXPECT_EQ(r.ReadString(270), "hi xy");
}

TEST(TypedReads, LargeRawDataGoesToATemporaryFile) {
  TIFFBuilder b(true, false);
  // Ten bytes more than 1 MiB; each element stands for one byte of the value.
  std::vector<uint64_t> bytes(1048576 + 10);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i & 0xFF;
  auto t = b.Build({{{37724, vlttUNDEFINED, bytes}}});
  Opened o(t.Bytes, 0);
  ASSERT_TRUE(o.Found);
  auto s = o.Reader.ReadRawDataAsStream(37724);
  ASSERT_TRUE(s);
  // The cast tells a file-backed stream from one held in memory, which the returned pointer's type
  // does not show.
  auto* temp = dynamic_cast<TVLTempFileStream*>(s.get());
  ASSERT_NE(temp, nullptr);
  EXPECT_NE(temp->FileName().find("~vltrea-"), std::string::npos);
  EXPECT_EQ(s->Size(), static_cast<int64_t>(bytes.size()));
  uint8_t tail[10];
  s->Seek(-10, soEnd);
  ASSERT_TRUE(s->ReadBuffer(tail, 10));
  // The last index is 1048585, and its low byte is 9.
  EXPECT_EQ(tail[9], (bytes.size() - 1) & 0xFF);
}

}  // namespace
