// Turning a TVLBitmap into something Qt can paint. Rows are read one at a
// time, so bitmaps whose pixels live in a temporary file work as well.
#pragma once

#include <QColor>
#include <QImage>
#include <QPalette>
#include <vector>

#include "imaging/Bitmap.h"

// System colour references the views understand besides plain colours.
constexpr TColor kVLBtnFace = static_cast<TColor>(0xFF00000F);
constexpr TColor kVLWindowText = static_cast<TColor>(0xFF000008);

// A library colour as Qt paints it; system colours come from the palette,
// clNone is transparent.
QColor VLColorToQColor(TColor c, const QPalette& palette);

// One row as RGB (blue, green, red bytes); out is resized to the width.
void VLRowToRGB(TVLBitmap& bmp, int y, std::vector<TRGB>& out);

// The whole bitmap at full size. vl24RGB, vl8g, vl1g and vl32RGB copy rows
// as they are; the other formats go through the pixel value rules. A null
// image for an empty bitmap or when the image cannot be allocated.
QImage VLBitmapToQImage(TVLBitmap& bmp);

// The bitmap's own rows seen as a QImage, without a copy, when it lies in the
// platform bitmap location (vlTBitmap) as vl1g, vl8g, vl24RGB or vl32RGB; a
// null image otherwise. Valid only while the bitmap's storage is unchanged.
QImage VLBitmapView(TVLBitmap& bmp);

// A reduced copy of exactly width x height (each at least 1), each target
// pixel the mean of up to four by four source pixels of its area; only the
// rows it needs are read. Bilevel bitmaps count every pixel of the area and
// come out grey, so thin lines stay visible. Null when the bitmap is empty
// or a size is not positive.
QImage VLBitmapScaled(TVLBitmap& bmp, int width, int height);

// A reduced copy that fits into maxWidth x maxHeight with the aspect ratio
// kept (never enlarged), each target pixel the mean of a few source pixels
// of its area; only the rows it needs are read.
QImage VLBitmapThumbnail(TVLBitmap& bmp, int maxWidth, int maxHeight);
