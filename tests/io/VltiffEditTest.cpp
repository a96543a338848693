// The join and edit subcommands of vltiff: the document they write, checked
// with libtiff, and their failures (one line, status 1, OUT untouched).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"

namespace {

#ifdef VLTIFF_PATH
// The build passes the tool's path in as a macro. Without it kTool stays empty, and SetUp then
// skips each test of this fixture instead of letting it fail.
const std::string kTool = VLTIFF_PATH;
#else
const std::string kTool;
#endif

class VltiffEditTest : public iotest::ScratchTemp {
 protected:
  void SetUp() override {
    ScratchTemp::SetUp();
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so no test tries to
    // start a tool that is absent.
    if (kTool.empty() || !std::filesystem::exists(kTool)) GTEST_SKIP() << "vltiff was not built";
    // Page i of these files is 20 + i pixels wide and 12 high, which the tests below rely on to
    // tell pages apart. a.tif has two pages, b.tif has three in PackBits.
    iotest::WriteRGBPages(File("a.tif"), 2);
    iotest::WriteRGBPages(File("b.tif"), 3, COMPRESSION_PACKBITS);
  }
  // TMPDIR is set for this one command only, so the tool's temporary files go to the fixture's
  // scratch folder and the environment of the test process stays as it is.
  int Tool(const std::string& args, std::string* out = nullptr) {
    return iotest::Run("TMPDIR=" + fScratch.Path().string() + " " + kTool + " " + args, out);
  }
  // Frame f of a document loaded with our own reader.
  std::unique_ptr<TVLBitmap> Page(const std::string& path, int f) {
    // The checks here are EXPECT because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failed load the caller still gets a bitmap, so it can go
    // on without a null check.
    TVelloroMIO mio;
    EXPECT_TRUE(mio.LoadFromFile(path)) << mio.LastError();
    auto b = std::make_unique<TVLBitmap>();
    EXPECT_TRUE(mio.VLMBitmap()->CopyToVLBitmap(f, *b));
    return b;
  }
};

TEST_F(VltiffEditTest, JoinAppendsEveryPageOfEveryInput) {
  struct Case {
    std::string option;
    std::vector<uint16_t> compression;
  };
  // The expected compression of each output page, in output order: two pages from a.tif, then
  // three from b.tif. Without an option each page keeps the compression it came with.
  const Case cases[] = {
      {"", {COMPRESSION_NONE, COMPRESSION_NONE, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS, COMPRESSION_PACKBITS}},
      {"--compression lzw", std::vector<uint16_t>(5, COMPRESSION_LZW)},
      {"--compression g4", std::vector<uint16_t>(5, COMPRESSION_NONE)},  // colour pages cannot take G4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    std::string out;
    ASSERT_EQ(Tool("join " + File("out.tif") + " " + File("a.tif") + " " + File("b.tif") + " " + c.option, &out), 0)
        << out;
    const auto pages = iotest::LibTiffPages(File("out.tif"));
    ASSERT_EQ(pages.size(), 5u);
    // The widths prove the order: 20, 21 from a.tif, then 20, 21, 22 from b.tif. A lost, doubled
    // or swapped page breaks the pattern.
    const uint32_t widths[] = {20, 21, 20, 21, 22};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(pages[i].width, widths[i]) << i;
      EXPECT_EQ(pages[i].compression, c.compression[i]) << i;
    }
  }
}

TEST_F(VltiffEditTest, EditAppliesTheStepsInOrderAndUndoesTheLast) {
  const std::string in = File("b.tif"), out = File("edited.tif");
  std::string text;
  // Page 1 gets a quarter turn, page 0 is sharpened, and --undo takes back just that sharpening.
  // The two turns of page 2 then add up to half a turn.
  ASSERT_EQ(Tool("edit " + in + " " + out + " --rotate 1 --sharpen 0 --undo --rotate 2 --rotate 2", &text), 0) << text;
  ASSERT_EQ(iotest::LibTiffPages(out).size(), 3u);
  auto p0 = Page(out, 0), p1 = Page(out, 1), p2 = Page(out, 2);
  auto o0 = Page(in, 0), o1 = Page(in, 1), o2 = Page(in, 2);
  EXPECT_EQ(p0->Width(), 20);  // the sharpening was undone
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(p0->GetPixels(x, y), o0->GetPixels(x, y));
  ASSERT_EQ(p1->Width(), 12);  // a quarter turn counter-clockwise
  ASSERT_EQ(p1->Height(), 21);
  // A counter-clockwise turn makes the old right column (x = 20 of 21) the new top row, read from
  // top to bottom as left to right.
  for (int y = 0; y < 12; ++y) ASSERT_EQ(p1->GetPixels(y, 0), o1->GetPixels(20, y));
  ASSERT_EQ(p2->Width(), 22);  // half a turn
  // Half a turn sends (x, y) to (21 - x, 11 - y), so the new top left pixel is the old bottom
  // right one.
  EXPECT_EQ(p2->GetPixels(0, 0), o2->GetPixels(21, 11));
}

// The last page's undo step used to be lost: the file came out sharpened.
TEST_F(VltiffEditTest, UndoOfAnEditOnTheLastPageRestoresIt) {
  iotest::WriteRGBPages(File("one.tif"), 1);
  struct Case {
    std::string file, args;
    int page;
  };
  // The page field names the frame compared. In the last case both edits are undone, so page 1 has
  // to return as well, not only the page edited last.
  const Case cases[] = {{"one.tif", "--sharpen 0 --undo", 0},
                        {"one.tif", "--rotate 0 --undo", 0},
                        {"b.tif", "--sharpen 2 --undo", 2},
                        {"b.tif", "--sharpen 1 --sharpen 2 --undo --undo", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.args);
    const std::string in = File(c.file), edited = File("edited-" + c.file);
    // The tool edits the copy in place, with the same path as input and output, and the untouched
    // file stays as the reference. Each copy is used by two cases, hence overwrite_existing.
    std::filesystem::copy_file(in, edited, std::filesystem::copy_options::overwrite_existing);
    std::string text;
    ASSERT_EQ(Tool("edit " + edited + " " + edited + " " + c.args, &text), 0) << text;
    auto before = Page(in, c.page), after = Page(edited, c.page);
    ASSERT_EQ(after->Width(), before->Width());
    ASSERT_EQ(after->Height(), before->Height());
    for (int y = 0; y < before->Height(); ++y)
      for (int x = 0; x < before->Width(); ++x) ASSERT_EQ(after->GetPixels(x, y), before->GetPixels(x, y)) << x << "," << y;
  }
}

// Writes refused by the system (here: files may not grow past a size, as on a
// full disk) say why, and leave every file as it was: an append that fails is
// cut back, a new file never appears, a document save keeps the old file.
TEST_F(VltiffEditTest, RefusedWritesSayWhyAndLeaveTheFilesAsTheyWere) {
  if (!vltest::HaveTool("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  {
    std::vector<uint8_t> ppm;
    const std::string head = "P6\n200 200\n255\n";
    ppm.assign(head.begin(), head.end());
    uint32_t v = 12345;
    // Noise hardly compresses, so the 120,000 bytes of samples stay far above the 40,960 byte
    // limit whatever compression is used. The top byte is taken because the low bits of such a
    // generator repeat quickly.
    for (int i = 0; i < 200 * 200 * 3; ++i) ppm.push_back(static_cast<uint8_t>((v = v * 1103515245u + 12345u) >> 24));
    iotest::WriteBytes(File("big.ppm"), ppm);
  }
  ASSERT_EQ(Tool("frompnm " + File("big.ppm") + " " + File("big.tif")), 0);
  const std::string keep = File("keep.tif");
  iotest::WriteRGBPages(keep, 2);
  const auto old = iotest::ReadBytes(keep);
  const std::string big = File("big.tif");
  struct Case {
    std::string args;
    int limitKiB;
    std::string message;
  };
  const Case cases[] = {
      {"frompnm " + File("big.ppm") + " " + keep + " --append", 40, "cannot append to " + keep + ": File too large"},
      {"frompnm " + File("big.ppm") + " " + File("new.tif"), 40, "cannot write " + File("new.tif") + ": File too large"},
      {"join " + keep + " " + big, 40, "Page 1 cannot be written: File too large"},
      // The frame store gets its temporary file, which then cannot grow.
      {"join " + File("new.tif") + " " + big + " " + big + " " + big + " " + big + " " + big, 300,
       "cannot be kept in the temporary folder: File too large"},
  };
  // Directory order is unspecified, so the names are sorted before they are compared. A leftover
  // or missing file shows as a difference.
  const auto entries = [&] {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(fDir.Path())) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto before = entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string text;
    // Going past the file size limit raises SIGXFSZ, which by default kills the process. The empty
    // trap makes the shell ignore it, and the tool inherits that, so the write fails with "File
    // too large" and the tool can report it.
    const std::string limited = "trap '' XFSZ; TMPDIR=" + fScratch.Path().string() + " prlimit --fsize=" +
                                std::to_string(c.limitKiB * 1024) + " " + kTool + " " + c.args;
    EXPECT_EQ(iotest::Run(limited, &text), 1) << text;
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(iotest::ReadBytes(keep), old);
    EXPECT_EQ(entries(), before);
  }
}

TEST_F(VltiffEditTest, FailuresPrintOneLineAndKeepTheOutput) {
  const std::string out = File("keep.tif");
  iotest::WriteRGBPages(out, 4);
  const auto before = iotest::ReadBytes(out);
  const std::string a = File("a.tif");
  // Each case fails for another reason: a missing second input, an unknown compression, a page
  // a.tif does not have, nothing to undo, a missing input, and a page that is no number.
  const std::string cases[] = {
      "join " + out + " " + a + " " + File("missing.tif"),
      "join " + out + " " + a + " --compression zstd",
      "edit " + a + " " + out + " --rotate 7",
      "edit " + a + " " + out + " --undo",
      "edit " + File("missing.tif") + " " + out + " --rotate 0",
      "edit " + a + " " + out + " --rotate x",
  };
  for (const std::string& args : cases) {
    SCOPED_TRACE(args);
    std::string text;
    EXPECT_EQ(Tool(args, &text), 1);
    // rfind with position 0 matches only at the start, so this is a prefix test. Together with the
    // newline count it pins the output to one complete line.
    EXPECT_EQ(text.rfind("vltiff: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(iotest::ReadBytes(out), before);
  }
}

}  // namespace
