// Windows, per-thread message queues and window hooks: the small part of a
// desktop window system that the TWAIN protocol needs. A data source talks to
// its application by posting messages to the application's window; the
// application fetches them from its queue and offers each one to the source.
//
// Every window belongs to the thread that created it; each thread has its own
// FIFO queue. Posting is thread-safe; window procedures always run on the
// thread that dispatches the message. This library is shared by the
// application, the data source manager and the data sources, so a window
// created on one side can be posted to from the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TVLWindowTag;
// Opaque and pointer-sized (it travels in TWAIN's TW_HANDLE fields); null is
// "no window". Handles are never reused, so a stale one is simply invalid.
using TVLWindowHandle = TVLWindowTag*;

struct TVLMessage {
  TVLWindowHandle hwnd = nullptr;  // null: a thread message
  uint32_t message = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  uint32_t time = 0;  // tick count when posted
};

// Message numbers.
constexpr uint32_t VLWM_NULL = 0x0000;
constexpr uint32_t VLWM_CREATE = 0x0001;
constexpr uint32_t VLWM_DESTROY = 0x0002;
constexpr uint32_t VLWM_ACTIVATE = 0x0006;  // wParam 1 activated, 0 deactivated
constexpr uint32_t VLWM_ENABLE = 0x000A;    // wParam 1 enabled, 0 disabled
constexpr uint32_t VLWM_CLOSE = 0x0010;
constexpr uint32_t VLWM_QUIT = 0x0012;  // wParam: exit code
constexpr uint32_t VLWM_USER = 0x0400;
constexpr uint32_t VLWM_APP = 0x8000;
// VLWinRegisterWindowMessage hands out numbers from this range.
constexpr uint32_t VLWM_REGISTERED_FIRST = 0xC000;
constexpr uint32_t VLWM_REGISTERED_LAST = 0xFFFF;

// Window styles (only what the protocol layers look at).
constexpr uint32_t VLWS_POPUP = 0x80000000u;
constexpr uint32_t VLWS_CHILD = 0x40000000u;
constexpr uint32_t VLWS_VISIBLE = 0x10000000u;
constexpr uint32_t VLWS_DISABLED = 0x08000000u;
constexpr uint32_t VLWS_BORDER = 0x00800000u;
constexpr uint32_t VLWS_DLGFRAME = 0x00400000u;
constexpr uint32_t VLWS_SYSMENU = 0x00080000u;
constexpr uint32_t VLWS_POPUPWINDOW = VLWS_POPUP | VLWS_BORDER | VLWS_SYSMENU;

struct TVLRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  friend bool operator==(const TVLRect&, const TVLRect&) = default;
};

using TVLWindowProc = std::function<intptr_t(TVLWindowHandle hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam)>;

struct TVLWindowCreateParams {
  std::string ClassName = "STATIC";
  std::string Title;
  uint32_t Style = 0;  // VLWS_VISIBLE makes it visible, VLWS_DISABLED disabled
  TVLWindowHandle Parent = nullptr;
  TVLRect Rect;
  TVLWindowProc Proc;  // empty: VLWinDefWindowProc
};

// --- windows ---------------------------------------------------------------

// Creates a window owned by the calling thread and sends it VLWM_CREATE.
// Returns null when Parent is given but is not a window.
TVLWindowHandle VLWinCreateWindow(const TVLWindowCreateParams& params);
// An invisible window that only receives messages.
TVLWindowHandle VLWinCreateMessageWindow(const std::string& title, TVLWindowProc proc);
// Sends VLWM_DESTROY to the window and then to its children, and removes them.
// Messages still queued for it are dropped when they come up. False when h is
// not a window.
bool VLWinDestroyWindow(TVLWindowHandle h);
bool VLWinIsWindow(TVLWindowHandle h);
// Default handling: VLWM_CLOSE destroys the window; everything else gives 0.
intptr_t VLWinDefWindowProc(TVLWindowHandle h, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Replaces the window procedure; returns the previous one (empty when h is no window).
TVLWindowProc VLWinSetWindowProc(TVLWindowHandle h, TVLWindowProc proc);

std::string VLWinGetWindowText(TVLWindowHandle h);
std::string VLWinGetClassName(TVLWindowHandle h);
uint32_t VLWinGetWindowStyle(TVLWindowHandle h);
TVLWindowHandle VLWinGetParent(TVLWindowHandle h);
bool VLWinGetWindowRect(TVLWindowHandle h, TVLRect& rect);
bool VLWinSetWindowRect(TVLWindowHandle h, const TVLRect& rect);

bool VLWinShowWindow(TVLWindowHandle h, bool visible);
bool VLWinIsWindowVisible(TVLWindowHandle h);
// Enables or disables input; sends VLWM_ENABLE when the state changes.
// Returns true when the window was disabled before the call.
bool VLWinEnableWindow(TVLWindowHandle h, bool enable);
bool VLWinIsWindowEnabled(TVLWindowHandle h);

// Thread identity as this layer sees it (small, stable numbers).
uint64_t VLWinCurrentThreadId();
uint64_t VLWinGetWindowThreadId(TVLWindowHandle h);
// The top-level (parentless) windows of a thread, oldest first.
std::vector<TVLWindowHandle> VLWinEnumThreadWindows(uint64_t threadId);

// The active window of the calling thread, or null.
TVLWindowHandle VLWinGetActiveWindow();
// Activates h (null deactivates). Window hooks of kind VLWH_CBT see
// VLHCBT_ACTIVATE first and may refuse it by returning non-zero. Returns the
// previously active window, or null when refused or when h is no window.
TVLWindowHandle VLWinSetActiveWindow(TVLWindowHandle h);

// --- message queue ---------------------------------------------------------

// Queues a message for the thread that owns h; a null h queues a thread
// message for the calling thread. False when h is not a window.
bool VLWinPostMessage(TVLWindowHandle h, uint32_t message, uintptr_t wParam, intptr_t lParam);
bool VLWinPostThreadMessage(uint64_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);
// Queues VLWM_QUIT with the exit code for the calling thread.
void VLWinPostQuitMessage(int exitCode);
// Calls the window procedure directly (any thread; the caller's thread runs it).
intptr_t VLWinSendMessage(TVLWindowHandle h, uint32_t message, uintptr_t wParam, intptr_t lParam);

constexpr uint32_t VLPM_NOREMOVE = 0;
constexpr uint32_t VLPM_REMOVE = 1;

// Filters: a non-null window takes only its messages; a range min..max (both
// 0: everything) takes only those numbers. VLWM_QUIT passes every filter.
// Looks at the calling thread's queue without waiting.
bool VLWinPeekMessage(TVLMessage& msg, TVLWindowHandle filter, uint32_t filterMin, uint32_t filterMax,
                      uint32_t removeFlag);
// Waits for a message and removes it: 1 for a message, 0 for VLWM_QUIT, -1
// when the filter window is not a window. While the queue holds nothing that
// matches, the thread's WaitForEvents hook runs (see below).
int VLWinGetMessage(TVLMessage& msg, TVLWindowHandle filter = nullptr, uint32_t filterMin = 0,
                    uint32_t filterMax = 0);
// Waits until the calling thread's queue holds any message.
void VLWinWaitMessage();
// Calls the procedure of msg.hwnd; a thread message or a destroyed window gives 0.
intptr_t VLWinDispatchMessage(const TVLMessage& msg);
// Dispatches every message queued right now for the calling thread, in order,
// and returns how many it dispatched. A VLWM_QUIT stays queued and stops it.
// The application's event loop calls this to serve our windows.
size_t VLWinPumpMessages();
// Number of messages queued for the calling thread.
size_t VLWinQueuedMessageCount();

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t VLWinGetTickCount();
// The same name always gives the same number (VLWM_REGISTERED_FIRST and up); 0
// for an empty name or when the range is used up.
uint32_t VLWinRegisterWindowMessage(const std::string& name);

// --- event loop integration ------------------------------------------------

// Lets a thread that also runs another event loop (the Qt one) keep it alive
// while this layer waits. WaitForEvents runs instead of a plain wait whenever
// VLWinGetMessage or VLWinWaitMessage find nothing: it should process the
// other loop's events and may block until one arrives. Wake is called (from
// any thread) whenever a message is queued for the thread, so a blocked
// WaitForEvents returns. Both may be empty.
struct TVLWinEventLoopHooks {
  std::function<void()> WaitForEvents;
  std::function<void()> Wake;
};
// Installs hooks for the calling thread (empty hooks remove them).
void VLWinSetEventLoopHooks(TVLWinEventLoopHooks hooks);

// --- window hooks ----------------------------------------------------------

constexpr int VLWH_CBT = 5;
constexpr int VLHCBT_ACTIVATE = 5;  // wParam: window being activated; lParam: the active one

struct TVLHookTag;
using TVLHookHandle = TVLHookTag*;
using TVLHookProc = std::function<intptr_t(int code, uintptr_t wParam, intptr_t lParam)>;

// Installs a hook for the calling thread; the newest hook runs first and passes
// the event on with VLWinCallNextHook. Null for an unknown kind.
TVLHookHandle VLWinSetWindowsHook(int kind, TVLHookProc proc);
// A hook may remove itself while it runs.
bool VLWinUnhookWindowsHook(TVLHookHandle hook);
// Runs the hooks installed before `hook`; 0 when there are none.
intptr_t VLWinCallNextHook(TVLHookHandle hook, int code, uintptr_t wParam, intptr_t lParam);
