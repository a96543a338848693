// plentiscan-scan end to end against the virtual scanner: modes, duplex
// order, page sizes and frames, append, compression, stop by signal keeping
// the pages, and every failure with its exit status. Output is read back with
// libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "tests/VLTestSupport.h"
#include "tests/tools/ScanToolRun.h"

// Runs the scan tool as a separate process and judges it by what a caller sees: exit status, the
// two output streams and the TIFF it leaves. A typical test writes a scanner settings file with
// Settings(), hands its option to Scan(), then loads the result with ReadPages(), whose page
// markers tell which page landed where. Settings, captured streams and TIFF share one scratch
// folder under fixed names, so a later run in the same test replaces what an earlier one left. The
// signal test starts the process itself, because it needs the pid and the progress text while the
// scan is still running.
extern char** environ;

namespace {

using scantest::kTool;
using scantest::ScanRun;
using scantest::Slurp;

class ScanTool : public ::testing::Test {
 protected:
  vltest::ScratchDir dir;

  // The text goes through a shell, so callers put quotes around paths and device names.
  ScanRun Scan(const std::string& args) { return scantest::Scan(dir, args); }
  // A settings file for the virtual scanner (its private TWAIN data).
  std::string Settings(const TVLVirtualScannerSettings& s) {
    // The name is fixed: a second call in the same test replaces the first settings, so a scan
    // must run before the next call.
    const std::string path = dir.File("scanner.settings");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool starts.
    std::ofstream(path, std::ios::binary) << s.Serialize();
    return "--device-settings '" + path + "'";
  }
  std::string Out(const std::string& name = "out.tif") { return dir.File(name); }
};

// What is read from one TIFF directory. The strips hold the bytes as stored, still compressed, and
// the marker stays empty when the page cannot be decoded.
struct PageInfo {
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 0, compression = 0;
  float xres = 0;
  std::optional<TVLVirtualPage::TMarker> marker;
  std::vector<std::vector<uint8_t>> strips;
};

std::vector<PageInfo> ReadPages(const std::string& path) {
  std::vector<PageInfo> pages;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  // A file that cannot be opened gives an empty list rather than a failure here, so callers assert
  // the page count before they index.
  if (!t) return pages;
  // Opening the file has already loaded the first directory, hence the test at the end of the
  // loop.
  do {
    PageInfo p;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
    // The Defaulted calls supply the value the TIFF standard assumes when a tag is absent, such as
    // 1 bit per sample; the plain calls leave the zero from PageInfo.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &p.compression);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &p.xres);
    for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
      // Raw bytes are kept so that the append test can tell an untouched strip from one decoded
      // and compressed again.
      std::vector<uint8_t> raw(static_cast<size_t>(TIFFRawStripSize(t, s)));
      TIFFReadRawStrip(t, s, raw.data(), tmsize_t(raw.size()));
      p.strips.push_back(std::move(raw));
    }
    // Widening before the multiplication keeps the product from wrapping at 32 bits.
    std::vector<uint32_t> rgba(size_t(p.w) * p.h);
    // The top-left orientation puts the top row first, which the index y * w + x below relies on;
    // libtiff's plain call would start at the bottom.
    if (p.w && p.h && TIFFReadRGBAImageOriented(t, p.w, p.h, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
      // The horizontal resolution serves for both axes, so markers are checked only on pages
      // scanned at equal resolutions. Without one, 300 is assumed.
      const double dpi = p.xres > 0 ? p.xres : 300;
      p.marker = TVLVirtualPage::ReadMarker(
          [&](int x, int y) {
            // Points off the page read as white, so the marker search may probe past the edges.
            // The negative test comes first because the casts would turn -1 into a huge number.
            if (x < 0 || y < 0 || uint32_t(x) >= p.w || uint32_t(y) >= p.h) return 255;
            const uint32_t c = rgba[size_t(y) * p.w + size_t(x)];
            return int((TIFFGetR(c) + TIFFGetG(c) + TIFFGetB(c)) / 3);
          },
          dpi, dpi);
    }
    pages.push_back(std::move(p));
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
  return pages;
}

TEST_F(ScanTool, HelpVersionAndList) {
  ScanRun r = Scan("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: plentiscan-scan"), std::string::npos);
  r = Scan("--version");
  EXPECT_EQ(r.status, 0);
  // rfind() with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("plentiscan-scan ", 0), 0u);
  r = Scan("--list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Plentiscan Virtual Scanner||0||TWN||SCN\n"), std::string::npos) << r.out;
  r = Scan("--list-options");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("modes: bw,gray,gray16,color,color48"), std::string::npos) << r.out;
}

TEST_F(ScanTool, ModesGiveTheirDepthAndCompression) {
  struct Case {
    const char* mode;
    uint16_t bps, spp, compression;  // with --compression auto
  };
  // Only the one-bit mode is expected to get fax group 4. The mode names count bits per pixel:
  // color48 is 3 samples of 16 bits.
  const Case cases[] = {
      {"bw", 1, 1, COMPRESSION_CCITTFAX4}, {"gray", 8, 1, COMPRESSION_LZW},  {"gray16", 16, 1, COMPRESSION_LZW},
      {"color", 8, 3, COMPRESSION_LZW},    {"color48", 16, 3, COMPRESSION_LZW},
  };
  TVLVirtualScannerSettings s;
  s.Sheets = 2;
  const std::string settings = Settings(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each pass writes to the same name without --append, so finding 2 pages also shows that the
    // former file was replaced.
    ScanRun r = Scan(settings + " --mode " + c.mode + " --resolution 100 --feeder -o '" + Out() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output carries the page count and nothing else.
    EXPECT_EQ(r.out, "2\n");
    const auto pages = ReadPages(Out());
    ASSERT_EQ(pages.size(), 2u);
    for (const PageInfo& p : pages) {
      EXPECT_EQ(p.bps, c.bps);
      EXPECT_EQ(p.spp, c.spp);
      EXPECT_EQ(p.compression, c.compression);
      EXPECT_FLOAT_EQ(p.xres, 100.f);
    }
    ASSERT_TRUE(pages[1].marker.has_value());
    EXPECT_EQ(pages[1].marker->PageNumber, 2);
  }
}

TEST_F(ScanTool, DuplexKeepsSheetOrderWithBackSides) {
  TVLVirtualScannerSettings s;
  s.Sheets = 3;
  ScanRun r = Scan(Settings(s) + " --duplex --mode gray --resolution 75 --progress -o '" + Out() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "6\n");
  // Progress goes to standard error, which leaves the count on standard output alone.
  EXPECT_NE(r.err.find("page 6 received"), std::string::npos) << r.err;
  const auto pages = ReadPages(Out());
  ASSERT_EQ(pages.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pages[size_t(i)].marker.has_value());
    EXPECT_EQ(pages[size_t(i)].marker->PageNumber, i + 1);
    // Index 1 is page 2, the back of the first sheet; 3 sheets give 6 pages, fronts at even
    // indexes.
    EXPECT_EQ(pages[size_t(i)].marker->Back, i % 2 == 1);
  }
}

TEST_F(ScanTool, CountFrameAndPageSize) {
  TVLVirtualScannerSettings s;
  // More sheets than any run below asks for, so the page count must come from --count and not from
  // an empty feeder.
  s.Sheets = 5;
  const std::string settings = Settings(s);
  ScanRun r = Scan(settings + " --feeder --count 2 --mode gray --resolution 100 -o '" + Out() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");

  // The frame is 4 by 5 inches, so 100 dpi gives 400 by 500 pixels.
  r = Scan(settings + " --count 1 --mode gray --resolution 100 --frame 0,0,4,5 -o '" + Out() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  auto pages = ReadPages(Out());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 400u);
  EXPECT_EQ(pages[0].h, 500u);

  // Unequal resolutions show that each axis uses its own. A5 is 148 by 210 mm: 148 / 25.4 * 200 is
  // about 1165 pixels wide and 210 / 25.4 * 100 about 827 high, with 2 pixels allowed for
  // rounding.
  r = Scan(settings + " --count 1 --mode bw --xres 200 --yres 100 --page-size a5 -o '" + Out() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  pages = ReadPages(Out());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NEAR(pages[0].w, 148 / 25.4 * 200, 2);
  EXPECT_NEAR(pages[0].h, 210 / 25.4 * 100, 2);
}

TEST_F(ScanTool, AppendKeepsTheOldPagesBytes) {
  TVLVirtualScannerSettings s;
  s.Sheets = 2;
  const std::string settings = Settings(s);
  ASSERT_EQ(Scan(settings + " --feeder --mode bw --resolution 100 -o '" + Out() + "'").status, 0);
  const auto before = ReadPages(Out());
  // Mode, resolution and compression all differ from the first run, so old pages written anew with
  // these options would not match.
  ScanRun r = Scan(settings + " --feeder --mode color --resolution 50 --compression jpeg:60 --append -o '" + Out() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  // The count covers the pages of this run, not the 4 now in the file.
  EXPECT_EQ(r.out, "2\n");
  const auto after = ReadPages(Out());
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].strips, before[0].strips);
  EXPECT_EQ(after[1].strips, before[1].strips);
  EXPECT_EQ(after[2].compression, COMPRESSION_JPEG);
  if (vltest::HaveTool("tiffinfo")) {
    // The order of the redirections matters: standard error is first pointed at the pipe, then
    // standard output is dropped. Swapped, both would be lost. With -D the tool decodes the image
    // data too, so damaged strips produce messages.
    std::string cmd = "tiffinfo -D '" + Out() + "' 2>&1 >/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[256];
    std::string text;
    while (p && fgets(buf, sizeof buf, p)) text += buf;
    if (p) pclose(p);
    EXPECT_EQ(text, "");
  }
}

TEST_F(ScanTool, CompressionsAsAsked) {
  TVLVirtualScannerSettings s;
  s.Sheets = 1;
  const std::string settings = Settings(s);
  // All cases scan in bw because the fax schemes take only one-bit data.
  const std::pair<const char*, uint16_t> cases[] = {
      {"none", COMPRESSION_NONE},          {"packbits", COMPRESSION_PACKBITS}, {"deflate", COMPRESSION_DEFLATE},
      {"g3", COMPRESSION_CCITTFAX3},       {"g4", COMPRESSION_CCITTFAX4},      {"lzw", COMPRESSION_LZW},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    ScanRun r = Scan(settings + " --mode bw --resolution 100 --compression " + name + " -o '" + Out() + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto pages = ReadPages(Out());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].compression, code);
  }
}

TEST_F(ScanTool, FailuresHaveTheirExitStatus) {
  TVLVirtualScannerSettings none;
  none.CancelFromUI = true;
  TVLVirtualScannerSettings jam;
  jam.Sheets = 4;
  jam.JamAfterSheet = 2;
  struct Case {
    std::string args;
    int status;
    // An empty message matches any text, which leaves the wording open for that case.
    const char* message;
  };
  // Status 2 stands for a bad command line, 3 for a device not found, 5 for a scan without pages
  // and 6 for an output file that cannot be written. Settings(none) writes its file while this
  // list is built, and the file must last until the loop has run.
  const std::vector<Case> cases = {
      {"--device 'No Such Scanner' -o '" + Out() + "'", 3, "no such device"},
      {"--device 'Broken||x||TWN||SCN' -o '" + Out() + "'", 3, "no such device"},
      {"--mode sepia -o '" + Out() + "'", 2, "unknown mode"},
      {"--resolution many -o '" + Out() + "'", 2, "bad resolution"},
      {"--frame 1,2,3 -o '" + Out() + "'", 2, "bad frame"},
      {"--compression jpeg:0 -o '" + Out() + "'", 2, "bad compression"},
      {"--count 0 -o '" + Out() + "'", 2, "bad page count"},
      {"--mode gray", 2, "no output file"},
      {"--bogus -o x.tif", 2, "unknown option"},
      {Settings(none) + " --show-dialog -o '" + Out() + "'", 5, "no pages"},
      {"--mode gray --resolution 50 -o '" + dir.File("missing/dir/out.tif") + "'", 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ScanRun r = Scan(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind("plentiscan-scan: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // None of the failures above may leave an output file; the check must precede the jam scan,
  // which does write one.
  EXPECT_FALSE(std::filesystem::exists(Out()));
  // A jam on the third sheet: the pages of the first two are written, and the
  // exit status still says the device failed.
  ScanRun r = Scan(Settings(jam) + " --feeder --mode gray --resolution 50 -o '" + Out() + "'");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, "2\n");
  EXPECT_NE(r.err.find("device error"), std::string::npos) << r.err;
  EXPECT_EQ(ReadPages(Out()).size(), 2u);
}

TEST_F(ScanTool, SignalStopsAtAPageBoundaryAndKeepsThePages) {
  TVLVirtualScannerSettings s;
  // Forty colour pages at 300 dpi keep the tool busy long enough for the signal to arrive before
  // the last page.
  s.Sheets = 40;
  const std::string settingsArg = Settings(s);
  // No shell parses this command line, so the path is its own argument and has no quotes.
  const std::string settingsFile = dir.File("scanner.settings");
  const std::string out = Out();
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  // Standard output goes to a file, so the loop below has only the one pipe to watch.
  const int outFd = ::open(dir.File("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<std::string> args = {kTool, "--device-settings", settingsFile, "--feeder", "--mode", "color", "--resolution", "300",
                                   "--progress", "-o", out};
  // These pointers refer to the strings in args, which must stay unchanged until the process has
  // started.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), environ), 0);
  // The parent then closes its own copies. While it held the write end of the pipe, read() would
  // never report the end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(errPipe[1]);
  ::close(outFd);
  // Wait for the first page, then ask the scan to stop.
  std::string err;
  char buf[256];
  bool signalled = false;
  // Reading goes on after the signal until the tool closes its end; otherwise a full pipe could
  // block it before it finishes the file.
  for (;;) {
    const ssize_t n = ::read(errPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, size_t(n));
    // The search covers all text so far, as one read may end in the middle of the message. The
    // flag limits it to a single signal.
    if (!signalled && err.find("page 1 received") != std::string::npos) {
      ::kill(pid, SIGINT);
      signalled = true;
    }
  }
  ::close(errPipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(signalled) << err;
  // The tool has to handle SIGINT and exit by itself; being killed by it fails here.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  // Empty output converts to 0 and fails the next check.
  const int written = std::atoi(Slurp(dir.File("stdout")).c_str());
  EXPECT_GE(written, 1);
  EXPECT_LT(written, 40);
  const auto pages = ReadPages(out);
  EXPECT_EQ(int(pages.size()), written);
  for (size_t i = 0; i < pages.size(); ++i) {
    ASSERT_TRUE(pages[i].marker.has_value());
    EXPECT_EQ(pages[i].marker->PageNumber, int(i) + 1);
  }
  // Nothing but the output and the test's own files is left in the folder.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) files += e.is_regular_file();
  // The three are the TIFF, the settings and the captured standard output; standard error came
  // through the pipe.
  EXPECT_EQ(files, 3);
}

}  // namespace
