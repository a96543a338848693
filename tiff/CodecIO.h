// What the strip codecs share: where encoders put their bytes, what a row
// decode reports, and the byte bit-reversal used for FillOrder 2.
//
// The codecs know nothing of files or directories: encoders push bytes into a
// TVLCodecSink that the writer provides, decoders read one strip that the
// reader has already loaded into memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Receives the bytes an encoder produces. The writer wraps its output stream
// in one; tests and benchmarks use TVLMemorySink.
class TVLCodecSink {
 public:
  virtual ~TVLCodecSink() = default;
  // Stores all n bytes; false on a short write.
  virtual bool Write(const uint8_t* data, size_t n) = 0;
};

// What an encoder keeps from strip to strip and page to page of one save
// (a compressor, page-sized buffers), so that a long save does not allocate
// and fault in fresh memory for every page. The writer owns the slot; an
// encoder with something to keep puts its own kind there.
class TVLEncoderScratch {
 public:
  virtual ~TVLEncoderScratch() = default;
};

// Appends everything to a byte vector.
class TVLMemorySink final : public TVLCodecSink {
 public:
  bool Write(const uint8_t* data, size_t n) override {
    fBytes.insert(fBytes.end(), data, data + n);
    return true;
  }
  std::vector<uint8_t>& Bytes() { return fBytes; }
  const std::vector<uint8_t>& Bytes() const { return fBytes; }

 private:
  std::vector<uint8_t> fBytes;
};

// Outcome of one row request to a decoder.
enum class TVLRowResult : uint8_t {
  vlrOk,       // the row was decoded completely
  vlrDamaged,  // data missing or invalid; the row was filled by the codec's rule and is usable
  vlrFailed,   // the strip is corrupt beyond that codec's tolerance: the caller sets Aborting
};
using enum TVLRowResult;

// Byte with its bit order reversed (FillOrder 2 stores the first bit in the
// least significant position).
inline constexpr std::array<uint8_t, 256> kVLBitReverse = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[i] = static_cast<uint8_t>(r);
  }
  return t;
}();

// A copy of data with every byte bit-reversed.
inline std::vector<uint8_t> VLBitReversedCopy(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) out[i] = kVLBitReverse[data[i]];
  return out;
}

// Encoder output buffer: a fixed block that the encoder fills through a raw
// cursor and drains into the sink when the cursor passes Limit() (there is
// kSlack room beyond it, so one code may always be written before checking).
// For FillOrder 2 bytes are bit-reversed on the way out. A short write sets
// the caller's Aborting flag and makes every later drain fail.
class TVLCodecOutput {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kSlack = 256;

  TVLCodecOutput(TVLCodecSink& sink, int fillOrder, bool* aborting)
      : fSink(sink), fBuf(kBlock + kSlack), fReverse(fillOrder == 2), fAborting(aborting) {}

  uint8_t* Begin() { return fBuf.data(); }
  const uint8_t* Limit() const { return fBuf.data() + kBlock; }
  // Hands [Begin(), cursor) to the sink; returns Begin() for the next bytes.
  uint8_t* Drain(uint8_t* cursor) {
    size_t n = static_cast<size_t>(cursor - fBuf.data());
    if (n == 0 || fFailed) return fBuf.data();
    if (fReverse)
      for (size_t i = 0; i < n; ++i) fBuf[i] = kVLBitReverse[fBuf[i]];
    if (!fSink.Write(fBuf.data(), n)) {
      fFailed = true;
      if (fAborting) *fAborting = true;
    }
    return fBuf.data();
  }
  bool Failed() const { return fFailed; }

 private:
  TVLCodecSink& fSink;
  std::vector<uint8_t> fBuf;
  bool fReverse;
  bool* fAborting;
  bool fFailed = false;
};
