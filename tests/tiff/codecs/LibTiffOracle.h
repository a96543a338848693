// libtiff as the independent reader and writer the codec tests compare with:
// it writes the uncompressed source pages, wraps our compressed strips into
// files, and hands back raw and decoded strips of files its tools made.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CodecTestSupport.h"

namespace codectest {

// TTiffLayout holds the strip settings that a page itself does not carry, and both writers pass it
// through SetPageTags so their files are tagged alike. WriteUncompressed hands plain rows to
// libtiff, while WriteRawStrips stores bytes that are already encoded, so there the layout must
// describe how they were made. ReadStrips goes the other way and fills a TTiffStrips with the tags
// and, for each strip, the stored bytes beside libtiff's decoding.
struct TTiffLayout {
  int compression = COMPRESSION_NONE;
  int rowsPerStrip = 0;  // 0: one strip
  int fillOrder = 1;
  int predictor = 1;
  // Written only with COMPRESSION_CCITTFAX3; other compressions ignore it.
  uint32_t t4Options = 0;
  // Not a tag: it picks the open mode in WriteRawStrips.
  bool bigEndian = false;
};

// Call it on a freshly opened file before any image data is written. Optional tags are set only
// where they differ from the TIFF default.
inline void SetPageTags(TIFF* t, const TPage& p, const TTiffLayout& l) {
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(p.bits));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(p.samples));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // One-bit pages are tagged so that 0 is white, whatever their sample count.
  const int photometric = p.bits == 1 ? PHOTOMETRIC_MINISWHITE
                                      : (p.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(photometric));
  if (p.samples == 4) {
    // RGB accounts for three samples, so the fourth has to be declared as an extra one.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (p.sampleFormat != 1) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, static_cast<uint16_t>(p.sampleFormat));
  // Compression goes before predictor and Group 3 options: libtiff knows those two tags only once
  // the codec that owns them is selected.
  TIFFSetField(t, TIFFTAG_COMPRESSION, static_cast<uint16_t>(l.compression));
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(l.rowsPerStrip > 0 ? l.rowsPerStrip : p.height));
  if (l.fillOrder != 1) TIFFSetField(t, TIFFTAG_FILLORDER, static_cast<uint16_t>(l.fillOrder));
  if (l.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, static_cast<uint16_t>(l.predictor));
  if (l.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, l.t4Options);
}

// Writes the page uncompressed (rows in host order).
inline bool WriteUncompressed(const std::string& path, const TPage& p, int rowsPerStrip = 0) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TTiffLayout l;
  l.rowsPerStrip = rowsPerStrip;
  SetPageTags(t, p, l);
  bool ok = true;
  std::vector<uint8_t> row;
  for (int y = 0; y < p.height && ok; ++y) {
    // libtiff takes a non-const buffer, so it gets a copy and the page stays untouched.
    row.assign(p.Row(y).begin(), p.Row(y).end());
    ok = TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(t);
  return ok;
}

// Wraps compressed strips (of rowsPerStrip rows each) into a file.
inline bool WriteRawStrips(const std::string& path, const TPage& p, const TTiffLayout& l,
                           const std::vector<std::vector<uint8_t>>& strips) {
  TIFF* t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
  if (!t) return false;
  SetPageTags(t, p, l);
  bool ok = true;
  for (size_t i = 0; i < strips.size() && ok; ++i) {
    std::vector<uint8_t> copy = strips[i];
    // Raw writing bypasses the codec, so the bytes land in the file as given.
    ok = TIFFWriteRawStrip(t, static_cast<uint32_t>(i), copy.data(), static_cast<tmsize_t>(copy.size())) ==
         static_cast<tmsize_t>(copy.size());
  }
  TIFFClose(t);
  return ok;
}

// A file's first page as strips: raw bytes and libtiff's decoding of each.
struct TTiffStrips {
  int width = 0, height = 0, samples = 0, bits = 0, rowsPerStrip = 0;
  int compression = 0, fillOrder = 1, predictor = 1;
  uint32_t t4Options = 0;
  bool bigEndian = false;
  std::vector<std::vector<uint8_t>> raw;
  std::vector<std::vector<uint8_t>> decoded;  // in host order, as libtiff returns them
  int StripRows(size_t i) const {
    // The last strip may be short: with height 100 and 40 rows per strip, strip 2 has min(40, 100
    // - 80) = 20 rows.
    return std::min(rowsPerStrip, height - static_cast<int>(i) * rowsPerStrip);
  }
};

// Pass a fresh struct: strips are appended to its vectors, and t4Options is set only for Group 3
// files.
inline bool ReadStrips(const std::string& path, TTiffStrips& s) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0, rps = 0;
  uint16_t spp = 1, bps = 1, comp = 1, fo = 1, pred = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &comp);
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fo);
  if (comp == COMPRESSION_LZW || comp == COMPRESSION_ADOBE_DEFLATE) TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &pred);
  if (comp == COMPRESSION_CCITTFAX3) TIFFGetFieldDefaulted(t, TIFFTAG_GROUP3OPTIONS, &s.t4Options);
  s.width = static_cast<int>(w);
  s.height = static_cast<int>(h);
  s.samples = spp;
  s.bits = bps;
  // Without the tag libtiff reports 2^32 - 1 rows per strip; capping at the height makes that one
  // strip and keeps the cast to int in range.
  s.rowsPerStrip = static_cast<int>(std::min(rps, h));
  s.compression = comp;
  s.fillOrder = fo;
  s.predictor = pred;
  s.bigEndian = TIFFIsBigEndian(t) != 0;
  const uint32_t n = TIFFNumberOfStrips(t);
  bool ok = true;
  for (uint32_t i = 0; i < n && ok; ++i) {
    // The array belongs to libtiff and lives only until TIFFClose, so it is not freed here.
    uint64_t* counts = nullptr;
    TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
    std::vector<uint8_t> raw(counts ? counts[i] : 0);
    ok = TIFFReadRawStrip(t, i, raw.data(), static_cast<tmsize_t>(raw.size())) == static_cast<tmsize_t>(raw.size());
    // Sized for this strip's own rows, so a short last strip is expected to yield fewer bytes than
    // the others.
    std::vector<uint8_t> dec(static_cast<size_t>(TIFFVStripSize(t, static_cast<uint32_t>(s.StripRows(i)))));
    ok = ok && TIFFReadEncodedStrip(t, i, dec.data(), static_cast<tmsize_t>(dec.size())) ==
                   static_cast<tmsize_t>(dec.size());
    // Both vectors grow even when a read failed, so their indices stay paired; the loop then stops
    // and the function returns false.
    s.raw.push_back(std::move(raw));
    s.decoded.push_back(std::move(dec));
  }
  TIFFClose(t);
  return ok;
}

// Runs a command line quietly; true on exit status 0.
inline bool RunTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Silences libtiff's warnings about the unusual files the tests make on purpose.
inline void QuietLibTiff() {
  TIFFSetWarningHandler(nullptr);
  // The handlers are global to the process, so from here on libtiff's failures show only in return
  // values.
  TIFFSetErrorHandler(nullptr);
}

}  // namespace codectest
