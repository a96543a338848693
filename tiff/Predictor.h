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

// Predictor 2 for 8, 16, 32 and 64 bits per sample and any number of samples;
// other depths are left unchanged. Undo adds each sample to the same sample
// of the pixel before it, left to right.
void VLUndoHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample,
                               bool bigEndian = false);
// Forms the differences right to left, the first pixel unchanged.
void VLApplyHorizontalPredictor(std::span<uint8_t> row, int width, int samples, int bitsPerSample,
                                bool bigEndian = false);

// Predictor 2 on 8-bit R,G,B rows straight from and into the bitmap's B,G,R
// pixels, so that colour pages need no separate pass to swap red and blue.
// Both handle as many pixels as width and both spans allow; the two rows are
// distinct.
void VLUndoHorizontalPredictorToBGR(std::span<const uint8_t> differences, std::span<uint8_t> bgr, int width);
void VLApplyHorizontalPredictorFromBGR(std::span<const uint8_t> bgr, std::span<uint8_t> differences, int width);
// Rows without a predictor exchange red and blue with VLSwapRedBlue
// (imaging/PixelConversion.h).

// Predictor 3: the row holds width x samples values of bytesPerSample bytes
// as byte planes, each plane differenced by pixel. Plane j holds the byte
// that is stored last but j in every value, in either byte order: the most
// significant byte first in little-endian files, and in big-endian files the
// order libtiff writes and reads them in. Undo restores the values in the
// file's byte order; with clampToUnit 4-byte results are then clamped to
// 0..1, and values with an all-ones exponent (infinities, NaN) become 1,
// which is the range the image model keeps float pixels in. Callers that
// rescale the page themselves leave the clamp off.
void VLUndoFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample,
                          bool bigEndian = false, bool clampToUnit = true);
// The inverse of the undo step (without any clamping).
void VLApplyFloatPredictor(std::span<uint8_t> row, int width, int samples, int bytesPerSample,
                           bool bigEndian = false);
