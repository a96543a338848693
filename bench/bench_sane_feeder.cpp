// Pages per second of a 300-dpi feeder run from SANE's test backend (its
// feeder holds ten pages) through our SANE source and the whole TWAIN path
// into page bitmaps, against scanimage --batch on the same backend writing
// the pages to memory-backed files, in one run. Peak memory of both.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "acquire/TwainAcquire.h"
#include "acquire/TwainParams.h"
#include "bench/BenchTwain.h"
#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDevice = "Noname frontend-tester";

struct TRun {
  double Seconds = 0;
  int Pages = 0;
};

struct TKind {
  const char* Name;
  TW_UINT16 PixelType;
  int BitDepth;
  const char* Mode;  // scanimage's options
};

TRun Ours(const TKind& k, bool memory, bool nativeFormat) {
  TVLTwainParams params(nullptr, true);
  if (!BenchSelectSource(params, kDevice)) return {};
  const std::string settings = "test-picture=Color pattern\n";
  params.SourceSettings().assign(settings.begin(), settings.end());
  params.XResolution().SetCurrentValue(300);
  params.YResolution().SetCurrentValue(300);
  params.PixelType().SetCurrentValue(k.PixelType);
  params.BitDepth().Clear();
  params.BitDepth().SetCurrentValue(k.BitDepth);
  params.SetFeederEnabled(true);
  params.SetBufferedTransfer(memory);
  params.SetAcquireFrameEnabled(true);  // the whole 200 mm square of the test device
  params.SetAcquireFrameRight(200 / 25.4);
  params.SetAcquireFrameBottom(200 / 25.4);

  const TBenchAcquired got = BenchAcquire(params, nativeFormat);
  return {got.Seconds, got.Pages};
}

TRun ScanImage(const TKind& k, const fs::path& out, double& peakMiB) {
  fs::remove_all(out);
  fs::create_directories(out);
  // The primer keeps scanimage clear of a lock-up in the test backend's threads.
  const std::string cmd = std::string("LD_PRELOAD=") + VL_UNWINDER_PRIMER +
                          " scanimage -d test:0 --source 'Automatic Document Feeder' --resolution 300 " +
                          "-l 0 -t 0 -x 200 -y 200 --test-picture 'Color pattern' " + k.Mode + " --batch=" +
                          (out / "p%d.pnm").string() + " >/dev/null 2>&1";
  TRun run;
  TBenchTimer t;
  // Through a shell that forks it, so its peak memory is its own, not ours.
  pid_t pid = -1;
  const char* args[] = {"sh", "-c", cmd.c_str(), nullptr};
  int status = 0;
  rusage usage{};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(args), environ) == 0)
    ::wait4(pid, &status, 0, &usage);
  run.Seconds = t.Seconds();
  peakMiB = usage.ru_maxrss / 1024.0;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".pnm") ++run.Pages;
  fs::remove_all(out);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // SANE sees only its test backend, through a configuration of our own.
  char dirTemplate[] = "/tmp/vlsanebench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (!dir) return 1;
  std::ofstream(fs::path(dir) / "dll.conf") << "test\n";
  std::ofstream(fs::path(dir) / "test.conf") << "number_of_devices 1\n";
  ::setenv("SANE_CONFIG_DIR", dir, 1);
  std::error_code ec;
  const auto here = fs::read_symlink("/proc/self/exe", ec).parent_path();
  VLGlobalSettings().TwainManagerPath = argc > 1 ? argv[1] : (here / ".." / "app" / "libvltwaindsm.so").string();
  // scanimage's pages go to memory, like ours.
  const fs::path out = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("vlsanebench-" + std::to_string(getpid()))
                                              : fs::path(dir) / "pages";

  const TKind kinds[] = {{"RGB 24", TWPT_RGB, 24, "--mode Color --depth 8"},
                         {"grey 8", TWPT_GRAY, 8, "--mode Gray --depth 8"},
                         {"black and white", TWPT_BW, 1, "--mode Gray --depth 1"}};
  // scanimage first, while this process is small: a child's peak memory
  // counts what it shared with its parent when it was started.
  TRun peers[3];
  double peerPeaks[3];
  for (int i = 0; i < 3; ++i) peers[i] = ScanImage(kinds[i], out, peerPeaks[i]);

  Ours(kinds[0], true, false);  // SANE's one start per process, out of the figures
  struct TWay {
    const char* Name;
    bool Memory, NativeFormat;
  };
  // Memory transfers into 24-bit pages (what the window asks for), into
  // pages of the device's own depth, and native (DIB) transfers.
  const TWay ways[] = {{"memory", true, false}, {"memory, own depth", true, true}, {"native", false, false}};
  for (int i = 0; i < 3; ++i) {
    const TKind& k = kinds[i];
    std::printf("%s: scanimage --batch %d pages, %.1f pages/s, peak RSS %.1f MiB\n", k.Name, peers[i].Pages,
                peers[i].Pages / peers[i].Seconds, peerPeaks[i]);
    for (const TWay& w : ways) {
      if (k.PixelType == TWPT_RGB && w.NativeFormat) continue;  // the same as 24-bit pages
      const TRun ours = Ours(k, w.Memory, w.NativeFormat);
      std::printf("%s %s: ours %d pages, %.1f pages/s\n", k.Name, w.Name, ours.Pages, ours.Pages / ours.Seconds);
      BenchReport(std::string(k.Name) + " " + w.Name + " 300 dpi feeder run", ours.Seconds * 1000,
                  peers[i].Seconds * 1000, "ms");
    }
  }
  fs::remove_all(dir, ec);
  return 0;
}
