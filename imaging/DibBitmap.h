// TVLDibbitmap: a device-independent bitmap held as a DIB is (header, colour
// table, bottom-up rows padded to 32 bits), the intermediate of import paths
// that deal in DIBs. Only 1-bit and 24-bit images are held.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/Bitmap.h"
#include "platform/DibHeaders.h"

class TVLDibbitmap : public TVLBaseBitmap {
 public:
  TVLDibbitmap() = default;

  uint8_t* GetScanline(int Row) override;
  int BitCount() const override { return static_cast<int>(fBitCount); }
  int Height() const override { return static_cast<int>(fHeight); }
  int Width() const override { return static_cast<int>(fWidth); }
  // Resizing keeps the overlapping rows and columns; new pixels are 0.
  void SetWidth(int value) override;
  void SetHeight(int value) override;
  // vl1g, vl24RGB, or vlNull for anything else.
  TVLPixelFormat PixelFormat() const override;
  int64_t RowLen() const override { return fRowLen; }
  // The colour table has no TRGB form here: no palette is offered.
  TRGB* GetPaletteBuffer() override { return nullptr; }
  TRGB GetPalette(int index) const override;
  void SetPalette(int, TRGB) override {}
  int PaletteLength() const override { return 0; }
  int PaletteUsed() const override { return 0; }
  void SetPaletteUsed(int) override {}
  // Only vl1g and vl24RGB; other formats, or sizes not positive, return false
  // and leave the bitmap empty.
  bool Allocate(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue = kVLNoFill,
                int Alpha = 255) override;
  bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override;
  // From another TVLDibbitmap or a TVLBitmap (CopyToTDibBitmap); any other
  // source throws.
  void Assign(TVLBaseBitmap* Source) override;
  void AssignImage(TVLBaseBitmap* Source) override { Assign(Source); }
  void CopyPaletteTo(TVLBaseBitmap*) const override {}

  const TVLBitmapInfoHeader& Header() const { return fHeader; }
  uint8_t* Bits() { return fBits.empty() ? nullptr : fBits.data(); }
  void Free();

 private:
  uint32_t fWidth = 0, fHeight = 0, fBitCount = 0, fRowLen = 0;
  TVLBitmapInfoHeader fHeader;
  TVLRGBQuad fColors[256] = {};
  std::vector<uint8_t> fBits;
};
