// Saves and loads a 20-page document of 2550 x 3300 pages through
// TIFFSavePage and TTIFFFileReader and through libtiff in the same run, for
// bilevel G4 (hatched text bands, and printed text), grey LZW, colour LZW
// with predictor and colour JPEG; prints pages per second, the median ratio
// of paired rounds (ours / libtiff in pages per second, higher is better for
// us), the page faults per page of each side and our peak memory. Rounds
// interleave ours and libtiff. Both sides load the same file (the one
// libtiff wrote) and open it once for all its pages. Loads run twice: every
// page into a bitmap of its own (as a document load does; libtiff's side
// into a buffer it allocates for each page, which the C library may hand
// back from the page before), and every page into one reused bitmap (the
// peer's one reused buffer).
// Usage: bench_tiff_pages [pages] [directory] [row] [rounds] [ours|peer]
// With a side named, only that side's loads of the row run (for profiling).
#include <tiffio.h>

#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"

namespace {

constexpr int kW = 2550, kH = 3300;

struct Kind {
  const char* name;
  TVLPixelFormat pf;
  int bits, spp;
  TIOTIFFPhotometInterpret ph;
  TIOTIFFCompression comp;
  bool printedText = false;
};

// A page with text-like strokes over smooth shading; with printed text, a
// bilevel page of glyphs as the codec bench draws them.
void FillPage(TVLBitmap& b, TVLPixelFormat pf, bool printedText) {
  b.Allocate(kW, kH, pf, 0);
  if (printedText) {
    const std::vector<uint8_t> ink = BenchInkMask(kW, kH, 2024);
    for (int y = 0; y < kH; ++y) {
      uint8_t* row = b.GetScanline(y);
      for (int x = 0; x < kW; ++x)
        if (!ink[static_cast<size_t>(y) * kW + x]) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    return;
  }
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = b.GetScanline(y);
    const bool textLine = (y % 60) > 20 && (y % 60) < 45 && y > 200 && y < kH - 200;
    for (int x = 0; x < kW; ++x) {
      const bool ink = textLine && x > 150 && x < kW - 150 && ((x / 7 + y / 5) % 5 == 0 || (x % 37) < 3);
      if (pf == vl1g) {
        if (!ink) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      } else if (pf == vl8g) {
        row[x] = ink ? 20 : static_cast<uint8_t>(235 - (x + y) / 60);
      } else {
        row[3 * x] = ink ? 30 : static_cast<uint8_t>(200 + (x / 50) % 40);
        row[3 * x + 1] = ink ? 20 : static_cast<uint8_t>(210 - (y / 40) % 30);
        row[3 * x + 2] = ink ? 90 : static_cast<uint8_t>(230 - ((x + y) / 80) % 50);
      }
    }
  }
}

double OursSave(const std::string& path, TVLBitmap& page, const Kind& k, int pages) {
  TBenchTimer t;
  auto s = TVLFileStream::Open(path, vlfmCreate);
  for (int i = 0; i < pages; ++i) {
    TIOParams p;
    p.BitsPerSample = k.bits, p.SamplesPerPixel = k.spp, p.TIFF_PhotometInterpret = k.ph, p.TIFF_Compression = k.comp;
    p.SetTIFF_ImageIndex(i);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    s->Seek(0, soBeginning);
    if (TIFFSavePage(*s, i > 0, &page, progress, p) != i + 1 || aborting) std::fprintf(stderr, "save failed\n");
  }
  s.reset();
  return pages / t.Seconds();
}

// Minor and major page faults of this process so far.
long Faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt + u.ru_majflt;
}

// One timed load of every page: pages per second, and the faults per page.
struct TLoadRun {
  double Rate = 0, FaultsPerPage = 0;
};

// Every page into a bitmap of its own, or (reuse) into one bitmap that every
// page reuses, as a viewer stepping through a file does; the file opened once.
TLoadRun OursLoad(const std::string& path, int pages, bool reuse) {
  const long faults = Faults();
  TBenchTimer t;
  auto s = TVLFileStream::Open(path, vlfmRead);
  TTIFFFileReader reader(*s, {.IgnoreAlpha = true});
  TVLBitmap shared;
  for (int i = 0; i < pages; ++i) {
    TVLBitmap own;
    TVLBitmap& b = reuse ? shared : own;
    TIOParams p;
    p.NativePixelFormat = true;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    reader.ReadPage(i, &b, p, progress, {.IgnoreAlpha = true});
    if (aborting || b.Width() != kW) std::fprintf(stderr, "load failed\n");
  }
  return {pages / t.Seconds(), static_cast<double>(Faults() - faults) / pages};
}

// libtiff with the same layout: rows in file form, strips of about 512 KiB.
double PeerSave(const std::string& path, TVLBitmap& page, const Kind& k, int pages) {
  const bool bilevel = page.PixelFormat() == vl1g;
  const int spp = bilevel || page.PixelFormat() == vl8g ? 1 : 3;
  const size_t rowBytes = bilevel ? (kW + 7) / 8 : static_cast<size_t>(kW) * spp;
  std::vector<uint8_t> rows(rowBytes * kH);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* src = page.GetScanline(y);
    uint8_t* dst = rows.data() + y * rowBytes;
    if (bilevel) {
      for (size_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
    } else if (spp == 1) {
      std::memcpy(dst, src, rowBytes);
    } else {
      for (int x = 0; x < kW; ++x) dst[3 * x] = src[3 * x + 2], dst[3 * x + 1] = src[3 * x + 1], dst[3 * x + 2] = src[3 * x];
    }
  }
  TBenchTimer t;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  for (int i = 0; i < pages; ++i) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bilevel ? 1 : 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    uint32_t rps = std::max<uint32_t>(1, kH / std::max<size_t>(1, rowBytes * kH / 524288));
    if (k.comp == ioTIFF_G4FAX) {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    } else if (k.comp == ioTIFF_LZW) {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
      if (spp == 3) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else {
      TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 80);
      rps = kH;
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
    for (uint32_t y = 0, s = 0; y < static_cast<uint32_t>(kH); y += rps, ++s) {
      uint32_t n = std::min<uint32_t>(rps, kH - y);
      TIFFWriteEncodedStrip(tif, s, rows.data() + y * rowBytes, static_cast<tmsize_t>(n * rowBytes));
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return pages / t.Seconds();
}

TLoadRun PeerLoad(const std::string& path, int pages, bool reuse) {
  const long faults = Faults();
  TBenchTimer t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> shared;
  for (int i = 0; i < pages; ++i) {
    TIFFSetDirectory(tif, static_cast<tdir_t>(i));
    uint16_t comp = 0;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &comp);
    if (comp == COMPRESSION_JPEG) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    // Every page lands in memory of its own, as every page becomes an image,
    // or in the one buffer that every page reuses.
    const size_t strip = static_cast<size_t>(TIFFStripSize(tif));
    const uint32_t strips = TIFFNumberOfStrips(tif);
    std::unique_ptr<uint8_t[]> own;
    uint8_t* page;
    if (reuse) {
      if (shared.size() < strip * strips) shared.resize(strip * strips);
      page = shared.data();
    } else {
      own.reset(new uint8_t[strip * strips]);
      page = own.get();
    }
    for (uint32_t s = 0; s < strips; ++s) TIFFReadEncodedStrip(tif, s, page + s * strip, -1);
  }
  TIFFClose(tif);
  return {pages / t.Seconds(), static_cast<double>(Faults() - faults) / pages};
}

// Interleaved rounds of both sides' loads of one file; prints the medians.
void CompareLoads(const std::string& name, const std::string& path, int pages, int rounds, bool reuse) {
  TBenchPairs pairs;
  std::vector<double> ourFaults, peerFaults;
  for (int r = 0; r < rounds; ++r) {
    const TLoadRun peer = PeerLoad(path, pages, reuse);
    BenchResetPeakRss();
    const TLoadRun ours = OursLoad(path, pages, reuse);
    pairs.NotePeak(BenchPeakRssKiB());
    pairs.Add(ours.Rate, peer.Rate);
    ourFaults.push_back(ours.FaultsPerPage), peerFaults.push_back(peer.FaultsPerPage);
  }
  BenchReportPairs(name, pairs, "pages/s");
  std::printf("%-40s ours %.0f, peer %.0f page faults a page\n", (name + " faults").c_str(), BenchMedian(ourFaults),
              BenchMedian(peerFaults));
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  TIFFSetWarningHandler(nullptr);
  const Kind kinds[] = {
      {"bilevel G4", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX},
      {"grey LZW", vl8g, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_LZW},
      {"colour LZW predictor", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_LZW},
      {"colour JPEG", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_JPEG},
      {"bilevel G4, printed text", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, true},
  };
  std::printf("%d pages of %d x %d; ratios are ours / libtiff in pages per second, higher is better\n", pages, kW,
              kH);
  const int only = argc > 3 ? std::atoi(argv[3]) : -1;  // one row of the table, for profiling
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  const std::string side = argc > 5 ? argv[5] : "";  // "ours" or "peer": that side's loads alone
  for (const Kind& k : kinds) {
    if (only >= 0 && &k - kinds != only) continue;
    TVLBitmap page;
    FillPage(page, k.pf, k.printedText);
    const std::string ours = dir + "/bench_tiff_pages_ours.tif", peer = dir + "/bench_tiff_pages_peer.tif";
    if (!side.empty()) {
      PeerSave(peer, page, k, pages);
      for (int r = 0; r < rounds; ++r)
        for (bool reuse : {false, true}) side == "peer" ? PeerLoad(peer, pages, reuse) : OursLoad(peer, pages, reuse);
      continue;
    }
    TBenchPairs saves;
    for (int r = 0; r < rounds; ++r) {
      const double ps = PeerSave(peer, page, k, pages);
      BenchResetPeakRss();
      const double os = OursSave(ours, page, k, pages);
      saves.NotePeak(BenchPeakRssKiB());
      saves.Add(os, ps);
    }
    auto fileSize = [](const std::string& f) {
      std::FILE* h = std::fopen(f.c_str(), "rb");
      if (!h) return 0L;
      std::fseek(h, 0, SEEK_END);
      long n = std::ftell(h);
      std::fclose(h);
      return n;
    };
    std::printf("%-40s ours %ld bytes, peer %ld bytes\n", (std::string(k.name) + " file size").c_str(), fileSize(ours),
                fileSize(peer));
    BenchReportPairs(std::string(k.name) + " save", saves, "pages/s");
    CompareLoads(std::string(k.name) + " load", peer, pages, rounds, false);
    CompareLoads(std::string(k.name) + " load, one bitmap", peer, pages, rounds, true);
    std::remove(ours.c_str());
    std::remove(peer.c_str());
  }
  return 0;
}
