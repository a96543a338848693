#include "tiff/CCITTCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "tiff/CCITTTables.h"
#include "tiff/TIFFTags.h"

namespace {

// Entries equal to the width after the last change of a row, so that b1, b2,
// a1 and a2 can always be read without a bounds test.
constexpr int kSentinels = 8;

// Changes a row keeps beyond its width before runs of no pixels cancel out.
constexpr int kKeepExtra = 64;

// Rows with fewer changes than this, or than the row has words of 64 pixels,
// are cleared run by run; busier rows all at once, at a cost that goes with
// the words.
constexpr int kFewChanges = 16;

// V0 codes in a row from which they are taken without lookups.
constexpr int kV0Run = 8;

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
    case kCompressionCCITTRLE:
      coding = vlfMH;
      return true;
    case kCompressionCCITTFax3:
      coding = (t4Options & kT4Option2D) ? vlfG3_2D : vlfG3_1D;
      return true;
    case kCompressionCCITTFax4:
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

inline void TVLCCITTEncoder::PutBits(uint32_t bits, int length) {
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
  std::fill_n(fChanges.begin() + count, kSentinels, fWidth);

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
  std::fill_n(fReference.begin(), kSentinels, fWidth);
  return !fOut.Failed();
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

// The decoding state of one row, kept in locals by the row functions and
// handed between them by value where they are not inlined.
struct TFaxReader {
  const uint8_t* data;  // padded with 16 zero bytes
  size_t bits;          // bits of real data
  int width;
  uint64_t acc = 0;     // the next bits, the first in the top bit
  int avail = 0;        // valid bits in acc
  size_t next = 0;      // byte of data that follows them

  TFaxReader(const uint8_t* d, size_t b, size_t pos, int w) : data(d), bits(b), width(w) { Seek(pos); }

  size_t Pos() const { return (next << 3) - static_cast<size_t>(avail); }
  void Seek(size_t pos) {
    pos = std::min(pos, bits);
    next = pos >> 3;
    acc = 0;
    avail = 0;
    Refill();
    acc <<= pos & 7;
    avail -= static_cast<int>(pos & 7);
  }
  // At least 56 valid bits afterwards; reads stay inside the padding because
  // callers stop once Pos() reaches the end of the data.
  void Refill() {
    acc |= LoadBE64(data + next) >> avail;
    const int whole = (63 - avail) >> 3;
    next += static_cast<size_t>(whole);
    avail += whole * 8;
  }
  uint64_t Peek() {
    if (avail < 56) Refill();
    return acc;
  }
  // n bits of what Peek() returned.
  void Consume(int n) {
    acc <<= n;
    avail -= n;
  }
  void Skip(size_t n) {
    if (n < static_cast<size_t>(avail)) {
      Consume(static_cast<int>(n));
    } else {
      Seek(Pos() + n);
    }
  }
  bool Bit() { return (Peek() >> 63) != 0; }
};

// Zero bits from pos up to the next 1 bit; `found` tells whether a 1 bit
// comes before the end of the data.
// Takes the reader's fields, not the reader, so that the row loops can keep
// theirs in registers.
size_t CountZeros(const uint8_t* data, size_t bits, size_t start, bool& found) {
  size_t p = start;
  while (p < bits) {
    const int skip = static_cast<int>(p & 7);
    const uint64_t w = LoadBE64(data + (p >> 3)) << skip;
    if (w != 0) {
      const int z = std::countl_zero(w);
      if (z < 64 - skip) {
        p += static_cast<size_t>(z);
        found = p < bits;
        return p - start;
      }
    }
    p += static_cast<size_t>(64 - skip);
  }
  found = false;
  return bits > start ? bits - start : 0;
}

// The changing elements of the row being decoded, in order. A run of no
// pixels leaves two equal entries: the row below finds its b1 and b2 among
// them as other readers do. Past `keep` entries a repeated change cancels
// the one before it instead (the pixels stay the same), which bounds the list
// by keep plus the width whatever the data holds.
// at[-1] is -1, below any change, so the test needs no count check.
struct TChanges {
  int* at;
  int count;
  int width;
  int keep;
  void Push(int x) {
    if (x >= width) return;
    if (at[count - 1] == x && count >= keep) {
      --count;
    } else {
      at[count++] = x;
    }
  }
};

inline TVLFaxRunEntry LookupRun(uint64_t w, bool black) {
  return black ? kVLFaxBlackLookup[w >> (64 - kVLFaxBlackLookupBits)]
               : kVLFaxWhiteLookup[w >> (64 - kVLFaxWhiteLookupBits)];
}

// One run of the given colour inside horizontal mode: make-up codes and a
// terminating code. -1 when the data ends or an EOL comes first.
[[gnu::always_inline]] inline int ReadRun(TFaxReader& r, bool black, bool& damaged) {
  int total = 0;
  for (;;) {
    if (r.Pos() >= r.bits) return -1;
    const TVLFaxRunEntry e = LookupRun(r.Peek(), black);
    if (e.kind == vlfkInvalid) {
      bool found = false;
      const size_t z = CountZeros(r.data, r.bits, r.Pos(), found);
      if (!found) {
        r.Seek(r.bits);
        return -1;
      }
      if (z >= 11) return -1;  // an EOL: left for the next row
      r.Skip(1);
      damaged = true;
      continue;
    }
    if (r.Pos() + e.length > r.bits) {
      r.Seek(r.bits);
      return -1;
    }
    r.Consume(e.length);
    total += e.run;
    if (total > r.width) {
      total = r.width;  // clipped by the caller; keeps the sum bounded
      damaged = true;
    }
    if (e.kind == vlfkTerminating) return total;
  }
}

// One row of runs. Returns false when the row was damaged.
bool Decode1DRow(TFaxReader& reader, TChanges& ch) {
  TFaxReader r = reader;
  const int width = r.width;
  bool damaged = false;
  int a0 = 0;
  bool black = false;
  size_t rowStart = r.Pos();
  for (;;) {
    if (r.Pos() >= r.bits) {
      damaged = true;
      break;
    }
    const TVLFaxRunEntry e = LookupRun(r.Peek(), black);
    if (e.kind != vlfkInvalid) {
      if (r.Pos() + e.length > r.bits) {
        r.Seek(r.bits);
        damaged = true;
        break;
      }
      r.Consume(e.length);
      a0 += e.run;
      if (a0 > width) {
        a0 = width;
        damaged = true;
      }
      if (e.kind == vlfkMakeup) continue;
      if (a0 >= width) break;
      const int n = ch.count;
      ch.Push(a0);
      // A white and a black run of no pixels in a row are dropped, as
      // libtiff drops them: the next row finds its b1 past them.
      if (black && ch.count == n + 1 && n >= 1) {
        const int before = n >= 2 ? ch.at[n - 2] : 0;
        if (ch.at[n - 1] == before && a0 == before) ch.count -= 2;
      }
      black = !black;
      continue;
    }
    bool found = false;
    const size_t z = CountZeros(r.data, r.bits, r.Pos(), found);
    if (!found) {
      r.Seek(r.bits);
      damaged = true;
      break;
    }
    if (z >= 11) {
      if (r.Pos() == rowStart) {  // the EOL in front of the row
        r.Skip(z + 1);
        rowStart = r.Pos();
        continue;
      }
      damaged = true;  // the row ends early; the EOL belongs to the next row
      break;
    }
    if (z >= 8) {
      // A pattern that carries no run; at the row's start the EOL may still follow.
      if (r.Pos() == rowStart) rowStart += z + 1;
      r.Skip(z + 1);
    } else {
      r.Skip(1);  // no code starts here: resynchronise bit by bit
      ++rowStart;
    }
    damaged = true;
  }
  reader = r;
  return !damaged;
}

// The pixels of T.4 uncompressed mode, up to and including its exit code.
// Returns false when the data ends or breaks off first.
bool Uncompressed(TFaxReader& r, TChanges& ch, int& a0, bool& black) {
  int pos = std::max(a0, 0);
  auto pixels = [&](bool b, int n) {
    if (n <= 0) return;
    if (b != black) {
      ch.Push(pos);
      black = b;
    }
    pos = std::min(pos + n, r.width);
  };
  bool ok = false;
  for (;;) {
    bool found = false;
    const size_t z = CountZeros(r.data, r.bits, r.Pos(), found);
    if (!found) {
      r.Seek(r.bits);
      break;
    }
    if (z <= 4) {
      pixels(false, static_cast<int>(z));
      pixels(true, 1);
      r.Skip(z + 1);
    } else if (z == 5) {
      pixels(false, 5);
      r.Skip(6);
    } else if (z <= 10) {
      r.Skip(z + 1);
      if (r.Pos() >= r.bits) break;
      const bool next = r.Bit();
      r.Skip(1);
      pixels(false, static_cast<int>(z) - 6);
      if (next != black) {
        ch.Push(pos);
        black = next;
      }
      ok = true;
      break;
    } else {
      break;  // an EOL: the row loop deals with it
    }
  }
  a0 = pos;
  return ok;
}

// What the modes other than vertical and pass change of a 2D row. The row
// loop hands its state over in a copy and takes it back: these pieces are
// inlined, and with no address of the loop's own state taken, all of it
// stays in registers.
struct T2DRow {
  TFaxReader r;
  TChanges ch;
  int a0;
  bool black;
  bool damaged;
  size_t rowStart;
  bool g3;
};

enum class T2DStep { Next, Stop, OneDimensional };

// Uncompressed mode, on copies of the state (its function is not inlined).
[[gnu::always_inline]] inline void EnterUncompressed(T2DRow& s) {
  TFaxReader ur = s.r;
  TChanges uc = s.ch;
  int ua0 = s.a0;
  bool ublack = s.black;
  if (!Uncompressed(ur, uc, ua0, ublack)) s.damaged = true;
  s.r = ur;
  s.ch = uc;
  s.a0 = ua0;
  s.black = ublack;
}

// Horizontal mode: the code of `length` bits, then a run of each colour.
[[gnu::always_inline]] inline T2DStep HorizontalMode(T2DRow& s, int length) {
  const int width = s.r.width;
  s.r.Consume(length);
  const int start = std::max(s.a0, 0);
  const int r1 = ReadRun(s.r, s.black, s.damaged);
  if (r1 < 0) {
    s.damaged = true;
    return T2DStep::Stop;
  }
  const int a1 = std::min(start + r1, width);
  s.ch.Push(a1);
  const int r2 = ReadRun(s.r, !s.black, s.damaged);
  if (r2 < 0) {
    s.damaged = true;
    return T2DStep::Stop;
  }
  const int a2 = std::min(a1 + r2, width);
  if (start + r1 > width || a1 + r2 > width) s.damaged = true;
  s.ch.Push(a2);
  s.a0 = a2;
  return T2DStep::Next;
}

// The extension code 0000001 xxx; only uncompressed mode (xxx = 111) is known.
[[gnu::always_inline]] inline T2DStep ExtensionMode(T2DRow& s, uint64_t w) {
  if (((w >> 54) & 7) == 7) {
    s.r.Skip(10);
    EnterUncompressed(s);
  } else {
    s.r.Skip(1);
    s.damaged = true;
  }
  return T2DStep::Next;
}

// Seven zeros or more: an EOL (in Group 3 followed by the tag bit that may
// switch the row to one-dimensional coding), the end of the page, the T.4
// way into uncompressed mode, or garbage.
[[gnu::always_inline]] inline T2DStep ZerosMode(T2DRow& s, bool& oneDimensionalClean) {
  TFaxReader& r = s.r;
  bool found = false;
  const size_t z = CountZeros(r.data, r.bits, r.Pos(), found);
  if (!found) {
    r.Seek(r.bits);
    s.damaged = true;
    return T2DStep::Stop;
  }
  if (z >= 12 && !s.g3) {
    r.Skip(12);
    s.damaged = true;
    return T2DStep::Next;
  }
  if (z >= 11) {
    if (r.Pos() != s.rowStart) {  // the row ends early; the EOL belongs to the next row
      s.damaged = true;
      return T2DStep::Stop;
    }
    r.Skip(z + 1);
    if (r.Pos() >= r.bits) {
      s.damaged = true;
      return T2DStep::Stop;
    }
    const bool oneDimensional = r.Bit();
    r.Skip(1);
    s.rowStart = r.Pos();
    if (!oneDimensional) return T2DStep::Next;
    TFaxReader r1 = r;
    TChanges ch1 = s.ch;
    const bool clean = Decode1DRow(r1, ch1) && !s.damaged;
    r = r1;
    s.ch = ch1;
    oneDimensionalClean = clean;
    return T2DStep::OneDimensional;
  }
  if (z == 8 && ((r.Peek() >> 52) & 0xF) == 0xF) {  // 000000001111: uncompressed mode
    r.Skip(12);
    EnterUncompressed(s);
    return T2DStep::Next;
  }
  r.Skip(1);
  ++s.rowStart;
  s.damaged = true;
  return T2DStep::Next;
}

[[gnu::always_inline]] inline T2DStep OtherMode(T2DRow& s, TVLFaxModeEntry m, uint64_t w, bool& oneDimensionalClean) {
  if (m.mode == vlfmHorizontal) return HorizontalMode(s, m.length);
  if (m.mode == vlfmExtension) return ExtensionMode(s, w);
  return ZerosMode(s, oneDimensionalClean);
}

// One row coded against the reference row (Group 4, or Group 3 with the G3
// flag, which reads EOLs and tag bits). Returns false when damaged.
// Not inlined into the caller, whose reader and changes have their address
// taken: here the copies of them live in registers.
[[gnu::noinline]] bool Decode2DRow(TFaxReader& reader, bool g3, const int* ref, int refCount, TChanges& changes) {
  TFaxReader r = reader;
  TChanges ch = changes;
  const int width = r.width;
  const int refLimit = refCount + kSentinels - 2;  // b1 and b2 stay inside the sentinels
  bool damaged = false;
  int a0 = -1;  // the imaginary white element before the row
  bool black = false;
  int ib = 0;  // candidate for b1: its parity matches the colour of a0
  size_t rowStart = r.Pos();
  bool oneDimensionalClean = false;
  // While the next unread byte is a whole byte before the end, every mode
  // code (7 bits at most) lies inside the data: the end tests can wait.
  const size_t nearEnd = r.bits >> 3;
  const uint8_t* const data = r.data;
  const size_t bits = r.bits;
  uint64_t acc = r.acc;
  int avail = r.avail;
  size_t next = r.next;

  while (a0 < width) {
    if (avail < 56) {
      acc |= LoadBE64(data + next) >> avail;
      const int whole = (63 - avail) >> 3;
      next += static_cast<size_t>(whole);
      avail += whole * 8;
    }
    const bool closeToEnd = next >= nearEnd;
    const size_t pos = (next << 3) - static_cast<size_t>(avail);
    if (closeToEnd && pos >= bits) {
      damaged = true;
      break;
    }
    // Vertical codes, while the row has a change and the data goes on past
    // the bits in hand. Each takes a1 from b1; while a1 lies past a0 and
    // before the end it can neither cancel a change (none lies past a0) nor
    // be out of range, and the next code does search for b1, so a left
    // offset may step ahead of b1 at once: it comes back only where the
    // reference run before b1 is shorter than the offset. Anything else
    // goes to the general path below, the code still unread. The searches
    // stop at the sentinels, as a0 < width, so b1 needs no clamp here.
    TVLFaxModeEntry m;
    if (ch.count > 0 && !closeToEnd) {
      int* out = ch.at + ch.count;
      bool refill = false;
      for (;;) {
        // A run of V0 codes, one bit each, with no lookup.
        if (std::countl_one(acc) >= kV0Run) {
          int* const stop = out + std::min(std::countl_one(acc), avail);
          int* const from = out;
          // Four at a time: the reference changes ascend, so the last one
          // before the end means all four do.
          while (stop - out >= 4) {
            const int x0 = ref[ib], x1 = ref[ib + 1], x2 = ref[ib + 2], x3 = ref[ib + 3];
            if (!((x0 > a0) & (x1 > x0) & (x2 > x1) & (x3 > x2) & (x3 < width))) break;
            out[0] = x0, out[1] = x1, out[2] = x2, out[3] = x3;
            out += 4;
            a0 = x3;
            ib += 4;
          }
          while (out < stop) {
            const int x = ref[ib];
            if (x <= a0 || x >= width) break;
            *out++ = x;
            a0 = x;
            ++ib;
          }
          const int done = static_cast<int>(out - from);
          black ^= (done & 1) != 0;
          acc <<= done;
          avail -= done;
        }
        m = kVLFaxModeLookup[acc >> 57];
        if (avail < 7) {
          refill = true;
          break;
        }
        if (m.mode == vlfmPass) {
          while (ref[ib] <= a0) ib += 2;
          const int b2 = ref[ib + 1];
          if (b2 >= width) break;
          acc <<= m.length;
          avail -= m.length;
          a0 = b2;
          ib += 2;
          continue;
        }
        if (m.mode == vlfmHorizontal) {
          // Two runs of one terminating code each that end before the end:
          // nothing to clip, and with the list short of its bound nothing
          // cancels. The rest, and the bits to check them, go the long way.
          if (avail < 3 + 2 * kVLFaxBlackLookupBits || out - ch.at >= ch.keep - 2) break;
          const uint64_t w = acc << 3;
          const TVLFaxRunEntry e1 = LookupRun(w, black);
          const TVLFaxRunEntry e2 = LookupRun(w << e1.length, !black);
          const int a1 = a0 + e1.run;
          const int a2 = a1 + e2.run;
          if (e1.kind != vlfkTerminating || e2.kind != vlfkTerminating || a2 >= width) break;
          const int used = 3 + e1.length + e2.length;
          acc <<= used;
          avail -= used;
          out[0] = a1;
          out[1] = a2;
          out += 2;
          a0 = a2;
          continue;
        }
        if (m.mode != vlfmVertical) break;
        while (ref[ib] <= a0) ib += 2;
        const int a1 = ref[ib] + m.offset;
        if (a1 <= a0 || a1 >= width) break;
        acc <<= m.length;
        avail -= m.length;
        *out++ = a1;
        a0 = a1;
        black = !black;
        ++ib;
        const bool back = (m.offset < 0) & (ref[ib - 2] > a0);
        if (back) ib -= 2;
      }
      ch.count = static_cast<int>(out - ch.at);
      if (refill) continue;
    } else {
      m = kVLFaxModeLookup[acc >> 57];
    }
    if (m.mode == vlfmVertical || m.mode == vlfmPass) {
      if (closeToEnd && pos + m.length > bits) {
        r.Seek(bits);
        acc = r.acc;
        avail = r.avail;
        next = r.next;
        damaged = true;
        break;
      }
      acc <<= m.length;
      avail -= m.length;
      // a0 < width here and the sentinels equal width, so this stops at them.
      // Until the row has its first change (passes at its start) b1 is taken
      // as it stands, even where a run of no pixels puts it on a0.
      if (ch.count > 0 || ref[ib] < a0)
        while (ref[ib] <= a0) ib += 2;
      if (ib > refLimit) ib = refLimit - ((refLimit - ib) & 1);
      if (m.mode == vlfmPass) {
        a0 = ref[ib + 1];
        ib += 2;
        continue;
      }
      int a1 = ref[ib] + m.offset;
      const int lo = std::max(a0, 0);
      if (a1 < lo || a1 > width) {
        a1 = std::clamp(a1, lo, width);
        damaged = true;
      }
      ch.Push(a1);
      black = !black;
      a0 = a1;
      ib = m.offset < 0 ? (ib > 0 ? ib - 1 : 1) : ib + 1;
      continue;
    }
    r.acc = acc;
    r.avail = avail;
    r.next = next;
    T2DRow other{r, ch, a0, black, damaged, rowStart, g3};
    const T2DStep step = OtherMode(other, m, acc, oneDimensionalClean);
    r = other.r;
    ch = other.ch;
    a0 = other.a0;
    black = other.black;
    damaged = other.damaged;
    rowStart = other.rowStart;
    acc = r.acc;
    avail = r.avail;
    next = r.next;
    if (step == T2DStep::Stop) break;
    if (step == T2DStep::OneDimensional) {
      reader = r;
      changes = ch;
      return oneDimensionalClean;
    }
  }
  r.acc = acc;
  r.avail = avail;
  r.next = next;
  reader = r;
  changes = ch;
  return !damaged;
}

// A busy row: each change flips every pixel from it to the end of its
// 64-pixel word, so the xor of those flips over a word, with the colour
// carried in from the word before, gives the word's pixels, 64 at a time and
// without a branch per run. Equal changes (a run of no pixels) cancel out.
// The changes never go back, so a word's flips gather in a register and are
// stored after every change, with no load waiting on the store before. The
// marks are zero on entry and are left zero.
void WriteBusyRow(const int* cur, int count, std::vector<uint64_t>& marks, uint8_t* p, size_t n) {
  uint64_t* m = marks.data();
  uint64_t acc = 0;
  uint32_t word = 0;
  for (int k = 0; k < count; ++k) {
    const uint32_t x = static_cast<uint32_t>(cur[k]);
    const uint32_t w = x >> 6;
    acc &= 0 - static_cast<uint64_t>(w == word);
    word = w;
    acc ^= ~uint64_t{0} >> (x & 63);
    m[w] = acc;
  }
  uint64_t carry = 0;  // all ones inside a black run that goes on into the next word
  const size_t words = marks.size();
  const size_t whole = std::min(words, n / 8);
  for (size_t i = 0; i < whole; ++i) {
    const uint64_t b = m[i] ^ carry;
    m[i] = 0;
    carry = 0 - (b & 1);
    const uint64_t white = __builtin_bswap64(~b);
    std::memcpy(p + 8 * i, &white, 8);
  }
  for (size_t i = whole; i < words; ++i) {
    const uint64_t b = m[i] ^ carry;
    m[i] = 0;
    carry = 0 - (b & 1);
    if (8 * i < n) {
      const uint64_t white = __builtin_bswap64(~b);
      std::memcpy(p + 8 * i, &white, n - 8 * i);
    }
  }
}

}  // namespace

TVLCCITTDecoder::TVLCCITTDecoder(std::span<const uint8_t> strip, TVLFaxCoding coding, int width, int fillOrder)
    : fData(strip.size() + 16, 0),
      fBits(strip.size() * 8),
      fCoding(coding),
      fWidth(std::max(width, 0)),
      fChanges(2 * static_cast<size_t>(fWidth) + kKeepExtra + kSentinels + 1, fWidth),
      fReference(2 * static_cast<size_t>(fWidth) + kKeepExtra + kSentinels + 1, fWidth),
      fMarks((static_cast<size_t>(fWidth) + 63) / 64) {
  fChanges[0] = -1;
  fReference[0] = -1;
  if (fillOrder == 2) {
    for (size_t i = 0; i < strip.size(); ++i) fData[i] = kVLBitReverse[strip[i]];
  } else if (!strip.empty()) {
    std::memcpy(fData.data(), strip.data(), strip.size());
  }
}

TVLRowResult TVLCCITTDecoder::DecodeRow(std::span<uint8_t> row) {
  TFaxReader r(fData.data(), fBits, fPos, fWidth);
  TChanges ch{fChanges.data() + 1, 0, fWidth, fWidth + kKeepExtra};
  bool clean = true;
  switch (fCoding) {
    case vlfMH:
      r.Seek((r.Pos() + 7) & ~size_t{7});  // every row starts on a byte boundary
      clean = Decode1DRow(r, ch);
      break;
    case vlfG3_1D:
      clean = Decode1DRow(r, ch);
      break;
    case vlfG3_2D:
    case vlfG4:
      clean = Decode2DRow(r, fCoding == vlfG3_2D, fReference.data() + 1, fRefCount, ch);
      break;
  }
  fPos = std::min(r.Pos(), fBits);
  const int* cur = ch.at;
  const int count = ch.count;
  std::fill_n(fChanges.begin() + 1 + count, kSentinels, fWidth);

  const size_t rowBytes = static_cast<size_t>(fWidth + 7) / 8;
  const size_t n = std::min(row.size(), rowBytes);
  uint8_t* p = row.data();
  if (count < std::max(kFewChanges, static_cast<int>(fMarks.size()))) {
    if (n) std::memset(p, 0xFF, n);
    const int limit = static_cast<int>(std::min<size_t>(static_cast<size_t>(fWidth), n * 8));
    for (int k = 0; k < count; k += 2) {
      const int from = std::min(cur[k], limit);
      const int to = std::min(k + 1 < count ? cur[k + 1] : fWidth, limit);
      ClearBits(p, from, to);
    }
  } else {
    WriteBusyRow(cur, count, fMarks, p, n);
    // Bits past the width stay white.
    if (n == rowBytes && (fWidth & 7) != 0) p[n - 1] |= static_cast<uint8_t>(0xFF >> (fWidth & 7));
  }
  std::swap(fChanges, fReference);
  fRefCount = count;
  return clean ? vlrOk : vlrDamaged;
}
