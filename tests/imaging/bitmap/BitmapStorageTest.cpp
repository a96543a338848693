// The three storage forms: file rows and their write-back, fragments and the
// fallbacks between them, copies and moves across locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

using bmtest::AllocateIn;
using bmtest::HasPattern;
using bmtest::LocationName;
using bmtest::WritePattern;

using FileRows = bmtest::StorageFixture;

TEST_F(FileRows, ScanlineIsWrittenBackWhenTheNextRowIsFetched) {
  TVLBitmap b;
  // The zero fill gives untouched rows a known content to compare with.
  ASSERT_TRUE(AllocateIn(b, "file", 40, 6, vl24RGB, 0));
  std::memset(b.GetScanline(2), 0xAB, static_cast<size_t>(b.RowLen()));
  EXPECT_EQ(b.GetScanline(4)[0], 0) << "another row is fetched fresh";
  // Row 2 has left the working row by now, so these bytes must come from the file.
  const uint8_t* again = b.GetScanline(2);
  for (int64_t i = 0; i < b.RowLen(); ++i) ASSERT_EQ(again[i], 0xAB) << "byte " << i;
}

TEST_F(FileRows, ReadOnlyAccessDropsChangesWriteOnlyAccessSkipsTheRead) {
  TVLBitmap b;
  ASSERT_TRUE(AllocateIn(b, "file", 16, 4, vl8g, 5));
  b.SetAccess(vldRead);
  // The change reaches only the working row. Fetching row 0 next would normally write it back, but
  // under read-only access it is dropped and the file keeps its 5.
  b.GetScanline(1)[0] = 99;
  b.GetScanline(0);
  b.SetAccess(kVLAccessReadWrite);
  EXPECT_EQ(b.GetPixel8(0, 1), 5);

  b.SetAccess(vldWrite);
  uint8_t* row = b.GetScanline(3);
  EXPECT_EQ(row[0], 0) << "not read in";
  // A write-only row arrives without its old content, so the caller has to fill all 16 bytes or
  // lose what the file held.
  std::memset(row, 42, 16);
  b.SetAccess(kVLAccessReadWrite);
  EXPECT_EQ(b.GetPixel8(15, 3), 42);
}

TEST_F(FileRows, GetRowStaysValidUntilFreeRow) {
  TVLBitmap b;
  ASSERT_TRUE(AllocateIn(b, "file", 8, 8, vl8g, 0));
  uint8_t* r1 = b.GetRow(1);
  // Two rows are held at once, which the single working row could not offer; each needs its own
  // buffer until it is freed.
  uint8_t* r5 = b.GetRow(5);
  EXPECT_EQ(b.GetRow(1), r1) << "a tracked row is handed out once";
  for (int y = 0; y < 8; ++y) b.GetScanline(y);  // the working row moves on
  // Both rows are changed only after the walk over all eight, so a buffer reused in the meantime
  // would show up here.
  r1[0] = 11;
  r5[7] = 55;
  // The release is what carries the change into the image, so the pixels are read back only after
  // it.
  b.FreeRow(1);
  b.FreeRow(5);
  EXPECT_EQ(b.GetPixel8(0, 1), 11);
  EXPECT_EQ(b.GetPixel8(7, 5), 55);
  b.FreeRow(6);  // not fetched: nothing happens
}

TEST_F(FileRows, RowsOfMemoryImagesNeedNoRelease) {
  TVLBitmap b(8, 4, vl8g, 0);
  // A memory row is handed out in place rather than through a buffer, so changes need no
  // write-back.
  EXPECT_EQ(b.GetRow(2), b.GetScanline(2));
  b.FreeRow(2);
  EXPECT_EQ(b.GetScanline(2), b.GetRow(2));
}

using Fragments = bmtest::StorageFixture;

TEST_F(Fragments, FailedContiguousMemoryFallsBackToFourFragments) {
  TVLBitmap b;
  ASSERT_TRUE(AllocateIn(b, "fragments", 33, 10, vl24RGB));
  EXPECT_EQ(b.FragmentsCount(), 4);
  // Ten rows over four fragments are rounded up to 3 each, so the fragments hold 3, 3, 3 and 1
  // rows.
  EXPECT_EQ(b.RowsPerFragment(), 3);
  WritePattern(b, 1);
  EXPECT_TRUE(HasPattern(b, 1));
  TVLBitmap copy(b);
  // A copy picks its storage afresh: contiguous memory is available again here, so it does not
  // inherit the fragments.
  EXPECT_STREQ(LocationName(copy), "memory");
  EXPECT_TRUE(HasPattern(copy, 1));
}

TEST_F(Fragments, FragmentCountDoublesUntilTheBlocksFit) {
  // 100 MiB: four fragments of 25 MiB are refused, eight of 12.5 MiB fit.
  TVLBitmap b;
  // A limit of 1 TiB keeps the size rule from choosing the file, so only the refused blocks shape
  // the result.
  b.SetMinFileSize(int64_t(1) << 40);
  // The second argument is the size up to which blocks are still granted, here 16 MiB, which lies
  // between the two fragment sizes tried.
  VLBitmapAllocFailForTesting(true, 16u << 20);
  ASSERT_TRUE(b.Allocate(4096, 25600, vl8g));
  EXPECT_EQ(b.FragmentsCount(), 8);
  // 25600 rows / 8 = 3200 rows of 4096 bytes, which is 12.5 MiB.
  EXPECT_EQ(b.RowsPerFragment(), 3200);
  // Rows on both sides of a fragment boundary are distinct and keep their bytes.
  b.GetScanline(3199)[4095] = 1;
  // Row 3199 ends fragment 0 and row 3200 starts fragment 1. Writing the last byte of one and the
  // first byte of the other catches a wrong split.
  b.GetScanline(3200)[0] = 2;
  EXPECT_EQ(b.GetPixel8(4095, 3199), 1);
  EXPECT_EQ(b.GetPixel8(0, 3200), 2);
}

TEST_F(Fragments, FragmentsBelowTenMiBAreNotTriedTheFileIsUsed) {
  TVLBitmap b;
  // The 16 KiB image is far below this limit, so reaching the file can only be the result of the
  // failed allocation.
  b.SetMinFileSize(int64_t(1) << 40);
  VLBitmapAllocFailForTesting(true, 0);
  ASSERT_TRUE(b.Allocate(256, 64, vl8g, 3));
  EXPECT_EQ(b.Location(), vlFile);
  EXPECT_EQ(b.GetPixel8(255, 63), 3);
}

TEST_F(Fragments, NoStorageAnywhereLeavesAnEmptyImage) {
  // Each case closes every way out: with disk use off, a working temporary file makes no
  // difference, and with it on, the file itself fails.
  struct Case {
    const char* name;
    bool autoFragment, autoDisk, tempFileFails;
  } cases[] = {
      {"fragments and disk off", false, false, false},
      {"disk fails", true, true, true},
      {"fragments off, disk fails", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VLGlobalSettings().AutoFragmentBitmap = c.autoFragment;
    VLGlobalSettings().AutoLocateOnDisk = c.autoDisk;
    VLTempFileFailForTesting(c.tempFileFails);
    // A limit of 0 refuses blocks of any size, small fragments included.
    VLBitmapAllocFailForTesting(true, 0);
    TVLBitmap b;
    EXPECT_FALSE(b.Allocate(64, 64, vl8g, 0));
    EXPECT_TRUE(b.IsEmpty());
  }
}

TEST_F(Fragments, UncreatableTempFileFallsBackToMemory) {
  VLTempFileFailForTesting(true);
  TVLBitmap b;
  // With a limit of 0 the size rule asks for a file first, so this takes the fallback in the
  // opposite direction, from disk to memory.
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(16, 16, vl8g, 4));
  EXPECT_EQ(b.Location(), vlMemory);
  EXPECT_EQ(b.GetPixel8(15, 15), 4);
}

// Copies and moves between every pair of storage forms.
class AcrossLocations : public bmtest::StorageFixture,
                        public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {};

TEST_P(AcrossLocations, AssignCopiesEveryRowAndTheAlphaChannel) {
  const auto& [from, to] = GetParam();
  TVLBitmap src;
  ASSERT_TRUE(AllocateIn(src, from, 37, 9, vl24RGB));
  WritePattern(src, 2);
  src.AlphaChannel()->Fill(77);
  src.Params().SetDpiX(150);
  src.GetScanline(4)[0] = 0xEE;  // pending in the working row of a file image

  TVLBitmap dst;
  // The target's own limit and the state of the allocator decide where the copy lands; the
  // source's location has no say.
  dst.SetMinFileSize(to == "file" ? 0 : int64_t(1) << 40);
  // On only during Assign, because the source has to be in its own storage form before.
  VLBitmapAllocFailForTesting(to == "fragments");
  dst.Assign(&src);
  VLBitmapAllocFailForTesting(false);
  EXPECT_STREQ(LocationName(dst), to.c_str());
  EXPECT_EQ(dst.GetScanline(4)[0], 0xEE);
  // The marker byte is put back to its pattern value so that HasPattern can check the whole image,
  // including the other bytes of row 4.
  dst.GetScanline(4)[0] = bmtest::PatternByte(4, 0, 2);
  EXPECT_TRUE(HasPattern(dst, 2));
  ASSERT_NE(dst.AlphaChannelOpt(), nullptr);
  // This is the last pixel of the 37 x 9 image, so the alpha rows must have been copied to the
  // end.
  EXPECT_EQ(dst.GetAlpha(36, 8), 77);
  EXPECT_EQ(dst.Params().DpiX(), 150);
  // The source still holds the marker as well, so it is restored in the same way before the check.
  src.GetScanline(4)[0] = bmtest::PatternByte(4, 0, 2);
  EXPECT_TRUE(HasPattern(src, 2)) << "the source is unchanged";
}

class PerLocation : public bmtest::StorageFixture, public ::testing::WithParamInterface<std::string> {};

TEST_P(PerLocation, ResizingKeepsTheOverlap) {
  const std::string& where = GetParam();
  TVLBitmap b;
  ASSERT_TRUE(AllocateIn(b, where, 20, 12, vl8g));
  WritePattern(b, 3);
  // The switch stays on through both resizes, because each may need new storage and should end up
  // fragmented again.
  VLBitmapAllocFailForTesting(where == "fragments");
  b.SetWidth(9);
  b.SetHeight(15);
  VLBitmapAllocFailForTesting(false);
  EXPECT_EQ(b.Width(), 9);
  EXPECT_EQ(b.Height(), 15);
  // Only the shared 9 x 12 area is compared. Rows 12 to 14 are new and the test expects nothing of
  // their content.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 9; ++x) ASSERT_EQ(b.GetPixel8(x, y), bmtest::PatternByte(y, x, 3)) << x << "," << y;
}

TEST_P(AcrossLocations, SwapExchangesStorageWithoutCopying) {
  const auto& [a, c] = GetParam();
  TVLBitmap x, y;
  ASSERT_TRUE(AllocateIn(x, a, 10, 5, vl8g));
  // Size and format differ from those of x, so a swap that forgot the geometry would fail as well
  // as one that forgot the pixels.
  ASSERT_TRUE(AllocateIn(y, c, 7, 3, vl16g));
  WritePattern(x, 4);
  WritePattern(y, 5);
  x.Swap(y);
  EXPECT_EQ(x.Width(), 7);
  EXPECT_EQ(x.PixelFormat(), vl16g);
  EXPECT_STREQ(LocationName(x), c.c_str());
  EXPECT_TRUE(HasPattern(x, 5));
  // The seeds 4 and 5 identify the images: each pattern must now be found under the other name.
  EXPECT_TRUE(HasPattern(y, 4));
  TVLBitmap z;
  // SwitchTo hands the image over and leaves x empty, so seed 5 travels on to z.
  x.SwitchTo(z);
  EXPECT_TRUE(x.IsEmpty());
  EXPECT_TRUE(HasPattern(z, 5));
}

// Combine yields nine pairs, including those with the same form on both sides, and every
// AcrossLocations test runs for each.
INSTANTIATE_TEST_SUITE_P(Pairs, AcrossLocations,
                         ::testing::Combine(::testing::Values("memory", "fragments", "file"),
                                            ::testing::Values("memory", "fragments", "file")),
                         [](const auto& info) {
                           // Test names allow only letters, digits and underscores, hence names
                           // such as memory_to_file.
                           return std::get<0>(info.param) + "_to_" + std::get<1>(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Locations, PerLocation, ::testing::Values("memory", "fragments", "file"),
                         [](const auto& info) { return info.param; });

TEST_F(FileRows, LocationChangesCarryPixelsPaletteAndAlpha) {
  TVLBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(12, 7, vl8p));
  WritePattern(b, 6);
  b.SetPalette(200, CreateRGB(1, 2, 3));
  b.SetAlpha(11, 6, 9);
  // The limit must be raised before the move; with it still at 0 the size rule would hold the
  // image in the file.
  b.SetMinFileSize(int64_t(1) << 40);
  b.SetLocation(vlMemory);
  EXPECT_EQ(b.Location(), vlMemory);
  EXPECT_TRUE(HasPattern(b, 6));
  EXPECT_EQ(b.GetPalette(200), CreateRGB(1, 2, 3));
  EXPECT_EQ(b.GetAlpha(11, 6), 9);
}

TEST_F(FileRows, CopyFromMemoryHonoursOriginAndRowLength) {
  // Three rows of 5 bytes, given top row first and bottom row first.
  const uint8_t rows[15] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15, 21, 22, 23, 24, 25};
  for (TVLBitmapOrigin origin : {vlboTOPLEFT, vlboBOTTOMLEFT}) {
    SCOPED_TRACE(origin == vlboTOPLEFT ? "top-down" : "bottom-up");
    // A limit of 0 sends the copy to a file and 1 TiB keeps it in memory, so both row orders are
    // tried with both kinds of storage.
    for (int64_t minFile : {int64_t(0), int64_t(1) << 40}) {
      TVLBitmap b;
      b.SetMinFileSize(minFile);
      // The last argument is the source row length. Rows are 5 bytes apart but 4 pixels wide, so
      // the fifth byte of each must be skipped.
      ASSERT_TRUE(b.CopyFromMemory(rows, 4, 3, vl8g, origin, 5));
      // The source row that becomes image row 0. For a bottom-up source it is row 2, so the first
      // pixel is 21 and pixel (3, 2) is 4.
      const int top = origin == vlboTOPLEFT ? 0 : 2;
      EXPECT_EQ(b.GetPixel8(0, 0), rows[top * 5]);
      EXPECT_EQ(b.GetPixel8(3, 2), rows[(2 - top) * 5 + 3]);
    }
  }
}

TEST(BitmapEncapsulate, WrapsCallerMemoryInEitherRowOrder) {
  std::vector<uint8_t> mem(4 * 3);
  for (size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<uint8_t>(i);
  {
    TVLBitmap b;
    b.EncapsulateMemory(mem.data(), 4, 3, vl8g, true, vlboTOPLEFT);
    EXPECT_TRUE(b.IsEncapsulated());
    EXPECT_EQ(b.GetScanline(0), mem.data());
    // With rows of 4 bytes, pixel (1, 2) is byte 2 x 4 + 1 = 9, the one read after the bitmaps are
    // gone.
    b.SetPixel8(1, 2, 200);
    TVLBitmap bottomUp;
    bottomUp.EncapsulateMemory(mem.data(), 4, 3, vl8g, true, vlboBOTTOMLEFT);
    // Read bottom-up, the start of the same memory is the last image row.
    EXPECT_EQ(bottomUp.GetScanline(2), mem.data());
    // A conversion moves the pixels into own storage and leaves the caller's memory alone.
    b.SetPixelFormat(vl24RGB);
    EXPECT_FALSE(b.IsEncapsulated());
    EXPECT_EQ(b.GetPixels(1, 2), CreateRGB(200, 200, 200));
  }
  // Both bitmaps have been destroyed here, and the value written through the first one must still
  // be in the caller's vector.
  EXPECT_EQ(mem[9], 200) << "memory outlives the bitmap";
}

TEST(BitmapEncapsulate, WrapsCallerFragmentsAndLeavesThemToTheCaller) {
  // 7 rows of 8 bytes in fragments of 3 rows: 3, 3 and 1.
  std::vector<std::vector<uint8_t>> frags(3, std::vector<uint8_t>(3 * 8, 0));
  void* ptrs[3] = {frags[0].data(), frags[1].data(), frags[2].data()};
  {
    TVLBitmap b;
    b.EncapsulateFragmentedMemory(3, 3, ptrs, 8, 7, vl8g, true);
    ASSERT_EQ(b.Height(), 7);
    EXPECT_TRUE(b.IsEncapsulated());
    EXPECT_TRUE(b.IsFragmented());
    // Row 4 is in fragment 4 / 3 = 1 at row 1 within it, so 8 bytes in. Row 6 opens fragment 2.
    EXPECT_EQ(b.GetScanline(4), frags[1].data() + 8);
    EXPECT_EQ(b.GetScanline(6), frags[2].data());
    b.SetPixel8(5, 6, 99);
    // Too few fragments for the rows, or a missing one: an empty image.
    TVLBitmap short_;
    // Two fragments of three rows hold 6 rows, one short of the 7 asked for.
    short_.EncapsulateFragmentedMemory(2, 3, ptrs, 8, 7, vl8g, true);
    EXPECT_TRUE(short_.IsEmpty());
    void* holes[3] = {ptrs[0], nullptr, ptrs[2]};
    short_.EncapsulateFragmentedMemory(3, 3, holes, 8, 7, vl8g, true);
    EXPECT_TRUE(short_.IsEmpty());
    b.FreeImage();
  }
  EXPECT_EQ(frags[2][5], 99) << "fragments outlive the bitmap and are never freed by it";
}

// Blocks around the run-time heap / kernel threshold and the huge-page
// trimming: every byte up to the requested size must be usable and keep its
// value, and nothing may be released twice or left behind (ASan, many rounds).
TEST(BitmapMemoryBlock, EveryRequestedByteIsUsableAcrossTheSizeBoundaries) {
  constexpr size_t MiB = size_t(1) << 20;
  // The sizes sit on and beside 1 MiB and 4 MiB, and some are no multiple of a page, where an
  // off-by-one in rounding would cut the end off.
  const size_t sizes[] = {1, 0xFFFFF, 0x100000, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1, 4 * MiB + 4095,
                          6 * MiB + 12345, 25245000};
  const TVLMemoryAllocator allocators[] = {vlmaAuto, vlmaSystem, vlmaVCL};
  for (TVLMemoryAllocator a : allocators)
    for (size_t size : sizes)
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("allocator " + std::to_string(static_cast<int>(a)) + ", size " + std::to_string(size));
        // Each round's block is released at the end of the loop body, so later rounds may receive
        // memory that was just given back.
        auto block = vlbitmap_detail::TVLMemoryBlock::Allocate(size, a);
        ASSERT_FALSE(block.Empty());
        ASSERT_GE(block.Size(), size);
        // Only the requested bytes are filled; Size() may report more.
        std::memset(block.Data(), 0x5A, size);
        block.Data()[size - 1] = 0xA5;
        // With a size of 1 the first byte is also the last, so it holds the end marker.
        EXPECT_EQ(block.Data()[0], size == 1 ? 0xA5 : 0x5A);
        // For a size of 1 or 2, size / 2 is the index of the last byte, which holds the marker
        // instead of the fill.
        if (size > 2) {
          EXPECT_EQ(block.Data()[size / 2], 0x5A);
        }
        EXPECT_EQ(block.Data()[size - 1], 0xA5);
      }
}

// Fresh page images in every size class hold what is written to their first
// and last rows.
TEST(BitmapMemoryBlock, FreshLargeImagesKeepTheirCornerPixels) {
  // The pages range from about 1 MB at 1 bit to about 25 MB in colour.
  const std::tuple<int, int, TVLPixelFormat> pages[] = {
      {2550, 3300, vl24RGB}, {2550, 3300, vl8g}, {2550, 3300, vl1g}, {1023, 2049, vl32RGB}};
  for (const auto& [w, h, f] : pages) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " format " + std::to_string(static_cast<int>(f)));
    for (int round = 0; round < 2; ++round) {
      TVLBitmap b(w, h, f);
      ASSERT_FALSE(b.IsEmpty());
      std::memset(b.GetScanline(0), 0x11, static_cast<size_t>(b.RowLen()));
      // In bottom-up memory the last row opens the block and the top row closes it, so the two
      // fills touch both ends.
      std::memset(b.GetScanline(h - 1), 0x77, static_cast<size_t>(b.RowLen()));
      EXPECT_EQ(b.GetScanline(0)[0], 0x11);
      EXPECT_EQ(b.GetScanline(h - 1)[b.RowLen() - 1], 0x77);
    }
  }
}

// A page's released block goes to the next page of the same size whose
// caller writes every row (the reader), never to a plain allocation, which
// would see the earlier page's bytes; pages of another size map their own.
TEST(BitmapMemoryBlock, ReleasedBlocksGoOnlyToCallersThatWriteEveryRow) {
  constexpr int W = 1031, H = 557;  // 1.7 MB of colour: a mapped block
  const uint8_t* released = nullptr;
  {
    TVLBitmap page(W, H, vl24RGB);
    ASSERT_FALSE(page.IsEmpty());
    // The whole row length is filled, padding included, so any leftover of this page is
    // recognisable by its value.
    for (int y = 0; y < H; ++y) std::memset(page.GetScanline(y), 0x5A, static_cast<size_t>(page.RowLen()));
    // Kept for comparing addresses only; the memory behind it is released when the scope ends.
    released = page.GetScanline(0);
  }
  // This bitmap stays alive to the end, so had it taken the released block, the reader below could
  // not receive it.
  TVLBitmap plain(W, H, vl24RGB);
  ASSERT_NE(plain.GetScanline(0), released);
  for (int y = 0; y < H; ++y) {
    const uint8_t* row = plain.GetScanline(y);
    ASSERT_EQ(std::count(row, row + plain.RowLen(), 0x5A), 0) << "row " << y;
  }
  TVLBitmap other;
  // The caller is the right kind but the page is twice as high, so the kept block does not match
  // and must stay available.
  ASSERT_TRUE(other.Allocate(W, 2 * H, vl24RGB, kVLNoFillReused));
  EXPECT_NE(other.GetScanline(0), released);
  TVLBitmap reader;
  ASSERT_TRUE(reader.Allocate(W, H, vl24RGB, kVLNoFillReused));
  // The same address proves the reuse. This has to come last, after the two allocations that must
  // leave the block alone.
  EXPECT_EQ(reader.GetScanline(0), released);
}

}  // namespace
