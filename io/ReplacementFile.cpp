#include "io/ReplacementFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowFileError(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

std::string FolderOf(const std::string& file) {
  const fs::path p(file);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// Termination signals held back while the new file gets its name, so that a
// requested stop cannot leave it under a second name beside the target.
class TSignalsHeld {
 public:
  TSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &fOld);
  }
  ~TSignalsHeld() { pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }
  TSignalsHeld(const TSignalsHeld&) = delete;
  TSignalsHeld& operator=(const TSignalsHeld&) = delete;

 private:
  sigset_t fOld;
};

std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s(6, 'X');
  for (char& c : s) c = kChars[rd() % (sizeof kChars - 1)];
  return s;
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
  }
  if (fd < 0) {
    std::string templ = (fs::path(dir) / ("." + fs::path(fTarget).filename().string() + ".vlsave-XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) ThrowFileError(errno, "Cannot create \"" + target + "\"");
    fTemp = buf.data();
  }
  fStream = TVLFileStream::Adopt(fd, fTemp.empty() ? fTarget : fTemp);
}

TVLReplacementFile::~TVLReplacementFile() {
  fStream.reset();
  if (!fCommitted && !fTemp.empty()) ::unlink(fTemp.c_str());
}

bool TVLReplacementFile::LinkIn(std::string& error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fStream->Handle());
  auto link = [&](const std::string& name) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    // Without /proc the descriptor itself can be linked, given the right to.
    return errno == ENOENT && ::linkat(fStream->Handle(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0;
  };
  TSignalsHeld held;
  if (link(fTarget)) return true;  // there was no old file: done in one step
  if (errno != EEXIST) {
    error = "Cannot create \"" + fTarget + "\": " + std::strerror(errno);
    return false;
  }
  // A name of its own first, then renamed over the old file in one step.
  const std::string base = (fs::path(FolderOf(fTarget)) / ("." + fs::path(fTarget).filename().string() + ".vlsave-")).string();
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

bool TVLReplacementFile::Commit(std::string& error) {
  const int fd = fStream->Handle();
  if (::fsync(fd) != 0) {
    error = "Cannot write \"" + fTarget + "\": " + std::strerror(errno);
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
  const int dfd = ::open(FolderOf(fTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // the new name itself survives a crash
    ::close(dfd);
  }
  return true;
}
