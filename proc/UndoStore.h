// TVLUndoStore: the saved steps of the processing component, oldest first.
// Each entry holds its saved object (for image entries a full copy of the
// frame's bitmap, normally kept in a delete-on-close temporary file) and its
// information: caption, kind, operation number, the frame it was saved for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"

enum class TVLUndoSource : uint8_t {
  vluUnknown,
  vluImage,
  vluSelection,
  vluObject,
  vluLayer,
  vluFullLayer,
  vluObjectsAndLayers,
};
using enum TVLUndoSource;

struct TVLUndoStoreInfo {
  std::string Caption;
  TVLUndoSource Source = vluUnknown;
  int Operation = 0;
  int MViewIndex = -1;  // -1 when not saved from a thumbnail view
  int LayerIndex = -1;
  // The frame's record at save time: identifies the frame, never dereferenced.
  const void* FrameIdentity = nullptr;
};

class TVLUndoStore {
 public:
  // Appends an entry (caption empty, layer index -1).
  void Add(std::unique_ptr<TVLBitmap> Obj, TVLUndoSource Source, int Operation, int MViewIndex);
  // Removes entry idx; its object is freed with it unless FreeUndoImg is false,
  // in which case it is handed back. Out of range: nothing.
  std::unique_ptr<TVLBitmap> ClearAt(int idx, bool FreeUndoImg = true);
  // Hands the entry's object over; the entry stays, without it.
  std::unique_ptr<TVLBitmap> TakeObject(int idx);
  void ClearAll() { fEntries.clear(); }
  int Count() const { return static_cast<int>(fEntries.size()); }

  // Indexed access, 0 = oldest. Out-of-range reads give "", vluUnknown, 0 or
  // -1 (null for objects) and out-of-range writes are ignored.
  std::string Captions(int idx) const;
  void SetCaptions(int idx, const std::string& v);
  TVLUndoSource UndoSources(int idx) const;
  void SetUndoSources(int idx, TVLUndoSource v);
  int UndoOperations(int idx) const;
  void SetUndoOperations(int idx, int v);
  int MViewIndexes(int idx) const;
  void SetMViewIndexes(int idx, int v);
  int LayerIndexes(int idx) const;
  void SetLayerIndexes(int idx, int v);
  TVLBitmap* UndoObjects(int idx) const;
  // The whole information record (null out of range).
  TVLUndoStoreInfo* Info(int idx);

 private:
  struct TEntry {
    std::unique_ptr<TVLBitmap> Object;
    TVLUndoStoreInfo Info;
  };
  bool Valid(int idx) const { return idx >= 0 && idx < Count(); }
  std::vector<TEntry> fEntries;
};
