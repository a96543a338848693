#include "io/ReplacementFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include "platform/StopSignals.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowFileError(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string FolderOf(const std::string& file) {
  const fs::path p(file);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(6, 'X');
  for (char& c : s) c = kChars[rd() % (sizeof kChars - 1)];
  return s;
}

// The hidden name a save of `target` may show under for a moment.
std::string HiddenPrefix(const std::string& target) {
  return "." + fs::path(target).filename().string() + ".vlsave-";
}

// A save killed between naming its file and renaming it over the target
// (no signal can be held off there) leaves the complete new file under its
// hidden name. Every live save holds a lock on its file, so a hidden file of
// ours that nobody holds is such a leftover and goes.
void RemoveLeftovers(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(e.path().c_str());
    ::close(fd);
  }
}

}  // namespace

std::string TVLReplacementFile::FollowLinks(const std::string& name) {
  fs::path p(name);
  // As many hops as the system itself follows before it calls it a loop.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) ThrowFileError(ec.value(), "Cannot follow the link \"" + name + "\"");
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  ThrowFileError(ELOOP, "Cannot follow the link \"" + name + "\"");
}

TVLReplacementFile::TVLReplacementFile(const std::string& target, bool AllowUnnamed) {
  fTarget = FollowLinks(target);
  const std::string dir = FolderOf(fTarget);
  int fd = -1;
  if (AllowUnnamed) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only a file system (or kernel) without unnamed files takes the named way.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      ThrowFileError(errno, "Cannot create \"" + target + "\"");
    // The file is named at commit through /proc; without it the named way is taken now.
    struct stat st {};
    if (fd >= 0 && ::stat(("/proc/self/fd/" + std::to_string(fd)).c_str(), &st) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    std::string templ = (fs::path(dir) / (HiddenPrefix(fTarget) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) ThrowFileError(errno, "Cannot create \"" + target + "\"");
    fTemp = buf.data();
  }
  ::flock(fd, LOCK_EX);  // a fresh file: never waits; marks the save as alive
  RemoveLeftovers(dir, HiddenPrefix(fTarget));
  fStream = TVLFileStream::Adopt(fd, fTemp.empty() ? fTarget : fTemp);
}

TVLReplacementFile::~TVLReplacementFile() {
  fStream.reset();
  if (!fCommitted && !fTemp.empty()) ::unlink(fTemp.c_str());
}

bool TVLReplacementFile::LinkIn(std::string& error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fStream->Handle());
  auto link = [&](const std::string& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  };
  TVLStopSignalsHeld held;  // a requested stop cannot leave the file under a second name
  if (link(fTarget)) return true;  // there was no old file: done in one step
  if (errno != EEXIST) {
    error = "Cannot create \"" + fTarget + "\": " + std::strerror(errno);
    return false;
  }
  // A name of its own first, then renamed over the old file in one step.
  const std::string base = (fs::path(FolderOf(fTarget)) / HiddenPrefix(fTarget)).string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = base + RandomSuffix();
    if (!link(name)) {
      if (errno == EEXIST) continue;
      break;
    }
    if (::rename(name.c_str(), fTarget.c_str()) == 0) return true;
    const int err = errno;
    ::unlink(name.c_str());
    error = "Cannot replace \"" + fTarget + "\": " + std::strerror(err);
    return false;
  }
  error = "Cannot replace \"" + fTarget + "\": " + std::strerror(errno);
  return false;
}

bool TVLReplacementFile::Commit(std::string& error, bool Sync) {
  const int fd = fStream->Handle();
  if (Sync && !fStream->Sync()) {
    error = "Cannot write \"" + fTarget + "\": " + std::strerror(fStream->ErrorCode());
    return false;
  }
  // The new file gets the old one's permissions, or those of a newly created file.
  struct stat st {};
  mode_t mode;
  if (::stat(fTarget.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::fchmod(fd, mode);
  if (fTemp.empty()) {
    if (!LinkIn(error)) return false;
  } else if (::rename(fTemp.c_str(), fTarget.c_str()) != 0) {
    error = "Cannot replace \"" + fTarget + "\": " + std::strerror(errno);
    return false;
  }
  fCommitted = true;
  fStream.reset();
  if (!Sync) return true;
  const int dfd = ::open(FolderOf(fTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the new name itself survives a crash
    ::close(dfd);
  }
  return true;
}
