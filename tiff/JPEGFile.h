// Whole JPEG files (JFIF or EXIF) as pictures: the pages that cameras, phones
// and WIA devices hand over. Pixels come from libjpeg through JPEGCodec; the
// resolution from the JFIF density or else the EXIF resolution tags.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"

// Content test: the bytes start with a JPEG start-of-image marker followed by
// another marker.
bool VLJpegIsJpegFile(std::span<const uint8_t> Data);
// The same on a stream, whose position is restored.
bool VLJpegIsJpegFile(TVLStream& Stream);

// The resolution a JPEG file states, in dots per inch; 0 when it states none.
struct TVLJpegDensity {
  double DpiX = 0, DpiY = 0;
};
TVLJpegDensity VLJpegFileDensity(std::span<const uint8_t> Data);

// Decodes the JPEG file in Data into Bitmap: vl8g for grey, vl24RGB for
// colour, vlCMYK for four inks. Params gets FileType ioJPEG, the size,
// BitsPerSample 8, SamplesPerPixel, JPEG_ColorSpace and the resolution (the
// default resolution when the file states none). A file that does not decode
// whole (damaged, cut short, or larger than MaxImageBytes of pixels) is
// refused: the result is false, Error says why and Bitmap is left empty.
bool VLJpegLoadFile(std::span<const uint8_t> Data, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                    uint64_t MaxImageBytes = uint64_t(4) << 30);

// Reads the stream from its position to its end and decodes it as above.
bool VLJpegLoadStream(TVLStream& Stream, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                      uint64_t MaxImageBytes = uint64_t(4) << 30);
