// Pages as image acquisition devices deliver them, over arbitrary bytes: the
// first byte picks a memory bitmap, a BMP file or a JPEG stream, the rest is
// the page. Whatever the headers claim, a page decodes inside its bytes or is
// refused.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "acquire/WiaPageDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> page(data + 1, size - 1);
  TVLBitmap bitmap;
  TIOParams params;
  params.NativePixelFormat = (data[0] & 4) != 0;
  std::string error;
  switch (data[0] % 3) {
    case 0: VLWiaDecodeBMP(page, true, bitmap, params, error); break;
    case 1: VLWiaDecodeBMP(page, false, bitmap, params, error); break;
    default: VLWiaDecodeJPEG(page, bitmap, params, error, size_t(1) << 24); break;
  }
  return 0;
}
