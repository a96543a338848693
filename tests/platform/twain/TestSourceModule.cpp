// A minimal loadable data source for the manager's folder search: it only
// answers its identity, open, close and status.
#include <cstring>

#include "platform/twain/Twain.h"

namespace {
int gOpen = 0;
}

// Exported unmangled and with default visibility, so a lookup by the name DS_Entry finds it in the
// loaded module.
extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(pTW_IDENTITY, TW_UINT32 DG, TW_UINT16 DAT,
                                                                    TW_UINT16 MSG, TW_MEMREF pData) {
  if (DG == DG_CONTROL && DAT == DAT_IDENTITY && pData != nullptr) {
    auto* id = static_cast<TW_IDENTITY*>(pData);
    if (MSG == MSG_GET || MSG == MSG_OPENDS) {
      // The Id survives the clearing because it belongs to the caller; the other fields not set
      // below go back as zero.
      TW_UINT32 keep = id->Id;
      std::memset(id, 0, sizeof *id);
      id->Id = keep;
      id->ProtocolMajor = 1;
      id->ProtocolMinor = 9;
      id->SupportedGroups = DG_CONTROL | DG_IMAGE;
      std::strcpy(id->ProductName, "Test Loadable Source");
      if (MSG == MSG_OPENDS) ++gOpen;
      return TWRC_SUCCESS;
    }
    if (MSG == MSG_CLOSEDS) {
      --gOpen;
      return TWRC_SUCCESS;
    }
  }
  if (DG == DG_CONTROL && DAT == DAT_STATUS && MSG == MSG_GET && pData != nullptr) {
    static_cast<TW_STATUS*>(pData)->ConditionCode = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  // Other triplets, and handled ones with null data, end here without recording a condition, so a
  // later status call still answers TWCC_SUCCESS.
  return TWRC_FAILURE;
}
