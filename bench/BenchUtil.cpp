#include "bench/BenchUtil.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {
int64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(status, line)) {
    if (line.rfind(k, 0) == 0) {
      std::istringstream in(line.substr(k.size()));
      int64_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}
}  // namespace

int64_t BenchPeakRssKiB() { return StatusKiB("VmHWM:"); }

int64_t BenchRssKiB() { return StatusKiB("VmRSS:"); }

double BenchMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BenchReportPairs(const std::string& name, const TBenchPairs& pairs, const std::string& unit,
                      bool higherIsBetter) {
  std::vector<double> ratios;
  for (size_t i = 0; i < pairs.Ours.size() && i < pairs.Peer.size(); ++i) {
    const double o = pairs.Ours[i], p = pairs.Peer[i];
    if (o > 0 && p > 0) ratios.push_back(higherIsBetter ? p / o : o / p);
  }
  std::printf("%-40s ours %10.3f %s   peer %10.3f %s   median ratio %6.3f%s (%zu pairs)   our peak RSS %lld MiB\n",
              name.c_str(), BenchMedian(pairs.Ours), unit.c_str(), BenchMedian(pairs.Peer), unit.c_str(),
              BenchMedian(ratios), higherIsBetter ? " (peer rate / ours)" : "", ratios.size(),
              static_cast<long long>(pairs.OurPeakKiB / 1024));
  std::fflush(stdout);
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
