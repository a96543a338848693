// DIB import over arbitrary bytes: a header that parses must describe rows
// that decode inside the block, whatever the header claims.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imaging/DIBImport.h"
#include "imaging/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const TVLDIBLayout l = VLParseDIB(data, size);
    VLCheckDIBPixels(l, size - l.InfoBytes);
    // Keep each run small: decode a bounded number of rows.
    const size_t bytes = l.Format == vl1g ? (static_cast<size_t>(l.Width) + 31) / 32 * 4 : static_cast<size_t>(l.Width) * 3;
    if (bytes > (size_t{1} << 24)) return 0;
    std::vector<uint8_t> row(bytes);
    for (int y = 0; y < l.Height && y < 256; ++y) VLDecodeDIBRow(l, data + l.InfoBytes, y, row.data(), row.size());
  } catch (const EVLException&) {
  }
  return 0;
}
