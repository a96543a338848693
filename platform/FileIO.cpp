/*
 * Moves a block of bytes to or from a given file position, with one loop shared by pread and
 * pwrite.
 */
#include "platform/FileIO.h"

#include <unistd.h>

#include <cerrno>

namespace {

template <class Io, class Byte>
size_t Whole(Io io, int fd, Byte* p, size_t count, uint64_t pos, int& error) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = io(fd, p + done, count - done, static_cast<off_t>(pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    // A return of 0 stops the loop with error untouched, so the short count is the caller's only
    // sign of it.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

size_t VLReadAt(int fd, void* buffer, size_t count, uint64_t pos, int& error) {
  return Whole(::pread, fd, static_cast<char*>(buffer), count, pos, error);
}

size_t VLWriteAt(int fd, const void* buffer, size_t count, uint64_t pos, int& error) {
  return Whole(::pwrite, fd, static_cast<const char*>(buffer), count, pos, error);
}
