// Helpers of the multi-frame I/O tests: TIFF fixtures written with libtiff,
// page facts read back with libtiff, a stand-in thumbnail view, and a
// scratch temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "io/VelloroMIO.h"
#include "tests/VLTestSupport.h"
#include "tests/tiff/reader/TiffTestUtil.h"

namespace iotest {

class ScratchTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TempPath = fScratch.Path().string();
    TIFFSetWarningHandler(nullptr);
  }
  void TearDown() override { VLGlobalSettings() = fSaved; }
  std::string File(const std::string& name) const { return fDir.File(name); }
  vltest::ScratchDir fScratch;  // temporary files
  vltest::ScratchDir fDir;      // documents

 private:
  TVLGlobalSettings fSaved;
};

// The colour of pixel (x, y) of page p of the fixtures.
inline TRGB PageColour(int p, int x, int y) {
  return CreateRGB(static_cast<uint8_t>(x * 7 + p * 50), static_cast<uint8_t>(y * 5 + p * 20), static_cast<uint8_t>(x ^ y));
}

// An RGB page count-page TIFF written by libtiff; page p is (20 + p) x 12.
inline void WriteRGBPages(const std::string& path, int count, uint16_t compression = COMPRESSION_NONE) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (int p = 0; p < count; ++p) {
    const int w = 20 + p, h = 12;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const TRGB c = PageColour(p, x, y);
        row[3 * x] = c.r, row[3 * x + 1] = c.g, row[3 * x + 2] = c.b;
      }
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Strip `strip` of page `page`: offset and byte count, as libtiff reads them.
inline std::pair<uint64_t, uint64_t> StripOf(const std::string& path, int page, int strip = 0) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  std::pair<uint64_t, uint64_t> s{0, 0};
  if (t == nullptr) return s;
  uint64_t *offs = nullptr, *cnts = nullptr;
  if (TIFFSetDirectory(t, static_cast<tdir_t>(page)) && TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offs) &&
      TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &cnts))
    s = {offs[strip], cnts[strip]};
  TIFFClose(t);
  return s;
}

// Overwrites the file's bytes at `at`.
inline void Patch(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b = ReadBytes(path);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  WriteBytes(path, b);
}

// Sets the Compression value of page `page` of a little-endian classic TIFF.
inline void PatchCompression(const std::string& path, int page, uint16_t value) {
  std::vector<uint8_t> b = ReadBytes(path);
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(b.at(o) | b.at(o + 1) << 8); };
  auto u32 = [&](size_t o) { return static_cast<uint32_t>(u16(o) | static_cast<uint32_t>(u16(o + 2)) << 16); };
  size_t ifd = u32(4);
  for (int p = 0; p < page; ++p) ifd = u32(ifd + 2 + 12 * size_t(u16(ifd)));
  for (size_t e = 0, n = u16(ifd); e < n; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    if (u16(at) == TIFFTAG_COMPRESSION) {
      b.at(at + 8) = static_cast<uint8_t>(value), b.at(at + 9) = static_cast<uint8_t>(value >> 8);
      WriteBytes(path, b);
      return;
    }
  }
  FAIL() << "no compression tag";
}

// Per page as libtiff reads it: width and compression; empty when libtiff refuses the file.
struct PageFacts {
  uint32_t width = 0;
  uint16_t compression = 0;
};
inline std::vector<PageFacts> LibTiffPages(const std::string& path) {
  std::vector<PageFacts> pages;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return pages;
  do {
    PageFacts f;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &f.width);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &f.compression);
    pages.push_back(f);
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

// Two pages of 16-bit samples written by libtiff: page 0 grey 50 x 30,
// page 1 RGB 40 x 20, with values that use the whole 16-bit range.
inline uint16_t DeepSample(int page, int x, int y, int c) {
  return static_cast<uint16_t>((x * 1301 + y * 257 + c * 20011 + page * 7) * 40503u >> 4);
}
inline void WriteDeepPages(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (int p = 0; p < 2; ++p) {
    const int w = p == 0 ? 50 : 40, h = p == 0 ? 30 : 20, spp = p == 0 ? 1 : 3;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, p == 0 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<uint16_t> row(static_cast<size_t>(w * spp));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < spp; ++c) row[static_cast<size_t>(x * spp + c)] = DeepSample(p, x, y, c);
      ASSERT_GE(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 0);
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}
// Whether libtiff reads page `page` of the file as 16-bit samples equal to DeepSample.
inline ::testing::AssertionResult HoldsDeepPage(const std::string& path, int page) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) return ::testing::AssertionFailure() << "libtiff cannot open " << path;
  std::unique_ptr<TIFF, void (*)(TIFF*)> close(t, TIFFClose);
  if (!TIFFSetDirectory(t, static_cast<tdir_t>(page))) return ::testing::AssertionFailure() << "no page " << page;
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (bps != 16 || spp != (page == 0 ? 1 : 3))
    return ::testing::AssertionFailure() << "page " << page << ": " << bps << " bits, " << spp << " samples";
  std::vector<uint16_t> row(static_cast<size_t>(TIFFScanlineSize(t)) / 2);
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) return ::testing::AssertionFailure() << "row " << y;
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < spp; ++c)
        if (row[x * spp + static_cast<uint32_t>(c)] != DeepSample(page, static_cast<int>(x), static_cast<int>(y), c))
          return ::testing::AssertionFailure() << "page " << page << " sample (" << x << ", " << y << ", " << c << ")";
  }
  return ::testing::AssertionSuccess();
}

using tifftest::ForwardingStream;

// A memory stream that counts its reads: a walk of a TIFF's directory chain
// costs a few reads per directory, so the count shows how often it is walked.
class CountingStream final : public ForwardingStream {
 public:
  CountingStream() : ForwardingStream(fMemory) {}
  size_t Read(void* buffer, size_t count) override {
    ++Reads;
    return ForwardingStream::Read(buffer, count);
  }
  int64_t Reads = 0;

 private:
  TVLMemoryStream fMemory;
};

// Output of a shell command and its exit status.
inline int Run(const std::string& cmd, std::string* out = nullptr) {
  std::string text;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thumbnail view as far as the I/O component sees it: a container, a
// selection that follows new frames, and a record of what it was told.
class FakeView : public TVLMIOViewLink {
 public:
  TVLMultiBitmap Doc;
  int Selected = -1;
  std::vector<int> Selection;
  std::vector<int> Loaded;
  int PaintLocks = 0, MaxPaintLocks = 0, Updates = 0;

  TVLCustomMultiBitmap* MIOMultiBitmap() override { return &Doc; }
  int MIOSelectedImage() const override { return Selected; }
  int MIOSelectedCount() const override { return static_cast<int>(Selection.size()); }
  int MIOSelectedFrame(int k) const override { return Selection[static_cast<size_t>(k)]; }
  void MIOInsertImage(int Idx) override {
    Doc.InsertImage(Idx);
    Selected = std::min(Idx, Doc.Count() - 1);
  }
  void MIOSetImage(int Idx, TVLBitmap& Bitmap) override { Doc.SetImage(Idx, &Bitmap); }
  void MIOImageLoaded(int Idx) override { Loaded.push_back(Idx); }
  void MIOLockPaint() override { MaxPaintLocks = std::max(MaxPaintLocks, ++PaintLocks); }
  void MIOUnlockPaint() override { --PaintLocks; }
  void MIOUpdate() override { ++Updates; }
};

}  // namespace iotest
