// TVLBitmap's exchange with DIBs: TVLDibbitmap in and out, and CreateDIB,
// the packed DIB in a global memory block that DIB consumers take.
#include <cmath>
#include <cstring>
#include <memory>

#include "imaging/Bitmap.h"
#include "imaging/DibBitmap.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "platform/win/GlobalMemory.h"

// The depth and size checks come before Allocate, so an unsupported or empty source throws with
// the current image still in place. An 8-bit source is taken as grey levels; its colour table is
// not read.
void TVLBitmap::CopyFromTDibBitmap(TVLDibbitmap& Source) {
  const int bits = Source.BitCount();
  const TVLPixelFormat f = bits == 1 ? vl1g : bits == 8 ? vl8g : bits == 24 ? vl24RGB : vlNull;
  if (f == vlNull || Source.Width() <= 0 || Source.Height() <= 0) throw EVLException("Unsupported source image");
  if (!Allocate(Source.Width(), Source.Height(), f)) throw EVLException("Cannot allocate the image");
  // The two bitmaps may pad their rows differently; the shorter length stays inside both buffers.
  const size_t bytes = static_cast<size_t>(std::min(Source.RowLen(), RowLen()));
  for (int y = 0; y < Height(); ++y) std::memcpy(GetScanline(y), Source.GetScanline(y), bytes);
  // In the file location a row is written back by the next GetScanline call, and the last row has
  // none after it.
  FlushWorkingRow();
  Changed();
}

bool TVLBitmap::CopyToTDibBitmap(TVLDibbitmap& Dest, int x, int y, int w, int h) {
  // Negative sizes reach to the right and bottom edges: with Width 100 and x 30, w becomes 70. An
  // x at or past the edge gives w <= 0, which is refused below.
  if (w < 0) w = Width() - x;
  if (h < 0) h = Height() - y;
  if (IsEmpty() || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > Width() || y + h > Height()) return false;
  const bool bilevel = PixelFormat() == vl1g;
  // The fill with 0 matters for 1-bit output, since the loop only sets bits and never clears them.
  if (!Dest.Allocate(w, h, bilevel ? vl1g : vl24RGB, 0)) return false;
  for (int r = 0; r < h; ++r) {
    uint8_t* d = Dest.GetScanline(r);
    for (int c = 0; c < w; ++c) {
      if (bilevel) {
        // The leftmost pixel is the high bit: c = 10 sets 0x20 in byte 1.
        if (GetPixel1g(x + c, y + r)) d[c >> 3] = static_cast<uint8_t>(d[c >> 3] | (0x80 >> (c & 7)));
      } else {
        const TRGB p = GetPixels(x + c, y + r);
        std::memcpy(d + 3 * static_cast<size_t>(c), &p, 3);
      }
    }
  }
  return true;
}

void* TVLBitmap::CreateDIB() {
  if (IsEmpty()) return nullptr;
  TVLBitmap* src = this;
  std::unique_ptr<TVLBitmap> converted;
  std::vector<TVLRGBQuad> colours;
  int bits = 24;
  switch (PixelFormat()) {
    case vl1g:
      bits = 1;
      colours = {TVLRGBQuad{0, 0, 0, 0}, TVLRGBQuad{255, 255, 255, 0}};
      break;
    case vl8p:
      bits = 8;
      for (const TRGB& c : fS.Palette) colours.push_back(TVLRGBQuad{c.b, c.g, c.r, 0});
      break;
    case vl24RGB: bits = 24; break;
    case vl32RGB: bits = 32; break;
    // The grey table is built after the switch, so that vl16g converted to vl8g gets it too.
    case vl8g: break;
    default:
      // Formats a DIB has no form for go as 8-bit grey or 24-bit colour.
      converted = std::make_unique<TVLBitmap>(*this);
      // Conversion runs on a copy, which leaves this bitmap's own format and pixels unchanged.
      converted->SetPixelFormat(PixelFormat() == vl16g ? vl8g : vl24RGB);
      src = converted.get();
      break;
  }
  if (src->PixelFormat() == vl8g) {
    bits = 8;
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<uint8_t>(i);
      colours.push_back(TVLRGBQuad{v, v, v, 0});
    }
  }
  const int w = src->Width(), h = src->Height();
  // DIB rows are padded to 4 bytes: 10 pixels of 24 bits are 240 bits, giving 271 / 32 * 4 = 32
  // bytes.
  const uint64_t rowLen = (uint64_t(w) * static_cast<uint64_t>(bits) + 31) / 32 * 4;
  const uint64_t pixels = rowLen * uint64_t(h);
  const uint64_t info = sizeof(TVLBitmapInfoHeader) + colours.size() * sizeof(TVLRGBQuad);
  // biSizeImage holds 32 bits, so a larger pixel size must be refused before the cast below.
  if (pixels > 0xFFFFFFFFu || info + pixels > VLGlobalMaxBlockSize) return nullptr;
  TVLGlobalBlock block = TVLGlobalBlock::Allocate(static_cast<size_t>(info + pixels));
  if (!block) return nullptr;
  {
    // The inner scope ends the lock before Release hands the block to the caller.
    TVLGlobalLock lock(block.Get());
    uint8_t* out = lock.Bytes();
    if (out == nullptr) return nullptr;
    const int dpiX = ParamsEnabled() ? Params().DpiX() : VLGlobalSettings().DefaultDpiX;
    const int dpiY = ParamsEnabled() ? Params().DpiY() : VLGlobalSettings().DefaultDpiY;
    TVLBitmapInfoHeader hdr;
    hdr.biWidth = w;
    hdr.biHeight = h;  // bottom-up
    hdr.biBitCount = static_cast<uint16_t>(bits);
    hdr.biSizeImage = static_cast<uint32_t>(pixels);
    // Dots per inch to pixels per metre: 96 gives 3779.5, rounded to 3780.
    hdr.biXPelsPerMeter = static_cast<int32_t>(std::lround(dpiX * 10000.0 / 254));
    hdr.biYPelsPerMeter = static_cast<int32_t>(std::lround(dpiY * 10000.0 / 254));
    hdr.biClrUsed = static_cast<uint32_t>(colours.size());
    std::memcpy(out, &hdr, sizeof hdr);
    if (!colours.empty()) std::memcpy(out + sizeof hdr, colours.data(), colours.size() * sizeof(TVLRGBQuad));
    const size_t bytes = static_cast<size_t>(std::min<uint64_t>(rowLen, static_cast<uint64_t>(src->RowLen())));
    // Row 0 is the top but goes last: with h = 3 it lands 2 * rowLen past the colour table.
    for (int y = 0; y < h; ++y)
      std::memcpy(out + info + static_cast<size_t>(h - 1 - y) * rowLen, src->GetScanline(y), bytes);
  }
  return block.Release();
}
