// Complete TWAIN acquisitions: the modal one, which runs its own message
// loop and returns when it is over, and the modeless one, whose pages
// arrive through a message window from the application's own loop until the
// source or the application closes the session.
#pragma once

#include <memory>

#include "acquire/TwainTypes.h"

class TVLTwainParams;

// The message window of a modeless session. It owns the session record:
// destroying it ends the session (source and manager closed, close callback
// called once) and then releases the window.
class TVLProxyWin {
 public:
  explicit TVLProxyWin(std::unique_ptr<TGrec> xgrec);
  ~TVLProxyWin();
  TVLProxyWin(const TVLProxyWin&) = delete;
  TVLProxyWin& operator=(const TVLProxyWin&) = delete;

  PGrec grec() const { return fGrec.get(); }
  TVLWindowHandle handle() const { return fHandle; }

 private:
  intptr_t WndProc(TVLWindowHandle hwnd, uint32_t message, uintptr_t wParam, intptr_t lParam);

  std::unique_ptr<TGrec> fGrec;
  TVLWindowHandle fHandle = nullptr;
  bool fClosing = false;
};

// A modal acquisition: one image into DestBitmap, or with Multiple every
// page of the feeder through OnGetImage. ExtAborting (may be null) is the
// caller's abort flag, polled after each page; Progress (may be null) gets
// progress and its abort flag. True when an image transfer completed, or
// when only the settings dialog was asked for and closed with OK.
bool VLTW_Acquire(TVLBitmap* DestBitmap, bool Multiple, TVLTwainParams* Params, bool* ExtAborting,
                  bool NativePixelFormat, TVLWindowHandle hwnd, TVLTwainShared* Shared, TProgressRec* Progress,
                  TIOParams* DestIOParams, TVLMultiCallBack OnGetImage, bool KeepGrey = false);

// Opens a modeless acquisition and returns at once; null on failure (OnClose
// has then been called once). IOParams must stay valid until the session
// closes. View is accepted and not used. OnClose is required.
PGrec VLTWAINAcquireOpen(TVLTwainParams* Params, TVLTwainShared* Shared, TIOParams* IOParams, bool NativePixelFormat,
                         void* View, TVLMultiCallBack OnGetImage, TVLTWCloseCallBack OnClose,
                         bool KeepGrey = false);

// Closes a modeless acquisition; session is cleared.
void VLTWAINAcquireClose(PGrec& session);
