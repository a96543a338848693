// The strip decoders of the codec table: thin adapters from the codecs'
// own interfaces to TVLStripDecoder.
#include <algorithm>
#include <cstring>

#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"
#include "tiff/DeflateCodec.h"
#include "tiff/LZWCodec.h"
#include "tiff/PackBitsCodec.h"
#include "tiff/StripCodec.h"
#include "tiff/TIFFTags.h"

namespace {

// Brings a codec's row result to a strip result. vlrFailed alone refuses the page; a value other
// than the two named counts as Damaged, so the rows decoded so far are kept.
TVLStripResult FromRow(TVLRowResult r) {
  switch (r) {
    case vlrOk: return TVLStripResult::Ok;
    case vlrFailed: return TVLStripResult::Failed;
    default: return TVLStripResult::Damaged;
  }
}

class TRawDecoder final : public TVLStripDecoder {
 public:
  // Reversal works on single bytes, so it is limited to samples of up to 8 bits; for wider samples
  // the fill order is ignored.
  explicit TRawDecoder(const TVLStripFormat& f) : fReverse(f.FillOrder == kFillOrderLSB2MSB && f.BitsPerSample <= 8) {}
  TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) override {
    const size_t total = RowBytes * Rows;
    if (fReverse)
      for (auto& b : Data) b = kVLBitReverse[b];
    // The smaller of the two sizes bounds the copy. With 3 rows of 100 bytes, 250 stored bytes
    // fill two and a half rows and report Damaged, the rest staying as the caller cleared it; 320
    // stored bytes give 300 and Ok. The test for empty data keeps a null pointer out of memcpy.
    if (!Data.empty()) std::memcpy(Out, Data.data(), std::min(total, Data.size()));
    return Data.size() >= total ? TVLStripResult::Ok : TVLStripResult::Damaged;
  }

 private:
  bool fReverse;
};

class TLZWDecoder final : public TVLStripDecoder {
 public:
  explicit TLZWDecoder(const TVLStripFormat& f) : fFillOrder(f.FillOrder) {}
  TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) override {
    TVLLZWDecoder dec(Data, fFillOrder, RowBytes, Rows);
    return FromRow(dec.DecodeRows(std::span<uint8_t>(Out, RowBytes * Rows)));
  }

 private:
  int fFillOrder;
};

class TDeflateDecoder final : public TVLStripDecoder {
 public:
  TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) override {
    const size_t total = RowBytes * Rows;
    const TVLInflateResult r = VLInflateStrip(Data, std::span<uint8_t>(Out, total));
    // Both conditions are needed: a stream that ends without an error but short of the rows is
    // Damaged too. No outcome here is Failed, so a deflate strip does not refuse the page.
    return r.Ok && r.Produced == total ? TVLStripResult::Ok : TVLStripResult::Damaged;
  }
};

// Row codecs: a bad row damages the strip; decoding goes on with the next.
// Rows are Stride bytes apart (0: packed).
template <class Decoder>
TVLStripResult DecodeByRows(Decoder& dec, size_t RowBytes, size_t Rows, uint8_t* Out, ptrdiff_t Stride = 0) {
  if (Stride == 0) Stride = static_cast<ptrdiff_t>(RowBytes);
  TVLStripResult res = TVLStripResult::Ok;
  // Out is the row decoded first; a negative Stride then walks towards lower addresses. The row
  // number is made signed for that reason, as an unsigned product with a negative stride would
  // wrap.
  for (size_t r = 0; r < Rows; ++r)
    if (dec.DecodeRow(std::span<uint8_t>(Out + static_cast<ptrdiff_t>(r) * Stride, RowBytes)) != vlrOk)
      res = TVLStripResult::Damaged;
  return res;
}

class TPackBitsDecoder final : public TVLStripDecoder {
 public:
  explicit TPackBitsDecoder(const TVLStripFormat& f) : fFillOrder(f.FillOrder) {}
  TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) override {
    // Made once outside the row loop, because the decoder keeps its place in Data from one row to
    // the next.
    TVLPackBitsDecoder dec(Data, fFillOrder);
    return DecodeByRows(dec, RowBytes, Rows, Out);
  }

 private:
  int fFillOrder;
};

class TFaxDecoder final : public TVLStripDecoder {
 public:
  explicit TFaxDecoder(const TVLStripFormat& f) : fFormat(f) {
    // The width limit keeps the casts to int in the two decode methods in range. The tests stop at
    // the first that fails, so VLFaxCodingOf is asked for usable bilevel rows only.
    fUsable = f.BitsPerSample == 1 && f.PixelsWide > 0 && f.PixelsWide <= 0x7FFFFFF0 &&
              VLFaxCodingOf(f.Compression, f.T4Options, fCoding);
  }
  TVLStripResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) override {
    if (!fUsable) return TVLStripResult::Damaged;
    TVLCCITTDecoder dec(Data, fCoding, static_cast<int>(fFormat.PixelsWide), fFormat.FillOrder);
    return DecodeByRows(dec, RowBytes, Rows, Out);
  }
  // Fax rows come out whole, damaged or not.
  bool DecodeIntoRows(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* First, ptrdiff_t Stride,
                      TVLStripResult& Result) override {
    // False means that nothing was written, so the caller has to fall back on Decode with cleared
    // rows, which then reports Damaged.
    if (!fUsable) return false;
    TVLCCITTDecoder dec(Data, fCoding, static_cast<int>(fFormat.PixelsWide), fFormat.FillOrder);
    Result = DecodeByRows(dec, RowBytes, Rows, First, Stride);
    return true;
  }

 private:
  TVLStripFormat fFormat;
  TVLFaxCoding fCoding = vlfMH;
  bool fUsable = false;
};

}  // namespace

std::unique_ptr<TVLStripDecoder> VLMakeRawStripDecoder(const TVLStripFormat& Format) {
  return std::make_unique<TRawDecoder>(Format);
}
std::unique_ptr<TVLStripDecoder> VLMakeFaxStripDecoder(const TVLStripFormat& Format) {
  return std::make_unique<TFaxDecoder>(Format);
}
std::unique_ptr<TVLStripDecoder> VLMakeLZWStripDecoder(const TVLStripFormat& Format) {
  return std::make_unique<TLZWDecoder>(Format);
}
std::unique_ptr<TVLStripDecoder> VLMakeDeflateStripDecoder(const TVLStripFormat&) {
  return std::make_unique<TDeflateDecoder>();
}
std::unique_ptr<TVLStripDecoder> VLMakePackBitsStripDecoder(const TVLStripFormat& Format) {
  return std::make_unique<TPackBitsDecoder>(Format);
}
