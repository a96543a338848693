// The hourglass while a command runs: shown for the object's lifetime and
// restored on every way out, exceptions included.
#pragma once

#include <QApplication>

class TVLWaitCursor {
 public:
  TVLWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TVLWaitCursor() { Restore(); }
  TVLWaitCursor(const TVLWaitCursor&) = delete;
  TVLWaitCursor& operator=(const TVLWaitCursor&) = delete;

  // Back to the normal cursor early (before a message box, for instance).
  void Restore() {
    if (fActive) QApplication::restoreOverrideCursor();
    fActive = false;
  }

 private:
  bool fActive = true;
};
