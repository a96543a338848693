/*
 * Lists the paths a TWAIN manager may be at, loads the first one that exports its entry point, and
 * ties the module's lifetime to the returned object, because the entry pointer leads into that
 * module.
 */
#include "platform/twain/TwainManagerLibrary.h"

#include <dlfcn.h>

#include <filesystem>

std::vector<std::string> VLTwainManagerCandidates(const std::string& configuredPath) {
  if (!configuredPath.empty()) return {configuredPath};
  std::vector<std::string> out;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the list starts with the system paths.
  if (!ec) out.push_back((exe.parent_path() / VLTwainManagerFileName).string());
  for (const char* p : {"/usr/local/lib/libtwaindsm.so", "/usr/lib/libtwaindsm.so",
                        "/usr/lib/x86_64-linux-gnu/libtwaindsm.so", "/usr/local/lib64/libtwaindsm.so",
                        "/usr/lib64/libtwaindsm.so"})
    out.emplace_back(p);
  return out;
}

std::unique_ptr<TVLTwainManagerLibrary> TVLTwainManagerLibrary::Load(const std::string& path) {
  if (path.empty() || path.front() != '/') return nullptr;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  // RTLD_NOW makes a library with unresolved functions fail here rather than during a later call;
  // RTLD_LOCAL keeps its symbols from binding into libraries loaded afterwards.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return nullptr;
  auto entry = reinterpret_cast<DSMENTRYPROC>(::dlsym(module, "DSM_Entry"));
  if (entry == nullptr) {
    ::dlclose(module);
    return nullptr;
  }
  // From here the object owns the module, and its destructor closes it.
  return std::unique_ptr<TVLTwainManagerLibrary>(new TVLTwainManagerLibrary(module, entry, path));
}

std::unique_ptr<TVLTwainManagerLibrary> TVLTwainManagerLibrary::LoadFirst(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (auto lib = Load(c)) return lib;
  return nullptr;
}

TVLTwainManagerLibrary::~TVLTwainManagerLibrary() { ::dlclose(fModule); }

bool TVLTwainManagerLibrary::SetSourceFolder(const std::string& folder) const {
  // A missing export and a zero answer both come back as false.
  auto set = reinterpret_cast<VLDSMSETSOURCEFOLDERPROC>(::dlsym(fModule, VLTwainSetSourceFolderExport));
  return set != nullptr && set(folder.c_str()) != 0;
}
