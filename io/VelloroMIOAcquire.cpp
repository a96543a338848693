// The acquisition side of TVelloroMIO: every page a device delivers becomes
// a frame of the target container, with its own parameter record.
#include <algorithm>
#include <exception>

#include "acquire/TwainAcquire.h"
#include "io/VelloroMIO.h"

std::unique_ptr<TVLAcquireParams> TVelloroMIO::MakeAcquireParams() {
  auto p = std::make_unique<TVLAcquireParams>(this);
  p->AttachTwainParams(fTwainParams.get());
  p->SetWIAProvider([this] { return WiaParams(); });
  p->AttachDCIMParams(fDcimParams.get());
  return p;
}

TVLWia* TVelloroMIO::WiaParams() {
  if (!fWia) fWia = std::make_unique<TVLWia>();
  return fWia.get();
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
    fAppendRest = false;
    fProgressTask = vltAcquisition;
    result = fAcquireParams->Acquire(
        [this](TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
          DoAcquireBitmap(Bitmap, IOParams, ImDpiX, ImDpiY);
        },
        [this](void*, int per) { DoProgress(per); }, fNativePixelFormat, /*KeepGrey=*/true);
    FlushPageParams();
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
  FlushPageParams();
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
  FlushPageParams();
  // Frames may have been removed while pages arrived; after a clear (or an
  // Open, which clears) the frame they went in front of is gone.
  if (fAppendRest) fTwainNextToInsert = mb->Count();
  fTwainNextToInsert = std::clamp(fTwainNextToInsert, 0, mb->Count());
  const int idx = fTwainNextToInsert;
  InsertFrame(*mb, idx);
  if (TIOParams* params = mb->Params(idx)) {
    if (ImDpiX != 0 && ImDpiY != 0) params->UpdateDpi(ImDpiX, ImDpiY);
    if (fAutoAdjustDPI) AdjustDPI(*Bitmap, *params);
    fPageParams = *params;
    fPageParamsFrame = idx;
    IOParams = &fPageParams;
  }
  StoreFrame(*mb, idx, *Bitmap);
  if (fOnAfterAcquireBitmap) fOnAfterAcquireBitmap(this, idx);
  ++fTwainNextToInsert;
  // A page that came in one buffer reported no progress of its own; the
  // handler must still see every page (to show it, and to ask for an abort,
  // which the back end checks right after this callback).
  DoProgress(100);
}

void TVelloroMIO::FramesChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx) {
  int& next = fTwainNextToInsert;
  int& page = fPageParamsFrame;
  switch (Operation) {
    case vlpuInsert:
      // Our own page goes in at `next` and advances it afterwards.
      if (Index < next) ++next;
      if (page >= 0 && Index <= page) ++page;
      break;
    case vlpuDelete:
      if (Index < next) --next;
      if (Index == page)
        page = -1;
      else if (Index < page)
        --page;
      break;
    case vlpuMove:
      if (Index < next) --next;
      if (ParamEx < next || (ParamEx == next && Index >= next)) ++next;
      if (page >= 0) {
        if (Index == page)
          page = ParamEx;
        else {
          if (Index < page) --page;
          if (ParamEx <= page) ++page;
        }
      }
      break;
    case vlpuSwap:
      if (Index == page)
        page = ParamEx;
      else if (ParamEx == page)
        page = Index;
      break;
    case vlpuClear:
      next = 0;
      page = -1;
      fAppendRest = true;
      break;
    case vlpuMoveGroup: page = -1; break;  // where it went is not worth tracking
    default: break;
  }
  next = std::max(next, 0);
}

void TVelloroMIO::FlushPageParams() {
  const int idx = fPageParamsFrame;
  fPageParamsFrame = -1;
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  if (idx < 0 || mb == nullptr || idx >= mb->Count()) return;
  if (TIOParams* params = mb->Params(idx)) *params = fPageParams;
}

bool TVelloroMIO::TwainAcquireOpen() {
  if (fgrec != nullptr) return false;
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  fTwainNextToInsert = InsertPosition(fMView, mb ? mb->Count() : 0, false);
  fAppendRest = false;
  fAborting = false;
  fTwainParams->FreeResources();
  fTwainScratchParams = std::make_unique<TIOParams>();
  PGrec g = VLTWAINAcquireOpen(
      fTwainParams.get(), &fTwainParams->TwainShared, fTwainScratchParams.get(), fNativePixelFormat, fMView,
      [this](TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
        DoAcquireBitmap(Bitmap, IOParams, ImDpiX, ImDpiY);
      },
      [this] { DoAcquireClose(); }, /*KeepGrey=*/true);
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
  FlushPageParams();
  fgrec = nullptr;
  fTwainScratchParams.reset();
  if (fOnAcquireClose) fOnAcquireClose(this);
}
