// Deflate strips (TIFF compressions 8 and 32946): one zlib stream per strip.
// Strips are whole buffers, so both directions run on libdeflate; zlib only
// steps in to salvage what it can from a stream libdeflate refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tiff/CodecIO.h"

struct libdeflate_compressor;

// The compressor and the strip-sized buffers of the Deflate encoder. An
// encoder given one leaves them there for the next, so the pages of one save
// share one compressor and two buffers instead of faulting in new ones.
class TVLDeflateScratch final : public TVLEncoderScratch {
 public:
  TVLDeflateScratch() = default;
  ~TVLDeflateScratch() override;
  TVLDeflateScratch(const TVLDeflateScratch&) = delete;
  TVLDeflateScratch& operator=(const TVLDeflateScratch&) = delete;

  // The Deflate scratch in Slot; an empty slot, or one holding another
  // codec's, gets a new one.
  static TVLDeflateScratch& In(std::unique_ptr<TVLEncoderScratch>& Slot);

 private:
  friend class TVLDeflateEncoder;
  libdeflate_compressor* fCompressor = nullptr;
  int fLevel = -1;
  std::vector<uint8_t> fStrip;        // the strip's rows, gathered until Finish
  std::unique_ptr<uint8_t[]> fOut;    // compressed strip, never cleared: libdeflate writes what it returns
  size_t fOutSize = 0;
};

// Compresses the rows of one strip into a zlib stream (zlib format, window
// bits 15). Rows are gathered until Finish, which appends the compressed
// strip to the caller's buffer or hands it to a sink.
class TVLDeflateEncoder {
 public:
  // Effort as the page record stores it: 0 fastest, 1 default, 2 maximum.
  // Without Scratch the encoder keeps its buffers to itself.
  explicit TVLDeflateEncoder(int ZIPCompression, TVLDeflateScratch* Scratch = nullptr);
  ~TVLDeflateEncoder();
  TVLDeflateEncoder(const TVLDeflateEncoder&) = delete;
  TVLDeflateEncoder& operator=(const TVLDeflateEncoder&) = delete;

  bool Ok() const { return fOk; }
  // Sizes the row buffer for strips of Bytes, so that gathering them does
  // not grow it step by step.
  void Reserve(size_t Bytes);
  // Takes one row; Out stays untouched until Finish.
  bool Write(std::span<const uint8_t> Row, std::vector<uint8_t>& Out);
  // Closes the stream; the encoder then starts a fresh stream on the next Write.
  bool Finish(std::vector<uint8_t>& Out);
  // The same, the compressed strip going to Sink without a copy of ours.
  bool Finish(TVLCodecSink& Sink);

 private:
  // Compresses the gathered rows into the scratch's output; empty on failure.
  std::span<const uint8_t> Compress();

  std::unique_ptr<TVLDeflateScratch> fOwn;
  TVLDeflateScratch* fS;
  bool fOk = true;
};

struct TVLInflateResult {
  size_t Produced = 0;  // bytes written into Out
  bool Ok = false;      // false: damaged or truncated stream (Produced bytes are still valid)
};

// Inflates one strip into Out, never writing more than Out.size() bytes.
// A stream that holds more than Out can take is cut off and counts as Ok.
TVLInflateResult VLInflateStrip(std::span<const uint8_t> In, std::span<uint8_t> Out);

// The same through zlib's streaming inflater alone: the salvage path of
// VLInflateStrip, open to tests that compare both.
TVLInflateResult VLInflateStripStreaming(std::span<const uint8_t> In, std::span<uint8_t> Out);
