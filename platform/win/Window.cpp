/*
 * Models windows, per-thread message queues and hooks for one process. All shared state sits in
 * one object behind a mutex that is not recursive, so window procedures and hooks are copied or
 * held under the lock and called after releasing it; they usually call back into these functions.
 * A posted message joins the queue of the thread that owns the window, and that thread takes it
 * out and dispatches it. A sent message skips the queue and runs the procedure at once on the
 * caller's thread.
 */
#include "platform/win/Window.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Parent 0 marks a top-level window. An empty Proc means the default procedure handles the
// messages.
struct TWindowRec {
  uintptr_t Id = 0;
  uint64_t ThreadId = 0;
  std::string ClassName;
  std::string Title;
  uint32_t Style = 0;
  uintptr_t Parent = 0;
  TVLRect Rect;
  TVLWindowProc Proc;
};

struct THookRec {
  uintptr_t Id = 0;
  int Kind = 0;
  TVLHookProc Proc;
  // Guarded by the system lock. It tells copies of the chain that are still running to skip this
  // hook.
  bool Removed = false;
};

struct TThreadState {
  std::deque<TVLMessage> Queue;
  std::condition_variable Changed;
  TVLWinEventLoopHooks Hooks;
  std::vector<std::shared_ptr<THookRec>> WindowHooks;  // newest first
  uintptr_t Active = 0;
};

// Stands in for the operating system's window manager: one per process, in
// the one shared library that every module links.
class TWindowSystem {
 public:
  std::mutex Lock;
  std::map<uintptr_t, std::shared_ptr<TWindowRec>> Windows;  // ordered by creation
  std::map<uint64_t, std::shared_ptr<TThreadState>> Threads;
  std::map<std::string, uint32_t> RegisteredMessages;
  uintptr_t NextWindowId = 0x10000;
  uintptr_t NextHookId = 0x20000;

  // Caller holds Lock.
  TThreadState& Thread(uint64_t id) {
    auto& slot = Threads[id];
    if (!slot) slot = std::make_shared<TThreadState>();
    return *slot;
  }
  std::shared_ptr<TWindowRec> Find(TVLWindowHandle h) {
    auto it = Windows.find(reinterpret_cast<uintptr_t>(h));
    return it == Windows.end() ? nullptr : it->second;
  }
};

TWindowSystem& Sys() {
  static TWindowSystem sys;
  return sys;
}

TVLWindowHandle ToHandle(uintptr_t id) { return reinterpret_cast<TVLWindowHandle>(id); }
uintptr_t ToId(TVLWindowHandle h) { return reinterpret_cast<uintptr_t>(h); }

bool Matches(const TVLMessage& m, TVLWindowHandle filter, uint32_t lo, uint32_t hi) {
  // Quit passes every filter; otherwise a loop that waits for one window or range would never end.
  if (m.message == VLWM_QUIT) return true;
  if (filter != nullptr && m.hwnd != filter) return false;
  // A range of 0 to 0 means no range filter.
  if ((lo != 0 || hi != 0) && (m.message < lo || m.message > hi)) return false;
  return true;
}

// Queues under the lock and returns the wake hook to call after unlocking.
std::function<void()> QueueLocked(TWindowSystem& sys, uint64_t thread, const TVLMessage& m) {
  TThreadState& t = sys.Thread(thread);
  t.Queue.push_back(m);
  t.Changed.notify_all();
  // Returned as a copy, so it can be called after the lock is gone even if the hooks are replaced
  // meanwhile.
  return t.Hooks.Wake;
}

// The hook chain being run on this thread, so VLWinCallNextHook can find the
// next entry even when a hook has just removed itself.
thread_local std::vector<std::vector<std::shared_ptr<THookRec>>> tRunningChains;

// Runs only the first live hook of the kind at or after start. Later ones run only if that hook
// calls VLWinCallNextHook. An exhausted chain gives 0, which VLWinSetActiveWindow takes as
// consent.
intptr_t RunChainFrom(const std::vector<std::shared_ptr<THookRec>>& chain, size_t start, int kind, int code,
                      uintptr_t wParam, intptr_t lParam) {
  for (size_t i = start; i < chain.size(); ++i) {
    const auto& rec = chain[i];
    if (rec->Kind != kind) continue;
    {
      std::lock_guard<std::mutex> g(Sys().Lock);
      if (rec->Removed) continue;
    }
    return rec->Proc(code, wParam, lParam);
  }
  return 0;
}

// Works on a snapshot, so hooks can be added or removed while it runs. Snapshots are stacked
// because a hook may activate another window and start a second chain inside the first.
intptr_t RunHooks(int kind, int code, uintptr_t wParam, intptr_t lParam) {
  std::vector<std::shared_ptr<THookRec>> chain;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    chain = Sys().Thread(VLWinCurrentThreadId()).WindowHooks;
  }
  if (chain.empty()) return 0;
  tRunningChains.push_back(chain);
  // Pops the snapshot on every way out, including an exception thrown by a hook.
  struct TPop {
    ~TPop() { tRunningChains.pop_back(); }
  } pop;
  return RunChainFrom(tRunningChains.back(), 0, kind, code, wParam, lParam);
}

}  // namespace

// Numbers threads from 1 in the order they first ask. That leaves 0 free to mean no thread.
uint64_t VLWinCurrentThreadId() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t id = next++;
  return id;
}

// Registers the window before sending VLWM_CREATE, because the send finds the procedure through
// the handle. The procedure's answer is not used. An unknown parent gives null and sends nothing.
TVLWindowHandle VLWinCreateWindow(const TVLWindowCreateParams& params) {
  auto rec = std::make_shared<TWindowRec>();
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    if (params.Parent != nullptr && !Sys().Find(params.Parent)) return nullptr;
    rec->Id = Sys().NextWindowId;
    Sys().NextWindowId += 0x10;
    rec->ThreadId = VLWinCurrentThreadId();
    rec->ClassName = params.ClassName;
    rec->Title = params.Title;
    rec->Style = params.Style;
    rec->Parent = ToId(params.Parent);
    rec->Rect = params.Rect;
    rec->Proc = params.Proc;
    Sys().Windows[rec->Id] = rec;
  }
  TVLWindowHandle h = ToHandle(rec->Id);
  VLWinSendMessage(h, VLWM_CREATE, 0, 0);
  return h;
}

TVLWindowHandle VLWinCreateMessageWindow(const std::string& title, TVLWindowProc proc) {
  TVLWindowCreateParams p;
  p.ClassName = "Message";
  p.Title = title;
  p.Proc = std::move(proc);
  return VLWinCreateWindow(p);
}

// The window is told first, then its children are destroyed, and its own record goes last, so the
// handle still works while the procedure handles VLWM_DESTROY. The children are listed beforehand,
// as the lock cannot be held across the messages; one that has gone in the meantime just returns
// false.
bool VLWinDestroyWindow(TVLWindowHandle h) {
  std::vector<uintptr_t> children;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    if (!Sys().Find(h)) return false;
    for (const auto& [id, w] : Sys().Windows)
      if (w->Parent == ToId(h)) children.push_back(id);
  }
  VLWinSendMessage(h, VLWM_DESTROY, 0, 0);
  for (uintptr_t c : children) VLWinDestroyWindow(ToHandle(c));
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  if (!rec) return true;  // destroyed from inside its own VLWM_DESTROY
  TThreadState& t = Sys().Thread(rec->ThreadId);
  // Activation is simply cleared: no hook runs and no other window takes over.
  if (t.Active == rec->Id) t.Active = 0;
  Sys().Windows.erase(rec->Id);
  return true;
}

bool VLWinIsWindow(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  return Sys().Find(h) != nullptr;
}

intptr_t VLWinDefWindowProc(TVLWindowHandle h, uint32_t message, uintptr_t, intptr_t) {
  if (message == VLWM_CLOSE) VLWinDestroyWindow(h);
  return 0;
}

// Returns the previous procedure so that a replacement can forward to it. An empty result means
// either an unknown window or one that had no procedure.
TVLWindowProc VLWinSetWindowProc(TVLWindowHandle h, TVLWindowProc proc) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  if (!rec) return {};
  std::swap(rec->Proc, proc);
  return proc;
}

std::string VLWinGetWindowText(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec ? rec->Title : std::string();
}

std::string VLWinGetClassName(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec ? rec->ClassName : std::string();
}

uint32_t VLWinGetWindowStyle(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec ? rec->Style : 0;
}

TVLWindowHandle VLWinGetParent(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec ? ToHandle(rec->Parent) : nullptr;
}

bool VLWinGetWindowRect(TVLWindowHandle h, TVLRect& rect) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  if (!rec) return false;
  rect = rec->Rect;
  return true;
}

bool VLWinSetWindowRect(TVLWindowHandle h, const TVLRect& rect) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  if (!rec) return false;
  rec->Rect = rect;
  return true;
}

// Only changes the style bit; no message is sent.
bool VLWinShowWindow(TVLWindowHandle h, bool visible) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  if (!rec) return false;
  rec->Style = visible ? (rec->Style | VLWS_VISIBLE) : (rec->Style & ~VLWS_VISIBLE);
  return true;
}

bool VLWinIsWindowVisible(TVLWindowHandle h) { return (VLWinGetWindowStyle(h) & VLWS_VISIBLE) != 0; }

bool VLWinEnableWindow(TVLWindowHandle h, bool enable) {
  bool wasDisabled = false;
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    auto rec = Sys().Find(h);
    if (!rec) return false;
    wasDisabled = (rec->Style & VLWS_DISABLED) != 0;
    // True when the state really flips: a disabled window being enabled, or an enabled one being
    // disabled. Repeating the current state sends no message.
    changed = wasDisabled == enable;
    rec->Style = enable ? (rec->Style & ~VLWS_DISABLED) : (rec->Style | VLWS_DISABLED);
  }
  if (changed) VLWinSendMessage(h, VLWM_ENABLE, enable ? 1 : 0, 0);
  return wasDisabled;
}

bool VLWinIsWindowEnabled(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec && (rec->Style & VLWS_DISABLED) == 0;
}

uint64_t VLWinGetWindowThreadId(TVLWindowHandle h) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto rec = Sys().Find(h);
  return rec ? rec->ThreadId : 0;
}

// Lists top-level windows only, oldest first, because ids grow with each creation.
std::vector<TVLWindowHandle> VLWinEnumThreadWindows(uint64_t threadId) {
  std::vector<TVLWindowHandle> out;
  std::lock_guard<std::mutex> g(Sys().Lock);
  for (const auto& [id, w] : Sys().Windows)
    if (w->ThreadId == threadId && w->Parent == 0) out.push_back(ToHandle(id));
  return out;
}

TVLWindowHandle VLWinGetActiveWindow() {
  std::lock_guard<std::mutex> g(Sys().Lock);
  return ToHandle(Sys().Thread(VLWinCurrentThreadId()).Active);
}

// Asks the hooks first, and any nonzero answer vetoes the change. Null is returned for a veto or
// an unknown window, but also when no window was active before, so it does not prove failure.
TVLWindowHandle VLWinSetActiveWindow(TVLWindowHandle h) {
  TVLWindowHandle previous;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    if (h != nullptr && !Sys().Find(h)) return nullptr;
    previous = ToHandle(Sys().Thread(VLWinCurrentThreadId()).Active);
  }
  if (h == previous) return previous;
  if (RunHooks(VLWH_CBT, VLHCBT_ACTIVATE, ToId(h), static_cast<intptr_t>(ToId(previous))) != 0) return nullptr;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    if (h != nullptr && !Sys().Find(h)) return nullptr;  // destroyed by a hook
    // Stored before the messages go out, so both procedures already see the new active window.
    Sys().Thread(VLWinCurrentThreadId()).Active = ToId(h);
  }
  if (previous != nullptr) VLWinSendMessage(previous, VLWM_ACTIVATE, 0, 0);
  if (h != nullptr) VLWinSendMessage(h, VLWM_ACTIVATE, 1, 0);
  return previous;
}

bool VLWinPostMessage(TVLWindowHandle h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    // Without a window the message goes to the caller's own queue, where VLWinDispatchMessage will
    // later drop it.
    uint64_t thread = VLWinCurrentThreadId();
    if (h != nullptr) {
      auto rec = Sys().Find(h);
      if (!rec) return false;
      thread = rec->ThreadId;
    }
    wake = QueueLocked(Sys(), thread, TVLMessage{h, message, wParam, lParam, VLWinGetTickCount()});
  }
  if (wake) wake();
  return true;
}

bool VLWinPostThreadMessage(uint64_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (threadId == 0) return false;
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    wake = QueueLocked(Sys(), threadId, TVLMessage{nullptr, message, wParam, lParam, VLWinGetTickCount()});
  }
  if (wake) wake();
  return true;
}

void VLWinPostQuitMessage(int exitCode) {
  // Widening through the signed type keeps negative codes: -1 comes back as -1 when wParam is cast
  // to a signed type.
  VLWinPostMessage(nullptr, VLWM_QUIT, static_cast<uintptr_t>(static_cast<intptr_t>(exitCode)), 0);
}

intptr_t VLWinSendMessage(TVLWindowHandle h, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  TVLWindowProc proc;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    auto rec = Sys().Find(h);
    if (!rec) return 0;
    // A copy, so the procedure can replace itself or destroy its window while it runs.
    proc = rec->Proc;
  }
  return proc ? proc(h, message, wParam, lParam) : VLWinDefWindowProc(h, message, wParam, lParam);
}

// Takes the oldest matching message of the calling thread and does not wait. Without VLPM_REMOVE
// it stays queued and the next call finds it again.
bool VLWinPeekMessage(TVLMessage& msg, TVLWindowHandle filter, uint32_t filterMin, uint32_t filterMax,
                      uint32_t removeFlag) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto& q = Sys().Thread(VLWinCurrentThreadId()).Queue;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (!Matches(*it, filter, filterMin, filterMax)) continue;
    msg = *it;
    if (removeFlag & VLPM_REMOVE) q.erase(it);
    return true;
  }
  return false;
}

// Returns 1 for a message, 0 for quit and -1 for an unknown filter window. The window is checked
// again on every round, so its destruction while waiting also ends the call.
int VLWinGetMessage(TVLMessage& msg, TVLWindowHandle filter, uint32_t filterMin, uint32_t filterMax) {
  for (;;) {
    std::function<void()> waitHook;
    {
      std::unique_lock<std::mutex> g(Sys().Lock);
      if (filter != nullptr && !Sys().Find(filter)) return -1;
      TThreadState& t = Sys().Thread(VLWinCurrentThreadId());
      for (auto it = t.Queue.begin(); it != t.Queue.end(); ++it) {
        if (!Matches(*it, filter, filterMin, filterMax)) continue;
        msg = *it;
        t.Queue.erase(it);
        return msg.message == VLWM_QUIT ? 0 : 1;
      }
      waitHook = t.Hooks.WaitForEvents;
      if (!waitHook) {
        size_t seen = t.Queue.size();
        // Waits for a change in size, not for a non-empty queue, since messages that fail the
        // filter may be sitting there. With two of those queued, a third arrival makes the size 3
        // and triggers a new scan.
        t.Changed.wait(g, [&] { return t.Queue.size() != seen; });
        continue;
      }
    }
    // Called without the lock, because an outer event loop may post or dispatch messages. The
    // queue is scanned again afterwards.
    waitHook();
  }
}

// Returns as soon as anything is queued and leaves it there.
void VLWinWaitMessage() {
  for (;;) {
    std::function<void()> waitHook;
    {
      std::unique_lock<std::mutex> g(Sys().Lock);
      TThreadState& t = Sys().Thread(VLWinCurrentThreadId());
      if (!t.Queue.empty()) return;
      waitHook = t.Hooks.WaitForEvents;
      if (!waitHook) {
        t.Changed.wait(g, [&] { return !t.Queue.empty(); });
        return;
      }
    }
    waitHook();
  }
}

intptr_t VLWinDispatchMessage(const TVLMessage& msg) {
  if (msg.hwnd == nullptr) return 0;
  return VLWinSendMessage(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

size_t VLWinPumpMessages() {
  // Only what is queued now: a procedure that keeps posting cannot starve the caller.
  size_t budget;
  {
    std::lock_guard<std::mutex> g(Sys().Lock);
    budget = Sys().Thread(VLWinCurrentThreadId()).Queue.size();
  }
  size_t done = 0;
  TVLMessage m;
  while (done < budget) {
    // Looks before removing, so quit stays queued for the outer loop. With a message, quit and
    // another message queued, one is dispatched and two remain. A procedure that pumps messages
    // itself may empty the queue before the budget is used up.
    if (!VLWinPeekMessage(m, nullptr, 0, 0, VLPM_NOREMOVE) || m.message == VLWM_QUIT) break;
    VLWinPeekMessage(m, nullptr, 0, 0, VLPM_REMOVE);
    VLWinDispatchMessage(m);
    ++done;
  }
  return done;
}

size_t VLWinQueuedMessageCount() {
  std::lock_guard<std::mutex> g(Sys().Lock);
  return Sys().Thread(VLWinCurrentThreadId()).Queue.size();
}

// Counts milliseconds from the first call and wraps after about 49.7 days. Unsigned subtraction of
// two readings still gives the right interval across a single wrap.
uint32_t VLWinGetTickCount() {
  static const auto start = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

uint32_t VLWinRegisterWindowMessage(const std::string& name) {
  if (name.empty()) return 0;
  std::lock_guard<std::mutex> g(Sys().Lock);
  auto& reg = Sys().RegisteredMessages;
  if (auto it = reg.find(name); it != reg.end()) return it->second;
  // Names are never removed, so the table size gives the next free number. Asking for a known name
  // returns its first number; a full range gives 0.
  uint32_t next = VLWM_REGISTERED_FIRST + static_cast<uint32_t>(reg.size());
  if (next > VLWM_REGISTERED_LAST) return 0;
  reg[name] = next;
  return next;
}

void VLWinSetEventLoopHooks(TVLWinEventLoopHooks hooks) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  Sys().Thread(VLWinCurrentThreadId()).Hooks = std::move(hooks);
}

TVLHookHandle VLWinSetWindowsHook(int kind, TVLHookProc proc) {
  if (kind != VLWH_CBT || !proc) return nullptr;
  auto rec = std::make_shared<THookRec>();
  rec->Kind = kind;
  rec->Proc = std::move(proc);
  std::lock_guard<std::mutex> g(Sys().Lock);
  rec->Id = Sys().NextHookId;
  Sys().NextHookId += 0x10;
  auto& hooks = Sys().Thread(VLWinCurrentThreadId()).WindowHooks;
  // Placed at the front, so the newest hook runs first. It serves the calling thread only.
  hooks.insert(hooks.begin(), rec);
  return reinterpret_cast<TVLHookHandle>(rec->Id);
}

// Searches every thread, so a hook can be removed from a different one than installed it. Erasing
// is not enough: snapshots still hold the record, and the flag makes them skip it.
bool VLWinUnhookWindowsHook(TVLHookHandle hook) {
  std::lock_guard<std::mutex> g(Sys().Lock);
  for (auto& [thread, state] : Sys().Threads) {
    auto& hooks = state->WindowHooks;
    for (auto it = hooks.begin(); it != hooks.end(); ++it) {
      if ((*it)->Id != reinterpret_cast<uintptr_t>(hook)) continue;
      (*it)->Removed = true;
      hooks.erase(it);
      return true;
    }
  }
  return false;
}

// Prefers the running snapshot, in which a hook that has just removed itself still has its place.
// The search continues one past it, with the same kind. An unknown handle or the end of the chain
// gives 0.
intptr_t VLWinCallNextHook(TVLHookHandle hook, int code, uintptr_t wParam, intptr_t lParam) {
  uintptr_t id = reinterpret_cast<uintptr_t>(hook);
  std::vector<std::shared_ptr<THookRec>> chain;
  if (!tRunningChains.empty()) {
    chain = tRunningChains.back();
  } else {
    std::lock_guard<std::mutex> g(Sys().Lock);
    chain = Sys().Thread(VLWinCurrentThreadId()).WindowHooks;
  }
  for (size_t i = 0; i < chain.size(); ++i)
    if (chain[i]->Id == id) return RunChainFrom(chain, i + 1, chain[i]->Kind, code, wParam, lParam);
  return 0;
}
