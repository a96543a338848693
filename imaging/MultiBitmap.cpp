/*
 * Keeps an ordered list of frames whose information records, parameter records and stored pixels
 * must stay aligned. Inserting, deleting, moving or swapping first returns the processing bitmap
 * to the store, because its index may shift, then edits fImageInfo, records the same operation in
 * fParamsList and ends in ImageChanged, which passes that operation to the owner. The richer
 * insertions add an empty frame first and then fill it through SetImage. Pixel work checks a
 * bitmap out with GetTVLBitmap and hands it back through ReleaseBitmap, where saving counts as a
 * change. UpdateEx asks the owner to refresh, unless a lock count holds that back.
 */
#include "imaging/MultiBitmap.h"

#include <cmath>
#include <exception>

#include "imaging/Exception.h"

namespace {

[[noreturn]] void IndexOutOfBounds(int idx) {
  throw EVLException("Index out of bounds (" + std::to_string(idx) + ")");
}

[[noreturn]] void BitmapUnavailable() { throw EVLException("Bitmap is unavailable"); }

}  // namespace

TVLCustomMultiBitmap::TVLCustomMultiBitmap() { NewStore(); }

TVLCustomMultiBitmap::TVLCustomMultiBitmap(bool bCacheToDisk) : fImageCacheUseDisk(bCacheToDisk) { NewStore(); }

TVLCustomMultiBitmap::~TVLCustomMultiBitmap() {
  // The processing bitmap belongs to the store; the store goes with its file.
  fProcBitmap = nullptr;
  fImageInfo.clear();
  fImageList.reset();
}

void TVLCustomMultiBitmap::NewStore() {
  fImageList.reset();  // its temporary file goes before the next one is made
  fImageList = std::make_unique<TVLVirtualImageList>("ILIST", fImageCacheUseDisk);
  // The limit belongs to the store object, so each new store has to be given it again.
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
}

TVLImageInfo* TVLCustomMultiBitmap::ImageInfo(int idx) {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)].get() : nullptr;
}

int TVLCustomMultiBitmap::InsertPosition(int Idx) const {
  if (Idx < 0) IndexOutOfBounds(Idx);
  // With 3 frames, an Idx of 10 becomes 3, the position behind the last frame.
  return Idx > Count() ? Count() : Idx;
}

// --- change notification -----------------------------------------------------

void TVLCustomMultiBitmap::ImageChanged(int idx) {
  try {
    fModified = true;
    // An index of -1 fails this test, so structural changes keep the hashes: they sit in the
    // records and move with their frames, whose pixels are the same.
    if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->Hash.clear();
    if (fOnChanged) fOnChanged(this, idx);
    if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) {
      int index = 0, paramEx = 0;
      std::vector<int> group;
      // Taking the operation also removes it from the list, so the owner gets it once. Changes to
      // pixels or properties record none, and the owner is then not called here.
      const TVLUpdateParamsOp op = fParamsList.TakeLastOperation(index, paramEx, group);
      if (op != vlpuNone) fOwner->MultiBitmapChanged(op, index, paramEx, group);
    }
  } catch (...) {
    // A failing listener must not undo a change that has already been made.
  }
}

void TVLCustomMultiBitmap::SetModified(bool v) {
  if (v)
    ImageChanged(-1);
  else
    fModified = false;
}

void TVLCustomMultiBitmap::SetOwner(TVLMultiBitmapOwner* v) {
  if (v != fOwner) {
    int index = 0, paramEx = 0;
    std::vector<int> group;
    // The result is dropped on purpose: the call only empties the pending operation. Setting the
    // same owner again leaves it pending.
    fParamsList.TakeLastOperation(index, paramEx, group);
  }
  fOwner = v;
}

// --- insertion -------------------------------------------------------------

void TVLCustomMultiBitmap::InsertImage(int Idx) {
  const int at = InsertPosition(Idx);
  // This must come before the insertion, while fProcBitmapIndex still names the right frame.
  ReleaseProcBitmap();
  auto info = std::make_unique<TVLImageInfo>(this);
  info->Background = fBackground;
  fImageInfo.insert(fImageInfo.begin() + at, std::move(info));
  // The operation has to be recorded before ImageChanged runs, since that is where it is picked up
  // for the owner. The owner therefore hears of the frame while it is still empty; pixels follow
  // with a later SetImage.
  fParamsList.UpdateEx(vlpuInsert, at, 0);
  ImageChanged(-1);
}

void TVLCustomMultiBitmap::InsertImage(int Idx, TVLBitmap* Bitmap) {
  // The position is resolved once and used for all steps. With 3 frames and an Idx of 10,
  // SetImage(10) would find no frame and do nothing, while index 3 is the new one.
  const int at = InsertPosition(Idx);
  InsertImage(at);
  SetImage(at, Bitmap);
  if (Bitmap != nullptr && fParamsEnabled && Bitmap->ParamsEnabled()) Params(at)->Assign(Bitmap->Params());
}

void TVLCustomMultiBitmap::InsertImage(int Idx, int Width, int Height, TVLPixelFormat PixelFormat) {
  const int at = InsertPosition(Idx);
  InsertImage(at);
  SetImage(at, Width, Height, PixelFormat);
}

void TVLCustomMultiBitmap::InsertImage(int Idx, TVLCustomMultiBitmap& MBitmap) {
  if (&MBitmap == this) {  // inserting into the source would shift what is being copied
    // The copy's store is asked for without disk backing. Since the copy is another object, the
    // nested InsertImage takes the normal path and does not recurse again.
    TVLMultiBitmap copy(false);
    copy.Assign(*this, true);
    InsertImage(Idx, copy);
    return;
  }
  int at = InsertPosition(Idx);
  for (int j = 0; j < MBitmap.Count(); ++j, ++at) {
    InsertImage(at);
    // HasPixels does not trigger on-demand loading, so frames not loaded yet stay empty in the
    // target. The test also keeps CopyToVLBitmap from throwing for them.
    if (MBitmap.HasPixels(j)) {
      TVLBitmap frame;
      if (MBitmap.CopyToVLBitmap(j, frame)) SetImage(at, &frame);
    }
    if (fParamsEnabled && MBitmap.ParamsEnabled()) Params(at)->Assign(*MBitmap.Params(j));
    TVLImageInfo* src = MBitmap.ImageInfo(j);
    TVLImageInfo* dst = ImageInfo(at);
    // UserDictOpt is asked first because UserDict would create an empty dictionary in the source.
    // Other record fields, such as the file name and the delay, are not copied here; Assign adds
    // them through AssignInfo.
    if (src->UserDictOpt() != nullptr) dst->UserDict() = *src->UserDictOpt();
  }
}

int TVLCustomMultiBitmap::AppendImage() {
  const int at = Count();
  InsertImage(at);
  return at;
}

int TVLCustomMultiBitmap::AppendImage(TVLBitmap* Bitmap) {
  const int at = Count();
  InsertImage(at, Bitmap);
  return at;
}

int TVLCustomMultiBitmap::AppendImage(int Width, int Height, TVLPixelFormat PixelFormat) {
  const int at = Count();
  InsertImage(at, Width, Height, PixelFormat);
  return at;
}

int TVLCustomMultiBitmap::AppendImage(TVLCustomMultiBitmap& MBitmap) {
  const int at = Count();
  InsertImage(at, MBitmap);
  return at;
}

// --- storing and removing ------------------------------------------------

void TVLCustomMultiBitmap::SetImage(int idx, TVLBitmap* Bitmap) {
  if (Bitmap == nullptr || !ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  // The processing bitmap is checked out of the image about to be replaced, so it goes back before
  // that image is deleted.
  if (idx == fProcBitmapIndex) ReleaseProcBitmap();
  std::unique_ptr<TVLBitmap> held;
  if (info.image != nullptr) {
    // The frame's own checked-out bitmap is freed with the old image: keep its pixels.
    if (Bitmap == fImageList->CheckedOutBitmap(info.image)) {
      held = std::make_unique<TVLBitmap>(*Bitmap);
      Bitmap = held.get();
    }
    fImageList->Delete(info.image);
    info.image = nullptr;
  }
  info.image = fImageList->AddVLBitmapNoMap(*Bitmap);
  info.ImageOriginalWidth = Bitmap->Width();
  info.ImageOriginalHeight = Bitmap->Height();
  ImageChanged(idx);
}

void TVLCustomMultiBitmap::SetImage(int idx, int Width, int Height, TVLPixelFormat PixelFormat) {
  if (!ValidIndex(idx)) return;
  TVLBitmap bitmap;
  // If the allocation fails, the frame keeps what it had. After the sized InsertImage this means
  // that the new frame stays in the list without pixels.
  if (!bitmap.Allocate(Width, Height, PixelFormat, 0)) return;
  SetImage(idx, &bitmap);
}

void TVLCustomMultiBitmap::DeleteImage(int idx) {
  if (!ValidIndex(idx)) return;
  ReleaseProcBitmap();
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  // The record holds the pointer to the store entry, so the entry is deleted before the record is
  // erased.
  if (info.image != nullptr) fImageList->Delete(info.image);
  fImageInfo.erase(fImageInfo.begin() + idx);
  fParamsList.UpdateEx(vlpuDelete, idx, 0);
  ImageChanged(-1);
}

void TVLCustomMultiBitmap::Clear() {
  // The bitmap is dropped without saving, unlike in ReleaseProcBitmap, as its frame disappears
  // too.
  fProcBitmap = nullptr;  // goes with the store
  fProcBitmapIndex = -1;
  fImageInfo.clear();
  fParamsList.UpdateEx(vlpuClear, 0, 0);
  NewStore();
  ImageChanged(-1);
}

void TVLCustomMultiBitmap::Assign(TVLCustomMultiBitmap& Source, bool CopyParams) {
  if (&Source == this) return;
  Clear();
  const bool enabled = fParamsEnabled;
  // InsertImage copies parameter records only while this flag is set, so switching it off for the
  // call leaves them out. It is put back on both the normal and the failing path.
  fParamsEnabled = enabled && CopyParams;
  try {
    InsertImage(0, Source);
  } catch (...) {
    fParamsEnabled = enabled;
    throw;
  }
  fParamsEnabled = enabled;
  fFilename = Source.fFilename;
  fBackground = Source.fBackground;
  // Clear followed by one insertion per source frame makes the indexes of both lists match. This
  // pass also carries over OnDemand, so a frame copied without pixels can still be requested
  // later.
  for (int i = 0; i < Count(); ++i) fImageInfo[static_cast<size_t>(i)]->AssignInfo(*Source.fImageInfo[static_cast<size_t>(i)]);
}

// --- pixel access ----------------------------------------------------------

void TVLCustomMultiBitmap::CheckOnDemand(int idx) {
  if (!ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  // The owner is asked only for a frame that is marked on demand and has no pixels yet. Callers
  // must check the pixels again afterwards, because the request may fail or there may be no owner.
  if (info.image != nullptr || !info.OnDemand) return;
  if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) {
    try {
      fOwner->MultiBitmapObtainFrame(idx);
    } catch (...) {
      // The frame simply stays without pixels.
    }
  }
}

bool TVLCustomMultiBitmap::HasPixels(int idx) const {
  return ValidIndex(idx) && fImageInfo[static_cast<size_t>(idx)]->image != nullptr;
}

TVLBitmap* TVLCustomMultiBitmap::GetTVLBitmap(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  CheckOnDemand(idx);
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) return nullptr;
  TVLBitmap* bitmap = fImageList->GetBitmap(info.image);
  if (bitmap == nullptr) return nullptr;
  bitmap->SetParamsEnabled(true);
  // The record is copied towards the bitmap only; ReleaseBitmap does not bring parameter edits
  // back into the frame's record.
  if (fParamsEnabled) bitmap->Params().Assign(*Params(idx));
  return bitmap;
}

void TVLCustomMultiBitmap::ReleaseBitmap(int idx, bool SaveChanges) {
  if (!ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) return;
  fImageList->ReleaseBitmapByImage(info.image, SaveChanges);
  // Saving counts as a change: it clears the frame's hash, sets the modified flag and calls
  // OnChanged. A release without saving does none of this.
  if (SaveChanges) ImageChanged(idx);
}

bool TVLCustomMultiBitmap::CopyToVLBitmap(int idx, TVLBitmap& bmp) {
  // Unlike GetTVLBitmap, which returns null, this method throws for a bad index or missing pixels,
  // so its false result is left for a failed load.
  if (!ValidIndex(idx)) IndexOutOfBounds(idx);
  CheckOnDemand(idx);
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) BitmapUnavailable();
  return fImageList->CopyToVLBitmap(info.image, bmp);
}

void TVLCustomMultiBitmap::Flip(int idx, TVLFlipDirection Dir) {
  TVLBitmap* bitmap = GetTVLBitmap(idx);
  if (bitmap == nullptr) BitmapUnavailable();
  bitmap->Flip(Dir);
  // The flipped pixels go back to the store before Update makes the owner refresh.
  ReleaseBitmap(idx, true);
  Update();
}

void TVLCustomMultiBitmap::FlipAll(TVLFlipDirection Dir) {
  // Each Flip calls Update; under the lock these calls only mark an update as pending, and the
  // final unlock turns them into one refresh. A frame without pixels makes Flip throw, which ends
  // the loop with the earlier frames already flipped.
  LockUpdate();
  try {
    for (int i = 0; i < Count(); ++i) {
      // Progress is reported before each frame: three frames give 0, 33 and 67, and 100 is not
      // sent.
      if (fOnProgress) fOnProgress(this, static_cast<int>(std::lround(100.0 * i / Count())));
      Flip(i, Dir);
    }
  } catch (...) {
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
}

TVLBitmap* TVLCustomMultiBitmap::ProcBitmap(int idx) {
  // Asking again for the same frame returns the bitmap already held, so it is not checked out
  // twice and one release is enough.
  if (fProcBitmap != nullptr && fProcBitmapIndex == idx) return fProcBitmap;
  ReleaseProcBitmap();
  fProcBitmap = GetTVLBitmap(idx);
  fProcBitmapIndex = fProcBitmap != nullptr ? idx : -1;
  return fProcBitmap;
}

void TVLCustomMultiBitmap::ReleaseProcBitmap() {
  if (fProcBitmap == nullptr) return;
  const int idx = fProcBitmapIndex;
  // The fields are cleared before the release because ReleaseBitmap notifies listeners, and a
  // listener that leads back here must not release the same bitmap a second time.
  fProcBitmap = nullptr;
  fProcBitmapIndex = -1;
  ReleaseBitmap(idx, true);
}

// --- per-frame queries -----------------------------------------------------

TIOParams* TVLCustomMultiBitmap::Params(int idx) { return ValidIndex(idx) ? fParamsList.Params(idx) : nullptr; }

void TVLCustomMultiBitmap::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (fParamsEnabled) fParamsList.DuplicateCompressionInfo(IncludePDFInfo);
}

// Asking for the size can make the owner load an on-demand frame. A result of 0 means that there
// are still no pixels.
int TVLCustomMultiBitmap::ImageWidth(int idx) {
  CheckOnDemand(idx);
  return HasPixels(idx) ? fImageList->GetImageWidth(fImageInfo[static_cast<size_t>(idx)]->image) : 0;
}

int TVLCustomMultiBitmap::ImageHeight(int idx) {
  CheckOnDemand(idx);
  return HasPixels(idx) ? fImageList->GetImageHeight(fImageInfo[static_cast<size_t>(idx)]->image) : 0;
}

int TVLCustomMultiBitmap::ImageBitCount(int idx) {
  CheckOnDemand(idx);
  return HasPixels(idx) ? fImageList->GetImageBitCount(fImageInfo[static_cast<size_t>(idx)]->image) : 0;
}

TVLPixelFormat TVLCustomMultiBitmap::ImagePixelFormat(int idx) {
  CheckOnDemand(idx);
  return HasPixels(idx) ? fImageList->GetImagePixelFormat(fImageInfo[static_cast<size_t>(idx)]->image) : vlNull;
}

int TVLCustomMultiBitmap::ImageOriginalWidth(int idx) {
  if (!ValidIndex(idx)) return 0;
  const int v = fImageInfo[static_cast<size_t>(idx)]->ImageOriginalWidth;
  // Zero stands for a width that was not recorded. The fallback may load an on-demand frame.
  return v != 0 ? v : ImageWidth(idx);
}

int TVLCustomMultiBitmap::ImageOriginalHeight(int idx) {
  if (!ValidIndex(idx)) return 0;
  const int v = fImageInfo[static_cast<size_t>(idx)]->ImageOriginalHeight;
  return v != 0 ? v : ImageHeight(idx);
}

void TVLCustomMultiBitmap::SetImageOriginalWidth(int idx, int v) {
  if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->ImageOriginalWidth = v;
}

void TVLCustomMultiBitmap::SetImageOriginalHeight(int idx, int v) {
  if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->ImageOriginalHeight = v;
}

int TVLCustomMultiBitmap::ImageTag(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)]->Tag : -1;
}

void TVLCustomMultiBitmap::SetImageTag(int idx, int v) {
  // Tags, user pointers and original sizes are set without ImageChanged, so they neither mark the
  // container modified nor reach OnChanged.
  if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->Tag = v;
}

void* TVLCustomMultiBitmap::ImageUserPointer(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)]->userPointer : nullptr;
}

void TVLCustomMultiBitmap::SetImageUserPointer(int idx, void* v) {
  if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->userPointer = v;
}

std::string TVLCustomMultiBitmap::ImageFilename(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)]->Filename : std::string();
}

void TVLCustomMultiBitmap::SetImageFilename(int idx, const std::string& v) {
  if (!ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  info.Filename = v;
  info.ID = -1;
  // The mark takes effect in CheckOnDemand, which asks the owner as long as the frame has no
  // pixels.
  if (v.find("::") != std::string::npos) info.OnDemand = true;
}

TVLDictionary* TVLCustomMultiBitmap::ImageDictionary(int idx) {
  // Even a caller that only reads gets a dictionary created for the frame.
  return ValidIndex(idx) ? &fImageInfo[static_cast<size_t>(idx)]->UserDict() : nullptr;
}

TColor TVLCustomMultiBitmap::ImageBackground(int idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)]->Background : 0;
}

void TVLCustomMultiBitmap::SetImageBackground(int idx, TColor v) {
  if (!ValidIndex(idx)) return;
  fImageInfo[static_cast<size_t>(idx)]->Background = v;
  ImageChanged(idx);
}

double TVLCustomMultiBitmap::ImageDelayTime(int idx) {
  if (!ValidIndex(idx)) return 0;
  const TIOParams* p = fParamsList.PeekParams(idx);
  // A record delay of 0 counts as not set, and the frame's own DTime is used.
  if (p != nullptr && p->GIF_DelayTime != 0) return p->GIF_DelayTime;
  return fImageInfo[static_cast<size_t>(idx)]->DTime;
}

void TVLCustomMultiBitmap::SetImageDelayTime(int idx, double v) {
  if (!ValidIndex(idx)) return;
  // Both places are written, but the record holds whole numbers: setting 12.4 over a record delay
  // of 10 stores 12 there, and ImageDelayTime then returns 12. A value that rounds to 0 makes the
  // record count as unset, so DTime shows again.
  fImageInfo[static_cast<size_t>(idx)]->DTime = v;
  // A record's own delay would hide the new value.
  if (TIOParams* p = fParamsList.Params(idx); p != nullptr && p->GIF_DelayTime != 0)
    p->GIF_DelayTime = static_cast<int>(std::lround(v));
  ImageChanged(idx);
}

// --- container state -------------------------------------------------------

void TVLCustomMultiBitmap::SetImageCacheSize(int v) {
  fImageCacheSize = v;
  fImageList->SetMaxImagesInMemory(v);
}

void TVLCustomMultiBitmap::SetImageCacheUseDisk(bool v) {
  if (v == fImageCacheUseDisk) return;
  // The flag is set before Clear because NewStore reads it when it makes the replacement store.
  fImageCacheUseDisk = v;
  Clear();
}

// --- update control ---------------------------------------------------------

void TVLCustomMultiBitmap::UnlockUpdate() {
  // The count does not go below zero; an extra unlock still refreshes the owner.
  if (fLockUpdate > 0) --fLockUpdate;
  if (fLockUpdate != 0) return;
  if (fUpdatePending) {
    UpdateEx(true);
  } else if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) {
    fOwner->MultiBitmapRefresh(false);
  }
}

void TVLCustomMultiBitmap::UpdateEx(bool bFullUpdate) {
  if (fLockUpdate > 0) {
    // The requested kind of update is not kept, so even UpdateEx(false) under a lock ends in a
    // full update. The processing bitmap also stays checked out until then.
    fUpdatePending = true;
    return;
  }
  fUpdatePending = false;
  ReleaseProcBitmap();
  if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) fOwner->MultiBitmapRefresh(bFullUpdate);
}

// --- TVLMultiBitmap -----------------------------------------------------------

TVLMultiBitmap::TVLMultiBitmap(int ImageWidth, int ImageHeight, int PageCount, TVLPixelFormat ImagePixelFormat) {
  for (int i = 0; i < PageCount; ++i) AppendImage(ImageWidth, ImageHeight, ImagePixelFormat);
  // Each append has set the modified flag, so it is cleared once the frames are in place.
  SetModified(false);
}

TVLMultiBitmap::TVLMultiBitmap(TVLCustomMultiBitmap& MBitmap) {
  Assign(MBitmap, true);
  SetModified(false);
}

void TVLMultiBitmap::MoveImage(int idx, int destination) {
  if (!ValidIndex(idx) || destination < 0 || destination == idx) return;
  ReleaseProcBitmap();
  auto info = std::move(fImageInfo[static_cast<size_t>(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
  // The destination is the index after removal. Moving A from 0 to 2 in A B C D leaves B C D and
  // then gives B C A D; destination 3 equals the reduced count, so A goes to the end.
  if (destination >= Count())
    fImageInfo.push_back(std::move(info));
  else
    fImageInfo.insert(fImageInfo.begin() + destination, std::move(info));
  fParamsList.UpdateEx(vlpuMove, idx, destination);
  ImageChanged(-1);
}

void TVLMultiBitmap::SwapImages(int idx1, int idx2) {
  if (!ValidIndex(idx1) || !ValidIndex(idx2)) return;
  ReleaseProcBitmap();
  // Only the owning pointers change places, so a TVLImageInfo pointer held elsewhere stays valid
  // and follows its frame to the new index.
  std::swap(fImageInfo[static_cast<size_t>(idx1)], fImageInfo[static_cast<size_t>(idx2)]);
  fParamsList.UpdateEx(vlpuSwap, idx1, idx2);
  ImageChanged(-1);
}
