// Decoding the pages an image acquisition device hands over: memory bitmaps
// (a BITMAPINFOHEADER, its colour table and the rows), BMP files and JPEG
// files. Every size in a header is checked against the bytes received
// before a pixel is read; a page that does not decode whole is refused with
// its reason and the bitmap is left as it was.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"

// A BMP page. Headerless: the bytes start with the info header (a memory
// bitmap); otherwise with the 14-byte file header. One-bit pages with a
// black and a white entry give vl1g (set bit = white, whatever the entries'
// order), other two-colour pages vl24RGB; 4- and 8-bit pages give vl8p with
// their palette when Params.NativePixelFormat is set, else vl24RGB, like 16-,
// 24- and 32-bit pages. Params gets FileType ioBMP, the size, BitsPerSample,
// SamplesPerPixel and the resolution the header states (kept when it states
// none).
bool VLWiaDecodeBMP(std::span<const uint8_t> Data, bool Headerless, TVLBitmap& Bitmap, TIOParams& Params,
                    std::string& Error);

// A JPEG (JFIF or plain) page: vl24RGB, or vl8g for grey pages when
// Params.NativePixelFormat is set. Params gets FileType ioJPEG, the size,
// BitsPerSample 8, SamplesPerPixel and the JFIF density as resolution.
// Damaged or cut-short streams, and pages of four inks, are refused.
// Pages that would decode to more than MaxImageBytes of pixels are refused
// before any is allocated.
bool VLWiaDecodeJPEG(std::span<const uint8_t> Data, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                     size_t MaxImageBytes = size_t(1) << 31);
