#include "imaging/MultiBitmap.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/MD5.h"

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
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
}

TVLImageInfo* TVLCustomMultiBitmap::ImageInfo(int idx) {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)].get() : nullptr;
}

int TVLCustomMultiBitmap::InsertPosition(int Idx) const {
  if (Idx < 0) IndexOutOfBounds(Idx);
  return Idx > Count() ? Count() : Idx;
}

// --- change notification -----------------------------------------------------

void TVLCustomMultiBitmap::ImageChanged(int idx) {
  try {
    fModified = true;
    if (ValidIndex(idx)) fImageInfo[static_cast<size_t>(idx)]->Hash.clear();
    if (fOnChanged) fOnChanged(this, idx);
    if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) {
      int index = 0, paramEx = 0;
      std::vector<int> group;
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
    fParamsList.TakeLastOperation(index, paramEx, group);
  }
  fOwner = v;
}

// --- insertion -------------------------------------------------------------

void TVLCustomMultiBitmap::InsertImage(int Idx) {
  const int at = InsertPosition(Idx);
  ReleaseProcBitmap();
  auto info = std::make_unique<TVLImageInfo>(this);
  info->Background = fBackground;
  fImageInfo.insert(fImageInfo.begin() + at, std::move(info));
  ParamsChanged(vlpuInsert, at, 0);
  ImageChanged(-1);
}

void TVLCustomMultiBitmap::InsertImage(int Idx, TVLBitmap* Bitmap) {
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
    TVLMultiBitmap copy(false);
    copy.Assign(*this, true);
    InsertImage(Idx, copy);
    return;
  }
  int at = InsertPosition(Idx);
  for (int j = 0; j < MBitmap.Count(); ++j, ++at) {
    InsertImage(at);
    if (MBitmap.HasPixels(j)) {
      TVLBitmap frame;
      if (MBitmap.CopyToVLBitmap(j, frame)) SetImage(at, &frame);
    } else if (MBitmap.IsVirtual()) {
      // A virtual source's frames are fetched; one it cannot supply stays without pixels.
      if (TVLBitmap* frame = MBitmap.GetTVLBitmap(j)) SetImage(at, frame);
    }
    if (fParamsEnabled && MBitmap.ParamsEnabled()) Params(at)->Assign(*MBitmap.Params(j));
    TVLImageInfo* src = MBitmap.ImageInfo(j);
    TVLImageInfo* dst = ImageInfo(at);
    if (src->UserDictOpt() != nullptr) dst->UserDict() = *src->UserDictOpt();
  }
}

void TVLCustomMultiBitmap::InsertImage(int Idx, TVLBitmap& Bitmap, const TRect& Rect) {
  TVLBitmap part(Bitmap, Rect);
  InsertImage(Idx, &part);
}

int TVLCustomMultiBitmap::AppendImage(TVLBitmap& Bitmap, const TRect& Rect) {
  const int at = Count();
  InsertImage(at, Bitmap, Rect);
  return at;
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
  if (fIsVirtual || Bitmap == nullptr || !ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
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
  if (!bitmap.Allocate(Width, Height, PixelFormat, 0)) return;
  SetImage(idx, &bitmap);
}

void TVLCustomMultiBitmap::DeleteImage(int idx) {
  if (!ValidIndex(idx)) return;
  ReleaseProcBitmap();
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image != nullptr) fImageList->Delete(info.image);
  fImageInfo.erase(fImageInfo.begin() + idx);
  ParamsChanged(vlpuDelete, idx, 0);
  ImageChanged(-1);
}

void TVLCustomMultiBitmap::Clear() {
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
  for (int i = 0; i < Count(); ++i) fImageInfo[static_cast<size_t>(i)]->AssignInfo(*Source.fImageInfo[static_cast<size_t>(i)]);
}

// --- pixel access ----------------------------------------------------------

void TVLCustomMultiBitmap::CheckOnDemand(int idx) {
  if (!ValidIndex(idx)) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image != nullptr || !info.OnDemand) return;
  if (fOwner != nullptr && !fOwner->IsOwnerDestroying()) {
    try {
      fOwner->MultiBitmapObtainFrame(idx);
    } catch (...) {
      // The frame simply stays without pixels.
    }
    return;
  }
  if (info.Filename.empty() || !fFrameLoader) return;
  // "name::n" is page n of the file "name" (page 0 without the suffix).
  const size_t sep = info.Filename.find("::");
  int frame = 0;
  if (sep != std::string::npos) {
    try {
      frame = std::stoi(info.Filename.substr(sep + 2));
    } catch (...) {
      frame = 0;
    }
    info.Filename.resize(sep);
  }
  try {
    TVLBitmap bmp;
    TIOParams params;
    bmp.Fill(static_cast<double>(info.Background));
    // An image of a single pixel or less is what a failed read leaves.
    if (!fFrameLoader(info.Filename, frame, bmp, params) || bmp.Width() * int64_t(bmp.Height()) <= 1) return;
    if (fParamsEnabled) fParamsList.Params(idx)->Assign(params);
    // Reading a page the document already has changes nothing in it.
    const bool modified = fModified;
    SetImage(idx, &bmp);
    fModified = modified;
    TakeEXIFDate(idx, params);
  } catch (...) {
    // The frame simply stays without pixels.
  }
}

bool TVLCustomMultiBitmap::HasPixels(int idx) const {
  return ValidIndex(idx) && fImageInfo[static_cast<size_t>(idx)]->image != nullptr;
}

TVLBitmap* TVLCustomMultiBitmap::GetTVLBitmap(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) return FetchVirtual(idx);
  CheckOnDemand(idx);
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) return nullptr;
  TVLBitmap* bitmap = fImageList->GetBitmap(info.image);
  if (bitmap == nullptr) return nullptr;
  bitmap->SetParamsEnabled(true);
  if (fParamsEnabled) bitmap->Params().Assign(*Params(idx));
  return bitmap;
}

void TVLCustomMultiBitmap::ReleaseBitmap(int idx, bool SaveChanges) {
  if (!ValidIndex(idx) || fIsVirtual) return;
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) return;
  fImageList->ReleaseBitmapByImage(info.image, SaveChanges);
  if (SaveChanges) ImageChanged(idx);
}

bool TVLCustomMultiBitmap::CopyToVLBitmap(int idx, TVLBitmap& bmp) {
  if (!ValidIndex(idx)) IndexOutOfBounds(idx);
  if (fIsVirtual) {
    TVLBitmap* v = FetchVirtual(idx);
    if (v == nullptr) BitmapUnavailable();
    bmp.Assign(v);
    return true;
  }
  CheckOnDemand(idx);
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.image == nullptr) BitmapUnavailable();
  return fImageList->CopyToVLBitmap(info.image, bmp);
}

void TVLCustomMultiBitmap::Flip(int idx, TVLFlipDirection Dir) {
  RequireStoredFrames();
  TVLBitmap* bitmap = GetTVLBitmap(idx);
  if (bitmap == nullptr) BitmapUnavailable();
  bitmap->Flip(Dir);
  ReleaseBitmap(idx, true);
  Update();
}

void TVLCustomMultiBitmap::WithUpdatesLocked(const std::function<void()>& Op) {
  LockUpdate();
  try {
    Op();
  } catch (...) {
    UnlockUpdate();
    throw;
  }
  UnlockUpdate();
}

void TVLCustomMultiBitmap::ForAllFrames(const std::function<void(int)>& Op) {
  WithUpdatesLocked([&] {
    for (int i = 0; i < Count(); ++i) {
      if (fOnProgress) fOnProgress(this, static_cast<int>(std::lround(100.0 * i / Count())));
      Op(i);
    }
  });
}

void TVLCustomMultiBitmap::FlipAll(TVLFlipDirection Dir) {
  ForAllFrames([&](int i) { Flip(i, Dir); });
}

void TVLCustomMultiBitmap::Resample(int idx, int NewWidth, int NewHeight, TVLResampleFilter FilterType) {
  RequireStoredFrames();
  TVLBitmap* bitmap = GetTVLBitmap(idx);
  if (bitmap == nullptr) BitmapUnavailable();
  try {
    bitmap->Resample(NewWidth, NewHeight, FilterType);
  } catch (...) {
    ReleaseBitmap(idx, false);
    throw;
  }
  ReleaseBitmap(idx, true);
  Update();
}

void TVLCustomMultiBitmap::Resample(int idx, double ScaleBy, TVLResampleFilter FilterType) {
  if (!(ScaleBy > 0)) throw EVLException("Invalid size");
  const int w = ImageWidth(idx), h = ImageHeight(idx);
  if (w == 0 || h == 0) BitmapUnavailable();
  Resample(idx, std::max(1, static_cast<int>(std::lround(w * ScaleBy))),
           std::max(1, static_cast<int>(std::lround(h * ScaleBy))), FilterType);
}

void TVLCustomMultiBitmap::ResampleAll(int NewWidth, int NewHeight, TVLResampleFilter FilterType) {
  ForAllFrames([&](int i) { Resample(i, NewWidth, NewHeight, FilterType); });
}

TVLBitmap* TVLCustomMultiBitmap::ProcBitmap(int idx) {
  if (fProcBitmap != nullptr && fProcBitmapIndex == idx) return fProcBitmap;
  ReleaseProcBitmap();
  fProcBitmap = GetTVLBitmap(idx);
  fProcBitmapIndex = fProcBitmap != nullptr ? idx : -1;
  return fProcBitmap;
}

void TVLCustomMultiBitmap::ReleaseProcBitmap() {
  if (fProcBitmap == nullptr) return;
  const int idx = fProcBitmapIndex;
  fProcBitmap = nullptr;
  fProcBitmapIndex = -1;
  ReleaseBitmap(idx, true);
}

// --- per-frame queries -----------------------------------------------------

TIOParams* TVLCustomMultiBitmap::Params(int idx) {
  if (!ValidIndex(idx)) return nullptr;
  if (fIsVirtual) {
    if (!fVirtualParams) fVirtualParams = std::make_unique<TIOParams>();
    return fVirtualParams.get();
  }
  return fParamsList.Params(idx);
}

void TVLCustomMultiBitmap::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (fParamsEnabled && !fIsVirtual) fParamsList.DuplicateCompressionInfo(IncludePDFInfo);
}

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
  if (v.find("::") != std::string::npos) info.OnDemand = true;
}

TVLDictionary* TVLCustomMultiBitmap::ImageDictionary(int idx) {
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

namespace {

// Digest of the rows' pixel bytes, top row first; row padding is left out.
std::string PixelHash(TVLBitmap& b) {
  TVLMD5 md5;
  const size_t bytes = (static_cast<size_t>(b.Width()) * static_cast<size_t>(b.BitCount()) + 7) / 8;
  for (int y = 0; y < b.Height(); ++y) md5.Update({b.GetScanline(y), bytes});
  return md5.FinalHex();
}

bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string TVLCustomMultiBitmap::ImageHash(int idx) {
  if (!ValidIndex(idx)) return {};
  TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
  if (info.Hash.empty()) {
    CheckOnDemand(idx);
    if (!HasPixels(idx) && !fIsVirtual) return {};
    TVLBitmap bmp;
    try {
      if (!CopyToVLBitmap(idx, bmp)) return {};
    } catch (const EVLException&) {
      return {};
    }
    info.Hash = PixelHash(bmp);
  }
  return info.Hash;
}

int TVLCustomMultiBitmap::IndexOf(const std::string& Hash) {
  for (int i = 0; i < Count(); ++i)
    if (SameText(ImageHash(i), Hash)) return i;
  return -1;
}

int TVLCustomMultiBitmap::IndexOf(TVLBitmap& Bitmap) { return Bitmap.IsEmpty() ? -1 : IndexOf(PixelHash(Bitmap)); }

int TVLCustomMultiBitmap::RemoveDuplicates() {
  RequireStoredFrames();
  int removed = 0;
  WithUpdatesLocked([&] {
    for (int i = Count() - 1; i > 0; --i) {
      const std::string h = ImageHash(i);
      if (h.empty()) continue;
      for (int j = 0; j < i; ++j)
        if (ImageHash(j) == h) {
          DeleteImage(i);
          ++removed;
          break;
        }
    }
  });
  return removed;
}

int TVLCustomMultiBitmap::RemoveBlankPages(double TolerancePercent, TColor Background) {
  RequireStoredFrames();
  const TRGB bg = TColor2TRGB(Background);
  auto blank = [&](int idx) {
    TVLBitmap bmp;
    if (!HasPixels(idx) || !CopyToVLBitmap(idx, bmp) || bmp.IsEmpty()) return false;
    const uint64_t allowed =
        static_cast<uint64_t>(TolerancePercent / 100.0 * static_cast<double>(bmp.Width()) * bmp.Height());
    uint64_t marks = 0;
    for (int y = 0; y < bmp.Height(); ++y)
      for (int x = 0; x < bmp.Width(); ++x) {
        const TRGB p = bmp.GetPixels(x, y);
        if (std::abs(p.r - bg.r) > 48 || std::abs(p.g - bg.g) > 48 || std::abs(p.b - bg.b) > 48)
          if (++marks > allowed) return false;
      }
    return true;
  };
  int removed = 0;
  WithUpdatesLocked([&] {
    for (int i = Count() - 1; i >= 0; --i)
      if (blank(i)) DeleteImage(i), ++removed;
  });
  return removed;
}

double TVLCustomMultiBitmap::ImageDelayTime(int idx) {
  if (!ValidIndex(idx)) return 0;
  const TIOParams* p = fParamsList.PeekParams(idx);
  if (p != nullptr && p->GIF_DelayTime != 0) return p->GIF_DelayTime;
  return fImageInfo[static_cast<size_t>(idx)]->DTime;
}

void TVLCustomMultiBitmap::SetImageDelayTime(int idx, double v) {
  if (!ValidIndex(idx)) return;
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
  fImageCacheUseDisk = v;
  Clear();
}

void TVLCustomMultiBitmap::TakeEXIFDate(int idx, const TIOParams& Params) {
  TVLDateTime when = 0;
  if (VLGlobalSettings().UseEXIFDateTime && ValidIndex(idx) && VLEXIFDateTimeToDateTime(Params.EXIF_DateTimeOriginal, when))
    fImageInfo[static_cast<size_t>(idx)]->CreateDate = when;
}

// --- virtual mode ------------------------------------------------------------

void TVLCustomMultiBitmap::RequireStoredFrames() const {
  if (fIsVirtual) throw EVLException("Unsupported operation for virtual multi-bitmap");
}

void TVLCustomMultiBitmap::ParamsChanged(TVLUpdateParamsOp Operation, int Idx, int ParamEx) {
  if (fIsVirtual)
    fParamsList.UpdateEx(vlpuClear, 0, 0);
  else
    fParamsList.UpdateEx(Operation, Idx, ParamEx);
}

void TVLCustomMultiBitmap::SetIsVirtual(bool v) {
  if (v == fIsVirtual) return;
  Clear();
  fIsVirtual = v;
  fVirtualImage.reset();
  fVirtualParams.reset();
}

void TVLCustomMultiBitmap::SetVirtualCount(int v) {
  if (!fIsVirtual || v < 0 || v == Count()) return;
  // Each virtual frame still has its information record, made here on demand.
  while (Count() > v) fImageInfo.pop_back();
  while (Count() < v) {
    auto info = std::make_unique<TVLImageInfo>(this);
    info->Background = fBackground;
    fImageInfo.push_back(std::move(info));
  }
  fParamsList.UpdateEx(vlpuClear, 0, 0);
  ImageChanged(-1);
}

TVLBitmap* TVLCustomMultiBitmap::FetchVirtual(int idx) {
  if (!fOnGetVirtual) return nullptr;
  fVirtualImage = std::make_unique<TVLBitmap>();
  TIOParams& params = *Params(idx);
  fOnGetVirtual(this, idx, *fVirtualImage, params);
  if (fVirtualImage->IsEmpty()) return nullptr;
  fVirtualImage->SetParamsEnabled(true);
  fVirtualImage->Params().Assign(params);
  return fVirtualImage.get();
}

// --- update control ---------------------------------------------------------

void TVLCustomMultiBitmap::UnlockUpdate() {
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
  SetModified(false);
}

TVLMultiBitmap::TVLMultiBitmap(TVLCustomMultiBitmap& MBitmap) {
  Assign(MBitmap, true);
  SetModified(false);
}

void TVLMultiBitmap::MoveImage(int idx, int destination) {
  if (fIsVirtual) throw EVLException("Not available for virtual multi-bitmaps");
  if (!ValidIndex(idx) || destination < 0 || destination == idx) return;
  ReleaseProcBitmap();
  auto info = std::move(fImageInfo[static_cast<size_t>(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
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
  std::swap(fImageInfo[static_cast<size_t>(idx1)], fImageInfo[static_cast<size_t>(idx2)]);
  ParamsChanged(vlpuSwap, idx1, idx2);
  ImageChanged(-1);
}
