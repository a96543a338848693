// The exported entry point of the SANE source library.
#include <mutex>
#include <new>

#include "platform/twain/sane/SaneSources.h"

namespace {

struct TInstance {
  std::recursive_mutex Lock;  // the manager may call from more than one thread
  TVLSaneSources Sources;
};

TInstance& Instance() {
  static TInstance instance;
  return instance;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG,
                                                                    TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  // Nothing may unwind into the caller, which may be plain C.
  try {
    std::lock_guard<std::recursive_mutex> g(Instance().Lock);
    return Instance().Sources.Entry(pOrigin, DG, DAT, MSG, pData);
  } catch (...) {
    return TWRC_FAILURE;
  }
}
