/*
 * Builds maker-note blocks byte by byte, parses them with the tags handler, and checks the values,
 * the raw bytes kept and what is written back. MakeBlock lays out three fixed entries, Parse
 * places the block at an offset inside a larger stream, and ExpectContent verifies those same
 * three entries, so the three helpers must change together. Further tests feed damaged or
 * oversized blocks, and the last one reads ordinary and EXIF directories through the tags reader.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/VLTestSupport.h"
#include "tests/tiff/container/TIFFBuilder.h"
#include "tiff/TagsHandler.h"

namespace {

constexpr int64_t kBlockPos = 100;    // where the block sits in its enclosing stream
constexpr int64_t kSegmentPos = 40;   // EXIF segment position handed to the parser

// A maker note in `layout` with a SHORT inline, two LONGs and a text out of line.
std::vector<uint8_t> MakeBlock(const TVLMakerNoteLayout& layout, bool le, int64_t blockPos) {
  std::vector<uint8_t> b(layout.Signature.begin(), layout.Signature.end());
  const int64_t sigLen = static_cast<int64_t>(b.size());
  // An embedded TIFF header follows the signature: byte-order mark, 42, and the directory offset
  // 8, counted from the mark.
  if (layout.HeaderSize == 8) {
    b.push_back(le ? 'I' : 'M');
    b.push_back(le ? 'I' : 'M');
    b.resize(b.size() + 6);
    VLStore16(b.data() + sigLen + 2, 42, le);
    VLStore32(b.data() + sigLen + 4, 8, le);
  } else if (layout.HeaderSize == 4) {
    // Just a 4-byte offset here, counted from the block's start: signature length + 4, the byte
    // right after this field.
    b.resize(b.size() + 4);
    VLStore32(b.data() + sigLen, static_cast<uint32_t>(sigLen + 4), le);
  }
  const size_t dir = b.size();
  // Entry count 2 + three entries of 12 + next link 4 = 42 bytes. Without signature or header the
  // LONGs therefore start at 42 and the text at 50.
  b.resize(dir + 2 + 3 * 12 + 4, 0);
  const size_t longsAt = b.size();
  b.resize(b.size() + 8);
  VLStore32(b.data() + longsAt, 7, le);
  VLStore32(b.data() + longsAt + 4, 9, le);
  const size_t textAt = b.size();
  const char text[] = "hello";
  // Six bytes, so the terminating zero is stored and counted.
  b.insert(b.end(), text, text + 6);
  // Turns an index in the block into the offset the layout expects. For index 42 of a block at
  // 100, an enclosing-file layout stores 142 and a block-start layout 42; an embedded header
  // subtracts the signature length, and an EXIF segment adds kSegmentPos.
  auto offsetOf = [&](size_t at) -> uint32_t {
    switch (layout.Base) {
      case vlmbEnclosingFile: return static_cast<uint32_t>(blockPos + static_cast<int64_t>(at));
      case vlmbEmbeddedHeader: return static_cast<uint32_t>(static_cast<int64_t>(at) - sigLen);
      case vlmbBlockStart: return static_cast<uint32_t>(at);
      case vlmbEXIFSegment: return static_cast<uint32_t>(static_cast<int64_t>(at) + kSegmentPos);
    }
    return 0;
  };
  VLStore16(b.data() + dir, 3, le);
  uint8_t* e = b.data() + dir + 2;
  // Each line writes tag, type, count and value field. The SHORT occupies the first two bytes of
  // its field in either byte order; the other two stay zero.
  VLStore16(e, 1, le), VLStore16(e + 2, vlttSHORT, le), VLStore32(e + 4, 1, le), VLStore16(e + 8, 0x1234, le);
  e += 12;
  // Two LONGs take 8 bytes and the text 6, more than the 4-byte field, so these entries hold
  // offsets.
  VLStore16(e, 2, le), VLStore16(e + 2, vlttLONG, le), VLStore32(e + 4, 2, le), VLStore32(e + 8, offsetOf(longsAt), le);
  e += 12;
  VLStore16(e, 3, le), VLStore16(e + 2, vlttASCII, le), VLStore32(e + 4, 6, le), VLStore32(e + 8, offsetOf(textAt), le);
  return b;
}

void ExpectContent(const TVLTagsHandler& h) {
  EXPECT_EQ(h.TagCount(), 3);
  EXPECT_EQ(h.GetInteger(1), 0x1234);
  EXPECT_EQ(h.GetIntegerIndexed(2, 0), 7);
  EXPECT_EQ(h.GetIntegerIndexed(2, 1), 9);
  EXPECT_EQ(h.GetString(3), "hello");
  EXPECT_EQ(h.GetDataType(2), vlttLONG);
  // The length is in bytes, not elements: two LONGs of 4.
  EXPECT_EQ(h.TagLength(2), 8);
  EXPECT_FALSE(h.TagExists(4));
}

// Parses `block` placed at kBlockPos of an enclosing stream.
bool Parse(TVLTagsHandler& h, const std::vector<uint8_t>& block, bool fileLE, int64_t size = -1) {
  // This stream dies when the function returns, so the getters called afterwards work on data the
  // handler holds itself.
  TVLMemoryStream s;
  // Nonzero filler, so an offset resolved against the wrong base does not read plausible zeros.
  std::vector<uint8_t> prefix(kBlockPos, 0xEE);
  s.WriteBuffer(prefix.data(), prefix.size());
  s.WriteBuffer(block.data(), block.size());
  s.SetPosition(kBlockPos);
  // A negative size means the whole block; tests pass a smaller one to cut it short.
  return h.ReadFromStream(s, size < 0 ? static_cast<int64_t>(block.size()) : size, nullptr, true, kSegmentPos, fileLE);
}

TEST(TagsHandler, EveryLayoutParsesAndWritesBack) {
  std::vector<TVLMakerNoteLayout> layouts = TVLTagsHandler::KnownLayouts();
  layouts.push_back(TVLMakerNoteLayout{});  // no signature
  for (const TVLMakerNoteLayout& layout : layouts) {
    for (bool le : {true, false}) {
      // Layouts with a fixed byte order are only made in that order.
      if ((layout.ByteOrder == vlmoBigEndian && le) || (layout.ByteOrder == vlmoLittleEndian && !le)) continue;
      // c_str() ends the name at the signature's first zero byte, which keeps embedded zeros out
      // of the trace.
      const std::string name = (layout.Signature.empty() ? std::string("default") : std::string(layout.Signature.c_str())) +
                               (le ? " II" : " MM");
      SCOPED_TRACE(name);
      const std::vector<uint8_t> block = MakeBlock(layout, le, kBlockPos);
      // The index comes from the element's address, so the loop has to iterate by reference; a
      // copy would not lie in the vector.
      vltest::WriteFuzzSeed("tiff_ifd_fuzzer", "makernote-" + std::to_string(&layout - layouts.data()) + (le ? "II" : "MM"),
                            block);
      TVLTagsHandler h;
      ASSERT_TRUE(Parse(h, block, le));
      EXPECT_EQ(h.Layout().Signature, layout.Signature);
      EXPECT_EQ(h.UnparsedData(), block);
      ExpectContent(h);

      // Written elsewhere, it reads back the same.
      TVLMemoryStream out;
      // 61 differs from the original position 100 and is odd, so offsets that count from the
      // enclosing stream cannot simply be copied.
      std::vector<uint8_t> lead(61, 0);
      out.WriteBuffer(lead.data(), lead.size());
      const int64_t written = h.WriteToStream(out, kSegmentPos);
      ASSERT_GT(written, 0);
      // The signature must start exactly at 61, with no padding before it. For the layout without
      // one the length is 0 and the comparison holds trivially.
      EXPECT_EQ(std::memcmp(out.Memory() + 61, layout.Signature.data(), layout.Signature.size()), 0);
      out.SetPosition(61);
      TVLTagsHandler again;
      ASSERT_TRUE(again.ReadFromStream(out, written, nullptr, true, kSegmentPos, le));
      ExpectContent(again);

      TVLTagsHandler copy(h);
      ExpectContent(copy);
      // Assigns over a handler that already has content, unlike the copy construction above.
      copy = again;
      ExpectContent(copy);

      // Through the page record, which holds only bytes: the same block is written.
      const TVLTagsHandler carried(h.ToMakerNote());
      EXPECT_EQ(carried.Layout().Signature, layout.Signature);
      EXPECT_EQ(carried.LayoutLittleEndian(), h.LayoutLittleEndian());
      EXPECT_EQ(carried.UnparsedData(), block);
      ExpectContent(carried);
      TVLMemoryStream out2;
      out2.WriteBuffer(lead.data(), lead.size());
      // Both outputs start with the same 61 bytes, so their offsets agree and the byte comparison
      // below is fair. The equal length is asserted first because that comparison runs over the
      // size of the first output.
      ASSERT_EQ(TVLTagsHandler(carried).WriteToStream(out2, kSegmentPos), written);
      EXPECT_EQ(std::memcmp(out2.Memory(), out.Memory(), static_cast<size_t>(out.Size())), 0);
    }
  }
}

TEST(TagsHandler, MalformedBlocksStayUnparsed) {
  const TVLMakerNoteLayout plain{};
  std::vector<uint8_t> good = MakeBlock(plain, true, kBlockPos);

  auto tooMany = good;
  // 257 entries would need 3084 bytes, while the block has 56.
  VLStore16(tooMany.data(), 257, true);
  TVLTagsHandler h;
  EXPECT_FALSE(Parse(h, tooMany, true));
  EXPECT_EQ(h.UnparsedDataLength(), 0) << "cleared on failure";
  {
    // The same damage, now with the fourth argument false: parsing still fails and yields no tags,
    // but the raw bytes survive.
    TVLMemoryStream s(tooMany.data(), tooMany.size());
    EXPECT_FALSE(h.ReadFromStream(s, static_cast<int64_t>(tooMany.size()), nullptr, false, 0, true));
    EXPECT_EQ(h.UnparsedData(), tooMany) << "raw bytes kept without ClearOnFail";
    EXPECT_EQ(h.TagCount(), 0);
  }

  // Data pointing outside the block: the entry stays with count 0.
  auto outside = good;
  // Entry count 2 + first entry 12 + 8 leads to the value field of the second entry, the one with
  // the two LONGs.
  VLStore32(outside.data() + 2 + 12 + 8, 5000, true);
  ASSERT_TRUE(Parse(h, outside, true));
  EXPECT_EQ(h.TagCount(), 3);
  EXPECT_EQ(h.GetIntegerIndexed(2, 0), 0);
  EXPECT_EQ(h.TagLength(2), 0);
  EXPECT_EQ(h.GetString(3), "hello");

  EXPECT_FALSE(Parse(h, good, true, 1)) << "a block of one byte is ignored";
  // Three entries need 36 bytes, more than the 30 allowed.
  EXPECT_FALSE(Parse(h, good, true, 30)) << "count x 12 beyond the size";

  // An embedded header without a byte-order mark cannot be read.
  auto nikon = MakeBlock(TVLTagsHandler::KnownLayouts()[2], true, kBlockPos);
  // Index 10 must be the first byte of the mark, so this depends on the third known layout having
  // a ten-byte signature.
  nikon[10] = 'X';
  EXPECT_FALSE(Parse(h, nikon, true));

  // A size larger than the stream reads what is there.
  TVLMemoryStream s(good.data(), good.size());
  EXPECT_TRUE(h.ReadFromStreamUnparse(s, 1 << 30));
  EXPECT_EQ(h.UnparsedDataLength(), static_cast<int64_t>(good.size()));
}

// Found by the directory fuzzer: a big-endian note whose entry points outside
// the block keeps a count of 0, and reading that entry as an array must not
// hand a null buffer to the byte copy.
TEST(TagsHandler, ZeroCountEntryReadsAsAnEmptyArray) {
  // Its two offsets, 0x8e = 142 and 0x96 = 150, suit a block placed at 100. Read from position 0
  // they lie beyond its 56 bytes.
  const std::vector<uint8_t> note = {
      0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x00, 0x00, 0x00, 0x02, 0x00, 0x04,
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x8e, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
      0x00, 0x96, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09, 'h',  'e',  'l',  'l',
      'o',  0x00};
  TVLMemoryStream s(note.data(), note.size());
  TVLTagsHandler h;
  ASSERT_TRUE(h.ReadFromStream(s, static_cast<int64_t>(note.size()), nullptr, false, 0, false));
  TVLTIFFIFDReader parsed(&h.Data());
  parsed.LoadIFDAt(0);
  std::vector<int64_t> array;
  for (int i = 0; i < parsed.NumTags(); ++i) {
    SCOPED_TRACE(parsed.GetTagNumber(i));
    // The vector is reused: tag 1 leaves one element in it, so the empty tag 2 has to clear it for
    // count and size to agree.
    const int64_t n = parsed.ReadArrayIntegers(parsed.GetTagNumber(i), array);
    EXPECT_EQ(n, static_cast<int64_t>(array.size()));
  }
}

TEST(TagsHandler, RefusesToWriteBlocksOf65001BytesOrMore) {
  // A block whose one entry carries 70,000 bytes.
  std::vector<uint8_t> b(2 + 12 + 4, 0);
  VLStore16(b.data(), 1, true);
  VLStore16(b.data() + 2, 7, true);
  VLStore16(b.data() + 4, vlttUNDEFINED, true);
  VLStore32(b.data() + 6, 70000, true);
  // Taken before the data is appended, while the size is still 18, so the offset is 100 + 18 =
  // 118.
  VLStore32(b.data() + 10, static_cast<uint32_t>(kBlockPos + b.size()), true);
  b.resize(b.size() + 70000, 0x5A);
  TVLTagsHandler h;
  // Parsing accepts the large block; the limit applies to writing.
  ASSERT_TRUE(Parse(h, b, true));
  TVLMemoryStream out;
  out.WriteBuffer("abc", 3);
  EXPECT_EQ(h.WriteToStream(out, 0), 0);
  // A refusal returns 0 and leaves the output's position and size as they were.
  EXPECT_EQ(out.Position(), 3);
  EXPECT_EQ(out.Size(), 3);
}

TEST(TIFTagsReader, ReadsPagesAndPointerDirectoriesFromFile) {
  vltest::TIFFBuilder builder(false, false);
  // The builder chains the three directories. The EXIF pointer is 0 at first because the third
  // directory's position is known only after the build.
  auto t = builder.Build({{{256, vlttLONG, {1}}},
                          {{256, vlttLONG, {2}}, {kTagExifIFD, vlttLONG, {0}}},
                          {{36867, vlttASCII, {'d', 'a', 't', 'e', '!', 0}}, {40962, vlttSHORT, {640}}}});
  // The third directory is the EXIF directory of the second page: unchain it.
  builder.PatchLink(t.Bytes, t.LinkPos[1], 0);
  // Second directory + entry count 2 + first entry 12 + 8 is the value field of the EXIF pointer.
  // It is stored big-endian, like the rest of this image.
  const size_t exifEntry = t.IFDPos[1] + 2 + 12 + 8;
  VLStore32(t.Bytes.data() + exifEntry, static_cast<uint32_t>(t.IFDPos[2]), false);
  vltest::ScratchDir dir;
  {
    auto f = TVLFileStream::Open(dir.File("t.tif"), vlfmCreate);
    ASSERT_TRUE(f);
    f->WriteBuffer(t.Bytes.data(), t.Bytes.size());
  }
  auto view = TVLTIFTagsReader::CreateFromFile(dir.File("t.tif"), 1);
  ASSERT_TRUE(view);
  // Page index 1 is the second page, and the unchained EXIF directory is not counted as an image.
  EXPECT_EQ(view->ImageCount(), 2);
  EXPECT_EQ(view->GetInteger(256), 2);
  EXPECT_TRUE(view->TagExists(kTagExifIFD));
  auto exif = TVLTIFTagsReader::CreateFromIFD(*view, kTagExifIFD);
  view.reset();  // the EXIF view keeps the file open
  EXPECT_EQ(exif->GetString(36867), "date!");
  EXPECT_EQ(exif->GetInteger(40962), 640);
  // The length includes the terminating zero that GetString leaves off.
  EXPECT_EQ(exif->TagLength(36867), 6);
  EXPECT_EQ(exif->GetInteger(1), 0) << "missing integers read 0";

  // A missing file gives a null pointer, but a stream that is no TIFF gives an object with
  // Loaded() false, so callers check the two differently.
  EXPECT_EQ(TVLTIFTagsReader::CreateFromFile(dir.File("none.tif"), 0), nullptr);
  const uint8_t notTiff[] = "PK\3\4 not a tiff";
  TVLMemoryStream s(notTiff, sizeof notTiff);
  auto empty = TVLTIFTagsReader::CreateFromStream(s, 0);
  EXPECT_FALSE(empty->Loaded());
  EXPECT_EQ(empty->ImageCount(), 0);
}

}  // namespace
