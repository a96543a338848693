// Decodes hostile PackBits strips. Input: options (bit 7: FillOrder 2), row
// bytes (16 bits, little-endian), row count, then the strip (see the codec
// tests, which write the seeds).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiff/PackBitsCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int fillOrder = (data[0] & 0x80) ? 2 : 1;
  const size_t rowBytes = (data[1] | (data[2] << 8)) + 1;
  const size_t rows = data[3] + 1;
  TVLPackBitsDecoder dec({data + 4, size - 4}, fillOrder);
  std::vector<uint8_t> row(rowBytes);
  for (size_t r = 0; r < rows; ++r) dec.DecodeRow(row);
  return 0;
}
