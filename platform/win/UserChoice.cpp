/*
 * Hands a list to the installed chooser and checks its answer. The hook is copied under the mutex
 * and called without it, so a chooser can call back in here.
 */
#include "platform/win/UserChoice.h"

#include <mutex>

namespace {

struct TChooser {
  std::mutex Lock;
  TVLChooseItemHook Hook;
};

TChooser& Chooser() {
  static TChooser chooser;
  return chooser;
}

}  // namespace

void VLWinSetChooseItemHook(TVLChooseItemHook hook) {
  std::lock_guard<std::mutex> g(Chooser().Lock);
  Chooser().Hook = std::move(hook);
}

bool VLWinHasChooseItemHook() {
  std::lock_guard<std::mutex> g(Chooser().Lock);
  return static_cast<bool>(Chooser().Hook);
}

int VLWinChooseItem(const std::string& title, const std::vector<std::string>& items, int defaultIndex) {
  TVLChooseItemHook hook;
  {
    std::lock_guard<std::mutex> g(Chooser().Lock);
    hook = Chooser().Hook;
  }
  if (!hook) return defaultIndex;
  int chosen = hook(title, items, defaultIndex);  // a dialog runs its own loop: no lock held
  // With 3 items, 0 to 2 pass through; 3 or -5 becomes -1.
  return chosen >= 0 && static_cast<size_t>(chosen) < items.size() ? chosen : -1;
}
