// Delete-on-close temporary files: created exclusively with mode 0600 and
// unlinked at once, so the file vanishes with its descriptor, also on a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class TVLTempFile {
 public:
  // Creates "<dir>/<descriptor>-XXXXXXXX.tmp" (eight upper-case hex digits of a
  // random number below 2^31-1; redrawn while the name exists). An empty
  // descriptor means "~vltemp". Returns null when the file cannot be created.
  static std::unique_ptr<TVLTempFile> Create(const std::string& directory, const std::string& descriptor);

  ~TVLTempFile();
  TVLTempFile(const TVLTempFile&) = delete;
  TVLTempFile& operator=(const TVLTempFile&) = delete;

  // Name it was created under; the name no longer exists once created.
  const std::string& Name() const { return fName; }
  int Descriptor() const { return fFd; }

  bool SetSize(uint64_t size);
  uint64_t Size() const;
  // Full reads and writes at an absolute position; false on any short transfer.
  bool ReadAt(uint64_t pos, void* buffer, size_t count) const;
  bool WriteAt(uint64_t pos, const void* buffer, size_t count);
  // The errno of the last transfer or resize that failed; 0 when none did.
  int ErrorCode() const { return fErrorCode; }

 private:
  TVLTempFile(int fd, std::string name) : fFd(fd), fName(std::move(name)) {}
  int fFd;
  std::string fName;
  mutable int fErrorCode = 0;
};

// Test hook: when set, Create fails as if the directory were not writable.
void VLTempFileFailForTesting(bool fail);
