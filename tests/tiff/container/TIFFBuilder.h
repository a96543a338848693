// Builds small TIFF byte images in either byte order, classic or BigTIFF, so
// that tests can state exactly what a directory holds (and damage it).
#pragma once

#include <cstdint>
#include <vector>

#include "tiff/TIFFHeader.h"

namespace vltest {

// Describes one directory entry by its element values; whether they go into the entry or out of
// line follows from their encoded size.
struct FakeEntry {
  uint16_t Tag = 0;
  uint16_t Type = 0;
  std::vector<uint64_t> Values;  // one per element; rationals as num | den << 32
  int64_t CountOverride = -1;    // written instead of Values.size() when >= 0
};

// Positions are indexes into Bytes, so a test can patch or damage a directory after it was built.
struct BuiltTIFF {
  std::vector<uint8_t> Bytes;
  std::vector<size_t> IFDPos;   // position of each directory
  std::vector<size_t> LinkPos;  // position of each directory's next link
};

// Holds just the two format flags, so one builder can make several images and patch them
// afterwards in the same byte order.
class TIFFBuilder {
 public:
  TIFFBuilder(bool littleEndian, bool bigTIFF) : fLE(littleEndian), fBig(bigTIFF) {}

  // Directories are linked in order; the last link is 0.
  BuiltTIFF Build(const std::vector<std::vector<FakeEntry>>& pages) const {
    BuiltTIFF t;
    // This vector grows while entries are written, so raw pointers into it are valid only until
    // the next append.
    auto& b = t.Bytes;
    b.push_back(fLE ? 'I' : 'M');
    b.push_back(fLE ? 'I' : 'M');
    if (fBig) {
      // The BigTIFF header is 16 bytes: mark, 43, offset size 8, a zero word and an 8-byte offset.
      // The classic one below is 8 bytes: mark, 42 and a 4-byte offset.
      Put16(b, 43);
      Put16(b, 8);
      Put16(b, 0);
      Put64(b, 0);
    } else {
      Put16(b, 42);
      Put32(b, 0);
    }
    // Stands for the header's link in both formats; PatchLink turns 4 into 8 for BigTIFF.
    size_t prevLink = 4;
    for (const auto& page : pages) {
      if (b.size() & 1) b.push_back(0);
      const size_t ifd = b.size();
      PatchLink(b, prevLink, ifd);
      // Tag 2 + type 2 + count 4 + value 4 = 12 bytes; BigTIFF widens count and value to 8 each,
      // giving 20.
      const size_t entrySize = fBig ? 20 : 12;
      const size_t field = fBig ? 8 : 4;
      if (fBig) Put64(b, page.size()); else Put16(b, static_cast<uint16_t>(page.size()));
      const size_t entriesAt = b.size();
      // Reserves the whole table and the next link before any data is appended. The zero fill pads
      // short values and leaves the last directory's link at 0. Entries keep the caller's order;
      // nothing is sorted.
      b.resize(b.size() + entrySize * page.size() + field, 0);
      const size_t link = b.size() - field;
      for (size_t i = 0; i < page.size(); ++i) {
        const FakeEntry& e = page[i];
        std::vector<uint8_t> data;
        for (uint64_t v : e.Values) Encode(data, e.Type, v);
        uint8_t* p = b.data() + entriesAt + entrySize * i;
        VLStore16(p, e.Tag, fLE);
        VLStore16(p + 2, e.Type, fLE);
        // An override changes just the count written. The data still comes from Values, which is
        // how a test makes the two disagree.
        const uint64_t count = e.CountOverride >= 0 ? static_cast<uint64_t>(e.CountOverride) : e.Values.size();
        if (fBig) VLStore64(p + 4, count, fLE); else VLStore32(p + 4, static_cast<uint32_t>(count), fLE);
        uint8_t* fieldAt = p + (fBig ? 12 : 8);
        // In a classic file two SHORTs take 4 bytes and stay in the entry; three take 6 and go out
        // of line at an even offset.
        if (data.size() <= field) {
          std::copy(data.begin(), data.end(), fieldAt);
        } else {
          if (b.size() & 1) b.push_back(0);
          const size_t at = b.size();
          b.insert(b.end(), data.begin(), data.end());
          p = b.data() + entriesAt + entrySize * i;  // reallocated
          fieldAt = p + (fBig ? 12 : 8);
          if (fBig) VLStore64(fieldAt, at, fLE); else VLStore32(fieldAt, static_cast<uint32_t>(at), fLE);
        }
      }
      t.IFDPos.push_back(ifd);
      t.LinkPos.push_back(link);
      prevLink = link;
    }
    return t;
  }

  // Overwrites the link at `at` with `value`.
  void PatchLink(std::vector<uint8_t>& b, size_t at, uint64_t value) const {
    // A classic link is 4 bytes wide, so a larger value is truncated.
    if (fBig) {
      if (at == 4) at = 8;  // the first-directory offset of a BigTIFF header
      VLStore64(b.data() + at, value, fLE);
    } else {
      VLStore32(b.data() + at, static_cast<uint32_t>(value), fLE);
    }
  }

 private:
  void Put16(std::vector<uint8_t>& b, uint16_t v) const {
    b.resize(b.size() + 2);
    VLStore16(b.data() + b.size() - 2, v, fLE);
  }
  void Put32(std::vector<uint8_t>& b, uint32_t v) const {
    b.resize(b.size() + 4);
    VLStore32(b.data() + b.size() - 4, v, fLE);
  }
  void Put64(std::vector<uint8_t>& b, uint64_t v) const {
    b.resize(b.size() + 8);
    VLStore64(b.data() + b.size() - 8, v, fLE);
  }
  // Appends one element in the file's byte order. A type whose size is not 1, 2, 4 or 8 appends
  // nothing, so its value field stays zero.
  void Encode(std::vector<uint8_t>& out, int type, uint64_t v) const {
    switch (TypeSize(type)) {
      case 1: out.push_back(static_cast<uint8_t>(v)); break;
      case 2: Put16(out, static_cast<uint16_t>(v)); break;
      case 4: Put32(out, static_cast<uint32_t>(v)); break;
      case 8:
        // Written as two 32-bit halves, numerator first. A single 64-bit store would put the
        // denominator first in big-endian files.
        if (type == vlttRATIONAL || type == vlttSRATIONAL) {
          Put32(out, static_cast<uint32_t>(v));
          Put32(out, static_cast<uint32_t>(v >> 32));
        } else {
          Put64(out, v);
        }
        break;
      default: break;
    }
  }
  bool fLE;
  bool fBig;
};

// The denominator is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// Rational(72, 1) gives 4294967368.
inline uint64_t Rational(uint32_t num, uint32_t den) { return num | (static_cast<uint64_t>(den) << 32); }

}  // namespace vltest
