// Row throughput of each bitmap storage form for a letter page at 300 dpi
// (2550 x 3300, vl24RGB), against a plain memcpy of the same bytes.
// Figures are MB/s; a ratio below 1 means slower than the plain copy.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"

namespace {

constexpr int kWidth = 2550, kHeight = 3300, kPasses = 5;

struct Throughput {
  double write, read;  // MB/s
};

// Writes every row from one buffer, then reads every row into another.
Throughput Measure(TVLBitmap& b, std::vector<uint8_t>& row, std::vector<uint8_t>& sink) {
  const double mb = static_cast<double>(b.RowLen()) * kHeight * kPasses / 1e6;
  TBenchTimer w;
  for (int p = 0; p < kPasses; ++p) {
    row[0] = static_cast<uint8_t>(p);
    for (int y = 0; y < kHeight; ++y) std::memcpy(b.GetScanline(y), row.data(), row.size());
  }
  b.FlushWorkingRow();
  const double writeSeconds = w.Seconds();
  TBenchTimer r;
  unsigned checksum = 0;
  for (int p = 0; p < kPasses; ++p)
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(sink.data(), b.GetScanline(y), sink.size());
      checksum += sink[static_cast<size_t>(y) % sink.size()];
    }
  const double readSeconds = r.Seconds();
  if (checksum == 1) std::puts("");  // keeps the reads
  return {mb / writeSeconds, mb / readSeconds};
}

// The same bytes moved to and from one plain block.
Throughput MeasurePlain(size_t rowLen, std::vector<uint8_t>& row, std::vector<uint8_t>& sink) {
  std::vector<uint8_t> image(rowLen * kHeight, 0);
  const double mb = static_cast<double>(rowLen) * kHeight * kPasses / 1e6;
  TBenchTimer w;
  for (int p = 0; p < kPasses; ++p) {
    row[0] = static_cast<uint8_t>(p);
    for (int y = 0; y < kHeight; ++y) std::memcpy(image.data() + rowLen * (kHeight - 1 - y), row.data(), rowLen);
  }
  const double writeSeconds = w.Seconds();
  TBenchTimer r;
  unsigned checksum = 0;
  for (int p = 0; p < kPasses; ++p)
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(sink.data(), image.data() + rowLen * (kHeight - 1 - y), rowLen);
      checksum += sink[static_cast<size_t>(y) % rowLen];
    }
  const double readSeconds = r.Seconds();
  if (checksum == 1) std::puts("");
  return {mb / writeSeconds, mb / readSeconds};
}

}  // namespace

int main() {
  struct Form {
    const char* name;
    int64_t minFileSize;
    bool fragments;
  } forms[] = {{"memory", int64_t(1) << 40, false}, {"fragments", int64_t(1) << 40, true}, {"file", 0, false}};
  for (const Form& f : forms) {
    BenchResetPeakRss();
    TVLBitmap b;
    b.SetMinFileSize(f.minFileSize);
    VLBitmapAllocFailForTesting(f.fragments);
    const bool ok = b.Allocate(kWidth, kHeight, vl24RGB, 0);
    VLBitmapAllocFailForTesting(false);
    if (!ok) {
      std::printf("%s: allocation failed\n", f.name);
      return 1;
    }
    const size_t rowLen = static_cast<size_t>(b.RowLen());
    std::vector<uint8_t> row(rowLen, 0x5A), sink(rowLen);
    const Throughput plain = MeasurePlain(rowLen, row, sink);
    const Throughput ours = Measure(b, row, sink);
    BenchReport(std::string("bitmap rows write, ") + f.name, ours.write, plain.write, "MB/s");
    BenchReport(std::string("bitmap rows read, ") + f.name, ours.read, plain.read, "MB/s");
  }
  return 0;
}
