// plentiscan-scan, whole process, against the same pages drawn by the virtual
// scanner's page generator and written with libtiff in one process: duplex
// batches at 300 dpi to Group 4 (black and white) and to LZW with predictor
// (colour). Prints pages per second for both, their ratio, and each side's
// peak memory, at two batch sizes so that memory growth shows.
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"

namespace {

struct ChildResult {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
};

template <typename F>
ChildResult InChild(F body) {
  TBenchTimer t;
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  ChildResult r;
  r.seconds = t.Seconds();
  r.peakKiB = ru.ru_maxrss;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// The same sheets the virtual scanner draws for a duplex batch, written with libtiff.
bool PeerWrite(const std::string& path, int sheets, bool color) {
  TVLVirtualImageSpec spec;
  spec.PixelType = color ? TWPT_RGB : TWPT_BW;
  spec.BitDepth = color ? 24 : 1;
  spec.XDpi = spec.YDpi = 300;
  spec.Width = spec.SheetWidth = 2550;
  spec.Height = spec.SheetHeight = 3300;
  std::vector<uint8_t> row(spec.BytesPerRow());
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  for (int page = 1; page <= sheets * 2; ++page) {
    TVLVirtualImage image(page, page % 2 == 0, spec);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, spec.Width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, spec.Height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (color) {
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    } else {
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    }
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));
    for (int y = 0; y < spec.Height; ++y) {
      image.ProduceRow(y, row.data());
      // The scanner's one-bit rows have 1 for white; min-is-white wants 1 for black.
      if (!color)
        for (auto& b : row) b = static_cast<uint8_t>(~b);
      if (TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0) < 0) return false;
    }
    if (!TIFFWriteDirectory(t)) return false;
  }
  TIFFClose(t);
  return true;
}

void Run(const std::string& tool, const std::string& dir, int sheets, bool color) {
  TVLVirtualScannerSettings s;
  s.Sheets = sheets;
  const std::string settings = dir + "/scanner.settings";
  std::ofstream(settings, std::ios::binary) << s.Serialize();
  const std::string ours = dir + "/ours.tif", peer = dir + "/peer.tif";
  const std::string cmd = "'" + tool + "' --device-settings '" + settings + "' --duplex --resolution 300 --mode " +
                          (color ? "color" : "bw") + " -o '" + ours + "' >/dev/null";
  const int pages = sheets * 2;
  // Interleaved, three rounds each; the medians are compared.
  std::vector<ChildResult> a, b;
  for (int round = 0; round < 3; ++round) {
    a.push_back(InChild([&] { return std::system(cmd.c_str()) == 0; }));
    b.push_back(InChild([&] { return PeerWrite(peer, sheets, color); }));
  }
  auto median = [](std::vector<ChildResult> v) {
    std::sort(v.begin(), v.end(), [](const ChildResult& x, const ChildResult& y) { return x.seconds < y.seconds; });
    return v[v.size() / 2];
  };
  const ChildResult ma = median(a), mb = median(b);
  const std::string name = std::to_string(sheets) + " duplex sheets, " + (color ? "colour to LZW" : "b/w to Group 4");
  if (!ma.ok || !mb.ok) {
    std::printf("%s: FAILED (ours %s, peer %s)\n", name.c_str(), ma.ok ? "ok" : "failed", mb.ok ? "ok" : "failed");
    return;
  }
  // The scanner process's own peak (system() runs it in a grandchild, whose
  // peak wait4 reports through the shell as the largest descendant).
  std::printf("%s: ours %.2f pages/s (peak %ld MiB), libtiff %.2f pages/s (peak %ld MiB), time ratio ours/peer %.2f, "
              "files %.1f MB / %.1f MB\n",
              name.c_str(), pages / ma.seconds, ma.peakKiB / 1024, pages / mb.seconds, mb.peakKiB / 1024,
              ma.seconds / mb.seconds, std::filesystem::file_size(ours) / 1e6, std::filesystem::file_size(peer) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SCAN_TOOL_PATH
  std::string tool = SCAN_TOOL_PATH;
#else
  std::string tool;
#endif
  if (argc > 1) tool = argv[1];
  if (tool.empty()) {
    std::printf("plentiscan-scan is not part of this build\n");
    return 0;
  }
  char templ[] = "/tmp/vlbench-scan-XXXXXX";
  const char* dir = mkdtemp(templ);
  if (!dir) return 1;
  Run(tool, dir, 10, false);
  Run(tool, dir, 100, false);
  Run(tool, dir, 10, true);
  Run(tool, dir, 40, true);
  std::filesystem::remove_all(dir);
  return 0;
}
