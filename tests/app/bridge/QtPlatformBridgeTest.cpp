// The bridge between Qt's event loop and our message layer: our windows are
// served while only Qt's loop runs, Qt stays alive while our loop waits, and
// the manager's source selection goes through the Qt dialog.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "app/QtPlatformBridge.h"
#include "imaging/GlobalSettings.h"
#include "platform/twain/TwainManagerLibrary.h"
#include "platform/twain/virtualscanner/VirtualScanner.h"
#include "platform/win/UserChoice.h"
#include "platform/win/Window.h"
#include "tests/VLTestSupport.h"
#include "tests/views/QtTestEnv.h"

namespace {

constexpr uint32_t kMsg1 = VLWM_USER + 1, kMsg2 = VLWM_USER + 2, kMsg3 = VLWM_USER + 3;

// A window of ours that records the posted messages its procedure is given.
struct TRecorder {
  TRecorder() {
    Window = VLWinCreateMessageWindow("recorder", [this](TVLWindowHandle, uint32_t msg, uintptr_t, intptr_t) {
      if (msg < VLWM_USER) return intptr_t{0};  // creation and destruction are sent, not posted
      Seen.push_back(msg);
      if (OnMessage) OnMessage(msg);
      return intptr_t{0};
    });
  }
  ~TRecorder() { VLWinDestroyWindow(Window); }
  TVLWindowHandle Window;
  std::vector<uint32_t> Seen;
  std::function<void(uint32_t)> OnMessage;
};

// Ends a wait for a message that never comes with a message of its own, so a
// broken bridge fails the test instead of hanging it.
class THangGuard {
 public:
  explicit THangGuard(TVLWindowHandle window) {
    fTimer.setSingleShot(true);
    QObject::connect(&fTimer, &QTimer::timeout, [window] { VLWinPostMessage(window, kGuardMsg, 0, 0); });
    fTimer.start(20000);
  }
  static constexpr uint32_t kGuardMsg = VLWM_APP;

 private:
  QTimer fTimer;
};

// Runs a few rounds of Qt's loop without waiting, to show that something
// does not happen.
void TurnQtLoop() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class QtPlatformBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    fBridge = std::make_unique<TVLQtPlatformBridge>();
  }
  void TearDown() override {
    fAnswerer.stop();
    fBridge.reset();
    TVLMessage msg;
    while (VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    }
    VLGlobalSettings() = fSaved;
  }

  // Answers the next chooser dialog from Qt's loop as soon as it is shown.
  void AnswerChooser(std::function<void(TVLQtChooseItemDialog&)> act) {
    fAnswered = false;
    fAnswerer.setInterval(0);
    fAnswerer.disconnect();
    QObject::connect(&fAnswerer, &QTimer::timeout, [this, act] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<TVLQtChooseItemDialog*>(w);
        if (dialog == nullptr || !dialog->isVisible()) continue;
        fAnswerer.stop();
        fAnswered = true;
        act(*dialog);
        return;
      }
    });
    fAnswerer.start();
  }

  std::unique_ptr<TVLQtPlatformBridge> fBridge;
  QTimer fAnswerer;
  bool fAnswered = false;
  TVLGlobalSettings fSaved;
};

TEST_F(QtPlatformBridgeTest, QtLoopServesOurWindows) {
  const struct {
    const char* Name;
    std::function<void(TRecorder&)> Post;
    std::vector<uint32_t> Expected;
  } cases[] = {
      {"posted on the GUI thread",
       [](TRecorder& r) {
         for (uint32_t m : {kMsg1, kMsg2, kMsg3}) VLWinPostMessage(r.Window, m, 0, 0);
       },
       {kMsg1, kMsg2, kMsg3}},
      {"posted from another thread",
       [](TRecorder& r) {
         std::thread([w = r.Window] { VLWinPostMessage(w, kMsg2, 0, 0); }).join();
       },
       {kMsg2}},
      {"posted by a window procedure",
       [](TRecorder& r) {
         r.OnMessage = [&r](uint32_t m) {
           if (m == kMsg1) VLWinPostMessage(r.Window, kMsg3, 0, 0);
         };
         VLWinPostMessage(r.Window, kMsg1, 0, 0);
       },
       {kMsg1, kMsg3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder r;
    c.Post(r);
    VL_TRY_EXPECT(r.Seen == c.Expected);
    EXPECT_EQ(VLWinQueuedMessageCount(), 0u);
  }
}

// Counts the events an object receives.
class TEventCounter : public QObject {
 public:
  int Count = 0;
  bool eventFilter(QObject*, QEvent*) override {
    ++Count;
    return false;
  }
};

// Nothing turns while there is nothing to do, also while a message waits
// for a TWAIN operation to end.
TEST_F(QtPlatformBridgeTest, IdleBridgeStaysQuiet) {
  TEventCounter counter;
  fBridge->installEventFilter(&counter);
  TurnQtLoop();
  EXPECT_EQ(counter.Count, 0) << "idle";

  TRecorder r;
  TVLInsideTwain::SetIsInsideTwain(true);
  VLWinPostMessage(r.Window, kMsg1, 0, 0);
  TurnQtLoop();
  const int held = counter.Count;
  EXPECT_LE(held, 1);
  TurnQtLoop();
  TurnQtLoop();
  EXPECT_EQ(counter.Count, held) << "a held-back message keeps the loop turning";
  EXPECT_TRUE(r.Seen.empty());
}

// Our waiting loop (the TWAIN modal loop) keeps Qt's events running and gets
// the message it waits for itself: the pump must not hand it to the window.
TEST_F(QtPlatformBridgeTest, WaitingForOurMessagesKeepsQtAlive) {
  QPushButton button("Abort");
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));

  const struct {
    const char* Name;
    std::function<void(TRecorder&, std::thread&)> Arrange;
  } cases[] = {
      {"a timer fires",
       [](TRecorder& r, std::thread&) { QTimer::singleShot(0, [w = r.Window] { VLWinPostMessage(w, kMsg1, 0, 0); }); }},
      {"a button is clicked",
       [&button](TRecorder& r, std::thread&) {
         QObject::disconnect(&button, nullptr, nullptr, nullptr);
         QObject::connect(&button, &QPushButton::clicked, [w = r.Window] { VLWinPostMessage(w, kMsg1, 0, 0); });
         const QPointF at(button.rect().center());
         const QPointF global(button.mapToGlobal(at.toPoint()));
         QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                              Qt::LeftButton, Qt::NoModifier));
         QCoreApplication::postEvent(&button, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                              Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
       }},
      {"another thread posts while Qt's loop sleeps",
       [](TRecorder& r, std::thread& poster) {
         // The thread posts only once the wait has turned Qt's loop.
         auto turned = std::make_shared<std::promise<void>>();
         poster = std::thread([w = r.Window, f = turned->get_future()]() mutable {
           f.wait();
           VLWinPostMessage(w, kMsg1, 0, 0);
         });
         QTimer::singleShot(0, [turned] { turned->set_value(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecorder r;
    std::thread poster;
    THangGuard guard(r.Window);
    c.Arrange(r, poster);
    TVLMessage m;
    const int got = VLWinGetMessage(m);
    if (poster.joinable()) poster.join();
    ASSERT_EQ(got, 1);
    EXPECT_EQ(m.hwnd, r.Window);
    EXPECT_EQ(m.message, kMsg1);
    TurnQtLoop();
    EXPECT_TRUE(r.Seen.empty()) << "the waiting loop takes its message; the pump keeps off";
  }
}

// Messages the waiting loop does not take are still served once Qt's own
// loop turns again, and a TWAIN operation keeps the queue to itself.
TEST_F(QtPlatformBridgeTest, HeldBackMessagesAreServedWhenTheQueueIsFree) {
  TRecorder waiter, other;
  QTimer::singleShot(0, [&] {
    VLWinPostMessage(other.Window, kMsg2, 0, 0);
    VLWinPostMessage(waiter.Window, kMsg1, 0, 0);
  });
  THangGuard guard(waiter.Window);
  TVLMessage m;
  ASSERT_EQ(VLWinGetMessage(m, waiter.Window), 1);
  EXPECT_EQ(m.message, kMsg1);
  VL_TRY_EXPECT(other.Seen == std::vector<uint32_t>{kMsg2});

  TVLInsideTwain::SetIsInsideTwain(true);
  VLWinPostMessage(other.Window, kMsg3, 0, 0);
  TurnQtLoop();
  EXPECT_EQ(other.Seen.size(), 1u) << "dispatched from under a running TWAIN operation";
  TVLInsideTwain::SetIsInsideTwain(false);
  VL_TRY_EXPECT(other.Seen == (std::vector<uint32_t>{kMsg2, kMsg3}));
}

// A quit message (our modal loop posts it again when it drains the queue)
// ends the application's loop instead of blocking our queue for good.
TEST_F(QtPlatformBridgeTest, QuitMessageEndsTheApplicationLoop) {
  TRecorder r;
  VLWinPostMessage(r.Window, kMsg1, 0, 0);
  VLWinPostQuitMessage(3);
  VLWinPostMessage(r.Window, kMsg2, 0, 0);
  QTimer hangGuard;  // only a broken bridge gets here; it turns a hang into a failure
  hangGuard.setSingleShot(true);
  QObject::connect(&hangGuard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  hangGuard.start(20000);
  // The application's own loop, as main runs it (it also ends the quit for later tests).
  EXPECT_EQ(QCoreApplication::exec(), 3);
  VL_TRY_EXPECT(r.Seen == (std::vector<uint32_t>{kMsg1, kMsg2}));
  EXPECT_EQ(VLWinQueuedMessageCount(), 0u);
}

TEST_F(QtPlatformBridgeTest, ChooserDialogReturnsTheUsersAnswer) {
  const std::vector<std::string> items{"Alpha Scanner", "Beta Camera", "Gamma Scanner"};
  const struct {
    const char* Name;
    int Default;
    std::function<void(TVLQtChooseItemDialog&)> Act;
    int Expected;
  } cases[] = {
      {"OK on the default", 1, [](TVLQtChooseItemDialog& d) { d.OkButton()->click(); }, 1},
      {"another row, then OK", 1,
       [](TVLQtChooseItemDialog& d) {
         d.List()->setCurrentRow(2);
         d.OkButton()->click();
       },
       2},
      {"double click on a row", 0,
       [](TVLQtChooseItemDialog& d) {
         ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
         QListWidget* list = d.List();
         list->doItemsLayout();
         const QPoint at = list->visualItemRect(list->item(2)).center();
         QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);  // the first click of the two
         QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
       },
       2},
      {"Cancel", 1, [](TVLQtChooseItemDialog& d) { d.reject(); }, -1},
      {"nothing selected: OK does nothing", -1,
       [](TVLQtChooseItemDialog& d) {
         EXPECT_FALSE(d.OkButton()->isEnabled());
         d.OkButton()->click();
         EXPECT_TRUE(d.isVisible());
         d.reject();
       },
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AnswerChooser([&](TVLQtChooseItemDialog& d) {
      EXPECT_EQ(d.windowTitle(), "Select Source");
      ASSERT_EQ(d.List()->count(), 3);
      EXPECT_EQ(d.List()->item(2)->text(), "Gamma Scanner");
      EXPECT_EQ(d.List()->currentRow(), c.Default);
      c.Act(d);
      if (d.isVisible()) d.reject();  // never leave the test inside the dialog
    });
    EXPECT_EQ(VLWinChooseItem("Select Source", items, c.Default), c.Expected);
    EXPECT_TRUE(fAnswered);
  }
}

TEST_F(QtPlatformBridgeTest, DestroyingTheBridgeRemovesItsHooks) {
  EXPECT_TRUE(fBridge->ChoosesWithDialog());
  EXPECT_TRUE(VLWinHasChooseItemHook());
  fBridge.reset();
  EXPECT_FALSE(VLWinHasChooseItemHook());
  EXPECT_EQ(VLWinChooseItem("Select Source", {"a", "b"}, 1), 1) << "without a GUI the default is taken";

  TRecorder r;
  VLWinPostMessage(r.Window, kMsg1, 0, 0);
  TurnQtLoop();
  EXPECT_TRUE(r.Seen.empty()) << "Qt's loop still pumps our queue";

  // A new bridge serves what was queued before it came.
  fBridge = std::make_unique<TVLQtPlatformBridge>();
  VL_TRY_EXPECT(r.Seen == std::vector<uint32_t>{kMsg1});
}

// The manager's selection through the TWAIN source-list operation, with our
// manager and a second source beside the built-in scanner.
TEST_F(QtPlatformBridgeTest, ManagerSelectionGoesThroughTheDialog) {
  VLGlobalSettings().TwainManagerPath = VL_TEST_TWAIN_DSM;
  TVLInsideTwain::SetIsInsideTwain(false);
  vltest::ScratchDir sources;
  std::filesystem::copy_file(VL_TEST_SOURCE_PATH, sources.File("test_source.so"));
  // Keeps the manager loaded, so the folder holds for the sessions below.
  auto manager = TVLTwainManagerLibrary::Load(VL_TEST_TWAIN_DSM);
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->SetSourceFolder(sources.Path().string()));

  const std::string loadable = "Test Loadable Source";
  TVLTwainParams params;
  ASSERT_EQ(params.SourceCount(), 2);
  const struct {
    const char* Name;
    bool Cancel;
  } cases[] = {{"cancelled", true}, {"chosen", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string defaultName = params.GetSourceName(params.GetDefaultSource());
    std::vector<QString> shown;
    AnswerChooser([&](TVLQtChooseItemDialog& d) {
      for (int i = 0; i < d.List()->count(); ++i) shown.push_back(d.List()->item(i)->text());
      if (c.Cancel) {
        d.reject();
        return;
      }
      d.List()->setCurrentRow(1);
      d.OkButton()->click();
    });
    std::string name;
    EXPECT_EQ(params.SelectSourceDialog(name, true), !c.Cancel);
    EXPECT_TRUE(fAnswered);
    EXPECT_EQ(shown, (std::vector<QString>{VLVirtualScannerName, QString::fromStdString(loadable)}));
    EXPECT_EQ(name, c.Cancel ? defaultName : loadable) << "a cancel gives the default source";
    EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
  }
}

}  // namespace
