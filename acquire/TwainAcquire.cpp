#include "acquire/TwainAcquire.h"

TVLProxyWin::TVLProxyWin(std::unique_ptr<TGrec> xgrec) : fGrec(std::move(xgrec)) {}
TVLProxyWin::~TVLProxyWin() = default;
intptr_t TVLProxyWin::WndProc(TVLWindowHandle hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return VLWinDefWindowProc(hwnd, message, wParam, lParam);
}

// Not written yet: acquisitions fail cleanly.
bool VLTW_Acquire(TVLBitmap*, bool, TVLTwainParams*, bool*, bool, TVLWindowHandle, TVLTwainShared*, TProgressRec*,
                  TIOParams*, TVLMultiCallBack) {
  return false;
}
PGrec VLTWAINAcquireOpen(TVLTwainParams*, TVLTwainShared*, TIOParams*, bool, void*, TVLMultiCallBack,
                         TVLTWCloseCallBack OnClose) {
  if (OnClose) OnClose();
  return nullptr;
}
void VLTWAINAcquireClose(PGrec& session) { session = nullptr; }
