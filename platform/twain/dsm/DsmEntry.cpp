// The exported entry points of the manager library.
#include <mutex>
#include <new>

#include "platform/twain/dsm/SourceManager.h"

namespace {

struct TManagerInstance {
  std::recursive_mutex Lock;  // re-entered when a selection dialog's loop calls back in
  TVLSourceManager Manager;
};

TManagerInstance& Instance() {
  static TManagerInstance instance;
  return instance;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DSM_Entry(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest,
                                                                     TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                                                     TW_MEMREF pData) {
  // Nothing may unwind into the caller.
  try {
    std::lock_guard<std::recursive_mutex> g(Instance().Lock);
    return Instance().Manager.Entry(pOrigin, pDest, DG, DAT, MSG, pData);
  } catch (...) {
    return TWRC_FAILURE;
  }
}

extern "C" __attribute__((visibility("default"))) int VLDSM_SetSourceFolder(const char* folder) {
  try {
    std::lock_guard<std::recursive_mutex> g(Instance().Lock);
    Instance().Manager.SetSourceFolder(folder ? folder : "");
    return 1;
  } catch (...) {
    return 0;
  }
}
