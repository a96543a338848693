#include "platform/twain/sane/SaneService.h"

#include <sane/sane.h>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>

#include <cstring>
#define VL_SANE_LSAN 1
#endif

#include <pthread.h>

#include <cstdlib>
#include <iterator>

#ifdef VL_SANE_LSAN
TVLSaneLeakScope::TVLSaneLeakScope() { __lsan_disable(); }
TVLSaneLeakScope::~TVLSaneLeakScope() { __lsan_enable(); }
#else
TVLSaneLeakScope::TVLSaneLeakScope() = default;
TVLSaneLeakScope::~TVLSaneLeakScope() = default;
#endif

TVLSaneService& TVLSaneService::Instance() {
  // Never destroyed before process exit: the library is built not to unload.
  static TVLSaneService service;
  return service;
}

TVLSaneService::~TVLSaneService() {
  // sane_exit has run from the exit handler; only the worker is left.
  std::unique_lock<std::mutex> l(fListLock);
  if (fWorker.joinable()) {
    if (fListing)
      fWorker.detach();  // still inside a network backend; the process is ending anyway
    else
      fWorker.join();
  }
}

#ifdef VL_SANE_LSAN
namespace {
// Keeps every SANE backend mapped after sane_exit, so what a backend leaks
// still names its module and can be told apart from our own leaks.
void PinBackends() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "/libsane-"))
          ::dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}
}  // namespace
#endif

void TVLSaneService::ExitAtProcessEnd() {
#ifdef VL_SANE_LSAN
  PinBackends();
#endif
  // Exit handlers run in reverse order of registration, so a handler
    // registered after each call that may load a backend runs before that
  // backend's own static destructors: SANE is left while it is whole.
  std::atexit([] { Instance().ExitNow(); });
}

void TVLSaneService::ExitNow() {
  {
    std::lock_guard<std::mutex> l(fListLock);
    if (fListing) return;  // a network backend is still answering on the worker
  }
  std::unique_lock<std::timed_mutex> l(fSane, std::try_to_lock);
  if (!l.owns_lock() || !fInitOk || fExited) return;
  fExited = true;
  sane_exit();
}

std::unique_lock<std::timed_mutex> TVLSaneService::Lock(std::chrono::milliseconds wait) {
  std::unique_lock<std::timed_mutex> l(fSane, wait);
  if (l.owns_lock() && fExited) l.unlock();  // SANE is gone: nothing may call it now
  return l;
}

namespace {
// The first thread that ends by cancellation or pthread_exit makes the C
// library load its unwinder, inside the loader's lock. Backends that read on
// threads cancel them asynchronously; one caught there leaves the lock held
// and the next dlopen, dlclose or thread start waits for ever. Ending one
// thread of our own first loads the unwinder while nothing can interrupt it.
void LoadUnwinder() {
  pthread_t t;
  if (pthread_create(
          &t, nullptr, [](void*) -> void* { pthread_exit(nullptr); }, nullptr) == 0)
    pthread_join(t, nullptr);
}
}  // namespace

bool TVLSaneService::InitLocked() {
  if (!fInitDone) {
    fInitDone = true;
    LoadUnwinder();
    SANE_Int version = 0;
    TVLSaneLeakScope scope;
    fInitOk = sane_init(&version, nullptr) == SANE_STATUS_GOOD;
    if (fInitOk) ExitAtProcessEnd();
  }
  return fInitOk;
}

std::vector<TVLSaneDeviceInfo> TVLSaneService::ListLocked(bool localOnly) {
  std::vector<TVLSaneDeviceInfo> out;
  const SANE_Device** list = nullptr;
  TVLSaneLeakScope scope;
  if (sane_get_devices(&list, localOnly ? SANE_TRUE : SANE_FALSE) != SANE_STATUS_GOOD || list == nullptr) return out;
  auto text = [](const char* s) { return std::string(s ? s : ""); };
  for (const SANE_Device** d = list; *d; ++d)
    out.push_back({text((*d)->name), text((*d)->vendor), text((*d)->model), text((*d)->type)});
  return out;
}

std::vector<TVLSaneDeviceInfo> TVLSaneService::Devices(std::chrono::milliseconds timeout, std::string& note) {
  note.clear();
  std::unique_lock<std::mutex> l(fListLock);
  // The manager lists its sources every time an application opens it; USB
  // probing takes seconds, so a recent full answer is given again.
  if (fFullListed && std::chrono::steady_clock::now() - fFullAt < VLSaneListFresh) return fFull;
  const unsigned seenFull = fGeneration, seenLocal = fLocalGeneration;
  if (!fListing) {
    if (fWorker.joinable()) fWorker.join();  // finished: fListing is false
    fListing = true;
    // Listing runs on a thread of its own: local devices first, then the
    // network's, which may take as long as a dead host makes it.
    fWorker = std::thread([this] {
      std::unique_lock<std::timed_mutex> s(fSane);
      if (fExited || !InitLocked()) {
        std::lock_guard<std::mutex> g(fListLock);
        fListing = false;
        ++fLocalGeneration;
        ++fGeneration;
        fListed.notify_all();
        return;
      }
      std::vector<TVLSaneDeviceInfo> local = ListLocked(true);
      ExitAtProcessEnd();
      {
        std::lock_guard<std::mutex> g(fListLock);
        fLocal = std::move(local);
        ++fLocalGeneration;
        fListed.notify_all();
      }
      std::vector<TVLSaneDeviceInfo> all = ListLocked(false);
      ExitAtProcessEnd();
      s.unlock();
      std::lock_guard<std::mutex> g(fListLock);
      fFull = std::move(all);
      fFullListed = fInitOk;
      fFullAt = std::chrono::steady_clock::now();
      ++fGeneration;
      fListing = false;
      fListed.notify_all();
    });
  }
  if (fListed.wait_for(l, timeout, [&] { return fGeneration != seenFull; })) {
    if (!fInitOk) note = "sane_init failed";
    return fFull;
  }
  if (fLocalGeneration != seenLocal) {
    note = "network devices did not answer in time; local devices only";
    return fLocal;
  }
  // Still busy with an earlier listing (or stuck in a backend): what is known.
  note = "SANE is busy; the devices listed before";
  return fFullListed ? fFull : fLocal;
}

std::string VLSaneStatusText(int status) {
  static const char* const kNames[] = {"SANE_STATUS_GOOD",      "SANE_STATUS_UNSUPPORTED", "SANE_STATUS_CANCELLED",
                                       "SANE_STATUS_DEVICE_BUSY", "SANE_STATUS_INVAL",     "SANE_STATUS_EOF",
                                       "SANE_STATUS_JAMMED",    "SANE_STATUS_NO_DOCS",     "SANE_STATUS_COVER_OPEN",
                                       "SANE_STATUS_IO_ERROR",  "SANE_STATUS_NO_MEM",      "SANE_STATUS_ACCESS_DENIED"};
  std::string name = status >= 0 && status < static_cast<int>(std::size(kNames))
                         ? kNames[status]
                         : "SANE status " + std::to_string(status);
  const char* text = sane_strstatus(static_cast<SANE_Status>(status));
  return text ? name + " (" + text + ")" : name;
}
