// The vltiff command-line tool end to end: PNM in, TIFF pages, PNM out.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "tests/tiff/reader/TiffTestUtil.h"

using namespace tifftest;

namespace {

#ifdef VLTIFF_PATH
// Holds the path of the tool under test. It is empty when the build does not define VLTIFF_PATH,
// and each test then skips itself before creating any files.
const std::string kTool = VLTIFF_PATH;
#else
const std::string kTool;
#endif

// Binary mode keeps the "\n" bytes of the PNM header unchanged on platforms that would otherwise
// translate them, which matters because files are later compared byte for byte.
void WriteText(const std::string& path, const std::string& header, const std::vector<uint8_t>& body) {
  std::ofstream out(path, std::ios::binary);
  out << header;
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

TEST(Vltiff, ConvertsPnmPagesBothWays) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  const int w = 21, h = 13;
  std::vector<uint8_t> pbm, pgm, pgm16, ppm, ppm16;
  for (int y = 0; y < h; ++y) {
    // A 21-pixel row takes (21 + 7) / 8 = 3 bytes, and the third carries only 21 - 16 = 5 pixels.
    // The 0xF8 mask clears the 3 padding bits, so the round trip does not depend on padding values
    // surviving compression.
    for (int x = 0; x < (w + 7) / 8; ++x) pbm.push_back(uint8_t((x * 37 + y * 11) & (x == 2 ? 0xF8 : 0xFF)));
    for (int x = 0; x < w; ++x) {
      pgm.push_back(uint8_t(x * 9 + y));
      // 16-bit PNM samples are stored high byte first, so x is the high byte: x = 2, y = 3 gives 2
      // * 256 + 57 = 569. The two bytes vary separately, which exposes a swapped byte order.
      pgm16.push_back(uint8_t(x)), pgm16.push_back(uint8_t(y * 19));
      for (int c = 0; c < 3; ++c) {
        ppm.push_back(uint8_t(x * 11 + c * 70 + y));
        ppm16.push_back(uint8_t(x + c)), ppm16.push_back(uint8_t(y * 7 + c));
      }
    }
  }
  struct Input {
    const char* name;
    std::string header;
    std::vector<uint8_t> body;
    const char* compression;
    // The fields are width, height, bits per sample, samples per pixel, photometric, compression,
    // then horizontal and vertical dpi. "21 13 1 1 0 4 300 300" is thus a bilevel, min-is-white
    // page in Group 4.
    const char* infoLine;
  };
  const std::string dims = std::to_string(w) + " " + std::to_string(h);
  const Input inputs[] = {
      {"a.pbm", "P4\n" + dims + "\n", pbm, "g4", "21 13 1 1 0 4 300 300"},
      {"b.pgm", "P5\n" + dims + "\n255\n", pgm, "lzw", "21 13 8 1 1 5 300 300"},
      {"c.pgm", "P5\n" + dims + "\n65535\n", pgm16, "deflate", "21 13 16 1 1 32946 300 300"},
      {"d.ppm", "P6\n" + dims + "\n255\n", ppm, "packbits", "21 13 8 3 2 32773 300 300"},
      {"e.ppm", "P6\n" + dims + "\n65535\n", ppm16, "none", "21 13 16 3 2 1 300 300"},
      {"f.pbm", "P4\n" + dims + "\n", pbm, "g3-2d", "21 13 1 1 0 3 300 300"},
  };
  const std::string tif = dir.File("doc.tif");
  // The info output starts with the page count, here 6, followed by one line per page in file
  // order.
  std::string expected = std::to_string(std::size(inputs)) + "\n";
  bool first = true;
  for (const Input& in : inputs) {
    WriteText(dir.File(in.name), in.header, in.body);
    std::string out;
    // The first run omits --append and starts the document; the later ones add to it, so page n
    // comes from inputs[n] even though depth and compression change between pages.
    ASSERT_EQ(RunTool(kTool + " frompnm " + dir.File(in.name) + " " + tif + " --compression " + in.compression +
                          (first ? "" : " --append"),
                      &out),
              0)
        << out;
    first = false;
    expected += std::string(in.infoLine) + "\n";
  }
  std::string info;
  ASSERT_EQ(RunTool(kTool + " info " + tif, &info), 0);
  EXPECT_EQ(info, expected);
  int page = 0;
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    // One output name serves all pages, so topnm must replace the old contents: the small last PBM
    // follows a much larger 16-bit PPM, and leftover bytes would fail the comparison.
    const std::string back = dir.File("back.pnm");
    ASSERT_EQ(RunTool(kTool + " topnm " + tif + " " + std::to_string(page++) + " " + back), 0);
    std::vector<uint8_t> expectedFile(in.header.begin(), in.header.end());
    expectedFile.insert(expectedFile.end(), in.body.begin(), in.body.end());
    EXPECT_EQ(ReadAll(back), expectedFile);
  }
  // This cross-check with libtiff's own utility runs only where that utility is installed.
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(RunTool("tiffinfo -D " + tif, &out), 0);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  }
}

// 118.11 pixels per centimetre is 299.9994 dpi; it used to print as 299.
TEST(Vltiff, InfoRoundsTheResolution) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  struct Case {
    float x, y;
    uint16_t unit;
    const char* dpi;
  };
  // Centimetre values are multiplied by 2.54: 118.0 gives 299.72, hence 300, and 39.37 gives
  // 99.9998, hence 100. In the inch case 199.9 goes up and 72.2 goes down, so neither truncating
  // nor rounding up would pass.
  const Case cases[] = {{118.11f, 118.11f, RESUNIT_CENTIMETER, "300 300"},
                        {118.0f, 39.37f, RESUNIT_CENTIMETER, "300 100"},
                        {199.9f, 72.2f, RESUNIT_INCH, "200 72"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dpi);
    const std::string path = dir.File("res.tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, c.x);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, c.y);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, c.unit);
    uint8_t row[8] = {};
    for (uint32_t y = 0; y < 2; ++y) ASSERT_GE(TIFFWriteScanline(t, row, y, 0), 0);
    // Closing writes out the directory, so it has to happen before the tool opens the file.
    TIFFClose(t);
    std::string info;
    ASSERT_EQ(RunTool(kTool + " info " + path, &info), 0) << info;
    EXPECT_EQ(info, std::string("1\n8 2 8 1 1 1 ") + c.dpi + "\n");
  }
}

TEST(Vltiff, DamagedInputGivesOneLineAndStatusOne) {
  if (kTool.empty()) GTEST_SKIP() << "vltiff is not part of this build";
  vltest::ScratchDir dir;
  WriteText(dir.File("junk.tif"), "II*\0garbage", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  // The negative width makes the header invalid, so no pixel data is needed.
  WriteText(dir.File("bad.pgm"), "P5\n-3 4\n255\n", {});
  const std::string cases[] = {
      "info " + dir.File("junk.tif"),
      "info " + dir.File("missing.tif"),
      "topnm " + dir.File("junk.tif") + " 0 " + dir.File("x.pnm"),
      "frompnm " + dir.File("bad.pgm") + " " + dir.File("y.tif"),
      "frompnm " + dir.File("bad.pgm") + " " + dir.File("junk.tif") + " --append",
      "topnm",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    // In the command below, 2>&1 must precede >/dev/null: stderr first takes over the captured
    // stream, then stdout alone is discarded.
    std::string out;
    // Only stderr is kept.
    EXPECT_EQ(RunTool("(" + kTool + " " + c + " 2>&1 >/dev/null)", &out), 1);
    // A bare "topnm" lacks its operands; it must still exit with 1, but its message may span
    // several lines.
    if (c != "topnm") {
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
  }
}

}  // namespace
