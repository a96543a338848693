// Document save and reload through the multi-frame I/O component against
// libtiff writing and reading the same pages, and rotation and sharpening of
// one page against ImageMagick (when installed) and plain row copies. Grey
// pages are also loaded in their native 8-bit format.
//
//   bench_document_io [FRAMES=100] [DIR=/tmp] [ROUNDS=3]
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "io/VelloroMIO.h"
#include "proc/VelloroProc.h"

namespace {

constexpr int kW = 2550, kH = 3300;

// A letter page at 300 dpi: white paper, dark text-like runs, a colour band.
void MakePage(TVLBitmap& page) {
  page.Allocate(kW, kH, vl24RGB);
  uint32_t seed = 12345;
  for (int y = 0; y < kH; ++y) {
    TRGB* row = reinterpret_cast<TRGB*>(page.GetScanline(y));
    // Odd 40-row bands between rows 301 and 2999 carry text: rows 301 to 319 lie in band 7 and do,
    // rows 320 to 359 lie in band 8 and stay blank.
    const bool textLine = (y / 40) % 2 == 1 && y > 300 && y < 3000;
    for (int x = 0; x < kW; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // Three bits, 0 to 7, so the paper stays between 241 and 250.
      const uint8_t noise = static_cast<uint8_t>(seed >> 29);
      TRGB c = CreateRGB(uint8_t(250 - noise), uint8_t(250 - noise), uint8_t(248 - noise));
      // Five of every seven 12-pixel cells are inked, 60 pixels in 84, and the seed then leaves
      // about a third of those pixels as paper.
      if (textLine && x > 250 && x < 2300 && ((x / 12) % 7) < 5 && (seed >> 20) % 3 != 0) c = CreateRGB(30, 30, 40);
      // Drawn last, so it replaces whatever is below it. The casts do not wrap: red ends at 1199 /
      // 5 = 239 and blue at 200 - 99 = 101.
      if (y < 200 && x < 1200) c = CreateRGB(uint8_t(x / 5), 90, uint8_t(200 - y / 2));
      row[x] = c;
    }
  }
}

struct Kind {
  const char* name;
  TVLPixelFormat format;
  TIOTIFFCompression ours;
  uint16_t libtiff;
};

// libtiff writes count copies of the page in one file.
double LibTiffWrite(const std::string& path, TVLBitmap& page, const Kind& k, int count) {
  // Started before the file is opened and read after it is closed, so the directories and the last
  // buffered data are part of the time.
  TBenchTimer t;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return 0;
  const int spp = k.format == vl24RGB ? 3 : 1, bps = k.format == vl1g ? 1 : 8;
  // Bits rounded up to whole bytes: 2550 bits need 319 bytes for bilevel, while grey takes 2550
  // and colour 7650.
  const size_t rowBytes = (static_cast<size_t>(kW) * spp * bps + 7) / 8;
  std::vector<uint8_t> row(rowBytes);
  for (int p = 0; p < count; ++p) {
    // The tags belong to one directory, so they are set again for each page.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.libtiff);
    // Bilevel pages are one strip each. The others get as many whole rows as fit in 512 KiB: 68
    // for colour, 205 for grey.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, k.format == vl1g ? kH : std::max<int>(1, int(524288 / rowBytes)));
    for (int y = 0; y < kH; ++y) {
      const uint8_t* src = page.GetScanline(y);
      if (spp == 3) {
        // The bitmap keeps blue first and TIFF wants red first, so the outer bytes of each pixel
        // change places.
        for (int x = 0; x < kW; ++x) row[3 * x] = src[3 * x + 2], row[3 * x + 1] = src[3 * x + 1], row[3 * x + 2] = src[3 * x];
      } else if (bps == 1) {
        // MINISWHITE stores white as 0, so the bits are turned over on the way out: 0xFF is
        // written as 0x00.
        for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~src[i]);
      } else {
        std::memcpy(row.data(), src, rowBytes);
      }
      TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    }
    // Ends this page; the next TIFFSetField calls then describe a new one.
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return t.Seconds();
}

// Decodes every row of every page into one buffer and drops the result. Opening and closing the
// file are in the time; a file that cannot be opened gives 0.
double LibTiffRead(const std::string& path) {
  TBenchTimer t;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return 0;
  std::vector<uint8_t> buf(static_cast<size_t>(TIFFScanlineSize(tif)) * 4);
  do {
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    // The row size is taken again for each directory, since pages of one file may differ.
    buf.resize(static_cast<size_t>(TIFFScanlineSize(tif)));
    // Rows are read in rising order, as compressed strips can only be decoded from their start.
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(tif, buf.data(), y, 0);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return t.Seconds();
}

bool HaveImageMagick() {
  // The shell returns the status of grep, the last command in the pipe. Looking for the version
  // line also rules out another program that happens to be called convert.
  return std::system("convert -version 2>/dev/null | grep -q '^Version: ImageMagick'") == 0;
}

// Seconds of one ImageMagick command.
double Time(const std::string& cmd) {
  TBenchTimer t;
  // The command's output is dropped so that it does not mix with the report. The time includes
  // starting the shell and the program.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return t.Seconds();
}

// Writes a binary PPM: a text header with the size and the maximum value 255, then rows of red,
// green, blue without padding. The bitmap's blue-first pixels are swapped for that.
void WritePpm(const std::string& path, TVLBitmap& page) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fprintf(f, "P6\n%d %d\n255\n", kW, kH);
  std::vector<uint8_t> row(static_cast<size_t>(kW) * 3);
  for (int y = 0; y < kH; ++y) {
    const uint8_t* src = page.GetScanline(y);
    for (int x = 0; x < kW; ++x) row[3 * x] = src[3 * x + 2], row[3 * x + 1] = src[3 * x + 1], row[3 * x + 2] = src[3 * x];
    std::fwrite(row.data(), 1, row.size(), f);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max then raises it to 1, so at least one frame
  // is written.
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  VLGlobalSettings().TempPath = dir;
  const std::string ours = dir + "/bench_document_ours.tif", peer = dir + "/bench_document_libtiff.tif";
  std::printf("document of %d frames of %d x %d, files in %s\n", frames, kW, kH, dir.c_str());

  TVLBitmap colour;
  MakePage(colour);
  const Kind kinds[] = {{"colour LZW", vl24RGB, ioTIFF_LZW, COMPRESSION_LZW},
                        {"grey LZW", vl8g, ioTIFF_LZW, COMPRESSION_LZW},
                        {"bilevel G4", vl1g, ioTIFF_G4FAX, COMPRESSION_CCITTFAX4}};
  // Each round: libtiff writes the pages; we load that file as the window
  // does (default settings) and libtiff reads it, in alternating order; then
  // we save the document we loaded, the path an opened document takes.
  for (const Kind& k : kinds) {
    // Each kind converts its own copy, so the colour page stays intact for the next kind and for
    // the rotate and sharpen runs below.
    TVLBitmap page(colour);
    page.SetPixelFormat(k.format);
    TBenchPairs save, load, loadNative;
    for (int round = 0; round < rounds; ++round) {
      const double writePeer = LibTiffWrite(peer, page, k, frames);
      TVelloroMIO mio;
      // Holds mio by reference, so the document it loads is the one SaveToFileTIFF writes later in
      // the round. The peak is reset before the load and read after the time is taken, so that
      // reading it is not timed.
      auto ourLoad = [&] {
        BenchResetPeakRss();
        TBenchTimer t;
        if (!mio.LoadFromFile(peer)) std::printf("  load failed: %s\n", mio.LastError().c_str());
        const double s = t.Seconds();
        load.NotePeak(BenchPeakRssKiB());
        return s;
      };
      double loadOurs = 0, readPeer = 0;
      // Whoever goes second may gain from what the first left in the file cache. Even rounds start
      // with ours, odd ones with libtiff; with three rounds ours goes first twice.
      if (round % 2 == 0) {
        loadOurs = ourLoad();
        readPeer = LibTiffRead(peer);
      } else {
        readPeer = LibTiffRead(peer);
        loadOurs = ourLoad();
      }
      load.Add(loadOurs, readPeer);
      BenchResetPeakRss();
      TBenchTimer t;
      mio.SaveToFileTIFF(ours);
      // Paired with the libtiff write from the start of this round, which produced the same number
      // of pages.
      save.Add(t.Seconds(), writePeer);
      save.NotePeak(BenchPeakRssKiB());
      if (mio.Aborting()) std::printf("  save failed: %s\n", mio.LastError().c_str());
      if (k.format == vl8g) {
        // With the native pixel format grey pages stay 8-bit, like for like.
        TVelloroMIO native;
        native.SetNativePixelFormat(true);
        BenchResetPeakRss();
        TBenchTimer tn;
        if (!native.LoadFromFile(peer)) std::printf("  load failed: %s\n", native.LastError().c_str());
        // Uses the libtiff time already measured in this round; the peer is not read again.
        loadNative.Add(tn.Seconds(), readPeer);
        loadNative.NotePeak(BenchPeakRssKiB());
      }
      ::unlink(ours.c_str());
    }
    BenchReportPairs(std::string("save loaded ") + k.name, save, "s");
    BenchReportPairs(std::string("load ") + k.name, load, "s");
    // Only the grey kind adds pairs here; for the others the list is empty and the row is skipped.
    if (!loadNative.Ours.empty()) BenchReportPairs(std::string("load ") + k.name + ", native format", loadNative, "s");
    ::unlink(peer.c_str());
  }

  // One colour page: rotate and sharpen against plain row copies and ImageMagick.
  double copyMs = 0;
  {
    TVLBitmap copy(kW, kH, vl24RGB);
    TBenchTimer t;
    for (int y = 0; y < kH; ++y) std::memcpy(copy.GetScanline(y), colour.GetScanline(y), static_cast<size_t>(colour.RowLen()));
    copyMs = t.Seconds() * 1000;
  }
  TVelloroProc proc;
  proc.OwnBitmap().AssignEx(&colour, false);
  TBenchTimer tr;
  proc.Rotate(90, vlrFast, -1);
  const double rotateMs = tr.Seconds() * 1000;
  // Rotate worked on the bitmap held by proc, so the original page is assigned again before
  // sharpening. Both assignments stay outside the timers.
  proc.OwnBitmap().AssignEx(&colour, false);
  TBenchTimer ts;
  proc.Sharpen(10, 4);
  const double sharpenMs = ts.Seconds() * 1000;
  BenchReport("rotate 90 vs row copy", rotateMs, copyMs, "ms");
  BenchReport("sharpen vs row copy", sharpenMs, copyMs, "ms");
  if (HaveImageMagick()) {
    const std::string in = dir + "/bench_document_page.ppm", out = dir + "/bench_document_out.ppm";
    WritePpm(in, colour);
    // A plain conversion costs the program start, the read and the write. Taking it off the next
    // two times leaves the operation itself: 0.5 s with a base of 0.2 s is reported as 300 ms.
    const double base = Time("convert " + in + " " + out);
    const double rot = Time("convert " + in + " -rotate 90 " + out) - base;
    const double sharp = Time("convert " + in + " -sharpen 0x1 " + out) - base;
    BenchReport("rotate 90 vs ImageMagick", rotateMs, rot * 1000, "ms");
    BenchReport("sharpen vs ImageMagick", sharpenMs, sharp * 1000, "ms");
    ::unlink(in.c_str());
    ::unlink(out.c_str());
  } else {
    std::printf("ImageMagick is not installed: its rotate and sharpen rows are left out\n");
  }
  return 0;
}
