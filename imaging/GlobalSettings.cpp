#include "imaging/GlobalSettings.h"

#include <cstdlib>

std::string TVLGlobalSettings::TempDirectory() const {
  if (!TempPath.empty()) return TempPath;
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

TVLGlobalSettings& VLGlobalSettings() {
  static TVLGlobalSettings settings;
  return settings;
}
