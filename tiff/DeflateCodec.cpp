#include "tiff/DeflateCodec.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

struct TVLDeflateEncoder::TState {
  z_stream z{};
  std::vector<uint8_t> buf = std::vector<uint8_t>(65536);
};

TVLDeflateEncoder::TVLDeflateEncoder(int ZIPCompression) : fState(std::make_unique<TState>()) {
  switch (ZIPCompression) {
    case 0: fLevel = Z_BEST_SPEED; break;
    case 2: fLevel = Z_BEST_COMPRESSION; break;
    default: fLevel = Z_DEFAULT_COMPRESSION; break;
  }
}

TVLDeflateEncoder::~TVLDeflateEncoder() {
  if (fOpen) deflateEnd(&fState->z);
}

bool TVLDeflateEncoder::Pump(int flush, std::vector<uint8_t>& Out) {
  z_stream& z = fState->z;
  uint8_t* buf = fState->buf.data();
  for (;;) {
    z.next_out = buf;
    z.avail_out = static_cast<uInt>(fState->buf.size());
    int rc = deflate(&z, flush);
    Out.insert(Out.end(), buf, buf + (fState->buf.size() - z.avail_out));
    if (rc == Z_STREAM_END) return true;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
    // Without flushing, done once zlib took all input and had room to spare.
    if (flush == Z_NO_FLUSH && z.avail_in == 0 && z.avail_out != 0) return true;
  }
}

bool TVLDeflateEncoder::Write(std::span<const uint8_t> Row, std::vector<uint8_t>& Out) {
  if (!fOk) return false;
  z_stream& z = fState->z;
  if (!fOpen) {
    z = z_stream{};
    if (deflateInit2(&z, fLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fOk = false;
    fOpen = true;
  }
  const uint8_t* p = Row.data();
  size_t left = Row.size();
  while (left > 0 && fOk) {
    uInt chunk = static_cast<uInt>(std::min<size_t>(left, std::numeric_limits<uInt>::max() / 2));
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = chunk;
    fOk = Pump(Z_NO_FLUSH, Out);
    p += chunk;
    left -= chunk;
  }
  return fOk;
}

bool TVLDeflateEncoder::Finish(std::vector<uint8_t>& Out) {
  if (!fOk) return false;
  if (!fOpen && !Write({}, Out)) return false;  // an empty strip is still one valid stream
  z_stream& z = fState->z;
  z.next_in = nullptr;
  z.avail_in = 0;
  fOk = Pump(Z_FINISH, Out);
  deflateEnd(&z);
  fOpen = false;
  return fOk;
}

TVLInflateResult VLInflateStrip(std::span<const uint8_t> In, std::span<uint8_t> Out) {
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
