// Global memory blocks: the life of a handle, and harmless answers for
// handles that are null, made up or already freed.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/win/GlobalMemory.h"

namespace {

// Takes global blocks through allocation, locking and freeing, and uses the live-block count and
// the validity check to see that a free took effect. Locks are counted, and the count decides what
// an unlock returns. The owning wrapper frees its block at the end of its scope unless Release has
// taken the handle out.
TEST(GlobalMemoryTest, AllocLockUnlockFree) {
  const size_t before = VLGlobalLiveBlockCount();
  TVLGlobalHandle h = VLGlobalAlloc(VLGHND, 1000);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(VLGlobalSize(h), 1000u);
  auto* p = static_cast<uint8_t*>(VLGlobalLock(h));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::count(p, p + 1000, 0), 1000) << "zero-filled";
  std::memset(p, 0xAB, 1000);
  EXPECT_EQ(VLGlobalLock(h), p) << "the block does not move";
  EXPECT_EQ(VLGlobalLockCount(h), 2u);
  EXPECT_TRUE(VLGlobalUnlock(h));
  // False here means that the last lock is gone, not that the call failed: the count went 2, 1, 0.
  EXPECT_FALSE(VLGlobalUnlock(h));
  EXPECT_FALSE(VLGlobalUnlock(h)) << "extra unlocks stay at zero";
  EXPECT_EQ(VLGlobalLiveBlockCount(), before + 1);
  EXPECT_TRUE(VLGlobalFree(h));
  EXPECT_EQ(VLGlobalLiveBlockCount(), before);
}

TEST(GlobalMemoryTest, InvalidHandlesGiveHarmlessAnswers) {
  TVLGlobalHandle freed = VLGlobalAlloc(VLGHND, 16);
  VLGlobalFree(freed);
  // Nothing is allocated inside the loop, so the freed handle's value cannot be given out again
  // meanwhile.
  for (TVLGlobalHandle h : {TVLGlobalHandle{nullptr}, freed, reinterpret_cast<TVLGlobalHandle>(uintptr_t{0xdeadbeef})}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(VLGlobalLock(h), nullptr);
    EXPECT_FALSE(VLGlobalUnlock(h));
    EXPECT_EQ(VLGlobalSize(h), 0u);
    EXPECT_FALSE(VLGlobalIsValid(h));
    EXPECT_FALSE(VLGlobalFree(h));
  }
  EXPECT_EQ(VLGlobalAlloc(VLGHND, VLGlobalMaxBlockSize + 1), nullptr) << "too large";
  TVLGlobalHandle empty = VLGlobalAlloc(VLGHND, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(VLGlobalLock(empty), nullptr) << "nothing to address";
  EXPECT_TRUE(VLGlobalFree(empty));
}

TEST(GlobalMemoryTest, HandlesCrossThreadsAndOwnersFreeThem) {
  TVLGlobalHandle h = nullptr;
  std::thread([&] {
    h = VLGlobalAlloc(VLGHND, 8);
    // Eight bytes are seven letters and the terminating zero, which the string comparison below
    // relies on.
    std::memcpy(VLGlobalLock(h), "scanned", 8);
    VLGlobalUnlock(h);
  }).join();
  {
    TVLGlobalBlock owned(h);
    // Declared after the owner, so it is destroyed first and unlocks before the block is freed.
    TVLGlobalLock lock(owned.Get());
    EXPECT_STREQ(static_cast<const char*>(lock.Get()), "scanned");
    EXPECT_EQ(lock.Size(), 8u);
  }
  EXPECT_FALSE(VLGlobalIsValid(h)) << "freed with its owner";
  TVLGlobalBlock kept = TVLGlobalBlock::Allocate(4);
  // From here the caller must free the handle itself.
  TVLGlobalHandle released = kept.Release();
  EXPECT_TRUE(VLGlobalIsValid(released));
  EXPECT_TRUE(VLGlobalFree(released));
}

}  // namespace
