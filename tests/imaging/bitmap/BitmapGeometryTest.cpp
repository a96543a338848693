// Row geometry, the size rule between memory and file, and allocation failures.
#include <gtest/gtest.h>

#include <climits>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// Checks how a bitmap derives its row length, where it puts its rows, and when it refuses, keeps
// or moves storage. Each GeometryCase drives one run that sets the bit alignment, allocates three
// rows and compares the resulting geometry. The later tests allocate, repeat, free or convert an
// image and read its size, address, location and pixels back. The SizeRule tests change a global
// setting or send images to a file, so they run on the shared storage fixture.
struct GeometryCase {
  int width;
  TVLPixelFormat format;
  int alignment;
  int64_t rowLen;
};

class RowGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(RowGeometry, RowLenFollowsWidthBitsAndAlignment) {
  const GeometryCase& c = GetParam();
  TVLBitmap b;
  // The alignment has to be in place before Allocate, because the row length is worked out there.
  b.SetBitAlignment(c.alignment);
  ASSERT_TRUE(b.Allocate(c.width, 3, c.format));
  EXPECT_EQ(b.RowLen(), c.rowLen);
  EXPECT_EQ(b.BitCount(), VLBitsPerPixel(c.format));
  EXPECT_EQ(b.ChannelCount(), VLChannelCount(c.format));
  EXPECT_FALSE(b.IsEmpty());
  // Rows are RowLen apart in contiguous memory, top row stored last.
  if (b.Location() == vlMemory && !b.IsFragmented()) {
    // The difference is positive because row 0 has the higher address; in a top-down layout it
    // would be negative.
    EXPECT_EQ(b.GetScanline(0) - b.GetScanline(1), c.rowLen);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.GetScanline(2)) % 64, 0u) << "bottom row starts the aligned block";
  }
}

// Row bits are rounded up to the alignment and then divided by 8. Width 33 at 1 bit gives 33 bits,
// rounded to 64, so 8 bytes. Width 2550 at 24 bits gives 61200 bits, rounded to 61216, so 7652
// bytes. With alignment 8, ten 24-bit pixels keep their exact 30 bytes.
INSTANTIATE_TEST_SUITE_P(Formats, RowGeometry,
                         ::testing::Values(GeometryCase{1, vl1g, 32, 4}, GeometryCase{33, vl1g, 32, 8},
                                           GeometryCase{10, vl24RGB, 32, 32}, GeometryCase{10, vl24RGB, 8, 30},
                                           GeometryCase{9, vl1g, 8, 2}, GeometryCase{3, vl8g, 32, 4},
                                           GeometryCase{3, vl16g, 32, 8}, GeometryCase{5, vl48RGB, 32, 32},
                                           GeometryCase{5, vl48RGB, 16, 30}, GeometryCase{7, vl32f, 32, 28},
                                           GeometryCase{7, vlCMYK, 32, 28}, GeometryCase{7, vlCIELab, 32, 24},
                                           GeometryCase{7, vl32RGB, 64, 32}, GeometryCase{2550, vl24RGB, 32, 7652}));

TEST(BitmapAllocate, RefusesEmptyOrImpossibleSizesAndStaysEmpty) {
  // The last two cases fail for different reasons. At 6 bytes per pixel the total is about 2.8e19,
  // beyond a signed 64-bit count; at 1 byte it is about 4.6e18, which still fits the count but not
  // any storage.
  struct Case {
    const char* name;
    int w, h;
    TVLPixelFormat f;
  } cases[] = {
      {"zero width", 0, 5, vl8g},
      {"zero height", 5, 0, vl8g},
      {"negative", -4, 5, vl24RGB},
      {"no format", 5, 5, vlNull},
      {"row bytes x height overflows 64 bits", INT_MAX, INT_MAX, vl48RGB},
      {"larger than any address space or disk", INT_MAX, INT_MAX, vl8g},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVLBitmap b(4, 4, vl8g, 0);  // a previous image must not survive
    EXPECT_FALSE(b.Allocate(c.w, c.h, c.f));
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.RowLen(), 0);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetScanline(0), nullptr);
  }
}

TEST(BitmapAllocate, RowsOutsideTheImageHaveNoAddress) {
  // Valid rows are 0 to 3, so the test probes one step outside each end and then the last valid
  // row.
  TVLBitmap b(4, 4, vl8g, 0);
  EXPECT_EQ(b.GetScanline(-1), nullptr);
  EXPECT_EQ(b.GetScanline(4), nullptr);
  EXPECT_NE(b.GetScanline(3), nullptr);
}

TEST(BitmapAllocate, KeepsStorageOnlyWhenNothingChanges) {
  TVLBitmap b;
  ASSERT_TRUE(b.Allocate(8, 8, vl8g, 7));
  // The first allocation after creation always reallocates; now a repeat keeps the bytes.
  ASSERT_TRUE(b.Allocate(8, 8, vl8g));
  // The second Allocate passed no fill value, so the 7 can only come from the kept storage.
  EXPECT_EQ(b.GetPixel8(3, 3), 7);
  uint8_t* before = b.GetScanline(0);
  ASSERT_TRUE(b.Allocate(8, 8, vl8g));
  EXPECT_EQ(b.GetScanline(0), before);
  ASSERT_TRUE(b.Allocate(8, 8, vl8g, 9));  // a fill always applies
  EXPECT_EQ(b.GetPixel8(3, 3), 9);
}

TEST(BitmapAllocate, FreeImageKeepsTheFormatValue) {
  TVLBitmap b(5, 5, vl16g, 0);
  // Freeing zeroes the bit and channel counts but leaves the format, so the format alone does not
  // tell whether an image exists.
  b.FreeImage();
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.BitCount(), 0);
  EXPECT_EQ(b.ChannelCount(), 0);
  EXPECT_EQ(b.PixelFormat(), vl16g);
  b.Allocate(2, 2, vl8g, 0);
  b.Clear();
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
}

TEST(BitmapAllocate, BitAlignmentMustBeAMultipleOfEight) {
  TVLBitmap b;
  EXPECT_THROW(b.SetBitAlignment(12), EVLException);
  // Zero divides evenly by 8 yet is refused as well, and neither refused call disturbs the value
  // of 32.
  EXPECT_THROW(b.SetBitAlignment(0), EVLException);
  EXPECT_EQ(b.BitAlignment(), 32);
}

TEST(BitmapAllocate, ChangingBitAlignmentKeepsThePixels) {
  // Rows are 32 bytes here and 30 after the change, so every row has to be repacked. Each pixel
  // encodes its own x and y, which makes a row copied with the wrong stride visible.
  TVLBitmap b(10, 4, vl24RGB, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) b.SetPixel24RGB(x, y, CreateRGB(uint8_t(x), uint8_t(y), uint8_t(x * y)));
  b.SetBitAlignment(8);
  EXPECT_EQ(b.RowLen(), 30);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(b.GetPixel24RGB(x, y), CreateRGB(uint8_t(x), uint8_t(y), uint8_t(x * y)));
}

using SizeRule = bmtest::StorageFixture;

TEST_F(SizeRule, ImageOfExactlyMinFileSizeStaysInMemoryOneByteMoreGoesToFile) {
  // 100 x 10 vl8g: RowLen 100, 1000 bytes.
  struct Case {
    // The limit is inclusive: 1000 bytes against 1000 stays in memory, against 999 goes to a file.
    // The 64-bit cast is needed because shifting a plain int by 40 is undefined.
    int64_t minFileSize;
    TVLLocation expected;
  } cases[] = {{1000, vlMemory}, {999, vlFile}, {0, vlFile}, {int64_t(1) << 40, vlMemory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minFileSize);
    TVLBitmap b;
    b.SetMinFileSize(c.minFileSize);
    ASSERT_TRUE(b.Allocate(100, 10, vl8g, 0));
    EXPECT_EQ(b.Location(), c.expected);
  }
}

TEST_F(SizeRule, DefaultMinFileSizeComesFromTheSetting) {
  VLGlobalSettings().DefMinFileSize = 4096;
  TVLBitmap b;
  EXPECT_EQ(b.MinFileSize(), 4096);
  // A negative setting asks for a value derived from the machine, so only its sign can be checked.
  VLGlobalSettings().DefMinFileSize = -1;
  TVLBitmap c;
  EXPECT_GT(c.MinFileSize(), 0) << "physical memory / 1.1, or 32 MiB when unknown";
}

TEST_F(SizeRule, RequestedLocationYieldsToTheSizeRule) {
  TVLBitmap small;
  // Both images take 120 bytes, ten rows of 10 bytes padded to 12. That is below this limit of 1
  // MiB and above the limit of 50 used for the second image, so each request contradicts the size
  // rule.
  small.SetMinFileSize(1 << 20);
  ASSERT_TRUE(small.Allocate(10, 10, vl8g, 1));
  small.SetLocation(vlFile);
  EXPECT_EQ(small.Location(), vlMemory);
  TVLBitmap large;
  large.SetMinFileSize(50);
  ASSERT_TRUE(large.Allocate(10, 10, vl8g, 1));
  large.SetLocation(vlMemory);
  EXPECT_EQ(large.Location(), vlFile);
  EXPECT_EQ(large.GetPixel8(9, 9), 1);
}

TEST(BitmapAllocate, PlatformBitmapLocationHoldsTopDownRowsOfTheFormatsItCan) {
  struct Case {
    // The two formats differ only for vl16g, which is accepted but stored as vl8g.
    TVLPixelFormat asked, got;
    bool ok;
  } cases[] = {{vl1g, vl1g, true},       {vl8p, vl8p, true},    {vl8g, vl8g, true},       {vl16g, vl8g, true},
               {vl24RGB, vl24RGB, true}, {vl32RGB, vl32RGB, true}, {vl32f, vl32f, false}, {vlCMYK, vlCMYK, false},
               {vl48RGB, vl48RGB, false}, {vlCIELab, vlCIELab, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.asked));
    TVLBitmap b;
    b.SetLocation(vlTBitmap);
    EXPECT_EQ(b.Allocate(10, 4, c.asked, 0), c.ok);
    EXPECT_EQ(b.IsEmpty(), !c.ok);
    // A refused format leaves an empty image, so there are no rows to look at.
    if (!c.ok) continue;
    EXPECT_EQ(b.Location(), vlTBitmap);
    EXPECT_EQ(b.PixelFormat(), c.got);
    // Row r at r x RowLen from the start: a QImage's layout.
    ASSERT_NE(b.RowsTopDown(), nullptr);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(b.GetScanline(y), b.RowsTopDown() + y * b.RowLen());
  }
  // Moving there keeps the pixels; a format it cannot hold refuses the move
  // and the image stays where it was.
  TVLBitmap c(4, 4, vl8g, 3);
  // One odd pixel off the diagonal shows up a move that flips rows or swaps the coordinates.
  c.SetPixel8(1, 2, 9);
  c.SetLocation(vlTBitmap);
  EXPECT_EQ(c.Location(), vlTBitmap);
  EXPECT_EQ(c.GetPixel8(1, 2), 9);
  EXPECT_EQ(c.GetPixel8(0, 0), 3);
  c.SetPixelFormat(vl16g);  // held as 8-bit grey
  EXPECT_EQ(c.PixelFormat(), vl8g);
  c.SetPixelFormat(vl24RGB);
  EXPECT_EQ(c.GetPixels(1, 2).g, 9);
  // The refused conversion must leave the 24-bit image usable, since the alpha check at the end
  // still works on it.
  EXPECT_THROW(c.SetPixelFormat(vl32f), EVLException);
  EXPECT_EQ(c.PixelFormat(), vl24RGB);
  TVLBitmap f(4, 4, vl32f, 0);
  EXPECT_THROW(f.SetLocation(vlTBitmap), EVLException);
  EXPECT_EQ(f.Location(), vlMemory);
  // The alpha channel of a platform bitmap lives in memory.
  EXPECT_EQ(c.AlphaChannel()->Location(), vlMemory);
}

}  // namespace
