// The virtual scanner's page generator against zlib deflating the same page:
// drawing a page must cost less than the cheapest realistic encoding of it,
// so acquisitions from the virtual scanner measure the rest of the system.
#include <zlib.h>

#include <cstdio>
#include <vector>

#include "bench/BenchUtil.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"

namespace {

void Run(const char* name, TW_UINT16 pixelType, int bitDepth) {
  TVLVirtualImageSpec spec;
  spec.PixelType = pixelType;
  spec.BitDepth = bitDepth;
  spec.XDpi = spec.YDpi = 300;
  spec.Width = spec.SheetWidth = 2550;  // letter at 300 dpi
  spec.Height = spec.SheetHeight = 3300;
  const size_t row = spec.BytesPerRow();
  std::vector<uint8_t> page(row * spec.Height);

  const int rounds = 5;
  double render = 0;
  for (int r = 0; r < rounds; ++r) {
    TBenchTimer t;
    TVLVirtualImage image(r + 1, r % 2 == 1, spec);
    for (int y = 0; y < spec.Height; ++y) image.ProduceRow(y, page.data() + row * y);
    render += t.Seconds();
  }

  std::vector<uint8_t> packed(compressBound(page.size()));
  uLongf packedSize = 0;
  double deflate = 0;
  for (int r = 0; r < rounds; ++r) {
    packedSize = packed.size();
    TBenchTimer t;
    compress2(packed.data(), &packedSize, page.data(), page.size(), Z_DEFAULT_COMPRESSION);
    deflate += t.Seconds();
  }
  std::printf("%s: %zu bytes deflate to %lu (%.1f : 1)\n", name, page.size(), static_cast<unsigned long>(packedSize),
              static_cast<double>(page.size()) / packedSize);
  BenchReport(std::string(name) + " render vs deflate", render / rounds * 1000, deflate / rounds * 1000, "ms");

  // Bilevel pages are saved as Group 4, the encoding that matters for them;
  // deflating a megabyte of packed bits is no realistic yardstick.
  if (bitDepth == 1) {
    double g4 = 0;
    size_t g4Size = 0;
    for (int r = 0; r < rounds; ++r) {
      TVLMemorySink sink;
      TBenchTimer t;
      TVLCCITTEncoder encoder(sink, vlfG4, spec.Width);
      for (int y = 0; y < spec.Height; ++y) encoder.EncodeRow(std::span<const uint8_t>(page.data() + row * y, row));
      encoder.EndStrip();
      g4 += t.Seconds();
      g4Size = sink.Bytes().size();
    }
    std::printf("%s: Group 4 gives %zu bytes\n", name, g4Size);
    BenchReport(std::string(name) + " render vs G4", render / rounds * 1000, g4 / rounds * 1000, "ms");

    // The same page thresholded pixel by pixel from grey rows, the way other
    // depths are drawn: what drawing one-bit rows from spans saves.
    double byPixel = 0;
    std::vector<uint8_t> reference(page.size());
    for (int r = 0; r < rounds; ++r) {
      TBenchTimer t;
      TVLVirtualImage image(r + 1, r % 2 == 1, spec);
      for (int y = 0; y < spec.Height; ++y) image.ProduceRowByPixel(y, reference.data() + row * y);
      byPixel += t.Seconds();
    }
    std::printf("%s: span rows %s pixel rows\n", name, reference == page ? "equal" : "DIFFER FROM");
    BenchReport(std::string(name) + " span rows vs pixel rows", render / rounds * 1000, byPixel / rounds * 1000,
                "ms");
  }
}

}  // namespace

int main() {
  Run("letter 300 dpi RGB 24", TWPT_RGB, 24);
  Run("letter 300 dpi grey 8", TWPT_GRAY, 8);
  Run("letter 300 dpi black and white", TWPT_BW, 1);
  return 0;
}
