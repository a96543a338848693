/*
 * Passes a message to the installed presenter, or to standard error when there is none. The
 * presenter is copied under the mutex and called after it is released, so it may itself replace
 * the hook without deadlock.
 */
#include "platform/win/MessageBox.h"

#include <cstdio>
#include <mutex>

namespace {

struct TPresenter {
  std::mutex Lock;
  TVLMessageBoxHook Hook;
};

TPresenter& Presenter() {
  static TPresenter presenter;
  return presenter;
}

}  // namespace

void VLWinSetMessageBoxHook(TVLMessageBoxHook hook) {
  std::lock_guard<std::mutex> g(Presenter().Lock);
  Presenter().Hook = std::move(hook);
}

void VLWinMessageBox(const std::string& Text, TVLMessageKind Kind) {
  TVLMessageBoxHook hook;
  {
    std::lock_guard<std::mutex> g(Presenter().Lock);
    hook = Presenter().Hook;
  }
  if (hook) hook(Text, Kind);  // a dialog runs its own loop: no lock held
  else std::fprintf(stderr, "%s\n", Text.c_str());
}
