#include "bench/BenchUtil.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int64_t BenchPeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      std::istringstream in(line.substr(6));
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

void BenchResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  if (clear) clear << "5";
}

void BenchReport(const std::string& name, double ours, double peer, const std::string& unit) {
  const double ratio = peer > 0 ? ours / peer : 0.0;
  std::printf("%-40s ours %10.2f %s   peer %10.2f %s   ratio %6.3f   peak RSS %lld MiB\n", name.c_str(), ours,
              unit.c_str(), peer, unit.c_str(), ratio, static_cast<long long>(BenchPeakRssKiB() / 1024));
  std::fflush(stdout);
}
