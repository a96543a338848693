// The records of a TWAIN session: what outlives one operation
// (TVLTwainShared) and the session record itself (TGrec).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/TwainManagerLibrary.h"
#include "platform/win/Window.h"
#include "imaging/Defs.h"

class TVLBitmap;
class TIOParams;
class TVLTwainCapabilityCache;
class TVLProxyWin;

// What may outlive one operation: the loaded manager and the hidden proxy
// window. Owned by its TVLTwainParams, which frees both (FreeResources);
// sessions borrow them.
struct TVLTwainShared {
  std::unique_ptr<TVLTwainManagerLibrary> hDSMLib;
  DSMENTRYPROC DSM_Entry = nullptr;
  TVLWindowHandle hproxy = nullptr;
};
using PVLTwainShared = TVLTwainShared*;

// First failure recorded in a session.
enum ErrorDetail : int {
  ED_NONE = 0,
  ED_START_TRIPLET_ERRS,
  ED_CAP_GET,
  ED_CAP_SET,
  ED_DSM_FAILURE,
  ED_DS_FAILURE,
  ED_END_TRIPLET_ERRS,
  ED_NOT_STATE_4,
  ED_NULL_HCON,
  ED_BAD_HCON,
  ED_BAD_CONTYPE,
  ED_BAD_ITEMTYPE,
  ED_CAP_GET_EMPTY,
  ED_CAP_SET_EMPTY,
};

enum TVLTransferMode : uint8_t { tmNative, tmBuffered, tmFile };

// The per-page callback of the acquisition back ends. The bitmap belongs to
// the back end and is freed when the callback returns; the callback may
// point IOParams at the record that should receive the page's parameters.
using TVLMultiCallBack = std::function<void(TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY)>;

// Called once when a modeless session has ended.
using TVLTWCloseCallBack = std::function<void()>;

// Right and bottom edges inclusive; the initial value marks "nothing received".
struct TVLReceivedRect {
  int32_t Left = 2147483647, Top = 2147483647, Right = 0, Bottom = 0;
};

// One TWAIN session: built fresh for every operation, climbing from state 1
// to what the operation needs and back. Constructing it is the documented
// initialisation; the application identity starts with blank strings.
struct TGrec {
  TGrec();

  int32_t nState = 1;
  TVLTwainManagerLibrary* hDSMLib = nullptr;  // kept by PTwainShared
  DSMENTRYPROC DSM_Entry = nullptr;
  TVLWindowHandle hwndSM = nullptr;
  TW_INT16 rc = 0;
  // Aligned for peers that read the 32-bit Id in place (the structure
  // itself is 2-byte packed).
  alignas(4) TW_IDENTITY AppId{};
  alignas(4) TW_IDENTITY SourceId{};
  TW_USERINTERFACE twUI{};
  ErrorDetail nErrDetail = ED_NONE;
  TW_UINT16 nErrRC = 0;
  TW_UINT16 nErrCC = 0;
  bool driverException = false;
  TW_PENDINGXFERS pendingXfers{};
  bool gmulti = false;
  TVLMultiCallBack MultiCallBack;
  bool fAborting = false;
  bool* extAborting = nullptr;
  TVLTwainCapabilityCache* TWParams = nullptr;
  TIOParams* IOParams = nullptr;
  bool NativePixelFormat = false;
  // 8-bit grey pages stay 8-bit grey without NativePixelFormat as well: a
  // document keeps them so (a third of the memory, the same saved bytes).
  bool KeepGrey = false;
  TVLTransferMode TransferMode = tmBuffered;
  bool transferDone = false;
  bool closedOK = false;
  bool breakModalLoop = false;
  TVLBitmap* fBitmap = nullptr;
  TProgressRec* Progress = nullptr;
  PVLTwainShared PTwainShared = nullptr;
  TVLWindowHandle activeWnd = nullptr;
  TVLWindowHandle callingWnd = nullptr;
  TVLWindowHandle proxyWnd = nullptr;
  bool BWToInvert = false;
  bool uiOnly = false;
  TVLProxyWin* ProxyWin = nullptr;  // a modeless session's message window; freeing it ends the session
  bool modal = false;
  bool sending = false;
  TVLTWCloseCallBack closeCallbackProc;
  std::vector<TVLWindowHandle> WindowList;  // the application's windows disabled while the source is enabled
  TVLReceivedRect ReceivedRect;
  uint32_t loopTimeOutStart = 0;

  // Runs the transfer when the source signals MSG_XFERREADY; a session
  // without one discards the pending images.
  std::function<void(TGrec&)> XferReadyProc;
  // Ends a modeless session when its source asks to close: frees ProxyWin,
  // which frees this record, so nothing touches the record afterwards.
  std::function<void(TGrec&)> EndSessionProc;

  // The condition code fetched right after the last failed call, so that a
  // source that clears its status when read still reports it once more.
  // The single image came as raw memory buffers, the only form whose
  // one-bit data can arrive with 0 as white.
  bool rawImage = false;

  bool lastCCValid = false;
  TW_UINT16 lastCC = 0;
};
using PGrec = TGrec*;

// A TW_STR32 up to its terminating zero (at most its 34 bytes).
std::string VLTW_Str32(const TW_STR32& Field);
// Fills a TW_STR32 with at most the first 32 characters; the rest is zero.
void VLTW_SetStr32(TW_STR32& Field, const std::string& Text);
