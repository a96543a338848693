// Process-wide access to libsane. SANE is initialised once per process and
// left at process exit; every libsane call goes through Lock(), so no two
// threads are ever inside SANE at once. Devices are listed on a worker
// thread, local ones first, and the caller waits a bounded time for the
// answer, so a dead network scanner cannot freeze the window that opened
// the source manager.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TVLSaneDeviceInfo {
  std::string Name;  // what sane_open takes, e.g. "test:0"
  std::string Vendor, Model, Type;
};

// How long a full device list is given again without asking SANE.
constexpr std::chrono::seconds VLSaneListFresh{30};

class TVLSaneService {
 public:
  static TVLSaneService& Instance();

  // Held while calling into libsane; not owned when SANE stayed busy for the
  // whole wait (a call stuck in a backend) or has been left at process exit.
  std::unique_lock<std::timed_mutex> Lock(std::chrono::milliseconds wait);

  // sane_init on first use; false when it failed. Call with the lock held.
  bool InitLocked();
  // Makes sure sane_exit runs at process exit before the backends loaded so
  // far are torn down. Call after anything that may load a backend.
  void ExitAtProcessEnd();

  // The devices SANE reports, listed on a worker thread: the full list when
  // it comes within `timeout` (or was had lately), else the local devices,
  // else what was listed before. `note` receives why the list may be partial.
  std::vector<TVLSaneDeviceInfo> Devices(std::chrono::milliseconds timeout, std::string& note);

  TVLSaneService(const TVLSaneService&) = delete;
  TVLSaneService& operator=(const TVLSaneService&) = delete;

 private:
  TVLSaneService() = default;
  ~TVLSaneService();
  static std::vector<TVLSaneDeviceInfo> ListLocked(bool localOnly);
  void ExitNow();

  std::timed_mutex fSane;  // one caller inside libsane at a time
  bool fInitDone = false, fInitOk = false, fExited = false;

  std::mutex fListLock;  // guards the fields below
  std::condition_variable fListed;
  std::thread fWorker;
  bool fListing = false;
  unsigned fGeneration = 0, fLocalGeneration = 0;  // full and local answers so far
  bool fFullListed = false;
  std::chrono::steady_clock::time_point fFullAt;
  std::vector<TVLSaneDeviceInfo> fFull, fLocal;
};

// Backends keep strings (their configuration folder among them) in globals
// they never free. In sanitizer builds the allocations made inside the calls
// that load backends are not counted, and the backends stay mapped after
// sane_exit so any other leak of theirs names its module (the tests
// suppress leaks inside libsane). Other builds: nothing.
class TVLSaneLeakScope {
 public:
  TVLSaneLeakScope();
  ~TVLSaneLeakScope();
  TVLSaneLeakScope(const TVLSaneLeakScope&) = delete;
  TVLSaneLeakScope& operator=(const TVLSaneLeakScope&) = delete;
};

// SANE's own text for a status, e.g. "Document feeder jammed", after the
// status's name ("SANE_STATUS_JAMMED"). Call with the lock held.
std::string VLSaneStatusText(int status);
