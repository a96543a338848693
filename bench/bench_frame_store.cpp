// Frame store throughput: N letter pages at 300 dpi (2550 x 3300 vl24RGB,
// about 25 MB each) stored with AddVLBitmapNoMap and copied out once each,
// against writing and reading the same bytes with plain write/read on a
// temporary file. Also prints the peak resident memory of the store phase,
// which must stay near one page whatever the page count.
//
// Usage: bench_frame_store [frames] [rounds]   (default 300 and 3; fewer frames when the disk is short)
// Also prints the resident memory after viewing every page once.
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
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string dir = VLGlobalSettings().PageStoreDirectory();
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
  std::printf("%d pages of %d x %d vl24RGB (%.1f MB each) in %s, %d rounds\n", frames, kWidth, kHeight,
              pageBytes / 1e6, dir.c_str(), rounds);

  auto page = std::make_unique<TVLBitmap>(kWidth, kHeight, vl24RGB);
  for (int r = 0; r < kHeight; ++r) {
    uint8_t* row = page->GetScanline(r);
    for (int64_t i = 0; i < page->RowLen(); ++i) row[i] = static_cast<uint8_t>(r + i);
  }
  // A warm-up round of each side first, so that neither pays alone for the
  // first allocation of disk blocks; then rounds alternate who goes first.
  RunPeer(dir, std::min(frames, 20), static_cast<size_t>(pageBytes));
  TBenchPairs store, copyOut;
  int stored = 0;
  int64_t viewRss = 0, viewPeak = 0;
  for (int round = -1; round < rounds; ++round) {
    TPeer peer;
    const bool peerFirst = round % 2 != 0;
    if (peerFirst) peer = RunPeer(dir, frames, static_cast<size_t>(pageBytes));
    ::malloc_trim(0);  // the peer's freed page buffer must not count as ours
    BenchResetPeakRss();
    double storeRate = 0, copyRate = 0;
    {
      TVLVirtualImageList list("ILIST", true);
      std::vector<TVLVirtualImage*> images;
      {
        TBenchTimer t;
        for (int i = 0; i < frames; ++i) {
          TVLVirtualImage* e = list.AddVLBitmapNoMap(*page);
          if (e == nullptr) break;
          images.push_back(e);
        }
        stored = static_cast<int>(images.size());
        storeRate = stored / t.Seconds();
      }
      store.NotePeak(BenchPeakRssKiB());
      // As a save walks the document: a one-frame cache.
      list.SetMaxImagesInMemory(1);
      TVLBitmap out;
      {
        TBenchTimer t;
        for (TVLVirtualImage* e : images)
          if (!list.CopyToVLBitmap(e, out)) break;
        copyRate = stored / t.Seconds();
      }
      copyOut.NotePeak(BenchPeakRssKiB());
      if (round == rounds - 1) {
        // Viewing every page, as the thumbnail strip and the view do: the
        // container's limit of 100 frames and the byte bound keep memory flat.
        list.SetMaxImagesInMemory(100);
        out.FreeImage(true);
        BenchResetPeakRss();
        for (TVLVirtualImage* e : images) {
          TVLBitmap* shown = list.GetBitmap(e);
          if (shown != nullptr) list.ReleaseBitmap(shown, false);
        }
        viewRss = BenchRssKiB(), viewPeak = BenchPeakRssKiB();
      }
    }
    if (!peerFirst) peer = RunPeer(dir, frames, static_cast<size_t>(pageBytes));
    if (round < 0) continue;
    store.Add(storeRate, peer.writePagesPerSecond);
    copyOut.Add(copyRate, peer.readPagesPerSecond);
  }
  BenchReportPairs("store pages (AddVLBitmapNoMap vs write)", store, "pages/s", true);
  BenchReportPairs("copy pages out (CopyToVLBitmap vs read)", copyOut, "pages/s", true);
  std::printf("after viewing %d pages: resident %lld MiB, peak %lld MiB (frame cache bound %llu MiB; one page is %.0f MiB)\n",
              stored, static_cast<long long>(viewRss / 1024), static_cast<long long>(viewPeak / 1024),
              static_cast<unsigned long long>(VLGlobalSettings().FrameCacheBytes >> 20), pageBytes / 1048576.0);
  return stored == frames ? 0 : 1;
}
