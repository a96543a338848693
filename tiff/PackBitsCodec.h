// PackBits of TIFF compression 32773: a row-by-row encoder and decoder.
//
// Row interface
//   Encoder: VLPackBitsEncodeRow() codes one row on its own (runs never cross
//   rows) and appends the bytes to a vector; the writer writes them out.
//   TVLPackBitsEncoder wraps that for a sink: EncodeRow() per row; a short
//   write sets *aborting and the call returns false.
//
//   Decoder: construct once per strip on the strip's bytes (kept alive by the
//   caller) and the page's FillOrder; DecodeRow() once per row in order.
//     vlrOk      - the row is complete;
//     vlrDamaged - the data ran out first: the rest of the row is left as the
//                  caller had it.
//   A run or literal that passes the end of the row is cut there; its
//   remaining bytes are consumed and dropped, so the next row starts at the
//   next header byte. With FillOrder 2 every byte of the strip (headers and
//   data alike) is stored bit-reversed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tiff/CodecIO.h"

void VLPackBitsEncodeRow(std::span<const uint8_t> row, std::vector<uint8_t>& out);

class TVLPackBitsEncoder {
 public:
  explicit TVLPackBitsEncoder(TVLCodecSink& sink, bool* aborting = nullptr) : fSink(sink), fAborting(aborting) {}
  bool EncodeRow(std::span<const uint8_t> row);

 private:
  TVLCodecSink& fSink;
  bool* fAborting;
  bool fFailed = false;
  std::vector<uint8_t> fBuf;
};

class TVLPackBitsDecoder {
 public:
  TVLPackBitsDecoder(std::span<const uint8_t> strip, int fillOrder);
  TVLRowResult DecodeRow(std::span<uint8_t> row);

 private:
  std::span<const uint8_t> fStrip;
  std::vector<uint8_t> fReversed;  // the strip bit-reversed, for FillOrder 2
  size_t fPos = 0;
};
