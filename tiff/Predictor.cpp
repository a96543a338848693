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
    case 8: {
      // From the end in blocks of 16: a block reads only bytes that later
      // (lower) blocks have not yet overwritten, so the whole loop vectorises.
      typedef uint8_t TBlock __attribute__((vector_size(16)));
      size_t i = count;
      while (i >= stride + 16) {
        i -= 16;
        TBlock cur, before;
        std::memcpy(&cur, p + i, 16);
        std::memcpy(&before, p + i - stride, 16);
        cur -= before;
        std::memcpy(p + i, &cur, 16);
      }
      while (i-- > stride) p[i] = static_cast<uint8_t>(p[i] - p[i - stride]);
      break;
    }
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

namespace {

// The colour kernels take whole pixels and never touch a byte past them. The
// vector forms work on five pixels (15 bytes) per 16-byte register and leave
// the last pixels to the plain loops, which carry the same running state.
// r, g, b: the previous pixel of the sums, in file order.
void UndoToBGRPlain(const uint8_t* s, uint8_t* d, size_t from, size_t pixels, uint8_t r, uint8_t g, uint8_t b) {
  for (size_t i = from; i < pixels; ++i) {
    r = static_cast<uint8_t>(r + s[3 * i]);
    g = static_cast<uint8_t>(g + s[3 * i + 1]);
    b = static_cast<uint8_t>(b + s[3 * i + 2]);
    d[3 * i] = b, d[3 * i + 1] = g, d[3 * i + 2] = r;
  }
}

void ApplyFromBGRPlain(const uint8_t* s, uint8_t* d, size_t from, size_t pixels) {
  for (size_t i = from; i < pixels; ++i) {
    // The pixel on the left; zero before the first keeps it unchanged.
    const uint8_t r = i ? s[3 * i - 1] : 0, g = i ? s[3 * i - 2] : 0, b = i ? s[3 * i - 3] : 0;
    d[3 * i] = static_cast<uint8_t>(s[3 * i + 2] - r);
    d[3 * i + 1] = static_cast<uint8_t>(s[3 * i + 1] - g);
    d[3 * i + 2] = static_cast<uint8_t>(s[3 * i] - b);
  }
}

}  // namespace

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

bool HaveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

__attribute__((target("ssse3"))) inline __m128i SwapMask() {
  return _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
}

// Prefix sums of five pixels in three shifted adds, plus the last pixel of
// the block before. Returns the pixels done and that pixel's sums.
__attribute__((target("ssse3"))) size_t UndoToBGRVector(const uint8_t* s, uint8_t* d, size_t pixels, uint8_t rgb[3]) {
  const __m128i mask = SwapMask();
  const __m128i last = _mm_setr_epi8(12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, 12, 13, 14, -1);
  __m128i carry = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 6 <= pixels; i += 5) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 3));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 6));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 12));
    v = _mm_add_epi8(v, carry);
    carry = _mm_shuffle_epi8(v, last);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i), _mm_shuffle_epi8(v, mask));
  }
  const uint32_t c = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
  rgb[0] = static_cast<uint8_t>(c), rgb[1] = static_cast<uint8_t>(c >> 8), rgb[2] = static_cast<uint8_t>(c >> 16);
  return i;
}

// From the second pixel on, each block subtracts the same block one pixel to
// the left.
__attribute__((target("ssse3"))) size_t ApplyFromBGRVector(const uint8_t* s, uint8_t* d, size_t pixels) {
  const __m128i mask = SwapMask();
  size_t i = 1;
  for (; i + 6 <= pixels; i += 5) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i - 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i),
                     _mm_shuffle_epi8(_mm_sub_epi8(cur, left), mask));
  }
  return i;
}

}  // namespace
#endif

void VLUndoHorizontalPredictorToBGR(std::span<const uint8_t> differences, std::span<uint8_t> bgr, int width) {
  size_t pixels = width > 0 ? static_cast<size_t>(width) : 0;
  pixels = std::min({pixels, differences.size() / 3, bgr.size() / 3});
  uint8_t rgb[3] = {0, 0, 0};
  size_t done = 0;
#if defined(__x86_64__)
  if (HaveSSSE3()) done = UndoToBGRVector(differences.data(), bgr.data(), pixels, rgb);
#endif
  UndoToBGRPlain(differences.data(), bgr.data(), done, pixels, rgb[0], rgb[1], rgb[2]);
}

void VLApplyHorizontalPredictorFromBGR(std::span<const uint8_t> bgr, std::span<uint8_t> differences, int width) {
  size_t pixels = width > 0 ? static_cast<size_t>(width) : 0;
  pixels = std::min({pixels, differences.size() / 3, bgr.size() / 3});
  if (pixels == 0) return;
  ApplyFromBGRPlain(bgr.data(), differences.data(), 0, 1);
  size_t done = 1;
#if defined(__x86_64__)
  if (HaveSSSE3()) done = ApplyFromBGRVector(bgr.data(), differences.data(), pixels);
#endif
  ApplyFromBGRPlain(bgr.data(), differences.data(), done, pixels);
}
