// TIFFLoadPage over arbitrary bytes: every page of the chain (up to four), in
// both the 24-bit and the native pixel formats, with the alpha mask, a
// sub-image and a single tile, under size limits that fit the fuzzer's memory.
// The first variant reads its pages from the chain walked once, as the
// document loader does. The pages the reader hands out as rows (a join
// without a bitmap) are read that way too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFRowSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TVLMemoryStream stream(data, size);
  TTIFFFileReader file(stream);
  for (int variant = 0; variant < 4; ++variant) {
    int pages = 1;
    for (int page = 0; page < pages && page < 4; ++page) {
      TTIFFReaderContext ctx;
      TTIFFReadOptions options{.IgnoreAlpha = variant != 0};
      options.Limits.MaxImageBytes = 64u << 20;
      options.Limits.MaxStripBytes = 32u << 20;
      TVLBitmap bmp;
      TIOParams params;
      params.SetTIFF_ImageIndex(page);
      params.NativePixelFormat = variant & 1;
      params.TIFF_EnableAdjustOrientation = variant == 1;
      if (variant == 2) params.TIFF_SubIndex = 0;
      if (variant == 3) params.TIFF_GetTile = 1;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      std::unique_ptr<TVLBitmap> alpha;
      options.AlphaMask = &alpha;
      stream.Seek(0, soBeginning);
      if (variant == 0) {
        file.ReadPage(ctx, page, &bmp, params, progress, options);
        pages = file.PageCount();
      } else {
        ctx.ReadStream(&bmp, stream, pages, options, progress, params);
      }
    }
  }
  for (int page = 0; page < file.PageCount() && page < 4; ++page)
    for (const bool native : {false, true}) {
      TTIFFReadOptions options{.IgnoreAlpha = true};
      options.Limits.MaxImageBytes = 64u << 20;
      options.Limits.MaxStripBytes = 32u << 20;
      TIOParams params;
      params.NativePixelFormat = native;
      stream.Seek(0, soBeginning);
      std::unique_ptr<TTIFFRowSource> rows = TIFFOpenPageRows(file, stream, page, params, options);
      if (!rows) continue;
      for (int y = 0; y < rows->Height() && !rows->Row(y).empty(); ++y) {
      }
    }
  stream.Seek(0, soBeginning);
  TIFFIsTIFF(stream);
  return 0;
}
