#include "tiff/CCITTCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "tiff/CCITTTables.h"

namespace {

// Entries equal to the width after the last change of a row, so that b1, b2,
// a1 and a2 can always be read without a bounds test.
constexpr int kSentinels = 8;

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// First position at or after p, below width, whose pixel is not `black`
// (1 bits are black here); width when there is none. Bits past the width
// must be 0 and the row must have 8 readable bytes past its end.
inline int FindChange(const uint8_t* row, int p, int width, bool black) {
  while (p < width) {
    uint64_t w = LoadBE64(row + (p >> 3));
    if (black) w = ~w;
    const int skip = p & 7;
    w <<= skip;
    if (w != 0) {
      const int z = std::countl_zero(w);
      if (z < 64 - skip) return std::min(p + z, width);
    }
    p += 64 - skip;
  }
  return width;
}

// Clears the bits [from, to) of an MSB-first row (sets them black in the
// decoder's sense, where 1 is white).
inline void ClearBits(uint8_t* row, int from, int to) {
  if (from >= to) return;
  int fb = from >> 3, lb = (to - 1) >> 3;
  uint8_t first = static_cast<uint8_t>(0xFF >> (from & 7));
  uint8_t last = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (fb == lb) {
    row[fb] &= static_cast<uint8_t>(~(first & last));
    return;
  }
  row[fb] &= static_cast<uint8_t>(~first);
  if (lb > fb + 1) std::memset(row + fb + 1, 0, static_cast<size_t>(lb - fb - 1));
  row[lb] &= static_cast<uint8_t>(~last);
}

}  // namespace

bool VLFaxCodingOf(int compression, uint32_t t4Options, TVLFaxCoding& coding) {
  switch (compression) {
    case 2:
      coding = vlfMH;
      return true;
    case 3:
      coding = (t4Options & 1) ? vlfG3_2D : vlfG3_1D;
      return true;
    case 4:
      coding = vlfG4;
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Encoder

TVLCCITTEncoder::TVLCCITTEncoder(TVLCodecSink& sink, TVLFaxCoding coding, int width, int fillOrder, bool* aborting,
                                 bool alignEOL)
    : fOut(sink, fillOrder, aborting),
      fCursor(fOut.Begin()),
      fCoding(coding),
      fWidth(std::max(width, 0)),
      fAlignEOL(alignEOL),
      fRow(static_cast<size_t>(fWidth + 7) / 8 + 8, 0),
      fChanges(static_cast<size_t>(fWidth) + kSentinels, fWidth),
      fReference(static_cast<size_t>(fWidth) + kSentinels, fWidth) {}

void TVLCCITTEncoder::PutBits(uint32_t bits, int length) {
  fAcc = (fAcc << length) | bits;
  fAccBits += length;
  if (fAccBits >= 32) {
    fAccBits -= 32;
    uint32_t v = __builtin_bswap32(static_cast<uint32_t>(fAcc >> fAccBits));
    std::memcpy(fCursor, &v, 4);
    fCursor += 4;
    if (fCursor >= fOut.Limit()) fCursor = fOut.Drain(fCursor);
  }
}

void TVLCCITTEncoder::PutRun(int run, bool black) {
  const auto& codes = black ? kVLFaxBlackCodes : kVLFaxWhiteCodes;
  while (run > 2560) {
    PutBits(codes[103].bits, codes[103].length);
    run -= 2560;
  }
  if (run >= 64) {
    const TVLFaxCode c = codes[63 + run / 64];
    PutBits(c.bits, c.length);
    run %= 64;
  }
  PutBits(codes[run].bits, codes[run].length);
}

void TVLCCITTEncoder::PutEOL() {
  if (fAlignEOL) {
    const int fill = -(fAccBits + kVLFaxEOL.length) & 7;
    if (fill) PutBits(0, fill);
  }
  PutBits(kVLFaxEOL.bits, kVLFaxEOL.length);
}

void TVLCCITTEncoder::PadToByte() {
  const int fill = -fAccBits & 7;
  if (fill) PutBits(0, fill);
}

void TVLCCITTEncoder::CodeRuns(const int* changes) {
  int prev = 0;
  bool black = false;
  for (const int* c = changes; *c < fWidth; ++c) {
    PutRun(*c - prev, black);
    prev = *c;
    black = !black;
  }
  PutRun(fWidth - prev, black);
}

void TVLCCITTEncoder::Code2D(const int* a, const int* b) {
  const int width = fWidth;
  int a0 = -1;  // the imaginary white element before the row
  bool black = false;
  int ia = 0;  // a[ia] is a1
  int ib = 0;  // candidate for b1: its parity matches the colour of a0
  for (;;) {
    const int a1 = a[ia];
    while (b[ib] <= a0 && b[ib] < width) ib += 2;
    const int b1 = b[ib];
    const int b2 = b[ib + 1];
    if (b2 < a1) {
      PutBits(kVLFaxPass.bits, kVLFaxPass.length);
      a0 = b2;
      ib += 2;
    } else if (const int d = a1 - b1; d >= -3 && d <= 3) {
      const TVLFaxCode c = kVLFaxVertical[d + 3];
      PutBits(c.bits, c.length);
      a0 = a1;
      black = !black;
      ++ia;
      ib = d < 0 ? (ib > 0 ? ib - 1 : 1) : ib + 1;
    } else {
      const int a2 = a[ia + 1];
      PutBits(kVLFaxHorizontal.bits, kVLFaxHorizontal.length);
      PutRun(a1 - std::max(a0, 0), black);
      PutRun(a2 - a1, !black);
      a0 = a2;
      ia += 2;
    }
    if (a0 >= width) break;
  }
}

bool TVLCCITTEncoder::EncodeRow(std::span<const uint8_t> row) {
  if (fOut.Failed()) return false;
  const size_t rowBytes = static_cast<size_t>(fWidth + 7) / 8;
  const size_t n = std::min(row.size(), rowBytes);
  if (n) std::memcpy(fRow.data(), row.data(), n);
  std::memset(fRow.data() + n, 0, fRow.size() - n);
  if (fWidth & 7) fRow[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - (fWidth & 7)));

  int count = 0;
  bool black = false;
  for (int p = FindChange(fRow.data(), 0, fWidth, false); p < fWidth;
       p = FindChange(fRow.data(), p, fWidth, black)) {
    fChanges[count++] = p;
    black = !black;
  }
  std::fill(fChanges.begin() + count, fChanges.end(), fWidth);

  switch (fCoding) {
    case vlfMH:
      CodeRuns(fChanges.data());
      PadToByte();
      break;
    case vlfG3_1D:
      PutEOL();
      CodeRuns(fChanges.data());
      break;
    case vlfG3_2D:
      PutEOL();
      if (fFirstRow) {
        PutBits(1, 1);
        CodeRuns(fChanges.data());
      } else {
        PutBits(0, 1);
        Code2D(fChanges.data(), fReference.data());
      }
      break;
    case vlfG4:
      Code2D(fChanges.data(), fReference.data());
      break;
  }
  fFirstRow = false;
  std::swap(fChanges, fReference);
  return !fOut.Failed();
}

bool TVLCCITTEncoder::EndStrip() {
  if (fOut.Failed()) return false;
  switch (fCoding) {
    case vlfMH:
      break;
    case vlfG3_1D:
    case vlfG3_2D:
      PutEOL();
      break;
    case vlfG4:
      PutBits(kVLFaxEOL.bits, kVLFaxEOL.length);
      PutBits(kVLFaxEOL.bits, kVLFaxEOL.length);
      break;
  }
  PadToByte();
  while (fAccBits >= 8) {
    fAccBits -= 8;
    *fCursor++ = static_cast<uint8_t>(fAcc >> fAccBits);
  }
  fAcc = 0;
  fCursor = fOut.Drain(fCursor);
  fFirstRow = true;
  std::fill(fReference.begin(), fReference.end(), fWidth);
  return !fOut.Failed();
}

// ---------------------------------------------------------------------------
// Decoder

TVLCCITTDecoder::TVLCCITTDecoder(std::span<const uint8_t> strip, TVLFaxCoding coding, int width, int fillOrder)
    : fData(strip.size() + 16, 0),
      fBits(strip.size() * 8),
      fCoding(coding),
      fWidth(std::max(width, 0)),
      fChanges(static_cast<size_t>(fWidth) + kSentinels, fWidth),
      fReference(static_cast<size_t>(fWidth) + kSentinels, fWidth) {
  if (fillOrder == 2) {
    for (size_t i = 0; i < strip.size(); ++i) fData[i] = kVLBitReverse[strip[i]];
  } else if (!strip.empty()) {
    std::memcpy(fData.data(), strip.data(), strip.size());
  }
}

// The next bits from the current position, the first in the top bit; at least
// 57 are valid. Only called while fPos < fBits.
inline uint64_t TVLCCITTDecoder::Peek() const { return LoadBE64(fData.data() + (fPos >> 3)) << (fPos & 7); }

namespace {

// Zero bits from `pos` up to the next 1 bit of the data; `found` tells
// whether a 1 bit comes before the end of the data.
size_t CountZeros(const std::vector<uint8_t>& data, size_t pos, size_t bits, bool& found) {
  size_t p = pos;
  while (p < bits) {
    const int skip = static_cast<int>(p & 7);
    const uint64_t w = LoadBE64(data.data() + (p >> 3)) << skip;
    if (w != 0) {
      const int z = std::countl_zero(w);
      if (z < 64 - skip) {
        p += static_cast<size_t>(z);
        found = p < bits;
        return p - pos;
      }
    }
    p += static_cast<size_t>(64 - skip);
  }
  found = false;
  return bits > pos ? bits - pos : 0;
}

}  // namespace

// Appends a changing element; one at the place of the previous element
// cancels it (a run of no pixels), so the list stays strictly increasing and
// never holds more entries than the row has pixels.
inline bool TVLCCITTDecoder::Push(int* out, int& count, int at) {
  if (at >= fWidth) return false;
  if (count > 0 && out[count - 1] == at) {
    --count;
  } else {
    out[count++] = at;
  }
  return true;
}

// One run of the given colour inside horizontal mode: make-up codes and a
// terminating code. -1 when the data ends or an EOL comes first.
int TVLCCITTDecoder::ReadRun(bool black, bool& damaged) {
  int total = 0;
  for (;;) {
    if (fPos >= fBits) return -1;
    const uint64_t w = Peek();
    const TVLFaxRunEntry e = black ? kVLFaxBlackLookup[w >> (64 - kVLFaxBlackLookupBits)]
                                   : kVLFaxWhiteLookup[w >> (64 - kVLFaxWhiteLookupBits)];
    if (e.kind == vlfkInvalid) {
      bool found = false;
      const size_t z = CountZeros(fData, fPos, fBits, found);
      if (!found) {
        fPos = fBits;
        return -1;
      }
      if (z >= 11) return -1;  // an EOL: left for the next row
      ++fPos;
      damaged = true;
      continue;
    }
    if (fPos + e.length > fBits) {
      fPos = fBits;
      return -1;
    }
    fPos += e.length;
    total += e.run;
    if (total > fWidth) {
      total = fWidth;  // clipped later; keeps the sum from growing without bound
      damaged = true;
    }
    if (e.kind == vlfkTerminating) return total;
  }
}

// One row of runs. Returns false when the row was damaged.
bool TVLCCITTDecoder::Decode1D(int* out, int& count) {
  const int width = fWidth;
  bool damaged = false;
  int a0 = 0;
  bool black = false;
  size_t rowStart = fPos;
  for (;;) {
    if (fPos >= fBits) {
      damaged = true;
      break;
    }
    const uint64_t w = Peek();
    const TVLFaxRunEntry e = black ? kVLFaxBlackLookup[w >> (64 - kVLFaxBlackLookupBits)]
                                   : kVLFaxWhiteLookup[w >> (64 - kVLFaxWhiteLookupBits)];
    if (e.kind != vlfkInvalid) {
      if (fPos + e.length > fBits) {
        fPos = fBits;
        damaged = true;
        break;
      }
      fPos += e.length;
      a0 += e.run;
      if (a0 > width) {
        a0 = width;
        damaged = true;
      }
      if (e.kind == vlfkMakeup) continue;
      if (a0 >= width) break;
      Push(out, count, a0);
      black = !black;
      continue;
    }
    bool found = false;
    const size_t z = CountZeros(fData, fPos, fBits, found);
    if (!found) {
      fPos = fBits;
      damaged = true;
      break;
    }
    if (z >= 11) {
      if (fPos == rowStart) {  // the EOL in front of the row
        fPos += z + 1;
        rowStart = fPos;
        continue;
      }
      damaged = true;  // the row ends early; the EOL belongs to the next row
      break;
    }
    if (z >= 8) {
      // A pattern that carries no run; at the row's start the EOL may still follow.
      if (fPos == rowStart) rowStart += z + 1;
      fPos += z + 1;
    } else {
      ++fPos;  // no code starts here: resynchronise bit by bit
      ++rowStart;
    }
    damaged = true;
  }
  return !damaged;
}

// One row coded against the reference row (Group 4, or Group 3 with
// two-dimensional rows when fCoding says so). Returns false when damaged.
bool TVLCCITTDecoder::Decode2D(int* out, int& count) {
  const bool g3 = fCoding == vlfG3_2D;
  const int width = fWidth;
  const int* ref = fReference.data();
  const int refLimit = fRefCount + kSentinels - 2;  // b1 and b2 stay inside the sentinels
  bool damaged = false;
  int a0 = -1;
  bool black = false;
  int ib = 0;
  size_t rowStart = fPos;

  auto findB1 = [&]() {
    while (ref[ib] <= a0 && ref[ib] < width) ib += 2;
    if (ib > refLimit) ib = refLimit - ((refLimit - ib) & 1);
  };

  while (a0 < width) {
    if (fPos >= fBits) {
      damaged = true;
      break;
    }
    const uint64_t w = Peek();
    const TVLFaxModeEntry m = kVLFaxModeLookup[w >> 57];
    switch (m.mode) {
      case vlfmVertical: {
        if (fPos + m.length > fBits) {
          fPos = fBits;
          damaged = true;
          a0 = width;
          break;
        }
        fPos += m.length;
        findB1();
        int a1 = ref[ib] + m.offset;
        const int lo = std::max(a0, 0);
        if (a1 < lo || a1 > width) {
          a1 = std::clamp(a1, lo, width);
          damaged = true;
        }
        Push(out, count, a1);
        black = !black;
        a0 = a1;
        ib = m.offset < 0 ? (ib > 0 ? ib - 1 : 1) : ib + 1;
        break;
      }
      case vlfmPass:
        if (fPos + m.length > fBits) {
          fPos = fBits;
          damaged = true;
          a0 = width;
          break;
        }
        fPos += m.length;
        findB1();
        a0 = ref[ib + 1];
        ib += 2;
        break;
      case vlfmHorizontal: {
        fPos += m.length;
        const int start = std::max(a0, 0);
        const int r1 = ReadRun(black, damaged);
        if (r1 < 0) {
          damaged = true;
          a0 = width;
          break;
        }
        const int a1 = std::min(start + r1, width);
        Push(out, count, a1);
        const int r2 = ReadRun(!black, damaged);
        if (r2 < 0) {
          black = !black;
          damaged = true;
          a0 = width;
          break;
        }
        const int a2 = std::min(a1 + r2, width);
        if (start + r1 > width || a1 + r2 > width) damaged = true;
        Push(out, count, a2);
        a0 = a2;
        break;
      }
      case vlfmExtension:
        if (((w >> 54) & 7) == 7) {  // 0000001 111: uncompressed mode
          fPos += 10;
          if (!Uncompressed(out, count, a0, black)) damaged = true;
        } else {
          ++fPos;
          damaged = true;
        }
        break;
      default: {  // seven zeros or more
        bool found = false;
        const size_t z = CountZeros(fData, fPos, fBits, found);
        if (!found) {
          fPos = fBits;
          damaged = true;
          a0 = width;
          break;
        }
        if (z >= 12 && !g3) {
          fPos += 12;
          damaged = true;
          break;
        }
        if (z >= 11) {
          if (fPos != rowStart) {  // the row ends early; the EOL belongs to the next row
            damaged = true;
            a0 = width;
            break;
          }
          fPos += z + 1;
          if (fPos >= fBits) {
            damaged = true;
            a0 = width;
            break;
          }
          const bool oneDimensional = (fData[fPos >> 3] >> (7 - (fPos & 7))) & 1;
          ++fPos;
          rowStart = fPos;
          if (oneDimensional) return Decode1D(out, count) && !damaged;
          break;
        }
        if (z == 8 && ((Peek() >> 52) & 0xF) == 0xF) {  // 000000001111: uncompressed mode
          fPos += 12;
          if (!Uncompressed(out, count, a0, black)) damaged = true;
          break;
        }
        ++fPos;
        ++rowStart;
        damaged = true;
        break;
      }
    }
  }
  return !damaged;
}

// The pixels of T.4 uncompressed mode, up to and including its exit code.
// Returns false when the data ends or breaks off first.
bool TVLCCITTDecoder::Uncompressed(int* out, int& count, int& a0, bool& black) {
  int pos = std::max(a0, 0);
  auto pixels = [&](bool b, int n) {
    if (n <= 0) return;
    if (b != black) {
      Push(out, count, pos);
      black = b;
    }
    pos = std::min(pos + n, fWidth);
  };
  bool ok = false;
  for (;;) {
    bool found = false;
    const size_t z = CountZeros(fData, fPos, fBits, found);
    if (!found) {
      fPos = fBits;
      break;
    }
    if (z <= 4) {
      pixels(false, static_cast<int>(z));
      pixels(true, 1);
      fPos += z + 1;
    } else if (z == 5) {
      pixels(false, 5);
      fPos += 6;
    } else if (z <= 10) {
      fPos += z + 1;
      if (fPos >= fBits) break;
      const bool next = (fData[fPos >> 3] >> (7 - (fPos & 7))) & 1;
      ++fPos;
      pixels(false, static_cast<int>(z) - 6);
      if (next != black) {
        Push(out, count, pos);
        black = next;
      }
      ok = true;
      break;
    } else {
      break;  // an EOL: the main loop deals with it
    }
  }
  a0 = pos;
  return ok;
}

TVLRowResult TVLCCITTDecoder::DecodeRow(std::span<uint8_t> row) {
  int* cur = fChanges.data();
  int count = 0;
  bool clean = true;
  switch (fCoding) {
    case vlfMH:
      fPos = (fPos + 7) & ~size_t{7};
      clean = Decode1D(cur, count);
      break;
    case vlfG3_1D:
      clean = Decode1D(cur, count);
      break;
    case vlfG3_2D:
    case vlfG4:
      clean = Decode2D(cur, count);
      break;
  }
  if (fPos > fBits) fPos = fBits;
  std::fill(fChanges.begin() + count, fChanges.end(), fWidth);

  const size_t rowBytes = static_cast<size_t>(fWidth + 7) / 8;
  const size_t n = std::min(row.size(), rowBytes);
  uint8_t* p = row.data();
  if (n) std::memset(p, 0xFF, n);
  const int limit = static_cast<int>(std::min<size_t>(static_cast<size_t>(fWidth), n * 8));
  for (int k = 0; k < count; k += 2) {
    const int from = std::min(cur[k], limit);
    const int to = std::min(k + 1 < count ? cur[k + 1] : fWidth, limit);
    ClearBits(p, from, to);
  }
  std::swap(fChanges, fReference);
  fRefCount = count;
  return clean ? vlrOk : vlrDamaged;
}
