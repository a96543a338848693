// Builds packed device-independent bitmaps for the import tests.
#pragma once

#include <cstring>
#include <vector>

#include "platform/DibHeaders.h"

namespace vltest {

struct TDIBSpec {
  int Width = 4;
  int Height = 2;
  int BitCount = 24;
  uint32_t Compression = VL_BI_RGB;
  int32_t PelsPerMeter = 0;
  std::vector<uint32_t> Masks;        // written after the header
  std::vector<TVLRGBQuad> ColorTable;
  uint32_t ClrUsed = 0;
};

// Header, masks, colour table, then `rows` (each padded to 32 bits by the caller).
inline std::vector<uint8_t> MakePackedDIB(const TDIBSpec& s, const std::vector<uint8_t>& pixels) {
  TVLBitmapInfoHeader h;
  h.biWidth = s.Width;
  h.biHeight = s.Height;
  h.biBitCount = static_cast<uint16_t>(s.BitCount);
  h.biCompression = s.Compression;
  h.biXPelsPerMeter = h.biYPelsPerMeter = s.PelsPerMeter;
  h.biClrUsed = s.ClrUsed;
  std::vector<uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  for (uint32_t m : s.Masks) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&m);
    out.insert(out.end(), p, p + 4);
  }
  for (const TVLRGBQuad& q : s.ColorTable) out.insert(out.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, q.rgbReserved});
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

}  // namespace vltest
