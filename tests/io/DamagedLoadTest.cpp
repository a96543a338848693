// Loading files with a bad page: which pages become frames in each mode, and
// what the load says about the others (page, reason, kept or not); the
// reader's reason is the one the document load and vltiff give.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tests/io/IOTestUtil.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"

namespace {

using iotest::Patch;
using iotest::ScratchTemp;

// First strip of page `page`: offset and byte count, as libtiff reads them.
std::pair<uint64_t, uint64_t> FirstStrip(const std::string& path, int page) { return iotest::StripOf(path, page); }

// A clear code, then a code the LZW table cannot hold yet: the strip cannot be decoded.
void BreakPage(const std::string& path, int page) { Patch(path, FirstStrip(path, page).first, {0x80, 0x7F, 0xC0, 0x00}); }
// Codes beyond the table from the middle of the first strip on: the rows before stay.
void DamagePage(const std::string& path, int page) {
  // The byte count is halved rounding down: of 101 bytes the first 50 stay and the other 51 are
  // overwritten, ending exactly at the strip's end. File size and directories do not change, so
  // the damage is confined to this page's pixel data.
  const auto [off, count] = FirstStrip(path, page);
  Patch(path, off + count / 2, std::vector<uint8_t>(count - count / 2, 0xFF));
}

// Skip and AllowMalformed each switch on one setting of the loader; Default leaves both off.
enum class Mode { Default, Skip, AllowMalformed };

struct Case {
  const char* Name;
  Mode LoadMode;
  // Runs on the finished four-page file, before it is loaded.
  std::function<void(const std::string&)> Damage;
  std::vector<int> Widths;  // frames loaded (page p is 20 + p wide)
  // True when the load gives up: at the first unreadable page in Default mode, or when skipping
  // leaves no frame at all. A file that was merely cut short does not set it.
  bool Aborting;
  // Pages count from 1 here but from 0 in the damage helpers, so BreakPage(p, 1) is reported as
  // page 2, and it is width 21 that goes missing.
  std::vector<std::pair<int, bool>> Problems;  // page (0: the file), kept
};

// Joins the scratch fixture to a Case, so the single test body below runs once for each row of the
// table.
class DamagedLoad : public ScratchTemp, public ::testing::WithParamInterface<Case> {};

TEST_P(DamagedLoad, LoadsWhatTheModeAllowsAndNamesEveryBadPage) {
  const Case& c = GetParam();
  const std::string path = File("four.tif");
  // The compression matters: the helpers write invalid LZW codes, which in an uncompressed strip
  // would simply be other pixel values.
  iotest::WriteRGBPages(path, 4, COMPRESSION_LZW);
  c.Damage(path);
  TVelloroMIO mio;
  mio.SetSkipUnreadablePages(c.LoadMode == Mode::Skip);
  mio.SetAllowMalformedPages(c.LoadMode == Mode::AllowMalformed);
  mio.LoadFromFile(path);
  TVLCustomMultiBitmap& mb = *mio.TargetMultiBitmap();
  // Widths identify pages, so {20, 22, 23} says that the second page was left out and the later
  // ones moved up.
  std::vector<int> widths;
  for (int i = 0; i < mb.Count(); ++i) widths.push_back(mb.ImageWidth(i));
  EXPECT_EQ(widths, c.Widths);
  EXPECT_EQ(mio.Aborting(), c.Aborting) << mio.LastError();
  std::vector<std::pair<int, bool>> problems;
  for (const TVLPageProblem& p : mio.PageProblems()) {
    problems.emplace_back(p.Page, p.Kept);
    // Here a reason need only exist; its wording is compared in the tests further down.
    EXPECT_FALSE(p.Reason.empty()) << "page " << p.Page;
  }
  EXPECT_EQ(problems, c.Problems);
  // Intact pages are exact.
  for (int i = 0; i < mb.Count(); ++i) {
    // The frame index cannot serve as page number once a page is left out: in {20, 22, 23} frame 1
    // is 22 wide and so is page 2.
    const int page = mb.ImageWidth(i) - 20;
    // Damaged pages are passed over, as their pixels need not match. Problems count from 1, hence
    // page + 1; an entry for the file itself has page 0 and so never matches.
    if (std::any_of(c.Problems.begin(), c.Problems.end(), [&](const auto& p) { return p.first == page + 1; })) continue;
    TVLBitmap b;
    ASSERT_TRUE(mb.CopyToVLBitmap(i, b));
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) {
        const TRGB got = b.GetPixels(x, y), want = iotest::PageColour(page, x, y);
        ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b) << "page " << page + 1 << " at " << x << "," << y;
      }
  }
}

// Keeps five bytes of the second page's strip. The offset is found while the file is still whole,
// before it is shortened. What remains loads as one frame, and the loss is reported against the
// file (page 0) because the missing pages can no longer be reached.
const auto kCut = [](const std::string& p) { std::filesystem::resize_file(p, FirstStrip(p, 1).first + 5); };

// The same break at the second page runs under all three modes and gives three outcomes: stop,
// leave out, keep. Partial damage is kept with and without skipping. The closing lambda turns Name
// into the test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLoad,
    ::testing::Values(
        Case{"unreadable_stops_the_load", Mode::Default, [](auto& p) { BreakPage(p, 1); }, {20}, true, {{2, false}}},
        Case{"unreadable_is_left_out", Mode::Skip, [](auto& p) { BreakPage(p, 1); }, {20, 22, 23}, false, {{2, false}}},
        Case{"unreadable_first_page_is_left_out", Mode::Skip, [](auto& p) { BreakPage(p, 0); }, {21, 22, 23}, false,
             {{1, false}}},
        Case{"unreadable_kept_as_malformed", Mode::AllowMalformed, [](auto& p) { BreakPage(p, 1); }, {20, 21, 22, 23},
             false, {{2, true}}},
        Case{"damaged_is_kept", Mode::Default, [](auto& p) { DamagePage(p, 1); }, {20, 21, 22, 23}, false, {{2, true}}},
        Case{"damaged_is_kept_when_skipping", Mode::Skip, [](auto& p) { DamagePage(p, 1); }, {20, 21, 22, 23}, false,
             {{2, true}}},
        Case{"cut_file_says_pages_are_missing", Mode::Default, kCut, {20}, false, {{0, false}}},
        Case{"cut_file_when_skipping", Mode::Skip, kCut, {20}, false, {{0, false}}},
        Case{"every_page_unreadable", Mode::Skip,
             [](auto& p) {
               // With nothing left to load, even skipping ends in an abort, and each of the four
               // pages is still listed.
               for (int i = 0; i < 4; ++i) BreakPage(p, i);
             },
             {}, true, {{1, false}, {2, false}, {3, false}, {4, false}}},
        Case{"sound_file", Mode::Skip, [](auto&) {}, {20, 21, 22, 23}, false, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ScratchTemp, TheReaderSaysWhyAPageFailedAndWhenTheChainIsCut) {
  const std::string path = File("four.tif");
  iotest::WriteRGBPages(path, 4, COMPRESSION_LZW);
  DamagePage(path, 2);
  BreakPage(path, 1);
  auto s = TVLFileStream::Open(path, vlfmRead);
  ASSERT_TRUE(s);
  struct Want {
    int Page;
    // Usable is no general sign of success: it is true for a damaged page whose pixels were kept,
    // and false both for a failed page and for an intact one, which also has an empty reason.
    bool Aborting, Usable;
    const char* Reason;
  };
  // Strips in the reasons count from 1, whereas the page index passed in counts from 0.
  for (const Want w : {Want{0, false, false, ""}, Want{1, true, false, "strip 1 cannot be decoded: its LZW data is damaged"},
                       Want{2, false, true, "strip 1 is damaged"}}) {
    SCOPED_TRACE(w.Page);
    TVLBitmap bmp;
    TIOParams params;
    params.SetImageIndex(w.Page);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TTIFFPageReport report;
    int n = 0;
    // The three loads share one stream, so each has to start from the beginning again.
    s->Seek(0, soBeginning);
    TIFFLoadPage(&bmp, *s, n, {}, progress, params, &report);
    // The count covers the whole chain, so it is 4 even when the requested page cannot be decoded.
    EXPECT_EQ(n, 4);
    EXPECT_EQ(aborting, w.Aborting);
    EXPECT_EQ(report.Usable, w.Usable);
    EXPECT_EQ(report.Reason, w.Reason);
    EXPECT_FALSE(report.ChainCut);
  }
  // Lets go of the file before it is shortened; it is reopened afterwards to read the new length.
  s.reset();
  // Ends the file three bytes into the last page's strip. Three directories can still be reached,
  // so the count drops to 3 and the report marks the chain as cut.
  std::filesystem::resize_file(path, FirstStrip(path, 3).first + 3);
  s = TVLFileStream::Open(path, vlfmRead);
  TVLBitmap bmp;
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TTIFFPageReport report;
  int n = 0;
  TIFFLoadPage(&bmp, *s, n, {}, progress, params, &report);
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(report.ChainCut) << "page 4's directory lay past the end";
}

// What the file reader says of a page reaches the document load (its last
// error, or its page problems when it skips) and vltiff word for word.
TEST_F(ScratchTemp, TheReadersReasonReachesTheDocumentLoadAndTheTool) {
  struct Want {
    const char* Name;
    std::function<void(const std::string&)> Damage;
    TTIFFPageStatus Status;
  };
  for (const Want& w : {Want{"refused", [](const std::string& p) { BreakPage(p, 1); }, TTIFFPageStatus::Failed},
                        Want{"damaged", [](const std::string& p) { DamagePage(p, 1); }, TTIFFPageStatus::Damaged}}) {
    SCOPED_TRACE(w.Name);
    const std::string path = File(std::string(w.Name) + ".tif");
    iotest::WriteRGBPages(path, 3, COMPRESSION_LZW);
    w.Damage(path);
    std::string reason;
    {
      // The stream and reader live only in this block, so they are gone before the loads below
      // open the file. The reason is copied out to be compared with what those loads say.
      auto s = TVLFileStream::Open(path, vlfmRead);
      ASSERT_TRUE(s);
      TTIFFFileReader reader(*s);
      ASSERT_EQ(reader.PageCount(), 3);
      TVLBitmap bmp;
      TIOParams params;
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      const TTIFFPageReport report = reader.ReadPage(1, &bmp, params, progress);
      EXPECT_EQ(report.Status, w.Status);
      // Only a failed page raises the abort flag; a damaged one is delivered with a reason and no
      // abort.
      EXPECT_EQ(aborting, w.Status == TTIFFPageStatus::Failed);
      reason = report.Reason;
      ASSERT_FALSE(reason.empty());
    }
    // One load with default settings and one that skips. They part only for the unreadable page,
    // where the first stops and the second goes on.
    TVelloroMIO stops;
    stops.LoadFromFile(path);
    TVelloroMIO skips;
    skips.SetSkipUnreadablePages(true);
    skips.LoadFromFile(path);
    ASSERT_EQ(skips.PageProblems().size(), 1u);
    EXPECT_EQ(skips.PageProblems()[0].Page, 2);
    EXPECT_EQ(skips.PageProblems()[0].Reason, reason);
    if (w.Status == TTIFFPageStatus::Failed) {
      EXPECT_EQ(stops.LastError(), "Page 2 is damaged: " + reason);
#ifdef VLTIFF_PATH
      std::string out;
      // The tool takes page indexes from 0: 1 is the broken page and exits with 1, while 2 is
      // intact and exits with 0.
      EXPECT_EQ(iotest::Run(std::string(VLTIFF_PATH) + " topnm " + path + " 1 " + File("x.pnm"), &out), 1) << out;
      EXPECT_NE(out.find("cannot be decoded: " + reason), std::string::npos) << out;
      EXPECT_EQ(iotest::Run(std::string(VLTIFF_PATH) + " topnm " + path + " 2 " + File("x.pnm"), &out), 0) << out;
#endif
    } else {
      // A page that was kept is no error for the load, so the reason appears among the page
      // problems instead of stopping it.
      EXPECT_FALSE(stops.Aborting()) << stops.LastError();
      ASSERT_EQ(stops.PageProblems().size(), 1u);
      EXPECT_EQ(stops.PageProblems()[0].Reason, reason);
    }
  }
}

}  // namespace
