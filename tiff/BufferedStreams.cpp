/*
 * Two stream wrappers cut down the calls to the stream beneath: one serves reads from a block
 * fetched ahead, the other gathers writes into blocks. The reader keeps its own logical position
 * and moves the input only when it needs data and at destruction, so seeking costs nothing. The
 * writer leaves the position to the output and therefore has to pass on its collected bytes before
 * that position or the size changes. Both hold references, so the wrapped stream must outlive
 * them.
 */
#include "tiff/BufferedStreams.h"

#include <cstring>

#include "imaging/Exception.h"

// ------------------------------------------------------------------ reader

TVLBufferedReadStream::TVLBufferedReadStream(TVLStream& Input, bool UseRelativePosition, int BufferSize)
    : fInput(Input), fBase(UseRelativePosition ? Input.Position() : 0) {
  // With a base of 100 and an input of 250 bytes the logical size is 150; a base beyond the end
  // gives 0.
  fSize = std::max<int64_t>(0, Input.Size() - fBase);
  fPosition = std::min(std::max<int64_t>(0, Input.Position() - fBase), fSize);
  if (BufferSize > 0) fBuffer.resize(static_cast<size_t>(BufferSize));
}

TVLBufferedReadStream::~TVLBufferedReadStream() { fInput.SetPosition(fBase + fPosition); }

bool TVLBufferedReadStream::Fill() {
  // The window is marked empty before any input call, so a failed seek or read can't leave old
  // bytes looking valid.
  fBufferStart = fPosition;
  fBufferLength = 0;
  if (!fInput.SetPosition(fBase + fPosition)) return false;
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(fBuffer.size()), fSize - fPosition));
  fBufferLength = fInput.Read(fBuffer.data(), want);
  return fBufferLength > 0;
}

size_t TVLBufferedReadStream::Read(void* buffer, size_t count) {
  if (count == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  const int64_t left = fSize - fPosition;
  // The count is capped before the cast, as a huge size_t would otherwise turn negative and pass
  // as small.
  if (static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)) > left) fOverPosition = true;
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::min<size_t>(count, INT64_MAX)), left));
  if (fBuffer.empty()) {
    if (!fInput.SetPosition(fBase + fPosition)) return 0;
    const size_t got = fInput.Read(out, want);
    fPosition += static_cast<int64_t>(got);
    return got;
  }
  size_t done = 0;
  while (done < want) {
    if (fPosition < fBufferStart || fPosition >= fBufferStart + static_cast<int64_t>(fBufferLength)) {
      // Large reads go straight through rather than through the buffer.
      if (want - done >= fBuffer.size()) {
        if (!fInput.SetPosition(fBase + fPosition)) break;
        const size_t got = fInput.Read(out + done, want - done);
        done += got;
        fPosition += static_cast<int64_t>(got);
        // Ends the loop even after a short read; the caller gets the bytes counted so far.
        break;
      }
      if (!Fill()) break;
    }
    const size_t offset = static_cast<size_t>(fPosition - fBufferStart);
    // With a 4096-byte window from 0 and position 4000, a read of 200 copies 96 bytes here,
    // refills, and copies the other 104.
    const size_t n = std::min(want - done, fBufferLength - offset);
    std::memcpy(out + done, fBuffer.data() + offset, n);
    done += n;
    fPosition += static_cast<int64_t>(n);
  }
  return done;
}

size_t TVLBufferedReadStream::Write(const void*, size_t) { throw EVLException("TVLBufferedReadStream cannot write!"); }

bool TVLBufferedReadStream::SetSize(int64_t) { throw EVLException("TVLBufferedReadStream cannot write!"); }

int64_t TVLBufferedReadStream::Seek(int64_t offset, TVLSeekOrigin origin) {
  int64_t from = origin == soBeginning ? 0 : origin == soCurrent ? fPosition : fSize;
  int64_t target = 0;
  // An overflowing sum is replaced by a value out of range on the same side, which the clamping
  // below then handles.
  if (__builtin_add_overflow(from, offset, &target)) target = offset < 0 ? -1 : INT64_MAX;
  if (target > fSize) {
    target = fSize;
    fOverPosition = true;
  } else if (target < 0) {
    target = 0;
  }
  fPosition = target;
  return fPosition;
}

// ------------------------------------------------------------------ writer

TVLBufferedWriteStream::TVLBufferedWriteStream(TVLStream& Output, int BufferSize)
    : fOutput(Output), fCapacity(BufferSize > 0 ? static_cast<size_t>(BufferSize) : 0) {
  fBuffer.reserve(fCapacity);
}

TVLBufferedWriteStream::~TVLBufferedWriteStream() { Flush(); }

bool TVLBufferedWriteStream::Flush() {
  if (fBuffer.empty()) return !fFailed;
  const size_t put = fOutput.Write(fBuffer.data(), fBuffer.size());
  if (put != fBuffer.size()) fFailed = true;
  // Cleared after a failure too, so bytes the output refused are dropped and never sent twice.
  fBuffer.clear();
  return !fFailed;
}

size_t TVLBufferedWriteStream::Read(void*, size_t) { throw EVLException("TVLBufferedWriteStream cannot read!"); }

size_t TVLBufferedWriteStream::Write(const void* buffer, size_t count) {
  if (fFailed || count == 0) return 0;
  // With capacity 10 and 8 bytes held, a write of 5 flushes the 8 and keeps the 5, while a write
  // of 12 flushes and goes straight out. Capacity 0 sends every write straight out.
  if (fBuffer.size() + count > fCapacity) {
    if (!Flush()) return 0;
    if (count >= fCapacity) {
      const size_t put = fOutput.Write(buffer, count);
      if (put != count) fFailed = true;
      return put;
    }
  }
  const auto* p = static_cast<const uint8_t*>(buffer);
  fBuffer.insert(fBuffer.end(), p, p + count);
  return count;
}

int64_t TVLBufferedWriteStream::Seek(int64_t offset, TVLSeekOrigin origin) {
  Flush();
  return fOutput.Seek(offset, origin);
}

bool TVLBufferedWriteStream::SetSize(int64_t size) {
  // Flushing first means a truncation also cuts the bytes that were still waiting.
  Flush();
  return fOutput.SetSize(size);
}
