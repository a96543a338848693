// Frame store throughput: N letter pages at 300 dpi (2550 x 3300 vl24RGB,
// about 25 MB each) stored with AddVLBitmapNoMap and copied out once each,
// against writing and reading the same bytes with plain write/read on a
// temporary file. Also prints the peak resident memory of the store phase,
// which must stay near one page whatever the page count.
//
// Usage: bench_frame_store [frames]   (default 300; fewer when the disk is short)
#include <fcntl.h>
#include <malloc.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/VirtualImageList.h"

namespace {

constexpr int kWidth = 2550, kHeight = 3300;

bool FullWrite(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool FullRead(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct TPeer {
  double writePagesPerSecond = 0;
  double readPagesPerSecond = 0;
};

// The same bytes through one temporary file, page by page.
TPeer RunPeer(const std::string& dir, int frames, size_t pageBytes) {
  TPeer result;
  std::string name = dir + "/bench-peer-XXXXXX";
  std::vector<char> templ(name.begin(), name.end());
  templ.push_back('\0');
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return result;
  ::unlink(templ.data());
  std::vector<uint8_t> page(pageBytes);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 3);
  {
    TBenchTimer t;
    for (int i = 0; i < frames; ++i)
      if (!FullWrite(fd, page.data(), page.size())) break;
    result.writePagesPerSecond = frames / t.Seconds();
  }
  ::lseek(fd, 0, SEEK_SET);
  {
    TBenchTimer t;
    for (int i = 0; i < frames; ++i)
      if (!FullRead(fd, page.data(), page.size())) break;
    result.readPagesPerSecond = frames / t.Seconds();
  }
  ::close(fd);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  if (frames <= 0) frames = 300;
  const std::string dir = VLGlobalSettings().TempDirectory();
  const uint64_t pageBytes = *TVLVirtualImageList::ImageByteSize(kWidth, kHeight, vl24RGB, false);

  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0) {
    const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t fit = avail / 10 * 8 / pageBytes;  // keep a fifth of the disk free
    if (fit < static_cast<uint64_t>(frames)) {
      std::printf("only room for %llu pages in %s; using that many\n", static_cast<unsigned long long>(fit),
                  dir.c_str());
      frames = static_cast<int>(fit);
    }
  }
  if (frames <= 0) return 1;
  std::printf("%d pages of %d x %d vl24RGB (%.1f MB each) in %s\n", frames, kWidth, kHeight, pageBytes / 1e6,
              dir.c_str());

  // The peer runs once to warm the file system, then again for the figures,
  // so neither side pays alone for the first allocation of disk blocks.
  RunPeer(dir, std::min(frames, 20), static_cast<size_t>(pageBytes));
  const TPeer peer = RunPeer(dir, frames, static_cast<size_t>(pageBytes));
  ::malloc_trim(0);  // the peer's freed page buffer must not count as ours

  auto page = std::make_unique<TVLBitmap>(kWidth, kHeight, vl24RGB);
  for (int r = 0; r < kHeight; ++r) {
    uint8_t* row = page->GetScanline(r);
    for (int64_t i = 0; i < page->RowLen(); ++i) row[i] = static_cast<uint8_t>(r + i);
  }
  int stored = 0;
  {
    TVLVirtualImageList store("ILIST", true);
    std::vector<TVLVirtualImage*> images;
    BenchResetPeakRss();
    std::printf("resident before storing: %lld MiB\n", static_cast<long long>(BenchPeakRssKiB() / 1024));
    {
      TBenchTimer t;
      for (int i = 0; i < frames; ++i) {
        TVLVirtualImage* e = store.AddVLBitmapNoMap(*page);
        if (e == nullptr) break;
        images.push_back(e);
      }
      stored = static_cast<int>(images.size());
      BenchReport("store pages (AddVLBitmapNoMap vs write)", stored / t.Seconds(), peer.writePagesPerSecond,
                  "pages/s");
    }
    std::printf("store phase peak RSS %lld MiB with %d pages stored (one page is %.0f MiB)\n",
                static_cast<long long>(BenchPeakRssKiB() / 1024), stored, pageBytes / 1048576.0);
    page.reset();
    TVLBitmap out;
    {
      TBenchTimer t;
      for (TVLVirtualImage* e : images)
        if (!store.CopyToVLBitmap(e, out)) break;
      BenchReport("copy pages out (CopyToVLBitmap vs read)", stored / t.Seconds(), peer.readPagesPerSecond,
                  "pages/s");
    }
    std::printf("copy-out keeps up to %d loaded pages (MaxImagesInMemory)\n", store.MaxImagesInMemory() + 1);
  }
  return stored == frames ? 0 : 1;
}
