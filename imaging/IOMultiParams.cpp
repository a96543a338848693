/*
 * Keeps one parameter record per page, in page order. A null slot is a page whose record has not
 * been asked for yet; Params creates it on demand, while PeekParams leaves it null. UpdateEx
 * carries page insertions, deletions and moves over to the list and notes the latest one, which
 * TakeLastOperation hands out once and then clears.
 */
#include "imaging/IOMultiParams.h"

#include <algorithm>

TIOParams* TIOMultiParams::Params(int idx) {
  if (idx < 0 || idx >= Count()) return nullptr;
  auto& slot = fParamsList[static_cast<size_t>(idx)];
  if (!slot) {
    // Only the slot directly before is consulted, so the order of calls matters: asking for page 3
    // while page 2 is still null gives page 3 the defaults.
    slot = std::make_unique<TIOParams>();
    // A new page is encoded like the page before it unless changed.
    if (idx > 0 && fParamsList[static_cast<size_t>(idx) - 1])
      slot->AssignCompressionInfo(*fParamsList[static_cast<size_t>(idx) - 1], true);
  }
  return slot.get();
}

const TIOParams* TIOMultiParams::PeekParams(int idx) const {
  if (idx < 0 || idx >= Count()) return nullptr;
  return fParamsList[static_cast<size_t>(idx)].get();
}

void TIOMultiParams::Assign(const TIOMultiParams& Source) {
  if (&Source == this) return;
  // Building the copy aside leaves the present list intact if an allocation or Assign throws. Null
  // slots stay null, and the noted operation is not copied.
  std::vector<std::unique_ptr<TIOParams>> copy;
  copy.reserve(Source.fParamsList.size());
  for (const auto& p : Source.fParamsList) {
    if (!p) {
      copy.emplace_back();
      continue;
    }
    auto record = std::make_unique<TIOParams>();
    record->Assign(*p);
    copy.push_back(std::move(record));
  }
  fParamsList = std::move(copy);
}

void TIOMultiParams::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (Count() == 0) return;
  TIOParams scratch;
  scratch.AssignCompressionInfo(*Params(0), IncludePDFInfo);
  // Params creates missing records on the way, so afterwards no slot is null.
  for (int i = 1; i < Count(); ++i) Params(i)->AssignCompressionInfo(scratch, IncludePDFInfo);
}

void TIOMultiParams::Remember(TVLUpdateParamsOp Operation, int Idx, int ParamEx) {
  fLastOperation = Operation;
  fLastIndex = Idx;
  fLastParamEx = ParamEx;
  if (Operation != vlpuMoveGroup) fLastIndexGroup.clear();
}

void TIOMultiParams::UpdateEx(TVLUpdateParamsOp Operation, int Idx, int ParamEx) {
  const int count = Count();
  switch (Operation) {
    case vlpuNone:
    case vlpuMoveGroup:  // needs a group: the other form
      break;
    case vlpuInsert:
      // The new slot is null until Params fills it. An index past the end appends a single slot:
      // with 3 pages, Idx 10 adds page 3.
      if (Idx < 0) break;
      if (Idx >= count)
        fParamsList.emplace_back();
      else
        fParamsList.emplace(fParamsList.begin() + Idx);
      break;
    case vlpuDelete:
      if (Idx >= 0 && Idx < count) fParamsList.erase(fParamsList.begin() + Idx);
      break;
    case vlpuMove: {
      if (Idx < 0 || Idx >= count || ParamEx < 0 || ParamEx == Idx) break;
      auto record = std::move(fParamsList[static_cast<size_t>(Idx)]);
      // ParamEx is the position after removal: moving 0 to 2 in A B C D leaves B C D, then gives B
      // C A D.
      fParamsList.erase(fParamsList.begin() + Idx);
      if (ParamEx >= Count())
        fParamsList.push_back(std::move(record));
      else
        fParamsList.insert(fParamsList.begin() + ParamEx, std::move(record));
      break;
    }
    case vlpuSwap:
      if (Idx >= 0 && Idx < count && ParamEx >= 0 && ParamEx < count)
        std::swap(fParamsList[static_cast<size_t>(Idx)], fParamsList[static_cast<size_t>(ParamEx)]);
      break;
    case vlpuClear:
      fParamsList.clear();
      break;
    case vlpuAllocate:
      // This only grows the list; a smaller Idx removes nothing.
      if (Idx > count) fParamsList.resize(static_cast<size_t>(Idx));
      break;
  }
  // The operation is noted even when its indexes were out of range and the list did not change.
  Remember(Operation, Idx, ParamEx);
}

void TIOMultiParams::UpdateEx(TVLUpdateParamsOp Operation, const std::vector<int>& Group, int ParamEx) {
  if (Operation != vlpuMoveGroup) {
    // Operations on a single page use just the first member of the group, or page 0 when it is
    // empty.
    UpdateEx(Operation, Group.empty() ? 0 : Group.front(), ParamEx);
    return;
  }
  // Materialise every record first: the null slots left by the move are how
  // the moved ones are found and removed afterwards.
  for (int i = 0; i < Count(); ++i) Params(i);
  std::vector<std::unique_ptr<TIOParams>> moved;
  for (int g : Group) {
    if (g < 0 || g >= Count() || !fParamsList[static_cast<size_t>(g)]) continue;  // out of range or listed twice
    moved.push_back(std::move(fParamsList[static_cast<size_t>(g)]));
  }
  // The emptied slots still count here, so ParamEx refers to positions before the move. In A B C D
  // E, group 1, 3 with ParamEx 4 puts B and D before E, giving A C B D E. The records land in the
  // order the group lists them.
  int at = std::clamp(ParamEx, 0, Count());
  for (auto& record : moved) fParamsList.insert(fParamsList.begin() + at++, std::move(record));
  std::erase_if(fParamsList, [](const std::unique_ptr<TIOParams>& p) { return p == nullptr; });
  Remember(Operation, Group.empty() ? -1 : Group.front(), ParamEx);
  fLastIndexGroup = Group;
}

TVLUpdateParamsOp TIOMultiParams::TakeLastOperation(int& Index, int& ParamEx, std::vector<int>& Group) {
  const TVLUpdateParamsOp op = fLastOperation;
  Index = fLastIndex;
  ParamEx = fLastParamEx;
  Group = fLastIndexGroup;
  // After this reset a second call reports vlpuNone, so one change is not applied twice by a
  // caller that polls.
  fLastOperation = vlpuNone;
  fLastIndex = 0;
  fLastParamEx = 0;
  fLastIndexGroup.clear();
  return op;
}
