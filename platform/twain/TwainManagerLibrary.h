// Loading a TWAIN data source manager: a shared library exporting "DSM_Entry".
// Only absolute paths are loaded, so the dynamic loader's search path can
// never substitute another library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"

// File name of the manager this project builds.
constexpr const char* VLTwainManagerFileName = "libvltwaindsm.so";
// Optional export of our manager: where it looks for more data sources.
extern "C" using VLDSMSETSOURCEFOLDERPROC = int (*)(const char* folder);
constexpr const char* VLTwainSetSourceFolderExport = "VLDSM_SetSourceFolder";

// The paths tried, in order: the configured path alone when it is not empty;
// otherwise our manager next to the running executable, then the usual places
// of a TWAIN manager on Linux.
std::vector<std::string> VLTwainManagerCandidates(const std::string& configuredPath);

class TVLTwainManagerLibrary {
 public:
  // Null when the path is not absolute, cannot be loaded or lacks "DSM_Entry".
  static std::unique_ptr<TVLTwainManagerLibrary> Load(const std::string& path);
  // The first candidate that loads.
  static std::unique_ptr<TVLTwainManagerLibrary> LoadFirst(const std::vector<std::string>& candidates);

  ~TVLTwainManagerLibrary();
  TVLTwainManagerLibrary(const TVLTwainManagerLibrary&) = delete;
  TVLTwainManagerLibrary& operator=(const TVLTwainManagerLibrary&) = delete;

  DSMENTRYPROC Entry() const { return fEntry; }
  const std::string& Path() const { return fPath; }
  // Tells our manager its data source folder; false for a manager without
  // that export (any other TWAIN manager).
  bool SetSourceFolder(const std::string& folder) const;

 private:
  TVLTwainManagerLibrary(void* module, DSMENTRYPROC entry, std::string path)
      : fModule(module), fEntry(entry), fPath(std::move(path)) {}
  void* fModule;
  DSMENTRYPROC fEntry;
  std::string fPath;
};
