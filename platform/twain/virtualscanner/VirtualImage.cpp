/*
 * Renders one virtual page row by row and packs the rows as a DIB, BMP, TIFF or JPEG. The
 * constructor turns brightness, contrast and threshold into lookup tables, and ProduceRow uses
 * them to deliver any row of the requested frame in the spec's pixel format. The writers share
 * that one call: DIB and BMP ask for rows from the bottom up, TIFF and JPEG from the top down.
 * Rows can be asked for in either order because the noise depends only on the row number and
 * column, but the pixel path works in shared scratch buffers, so one image serves one caller at a
 * time.
 */
#include "platform/twain/virtualscanner/VirtualImage.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>

#include "platform/DibHeaders.h"
#include "platform/win/GlobalMemory.h"

// Maps the deep formats to ones that VLVirtualDIBSize and the JPEG writers accept: 16 bits become
// 8 and 48 become 24, with the pixel type kept. One-bit data becomes 8-bit grey only where the
// caller cannot take it, and then the pixel type has to change as well.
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

namespace {

// Sensor noise of a few grey levels, as real scans carry: without it a page
// compresses far better than any scanned page would. One fixed table, read
// from a row-dependent offset, keeps it deterministic and cheap.
constexpr size_t kNoiseSize = 4096;

// Built on the first call and shared by every image afterwards. The seed is fixed, so the same row
// gets the same noise in each run.
const int8_t* NoiseTable() {
  static const auto table = [] {
    std::array<int8_t, kNoiseSize> t{};
    uint64_t state = 0x6E6F697365ull;
    for (auto& v : t) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top five bits are used because the low bits of such a generator repeat after short
      // cycles. Of the 32 values, 3 give -2, 6 give -1, 14 give 0, 6 give 1 and 3 give 2, so the
      // noise averages to zero and does not shift the page's brightness.
      const unsigned r = static_cast<unsigned>(state >> 59);  // 0 .. 31
      v = static_cast<int8_t>(r < 3 ? -2 : r < 9 ? -1 : r < 23 ? 0 : r < 29 ? 1 : 2);
    }
    return t;
  }();
  return table.data();
}

inline uint8_t Saturate(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// Both row buffers hold three bytes per pixel, so the same memory serves grey and RGB. The 24
// extra bytes are eight spare pixels, which let the one-bit packing read whole groups of eight
// past the frame's right edge. Negative sizes are treated as zero.
TVLVirtualImage::TVLVirtualImage(int pageNumber, bool back, const TVLVirtualImageSpec& spec)
    : fPage(pageNumber, back, spec.SheetWidth, spec.SheetHeight, spec.XDpi, spec.YDpi),
      fSpec(spec),
      fSheetRow(static_cast<size_t>(std::max(spec.SheetWidth, 0)) * 3),
      fFrameRow(static_cast<size_t>(std::max(spec.Width, 0)) * 3 + 24) {
  fIdentityLut = true;
  for (int v = 0; v < 256; ++v) {
    // Contrast scales the distance from mid-grey 128 in thousandths, then brightness shifts the
    // result by up to 127 levels at 1000. With contrast 500 and brightness 200, the value 160
    // becomes 32 * 1500 / 1000 + 128 + 25 = 201.
    int out = (v - 128) * (1000 + fSpec.Contrast) / 1000 + 128 + fSpec.Brightness * 255 / 2000;
    fLut[v] = Saturate(out);
    // Stays true only if all 256 entries map to themselves, as with brightness and contrast at 0;
    // the per-sample lookup is then skipped.
    fIdentityLut = fIdentityLut && fLut[v] == v;
  }
  const bool setWhenBlack = fSpec.Vanilla;
  // The threshold applies after brightness and contrast, since it is compared with fLut[v]. Under
  // Vanilla the dark values give 1, otherwise the light ones do.
  for (int v = 0; v < 256; ++v) fBitOf[v] = (fLut[v] < fSpec.Threshold) == setWhenBlack ? 1 : 0;
}

void TVLVirtualImage::ProduceRow(int y, uint8_t* out) {
  // One-bit rows come straight from the page renderer through fBitOf, without a grey row, the
  // lookup pass or noise. `y` counts from the top of the frame, so OffsetY turns it into a sheet
  // row.
  if (fSpec.BitDepth == 1) {
    fPage.RenderRowBits(y + fSpec.OffsetY, fBitOf, fSpec.OffsetX, fSpec.Width, out);
    return;
  }
  ProduceRowByPixel(y, out);
}

// Renders the full sheet row, cuts the frame out of it, applies the lookup table and then packs
// the samples. `out` must hold a complete row in the spec's depth: two bytes per sample for 16 and
// 48 bits.
void TVLVirtualImage::ProduceRowByPixel(int y, uint8_t* out) {
  const int w = fSpec.Width;
  const bool grey = fSpec.PixelType != TWPT_RGB;
  const int channels = grey ? 1 : 3;
  if (grey)
    fPage.RenderRowGrey(y + fSpec.OffsetY, fSheetRow.data());
  else
    fPage.RenderRowRGB(y + fSpec.OffsetY, fSheetRow.data());
  // The frame's columns; those beyond the sheet show the white lid.
  uint8_t* row = fFrameRow.data();
  std::memset(row, 255, fFrameRow.size());
  // Clips the frame to the sheet on both sides. With OffsetX -10, a width of 100 and a sheet 80
  // wide, columns 0 to 79 are copied to frame pixels 10 to 89, and the ten pixels on each side
  // stay white.
  const int from = std::max(fSpec.OffsetX, 0), to = std::min(fSpec.OffsetX + w, fSpec.SheetWidth);
  if (to > from)
    std::memcpy(row + static_cast<size_t>(from - fSpec.OffsetX) * channels,
                fSheetRow.data() + static_cast<size_t>(from) * channels, static_cast<size_t>(to - from) * channels);
  const size_t samples = static_cast<size_t>(w) * channels;
  // Runs after the white fill, so the area beyond the sheet gets the same brightness and contrast
  // as the page.
  if (!fIdentityLut)
    for (size_t i = 0; i < samples; ++i) row[i] = fLut[row[i]];
  const int8_t* noise = NoiseTable();
  // 1237 is odd and the table size a power of two, so 4096 successive rows all start at different
  // offsets and the noise shows no vertical stripes. Row 4 starts at 4948 - 4096 = 852.
  const size_t offset = (static_cast<size_t>(y) * 1237u) % kNoiseSize;
  // The mask wraps the index and works only while kNoiseSize is a power of two. Saturating keeps
  // white at 255 where the noise would push it to 257.
  auto jitter = [&](size_t i) { return Saturate(row[i] + noise[(i + offset) & (kNoiseSize - 1)]); };
  switch (fSpec.BitDepth) {
    case 1: {
      // Thresholded data is clean: the noise would never cross the threshold anyway.
      const uint8_t setWhenBlack = fSpec.Vanilla ? 1 : 0;
      const int threshold = fSpec.Threshold;
      for (int xb = 0; xb < (w + 7) / 8; ++xb) {
        const uint8_t* p = row + static_cast<size_t>(xb) * 8;  // the row has 8 spare white pixels
        uint8_t bits = 0;
        for (int b = 0; b < 8; ++b) bits = static_cast<uint8_t>((bits << 1) | ((p[b] < threshold) == setWhenBlack));
        // Clears the padding bits after the last pixel. A width of 10 leaves two pixels in the
        // second byte, so the mask is 0xC0.
        if (xb == (w - 1) / 8 && (w & 7)) bits &= static_cast<uint8_t>(0xFF << (8 - (w & 7)));
        out[xb] = bits;
      }
      break;
    }
    case 8:
    case 24:
      for (size_t i = 0; i < samples; ++i) out[i] = jitter(i);
      break;
    case 16:
    case 48:
      for (size_t i = 0; i < samples; ++i) {
        // Multiplying by 257 spreads 0 to 255 over 0 to 65535 exactly. Both bytes come out equal,
        // so the sample reads the same in either byte order.
        const uint16_t v = static_cast<uint16_t>(jitter(i) * 257);
        std::memcpy(out + 2 * i, &v, 2);
      }
      break;
    default: break;
  }
}

namespace {

// DIB rows are padded to four bytes: 10 pixels of 24 bits need 30 bytes and take 32. The product
// is 64-bit so that wide rows cannot overflow it.
uint64_t DibStride(const TVLVirtualImageSpec& s) { return ((static_cast<uint64_t>(s.Width) * s.BitDepth + 31) / 32) * 4; }
uint32_t DibPaletteEntries(const TVLVirtualImageSpec& s) { return s.BitDepth == 1 ? 2 : s.BitDepth == 8 ? 256 : 0; }
int32_t PelsPerMeter(double dpi) { return static_cast<int32_t>(dpi / 0.0254 + 0.5); }

// Header, colour table and bottom-up rows, written through `sink`.
template <typename Sink>
bool EmitDib(TVLVirtualImage& image, Sink&& sink) {
  // A positive biHeight marks the rows as bottom-up, which is why the loop below starts at the
  // last row. A sink that returns false stops the output at once.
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
    // The palette carries the polarity of one-bit data: under Vanilla index 0 is white and index 1
    // black, otherwise the reverse. For 8 bits it is a plain grey ramp.
    uint8_t v = s.BitDepth == 1 ? ((i == 0) == s.Vanilla ? 255 : 0) : static_cast<uint8_t>(i);
    palette[i] = TVLRGBQuad{v, v, v, 0};
  }
  if (!palette.empty() && !sink(palette.data(), palette.size() * sizeof(TVLRGBQuad))) return false;
  // Sized with the padding and zeroed. The pixel path writes only the samples, so the padding
  // bytes stay zero.
  std::vector<uint8_t> row(DibStride(s), 0);
  for (int y = s.Height - 1; y >= 0; --y) {
    image.ProduceRow(y, row.data());
    // ProduceRow delivers red first, while a 24-bit DIB stores blue first.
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

// Releasing first keeps the deleter from closing the file a second time. The result matters
// because buffered data may reach the disk only in fclose, so a full disk can show up as late as
// here.
bool CloseChecked(TFile& f) {
  std::FILE* raw = f.release();
  return std::fclose(raw) == 0;
}

}  // namespace

// Returns 0 for whatever EmitDib must not be given: depths other than 1, 8 and 24, and empty
// images. The other DIB functions use that 0 as their check. The sum has to match what EmitDib
// writes, because VLVirtualMakeDIB allocates exactly this much.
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
    // The lock lives in its own scope so that it ends before Release hands the block to the
    // caller, who owns it from then on.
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

bool VLVirtualEmitDIB(TVLVirtualImage& image, const std::function<bool(const void* data, size_t size)>& sink) {
  if (VLVirtualDIBSize(image.Spec()) == 0) return false;
  return EmitDib(image, sink);
}

bool VLVirtualWriteBMP(TVLVirtualImage& image, const std::string& path) {
  const uint64_t dib = VLVirtualDIBSize(image.Spec());
  // The file header stores the size in 32 bits, so larger images are refused before the file is
  // created.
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
  // The directory takes 2 + 13 * 12 + 4 = 162 bytes, so the values start at 170, the resolutions
  // at 178 and 186 and the strip at 194. The writes below must follow this order and these sizes.
  const uint32_t extraOffset = ifdOffset + 2 + entries * 12 + 4;
  const uint32_t bpsOffset = extraOffset;                 // 3 shorts for RGB
  const uint32_t xresOffset = bpsOffset + 8;              // rational
  const uint32_t yresOffset = xresOffset + 8;             // rational
  const uint32_t stripOffset = yresOffset + 8;
  if (dataBytes + stripOffset > 0xFFFFFFFFull) return false;
  // 0 means that zero is white, as in one-bit Vanilla data; 1 means that zero is black; 2 is RGB.
  uint16_t photometric = s.PixelType == TWPT_RGB ? 2 : (s.BitDepth == 1 && s.Vanilla ? 0 : 1);
  // TIFF requires the entries in ascending tag order. A value that fits in four bytes stands in
  // the entry itself, so bits per sample needs the offset only for three samples.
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
  // Written for grey and one-bit images too, where no entry points to it, so that the later
  // offsets hold. The fourth short fills the block to eight bytes.
  const uint16_t bpsValues[4] = {bps, bps, bps, 0};
  ok = ok && Write(f.get(), bpsValues, 8);
  // Resolutions are fractions over 100 and keep two decimals: 300 dpi is stored as 30000 / 100.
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

// Mgr has to stay the first member: JpegErrorExit gets a pointer to it and casts that back to the
// whole structure.
struct TJpegError {
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
};

// libjpeg's default handler ends the process, and this one must not return either, so it jumps
// back into CompressRows.
void JpegErrorExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1); }

// Kept free of objects with destructors: a libjpeg error leaves through longjmp.
// The stream goes to f, or, without a file, to a buffer in *mem that the
// caller frees with free().
bool CompressRows(std::FILE* f, TVLVirtualImage& image, uint8_t* row, int quality, unsigned char** mem = nullptr,
                  unsigned long* memSize = nullptr) {
  const TVLVirtualImageSpec& s = image.Spec();
  jpeg_compress_struct cinfo;
  TJpegError err;
  cinfo.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = JpegErrorExit;
  // Set before the first libjpeg call that can fail. An error in any later call lands here and
  // becomes a false result. The row buffer belongs to the caller, because the jump would skip a
  // vector's destructor.
  if (setjmp(err.Jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  if (f)
    jpeg_stdio_dest(&cinfo, f);
  else
    jpeg_mem_dest(&cinfo, mem, memSize);
  cinfo.image_width = static_cast<JDIMENSION>(s.Width);
  cinfo.image_height = static_cast<JDIMENSION>(s.Height);
  cinfo.input_components = s.SamplesPerPixel();
  cinfo.in_color_space = s.PixelType == TWPT_RGB ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  // Unit 1 is dots per inch; the densities are whole numbers, so 299.7 dpi is stored as 300.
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
  // 65500 is libjpeg's own limit for either side. Checking it and the depth first avoids creating
  // a file for an image that cannot be encoded.
  if (s.Width <= 0 || s.Height <= 0 || s.Width > 65500 || s.Height > 65500) return false;
  if (s.BitDepth != 8 && s.BitDepth != 24) return false;
  TFile f(std::fopen(path.c_str(), "wb"));
  if (!f) return false;
  std::vector<uint8_t> row(s.BytesPerRow());
  if (!CompressRows(f.get(), image, row.data(), quality)) return false;
  return std::ferror(f.get()) == 0 && CloseChecked(f);
}

bool VLVirtualEncodeJFIF(TVLVirtualImage& image, std::vector<uint8_t>& out, int quality) {
  const TVLVirtualImageSpec& s = image.Spec();
  out.clear();
  if (s.Width <= 0 || s.Height <= 0 || s.Width > 65500 || s.Height > 65500) return false;
  if (s.BitDepth != 8 && s.BitDepth != 24) return false;
  std::vector<uint8_t> row(s.BytesPerRow());
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  const bool ok = CompressRows(nullptr, image, row.data(), quality, &mem, &size);
  // The bytes are copied because libjpeg allocated `mem` with malloc, which a vector cannot take
  // over. `out` was cleared at the start, so it stays empty on failure.
  if (ok && mem) out.assign(mem, mem + size);
  std::free(mem);
  return ok && !out.empty();
}
