// Modal acquisitions end to end, broken drivers, and the file of a file
// transfer, against the virtual scanner.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "acquire/TwainFileImage.h"
#include "acquire/TwainSession.h"
#include "imaging/Bitmap.h"
#include "tests/acquire/twain/TwainAcquireFixture.h"

namespace {

using vltest::LogEntry;
using vltest::MarkerOf;

// Fixture for whole scans. Prepare gives the virtual scanner its settings through Configure, then
// UseMechanism sets the application's side in Params. A test then runs either AcquireOne, which
// fills a single bitmap, or the inherited AcquirePages, whose results collect in Pages. Page
// numbers come from the marker read back out of the image, so they show which sheet was really
// delivered.
class TwainModalTest : public vltest::TwainAcquireTest {
 protected:
  void Prepare(bool buffered, bool file = false, int sheets = 5) {
    TVLVirtualScannerSettings s;
    s.Sheets = sheets;
    Configure(s);
    UseMechanism(buffered, file);
  }
  // Two flags choose between three mechanisms: buffered means memory strips, file means a disk
  // file, and neither means native transfer. No test here sets both.
  void UseMechanism(bool buffered, bool file) {
    // The tests' sizes depend on this resolution: at 100 dpi a page is 850 x 1100 pixels, and
    // MarkerOf is given the same 100.
    Params->XResolution().SetCurrentValue(100);
    Params->YResolution().SetCurrentValue(100);
    Params->PixelType().SetCurrentValue(TWPT_GRAY);
    // Without the feeder a run over several sheets yields one page, as the compatibility mode test
    // shows.
    Params->SetFeederEnabled(true);
    Params->SetBufferedTransfer(buffered);
    Params->SetFileTransfer(file);
  }
  // Runs one acquisition into bmp and lets io receive resolution, size and depth. It passes the
  // TwainShared of Params, the record that holds the manager library and the proxy window between
  // operations. False means refused or cancelled; true does not promise an image, since a
  // settings-only run also succeeds.
  bool AcquireOne(TVLBitmap& bmp, TIOParams& io) {
    return VLTW_Acquire(&bmp, false, Params.get(), nullptr, false, nullptr, &Params->TwainShared, nullptr, &io,
                        nullptr);
  }
};

TEST_F(TwainModalTest, SingleBufferedAcquisitionLogsItsLandmarksInOrder) {
  Prepare(true, false, 3);
  // A grey page is 1100 rows of at least 850 bytes, and 300000 bytes hold 352 whole rows, so the
  // page needs at least four strips. The list below names one middle strip (TWRC_SUCCESS) and the
  // last one (TWRC_XFERDONE); further entries may lie between those it names.
  VLGlobalSettings().TwainTransferBufferSize = 300000;  // a few strips
  ClearLog();
  TVLBitmap bmp;
  TIOParams io;
  ASSERT_TRUE(AcquireOne(bmp, io));
  EXPECT_EQ(bmp.Height(), 1100);
  EXPECT_EQ(io.DpiX(), 100);
  EXPECT_EQ(io.Width(), 850);
  EXPECT_EQ(io.BitsPerSample, 8);
  ASSERT_EQ(MarkerOf(bmp, 100)->PageNumber, 1);
  // The crop rectangle 0 0 849 1099 gives the last column and row, so it stands for the full 850 x
  // 1100. The abort step belongs here because three sheets are loaded and only one is wanted.
  ExpectInOrder({{"VLTW_Acquire", "begin"},
                 {"VLTW_OpenSource", "Opening \"Plentiscan Virtual Scanner\""},
                 {"VLTW_SetCapabilities", "begin"},
                 {"VLTW_SetCapabilities", "end"},
                 {"VLTW_EnableSource", "Scanning"},
                 {"VLTW_ModalEventLoop", "begin"},
                 {"VLTW_MessageHook", "State >= 5"},
                 {"VLTW_XferReady", "begin"},
                 {"VLTW_XferReady.ImageInfo", "begin"},
                 {"VLTW_XferReady.ImageInfo", "end"},
                 {"VLTW_XferReady", "buffered transfer mode"},
                 {"VLTW_XferReady", "DAT_SETUPMEMXFER Ok"},
                 {"AllocXFerBuffer", "bufsize = 300000, actual = 300000"},
                 {"VLTW_XferReady", "DAT_IMAGEMEMXFER Ok"},
                 {"VLTW_XferReady", "TWRC_SUCCESS begin"},
                 {"CopyBuffer", "Ok"},
                 {"VLTW_XferReady", "TWRC_SUCCESS or TWRC_XFERDONE end"},
                 {"VLTW_XferReady", "DAT_IMAGEMEMXFER Ok"},
                 {"VLTW_XferReady", "TWRC_XFERDONE begin"},
                 {"CopyBuffer", "Ok"},
                 {"FixBitmapSize", "0 0 849 1099"},
                 {"VLTW_AbortAllPendingXfers", "begin"},
                 {"VLTW_AbortAllPendingXfers", "Ok"},
                 {"VLTW_XferReady", "end"},
                 {"VLTW_CloseSource", "Ok"},
                 {"VLTW_CloseSourceManager", "Ok"},
                 {"VLTW_Acquire", "end"}});
  // The flag is shared by all sessions; if it stayed up, the next operation would be refused.
  EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
}

TEST_F(TwainModalTest, SingleAcquisitionsThroughEveryMechanism) {
  struct Case {
    bool Buffered, File, UnknownLength;
  };
  // Native, file, and memory with the length not announced beforehand. In the last case the height
  // of 1100 has to come from the rows that arrive. Memory transfer with a known length is covered
  // by the test above.
  for (Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, true}}) {
    SCOPED_TRACE(testing::Message() << c.Buffered << c.File << c.UnknownLength);
    TVLVirtualScannerSettings s;
    s.Sheets = 3;
    s.UnknownLength = c.UnknownLength;
    Configure(s);
    UseMechanism(c.Buffered, c.File);
    TVLBitmap bmp;
    TIOParams io;
    ASSERT_TRUE(AcquireOne(bmp, io));
    EXPECT_EQ(bmp.Width(), 850);
    EXPECT_EQ(bmp.Height(), 1100);
    EXPECT_EQ(io.DpiX(), 100);
    EXPECT_EQ(io.Height(), 1100);
    auto marker = MarkerOf(bmp, 100);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->PageNumber, 1);  // one image; the rest of the feeder is discarded
  }
}

TEST_F(TwainModalTest, OperationsAskedForFromThePageCallbackReturnAtOnce) {
  Prepare(true, false, 2);
  // Both start with values the test does not accept at the end, so a callback that never ran would
  // fail it.
  bool read = true;
  int sources = -1;
  OnPage = [&](int) {
    // The callback runs inside the acquisition, so a second conversation with the source is
    // refused with false. The capabilities already read must stay valid.
    read = Params->GetFromScanner();
    // The list can still be read here, because it was filled before and needs no new enumeration.
    sources = static_cast<int>(Params->SourceListData().size());
  };
  ASSERT_TRUE(AcquirePages());
  EXPECT_EQ(Pages.size(), 2u);
  EXPECT_FALSE(read);
  EXPECT_TRUE(Params->CapabilitiesValid());
  EXPECT_GT(sources, 0);
}

TEST_F(TwainModalTest, SettingsDialogAndCancelledDialog) {
  Prepare(true);
  TVLBitmap bmp;
  TIOParams io;
  // In this mode success comes with an empty bitmap, so callers cannot take true as proof of a
  // page.
  Params->SetShowSettingsOnly(true);
  EXPECT_TRUE(AcquireOne(bmp, io));  // closed with OK, no image
  EXPECT_TRUE(bmp.IsEmpty());
  EXPECT_FALSE(Params->SourceSettings().empty());  // the source's settings came back
  // The mode stays set in Params and would turn the acquisitions below into settings dialogs too.
  Params->SetShowSettingsOnly(false);

  TVLVirtualScannerSettings s;
  s.CancelFromUI = true;
  Configure(s);
  Params->SetVisibleDialog(true);
  // Cancelling counts as failure on both paths: the single acquisition here and the run over
  // several pages below.
  EXPECT_FALSE(AcquireOne(bmp, io));
  EXPECT_TRUE(LogHas("VLTW_MessageHook", "Processed MSG_CLOSEDSREQ"));
  EXPECT_FALSE(AcquirePages());
  EXPECT_TRUE(Pages.empty());
}

TEST_F(TwainModalTest, RefusedWhileAnotherOperationRuns) {
  Prepare(true);
  // The capabilities are read before the flag goes up, since reading them would be refused
  // afterwards.
  Params->GetFromScanner();
  TVLInsideTwain::SetIsInsideTwain(true);
  EXPECT_FALSE(AcquirePages());
  EXPECT_TRUE(Pages.empty());
  // A refused call must not lower the flag, which belongs to the operation that raised it.
  EXPECT_TRUE(TVLInsideTwain::IsInsideTwain());
  // No session object owns the flag here, so it is lowered by hand.
  TVLInsideTwain::SetIsInsideTwain(false);
}

TEST_F(TwainModalTest, ReusedProxyWindowSurvivesTheAcquisition) {
  Prepare(true, false, 1);
  VLGlobalSettings().TwainCompatibilityOptions |= vltcReuseTwainWindowHandle;
  ASSERT_TRUE(AcquirePages());
  TVLWindowHandle proxy = Params->TwainShared.hproxy;
  EXPECT_TRUE(VLWinIsWindow(proxy));
  ClearLog();
  ASSERT_TRUE(AcquirePages());
  EXPECT_TRUE(LogHas("CreateProxyWindow", "Already created"));
  // The same handle, not just some valid window: the second run took over the first one's proxy.
  EXPECT_EQ(Params->TwainShared.hproxy, proxy);
}

TEST_F(TwainModalTest, CompatibilityModeScansThroughAFile) {
  Prepare(true, false, 2);
  Params->SetCompatibilityMode(true);
  ASSERT_TRUE(AcquirePages());
  EXPECT_EQ(Pages.size(), 1u);  // nothing is negotiated, so the feeder stays off
  // Prepare asked for memory transfer; compatibility mode overrides that and leaves the change
  // visible in Params.
  EXPECT_TRUE(Params->FileTransfer());
  EXPECT_TRUE(LogHas("VLTW_XferReadyMulti", "File transfer mode"));
}

TEST_F(TwainModalTest, OneBitPagesOfAVanillaDriverComeOutTheRightWayRound) {
  for (int mech = 0; mech < 3; ++mech) {
    SCOPED_TRACE(mech);
    TVLVirtualScannerSettings s;
    s.Sheets = 1;
    s.VanillaBW = true;
    Configure(s);
    // Memory, native and file in turn, as mech counts 0, 1, 2.
    UseMechanism(mech == 0, mech == 2);
    Params->PixelType().SetCurrentValue(TWPT_BW);
    // AcquirePages appends to Pages, so the pages of the previous round have to go first.
    Pages.clear();
    ASSERT_TRUE(AcquirePages());
    ASSERT_EQ(Pages.size(), 1u);
    TVLBitmap& bmp = *Pages[0].Bitmap;
    ASSERT_EQ(bmp.PixelFormat(), vl1g);
    // A set bit is white, so a page left with reversed polarity fails on this margin pixel.
    EXPECT_TRUE(bmp.GetPixel1g(2, 2));  // the margin is white
    auto marker = MarkerOf(bmp, 100);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->PageNumber, 1);
    // And a single acquisition likewise.
    TVLBitmap one;
    TIOParams io;
    ASSERT_TRUE(AcquireOne(one, io));
    EXPECT_TRUE(one.GetPixel1g(2, 2));
  }
}

// ---------------------------------------------------------------------------
// Broken drivers: each ends its page with a reason in the log, keeps the
// pages before it, and the source can be used again afterwards.

struct Fault {
  const char* Name;
  // Applied after the settings common to all cases, so a fault may override them.
  std::function<void(TVLVirtualScannerSettings&)> Set;
  int Mechanism;      // 0 memory, 1 native, 2 file
  // 4 means page 3 was repaired and the run went on; 2 means the run stopped there and kept pages
  // 1 and 2.
  size_t Pages;       // delivered out of 4 with the fault on page 3
  const char* Reason;  // what the log says about the page
};

TEST_F(TwainModalTest, BrokenDriversEndThePageWithAReason) {
  const Fault faults[] = {
      {"fewer rows", [](auto& s) { s.RowsDelta = -300; }, 0, 4, "0 0 849 799"},
      {"more rows", [](auto& s) { s.RowsDelta = 400; }, 0, 4, "outside the image dropped"},
      {"too many columns", [](auto& s) { s.ColumnsDelta = 9000; }, 0, 2, "cannot hold"},
      {"fewer columns", [](auto& s) { s.ColumnsDelta = -50; }, 0, 4, "0 0 799 1099"},
      {"short strip", [](auto& s) { s.ShortStrip = 2; }, 0, 2, "short memory strip"},
      {"zero-length strip", [](auto& s) { s.EmptyStrip = 1; }, 0, 2, "empty memory strip"},
      {"unknown bit depth", [](auto& s) { s.InfoBitsPerPixel = 12; }, 0, 2, "Unsupported BitsPerPixel=12"},
      {"bad DIB header", [](auto& s) { s.BadDIB = true; }, 1, 2, "native image cannot be read"},
      {"no file", [](auto& s) { s.NoFile = true; }, 2, 2, "left no file"},
      {"strips without end", [](auto& s) { s.RowsDelta = 100000; }, 0, 2, "does not end its image"},
      {"failure mid-page", [](auto& s) { s.FailMidPage = 3; }, 0, 2, "TWRC_FAILURE"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.Name);
    Pages.clear();
    TVLVirtualScannerSettings s;
    s.Sheets = 4;
    s.FaultPage = 3;
    // A strip of 65536 bytes holds about 77 grey rows, so a page takes some fifteen strips and a
    // fault can strike in the middle of one.
    s.PreferredBufferSize = 65536;
    f.Set(s);
    Configure(s);
    UseMechanism(f.Mechanism == 0, f.Mechanism == 2);
    VLGlobalSettings().TwainTransferBufferSize = 65536;
    ClearLog();
    // A broken page ends the run early but does not make it fail; the reason is found in the log
    // only.
    EXPECT_TRUE(AcquirePages());
    ASSERT_EQ(Pages.size(), f.Pages);
    for (size_t i = 0; i < Pages.size(); ++i) {
      auto marker = MarkerOf(*Pages[i].Bitmap, 100);
      ASSERT_TRUE(marker);
      // Numbers without a gap prove that the faulty page was neither delivered damaged nor skipped
      // over.
      EXPECT_EQ(marker->PageNumber, static_cast<int>(i + 1));
    }
    if (*f.Reason) {
      bool found = false;
      for (const LogEntry& e : Log())
        found |= e.second.find(f.Reason) != std::string::npos;
      EXPECT_TRUE(found);
    }
    if (f.Pages == 4) {
      // Missing rows shorten the page and surplus ones are dropped: a delta of -300 gives 800
      // rows, +400 still gives 1100. For columns, -50 gives a width of 800.
      EXPECT_EQ(Pages[2].Bitmap->Height(), std::min(1100, 1100 + s.RowsDelta));
      EXPECT_EQ(Pages[2].Bitmap->Width(), std::min(850, 850 + s.ColumnsDelta));
    }
    EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
    // The transfer file and its folder must be gone after a fault as well.
    EXPECT_TRUE(std::filesystem::is_empty(fTemp.Path()));
    // Nothing is wedged: a clean scan works at once.
    Configure(TVLVirtualScannerSettings{});
    // Pages is not cleared before the clean scan, so its five pages are counted on top of those
    // already there.
    size_t before = Pages.size();
    EXPECT_TRUE(AcquirePages());
    EXPECT_EQ(Pages.size(), before + 5);
  }
}

TEST_F(TwainModalTest, RowsNoStripBroughtAreWhiteWhenNotCropped) {
  // With cropping on, the page would be cut to the 800 rows that arrived. Without it the height
  // stays 1100, and rows 800 to 1099 have to be filled.
  VLGlobalSettings().TwainCompatibilityOptions &= ~vltcCropBufferedTransferImage;
  for (bool vanilla : {false, true}) {
    SCOPED_TRACE(vanilla);
    TVLVirtualScannerSettings s;
    s.Sheets = 1;
    s.RowsDelta = -300;
    s.VanillaBW = vanilla;
    Configure(s);
    UseMechanism(true, false);
    Params->PixelType().SetCurrentValue(vanilla ? TWPT_BW : TWPT_GRAY);
    Pages.clear();
    ASSERT_TRUE(AcquirePages());
    ASSERT_EQ(Pages.size(), 1u);
    TVLBitmap& bmp = *Pages[0].Bitmap;
    ASSERT_EQ(bmp.Height(), 1100);
    bool white = true;
    for (int y = 800; y < 1100; ++y)
      for (int x = 0; x < bmp.Width(); ++x) white &= bmp.GetPixels(x, y) == CreateRGB(255, 255, 255);
    EXPECT_TRUE(white);
    EXPECT_FALSE(LogHas("FixBitmapSize", " "));
    // A single acquisition likewise, inverted once at its end.
    TVLBitmap one;
    TIOParams io;
    ASSERT_TRUE(AcquireOne(one, io));
    ASSERT_EQ(one.Height(), 1100);
    // Row 1050 was never delivered and row 10 was. In the black and white case, inverting only one
    // of the two regions would turn one of these pixels black.
    EXPECT_EQ(one.GetPixels(10, 1050), CreateRGB(255, 255, 255));
    EXPECT_EQ(one.GetPixels(10, 10), CreateRGB(255, 255, 255));
  }
}

// ---------------------------------------------------------------------------
// The file of a file transfer

TEST(TwainTransferFileTest, PrivateFileInAPrivateFolderRemovedAfterUse) {
  vltest::ScratchDir dir;
  std::string error;
  std::string name, folder;
  {
    auto file = TVLTwainTransferFile::Create(dir.Path().string(), error);
    ASSERT_TRUE(file) << error;
    // Copied out because the object, and with it the file and folder, is gone when they are
    // checked after the block.
    name = file->FileName();
    folder = std::filesystem::path(name).parent_path().string();
    EXPECT_LE(name.size(), 254u);
    EXPECT_EQ(std::filesystem::path(name).parent_path().parent_path(), dir.Path());
    EXPECT_EQ(std::filesystem::path(name).filename().string().rfind("~vltemp-", 0), 0u);
    struct stat st{};
    // lstat does not follow links, so a symbolic link in place of the folder or file would fail
    // the type checks.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // An empty file is no page.
    TVLBitmap bmp;
    // Create has already made the file with no content, so this is what a source that writes
    // nothing would leave.
    EXPECT_FALSE(VLTW_LoadTransferFile(name, bmp, nullptr, error));
    EXPECT_EQ(error, "the transferred file is empty");
  }
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_FALSE(std::filesystem::exists(folder));
  // A missing parent folder is not created; the result is null and error says why.
  EXPECT_FALSE(TVLTwainTransferFile::Create(dir.File("missing"), error));
  EXPECT_FALSE(error.empty());
}

TEST(TwainTransferFileTest, LinksAndOddFilesAreNotRead) {
  vltest::ScratchDir dir;
  std::string error;
  TVLBitmap bmp;
  // The link leads to an existing file, so the refusal is not due to a dangling target.
  std::filesystem::create_symlink("/etc/passwd", dir.File("link.bmp"));
  EXPECT_FALSE(VLTW_LoadTransferFile(dir.File("link.bmp"), bmp, nullptr, error));
  std::filesystem::create_directory(dir.File("folder.bmp"));
  EXPECT_FALSE(VLTW_LoadTransferFile(dir.File("folder.bmp"), bmp, nullptr, error));
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load.
    std::ofstream(dir.File("junk.bmp")) << "BMnot really a bitmap";
  }
  EXPECT_FALSE(VLTW_LoadTransferFile(dir.File("junk.bmp"), bmp, nullptr, error));
  EXPECT_NE(error.find("BMP"), std::string::npos);
  // Each string opens with the signature of a real image format (TIFF, JPEG, PNG) and goes on with
  // rubbish. The first needs its length of 18 spelled out, because its zero bytes would otherwise
  // end it early.
  for (std::string junk : {std::string("II*\0\x08\0\0\0\xff\xff garbage", 18), std::string("\xff\xd8\xff\xe0 garbage"),
                           std::string("\x89PNG\r\n\x1a\n....")}) {
    std::ofstream(dir.File("junk.bin"), std::ios::binary) << junk;
    EXPECT_FALSE(VLTW_LoadTransferFile(dir.File("junk.bin"), bmp, nullptr, error)) << junk;
    EXPECT_FALSE(error.empty());
  }
  {
    std::ofstream(dir.File("text.bmp")) << "hello";
  }
  EXPECT_FALSE(VLTW_LoadTransferFile(dir.File("text.bmp"), bmp, nullptr, error));
  // Without a known signature no reader is tried, hence a different message from that of a damaged
  // image.
  EXPECT_EQ(error, "the transferred file has an unknown format");
}

}  // namespace
