/*
 * Picks the folders for temporary files and holds the shared settings object. TempPath and then
 * TMPDIR take precedence for both folder choices. Each call works the folder out anew, so a
 * changed setting applies from the next call.
 */
#include "imaging/GlobalSettings.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string TVLGlobalSettings::TempDirectory() const {
  if (!TempPath.empty()) return TempPath;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

namespace {
constexpr long kTmpfsMagic = 0x01021994;

bool HeldInMemory(const std::string& dir) {
  // A folder that cannot be queried counts as not held in memory.
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// A private folder that exists (made 0700 when missing), or empty.
std::string PrivateFolder(const std::string& parent, const char* name) {
  if (parent.empty()) return {};
  ::mkdir(parent.c_str(), 0700);  // ~/.cache itself may not exist yet
  std::string dir = parent + "/" + name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // EEXIST also covers a plain file or another user's folder of that name; both are turned down
  // here.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  return dir;
}
}  // namespace

std::string TVLGlobalSettings::PageStoreDirectoryFor(const std::string& SystemTemp) const {
  if (!TempPath.empty()) return TempPath;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  if (!HeldInMemory(SystemTemp)) return SystemTemp;
  std::string cache;
  // Relative paths are passed over. With neither variable usable, cache stays empty, PrivateFolder
  // returns empty and SystemTemp is used.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') cache = xdg;
  else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') cache = std::string(home) + "/.cache";
  std::string dir = PrivateFolder(cache, "velloro");
  // A cache folder that is itself in memory gains nothing over /tmp.
  return dir.empty() || HeldInMemory(dir) ? SystemTemp : dir;
}

TVLGlobalSettings& VLGlobalSettings() {
  static TVLGlobalSettings settings;
  return settings;
}
