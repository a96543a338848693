/*
 * Asks the TIFF reader for the page's parameters alone, with no bitmap to fill, and judges the
 * format from them.
 */
#include "acquire/GreyTIFFPage.h"

#include "imaging/IOParams.h"
#include "tiff/TIFFReader.h"

bool VLIsGreyTIFFPage(TVLStream& Stream) {
  const int64_t at = Stream.Position();
  Stream.Seek(0, soBeginning);
  TIOParams probe;
  bool failed = false;
  TProgressRec progress;
  // Once the loader sets this flag, the answer is false whatever the probe holds.
  progress.Aborting = &failed;
  int pages = 0;
  TIFFLoadPage(nullptr, Stream, pages, {.IgnoreAlpha = true, .ParamsOnly = true}, progress, probe);
  Stream.Seek(at, soBeginning);
  const bool grey = probe.TIFF_PhotometInterpret == ioTIFF_BLACKISZERO ||
                    probe.TIFF_PhotometInterpret == ioTIFF_WHITEISZERO;
  return !failed && grey && probe.BitsPerSample == 8 && probe.SamplesPerPixel == 1;
}
