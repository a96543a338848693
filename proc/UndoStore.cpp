/*
 * Keeps saved steps in a vector with new ones pushed at the end, so a removal moves later entries
 * down one index. The accessors first pass idx through Valid, which the unchecked vector access
 * after it depends on; a bad index gives a default or does nothing.
 */
#include "proc/UndoStore.h"

void TVLUndoStore::Add(std::unique_ptr<TVLBitmap> Obj, TVLUndoSource Source, int Operation, int MViewIndex) {
  TEntry e;
  e.Object = std::move(Obj);
  e.Info.Source = Source;
  e.Info.Operation = Operation;
  e.Info.MViewIndex = MViewIndex;
  fEntries.push_back(std::move(e));
}

std::unique_ptr<TVLBitmap> TVLUndoStore::ClearAt(int idx, bool FreeUndoImg) {
  if (!Valid(idx)) return nullptr;
  // The object has to leave the entry before the erase, because erasing destroys the entry and
  // whatever it still owns.
  std::unique_ptr<TVLBitmap> obj = std::move(fEntries[static_cast<size_t>(idx)].Object);
  fEntries.erase(fEntries.begin() + idx);
  if (FreeUndoImg) obj.reset();
  return obj;
}

std::unique_ptr<TVLBitmap> TVLUndoStore::TakeObject(int idx) {
  return Valid(idx) ? std::move(fEntries[static_cast<size_t>(idx)].Object) : nullptr;
}

std::string TVLUndoStore::Captions(int idx) const { return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Info.Caption : ""; }
void TVLUndoStore::SetCaptions(int idx, const std::string& v) {
  if (Valid(idx)) fEntries[static_cast<size_t>(idx)].Info.Caption = v;
}
TVLUndoSource TVLUndoStore::UndoSources(int idx) const {
  return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Info.Source : vluUnknown;
}
void TVLUndoStore::SetUndoSources(int idx, TVLUndoSource v) {
  if (Valid(idx)) fEntries[static_cast<size_t>(idx)].Info.Source = v;
}
int TVLUndoStore::UndoOperations(int idx) const { return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Info.Operation : 0; }
void TVLUndoStore::SetUndoOperations(int idx, int v) {
  if (Valid(idx)) fEntries[static_cast<size_t>(idx)].Info.Operation = v;
}
int TVLUndoStore::MViewIndexes(int idx) const { return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Info.MViewIndex : -1; }
void TVLUndoStore::SetMViewIndexes(int idx, int v) {
  if (Valid(idx)) fEntries[static_cast<size_t>(idx)].Info.MViewIndex = v;
}
int TVLUndoStore::LayerIndexes(int idx) const { return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Info.LayerIndex : -1; }
void TVLUndoStore::SetLayerIndexes(int idx, int v) {
  if (Valid(idx)) fEntries[static_cast<size_t>(idx)].Info.LayerIndex = v;
}
// Lends the object while ownership stays here. Null also comes back for a valid entry whose object
// TakeObject has handed over.
TVLBitmap* TVLUndoStore::UndoObjects(int idx) const {
  return Valid(idx) ? fEntries[static_cast<size_t>(idx)].Object.get() : nullptr;
}
// Points into the vector: a later Add or ClearAt can move or destroy the record, so finish with
// the pointer before changing the store.
TVLUndoStoreInfo* TVLUndoStore::Info(int idx) { return Valid(idx) ? &fEntries[static_cast<size_t>(idx)].Info : nullptr; }
