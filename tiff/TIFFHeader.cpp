/*
 * Checks and writes the fixed start of a TIFF and converts field values between byte orders.
 * ReadTIFFHeader settles the byte order, the first directory's offset and the value-field width,
 * and later calls to VLDecodeElement need that same byte order. WriteTIFFHeader puts out the
 * classic little-endian form alone.
 */
#include "tiff/TIFFHeader.h"

#include <algorithm>

uint64_t VLDecodeElement(const uint8_t* p, int type, bool littleEndian) {
  switch (TypeSize(type)) {
    case 1: return p[0];
    case 2: return VLLoad16(p, littleEndian);
    case 4: return VLLoad32(p, littleEndian);
    case 8:
      // The halves are decoded separately, so 1/2 gives 0x0000000200000001 in either byte order.
      if (type == vlttRATIONAL || type == vlttSRATIONAL)
        return VLLoad32(p, littleEndian) | (static_cast<uint64_t>(VLLoad32(p + 4, littleEndian)) << 32);
      return VLLoad64(p, littleEndian);
    default: return 0;
  }
}

void VLSwapElements(uint8_t* p, int type, uint64_t count) {
  const int size = TypeSize(type);
  if (size < 2) return;
  // Rationals swap as two 32-bit halves, everything else as one number.
  const int unit = (type == vlttRATIONAL || type == vlttSRATIONAL) ? 4 : size;
  // Three rationals make 3 * (8 / 4) = 6 units of 4 bytes.
  const uint64_t units = count * static_cast<uint64_t>(size / unit);
  for (uint64_t i = 0; i < units; ++i) std::reverse(p + i * unit, p + (i + 1) * unit);
}

bool ReadTIFFHeader(TVLStream& Stream, const TTIFFHeader* Header, bool& LittleEndian, int64_t& FirstOffset,
                    int& DataPosSize, bool& IsBigTIFF) {
  uint16_t mark = 0;
  IsBigTIFF = false;
  DataPosSize = 4;
  if (Header) {
    mark = Header->Id;
    LittleEndian = mark == kTIFFLittleEndianMark;
    uint32_t pos = Header->PosIFD;
    // The supplied record's fields hold little-endian reads of the stored bytes, so an "MM" offset
    // is still reversed here.
    if (!LittleEndian) pos = __builtin_bswap32(pos);
    FirstOffset = pos;
  } else {
    uint8_t b[8];
    if (!Stream.ReadBuffer(b, 4)) return false;
    // Both marks repeat one byte, so they read the same before the byte order is known.
    mark = static_cast<uint16_t>(b[0] | (b[1] << 8));
    LittleEndian = mark == kTIFFLittleEndianMark;
    const uint16_t version = VLLoad16(b + 2, LittleEndian);
    if (version == kBigTIFFMagic) {
      if (!Stream.ReadBuffer(b, 4)) return false;
      // BigTIFF states its offset size, 8, followed by a zero word.
      if (VLLoad16(b, LittleEndian) != 8 || VLLoad16(b + 2, LittleEndian) != 0) return false;
      if (!Stream.ReadBuffer(b, 8)) return false;
      const uint64_t pos = VLLoad64(b, LittleEndian);
      if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
      FirstOffset = static_cast<int64_t>(pos);
      IsBigTIFF = true;
      DataPosSize = 8;
    } else {
      if (!Stream.ReadBuffer(b, 4)) return false;
      FirstOffset = VLLoad32(b, LittleEndian);
    }
  }
  if (mark != kTIFFLittleEndianMark && mark != kTIFFBigEndianMark) return false;
  if (!Header && FirstOffset == 0) return false;
  return FirstOffset < Stream.Size();
}

void WriteTIFFHeader(TVLStream& Stream, uint32_t FirstOffset, bool& Aborting) {
  uint8_t b[8] = {'I', 'I', kTIFFMagic, 0};
  VLStore32(b + 4, FirstOffset, true);
  if (!Stream.WriteBuffer(b, sizeof b)) Aborting = true;
}
