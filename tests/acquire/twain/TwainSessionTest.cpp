// The session core and the source list against our manager and its virtual
// scanner, driven the way the acquisition code drives them.
#include <gtest/gtest.h>

#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainSourceList.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/GlobalMemory.h"
#include "platform/win/UserChoice.h"
#include "tests/acquire/twain/TwainTestLog.h"

namespace {

using vltest::LogEntry;

// Compared letter for letter with source identities and log lines, so it must be exactly the
// product name the scanner reports.
const std::string kScanner = "Plentiscan Virtual Scanner";

// Points the session at the manager we build and restores the settings the
// tests change.
class TwainManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The whole settings object is saved before the first change, so tests may alter any field
    // without undoing it.
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TwainManagerPath = VL_TEST_TWAIN_DSM;
    // Replaces the whole option set, so each test starts with cropping alone and adds what it
    // needs.
    VLGlobalSettings().TwainCompatibilityOptions = vltcCropBufferedTransferImage;
    // The flag is shared by all sessions; one left up by an earlier test would make every
    // operation here be refused.
    TVLInsideTwain::SetIsInsideTwain(false);
  }
  void TearDown() override {
    // A hook installed by a test captures that test's local variables by reference, so it must not
    // outlive the test.
    VLWinSetChooseItemHook({});
    TVLMessage msg;
    // Empties the message queue, so that a leftover message, such as a posted quit, cannot end a
    // loop in the next test.
    while (VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    }
    // fLog is built before SetUp and destroyed after TearDown, so the current log file name is
    // carried over the restore.
    std::string log = VLGlobalSettings().TwainLogFile;
    VLGlobalSettings() = fSaved;
    VLGlobalSettings().TwainLogFile = log;  // the log object switches itself off
  }

  std::vector<LogEntry> Log() { return fLog.Entries(); }
  // Checks that the wanted entries occur in this order. On failure the message names the missing
  // entry and prints the whole log.
  void ExpectInOrder(const std::vector<LogEntry>& wanted) {
    std::string missing;
    auto log = Log();
    EXPECT_TRUE(vltest::ContainsInOrder(log, wanted, &missing)) << "missing " << missing << " in\n"
                                                                 << vltest::Dump(log);
  }

  vltest::ScopedTwainLog fLog;
  TVLGlobalSettings fSaved;
};

// A session on params, the way the acquisition code sets one up.
struct Session {
  // Ties the session record to params. Only pointers to params and its TwainShared are stored, so
  // params must outlive the session. Errors recorded by the session show up in params.LastError,
  // and the library and proxy window stay in TwainShared for later operations.
  explicit Session(TVLTwainParams& params) {
    grec.TWParams = &params;
    grec.PTwainShared = &params.TwainShared;
    grec.callingWnd = params.OwnerWindow();
    VLTW_CopyAppIdentity(grec, params);
  }
  // Climbs to the source-open state; false at the first step that fails.
  bool OpenSource() {
    // The window comes first because the manager is opened with it as parent.
    proxy = CreateProxyWindow(grec);
    grec.proxyWnd = proxy;
    // The state rises by one with each step: 1 at rest, 2 library loaded, 3 manager open, 4 source
    // open. The && stops at the first failure and leaves the state reached so far, from which
    // CloseAll can climb down.
    return VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, proxy) && VLTW_OpenSource(grec);
  }
  // Climbs back down from wherever it is.
  void CloseAll() {
    // Called whatever the state. It also brings a source that is still enabled (state 5) down, as
    // the tests that leave the modal loop early rely on.
    VLTW_CloseSource(grec);
    // Only state 3 means an open manager; after a failed load or open there is nothing to close.
    if (grec.nState == 3) VLTW_CloseSourceManager(grec, proxy);
    // By default library and window are kept for the next operation and only the state returns to
    // 1. The release option frees both.
    VLTW_UnloadSourceManager(grec, VLTW_Option(vltcReleaseTwainResources));
    DestroyProxyWindow(grec, VLTW_Option(vltcReleaseTwainResources));
  }
  TGrec grec;
  TVLWindowHandle proxy = nullptr;
};

// Other sources may be installed too, so the position is looked up, not assumed; -1 means the
// scanner is not listed.
int IndexOfScanner(TVLTwainParams& params) { return params.SourceNameToIndex(kScanner); }

// Gives the text that the tests store as the source's private settings, which is how they
// configure the scanner without its dialog.
std::string Serialized(const TVLVirtualScannerSettings& s) { return s.Serialize(); }

// ---------------------------------------------------------------------------
// Source list

TEST_F(TwainManagerTest, EnumerationListsTheVirtualScannerAndKeepsManagerAndWindow) {
  TVLTwainParams params;
  // Asking a fresh object for the count runs the whole enumeration: window, manager, list, and
  // down again. At least one is demanded, not exactly one, because the machine may have other
  // sources.
  ASSERT_GE(params.SourceCount(), 1);
  EXPECT_TRUE(params.SourceListValid());
  int idx = IndexOfScanner(params);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(params.GetSourceName(idx), kScanner);
  // The count itself is the first index out of range. Both ends answer with an empty name instead
  // of failing.
  EXPECT_EQ(params.GetSourceName(params.SourceCount()), "");
  EXPECT_EQ(params.GetSourceName(-1), "");
  for (const TW_IDENTITY& id : params.SourceListData()) EXPECT_NE(id.ProductName[0], '\0');
  // Unloading and destroying are still called at the end; their last entries show that they chose
  // to keep what they hold.
  ExpectInOrder({{"CreateProxyWindow", "begin"},
                 {"CreateProxyWindow", "Created"},
                 {"VLTW_LoadSourceManager", "begin"},
                 {"VLTW_LoadSourceManager", "Load OK"},
                 {"VLTW_OpenSourceManager", "begin"},
                 {"VLTW_OpenSourceManager", "Ok"},
                 {"VLTW_CloseSourceManager", "begin"},
                 {"VLTW_EmptyMessageQueue", "begin"},
                 {"VLTW_EmptyMessageQueue", "end"},
                 {"VLTW_CloseSourceManager", "Ok"},
                 {"VLTW_UnloadSourceManager", "begin"},
                 {"VLTW_UnloadSourceManager", "Not Unloaded, for future uses"},
                 {"DestroyProxyWindow", "begin"},
                 {"DestroyProxyWindow", "Not destroyed, for future uses"}});

  // Kept for the next operation, which reuses both.
  TVLWindowHandle proxy = params.TwainShared.hproxy;
  ASSERT_TRUE(VLWinIsWindow(proxy));
  EXPECT_EQ(VLWinGetWindowText(proxy), "Acquire Proxy");
  EXPECT_EQ(VLWinGetClassName(proxy), "STATIC");
  // The proxy only serves as a parent and message target, so the user must never see it.
  EXPECT_FALSE(VLWinIsWindowVisible(proxy));
  ASSERT_NE(params.TwainShared.hDSMLib, nullptr);
  fLog.Clear();
  int count = params.SourceCount();
  // Makes the list invalid, so the next count enumerates anew, this time with the library and
  // window that were kept.
  params.ClearSourceList();
  EXPECT_EQ(params.SourceCount(), count);
  ExpectInOrder({{"CreateProxyWindow", "Already created"}, {"VLTW_LoadSourceManager", "Already loaded"}});
  EXPECT_EQ(params.TwainShared.hproxy, proxy);

  // Gives up what the operations kept. The pointers must be null afterwards, above all DSM_Entry,
  // which would otherwise lead into an unloaded library.
  params.FreeResources();
  EXPECT_FALSE(VLWinIsWindow(proxy));
  EXPECT_EQ(params.TwainShared.hDSMLib, nullptr);
  EXPECT_EQ(params.TwainShared.DSM_Entry, nullptr);
  EXPECT_EQ(params.TwainShared.hproxy, nullptr);
}

TEST_F(TwainManagerTest, ReleaseOptionFreesManagerAndWindowAfterEachOperation) {
  VLGlobalSettings().TwainCompatibilityOptions |= vltcReleaseTwainResources;
  TVLTwainParams params;
  ASSERT_GE(params.SourceCount(), 1);
  ExpectInOrder({{"VLTW_UnloadSourceManager", "Unload OK"}, {"DestroyProxyWindow", "Destroyed"}});
  // Null members make the next operation load the library and create the window afresh.
  EXPECT_EQ(params.TwainShared.hDSMLib, nullptr);
  EXPECT_EQ(params.TwainShared.hproxy, nullptr);
}

// Without a manager nothing fails: the list is empty, stays invalid (and is
// asked for again), and no error is left behind.
TEST_F(TwainManagerTest, MissingManagerGivesAnEmptyListAndNoError) {
  vltest::ScratchDir dir;
  // A name inside a new, empty folder, so the load fails on every machine.
  VLGlobalSettings().TwainManagerPath = dir.File("no-such-manager.so");
  TVLTwainParams params;
  EXPECT_EQ(params.SourceCount(), 0);
  EXPECT_FALSE(params.SourceListValid());
  EXPECT_EQ(params.LastError, 0);
  EXPECT_EQ(params.LastErrorStr, "");
  // Compared as a whole, not as a selection: after the failed load neither opening nor unloading
  // is tried, yet the window is still handed back.
  EXPECT_EQ(Log(), (std::vector<LogEntry>{{"CreateProxyWindow", "begin"},
                                          {"CreateProxyWindow", "Created"},
                                          {"VLTW_LoadSourceManager", "begin"},
                                          {"DestroyProxyWindow", "begin"},
                                          {"DestroyProxyWindow", "Not destroyed, for future uses"}}))
      << vltest::Dump(Log());

  fLog.Clear();
  EXPECT_EQ(params.SourceCount(), 0);
  // The log was cleared, so this entry proves that an empty result is not cached and the manager
  // is tried again.
  EXPECT_TRUE(vltest::Contains(Log(), {"VLTW_LoadSourceManager", "begin"}));
  EXPECT_EQ(params.GetDefaultSource(), -1);
  EXPECT_FALSE(params.SelectSourceByName(kScanner));
  std::string name = "unchanged";
  // Even with raising requested, a manager that cannot be loaded gives a plain false. The
  // exception is for one that loads but does not open.
  EXPECT_NO_THROW(EXPECT_FALSE(params.SelectSourceDialog(name, true)));
  EXPECT_EQ(params.LastErrorStr, "");
  EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
}

TEST_F(TwainManagerTest, SelectionByNameIndexAndDefault) {
  TVLTwainParams params;
  int notified = 0;
  params.SetOnSourceSelected([&] { ++notified; });
  int idx = IndexOfScanner(params);
  ASSERT_GE(idx, 0);
  // This lookup ignores case but wants the complete name: one trailing space is enough for -1.
  EXPECT_EQ(params.SourceNameToIndex("PLENTISCAN VIRTUAL SCANNER"), idx);
  EXPECT_EQ(params.SourceNameToIndex(kScanner + " "), -1);

  // Moves the selection off the scanner first, so that the selection by name below has something
  // to change.
  params.SetSelectedSource(idx + 1);
  // The line above may have notified as well; counting starts afresh.
  notified = 0;
  // Unlike SourceNameToIndex, this accepts the beginning of a name, again in any case.
  EXPECT_TRUE(params.SelectSourceByName("plentiscan virtual"));
  EXPECT_EQ(params.SelectedSource(), idx);
  EXPECT_GT(notified, 0);  // the owner's unified parameters switch to TWAIN
  // A name that matches nothing leaves the previous selection in place.
  EXPECT_FALSE(params.SelectSourceByName("Camera"));
  EXPECT_EQ(params.SelectedSource(), idx);

  EXPECT_EQ(params.GetSourceName(params.GetDefaultSource()), kScanner);
  EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
}

TEST_F(TwainManagerTest, SelectionDialogReturnsTheChosenOrTheDefaultSource) {
  TVLTwainParams params;
  const struct {
    const char* name;
    bool cancel;
    bool expected;
  } cases[] = {{"chosen", false, true}, {"cancelled", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers in place of the user. It receives the names and the index of the default entry and
    // returns the chosen index, or -1 for cancel.
    VLWinSetChooseItemHook([&](const std::string&, const std::vector<std::string>& items, int def) {
      EXPECT_NE(std::find(items.begin(), items.end(), kScanner), items.end());
      return c.cancel ? -1 : def;
    });
    std::string name;
    EXPECT_EQ(params.SelectSourceDialog(name, true), c.expected);
    EXPECT_EQ(name, kScanner);  // the default source when the user cancels
    EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
  }
}

// The manager refuses a parent that is no window: the dialog cannot run.
TEST_F(TwainManagerTest, SelectionDialogWhenTheManagerDoesNotOpen) {
  // Created and destroyed at once, which leaves a handle that is not null but no longer names a
  // window.
  TVLWindowHandle gone = VLWinCreateWindow(TVLWindowCreateParams{});
  VLWinDestroyWindow(gone);
  for (bool raise : {true, false}) {
    SCOPED_TRACE(raise ? "raising" : "quiet");
    // The dead handle becomes the owner window and so the parent offered to the manager.
    TVLTwainParams params(gone);
    std::string name;
    if (raise) {
      try {
        params.SelectSourceDialog(name, true);
        // Reached only if the call returned normally, which is a failure in this round.
        ADD_FAILURE() << "no exception";
      } catch (const EVLException& e) {
        EXPECT_STREQ(e.what(), "Twain device not found!");
      }
    } else {
      EXPECT_FALSE(params.SelectSourceDialog(name, false));
    }
    // The flag must come down on both ways out, also when an exception leaves the call.
    EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
    EXPECT_TRUE(vltest::Contains(Log(), {"VLTW_OpenSourceManager", "FAILED!"}));
  }
}

TEST_F(TwainManagerTest, SelectionDialogModelessUsesAndKeepsTheProxyWindow) {
  VLGlobalSettings().TwainCompatibilityOptions |= vltcModelessSelectSource;
  TVLTwainParams params;
  std::string name;
  // No hook is installed, so the choice falls on the default source without a user.
  EXPECT_TRUE(params.SelectSourceDialog(name, true));
  EXPECT_EQ(name, kScanner);
  ExpectInOrder({{"CreateProxyWindow", "Created"},
                 {"VLTW_OpenSourceManager", "Ok"},
                 {"VLTW_CloseSourceManager", "Ok"},
                 {"DestroyProxyWindow", "Not destroyed, for future uses"}});
}

// ---------------------------------------------------------------------------
// Opening, enabling and closing a source

TEST_F(TwainManagerTest, OpenAndCloseTheSelectedSourceThroughEveryState) {
  TVLTwainParams params;
  // Selecting fills the list, and that run of the manager is over before the session starts.
  params.SelectSourceByName(kScanner);
  Session s(params);
  ASSERT_TRUE(s.OpenSource());
  EXPECT_EQ(s.grec.nState, 4);
  EXPECT_EQ(VLTW_Str32(s.grec.SourceId.ProductName), kScanner);
  EXPECT_TRUE(VLTW_CloseSource(s.grec));
  EXPECT_EQ(s.grec.nState, 3);
  EXPECT_TRUE(VLTW_CloseSourceManager(s.grec, s.proxy));
  EXPECT_EQ(s.grec.nState, 2);
  // False keeps the library loaded for later use; the session's state drops to 1 all the same.
  EXPECT_TRUE(VLTW_UnloadSourceManager(s.grec, false));
  EXPECT_EQ(s.grec.nState, 1);
  DestroyProxyWindow(s.grec, false);

  auto log = Log();
  // The version in this entry can vary, so it is matched by its beginning and, below, by the part
  // that follows the version.
  auto success = std::find_if(log.begin(), log.end(), [](const LogEntry& e) {
    return e.first == "VLTW_OpenSource" && e.second.rfind("Success opening name:\"" + kScanner + "\" ver:\"", 0) == 0;
  });
  ASSERT_NE(success, log.end()) << vltest::Dump(log);
  EXPECT_NE(success->second.find("\" twain:"), std::string::npos);
  ExpectInOrder({{"VLTW_OpenSource", "begin"},
                 {"VLTW_OpenSource", "Opening \"" + kScanner + "\""},
                 {"VLTW_CloseSource", "begin"},
                 {"VLTW_CloseSource", "Ok"}});
  EXPECT_EQ(params.LastErrorStr, "");
}

TEST_F(TwainManagerTest, AnIndexBeyondTheListOpensTheDefaultSource) {
  TVLTwainParams params;
  // Past the end however many sources there are: with one source installed this is index 4.
  // Opening falls back to the default source instead of failing.
  params.SetSelectedSource(params.SourceCount() + 3);
  Session s(params);
  ASSERT_TRUE(s.OpenSource());
  EXPECT_EQ(VLTW_Str32(s.grec.SourceId.ProductName), kScanner);
  EXPECT_TRUE(vltest::Contains(Log(), {"VLTW_OpenSource", "Opening default source"}));
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
}

TEST_F(TwainManagerTest, StepsRefuseTheWrongState) {
  TVLTwainParams params;
  params.FillSourceList();
  Session s(params);
  s.proxy = CreateProxyWindow(s.grec);
  ASSERT_TRUE(VLTW_LoadSourceManager(s.grec));
  // The state is 2 here. Opening a source needs 3, and enabling one needs 4.
  EXPECT_FALSE(VLTW_OpenSource(s.grec));  // the manager is not open yet
  EXPECT_FALSE(VLTW_EnableSource(s.grec, s.proxy));
  // Each step logs the same words for any unsuitable state, so "Already" also appears when the
  // session is still too low, as here.
  ExpectInOrder({{"VLTW_OpenSource", "Already loaded"}, {"VLTW_EnableSource", "Already enabled"}});
  EXPECT_TRUE(VLTW_LoadSourceManager(s.grec));  // loading twice is harmless
  // The second load must not count as another step up.
  EXPECT_EQ(s.grec.nState, 2);
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
}

// Whether the source's own dialog is shown: as asked, unless the source
// cannot run without it.
TEST_F(TwainManagerTest, EnableShowsTheDialogAsAskedOrWhenTheSourceNeedsIt) {
  const struct {
    const char* name;
    bool visibleDialog;
    // Makes the source refuse CAP_UICONTROLLABLE, which tells the session that it cannot run
    // without its dialog.
    bool refuseUIControllable;
    bool uiOnly;
    bool modal;
    // The %s takes the parent window's handle, known only at run time. True is written as -1, as
    // in ShowUI=-1.
    const char* uiLine;
    const char* action;
  } cases[] = {
      {"dialog asked", true, false, false, true, "ShowUI=-1 hParent=%s ModalUI=-1", "Scanning"},
      {"no dialog", false, false, false, false, "ShowUI=0 hParent=%s ModalUI=0", "Scanning"},
      {"source needs its dialog", false, true, false, true, "ShowUI=-1 hParent=%s ModalUI=-1", "Scanning"},
      {"settings only", true, false, true, false, "ShowUI=-1 hParent=%s ModalUI=0", "UI Only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of the previous case would otherwise satisfy the checks of this one.
    fLog.Clear();
    TVLTwainParams params;
    params.SetVisibleDialog(c.visibleDialog);
    TVLVirtualScannerSettings vs;
    if (c.refuseUIControllable) vs.RefuseCaps = {CAP_UICONTROLLABLE};
    std::string block = Serialized(vs);
    // Must be in place before the source is opened, because that is when the settings are handed
    // over.
    params.SourceSettings().assign(block.begin(), block.end());
    params.SelectSourceByName(kScanner);
    Session s(params);
    s.grec.uiOnly = c.uiOnly;
    s.grec.modal = c.modal;
    ASSERT_TRUE(s.OpenSource());
    ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
    EXPECT_EQ(s.grec.nState, 5);
    char line[128];
    std::snprintf(line, sizeof line, c.uiLine, std::to_string(reinterpret_cast<uintptr_t>(s.proxy)).c_str());
    ExpectInOrder({{"VLTW_EnableSource", "begin"}, {"VLTW_EnableSource", line}, {"VLTW_EnableSource", c.action},
                   {"VLTW_EnableSource", "Ok"}});
    // The extra line appears in the refusing case and in no other, so the comparison covers both
    // directions.
    EXPECT_EQ(vltest::Contains(Log(), {"VLTW_EnableSource", "CAP_UICONTROLLABLE=False"}), c.refuseUIControllable);
    EXPECT_TRUE(VLTW_DisableSource(s.grec));
    EXPECT_EQ(s.grec.nState, 4);
    s.CloseAll();
    EXPECT_EQ(s.grec.nState, 1);
  }
}

// While a source is enabled the user cannot reach the other windows of the
// application; afterwards exactly those that were disabled come back.
TEST_F(TwainManagerTest, OtherApplicationWindowsAreDisabledWhileTheSourceIsEnabled) {
  auto make = [](const char* title, uint32_t style) {
    TVLWindowCreateParams p;
    p.Title = title;
    p.Style = style;
    return VLWinCreateWindow(p);
  };
  TVLWindowHandle active = make("main form", VLWS_VISIBLE);
  TVLWindowHandle other = make("tool window", VLWS_VISIBLE);
  // Disabled before the source is enabled, so it must still be disabled afterwards.
  TVLWindowHandle alreadyOff = make("disabled window", VLWS_VISIBLE | VLWS_DISABLED);
  TVLWindowHandle hidden = make("hidden window", 0);
  // The active window is the one the session leaves enabled, so the test has to settle which one
  // that is.
  VLWinSetActiveWindow(active);

  TVLTwainParams params;
  params.SelectSourceByName(kScanner);
  Session s(params);
  ASSERT_TRUE(s.OpenSource());
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
  EXPECT_TRUE(VLWinIsWindowEnabled(active));
  EXPECT_FALSE(VLWinIsWindowEnabled(other));
  // A hidden window cannot be clicked, so it is left alone.
  EXPECT_TRUE(VLWinIsWindowEnabled(hidden));
  VLTW_DisableSource(s.grec);
  EXPECT_TRUE(VLWinIsWindowEnabled(other));
  // Only windows that the session itself disabled are remembered in WindowList. Enabling every
  // window at the end would wrongly switch this one on.
  EXPECT_FALSE(VLWinIsWindowEnabled(alreadyOff));
  // Emptied after use, so a later disable cannot enable the same windows again.
  EXPECT_TRUE(s.grec.WindowList.empty());
  s.CloseAll();
  for (TVLWindowHandle w : {active, other, alreadyOff, hidden}) VLWinDestroyWindow(w);
}

// ---------------------------------------------------------------------------
// The modal loop

TEST_F(TwainManagerTest, CancelFromTheSourceDialogEndsTheModalLoop) {
  TVLTwainParams params;
  TVLVirtualScannerSettings vs;
  vs.CancelFromUI = true;
  std::string block = Serialized(vs);
  params.SourceSettings().assign(block.begin(), block.end());
  params.SelectSourceByName(kScanner);
  Session s(params);
  s.grec.modal = true;
  ASSERT_TRUE(s.OpenSource());
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
  // Returns once the message hook has handled the source's close request and disabled the source,
  // hence state 4 without any call from here.
  VLTW_ModalEventLoop(s.grec);
  EXPECT_EQ(s.grec.nState, 4);
  EXPECT_FALSE(s.grec.transferDone);
  ExpectInOrder({{"VLTW_ModalEventLoop", "begin"},
                 {"VLTW_MessageHook", "State >= 5"},
                 {"VLTW_MessageHook", "Processed MSG_CLOSEDSREQ"},
                 {"VLTW_DisableSource", "Ok"},
                 {"VLTW_MessageHook", "end"},
                 {"VLTW_ModalEventLoop", "end"}});
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
}

TEST_F(TwainManagerTest, TransferReadyWithoutATransferDiscardsThePendingPages) {
  TVLTwainParams params;
  // Without a dialog nobody has to press a scan button, and the source reports a page by itself.
  params.SetVisibleDialog(false);
  params.SelectSourceByName(kScanner);
  Session s(params);
  s.grec.modal = true;
  ASSERT_TRUE(s.OpenSource());
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
  VLTW_ModalEventLoop(s.grec);
  // Discarding the pages does not disable the source: it stays at 5, and CloseAll takes it down.
  EXPECT_EQ(s.grec.nState, 5);
  ExpectInOrder({{"VLTW_MessageHook", "Event.msg=$0101"},
                 {"VLTW_AbortAllPendingXfers", "begin"},
                 {"VLTW_AbortAllPendingXfers", "Ok"},
                 {"VLTW_MessageHook", "Processed MSG_XFERREADY"},
                 {"VLTW_ModalEventLoop", "end"}});
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
}

TEST_F(TwainManagerTest, QuitEndsTheModalLoopAndSurvivesDraining) {
  TVLTwainParams params;
  params.SelectSourceByName(kScanner);
  Session s(params);
  s.grec.modal = true;
  ASSERT_TRUE(s.OpenSource());
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
  // Posted before the loop starts, so the loop finds it while the source is still enabled.
  VLWinPostQuitMessage(7);
  VLTW_ModalEventLoop(s.grec);
  EXPECT_EQ(s.grec.nState, 5);  // still enabled: only the loop ended

  VLWinPostQuitMessage(9);
  // Draining must not swallow a quit request, or the application would never learn that it should
  // end.
  VLTW_EmptyMessageQueue(s.grec);
  TVLMessage msg;
  ASSERT_TRUE(VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE));
  EXPECT_EQ(msg.message, VLWM_QUIT);
  // The code 9 shows that the request came through with its value and is not the earlier one with
  // 7.
  EXPECT_EQ(msg.wParam, 9u);
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
}

// The source's private settings go to it when it opens and come back when
// its settings dialog is closed with OK; no memory block is left behind.
TEST_F(TwainManagerTest, SettingsDialogClosedWithOkReturnsThePrivateSettings) {
  // Taken before anything is allocated and compared again after CloseAll, so a block left over
  // from either direction of the exchange is noticed.
  const size_t blocksBefore = VLGlobalLiveBlockCount();
  TVLTwainParams params;
  TVLVirtualScannerSettings vs;
  // Three differs from the scanner's usual five sheets, so finding it again proves that the block
  // made the round trip.
  vs.Sheets = 3;
  std::string block = Serialized(vs);
  params.SourceSettings().assign(block.begin(), block.end());
  params.SelectSourceByName(kScanner);
  Session s(params);
  s.grec.modal = true;
  s.grec.uiOnly = true;
  ASSERT_TRUE(s.OpenSource());
  // The source got its copy when it opened. Clearing ours means that what is found after the loop
  // can only have come from the source.
  params.SourceSettings().clear();
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));
  VLTW_ModalEventLoop(s.grec);
  EXPECT_TRUE(s.grec.closedOK);
  // Closing the settings dialog with OK disables the source but leaves it open.
  EXPECT_EQ(s.grec.nState, 4);
  auto back = TVLVirtualScannerSettings::Parse(
      std::string_view(reinterpret_cast<const char*>(params.SourceSettings().data()), params.SourceSettings().size()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Sheets, 3);
  ExpectInOrder({{"VLTW_EnableSource", "UI Only"}, {"VLTW_MessageHook", "Processed MSG_CLOSEDSOK"}});
  s.CloseAll();
  EXPECT_EQ(VLGlobalLiveBlockCount(), blocksBefore);
}

// A source that refuses to be enabled leaves the session open one step
// below, records why, and gives the application its windows back.
TEST_F(TwainManagerTest, RefusedEnableIsRecordedAndReleasesTheWindows) {
  TVLWindowCreateParams wp;
  wp.Title = "tool window";
  wp.Style = VLWS_VISIBLE;
  TVLWindowHandle other = VLWinCreateWindow(wp);
  TVLTwainParams params;
  params.SelectSourceByName(kScanner);
  Session s(params);
  ASSERT_TRUE(s.OpenSource());
  TVLWindowHandle gone = VLWinCreateWindow(TVLWindowCreateParams{});
  VLWinDestroyWindow(gone);
  EXPECT_FALSE(VLTW_EnableSource(s.grec, gone));  // nowhere for the source to post to
  EXPECT_EQ(s.grec.nState, 4);
  // ED_DS_FAILURE says that the source failed; the two values below hold its return code and the
  // condition code that explains it.
  EXPECT_EQ(s.grec.nErrDetail, ED_DS_FAILURE);
  EXPECT_EQ(s.grec.nErrRC, TWRC_FAILURE);
  EXPECT_EQ(s.grec.nErrCC, TWCC_BADVALUE);
  EXPECT_EQ(params.LastError, TWRC_FAILURE);
  // LastError holds the return code, while the text describes the condition code TWCC_BADVALUE.
  EXPECT_EQ(params.LastErrorStr, "Data parameter out of supported range");
  EXPECT_TRUE(vltest::Contains(Log(), {"VLTW_EnableSource", "FAILED!"}));
  // The windows must be usable after a refusal too, since no later disable step would bring them
  // back.
  EXPECT_TRUE(VLWinIsWindowEnabled(other));
  s.CloseAll();
  EXPECT_EQ(s.grec.nState, 1);
  VLWinDestroyWindow(other);
}

// A click dispatched by a running session must not start a second one.
TEST_F(TwainManagerTest, OperationsStartedFromInsideARunningSessionAreRefused) {
  TVLTwainParams params;
  params.SelectSourceByName(kScanner);
  Session s(params);
  s.grec.modal = true;
  // Raises the shared flag for as long as this object lives. Entered tells whether it got it,
  // which it would not if another session were running.
  TVLInsideTwain running(s.grec);
  ASSERT_TRUE(running.Entered());
  ASSERT_TRUE(s.OpenSource());
  ASSERT_TRUE(VLTW_EnableSource(s.grec, s.proxy));

  // A separate object with its own TwainShared, so a refusal can come only from the shared flag.
  TVLTwainParams other;
  // Each start value differs from the one expected after a refusal, so a call that never happened
  // would be noticed.
  struct {
    int count = -2;
    bool valid = true;
    int defaultIdx = -2;
    bool dialog = true;
    std::string defaultName = "x";
  } seen;
  TVLWindowCreateParams wp;
  wp.Title = "button";
  // Runs when the modal loop dispatches the posted message, that is, in the middle of the outer
  // session. It tries each operation once and keeps the answers for the checks after the loop.
  wp.Proc = [&](TVLWindowHandle h, uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
    if (m != VLWM_USER) return VLWinDefWindowProc(h, m, w, l);
    seen.count = other.SourceCount();
    seen.valid = other.SourceListValid();
    seen.defaultIdx = other.GetDefaultSource();
    seen.defaultName = VLTW_GetDefaultSourceName(other.TwainShared, nullptr);
    std::string name;
    seen.dialog = other.SelectSourceDialog(name, true);
    // Nobody closes the source's dialog here, so the quit message is what ends the outer loop.
    VLWinPostQuitMessage(0);
    return 0;
  };
  TVLWindowHandle button = VLWinCreateWindow(wp);
  // Posted, not sent: it waits in the queue until the loop picks it up.
  VLWinPostMessage(button, VLWM_USER, 0, 0);
  VLTW_ModalEventLoop(s.grec);

  EXPECT_EQ(seen.count, 0);
  EXPECT_FALSE(seen.valid);
  EXPECT_EQ(seen.defaultIdx, -1);
  EXPECT_EQ(seen.defaultName, "");
  EXPECT_FALSE(seen.dialog);
  EXPECT_TRUE(TVLInsideTwain::IsInsideTwain());  // still the running session's
  // Refused before any work began: the second object never loaded the manager.
  EXPECT_EQ(other.TwainShared.hDSMLib, nullptr);
  s.CloseAll();
  VLWinDestroyWindow(button);
}

}  // namespace
