// TVelloroProc: the image-processing component behind the Rotate, Sharpen
// and Undo commands, with its undo and redo stores.
//
// It works on one bitmap: either its own (or one attached with
// SetAttachedBitmap), or, when attached to a thumbnail view through
// TVLProcViewLink, the frame that view shows, checked out of the view's
// multi-frame container for the duration of each call. After an edit the
// frame goes back to the container with its changes and the view refreshes.
//
// Undo copies are full bitmaps kept in delete-on-close temporary files (their
// memory threshold is 0), so saved steps cost disk rather than memory. Each
// entry remembers the frame it was saved for; the view forwards the
// container's structural changes (FramesChanged) so that entries follow their
// frame, and an entry whose frame was deleted is dropped, never restored
// into another frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/MultiBitmap.h"
#include "imaging/MultiBitmapOwner.h"
#include "proc/UndoStore.h"

enum class TVLAntialiasMode : uint8_t { vlrNone, vlrFast, vlrBilinear, vlrBicubic };
using enum TVLAntialiasMode;

// What a thumbnail view offers the processing component.
class TVLProcViewLink {
 public:
  virtual ~TVLProcViewLink() = default;
  // The view's container.
  virtual TVLCustomMultiBitmap* ProcMultiBitmap() = 0;
  // The frame the view shows (the visible one in single-frame display, else
  // the selected one), after selecting frame 0 when none is selected; -1
  // when there are no frames.
  virtual int ProcShownFrame() = 0;
  // The view's background colour (for pixels a rotation uncovers).
  virtual TColor ProcBackground() const = 0;
  // Frame Index was edited or restored: drop its cached thumbnail. The
  // component then calls the container's Update, which stores the working
  // bitmap with its changes and asks the owner to redraw.
  virtual void ProcImageEdited(int Index) = 0;
};

class TVelloroProc;

// A link for a container without a view: the selected frame is the one shown.
// It makes itself the container's owner (when it has none) so that
// structural changes reach the attached component's undo entries. The
// container must outlive the link, and the link the component's use of it.
class TVLMultiBitmapProcLink : public TVLProcViewLink, public TVLMultiBitmapOwner {
 public:
  explicit TVLMultiBitmapProcLink(TVLCustomMultiBitmap& MBitmap, TColor Background = clWhite);
  ~TVLMultiBitmapProcLink() override;
  TVLMultiBitmapProcLink(const TVLMultiBitmapProcLink&) = delete;
  TVLMultiBitmapProcLink& operator=(const TVLMultiBitmapProcLink&) = delete;

  // Attaches Proc to this link (and the link to Proc).
  void AttachProc(TVelloroProc& Proc);
  int SelectedImage() const { return fSelected; }
  void SetSelectedImage(int v) { fSelected = v; }

  TVLCustomMultiBitmap* ProcMultiBitmap() override { return &fMBitmap; }
  int ProcShownFrame() override;
  TColor ProcBackground() const override { return fBackground; }
  void ProcImageEdited(int) override {}

  void MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx, const std::vector<int>& Group) override;
  void MultiBitmapRefresh(bool) override {}

 private:
  TVLCustomMultiBitmap& fMBitmap;
  TColor fBackground;
  int fSelected = -1;
  TVelloroProc* fProc = nullptr;
};

using TVLProcNotifyEvent = std::function<void(void* Sender)>;
// Lets the owner apply an undo (IsUndo) or redo entry itself; true when it did.
using TVLUndoRedoEvent = std::function<bool(void* Sender, bool IsUndo, const TVLUndoStoreInfo& Info, TVLBitmap& Copy)>;

class TVelloroProc {
 public:
  // Owned: created by a component (the thumbnail view); then every operation
  // saves its own undo entry unless AutoUndo is turned off.
  explicit TVelloroProc(bool Owned = false);
  ~TVelloroProc();
  TVelloroProc(const TVelloroProc&) = delete;
  TVelloroProc& operator=(const TVelloroProc&) = delete;

  // --- what is processed ---------------------------------------------------
  TVLProcViewLink* AttachedMView() const { return fMView; }
  void SetAttachedMView(TVLProcViewLink* v) { fMView = v; }
  // The bitmap processed without a view (not owned); null: the own bitmap.
  void SetAttachedBitmap(TVLBitmap* v) { fAttachedBitmap = v; }
  TVLBitmap& OwnBitmap() { return fOwnBitmap; }
  // The frame the last operation applied to (-1 without a view).
  int MViewIndex() const { return fMViewIndex; }

  // --- operations ----------------------------------------------------------
  // Angle in degrees, positive counter-clockwise; BackgroundColor -1 is the
  // view's background. Throws "Active layer does not contain bitmap" without
  // a bitmap.
  void Rotate(double Angle, TVLAntialiasMode AntiAliasMode = vlrFast, TColor BackgroundColor = -1);
  // Radius Neighbourhood div 2, factor Intensity / 10; other formats than
  // vl24RGB and vl32RGB are converted to vl24RGB first (AutoConvertFormat).
  void Sharpen(int Intensity = 10, int Neighbourhood = 4);

  // --- undo and redo -------------------------------------------------------
  // Saves a copy of the image (or of UndoBmp); nothing when UndoLimit is 0,
  // without a bitmap, or for an image narrower or lower than 2 pixels.
  void SaveUndo(const std::string& Caption = "", TVLUndoSource Source = vluImage, bool ClearRedo = true,
                int Operation = 0, TVLBitmap* UndoBmp = nullptr);
  void SaveRedo(const std::string& Caption = "", TVLUndoSource Source = vluImage, int Operation = 0,
                TVLBitmap* RedoBmp = nullptr);
  // Restores the entry Position steps back from the newest. With
  // AutoUndoRedo the undone steps move to the redo store.
  void UndoAt(int Position, bool AutoUndoRedo = false);
  void Undo(bool AutoUndoRedo = false) { UndoAt(0, AutoUndoRedo); }
  void RedoAt(int Position, bool AutoUndoRedo = false);
  void Redo(bool AutoUndoRedo = false) { RedoAt(0, AutoUndoRedo); }
  bool CanUndo() const { return fUndoList.Count() > 0; }
  bool CanRedo() const { return fRedoList.Count() > 0; }
  int UndoCount() const { return fUndoList.Count(); }
  int RedoCount() const { return fRedoList.Count(); }
  // Index 0 is the newest.
  std::string UndoCaptions(int index) const { return fUndoList.Captions(fUndoList.Count() - 1 - index); }
  std::string RedoCaptions(int index) const { return fRedoList.Captions(fRedoList.Count() - 1 - index); }
  void ClearUndo() { fUndoList.ClearAt(fUndoList.Count() - 1); }
  void ClearRedo() { fRedoList.ClearAt(fRedoList.Count() - 1); }
  void ClearAllUndo() { fUndoList.ClearAll(); }
  void ClearAllRedo() { fRedoList.ClearAll(); }
  int UndoLimit() const { return fUndoLimit; }
  void SetUndoLimit(int v) { fUndoLimit = v; }
  bool AutoUndo() const { return fAutoUndo; }
  void SetAutoUndo(bool v) { fAutoUndo = v; }
  TVLLocation UndoLocation() const { return fUndoLocation; }
  // A change drops the newest undo entry.
  void SetUndoLocation(TVLLocation v);
  TVLUndoStore& UndoList() { return fUndoList; }
  TVLUndoStore& RedoList() { return fRedoList; }

  // The container's structural change (as its owner is told): entries follow
  // their frames; entries of a deleted frame are dropped.
  void FramesChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx, const std::vector<int>& Group);

  // --- settings and events ---------------------------------------------------
  TColor Background() const { return fBackground; }
  void SetBackground(TColor v) { fBackground = v; }
  bool AutoConvertFormat() const { return fAutoConvertFormat; }
  void SetAutoConvertFormat(bool v) { fAutoConvertFormat = v; }
  void SetOnProgress(TVLProgressEvent v) { fOnProgress = std::move(v); }
  void SetOnFinishWork(TVLProcNotifyEvent v) { fOnFinishWork = std::move(v); }
  void SetOnSaveUndo(TVLProcNotifyEvent v) { fOnSaveUndo = std::move(v); }
  void SetOnUndoRedo(TVLUndoRedoEvent v) { fOnUndoRedo = std::move(v); }

 private:
  // The bitmap to work on (checked out of the container with a view); null without one.
  TVLBitmap* CurrentBitmap();
  TVLBitmap& BeginOperation(const std::string& Name);
  // Converts to the first of Supported in the format's preference list; false
  // when the format is not supported and conversion is off.
  bool CheckFormat(TVLBitmap& Bitmap, const TVLPixelFormats& Supported);
  void EndOperation(TVLBitmap& Bitmap);
  void DoProgress(int per);
  bool SaveEntry(TVLUndoStore& Store, const std::string& Caption, TVLUndoSource Source, int Operation,
                 TVLBitmap* Bmp, bool ClearOther);
  void Transfer(TVLUndoStore& From, TVLUndoStore& To, bool IsUndo, int Position, bool AutoUndoRedo);
  // A copy of the frame's current pixels for the other store (null when none).
  std::unique_ptr<TVLBitmap> CopyOfFrame(int FrameIndex, TVLBitmap* Current);
  bool EntryFrameExists(const TVLUndoStoreInfo& Info);
  void DropStale(TVLUndoStore& Store);
  const void* FrameIdentity(int FrameIndex);
  TColor ResolveBackground(TColor c) const;

  TVLBitmap fOwnBitmap;
  TVLBitmap* fAttachedBitmap = nullptr;
  TVLProcViewLink* fMView = nullptr;
  TVLUndoStore fUndoList, fRedoList;
  TVLLocation fUndoLocation = vlFile;
  bool fAutoUndo;
  int fUndoLimit = 1;
  TColor fBackground = 0;
  bool fAutoConvertFormat = true;
  int fMViewIndex = -1;
  TVLProgressEvent fOnProgress;
  TVLProcNotifyEvent fOnFinishWork, fOnSaveUndo;
  TVLUndoRedoEvent fOnUndoRedo;
};
