// plentiscan-scan with a SANE device: listed among the sources and scanned
// from, flatbed and feeder, through the same TWAIN path as the virtual scanner.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <fstream>
#include <sstream>

#include "tests/VLTestSupport.h"
#include "tests/tools/ScanToolRun.h"

namespace {

const std::string kDevice = "Noname frontend-tester (test:0)";

using scantest::ScanRun;

ScanRun Scan(const vltest::ScratchDir& dir, const std::string& args) {
  // SANE's backends leak inside libsane; in sanitizer builds only those
  // leaks are let pass, as in the SANE source's own tests.
  const std::string suppressions = dir.File("lsan.supp");
  std::ofstream(suppressions) << "leak:libsane\n";
  return scantest::Scan(dir, args,
                        "LSAN_OPTIONS=suppressions='" + suppressions +
                            "':print_suppressions=0 SANE_CONFIG_DIR='" VL_SANE_TEST_CONFIG "' ");
}

TEST(ScanToolSane, ListsAndScansASaneDevice) {
  vltest::ScratchDir dir;
  ScanRun r = Scan(dir, "--list");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(kDevice + "||"), std::string::npos) << r.out;

  const std::string out = dir.File("out.tif");
  struct Case {
    std::string args;
    int pages;
    uint16_t bps, spp;
  };
  const Case cases[] = {
      {"--mode gray --resolution 100 --no-feeder", 1, 8, 1},
      {"--mode color --resolution 75 --no-feeder", 1, 8, 3},
      {"--mode bw --resolution 100 --feeder", 10, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    r = Scan(dir, "--device '" + kDevice + "' " + c.args + " -o '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(c.pages) + "\n");
    TIFF* t = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(t, nullptr);
    int pages = 0;
    do {
      uint16_t bps = 0, spp = 0;
      uint32_t w = 0;
      TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
      TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
      EXPECT_EQ(bps, c.bps);
      EXPECT_EQ(spp, c.spp);
      EXPECT_GT(w, 0u);
      ++pages;
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    EXPECT_EQ(pages, c.pages);
  }
  r = Scan(dir, "--device 'Noname frontend-tester (test:9)' -o '" + out + "'");
  EXPECT_EQ(r.status, 3) << r.err;
}

}  // namespace
