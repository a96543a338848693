// TVLFileMapping: a read-only mapping of a range of a regular file, unmapped
// with the object. Readers take spans of it instead of copying the bytes
// through read calls. The mapping keeps the range the file had when it was
// made; callers check the file's current size before they touch bytes,
// since touching a page past the end of a file that shrank faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

class TVLFileMapping {
 public:
  // Length bytes from Offset, which Map moves down to a page boundary
  // (Bytes() then starts there). Null when the range cannot be mapped.
  static std::unique_ptr<TVLFileMapping> Map(int fd, uint64_t Offset, uint64_t Length);
  ~TVLFileMapping();
  TVLFileMapping(const TVLFileMapping&) = delete;
  TVLFileMapping& operator=(const TVLFileMapping&) = delete;

  // The file position of Bytes()[0].
  uint64_t Start() const { return fStart; }
  std::span<const uint8_t> Bytes() const { return {fData, fLength}; }

 private:
  TVLFileMapping(uint64_t start, const uint8_t* data, size_t length) : fStart(start), fData(data), fLength(length) {}
  uint64_t fStart;
  const uint8_t* fData;
  size_t fLength;
};
