// Movable global memory blocks: the handles in which TWAIN hands over
// capability containers, native images, memory-transfer buffers and private
// source settings. A block is reached only through its handle: lock it to get
// its address, unlock when done, free it once. Handles are checked, so a
// stale or made-up handle gives null or 0 instead of touching memory.
//
// Lives in the shared window library so a block allocated by a data source is
// lockable and freeable by the application, and the other way round.
#pragma once

#include <cstddef>
#include <cstdint>

using TVLGlobalHandle = void*;  // pointer-sized, as TWAIN's TW_HANDLE

constexpr uint32_t VLGMEM_FIXED = 0x0000;
constexpr uint32_t VLGMEM_MOVEABLE = 0x0002;
constexpr uint32_t VLGMEM_ZEROINIT = 0x0040;
constexpr uint32_t VLGHND = VLGMEM_MOVEABLE | VLGMEM_ZEROINIT;

// The largest block handed out (4 GiB); larger requests fail like an
// exhausted heap would.
constexpr size_t VLGlobalMaxBlockSize = size_t(1) << 32;

// Allocates a block of `bytes` (0 is allowed); its contents start zeroed
// whatever the flags. Null when the size is too large or memory is short.
TVLGlobalHandle VLGlobalAlloc(uint32_t flags, size_t bytes);
// Address of the block, counting one more lock; null for an invalid handle
// (and for a zero-sized block).
void* VLGlobalLock(TVLGlobalHandle h);
// Counts one lock off; true while the block is still locked afterwards.
bool VLGlobalUnlock(TVLGlobalHandle h);
// Size in bytes; 0 for an invalid handle.
size_t VLGlobalSize(TVLGlobalHandle h);
// True when h is a live block.
bool VLGlobalIsValid(TVLGlobalHandle h);
// Locks outstanding on the block; 0 for an invalid handle.
unsigned VLGlobalLockCount(TVLGlobalHandle h);
// Frees the block (also when locked); false for an invalid handle.
bool VLGlobalFree(TVLGlobalHandle h);
// Blocks alive in the process: lets tests see that every handle was freed.
size_t VLGlobalLiveBlockCount();

// Locks a block for the lifetime of the object.
class TVLGlobalLock {
 public:
  explicit TVLGlobalLock(TVLGlobalHandle h) : fHandle(h), fPtr(VLGlobalLock(h)) {}
  ~TVLGlobalLock() {
    if (fPtr) VLGlobalUnlock(fHandle);
  }
  TVLGlobalLock(const TVLGlobalLock&) = delete;
  TVLGlobalLock& operator=(const TVLGlobalLock&) = delete;
  void* Get() const { return fPtr; }
  uint8_t* Bytes() const { return static_cast<uint8_t*>(fPtr); }
  size_t Size() const { return fPtr ? VLGlobalSize(fHandle) : 0; }

 private:
  TVLGlobalHandle fHandle;
  void* fPtr;
};

// Owns a block and frees it with itself unless released.
class TVLGlobalBlock {
 public:
  TVLGlobalBlock() = default;
  explicit TVLGlobalBlock(TVLGlobalHandle h) : fHandle(h) {}
  ~TVLGlobalBlock() { Reset(); }
  TVLGlobalBlock(TVLGlobalBlock&& o) noexcept : fHandle(o.Release()) {}
  TVLGlobalBlock& operator=(TVLGlobalBlock&& o) noexcept {
    if (this != &o) {
      Reset();
      fHandle = o.Release();
    }
    return *this;
  }
  TVLGlobalBlock(const TVLGlobalBlock&) = delete;
  TVLGlobalBlock& operator=(const TVLGlobalBlock&) = delete;
  static TVLGlobalBlock Allocate(size_t bytes) { return TVLGlobalBlock(VLGlobalAlloc(VLGHND, bytes)); }
  TVLGlobalHandle Get() const { return fHandle; }
  explicit operator bool() const { return fHandle != nullptr; }
  TVLGlobalHandle Release() {
    TVLGlobalHandle h = fHandle;
    fHandle = nullptr;
    return h;
  }
  void Reset() {
    if (fHandle) VLGlobalFree(fHandle);
    fHandle = nullptr;
  }

 private:
  TVLGlobalHandle fHandle = nullptr;
};
