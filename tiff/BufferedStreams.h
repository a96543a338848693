// Buffered wrappers that keep small reads and writes of the TIFF code away
// from the underlying stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "imaging/Stream.h"

// Read-ahead over Input. With UseRelativePosition the wrapper's position 0 is
// Input's position at creation. Reads past the end return what is left and
// seeks outside [0, Size] clamp; both set OverPosition. BufferSize 0 passes
// every read through. Writing throws EVLException. On destruction Input is
// left at the wrapper's logical position. Input's size is taken at creation.
class TVLBufferedReadStream final : public TVLStream {
 public:
  TVLBufferedReadStream(TVLStream& Input, bool UseRelativePosition, int BufferSize);
  ~TVLBufferedReadStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override;
  int64_t Position() const override { return fPosition; }
  int64_t Size() const override { return fSize; }
  bool SetSize(int64_t size) override;

  bool OverPosition() const { return fOverPosition; }

 private:
  bool Fill();
  TVLStream& fInput;
  int64_t fBase = 0;
  int64_t fSize = 0;
  int64_t fPosition = 0;
  std::vector<uint8_t> fBuffer;
  int64_t fBufferStart = 0;  // logical position of fBuffer[0]
  size_t fBufferLength = 0;  // valid bytes in fBuffer
  bool fOverPosition = false;
};

// Collects writes and passes them to Output when the buffer is full, before
// any seek, on Flush and on destruction. Reading throws EVLException.
class TVLBufferedWriteStream final : public TVLStream {
 public:
  TVLBufferedWriteStream(TVLStream& Output, int BufferSize);
  ~TVLBufferedWriteStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override;
  int64_t Position() const override { return fOutput.Position() + static_cast<int64_t>(fBuffer.size()); }
  int64_t Size() const override { return std::max(fOutput.Size(), Position()); }
  bool SetSize(int64_t size) override;

  // Passes the collected bytes on; false when Output took fewer. A failure is
  // sticky: later writes return 0. One at destruction goes unreported, so
  // callers that must know flush first.
  bool Flush();

 private:
  TVLStream& fOutput;
  size_t fCapacity;
  std::vector<uint8_t> fBuffer;
  bool fFailed = false;
};
