// Small helpers shared by the benchmarks: wall-clock timing, peak memory and
// a uniform report line.
#pragma once

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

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

// Current resident set size of this process in KiB (VmRSS), 0 when unknown.
int64_t BenchRssKiB();

// Paired runs of ours and the peer, one pair per round.
struct TBenchPairs {
  std::vector<double> Ours, Peer;
  int64_t OurPeakKiB = 0;  // the highest peak seen while our side ran
  void Add(double ours, double peer) { Ours.push_back(ours), Peer.push_back(peer); }
  void NotePeak(int64_t kib) { OurPeakKiB = std::max(OurPeakKiB, kib); }
};

double BenchMedian(std::vector<double> v);

// Prints the medians of both sides, the median of the paired ratios (ours /
// peer, or peer / ours for rates when higherIsBetter) and our own peak.
void BenchReportPairs(const std::string& name, const TBenchPairs& pairs, const std::string& unit,
                      bool higherIsBetter = false);

// Ink coverage of a printed page of width x height pixels (300 dpi): lines of
// glyphs made of stems, bars and bowls, 1 = ink; paragraphs, a heading and
// margins of one inch.
std::vector<uint8_t> BenchInkMask(int width, int height, uint32_t seed);
