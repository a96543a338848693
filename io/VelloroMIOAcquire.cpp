// The acquisition side of TVelloroMIO: every page a device delivers becomes
// a frame of the target container, with its own parameter record.
#include <algorithm>
#include <exception>

#include "acquire/TwainAcquire.h"
#include "io/VelloroMIO.h"

std::unique_ptr<TVLAcquireParams> TVelloroMIO::MakeAcquireParams() {
  auto p = std::make_unique<TVLAcquireParams>(this);
  p->AttachTwainParams(fTwainParams.get());
  p->AttachDCIMParams(fDcimParams.get());
  return p;
}

void TVelloroMIO::SetAborting(bool v) {
  fAborting = v;
  fAcquireParams->SetAborting(v);
}

bool TVelloroMIO::SelectAcquireSource(int Apis, int DeviceGlyphHue) {
  return fAcquireParams->SelectSource(TVLAcquireApis::FromBits(Apis & 0xFF), DeviceGlyphHue);
}

namespace {
// Where pages go: in front of the view's selected frame, else at the end.
int InsertPosition(TVLMIOViewLink* view, int count, bool appendAtEnd) {
  if (appendAtEnd || view == nullptr) return count;
  const int sel = view->MIOSelectedImage();
  return sel < 0 || sel > count ? count : sel;
}
}  // namespace

bool TVelloroMIO::Acquire(bool AppendAtEnd) {
  if (fgrec != nullptr) return true;  // pages come through the open modeless session
  bool result = false;
  try {
    fAborting = false;
    TVLCustomMultiBitmap* mb = TargetMultiBitmap();
    fTwainNextToInsert = InsertPosition(fMView, mb ? mb->Count() : 0, AppendAtEnd);
    fProgressTask = vltAcquisition;
    result = fAcquireParams->Acquire(
        [this](TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
          DoAcquireBitmap(Bitmap, IOParams, ImDpiX, ImDpiY);
        },
        [this](void*, int per) { DoProgress(per); }, fNativePixelFormat);
    // The back end clears its own flag when it starts; an abort asked for
    // meanwhile is what callers read afterwards.
    if (fAcquireParams->Aborting()) fAborting = true;
    Update();
  } catch (const std::exception& e) {
    fLastError = e.what();
    result = false;
  } catch (...) {
    result = false;
  }
  DoFinishWork();
  return result;
}

void TVelloroMIO::DoAcquireBitmap(TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
  if (Bitmap == nullptr) return;
  if (fOnAcquireBitmap) {
    bool handled = false;
    fOnAcquireBitmap(this, Bitmap, ImDpiX, ImDpiY, handled);
    if (handled) return;
  }
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  if (mb == nullptr) return;
  // Frames may have been removed while pages arrived.
  fTwainNextToInsert = std::clamp(fTwainNextToInsert, 0, mb->Count());
  const int idx = fTwainNextToInsert;
  InsertFrame(*mb, idx);
  TIOParams* params = mb->Params(idx);
  IOParams = params;
  if (params != nullptr) {
    if (ImDpiX != 0 && ImDpiY != 0) params->UpdateDpi(ImDpiX, ImDpiY);
    if (fAutoAdjustDPI) AdjustDPI(*Bitmap, *params);
  }
  StoreFrame(*mb, idx, *Bitmap);
  if (fOnAfterAcquireBitmap) fOnAfterAcquireBitmap(this, idx);
  ++fTwainNextToInsert;
}

void TVelloroMIO::FramesChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx) {
  int& next = fTwainNextToInsert;
  switch (Operation) {
    case vlpuInsert:
      // Our own page goes in at `next` and advances it afterwards.
      if (Index < next) ++next;
      break;
    case vlpuDelete:
      if (Index < next) --next;
      break;
    case vlpuMove:
      if (Index < next) --next;
      if (ParamEx < next || (ParamEx == next && Index >= next)) ++next;
      break;
    case vlpuClear: next = 0; break;
    default: break;
  }
  next = std::max(next, 0);
}

bool TVelloroMIO::TwainAcquireOpen() {
  if (fgrec != nullptr) return false;
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  fTwainNextToInsert = InsertPosition(fMView, mb ? mb->Count() : 0, false);
  fAborting = false;
  fTwainParams->FreeResources();
  fTwainScratchParams = std::make_unique<TIOParams>();
  PGrec g = VLTWAINAcquireOpen(
      fTwainParams.get(), &fTwainParams->TwainShared, fTwainScratchParams.get(), fNativePixelFormat, fMView,
      [this](TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
        DoAcquireBitmap(Bitmap, IOParams, ImDpiX, ImDpiY);
      },
      [this] { DoAcquireClose(); });
  if (g == nullptr) {
    fTwainScratchParams.reset();
    return false;
  }
  fgrec = g;
  return true;
}

void TVelloroMIO::TwainAcquireClose() {
  if (fgrec == nullptr) return;
  PGrec g = fgrec;
  fgrec = nullptr;
  VLTWAINAcquireClose(g);  // its close callback runs DoAcquireClose
  fTwainScratchParams.reset();
}

void TVelloroMIO::DoAcquireClose() {
  fgrec = nullptr;
  fTwainScratchParams.reset();
  if (fOnAcquireClose) fOnAcquireClose(this);
}
