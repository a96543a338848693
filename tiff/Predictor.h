// TIFF predictors: horizontal differencing (Predictor 2) and the floating
// point predictor (Predictor 3), undone on decoded rows and applied to rows
// before encoding. They work on one row in place and know nothing of the
// compression around them; the reader undoes them only after LZW and
// Deflate, the writer applies Predictor 2 before LZW.
//
// Rows hold `width` pixels of `samples` interleaved samples. Values wider
// than a byte are in the byte order of the file (`bigEndian`) on input and
// stay in it on output, so the caller swaps them afterwards as it does for
// uncompressed data. A row shorter than the geometry is processed only as far
// as it goes.
#pragma once

#include <cstdint>
#include <span>

// Predictor 2 for 8, 16 and 32 bits per sample and any number of samples;
// other depths are left unchanged. Undo adds each sample to the same sample
// of the pixel before it, left to right.
void VLUndoHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample,
                               bool bigEndian = false);
// Forms the differences right to left, the first pixel unchanged.
void VLApplyHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample,
                                bool bigEndian = false);

// Predictor 3: the row holds width x samples values of bytesPerSample bytes
// as byte planes, most significant plane first, each plane differenced by
// pixel. Undo restores the values; for 4-byte values the results are then
// clamped to 0..1, and values with an all-ones exponent (infinities, NaN)
// become 1, which is the range the image model keeps float pixels in.
void VLUndoFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample,
                          bool bigEndian = false);
// The inverse of the undo step (without any clamping).
void VLApplyFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample,
                           bool bigEndian = false);
