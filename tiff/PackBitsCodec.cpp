#include "tiff/PackBitsCodec.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxRun = 128;
constexpr size_t kMinReplicate = 4;  // shorter repeats cost no more as literal bytes

void PutLiteral(const uint8_t* from, size_t n, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(n - 1));
  out.insert(out.end(), from, from + n);
}

}  // namespace

void VLPackBitsEncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out) {
  const uint8_t* base = row.data();
  const size_t n = row.size();
  out.reserve(out.size() + n + n / kMaxRun + 2);
  size_t lit = 0;  // start of the pending literal
  size_t p = 0;
  while (p < n) {
    const uint8_t b = base[p];
    const size_t maxRun = std::min(kMaxRun, n - p);
    size_t run = 1;
    while (run < maxRun && base[p + run] == b) ++run;
    if (run < kMinReplicate) {
      if (p - lit >= kMaxRun) {
        PutLiteral(base + lit, p - lit, out);
        lit = p;
      } else {
        ++p;
      }
      continue;
    }
    if (p > lit) PutLiteral(base + lit, p - lit, out);
    out.push_back(static_cast<uint8_t>(1 - static_cast<int>(run)));
    out.push_back(b);
    p += run;
    lit = p;
  }
  if (n > lit) PutLiteral(base + lit, n - lit, out);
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
      std::memcpy(out + filled, data + pos, take);
      filled += take;
      pos += avail;
    } else if (n != -128) {
      if (pos >= size) break;
      const size_t count = static_cast<size_t>(1 - n);
      const size_t take = std::min(count, rowLen - filled);
      std::memset(out + filled, data[pos++], take);
      filled += take;
    }
  }
  fPos = pos;
  return filled == rowLen ? vlrOk : vlrDamaged;
}
