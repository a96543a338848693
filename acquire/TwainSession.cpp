/*
 * Moves a session record, a TGrec, up and down the TWAIN state ladder: module loaded at 2, manager
 * open at 3, source open at 4, enabled at 5, transfers pending or running at 6 and 7. Driver calls
 * go through two wrappers that leave their return code in grec.rc, apart from the status query
 * made after a failure. While the source is enabled, the modal loop and the queue drain both offer
 * it window messages through one hook, whose replies start transfers or shut the source down. The
 * manager module and the proxy window belong to TVLTwainShared, so they can outlast a session and
 * be reused by the next.
 */
#include "acquire/TwainSession.h"

#include <cinttypes>
#include <cstring>
#include <exception>

#include "acquire/TwainLog.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "platform/win/GlobalMemory.h"

namespace {

constexpr int kTrue16 = 65535;  // a TWAIN Boolean with all bits set
// Upper bound for one VLTW_EmptyMessageQueue run, so a window that keeps posting messages cannot
// hold up a close or disable step.
constexpr uint32_t kDrainLimitMs = 2000;

}  // namespace

// Writes language, country and four strings; the Id, protocol numbers and supported groups in
// AppId stay as they were and must be set elsewhere.
void VLTW_CopyAppIdentity(TGrec& grec, const TVLTwainCapabilityCache& params) {
  grec.AppId.Version.Language = params.Language();
  grec.AppId.Version.Country = params.Country();
  VLTW_SetStr32(grec.AppId.Version.Info, params.AppVersionInfo());
  VLTW_SetStr32(grec.AppId.Manufacturer, params.AppManufacturer());
  VLTW_SetStr32(grec.AppId.ProductFamily, params.AppProductFamily());
  VLTW_SetStr32(grec.AppId.ProductName, params.AppProductName());
}

// A mask with several bits yields true as soon as one of them is set; a mask of 0 yields false.
bool VLTW_Option(int Option) { return (VLGlobalSettings().TwainCompatibilityOptions & Option) != 0; }

// ---------------------------------------------------------------------------
// Re-entrance guard

namespace {
bool gInsideTwain = false;
}  // namespace

bool TVLInsideTwain::IsInsideTwain() { return gInsideTwain; }
void TVLInsideTwain::SetIsInsideTwain(bool v) { gInsideTwain = v; }

TVLInsideTwain::TVLInsideTwain(const TGrec& grec) : fEntered(false), fActiveWnd(grec.activeWnd) {
  // A nested guard leaves fEntered false, so its destructor does nothing and the outer guard keeps
  // ownership of the flag.
  if (gInsideTwain) return;
  gInsideTwain = true;
  fEntered = true;
}

TVLInsideTwain::~TVLInsideTwain() {
  if (!fEntered) return;
  gInsideTwain = false;
  // The window may have been destroyed while the operation ran, hence the check before it is
  // activated again.
  if (fActiveWnd != nullptr && VLWinIsWindow(fActiveWnd)) VLWinSetActiveWindow(fActiveWnd);
}

// ---------------------------------------------------------------------------
// Condition texts

std::string VLTW_ConditionText(int Code) {
  // Codes without a case, 7 and 8 among them, reach the default, so 7 gives "Unknown Condition 7"
  // and the caller gets a printable text for any value.
  switch (Code) {
    case 0: return "Operation worked";
    case 1: return "General failure. Unload Source immediately";
    case 2: return "Not enough memory to complete operation";
    case 3: return "Source Manager unable to find the specified Source";
    case 4: return "Source is connected to maximum supported number of applications";
    case 5:
      return "Source or Source Manager reported an error to the user and handled the error; no application "
             "action required";
    case 6:
      return "Capability not supported by Source or operation (get, set) is not supported on capability, or "
             "capability had dependencies on other capabilities and cannot be operated upon at this time";
    case 9: return "Unrecognized operation triplet";
    case 10: return "Data parameter out of supported range";
    case 11: return "Illegal operation for current Source Manager Source state";
    case 12: return "Unknown destination in DSM_Entry";
    case 13: return "Capability not supported by Source";
    case 14: return "Operation not supported on capability";
    case 15: return "Capability has dependencies on other capabilities and cannot be operated upon at this time";
    case 16: return "File System operation is denied (file is protected)";
    case 17: return "Operation failed because file already exists";
    case 18: return "File not found";
    case 19: return "Operation failed because directory is not empty";
    case 20:
    case 21: return "Transfer failed because of a feeder error";
    default: return "Unknown Condition " + std::to_string(Code);
  }
}

// ---------------------------------------------------------------------------
// Calls into the manager and the source

namespace {

// Asks the status of pDest straight through the entry point, without the
// wrappers' recording (which would recurse on a failing status call).
TW_UINT16 FetchConditionCode(TGrec& grec, pTW_IDENTITY pDest) {
  TW_STATUS status{};
  TW_UINT16 result;
  try {
    TVLFPUMaskGuard fpu;
    result = grec.DSM_Entry(&grec.AppId, pDest, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
  } catch (...) {
    // A status call that throws is reported as a general failure, the same answer as for one that
    // returns an error, so RecordFailure has a code to store either way.
    return TWCC_BUMMER;
  }
  return result == TWRC_SUCCESS ? status.ConditionCode : TW_UINT16(TWCC_BUMMER);
}

// The text of a failed call is that of the condition the failure left
// behind: the return code alone (TWRC_FAILURE, TWRC_CANCEL ...) names no
// condition. LastError keeps the return code.
void RecordFailure(TGrec& grec, pTW_IDENTITY pDest, const char* tag) {
  // Both callers check TWParams for null first, because it is dereferenced here without a test.
  // The status query keeps its return code in a local variable, so grec.rc still holds the failed
  // call's code when it is copied to LastError below.
  grec.lastCC = FetchConditionCode(grec, pDest);
  grec.lastCCValid = true;
  std::string text = VLTW_ConditionText(grec.lastCC);
  grec.TWParams->LastError = grec.rc;
  grec.TWParams->LastErrorStr = text;
  grec.TWParams->LastConditionCode = grec.lastCC;
  if (tag != nullptr)
    VLTW_Log("VLTW_Mgr", std::string(tag) + text);
  else
    VLTW_Log("VLTW_DS", text);
}

}  // namespace

bool VLTW_Mgr(TGrec& grec, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  // Failure is assumed before the call, so a missing entry point or an exception thrown by the
  // manager leaves a failing code behind rather than the previous call's result.
  grec.rc = TWRC_FAILURE;
  // The stored condition belongs to the previous call and would mislead VLTW_GetConditionCode if
  // it stayed valid.
  grec.lastCCValid = false;
  if (grec.DSM_Entry == nullptr) return false;
  try {
    {
      TVLFPUMaskGuard fpu;
      grec.rc = static_cast<TW_INT16>(grec.DSM_Entry(&grec.AppId, nullptr, DG, DAT, MSG, pData));
    }
    if (grec.rc != TWRC_SUCCESS && grec.TWParams != nullptr) RecordFailure(grec, nullptr, "VLTW_Mgr : ");
  } catch (...) {
    // A manager that throws has failed the call; nothing of it may escape.
  }
  return grec.rc == TWRC_SUCCESS;
}

bool VLTW_DS(TGrec& grec, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  grec.rc = TWRC_FAILURE;
  grec.lastCCValid = false;
  if (grec.DSM_Entry == nullptr) return false;
  try {
    TVLFPUMaskGuard fpu;
    VLTW_Log("VLTW_DS", VLTW_Format("DSM_Entry(%8X %4X %4X %s)", static_cast<unsigned>(DG), DAT, MSG,
                                    VLTW_FormatPtr(pData).c_str()));
    grec.rc = static_cast<TW_INT16>(grec.DSM_Entry(&grec.AppId, &grec.SourceId, DG, DAT, MSG, pData));
    // Not every code other than success is an error. TWRC_XFERDONE reports a finished transfer,
    // and DAT_EVENT answers whether a window message was the source's, so recording those would
    // overwrite LastError with ordinary traffic. The function still returns false for them, and
    // callers that care must read grec.rc.
    if (grec.rc != TWRC_SUCCESS && grec.TWParams != nullptr && grec.rc != TWRC_XFERDONE && DAT != DAT_EVENT)
      RecordFailure(grec, &grec.SourceId, nullptr);
  } catch (const std::exception& e) {
    VLTW_Log("VLTW_DS", VLTW_Format("Exception -> %s", e.what()));
    // Tells the rest of the session that the exception came out of a source call; grec.rc keeps
    // the failure set at the top if the entry point itself threw.
    grec.driverException = true;
  }
  return grec.rc == TWRC_SUCCESS;
}

TW_UINT16 VLTW_GetConditionCode(TGrec& grec) {
  if (grec.nState < 3) return TWCC_SEQERROR;
  // RecordFailure has already asked for the condition. Using its answer avoids another status
  // call, which would go through a wrapper and overwrite grec.rc.
  if (grec.lastCCValid) return grec.lastCC;
  TW_STATUS status{};
  bool ok = grec.nState == 3 ? VLTW_Mgr(grec, DG_CONTROL, DAT_STATUS, MSG_GET, &status)
                             : VLTW_DS(grec, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
  return ok ? status.ConditionCode : TW_UINT16(TWCC_BUMMER);
}

void VLTW_RecordError(TGrec& grec, ErrorDetail Detail) {
  // The first failure is kept because later ones are often just its consequences, such as a close
  // that fails after a failed open.
  if (grec.nErrDetail != ED_NONE) return;
  grec.nErrDetail = Detail;
  // The range test depends on the order of the ErrorDetail enumerators: one placed between
  // ED_CAP_GET and ED_DS_FAILURE is treated as a failed TWAIN call and gets its codes recorded.
  if (Detail >= ED_CAP_GET && Detail <= ED_DS_FAILURE) {
    // The return code must be copied before the condition is fetched, since VLTW_GetConditionCode
    // may make a wrapper call that replaces grec.rc.
    grec.nErrRC = static_cast<TW_UINT16>(grec.rc);
    grec.nErrCC = VLTW_GetConditionCode(grec);
  } else {
    grec.nErrRC = 0;
    grec.nErrCC = 0;
  }
}

// ---------------------------------------------------------------------------
// The manager module

bool VLTW_LoadSourceManager(TGrec& grec) {
  constexpr const char* kTag = "VLTW_LoadSourceManager";
  VLTW_Log(kTag, "begin");
  if (grec.nState >= 2) {
    VLTW_Log(kTag, "Already loaded");
    return true;
  }
  TVLTwainShared& shared = *grec.PTwainShared;
  // An earlier session left the module loaded. This session borrows the pointer and the entry
  // point; ownership stays with shared.
  if (shared.hDSMLib != nullptr) {
    grec.hDSMLib = shared.hDSMLib.get();
    grec.DSM_Entry = shared.DSM_Entry;
    grec.nState = 2;
    VLTW_Log(kTag, "Already loaded");
    return true;
  }
  // Only absolute candidate paths are loaded, and only a library that
  // exports the entry point is kept.
  if (auto lib = TVLTwainManagerLibrary::LoadFirst(VLTwainManagerCandidates(VLGlobalSettings().TwainManagerPath))) {
    VLTW_Log(kTag, "Load OK");
    if (!VLGlobalSettings().TwainSourceFolder.empty()) lib->SetSourceFolder(VLGlobalSettings().TwainSourceFolder);
    // The pointer and entry point are read before the move below, which leaves lib empty. The
    // module object itself does not change address when its ownership passes to shared.
    grec.hDSMLib = lib.get();
    grec.DSM_Entry = lib->Entry();
    shared.hDSMLib = std::move(lib);
  }
  // State 2 needs both the module and its entry point; otherwise the state stays at 1 and the
  // function reports failure.
  if (grec.hDSMLib != nullptr && grec.DSM_Entry != nullptr) grec.nState = 2;
  shared.DSM_Entry = grec.DSM_Entry;
  return grec.nState == 2;
}

bool VLTW_UnloadSourceManager(TGrec& grec, bool Release) {
  constexpr const char* kTag = "VLTW_UnloadSourceManager";
  VLTW_Log(kTag, "begin");
  TVLTwainShared& shared = *grec.PTwainShared;
  // Release frees the module for all users of shared and does not look at nState, so the manager
  // has to be closed beforehand. Without Release, a session in state 2 merely drops its borrowed
  // pointers, and the next VLTW_LoadSourceManager picks the module up again from shared.
  if (Release && shared.hDSMLib != nullptr) {
    shared.hDSMLib.reset();
    shared.DSM_Entry = nullptr;
    grec.hDSMLib = nullptr;
    grec.DSM_Entry = nullptr;
    grec.nState = 1;
    VLTW_Log(kTag, "Unload OK");
  } else if (grec.nState == 2) {
    grec.hDSMLib = nullptr;
    grec.DSM_Entry = nullptr;
    grec.nState = 1;
    VLTW_Log(kTag, "Not Unloaded, for future uses");
  }
  return grec.nState == 1;
}

// ---------------------------------------------------------------------------
// The proxy window

TVLWindowHandle CreateProxyWindow(TGrec& grec) {
  constexpr const char* kTag = "CreateProxyWindow";
  VLTW_Log(kTag, "begin");
  TVLTwainShared& shared = *grec.PTwainShared;
  // One proxy serves successive sessions. After a failed creation hproxy is still null, so the
  // next call tries again.
  if (shared.hproxy != nullptr) {
    VLTW_Log(kTag, "Already created");
    return shared.hproxy;
  }
  TVLWindowCreateParams params;
  params.ClassName = "STATIC";
  params.Title = "Acquire Proxy";
  params.Style = VLWS_POPUPWINDOW;  // never shown
  params.Parent = grec.callingWnd;
  TVLWindowHandle h = VLWinCreateWindow(params);
  VLWinPumpMessages();
  shared.hproxy = h;
  VLTW_Log(kTag, "Created");
  return h;
}

void DestroyProxyWindow(TGrec& grec, bool Destroy) {
  constexpr const char* kTag = "DestroyProxyWindow";
  VLTW_Log(kTag, "begin");
  TVLTwainShared& shared = *grec.PTwainShared;
  if (Destroy) {
    // Windows destroys an owned popup together with its owner, so the stored handle can be stale
    // by now. The field is cleared in either case, which makes the next CreateProxyWindow build a
    // new window.
    if (shared.hproxy != nullptr && VLWinIsWindow(shared.hproxy)) VLWinDestroyWindow(shared.hproxy);
    shared.hproxy = nullptr;
    VLTW_Log(kTag, "Destroyed");
  } else {
    VLTW_Log(kTag, "Not destroyed, for future uses");
  }
}

// ---------------------------------------------------------------------------
// Manager and source

bool VLTW_OpenSourceManager(TGrec& grec, TVLWindowHandle hwnd) {
  constexpr const char* kTag = "VLTW_OpenSourceManager";
  VLTW_Log(kTag, "begin");
  // MSG_OPENDSM takes a pointer to the window handle rather than the handle, so it is kept in the
  // record, where it has an address for as long as the session lasts.
  grec.hwndSM = hwnd;
  bool ok = VLTW_Mgr(grec, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &grec.hwndSM);
  if (ok) grec.nState = 3;
  VLTW_LogOk(kTag, ok);
  return ok;
}

bool VLTW_CloseSourceManager(TGrec& grec, TVLWindowHandle hwnd) {
  constexpr const char* kTag = "VLTW_CloseSourceManager";
  VLTW_Log(kTag, "begin");
  VLTW_EmptyMessageQueue(grec);
  grec.rc = 0;
  // MSG_CLOSEDSM also wants a pointer to the handle; callers pass the same window they opened the
  // manager with.
  TVLWindowHandle parent = hwnd;
  bool ok = VLTW_Mgr(grec, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
  if (ok) grec.nState = 2;
  VLTW_LogOk(kTag, ok);
  return ok;
}

bool VLTW_OpenSource(TGrec& grec) {
  constexpr const char* kTag = "VLTW_OpenSource";
  VLTW_Log(kTag, "begin");
  if (grec.nState != 3) {
    VLTW_Log(kTag, "Already loaded");
    return false;
  }
  std::string name;
  if (grec.TWParams != nullptr) {
    // The selection is an index into the source list, so the list must be filled before the index
    // can be turned into a name.
    VLTW_FillSourceList(*grec.TWParams);
    name = grec.TWParams->SourceListName(grec.TWParams->SelectedSource());
  }
  if (!name.empty()) {
    TW_IDENTITY id{};
    bool more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    // Sources are matched by product name, and the first match wins. With sources A and B and the
    // name B, MSG_GETFIRST yields A, the block is cleared, MSG_GETNEXT yields B, and the loop
    // stops with B's identity in id.
    while (more && VLTW_Str32(id.ProductName) != name) {
      id = TW_IDENTITY{};
      more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    // With no match the last, cleared block makes the manager open its default.
    grec.SourceId = id;
    VLTW_Log(kTag, "Opening \"" + VLTW_Str32(grec.SourceId.ProductName) + "\"");
  } else {
    // An empty product name with Id 0 is how TWAIN asks the manager to open the default source.
    grec.SourceId.ProductName[0] = 0;
    grec.SourceId.Id = 0;
    VLTW_Log(kTag, "Opening default source");
  }
  if (VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &grec.SourceId)) {
    // The state has to be 4 before the settings are sent, because a condition code requested from
    // here on must come from the source and not from the manager.
    grec.nState = 4;
    const std::vector<uint8_t>* settings = grec.TWParams != nullptr ? &grec.TWParams->SourceSettings() : nullptr;
    if (settings != nullptr && !settings->empty()) {
      // TWAIN passes custom source data as a global memory handle, so the saved bytes are copied
      // into such a block first.
      TVLGlobalBlock block = TVLGlobalBlock::Allocate(settings->size());
      bool filled = false;
      {
        // The inner scope unlocks the block before its handle is given to the source, which locks
        // it for itself.
        TVLGlobalLock lock(block.Get());
        if (lock.Get() != nullptr) {
          std::memcpy(lock.Get(), settings->data(), settings->size());
          filled = true;
        }
      }
      if (filled) {
        TW_CUSTOMDSDATA custom{};
        custom.InfoLength = static_cast<TW_UINT32>(settings->size());
        custom.hData = block.Get();
        // The result is not tested: a source that refuses the saved settings stays open and works
        // with its own.
        VLTW_DS(grec, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &custom);
      }
    }
  } else {
    VLTW_RecordError(grec, ED_DSM_FAILURE);
  }
  if (grec.nState == 4)
    VLTW_Log(kTag, "Success opening name:\"" + VLTW_Str32(grec.SourceId.ProductName) + "\" ver:\"" +
                       VLTW_Str32(grec.SourceId.Version.Info) + "\" twain:" +
                       VLTW_Format("%u.%u", grec.SourceId.ProtocolMajor, grec.SourceId.ProtocolMinor));
  else
    VLTW_Log(kTag, "FAILED!");
  return grec.nState == 4;
}

bool VLTW_CloseSource(TGrec& grec) {
  constexpr const char* kTag = "VLTW_CloseSource";
  VLTW_Log(kTag, "begin");
  grec.breakModalLoop = true;
  grec.rc = 0;
  // MSG_CLOSEDS is valid in state 4, so an enabled source is disabled first. In states 6 and 7
  // neither step applies and the function returns false; VLTW_AbortAllPendingXfers has to bring
  // the session down to 5 beforehand. A session already at 3 or below counts as closed.
  if (grec.nState == 5) VLTW_DisableSource(grec);
  if (grec.nState == 4 && VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &grec.SourceId)) grec.nState = 3;
  VLTW_LogOk(kTag, grec.nState < 4);
  return grec.nState < 4;
}

namespace {

// Disables the application's visible, enabled top-level windows except the
// active one, so the user cannot start anything while the source's dialog
// runs; remembers exactly those it disabled.
void DisableApplicationWindows(TGrec& grec) {
  TVLWindowHandle active = VLWinGetActiveWindow();
  for (TVLWindowHandle w : VLWinEnumThreadWindows(VLWinCurrentThreadId())) {
    // Windows the application had disabled itself are left out of the list; otherwise
    // EnableApplicationWindows would enable them when the source closes.
    if (w == active || !VLWinIsWindowVisible(w) || !VLWinIsWindowEnabled(w)) continue;
    VLWinEnableWindow(w, false);
    grec.WindowList.push_back(w);
  }
}

// Clearing the list makes a second call harmless, which matters because VLTW_DisableSource calls
// this whatever the state. Windows destroyed in the meantime are skipped.
void EnableApplicationWindows(TGrec& grec) {
  for (TVLWindowHandle w : grec.WindowList)
    if (VLWinIsWindow(w)) VLWinEnableWindow(w, true);
  grec.WindowList.clear();
}

// Reads CAP_UICONTROLLABLE as a one-value Boolean; false when unreadable.
bool SourceIsUIControllable(TGrec& grec) {
  TW_CAPABILITY cap{};
  cap.Cap = CAP_UICONTROLLABLE;
  cap.ConType = TWON_DONTCARE16;
  cap.hContainer = nullptr;
  bool ok = VLTW_DS(grec, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap);
  TVLGlobalBlock block(ok ? cap.hContainer : nullptr);  // the caller frees what MSG_GET returns
  if (!ok || cap.ConType != TWON_ONEVALUE) return false;
  TVLGlobalLock lock(block.Get());
  // A one-value container holds a 16-bit type followed by a 32-bit item, six bytes in all. For the
  // bytes 06 00 01 00 00 00, the copy from offset 2 reads 1 and the result is true; the first two
  // bytes are the type and say nothing about the value.
  if (lock.Size() < 6) return false;  // item type, then the 16-bit Boolean
  uint16_t item;
  std::memcpy(&item, lock.Bytes() + 2, sizeof item);
  return item != 0;
}

// While installed, centres the next dialog-like window that is activated
// on the reference rectangle, then removes itself.
class TVLCenteringHook {
 public:
  explicit TVLCenteringHook(TVLCentering how) {
    // The window layer knows no monitors, so only the owner form centres.
    if (how != vlcOwnerFormCenter) return;
    TVLWindowHandle active = VLWinGetActiveWindow();
    if (active == nullptr || !VLWinGetWindowRect(active, fReference)) return;
    // The callback captures this, so the object must stay in place while the hook is installed;
    // that is why copying is deleted and the destructor unhooks.
    fHook = VLWinSetWindowsHook(VLWH_CBT, [this](int code, uintptr_t wParam, intptr_t lParam) {
      return OnEvent(code, wParam, lParam);
    });
  }
  ~TVLCenteringHook() { Remove(); }
  TVLCenteringHook(const TVLCenteringHook&) = delete;
  TVLCenteringHook& operator=(const TVLCenteringHook&) = delete;

 private:
  intptr_t OnEvent(int code, uintptr_t wParam, intptr_t lParam) {
    // The event is passed on before anything else, while fHook is still valid, since Remove sets
    // it to null.
    intptr_t result = VLWinCallNextHook(fHook, code, wParam, lParam);
    auto w = reinterpret_cast<TVLWindowHandle>(wParam);
    // For an activation, wParam is the handle of the window being activated. For other codes it
    // may mean something else, so the code is tested before the handle is used.
    if (code == VLHCBT_ACTIVATE && (VLWinGetWindowStyle(w) & (VLWS_POPUP | VLWS_DLGFRAME)) != 0) {
      // Unhooking comes before the move, so activations that follow, including those of the
      // dialog's own child dialogs, are not centred as well.
      Remove();
      TVLRect r;
      if (VLWinGetWindowRect(w, r)) {
        int32_t width = r.Right - r.Left, height = r.Bottom - r.Top;
        // Half the difference in size is added to the reference corner. With a reference from 100
        // to 900 and a dialog 300 wide, Left becomes 100 + (800 - 300) / 2 = 350 and Right 650. A
        // dialog 1000 wide gets 100 - 100 = 0 and overhangs equally on both sides.
        r.Left = fReference.Left + (fReference.Right - fReference.Left - width) / 2;
        r.Top = fReference.Top + (fReference.Bottom - fReference.Top - height) / 2;
        r.Right = r.Left + width;
        r.Bottom = r.Top + height;
        VLWinSetWindowRect(w, r);
      }
    }
    return result;
  }
  void Remove() {
    if (fHook != nullptr) VLWinUnhookWindowsHook(fHook);
    fHook = nullptr;
  }

  // Rectangle of the window that was active when the hook was installed; it is not updated if that
  // window moves.
  TVLRect fReference;
  TVLHookHandle fHook = nullptr;
};

}  // namespace

bool VLTW_EnableSource(TGrec& grec, TVLWindowHandle hParent) {
  constexpr const char* kTag = "VLTW_EnableSource";
  VLTW_Log(kTag, "begin");
  if (grec.nState != 4) {
    VLTW_Log(kTag, "Already enabled");
    return false;
  }
  bool showUI = grec.TWParams == nullptr || grec.TWParams->VisibleDialog();
  // The dialog can be hidden only if the source says its interface is controllable. If it says no,
  // or the capability cannot be read, the dialog is shown despite the caller's setting.
  if (!showUI && !SourceIsUIControllable(grec)) {
    VLTW_Log(kTag, "CAP_UICONTROLLABLE=False");
    showUI = true;
  }
  // The structure is kept in the record because VLTW_DisableSource passes the same one with
  // MSG_DISABLEDS.
  grec.twUI.ShowUI = showUI ? kTrue16 : 0;
  grec.twUI.hParent = hParent;
  grec.twUI.ModalUI = grec.modal ? kTrue16 : 0;
  // Has to precede the enable call, since a source may already show its dialog and pump messages
  // inside it.
  DisableApplicationWindows(grec);
  {
    // The hook lives until the end of this block, so it covers the enable call alone. With a
    // hidden dialog vlcNone is passed and no hook is installed.
    TVLCenteringHook hook(showUI ? VLGlobalSettings().TwainDialogCentering : vlcNone);
    // The 16-bit cast makes the log show -1 for a flag of 65535 and 0 for a cleared one.
    VLTW_Log(kTag, VLTW_Format("ShowUI=%d hParent=%" PRIuPTR " ModalUI=%d", static_cast<int16_t>(grec.twUI.ShowUI),
                               reinterpret_cast<uintptr_t>(hParent), static_cast<int16_t>(grec.twUI.ModalUI)));
    if (grec.uiOnly) {
      VLTW_Log(kTag, "UI Only");
      VLTW_DS(grec, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &grec.twUI);
    } else {
      VLTW_Log(kTag, "Scanning");
      VLTW_DS(grec, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &grec.twUI);
    }
  }
  // The return code is tested rather than the result of VLTW_DS, because TWAIN also answers
  // TWRC_CHECKSTATUS when the source was enabled but showed its dialog against the request.
  // Treating that as a failure would leave an enabled source in state 4.
  if (grec.rc == TWRC_FAILURE || grec.rc == TWRC_CANCEL) {
    VLTW_RecordError(grec, ED_DS_FAILURE);
    // Not enabled: nothing will re-enable the application's windows later.
    EnableApplicationWindows(grec);
  } else {
    grec.nState = 5;
  }
  VLTW_LogOk(kTag, grec.nState == 5);
  return grec.nState == 5;
}

bool VLTW_DisableSource(TGrec& grec) {
  constexpr const char* kTag = "VLTW_DisableSource";
  VLTW_Log(kTag, "begin");
  grec.breakModalLoop = true;
  if (grec.nState == 5) {
    VLTW_DS(grec, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &grec.twUI);
    // The state drops to 4 whatever the source answered, and before the queue is drained below.
    // VLTW_MessageHook ignores messages under state 5, so the drain cannot hand the source another
    // close request and come back here.
    grec.nState = 4;
  }
  EnableApplicationWindows(grec);
  VLTW_EmptyMessageQueue(grec);
  VLTW_LogOk(kTag, grec.nState < 5);
  return grec.nState < 5;
}

bool VLTW_AbortAllPendingXfers(TGrec& grec) {
  constexpr const char* kTag = "VLTW_AbortAllPendingXfers";
  VLTW_Log(kTag, "begin");
  grec.breakModalLoop = true;
  // Ending the current transfer updates Count. If 2 are left, the state becomes 6 and the reset
  // below discards them; if 0 are left, it goes straight to 5 and the reset is skipped. If
  // MSG_ENDXFER fails, the state stays 7 and the function returns false.
  if (grec.nState == 7 && VLTW_DS(grec, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &grec.pendingXfers))
    grec.nState = grec.pendingXfers.Count != 0 ? 6 : 5;
  if (grec.nState == 6 && VLTW_DS(grec, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &grec.pendingXfers))
    grec.nState = 5;
  VLTW_EmptyMessageQueue(grec);
  VLTW_LogOk(kTag, grec.nState < 6);
  return grec.nState < 6;
}

// ---------------------------------------------------------------------------
// Messages

namespace {

// Takes the source's private settings after its settings dialog closed
// with OK; a block smaller than the length it claims is ignored.
void FetchSourceSettings(TGrec& grec) {
  TW_CUSTOMDSDATA custom{};
  if (!VLTW_DS(grec, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &custom)) return;
  // Takes over the handle, so the memory is freed on each way out. The lock is declared after it
  // and is therefore released first.
  TVLGlobalBlock block(custom.hData);
  TVLGlobalLock lock(block.Get());
  if (custom.InfoLength == 0 || grec.TWParams == nullptr || lock.Get() == nullptr || lock.Size() < custom.InfoLength)
    return;
  grec.TWParams->SourceSettings().assign(lock.Bytes(), lock.Bytes() + custom.InfoLength);
}

// The record is gone once the session has ended; only the result survives.
bool EndModelessSession(TGrec& grec, bool result) {
  // The callable is copied out because ending the session may destroy the record that holds it
  // while it is still running. After the call grec must not be touched, so VLTW_MessageHook
  // returns at once with the saved result.
  std::function<void(TGrec&)> end = grec.EndSessionProc;
  end(grec);
  return result;
}

}  // namespace

bool VLTW_MessageHook(TGrec& grec, TVLMessage& Message) {
  constexpr const char* kTag = "VLTW_MessageHook";
  VLTW_Log(kTag, "begin");
  if (grec.nState < 5) {
    VLTW_Log(kTag, VLTW_Format("state = %d", grec.nState));
    return false;
  }
  VLTW_Log(kTag, "State >= 5");
  TW_EVENT event{};
  event.pEvent = &Message;
  event.TWMessage = MSG_NULL;
  VLTW_DS(grec, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
  VLTW_Log(kTag, VLTW_Format("Event.msg=$%.4X", event.TWMessage));
  // Must be read before the switch: the handlers make further source calls that overwrite grec.rc.
  // The result of VLTW_DS is of no use here, as TWRC_DSEVENT is not TWRC_SUCCESS.
  bool result = grec.rc == TWRC_DSEVENT;
  switch (event.TWMessage) {
    case MSG_NULL:
      VLTW_Log(kTag, "MSG_NULL");
      break;
    case MSG_XFERREADY:
      // The transfer handler may pump messages and so re-enter this hook; the flag keeps a second
      // ready notice from starting a transfer inside the first.
      if (!grec.sending) {
        grec.sending = true;
        // State 6 is set before the handler runs because VLTW_AbortAllPendingXfers resets pending
        // transfers in that state. With no handler installed, the images are discarded and the
        // source returns to 5.
        grec.nState = 6;
        if (grec.XferReadyProc)
          grec.XferReadyProc(grec);
        else
          VLTW_AbortAllPendingXfers(grec);
        if (grec.fAborting) VLTW_DisableSource(grec);
        // Restarts the loop's time-out, so the time spent transferring does not count as waiting.
        grec.loopTimeOutStart = VLWinGetTickCount();
        grec.sending = false;
        VLTW_Log(kTag, "Processed MSG_XFERREADY");
      }
      break;
    case MSG_CLOSEDSREQ:
      VLTW_Log(kTag, "Processed MSG_CLOSEDSREQ");
      VLTW_DisableSource(grec);
      if (!grec.modal && grec.EndSessionProc) return EndModelessSession(grec, result);
      break;
    case MSG_CLOSEDSOK:
      VLTW_Log(kTag, "Processed MSG_CLOSEDSOK");
      grec.closedOK = true;
      VLTW_DisableSource(grec);
      // The settings are fetched after the source has been disabled, when the session is back in
      // state 4, and before a modeless session is ended and its record lost.
      FetchSourceSettings(grec);
      if (!grec.modal && grec.EndSessionProc) return EndModelessSession(grec, result);
      break;
    default:
      break;
  }
  if (grec.modal) VLTW_Log(kTag, "end");
  return result;
}

void VLTW_ModalEventLoop(TGrec& grec) {
  constexpr const char* kTag = "VLTW_ModalEventLoop";
  VLTW_Log(kTag, "begin");
  TVLFPUMaskGuard fpu;
  grec.loopTimeOutStart = VLWinGetTickCount();
  grec.breakModalLoop = false;
  // A negative setting is raised to 0, and 0 switches the time-out off.
  const uint32_t timeOut = static_cast<uint32_t>(std::max(0, VLGlobalSettings().TwainLoopTimeOut));
  while (grec.nState > 4 && !grec.transferDone && !grec.breakModalLoop) {
    TVLMessage msg{};
    // Zero means a quit message and a negative value an error; both end the loop.
    if (VLWinGetMessage(msg) <= 0) break;  // quit
    // Unsigned subtraction stays correct when the tick counter wraps: with a start of 4294967000
    // and a current tick of 704 the difference is 1000 milliseconds.
    if (timeOut != 0 && VLWinGetTickCount() - grec.loopTimeOutStart >= timeOut) break;
    VLTW_Log(kTag, VLTW_Format("Event.msg=$%.4X", msg.message));
    // A message the source claimed has been handled by it and must not be dispatched a second
    // time.
    if (!VLTW_MessageHook(grec, msg)) {
      try {
        VLWinDispatchMessage(msg);
      } catch (...) {
        // A window procedure's failure must not tear down the open session.
      }
    }
  }
  grec.breakModalLoop = false;
  VLTW_Log(kTag, "end");
}

void VLTW_EmptyMessageQueue(TGrec& grec) {
  constexpr const char* kTag = "VLTW_EmptyMessageQueue";
  VLTW_Log(kTag, "begin");
  TVLFPUMaskGuard fpu;
  const uint32_t start = VLWinGetTickCount();
  TVLMessage msg{};
  // The state is tested again on each pass because a handled message can lower it. In state 4 the
  // hook declines the messages, and they are simply dispatched.
  while (grec.nState > 3 && VLWinGetTickCount() - start < kDrainLimitMs && VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    if (msg.message == VLWM_QUIT) {
      // The drain has removed the quit message, so it is posted again with its exit code for the
      // application's own loop. The break is needed because the next peek would fetch it right
      // back.
      VLWinPostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (!VLTW_MessageHook(grec, msg)) VLWinDispatchMessage(msg);
  }
  VLTW_Log(kTag, "end");
}

void VLTW_FreeResources(TVLTwainShared& Shared, TVLWindowHandle hwnd) {
  // A temporary record that mirrors the shared handles lets the ordinary teardown functions be
  // used without a session. No session may still be using Shared, as the module is unloaded
  // beneath it.
  TGrec grec;
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  grec.hDSMLib = Shared.hDSMLib.get();
  grec.DSM_Entry = Shared.DSM_Entry;
  if (Shared.hproxy != nullptr) DestroyProxyWindow(grec, true);
  if (Shared.hDSMLib != nullptr) {
    grec.nState = 2;
    VLTW_UnloadSourceManager(grec, true);
  }
}

// ---------------------------------------------------------------------------
// The source list

namespace {

// Decides for the short sessions below whether the proxy window and the module are freed at the
// end or kept in Shared for the next call.
bool ReleaseAfterUse() { return VLTW_Option(vltcReleaseTwainResources); }

}  // namespace

bool VLTW_GetSourceList(std::vector<TW_IDENTITY>& List, TVLTwainShared& Shared, TVLWindowHandle hwnd) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return false;
  List.clear();
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  TVLWindowHandle proxy = CreateProxyWindow(grec);
  bool result = false;
  if (VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, proxy)) {
    TW_IDENTITY id{};
    bool more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    while (more) {
      // Unnamed entries are dropped because a source is later chosen by its product name. The loop
      // ends when MSG_GETNEXT stops returning success, which includes the normal end of the list.
      if (id.ProductName[0] != '\0') List.push_back(id);
      id = TW_IDENTITY{};
      more = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
    }
    VLTW_CloseSourceManager(grec, proxy);
    VLTW_UnloadSourceManager(grec, ReleaseAfterUse());
    // An opened manager counts as success even if it lists no sources, so a true result with an
    // empty List means that none are installed.
    result = true;
  }
  DestroyProxyWindow(grec, ReleaseAfterUse());
  return result;
}

std::string VLTW_GetDefaultSourceName(TVLTwainShared& Shared, TVLWindowHandle hwnd) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return {};
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  TVLWindowHandle proxy = CreateProxyWindow(grec);
  std::string name;
  if (VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, proxy)) {
    TW_IDENTITY id{};
    // If the manager reports no default, name stays empty, and the session is still closed in the
    // usual order.
    if (VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id)) name = VLTW_Str32(id.ProductName);
    VLTW_CloseSourceManager(grec, proxy);
    VLTW_UnloadSourceManager(grec, ReleaseAfterUse());
  }
  DestroyProxyWindow(grec, ReleaseAfterUse());
  return name;
}

bool VLTW_SelectSource(std::string& Name, TVLTwainShared& Shared, TVLWindowHandle hwnd, bool RaiseIfNoManager) {
  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return false;
  grec.callingWnd = hwnd;
  grec.PTwainShared = &Shared;
  // With this option the dialog's parent is the hidden proxy instead of the caller's window, so
  // the caller's window is not the one the dialog blocks.
  const bool useProxy = VLTW_Option(vltcModelessSelectSource);
  TVLWindowHandle parent = useProxy ? CreateProxyWindow(grec) : hwnd;
  // Called by hand on each way out, including just before the throw, and does nothing when no
  // proxy was requested.
  auto disposeProxy = [&] {
    if (useProxy) DestroyProxyWindow(grec, ReleaseAfterUse());
  };
  if (!VLTW_LoadSourceManager(grec)) {
    disposeProxy();
    return false;
  }
  if (!VLTW_OpenSourceManager(grec, parent)) {
    VLTW_UnloadSourceManager(grec, ReleaseAfterUse());
    disposeProxy();
    // The exception is raised after the module and proxy have been dealt with. It covers a manager
    // that loads but does not open; one that cannot be loaded returns false above, whatever
    // RaiseIfNoManager says.
    if (RaiseIfNoManager) throw EVLException("Twain device not found!");
    return false;
  }
  TW_IDENTITY id{};
  // Loading the default source first gives the dialog its preselected entry and leaves that name
  // in id if the user cancels.
  VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id);
  bool result = VLTW_Mgr(grec, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id);
  Name = VLTW_Str32(id.ProductName);
  VLTW_CloseSourceManager(grec, parent);
  VLTW_UnloadSourceManager(grec, ReleaseAfterUse());
  disposeProxy();
  return result;
}

void VLTW_FillSourceList(TVLTwainCapabilityCache& Cache) {
  if (Cache.SourceListValid()) return;
  std::vector<TW_IDENTITY> list;
  const bool valid = VLTW_GetSourceList(list, Cache.TwainShared, Cache.OwnerWindow());
  // A failed enumeration is passed on with valid set to false, which keeps it distinct from a
  // manager that really has no sources.
  Cache.SetSourceList(std::move(list), valid);
}
