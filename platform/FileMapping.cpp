#include "platform/FileMapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <limits>

std::unique_ptr<TVLFileMapping> TVLFileMapping::Map(int fd, uint64_t Offset, uint64_t Length) {
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const uint64_t page = pageSize > 0 ? static_cast<uint64_t>(pageSize) : 4096;
  const uint64_t start = Offset / page * page;
  const uint64_t length = Length + (Offset - start);
  if (fd < 0 || Length == 0 || length < Length || length > std::numeric_limits<size_t>::max() ||
      start > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return nullptr;
  // Populated at once: the range is read through, and one call costs less
  // than a fault for every few pages.
  void* p = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(start));
  if (p == MAP_FAILED) return nullptr;
  return std::unique_ptr<TVLFileMapping>(
      new TVLFileMapping(start, static_cast<const uint8_t*>(p), static_cast<size_t>(length)));
}

TVLFileMapping::~TVLFileMapping() { ::munmap(const_cast<uint8_t*>(fData), fLength); }
