// Shared by the TIFF reader and writer suites: libtiff as the independent
// oracle (writing fixtures of every layout, decoding pages to RGBA), the
// outside tools, and small helpers over our own streams and bitmaps.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tests/VLTestSupport.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"

namespace tifftest {

// A stream that hands every call to another; watchers override Read. It
// gives no views, so a reader copies every byte through Read.
class ForwardingStream : public TVLStream {
 public:
  explicit ForwardingStream(TVLStream& inner) : fInner(inner) {}
  size_t Read(void* buffer, size_t count) override { return fInner.Read(buffer, count); }
  size_t Write(const void* buffer, size_t count) override { return fInner.Write(buffer, count); }
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override { return fInner.Seek(offset, origin); }
  int64_t Position() const override { return fInner.Position(); }
  int64_t Size() const override { return fInner.Size(); }
  bool SetSize(int64_t size) override { return fInner.SetSize(size); }

 protected:
  // Held by reference and not owned, so the wrapped stream must outlive this one. Both share one
  // position: a read or seek through either moves the other.
  TVLStream& fInner;
};

// Runs a shell command; returns its exit status and (stdout+stderr) text.
inline int RunTool(const std::string& cmd, std::string* out = nullptr) {
  // The redirection is added at the end, so in a pipeline such as "a | b" it catches the stderr of
  // b alone.
  std::string full = cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  // If the shell cannot be started the result is -1 and *out keeps its old text.
  if (!p) return -1;
  char buf[4096];
  std::string text;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The loop above reads to end of file first; closing the pipe earlier could kill a tool that is
  // still printing. pclose waits for the child and returns a wait status, not the exit code
  // itself.
  int rc = pclose(p);
  if (out) *out = text;
  // An exit code of 3 comes back as 3, and a command the shell cannot find as 127. A shell ended
  // by a signal has no exit code and gives -1.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Silences libtiff's handlers so expected warnings stay out of test output,
// while counting them.
struct LibTiffQuiet {
  // One counter for the whole test program, shared by errors and warnings. The constructor does
  // not reset it, so a test compares it before and after, or sets it through the reference.
  static int& Count() {
    static int n = 0;
    return n;
  }
  static void Handler(const char*, const char*, va_list) { ++Count(); }
  // The handlers are process-wide in libtiff. Each setter returns the one it replaces, which the
  // destructor puts back, so nested instances unwind correctly in reverse order.
  LibTiffQuiet() : fErr(TIFFSetErrorHandler(Handler)), fWarn(TIFFSetWarningHandler(Handler)) {}
  ~LibTiffQuiet() {
    TIFFSetErrorHandler(fErr);
    TIFFSetWarningHandler(fWarn);
  }
  TIFFErrorHandler fErr, fWarn;
};

// A page decoded by libtiff: RGBA top row first (TIFFReadRGBAImageOriented).
struct OraclePage {
  uint32_t w = 0, h = 0;
  std::vector<uint32_t> rgba;
  // Stays false when the file does not open, the page does not exist or decoding fails; w and h
  // may be set even so.
  bool ok = false;
};

inline OraclePage LibTiffDecode(const std::string& path, int page = 0) {
  // Declared before the file is opened so that messages from opening, decoding and closing are all
  // caught.
  LibTiffQuiet quiet;
  OraclePage r;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return r;
  if (TIFFSetDirectory(t, static_cast<tdir_t>(page))) {
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.h);
    r.rgba.resize(static_cast<size_t>(r.w) * r.h);
    // The final 0 tells libtiff to carry on after a decoding error, so ok can be true for a page
    // with damaged parts. Pixels are packed 32-bit values, to be taken apart with TIFFGetR and its
    // siblings.
    r.ok = TIFFReadRGBAImageOriented(t, r.w, r.h, r.rgba.data(), ORIENTATION_TOPLEFT, 0) == 1;
  }
  TIFFClose(t);
  return r;
}

// The worst channel difference between our bitmap (as RGB) and libtiff's page.
inline int MaxDifference(TVLBitmap& bmp, const OraclePage& o) {
  // A real difference is at most 255, so 999 fails any sensible tolerance. A failed oracle or a
  // size mismatch therefore cannot pass as a match, and the loops below stay inside both images.
  if (!o.ok || static_cast<uint32_t>(bmp.Width()) != o.w || static_cast<uint32_t>(bmp.Height()) != o.h) return 999;
  int worst = 0;
  for (uint32_t y = 0; y < o.h; ++y)
    for (uint32_t x = 0; x < o.w; ++x) {
      TRGB c = bmp.GetPixels(static_cast<int>(x), static_cast<int>(y));
      uint32_t p = o.rgba[y * o.w + x];
      // Channels are widened to int before subtracting, so 10 against 13 gives 3 rather than a
      // wrapped value. Alpha is not compared.
      worst = std::max({worst, std::abs(int(c.r) - int(TIFFGetR(p))), std::abs(int(c.g) - int(TIFFGetG(p))),
                        std::abs(int(c.b) - int(TIFFGetB(p)))});
    }
  return worst;
}

// Layout of a fixture that libtiff writes.
struct Layout {
  std::string name;
  // The defaults leave partial units: 37 one-bit pixels take 5 bytes with 3 bits unused, and 23
  // rows in strips of 5 make 5 strips, the last with 3 rows.
  uint32_t w = 37, h = 23;
  uint16_t spp = 3, bps = 8, photometric = PHOTOMETRIC_RGB, compression = COMPRESSION_NONE;
  // For predictor and fillOrder, as for orientation below, 0 means that the tag is not written.
  uint16_t planar = PLANARCONFIG_CONTIG, predictor = 0, sampleFormat = SAMPLEFORMAT_UINT, fillOrder = 0;
  uint16_t extra = 0;  // extra samples kind (1 associated, 2 unassociated) when spp exceeds the colour samples
  // A non-zero tileW selects tiles and makes rowsPerStrip irrelevant; tileH must then be non-zero
  // too, as it is the step of the tile loop.
  uint32_t rowsPerStrip = 5, tileW = 0, tileH = 0;
  bool bigEndian = false, bigTIFF = false;
  // A non-zero subH takes precedence over tiles and strips. subV must be set with it, because both
  // are used as divisors.
  uint16_t subH = 0, subV = 0;  // YCbCr subsampling (raw data units)
  int pages = 1;
  // Sets the tag alone; the samples are stored in the same order whatever its value.
  uint16_t orientation = 0;
};

// Deterministic sample value of sample s of pixel (x, y), as an integer of bps bits.
inline uint32_t SampleValue(const Layout& l, uint32_t x, uint32_t y, int s) {
  uint32_t v = x * 7 + y * 13 + static_cast<uint32_t>(s) * 50 + (x * y) % 17;
  // Handled before the mask below, where shifting 1u by 32 would be undefined. Pixel (2, 1),
  // sample 0 gives v = 14 + 13 + 0 + 2 = 29: that is 29 at 8 bits, 29 * 257 = 0x1D1D at 16 and
  // 0x1D1D1D1D at 32.
  if (l.bps >= 32) return v * 0x01010101u;
  if (l.bps == 16) return (v * 257) & 0xFFFF;
  return v & ((1u << l.bps) - 1);
}

// Writes the fixture with libtiff. Returns false when libtiff refuses.
inline bool WriteWithLibTiff(const std::string& path, const Layout& l) {
  LibTiffQuiet quiet;
  // Gives for example "wb8" for a big-endian BigTIFF. The letter sets the byte order of the file
  // only: samples are handed over in host order and libtiff swaps them.
  std::string mode = std::string("w") + (l.bigEndian ? "b" : "l") + (l.bigTIFF ? "8" : "");
  TIFF* t = TIFFOpen(path.c_str(), mode.c_str());
  if (!t) return false;
  bool ok = true;
  // Every tag is set again for each page, since writing a directory starts the next one from
  // defaults. All pages get the same content.
  for (int page = 0; page < l.pages && ok; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bps);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.sampleFormat);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 200.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (l.fillOrder) TIFFSetField(t, TIFFTAG_FILLORDER, l.fillOrder);
    if (l.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
    // The predictor and the JPEG settings belong to the codec, so libtiff knows these tags only
    // once the compression has been set.
    if (l.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    if (l.compression == COMPRESSION_JPEG) {
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      // The rows hold RGB samples; this mode makes libtiff convert them to YCbCr itself.
      if (l.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (l.subH) TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, l.subH, l.subV);
    if (l.extra) {
      uint16_t kinds[1] = {l.extra};
      TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    std::vector<uint16_t> r, g, b;
    if (l.photometric == PHOTOMETRIC_PALETTE) {
      // libtiff takes 1 << bps entries from each of the three arrays, so BITSPERSAMPLE has to be
      // set before the colour map. At 4 bits that is 16 entries.
      size_t n = size_t(1) << l.bps;
      r.resize(n), g.resize(n), b.resize(n);
      for (size_t i = 0; i < n; ++i) r[i] = uint16_t(i * 40 * 257 % 65536), g[i] = uint16_t((255 - i % 256) * 257), b[i] = uint16_t((i * 91 % 256) * 257);
      TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    }
    const bool planar = l.planar == PLANARCONFIG_SEPARATE;
    // Separate planes are written one after another with one sample per pixel in a row; contiguous
    // data is a single plane with the samples interleaved.
    const int planes = planar ? l.spp : 1;
    const int sppRow = planar ? 1 : l.spp;
    auto fillRow = [&](std::vector<uint8_t>& buf, uint32_t y, uint32_t x0, uint32_t w, int plane) {
      // Samples below 8 bits are ORed in, so bits left from the previous row would otherwise show
      // through.
      std::fill(buf.begin(), buf.end(), 0);
      for (uint32_t x = 0; x < w; ++x)
        for (int s = 0; s < sppRow; ++s) {
          const int sample = planar ? plane : s;
          uint32_t v = SampleValue(l, x0 + x, y, sample);
          size_t i = static_cast<size_t>(x) * sppRow + s;
          switch (l.bps) {
            case 8: buf[i] = uint8_t(v); break;
            case 16: reinterpret_cast<uint16_t*>(buf.data())[i] = uint16_t(v); break;
            case 32:
              if (l.sampleFormat == SAMPLEFORMAT_IEEEFP) {
                // Maps to 0..1: the 32-bit sample 0x1D1D1D1D is 488447261, whose remainder 261
                // becomes about 0.261.
                float f = float(v % 1000) / 999.0f;
                std::memcpy(buf.data() + 4 * i, &f, 4);
              } else {
                reinterpret_cast<uint32_t*>(buf.data())[i] = v;
              }
              break;
            default:
              // Packs samples highest bit first, across byte borders where needed. With 4 bits,
              // sample 3 of value 1010 covers bits 12 to 15 and sets 0x08 and 0x02 in byte 1.
              for (int bit = 0; bit < l.bps; ++bit)
                if (v & (1u << (l.bps - 1 - bit))) {
                  size_t pos = i * l.bps + bit;
                  buf[pos >> 3] |= uint8_t(0x80 >> (pos & 7));
                }
          }
        }
    };
    if (l.subH) {
      // Raw YCbCr data units written as they are.
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.h);
      // Partial units at the right and bottom count as whole ones. For 37x23 at 2x2 there are 19 *
      // 12 units of 4 luma and 2 chroma bytes, 1368 bytes in all.
      size_t ux = (l.w + l.subH - 1) / l.subH, uy = (l.h + l.subV - 1) / l.subV;
      std::vector<uint8_t> units;
      for (size_t by = 0; by < uy; ++by)
        for (size_t bx = 0; bx < ux; ++bx) {
          for (int i = 0; i < l.subH * l.subV; ++i) units.push_back(uint8_t(40 + (bx * 9 + by * 5 + i * 3) % 180));
          units.push_back(uint8_t(100 + bx % 50));
          units.push_back(uint8_t(150 - by % 50));
        }
      // A raw write skips the codec, so the compression tag must already describe these plain
      // bytes. One call covers the image because the strip height was set to the full height.
      ok = TIFFWriteRawStrip(t, 0, units.data(), static_cast<tmsize_t>(units.size())) > 0;
    } else if (l.tileW) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileW);
      TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileH);
      // The size is derived from the tile tags, so they must be set first.
      std::vector<uint8_t> tile(TIFFTileSize(t));
      std::vector<uint8_t> rowBuf((static_cast<size_t>(l.tileW) * sppRow * l.bps + 7) / 8 + 8);
      size_t rowBytes = (static_cast<size_t>(l.tileW) * sppRow * l.bps + 7) / 8;
      for (int p = 0; p < planes && ok; ++p)
        for (uint32_t ty = 0; ty < l.h && ok; ty += l.tileH)
          for (uint32_t tx = 0; tx < l.w && ok; tx += l.tileW) {
            std::fill(tile.begin(), tile.end(), 0);
            for (uint32_t r = 0; r < l.tileH; ++r) {
              // Tiles that overhang the image are filled with computed samples, not zeros. At
              // width 37 with 16-pixel tiles the third column covers 32 to 47, and a reader has to
              // drop all but its first 5 pixels.
              fillRow(rowBuf, ty + r, tx, l.tileW, p);
              std::memcpy(tile.data() + r * rowBytes, rowBuf.data(), rowBytes);
            }
            ok = TIFFWriteTile(t, tile.data(), tx, ty, 0, static_cast<uint16_t>(p)) > 0;
          }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
      std::vector<uint8_t> rowBuf(TIFFScanlineSize(t) + 8);
      // Rows go in ascending order within a plane, as a compressed strip can only be written front
      // to back.
      for (int p = 0; p < planes && ok; ++p)
        for (uint32_t y = 0; y < l.h && ok; ++y) {
          fillRow(rowBuf, y, 0, l.w, p);
          ok = TIFFWriteScanline(t, rowBuf.data(), y, static_cast<uint16_t>(p)) == 1;
        }
    }
    ok = ok && TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  // On failure, whatever was written so far may remain at path.
  return ok;
}

// Our reader over a file; returns the Aborting flag.
inline bool LoadFile(const std::string& path, TVLBitmap& bmp, TIOParams& params, int& pageCount,
                     std::unique_ptr<TVLBitmap>* alpha = nullptr) {
  auto s = TVLFileStream::Open(path, vlfmRead);
  // A file that cannot be opened reports as aborted, with bmp and pageCount untouched.
  if (!s) return true;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // Alpha is ignored unless the caller passes a place for the mask.
  TIFFLoadPage(&bmp, *s, pageCount, {.IgnoreAlpha = alpha == nullptr, .AlphaMask = alpha}, progress, params);
  return aborting;
}

// Our reader over bytes in memory; returns the Aborting flag.
inline bool LoadBytes(const std::vector<uint8_t>& bytes, TVLBitmap& bmp, TIOParams& params, int& pageCount) {
  TVLMemoryStream s(bytes.data(), bytes.size());
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIFFLoadPage(&bmp, s, pageCount, {.IgnoreAlpha = true}, progress, params);
  return aborting;
}

// Our writer, one page into a stream; returns the page count and the Aborting flag.
inline int SavePage(TVLStream& s, bool insert, TVLBitmap* bmp, TIOParams& params, bool& aborting) {
  // Cleared here so that a flag left from an earlier page cannot look like a failure of this one.
  aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // Without insert, the stream stays wherever the caller left it.
  if (insert) s.Seek(0, soBeginning);
  return TIFFSavePage(s, insert, bmp, progress, params);
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  // A file that does not open yields an empty vector, not an error.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A test page of the given format with varied content.
inline std::unique_ptr<TVLBitmap> TestPage(TVLPixelFormat pf, int w = 53, int h = 41) {
  auto b = std::make_unique<TVLBitmap>();
  // The palette format falls into the default branch below, which writes 3 bytes per pixel, so the
  // first pass needs 24-bit rows; the bitmap is allocated again as vl8p afterwards.
  b->Allocate(w, h, pf == vl8p ? vl24RGB : pf, 0);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b->GetScanline(y);
    for (int x = 0; x < w; ++x) {
      switch (pf) {
        case vl1g:
          // Bits are only set, never cleared, so the rows must start as zero. In row 0, pixels 0
          // to 2 are set, 3 to 8 clear and 9 to 11 set.
          if (((x / 3) + (y / 2)) % 3 == 0) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
          break;
        case vl8g: row[x] = uint8_t(x * 4 + y); break;
        // At the default size the largest value is 52 * 1200 + 40 * 7 = 62680, which fits; larger
        // pages wrap around.
        case vl16g: reinterpret_cast<uint16_t*>(row)[x] = uint16_t(x * 1200 + y * 7); break;
        case vl48RGB: {
          auto* p = reinterpret_cast<uint16_t*>(row) + 3 * x;
          p[0] = uint16_t(x * 1000 + 3), p[1] = uint16_t(y * 1500 + 5), p[2] = uint16_t((x ^ y) * 900 + 7);
          break;
        }
        case vlCMYK:
          for (int c = 0; c < 4; ++c) row[4 * x + c] = uint8_t(x * 3 + y * 5 + c * 60);
          break;
        case vl32f: reinterpret_cast<float*>(row)[x] = float(x + y) / float(w + h); break;
        default:
          row[3 * x] = uint8_t(x * 4), row[3 * x + 1] = uint8_t(y * 6), row[3 * x + 2] = uint8_t((x * y) & 0xFF);
      }
    }
  }
  if (pf == vl8p) {
    b->Allocate(w, h, vl8p, 0);
    // Entry 10 becomes (10, 245, 70). The third channel wraps from entry 37 on, where 259 turns
    // into 3.
    for (int i = 0; i < 256; ++i) b->SetPalette(i, CreateRGB(uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) b->GetScanline(y)[x] = uint8_t(x * 5 + y);
  }
  return b;
}

}  // namespace tifftest
