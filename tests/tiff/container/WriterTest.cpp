/*
 * Checks the writing side of TIFF directories, mostly by reading back what was written. The first
 * tests turn doubles into fractions and compare them exactly or within a tolerance. The directory
 * tests collect entries in a writer, whose larger values go to the stream at once, then emit the
 * directory and read it again; a refused write is reported through a shared aborting flag. The
 * last test builds a page with a sub-directory and a maker note in two streams and joins them
 * after moving the offsets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "tests/VLTestSupport.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TagsHandler.h"

namespace {

struct RationalCase {
  double Value;
  int32_t Num;
  int32_t Den;
};

TEST(FloatToRational, KnownValues) {
  // Numerator and denominator are compared exactly, so results must be in lowest terms: 72.5 is
  // 145/2. Values too large give 999999999/1 and tiny ones 1/999999999, both keeping the sign. The
  // whole number 5e9 stops at INT32_MAX instead, and NaN becomes 0/1.
  const RationalCase cases[] = {
      {0.5, 1, 2},          {1.0 / 3, 1, 3},         {72.0, 72, 1},     {300, 300, 1},
      {0, 0, 1},            {-0.25, -1, 4},          {1e-20, 1, 999999999},
      {-1e-20, -1, 999999999}, {1e20, 999999999, 1}, {-1e20, -999999999, 1},
      {72.5, 145, 2},       {0.1, 1, 10},            {5e9, INT32_MAX, 1},  // whole but beyond 31 bits
      {std::nan(""), 0, 1}, {INFINITY, 999999999, 1},
  };
  for (const RationalCase& c : cases) {
    SCOPED_TRACE(c.Value);
    const TVLRational r = FloatToRational(c.Value);
    EXPECT_EQ(r.Numerator, c.Num);
    EXPECT_EQ(r.Denominator, c.Den);
  }
}

TEST(FloatToRational, ApproximationsStayWithinToleranceAnd31Bits) {
  for (double v : {std::numbers::pi, std::sqrt(2.0), 299.9999, 0.000123456, 1234567.891, 1e-9, 0.3333}) {
    SCOPED_TRACE(v);
    const TVLRational r = FloatToRational(v);
    // Asserted first because the next step divides by it.
    ASSERT_GT(r.Denominator, 0);
    // The allowance below grows with the value: at 1234567.891 its relative part is about 0.0012,
    // and it is never under 5e-9.
    const double back = static_cast<double>(r.Numerator) / r.Denominator;
    // Either within tolerance or the best the 31-bit limit allowed.
    EXPECT_NEAR(back, v, std::max(5e-9, std::fabs(v) * 1e-9 + 1.0 / r.Denominator / 1e6));
  }
}

// Reads a directory the writer emitted, through the reader.
struct WrittenIFD {
  // Declared before Reader, which is initialised with its address; members are built in
  // declaration order. A copy of this struct would still have its reader pointing at the original
  // stream.
  TVLMemoryStream Stream;
  TVLTIFFIFDReader Reader{&Stream};
  int64_t IFDPos = 0;
  bool Aborting = false;
  // A failed ASSERT in here leaves only this function; the calling test carries on.
  void Finish(TVLTIFFIFDWriter& w) {
    IFDPos = w.WriteIFD(Stream, Aborting);
    int count = 0;
    ASSERT_TRUE(Reader.ReadIFD(0, count, IFDPos));
    // One directory in the chain, so the next link was written as 0.
    ASSERT_EQ(count, 1);
  }
};

TEST(IFDWriter, StringsFollowTheValueInOffsetRule) {
  WrittenIFD f;
  f.Stream.WriteBuffer("12345678X", 9);  // odd position: data must be aligned
  TVLTIFFIFDWriter w;
  // Four letters fill the value field exactly, so the terminating zero is dropped. "ABCDE" with
  // its zero needs 6 bytes and goes to the stream, at an even offset after the nine bytes already
  // there.
  w.WriteString(f.Stream, 270, f.Aborting, "ABCD");
  w.WriteString(f.Stream, 285, f.Aborting, "ABCDE");
  w.WriteString(f.Stream, 269, f.Aborting, "");
  // UTF-16 text keeps its terminator: "Q" makes 2 + 2 = 4 bytes and stays inline, "Hi!" makes 6 +
  // 2 = 8 and does not.
  w.WriteWideString(f.Stream, 40091, f.Aborting, u"Q");
  w.WriteWideString(f.Stream, 40092, f.Aborting, u"Hi!");
  w.WriteWideString(f.Stream, 40093, f.Aborting, u"");
  ASSERT_EQ(w.Count(), 4) << "empty texts write nothing";
  EXPECT_FALSE(f.Aborting);

  const TTIFFTAG& abcd = w.GetTag(0);
  EXPECT_EQ(abcd.DataType, vlttASCII);
  EXPECT_EQ(abcd.DataNum, 4) << "no terminating zero counted";
  // 'A' (0x41) comes first in the field and is therefore the lowest byte of the little-endian
  // value.
  EXPECT_EQ(abcd.DataPos, 0x44434241u) << "bytes in the value field";
  const TTIFFTAG& abcde = w.GetTag(1);
  EXPECT_EQ(abcde.DataNum, 6);
  EXPECT_EQ(abcde.DataPos % 2, 0u) << "data at an even offset";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.Stream.Memory()) + abcde.DataPos, 6), std::string("ABCDE\0", 6));
  EXPECT_EQ(w.GetTag(2).DataNum, 4);
  EXPECT_EQ(w.GetTag(2).DataPos, uint32_t{'Q'});
  EXPECT_EQ(w.GetTag(3).DataNum, 8);

  f.Finish(w);
  EXPECT_EQ(f.IFDPos % 2, 0);
  EXPECT_EQ(f.Reader.ReadString(270), "ABCD");
  EXPECT_EQ(f.Reader.ReadString(285), "ABCDE");
  EXPECT_EQ(f.Reader.ReadWideString(40091), u"Q");
  EXPECT_EQ(f.Reader.ReadWideString(40092), u"Hi!");
  // Sorted by tag number.
  for (int i = 1; i < f.Reader.NumTags(); ++i) EXPECT_LT(f.Reader.GetTagNumber(i - 1), f.Reader.GetTagNumber(i));
}

TEST(IFDWriter, NumbersRoundTripThroughTheReader) {
  WrittenIFD f;
  TVLTIFFIFDWriter w;
  // Calls given this filter write only tag 282; calls without a filter are not restricted.
  const TVLTagFilter onlyXRes = {282};
  w.WriteSingleLong(256, 70000);
  w.WriteSingleShort(259, 5);
  w.WriteSingleShort(1000, 1, &onlyXRes);  // filtered out
  w.WriteSingleByte(1001, 200);
  w.WriteSingleUndefined(1002, 7);
  w.WriteSingleRational(f.Stream, 282, &onlyXRes, f.Aborting, 300.0);
  w.WriteSingleRational(f.Stream, 283, &onlyXRes, f.Aborting, 150.0);  // filtered out
  // As SHORTs these take 2, 4 and 6 bytes, which covers both sides of the 4-byte value field.
  const uint16_t one[] = {8}, two[] = {8, 16}, three[] = {8, 8, 8};
  w.WriteMultiShort(f.Stream, 258, f.Aborting, three);
  w.WriteMultiShort(f.Stream, 297, f.Aborting, two);
  w.WriteMultiShort(f.Stream, 1003, f.Aborting, one);
  const uint32_t offsets[] = {10, 20, 30, 40}, single[] = {99};
  w.WriteMultiLongEx(f.Stream, 273, f.Aborting, offsets);
  w.WriteMultiLongEx(f.Stream, 279, f.Aborting, single);
  const double rats[] = {0.5, 72.0, 1.0 / 3};
  w.WriteMultiRational(f.Stream, 318, f.Aborting, rats);
  const uint8_t small[] = {1, 2, 3}, big[] = {1, 2, 3, 4, 5, 6};
  w.WriteArrayOfByte(f.Stream, 700, f.Aborting, small);
  w.WriteArrayOfByte(f.Stream, 701, f.Aborting, big, vlttUNDEFINED);
  w.WriteArrayOfByte(f.Stream, 702, f.Aborting, {});
  TVLMemoryStream src;
  src.WriteBuffer("streamed!", 9);
  // The source stands at its end after the write above, yet all nine bytes are expected back, so
  // the copy must not depend on the source's position.
  w.WriteStream(f.Stream, 37724, f.Aborting, &src);
  // A null source adds no entry, just like the empty array above, and neither sets the aborting
  // flag.
  w.WriteStream(f.Stream, 37725, f.Aborting, nullptr);
  // Needs no stream argument, as the four characters fit in the value field.
  w.WriteMiniByteString(36864, "0230");
  EXPECT_FALSE(f.Aborting);
  f.Finish(w);

  const TVLTIFFIFDReader& r = f.Reader;
  EXPECT_EQ(r.ReadInteger(256), 70000);
  EXPECT_EQ(r.ReadInteger(259), 5);
  EXPECT_EQ(r.FindTAG(1000), -1);
  EXPECT_EQ(r.FindTAG(283), -1);
  EXPECT_EQ(r.ReadInteger(1001), 200);
  EXPECT_EQ(r.ReadInteger(1002), 7);
  EXPECT_DOUBLE_EQ(r.ReadRational(282), 300.0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.ReadInteger(258, 0, i), 8);
  EXPECT_EQ(r.ReadInteger(297, 0, 0), 8);
  EXPECT_EQ(r.ReadInteger(297, 0, 1), 16);
  EXPECT_EQ(r.ReadInteger(1003), 8);
  std::vector<int64_t> arr;
  EXPECT_EQ(r.ReadArrayIntegers(273, arr), 4);
  EXPECT_EQ(arr[3], 40);
  EXPECT_EQ(r.ReadInteger(279), 99) << "one LONG sits in the value field";
  EXPECT_DOUBLE_EQ(r.ReadRational(318, 0), 0.5);
  EXPECT_DOUBLE_EQ(r.ReadRational(318, 1), 72.0);
  EXPECT_NEAR(r.ReadRational(318, 2), 1.0 / 3, 1e-9);
  EXPECT_EQ(r.ReadRawDataAsArrayOfByte(700), (std::vector<uint8_t>{1, 2, 3})) << "short data inline";
  EXPECT_EQ(r.ReadRawDataAsArrayOfByte(701), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(r.FindTAG(702), -1);
  EXPECT_EQ(r.ReadString(37724, false), "streamed!");
  EXPECT_EQ(r.FindTAG(37725), -1);
  EXPECT_EQ(r.ReadString(36864, false), "0230");
}

TEST(IFDWriter, ShortWritesSetAbortingAndWritingGoesOn) {
  const uint8_t backing[3] = {};
  TVLMemoryStream full(backing, sizeof backing);  // refuses every write
  full.SetPosition(1);
  TVLTIFFIFDWriter w;
  bool aborting = false;
  // Position 1 needs one byte of padding. The write is refused, so the position stays at 1 and the
  // flag is raised.
  EXPECT_EQ(AlignWord(full, aborting), 1);
  EXPECT_TRUE(aborting);
  // Cleared before each call, so that every one of them is shown to raise the flag by itself.
  aborting = false;
  w.WriteString(full, 270, aborting, "long enough");
  EXPECT_TRUE(aborting);
  aborting = false;
  const uint16_t three[] = {1, 2, 3};
  // Three SHORTs need 6 bytes and must go to the stream; two would fit in the entry and never
  // touch it.
  w.WriteMultiShort(full, 258, aborting, three);
  EXPECT_TRUE(aborting);
  EXPECT_EQ(w.Count(), 2) << "entries are still collected; the caller checks the flag";
}

// A directory whose data was written to a side stream, with an EXIF
// sub-directory and a maker note, relocated behind the main directory.
TEST(RelocateIFD, MovesOffsetsSubDirectoriesAndMakerNote) {
  TVLMemoryStream side;
  bool aborting = false;
  side.WriteBuffer("\0\0", 2);  // data never starts at 0 in practice
  TVLTIFFIFDWriter exif;
  exif.WriteString(side, 36867, aborting, "2024:01:02 03:04:05");
  exif.WriteSingleLong(40962, 640);
  // Maker note in the default layout: offsets count from the enclosing stream.
  const int64_t notePos = AlignWord(side, aborting);
  {
    TVLMemoryStream noteSrc;
    // Entry count 2 + one entry of 12 + next link 4 + 8 bytes of text. The text starts at 18,
    // hence the offset notePos + 18, counted from the start of the side stream.
    std::vector<uint8_t> n(2 + 12 + 4 + 8, 0);
    VLStore16(n.data(), 1, true);
    VLStore16(n.data() + 2, 1, true);
    VLStore16(n.data() + 4, vlttASCII, true);
    VLStore32(n.data() + 6, 8, true);
    VLStore32(n.data() + 10, static_cast<uint32_t>(notePos + 18), true);
    std::memcpy(n.data() + 18, "MAKERNO", 8);
    side.WriteBuffer(n.data(), n.size());
    // The note's bytes are already in the side stream, so the entry is added with their position
    // and length.
    exif.AddTag(kTagMakerNote, vlttUNDEFINED, static_cast<uint32_t>(notePos), static_cast<int32_t>(n.size()));
  }
  // Emitted before the page's entries are made, because the page's EXIF pointer needs this
  // position.
  const int64_t exifPos = exif.WriteIFD(side, aborting);

  TVLTIFFIFDWriter page;
  page.WriteString(side, 270, aborting, "relocated text");
  page.WriteSingleLong(256, 33);
  page.WriteSingleLong(kTagExifIFD, static_cast<uint32_t>(exifPos));
  ASSERT_FALSE(aborting);

  TVLMemoryStream main;
  main.WriteBuffer("II*\0\x08\0\0\0", 8);
  const int64_t dir = page.WriteIFD(main, aborting);
  // The side stream will be appended here, so an offset into it grows by this amount: with a base
  // of 50, offset 10 becomes 60.
  const int64_t base = main.Position();
  // Runs before the copy, while the sub-directory and the maker note are still in the side stream,
  // so the appended bytes carry the moved offsets.
  RelocateIFD(main, side, true, base, dir);
  EXPECT_EQ(main.Position(), base) << "position restored";
  // CopyFrom reads from the source's current position, so the side stream is rewound. The main
  // stream must stand at the base, which is why its position has to be restored.
  side.SetPosition(0);
  main.CopyFrom(side, side.Size());

  TVLTIFFIFDReader r(&main);
  int count = 0;
  ASSERT_TRUE(r.ReadIFD(0, count, dir));
  EXPECT_EQ(r.ReadString(270), "relocated text");
  EXPECT_EQ(r.ReadInteger(256), 33);
  TVLTIFFIFDReader e(&main);
  // The pointer now counts from the start of the main stream and leads straight to the appended
  // directory.
  ASSERT_TRUE(e.ReadIFD(0, count, r.ReadInteger(kTagExifIFD)));
  EXPECT_EQ(e.ReadString(36867), "2024:01:02 03:04:05");
  EXPECT_EQ(e.ReadInteger(40962), 640);

  // The maker note parses at its new place with its own offset moved too.
  const int note = e.FindTAG(kTagMakerNote);
  ASSERT_GE(note, 0);
  // The handler parses from the stream's current position, so the stream is moved to the note
  // first.
  main.SetPosition(static_cast<int64_t>(e.GetDataPos(note)));
  TVLTagsHandler mn;
  ASSERT_TRUE(mn.ReadFromStream(main, e.GetDataNum(note), nullptr, true, 0, true));
  EXPECT_EQ(mn.GetString(1), "MAKERNO");
}

}  // namespace
