// TVLStopSignalsHeld: holds the signals that ask a process to stop (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT) back for its lifetime, on the calling thread, so
// that a step that must not be cut short (naming a finished file, appending
// one page) is not; a signal that arrives meanwhile is delivered afterwards.
#pragma once

#include <signal.h>

class TVLStopSignalsHeld {
 public:
  TVLStopSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &fOld);
  }
  ~TVLStopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &fOld, nullptr); }
  TVLStopSignalsHeld(const TVLStopSignalsHeld&) = delete;
  TVLStopSignalsHeld& operator=(const TVLStopSignalsHeld&) = delete;

 private:
  sigset_t fOld;
};
