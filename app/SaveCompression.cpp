/*
 * Supplies the texts of the compression choices and writes the chosen one into the frames' records
 * before a save.
 */
#include "app/SaveCompression.h"

#include <algorithm>

QStringList VLSaveCompressionTexts() {
  return {"Keep each page's", "Lossless: Group 4 for black and white, LZW for grey and colour", "Deflate", "JPEG"};
}

void VLApplySaveCompression(TVLCustomMultiBitmap& mb, const TVLSaveOptions& options) {
  if (options.Compression == vlscKeep) return;
  for (int i = 0; i < mb.Count(); ++i) {
    TIOParams& r = *mb.Params(i);
    // HasPixels is tested first, so the format is read only from frames that have pixels; one
    // without them is treated as not bilevel.
    const bool bilevel = mb.HasPixels(i) && mb.ImagePixelFormat(i) == vl1g;
    switch (options.Compression) {
      case vlscLossless: r.TIFF_Compression = bilevel ? ioTIFF_G4FAX : ioTIFF_LZW; break;
      case vlscDeflate: r.TIFF_Compression = ioTIFF_DEFLATE; break;
      case vlscJPEG:
        r.TIFF_Compression = bilevel ? ioTIFF_G4FAX : ioTIFF_JPEG;
        r.TIFF_JPEGQuality = std::clamp(options.JPEGQuality, 1, 100);
        break;
      case vlscKeep: break;
    }
  }
}
