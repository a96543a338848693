// The seam between the TIFF reader and writer and the strip codecs: one
// decoder and one encoder interface, and one table from compression number
// to the codec that handles it. The reader and writer ask the table and
// never switch on a compression number themselves, so a new codec is one
// file and one row of the table (tiff/StripCodec.cpp).
//
// A strip codec turns one strip (or tile) of stored bytes into rows of
// unpacked sample bytes and back; the reader and writer do everything around
// it: byte order, predictors, colour conversion, the strip layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tiff/CodecIO.h"

// What a codec may need to know of the page, for either direction.
struct TVLStripFormat {
  int Compression = 1;     // TIFF compression number of the table row
  int FillOrder = 1;       // 2: the stored bytes' bits are reversed
  int BitsPerSample = 8;
  size_t PixelsWide = 0;   // pixels of one row of the strip or tile
  uint32_t T4Options = 0;  // Group 3: 1 two-dimensional coding
  int ZIPCompression = 1;  // Deflate effort as the page record stores it (0 fastest, 1 default, 2 maximum)
  // Where an encoder keeps its compressor and buffers for the next strip and
  // page of the same save; null: the encoder keeps them to itself.
  std::unique_ptr<TVLEncoderScratch>* Scratch = nullptr;
  uint64_t StripBytes = 0;  // bytes of a full strip's rows, for sizing buffers once; 0: unknown
};

// How one strip fared.
enum class TVLStripResult : uint8_t {
  Ok,       // every row decoded
  Damaged,  // some data missing or invalid: rows not reached stay as the caller cleared them
  Failed,   // corrupt beyond the codec's tolerance: the page is refused
};

class TVLStripDecoder {
 public:
  virtual ~TVLStripDecoder() = default;
  // Decodes Rows rows of RowBytes bytes from Data into Out, which the caller
  // has cleared. Data is the decoder's to change (bit reversal in place).
  // Fax rows come out with 1 meaning white (their encoders take 0 for white).
  virtual TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) = 0;
  // Codecs that write every byte of every row, damaged or not (fax), decode
  // straight into rows Stride bytes apart (a bitmap's; negative: bottom-up),
  // which need not be cleared. False for the others, which write nothing.
  virtual bool DecodeIntoRows(std::span<uint8_t> /*Data*/, size_t /*RowBytes*/, size_t /*Rows*/, uint8_t* /*First*/,
                              ptrdiff_t /*Stride*/, TVLStripResult& /*Result*/) {
    return false;
  }
};

class TVLStripEncoder {
 public:
  virtual ~TVLStripEncoder() = default;
  // One row of unpacked sample bytes (bilevel rows with 1 meaning black
  // where the format says so: the writer prepares them).
  virtual bool EncodeRow(std::span<const uint8_t> Row) = 0;
  // Ends the strip: flushes and pads so the next row starts a new strip.
  virtual bool EndStrip() = 0;
};

// One row of the codec table.
struct TVLStripCodec {
  int Compression;
  const char* Name;  // for messages: "LZW", "fax", "deflate", "PackBits"
  // Largest number of decoded bytes one stored byte may plausibly expand to,
  // for refusing pages whose data cannot hold what they declare; 0: no bound.
  uint64_t MaxExpansion;
  // Fax codings count rows, not bytes: at most this many rows a stored byte.
  uint64_t MaxRowsPerByte;
  // JPEG counts pixels: at most this many pixels a stored byte.
  uint64_t MaxPixelsPerByte;
  // The writer keeps the whole page in one strip (codecs that gain from long
  // streams and that readers take whole).
  bool SingleStrip;
  // Null where the codec does not go that way.
  std::unique_ptr<TVLStripDecoder> (*MakeDecoder)(const TVLStripFormat& Format);
  std::unique_ptr<TVLStripEncoder> (*MakeEncoder)(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                  bool* AbortFlag);
  // The reader undoes a predictor on the decoded rows (the others ignore the tag).
  bool TakesPredictor;
};

// The row for a compression number; null when no codec of ours handles it.
// JPEG pages (6, 7) have rows without strip factories: their data is one
// JPEG stream per page or strip, decoded and encoded by the page-level
// JPEG code.
const TVLStripCodec* VLFindStripCodec(int Compression);

// The factories the table refers to (tiff/StripDecoders.cpp, tiff/StripEncoders.cpp).
std::unique_ptr<TVLStripDecoder> VLMakeRawStripDecoder(const TVLStripFormat& Format);
std::unique_ptr<TVLStripDecoder> VLMakeFaxStripDecoder(const TVLStripFormat& Format);
std::unique_ptr<TVLStripDecoder> VLMakeLZWStripDecoder(const TVLStripFormat& Format);
std::unique_ptr<TVLStripDecoder> VLMakeDeflateStripDecoder(const TVLStripFormat& Format);
std::unique_ptr<TVLStripDecoder> VLMakePackBitsStripDecoder(const TVLStripFormat& Format);

std::unique_ptr<TVLStripEncoder> VLMakeRawStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                       bool* AbortFlag);
std::unique_ptr<TVLStripEncoder> VLMakeFaxStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                       bool* AbortFlag);
std::unique_ptr<TVLStripEncoder> VLMakeLZWStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                       bool* AbortFlag);
std::unique_ptr<TVLStripEncoder> VLMakeDeflateStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                           bool* AbortFlag);
std::unique_ptr<TVLStripEncoder> VLMakePackBitsStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                            bool* AbortFlag);
