// Decodes hostile fax strips, and re-encodes what came out (which must then
// decode to the same rows). Input: options (bit 7: FillOrder 2; bits 0-1:
// Modified Huffman, Group 3 1D, Group 3 2D, Group 4), width in pixels (16
// bits, little-endian), row count, then the strip (see the codec tests, which
// write the seeds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tiff/CCITTCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int fillOrder = (data[0] & 0x80) ? 2 : 1;
  const auto coding = static_cast<TVLFaxCoding>(data[0] & 3);
  const int width = (data[1] | (data[2] << 8)) + 1;
  const int rows = data[3] + 1;
  const size_t rowBytes = static_cast<size_t>(width + 7) / 8;

  TVLCCITTDecoder dec({data + 4, size - 4}, coding, width, fillOrder);
  std::vector<uint8_t> decoded(rowBytes * rows);
  for (int r = 0; r < rows; ++r) dec.DecodeRow({decoded.data() + r * rowBytes, rowBytes});
  if (dec.BitPosition() > (size - 4) * 8) std::abort();

  // Whatever was decoded is a valid page: it must survive a round trip.
  TVLMemorySink sink;
  TVLCCITTEncoder enc(sink, coding, width, fillOrder);
  std::vector<uint8_t> row(rowBytes);
  for (int r = 0; r < rows; ++r) {
    for (size_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~decoded[r * rowBytes + i]);
    enc.EncodeRow(row);
  }
  enc.EndStrip();
  TVLCCITTDecoder again(sink.Bytes(), coding, width, fillOrder);
  for (int r = 0; r < rows; ++r) {
    again.DecodeRow(row);
    for (size_t i = 0; i + 1 < rowBytes; ++i)
      if (row[i] != decoded[r * rowBytes + i]) std::abort();
    const uint8_t tail = static_cast<uint8_t>(0xFF << ((8 - width % 8) % 8));
    if ((row[rowBytes - 1] & tail) != (decoded[(r + 1) * rowBytes - 1] & tail)) std::abort();
  }
  return 0;
}
