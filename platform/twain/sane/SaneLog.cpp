/*
 * Remembers the latest line in memory and, if the environment names a file, appends it there with
 * a local time stamp. One mutex covers both, so threads cannot mix their lines, and the file is
 * opened and closed for each line.
 */
#include "platform/twain/sane/SaneLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {
std::mutex gLogLock;
std::string gLast;
}  // namespace

void VLSaneLog(std::string_view line) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLast.assign(line);
  const char* path = std::getenv("PLENTISCAN_SANE_LOG");
  if (path == nullptr || *path == 0) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Checked on the open descriptor, so the file tested is the one written.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (::localtime_r(&now, &tm)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = std::string(stamp) + " : SANE : ";
    text.append(line);
    text += "\r\n";
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
  }
  ::close(fd);
}

std::string VLSaneLastLogLine() {
  std::lock_guard<std::mutex> g(gLogLock);
  return gLast;
}
