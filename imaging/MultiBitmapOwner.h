// TVLMultiBitmapOwner: what a multi-frame container tells the component that
// owns it (the thumbnail view). An interface, so that the container does not
// depend on any view.
#pragma once

#include <vector>

#include "imaging/IOMultiParams.h"

class TVLMultiBitmapOwner {
 public:
  virtual ~TVLMultiBitmapOwner() = default;

  // True while the owner is being destroyed: it is then told nothing more.
  virtual bool IsOwnerDestroying() const { return false; }

  // A structural change, to be mirrored in the owner's own per-frame state:
  // the operation, its index and its extra value as the parameter list
  // recorded them (vlpuMove: Index moved to ParamEx; vlpuSwap: Index and
  // ParamEx exchanged; vlpuMoveGroup: Group moved to ParamEx; vlpuAllocate:
  // Index is the new count).
  virtual void MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx,
                                  const std::vector<int>& Group) = 0;

  // The container was updated and the owner should redraw.
  virtual void MultiBitmapRefresh(bool FullUpdate) = 0;

  // An on-demand frame without pixels is about to be accessed: the owner may
  // store its pixels now (through the container's SetImage).
  virtual void MultiBitmapObtainFrame(int Index) { (void)Index; }
};
