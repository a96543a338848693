#include "tiff/DeflateCodec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace {
// Buffers above this size are let go after their strip: a giant page keeps
// no memory alive for the pages after it.
constexpr size_t kKeepBytes = size_t{64} << 20;

// libdeflate's level for the record's effort. A page is one long stream, on
// which levels 3 to 6 run up to half again as long per byte as on the short
// strips other writers make and gain little on scanned pages (noise and
// paper texture leave short matches); level 2 takes a quarter less time
// than those writers at level 6 for files about 1% larger. 1 and 12 are
// libdeflate's ends.
int LevelOf(int ZIPCompression) { return ZIPCompression == 0 ? 1 : ZIPCompression == 2 ? 12 : 2; }
}  // namespace

TVLDeflateScratch::~TVLDeflateScratch() {
  if (fCompressor) libdeflate_free_compressor(fCompressor);
}

TVLDeflateScratch& TVLDeflateScratch::In(std::unique_ptr<TVLEncoderScratch>& Slot) {
  if (auto* s = dynamic_cast<TVLDeflateScratch*>(Slot.get())) return *s;
  Slot = std::make_unique<TVLDeflateScratch>();
  return static_cast<TVLDeflateScratch&>(*Slot);
}

TVLDeflateEncoder::TVLDeflateEncoder(int ZIPCompression, TVLDeflateScratch* Scratch)
    : fOwn(Scratch ? nullptr : std::make_unique<TVLDeflateScratch>()), fS(Scratch ? Scratch : fOwn.get()) {
  const int level = LevelOf(ZIPCompression);
  if (fS->fLevel != level || !fS->fCompressor) {
    if (fS->fCompressor) libdeflate_free_compressor(fS->fCompressor);
    fS->fCompressor = libdeflate_alloc_compressor(level);
    fS->fLevel = fS->fCompressor ? level : -1;
  }
  fS->fStrip.clear();  // rows an abandoned strip of an earlier encoder left
  fOk = fS->fCompressor != nullptr;
}

TVLDeflateEncoder::~TVLDeflateEncoder() = default;

void TVLDeflateEncoder::Reserve(size_t Bytes) {
  if (fOk && Bytes <= kKeepBytes) fS->fStrip.reserve(Bytes);
}

bool TVLDeflateEncoder::Write(std::span<const uint8_t> Row, std::vector<uint8_t>&) {
  if (!fOk) return false;
  fS->fStrip.insert(fS->fStrip.end(), Row.begin(), Row.end());
  return true;
}

std::span<const uint8_t> TVLDeflateEncoder::Compress() {
  if (!fOk) return {};
  std::vector<uint8_t>& in = fS->fStrip;
  const size_t bound = libdeflate_zlib_compress_bound(fS->fCompressor, in.size());
  if (fS->fOutSize < bound) {
    fS->fOut.reset();  // the old buffer goes before the new one comes
    fS->fOut = std::make_unique_for_overwrite<uint8_t[]>(bound);
    fS->fOutSize = bound;
  }
  const size_t n = libdeflate_zlib_compress(fS->fCompressor, in.data(), in.size(), fS->fOut.get(), bound);
  in.clear();
  if (in.capacity() > kKeepBytes) in.shrink_to_fit();
  fOk = n > 0;
  return {fS->fOut.get(), n};
}

bool TVLDeflateEncoder::Finish(std::vector<uint8_t>& Out) {
  const std::span<const uint8_t> packed = Compress();
  Out.insert(Out.end(), packed.begin(), packed.end());
  if (fS->fOutSize > kKeepBytes) fS->fOut.reset(), fS->fOutSize = 0;
  return fOk;
}

bool TVLDeflateEncoder::Finish(TVLCodecSink& Sink) {
  const std::span<const uint8_t> packed = Compress();
  const bool written = fOk && Sink.Write(packed.data(), packed.size());
  if (fS->fOutSize > kKeepBytes) fS->fOut.reset(), fS->fOutSize = 0;
  return written;
}

TVLInflateResult VLInflateStripStreaming(std::span<const uint8_t> In, std::span<uint8_t> Out) {
  TVLInflateResult r;
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK) return r;
  const uint8_t* in = In.data();
  size_t inLeft = In.size();
  uint8_t* out = Out.data();
  size_t outLeft = Out.size();
  bool ended = false, failed = false;
  while (!ended && !failed && outLeft > 0) {
    uInt inChunk = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
    uInt outChunk = static_cast<uInt>(std::min<size_t>(outLeft, 1u << 30));
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = inChunk;
    z.next_out = out;
    z.avail_out = outChunk;
    int rc = inflate(&z, Z_NO_FLUSH);
    size_t usedIn = inChunk - z.avail_in, usedOut = outChunk - z.avail_out;
    in += usedIn;
    inLeft -= usedIn;
    out += usedOut;
    outLeft -= usedOut;
    if (rc == Z_STREAM_END) ended = true;
    else if (rc == Z_BUF_ERROR) failed = inLeft == 0;  // input ran out before the stream ended
    else if (rc != Z_OK) failed = true;
    else if (usedIn == 0 && usedOut == 0) failed = true;
  }
  inflateEnd(&z);
  r.Produced = Out.size() - outLeft;
  r.Ok = !failed;
  return r;
}

namespace {
// One decompressor per thread: allocating it costs more than inflating a small strip.
struct TVLDecompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~TVLDecompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};
}  // namespace

TVLInflateResult VLInflateStrip(std::span<const uint8_t> In, std::span<uint8_t> Out) {
  thread_local TVLDecompressor dec;
  if (dec.d && !Out.empty()) {
    size_t inUsed = 0, produced = 0;
    // Trailing bytes after the stream are tolerated, as zlib does.
    if (libdeflate_zlib_decompress_ex(dec.d, In.data(), In.size(), Out.data(), Out.size(), &inUsed, &produced) ==
        LIBDEFLATE_SUCCESS)
      return {produced, true};
  }
  // Damaged, truncated or longer than Out: zlib keeps the bytes it could decode
  // and cuts off what does not fit.
  return VLInflateStripStreaming(In, Out);
}
