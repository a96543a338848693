// The multi-frame acquisition driver: pages from the virtual scanner become
// frames in front of the selected one, in order, with their resolution;
// aborts keep what arrived; frames removed meanwhile do not misplace pages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "io/VelloroMIO.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/Window.h"
#include "tests/VLTestSupport.h"
#include "tests/acquire/VirtualScannerTestSupport.h"

namespace {

// A view over a container of its own, reporting its structural changes to the
// component as the thumbnail view does.
class TFakeView : public TVLMIOViewLink {
 public:
  explicit TFakeView(TVelloroMIO& mio) : fMIO(mio) {}
  TVLMultiBitmap MB;
  int Selected = -1;

  TVLCustomMultiBitmap* MIOMultiBitmap() override { return &MB; }
  int MIOSelectedImage() const override { return Selected; }
  int MIOSelectedCount() const override { return Selected >= 0; }
  int MIOSelectedFrame(int k) const override { return k == 0 ? Selected : -1; }
  void MIOInsertImage(int Idx) override {
    MB.InsertImage(Idx);
    fMIO.FramesChanged(vlpuInsert, Idx, 0);
    Selected = Idx;
  }
  void MIOSetImage(int Idx, TVLBitmap& Bitmap) override { MB.SetImage(Idx, &Bitmap); }
  void MIOImageLoaded(int) override {}
  void MIOLockPaint() override {}
  void MIOUnlockPaint() override {}
  void MIOUpdate() override {}
  void Delete(int idx) {
    MB.DeleteImage(idx);
    fMIO.FramesChanged(vlpuDelete, idx, 0);
  }
  void Clear() {
    MB.Clear();
    fMIO.FramesChanged(vlpuClear, 0, 0);
  }

 private:
  TVelloroMIO& fMIO;
};

std::string Mark(TVLCustomMultiBitmap& mb, int idx, double dpi) {
  TVLBitmap b;
  return mb.CopyToVLBitmap(idx, b) ? vltest::PageMark(b, dpi) : "?";
}

class MIOAcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fMIO.SetAttachedMView(&fView);
    TVLAcquireParams& p = *fMIO.AcquireParams();
    ASSERT_TRUE(p.SetSourceByStr("Plentiscan Virtual Scanner"));
    p.SetVisibleDialog(false);
    p.SetXResolution(kDpi);
    p.SetYResolution(kDpi);
    p.SetPixelType(vlap8BitGrayScale);
    p.SetFeederEnabled(true);
    p.SetDuplexEnabled(false);
  }
  void TearDown() override {
    fMIO.TwainAcquireClose();
    TVLMessage msg;
    while (VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    }
  }
  void Scanner(const TVLVirtualScannerSettings& s) {
    const std::string block = s.Serialize();
    fMIO.TwainParams()->SourceSettings().assign(block.begin(), block.end());
  }
  void Sheets(int n) {
    TVLVirtualScannerSettings s;
    s.Sheets = n;
    Scanner(s);
  }
  // Frames the test puts in, told apart by their widths.
  void Frames(std::initializer_list<int> widths) {
    for (int w : widths) {
      TVLBitmap b;
      b.Allocate(w, 10, vl8g);
      b.Fill(128);
      fView.MB.AppendImage(&b);
    }
  }
  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (int i = 0; i < fView.MB.Count(); ++i) out.push_back(Mark(fView.MB, i, kDpi));
    return out;
  }
  using V = std::vector<std::string>;

  static constexpr double kDpi = 50;
  vltest::ScratchDir fTemp;
  vltest::ScopedTwainSettings fSettings{VL_TEST_TWAIN_DSM, fTemp.Path().string()};
  TVelloroMIO fMIO;
  TFakeView fView{fMIO};
};

TEST_F(MIOAcquireTest, DuplexSheetsArriveInFrontOfTheSelectedFrameInOrder) {
  Sheets(5);
  fMIO.AcquireParams()->SetDuplexEnabled(true);
  Frames({40, 41, 42});
  fView.Selected = 1;
  int progressCalls = 0, finished = 0;
  fMIO.SetOnProgress([&](void*, int) { ++progressCalls; });
  fMIO.SetOnFinishWork([&](void*) { ++finished; });
  ASSERT_TRUE(fMIO.Acquire(false));
  // The scanner numbers the sides one after another; even numbers are backs.
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2B", "3F", "4B", "5F", "6B", "7F", "8B", "9F", "10B", "w41", "w42"}));
  EXPECT_EQ(fView.Selected, 10) << "the last page is the selected frame";
  EXPECT_EQ(finished, 1);
  EXPECT_GT(progressCalls, 0);
  EXPECT_EQ(fMIO.ProgressTask(), vltUnknown);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(fView.MB.Params(i)->DpiX(), kDpi) << i;
    EXPECT_EQ(fView.MB.Params(i)->DpiY(), kDpi) << i;
    // What the transfer writes after the page's callback reaches the frame too.
    EXPECT_EQ(fView.MB.Params(i)->Width(), fView.MB.ImageWidth(i)) << i;
    EXPECT_EQ(fView.MB.Params(i)->BitsPerSample, 8) << i;
  }
  EXPECT_EQ(fView.MB.Params(1)->Filename, "Page 1 front");
  EXPECT_FALSE(fMIO.Aborting());
}

TEST_F(MIOAcquireTest, WithNothingSelectedOrAppendAtEndPagesGoToTheEnd) {
  Sheets(2);
  Frames({40});
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F"}));
  fView.Selected = 0;
  Sheets(1);
  ASSERT_TRUE(fMIO.Acquire(true));
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F", "1F"}));
}

TEST_F(MIOAcquireTest, AbortFromTheProgressHandlerKeepsThePagesReceived) {
  Sheets(5);
  fMIO.SetOnProgress([&](void*, int) {
    if (fView.MB.Count() >= 2) fMIO.SetAborting(true);
  });
  fMIO.Acquire(false);
  EXPECT_TRUE(fMIO.Aborting()) << "callers read the abort afterwards";
  const V marks = Marks();
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks.size(), 2u) << "the abort is seen right after the page that asked for it";
  for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], std::to_string(i + 1) + "F");
  // The next acquisition starts afresh.
  fMIO.SetOnProgress({});
  Sheets(1);
  EXPECT_TRUE(fMIO.Acquire(true));
  EXPECT_FALSE(fMIO.Aborting());
  EXPECT_EQ(Marks().back(), "1F");
}

TEST_F(MIOAcquireTest, FramesRemovedWhilePagesArriveDoNotMisplaceTheRest) {
  Sheets(4);
  Frames({40, 41, 42, 43});
  fView.Selected = 2;  // pages go in front of w42
  int calls = 0;
  fMIO.SetOnAfterAcquireBitmap([&](void*, int) {
    if (++calls == 1) fView.Delete(0);  // a frame before the insert point
    if (calls == 2) fView.Delete(fView.MB.Count() - 1);  // one behind it
  });
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w41", "1F", "2F", "3F", "4F", "w42"}));
  // Everything cleared meanwhile and a new document begun: the rest of the
  // pages follow it.
  Sheets(3);
  fView.Selected = 1;
  calls = 0;
  fMIO.SetOnAfterAcquireBitmap([&](void*, int) {
    if (++calls == 1) {
      fView.Clear();
      Frames({44, 45});
    }
  });
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w44", "w45", "2F", "3F"}));
}

TEST_F(MIOAcquireTest, AHandlerThatTakesEveryPageLeavesTheContainerAlone) {
  Sheets(3);
  Frames({40});
  int seen = 0;
  fMIO.SetOnAcquireBitmap([&](void*, TVLBitmap* b, int dx, int dy, bool& handled) {
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(dx, kDpi);
    EXPECT_EQ(dy, kDpi);
    ++seen;
    handled = true;
  });
  EXPECT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Marks(), (V{"w40"}));
  EXPECT_EQ(fMIO.NextToInsert(), 1);
}

TEST_F(MIOAcquireTest, PageRecordsGetTheKnownResolutionAndWhatTheBackEndWritesLater) {
  TVLBitmap page;
  page.Allocate(8, 8, vl24RGB);
  TIOParams* io = nullptr;
  fMIO.DoAcquireBitmap(&page, io, 300, 200);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(fView.MB.Params(0)->DpiX(), 300);
  EXPECT_EQ(fView.MB.Params(0)->DpiY(), 200);
  io->Filename = "Page 1 front";  // the back end fills the record after the callback
  TIOParams* io2 = nullptr;
  fMIO.DoAcquireBitmap(&page, io2, 0, 0);
  EXPECT_EQ(fView.MB.Params(0)->Filename, "Page 1 front");
  EXPECT_EQ(fView.MB.Params(1)->DpiX(), VLGlobalSettings().DefaultDpiX) << "0 leaves the default";
  // The frame is deleted before the back end writes: the write lands nowhere.
  fView.Delete(1);
  io2->Filename = "Page 2 front";
  TIOParams* io3 = nullptr;
  fMIO.DoAcquireBitmap(&page, io3, 0, 0);
  EXPECT_EQ(fView.MB.Count(), 2);
  EXPECT_EQ(fView.MB.Params(0)->Filename, "Page 1 front");
  EXPECT_EQ(fView.MB.Params(1)->Filename, "");
}

TEST_F(MIOAcquireTest, ASourceFailingHalfWayKeepsTheGoodPagesAndNoBrokenOne) {
  TVLVirtualScannerSettings s;
  s.Sheets = 4;
  s.FailMidPage = 3;
  Scanner(s);
  Frames({40});
  fMIO.Acquire(false);
  EXPECT_TRUE(fMIO.Aborting()) << "a failure reads as a stop";
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F"}));
  // A jam after the second sheet: the two sheets fed stay.
  TVLVirtualScannerSettings jam;
  jam.Sheets = 4;
  jam.JamAfterSheet = 2;
  Scanner(jam);
  fMIO.Acquire(true);
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F", "1F", "2F"}));
}

TEST_F(MIOAcquireTest, WhileAModelessSessionIsOpenAcquireAddsNothing) {
  Sheets(2);
  int closed = 0;
  fMIO.SetOnAcquireClose([&](void*) { ++closed; });
  ASSERT_TRUE(fMIO.TwainAcquireOpen());
  EXPECT_FALSE(fMIO.TwainAcquireOpen()) << "one session at a time";
  int finished = 0;
  fMIO.SetOnFinishWork([&](void*) { ++finished; });
  EXPECT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(finished, 0);
  // The session's pages arrive from the normal message loop.
  for (int i = 0; i < 1000 && fView.MB.Count() < 2; ++i) VLWinPumpMessages();
  EXPECT_EQ(Marks(), (V{"1F", "2F"}));
  fMIO.TwainAcquireClose();
  EXPECT_FALSE(fMIO.TwainSessionOpen());
  EXPECT_EQ(closed, 1);
}

// A command-line scanner uses the component without any view or window.
TEST(MIOAcquireWithoutView, PagesGoIntoTheComponentsOwnContainer) {
  vltest::ScratchDir dir;
  vltest::ScopedTwainSettings settings(VL_TEST_TWAIN_DSM, dir.Path().string());
  TVelloroMIO mio;
  TVLAcquireParams& p = *mio.AcquireParams();
  EXPECT_EQ(p.SelectedSource().Name, "Plentiscan Virtual Scanner") << "the virtual scanner is the default";
  p.SetVisibleDialog(false);
  p.SetXResolution(50);
  p.SetYResolution(50);
  p.SetFeederEnabled(true);
  TVLVirtualScannerSettings s;
  s.Sheets = 3;
  const std::string block = s.Serialize();
  mio.TwainParams()->SourceSettings().assign(block.begin(), block.end());
  ASSERT_TRUE(mio.Acquire(false));
  TVLCustomMultiBitmap& mb = *mio.TargetMultiBitmap();
  ASSERT_EQ(mb.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Mark(mb, i, 50), std::to_string(i + 1) + "F");
  EXPECT_EQ(mb.Params(2)->DpiX(), 50);
}

TEST(MIOAcquireNoDevice, WithoutASourceAcquireFailsAndFinishes) {
  vltest::ScratchDir dir;
  vltest::ScopedTwainSettings settings(dir.File("none.so"));
  TVelloroMIO mio;
  int finished = 0;
  mio.SetOnFinishWork([&](void*) { ++finished; });
  EXPECT_FALSE(mio.Acquire(false));
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(mio.TargetMultiBitmap()->Count(), 0);
  EXPECT_FALSE(mio.TwainAcquireOpen());
}

}  // namespace
