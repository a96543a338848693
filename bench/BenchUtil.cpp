/*
 * Supplies the benchmarks with memory figures, report lines and a synthetic page. Memory readings
 * come from this process's files under /proc and become 0 when a key is not found. BenchReport
 * prints a single result, while BenchReportPairs takes whole series and goes through BenchMedian,
 * so one disturbed round hardly moves its figures. BenchInkMask depends on its arguments alone.
 */
#include "bench/BenchUtil.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <fstream>
#include <sstream>

namespace {
int64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string k = key;
  while (std::getline(status, line)) {
    // The key includes its colon and must begin the line; VmRSS: followed by 20480 kB yields
    // 20480.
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

// Sorts its own copy, so the caller's rounds keep their order: {4, 1, 3, 2} gives 2.5, an empty
// list 0.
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
    // With the flag set for rates, below 1 favours our side: 2 s against 4 s gives 0.5, as does
    // 200 MB/s against 100. Pairs with a zero or negative figure are dropped, so the printed count
    // can be lower than the rounds.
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
  // Writing 5 brings VmHWM down to the current size; if the file cannot be opened, later peaks
  // still include earlier work.
  if (clear) clear << "5";
}

void BenchReport(const std::string& name, double ours, double peer, const std::string& unit) {
  const double ratio = peer > 0 ? ours / peer : 0.0;
  std::printf("%-40s ours %10.2f %s   peer %10.2f %s   ratio %6.3f   peak RSS %lld MiB\n", name.c_str(), ours,
              unit.c_str(), peer, unit.c_str(), ratio, static_cast<long long>(BenchPeakRssKiB() / 1024));
  std::fflush(stdout);
}

std::vector<uint8_t> BenchInkMask(int width, int height, uint32_t seed) {
  std::vector<uint8_t> ink(static_cast<size_t>(width) * height, 0);
  std::mt19937 rng(seed);
  auto dot = [&](int x, int y) {
    if (x >= 0 && x < width && y >= 0 && y < height) ink[static_cast<size_t>(y) * width + x] = 1;
  };
  const int margin = 300;
  int top = margin;
  int lineInParagraph = 0;
  while (top < height - margin - 60) {
    // The heading is the one line at the top margin; it advances 110 + 40, so the first paragraph
    // starts at row 450.
    const bool heading = top == margin;
    const int xh = heading ? 46 : 26, stroke = heading ? 7 : 4, advance = heading ? 40 : 24;
    int x = margin + (lineInParagraph == 0 ? 80 : 0);
    const int lineEnd = width - margin - static_cast<int>(rng() % (lineInParagraph == 7 ? 900 : 60));
    // Lines stop up to 59 pixels short of the margin, the eighth of a paragraph up to 899.
    while (x < lineEnd) {
      const int letters = 2 + static_cast<int>(rng() % 8);
      for (int l = 0; l < letters && x + advance < lineEnd; ++l, x += advance) {
        // The bits of one random number choose the glyph's parts. With neither stem (8) nor bowl
        // (16) a diagonal is drawn, so no letter is left blank.
        const uint32_t shape = rng();
        const int base = top + xh + (heading ? 20 : 12);
        const bool ascender = shape & 1, descender = (shape & 6) == 6;
        const int stemTop = base - (ascender ? xh * 3 / 2 : xh), stemBottom = base + (descender ? xh / 2 : 0);
        if (shape & 8)
          for (int y = stemTop; y < stemBottom; ++y)
            for (int t = 0; t < stroke; ++t) dot(x + 2 + t, y);
        if (shape & 16) {  // a bowl
          const double cx = x + advance / 2.0, cy = base - xh / 2.0, r = xh / 2.0;
          for (int y = static_cast<int>(cy - r - 1); y <= cy + r + 1; ++y)
            for (int xx = static_cast<int>(cx - r - 1); xx <= cx + r + 1; ++xx) {
              const double d = std::hypot(xx - cx, (y - cy) * 1.1);
              if (d <= r && d >= r - stroke) dot(xx, y);
            }
        }
        if (shape & 32)
          for (int t = 0; t < stroke - 1; ++t)
            for (int xx = x + 2; xx < x + advance - 3; ++xx) dot(xx, base - (shape & 64 ? xh : xh / 2) + t);
        if (!(shape & 24))
          for (int y = base - xh; y < base; ++y)
            for (int t = 0; t < stroke; ++t) dot(x + (base - y) * advance / (2 * xh) + t, y);
      }
      x += advance;  // space between words
    }
    top += heading ? 110 : 50;
    if (++lineInParagraph == 8 || heading) {
      lineInParagraph = 0;
      top += 40;
    }
  }
  return ink;
}
