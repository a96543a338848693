// Page metadata that must survive a load and a save: the EXIF maker note
// (its inner offsets moved with it), the interoperability directory, the
// imaging annotations and the ICC profile, checked with libtiff's tiffdump;
// the transfer function and the normalised GPS position on reading.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <map>
#include <regex>
#include <sstream>

#include "imaging/Stream.h"
#include "tests/io/IOTestUtil.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"
#include "tiff/TagsHandler.h"

namespace {

// Entries of the directory at `offset` (0: the first page) as tiffdump prints
// them: tag -> (type, count, values).
struct Entry {
  std::string Type;
  long Count = 0;
  std::string Values;
};
std::map<int, Entry> Dump(const std::string& path, uint64_t offset = 0) {
  std::string out;
  const std::string cmd = "tiffdump -m 100000 " + (offset ? "-o " + std::to_string(offset) + " " : "") + "'" + path + "'";
  EXPECT_EQ(iotest::Run(cmd, &out), 0) << out;
  std::map<int, Entry> dir;
  // "Name (tag) TYPE (code) count<values>", or "tag (0xhex) TYPE ..." for tags libtiff has no name for.
  const std::regex line(R"((?:\((\d+)\)|^(\d+) \(0x[0-9a-f]+\)) (\w+) \(\d+\) (\d+)<(.*)>)");
  std::istringstream in(out);
  bool first = true;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Directory ", 0) == 0) {
      if (!first) break;  // the first directory only
      first = false;
    }
    std::smatch m;
    if (std::regex_search(l, m, line))
      dir[std::stoi(m[1].matched ? m[1] : m[2])] = {m[3], std::stol(m[4]), m[5]};
  }
  return dir;
}

std::vector<uint8_t> Bytes(const std::string& values) {
  std::vector<uint8_t> out;
  std::istringstream in(values);
  for (std::string w; in >> w;) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 0)));
  return out;
}

// A maker-note block of two entries, a SHORT 7 held in its entry and an
// 11-byte text out of line, in one of two layouts: offsets counted from the
// enclosing file (no signature), or from the TIFF header it embeds.
std::vector<uint8_t> MakerNoteBlock(bool embedded) {
  std::vector<uint8_t> b;
  auto u16 = [&](uint16_t v) { b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8)); };
  auto u32 = [&](uint32_t v) { u16(static_cast<uint16_t>(v)), u16(static_cast<uint16_t>(v >> 16)); };
  size_t header = 0;
  if (embedded) {
    const char sig[] = {'N', 'i', 'k', 'o', 'n', 0, 2, 0x10, 0, 0};
    b.assign(sig, sig + 10);
    header = b.size();
    b.push_back('I'), b.push_back('I'), u16(42), u32(8);
  }
  u16(2);
  u16(1), u16(3), u32(1), u32(7);
  const uint32_t textAt = static_cast<uint32_t>(b.size() + 12 + 4 - header);  // block at position 0 of its stream
  u16(2), u16(2), u32(11), u32(textAt);
  u32(0);
  for (char c : std::string("0123456789")) b.push_back(static_cast<uint8_t>(c));
  b.push_back(0);
  return b;
}

std::vector<uint8_t> FakeICC() {
  std::vector<uint8_t> icc(200, 0x11);
  std::memcpy(icc.data() + 36, "acsp", 4);
  return icc;
}
const std::vector<uint8_t> kAnnotations = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 42};

// The record of a page that carries every kind of metadata kept here.
void FillRecord(TIOParams& p, bool embedded) {
  p.EXIF_HasEXIFData = true;
  const std::vector<uint8_t> block = MakerNoteBlock(embedded);
  TVLMemoryStream s(block.data(), block.size());
  TVLTagsHandler note;
  ASSERT_TRUE(note.ReadFromStream(s, static_cast<int64_t>(block.size()), nullptr, false, 0, true));
  p.EXIF_MakerNote = note.ToMakerNote();
  p.EXIF_InteropIndex = "R98";
  p.EXIF_InteropVersion = "0100";
  p.ImagingAnnot() = kAnnotations;
  p.InputICCProfile().Raw = FakeICC();
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 45.5;  // normalised on reading to 45 30 0
}

// What libtiff's tiffdump shows of the file: the maker note with its text
// where its entry points, the interoperability directory, annotations, profile.
void CheckWithTiffdump(const std::string& path, bool embedded, const std::string& where) {
  SCOPED_TRACE(where);
  auto page = Dump(path);
  ASSERT_TRUE(page.count(32932));
  EXPECT_EQ(Bytes(page[32932].Values), kAnnotations);
  ASSERT_TRUE(page.count(34675));
  EXPECT_EQ(page[34675].Count, static_cast<long>(FakeICC().size()));
  ASSERT_TRUE(page.count(34665));
  auto exif = Dump(path, std::stoull(page[34665].Values));
  ASSERT_TRUE(exif.count(37500));
  ASSERT_TRUE(exif.count(40965));
  const std::vector<uint8_t> note = Bytes(exif[37500].Values);
  ASSERT_EQ(note.size(), static_cast<size_t>(exif[37500].Count));
  const size_t dirAt = embedded ? 18 : 0;
  ASSERT_GE(note.size(), dirAt + 2 + 24);
  auto le32 = [&](size_t i) { return uint32_t(note[i]) | uint32_t(note[i + 1]) << 8 | uint32_t(note[i + 2]) << 16 | uint32_t(note[i + 3]) << 24; };
  EXPECT_EQ(note[dirAt], 2);
  const uint32_t textOffset = le32(dirAt + 2 + 12 + 8);
  std::string text;
  if (embedded) {
    // Counted from the embedded header, 10 bytes into the block.
    ASSERT_LE(10 + textOffset + 10, note.size());
    text.assign(note.begin() + 10 + textOffset, note.begin() + 10 + textOffset + 10);
  } else {
    // Counted from the start of the file: it must have moved with the block.
    const std::vector<uint8_t> file = iotest::ReadBytes(path);
    ASSERT_LE(textOffset + 10, file.size());
    text.assign(file.begin() + textOffset, file.begin() + textOffset + 10);
  }
  EXPECT_EQ(text, "0123456789");
  auto interop = Dump(path, std::stoull(exif[40965].Values));
  EXPECT_EQ(interop[1].Values, "R98");
  EXPECT_EQ(Bytes(interop[2].Values), (std::vector<uint8_t>{'0', '1', '0', '0'}));
}

// One page of that format carrying every kind of metadata, as our writer writes it.
void WriteMetadataPage(const std::string& path, TVLPixelFormat f, bool embedded) {
  TVLBitmap b(8, 4, f, 0);
  TIOParams p;
  FillRecord(p, embedded);
  auto s = TVLFileStream::Open(path, vlfmCreate);
  ASSERT_TRUE(s);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIFFSavePage(*s, false, &b, progress, p);
  ASSERT_FALSE(aborting);
}

class MetadataRoundTrip : public iotest::ScratchTemp, public ::testing::WithParamInterface<bool> {};

TEST_P(MetadataRoundTrip, SurvivesALoadAndASaveThatMovesIt) {
  const bool embedded = GetParam();
  const std::string first = File("first.tif"), second = File("second.tif");
  WriteMetadataPage(first, vl24RGB, embedded);
  CheckWithTiffdump(first, embedded, "written");

  TVelloroMIO mio;
  ASSERT_TRUE(mio.LoadFromFile(first)) << mio.LastError();
  TIOParams& r = *mio.Params(0);
  const TVLTagsHandler note(r.EXIF_MakerNote);
  EXPECT_EQ(note.GetString(2), "0123456789");
  EXPECT_EQ(note.GetInteger(1), 7);
  EXPECT_EQ(r.EXIF_InteropIndex, "R98");
  EXPECT_EQ(r.EXIF_InteropVersion, "0100");
  EXPECT_EQ(r.ImagingAnnot(), kAnnotations);
  EXPECT_EQ(r.InputICCProfile().Raw, FakeICC());
  EXPECT_EQ(r.EXIF_GPSLatitudeDegrees, 45);
  EXPECT_EQ(r.EXIF_GPSLatitudeMinutes, 30);
  EXPECT_EQ(r.EXIF_GPSLatitudeSeconds, 0);
  // A longer description ahead of the EXIF data moves every offset behind it.
  r.EXIF_ImageDescription = std::string(301, 'd');
  mio.SaveToFileTIFF(second);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  CheckWithTiffdump(second, embedded, "loaded and saved");
}

INSTANTIATE_TEST_SUITE_P(Layouts, MetadataRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "EmbeddedHeader" : "FileOffsets"; });

class MetadataReading : public iotest::ScratchTemp {};

TEST_F(MetadataReading, MakerNoteHandlingDecidesWhatIsKeptAndWritten) {
  const std::vector<uint8_t> block = MakerNoteBlock(true);
  struct Case {
    TVLMakerNotesHandling h;
    bool parsed, written;
  } cases[] = {
      {vlmhDiscard, false, false},
      {vlmhMaintainRawOnly, false, true},
      {vlmhDecodeOrMaintainRaw, true, true},
      {vlmhDecodeAndSaveRaw, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.h));
    VLGlobalSettings().EXIFMakerNotesHandling = vlmhDecodeOrMaintainRaw;
    const std::string in = File("in.tif"), out = File("out.tif");
    WriteMetadataPage(in, vl8g, true);
    VLGlobalSettings().EXIFMakerNotesHandling = c.h;
    TVelloroMIO mio;
    ASSERT_TRUE(mio.LoadFromFile(in));
    const TVLTagsHandler note(mio.Params(0)->EXIF_MakerNote);
    EXPECT_EQ(note.TagExists(2), c.parsed);
    EXPECT_EQ(note.UnparsedData().size(), c.h == vlmhDiscard ? 0u : block.size());
    mio.SaveToFileTIFF(out);
    auto page = Dump(out);
    auto exif = Dump(out, std::stoull(page[34665].Values));
    ASSERT_EQ(exif.count(37500), c.written ? 1u : 0u);
    // This layout's offsets do not depend on where it lies: raw or re-serialised, the same bytes.
    if (c.written) {
      EXPECT_EQ(Bytes(exif[37500].Values), block);
    }
  }
}

TEST_F(MetadataReading, TransferFunctionAndColourProfileOfThePage) {
  const std::string path = File("tf.tif");
  std::vector<uint16_t> curve(256);
  for (size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<uint16_t>(i * 257 / 2);
  const std::vector<uint8_t> icc = FakeICC();
  {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 4);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_TRANSFERFUNCTION, curve.data());
    TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
    uint8_t row[4] = {0, 1, 2, 3};
    ASSERT_EQ(TIFFWriteScanline(t, row, 0, 0), 1);
    ASSERT_EQ(TIFFWriteScanline(t, row, 1, 0), 1);
    TIFFClose(t);
  }
  auto s = TVLFileStream::Open(path, vlfmRead);
  TTIFFReaderContext ctx;
  TVLBitmap b;
  TIOParams p;
  int pages = 0;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  ctx.ReadStream(&b, *s, pages, {}, progress, p);
  ASSERT_FALSE(aborting);
  EXPECT_EQ(ctx.TransferFunction, curve);
  // The page's profile is the bitmap's, and copies of the bitmap keep it.
  EXPECT_EQ(b.ColorProfile().Raw, icc);
  TVLBitmap copy(b);
  EXPECT_EQ(copy.ColorProfile().Raw, icc);
}

}  // namespace
