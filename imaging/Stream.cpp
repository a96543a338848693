/*
 * Every stream here keeps its own fPosition, and the file-backed ones hand it to each positioned
 * read or write, so a transfer depends on that field alone. Seeks go through SeekTarget, which
 * only computes a target; the stream stores it when it isn't negative. Failures come back as short
 * counts, false or null, and allocation errors are caught on the way. File streams can also own a
 * background flusher: StartWriteback creates and wakes it, and Sync or the destructor joins it
 * before the descriptor is used for the last flush or closed.
 */
#include "imaging/Stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "imaging/GlobalSettings.h"
#include "platform/FileIO.h"

namespace {

// Resolves a seek request; -1 when the target is below 0 or not representable.
int64_t SeekTarget(int64_t offset, TVLSeekOrigin origin, int64_t position, int64_t size) {
  int64_t from = 0;
  switch (origin) {
    case soBeginning: from = 0; break;
    case soCurrent: from = position; break;
    case soEnd: from = size; break;
  }
  int64_t target = 0;
  // The overflow check comes first because an overflowed sum would be meaningless. With size 100,
  // soEnd and -30 give 70, while soEnd and -130 give -1.
  if (__builtin_add_overflow(from, offset, &target) || target < 0) return -1;
  return target;
}

constexpr size_t kCopyChunk = 1 << 16;

// Resizes or reserves the bytes with `op`; false for a size out of range or
// when memory is short.
template <class Op>
bool Reshaped(std::vector<uint8_t>& data, int64_t size, Op op) {
  // Checked up front because a vector reports a size above max_size() with length_error, which the
  // catch below would let through.
  if (size < 0 || static_cast<uint64_t>(size) > data.max_size()) return false;
  try {
    op(data, static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

int64_t TVLStream::CopyFrom(TVLStream& source, int64_t count) {
  // The buffer has between 1 byte and 64 KiB. A count of 150000 moves as 65536, 65536 and 18928
  // bytes; zero or a negative count skips the loop and returns 0.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(count, 1), kCopyChunk)));
  int64_t copied = 0;
  while (copied < count) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count - copied, static_cast<int64_t>(chunk.size())));
    size_t got = source.Read(chunk.data(), want);
    if (got == 0) break;
    size_t put = Write(chunk.data(), got);
    copied += static_cast<int64_t>(put);
    // Any short transfer ends the copy. After a short write the source has already moved past all
    // `got` bytes, though only the `put` bytes are counted.
    if (put != got || got != want) break;
  }
  return copied;
}

// ---------------------------------------------------------------- file stream

std::unique_ptr<TVLFileStream> TVLFileStream::Open(const std::string& fileName, TVLFileMode mode) {
  // Close-on-exec keeps the descriptor from being inherited by programs this process starts. The
  // 0644 below matters only when O_CREAT makes a new file, and the umask still applies to it.
  int flags = O_CLOEXEC;
  switch (mode) {
    case vlfmRead: flags |= O_RDONLY; break;
    case vlfmCreate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case vlfmReadWrite: flags |= O_RDWR; break;
  }
  int fd = ::open(fileName.c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Directories and devices open fine but are not byte streams of a known size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, so std::make_unique can't be used. From here the stream owns fd
  // and closes it.
  return std::unique_ptr<TVLFileStream>(new TVLFileStream(fd, fileName));
}

// A negative descriptor gives null, so the result of a failed open can be passed straight in. The
// file type isn't checked here, unlike in Open.
std::unique_ptr<TVLFileStream> TVLFileStream::Adopt(int fd, std::string fileName) {
  return fd < 0 ? nullptr : std::unique_ptr<TVLFileStream>(new TVLFileStream(fd, std::move(fileName)));
}

TVLFileStream::TVLFileStream(int fd, std::string fileName) : fFd(fd), fFileName(std::move(fileName)) {}

TVLFileStream::~TVLFileStream() {
  fWriteback.reset();  // the thread is done with the descriptor before it closes
  ::close(fFd);
}

size_t TVLFileStream::Read(void* buffer, size_t count) {
  const size_t done = VLReadAt(fFd, buffer, count, static_cast<uint64_t>(fPosition), fErrorCode);
  fPosition += static_cast<int64_t>(done);
  return done;
}

size_t TVLFileStream::Write(const void* buffer, size_t count) {
  const size_t done = VLWriteAt(fFd, buffer, count, static_cast<uint64_t>(fPosition), fErrorCode);
  fPosition += static_cast<int64_t>(done);
  return done;
}

int64_t TVLFileStream::Seek(int64_t offset, TVLSeekOrigin origin) {
  // Size() costs a system call, so it is asked for only when the target is counted from the end;
  // SeekTarget ignores the 0 otherwise.
  int64_t target = SeekTarget(offset, origin, fPosition, origin == soEnd ? Size() : 0);
  if (target >= 0) fPosition = target;
  return target;
}

int64_t TVLFileStream::Size() const {
  struct stat st {};
  if (::fstat(fFd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

bool TVLFileStream::SetSize(int64_t size) {
  if (size < 0) return false;
  if (::ftruncate(fFd, static_cast<off_t>(size)) == 0) return true;
  fErrorCode = errno;
  return false;
}

// -------------------------------------------------------------- memory stream

size_t TVLMemoryStream::Read(void* buffer, size_t count) {
  int64_t size = Size();
  if (fPosition >= size || count == 0) return 0;
  // The inner min keeps a huge count from turning negative in the cast. With 100 bytes, position
  // 90 and count 50, n is 10.
  size_t n = static_cast<size_t>(std::min<int64_t>(size - fPosition, static_cast<int64_t>(std::min<size_t>(count, INT64_MAX))));
  std::memcpy(buffer, Memory() + fPosition, n);
  fPosition += static_cast<int64_t>(n);
  return n;
}

size_t TVLMemoryStream::Write(const void* buffer, size_t count) {
  if (fExternal || count == 0) return 0;
  uint64_t end = static_cast<uint64_t>(fPosition) + count;
  // The first test catches wrap-around of the unsigned sum. The second keeps the new end within
  // what both the vector and the signed position can hold.
  if (end < count || end > static_cast<uint64_t>(std::min<size_t>(fData.max_size(), INT64_MAX))) return 0;
  try {
    // Overwriting inside the buffer leaves its size alone. Beyond the end, resize also zero-fills
    // the gap: with 10 bytes held, 5 written at position 20 make 25, and bytes 10 to 19 are zero.
    if (end > fData.size()) {
      // Grow geometrically so that a long run of small writes stays linear.
      if (end > fData.capacity()) fData.reserve(std::max<size_t>(static_cast<size_t>(end), fData.capacity() * 2));
      fData.resize(static_cast<size_t>(end));
    }
  } catch (const std::bad_alloc&) {
    // The vector keeps its old contents when growing fails, and the position has not moved yet.
    return 0;
  }
  std::memcpy(fData.data() + fPosition, buffer, count);
  fPosition = static_cast<int64_t>(end);
  return count;
}

int64_t TVLMemoryStream::Seek(int64_t offset, TVLSeekOrigin origin) {
  int64_t target = SeekTarget(offset, origin, fPosition, Size());
  if (target >= 0) fPosition = target;
  return target;
}

std::span<const uint8_t> TVLMemoryStream::View(int64_t Position, size_t Count) {
  const int64_t size = Size();
  // Comparing Count with the bytes left avoids adding it to Position, which could overflow. The
  // order matters: once Position is known to be within 0..size, the subtraction can't be negative.
  if (Position < 0 || Count == 0 || Position > size || Count > static_cast<uint64_t>(size - Position)) return {};
  return {Memory() + Position, Count};
}

bool TVLMemoryStream::SetSize(int64_t size) {
  return !fExternal && Reshaped(fData, size, [](std::vector<uint8_t>& d, size_t n) { d.resize(n); });
}

bool TVLMemoryStream::SetCapacity(int64_t capacity) {
  // reserve leaves Size() unchanged and doesn't shrink the buffer when capacity is below what it
  // already has.
  return !fExternal && Reshaped(fData, capacity, [](std::vector<uint8_t>& d, size_t n) { d.reserve(n); });
}

const uint8_t* TVLMemoryStream::Memory() const {
  if (fExternal) return fExternal;
  return fData.empty() ? nullptr : fData.data();
}

void TVLMemoryStream::Clear() {
  // A read-only view stays attached to its bytes and is only rewound. An owned buffer is emptied,
  // and shrink_to_fit asks for its memory back, which clear() alone would keep.
  if (!fExternal) {
    fData.clear();
    fData.shrink_to_fit();
  }
  fPosition = 0;
}

// Flushes the file to the disk once per request, in the background. A flush
// of the data written so far (fdatasync) is what makes the final fsync short:
// starting writeback alone (sync_file_range) leaves the device's own cache
// to be flushed at the end, which is where a virtual disk spends its time.
class TVLFileStream::TWriteback {
 public:
  explicit TWriteback(int fd) : fFd(fd), fThread([this] { Run(); }) {}
  ~TWriteback() { Finish(); }
  void Request() {
    {
      std::lock_guard lock(fMutex);
      // One flag stands for any number of requests, so several made during a flush lead to a
      // single further flush.
      fRequested = true;
    }
    fWake.notify_one();
  }
  // Stops the thread after the flush under way; the first error any flush met.
  int Finish() {
    {
      std::lock_guard lock(fMutex);
      fStop = true;
    }
    fWake.notify_one();
    // Finish may run twice, from Sync and then from the destructor; the second time the thread is
    // no longer joinable. The join also makes it fine to read fError without the lock.
    if (fThread.joinable()) fThread.join();
    return fError;
  }

 private:
  void Run() {
    std::unique_lock lock(fMutex);
    for (;;) {
      fWake.wait(lock, [this] { return fRequested || fStop; });
      // Stop is tested before the request, so a request still pending is dropped. Sync covers that
      // data with its own fsync.
      if (fStop) return;
      fRequested = false;
      // The lock is released during the slow flush so that Request doesn't make the writing thread
      // wait for the disk.
      lock.unlock();
      const int error = ::fdatasync(fFd) == 0 ? 0 : errno;
      lock.lock();
      if (fError == 0) fError = error;
    }
  }
  const int fFd;
  std::mutex fMutex;
  std::condition_variable fWake;
  bool fRequested = false, fStop = false;
  int fError = 0;
  std::thread fThread;  // last: starts once the rest is ready
};

void TVLFileStream::StartWriteback() {
  constexpr int64_t kStep = int64_t{4} << 20;
  const int64_t size = Size();
  // Growth is measured by file size, so overwriting existing bytes doesn't count. After a flush at
  // 10 MiB, 13 MiB returns here and 14 MiB goes on. A file that has shrunk below the mark also
  // goes on, which lowers the mark.
  if (size < fWritebackFrom + kStep && size >= fWritebackFrom) return;
  fWritebackFrom = size;
  if (!fWriteback) {
    try {
      fWriteback = std::make_unique<TWriteback>(fFd);
    } catch (const std::system_error&) {
      // No thread to be had: the disk only starts on it, and Sync does the rest.
      ::sync_file_range(fFd, 0, 0, SYNC_FILE_RANGE_WRITE);
      return;
    }
  }
  fWriteback->Request();
}

bool TVLFileStream::Sync() {
  // The flusher is joined first so its error can be collected, and fsync runs even if there was
  // one. The earlier error wins. Dropping the object lets a later StartWriteback start a new
  // thread.
  int error = fWriteback ? fWriteback->Finish() : 0;
  fWriteback.reset();
  if (::fsync(fFd) != 0 && error == 0) error = errno;
  if (error == 0) return true;
  fErrorCode = error;
  return false;
}

// ---------------------------------------------------------- temp file stream

std::unique_ptr<TVLTempFileStream> TVLTempFileStream::Create(const std::string& descriptor, const std::string& directory) {
  auto file = TVLTempFile::Create(directory.empty() ? VLGlobalSettings().TempDirectory() : directory, descriptor);
  if (!file) return nullptr;
  return std::unique_ptr<TVLTempFileStream>(new TVLTempFileStream(std::move(file)));
}

size_t TVLTempFileStream::Read(void* buffer, size_t count) {
  int64_t size = Size();
  if (fPosition >= size || count == 0) return 0;
  size_t n = static_cast<size_t>(std::min<int64_t>(size - fPosition, static_cast<int64_t>(std::min<size_t>(count, INT64_MAX))));
  // A failed read counts as nothing transferred: the position stays, even if part of the buffer
  // was filled.
  if (!fFile->ReadAt(static_cast<uint64_t>(fPosition), buffer, n)) return 0;
  fPosition += static_cast<int64_t>(n);
  return n;
}

size_t TVLTempFileStream::Write(const void* buffer, size_t count) {
  // The subtraction can't overflow because the position is never negative, and it keeps the new
  // position representable.
  if (count == 0 || count > static_cast<uint64_t>(INT64_MAX - fPosition)) return 0;
  if (!fFile->WriteAt(static_cast<uint64_t>(fPosition), buffer, count)) return 0;
  fPosition += static_cast<int64_t>(count);
  return count;
}

int64_t TVLTempFileStream::Seek(int64_t offset, TVLSeekOrigin origin) {
  int64_t target = SeekTarget(offset, origin, fPosition, origin == soEnd ? Size() : 0);
  if (target >= 0) fPosition = target;
  return target;
}
