// Modeless acquisitions: the call returns at once and the pages arrive from
// Qt's event loop through the session's message window, until the source
// or the application closes the session.
#include <gtest/gtest.h>

#include "acquire/TwainSession.h"
#include "app/QtPlatformBridge.h"
#include "tests/acquire/twain/TwainAcquireFixture.h"
#include "tests/views/QtTestEnv.h"

namespace {

// A few rounds of Qt's loop without waiting, to show that nothing more happens.
void TurnQtLoop() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class TwainModelessTest : public vltest::TwainAcquireTest {
 protected:
  void SetUp() override {
    vltest::TwainAcquireTest::SetUp();
    fBridge = std::make_unique<TVLQtPlatformBridge>();
  }
  void TearDown() override {
    if (Session != nullptr) VLTWAINAcquireClose(Session);
    fBridge.reset();
    vltest::TwainAcquireTest::TearDown();
  }
  void Prepare(int sheets, bool cancel = false) {
    TVLVirtualScannerSettings s;
    s.Sheets = sheets;
    s.CancelFromUI = cancel;
    Configure(s);
    Params->XResolution().SetCurrentValue(100);
    Params->YResolution().SetCurrentValue(100);
    Params->PixelType().SetCurrentValue(TWPT_GRAY);
    Params->SetFeederEnabled(true);
  }
  bool Open() {
    Session = VLTWAINAcquireOpen(Params.get(), &Params->TwainShared, &SessionParams, false, nullptr, Keeper(), [this] {
      ++Closed;
      Session = nullptr;  // the owner forgets its session in the callback
    });
    return Session != nullptr;
  }

  PGrec Session = nullptr;
  int Closed = 0;

 private:
  std::unique_ptr<TVLQtPlatformBridge> fBridge;
};

TEST_F(TwainModelessTest, PagesArriveFromTheQtLoopUntilTheApplicationCloses) {
  Prepare(3);
  ASSERT_TRUE(Open());
  EXPECT_TRUE(Pages.empty());  // nothing happens inside the call
  EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
  EXPECT_TRUE(LogHas("VLTWAINAcquireOpen", "result= "));
  VL_TRY_ASSERT(Pages.size() == 3);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(vltest::MarkerOf(*Pages[i].Bitmap, 100)->PageNumber, static_cast<int>(i + 1));
  EXPECT_EQ(Session->nState, 5);  // the source stays enabled for more
  EXPECT_EQ(Closed, 0);
  EXPECT_TRUE(LogHas("TVLProxyWin.WWndProc", "state=5"));

  VLTWAINAcquireClose(Session);
  EXPECT_EQ(Session, nullptr);
  EXPECT_EQ(Closed, 1);
  ExpectInOrder({{"VLTWAINAcquireClose", "begin"},
                 {"_VLTWAINAcquireClose", "begin"},
                 {"VLTW_CloseSource", "Ok"},
                 {"VLTW_UnloadSourceManager", "Unload OK"},
                 {"_VLTWAINAcquireClose", "end"},
                 {"VLTWAINAcquireClose", "end"}});
  // The manager is given back and the source is free for the next session.
  EXPECT_EQ(Params->TwainShared.hDSMLib, nullptr);
  Pages.clear();
  ASSERT_TRUE(Open());
  VL_TRY_ASSERT(Pages.size() == 3);
}

TEST_F(TwainModelessTest, ASourceThatAsksToCloseEndsTheSessionOnce) {
  Prepare(2, true);
  Params->SetVisibleDialog(true);
  ASSERT_TRUE(Open());
  VL_TRY_ASSERT(Closed == 1);
  EXPECT_EQ(Session, nullptr);
  EXPECT_TRUE(Pages.empty());
  EXPECT_TRUE(LogHas("VLTW_MessageHook", "Processed MSG_CLOSEDSREQ"));
  TurnQtLoop();
  EXPECT_EQ(Closed, 1);
}

TEST_F(TwainModelessTest, WithoutAManagerNothingOpensAndTheOwnerIsToldOnce) {
  Params->FreeResources();
  VLGlobalSettings().TwainManagerPath = fTemp.File("no-such-manager.so");
  EXPECT_FALSE(Open());
  EXPECT_EQ(Closed, 1);
  TurnQtLoop();
  EXPECT_EQ(Closed, 1);
}

}  // namespace
