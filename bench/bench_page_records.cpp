// Reads the records of every page of a document without its pixels
// (TVelloroMIO::ParamsFromFile) and, in the same run, walks the same pages'
// directories with libtiff (the peer) and loads the whole document (what the
// records spare). Prints documents per second of each and the ratios.
// Usage: bench_page_records [pages] [directory]
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/MultiBitmap.h"
#include "io/VelloroMIO.h"
#include "io/MultiBitmapIO.h"

namespace {

constexpr int kW = 2550, kH = 3300;

// Writes uncoloured 8-bit pages, a row at a time through one buffer, with the tags set again for
// each directory.
void WriteDocument(const std::string& path, int pages) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  std::vector<uint8_t> row(kW);
  for (int p = 0; p < pages; ++p) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Short strips make long directories: 3300 rows in strips of 16 give 207 strips a page, each
    // with its own offset and byte count.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    for (int y = 0; y < kH; ++y) {
      // The page number shifts the ramp, so neighbouring pages differ. The cast wraps at 256: x =
      // 200, y = 100, p = 1 gives 301, stored as 45.
      for (int x = 0; x < kW; ++x) row[static_cast<size_t>(x)] = static_cast<uint8_t>(x + y + p);
      TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
}

// Calls f the given number of times under one timer and returns calls per second. Whatever f
// opens, builds and closes is therefore part of the figure.
template <class F>
double PerSecond(int rounds, F f) {
  TBenchTimer t;
  for (int i = 0; i < rounds; ++i) f();
  return rounds / t.Seconds();
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const std::string path = dir + "/bench_page_records.tif";
  WriteDocument(path, pages);

  const double records = PerSecond(200, [&] {
    // A new object in each round, so no records carry over from the round before. The page count
    // is checked as well, and a mismatch prints a message but does not stop the run.
    TVelloroMIO mio;
    if (!mio.ParamsFromFile(path, ioTIFF) || mio.ParamsCount() != pages) std::printf("records failed\n");
  });
  // The peer does the matching work: it opens the file, fetches a few tags from each directory and
  // closes it, without reading a row.
  const double peer = PerSecond(200, [&] {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    int n = 0;
    do {
      uint32_t w = 0, h = 0;
      uint16_t c = 0;
      float dpi = 0;
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
      TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &c);
      TIFFGetField(t, TIFFTAG_XRESOLUTION, &dpi);
      // Counts a page only when both sizes were found, so the check below also shows that the tags
      // were really read.
      n += w > 0 && h > 0;
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    if (n != pages) std::printf("peer failed\n");
  });
  BenchReport("page records of " + std::to_string(pages) + " pages, ours / libtiff directories", records, peer,
              "documents/s");
  // Three rounds are enough here, as each one loads all the pixels: four pages hold about 33.7 MB.
  const double load = PerSecond(3, [&] {
    TVLMultiBitmap mb;
    if (!TVLMultiBitmapIO(mb).LoadFromFile(path)) std::printf("load failed\n");
  });
  BenchReport("page records / whole load of " + std::to_string(pages) + " pages", records, load, "documents/s");
  // The document is removed only after the last load, since all three measurements read the same
  // file.
  std::remove(path.c_str());
  return 0;
}
