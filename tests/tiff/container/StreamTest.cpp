/*
 * Checks the stream classes by writing or wrapping known bytes and comparing sizes, positions and
 * contents after each call. One test runs the same script over memory, file and temporary-file
 * streams, so their shared contract is stated once; others cover read-only views, direct views of
 * memory, and temporary files. The buffered reader is compared with a plain memory stream over the
 * same bytes, and the buffered writer is judged by what has reached its output after each step.
 * Both wrappers finish their work on destruction, so the tests close an inner scope before they
 * inspect the stream underneath.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <numeric>
#include <random>

#include "imaging/Exception.h"
#include "imaging/Stream.h"
#include "tests/VLTestSupport.h"
#include "tiff/BufferedStreams.h"

namespace {

struct StreamKind {
  const char* Name;
  // Takes the scratch directory because the file kinds need a place on disk; the memory kind
  // ignores it.
  std::function<std::unique_ptr<TVLStream>(const vltest::ScratchDir&)> Make;
};

std::vector<StreamKind> Kinds() {
  return {
      {"memory", [](const vltest::ScratchDir&) { return std::make_unique<TVLMemoryStream>(); }},
      {"file",
       [](const vltest::ScratchDir& d) -> std::unique_ptr<TVLStream> {
         return TVLFileStream::Open(d.File("s.bin"), vlfmCreate);
       }},
      {"tempfile",
       [](const vltest::ScratchDir& d) -> std::unique_ptr<TVLStream> {
         return TVLTempFileStream::Create("~vltest", d.Path().string());
       }},
  };
}

TEST(Stream, SharedSemanticsOfEveryKind) {
  for (const StreamKind& kind : Kinds()) {
    SCOPED_TRACE(kind.Name);
    // A new directory per kind, declared before the stream so that the stream is destroyed first.
    vltest::ScratchDir dir;
    auto s = kind.Make(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Size(), 0);
    uint8_t byte = 0;
    EXPECT_EQ(s->Read(&byte, 1), 0u) << "an empty stream reads nothing";

    EXPECT_TRUE(s->WriteBuffer("abcdef", 6));
    EXPECT_EQ(s->Position(), 6);
    // Past the end: the gap reads back as zeros.
    EXPECT_EQ(s->Seek(4, soCurrent), 10);
    // The write lands at 10, so the size becomes 6 bytes of text + 4 of gap + 1 = 11.
    EXPECT_TRUE(s->WriteBuffer("Z", 1));
    EXPECT_EQ(s->Size(), 11);
    char back[11];
    s->SetPosition(0);
    ASSERT_EQ(s->Read(back, sizeof back), 11u);
    EXPECT_EQ(std::string(back, 6), "abcdef");
    EXPECT_EQ(std::string(back + 6, 4), std::string(4, '\0'));
    EXPECT_EQ(back[10], 'Z');

    // A short read at the end returns what is left.
    EXPECT_EQ(s->Seek(-3, soEnd), 8);
    // From 8 only bytes 8, 9 and 10 are left, so a request for 10 yields 3 and the position stops
    // at 11.
    EXPECT_EQ(s->Read(back, 10), 3u);
    EXPECT_EQ(s->Position(), 11);

    // Below 0 is refused and leaves the position.
    EXPECT_EQ(s->Seek(-12, soCurrent), -1);
    EXPECT_EQ(s->Position(), 11);
    // 11 + INT64_MAX does not fit in int64_t, so the target has to be range-checked before the
    // addition; a wrapped sum must not become a position.
    EXPECT_EQ(s->Seek(INT64_MAX, soCurrent), -1) << "overflowing target";

    // Cuts the 11 bytes down to "abc", which the copy below relies on; a negative size is refused.
    EXPECT_TRUE(s->SetSize(3));
    EXPECT_EQ(s->Size(), 3);
    EXPECT_FALSE(s->SetSize(-1));

    TVLMemoryStream copy;
    // Copying starts at the source's current position: from 1 of 3 bytes, "bc" is left although 10
    // were asked for.
    s->SetPosition(1);
    EXPECT_EQ(copy.CopyFrom(*s, 10), 2) << "copy stops at the source's end";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(copy.Memory()), 2), "bc");
  }
}

TEST(Stream, ReadOnlyMemoryViewAndFileModes) {
  const char text[] = "hello";
  // The length 5 leaves out the literal's terminating zero. A stream over const memory can neither
  // be written nor resized.
  TVLMemoryStream view(text, 5);
  EXPECT_TRUE(view.IsReadOnly());
  EXPECT_EQ(view.Write("x", 1), 0u);
  EXPECT_FALSE(view.SetSize(10));
  char buf[5];
  EXPECT_TRUE(view.ReadBuffer(buf, 5));
  EXPECT_EQ(std::string(buf, 5), "hello");

  vltest::ScratchDir dir;
  // Neither mode creates a missing file; a failed open is reported as a null pointer, not by an
  // exception.
  EXPECT_EQ(TVLFileStream::Open(dir.File("missing"), vlfmRead), nullptr);
  EXPECT_EQ(TVLFileStream::Open(dir.File("missing"), vlfmReadWrite), nullptr);
  EXPECT_EQ(TVLFileStream::Open(dir.Path().string(), vlfmRead), nullptr) << "a directory is no stream";
  {
    // The inner scope destroys the writer before the file is opened again for reading, so the four
    // bytes are in place when the size is checked.
    auto w = TVLFileStream::Open(dir.File("f"), vlfmCreate);
    ASSERT_TRUE(w);
    w->WriteBuffer("data", 4);
  }
  auto r = TVLFileStream::Open(dir.File("f"), vlfmRead);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 4);
  EXPECT_EQ(r->Write("x", 1), 0u) << "read-only file refuses writes";
}

// Views give the bytes Read would, or nothing: never a partial range, never
// a byte past the end; file streams give none (their bytes are read).
TEST(Stream, ViewsAgreeWithReadsAndStopAtTheEnd) {
  // 12305 bytes, deliberately no multiple of 4096. The values count up from 7 and wrap to 0 at
  // index 249, so a view that starts a few bytes off does not compare equal.
  std::vector<uint8_t> bytes(3 * 4096 + 17);
  std::iota(bytes.begin(), bytes.end(), uint8_t{7});
  // One stream lies over the caller's array, the other was filled by writing; with equal contents
  // they can share one table of ranges.
  TVLMemoryStream external(bytes.data(), bytes.size());
  TVLMemoryStream owned;
  ASSERT_TRUE(owned.WriteBuffer(bytes.data(), bytes.size()));
  const int64_t size = static_cast<int64_t>(bytes.size());
  struct Range {
    int64_t at;
    size_t count;
    bool whole;
  };
  // {4095, 2} crosses a multiple of 4096 and {size - 1, 2} runs one byte over the end. {5,
  // SIZE_MAX} catches a bounds check done by addition, since 5 + SIZE_MAX wraps to 4 and would
  // look valid; {INT64_MAX, 1} does the same for signed positions.
  const Range ranges[] = {{0, 1, true},         {0, bytes.size(), true}, {4095, 2, true},  {size - 1, 1, true},
                          {size - 1, 2, false}, {size, 1, false},        {-1, 1, false},   {0, 0, false},
                          {5, SIZE_MAX, false}, {INT64_MAX, 1, false}};
  for (TVLMemoryStream* s : {&external, &owned}) {
    s->Seek(3, soBeginning);
    for (const Range& r : ranges) {
      SCOPED_TRACE(testing::Message() << r.at << "+" << r.count);
      const std::span<const uint8_t> v = s->View(r.at, r.count);
      // A refused range must come back empty, not shortened. The assertion stops here on a wrong
      // size, before the comparison below walks the span.
      ASSERT_EQ(v.size(), r.whole ? r.count : 0u);
      if (r.whole) {
        EXPECT_TRUE(std::equal(v.begin(), v.end(), bytes.begin() + r.at));
      }
    }
    EXPECT_EQ(s->Position(), 3) << "a view does not move the position";
  }
  vltest::ScratchDir dir;
  auto file = TVLFileStream::Open(dir.File("f"), vlfmCreate);
  ASSERT_TRUE(file && file->WriteBuffer(bytes.data(), bytes.size()));
  // The range lies well within the file, so the empty result comes from the kind of stream;
  // callers have to fall back to Read.
  EXPECT_TRUE(file->View(0, 4).empty());
}

TEST(Stream, TempFileStreamIsGoneWithTheObject) {
  vltest::ScratchDir dir;
  auto t = TVLTempFileStream::Create("~vltrea", dir.Path().string());
  ASSERT_TRUE(t);
  EXPECT_NE(t->FileName().find("~vltrea-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(t->FileName())) << "unlinked at creation";
  // The switch lives outside the stream object and must be turned off again, or later temp files
  // in this process would fail too. The check in between is an EXPECT, so the reset is reached
  // even when it fails.
  VLTempFileFailForTesting(true);
  EXPECT_EQ(TVLTempFileStream::Create("~vltrea", dir.Path().string()), nullptr);
  VLTempFileFailForTesting(false);
}

// A buffered reader must answer exactly like the stream below it.
TEST(BufferedReadStream, MatchesTheUnderlyingStreamUnderRandomAccess) {
  std::vector<uint8_t> data(5000);
  std::iota(data.begin(), data.end(), 0);
  // 1 and 7 force many refills at awkward boundaries, while 8192 is larger than the whole input.
  for (int bufferSize : {0, 1, 7, 1024, 8192}) {
    SCOPED_TRACE(bufferSize);
    TVLMemoryStream base(data.data(), data.size());
    TVLMemoryStream plain(data.data(), data.size());
    base.SetPosition(100);
    plain.SetPosition(100);
    // The reference for the comparison: the buffered reader counts from where its input stood at
    // construction, so its position 0 is byte 100 of the data.
    TVLMemoryStream plainRel(data.data() + 100, data.size() - 100);
    {
      TVLBufferedReadStream b(base, true, bufferSize);
      EXPECT_EQ(b.Position(), 0);
      EXPECT_EQ(b.Size(), 4900);
      // Seeding with the buffer size keeps each run repeatable, so a failure can be reproduced.
      std::mt19937 rng(bufferSize);
      for (int i = 0; i < 300; ++i) {
        // Positions reach 4949 but the size is 4900, so some reads start past the end and must
        // return 0, and others are cut short. n may be 0 as well.
        const int64_t pos = rng() % 4950;
        const size_t n = rng() % 300;
        b.SetPosition(pos);
        plainRel.SetPosition(pos);
        std::vector<uint8_t> x(n), y(n);
        const size_t gx = b.Read(x.data(), n);
        const size_t gy = plainRel.Read(y.data(), n);
        ASSERT_EQ(gx, gy) << "at " << pos << " reading " << n;
        ASSERT_TRUE(std::equal(x.begin(), x.begin() + gx, y.begin()));
      }
      // Checked once the reader is destroyed: 100 + 10 = 110, wherever read-ahead had taken the
      // input.
      b.SetPosition(10);
    }
    EXPECT_EQ(base.Position(), 110) << "input left at the logical position";
  }
}

TEST(BufferedReadStream, ClampsAndFlagsOverPosition) {
  std::vector<uint8_t> data(100, 7);
  TVLMemoryStream base(data.data(), data.size());
  TVLBufferedReadStream b(base, false, 16);
  EXPECT_FALSE(b.OverPosition());
  // Unlike the plain streams, this reader clamps: below 0 gives 0 without raising the flag, and
  // 500 gives the end, 100, and raises it.
  EXPECT_EQ(b.Seek(-5, soBeginning), 0);
  EXPECT_FALSE(b.OverPosition());
  EXPECT_EQ(b.Seek(500, soBeginning), 100);
  EXPECT_TRUE(b.OverPosition());

  // A second reader, because the flag of the first is already set; here a short read raises it
  // instead of a seek.
  TVLBufferedReadStream c(base, false, 16);
  c.SetPosition(95);
  uint8_t buf[10];
  EXPECT_EQ(c.Read(buf, 10), 5u);
  EXPECT_TRUE(c.OverPosition());
  // Caught by hand because the message is compared too, which EXPECT_THROW would not do.
  try {
    c.Write(buf, 1);
    FAIL() << "writing must throw";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "TVLBufferedReadStream cannot write!");
  }
}

TEST(BufferedWriteStream, CollectsFlushesAndRefusesReads) {
  TVLMemoryStream out;
  {
    TVLBufferedWriteStream w(out, 8);
    EXPECT_EQ(w.Write("abc", 3), 3u);
    EXPECT_EQ(out.Size(), 0) << "held until the buffer fills";
    EXPECT_EQ(w.Position(), 3);
    // 3 held + 7 new exceed the buffer of 8, so "abc" goes out first and the seven bytes are held
    // in its place.
    EXPECT_EQ(w.Write("defghij", 7), 7u);
    EXPECT_EQ(out.Size(), 3);
    // Ten bytes cannot fit in the buffer. The seven held ones must go out before them to keep the
    // order: 3 + 7 + 10 = 20.
    EXPECT_EQ(w.Write("0123456789", 10), 10u) << "large writes pass straight through";
    EXPECT_EQ(out.Size(), 20);
    EXPECT_EQ(w.Seek(0, soBeginning), 0);
    // Overwrites the 'a' at position 0; the byte has reached the output by the time the writer is
    // destroyed.
    EXPECT_EQ(w.Write("X", 1), 1u);
    uint8_t b;
    EXPECT_THROW(w.Read(&b, 1), EVLException);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Memory()), 20), "Xbcdefghij0123456789");

  // A failed flush is sticky, so the writer's Aborting logic sees it.
  const char ro[4] = {};
  TVLMemoryStream readOnly(ro, 4);
  TVLBufferedWriteStream w(readOnly, 4);
  // Reports success because the bytes merely enter the buffer; the refusal shows when 2 + 4
  // exceeds 4 and forces a flush.
  EXPECT_EQ(w.Write("ab", 2), 2u);
  EXPECT_EQ(w.Write("cdef", 4), 0u);
  EXPECT_FALSE(w.Flush());
  // One byte would fit in a buffer of 4, yet it is refused because the earlier failure is
  // remembered.
  EXPECT_EQ(w.Write("g", 1), 0u);
}

}  // namespace
