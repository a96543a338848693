// Small helpers shared by the benchmarks: wall-clock timing, peak memory and
// a uniform report line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class TBenchTimer {
 public:
  TBenchTimer() : fStart(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - fStart).count();
  }

 private:
  std::chrono::steady_clock::time_point fStart;
};

// Peak resident set size of this process in KiB (VmHWM), 0 when unknown.
int64_t BenchPeakRssKiB();
// Resets the peak resident set size where the kernel allows it.
void BenchResetPeakRss();

// Prints "name: ours X unit, peer Y unit, ratio ours/peer R, peak RSS N MiB".
void BenchReport(const std::string& name, double ours, double peer, const std::string& unit);
