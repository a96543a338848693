// Reads the TWAIN log back as (tag, message) pairs for the suites here.
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "acquire/TwainLog.h"
#include "tests/VLTestSupport.h"

namespace vltest {

using LogEntry = std::pair<std::string, std::string>;  // tag, message

// Turns the log on in a scratch folder for its lifetime.
class ScopedTwainLog {
 public:
  ScopedTwainLog() : fPath(fDir.File("vltwainlog.txt")) { VLTW_SetLogFile(fPath); }
  ~ScopedTwainLog() { VLTW_SetLogFile(""); }

  // Every line after the header: "<date> <time> : <tag> : <message>".
  std::vector<LogEntry> Entries() const {
    std::ifstream in(fPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<LogEntry> out;
    std::string line;
    bool header = true;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (header) {
        header = false;
        continue;
      }
      size_t a = line.find(" : ");
      size_t b = a == std::string::npos ? a : line.find(" : ", a + 3);
      if (b == std::string::npos) {
        out.emplace_back("?", line);
        continue;
      }
      out.emplace_back(line.substr(a + 3, b - a - 3), line.substr(b + 3));
    }
    return out;
  }

  // Starts the next check from here.
  void Clear() { VLTW_SetLogFile(fPath); }

 private:
  ScratchDir fDir;
  std::string fPath;
};

inline bool Contains(const std::vector<LogEntry>& log, const LogEntry& e) {
  return std::find(log.begin(), log.end(), e) != log.end();
}

// True when every entry of `wanted` occurs in `log`, in this order.
inline bool ContainsInOrder(const std::vector<LogEntry>& log, const std::vector<LogEntry>& wanted, std::string* missing) {
  auto it = log.begin();
  for (const LogEntry& w : wanted) {
    it = std::find(it, log.end(), w);
    if (it == log.end()) {
      if (missing) *missing = w.first + " : " + w.second;
      return false;
    }
    ++it;
  }
  return true;
}

inline std::string Dump(const std::vector<LogEntry>& log) {
  std::string s;
  for (const LogEntry& e : log) s += e.first + " : " + e.second + "\n";
  return s;
}

}  // namespace vltest
