// Helpers of the processing tests: deterministic images, pixel-exact
// comparison that ignores row padding, a scratch temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "tests/VLTestSupport.h"

namespace proctest {

// Temporary files (frame store, undo copies, file-located bitmaps) go to a
// scratch folder; settings are restored afterwards.
class ScratchTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TempPath = fScratch.Path().string();
  }
  void TearDown() override { VLGlobalSettings() = fSaved; }
  vltest::ScratchDir fScratch;

 private:
  TVLGlobalSettings fSaved;
};

inline size_t PixelBytes(const TVLBitmap& b) { return (static_cast<size_t>(b.Width()) * b.BitCount() + 7) / 8; }

// Fills the pixel bytes of every row with a pattern unique per position.
inline void Fill(TVLBitmap& b, int seed = 1) {
  uint32_t s = static_cast<uint32_t>(seed) * 2654435761u;
  for (int y = 0; y < b.Height(); ++y) {
    auto row = b.Scanline(y);
    for (size_t i = 0; i < row.size(); ++i) {
      s = s * 1664525u + 1013904223u;
      row[i] = static_cast<uint8_t>(s >> 24);
    }
  }
  b.FlushWorkingRow();
}

// Bit or byte of pixel (x, y), read with the row functions of the bitmap.
inline std::string PixelAt(TVLBitmap& b, int x, int y) {
  const uint8_t* row = b.GetScanline(y);
  if (b.BitCount() == 1) return std::string(1, (row[x >> 3] & (0x80 >> (x & 7))) ? '1' : '0');
  const size_t n = static_cast<size_t>(b.BitCount() / 8);
  return std::string(reinterpret_cast<const char*>(row) + x * n, n);
}

inline ::testing::AssertionResult SamePixels(TVLBitmap& a, TVLBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return ::testing::AssertionFailure() << "geometry " << a.Width() << "x" << a.Height() << " vs " << b.Width() << "x"
                                         << b.Height();
  for (int y = 0; y < a.Height(); ++y)
    for (int x = 0; x < a.Width(); ++x)
      if (PixelAt(a, x, y) != PixelAt(b, x, y)) return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

}  // namespace proctest
