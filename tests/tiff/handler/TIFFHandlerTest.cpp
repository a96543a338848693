// The TIFF handler: pages and tags edited without touching pixel data, checked
// against libtiff (raw strips and tiles, EXIF and GPS directories, tiffinfo -D),
// and hostile structures refused with a reason.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>
#include <map>

#include "imaging/Exception.h"
#include "tests/tiff/container/TIFFBuilder.h"
#include "tests/tiff/reader/TiffTestUtil.h"
#include "tiff/TIFFHandler.h"

using namespace tifftest;
using vltest::FakeEntry;

namespace {

#ifdef VLTIFF_PATH
// Path of the vltiff program, handed in by the build. The VltiffPages tests run it as a separate
// process and skip themselves when no path was given.
const std::string kTool = VLTIFF_PATH;
#else
const std::string kTool;
#endif

// One page of a libtiff fixture: its width tells the pages apart.
struct FixturePage {
  // Keep widths distinct within a fixture: the tests recognise a page by its width after it has
  // been moved, and the width also shifts the pixel pattern of striped pages.
  uint32_t w;
  uint16_t compression;
  bool tiled = false;
};

// Writes a TIFF with libtiff, so the handler is fed files it did not produce itself. It returns
// void because the ASSERT macros leave the function with a plain return.
void WriteFixture(const std::string& path, const std::vector<FixturePage>& pages, bool bigEndian = false) {
  LibTiffQuiet quiet;
  // The letters b and l after w force the byte order of the file, so the fixtures come out the
  // same whatever order the host uses.
  TIFF* t = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
  ASSERT_NE(t, nullptr);
  for (const FixturePage& p : pages) {
    // 37 divides evenly by neither block height. Strips of 8 rows give five strips with 5 rows in
    // the last, and tiles of 16 rows give three tile rows, the last one partly outside the image.
    const uint32_t h = 37;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_SOFTWARE, "fixture");
    std::vector<uint8_t> row(size_t(p.w) * 3);
    // Samples are 8 bits wide, so the sum wraps. Adding the page width makes pages of different
    // widths differ in content and not just in size.
    auto fill = [&](uint32_t y) {
      for (uint32_t x = 0; x < p.w * 3; ++x) row[x] = uint8_t(x * 7 + y * 3 + p.w);
    };
    if (p.tiled) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
      TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
      std::vector<uint8_t> tile(16 * 16 * 3);
      for (uint32_t ty = 0; ty < h; ty += 16)
        for (uint32_t tx = 0; tx < p.w; tx += 16) {
          // A tile is always written at its full 16 x 16 x 3 = 768 bytes, even where it hangs over
          // the right or bottom edge. A 40 pixel wide page has tiles at x = 0, 16 and 32.
          for (size_t i = 0; i < tile.size(); ++i) tile[i] = uint8_t(i + tx + ty);
          TIFFWriteTile(t, tile.data(), tx, ty, 0, 0);
        }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
      for (uint32_t y = 0; y < h; ++y) {
        fill(y);
        TIFFWriteScanline(t, row.data(), y, 0);
      }
    }
    // Closes the current page and starts an empty one, which is why the loop sets every field
    // again for each page.
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

// Every raw strip or tile of every page, as libtiff reads them.
struct RawPage {
  uint32_t w = 0;
  std::vector<std::vector<uint8_t>> blocks;
};
// Walks the directory chain and collects the stored bytes without decompressing them, so comparing
// two results shows whether page data was copied and not re-encoded. A file that can't be opened
// gives an empty list, which the callers' size checks then catch.
std::vector<RawPage> RawPages(const std::string& path) {
  LibTiffQuiet quiet;
  std::vector<RawPage> out;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return out;
  do {
    RawPage p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
    const bool tiled = TIFFIsTiled(t);
    const uint32_t n = tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    // libtiff owns this array and it belongs to the current directory, so it must be used before
    // TIFFReadDirectory moves on.
    uint64_t* counts = nullptr;
    TIFFGetField(t, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts);
    for (uint32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> b(static_cast<size_t>(counts[i]));
      const tmsize_t got = tiled ? TIFFReadRawTile(t, i, b.data(), tmsize_t(b.size()))
                                 : TIFFReadRawStrip(t, i, b.data(), tmsize_t(b.size()));
      // A failed read returns a negative count and leaves an empty block here, which then differs
      // from the block it is compared with unless that one is empty too.
      b.resize(got < 0 ? 0 : size_t(got));
      p.blocks.push_back(std::move(b));
    }
    out.push_back(std::move(p));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return out;
}

// tiffinfo -D reads every directory and decodes every strip: it must say
// nothing but the listing.
void ExpectTiffinfoClean(const std::string& path) {
  // Without tiffinfo on the machine this check passes silently, and the comparisons made through
  // the libtiff library remain.
  if (!vltest::HaveTool("tiffinfo")) return;
  std::string out;
  // The listing goes to /dev/null, so whatever is still captured is a message about the file, and
  // even a warning with exit code 0 fails the test.
  const int rc = RunTool("tiffinfo -D '" + path + "' >/dev/null", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "") << path;
}

// Writes through a memory stream and then to disk, so libtiff and tiffinfo can open the result.
// Page -1 stands for the whole document, any other value used here for that page alone.
void WriteHandler(TVLTIFFHandler& h, const std::string& path, int page = -1) {
  TVLMemoryStream mem;
  h.WriteStream(mem, page);
  WriteAll(path, std::vector<uint8_t>(mem.Memory(), mem.Memory() + mem.Size()));
}

// Each page differs in width, compression and layout. Page 1 is the tiled one, and several tests
// rely on that index.
const std::vector<FixturePage> kThreePages = {
    {20, COMPRESSION_LZW}, {40, COMPRESSION_NONE, true}, {60, COMPRESSION_ADOBE_DEFLATE}};

TEST(TIFFHandler, RoundTripKeepsEveryStripAndTileByteForByte) {
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif"), out = dir.File("out.tif");
  WriteFixture(in, kThreePages);
  TVLTIFFHandler h;
  ASSERT_TRUE(h.ReadFile(in));
  EXPECT_EQ(h.GetPagesCount(), 3);
  EXPECT_TRUE(h.LittleEndian());
  EXPECT_EQ(h.Version(), 42);
  WriteHandler(h, out);
  // Both files are read by libtiff, so an error that the handler made alike in reading and writing
  // would still show up here.
  const auto a = RawPages(in), b = RawPages(out);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b[i].w, a[i].w);
    EXPECT_EQ(b[i].blocks, a[i].blocks) << "page " << i;
  }
  ExpectTiffinfoClean(out);
  // The handler's own view of the data agrees with libtiff's.
  EXPECT_EQ(h.PageDataBlocks(1, kTagTileOffsets).size(), a[1].blocks.size());
}

// Each case names the edit and the original page expected at each position of the result, so a
// wrong order and damaged page data are both caught by the same comparison.
TEST(TIFFHandler, PageOperationsReorderWholePages) {
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif");
  WriteFixture(in, kThreePages);
  const auto original = RawPages(in);
  struct Case {
    const char* name;
    std::function<void(TVLTIFFHandler&)> edit;
    std::vector<int> expect;  // original page of each result page
  };
  // A move takes the page out first and then puts it at the target index: moving 0 to 2 turns
  // 0,1,2 into 1,2,0. In the last case the handler is its own source, so the page has to be copied
  // correctly while the page list it comes from is growing.
  const std::vector<Case> cases = {
      {"exchange 0 2", [](TVLTIFFHandler& h) { h.ExchangePage(0, 2); }, {2, 1, 0}},
      {"move 0 to 2", [](TVLTIFFHandler& h) { h.MovePage(0, 2); }, {1, 2, 0}},
      {"move 2 to 0", [](TVLTIFFHandler& h) { h.MovePage(2, 0); }, {2, 0, 1}},
      {"delete 1", [](TVLTIFFHandler& h) { h.DeletePage(1); }, {0, 2}},
      {"copy page 2 in front", [](TVLTIFFHandler& h) { h.InsertPage(0, h, 2); }, {2, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh handler on the unchanged input, so the expected indices
    // always refer to the original order.
    TVLTIFFHandler h(in);
    c.edit(h);
    const std::string out = dir.File("out.tif");
    WriteHandler(h, out);
    const auto got = RawPages(out);
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].w, original[size_t(c.expect[i])].w) << "page " << i;
      EXPECT_EQ(got[i].blocks, original[size_t(c.expect[i])].blocks) << "page " << i;
    }
    ExpectTiffinfoClean(out);
  }
  // Writing one page writes that page alone.
  TVLTIFFHandler h(in);
  const std::string one = dir.File("one.tif");
  WriteHandler(h, one, 1);
  const auto got = RawPages(one);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].blocks, original[1].blocks);
}

// Page data is carried over as raw bytes, and a file has one byte order for everything in it.
// Content of the other order is therefore refused, while a handler without pages takes on the
// order of the first file inserted.
TEST(TIFFHandler, ByteOrdersAreNotMixed) {
  vltest::ScratchDir dir;
  const std::string le = dir.File("le.tif"), be = dir.File("be.tif"), out = dir.File("out.tif");
  WriteFixture(le, {{20, COMPRESSION_NONE}});
  WriteFixture(be, {{30, COMPRESSION_PACKBITS}, {50, COMPRESSION_NONE}}, true);
  TVLTIFFHandler h(le);
  try {
    h.InsertTIFFFile(be, 0);
    // Reached only if the insertion did not throw; without it a silent merge would pass the test.
    FAIL() << "a big-endian file was merged into little-endian content";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "BigEndian files cannot be merged with LittleEndian content");
  }
  EXPECT_EQ(h.GetPagesCount(), 1);  // the refused insertion changed nothing

  TVLTIFFHandler empty;
  ASSERT_TRUE(empty.InsertTIFFFile(be, 0));
  EXPECT_FALSE(empty.LittleEndian());
  WriteHandler(empty, out);
  // The first byte of a big-endian TIFF is M, so this shows that the adopted order also reaches
  // the written file.
  EXPECT_EQ(ReadAll(out)[0], 'M');
  const auto a = RawPages(be), b = RawPages(out);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].blocks, a[1].blocks);
  ExpectTiffinfoClean(out);
  // A file that isn't there is reported by the return value, unlike the byte order conflict above,
  // which throws.
  EXPECT_FALSE(h.InsertTIFFFile(dir.File("missing.tif"), 0));
}

TEST(TIFFHandler, TagReadsAndWrites) {
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif"), out = dir.File("out.tif");
  WriteFixture(in, {{20, COMPRESSION_NONE}});
  TVLTIFFHandler h(in);
  const int sw = h.FindTag(0, kTagSoftware);
  ASSERT_GE(sw, 0);
  EXPECT_EQ(h.GetString(0, sw), "fixture");
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, kTagImageWidth)), 20);
  // The third argument picks one value of a tag that holds several. BitsPerSample has one per
  // sample, so indices 0 to 2 exist on this RGB page.
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, kTagBitsPerSample), 2), 8);
  EXPECT_EQ(h.GetInteger(0, h.FindTag(0, kTagBitsPerSample), 3), 0);  // past the count

  // Rationals keep four decimals: 0.5 is stored as 5000/10000.
  ASSERT_TRUE(h.SetValue(0, kTagXResolution, 0.5, vlttRATIONAL));
  const int xr = h.FindTag(0, kTagXResolution);
  const std::vector<uint8_t> raw = h.GetValueRAW(0, xr);
  // One rational is two 32-bit numbers, numerator and then denominator, in the byte order of the
  // file, which is little-endian here.
  ASSERT_EQ(raw.size(), 8u);
  EXPECT_EQ(VLLoad32(raw.data(), true), 5000u);
  EXPECT_EQ(VLLoad32(raw.data() + 4, true), 10000u);
  EXPECT_DOUBLE_EQ(h.GetFloat(0, xr), 0.5);
  EXPECT_EQ(h.GetTagLength(0, xr), 1);

  ASSERT_TRUE(h.SetValue(0, kTagArtist, std::string("A. Person"), vlttASCII));
  EXPECT_EQ(h.GetTagLength(0, h.FindTag(0, kTagArtist)), 10);  // the text and its zero
  ASSERT_TRUE(h.SetValue(0, kTagPageNumber, int64_t(7), vlttSHORT));
  // Strip offsets have to match where the data really lands on writing, so a caller can neither
  // set them nor, as the next check shows, turn that tag into another one.
  EXPECT_FALSE(h.SetValue(0, kTagStripOffsets, int64_t(8), vlttLONG));  // offsets are the handler's own
  EXPECT_FALSE(h.ChangeTagCode(0, h.FindTag(0, kTagStripOffsets), kTagOrientation));
  EXPECT_TRUE(h.ChangeTagCode(0, h.FindTag(0, kTagPageNumber), 65000));
  // Software is removed first so that the value found after the copy below can only have come from
  // the other handler.
  h.DeleteTag(0, h.FindTag(0, kTagSoftware));
  EXPECT_EQ(h.FindTag(0, kTagSoftware), -1);

  // A tag copied from another handler brings its data along.
  TVLTIFFHandler other(in);
  h.CopyTag(0, other.FindTag(0, kTagSoftware), 0, &other);
  EXPECT_EQ(h.GetString(0, h.FindTag(0, kTagSoftware)), "fixture");

  WriteHandler(h, out);
  ExpectTiffinfoClean(out);
  LibTiffQuiet quiet;
  TIFF* t = TIFFOpen(out.c_str(), "r");
  ASSERT_NE(t, nullptr);
  // TIFFGetField stores through an untyped variable argument, so the type must be the one libtiff
  // uses for the tag: a float for XResolution, though the file holds two integers.
  float xres = 0;
  char* artist = nullptr;
  EXPECT_TRUE(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres));
  EXPECT_FLOAT_EQ(xres, 0.5f);
  EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ARTIST, &artist));
  // The text belongs to the open TIFF, so it has to be compared before TIFFClose.
  EXPECT_STREQ(artist, "A. Person");
  TIFFClose(t);

  EXPECT_EQ(TVLTIFFHandler::GetTagDescription(34853), "EXIF GPS IFD");
  EXPECT_EQ(TVLTIFFHandler::GetTagDescription(32932), "Wang Imaging Annot.");
  EXPECT_EQ(TVLTIFFHandler::GetTagDescription(12345), "Unknown");
  // Looking for a tag that is absent gives -1, but using an index or page that doesn't exist
  // throws.
  EXPECT_THROW(h.GetTagCode(0, 999), EVLException);
  EXPECT_THROW(h.DeletePage(5), EVLException);
}

// A one-strip grey page with EXIF (holding an interoperability directory)
// and GPS directories, built byte by byte.
std::vector<uint8_t> PageWithExifAndGps() {
  vltest::TIFFBuilder b(true, false);
  // Entries stand in ascending tag order and their positions matter: the code below patches
  // entries 5, 9 and 10 (strip offset, EXIF and GPS pointers), whose zeros are placeholders until
  // the targets have been appended. Inserting an entry means adjusting those indices.
  std::vector<FakeEntry> page = {
      {kTagImageWidth, vlttSHORT, {8}},      {kTagImageLength, vlttSHORT, {4}},
      {kTagBitsPerSample, vlttSHORT, {8}},   {kTagCompression, vlttSHORT, {1}},
      {kTagPhotometric, vlttSHORT, {1}},     {kTagStripOffsets, vlttLONG, {0}},
      {kTagSamplesPerPixel, vlttSHORT, {1}}, {kTagRowsPerStrip, vlttSHORT, {4}},
      {kTagStripByteCounts, vlttLONG, {32}}, {kTagExifIFD, vlttLONG, {0}},
      {kTagGPSIFD, vlttLONG, {0}},
  };
  vltest::BuiltTIFF t = b.Build({page});
  std::vector<uint8_t>& bytes = t.Bytes;
  // Position of an entry's value field: a 2-byte count, then 12 bytes per entry, with the value in
  // the last 4. For entry 5 that is 2 + 60 + 8 = 70 bytes past the start of the directory.
  auto field = [&](int index) { return t.IFDPos[0] + 2 + 12 * size_t(index) + 8; };
  // Takes an offset and asks for the data pointer on each call, because appending may move the
  // buffer.
  auto put32 = [&](size_t at, uint32_t v) { VLStore32(bytes.data() + at, v, true); };
  // TIFF wants directories and out-of-line values to start on an even offset, so a zero byte is
  // added after odd lengths.
  auto align = [&] { if (bytes.size() & 1) bytes.push_back(0); };
  // Strip data.
  put32(field(5), uint32_t(bytes.size()));
  // 8 x 4 pixels of 8 bits make the 32 bytes that StripByteCounts states. Their offset was stored
  // just before, while the buffer still ended where they begin.
  for (int i = 0; i < 32; ++i) bytes.push_back(uint8_t(i * 8));
  // A directory of (tag, type, count, inline value or out-of-line data).
  auto appendDir = [&](const std::vector<std::tuple<uint16_t, uint16_t, uint32_t, std::vector<uint8_t>>>& entries) {
    align();
    const size_t at = bytes.size();
    // The whole directory is reserved before any long value is appended, so those values land
    // behind it. Three entries take 2 + 36 + 4 = 42 bytes, and the last 4 stay zero, meaning that
    // no directory follows.
    bytes.resize(at + 2 + entries.size() * 12 + 4, 0);
    VLStore16(bytes.data() + at, uint16_t(entries.size()), true);
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [tag, type, count, data] = entries[i];
      const size_t e = at + 2 + 12 * i;
      VLStore16(bytes.data() + e, tag, true);
      VLStore16(bytes.data() + e + 2, type, true);
      VLStore32(bytes.data() + e + 4, count, true);
      // What counts is the size in bytes, not the number of values. The text N with its zero takes
      // 2 bytes and sits in the entry itself; three rationals take 24 bytes and are replaced by an
      // offset.
      if (data.size() <= 4) {
        std::copy(data.begin(), data.end(), bytes.begin() + ptrdiff_t(e + 8));
      } else {
        align();
        const uint32_t pos = uint32_t(bytes.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        VLStore32(bytes.data() + e + 8, pos, true);
      }
    }
    // The caller needs this offset to store it in the parent entry, so nested directories are
    // built from the inside out.
    return uint32_t(at);
  };
  auto text = [](const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  auto rationals = [](std::vector<std::pair<uint32_t, uint32_t>> r) {
    std::vector<uint8_t> v(r.size() * 8);
    for (size_t i = 0; i < r.size(); ++i) {
      VLStore32(v.data() + i * 8, r[i].first, true);
      VLStore32(v.data() + i * 8 + 4, r[i].second, true);
    }
    return v;
  };
  // Built before the EXIF directory because its offset becomes a value there.
  const uint32_t interop = appendDir({{kTagInteropIndex, vlttASCII, 4, text("R98")}});
  std::vector<uint8_t> interopPtr(4);
  VLStore32(interopPtr.data(), interop, true);
  const uint32_t exif = appendDir({{kTagExposureTime, vlttRATIONAL, 1, rationals({{1, 250}})},
                                   {kTagDateTimeOriginal, vlttASCII, 20, text("2026:12:22 09:30:00")},
                                   {kTagInteropIFD, vlttLONG, 1, interopPtr}});
  // The three rationals are degrees, minutes and seconds: 52, 30 and 1550/100 = 15.5.
  const uint32_t gps = appendDir({{kGPSTagVersionID, vlttBYTE, 4, {2, 3, 0, 0}},
                                  {kGPSTagLatitudeRef, vlttASCII, 2, text("N")},
                                  {kGPSTagLatitude, vlttRATIONAL, 3, rationals({{52, 1}, {30, 1}, {1550, 100}})}});
  put32(field(9), exif);
  put32(field(10), gps);
  return bytes;
}

// EXIF and GPS hang off the page by file offset, and those offsets change when the file is written
// anew. The test edits the page, then lets libtiff follow the new pointers and read the values
// behind them.
TEST(TIFFHandler, ExifAndGpsDirectoriesSurviveAnEdit) {
  vltest::ScratchDir dir;
  const std::string in = dir.File("exif.tif"), out = dir.File("out.tif");
  const std::vector<uint8_t> page = PageWithExifAndGps();
  WriteAll(in, page);
  vltest::WriteFuzzSeed("tiff_handler_fuzzer", "exif-gps", page);
  TVLTIFFHandler h(in);
  ASSERT_EQ(h.GetPagesCount(), 1);
  h.InsertTIFFFile(in, 0);  // a second copy in front, then the first removed
  h.DeletePage(0);
  ASSERT_TRUE(h.SetValue(0, kTagSoftware, std::string("edited"), vlttASCII));
  WriteHandler(h, out);
  ExpectTiffinfoClean(out);

  LibTiffQuiet quiet;
  TIFF* t = TIFFOpen(out.c_str(), "r");
  ASSERT_NE(t, nullptr);
  // Both offsets are fetched before either directory is read: TIFFReadEXIFDirectory makes the EXIF
  // directory the current one, and the GPS pointer could no longer be asked for there.
  toff_t exifOff = 0, gpsOff = 0;
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOff));
  ASSERT_TRUE(TIFFGetField(t, TIFFTAG_GPSIFD, &gpsOff));
  ASSERT_TRUE(TIFFReadEXIFDirectory(t, exifOff));
  float exposure = 0;
  char* when = nullptr;
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_EXPOSURETIME, &exposure));
  EXPECT_FLOAT_EQ(exposure, 1.0f / 250);
  EXPECT_TRUE(TIFFGetField(t, EXIFTAG_DATETIMEORIGINAL, &when));
  EXPECT_STREQ(when, "2026:12:22 09:30:00");
  ASSERT_TRUE(TIFFReadGPSDirectory(t, gpsOff));
  char* ref = nullptr;
  EXPECT_TRUE(TIFFGetField(t, GPSTAG_LATITUDEREF, &ref));
  EXPECT_STREQ(ref, "N");
  TIFFClose(t);

  // The interoperability directory inside EXIF came along too.
  TVLTIFFHandler back(out);
  const std::vector<uint8_t> bytes = ReadAll(out);
  EXPECT_NE(std::search(bytes.begin(), bytes.end(), std::begin("R98"), std::end("R98")), bytes.end());
  const int exifTag = back.FindTag(0, kTagExifIFD);
  ASSERT_GE(exifTag, 0);
  const std::string saved = dir.File("exif.bin");
  ASSERT_TRUE(back.SaveTagToFile(0, exifTag, saved));
  // Saving the tag gives the directory it points to and not the 4-byte pointer, so the file starts
  // with the 16-bit entry count.
  EXPECT_EQ(VLLoad16(ReadAll(saved).data(), true), 3);  // the EXIF directory's three entries
}

// Each case breaks one rule of the format and must be refused with a message naming that rule, so
// a refusal for some other reason fails. The second half covers damage that is tolerated and input
// that is not a TIFF.
TEST(TIFFHandler, HostileStructuresAreRefusedWithAReason) {
  vltest::TIFFBuilder b(true, false);
  // A small page whose single strip can be placed anywhere. Strip offset and byte count are
  // entries 4 and 5, which a case below replaces by index.
  auto page = [](uint32_t stripOffset, uint32_t stripCount) {
    return std::vector<FakeEntry>{{kTagImageWidth, vlttSHORT, {8}},
                                  {kTagImageLength, vlttSHORT, {4}},
                                  {kTagBitsPerSample, vlttSHORT, {8}},
                                  {kTagPhotometric, vlttSHORT, {1}},
                                  {kTagStripOffsets, vlttLONG, {stripOffset}},
                                  {kTagStripByteCounts, vlttLONG, {stripCount}}};
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;  // part of the message
  };
  std::vector<Case> cases;
  {
    vltest::BuiltTIFF t = b.Build({page(8, 16), page(8, 16)});
    // The link of the second directory leads back to the first, so a reader that just follows
    // links would never finish.
    b.PatchLink(t.Bytes, t.LinkPos[1], t.IFDPos[0]);
    cases.push_back({"chain loops", t.Bytes, "loops"});
  }
  // The strip would run from byte 8 to 100008, far beyond the end of this tiny file.
  cases.push_back({"strip past the end", b.Build({page(8, 100000)}).Bytes, "outside the file"});
  {
    auto p = page(8, 16);
    // Offset 4 lies within the 8-byte TIFF header, where no directory can start.
    p.push_back({kTagExifIFD, vlttLONG, {4}});
    cases.push_back({"sub-directory into the header", b.Build({p}).Bytes, "header"});
  }
  {
    // Ten thousand strips over the same bytes would multiply the file in memory.
    auto p = page(8, 16);
    // Each strip claims the same 60000 bytes from offset 8 on. Copied one by one, 10000 of them
    // would need 600 million bytes of memory.
    p[4] = {kTagStripOffsets, vlttLONG, std::vector<uint64_t>(10000, 8)};
    p[5] = {kTagStripByteCounts, vlttLONG, std::vector<uint64_t>(10000, 60000)};
    vltest::BuiltTIFF t = b.Build({p});
    // The padding makes the file long enough for bytes 8 to 60008 to exist. Otherwise the case
    // would already be refused as lying outside the file and never reach the overlap check.
    t.Bytes.resize(t.Bytes.size() + 70000, 0);
    cases.push_back({"overlapping blocks", t.Bytes, "overlap"});
  }
  {
    auto p = page(8, 16);
    // Added behind the six entries of the page, so it has index 6, which the patch below uses to
    // find its value field.
    p.push_back({kTagExifIFD, vlttLONG, {0}});
    vltest::BuiltTIFF t = b.Build({p});
    // The EXIF pointer points back at the page's own directory.
    VLStore32(t.Bytes.data() + t.IFDPos[0] + 2 + 12 * 6 + 8, uint32_t(t.IFDPos[0]), true);
    cases.push_back({"sub-directory loop", t.Bytes, "already read"});
  }
  {
    // A BigTIFF header: version 43 instead of 42, an offset size of 8, and a 64-bit first
    // directory offset of 16, right behind the header.
    std::vector<uint8_t> big = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    cases.push_back({"BigTIFF", big, "BigTIFF unsupported by TVLTIFFHandler"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vltest::WriteFuzzSeed("tiff_handler_fuzzer", c.name, c.bytes);
    TVLTIFFHandler h;
    // The handler starts with one page of its own, so the count checked after the refusal tells an
    // untouched handler from one that was emptied or partly filled.
    ASSERT_TRUE(h.InsertPage(0) == 0);
    TVLMemoryStream s(c.bytes.data(), c.bytes.size());
    try {
      h.InsertTIFFStream(s, 0);
      FAIL() << "accepted";
    } catch (const EVLException& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    EXPECT_EQ(h.GetPagesCount(), 1);  // the handler is as it was
  }
  // Not a TIFF at all is no exception, just false.
  const std::vector<uint8_t> junk = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0};
  TVLMemoryStream s(junk.data(), junk.size());
  TVLTIFFHandler h;
  EXPECT_FALSE(h.ReadStream(s));
  // A directory cut short keeps the entries before the cut.
  vltest::BuiltTIFF t = b.Build({page(8, 16)});
  // The count field still promises six entries but only three are left, and the link to the next
  // directory is gone as well.
  t.Bytes.resize(t.IFDPos[0] + 2 + 12 * 3);
  TVLMemoryStream cut(t.Bytes.data(), t.Bytes.size());
  ASSERT_TRUE(h.ReadStream(cut));
  ASSERT_EQ(h.GetPagesCount(), 1);
  EXPECT_EQ(h.GetTagsCount(0), 3);
  // A compression of an odd type (here a double held out of line) is just a tag.
  auto odd = page(8, 16);
  // These bits are the double 6.0. Eight bytes don't fit the 4-byte value field, so the builder
  // has to store an offset, and a reader that took the field for a compression number would be
  // wrong.
  odd.push_back({kTagCompression, vlttDOUBLE, {0x4018000000000000ull}});
  const std::vector<uint8_t> oddBytes = b.Build({odd}).Bytes;
  vltest::WriteFuzzSeed("tiff_handler_fuzzer", "double-compression", oddBytes);
  TVLMemoryStream os(oddBytes.data(), oddBytes.size());
  ASSERT_TRUE(h.ReadStream(os));
  EXPECT_EQ(h.GetFloat(0, h.FindTag(0, kTagCompression)), 6.0);
}

TEST(TIFFHandler, PagesFromImagesAndBack) {
  auto bmp = TestPage(vl24RGB, 33, 21);
  TIOParams params;
  params.TIFF_Compression = ioTIFF_LZW;
  TVLTIFFHandler h;
  h.InsertPageAsImage(*bmp, params, 0);
  // The second insertion at 0 pushes the first page to index 1, and that is the one read back
  // below.
  h.InsertPageAsImage(*bmp, params, 0);
  EXPECT_EQ(h.GetPagesCount(), 2);
  TVLBitmap back;
  h.GetPageBitmap(back, 1);
  ASSERT_EQ(back.Width(), 33);
  ASSERT_EQ(back.Height(), 21);
  // LZW loses nothing, so the rows must match exactly. Only the 33 * 3 = 99 pixel bytes are
  // compared, leaving out any padding at the end of a row.
  for (int y = 0; y < 21; ++y) EXPECT_EQ(0, std::memcmp(back.GetScanline(y), bmp->GetScanline(y), 33 * 3)) << y;
  TVLMemoryStream junk;
  junk.WriteBuffer("not a picture", 13);
  // Writing leaves the position at the end, so without this the insertion would see no data at
  // all.
  junk.SetPosition(0);
  EXPECT_THROW(h.InsertPageAsStream(junk, 0), EVLException);
  EXPECT_EQ(h.GetPagesCount(), 2);
}

// ---------------------------------------------------------------- vltiff pages and tag

int Vltiff(const std::string& args, std::string* out = nullptr) { return RunTool("'" + kTool + "' " + args, out); }

// Runs the program itself: first the edits that must succeed, then arguments that must leave the
// output file alone, and last an edit whose input and output are the same file.
TEST(VltiffPages, EditsKeepPageDataAndRefuseBadArguments) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif"), other = dir.File("other.tif"), out = dir.File("out.tif");
  WriteFixture(in, kThreePages);
  WriteFixture(other, {{80, COMPRESSION_PACKBITS}, {90, COMPRESSION_NONE}});
  const auto a = RawPages(in), o = RawPages(other);
  struct Case {
    std::string args;
    // Points into the page lists a and o, which therefore must stay unchanged while the cases are
    // in use.
    std::vector<const RawPage*> expect;
  };
  // Numbers within one option mean the pages before that option ran: --delete 0 2 leaves page 1.
  // Separate options run from left to right: deleting 1 leaves 0,2, and swapping those gives 2,0.
  // Inserting at 3 appends to a three-page file, and a suffix such as :1 takes just that page of
  // the other file.
  const std::vector<Case> cases = {
      {"--delete 0 2", {&a[1]}},
      {"--move 0 2", {&a[1], &a[2], &a[0]}},
      {"--swap 0 1", {&a[1], &a[0], &a[2]}},
      {"--extract 2 0", {&a[2], &a[0]}},
      {"--insert 1 '" + other + "'", {&a[0], &o[0], &o[1], &a[1], &a[2]}},
      {"--insert 3 '" + other + ":1'", {&a[0], &a[1], &a[2], &o[1]}},
      {"--delete 1 --swap 0 1", {&a[2], &a[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string text;
    ASSERT_EQ(Vltiff("pages '" + in + "' '" + out + "' " + c.args, &text), 0) << text;
    const auto got = RawPages(out);
    ASSERT_EQ(got.size(), c.expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].w, c.expect[i]->w) << "page " << i;
      EXPECT_EQ(got[i].blocks, c.expect[i]->blocks) << "page " << i;
    }
    ExpectTiffinfoClean(out);
  }
  // Failures write nothing: OUT keeps the last good result.
  const std::vector<uint8_t> before = ReadAll(out);
  // The file has pages 0 to 2, so 3 is no page to delete, while for an insertion 3 is still
  // allowed and 4 is the first bad position. Deleting all three pages is refused as well, since
  // nothing would remain.
  for (const std::string& bad : std::vector<std::string>{"--delete 3", "--move 0 7", "--swap 1", "--extract x", "--insert 4 '" + other + "'",
                                "--insert 0 '" + other + ":5'", "--delete 0 1 2", "--rotate 1"}) {
    SCOPED_TRACE(bad);
    std::string text;
    EXPECT_EQ(Vltiff("pages '" + in + "' '" + out + "' " + bad, &text), 1);
    // rfind with position 0 matches only at the very start, so this is a test for the prefix.
    EXPECT_EQ(text.rfind("vltiff: ", 0), 0u) << text;
    EXPECT_EQ(ReadAll(out), before);
  }
  std::string text;
  EXPECT_EQ(Vltiff("pages '" + dir.File("none.tif") + "' '" + out + "' --delete 0", &text), 1);
  EXPECT_NE(text.find("cannot open"), std::string::npos) << text;
  // Editing a file in place replaces it whole, and leaves no temporary file.
  ASSERT_EQ(Vltiff("pages '" + in + "' '" + in + "' --delete 1"), 0);
  EXPECT_EQ(RawPages(in).size(), 2u);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.is_regular_file();
  // The input, the other file and the output; a leftover temporary file would make it four.
  EXPECT_EQ(files, 3);
}

TEST(VltiffPages, TagSetAndDelete) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif"), out = dir.File("out.tif");
  WriteFixture(in, kThreePages);
  std::string text;
  // Tags can be given by name or number; 282 is XResolution. Without --page the edit applies to
  // every page, which the loop below checks page by page.
  ASSERT_EQ(Vltiff("tag '" + in + "' '" + out + "' --set Artist 1984 --set 282 150.5 --delete Software", &text), 0)
      << text;
  ExpectTiffinfoClean(out);
  {
    LibTiffQuiet quiet;
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    int pages = 0;
    do {
      char* artist = nullptr;
      char* software = nullptr;
      float xres = 0;
      EXPECT_TRUE(TIFFGetField(t, TIFFTAG_ARTIST, &artist));
      EXPECT_STREQ(artist, "1984");
      EXPECT_TRUE(TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres));
      EXPECT_FLOAT_EQ(xres, 150.5f);
      EXPECT_FALSE(TIFFGetField(t, TIFFTAG_SOFTWARE, &software));
      ++pages;
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    EXPECT_EQ(pages, 3);
  }
  EXPECT_EQ(RawPages(out)[1].blocks, RawPages(in)[1].blocks);
  // Starts again from the untouched input, so the output holds this edit only. Tag 270 is
  // ImageDescription, expected on page 1 and absent from page 0.
  ASSERT_EQ(Vltiff("tag '" + in + "' '" + out + "' --page 1 --set ImageDescription 'second page'"), 0);
  {
    TVLTIFFHandler h(out);
    EXPECT_EQ(h.FindTag(0, 270), -1);
    EXPECT_EQ(h.GetString(1, h.FindTag(1, 270)), "second page");
  }
  const std::vector<uint8_t> before = ReadAll(out);
  // Deleting Artist fails because the fixture never had that tag. The others are a word or a
  // negative number for a numeric tag, an unknown name, the protected strip offsets and a page
  // past the last.
  for (const std::string& bad : std::vector<std::string>{"--set ImageWidth wide", "--set 258 -1", "--set NoSuchTag 1", "--delete Artist",
                                "--delete StripOffsets", "--set StripOffsets 8", "--page 3 --set Artist x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Vltiff("tag '" + in + "' '" + out + "' " + bad, &text), 1) << text;
    EXPECT_EQ(ReadAll(out), before);
  }
}

// TAG as a name (any case, the shown names with their spaces) or a number;
// the value of a text tag stays text even when it looks like a number.
TEST(VltiffPages, TagNamesAndNumbers) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  const std::string in = dir.File("in.tif"), out = dir.File("out.tif");
  WriteFixture(in, {{40, COMPRESSION_NONE}});
  struct Case {
    std::string tag, value;
    int code;  // -1: refused with `error`
    int type;
    const char* error;
  };
  // For tags that aren't text the value picks the type: 7 fits a SHORT, 70000 exceeds 65535 and
  // becomes a LONG, and 1.5 a RATIONAL. Tag numbers are decimal even with a leading zero, and run
  // from 1 to 65535. -1 isn't read as a number at all but looked up as a name.
  const std::vector<Case> cases = {
      {"Artist", "1984", 315, vlttASCII, nullptr},
      {"aRTIST", "1984", 315, vlttASCII, nullptr},
      {"0315", "1984", 315, vlttASCII, nullptr},
      {"manufacturer", "77", 271, vlttASCII, nullptr},
      {"Copyright", "2026", 33432, vlttASCII, nullptr},
      {"targetprinter", "5", 337, vlttASCII, nullptr},
      {"'ICC Color Profile'", "7", 34675, vlttSHORT, nullptr},
      {"'wang imaging annot.'", "70000", 32932, vlttLONG, nullptr},
      {"'EP STANDARD'", "1.5", 37398, vlttRATIONAL, nullptr},
      {"65535", "3", 65535, vlttSHORT, nullptr},
      {"0", "3", -1, 0, "bad tag number 0"},
      {"65536", "3", -1, 0, "bad tag number 65536"},
      {"-1", "3", -1, 0, "unknown tag -1"},
      {"Make", "x", -1, 0, "unknown tag Make"},
      {"ImageLength", "3", -1, 0, "unknown tag ImageLength"},
      {"Unknown", "3", -1, 0, "unknown tag Unknown"},
      {"''", "3", -1, 0, "unknown tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    // Clears the result of the previous case, so that a file found after a refusal can only have
    // been written by this run.
    std::filesystem::remove(out);
    std::string text;
    // Tags go into the shell command as they are, which is why names with spaces carry their own
    // quotes in the table.
    const int rc = Vltiff("tag '" + in + "' '" + out + "' --set " + c.tag + " " + c.value, &text);
    if (c.code < 0) {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(rc, 0) << text;
    ExpectTiffinfoClean(out);
    TVLTIFFHandler h(out);
    const int idx = h.FindTag(0, c.code);
    ASSERT_GE(idx, 0);
    EXPECT_EQ(h.GetTagType(0, idx), c.type);
    if (c.type == vlttASCII) {
      EXPECT_EQ(h.GetString(0, idx), c.value);
    }
  }
}

}  // namespace
