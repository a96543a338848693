/*
 * Runs complete scans by driving the TWAIN layers in strict order: load the manager, open it, open
 * the source, send the capabilities, enable the source, then undo it all in reverse. The modal
 * path keeps the session record on its stack and pumps messages until the scan is over. The
 * modeless path puts the record on the heap inside a message window, returns, and is then moved on
 * by that window's messages. Both share the same field setup and record how far the climb got, so
 * a failure closes just the levels that were reached.
 */
#include "acquire/TwainAcquire.h"

#include "acquire/TwainCapabilities.h"
#include "acquire/TwainLog.h"
#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainTransfer.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"

namespace {

// Read from the options at each call, so a change made during a scan counts when that scan is
// closed.
bool Release() { return VLTW_Option(vltcReleaseTwainResources); }

// The session fields both kinds of acquisition set alike.
void InitSession(TGrec& grec, TVLTwainParams& params, TVLTwainShared* shared, bool native, TIOParams* io,
                 TVLMultiCallBack onGetImage) {
  // The record keeps plain pointers to params, shared and io, so these objects have to outlive the
  // session.
  grec.transferDone = grec.closedOK = false;
  grec.TWParams = &params;
  grec.NativePixelFormat = native;
  // Without a shared block from the caller, the session uses the one inside its own parameters.
  grec.PTwainShared = shared != nullptr ? shared : &params.TwainShared;
  grec.IOParams = io;
  grec.MultiCallBack = std::move(onGetImage);
  grec.callingWnd = params.OwnerWindow();
  VLTW_CopyAppIdentity(grec, params);
  grec.nErrDetail = ED_NONE;
  grec.nErrRC = grec.nErrCC = 0;
}

// Disables a window for the lifetime of the object (also on the way out of an exception).
class TVLDisabledWindow {
 public:
  // A null handle is accepted and makes both constructor and destructor do nothing.
  explicit TVLDisabledWindow(TVLWindowHandle h) : fHandle(h) {
    if (fHandle != nullptr) VLWinEnableWindow(fHandle, false);
  }
  ~TVLDisabledWindow() {
    // The window may have been destroyed in the meantime, so its handle is tested before it is
    // enabled again.
    if (fHandle != nullptr && VLWinIsWindow(fHandle)) VLWinEnableWindow(fHandle, true);
  }
  TVLDisabledWindow(const TVLDisabledWindow&) = delete;
  TVLDisabledWindow& operator=(const TVLDisabledWindow&) = delete;

 private:
  TVLWindowHandle fHandle;
};

}  // namespace

// ---------------------------------------------------------------------------
// The modal acquisition

bool VLTW_Acquire(TVLBitmap* DestBitmap, bool Multiple, TVLTwainParams* Params, bool* ExtAborting,
                  bool NativePixelFormat, TVLWindowHandle hwnd, TVLTwainShared* Shared, TProgressRec* Progress,
                  TIOParams* DestIOParams, TVLMultiCallBack OnGetImage, bool KeepGrey) {
  constexpr const char* kTag = "VLTW_Acquire";
  if (Params == nullptr) return false;
  VLTW_Log(kTag, "begin");
  // List and capabilities are brought up to date before the re-entrance guard below is taken,
  // because operations on the source such as VLTW_GetCapabilities take that guard themselves.
  if (!Params->SourceListValid()) Params->FillSourceList();
  if (!Params->CapabilitiesValid()) Params->GetFromScanner();

  TGrec grec;
  TVLInsideTwain inside(grec);
  if (!inside.Entered()) return false;
  InitSession(grec, *Params, Shared, NativePixelFormat, DestIOParams, std::move(OnGetImage));
  grec.extAborting = ExtAborting;
  grec.KeepGrey = KeepGrey;
  // Replaces the owner window that InitSession took from the parameters; the modal caller names
  // its own.
  grec.callingWnd = hwnd;
  grec.modal = true;
  grec.uiOnly = Params->ShowSettingsOnly();
  grec.gmulti = Multiple;
  grec.fBitmap = DestBitmap;
  // Has to precede the choice of transfer mode two lines down, which is made from these
  // parameters.
  if (Params->CompatibilityMode()) Params->SetFileTransfer(true);
  grec.TransferMode = VLTW_ChooseTransferMode(*Params);
  grec.Progress = Progress;
  grec.XferReadyProc = Multiple ? VLTW_XferReadyMulti : VLTW_XferReady;

  TVLWindowHandle proxy = CreateProxyWindow(grec);
  grec.proxyWnd = proxy;

  // Each flag depends on the one before it. If the source cannot be opened, for example,
  // managerOpen is true and sourceOpen false, and the failure branch closes the manager but no
  // source.
  const bool loaded = VLTW_LoadSourceManager(grec);
  const bool managerOpen = loaded && VLTW_OpenSourceManager(grec, proxy);
  const bool sourceOpen = managerOpen && VLTW_OpenSource(grec);
  const bool enabled = sourceOpen && VLTW_SetCapabilities(grec) && VLTW_EnableSource(grec, proxy);
  if (!enabled) {
    if (sourceOpen) VLTW_CloseSource(grec);
    if (managerOpen) VLTW_CloseSourceManager(grec, proxy);
    VLTW_UnloadSourceManager(grec, Release());
    DestroyProxyWindow(grec, Release());
    return false;
  }

  {
    // The inner block ends the disabling before the source is closed, and does so even when the
    // loop throws.
    TVLDisabledWindow noInput(proxy);
    VLTW_ModalEventLoop(grec);
  }

  VLTW_DisableSource(grec);
  VLTW_CloseSource(grec);
  // State 3 means the manager is open with no source open. In any other state the manager is not
  // closed here.
  if (grec.nState == 3) VLTW_CloseSourceManager(grec, proxy);
  VLTW_UnloadSourceManager(grec, Release());
  DestroyProxyWindow(grec, !VLTW_Option(vltcReuseTwainWindowHandle));

  // BWToInvert was set by VLTW_SetCapabilities when the source kept the opposite pixel flavor; a
  // raw image still has to be turned round here.
  if (DestBitmap != nullptr && grec.rawImage && grec.BWToInvert) VLTW_InvertBilevel(*DestBitmap);
  VLTW_Log(kTag, "end");
  return grec.transferDone || (grec.closedOK && grec.uiOnly);
}

// ---------------------------------------------------------------------------
// The modeless acquisition

TVLProxyWin::TVLProxyWin(std::unique_ptr<TGrec> xgrec) : fGrec(std::move(xgrec)) {
  // The handler captures this, so the window must not outlive the object; the destructor destroys
  // it. The record is already in place, so messages sent during creation find it.
  fHandle = VLWinCreateMessageWindow("Acquire Proxy", [this](TVLWindowHandle h, uint32_t m, uintptr_t w, intptr_t l) {
    return WndProc(h, m, w, l);
  });
}

TVLProxyWin::~TVLProxyWin() {
  constexpr const char* kTag = "_VLTWAINAcquireClose";
  VLTW_Log(kTag, "begin");
  TGrec& grec = *fGrec;
  // Messages handled while closing must not end the session a second time.
  grec.EndSessionProc = nullptr;
  fClosing = true;
  VLTW_DisableSource(grec);
  VLTW_CloseSource(grec);
  if (grec.nState == 3) VLTW_CloseSourceManager(grec, grec.hwndSM);
  // A modeless session always gives the manager back.
  VLTW_UnloadSourceManager(grec, true);
  // The callback lives in the record, so it is moved out before the record is freed. It runs when
  // the session is gone, and the window goes last.
  TVLTWCloseCallBack done = std::move(grec.closeCallbackProc);
  fGrec.reset();
  if (done) done();
  VLTW_Log(kTag, "end");
  if (fHandle != nullptr) VLWinDestroyWindow(fHandle);
}

intptr_t TVLProxyWin::WndProc(TVLWindowHandle hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  constexpr const char* kTag = "TVLProxyWin.WWndProc";
  TGrec* grec = fClosing ? nullptr : fGrec.get();
  if (grec == nullptr) {
    VLTW_Log(kTag, VLTW_Format("Msg=%.4X grec=%.4X grec no assigned!", message, 0u));
    return VLWinDefWindowProc(hwnd, message, wParam, lParam);
  }
  VLTW_Log(kTag, VLTW_Format("Msg=%.4X grec=%s state=%d", message, VLTW_FormatPtr(grec).c_str(), grec->nState));
  // From state 5 the source is enabled and messages may belong to it; below that they go straight
  // to the default handler.
  if (grec->nState >= 5) {
    TVLMessage msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = VLWinGetTickCount();
    // When the source asks to close, the hook deletes this object: nothing
    // of it may be touched after a true result.
    if (VLTW_MessageHook(*grec, msg)) return 0;
  }
  return VLWinDefWindowProc(hwnd, message, wParam, lParam);
}

PGrec VLTWAINAcquireOpen(TVLTwainParams* Params, TVLTwainShared* Shared, TIOParams* IOParams, bool NativePixelFormat,
                         void* View, TVLMultiCallBack OnGetImage, TVLTWCloseCallBack OnClose, bool KeepGrey) {
  constexpr const char* kTag = "VLTWAINAcquireOpen";
  (void)View;
  if (Params == nullptr) {
    if (OnClose) OnClose();
    return nullptr;
  }
  auto session = std::make_unique<TGrec>();
  InitSession(*session, *Params, Shared, NativePixelFormat, IOParams, std::move(OnGetImage));
  session->modal = false;
  session->KeepGrey = KeepGrey;
  session->TransferMode = VLTW_ChooseTransferMode(*Params);
  session->Progress = nullptr;
  session->gmulti = true;
  session->closeCallbackProc = std::move(OnClose);
  session->XferReadyProc = VLTW_XferReadyMulti;
  // Deleting the window also frees the record passed in, so the code that calls this must not use
  // the record afterwards.
  session->EndSessionProc = [](TGrec& g) { delete g.ProxyWin; };

  // The window owns the record from here on. The pointer returned to the caller is only borrowed
  // and dies with the window, so it must be dropped once OnClose has run.
  auto* proxy = new TVLProxyWin(std::move(session));
  TGrec& grec = *proxy->grec();
  grec.ProxyWin = proxy;
  grec.proxyWnd = proxy->handle();

  const bool loaded = VLTW_LoadSourceManager(grec);
  const bool managerOpen = loaded && VLTW_OpenSourceManager(grec, proxy->handle());
  const bool sourceOpen = managerOpen && VLTW_OpenSource(grec);
  if (sourceOpen && VLTW_SetCapabilities(grec) && VLTW_EnableSource(grec, proxy->handle())) {
    VLTW_Log(kTag, "result= " + VLTW_FormatPtr(&grec));
    return &grec;
  }
  if (sourceOpen) VLTW_CloseSource(grec);
  if (managerOpen) VLTW_CloseSourceManager(grec, proxy->handle());
  VLTW_UnloadSourceManager(grec, Release());
  delete proxy;  // ends the session: OnClose is called once
  return nullptr;
}

void VLTWAINAcquireClose(PGrec& session) {
  constexpr const char* kTag = "VLTWAINAcquireClose";
  VLTW_Log(kTag, "begin");
  if (session != nullptr) {
    TVLProxyWin* proxy = session->ProxyWin;
    session->ProxyWin = nullptr;
    // The caller's variable is cleared before the deletion, so OnClose already finds it null. A
    // second call with the same variable then does nothing but log.
    session = nullptr;
    delete proxy;
  }
  VLTW_Log(kTag, "end");
}
