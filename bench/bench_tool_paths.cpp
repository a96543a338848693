// Whole-process document paths: `vltiff join`, decoding every page and
// `vltiff topnm`, against libtiff's tiffcp (and cat) on the same inputs and
// outputs. Each child runs pinned to one core; ours and the peer alternate,
// REPEAT times each, and the table gives the median of the paired ratios with
// our own peak memory (the child's, not this process's). The inputs are 300-dpi
// letter pages: bilevel text, grey scans with paper texture and noise, colour
// pages with a photo.
//
//   bench_tool_paths VLTIFF [PAGES=20] [REPEAT=5] [DIR=/tmp] [--memory] [--only TEXT]
//
// --only runs the rows whose name contains TEXT (given again: any of them).
// --memory also joins 200 colour pages once to show that peak memory stays
// flat from 20 to 200 pages.
//
// Our saves end with an fsync (a file that was reported saved survives a
// crash); the peers return with their output still in the page cache. The
// "+sync" ratio therefore times the peer followed by `sync OUT` (an fsync of
// its output, the same guarantee), next to the plain ratio. The sync also
// keeps the peer's dirty pages from being written back during our next run.
// The "cpu" ratio compares user plus system time of the two processes: where
// the output is hundreds of megabytes the wall time of ours is bound by the
// disk, and this column shows the work apart from the wait.
#include <sched.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"

namespace {

constexpr int kW = 2550, kH = 3300;

struct TRun {
  double seconds = -1;
  double cpuSeconds = 0;  // user + system: the work itself, without waiting for the disk
  long peakKiB = 0;
};

int gCpu = 0;

// Runs argv with stdout to outFile (or /dev/null) on core gCpu.
TRun Run(const std::vector<std::string>& argv, const std::string& outFile = {}) {
  TRun r;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return r;
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(gCpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
    const int fd = ::open(outFile.empty() ? "/dev/null" : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s ...\n", argv[0].c_str());
    return r;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peakKiB = ru.ru_maxrss;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  r.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  return r;
}

uint32_t gSeed = 12345;
uint32_t Rand() {
  gSeed = gSeed * 1664525u + 1013904223u;
  return gSeed >> 8;
}

// Text-like ink: lines of word blocks made of glyph columns.
bool Ink(int x, int y, int page) {
  const int line = (y - 300) / 48;
  if (y < 300 || y > 3000 || (y - 300) % 48 > 26) return false;
  if (x < 250 || x > 2300) return false;
  const int word = (x + line * 37 + page * 11) / 90;
  if ((x + line * 37 + page * 11) % 90 > 70 || (word * 7 + line) % 11 == 0) return false;
  return ((x / 3 + y / 5 + word) % 4) != 0;
}

// Photo field: smooth colour with a little grain.
void Photo(int x, int y, uint8_t rgb[3]) {
  const double fx = x / 400.0, fy = y / 300.0;
  rgb[0] = static_cast<uint8_t>(128 + 90 * std::sin(fx + 0.5 * fy));
  rgb[1] = static_cast<uint8_t>(120 + 80 * std::cos(fy - 0.3 * fx));
  rgb[2] = static_cast<uint8_t>(110 + 70 * std::sin(fx * 0.7 + fy * 1.3));
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<uint8_t>(std::clamp(int(rgb[c]) + int(Rand() % 7) - 3, 0, 255));
}

enum TKind { kBilevel, kGrey, kColour };

// One uncompressed page as a scanner would deliver it.
bool WritePage(const std::string& path, TKind kind, int page) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  const int spp = kind == kColour ? 3 : 1, bps = kind == kBilevel ? 1 : 8;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bps);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind == kColour ? PHOTOMETRIC_RGB : kind == kGrey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 300.0f);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const tmsize_t rowBytes = TIFFScanlineSize(tif);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<int>(1, int(65536 / rowBytes)));
  std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
  for (int y = 0; y < kH; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const int texture = static_cast<int>(6 * std::sin(y / 23.0) + 4 * std::sin(y / 7.0 + page));
    for (int x = 0; x < kW; ++x) {
      const bool ink = Ink(x, y, page);
      const bool photo = kind != kBilevel && x > 1300 && x < 2300 && y > 1700 && y < 2700;
      if (kind == kBilevel) {
        if (ink) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        continue;
      }
      uint8_t rgb[3];
      if (photo) {
        Photo(x, y, rgb);
      } else {
        const int paper = 236 + texture + int(std::sin(x / 31.0) * 3) + int(Rand() % 9) - 4;
        const int v = ink ? 40 + int(Rand() % 30) : paper;
        rgb[0] = rgb[1] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        rgb[2] = static_cast<uint8_t>(std::clamp(v - 6, 0, 255));  // slightly warm paper
      }
      if (kind == kGrey)
        row[x] = static_cast<uint8_t>((rgb[0] * 30 + rgb[1] * 59 + rgb[2] * 11) / 100);
      else
        std::memcpy(&row[3 * static_cast<size_t>(x)], rgb, 3);
    }
    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) {
      TIFFClose(tif);
      return false;
    }
  }
  TIFFClose(tif);
  return true;
}

struct TRow {
  std::string name;
  std::vector<std::string> ours, peer;
  std::string oursOut, peerOut;  // stdout targets (for cat)
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_tool_paths VLTIFF [PAGES=20] [REPEAT=5] [DIR=/tmp] [--memory] [--only TEXT]\n");
    return 2;
  }
  std::vector<std::string> pos;
  std::vector<std::string> only;
  bool memory = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--memory") == 0) memory = true;
    else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only.emplace_back(argv[++i]);
    else pos.emplace_back(argv[i]);
  }
  const std::string vltiff = pos[0];
  const int pages = pos.size() > 1 ? std::max(1, std::atoi(pos[1].c_str())) : 20;
  const int repeat = pos.size() > 2 ? std::max(1, std::atoi(pos[2].c_str())) : 5;
  const std::string dir = (pos.size() > 3 ? pos[3] : std::string("/tmp")) + "/bench_tool_paths";
  std::system(("mkdir -p " + dir).c_str());
  ::setenv("TMPDIR", dir.c_str(), 1);  // our page store beside the files, like the peer's output

  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &allowed)) {
        gCpu = c;
        break;
      }

  // Inputs: PAGES distinct uncompressed pages of each kind (TIFFTAG reads of
  // the peer and ours both come from the page cache after the first run).
  const char* kindNames[] = {"bilevel", "grey", "colour"};
  std::vector<std::string> inputs[3];
  for (int k = 0; k < 3; ++k)
    for (int p = 0; p < pages; ++p) {
      const std::string path = dir + "/" + kindNames[k] + "_" + std::to_string(p) + ".tif";
      if (::access(path.c_str(), R_OK) != 0 && !WritePage(path, static_cast<TKind>(k), p)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
      inputs[k].push_back(path);
    }
  auto tiffcp = [&](const std::string& c, const std::vector<std::string>& in, const std::string& out) {
    std::vector<std::string> v = {"tiffcp", "-c", c};
    if (c.rfind("jpeg", 0) == 0) v.insert(v.end(), {"-r", "64"});  // its JPEG strips must be multiples of 16 rows
    v.insert(v.end(), in.begin(), in.end());
    v.push_back(out);
    return v;
  };
  auto join = [&](const std::string& c, const std::vector<std::string>& in, const std::string& out) {
    std::vector<std::string> v = {vltiff, "join", out};
    v.insert(v.end(), in.begin(), in.end());
    v.push_back("--compression");
    v.push_back(c);
    return v;
  };
  // Multi-page inputs for the decode rows, made by the peer.
  const std::string greyLzw = dir + "/all_grey_lzw.tif", colourJpeg = dir + "/all_colour_jpeg.tif";
  Run(tiffcp("lzw", inputs[kGrey], greyLzw));
  Run(tiffcp("jpeg:80", inputs[kColour], colourJpeg));
  const std::string ours = dir + "/ours.out", peer = dir + "/peer.out";
  std::vector<std::string> catArgs = {"cat"};
  catArgs.insert(catArgs.end(), inputs[kColour].begin(), inputs[kColour].end());

  const std::vector<TRow> rows = {
      {"join to Group 4", join("g4", inputs[kBilevel], ours), tiffcp("g4", inputs[kBilevel], peer), {}, {}},
      {"join to LZW + predictor, colour", join("lzw", inputs[kColour], ours), tiffcp("lzw:2", inputs[kColour], peer), {}, {}},
      {"join to LZW, grey", join("lzw", inputs[kGrey], ours), tiffcp("lzw", inputs[kGrey], peer), {}, {}},
      {"join to JPEG q80, colour", join("jpeg", inputs[kColour], ours), tiffcp("jpeg:80", inputs[kColour], peer), {}, {}},
      {"join to Deflate, grey", join("deflate", inputs[kGrey], ours), tiffcp("zip", inputs[kGrey], peer), {}, {}},
      {"join to Deflate, colour", join("deflate", inputs[kColour], ours), tiffcp("zip", inputs[kColour], peer), {}, {}},
      {"decode every page, grey LZW", join("none", {greyLzw}, ours), tiffcp("none", {greyLzw}, peer), {}, {}},
      {"decode every page, colour JPEG", join("none", {colourJpeg}, ours), tiffcp("none", {colourJpeg}, peer), {}, {}},
      {"join --compression none vs cat", join("none", inputs[kColour], ours), catArgs, {}, peer},
      {"join --compression none vs tiffcp", join("none", inputs[kColour], ours), tiffcp("none", inputs[kColour], peer), {}, {}},
      {"topnm colour page vs tiffcp -c none", {vltiff, "topnm", inputs[kColour][0], "0", ours},
       tiffcp("none", {inputs[kColour][0]}, peer), {}, {}},
  };

  std::printf("%d pages of %d x %d per join, %d paired runs on core %d, files in %s\n", pages, kW, kH, repeat, gCpu,
              dir.c_str());
  std::printf("%-38s %10s %10s %8s %12s %8s %8s %14s\n", "work", "ours s", "peer s", "ratio", "peer+sync s", "+sync",
              "cpu", "our peak MiB");
  const std::vector<std::string> syncPeer = {"sync", peer};
  for (const TRow& row : rows) {
    if (!only.empty() && std::none_of(only.begin(), only.end(), [&](const std::string& t) {
          return row.name.find(t) != std::string::npos;
        }))
      continue;
    std::vector<double> o, p, ps, ratio, ratioSync, ratioCpu;
    long peak = 0;
    Run(row.ours, row.oursOut);  // warm the page cache for both sides
    Run(row.peer, row.peerOut);
    Run(syncPeer);
    for (int i = 0; i < repeat; ++i) {
      // Alternate who goes first so neither side always runs after the other.
      TRun a, b, s;
      auto peerRun = [&] {
        b = Run(row.peer, row.peerOut);
        s = Run(syncPeer);
      };
      if (i % 2 == 0) {
        a = Run(row.ours, row.oursOut);
        peerRun();
      } else {
        peerRun();
        a = Run(row.ours, row.oursOut);
      }
      if (a.seconds <= 0 || b.seconds <= 0 || s.seconds < 0) continue;
      o.push_back(a.seconds);
      p.push_back(b.seconds);
      ps.push_back(b.seconds + s.seconds);
      ratio.push_back(a.seconds / b.seconds);
      ratioSync.push_back(a.seconds / (b.seconds + s.seconds));
      if (b.cpuSeconds > 0) ratioCpu.push_back(a.cpuSeconds / b.cpuSeconds);
      peak = std::max(peak, a.peakKiB);
    }
    std::printf("%-38s %10.3f %10.3f %8.2f %12.3f %8.2f %8.2f %14ld\n", row.name.c_str(), BenchMedian(o), BenchMedian(p),
                BenchMedian(ratio), BenchMedian(ps), BenchMedian(ratioSync), BenchMedian(ratioCpu), peak / 1024);
    std::fflush(stdout);
  }

  if (memory) {
    // The same colour pages named again and again: 20 and 200 pages in.
    for (int n : {20, 200}) {
      std::vector<std::string> in;
      for (int i = 0; i < n; ++i) in.push_back(inputs[kColour][static_cast<size_t>(i) % inputs[kColour].size()]);
      const TRun r = Run(join("lzw", in, ours));
      std::printf("join to LZW, %3d colour pages: %.2f s, our peak %ld MiB\n", n, r.seconds, r.peakKiB / 1024);
    }
  }
  ::unlink(ours.c_str());
  ::unlink(peer.c_str());
  return 0;
}
