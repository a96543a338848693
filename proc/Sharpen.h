// Sharpening of vl24RGB and vl32RGB bitmaps: every channel value v moves away
// from the mean m of its neighbourhood, new = trunc(v + (v - m) x Factor),
// clamped to 0..255. The neighbourhood of (x, y) is the window of rows
// y - r .. y + r and columns x - r .. x + r, clipped to the image, without the
// whole centre row and the whole centre column; m is the integer mean
// (sum div count), 0 when the window leaves no pixel. The fourth byte of
// vl32RGB pixels is copied.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "imaging/Bitmap.h"

// One output row. WindowRows are the clipped window's rows top to bottom and
// Centre the index of the row being sharpened among them; BytesPerPixel is 3
// or 4. Scratch is reused between calls.
void VLSharpenRow(std::span<const uint8_t* const> WindowRows, size_t Centre, uint8_t* Dst, int Width,
                  int BytesPerPixel, int Radius, double Factor, std::vector<int64_t>& Scratch);

// Dst receives Src sharpened with Radius = Neighbourhood div 2 and Factor =
// Intensity / 10 (Src must be vl24RGB or vl32RGB; it is read row by row and
// not changed; Dst takes its storage policy). OnRow(rowsDone, rows) is told
// after each row. Throws EVLException when Dst's storage cannot be had.
void VLSharpenBitmap(TVLBitmap& Src, TVLBitmap& Dst, int Intensity, int Neighbourhood,
                     const std::function<void(int RowsDone, int Rows)>& OnRow = {});
