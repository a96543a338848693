// The per-thread message queue: order, filters, peeking, nested loops,
// pumping, posts from other threads, and a foreign event loop kept alive
// while this layer waits (the way the Qt loop and the TWAIN modal loop meet).
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win/Window.h"

namespace {

// Records what a window procedure sees.
struct TRecorder {
  std::vector<uint32_t> Seen;
  TVLWindowHandle Window = nullptr;
  std::function<void(uint32_t)> OnMessage;
  TRecorder() {
    Window = VLWinCreateMessageWindow("recorder", [this](TVLWindowHandle, uint32_t m, uintptr_t, intptr_t) {
      if (m >= VLWM_USER) {
        Seen.push_back(m);
        if (OnMessage) OnMessage(m);
      }
      return intptr_t{0};
    });
  }
  ~TRecorder() { VLWinDestroyWindow(Window); }
};

class MessageQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TVLMessage m;
    while (VLWinPeekMessage(m, nullptr, 0, 0, VLPM_REMOVE)) {
    }
    VLWinSetEventLoopHooks({});
  }
};

TEST_F(MessageQueueTest, PeekAndGetFollowOrderAndFilters) {
  TRecorder a, b;
  VLWinPostMessage(a.Window, VLWM_USER + 1, 10, 0);
  VLWinPostMessage(b.Window, VLWM_USER + 2, 20, 0);
  VLWinPostMessage(nullptr, VLWM_USER + 3, 30, 0);  // a thread message
  VLWinPostMessage(a.Window, VLWM_USER + 4, 40, 0);

  struct TCase {
    const char* What;
    TVLWindowHandle Filter;
    uint32_t Lo, Hi;
    uint32_t Expected;
  };
  for (TCase c : {TCase{"everything", nullptr, 0, 0, VLWM_USER + 1}, TCase{"window b", b.Window, 0, 0, VLWM_USER + 2},
                  TCase{"range", nullptr, VLWM_USER + 3, VLWM_USER + 4, VLWM_USER + 3}}) {
    SCOPED_TRACE(c.What);
    TVLMessage m;
    ASSERT_TRUE(VLWinPeekMessage(m, c.Filter, c.Lo, c.Hi, VLPM_NOREMOVE));
    EXPECT_EQ(m.message, c.Expected);
    EXPECT_EQ(VLWinQueuedMessageCount(), 4u) << "peeking without removal leaves it";
  }
  TVLMessage m;
  EXPECT_FALSE(VLWinPeekMessage(m, nullptr, VLWM_USER + 5, VLWM_USER + 9, VLPM_REMOVE));
  ASSERT_TRUE(VLWinPeekMessage(m, b.Window, 0, 0, VLPM_REMOVE));
  EXPECT_EQ(m.wParam, 20u);
  std::vector<uintptr_t> order;
  while (VLWinQueuedMessageCount() > 0) {
    ASSERT_EQ(VLWinGetMessage(m), 1);
    order.push_back(m.wParam);
  }
  EXPECT_EQ(order, (std::vector<uintptr_t>{10, 30, 40}));
}

TEST_F(MessageQueueTest, QuitPassesEveryFilterAndEndsGetMessage) {
  TRecorder a;
  VLWinPostQuitMessage(7);
  TVLMessage m;
  EXPECT_EQ(VLWinGetMessage(m, a.Window, VLWM_USER, VLWM_USER), 0);
  EXPECT_EQ(m.message, VLWM_QUIT);
  EXPECT_EQ(static_cast<int>(m.wParam), 7);
  TVLWindowHandle gone = VLWinCreateMessageWindow("gone", {});
  VLWinDestroyWindow(gone);
  EXPECT_EQ(VLWinGetMessage(m, gone), -1) << "a filter window that no longer exists";
}

TEST_F(MessageQueueTest, NestedLoopsShareOneQueueInOrder) {
  TRecorder r;
  const uint32_t kStartNested = VLWM_USER + 1, kEndNested = VLWM_USER + 9;
  r.OnMessage = [&](uint32_t m) {
    if (m != kStartNested) return;
    // A modal loop inside a window procedure, as a TWAIN acquisition runs one.
    VLWinPostMessage(r.Window, VLWM_USER + 3, 0, 0);  // posted from inside: after what is queued
    VLWinPostMessage(r.Window, kEndNested, 0, 0);
    TVLMessage inner;
    while (VLWinGetMessage(inner) > 0) {
      VLWinDispatchMessage(inner);
      if (inner.message == kEndNested) break;
    }
  };
  VLWinPostMessage(r.Window, kStartNested, 0, 0);
  VLWinPostMessage(r.Window, VLWM_USER + 2, 0, 0);
  TVLMessage m;
  while (VLWinPeekMessage(m, nullptr, 0, 0, VLPM_REMOVE)) VLWinDispatchMessage(m);
  EXPECT_EQ(r.Seen, (std::vector<uint32_t>{kStartNested, VLWM_USER + 2, VLWM_USER + 3, kEndNested}));
}

TEST_F(MessageQueueTest, PumpDispatchesWhatIsQueuedNowAndStopsAtQuit) {
  TRecorder r;
  int reposts = 0;
  r.OnMessage = [&](uint32_t m) {
    if (m == VLWM_USER + 1 && reposts++ < 100) VLWinPostMessage(r.Window, VLWM_USER + 1, 0, 0);
  };
  VLWinPostMessage(r.Window, VLWM_USER + 1, 0, 0);
  VLWinPostMessage(r.Window, VLWM_USER + 2, 0, 0);
  EXPECT_EQ(VLWinPumpMessages(), 2u) << "a procedure that keeps posting does not starve the caller";
  EXPECT_EQ(VLWinQueuedMessageCount(), 1u);
  VLWinPostQuitMessage(0);
  VLWinPostMessage(r.Window, VLWM_USER + 5, 0, 0);
  EXPECT_EQ(VLWinPumpMessages(), 1u);
  TVLMessage m;
  ASSERT_TRUE(VLWinPeekMessage(m, nullptr, 0, 0, VLPM_NOREMOVE));
  EXPECT_EQ(m.message, VLWM_QUIT) << "left for the loop that owns it";
}

TEST_F(MessageQueueTest, MessagesForADestroyedWindowAreDropped) {
  auto* r = new TRecorder;
  TVLWindowHandle w = r->Window;
  VLWinPostMessage(w, VLWM_USER + 1, 0, 0);
  delete r;  // destroys the window; a dispatch would now reach freed memory
  TVLMessage m;
  ASSERT_EQ(VLWinGetMessage(m), 1);
  EXPECT_EQ(VLWinDispatchMessage(m), 0);
  EXPECT_FALSE(VLWinPostMessage(w, VLWM_USER, 0, 0));
  EXPECT_FALSE(VLWinIsWindow(w));
}

TEST_F(MessageQueueTest, PostFromAnotherThreadWakesAWaitingGetMessage) {
  TRecorder r;
  std::thread poster([w = r.Window] { VLWinPostMessage(w, VLWM_USER + 7, 77, 0); });
  TVLMessage m;
  ASSERT_EQ(VLWinGetMessage(m), 1);  // blocks until the other thread posts
  EXPECT_EQ(m.wParam, 77u);
  poster.join();
  uint64_t self = VLWinCurrentThreadId();
  std::thread threadPoster([self] { VLWinPostThreadMessage(self, VLWM_USER + 8, 88, 0); });
  ASSERT_EQ(VLWinGetMessage(m), 1);
  EXPECT_EQ(m.hwnd, nullptr);
  EXPECT_EQ(m.wParam, 88u);
  threadPoster.join();
}

// A small event loop standing in for the GUI toolkit's: tasks, a blocking
// wait and a wake-up that works from any thread.
class TPlainEventLoop {
 public:
  void Post(std::function<void()> task) {
    std::lock_guard<std::mutex> g(fLock);
    fTasks.push_back(std::move(task));
    fChanged.notify_all();
  }
  void Wake() {
    std::lock_guard<std::mutex> g(fLock);
    fWoken = true;
    fChanged.notify_all();
  }
  // Runs the queued tasks, or waits for a task or a wake-up when there is none.
  void ProcessEvents() {
    std::unique_lock<std::mutex> g(fLock);
    fChanged.wait(g, [&] { return fWoken || !fTasks.empty(); });
    fWoken = false;
    auto tasks = std::move(fTasks);
    fTasks.clear();
    g.unlock();
    ++Rounds;
    for (auto& t : tasks) t();
  }
  int Rounds = 0;

 private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::deque<std::function<void()>> fTasks;
  bool fWoken = false;
};

TEST_F(MessageQueueTest, WaitingKeepsTheOtherEventLoopAlive) {
  TPlainEventLoop loop;
  VLWinSetEventLoopHooks({[&] { loop.ProcessEvents(); }, [&] { loop.Wake(); }});
  TRecorder r;
  // While our loop waits, the other loop's events run: a "click" in a dialog
  // that then posts to our window.
  bool clicked = false;
  loop.Post([&] { clicked = true; });
  loop.Post([&] { VLWinPostMessage(r.Window, VLWM_USER + 1, 1, 0); });
  TVLMessage m;
  ASSERT_EQ(VLWinGetMessage(m), 1);
  EXPECT_TRUE(clicked);
  EXPECT_EQ(m.message, VLWM_USER + 1);

  // A post from another thread interrupts the other loop's blocking wait.
  std::thread poster([w = r.Window] { VLWinPostMessage(w, VLWM_USER + 2, 2, 0); });
  ASSERT_EQ(VLWinGetMessage(m), 1);
  EXPECT_EQ(m.message, VLWM_USER + 2);
  poster.join();

  // The other direction: the GUI loop serves our windows by pumping our queue.
  VLWinPostMessage(r.Window, VLWM_USER + 3, 0, 0);
  size_t pumped = 0;
  loop.Post([&] { pumped = VLWinPumpMessages(); });
  loop.ProcessEvents();
  EXPECT_EQ(pumped, 1u);
  EXPECT_EQ(r.Seen.back(), VLWM_USER + 3);

  // Nested: a procedure running inside the pump waits on our queue again,
  // and the other loop keeps turning underneath.
  r.OnMessage = [&](uint32_t msg) {
    if (msg != VLWM_USER + 4) return;
    loop.Post([&] { VLWinPostMessage(r.Window, VLWM_USER + 5, 0, 0); });
    TVLMessage inner;
    ASSERT_EQ(VLWinGetMessage(inner), 1);
    VLWinDispatchMessage(inner);
  };
  VLWinPostMessage(r.Window, VLWM_USER + 4, 0, 0);
  VLWinPumpMessages();
  EXPECT_EQ(r.Seen.back(), VLWM_USER + 5);
  EXPECT_GT(loop.Rounds, 1);
}

TEST_F(MessageQueueTest, RegisteredMessagesAreStablePerName) {
  uint32_t a = VLWinRegisterWindowMessage("alpha"), b = VLWinRegisterWindowMessage("beta");
  EXPECT_GE(a, VLWM_REGISTERED_FIRST);
  EXPECT_NE(a, b);
  EXPECT_EQ(VLWinRegisterWindowMessage("alpha"), a);
  EXPECT_EQ(VLWinRegisterWindowMessage(""), 0u);
}

}  // namespace
