// TVLStream: the byte stream every reader and writer of the library programs
// against, with 64-bit positions, and its three concrete forms:
//   TVLFileStream      a file on disk (one descriptor, closed with the object);
//   TVLMemoryStream    a growable buffer, or a read-only view of memory owned elsewhere;
//   TVLTempFileStream  a delete-on-close temporary file.
//
// Semantics shared by all streams:
// - Read and Write transfer up to `count` bytes at Position() and advance it by
//   what they transferred; they return that number. A short count is how a
//   stream reports the end of data or a failed write; nothing throws.
// - Seek may move past the end (a later Write fills the gap with zeros); a
//   target below 0 is refused: Seek returns -1 and the position stays.
// - SetSize truncates or extends (with zeros); the position is not moved.
// - ReadBuffer/WriteBuffer are the all-or-nothing forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/TempFile.h"

enum class TVLSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };
using enum TVLSeekOrigin;

class TVLStream {
 public:
  virtual ~TVLStream() = default;
  TVLStream() = default;
  TVLStream(const TVLStream&) = delete;
  TVLStream& operator=(const TVLStream&) = delete;

  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Returns the new position, or -1 (position unchanged) for a target below 0.
  virtual int64_t Seek(int64_t offset, TVLSeekOrigin origin) = 0;
  virtual int64_t Position() const = 0;
  virtual int64_t Size() const = 0;
  virtual bool SetSize(int64_t size) = 0;
  // The system's reason (an errno value) for the last read, write or resize
  // that failed, so that a message can say why; 0 when none is known.
  virtual int ErrorCode() const { return 0; }
  // The Count bytes at Position in place, when the stream holds them in
  // memory, so that a reader can skip copying them out; empty when it cannot
  // give all of them that way (the caller then reads). The position does not
  // move. The span is valid until the stream is written, resized or destroyed.
  virtual std::span<const uint8_t> View(int64_t Position, size_t Count) {
    (void)Position, (void)Count;
    return {};
  }

  bool SetPosition(int64_t position) { return Seek(position, soBeginning) >= 0; }
  bool ReadBuffer(void* buffer, size_t count) { return Read(buffer, count) == count; }
  bool WriteBuffer(const void* buffer, size_t count) { return Write(buffer, count) == count; }
  // Copies `count` bytes from the current position of `source`; returns the bytes copied.
  int64_t CopyFrom(TVLStream& source, int64_t count);
};

enum class TVLFileMode : uint8_t {
  vlfmRead,       // existing file, read only
  vlfmCreate,     // created or truncated, read and write
  vlfmReadWrite,  // existing file, read and write
};
using enum TVLFileMode;

class TVLFileStream final : public TVLStream {
 public:
  // Null when the file cannot be opened in that mode.
  static std::unique_ptr<TVLFileStream> Open(const std::string& fileName, TVLFileMode mode);
  // Takes over an open read-write descriptor of a regular file.
  static std::unique_ptr<TVLFileStream> Adopt(int fd, std::string fileName);
  ~TVLFileStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override;
  int64_t Position() const override { return fPosition; }
  int64_t Size() const override;
  bool SetSize(int64_t size) override;
  int ErrorCode() const override { return fErrorCode; }

  const std::string& FileName() const { return fFileName; }
  int Handle() const { return fFd; }
  // Starts putting what was written so far on the disk, without waiting, so
  // that a later Sync has little left to do: a thread of the stream's own
  // flushes the file while the caller goes on making the next page. Less
  // than a few MiB since the last flush waits for the next call (small pages
  // would cost a device flush each).
  void StartWriteback();
  // Waits until everything written is on the disk (fsync). False, with the
  // reason in ErrorCode(), when the disk refused any of it, here or in a
  // flush StartWriteback began: the kernel reports such a failure only once.
  bool Sync();

 private:
  class TWriteback;
  TVLFileStream(int fd, std::string fileName);
  int fFd;
  std::unique_ptr<TWriteback> fWriteback;  // made at the first StartWriteback
  int64_t fWritebackFrom = 0;              // the file's size at the last flush started
  std::string fFileName;
  int64_t fPosition = 0;
  int fErrorCode = 0;
};

class TVLMemoryStream final : public TVLStream {
 public:
  TVLMemoryStream() = default;
  // A read-only view of `size` bytes that stay owned by the caller and must
  // outlive the stream; writes and SetSize fail on it.
  TVLMemoryStream(const void* external, size_t size) : fExternal(static_cast<const uint8_t*>(external)), fExternalSize(size) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override;
  int64_t Position() const override { return fPosition; }
  int64_t Size() const override { return static_cast<int64_t>(fExternal ? fExternalSize : fData.size()); }
  bool SetSize(int64_t size) override;
  std::span<const uint8_t> View(int64_t Position, size_t Count) override;

  // Reserves room for `capacity` bytes so that writes up to it do not reallocate.
  bool SetCapacity(int64_t capacity);
  bool IsReadOnly() const { return fExternal != nullptr; }
  // The bytes, Size() of them; null for an empty stream.
  const uint8_t* Memory() const;
  uint8_t* MutableMemory() { return fExternal ? nullptr : fData.data(); }
  void Clear();

 private:
  std::vector<uint8_t> fData;
  const uint8_t* fExternal = nullptr;
  size_t fExternalSize = 0;
  int64_t fPosition = 0;
};

class TVLTempFileStream final : public TVLStream {
 public:
  // A new temporary file "<directory>/<descriptor>-XXXXXXXX.tmp", gone when the
  // stream is destroyed. An empty directory means the global temporary
  // directory. Null when it cannot be created.
  static std::unique_ptr<TVLTempFileStream> Create(const std::string& descriptor, const std::string& directory = {});

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override;
  int64_t Position() const override { return fPosition; }
  int64_t Size() const override { return static_cast<int64_t>(fFile->Size()); }
  bool SetSize(int64_t size) override { return size >= 0 && fFile->SetSize(static_cast<uint64_t>(size)); }
  int ErrorCode() const override { return fFile->ErrorCode(); }

  const std::string& FileName() const { return fFile->Name(); }

 private:
  explicit TVLTempFileStream(std::unique_ptr<TVLTempFile> file) : fFile(std::move(file)) {}
  std::unique_ptr<TVLTempFile> fFile;
  int64_t fPosition = 0;
};
