// Whole JPEG files over arbitrary bytes: the marker walk that finds the
// resolution (JFIF and the EXIF directory) and the decode into a bitmap,
// under a pixel limit that fits the fuzzer's memory.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "tiff/JPEGFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  VLJpegFileDensity(bytes);
  TVLBitmap bmp;
  TIOParams params;
  std::string error;
  VLJpegLoadFile(bytes, bmp, params, error, 64u << 20);
  return 0;
}
