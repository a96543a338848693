/*
 * Keeps memory blocks in one process-wide table, keyed by handle numbers and guarded by a single
 * mutex. Each call looks its handle up there, so an unknown one is noticed without being
 * dereferenced. The lock count is only bookkeeping: it neither moves nor protects the memory.
 */
#include "platform/win/GlobalMemory.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct TBlock {
  // Held by pointer, so the address handed out by VLGlobalLock stays the same until the block is
  // freed.
  std::unique_ptr<uint8_t[]> Data;
  size_t Size = 0;
  unsigned Locks = 0;
};

struct TBlockTable {
  std::mutex Lock;
  std::map<uintptr_t, TBlock> Blocks;
  uintptr_t NextId = 0x100000;  // handles are numbers, never addresses
};

TBlockTable& Table() {
  static TBlockTable table;
  return table;
}

uintptr_t Key(TVLGlobalHandle h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

TVLGlobalHandle VLGlobalAlloc(uint32_t, size_t bytes) {
  if (bytes > VLGlobalMaxBlockSize) return nullptr;
  TBlock block;
  if (bytes > 0) {
    block.Data.reset(new (std::nothrow) uint8_t[bytes]());
    if (!block.Data) return nullptr;
  }
  block.Size = bytes;
  std::lock_guard<std::mutex> g(Table().Lock);
  // Numbers only go up and freed ones are not reused, so a stale handle does not reach a newer
  // block.
  uintptr_t id = Table().NextId;
  Table().NextId += 0x10;
  Table().Blocks.emplace(id, std::move(block));
  return reinterpret_cast<TVLGlobalHandle>(id);
}

void* VLGlobalLock(TVLGlobalHandle h) {
  std::lock_guard<std::mutex> g(Table().Lock);
  auto it = Table().Blocks.find(Key(h));
  // A zero-sized block is valid but has no address, and its lock is not counted.
  if (it == Table().Blocks.end() || it->second.Size == 0) return nullptr;
  ++it->second.Locks;
  return it->second.Data.get();
}

bool VLGlobalUnlock(TVLGlobalHandle h) {
  std::lock_guard<std::mutex> g(Table().Lock);
  auto it = Table().Blocks.find(Key(h));
  if (it == Table().Blocks.end()) return false;
  // Extra unlocks stop at zero instead of wrapping the unsigned count.
  if (it->second.Locks > 0) --it->second.Locks;
  return it->second.Locks > 0;
}

size_t VLGlobalSize(TVLGlobalHandle h) {
  std::lock_guard<std::mutex> g(Table().Lock);
  auto it = Table().Blocks.find(Key(h));
  return it == Table().Blocks.end() ? 0 : it->second.Size;
}

bool VLGlobalIsValid(TVLGlobalHandle h) {
  std::lock_guard<std::mutex> g(Table().Lock);
  return Table().Blocks.count(Key(h)) != 0;
}

unsigned VLGlobalLockCount(TVLGlobalHandle h) {
  std::lock_guard<std::mutex> g(Table().Lock);
  auto it = Table().Blocks.find(Key(h));
  return it == Table().Blocks.end() ? 0 : it->second.Locks;
}

bool VLGlobalFree(TVLGlobalHandle h) {
  // Declared before the guard because locals are destroyed in reverse order: the mutex is released
  // first, then the memory.
  std::unique_ptr<uint8_t[]> data;  // released outside the lock
  std::lock_guard<std::mutex> g(Table().Lock);
  auto it = Table().Blocks.find(Key(h));
  if (it == Table().Blocks.end()) return false;
  data = std::move(it->second.Data);
  Table().Blocks.erase(it);
  return true;
}

size_t VLGlobalLiveBlockCount() {
  std::lock_guard<std::mutex> g(Table().Lock);
  return Table().Blocks.size();
}
