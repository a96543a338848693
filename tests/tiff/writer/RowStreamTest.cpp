// Pages copied from the reader's strips to the writer's without a bitmap
// (TIFFOpenPageRows, TIFFSavePageRows) write exactly the bytes the bitmap
// path writes (TTIFFFileReader::ReadPage, TIFFSavePage), for every page the
// rows are offered for; every other page is refused, to go the bitmap way.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/tiff/reader/TiffTestUtil.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFRowSource.h"
#include "tiff/TIFFWriter.h"

using namespace tifftest;

namespace {

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Output {
  std::vector<uint8_t> bytes;
  TIOParams record;  // as the writer left it
  bool ok = false;
};

// The page through a bitmap, as a load and save do it.
Output ViaBitmap(TVLStream& in, bool native, TIOTIFFCompression c) {
  Output o;
  in.Seek(0, soBeginning);
  TTIFFFileReader reader(in);
  TIOParams r;
  r.NativePixelFormat = native;
  TVLBitmap bmp;
  bool aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  const TTIFFPageReport report = reader.ReadPage(0, &bmp, r, progress);
  if (aborted || !report.Reason.empty()) return o;
  r.TIFF_Compression = c;
  TVLMemoryStream out;
  o.ok = TIFFSavePage(out, false, &bmp, progress, r) == 1 && !aborted;
  o.bytes.assign(out.Memory(), out.Memory() + out.Size());
  o.record = r;
  return o;
}

// The page through the reader's rows; offered false when the reader or the
// writer does not take them.
Output ViaRows(TVLStream& in, bool native, TIOTIFFCompression c, bool& offered) {
  Output o;
  offered = false;
  in.Seek(0, soBeginning);
  TTIFFFileReader reader(in);
  TIOParams r;
  r.NativePixelFormat = native;
  std::unique_ptr<TTIFFRowSource> rows = TIFFOpenPageRows(reader, in, 0, r);
  if (!rows) return o;
  r.TIFF_Compression = c;
  if (!TIFFSavesRowsAsGiven(rows->PixelFormat(), r)) return o;
  offered = true;
  bool aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  TVLMemoryStream out;
  o.ok = TIFFSavePageRows(out, false, *rows, progress, r) == 1 && !aborted && !rows->Failed();
  o.bytes.assign(out.Memory(), out.Memory() + out.Size());
  o.record = r;
  return o;
}

Layout Page(const std::string& name, uint16_t spp, uint16_t photometric, uint16_t compression, uint16_t predictor = 0,
            uint32_t rowsPerStrip = 5) {
  Layout l;
  l.name = name;
  l.spp = spp;
  l.photometric = photometric;
  l.compression = compression;
  l.predictor = predictor;
  l.rowsPerStrip = rowsPerStrip;
  return l;
}

// Where strip i of the file's first page starts, and its byte count.
std::pair<uint64_t, uint64_t> StripAt(const std::string& path, size_t i) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return {0, 0};
  const uint64_t* offsets = nullptr;
  const uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  const std::pair<uint64_t, uint64_t> at = offsets && counts ? std::pair<uint64_t, uint64_t>(offsets[i], counts[i]) : std::pair<uint64_t, uint64_t>();
  TIFFClose(t);
  return at;
}

// Why the bitmap load of the first page says it is damaged or refused.
std::string BitmapLoadReason(TVLStream& in) {
  in.Seek(0, soBeginning);
  TTIFFFileReader reader(in);
  TIOParams r;
  TVLBitmap bmp;
  bool aborted = false;
  TProgressRec progress;
  progress.Aborting = &aborted;
  return reader.ReadPage(0, &bmp, r, progress).Reason;
}

class RowStreamTest : public ::testing::Test {
 protected:
  vltest::ScratchDir fDir;
};

// Pages of 37 x 23 pixels in strips of 5 rows (the last one short) unless named.
TEST_F(RowStreamTest, RowsWriteWhatTheBitmapWrites) {
  struct Case {
    Layout page;
    bool native;   // the document's load of grey pages
    bool streams;  // the reader offers rows
  };
  std::vector<Case> cases = {
      {Page("rgb", 3, PHOTOMETRIC_RGB, COMPRESSION_NONE), false, true},
      {Page("rgb one strip", 3, PHOTOMETRIC_RGB, COMPRESSION_NONE, 0, 23), false, true},
      {Page("rgb lzw", 3, PHOTOMETRIC_RGB, COMPRESSION_LZW), false, true},
      {Page("rgb lzw predictor", 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2), false, true},
      {Page("rgb packbits", 3, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS), false, true},
      {Page("rgb deflate predictor", 3, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, 2), false, true},
      {Page("rgb jpeg", 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, 16), false, true},
      {Page("rgb jpeg one strip", 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, 23), false, true},
      {Page("rgb jpeg as rgb", 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 0, 8), false, true},
      {Page("grey", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE), true, true},
      {Page("grey lzw predictor", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, 2), true, true},
      {Page("grey deflate", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_ADOBE_DEFLATE), true, true},
      {Page("grey jpeg", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 0, 8), true, true},
      {Page("bilevel g4", 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4), false, true},
      {Page("bilevel g4 black is zero", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4), false, true},
      {Page("bilevel g3", 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3), false, true},
      {Page("bilevel", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE), false, true},
      {Page("bilevel lzw white is zero", 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW), false, true},
      {Page("bilevel packbits", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS), false, true},
      // Pages whose bitmap differs from their rows: they take the bitmap.
      {Page("grey loaded as colour", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE), false, false},
      {Page("white-is-zero grey", 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_LZW), true, false},
      {Page("rgba", 4, PHOTOMETRIC_RGB, COMPRESSION_LZW), false, false},
  };
  Layout planar = Page("rgb planar lzw", 3, PHOTOMETRIC_RGB, COMPRESSION_LZW);
  planar.planar = PLANARCONFIG_SEPARATE;
  cases.push_back({planar, false, true});
  Layout odd = Page("rgb 1 pixel wide", 3, PHOTOMETRIC_RGB, COMPRESSION_LZW, 2, 3);
  odd.w = 1;
  cases.push_back({odd, false, true});
  // JPEG strips taller than the band libjpeg fills at a time (and not a multiple of it).
  for (Layout tall : {Page("rgb jpeg tall one strip", 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, 101),
                      Page("rgb jpeg 48-row strips", 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, 48),
                      Page("rgb jpeg as rgb tall one strip", 3, PHOTOMETRIC_RGB, COMPRESSION_JPEG, 0, 101),
                      Page("grey jpeg tall one strip", 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG, 0, 101)}) {
    tall.h = 101;
    cases.push_back({tall, tall.spp == 1, true});
  }
  Layout tiled = Page("rgb tiled", 3, PHOTOMETRIC_RGB, COMPRESSION_NONE);
  tiled.tileW = tiled.tileH = 16;
  cases.push_back({tiled, false, false});
  // Its orientation is a tag the record carries (the load turns no page by default).
  Layout turned = Page("rgb turned", 3, PHOTOMETRIC_RGB, COMPRESSION_NONE);
  turned.orientation = ORIENTATION_BOTRIGHT;
  cases.push_back({turned, false, true});
  for (Case& c : cases)
    if (c.page.name.rfind("bilevel", 0) == 0) c.page.bps = 1;

  const TIOTIFFCompression outputs[] = {ioTIFF_UNCOMPRESSED, ioTIFF_LZW,  ioTIFF_PACKBITS,
                                        ioTIFF_ZIP,          ioTIFF_JPEG, ioTIFF_G4FAX};
  int streamed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page.name);
    const std::string path = fDir.File("in.tif");
    ASSERT_TRUE(WriteWithLibTiff(path, c.page));
    const std::vector<uint8_t> file = FileBytes(path);
    // From memory (strips read in place) and from a file (through the read buffer).
    TVLMemoryStream memory(file.data(), file.size());
    auto disk = TVLFileStream::Open(path, vlfmRead);
    ASSERT_TRUE(disk);
    for (TVLStream* in : {static_cast<TVLStream*>(&memory), static_cast<TVLStream*>(disk.get())}) {
      for (const TIOTIFFCompression comp : outputs) {
        SCOPED_TRACE("output compression " + std::to_string(static_cast<int>(comp)) +
                     (in == &memory ? " from memory" : " from a file"));
        bool offered = false;
        const Output rows = ViaRows(*in, c.native, comp, offered);
        if (!c.streams) {
          EXPECT_FALSE(offered);
          continue;
        }
        if (!offered) continue;  // the writer changes these rows (a fax coding of colour)
        ++streamed;
        const Output bitmap = ViaBitmap(*in, c.native, comp);
        ASSERT_TRUE(bitmap.ok);
        ASSERT_TRUE(rows.ok);
        EXPECT_TRUE(rows.bytes == bitmap.bytes);
        EXPECT_EQ(rows.record.BitsPerSample, bitmap.record.BitsPerSample);
        EXPECT_EQ(rows.record.SamplesPerPixel, bitmap.record.SamplesPerPixel);
        EXPECT_EQ(rows.record.TIFF_PhotometInterpret, bitmap.record.TIFF_PhotometInterpret);
        EXPECT_EQ(rows.record.TIFF_Compression, bitmap.record.TIFF_Compression);
      }
    }
  }
  // Every streaming page to every compression that keeps its rows.
  EXPECT_GE(streamed, 2 * 26 * 5);
}

// A strip that breaks off gives no more rows: the writer stops with the page
// unlinked, and the bitmap path then reads the page and says why.
TEST_F(RowStreamTest, ADamagedStripEndsTheRows) {
  const std::string path = fDir.File("damaged.tif");
  ASSERT_TRUE(WriteWithLibTiff(path, Page("rgb lzw", 3, PHOTOMETRIC_RGB, COMPRESSION_LZW)));
  std::vector<uint8_t> file = FileBytes(path);
  // Strip 3 of 5 becomes codes past the table.
  const uint64_t at = StripAt(path, 2).first;
  ASSERT_GT(at, 0u);
  for (size_t i = 2; i < 8; ++i) file[at + i] = 0xFF;
  TVLMemoryStream in(file.data(), file.size());
  bool offered = false;
  const Output rows = ViaRows(in, false, ioTIFF_UNCOMPRESSED, offered);
  ASSERT_TRUE(offered);
  EXPECT_FALSE(rows.ok);
  const std::string reason = BitmapLoadReason(in);
  EXPECT_NE(reason.find("strip 3"), std::string::npos) << reason;
}

// A one-strip JPEG page comes a band at a time: damage in its lower half
// ends the rows after some were given, and the bitmap path says why.
TEST_F(RowStreamTest, DamageInAOneStripJpegPageEndsTheRowsPartWay) {
  const std::string path = fDir.File("jpeg.tif");
  Layout l = Page("rgb jpeg one strip", 3, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG, 0, 200);
  l.w = 64, l.h = 200;
  ASSERT_TRUE(WriteWithLibTiff(path, l));
  std::vector<uint8_t> file = FileBytes(path);
  const auto [at, n] = StripAt(path, 0);
  ASSERT_GT(n, 0u);
  // The coded data of the last fifth becomes a marker the scan cannot hold.
  for (uint64_t i = n * 4 / 5; i < n * 4 / 5 + 8; ++i) file[at + i] = i % 2 ? 0xD8 : 0xFF;
  TVLMemoryStream in(file.data(), file.size());
  TTIFFFileReader reader(in);
  TIOParams r;
  std::unique_ptr<TTIFFRowSource> rows = TIFFOpenPageRows(reader, in, 0, r);
  ASSERT_TRUE(rows);
  int given = 0;
  while (given < rows->Height() && !rows->Row(given).empty()) ++given;
  EXPECT_TRUE(rows->Failed());
  EXPECT_GT(given, 0);
  EXPECT_LT(given, rows->Height());
  const std::string reason = BitmapLoadReason(in);
  EXPECT_NE(reason.find("JPEG data"), std::string::npos) << reason;
}

}  // namespace
