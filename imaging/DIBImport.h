// Reading device-independent bitmaps (as TWAIN native transfers deliver
// them): the header, bit-field masks and colour table are checked against
// the bytes present before any pixel is touched, then rows are decoded one
// at a time into vl1g or vl24RGB rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/Defs.h"
#include "platform/DibHeaders.h"

struct TVLDIBLayout {
  int Width = 0;
  int Height = 0;
  bool TopDown = false;  // negative biHeight
  int BitCount = 0;
  uint32_t Compression = 0;
  int32_t XPelsPerMeter = 0;
  int32_t YPelsPerMeter = 0;
  uint32_t FourCC = 0;  // packed YUV layouts; 0 for RGB
  uint32_t Masks[3] = {0, 0, 0};  // 16-bit red, green, blue
  std::vector<TRGB> ColorTable;
  size_t InfoBytes = 0;   // header, masks and colour table
  size_t PixelBytes = 0;  // what the rows need
  TVLPixelFormat Format = vl24RGB;  // of the imported image
};

// Parses the header block (header, masks, colour table) of `infoSize` bytes.
// Throws EVLException with a clear message for anything it cannot import:
// a short or odd header, run-length compression, unknown depths or codes,
// sizes that overflow.
TVLDIBLayout VLParseDIB(const void* info, size_t infoSize);

// Throws EVLException when the pixel block is shorter than the rows need.
void VLCheckDIBPixels(const TVLDIBLayout& layout, size_t pixelSize);

// Decodes image row y (0 = top) into dst, a row of layout.Format and
// layout.Width pixels (for vl1g the DIB row's bytes are copied as they are,
// `dstBytes` at most).
void VLDecodeDIBRow(const TVLDIBLayout& layout, const uint8_t* pixels, int y, uint8_t* dst, size_t dstBytes);

// Resolution from pixels per metre: round(ppm / 100 * 2.54).
int VLDpiFromPelsPerMeter(int32_t ppm);
