// YCbCr pixel data of TIFF pages: data units of H x V luma samples followed by
// one Cb and one Cr, and their conversion to B,G,R rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Horizontal and vertical subsampling must each be 1, 2 or 4.
bool VLYCbCrValidSubsampling(int H, int V);

// Bytes of Rows rows of Width pixels stored as data units; nullopt on overflow
// or a bad subsampling.
std::optional<size_t> VLYCbCrStripBytes(int Width, int Rows, int H, int V);

// One pixel: R = Y + 1.402 (Cr - 128) and so on, truncated and clamped.
void VLYCbCrToBGR(uint8_t Y, uint8_t Cb, uint8_t Cr, uint8_t* BGR);

// Converts the data units of a strip of Rows rows into B,G,R rows of Out
// (OutStride bytes apart). Missing input decodes as black. Returns false when
// the arguments do not fit.
bool VLYCbCrStripToBGR(std::span<const uint8_t> In, int Width, int Rows, int H, int V, uint8_t* Out,
                       size_t OutStride, size_t OutSize);
