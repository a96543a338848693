// JPEG strips and tiles of TIFF pages (compressions 6 and 7), over libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tiff/JPEGCodecC.h"

struct TVLJpegImage {
  int Width = 0;
  int Height = 0;
  int Components = 0;  // 1 grey, 3 R,G,B, 4 inks
  int RowsDecoded = 0;
  std::vector<uint8_t> Pixels;  // Width x Components bytes per row, rows packed
  std::string Error;            // empty when the whole stream decoded
};

// Decodes one JPEG stream, preceded by the table-only stream Tables when it
// is not empty. Images whose decoded size exceeds MaxBytes are refused
// before any pixel is decoded. Returns false when nothing usable came out
// (Out.RowsDecoded tells how far a failing stream got).
bool VLJpegDecode(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                  size_t MaxBytes, TVLJpegImage& Out);

// Row supplier for the encoder: row Y as Width x components bytes, or an
// empty span to stop.
using TVLJpegRowFunc = std::function<std::span<const uint8_t>(int Y)>;

// Encodes one baseline JPEG stream; Quality 1..100.
bool VLJpegEncode(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                  const TVLJpegRowFunc& Rows, std::vector<uint8_t>& Out, std::string& Error);
