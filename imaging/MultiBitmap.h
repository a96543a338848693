// TVLCustomMultiBitmap / TVLMultiBitmap: the multi-frame document.
//
// An ordered list of frames, each with an information record (TVLImageInfo),
// its own TIOParams record (in a TIOMultiParams list kept aligned with the
// frames) and its pixels in the pixel store (TVLVirtualImageList), which is
// backed by a delete-on-close temporary file and keeps only the most recently
// used frames in memory.
//
// Pixel access is check-out and release: GetTVLBitmap(idx) hands out the
// frame as a bitmap owned by the store; every call is matched by one
// ReleaseBitmap(idx, SaveChanges). CopyToVLBitmap copies a frame into a
// bitmap of the caller's without leaving anything checked out.
//
// Every change calls OnChanged(Sender, Index) (Index -1 for structural
// changes) and hands the structural operation to the owner (the thumbnail
// view), so it can mirror it. Used from one thread; the store locks itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/IOMultiParams.h"
#include "imaging/ImageInfo.h"
#include "imaging/MultiBitmapOwner.h"
#include "imaging/VirtualImageList.h"

using TVLMultiBitmapEvent = std::function<void(void* Sender, int Index)>;
// Supplies frame Index of a virtual container: fills Bitmap (left empty: the
// frame is unavailable) and its record.
using TVLGetVirtualEvent = std::function<void(void* Sender, int Index, TVLBitmap& Bitmap, TIOParams& Params)>;

class TVLCustomMultiBitmap {
 public:
  // Cache size 100, disk-backed store, parameters enabled, empty.
  TVLCustomMultiBitmap();
  explicit TVLCustomMultiBitmap(bool bCacheToDisk);
  virtual ~TVLCustomMultiBitmap();
  TVLCustomMultiBitmap(const TVLCustomMultiBitmap&) = delete;
  TVLCustomMultiBitmap& operator=(const TVLCustomMultiBitmap&) = delete;

  // --- frames ---------------------------------------------------------------
  int Count() const { return static_cast<int>(fImageInfo.size()); }
  // The frame's information record; null outside the frames.
  TVLImageInfo* ImageInfo(int idx);

  // Insertion: an Idx at or beyond the count appends; a negative one throws
  // "Index out of bounds (%d)". Every form first inserts an empty frame.
  virtual void InsertImage(int Idx);
  // Stores the bitmap's pixels (the caller keeps the bitmap); with both
  // parameter sides enabled the frame's record becomes a copy of the bitmap's.
  virtual void InsertImage(int Idx, TVLBitmap* Bitmap);
  virtual void InsertImage(int Idx, int Width, int Height, TVLPixelFormat PixelFormat);
  // The frames of another container, in order, with records and dictionaries.
  virtual void InsertImage(int Idx, TVLCustomMultiBitmap& MBitmap);
  // The matching insertion at the end; the new index.
  virtual int AppendImage();
  virtual int AppendImage(TVLBitmap* Bitmap);
  virtual int AppendImage(int Width, int Height, TVLPixelFormat PixelFormat);
  virtual int AppendImage(TVLCustomMultiBitmap& MBitmap);
  // A rectangle of the bitmap (edges inclusive) as a new frame.
  void InsertImage(int Idx, TVLBitmap& Bitmap, const TRect& Rect);
  int AppendImage(TVLBitmap& Bitmap, const TRect& Rect);

  // Stores the bitmap's pixels as the frame's (replacing any); nothing for a
  // null bitmap or an index outside the frames. The caller keeps the bitmap.
  virtual void SetImage(int idx, TVLBitmap* Bitmap);
  virtual void SetImage(int idx, int Width, int Height, TVLPixelFormat PixelFormat);
  // Index outside the frames: nothing.
  virtual void DeleteImage(int idx);
  void Clear();
  // Becomes a copy of Source (its frames, and with CopyParams their records).
  void Assign(TVLCustomMultiBitmap& Source, bool CopyParams = true);

  // File-based insertion and whole-container load and save are io's
  // (TVLMultiBitmapIO in io/MultiBitmapIO.h): the image model knows no file
  // format. Loaders fill frames through the members below and SetFrameLoader.
  //
  // The insertion position of Idx; "Index out of bounds (%d)" when negative.
  int InsertPosition(int Idx) const;
  // Throws "Unsupported operation for virtual multi-bitmap" in virtual mode.
  void RequireStoredFrames() const;
  // With the global UseEXIFDateTime, the record's EXIF original date becomes the frame's CreateDate.
  void TakeEXIFDate(int idx, const TIOParams& Params);
  // Completes an on-demand frame before its pixels or size are used.
  void CheckOnDemand(int idx);

  // --- pixel access -------------------------------------------------------
  // Checks the frame out (null outside the frames or without pixels); the
  // bitmap carries a copy of the frame's record.
  TVLBitmap* GetTVLBitmap(int idx);
  // Returns a checked-out frame; with SaveChanges its pixels are stored first.
  virtual void ReleaseBitmap(int idx, bool SaveChanges);
  // Throws "Index out of bounds (%d)" and "Bitmap is unavailable"; false when
  // the pixels could not be loaded (bmp untouched).
  bool CopyToVLBitmap(int idx, TVLBitmap& bmp);
  // Flips a frame in the store; "Bitmap is unavailable" without pixels.
  virtual void Flip(int idx, TVLFlipDirection Dir);
  void FlipAll(TVLFlipDirection Dir);
  // Resamples a frame in the store (TVLBitmap::Resample); "Bitmap is unavailable" without pixels.
  virtual void Resample(int idx, int NewWidth, int NewHeight, TVLResampleFilter FilterType = vlrfNone);
  // Each side scaled by ScaleBy (a fraction: 0.5 halves).
  virtual void Resample(int idx, double ScaleBy, TVLResampleFilter FilterType = vlrfNone);
  void ResampleAll(int NewWidth, int NewHeight, TVLResampleFilter FilterType = vlrfNone);

  // The frame checked out for the processing component; returned to the
  // store (with its changes) at every update and before structural changes.
  TVLBitmap* ProcBitmap(int idx);
  int ProcBitmapIndex() const { return fProcBitmapIndex; }

  // --- per-frame queries (0, -1, null or empty outside the frames) ------
  TIOParams* Params(int idx);
  TIOMultiParams& ParamsList() { return fParamsList; }
  bool ParamsEnabled() const { return fParamsEnabled; }
  void SetParamsEnabled(bool v) { fParamsEnabled = v; }
  void DuplicateCompressionInfo(bool IncludePDFInfo);
  int ImageWidth(int idx);
  int ImageHeight(int idx);
  int ImageBitCount(int idx);
  TVLPixelFormat ImagePixelFormat(int idx);
  bool HasPixels(int idx) const;
  // The size when stored; the current size when none was recorded.
  int ImageOriginalWidth(int idx);
  int ImageOriginalHeight(int idx);
  void SetImageOriginalWidth(int idx, int v);
  void SetImageOriginalHeight(int idx, int v);
  int ImageTag(int idx) const;
  void SetImageTag(int idx, int v);
  void* ImageUserPointer(int idx) const;
  void SetImageUserPointer(int idx, void* v);
  std::string ImageFilename(int idx) const;
  // Also resets the frame's ID; a name with "::" marks the frame on demand.
  void SetImageFilename(int idx, const std::string& v);
  TVLDictionary* ImageDictionary(int idx);
  TColor ImageBackground(int idx) const;
  void SetImageBackground(int idx, TColor v);
  // The MD5 digest of the frame's pixels as 32 hexadecimal digits, computed
  // on first request and kept until the frame changes; empty without pixels.
  std::string ImageHash(int idx);
  // First frame whose hash equals (ignoring case), -1 when none.
  int IndexOf(const std::string& Hash);
  int IndexOf(TVLBitmap& Bitmap);
  // Deletes every frame whose pixels equal those of a frame before it; the
  // number deleted. "Unsupported operation for virtual multi-bitmap" in virtual mode.
  int RemoveDuplicates();
  // Deletes the blank frames, such as the empty backs of a duplex scan: those
  // where at most TolerancePercent of the pixels stand out from Background (a
  // channel more than 48 away). Frames without pixels stay. The number deleted.
  int RemoveBlankPages(double TolerancePercent = 0.1, TColor Background = clWhite);
  // The record's delay when non-zero, else the frame's DTime.
  double ImageDelayTime(int idx);
  void SetImageDelayTime(int idx, double v);

  // --- container state -----------------------------------------------------
  bool Modified() const { return fModified; }
  // True notifies a change of the whole container; false only clears the flag.
  void SetModified(bool v);
  const std::string& Filename() const { return fFilename; }
  void SetFilename(const std::string& v) { fFilename = v; }
  TColor Background() const { return fBackground; }
  void SetBackground(TColor v) { fBackground = v; }
  int ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(int v);
  bool ImageCacheUseDisk() const { return fImageCacheUseDisk; }
  // A different value clears the container (a new store is made).
  void SetImageCacheUseDisk(bool v);
  // Whether the store could get the temporary file it was asked for.
  TVLBackingStatus ImageCacheStatus() { return fImageList->BackingStatus(); }
  TVLVirtualImageList& ImageList() { return *fImageList; }

  TVLMultiBitmapOwner* Owner() const { return fOwner; }
  // A new owner starts from the frames as they are: an operation still pending
  // from before would reach it as if it had just happened.
  void SetOwner(TVLMultiBitmapOwner* v);
  const TVLMultiBitmapEvent& OnChanged() const { return fOnChanged; }
  void SetOnChanged(TVLMultiBitmapEvent v) { fOnChanged = std::move(v); }
  const TVLMultiBitmapEvent& OnImageLoaded() const { return fOnImageLoaded; }
  void SetOnImageLoaded(TVLMultiBitmapEvent v) { fOnImageLoaded = std::move(v); }
  const TVLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TVLProgressEvent v) { fOnProgress = std::move(v); }

  // Reads page Frame of a file for the frames whose pixels are loaded on
  // demand (named "file::n"); set by the loads that make such frames.
  using TVLFrameLoader = std::function<bool(const std::string& FileName, int Frame, TVLBitmap& Bitmap, TIOParams& Params)>;
  void SetFrameLoader(TVLFrameLoader v) { fFrameLoader = std::move(v); }

  // --- virtual mode ------------------------------------------------------------
  // Frames are supplied by OnGetVirtual instead of being stored. Entering or
  // leaving the mode clears the container; the virtual count is the frame
  // count. Pixels are never stored (SetImage does nothing), structural changes
  // clear the record list, and every frame shares one scratch record.
  // Operations that need stored frames throw "Unsupported operation for
  // virtual multi-bitmap"; MoveImage throws "Not available for virtual multi-bitmaps".
  bool IsVirtual() const { return fIsVirtual; }
  void SetIsVirtual(bool v);
  int VirtualCount() const { return fIsVirtual ? Count() : 0; }
  void SetVirtualCount(int v);
  const TVLGetVirtualEvent& OnGetVirtual() const { return fOnGetVirtual; }
  void SetOnGetVirtual(TVLGetVirtualEvent v) { fOnGetVirtual = std::move(v); }

  // --- update control ----------------------------------------------------
  void LockUpdate() { ++fLockUpdate; }
  void UnlockUpdate();
  int LockUpdateCount() const { return fLockUpdate; }
  virtual void Update() { UpdateEx(true); }
  virtual void UpdateEx(bool bFullUpdate);

 protected:
  // After every change: Modified, the frame's hash, OnChanged, and the last
  // structural operation handed to the owner. Errors here are swallowed.
  void ImageChanged(int idx);
  void ReleaseProcBitmap();
  bool ValidIndex(int idx) const { return idx >= 0 && idx < Count(); }
  void NewStore();
  // The record list's part of a structural change; cleared in virtual mode.
  void ParamsChanged(TVLUpdateParamsOp Operation, int Idx, int ParamEx);
  // The virtual frame idx fetched through OnGetVirtual (null when it gives none).
  TVLBitmap* FetchVirtual(int idx);
  void WithUpdatesLocked(const std::function<void()>& Op);
  // Runs Op on every frame with updates locked and progress before each.
  void ForAllFrames(const std::function<void(int)>& Op);

  int fImageCacheSize = 100;
  bool fImageCacheUseDisk = true;
  TIOMultiParams fParamsList;
  bool fParamsEnabled = true;
  int fLockUpdate = 0;
  TVLMultiBitmapEvent fOnChanged;
  TVLMultiBitmapEvent fOnImageLoaded;
  bool fModified = false;
  std::string fFilename;
  TColor fBackground = clWindow;
  TVLMultiBitmapOwner* fOwner = nullptr;  // not owned
  TVLBitmap* fProcBitmap = nullptr;       // owned by the store while checked out
  int fProcBitmapIndex = -1;
  bool fUpdatePending = true;
  std::unique_ptr<TVLVirtualImageList> fImageList;
  std::vector<std::unique_ptr<TVLImageInfo>> fImageInfo;
  TVLProgressEvent fOnProgress;
  bool fIsVirtual = false;
  TVLFrameLoader fFrameLoader;
  TVLGetVirtualEvent fOnGetVirtual;
  std::unique_ptr<TVLBitmap> fVirtualImage;
  std::unique_ptr<TIOParams> fVirtualParams;
};

class TVLMultiBitmap : public TVLCustomMultiBitmap {
 public:
  TVLMultiBitmap() = default;
  explicit TVLMultiBitmap(bool bCacheToDisk) : TVLCustomMultiBitmap(bCacheToDisk) {}
  // PageCount blank frames of that size and format; not modified.
  TVLMultiBitmap(int ImageWidth, int ImageHeight, int PageCount, TVLPixelFormat ImagePixelFormat);
  // A copy of another container with its records; not modified.
  explicit TVLMultiBitmap(TVLCustomMultiBitmap& MBitmap);
  explicit TVLMultiBitmap(TVLMultiBitmap& MBitmap) : TVLMultiBitmap(static_cast<TVLCustomMultiBitmap&>(MBitmap)) {}

  // Moves frame idx to destination (the end when at or beyond the count);
  // nothing for an invalid idx, a negative destination or destination = idx.
  void MoveImage(int idx, int destination);
  // Exchanges two frames; nothing when either index is outside the frames.
  void SwapImages(int idx1, int idx2);
};
