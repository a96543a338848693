#include "tiff/Predictor.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Number of whole pixels of the row that the span holds.
size_t UsablePixels(std::span<uint8_t> row, int width, int samples, int bytesPerSample) {
  if (width <= 0 || samples <= 0 || bytesPerSample <= 0) return 0;
  size_t pixelBytes = static_cast<size_t>(samples) * static_cast<size_t>(bytesPerSample);
  size_t pixels = row.size() / pixelBytes;
  return pixels < static_cast<size_t>(width) ? pixels : static_cast<size_t>(width);
}

template <typename T>
T ByteSwap(T v) {
  if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(v));
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>(__builtin_bswap64(v));
  } else {
    return static_cast<T>(__builtin_bswap32(v));
  }
}

template <typename T>
T Load(const uint8_t* p, bool swap) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return swap ? ByteSwap(v) : v;
}
template <typename T>
void Store(uint8_t* p, T v, bool swap) {
  if (swap) v = ByteSwap(v);
  std::memcpy(p, &v, sizeof(T));
}

template <typename T>
void UndoWide(uint8_t* p, size_t count, size_t stride, bool swap) {
  // count = samples in the row; each adds the sample `stride` values before it.
  for (size_t i = stride; i < count; ++i) {
    T v = static_cast<T>(Load<T>(p + i * sizeof(T), swap) + Load<T>(p + (i - stride) * sizeof(T), swap));
    Store<T>(p + i * sizeof(T), v, swap);
  }
}
template <typename T>
void ApplyWide(uint8_t* p, size_t count, size_t stride, bool swap) {
  for (size_t i = count; i-- > stride;) {
    T v = static_cast<T>(Load<T>(p + i * sizeof(T), swap) - Load<T>(p + (i - stride) * sizeof(T), swap));
    Store<T>(p + i * sizeof(T), v, swap);
  }
}

bool SwapFor(bool bigEndian) { return bigEndian != (std::endian::native == std::endian::big); }

}  // namespace

void VLUndoHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample, bool bigEndian) {
  if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32 && bitsPerSample != 64) return;
  const size_t pixels = UsablePixels(row, width, samples, bitsPerSample / 8);
  const size_t stride = static_cast<size_t>(samples);
  const size_t count = pixels * stride;
  uint8_t* p = row.data();
  switch (bitsPerSample) {
    case 8:
      switch (stride) {  // the common layouts get loops the compiler can keep in registers
        case 1:
          for (size_t i = 1; i < count; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - 1]);
          break;
        case 3:
          for (size_t i = 3; i < count; i += 3) {
            p[i] = static_cast<uint8_t>(p[i] + p[i - 3]);
            p[i + 1] = static_cast<uint8_t>(p[i + 1] + p[i - 2]);
            p[i + 2] = static_cast<uint8_t>(p[i + 2] + p[i - 1]);
          }
          break;
        default:
          for (size_t i = stride; i < count; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - stride]);
      }
      break;
    case 16:
      UndoWide<uint16_t>(p, count, stride, SwapFor(bigEndian));
      break;
    case 32:
      UndoWide<uint32_t>(p, count, stride, SwapFor(bigEndian));
      break;
    case 64:
      UndoWide<uint64_t>(p, count, stride, SwapFor(bigEndian));
      break;
  }
}

void VLApplyHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample, bool bigEndian) {
  if (bitsPerSample != 8 && bitsPerSample != 16 && bitsPerSample != 32 && bitsPerSample != 64) return;
  const size_t pixels = UsablePixels(row, width, samples, bitsPerSample / 8);
  const size_t stride = static_cast<size_t>(samples);
  const size_t count = pixels * stride;
  uint8_t* p = row.data();
  switch (bitsPerSample) {
    case 8:
      for (size_t i = count; i-- > stride;) p[i] = static_cast<uint8_t>(p[i] - p[i - stride]);
      break;
    case 16:
      ApplyWide<uint16_t>(p, count, stride, SwapFor(bigEndian));
      break;
    case 32:
      ApplyWide<uint32_t>(p, count, stride, SwapFor(bigEndian));
      break;
    case 64:
      ApplyWide<uint64_t>(p, count, stride, SwapFor(bigEndian));
      break;
  }
}

void VLUndoFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample, bool bigEndian,
                          bool clampToUnit) {
  const size_t pixels = UsablePixels(row, width, samples, bytesPerSample);
  if (pixels == 0) return;
  const size_t stride = static_cast<size_t>(samples);
  const size_t values = pixels * stride;
  const size_t bps = static_cast<size_t>(bytesPerSample);
  const size_t total = values * bps;
  uint8_t* p = row.data();
  for (size_t i = stride; i < total; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - stride]);
  // Plane k goes to byte bps - 1 - k of the stored value whatever the byte
  // order: libtiff forms the planes from values already in the file's order.
  std::vector<uint8_t> planes(p, p + total);
  for (size_t v = 0; v < values; ++v)
    for (size_t k = 0; k < bps; ++k) p[v * bps + (bps - 1 - k)] = planes[k * values + v];
  if (bps != 4 || !clampToUnit) return;
  const bool swap = SwapFor(bigEndian);
  for (size_t v = 0; v < values; ++v) {
    uint32_t bits = Load<uint32_t>(p + v * 4, swap);
    float f;
    if ((bits & 0x7F800000u) == 0x7F800000u) {
      f = 1.0f;
    } else {
      f = std::bit_cast<float>(bits);
      f = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
    }
    Store<uint32_t>(p + v * 4, std::bit_cast<uint32_t>(f), swap);
  }
}

// The planes are formed the same way in both byte orders.
void VLApplyFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample, bool /*bigEndian*/) {
  const size_t pixels = UsablePixels(row, width, samples, bytesPerSample);
  if (pixels == 0) return;
  const size_t stride = static_cast<size_t>(samples);
  const size_t values = pixels * stride;
  const size_t bps = static_cast<size_t>(bytesPerSample);
  const size_t total = values * bps;
  uint8_t* p = row.data();
  std::vector<uint8_t> stored(p, p + total);
  for (size_t v = 0; v < values; ++v)
    for (size_t k = 0; k < bps; ++k) p[k * values + v] = stored[v * bps + (bps - 1 - k)];
  for (size_t i = total; i-- > stride;) p[i] = static_cast<uint8_t>(p[i] - p[i - stride]);
}

void VLUndoHorizontalPredictorToBGR(std::span<const uint8_t> differences, std::span<uint8_t> bgr, int width) {
  size_t pixels = width > 0 ? static_cast<size_t>(width) : 0;
  pixels = std::min({pixels, differences.size() / 3, bgr.size() / 3});
  const uint8_t* s = differences.data();
  uint8_t* d = bgr.data();
  // The running sums stay in registers; each pixel is read and written once.
  uint8_t r = 0, g = 0, b = 0;
  for (size_t i = 0; i < pixels; ++i, s += 3, d += 3) {
    r = static_cast<uint8_t>(r + s[0]);
    g = static_cast<uint8_t>(g + s[1]);
    b = static_cast<uint8_t>(b + s[2]);
    d[0] = b, d[1] = g, d[2] = r;
  }
}

void VLApplyHorizontalPredictorFromBGR(std::span<const uint8_t> bgr, std::span<uint8_t> differences, int width) {
  size_t pixels = width > 0 ? static_cast<size_t>(width) : 0;
  pixels = std::min({pixels, differences.size() / 3, bgr.size() / 3});
  const uint8_t* s = bgr.data();
  uint8_t* d = differences.data();
  uint8_t r = 0, g = 0, b = 0;  // the pixel on the left; zero before the first keeps it unchanged
  for (size_t i = 0; i < pixels; ++i, s += 3, d += 3) {
    d[0] = static_cast<uint8_t>(s[2] - r);
    d[1] = static_cast<uint8_t>(s[1] - g);
    d[2] = static_cast<uint8_t>(s[0] - b);
    r = s[2], g = s[1], b = s[0];
  }
}
