#include "acquire/TwainLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "imaging/GlobalSettings.h"

namespace {

// Version text and build date the header reports.
constexpr const char* kCoreVersion = "14.2.1 Beta";
constexpr int kBuildDay = 15, kBuildMonth = 7, kBuildYear = 2025;

// An open log file descriptor, closed with the object.
class TLogFd {
 public:
  explicit TLogFd(int fd) : fFd(fd) {}
  ~TLogFd() {
    if (fFd >= 0) ::close(fFd);
  }
  TLogFd(const TLogFd&) = delete;
  TLogFd& operator=(const TLogFd&) = delete;
  int Get() const { return fFd; }

 private:
  int fFd;
};

// Opens the log for appending without following a link at its last
// component; refuses anything but a regular file owned by this user, so a
// planted link, FIFO or device or another user's file in a shared temporary
// folder is never written to. The open does not block (a FIFO without a
// reader would wait for one forever); blocking writes come back after the
// checks. Returns -1 when refused or on error.
int OpenLog(const std::string& name, bool truncate) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Appends one line; on any failure logging is switched off.
void AppendLine(const std::string& line, bool truncate) {
  std::string& name = VLGlobalSettings().TwainLogFile;
  TLogFd fd(OpenLog(name, truncate));
  if (fd.Get() < 0 || !WriteAll(fd.Get(), line + "\r\n")) name.clear();
}

std::string VFormat(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, args);
  return std::string(buf.data(), static_cast<size_t>(n));
}

// The user's short date and long time, as the current locale writes them.
std::string DateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string VLTW_LogFile() { return VLGlobalSettings().TwainLogFile; }

std::string VLTW_DefaultLogFileName() {
  std::string dir = VLGlobalSettings().TempDirectory();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "vltwainlog.txt";
}

std::string VLTW_LogHeader() {
  return VLTW_Format("Twain log. Core version %s %d-%d-%d * %d bit", kCoreVersion, kBuildDay, kBuildMonth,
                     kBuildYear, static_cast<int>(sizeof(void*) * 8));
}

void VLTW_SetLogFile(const std::string& FileName) {
  VLGlobalSettings().TwainLogFile = FileName;
  if (FileName.empty()) return;
  AppendLine(VLTW_LogHeader(), true);
}

bool VLTW_Logging() { return !VLGlobalSettings().TwainLogFile.empty(); }

void VLTW_Log(std::string_view Tag, std::string_view Msg) {
  if (!VLTW_Logging()) return;
  std::string line = DateTimeNow();
  line += " : ";
  line += Tag;
  line += " : ";
  line += Msg;
  AppendLine(line, false);
}

void VLTW_LogOk(std::string_view Tag, bool Ok) { VLTW_Log(Tag, Ok ? "Ok" : "FAILED!"); }

std::string VLTW_Format(const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string s = VFormat(Fmt, args);
  va_end(args);
  return s;
}

std::string VLTW_FormatPtr(const void* P) {
  return VLTW_Format("%08" PRIXPTR, reinterpret_cast<uintptr_t>(P));
}
