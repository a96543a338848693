#include "tiff/LZWCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr uint32_t kClearCode = 256;
constexpr uint32_t kEndCode = 257;
constexpr uint32_t kFirstCode = 258;
constexpr uint32_t kLastEncoderCode = 4093;  // a clear code goes out before any higher code is assigned
constexpr uint32_t kTableSize = 4096;

// Open addressing with linear probes in a power-of-two table that is at most
// a sixteenth full (3836 strings live between clears): nearly every lookup
// ends at its first slot, which matters more than the table's size (bilevel
// pages gain most); clearing it is one memset of 256 KiB per table reset.
constexpr int kHashBits = 16;
constexpr uint32_t kHashSize = 1u << kHashBits;
constexpr uint32_t kHashMask = kHashSize - 1;

// A slot holds key << 12 | code. All ones marks it empty: its key would be
// byte 255 after prefix 4095, and no prefix is ever above 4093.
constexpr uint32_t kEmptySlot = 0xFFFFFFFF;

// The slot is the prefix xor a fixed random offset per byte: one xor on the
// path from one lookup to the next, where a multiplicative hash would put a
// multiply there. Strings with the same last byte never collide, and those
// with a single-byte prefix, the most looked up, sit in one small block per
// byte, which stays in the nearest cache.
struct TByteOffsets {
  uint32_t v[256];
  constexpr TByteOffsets() : v() {
    uint32_t x = 0x9E3779B9u;
    for (uint32_t& o : v) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      o = x & kHashMask;
    }
    // The strings that end in one byte lie in one block of 4096 slots (the
    // offset's top bits), where only strings of the bytes that share the
    // block can collide. Bilevel pages end most strings in 0x00 or 0xFF,
    // enough to fill much of a block, so those two get a block each that no
    // other byte shares; rows of differences end most in small values
    // (0x01, 0xFE, 0x02, ...), which get one of the other blocks each.
    for (uint32_t c = 0; c < 256; ++c) {
      const int diff = c < 128 ? static_cast<int>(c) : static_cast<int>(c) - 256;
      uint32_t block = v[c] >> 12;
      if (diff >= -8 && diff <= 7) {
        block = static_cast<uint32_t>(diff >= 0 ? 2 * diff : -2 * diff - 1);  // 0, -1, 1, -2, 2, ...
      } else if (block < 2) {
        block = 2 + (v[c] & 0xFFF) % 14;
      }
      v[c] = block << 12 | (v[c] & 0xFFF);
    }
  }
};
constexpr TByteOffsets kByteOffsets;
// Inside the table as prefixes are below 4096.
inline uint32_t HashSlot(uint32_t prefix, uint32_t c) { return prefix ^ kByteOffsets.v[c]; }

// Out of line, so that the encoder's loop carries none of the sink's code
// (its registers and instructions stay with the match).
[[gnu::noinline]] uint8_t* DrainOutput(TVLCodecOutput& out, uint8_t* cursor) { return out.Drain(cursor); }

inline uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Copies n bytes from an earlier place of the same buffer in 8-byte steps. The
// source ends at or before dst, so every byte it needs is final; the steps may
// write up to 7 bytes past dst + n, which the caller has room for.
inline void CopyBack(uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t* end = dst + n;
  do {
    uint64_t t;
    std::memcpy(&t, src, 8);
    std::memcpy(dst, &t, 8);
    src += 8;
    dst += 8;
  } while (dst < end);
}

// Bytes CopyBack may write past the end of its copy.
constexpr size_t kCopyOverrun = 8;

enum class TStop { Full, End, Fail };

// A decoder table entry: where its string lies (earlier in the output, or in
// kLiterals for the single bytes) and its length.
struct TEntry {
  const uint8_t* src;
  uint32_t len;
};

// Copies are made in chunks of this many bytes and may write up to a chunk
// past the string's end.
constexpr size_t kChunk = 16;

// Every byte value, with room after the last for a whole chunk to be read.
struct TLiterals {
  uint8_t v[256 + kChunk];
  constexpr TLiterals() : v() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<uint8_t>(i);
  }
};
constexpr TLiterals kLiterals;

// Copies n bytes from src, which ends at or before dst, in whole chunks: each
// chunk is read before it is written and reads only bytes already final, so
// that a copy from just behind dst is right too. Writes up to kChunk bytes
// past dst + n.
[[gnu::always_inline]] inline void CopyChunks(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t done = 0;
  do {
    uint8_t t[kChunk];
    std::memcpy(t, src + done, kChunk);
    std::memcpy(dst + done, t, kChunk);
    done += kChunk;
  } while (done < n);
}

// Copies the string of len bytes at srcPos of the output to pos. False when
// it does not fit below capacity: then as much as fits is copied and the
// rest of the string, which lies past the strip's rows, is dropped.
[[gnu::always_inline]] inline bool PutString(uint8_t* out, size_t capacity, size_t pos, size_t srcPos, uint32_t len) {
  const size_t room = capacity - pos;
  if (len > room) {
    std::memmove(out + pos, out + srcPos, room);
    return false;
  }
  if (room - len < kCopyOverrun) {
    // Near the end of the buffer the 8-byte steps would write past it.
    for (uint32_t i = 0; i < len; ++i) out[pos + i] = out[srcPos + i];
  } else if (srcPos + len > pos) {  // the string that this code defines ends with its own first byte
    CopyBack(out + pos, out + srcPos, len - 1);
    out[pos + len - 1] = out[srcPos];
  } else {
    CopyBack(out + pos, out + srcPos, len);
  }
  return true;
}

// The decoding loop shared by both forms. Every string in the table is a run
// of bytes already in the output (or a literal): entry k is (where, length), and the string
// added after a code is simply the previous code's output plus the byte that
// follows it. Codes are read MSB-first with the early width change (TIFF 6)
// or LSB-first without it (the old form, which also stops growing the table
// when it is full instead of failing).
template <bool kOldStyle>
TStop DecodeLoop(const uint8_t* ip, const uint8_t* iend, uint8_t* out, size_t capacity, size_t& produced) {
  std::unique_ptr<TEntry[]> table(new TEntry[kTableSize]);
  for (uint32_t c = 0; c < 256; ++c) table[c] = {kLiterals.v + c, 1};

  uint64_t acc = 0;
  int accBits = 0;
  int width = 9;
  uint32_t codeMask = 511;
  uint32_t freeCode = kFirstCode;
  size_t pos = 0;
  size_t prevPos = 0;
  uint32_t prevLen = 0;
  bool havePrev = false;
  TStop stop = TStop::End;

  auto refill = [&]() {
    if (iend - ip >= 8) {
      if constexpr (kOldStyle) {
        acc |= LoadLE64(ip) << accBits;
      } else {
        acc |= LoadBE64(ip) >> accBits;
      }
      int bytes = (63 - accBits) >> 3;
      ip += bytes;
      accBits += bytes * 8;
    } else {
      while (accBits <= 56 && ip < iend) {
        if constexpr (kOldStyle) {
          acc |= static_cast<uint64_t>(*ip++) << accBits;
        } else {
          acc |= static_cast<uint64_t>(*ip++) << (56 - accBits);
        }
        accBits += 8;
      }
    }
  };
  // Next code, or -1 when the data ends first.
  auto nextCode = [&]() -> int32_t {
    if (accBits < width) {
      refill();
      if (accBits < width) return -1;
    }
    uint32_t code;
    if constexpr (kOldStyle) {
      code = static_cast<uint32_t>(acc) & codeMask;
      acc >>= width;
    } else {
      code = static_cast<uint32_t>(acc >> (64 - width));
      acc <<= width;
    }
    accBits -= width;
    return static_cast<int32_t>(code);
  };
  // Adds previous string + next byte; false when the table would pass its size.
  auto addEntry = [&]() -> bool {
    if (freeCode >= kTableSize) return kOldStyle;
    table[freeCode] = {out + prevPos, prevLen + 1};
    ++freeCode;
    if constexpr (kOldStyle) {
      if (freeCode == (1u << width) && width < 12) ++width, codeMask = (1u << width) - 1;
    } else {
      if (freeCode + 1 >= (1u << width) && width < 12) ++width, codeMask = (1u << width) - 1;
    }
    return true;
  };
  // Outputs a single-byte string; false (stop set) when the rows are full.
  auto putByte = [&](uint32_t code) -> bool {
    if (pos >= capacity) {
      stop = TStop::Full;
      return false;
    }
    out[pos] = static_cast<uint8_t>(code);
    prevPos = pos++;
    prevLen = 1;
    return true;
  };

  for (;;) {
    int32_t c = nextCode();
    if (c < 0) break;
    uint32_t code = static_cast<uint32_t>(c);
    if (code == kClearCode || !havePrev) {
      // After a clear code (or at the very start) the next code must be a
      // single byte; repeated clear codes are harmless.
      while (code == kClearCode) {
        freeCode = kFirstCode;
        width = 9;
        codeMask = 511;
        c = nextCode();
        if (c < 0) break;
        code = static_cast<uint32_t>(c);
      }
      if (c < 0 || code == kEndCode) break;
      if (code > kEndCode) {
        stop = TStop::Fail;
        break;
      }
      havePrev = true;
      if (!putByte(code)) break;
      continue;
    }
    if (code == kEndCode) break;
    // Literals are table entries too (strings of one byte in kLiterals), so
    // that every code takes the same path: which kind of code comes next is
    // what a branch here would mispredict on noisy pages.
    if (code >= freeCode) [[unlikely]] {
      if (code > freeCode || freeCode >= kTableSize) break;  // beyond the table: quiet end
      // The string being defined by this very code: previous + its first byte.
      if (!addEntry()) {
        stop = TStop::Fail;
        break;
      }
      const size_t srcPos = prevPos;
      const uint32_t len = prevLen + 1;
      if (!PutString(out, capacity, pos, srcPos, len)) {
        pos = capacity;
        stop = TStop::Full;
        break;
      }
      prevPos = pos;
      prevLen = len;
      pos += len;
      continue;
    }
    const TEntry e = table[code];
    if (!addEntry()) {
      stop = TStop::Fail;
      break;
    }
    if (capacity - pos < e.len + kChunk) [[unlikely]] {
      // Near the end of the rows: exact copies, and what does not fit is dropped.
      const size_t room = capacity - pos;
      const size_t n = std::min<size_t>(e.len, room);
      std::memmove(out + pos, e.src, n);
      if (n < e.len) {
        pos = capacity;
        stop = TStop::Full;
        break;
      }
    } else {
      CopyChunks(out + pos, e.src, e.len);
    }
    prevPos = pos;
    prevLen = e.len;
    pos += e.len;
  }
  produced = pos;
  return stop;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

TVLLZWEncoder::TVLLZWEncoder(TVLCodecSink& sink, bool* aborting)
    : fOut(sink, 1, aborting), fCursor(fOut.Begin()), fHash(new uint32_t[kHashSize]), fRuns(new TRuns),
      fJumps(new TJump[kTableSize + 1]()) {
  for (int c = 0; c < 256; ++c) fRuns->code[c][1] = static_cast<uint16_t>(c);
}

TVLLZWEncoder::~TVLLZWEncoder() = default;

void TVLLZWEncoder::ResetTable() {
  std::memset(fHash.get(), 0xFF, kHashSize * sizeof(uint32_t));
  if (++fGeneration == 0) {  // after 2^32 tables: forget every jump rather than trust an old one
    std::fill_n(fJumps.get(), kTableSize + 1, TJump{});
    fGeneration = 1;
  }
  for (int c = 0; c < 256; ++c) {
    fRuns->longest[c] = 1;
    fRuns->last[c] = static_cast<uint16_t>(c);
  }
}

void TVLLZWEncoder::StartStrip() {
  ResetTable();
  fAcc = 0;
  fAccBits = 0;
  fWidth = 9;
  fMaxCode = 511;
  fFreeCode = kFirstCode;
  fPrefix = -1;
  fInStrip = true;
  PutCode(kClearCode);
}

void TVLLZWEncoder::PutCode(uint32_t code) {
  fAcc = (fAcc << fWidth) | code;
  fAccBits += fWidth;
  if (fAccBits >= 32) {
    fAccBits -= 32;
    uint32_t v = static_cast<uint32_t>(fAcc >> fAccBits);
    v = __builtin_bswap32(v);
    std::memcpy(fCursor, &v, 4);
    fCursor += 4;
    if (fCursor >= fOut.Limit()) fCursor = fOut.Drain(fCursor);
  }
}

bool TVLLZWEncoder::EncodeRow(std::span<const uint8_t> row) {
  if (fOut.Failed()) return false;
  if (!fInStrip) StartStrip();
  const uint8_t* p = row.data();
  const uint8_t* end = p + row.size();
  if (p == end) return true;
  if (fPrefix < 0) fPrefix = *p++;
  if (fLongStrings) {
    Encode<true>(p, end);
  } else {
    Encode<false>(p, end);
  }
  return !fOut.Failed();
}

// The next row looks for jumps when this one's strings averaged at least
// this many bytes.
constexpr size_t kLongStringBytes = 8;

template <bool kJumps>
void TVLLZWEncoder::Encode(const uint8_t* p, const uint8_t* end) {
  const size_t length = static_cast<size_t>(end - p);
  const uint32_t firstGeneration = fGeneration;
  const uint32_t firstCode = fFreeCode;

  // Locals for the hot loop, written back at the end.
  uint32_t* hash = fHash.get();
  uint32_t prefix = static_cast<uint32_t>(fPrefix);
  uint32_t freeCode = fFreeCode;
  uint64_t acc = fAcc;
  int accBits = fAccBits;
  int width = fWidth;
  uint32_t maxCode = fMaxCode;
  uint8_t* cursor = fCursor;
  const uint8_t* limit = fOut.Limit();

  // Whole bytes go out at once with one 8-byte store, without a branch on
  // the fill: a branch there would be taken every few codes in a pattern the
  // processor does not foresee.
  auto put = [&](uint32_t code) {
    acc = (acc << width) | code;
    accBits += width;
    const uint64_t v = __builtin_bswap64(acc << (64 - accBits));
    std::memcpy(cursor, &v, 8);
    cursor += accBits >> 3;
    accBits &= 7;
  };

  TRuns& runs = *fRuns;
  TJump* jumps = fJumps.get();
  uint32_t generation = fGeneration;
  while (p < end) {
  next:
    // Eight bytes at a time while the same eight bytes followed this string
    // before: its string plus those bytes is in the table (the table only
    // grows until it is cleared), so the byte-wise match would reach the
    // same code. The match below takes at most eight bytes before it looks
    // here again, and notes where it got when it took all eight.
    const uint8_t* stop;
    uint64_t next8 = 0;
    uint32_t from;
    if constexpr (!kJumps) {
      stop = end;
      from = kTableSize;
    } else {
      for (;;) {
        if (end - p < 8) {
          stop = end;
          from = kTableSize;  // the spare entry: a tail shorter than eight is not noted
          break;
        }
        next8 = Load64(p);
        const TJump& j = jumps[prefix];
        if (((j.bytes ^ next8) | (j.generation ^ generation)) != 0) {
          stop = p + 8;
          from = prefix;
          break;
        }
        prefix = j.code;
        p += 8;
        if (p == end) goto rowDone;
      }
    }
    // The match grows while the table has the string: a loop of its own, so
    // that the compiler keeps it to a few instructions and one branch back
    // per byte, all in registers. The next slot comes straight from the word
    // just loaded: where its key matches, xor-ing out that key (known before
    // the load) leaves the code, and xor-ing in the next byte's offset makes
    // the slot, so a single xor lies between one load and the next instead
    // of a mask and an xor (bilevel pages, whose strings are long, gain
    // most). The barrier keeps the compiler from splitting that xor in two.
    uint32_t c = *p++;
    uint32_t key = (c << 12) | prefix;
    uint32_t slot = HashSlot(prefix, c);
    uint32_t v;
    for (;;) {
      v = hash[slot];
      if ((v >> 12) != key) break;  // not found at the first probe
      prefix = v & 0xFFF;
      if (p == stop) {
        if constexpr (!kJumps) goto rowDone;
        jumps[from] = {next8, prefix, generation};
        if (p == end) goto rowDone;
        goto next;
      }
      c = *p++;
      uint32_t k = (key << 12) ^ kByteOffsets.v[c];
      asm("" : "+r"(k));
      slot = v ^ k;
      key = (c << 12) | prefix;
    }
    if (v != kEmptySlot) [[unlikely]] {
      for (;;) {
        slot = (slot + 1) & kHashMask;
        v = hash[slot];
        if (v == kEmptySlot || (v >> 12) == key) break;
      }
      if (v != kEmptySlot) {
        prefix = v & 0xFFF;
        continue;
      }
    }
    put(prefix);
    if (freeCode >= maxCode) {
      ++width;
      maxCode = width == 12 ? 4095 : (1u << width) - 1;
    }
    hash[slot] = (key << 12) | freeCode;
    // A new string that repeats c can only be the longest such string so far
    // plus one more c: every shorter one is in the table already.
    bool grewRun = false;
    if (prefix == runs.last[c]) [[unlikely]] {
      const uint16_t n = ++runs.longest[c];
      runs.code[c][n] = static_cast<uint16_t>(freeCode);
      runs.last[c] = static_cast<uint16_t>(freeCode);
      grewRun = true;
    }
    prefix = c;
    // The clear code goes out as soon as the last code is assigned, so that
    // the string that follows already starts the new table.
    if (++freeCode > kLastEncoderCode) {
      ResetTable();
      generation = fGeneration;
      freeCode = kFirstCode;
      put(kClearCode);
      width = 9;
      maxCode = 511;
    }
    // Eight or more bytes equal to c follow: the table holds c repeated for
    // every length up to its longest run of c, so the match can jump there
    // instead of walking the run a byte at a time. Looked for only where the
    // string just added grew a run: in a flat stretch that is every code,
    // while scans and their noise no longer pay a test per code (some 5% of
    // their time). A run that starts after other data is walked once, up to
    // the longest run, and jumped from the next code on.
    if (grewRun && end - p >= 8 && Load64(p) == c * 0x0101010101010101ull) [[unlikely]] {
      // Opaque to the compiler, so that it keeps no second copy of p alive
      // (in memory) through the match loop for the arithmetic below.
      asm("" : "+r"(p));
      size_t same = 8;
      while (p + same + 8 <= end && Load64(p + same) == c * 0x0101010101010101ull) same += 8;
      while (p + same < end && p[same] == c) ++same;
      const size_t best = std::min<size_t>(1 + same, runs.longest[c]);
      if (best > 1) {
        prefix = runs.code[c][best];
        p += best - 1;
      }
    }
    if (cursor >= limit) cursor = DrainOutput(fOut, cursor);
  }
rowDone:
  if (cursor >= limit) cursor = DrainOutput(fOut, cursor);

  fPrefix = static_cast<int32_t>(prefix);
  fFreeCode = freeCode;
  fAcc = acc;
  fAccBits = accBits;
  fWidth = width;
  fMaxCode = maxCode;
  fCursor = cursor;
  // Every code written assigns the next one; each table assigns the same number.
  const size_t codes = size_t{fGeneration - firstGeneration} * (kLastEncoderCode + 1 - kFirstCode) + freeCode - firstCode;
  fLongStrings = length >= kLongStringBytes * codes;
}

bool TVLLZWEncoder::EndStrip() {
  if (fOut.Failed()) return false;
  if (!fInStrip) StartStrip();  // an empty strip is still a valid stream
  if (fPrefix >= 0) {
    PutCode(static_cast<uint32_t>(fPrefix));
    // The decoder adds an entry for this code, so its width may step up for
    // the end code exactly as it would for a following string.
    if (fFreeCode >= fMaxCode && fWidth < 12) {
      ++fWidth;
      fMaxCode = fWidth == 12 ? 4095 : (1u << fWidth) - 1;
    }
  }
  PutCode(kEndCode);
  while (fAccBits > 0) {
    int shift = fAccBits - 8;
    *fCursor++ = static_cast<uint8_t>(shift >= 0 ? fAcc >> shift : fAcc << -shift);
    fAccBits = std::max(0, fAccBits - 8);
  }
  fAcc = 0;
  fCursor = fOut.Drain(fCursor);
  fInStrip = false;
  return !fOut.Failed();
}

// ---------------------------------------------------------------------------
// Decoder

TVLLZWDecoder::TVLLZWDecoder(std::span<const uint8_t> strip, int fillOrder, size_t rowBytes, size_t rows)
    : fStrip(strip), fRowBytes(rowBytes), fRows(rows) {
  fOldStyle = strip.size() >= 2 && strip[0] == 0 && (strip[1] & 1) != 0;
  if (fillOrder == 2 && !fOldStyle) {
    fReversed = VLBitReversedCopy(strip);
    fStrip = fReversed;
  }
}

TVLLZWDecoder::~TVLLZWDecoder() = default;

void TVLLZWDecoder::DecodeStrip() {
  fDecoded = true;
  // The rows of the strip, but never more than the data can expand to (at
  // most 4096 bytes per code of at least 9 bits), so that a hostile row
  // count cannot make us allocate more than the data could ever fill.
  size_t want = fRows != 0 && fRowBytes > std::numeric_limits<size_t>::max() / fRows ? std::numeric_limits<size_t>::max()
                                                                                   : fRowBytes * fRows;
  size_t codes = fStrip.size() * 8 / 9 + 1;
  size_t bound = codes > std::numeric_limits<size_t>::max() / kTableSize ? std::numeric_limits<size_t>::max()
                                                                          : codes * kTableSize;
  // Rows past 4 GiB in one strip are left undecoded (zero).
  fCapacity = std::min({want, bound, size_t{std::numeric_limits<uint32_t>::max()}});
  fOut.reset(new (std::nothrow) uint8_t[fCapacity]);
  if (!fOut) {
    fCapacity = 0;
    fFailed = true;
    return;
  }
  const uint8_t* ip = fStrip.data();
  const uint8_t* iend = ip + fStrip.size();
  TStop stop = fOldStyle ? DecodeLoop<true>(ip, iend, fOut.get(), fCapacity, fProduced)
                         : DecodeLoop<false>(ip, iend, fOut.get(), fCapacity, fProduced);
  fFailed = stop == TStop::Fail;
  std::memset(fOut.get() + fProduced, 0, fCapacity - fProduced);
}

TVLRowResult TVLLZWDecoder::DecodeRows(std::span<uint8_t> out) {
  if (fDecoded || fNextRow != 0) {
    // Rows were asked for one at a time already: go on that way.
    TVLRowResult worst = vlrOk;
    for (size_t r = 0; r < fRows && (r + 1) * fRowBytes <= out.size(); ++r) {
      TVLRowResult rr = DecodeRow(out.subspan(r * fRowBytes, fRowBytes));
      if (rr == vlrFailed) return rr;
      if (rr == vlrDamaged) worst = rr;
    }
    return worst;
  }
  fDecoded = true;
  fNextRow = fRows;
  const size_t want = fRows != 0 && fRowBytes > out.size() / fRows ? out.size() / fRowBytes * fRowBytes : fRowBytes * fRows;
  // Rows past 4 GiB in one strip are left undecoded (zero).
  const size_t capacity = std::min(want, size_t{std::numeric_limits<uint32_t>::max()});
  const uint8_t* ip = fStrip.data();
  const uint8_t* iend = ip + fStrip.size();
  size_t produced = 0;
  TStop stop = fOldStyle ? DecodeLoop<true>(ip, iend, out.data(), capacity, produced)
                         : DecodeLoop<false>(ip, iend, out.data(), capacity, produced);
  if (want > produced) std::memset(out.data() + produced, 0, want - produced);  // out may be empty
  if (produced >= fRowBytes * fRows) return vlrOk;
  return stop == TStop::Fail ? vlrFailed : vlrDamaged;
}

TVLRowResult TVLLZWDecoder::DecodeRow(std::span<uint8_t> row) {
  if (!fDecoded) DecodeStrip();
  size_t n = std::min(row.size(), fRowBytes);
  size_t begin = fNextRow < fRows ? fNextRow * fRowBytes : fCapacity;
  ++fNextRow;
  size_t avail = begin < fCapacity ? std::min(n, fCapacity - begin) : 0;
  if (avail) std::memcpy(row.data(), fOut.get() + begin, avail);
  std::memset(row.data() + avail, 0, n - avail);
  if (begin + n <= fProduced) return vlrOk;
  return fFailed ? vlrFailed : vlrDamaged;
}
