// Device-independent bitmap header structures, laid out byte for byte as the
// public BMP file format defines them (little-endian, packed).
#pragma once

#include <cstdint>

#pragma pack(push, 1)
struct TVLBitmapFileHeader {  // "BM" file header, 14 bytes
  uint16_t bfType = 0x4D42;
  uint32_t bfSize = 0;
  uint16_t bfReserved1 = 0;
  uint16_t bfReserved2 = 0;
  uint32_t bfOffBits = 0;
};

struct TVLBitmapInfoHeader {  // 40 bytes
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // positive: bottom-up rows; negative: top-down
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

struct TVLRGBQuad {
  uint8_t rgbBlue = 0, rgbGreen = 0, rgbRed = 0, rgbReserved = 0;
};
#pragma pack(pop)

static_assert(sizeof(TVLBitmapFileHeader) == 14);
static_assert(sizeof(TVLBitmapInfoHeader) == 40);
static_assert(sizeof(TVLRGBQuad) == 4);

// biCompression values.
constexpr uint32_t VL_BI_RGB = 0;
constexpr uint32_t VL_BI_RLE8 = 1;
constexpr uint32_t VL_BI_RLE4 = 2;
constexpr uint32_t VL_BI_BITFIELDS = 3;
