// Region reservation of the frame store: first fit over the free list,
// neighbour merging in freeing order, growth steps and their limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "imaging/VirtualImageList.h"

namespace {

// The fixed sizes in these tests rely on a step that holds 200000 bytes but not 300000.
constexpr uint64_t kStep = TVLImageRegions::kInitialAllocationBlock;

// Records every growth the regions ask for; can refuse them.
struct GrowLog {
  // Each entry is the whole new size asked for, not the increase.
  std::vector<uint64_t> sizes;
  bool allow = true;
  std::function<bool(uint64_t)> Fn() {
    // The returned function points back to this object, so the log must outlive it. allow is read
    // at the time of the call, which lets a test switch it between two reservations.
    return [this](uint64_t s) {
      sizes.push_back(s);
      return allow;
    };
  }
};

TEST(ImageRegions, PlacesAtTheEndAndGrowsByOneStepWhenFull) {
  TVLImageRegions r;
  GrowLog log;
  const uint64_t n = 100000;
  EXPECT_EQ(r.Reserve(n, log.Fn()), 0u);
  EXPECT_EQ(r.Reserve(n, log.Fn()), n);
  EXPECT_TRUE(log.sizes.empty()) << "two images fit the first step";
  EXPECT_EQ(r.Reserve(n, log.Fn()), 2 * n);
  ASSERT_EQ(log.sizes.size(), 1u);
  EXPECT_EQ(log.sizes[0], 2 * kStep);
  EXPECT_EQ(r.AllocatedSize(), 2 * kStep);
  EXPECT_EQ(r.UsedEnd(), 3 * n);
}

TEST(ImageRegions, ReusesFreedRegionsFirstFit) {
  TVLImageRegions r;
  GrowLog log;
  // The layout is a at 0, b at 1000 and a third image at 4000, which ends at 5000. The third image
  // keeps b away from the end of the used part.
  const uint64_t a = *r.Reserve(1000, log.Fn());
  const uint64_t b = *r.Reserve(3000, log.Fn());
  *r.Reserve(1000, log.Fn());
  r.Free(b, 3000);
  EXPECT_EQ(r.Reserve(3000, log.Fn()), b) << "same size takes the whole region";
  EXPECT_TRUE(r.FreeBlocks().empty());
  r.Free(a, 1000);
  r.Free(b, 3000);  // a ends where b begins, freed in that order: one region
  EXPECT_EQ(r.Reserve(4000, log.Fn()), a);
  EXPECT_TRUE(r.FreeBlocks().empty());
  // Only the last 3000 bytes of the 4000-byte region go back. Taking 500 of them leaves one free
  // block at 1500 with 2500 bytes.
  r.Free(b, 3000);
  EXPECT_EQ(r.Reserve(500, log.Fn()), b) << "a smaller image takes the start";
  ASSERT_EQ(r.FreeBlocks().size(), 1u);
  EXPECT_EQ(r.FreeBlocks()[0], (TVLImageRegions::TFreeBlock{b + 500, 2500}));
  EXPECT_EQ(r.UsedEnd(), 5000u) << "reuse never moves the end of the used part";
  EXPECT_TRUE(log.sizes.empty());
}

TEST(ImageRegions, OnlyNeighboursInFreeingOrderMerge) {
  TVLImageRegions r;
  GrowLog log;
  const uint64_t a = *r.Reserve(1000, log.Fn());
  const uint64_t b = *r.Reserve(1000, log.Fn());
  *r.Reserve(1000, log.Fn());
  r.Free(b, 1000);
  r.Free(a, 1000);  // a touches b, but comes after it in the list
  // The free list holds b (1000) and then a (0). Two blocks merge when the earlier entry ends
  // where the next one begins, which is not so here, so the image goes to the end at 3000.
  EXPECT_EQ(r.Reserve(2000, log.Fn()), 3000u) << "unsorted regions do not merge";
  EXPECT_EQ(r.FreeBlocks().size(), 2u);
}

TEST(ImageRegions, GrowthDiscardsOlderFreeRegions) {
  TVLImageRegions r;
  GrowLog log;
  const uint64_t a = *r.Reserve(1000, log.Fn());
  *r.Reserve(1000, log.Fn());
  r.Free(a, 1000);
  // Larger than what is left: goes to the end and grows the stream.
  EXPECT_EQ(r.Reserve(kStep, log.Fn()), 2000u);
  EXPECT_EQ(log.sizes.size(), 1u);
  EXPECT_TRUE(r.FreeBlocks().empty());
  // The freed 1000 bytes at offset 0 would fit exactly, but the growth emptied the free list, so
  // the image goes behind the large one.
  EXPECT_EQ(r.Reserve(1000, log.Fn()), 2000u + kStep) << "the old region is no longer offered";
}

TEST(ImageRegions, LargeImagesWidenTheGrowthStep) {
  TVLImageRegions r;
  GrowLog log;
  const uint64_t small = 100000;
  const uint64_t page = 25245000;  // 2550 x 3300 x 3
  EXPECT_EQ(r.Reserve(small, log.Fn()), 0u);
  EXPECT_EQ(r.Reserve(page, log.Fn()), small);
  // The page exceeds the step, so the step becomes 25245000 + 100000 = 25345000 and the first
  // growth adds that much.
  EXPECT_EQ(r.AllocationBlock(), page + small) << "n plus the previous image's size";
  ASSERT_EQ(log.sizes.size(), 1u);
  EXPECT_EQ(log.sizes[0], kStep + page + small);
  EXPECT_EQ(r.Reserve(page, log.Fn()), small + page);
  EXPECT_EQ(r.AllocationBlock(), page + small) << "not larger than the step: unchanged";
  ASSERT_EQ(log.sizes.size(), 2u);
  EXPECT_EQ(log.sizes[1], kStep + 2 * (page + small));
  // The used part ends at 50590000 and the allocated size is kStep + 50690000, so another 100000
  // bytes fit without growth.
  EXPECT_EQ(r.Reserve(small, log.Fn()), small + 2 * page);
  EXPECT_EQ(log.sizes.size(), 2u) << "the widened step left room";
}

TEST(ImageRegions, RefusedGrowthAndOverflowChangeNothing) {
  TVLImageRegions r;
  GrowLog log;
  *r.Reserve(1000, log.Fn());
  log.allow = false;
  // The used part would end at kStep + 1000, so growth is needed. When it is refused, size, end
  // and step must all keep their old values.
  EXPECT_FALSE(r.Reserve(kStep, log.Fn()).has_value());
  EXPECT_EQ(r.AllocatedSize(), kStep);
  EXPECT_EQ(r.UsedEnd(), 1000u);
  EXPECT_EQ(r.AllocationBlock(), kStep);
  log.allow = true;
  // Added to the used end of 1000, UINT64_MAX - 500 wraps round to 499 and would seem to fit, so
  // the sum must be checked for overflow. A size of zero is refused too.
  for (uint64_t n : {UINT64_MAX, UINT64_MAX - 500, uint64_t{0}}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(r.Reserve(n, log.Fn()).has_value());
    EXPECT_EQ(r.UsedEnd(), 1000u);
  }
  EXPECT_FALSE(r.AddToAllocatedSize(UINT64_MAX));
  EXPECT_EQ(r.AllocatedSize(), kStep);
}

TEST(ImageRegions, ResetReturnsToOneStep) {
  TVLImageRegions r;
  GrowLog log;
  const uint64_t a = *r.Reserve(3 * kStep, log.Fn());
  r.Free(a, 3 * kStep);
  r.Reset();
  EXPECT_EQ(r.UsedEnd(), 0u);
  // Compared with the current step and not with kStep, because a reservation larger than the step
  // can widen it.
  EXPECT_EQ(r.AllocatedSize(), r.AllocationBlock());
  EXPECT_TRUE(r.FreeBlocks().empty());
  EXPECT_EQ(r.Reserve(10, log.Fn()), 0u);
}

}  // namespace
