// Windows: creation and destruction, enabling, enumeration, activation and
// the activation hook chain (a hook that removes itself while it runs).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/win/Window.h"

namespace {

TEST(WindowTest, CreatesDestroysAndDescribesWindows) {
  std::vector<uint32_t> seen;
  TVLWindowCreateParams p;
  // The procedure captures the local list by reference, so the window has to be destroyed while
  // that list is still alive; the test does so before it returns.
  p.Title = "Acquire Proxy";
  p.Style = VLWS_POPUPWINDOW;
  p.Proc = [&](TVLWindowHandle, uint32_t m, uintptr_t, intptr_t) {
    seen.push_back(m);
    return intptr_t{0};
  };
  TVLWindowHandle w = VLWinCreateWindow(p);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(VLWinGetClassName(w), "STATIC");
  EXPECT_EQ(VLWinGetWindowText(w), "Acquire Proxy");
  EXPECT_FALSE(VLWinIsWindowVisible(w)) << "not visible unless asked";
  TVLWindowCreateParams childParams;
  childParams.Parent = w;
  TVLWindowHandle child = VLWinCreateWindow(childParams);
  EXPECT_EQ(VLWinGetParent(child), w);
  TVLWindowCreateParams orphan;
  // A made-up non-null handle. Creation has to fail outright here, so no window ends up hanging
  // under a parent that does not exist.
  orphan.Parent = reinterpret_cast<TVLWindowHandle>(uintptr_t{0x999});
  EXPECT_EQ(VLWinCreateWindow(orphan), nullptr) << "a parent that is no window";

  // Activated first so that the null check after the destruction proves something: destroying the
  // active window must also clear the active state.
  VLWinSetActiveWindow(w);
  EXPECT_TRUE(VLWinDestroyWindow(w));
  EXPECT_FALSE(VLWinIsWindow(w));
  EXPECT_FALSE(VLWinIsWindow(child)) << "children go with their parent";
  EXPECT_EQ(VLWinGetActiveWindow(), nullptr);
  EXPECT_FALSE(VLWinDestroyWindow(w));
  // The first and last messages are pinned, while others may arrive in between.
  EXPECT_EQ(seen.front(), VLWM_CREATE);
  EXPECT_EQ(seen.back(), VLWM_DESTROY);
}

TEST(WindowTest, EnableReportsThePreviousStateAndNotifiesChanges) {
  int enableMessages = 0;
  TVLWindowHandle w = VLWinCreateMessageWindow("w", [&](TVLWindowHandle, uint32_t m, uintptr_t, intptr_t) {
    enableMessages += m == VLWM_ENABLE;
    return intptr_t{0};
  });
  EXPECT_TRUE(VLWinIsWindowEnabled(w));
  // The return value tells whether the window was disabled before the call, not whether the call
  // succeeded: false here, then true twice.
  EXPECT_FALSE(VLWinEnableWindow(w, false)) << "was enabled";
  EXPECT_TRUE(VLWinEnableWindow(w, false)) << "was disabled";
  EXPECT_FALSE(VLWinIsWindowEnabled(w));
  EXPECT_TRUE(VLWinEnableWindow(w, true));
  // Three calls, but enabled to disabled, disabled to disabled and disabled to enabled hold only
  // two changes.
  EXPECT_EQ(enableMessages, 2) << "only changes are announced";
  VLWinDestroyWindow(w);
  EXPECT_FALSE(VLWinIsWindowEnabled(w));
}

TEST(WindowTest, EnumeratesTheThreadsTopLevelWindowsOldestFirst) {
  TVLWindowHandle a = VLWinCreateMessageWindow("a", {});
  TVLWindowHandle b = VLWinCreateMessageWindow("b", {});
  TVLWindowCreateParams childParams;
  childParams.Parent = a;
  TVLWindowHandle child = VLWinCreateWindow(childParams);
  TVLWindowHandle other = nullptr;
  // Joined at once, so the handle is written before it is read. The window outlives the thread
  // that created it, and its thread ID is still asked for below.
  std::thread([&] { other = VLWinCreateMessageWindow("other thread", {}); }).join();
  auto mine = VLWinEnumThreadWindows(VLWinCurrentThreadId());
  // A window that is not listed gets the position mine.size(). The order check alone would
  // therefore pass with b missing, which is why the next line also requires b to be in range.
  auto pos = [&](TVLWindowHandle h) { return std::find(mine.begin(), mine.end(), h) - mine.begin(); };
  EXPECT_LT(pos(a), pos(b));
  EXPECT_EQ(pos(b) < static_cast<long>(mine.size()), true);
  EXPECT_EQ(pos(child), static_cast<long>(mine.size())) << "children are not top-level";
  EXPECT_EQ(pos(other), static_cast<long>(mine.size())) << "another thread's window";
  EXPECT_EQ(VLWinEnumThreadWindows(VLWinGetWindowThreadId(other)), std::vector<TVLWindowHandle>{other});
  // The child needs no call of its own because it goes with its parent a.
  for (TVLWindowHandle h : {a, b, other}) VLWinDestroyWindow(h);
}

TEST(WindowTest, ActivationHooksRunNewestFirstAndMayRemoveThemselves) {
  TVLWindowHandle first = VLWinCreateMessageWindow("first", {});
  TVLWindowHandle dialog = VLWinCreateMessageWindow("dialog", {});
  std::vector<std::pair<std::string, TVLWindowHandle>> calls;
  // Returns zero without calling the next hook: that ends the chain here and lets the activation
  // proceed.
  TVLHookHandle older = VLWinSetWindowsHook(VLWH_CBT, [&](int code, uintptr_t w, intptr_t) {
    EXPECT_EQ(code, VLHCBT_ACTIVATE);
    calls.emplace_back("older", reinterpret_cast<TVLWindowHandle>(w));
    return intptr_t{0};
  });
  // Declared before the hook is set because the lambda captures the variable by reference and
  // reads it only when an activation runs it, after the assignment.
  TVLHookHandle centering = nullptr;
  centering = VLWinSetWindowsHook(VLWH_CBT, [&](int code, uintptr_t w, intptr_t l) {
    calls.emplace_back("centering", reinterpret_cast<TVLWindowHandle>(w));
    VLWinUnhookWindowsHook(centering);  // once is enough, as the dialog centering does
    return VLWinCallNextHook(centering, code, w, l);
  });
  ASSERT_NE(centering, nullptr);
  // The result is the window that was active before, so this needs a start with none active.
  EXPECT_EQ(VLWinSetActiveWindow(first), nullptr);
  EXPECT_EQ(VLWinSetActiveWindow(dialog), first);
  using TCall = std::pair<std::string, TVLWindowHandle>;
  EXPECT_EQ(calls, (std::vector<TCall>{{"centering", first}, {"older", first}, {"older", dialog}}))
      << "newest first; the self-removing hook still passes its event on, and is gone afterwards";
  EXPECT_EQ(VLWinGetActiveWindow(), dialog);

  // A hook may refuse an activation.
  TVLHookHandle refuse = VLWinSetWindowsHook(VLWH_CBT, [](int, uintptr_t, intptr_t) { return intptr_t{1}; });
  // Null means refused here, since the window active before is still dialog.
  EXPECT_EQ(VLWinSetActiveWindow(first), nullptr);
  EXPECT_EQ(VLWinGetActiveWindow(), dialog);
  EXPECT_TRUE(VLWinUnhookWindowsHook(refuse));
  EXPECT_FALSE(VLWinUnhookWindowsHook(refuse));
  EXPECT_TRUE(VLWinUnhookWindowsHook(older));
  EXPECT_EQ(VLWinSetActiveWindow(first), dialog);
  EXPECT_EQ(VLWinSetWindowsHook(99, [](int, uintptr_t, intptr_t) { return intptr_t{0}; }), nullptr);
  // Clears the active window while its handle is still valid, so no activation is carried into
  // another test.
  VLWinSetActiveWindow(nullptr);
  VLWinDestroyWindow(first);
  VLWinDestroyWindow(dialog);
}

}  // namespace
