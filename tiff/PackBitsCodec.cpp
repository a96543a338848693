#include "tiff/PackBitsCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr size_t kMaxRun = 128;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Bit 7 of each byte set where that byte of x is zero (exact, no carries).
inline uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t k7F = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & k7F) + k7F) | x) & ~k7F;
}

// First q in [p, limit) where four equal bytes start (q + 3 < n), else limit.
// Eight bytes at a time: byte k of w ^ (w >> 8) is zero where b[q+k] equals
// b[q+k+1], and three such zeros in a row make a run of four.
inline size_t FindRunOfFour(const uint8_t* b, size_t p, size_t n, size_t limit) {
  size_t q = p;
  if constexpr (std::endian::native == std::endian::little) {
    while (q + 8 <= n && q < limit) {
      const uint64_t w = Load64(b + q);
      const uint64_t z = ZeroBytes(w ^ (w >> 8));
      const uint64_t m = z & (z >> 8) & (z >> 16) & 0x0000008080808080ull;
      if (m) return std::min(limit, q + static_cast<size_t>(std::countr_zero(m) / 8));
      q += 5;
    }
  }
  for (; q < limit && q + 3 < n; ++q)
    if (b[q] == b[q + 1] && b[q] == b[q + 2] && b[q] == b[q + 3]) return q;
  return limit;
}

// Length of the run of equal bytes at q, at most max.
inline size_t RunLength(const uint8_t* b, size_t q, size_t max) {
  const uint8_t v = b[q];
  size_t r = 1;
  if constexpr (std::endian::native == std::endian::little) {
    const uint64_t all = 0x0101010101010101ull * v;
    while (r + 8 <= max) {
      const uint64_t d = Load64(b + q + r) ^ all;
      if (d) return r + static_cast<size_t>(std::countr_zero(d) / 8);
      r += 8;
    }
  }
  while (r < max && b[q + r] == v) ++r;
  return r;
}

// Copies and fills of at most 128 bytes, written with overlapping word
// stores that stay inside [d, d + n): faster than the string instructions a
// compiler emits for short variable lengths.
inline void Copy16(uint8_t* d, const uint8_t* s) {
  uint64_t a, b;
  std::memcpy(&a, s, 8);
  std::memcpy(&b, s + 8, 8);
  std::memcpy(d, &a, 8);
  std::memcpy(d + 8, &b, 8);
}
inline void CopyShort(uint8_t* d, const uint8_t* s, size_t n) {
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) Copy16(d + i, s + i);
    Copy16(d + n - 16, s + n - 16);
  } else if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}
inline void FillShort(uint8_t* d, uint8_t v, size_t n) {
  const uint64_t w = 0x0101010101010101ull * v;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) std::memcpy(d + i, &w, 8);
    std::memcpy(d + n - 8, &w, 8);
  } else if (n >= 4) {
    const uint32_t h = static_cast<uint32_t>(w);
    std::memcpy(d, &h, 4);
    std::memcpy(d + n - 4, &h, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = v;
  }
}

inline uint8_t* PutLiteral(uint8_t* op, const uint8_t* from, size_t n) {
  *op++ = static_cast<uint8_t>(n - 1);
  CopyShort(op, from, n);
  return op + n;
}

}  // namespace

// Literal stretches run until a run of four or more equal bytes starts (a
// shorter repeat costs no more as literal bytes) or they reach 128 bytes.
void VLPackBitsEncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out) {
  const uint8_t* b = row.data();
  const size_t n = row.size();
  const size_t old = out.size();
  out.resize(old + n + n / kMaxRun + 2);
  uint8_t* op = out.data() + old;
  size_t lit = 0;  // start of the pending literal
  size_t p = 0;
  while (p < n) {
    const size_t limit = std::min(n, lit + kMaxRun);
    const size_t q = FindRunOfFour(b, p, n, limit);
    if (q == limit) {
      if (q - lit == kMaxRun) {
        op = PutLiteral(op, b + lit, kMaxRun);
        lit = q;
      }
      p = q;
      continue;
    }
    if (q > lit) op = PutLiteral(op, b + lit, q - lit);
    const size_t run = RunLength(b, q, std::min(kMaxRun, n - q));
    *op++ = static_cast<uint8_t>(1 - static_cast<int>(run));
    *op++ = b[q];
    p = q + run;
    lit = p;
  }
  if (n > lit) op = PutLiteral(op, b + lit, n - lit);
  out.resize(static_cast<size_t>(op - out.data()));
}

bool TVLPackBitsEncoder::EncodeRow(std::span<const uint8_t> row) {
  if (fFailed) return false;
  fBuf.clear();
  VLPackBitsEncodeRow(row, fBuf);
  if (!fSink.Write(fBuf.data(), fBuf.size())) {
    fFailed = true;
    if (fAborting) *fAborting = true;
  }
  return !fFailed;
}

TVLPackBitsDecoder::TVLPackBitsDecoder(std::span<const uint8_t> strip, int fillOrder) : fStrip(strip) {
  if (fillOrder == 2) {
    fReversed = VLBitReversedCopy(strip);
    fStrip = fReversed;
  }
}

TVLRowResult TVLPackBitsDecoder::DecodeRow(std::span<uint8_t> row) {
  const uint8_t* data = fStrip.data();
  const size_t size = fStrip.size();
  size_t pos = fPos;
  uint8_t* out = row.data();
  const size_t rowLen = row.size();
  size_t filled = 0;
  while (filled < rowLen && pos < size) {
    const int n = static_cast<int8_t>(data[pos++]);
    if (n >= 0) {
      const size_t count = static_cast<size_t>(n) + 1;
      const size_t avail = std::min(count, size - pos);
      const size_t take = std::min(avail, rowLen - filled);
      CopyShort(out + filled, data + pos, take);
      filled += take;
      pos += avail;
    } else if (n != -128) {
      if (pos >= size) break;
      const size_t count = static_cast<size_t>(1 - n);
      const size_t take = std::min(count, rowLen - filled);
      FillShort(out + filled, data[pos++], take);
      filled += take;
    }
  }
  fPos = pos;
  return filled == rowLen ? vlrOk : vlrDamaged;
}
