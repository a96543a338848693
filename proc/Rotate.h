// Rotation of bitmaps: exact quarter and half turns for every pixel format,
// done row by row so that a bitmap kept in a temporary file is never loaded
// whole, and rotation by any angle by mapping each destination pixel back
// into the source.
//
// Angles are in degrees, positive counter-clockwise. A counter-clockwise
// quarter turn of a W x H image gives an H x W image whose row (W - 1 - c) is
// source column c read top to bottom; a clockwise one gives row c = source
// column c read bottom to top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/Bitmap.h"

// Scatters one source row (row SrcY of a SrcWidth x SrcHeight image) into the
// destination rows FirstDstRow .. FirstDstRow + DstRows.size() - 1 of its
// quarter turn. BitsPerPixel is 1 or a multiple of 8. For 1-bit images the
// destination bits are set or cleared individually.
void VLQuarterTurnRow(const uint8_t* SrcRow, int SrcY, int SrcWidth, int SrcHeight, int BitsPerPixel,
                      bool CounterClockwise, int FirstDstRow, std::span<uint8_t* const> DstRows);

// Row y of a half turn from source row (Height - 1 - y): the pixels reversed.
void VLHalfTurnRow(const uint8_t* SrcRow, uint8_t* DstRow, int Width, int BitsPerPixel);

// Builds in Dst (any previous image dropped) Src turned by QuarterTurns x 90
// degrees counter-clockwise (any integer; 0 copies), with the same format and
// palette and with the alpha channel turned alike. Src is read row by row;
// when Dst lies in a temporary file its rows are gathered in bands of at most
// BandBytes. Dst takes Src's storage policy (memory threshold). Throws
// EVLException when Dst's storage cannot be had.
void VLRotateQuarterTurns(TVLBitmap& Src, TVLBitmap& Dst, int QuarterTurns, size_t BandBytes = size_t(32) << 20);

// Builds in Dst Src rotated by AngleDeg into the bounding box of the rotated
// image (width round(|cos a| W + |sin a| H), height likewise), uncovered
// pixels set to Background (one pixel's bytes in Src's format; for vl1g one
// byte, 0 or 1). Bilinear interpolates vl24RGB; everything else takes the
// nearest pixel. Uncovered alpha is 0 when TransparentBackground, else 255.
void VLRotateAnyAngle(TVLBitmap& Src, TVLBitmap& Dst, double AngleDeg, bool Bilinear,
                      const std::vector<uint8_t>& Background, bool TransparentBackground);

// The angle as the fast rotation splits it: counter-clockwise quarter turns
// (0..3) and what remains within +-45 degrees, from the angle in thousandths
// of a degree modulo 360000.
struct TVLAngleSplit {
  int QuarterTurns = 0;
  double Residual = 0;
};
TVLAngleSplit VLSplitAngle(double AngleDeg);
