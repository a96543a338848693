#include "imaging/VirtualImageList.h"

// ---------------------------------------------------------------------------
// Region reservation

void TVLImageRegions::MergeNeighbours() {
  // The list is in freeing order, not sorted: only list neighbours that touch merge.
  for (size_t i = 0; i + 1 < fFreeBlocks.size();) {
    if (fFreeBlocks[i].Pos + fFreeBlocks[i].Size == fFreeBlocks[i + 1].Pos) {
      fFreeBlocks[i].Size += fFreeBlocks[i + 1].Size;
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

std::optional<uint64_t> TVLImageRegions::Reserve(uint64_t n, const std::function<bool(uint64_t)>& grow) {
  if (n == 0) return std::nullopt;
  MergeNeighbours();
  for (size_t i = 0; i < fFreeBlocks.size(); ++i) {
    TFreeBlock& block = fFreeBlocks[i];
    if (block.Size < n) continue;
    const uint64_t pos = block.Pos;
    if (block.Size == n) {
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      block.Pos += n;
      block.Size -= n;
    }
    return pos;
  }

  uint64_t end = 0;
  if (__builtin_add_overflow(fInsPos, n, &end)) return std::nullopt;
  uint64_t step = fAllocationBlock;
  // Large images widen the growth step, so a run of them resizes the stream rarely.
  if (n > step && __builtin_add_overflow(n, fLastVImageSize, &step)) return std::nullopt;
  uint64_t size = fSize;
  if (end > size) {
    if (__builtin_add_overflow(size, step, &size)) return std::nullopt;
    if (end > size) size = end;
    if (!grow(size)) return std::nullopt;
    fFreeBlocks.clear();
  }
  const uint64_t pos = fInsPos;
  fAllocationBlock = step;
  fLastVImageSize = n;
  fSize = size;
  fInsPos = end;
  return pos;
}

void TVLImageRegions::Free(uint64_t pos, uint64_t size) {
  if (size > 0) fFreeBlocks.push_back({pos, size});
}

bool TVLImageRegions::AddToAllocatedSize(uint64_t bytes) {
  uint64_t size = 0;
  if (__builtin_add_overflow(fSize, bytes, &size)) return false;
  fSize = size;
  return true;
}

void TVLImageRegions::Reset() {
  fSize = fAllocationBlock;
  fInsPos = 0;
  fFreeBlocks.clear();
}
