// Byte layout of TIFF files: the header and directory entry records, field
// type sizes, byte-order helpers and the header check.
#pragma once

#include <cstdint>

#include "imaging/Stream.h"
#include "tiff/TIFFTags.h"

// Classic header as stored: byte-order mark, version 42, first directory.
struct TTIFFHeader {
  uint16_t Id = 0;  // 0x4949 "II" or 0x4D4D "MM" as read from the file's first two bytes
  uint16_t Ver = 0;
  uint32_t PosIFD = 0;
};

// One classic directory entry. DataPos is the 4-byte value field: for data
// that fits there its bytes in file order (read as a little-endian number),
// otherwise the offset of the data.
struct TTIFFTAG {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  int32_t DataNum = 0;
  uint32_t DataPos = 0;
};

// One BigTIFF directory entry; the value field is 8 bytes.
struct TBigTIFFTAG {
  uint16_t IdTag = 0;
  uint16_t DataType = 0;
  int64_t DataNum = 0;
  int64_t DataPos = 0;
};

constexpr uint16_t kTIFFLittleEndianMark = 0x4949;  // "II"
constexpr uint16_t kTIFFBigEndianMark = 0x4D4D;     // "MM"

// Element size of a field type; 0 for unknown types.
constexpr int TypeSize(int type) {
  switch (type) {
    case vlttBYTE: case vlttASCII: case vlttSBYTE: case vlttUNDEFINED: case vlttOneByte14: case vlttOneByte15:
      return 1;
    case vlttSHORT: case vlttSSHORT: return 2;
    case vlttLONG: case vlttSLONG: case vlttFLOAT: case vlttIFD: return 4;
    case vlttRATIONAL: case vlttSRATIONAL: case vlttDOUBLE: case vlttLONG8: case vlttSLONG8: case vlttIFD8: return 8;
    default: return 0;
  }
}

// Byte-order helpers over raw bytes.
inline uint16_t VLLoad16(const uint8_t* p, bool littleEndian) {
  return littleEndian ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t VLLoad32(const uint8_t* p, bool littleEndian) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[littleEndian ? i : 3 - i]) << (8 * i);
  return v;
}
inline uint64_t VLLoad64(const uint8_t* p, bool littleEndian) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[littleEndian ? i : 7 - i]) << (8 * i);
  return v;
}
inline void VLStore16(uint8_t* p, uint16_t v, bool littleEndian) {
  for (int i = 0; i < 2; ++i) p[littleEndian ? i : 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void VLStore32(uint8_t* p, uint32_t v, bool littleEndian) {
  for (int i = 0; i < 4; ++i) p[littleEndian ? i : 3 - i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void VLStore64(uint8_t* p, uint64_t v, bool littleEndian) {
  for (int i = 0; i < 8; ++i) p[littleEndian ? i : 7 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// Decodes one element of `type` from its bytes in file order, following the
// type's swap rule (rationals as two 32-bit halves, numerator in the low half).
uint64_t VLDecodeElement(const uint8_t* p, int type, bool littleEndian);
// Rewrites `count` elements of `type` in place from one byte order to the other.
void VLSwapElements(uint8_t* p, int type, uint64_t count);

// Header check at the stream's current position (or of a supplied classic
// header). On success gives the byte order, the first directory offset, the
// value-field size (4 classic, 8 BigTIFF) and whether the file is a BigTIFF.
bool ReadTIFFHeader(TVLStream& Stream, const TTIFFHeader* Header, bool& LittleEndian, int64_t& FirstOffset,
                    int& DataPosSize, bool& IsBigTIFF);

// Writes a classic little-endian header ("II", 42, FirstOffset) at the
// current position; a short write sets Aborting.
void WriteTIFFHeader(TVLStream& Stream, uint32_t FirstOffset, bool& Aborting);
