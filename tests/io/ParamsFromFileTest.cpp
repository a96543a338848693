// Page records without pixels: ParamsFromFile, ParamsFromStream and
// TIOMultiParams::Read, with a counting stream showing that no strip bytes
// are read.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <system_error>
#include <utility>

#include "imaging/IOMultiParams.h"
#include "imaging/Stream.h"
#include "tests/io/IOTestUtil.h"

namespace {

// Builds small TIFFs with libtiff and checks the page records read back from them, by path, by
// stream, by buffer and through a stand-alone list. WritePages turns Page descriptions into a
// file. StripRanges then asks libtiff where the pixel data lies, and TCountingStream logs the
// ranges actually read, so the two can be compared for overlap. The last test covers refused
// formats, junk, a missing file and a broken directory chain.
struct Page {
  int w, h;
  uint16_t bits, samples, compression;
  float dpi;
};

// Pages of grey or RGB samples (pattern content) written by libtiff.
void WritePages(const std::string& path, const std::vector<Page>& pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (const Page& p : pages) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, p.compression);
    // Tall pages get several strips: 2000 rows make 32 of them, 1000 rows make 16. Pages under 64
    // rows have a single one.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, p.dpi);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, p.dpi);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    // The scanline size follows from the width, samples and bits set above, so it can only be
    // asked for after them: 40 RGB pixels of 8 bits give 120 bytes, 64 grey ones of 16 bits give
    // 128.
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
    for (int y = 0; y < p.h; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 3 + y);
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    // Ends the current page; the fields set in the next round belong to a new directory.
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

// Byte ranges [offset, offset + count) of every strip of every page, by libtiff.
std::vector<std::pair<uint64_t, uint64_t>> StripRanges(const std::string& path) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that cannot be opened gives an empty list, so callers must check for that before
  // relying on a comparison with it.
  if (t == nullptr) return out;
  do {
    uint64_t *offsets = nullptr, *counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    // The arrays belong to libtiff and last only until another directory is read, so the ranges
    // are copied out as plain numbers here.
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) out.emplace_back(offsets[s], offsets[s] + counts[s]);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return out;
}

// Passes everything to a file stream and remembers each range read.
class TCountingStream final : public TVLStream {
 public:
  explicit TCountingStream(std::unique_ptr<TVLFileStream> s) : fS(std::move(s)) {}
  size_t Read(void* buffer, size_t count) override {
    // The position has to be taken before the read moves it. The range ends at the count returned,
    // not the count asked for, so a short read near the end of the file is logged at its true
    // length.
    const int64_t at = fS->Position();
    const size_t n = fS->Read(buffer, count);
    fReads.emplace_back(static_cast<uint64_t>(at), static_cast<uint64_t>(at) + n);
    fBytes += n;
    return n;
  }
  // Writing and resizing are refused, so code that only describes pages cannot change the file
  // through this stream.
  size_t Write(const void*, size_t) override { return 0; }
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override { return fS->Seek(offset, origin); }
  int64_t Position() const override { return fS->Position(); }
  int64_t Size() const override { return fS->Size(); }
  bool SetSize(int64_t) override { return false; }
  uint64_t fBytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> fReads;

 private:
  std::unique_ptr<TVLFileStream> fS;
};

class ParamsFromFileTest : public iotest::ScratchTemp {};

TEST_F(ParamsFromFileTest, EveryPageGivesItsRecordAndNoFrameIsMade) {
  const std::string path = File("three.tif");
  WritePages(path, {{40, 30, 8, 3, COMPRESSION_LZW, 150}, {17, 5, 8, 1, COMPRESSION_NONE, 300},
                    {64, 8, 16, 1, COMPRESSION_ADOBE_DEFLATE, 600}});
  TVelloroMIO mio;
  std::vector<int> progress;
  mio.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  ASSERT_TRUE(mio.ParamsFromFile(path, ioTIFF)) << mio.LastError();
  EXPECT_FALSE(mio.Aborting());
  // The records come without any frame being added to the document.
  EXPECT_EQ(mio.VLMBitmap()->Count(), 0);
  ASSERT_EQ(mio.ParamsCount(), 3);
  struct Want {
    int w, h, dpi, bits, spp;
    TIOTIFFCompression c;
  } want[] = {{40, 30, 150, 8, 3, ioTIFF_LZW}, {17, 5, 300, 8, 1, ioTIFF_UNCOMPRESSED}, {64, 8, 600, 16, 1, ioTIFF_DEFLATE}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TIOParams& r = *mio.ParamsList()->Params(i);
    EXPECT_EQ(r.Width(), want[i].w);
    EXPECT_EQ(r.Height(), want[i].h);
    EXPECT_EQ(r.DpiX(), want[i].dpi);
    EXPECT_EQ(r.BitsPerSample, want[i].bits);
    EXPECT_EQ(r.SamplesPerPixel, want[i].spp);
    EXPECT_EQ(r.TIFF_Compression, want[i].c);
    EXPECT_EQ(r.ImageIndex(), i);
    EXPECT_EQ(r.FileType, ioTIFF);
    EXPECT_EQ(r.Filename, path);
  }
  // One call before the first page and one after each: 1 of 3 is 33, and 2 of 3 is 66.7, rounded
  // to 67.
  EXPECT_EQ(progress, (std::vector<int>{0, 33, 67, 100}));

  // The list of a container's own: same records.
  TIOMultiParams list;
  ASSERT_TRUE(list.Read(path));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Params(2)->TIFF_Compression, ioTIFF_DEFLATE);
  EXPECT_EQ(list.Params(1)->Width(), 17);
}

TEST_F(ParamsFromFileTest, ALargePageIsDescribedWithoutReadingItsStrips) {
  const std::string path = File("large.tif");
  // 2500 x 2000 x 3 bytes is 15 MB and 3000 x 1000 is 3 MB. Even the shortest strips, 16 rows of
  // the first page and 40 of the second, hold 120000 bytes, so reading one whole strip already
  // breaks the 64 KB bound below.
  WritePages(path, {{2500, 2000, 8, 3, COMPRESSION_NONE, 300}, {3000, 1000, 8, 1, COMPRESSION_NONE, 200}});
  const auto strips = StripRanges(path);
  // Without this check an empty list would let the overlap loop pass without comparing anything.
  ASSERT_FALSE(strips.empty());
  TCountingStream s(TVLFileStream::Open(path, vlfmRead));
  TVelloroMIO mio;
  ASSERT_TRUE(mio.ParamsFromStream(s));
  ASSERT_EQ(mio.ParamsCount(), 2);
  EXPECT_EQ(mio.ParamsList()->Params(0)->Width(), 2500);
  EXPECT_EQ(mio.ParamsList()->Params(1)->Height(), 1000);
  // Directories and their arrays only: a few kilobytes of an 18 MB file.
  EXPECT_LT(s.fBytes, 64u * 1024);
  // Two half-open ranges overlap when each starts before the other ends; a read that stops exactly
  // where a strip begins is allowed. This catches small reads of strip data that the byte total
  // would miss.
  for (const auto& [a, b] : s.fReads)
    for (const auto& [sa, sb] : strips) ASSERT_FALSE(a < sb && sa < b) << "read " << a << ".." << b << " is strip data";
}

TEST_F(ParamsFromFileTest, FormatChoiceAndFailures) {
  const std::string tif = File("two.tif");
  WritePages(tif, {{10, 10, 8, 1, COMPRESSION_NONE, 100}, {11, 11, 8, 1, COMPRESSION_NONE, 100}});
  // A TIFF under a JPEG name: the name refuses it, the content accepts it.
  const std::string jpg = File("two.jpg");
  iotest::WriteBytes(jpg, iotest::ReadBytes(tif));
  {
    TVelloroMIO mio;
    EXPECT_FALSE(mio.ParamsFromFile(jpg, true));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_EQ(mio.ParamsCount(), 0);
    // The same object is used again after the refusal, so a failed call must not spoil the next
    // one.
    EXPECT_TRUE(mio.ParamsFromFile(jpg, false)) << mio.LastError();
    EXPECT_EQ(mio.ParamsCount(), 2);
  }
  {
    // Not a TIFF at all.
    const std::vector<uint8_t> junk(100, 'x');
    TVelloroMIO mio;
    EXPECT_FALSE(mio.ParamsFromBuffer(junk.data(), junk.size()));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(mio.LastError().empty());
    // Naming the format does not get round the check of the content.
    EXPECT_FALSE(mio.ParamsFromBuffer(junk.data(), junk.size(), ioTIFF));
  }
  {
    TVelloroMIO mio;
    // A file that cannot be opened throws, whereas unsuitable content returns false and sets
    // Aborting.
    EXPECT_THROW(mio.ParamsFromFile(File("missing.tif"), ioTIFF), std::system_error);
  }
  {
    // The second directory lies past the end: the first record stays.
    std::vector<uint8_t> bytes = iotest::ReadBytes(tif);
    uint32_t first;
    // Bytes 4 to 7 of the header hold the offset of the first directory. Plain copies suffice
    // because libtiff wrote the file in this machine's byte order.
    std::memcpy(&first, bytes.data() + 4, 4);
    uint16_t entries;
    std::memcpy(&entries, bytes.data() + first, 2);
    const uint32_t bad = static_cast<uint32_t>(bytes.size()) + 1000;
    // A directory is a 2-byte entry count, 12 bytes per entry, then the 4-byte offset of the next
    // directory. With 13 entries, for example, that offset sits 2 + 156 = 158 bytes past the
    // directory's start.
    std::memcpy(bytes.data() + first + 2 + 12 * entries, &bad, 4);
    TVelloroMIO mio;
    const bool ok = mio.ParamsFromBuffer(bytes.data(), bytes.size());
    ASSERT_GE(mio.ParamsCount(), 1);
    EXPECT_EQ(mio.ParamsList()->Params(0)->Width(), 10);
    // Either result is accepted for the broken chain, but a reported failure must also show in
    // Aborting.
    if (!ok) {
      EXPECT_TRUE(mio.Aborting());
    }
  }
}

}  // namespace
