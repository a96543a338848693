// The TWAIN protocol core: loading the manager, the state machine (states 1
// to 7), listing the manager's sources, opening sources, enabling them and
// pumping the messages a source needs while it is enabled. It works on the
// capability cache (TwainCapabilityCache.h), never on what uses it. Every
// operation takes the session record it works on; the public operations that
// start a session of their own guard against re-entrance with TVLInsideTwain.
#pragma once

#include <cfenv>
#include <string>
#include <vector>

#include "acquire/TwainCapabilityCache.h"
#include "acquire/TwainTypes.h"

// Masks floating-point exceptions for its lifetime and restores the caller's
// environment afterwards: drivers change the mask and trap on our values.
class TVLFPUMaskGuard {
 public:
  TVLFPUMaskGuard() { std::feholdexcept(&fSaved); }
  ~TVLFPUMaskGuard() { std::fesetenv(&fSaved); }
  TVLFPUMaskGuard(const TVLFPUMaskGuard&) = delete;
  TVLFPUMaskGuard& operator=(const TVLFPUMaskGuard&) = delete;

 private:
  std::fenv_t fSaved;
};

// The re-entrance guard of every top-level TWAIN operation. Entered() is
// false when another operation runs (the caller returns its failure result
// at once); otherwise the process-wide flag is set until the guard ends,
// which also re-activates the window that was active at the start.
class TVLInsideTwain {
 public:
  explicit TVLInsideTwain(const TGrec& grec);
  ~TVLInsideTwain();
  TVLInsideTwain(const TVLInsideTwain&) = delete;
  TVLInsideTwain& operator=(const TVLInsideTwain&) = delete;
  bool Entered() const { return fEntered; }

  // Whether a top-level TWAIN operation runs in this process: one flag for
  // the process, as the manager and its sources are one per process. The
  // platform bridge reads it to hold back nested event pumping.
  static bool IsInsideTwain();
  static void SetIsInsideTwain(bool v);

 private:
  bool fEntered;
  TVLWindowHandle fActiveWnd;
};

// Copies the application identity of Params into the session's AppId.
void VLTW_CopyAppIdentity(TGrec& grec, const TVLTwainCapabilityCache& Params);

// The text of a TWAIN condition code.
std::string VLTW_ConditionText(int Code);

// Calls into the manager (pDest empty) or the opened source (pDest SourceId).
// True for TWRC_SUCCESS; failures are recorded in TWParams and logged.
bool VLTW_Mgr(TGrec& grec, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);
bool VLTW_DS(TGrec& grec, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);

// Condition code of the last failure: from the manager in state 3, from the
// source from state 4 on, TWCC_SEQERROR below state 3.
TW_UINT16 VLTW_GetConditionCode(TGrec& grec);

// Records the session's first failure; later ones do not overwrite it.
void VLTW_RecordError(TGrec& grec, ErrorDetail Detail);

bool VLTW_LoadSourceManager(TGrec& grec);               // state 1 to 2
bool VLTW_UnloadSourceManager(TGrec& grec, bool Release);  // state 2 to 1
TVLWindowHandle CreateProxyWindow(TGrec& grec);
void DestroyProxyWindow(TGrec& grec, bool Destroy);
bool VLTW_OpenSourceManager(TGrec& grec, TVLWindowHandle hwnd);   // state 2 to 3
bool VLTW_CloseSourceManager(TGrec& grec, TVLWindowHandle hwnd);  // state 3 to 2
bool VLTW_OpenSource(TGrec& grec);                        // state 3 to 4
bool VLTW_CloseSource(TGrec& grec);                       // state 5 or 4 to 3
bool VLTW_EnableSource(TGrec& grec, TVLWindowHandle hParent);     // state 4 to 5
bool VLTW_DisableSource(TGrec& grec);                     // state 5 to 4

// Offers one window message to the enabled source; true when it was the
// source's. Acts on what the source asks for (transfer ready, close).
bool VLTW_MessageHook(TGrec& grec, TVLMessage& Message);

// Runs the message loop while the source is enabled, until a transfer is
// done, the loop is asked to stop, a quit message arrives or the optional
// time-out (TwainLoopTimeOut) has passed when the next message arrives.
void VLTW_ModalEventLoop(TGrec& grec);

// Handles pending messages for at most 2000 milliseconds.
void VLTW_EmptyMessageQueue(TGrec& grec);

// Destroys the shared proxy window and frees the manager module.
void VLTW_FreeResources(TVLTwainShared& Shared, TVLWindowHandle hwnd);

// Whether a compatibility option bit is set in the global settings.
bool VLTW_Option(int Option);

// Ends the current transfer and discards the pending ones (state 7 or 6 to 5).
bool VLTW_AbortAllPendingXfers(TGrec& grec);

// --- the source list, each a short session of its own ----------------------
// Enumerates the manager's sources into List (entries with an empty
// ProductName are left out). False when another TWAIN operation runs or the
// manager cannot be loaded or opened; List is then empty.
bool VLTW_GetSourceList(std::vector<TW_IDENTITY>& List, TVLTwainShared& Shared, TVLWindowHandle hwnd);

// ProductName of the manager's default source; empty without a manager or
// while another TWAIN operation runs.
std::string VLTW_GetDefaultSourceName(TVLTwainShared& Shared, TVLWindowHandle hwnd);

// Runs the manager's selection dialog. Name receives the chosen ProductName,
// the default source's when the user cancelled. False without a manager or
// when the user cancelled; raises "Twain device not found!" when the manager
// does not open and RaiseIfNoManager is set.
bool VLTW_SelectSource(std::string& Name, TVLTwainShared& Shared, TVLWindowHandle hwnd, bool RaiseIfNoManager);

// Fills Cache's source list from the manager unless it is valid already.
void VLTW_FillSourceList(TVLTwainCapabilityCache& Cache);
