/*
 * Rotates and sharpens a bitmap and restores saved states of it. An operation starts with
 * BeginOperation, which finds the bitmap and may save an undo copy, edits in place, then calls
 * EndOperation, which hands the frame back and raises the events. CurrentBitmap also records the
 * frame index in fMViewIndex; saving, restoring and finishing rely on that value, so it has to run
 * first. Undo and redo share Transfer with the two stores exchanged. The link class passes
 * container changes to FramesChanged, which renumbers the entries of both stores.
 */
#include "proc/VelloroProc.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "imaging/Exception.h"
#include "proc/Rotate.h"
#include "proc/Sharpen.h"

namespace {

// Formats tried, in order, when an operation does not support the current one.
const std::vector<TVLPixelFormat>& PreferenceList(TVLPixelFormat f) {
  // Both tables are static because the function returns references into them. A format without a
  // row of its own, such as vl24RGB, gets colourFirst.
  static const std::map<TVLPixelFormat, std::vector<TVLPixelFormat>> lists = {
      {vl1g, {vl8g, vl16g, vl32f, vl24RGB}},
      {vl8g, {vl16g, vl32f, vl24RGB, vlCMYK, vl48RGB}},
      {vl16g, {vl32f, vl8g, vl48RGB, vl24RGB, vlCMYK}},
  };
  static const std::vector<TVLPixelFormat> colourFirst = {vl24RGB, vl32RGB, vl48RGB, vlCMYK, vl8g};
  auto it = lists.find(f);
  return it != lists.end() ? it->second : colourFirst;
}

// One pixel of colour c in the bitmap's format, through the library's own
// conversion of a 1 x 1 image; a palette image takes the nearest entry.
std::vector<uint8_t> PixelBytes(TVLBitmap& bmp, TColor c) {
  const TVLPixelFormat pf = bmp.PixelFormat();
  const TRGB rgb = TColor2TRGB(c);
  if (pf == vl8p) {
    // The strict comparison below keeps the lowest index on a tie, and an empty palette gives
    // index 0.
    int best = 0, bestDist = INT32_MAX;
    for (int i = 0; i < bmp.PaletteLength(); ++i) {
      const TRGB p = bmp.GetPalette(i);
      const int d = (p.r - rgb.r) * (p.r - rgb.r) + (p.g - rgb.g) * (p.g - rgb.g) + (p.b - rgb.b) * (p.b - rgb.b);
      if (d < bestDist) best = i, bestDist = d;
    }
    return {static_cast<uint8_t>(best)};
  }
  TVLBitmap one;
  // At least one byte: 1 bit per pixel divides to 0 and is raised to 1, while 24 bits give 3.
  std::vector<uint8_t> bytes(static_cast<size_t>(std::max(1, VLBitsPerPixel(pf) / 8)), 0);
  try {
    if (!one.Allocate(1, 1, vl24RGB, 0)) return bytes;
    one.SetPixel24RGB(0, 0, rgb);
    one.SetPixelFormat(pf);
    const uint8_t* row = one.GetScanline(0);
    // A 1-bit row holds its first pixel in the top bit, so the result is the pixel value 0 or 1,
    // not the packed byte.
    if (pf == vl1g)
      bytes[0] = (row[0] & 0x80) != 0 ? 1 : 0;
    else
      std::copy(row, row + bytes.size(), bytes.begin());
  } catch (const std::exception&) {
    // A format without a conversion from colour keeps zero bytes.
  }
  return bytes;
}

}  // namespace

// --- TVLMultiBitmapProcLink -----------------------------------------------------

TVLMultiBitmapProcLink::TVLMultiBitmapProcLink(TVLCustomMultiBitmap& MBitmap, TColor Background)
    : fMBitmap(MBitmap), fBackground(Background) {
  // Takes the owner role only when it is free, and the destructor gives it up only if this link
  // still holds it, so another owner is never displaced.
  if (fMBitmap.Owner() == nullptr) fMBitmap.SetOwner(this);
}

TVLMultiBitmapProcLink::~TVLMultiBitmapProcLink() {
  if (fMBitmap.Owner() == this) fMBitmap.SetOwner(nullptr);
}

void TVLMultiBitmapProcLink::AttachProc(TVelloroProc& Proc) {
  fProc = &Proc;
  Proc.SetAttachedMView(this);
}

// Clamps the stored selection to the present frames and keeps the result: with 3 frames, 5 becomes
// 2 and -1 becomes 0. An empty container resets it to -1.
int TVLMultiBitmapProcLink::ProcShownFrame() {
  const int n = fMBitmap.Count();
  if (n == 0) return fSelected = -1;
  if (fSelected < 0) fSelected = 0;
  if (fSelected >= n) fSelected = n - 1;
  return fSelected;
}

void TVLMultiBitmapProcLink::MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx,
                                                const std::vector<int>& Group) {
  if (fProc != nullptr) fProc->FramesChanged(Operation, Index, ParamEx, Group);
}

// --- TVelloroProc ----------------------------------------------------------------

TVelloroProc::TVelloroProc(bool Owned) : fAutoUndo(Owned) {}

TVelloroProc::~TVelloroProc() = default;

void TVelloroProc::SetUndoLocation(TVLLocation v) {
  if (v == fUndoLocation) return;
  fUndoLocation = v;
  // On an empty store this asks for index -1, which ClearAt ignores. Older undo entries and the
  // redo store are left as they were.
  ClearUndo();
}

TColor TVelloroProc::ResolveBackground(TColor c) const {
  // The -1 has to be replaced first: its high bits are set, so the next test would turn it into
  // white. clNone passes through as the request for transparency.
  if (c == -1) c = fMView != nullptr ? fMView->ProcBackground() : fBackground;
  // System colour references (the window colour among them) stand for white here.
  if (c != clNone && (static_cast<uint32_t>(c) & 0xFF000000u) != 0) c = clWhite;
  return c;
}

TVLBitmap* TVelloroProc::CurrentBitmap() {
  if (fMView != nullptr) {
    TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap();
    fMViewIndex = mb != nullptr ? fMView->ProcShownFrame() : -1;
    if (mb == nullptr || fMViewIndex < 0 || fMViewIndex >= mb->Count()) return nullptr;
    return mb->ProcBitmap(fMViewIndex);
  }
  fMViewIndex = -1;
  return fAttachedBitmap != nullptr ? fAttachedBitmap : &fOwnBitmap;
}

TVLBitmap& TVelloroProc::BeginOperation(const std::string& Name) {
  // Checked before SaveUndo, so a missing or empty bitmap throws without adding an undo entry or
  // clearing the redo store.
  TVLBitmap* bmp = CurrentBitmap();
  if (bmp == nullptr || bmp->IsEmpty()) throw EVLException("Active layer does not contain bitmap");
  if (fAutoUndo) {
    SaveUndo(Name, vluImage, true, 0, nullptr);
    bmp = CurrentBitmap();  // saving may have returned the frame to the store
    if (bmp == nullptr || bmp->IsEmpty()) throw EVLException("Active layer does not contain bitmap");
  }
  return *bmp;
}

bool TVelloroProc::CheckFormat(TVLBitmap& Bitmap, const TVLPixelFormats& Supported) {
  // An empty set accepts every format. Otherwise the first listed match wins: vl8g against
  // {vl24RGB, vl32RGB} passes over vl16g and vl32f and becomes vl24RGB.
  if (Supported.Empty() || Supported.Contains(Bitmap.PixelFormat())) return true;
  if (!fAutoConvertFormat) return false;
  for (TVLPixelFormat f : PreferenceList(Bitmap.PixelFormat())) {
    if (Supported.Contains(f)) {
      Bitmap.SetPixelFormat(f);
      return true;
    }
  }
  return false;
}

void TVelloroProc::DoProgress(int per) {
  if (fOnProgress) fOnProgress(this, per);
}

void TVelloroProc::EndOperation(TVLBitmap& Bitmap) {
  // The mark must be set before Update, which stores the working bitmap with its changes. Bitmap
  // is not touched after that, as the frame may have gone back to the container.
  Bitmap.SetModified(true);
  if (fMView != nullptr) {
    fMView->ProcImageEdited(fMViewIndex);
    if (TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap()) mb->Update();
  }
  DoProgress(100);
  if (fOnFinishWork) fOnFinishWork(this);
}

void TVelloroProc::Rotate(double Angle, TVLAntialiasMode AntiAliasMode, TColor BackgroundColor) {
  // Returning before BeginOperation means a zero, infinite or NaN angle leaves no undo entry.
  if (Angle == 0 || !std::isfinite(Angle)) return;
  TVLBitmap& bmp = BeginOperation("Rotate");
  const TColor bg = ResolveBackground(BackgroundColor);
  const TVLAngleSplit split = VLSplitAngle(Angle);
  if (split.QuarterTurns != 0) {
    TVLBitmap turned;
    VLRotateQuarterTurns(bmp, turned, split.QuarterTurns);
    turned.SwitchTo(bmp);
  }
  if (split.Residual != 0) {
    if (bg == clNone) bmp.AlphaChannel();  // uncovered pixels become transparent
    const bool interpolate = AntiAliasMode == vlrBilinear || AntiAliasMode == vlrBicubic;
    TVLBitmap rotated;
    // The fill is built from the format bmp has now. With clNone, white is the colour given to the
    // uncovered pixels. vlrNone and vlrFast both run without interpolation.
    VLRotateAnyAngle(bmp, rotated, split.Residual, interpolate, PixelBytes(bmp, bg == clNone ? clWhite : bg),
                     bg == clNone);
    rotated.SwitchTo(bmp);
  }
  bmp.Changed();
  EndOperation(bmp);
}

void TVelloroProc::Sharpen(int Intensity, int Neighbourhood) {
  TVLBitmap& bmp = BeginOperation("Sharpen");
  if (!CheckFormat(bmp, {vl24RGB, vl32RGB})) return;
  // The alpha channel is set aside while the colours are sharpened and put back on both paths: in
  // the handler when sharpening throws, otherwise after SwitchTo has given bmp its new contents.
  std::unique_ptr<TVLBitmap> alpha = bmp.DetachAlphaChannel();
  TVLBitmap sharpened;
  try {
    int last = -1;
    VLSharpenBitmap(bmp, sharpened, Intensity, Neighbourhood, [&](int done, int rows) {
      // Progress is rounded to whole percents and repeats are dropped: with 1000 rows, done 5 to
      // 14 all give 1 and cause one call. Starting last at -1 lets 0 through.
      const int per = static_cast<int>(std::lround(100.0 * done / rows));
      if (per != last) DoProgress(last = per);
    });
  } catch (...) {
    if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
    throw;
  }
  sharpened.SwitchTo(bmp);
  if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
  bmp.Changed();
  EndOperation(bmp);
}

// --- undo ------------------------------------------------------------------------

const void* TVelloroProc::FrameIdentity(int FrameIndex) {
  if (fMView == nullptr || FrameIndex < 0) return nullptr;
  TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap();
  return mb != nullptr ? mb->ImageInfo(FrameIndex) : nullptr;
}

bool TVelloroProc::SaveEntry(TVLUndoStore& Store, const std::string& Caption, TVLUndoSource Source, int Operation,
                             TVLBitmap* Bmp, bool ClearOther) {
  // The limit must be positive, or the eviction loop below would never end: with 0, Count() >= 0
  // holds even for an empty store.
  if (fUndoLimit <= 0) return false;
  // Only image entries are kept by this system.
  if (Source != vluImage) return false;
  // Called even when Bmp is given, because it refreshes fMViewIndex, which ties the new entry to
  // its frame.
  TVLBitmap* current = CurrentBitmap();
  TVLBitmap* src = Bmp != nullptr ? Bmp : current;
  if (src == nullptr || src->Width() < 2 || src->Height() < 2) return false;
  auto copy = std::make_unique<TVLBitmap>();
  copy->SetMinFileSize(0);
  copy->SetLocation(fUndoLocation);
  try {
    copy->AssignEx(src, false);
  } catch (const std::exception&) {
    copy->FreeImage(true);  // kept as an empty entry, which undo never applies
  }
  while (Store.Count() >= fUndoLimit) Store.ClearAt(0);
  Store.Add(std::move(copy), Source, Operation, fMViewIndex);
  TVLUndoStoreInfo* info = Store.Info(Store.Count() - 1);
  info->Caption = Caption;
  info->FrameIdentity = FrameIdentity(fMViewIndex);
  if (ClearOther) fRedoList.ClearAll();
  return true;
}

void TVelloroProc::SaveUndo(const std::string& Caption, TVLUndoSource Source, bool ClearRedo, int Operation,
                            TVLBitmap* UndoBmp) {
  // The event fires only when an entry was stored; SaveRedo raises none.
  if (SaveEntry(fUndoList, Caption, Source, Operation, UndoBmp, ClearRedo) && fOnSaveUndo) fOnSaveUndo(this);
}

void TVelloroProc::SaveRedo(const std::string& Caption, TVLUndoSource Source, int Operation, TVLBitmap* RedoBmp) {
  SaveEntry(fRedoList, Caption, Source, Operation, RedoBmp, false);
}

bool TVelloroProc::EntryFrameExists(const TVLUndoStoreInfo& Info) {
  if (Info.MViewIndex < 0) return fMView == nullptr;
  if (fMView == nullptr) return false;
  TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap();
  // Index and record must both match, since the index alone could by now name another frame.
  return mb != nullptr && Info.MViewIndex < mb->Count() && mb->ImageInfo(Info.MViewIndex) == Info.FrameIdentity;
}

void TVelloroProc::DropStale(TVLUndoStore& Store) {
  // Runs from the top because ClearAt shifts later entries down, which leaves the lower indexes
  // still to visit unchanged.
  for (int i = Store.Count() - 1; i >= 0; --i)
    if (!EntryFrameExists(*Store.Info(i))) Store.ClearAt(i);
}

std::unique_ptr<TVLBitmap> TVelloroProc::CopyOfFrame(int FrameIndex, TVLBitmap* Current) {
  auto copy = std::make_unique<TVLBitmap>();
  copy->SetMinFileSize(0);
  copy->SetLocation(fUndoLocation);
  try {
    // A negative index stands for the bitmap used without a view. For the shown frame, Current is
    // already the working bitmap, so its pixels are taken directly.
    if (FrameIndex < 0 || FrameIndex == fMViewIndex) {
      copy->AssignEx(Current, false);
    } else {
      // Needs a view: Transfer drops stale entries first, so an entry with a frame index implies
      // that fMView is set. A failed copy ends up empty and is passed over on restore.
      TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap();
      if (!mb->CopyToVLBitmap(FrameIndex, *copy)) copy->FreeImage(true);
    }
  } catch (const std::exception&) {
    copy->FreeImage(true);
  }
  return copy;
}

void TVelloroProc::Transfer(TVLUndoStore& From, TVLUndoStore& To, bool IsUndo, int Position, bool AutoUndoRedo) {
  TVLBitmap* current = CurrentBitmap();
  if (current == nullptr) return;
  // Stale entries go first, so Position counts only those that can still be applied: with 3 left,
  // Position 1 gives t = 1.
  DropStale(From);
  DropStale(To);
  const int n = From.Count();
  if (n <= 0 || Position < 0 || Position >= n) return;
  const int t = n - 1 - Position;
  if (AutoUndoRedo && fUndoLimit > 0) {
    // With n = 3 and t = 1, step 2 goes to To with a copy of the current image, then step 1 with
    // the object taken from entry 2. Entry 1 keeps its own object, which is restored below. This
    // order leaves step 1 newest in To, so the opposite command starts with it.
    for (int j = n - 1; j >= t; --j) {
      const TVLUndoStoreInfo info = *From.Info(j);
      // The state after step j: the current image for the newest step, else
      // the copy saved before the step above it (which goes away below).
      std::unique_ptr<TVLBitmap> obj = j == n - 1 ? CopyOfFrame(info.MViewIndex, current) : From.TakeObject(j + 1);
      while (To.Count() >= fUndoLimit) To.ClearAt(0);
      To.Add(std::move(obj), info.Source, info.Operation, info.MViewIndex);
      TVLUndoStoreInfo* added = To.Info(To.Count() - 1);
      added->Caption = info.Caption;
      added->LayerIndex = info.LayerIndex;
      added->FrameIdentity = info.FrameIdentity;
    }
  }
  const TVLUndoStoreInfo info = *From.Info(t);
  TVLBitmap* saved = From.UndoObjects(t);
  // An entry whose copy failed is empty: the image stays as it is, but with AutoUndoRedo the step
  // still leaves From.
  if (saved != nullptr && !saved->IsEmpty()) {
    const bool handled = fOnUndoRedo && fOnUndoRedo(this, IsUndo, info, *saved);
    if (!handled) {
      if (fMView != nullptr && info.MViewIndex >= 0) {
        TVLCustomMultiBitmap* mb = fMView->ProcMultiBitmap();
        // The shown frame is already checked out as current, so it is overwritten there and marked
        // for Update to store. Another frame is fetched, overwritten and released again.
        if (info.MViewIndex == fMViewIndex) {
          current->AssignEx(saved, false);
          current->SetModified(true);
        } else if (TVLBitmap* frame = mb->GetTVLBitmap(info.MViewIndex)) {
          frame->AssignEx(saved, false);
          mb->ReleaseBitmap(info.MViewIndex, true);
        }
        fMView->ProcImageEdited(info.MViewIndex);
        mb->Update();
      } else {
        current->AssignEx(saved, false);
        current->SetModified(true);
      }
    }
  }
  // Without AutoUndoRedo the entry stays, so the same call can restore it again.
  if (AutoUndoRedo)
    for (int j = From.Count() - 1; j >= t; --j) From.ClearAt(j);
}

void TVelloroProc::UndoAt(int Position, bool AutoUndoRedo) { Transfer(fUndoList, fRedoList, true, Position, AutoUndoRedo); }

void TVelloroProc::RedoAt(int Position, bool AutoUndoRedo) { Transfer(fRedoList, fUndoList, false, Position, AutoUndoRedo); }

void TVelloroProc::FramesChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx, const std::vector<int>& Group) {
  (void)Group;
  const int count = fMView != nullptr && fMView->ProcMultiBitmap() != nullptr ? fMView->ProcMultiBitmap()->Count() : 0;
  for (TVLUndoStore* store : {&fUndoList, &fRedoList}) {
    for (int i = store->Count() - 1; i >= 0; --i) {
      TVLUndoStoreInfo& e = *store->Info(i);
      // Entries saved without a view belong to no frame, so container changes leave them alone.
      if (e.MViewIndex < 0) continue;
      int& k = e.MViewIndex;
      bool drop = false;
      switch (Operation) {
        case vlpuInsert:
          // Inserting at 2 turns 2 into 3 and leaves 1 alone; deleting 2 drops its entries and
          // turns 3 into 2.
          if (k >= Index) ++k;
          break;
        case vlpuDelete:
          if (k == Index) drop = true;
          else if (k > Index) --k;
          break;
        case vlpuMove: {
          // Index went to ParamEx (the end when beyond the frames).
          const int to = std::min(ParamEx, count - 1);
          // Moving 1 to 3 turns 2 into 1 and 3 into 2; moving 3 to 1 turns 1 into 2 and 2 into 3.
          // With 4 frames, a target of 9 is taken as 3.
          if (k == Index) k = to;
          else if (Index < k && k <= to) --k;
          else if (to <= k && k < Index) ++k;
          break;
        }
        case vlpuSwap:
          if (k == Index) k = ParamEx;
          else if (k == ParamEx) k = Index;
          break;
        case vlpuAllocate:
        case vlpuNone:
          break;
        default:  // clear, or a group move whose result is not worth guessing
          drop = true;
      }
      if (drop) store->ClearAt(i);
    }
  }
}
