#include "tiff/StripCodec.h"

#include "tiff/TIFFTags.h"

namespace {

// The plausibility bounds are generous: a page of flat white compresses to
// about these ratios and no further.
constexpr TVLStripCodec kCodecs[] = {
    // Compression, name, bytes/byte, rows/byte, pixels/byte, single strip, decoder, encoder, predictor
    {kCompressionNone, "uncompressed", 0, 0, 0, false, &VLMakeRawStripDecoder, &VLMakeRawStripEncoder, false},
    {kCompressionCCITTRLE, "fax", 0, 8, 0, false, &VLMakeFaxStripDecoder, &VLMakeFaxStripEncoder, false},
    {kCompressionCCITTFax3, "fax", 0, 8, 0, false, &VLMakeFaxStripDecoder, &VLMakeFaxStripEncoder, false},
    {kCompressionCCITTFax4, "fax", 0, 8, 0, false, &VLMakeFaxStripDecoder, &VLMakeFaxStripEncoder, false},
    {kCompressionLZW, "LZW", 4096, 0, 0, false, &VLMakeLZWStripDecoder, &VLMakeLZWStripEncoder, true},
    {kCompressionOldJPEG, "JPEG", 0, 0, 1024, true, nullptr, nullptr, false},
    {kCompressionJPEG, "JPEG", 0, 0, 1024, true, nullptr, nullptr, false},
    {kCompressionAdobeDeflate, "deflate", 1100, 0, 0, true, &VLMakeDeflateStripDecoder, &VLMakeDeflateStripEncoder, true},
    {kCompressionPackBits, "PackBits", 64, 0, 0, false, &VLMakePackBitsStripDecoder, &VLMakePackBitsStripEncoder, false},
    {kCompressionDeflate, "deflate", 1100, 0, 0, true, &VLMakeDeflateStripDecoder, &VLMakeDeflateStripEncoder, true},
};

}  // namespace

const TVLStripCodec* VLFindStripCodec(int Compression) {
  for (const TVLStripCodec& c : kCodecs)
    if (c.Compression == Compression) return &c;
  return nullptr;
}
