/*
 * Holds a 1-bit or 24-bit image in one buffer of bottom-up DIB rows. Allocate sets the size, row
 * length, header and buffer together, and row access, resizing and copying rely on their
 * agreement. A resize sets a copy aside, allocates afresh and brings the rows back, so row
 * pointers fetched before it are no longer valid.
 */
#include "imaging/DibBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/Exception.h"

// Row counts from the top: with a height of 3, row 0 starts at 2 * fRowLen and row 2 at offset 0.
// An empty bitmap has height 0, so any row gives null.
uint8_t* TVLDibbitmap::GetScanline(int Row) {
  if (Row < 0 || static_cast<uint32_t>(Row) >= fHeight) return nullptr;
  // Bottom-up: the top row is stored last.
  return fBits.data() + static_cast<size_t>(fHeight - 1 - static_cast<uint32_t>(Row)) * fRowLen;
}

TVLPixelFormat TVLDibbitmap::PixelFormat() const {
  return fBitCount == 1 ? vl1g : fBitCount == 24 ? vl24RGB : vlNull;
}

TRGB TVLDibbitmap::GetPalette(int index) const {
  if (fBitCount != 1 || index < 0 || index > 1) return TRGB{};
  return TRGB{fColors[index].rgbBlue, fColors[index].rgbGreen, fColors[index].rgbRed};
}

void TVLDibbitmap::Free() {
  // fColors keeps its old entries; GetPalette does not reach them while fBitCount is 0.
  fWidth = fHeight = fBitCount = fRowLen = 0;
  fHeader = TVLBitmapInfoHeader{};
  fBits.clear();
  fBits.shrink_to_fit();
}

bool TVLDibbitmap::Allocate(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue,
                            int /*Alpha*/) {
  Free();
  if (ImageWidth <= 0 || ImageHeight <= 0 || (ImagePixelFormat != vl1g && ImagePixelFormat != vl24RGB)) return false;
  const uint32_t bits = ImagePixelFormat == vl1g ? 1 : 24;
  // Rows round up to whole 32-bit units: 10 pixels of 24 bits are 240 bits, (240 + 31) / 32 = 8
  // units, 32 bytes. The 64-bit arithmetic keeps large sizes from wrapping before the limit check.
  const uint64_t rowLen = (uint64_t(ImageWidth) * bits + 31) / 32 * 4;
  const uint64_t size = rowLen * uint64_t(ImageHeight);
  // A DIB states its size in 32 bits.
  if (size > 0xFFFFFFFFu) return false;
  try {
    fBits.assign(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  fWidth = static_cast<uint32_t>(ImageWidth);
  fHeight = static_cast<uint32_t>(ImageHeight);
  fBitCount = bits;
  fRowLen = static_cast<uint32_t>(rowLen);
  fHeader.biWidth = ImageWidth;
  // A positive biHeight marks a DIB as bottom-up, the order GetScanline assumes.
  fHeader.biHeight = ImageHeight;
  fHeader.biBitCount = static_cast<uint16_t>(bits);
  fHeader.biSizeImage = static_cast<uint32_t>(size);
  if (bits == 1) {
    // Index 0 black, 1 white: a set bit is white, as in vl1g.
    fColors[0] = TVLRGBQuad{0, 0, 0, 0};
    fColors[1] = TVLRGBQuad{255, 255, 255, 0};
    fHeader.biClrUsed = 2;
  }
  if (FillValue != kVLNoFill && FillValue != kVLNoFillReused) {
    const auto v = static_cast<int64_t>(std::trunc(FillValue));
    if (bits == 1) {
      std::fill(fBits.begin(), fBits.end(), v != 0 ? 0xFF : 0x00);
    } else {
      // The fill value has red in its low byte, like TColor: 0x0000FF gives r = 255, stored as
      // bytes 0, 0, 255.
      const uint8_t r = static_cast<uint8_t>(v), g = static_cast<uint8_t>(v >> 8), b = static_cast<uint8_t>(v >> 16);
      for (uint32_t y = 0; y < fHeight; ++y)
        for (uint32_t x = 0; x < fWidth; ++x) {
          uint8_t* p = fBits.data() + size_t(y) * fRowLen + size_t(x) * 3;
          p[0] = b, p[1] = g, p[2] = r;
        }
    }
  }
  return true;
}

bool TVLDibbitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, vl24RGB, static_cast<double>(FillColor), Alpha);
}

namespace {

void Resize(TVLDibbitmap& d, int w, int h) {
  if (w == d.Width() && h == d.Height()) return;
  TVLDibbitmap old;
  old.Assign(&d);
  if (w <= 0 || h <= 0) {
    d.Free();
    return;
  }
  // Allocate drops the old pixels first, so the bitmap is empty when this throws.
  if (!d.Allocate(w, h, old.PixelFormat(), 0)) throw EVLException("Cannot allocate the image");
  const size_t bytes = static_cast<size_t>(std::min(old.RowLen(), d.RowLen()));
  // Rows are matched by their number from the top, since the stored offset of a row shifts when
  // the height changes.
  for (int y = 0; y < std::min(h, old.Height()); ++y) std::memcpy(d.GetScanline(y), old.GetScanline(y), bytes);
}

}  // namespace

void TVLDibbitmap::SetWidth(int value) { Resize(*this, value, Height()); }
void TVLDibbitmap::SetHeight(int value) { Resize(*this, Width(), value); }

void TVLDibbitmap::Assign(TVLBaseBitmap* Source) {
  if (Source == nullptr || Source == this) return;
  if (auto* d = dynamic_cast<TVLDibbitmap*>(Source)) {
    fWidth = d->fWidth, fHeight = d->fHeight, fBitCount = d->fBitCount, fRowLen = d->fRowLen;
    fHeader = d->fHeader;
    std::memcpy(fColors, d->fColors, sizeof fColors);
    fBits = d->fBits;
    return;
  }
  if (auto* b = dynamic_cast<TVLBitmap*>(Source)) {
    b->CopyToTDibBitmap(*this);
    return;
  }
  throw EVLException("Unsupported source image");
}
