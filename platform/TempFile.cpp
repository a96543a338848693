/*
 * Provides scratch files that exist only through their descriptor. Create unlinks the name right
 * after opening, so the system frees the space when the descriptor closes, even if the program
 * crashes.
 */
#include "platform/TempFile.h"

#include "platform/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace {
std::atomic<bool> gFailForTesting{false};
}

void VLTempFileFailForTesting(bool fail) { gFailForTesting = fail; }

std::unique_ptr<TVLTempFile> TVLTempFile::Create(const std::string& directory, const std::string& descriptor) {
  if (gFailForTesting) return nullptr;
  const std::string prefix = descriptor.empty() ? std::string("~vltemp") : descriptor;
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<uint32_t> dist(0, 0x7FFFFFFE);
  // Only a name already taken leads to another draw; other errors, such as a missing directory,
  // end the search at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", dist(gen));
    std::string name = directory;
    // An empty directory leaves the name relative to the working directory; a draw of 42 then
    // gives "~vltemp-0000002A.tmp".
    if (!name.empty() && name.back() != '/') name += '/';
    name += prefix + "-" + hex + ".tmp";
    // O_EXCL both refuses an existing name (we draw again) and any symlink planted there.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    ::unlink(name.c_str());
    return std::unique_ptr<TVLTempFile>(new TVLTempFile(fd, std::move(name)));
  }
  return nullptr;
}

TVLTempFile::~TVLTempFile() {
  if (fFd >= 0) ::close(fFd);
}

bool TVLTempFile::SetSize(uint64_t size) {
  // off_t is signed, so a larger size would not survive the cast. fErrorCode is not set for this
  // refusal.
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (::ftruncate(fFd, static_cast<off_t>(size)) == 0) return true;
  fErrorCode = errno;
  return false;
}

uint64_t TVLTempFile::Size() const {
  struct stat st {};
  if (::fstat(fFd, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Reaching the end of the file early also gives false, with fErrorCode left as it was.
bool TVLTempFile::ReadAt(uint64_t pos, void* buffer, size_t count) const {
  return VLReadAt(fFd, buffer, count, pos, fErrorCode) == count;
}

bool TVLTempFile::WriteAt(uint64_t pos, const void* buffer, size_t count) {
  return VLWriteAt(fFd, buffer, count, pos, fErrorCode) == count;
}
