#include "platform/twain/virtualscanner/VirtualImage.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>

#include "platform/DibHeaders.h"
#include "platform/win/GlobalMemory.h"

TVLVirtualImageSpec TVLVirtualImageSpec::Reduced(bool oneBitAllowed) const {
  TVLVirtualImageSpec r = *this;
  if (r.BitDepth == 16) r.BitDepth = 8;
  if (r.BitDepth == 48) r.BitDepth = 24;
  if (r.BitDepth == 1 && !oneBitAllowed) {
    r.PixelType = TWPT_GRAY;
    r.BitDepth = 8;
  }
  return r;
}

TVLVirtualImage::TVLVirtualImage(int pageNumber, bool back, const TVLVirtualImageSpec& spec)
    : fPage(pageNumber, back, spec.SheetWidth, spec.SheetHeight, spec.XDpi, spec.YDpi),
      fSpec(spec),
      fSheetRow(static_cast<size_t>(std::max(spec.SheetWidth, 0)) * 3) {
  for (int v = 0; v < 256; ++v) {
    int out = (v - 128) * (1000 + fSpec.Contrast) / 1000 + 128 + fSpec.Brightness * 255 / 2000;
    fLut[v] = static_cast<uint8_t>(out < 0 ? 0 : out > 255 ? 255 : out);
  }
}

void TVLVirtualImage::ProduceRow(int y, uint8_t* out) {
  fPage.RenderRowRGB(y + fSpec.OffsetY, fSheetRow.data());
  const int w = fSpec.Width;
  const uint8_t* sheet = fSheetRow.data();
  // Columns of the frame that lie beyond the sheet stay white (the lid).
  auto pixel = [&](int x, uint8_t& r, uint8_t& g, uint8_t& b) {
    int sx = x + fSpec.OffsetX;
    if (sx < 0 || sx >= fSpec.SheetWidth) {
      r = g = b = fLut[255];
      return;
    }
    const uint8_t* p = sheet + static_cast<size_t>(sx) * 3;
    r = fLut[p[0]];
    g = fLut[p[1]];
    b = fLut[p[2]];
  };
  auto grey = [](uint8_t r, uint8_t g, uint8_t b) { return static_cast<uint8_t>((r * 77 + g * 150 + b * 29) >> 8); };
  uint8_t r, g, b;
  switch (fSpec.BitDepth) {
    case 1: {
      std::memset(out, 0, (static_cast<size_t>(w) + 7) / 8);
      for (int x = 0; x < w; ++x) {
        pixel(x, r, g, b);
        bool black = grey(r, g, b) < fSpec.Threshold;
        if (black == fSpec.Vanilla) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
      break;
    }
    case 8:
      for (int x = 0; x < w; ++x) {
        pixel(x, r, g, b);
        out[x] = grey(r, g, b);
      }
      break;
    case 16:
      for (int x = 0; x < w; ++x) {
        pixel(x, r, g, b);
        uint16_t v = static_cast<uint16_t>(grey(r, g, b) * 257);
        std::memcpy(out + 2 * x, &v, 2);
      }
      break;
    case 24:
      for (int x = 0; x < w; ++x) {
        pixel(x, out[3 * x], out[3 * x + 1], out[3 * x + 2]);
      }
      break;
    case 48:
      for (int x = 0; x < w; ++x) {
        pixel(x, r, g, b);
        uint16_t v[3] = {static_cast<uint16_t>(r * 257), static_cast<uint16_t>(g * 257),
                         static_cast<uint16_t>(b * 257)};
        std::memcpy(out + 6 * x, v, 6);
      }
      break;
    default: break;
  }
}

namespace {

uint64_t DibStride(const TVLVirtualImageSpec& s) { return ((static_cast<uint64_t>(s.Width) * s.BitDepth + 31) / 32) * 4; }
uint32_t DibPaletteEntries(const TVLVirtualImageSpec& s) { return s.BitDepth == 1 ? 2 : s.BitDepth == 8 ? 256 : 0; }
int32_t PelsPerMeter(double dpi) { return static_cast<int32_t>(dpi / 0.0254 + 0.5); }

// Header, colour table and bottom-up rows, written through `sink`.
template <typename Sink>
bool EmitDib(TVLVirtualImage& image, Sink&& sink) {
  const TVLVirtualImageSpec& s = image.Spec();
  TVLBitmapInfoHeader h;
  h.biWidth = s.Width;
  h.biHeight = s.Height;
  h.biBitCount = static_cast<uint16_t>(s.BitDepth);
  h.biSizeImage = static_cast<uint32_t>(DibStride(s) * static_cast<uint64_t>(s.Height));
  h.biXPelsPerMeter = PelsPerMeter(s.XDpi);
  h.biYPelsPerMeter = PelsPerMeter(s.YDpi);
  h.biClrUsed = DibPaletteEntries(s);
  if (!sink(&h, sizeof h)) return false;
  std::vector<TVLRGBQuad> palette(DibPaletteEntries(s));
  for (size_t i = 0; i < palette.size(); ++i) {
    uint8_t v = s.BitDepth == 1 ? ((i == 0) == s.Vanilla ? 255 : 0) : static_cast<uint8_t>(i);
    palette[i] = TVLRGBQuad{v, v, v, 0};
  }
  if (!palette.empty() && !sink(palette.data(), palette.size() * sizeof(TVLRGBQuad))) return false;
  std::vector<uint8_t> row(DibStride(s), 0);
  for (int y = s.Height - 1; y >= 0; --y) {
    image.ProduceRow(y, row.data());
    if (s.BitDepth == 24)
      for (int x = 0; x < s.Width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
    if (!sink(row.data(), row.size())) return false;
  }
  return true;
}

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

bool Write(std::FILE* f, const void* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }

bool CloseChecked(TFile& f) {
  std::FILE* raw = f.release();
  return std::fclose(raw) == 0;
}

}  // namespace

uint64_t VLVirtualDIBSize(const TVLVirtualImageSpec& s) {
  if (s.BitDepth != 1 && s.BitDepth != 8 && s.BitDepth != 24) return 0;
  if (s.Width <= 0 || s.Height <= 0) return 0;
  return sizeof(TVLBitmapInfoHeader) + DibPaletteEntries(s) * sizeof(TVLRGBQuad) +
         DibStride(s) * static_cast<uint64_t>(s.Height);
}

TW_HANDLE VLVirtualMakeDIB(TVLVirtualImage& image) {
  const uint64_t size = VLVirtualDIBSize(image.Spec());
  if (size == 0 || size > VLGlobalMaxBlockSize) return nullptr;
  TVLGlobalBlock block = TVLGlobalBlock::Allocate(static_cast<size_t>(size));
  if (!block) return nullptr;
  {
    TVLGlobalLock lock(block.Get());
    uint8_t* p = lock.Bytes();
    size_t used = 0;
    bool ok = EmitDib(image, [&](const void* data, size_t n) {
      if (used + n > size) return false;
      std::memcpy(p + used, data, n);
      used += n;
      return true;
    });
    if (!ok) return nullptr;
  }
  return block.Release();
}

bool VLVirtualWriteBMP(TVLVirtualImage& image, const std::string& path) {
  const uint64_t dib = VLVirtualDIBSize(image.Spec());
  if (dib == 0 || dib + sizeof(TVLBitmapFileHeader) > 0xFFFFFFFFull) return false;
  TFile f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  TVLBitmapFileHeader fh;
  fh.bfSize = static_cast<uint32_t>(dib + sizeof fh);
  fh.bfOffBits = static_cast<uint32_t>(sizeof fh + sizeof(TVLBitmapInfoHeader) +
                                       DibPaletteEntries(image.Spec()) * sizeof(TVLRGBQuad));
  if (!Write(f.get(), &fh, sizeof fh)) return false;
  if (!EmitDib(image, [&](const void* data, size_t n) { return Write(f.get(), data, n); })) return false;
  return CloseChecked(f);
}

bool VLVirtualWriteTIFF(TVLVirtualImage& image, const std::string& path) {
  const TVLVirtualImageSpec& s = image.Spec();
  if (s.Width <= 0 || s.Height <= 0) return false;
  const uint64_t rowBytes = s.BytesPerRow();
  const uint64_t dataBytes = rowBytes * static_cast<uint64_t>(s.Height);
  const uint16_t spp = static_cast<uint16_t>(s.SamplesPerPixel());
  const uint16_t bps = static_cast<uint16_t>(s.BitsPerSample());
  // Little-endian header, one directory, then its out-of-line values, then one strip.
  struct TEntry {
    uint16_t Tag, Type;
    uint32_t Count, Value;
  };
  constexpr uint16_t SHORT = 3, LONG = 4, RATIONAL = 5;
  const int entries = 13;
  const uint32_t ifdOffset = 8;
  const uint32_t extraOffset = ifdOffset + 2 + entries * 12 + 4;
  const uint32_t bpsOffset = extraOffset;                 // 3 shorts for RGB
  const uint32_t xresOffset = bpsOffset + 8;              // rational
  const uint32_t yresOffset = xresOffset + 8;             // rational
  const uint32_t stripOffset = yresOffset + 8;
  if (dataBytes + stripOffset > 0xFFFFFFFFull) return false;
  uint16_t photometric = s.PixelType == TWPT_RGB ? 2 : (s.BitDepth == 1 && s.Vanilla ? 0 : 1);
  const TEntry dir[entries] = {
      {254, LONG, 1, 0},
      {256, LONG, 1, static_cast<uint32_t>(s.Width)},
      {257, LONG, 1, static_cast<uint32_t>(s.Height)},
      {258, SHORT, spp, spp == 1 ? bps : bpsOffset},
      {259, SHORT, 1, 1},
      {262, SHORT, 1, photometric},
      {273, LONG, 1, stripOffset},
      {277, SHORT, 1, spp},
      {278, LONG, 1, static_cast<uint32_t>(s.Height)},
      {279, LONG, 1, static_cast<uint32_t>(dataBytes)},
      {282, RATIONAL, 1, xresOffset},
      {283, RATIONAL, 1, yresOffset},
      {296, SHORT, 1, 2},
  };
  TFile f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  const uint8_t header[8] = {'I', 'I', 42, 0, ifdOffset, 0, 0, 0};
  bool ok = Write(f.get(), header, 8);
  uint16_t count = entries;
  ok = ok && Write(f.get(), &count, 2);
  for (const TEntry& e : dir) ok = ok && Write(f.get(), &e, 12);
  const uint32_t next = 0;
  ok = ok && Write(f.get(), &next, 4);
  const uint16_t bpsValues[4] = {bps, bps, bps, 0};
  ok = ok && Write(f.get(), bpsValues, 8);
  const uint32_t xres[2] = {static_cast<uint32_t>(s.XDpi * 100 + 0.5), 100};
  const uint32_t yres[2] = {static_cast<uint32_t>(s.YDpi * 100 + 0.5), 100};
  ok = ok && Write(f.get(), xres, 8) && Write(f.get(), yres, 8);
  std::vector<uint8_t> row(rowBytes);
  for (int y = 0; ok && y < s.Height; ++y) {
    image.ProduceRow(y, row.data());
    ok = Write(f.get(), row.data(), row.size());
  }
  return ok && CloseChecked(f);
}

namespace {

struct TJpegError {
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
};

void JpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1); }

// Kept free of objects with destructors: a libjpeg error leaves through longjmp.
bool CompressRows(std::FILE* f, TVLVirtualImage& image, uint8_t* row, int quality) {
  const TVLVirtualImageSpec& s = image.Spec();
  jpeg_compress_struct cinfo;
  TJpegError err;
  cinfo.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = JpegErrorExit;
  if (setjmp(err.Jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(s.Width);
  cinfo.image_height = static_cast<JDIMENSION>(s.Height);
  cinfo.input_components = s.SamplesPerPixel();
  cinfo.in_color_space = s.PixelType == TWPT_RGB ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.density_unit = 1;
  cinfo.X_density = static_cast<UINT16>(s.XDpi + 0.5);
  cinfo.Y_density = static_cast<UINT16>(s.YDpi + 0.5);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < s.Height; ++y) {
    image.ProduceRow(y, row);
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

bool VLVirtualWriteJFIF(TVLVirtualImage& image, const std::string& path, int quality) {
  const TVLVirtualImageSpec& s = image.Spec();
  if (s.Width <= 0 || s.Height <= 0 || s.Width > 65500 || s.Height > 65500) return false;
  if (s.BitDepth != 8 && s.BitDepth != 24) return false;
  TFile f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  std::vector<uint8_t> row(s.BytesPerRow());
  if (!CompressRows(f.get(), image, row.data(), quality)) return false;
  return std::ferror(f.get()) == 0 && CloseChecked(f);
}
