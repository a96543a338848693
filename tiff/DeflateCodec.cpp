#include "tiff/DeflateCodec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

struct TVLDeflateEncoder::TState {
  libdeflate_compressor* c = nullptr;
  std::vector<uint8_t> strip;
  ~TState() {
    if (c) libdeflate_free_compressor(c);
  }
};

TVLDeflateEncoder::TVLDeflateEncoder(int ZIPCompression) : fState(std::make_unique<TState>()) {
  // Level 6 matches zlib's default in size; 1 and 12 are libdeflate's ends.
  int level = ZIPCompression == 0 ? 1 : ZIPCompression == 2 ? 12 : 6;
  fState->c = libdeflate_alloc_compressor(level);
  fOk = fState->c != nullptr;
}

TVLDeflateEncoder::~TVLDeflateEncoder() = default;

bool TVLDeflateEncoder::Write(std::span<const uint8_t> Row, std::vector<uint8_t>&) {
  if (!fOk) return false;
  fState->strip.insert(fState->strip.end(), Row.begin(), Row.end());
  return true;
}

bool TVLDeflateEncoder::Finish(std::vector<uint8_t>& Out) {
  if (!fOk) return false;
  std::vector<uint8_t>& in = fState->strip;
  const size_t bound = libdeflate_zlib_compress_bound(fState->c, in.size());
  const size_t at = Out.size();
  Out.resize(at + bound);
  const size_t n = libdeflate_zlib_compress(fState->c, in.data(), in.size(), Out.data() + at, bound);
  Out.resize(at + n);
  in.clear();
  if (in.capacity() > (size_t{64} << 20)) in.shrink_to_fit();  // keep no giant page alive between strips
  return fOk = n > 0;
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
