// Helpers shared by the test suites.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vltest {

// True when an outside program (tiffinfo, tiffcp, ...) is on PATH.
inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Leaves an input in the seed corpus of a fuzzer ("<seed dir>/<target>/<name>").
inline void WriteFuzzSeed(const std::string& target, const std::string& name, const void* data, size_t size) {
#ifdef VL_FUZZ_SEED_DIR
  std::filesystem::path dir = std::filesystem::path(VL_FUZZ_SEED_DIR) / target;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(dir / name, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
#else
  (void)target, (void)name, (void)data, (void)size;
#endif
}

inline void WriteFuzzSeed(const std::string& target, const std::string& name, const std::vector<uint8_t>& data) {
  WriteFuzzSeed(target, name, data.data(), data.size());
}

// A scratch directory that is removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vltest-XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char* made = ::mkdtemp(buf.data());
    fPath = made ? made : templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  const std::filesystem::path& Path() const { return fPath; }
  std::string File(const std::string& name) const { return (fPath / name).string(); }

 private:
  std::filesystem::path fPath;
};

}  // namespace vltest
