// Runs plentiscan-scan (SCAN_TOOL_PATH) through the shell and collects its
// exit status, standard output and standard error.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/VLTestSupport.h"

namespace scantest {

inline const std::string kTool = SCAN_TOOL_PATH;

struct ScanRun {
  int status = -1;  // the exit status; -1 when the tool did not exit
  std::string out, err;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `args` are given to the shell as they stand; `environment` (assignments)
// goes before the command. Output lands in files of `dir` first.
inline ScanRun Scan(const vltest::ScratchDir& dir, const std::string& args, const std::string& environment = "") {
  const std::string o = dir.File("stdout"), e = dir.File("stderr");
  const std::string cmd = environment + "'" + kTool + "' " + args + " >'" + o + "' 2>'" + e + "'";
  ScanRun r;
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = Slurp(o);
  r.err = Slurp(e);
  return r;
}

}  // namespace scantest
