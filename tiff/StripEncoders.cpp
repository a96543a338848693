// The strip encoders of the codec table: thin adapters from the codecs' own
// interfaces to TVLStripEncoder. Every encoder writes into the writer's sink.
#include <vector>

#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"
#include "tiff/DeflateCodec.h"
#include "tiff/LZWCodec.h"
#include "tiff/PackBitsCodec.h"
#include "tiff/StripCodec.h"
#include "tiff/TIFFTags.h"

namespace {

// Passes rows through as they are; nothing is held back, so EndStrip has nothing to flush. The
// sink is kept by reference and has to outlive the encoder.
class TRawEncoder final : public TVLStripEncoder {
 public:
  explicit TRawEncoder(TVLCodecSink& sink) : fSink(sink) {}
  bool EncodeRow(std::span<const uint8_t> Row) override { return fSink.Write(Row.data(), Row.size()); }
  bool EndStrip() override { return true; }

 private:
  TVLCodecSink& fSink;
};

// The codec object lives across rows and strips, so a strip counts as complete in the sink once
// EndStrip has succeeded, not after its last row.
class TLZWEncoder final : public TVLStripEncoder {
 public:
  TLZWEncoder(TVLCodecSink& sink, bool* abortFlag) : fEncoder(sink, abortFlag) {}
  bool EncodeRow(std::span<const uint8_t> Row) override { return fEncoder.EncodeRow(Row); }
  bool EndStrip() override { return fEncoder.EndStrip(); }

 private:
  TVLLZWEncoder fEncoder;
};

class TFaxEncoder final : public TVLStripEncoder {
 public:
  TFaxEncoder(TVLCodecSink& sink, TVLFaxCoding coding, const TVLStripFormat& f, bool* abortFlag)
      : fEncoder(sink, coding, static_cast<int>(f.PixelsWide), f.FillOrder, abortFlag) {}
  bool EncodeRow(std::span<const uint8_t> Row) override { return fEncoder.EncodeRow(Row); }
  bool EndStrip() override { return fEncoder.EndStrip(); }

 private:
  TVLCCITTEncoder fEncoder;
};

// PackBits codes each row on its own, so rows go out as they come.
class TPackBitsEncoder final : public TVLStripEncoder {
 public:
  explicit TPackBitsEncoder(TVLCodecSink& sink) : fSink(sink) {}
  bool EncodeRow(std::span<const uint8_t> Row) override {
    // Clearing drops the bytes of the previous row but keeps the allocation, so rows of similar
    // size need no new memory.
    fPacked.clear();
    VLPackBitsEncodeRow(Row, fPacked);
    return fSink.Write(fPacked.data(), fPacked.size());
  }
  bool EndStrip() override { return true; }

 private:
  TVLCodecSink& fSink;
  std::vector<uint8_t> fPacked;
};

// Hands the sink nothing row by row: the rows go into fEncoder and the sink is first touched in
// EndStrip, so a sink that fails shows up there and not in EncodeRow.
class TDeflateEncoder final : public TVLStripEncoder {
 public:
  // With a Scratch slot from the caller the encoder works with the compressor and buffers kept
  // there, and the slot must then outlive this object. Without one it gets a null pointer and
  // keeps its own.
  TDeflateEncoder(TVLCodecSink& sink, const TVLStripFormat& f)
      : fSink(sink), fEncoder(f.ZIPCompression, f.Scratch ? &TVLDeflateScratch::In(*f.Scratch) : nullptr) {
    fEncoder.Reserve(static_cast<size_t>(f.StripBytes));
  }
  bool EncodeRow(std::span<const uint8_t> Row) override { return fEncoder.Write(Row, fUnused); }
  bool EndStrip() override { return fEncoder.Finish(fSink); }

 private:
  TVLCodecSink& fSink;
  TVLDeflateEncoder fEncoder;
  std::vector<uint8_t> fUnused;  // rows go out at Finish only
};

}  // namespace

std::unique_ptr<TVLStripEncoder> VLMakeRawStripEncoder(const TVLStripFormat&, TVLCodecSink& Sink, bool*) {
  return std::make_unique<TRawEncoder>(Sink);
}
std::unique_ptr<TVLStripEncoder> VLMakeFaxStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink,
                                                       bool* AbortFlag) {
  TVLFaxCoding coding;
  // A compression number or option without a fax coding gives null instead of an encoder, so
  // callers must test the result. Until this call succeeds, coding has no value.
  if (!VLFaxCodingOf(Format.Compression, Format.T4Options, coding)) return nullptr;
  return std::make_unique<TFaxEncoder>(Sink, coding, Format, AbortFlag);
}
std::unique_ptr<TVLStripEncoder> VLMakeLZWStripEncoder(const TVLStripFormat&, TVLCodecSink& Sink, bool* AbortFlag) {
  return std::make_unique<TLZWEncoder>(Sink, AbortFlag);
}
std::unique_ptr<TVLStripEncoder> VLMakeDeflateStripEncoder(const TVLStripFormat& Format, TVLCodecSink& Sink, bool*) {
  return std::make_unique<TDeflateEncoder>(Sink, Format);
}
std::unique_ptr<TVLStripEncoder> VLMakePackBitsStripEncoder(const TVLStripFormat&, TVLCodecSink& Sink, bool*) {
  return std::make_unique<TPackBitsEncoder>(Sink);
}
