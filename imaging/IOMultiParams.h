// TIOMultiParams: the per-frame list of TIOParams records of a multi-frame
// container, kept aligned with its frames through UpdateEx.
//
// Records are created lazily: a slot stays null until its record is first
// asked for, and a new record inherits the encoding choices of the record
// before it, so a page added after an LZW page is written with LZW too.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "imaging/IOParams.h"
#include "imaging/IOParamsTypes.h"

class TVLStream;

enum class TVLUpdateParamsOp : uint8_t {
  vlpuNone,
  vlpuInsert,
  vlpuDelete,
  vlpuMove,
  vlpuSwap,
  vlpuMoveGroup,
  vlpuClear,
  vlpuAllocate,
};
using enum TVLUpdateParamsOp;

class TIOMultiParams {
 public:
  TIOMultiParams() = default;
  TIOMultiParams(const TIOMultiParams&) = delete;
  TIOMultiParams& operator=(const TIOMultiParams&) = delete;

  // The record of slot idx, created on first request; null outside the list.
  TIOParams* Params(int idx);
  // The slot as it is (null while never asked for); null outside the list.
  const TIOParams* PeekParams(int idx) const;
  int Count() const { return static_cast<int>(fParamsList.size()); }

  void Clear() { UpdateEx(vlpuClear, 0, 0); }
  void Allocate(int count) { UpdateEx(vlpuAllocate, count, 0); }
  // Becomes a deep copy of Source (null slots stay null).
  void Assign(const TIOMultiParams& Source);
  // Becomes the records of every page of a file, read without pixels (format
  // 0: by content); false when a page cannot be read (the records before it
  // stay). Defined with the I/O component (io/VelloroMIOParams.cpp, vl_io).
  bool Read(const std::string& FileName, TIOFileType Format = ioUnknown);
  bool Read(TVLStream& Stream, TIOFileType Format = ioUnknown);
  // Every record takes the encoding choices of record 0.
  void DuplicateCompressionInfo(bool IncludePDFInfo);

  // Applies one structural change of the frame list (see the container) and
  // remembers it as the last operation.
  void UpdateEx(TVLUpdateParamsOp Operation, int Idx, int ParamEx);
  // vlpuMoveGroup: the slots listed in Group move to ParamEx, ParamEx + 1, ...
  void UpdateEx(TVLUpdateParamsOp Operation, const std::vector<int>& Group, int ParamEx);

  TVLUpdateParamsOp LastOperation() const { return fLastOperation; }
  int LastIndex() const { return fLastIndex; }
  int LastParamEx() const { return fLastParamEx; }
  const std::vector<int>& LastIndexGroup() const { return fLastIndexGroup; }
  // Hands the last operation over (and resets it to vlpuNone).
  TVLUpdateParamsOp TakeLastOperation(int& Index, int& ParamEx, std::vector<int>& Group);

 private:
  void Remember(TVLUpdateParamsOp Operation, int Idx, int ParamEx);

  std::vector<std::unique_ptr<TIOParams>> fParamsList;
  TVLUpdateParamsOp fLastOperation = vlpuNone;
  int fLastIndex = 0;
  int fLastParamEx = 0;
  std::vector<int> fLastIndexGroup;
};
