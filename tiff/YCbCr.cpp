/*
 * Sizes strips of subsampled YCbCr data and unpacks them into B,G,R rows. The strip conversion
 * walks the data units left to right and top to bottom and passes each pixel inside the strip to
 * the single-pixel conversion. The functions share no state.
 */
#include "tiff/YCbCr.h"

#include <algorithm>
#include <limits>

bool VLYCbCrValidSubsampling(int H, int V) {
  auto ok = [](int s) { return s == 1 || s == 2 || s == 4; };
  return ok(H) && ok(V);
}

// Units cut by the right or bottom edge count whole: 5 x 3 pixels at 2 x 2 take 3 * 2 units of 6
// bytes, 36 in all.
std::optional<size_t> VLYCbCrStripBytes(int Width, int Rows, int H, int V) {
  if (Width < 0 || Rows < 0 || !VLYCbCrValidSubsampling(H, V)) return std::nullopt;
  size_t unitsX = (static_cast<size_t>(Width) + H - 1) / H;
  size_t unitsY = (static_cast<size_t>(Rows) + V - 1) / V;
  size_t unitBytes = static_cast<size_t>(H * V + 2);
  if (unitsY != 0 && unitsX > std::numeric_limits<size_t>::max() / unitsY) return std::nullopt;
  size_t units = unitsX * unitsY;
  if (units > std::numeric_limits<size_t>::max() / unitBytes) return std::nullopt;
  return units * unitBytes;
}

void VLYCbCrToBGR(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t* BGR) {
  double cb = Cb - 128.0, cr = Cr - 128.0;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(static_cast<int>(v), 0, 255)); };
  BGR[2] = clamp(Y + 1.402 * cr);
  BGR[1] = clamp(Y - 0.34414 * cb - 0.71414 * cr);
  BGR[0] = clamp(Y + 1.772 * cb);
}

bool VLYCbCrStripToBGR(std::span<const uint8_t> In, int Width, int Rows, int H, int V, uint8_t* Out,
                       size_t OutStride, size_t OutSize) {
  if (Width <= 0 || Rows <= 0 || !VLYCbCrValidSubsampling(H, V)) return false;
  if (OutStride < static_cast<size_t>(Width) * 3 || OutSize < static_cast<size_t>(Width) * 3) return false;
  // Dividing keeps this test from overflowing; the last row needs only its pixels, not a full
  // stride.
  if (static_cast<size_t>(Rows - 1) > (OutSize - static_cast<size_t>(Width) * 3) / OutStride) return false;
  const size_t unitBytes = static_cast<size_t>(H * V + 2);
  size_t pos = 0;
  for (int by = 0; by < Rows; by += V) {
    for (int bx = 0; bx < Width; bx += H) {
      // A unit cut short by the end of In counts as wholly missing: Y 0 with neutral chroma 128.
      const uint8_t* u = pos + unitBytes <= In.size() ? In.data() + pos : nullptr;
      pos += unitBytes;
      uint8_t cb = u ? u[H * V] : 128, cr = u ? u[H * V + 1] : 128;
      for (int dy = 0; dy < V; ++dy) {
        int y = by + dy;
        if (y >= Rows) break;
        uint8_t* row = Out + static_cast<size_t>(y) * OutStride;
        for (int dx = 0; dx < H; ++dx) {
          int x = bx + dx;
          // Edge units hold padding samples beyond the strip; they are skipped.
          if (x >= Width) break;
          VLYCbCrToBGR(u ? u[dy * H + dx] : 0, cb, cr, row + static_cast<size_t>(x) * 3);
        }
      }
    }
  }
  return true;
}
