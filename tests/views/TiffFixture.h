// Multi-page TIFF fixtures written with libtiff, an independent writer, so a
// test of reading never depends on our own writer.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vlqt {

enum class PageKind { Rgb, Grey, Bilevel };

struct FixturePage {
  int Width = 0, Height = 0;
  PageKind Kind = PageKind::Rgb;
};

// Deterministic content: a diagonal gradient with a dark block in the top
// left corner, so orientation and scaling show in the pixels.
inline uint8_t FixtureValue(int x, int y, int w, int h, int channel) {
  if (x < w / 4 && y < h / 4) return 20;
  return static_cast<uint8_t>((x * 255 / (w > 1 ? w - 1 : 1) + y * 255 / (h > 1 ? h - 1 : 1) + channel * 60) / 2);
}

inline bool WriteFixtureTIFF(const std::string& path, const std::vector<FixturePage>& pages) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  for (const FixturePage& p : pages) {
    const int spp = p.Kind == PageKind::Rgb ? 3 : 1;
    const int bps = p.Kind == PageKind::Bilevel ? 1 : 8;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.Width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.Height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.Kind == PageKind::Rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, p.Kind == PageKind::Bilevel ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (int y = 0; y < p.Height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < p.Width; ++x) {
        if (p.Kind == PageKind::Bilevel) {
          if (FixtureValue(x, y, p.Width, p.Height, 0) >= 128) row[static_cast<size_t>(x / 8)] |= 0x80 >> (x % 8);
        } else {
          for (int c = 0; c < spp; ++c)
            row[static_cast<size_t>(x * spp + c)] = FixtureValue(x, y, p.Width, p.Height, c);
        }
      }
      if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
        TIFFClose(tif);
        return false;
      }
    }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

// Pages of a TIFF as libtiff reads them: (width, height) each; empty when unreadable.
inline std::vector<std::pair<int, int>> ReadTIFFPageSizes(const std::string& path) {
  std::vector<std::pair<int, int>> out;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return out;
  do {
    uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    out.emplace_back(static_cast<int>(w), static_cast<int>(h));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return out;
}

}  // namespace vlqt
