// Deflate strips (TIFF compressions 8 and 32946): one zlib stream per strip.
// Strips are whole buffers, so both directions run on libdeflate; zlib only
// steps in to salvage what it can from a stream libdeflate refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

// Compresses the rows of one strip into a zlib stream (zlib format, window
// bits 15). Rows are gathered until Finish, which appends the compressed
// strip to the caller's buffer.
class TVLDeflateEncoder {
 public:
  // Effort as the page record stores it: 0 fastest, 1 default, 2 maximum.
  explicit TVLDeflateEncoder(int ZIPCompression);
  ~TVLDeflateEncoder();
  TVLDeflateEncoder(const TVLDeflateEncoder&) = delete;
  TVLDeflateEncoder& operator=(const TVLDeflateEncoder&) = delete;

  bool Ok() const { return fOk; }
  // Takes one row; Out stays untouched until Finish.
  bool Write(std::span<const uint8_t> Row, std::vector<uint8_t>& Out);
  // Closes the stream; the encoder then starts a fresh stream on the next Write.
  bool Finish(std::vector<uint8_t>& Out);

 private:
  struct TState;
  std::unique_ptr<TState> fState;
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
