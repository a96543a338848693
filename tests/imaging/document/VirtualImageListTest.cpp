// The frame pixel store: stored sizes and layout, round trips of every pixel
// format, the load limit, region reuse, check-out counting, write-back and
// relocation, failure paths and the lifetime of the temporary file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DocTestSupport.h"
#include "tests/VLTestSupport.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/VirtualImageList.h"
#include "platform/TempFile.h"

namespace {

using doctest::Difference;
using doctest::MakeImage;

using StoreTest = doctest::ScratchTempTest;

TEST(VirtualImageListLayout, ByteSizes) {
  struct Case {
    int w, h;
    TVLPixelFormat f;
    bool alpha;
    uint64_t bytes;
  };
  // Rows are padded to a multiple of 4 bytes: 33 pixels at 1 bit need 5 bytes and take 8. vl8p
  // adds 768 bytes of palette, and alpha adds a flag byte and a padded plane of 8 bits per pixel.
  // The 3x2 vl8p case is therefore 2 * 4 + 768 + 1 + 2 * 4 = 785.
  const Case cases[] = {
      {1000, 1000, vl24RGB, false, 3000000},
      {33, 1, vl1g, false, 8},
      {33, 10, vl1g, false, 80},
      {1000, 1000, vl8p, false, 1000000 + 768},
      {1000, 1000, vl8g, true, 1000000 + 1 + 1000000},
      {1000, 1000, vl24RGB, true, 3000000 + 1 + 1000000},
      {3, 2, vl8p, true, 8 + 768 + 1 + 8},
      {10, 1, vl48RGB, false, 60},
      {1, 1, vl16g, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(int(c.f)));
    EXPECT_EQ(TVLVirtualImageList::ImageByteSize(c.w, c.h, c.f, c.alpha), c.bytes);
  }
  // No size is returned for an empty or negative dimension, for vlNull or for an overflow. The
  // last case needs about 2.8e19 bytes for the colour rows alone, more than 64 bits can hold, and
  // a wrapped result would look like a small valid size.
  for (auto bad : {TVLVirtualImageList::ImageByteSize(0, 10, vl8g, false),
                   TVLVirtualImageList::ImageByteSize(10, -1, vl8g, false),
                   TVLVirtualImageList::ImageByteSize(10, 10, vlNull, false),
                   TVLVirtualImageList::ImageByteSize(INT32_MAX, INT32_MAX, vl48RGB, true)})
    EXPECT_FALSE(bad.has_value());
}

TEST_F(StoreTest, StoredLayoutIsBottomRowFirstThenPaletteThenAlpha) {
  TVLVirtualImageList store("ILIST", true);
  auto src = MakeImage(5, 3, vl8p, true, 11);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*src);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(store.IsImageLoaded(e)) << "adding without a buffer leaves the image unloaded";
  // Five pixels take 8 bytes after padding, so the image has 24 bytes of rows, 768 of palette, 1
  // flag and 24 of alpha: 817 in all.
  EXPECT_EQ(store.GetImageByteSize(e), 3 * 8 + 768 + 1 + 3 * 8);
  const uint8_t* bits = store.GetImageBits(e);
  ASSERT_NE(bits, nullptr);
  // Stored row 0 is bitmap row 2. Code that walks the stored bytes directly has to turn the row
  // number round.
  for (int stored = 0; stored < 3; ++stored)
    EXPECT_EQ(std::memcmp(bits + stored * 8, src->GetScanline(2 - stored), 8), 0) << "stored row " << stored;
  EXPECT_EQ(std::memcmp(store.GetImagePalette(e), src->GetPaletteBuffer(), 768), 0);
  // MakeImage calls SetFull(false) on the alpha channel, so the stored flag is 0.
  EXPECT_EQ(bits[3 * 8 + 768], 0) << "the alpha channel's Full flag";
  const uint8_t* alpha = store.GetAlphaBits(e);
  ASSERT_EQ(alpha, bits + 3 * 8 + 768 + 1);
  // The alpha plane has the same order as the colour rows: its first stored row is the bottom one.
  EXPECT_EQ(std::memcmp(alpha, src->AlphaChannelOpt()->GetScanline(2), 8), 0);
}

// Every pixel format, with and without alpha, from memory- and file-located
// bitmaps, into disk- and memory-backed stores.
struct RoundTrip {
  TVLPixelFormat f;
  bool alpha;
  bool sourceOnDisk;
  bool storeOnDisk;
};

class StoreRoundTrip : public StoreTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(StoreRoundTrip, CopiesOutWhatWasStored) {
  const RoundTrip p = GetParam();
  TVLVirtualImageList store("ILIST", p.storeOnDisk);
  // The two images differ in size and seed, so a wrong offset or a mix-up of the two entries shows
  // in the comparison.
  auto first = MakeImage(37, 23, p.f, p.alpha, 1, p.sourceOnDisk);
  auto second = MakeImage(19, 41, p.f, p.alpha, 2, p.sourceOnDisk);
  TVLVirtualImage* a = store.AddVLBitmapNoMap(*first);
  // Uses the other way of adding, so both AddVLBitmapNoMap and AddVLBitmap must end in the same
  // stored pixels.
  TVLVirtualImage* b = store.AddVLBitmap(*second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(store.GetImageWidth(a), 37);
  EXPECT_EQ(store.GetImageHeight(b), 41);
  EXPECT_EQ(store.GetImagePixelFormat(a), p.f);
  EXPECT_EQ(store.GetImageBitCount(a), VLBitsPerPixel(p.f));

  TVLBitmap out;
  // Difference reports "alpha presence" if this channel is still there after a copy of an image
  // without one.
  if (!p.alpha) out.AlphaChannel();  // a stale channel must go
  ASSERT_TRUE(store.CopyToVLBitmap(a, out));
  EXPECT_EQ(Difference(*first, out), "");
  // out still has the 37x23 size of the first image, so the copy must also reshape a bitmap that
  // has been used before.
  ASSERT_TRUE(store.CopyToVLBitmap(b, out));
  EXPECT_EQ(Difference(*second, out), "");
  TVLBitmap* checkedOut = store.GetBitmap(a);
  ASSERT_NE(checkedOut, nullptr);
  EXPECT_EQ(Difference(*first, *checkedOut), "");
  // Filling the bitmap from the store must not count as an edit, or a caller who tests the flag
  // would write back unchanged pixels.
  EXPECT_FALSE(checkedOut->Modified());
  store.ReleaseBitmap(checkedOut, false);

  // With a one-frame cache, as a save walks the document, the pixels are read
  // straight into the bitmap (in memory or in its own file) and equal what the
  // loaded copy gives; nothing stays loaded.
  TVLVirtualImageList straight("ILIST", p.storeOnDisk);
  straight.SetMaxImagesInMemory(1);
  TVLVirtualImage* sa = straight.AddVLBitmapNoMap(*first);
  TVLVirtualImage* sb = straight.AddVLBitmapNoMap(*second);
  for (bool outOnDisk : {false, true}) {
    SCOPED_TRACE(outOnDisk ? "into a file-backed bitmap" : "into memory");
    TVLBitmap into;
    // A minimum of one byte sends the pixels of this bitmap to its own temporary file, so the copy
    // runs from the store into a file.
    if (outOnDisk) into.SetMinFileSize(1);
    if (!p.alpha) into.AlphaChannel();
    // Read in the opposite order to storing, so the copy cannot rely on the stream already being
    // at the right position. into changes its size between the two copies as well.
    ASSERT_TRUE(straight.CopyToVLBitmap(sb, into));
    EXPECT_EQ(Difference(*second, into), "");
    ASSERT_TRUE(straight.CopyToVLBitmap(sa, into));
    EXPECT_EQ(Difference(*first, into), "");
    // The direct read leaves no buffer behind. This tells it apart from the ordinary path, where a
    // copied image stays loaded.
    EXPECT_FALSE(straight.IsImageLoaded(sa) || straight.IsImageLoaded(sb));
  }
}

std::vector<RoundTrip> RoundTripCases() {
  std::vector<RoundTrip> v;
  // Each format value from 1 up runs with and without alpha, from memory into a disk-backed store.
  // The three cases added below vary the place of source and store for a few formats, which avoids
  // multiplying the whole table.
  for (int f = 1; f < kVLPixelFormatCount; ++f)
    for (bool alpha : {false, true}) v.push_back({static_cast<TVLPixelFormat>(f), alpha, false, true});
  v.push_back({vl24RGB, true, true, true});
  v.push_back({vl8p, false, true, false});
  v.push_back({vl1g, true, false, false});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Formats, StoreRoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTrip>& i) {
                           // GoogleTest needs a unique name for each case, made of letters, digits
                           // and underscores. The suffixes keep the added cases apart from the
                           // loop's, which can have the same format and alpha.
                           return "f" + std::to_string(int(i.param.f)) + (i.param.alpha ? "_alpha" : "") +
                                  (i.param.sourceOnDisk ? "_fromfile" : "") + (i.param.storeOnDisk ? "" : "_memstore");
                         });

TEST_F(StoreTest, LoadLimitUnloadsTheLeastRecentlyUsed) {
  TVLVirtualImageList store("ILIST", true);
  store.SetMaxImagesInMemory(100);
  std::vector<TVLVirtualImage*> images;
  auto tiny = MakeImage(2, 2, vl8g, false, 3);
  for (int i = 0; i < 102; ++i) images.push_back(store.AddVLBitmapNoMap(*tiny));
  EXPECT_EQ(store.ImagesInMemory(), 0);
  TVLBitmap out;
  // Before the 101st load, 100 images are in memory. That is not above the limit, so nothing is
  // unloaded and the count reaches 101.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(store.CopyToVLBitmap(images[i], out));
  EXPECT_EQ(store.ImagesInMemory(), 101) << "the limit is only enforced before a new load";
  ASSERT_TRUE(store.CopyToVLBitmap(images[0], out));  // image 0 becomes the most recent
  // Now 101 images exceed the limit of 100, so one goes before the load and the count returns to
  // 101. Image 0 was just used, which makes image 1 the oldest.
  ASSERT_TRUE(store.CopyToVLBitmap(images[101], out));
  EXPECT_EQ(store.ImagesInMemory(), 101);
  EXPECT_TRUE(store.IsImageLoaded(images[0]));
  EXPECT_FALSE(store.IsImageLoaded(images[1])) << "the 102nd load unloads the least recently used";
  EXPECT_TRUE(store.IsImageLoaded(images[2]));
  EXPECT_TRUE(store.IsImageLoaded(images[101]));
}

TEST_F(StoreTest, ByteBoundUnloadsBeforeTheCountLimitIsReached) {
  TVLVirtualImageList store("ILIST", true);
  EXPECT_EQ(store.MaxBytesInMemory(), VLGlobalSettings().FrameCacheBytes);
  // 512 shifted by 20 bits is 512 MiB, or 536870912 bytes. The store takes its bound from this
  // setting when it is created.
  EXPECT_EQ(VLGlobalSettings().FrameCacheBytes, uint64_t{512} << 20);
  store.SetMaxImagesInMemory(100);
  auto page = MakeImage(100, 100, vl24RGB, false, 5);  // 30,000 bytes each
  // Three pages of 30000 bytes fill the bound exactly, so the fourth load has to unload the first
  // page although the count limit of 100 is far away.
  store.SetMaxBytesInMemory(3 * 30000);
  std::vector<TVLVirtualImage*> images;
  for (int i = 0; i < 6; ++i) images.push_back(store.AddVLBitmapNoMap(*page));
  TVLBitmap out;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(store.CopyToVLBitmap(images[i], out));
    EXPECT_EQ(Difference(*page, out), "") << "image " << i;
    // Checked after each load, not just at the end, so a bound that is exceeded for a while is
    // caught too.
    EXPECT_LE(store.LoadedBytes(), 3u * 30000);
  }
  EXPECT_EQ(store.ImagesInMemory(), 3);
  EXPECT_FALSE(store.IsImageLoaded(images[2]));
  EXPECT_TRUE(store.IsImageLoaded(images[3]) && store.IsImageLoaded(images[5]));
  // An image above the bound still loads, alone.
  store.SetMaxBytesInMemory(1000);
  // The page takes 30000 bytes against a bound of 1000. All other buffers are unloaded, and then
  // it is loaded anyway, since refusing would make the image unreadable.
  ASSERT_TRUE(store.CopyToVLBitmap(images[0], out));
  EXPECT_EQ(Difference(*page, out), "");
  EXPECT_EQ(store.ImagesInMemory(), 1);
  // Edits held only in a loaded buffer survive the eviction the bound forces.
  TVLBitmap* bmp = store.GetBitmap(images[1]);
  ASSERT_NE(bmp, nullptr);
  // Flipping all the bits changes the byte whatever value the random fill gave it.
  bmp->GetScanline(0)[0] ^= 0xFF;
  const uint8_t edited = bmp->GetScanline(0)[0];
  store.ReleaseBitmap(bmp, true);
  // Loading another image under the small bound pushes out image 1. Its buffer must be written to
  // the stream first, or the copy below would read the old byte.
  ASSERT_TRUE(store.CopyToVLBitmap(images[2], out));
  ASSERT_TRUE(store.CopyToVLBitmap(images[1], out));
  EXPECT_EQ(out.GetScanline(0)[0], edited);
}

TEST_F(StoreTest, DeletedRegionIsReusedUntilTheStreamGrows) {
  TVLVirtualImageList store("ILIST", true);
  auto img = MakeImage(100, 100, vl24RGB, false, 4);  // 30000 bytes
  TVLVirtualImage* a = store.AddVLBitmapNoMap(*img);
  TVLVirtualImage* b = store.AddVLBitmapNoMap(*img);
  TVLVirtualImage* c = store.AddVLBitmapNoMap(*img);
  // Read before the deletion, because the entry has no position afterwards.
  const int64_t posB = store.GetImageFilePos(b);
  store.Delete(b);
  EXPECT_EQ(store.GetImageFilePos(b), -1) << "a deleted entry is no longer known";
  // Same size but another seed: it fits the freed region exactly, and left-over pixels of the
  // deleted image would be noticed.
  auto other = MakeImage(100, 100, vl24RGB, false, 5);
  TVLVirtualImage* d = store.AddVLBitmapNoMap(*other);
  EXPECT_EQ(store.GetImageFilePos(d), posB);
  TVLBitmap out;
  ASSERT_TRUE(store.CopyToVLBitmap(a, out));
  EXPECT_EQ(Difference(*img, out), "");
  ASSERT_TRUE(store.CopyToVLBitmap(d, out));
  EXPECT_EQ(Difference(*other, out), "") << "the reused region holds the new image";

  const int64_t posA = store.GetImageFilePos(a);
  store.Delete(a);
  // The image needs 270000 bytes. The freed 30000 cannot hold it, and behind the 90000 bytes in
  // use it would end at 360000, past the first step.
  auto big = MakeImage(300, 300, vl24RGB, false, 6);  // larger than what is left: the stream grows
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*big);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(store.FreeBlocks().empty());
  TVLVirtualImage* f = store.AddVLBitmapNoMap(*img);
  EXPECT_NE(store.GetImageFilePos(f), posA) << "free regions are forgotten when the stream grows";
  // Images stored before and during the growth must both be readable, so growing may not move or
  // cut off existing data.
  ASSERT_TRUE(store.CopyToVLBitmap(c, out));
  EXPECT_EQ(Difference(*img, out), "");
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(Difference(*big, out), "");
  // The real length of the stream must follow the size kept in the bookkeeping, or a region could
  // lie past its end.
  EXPECT_EQ(store.StreamSize(), store.AllocatedSize());
}

TEST_F(StoreTest, DoubleCheckOutSharesOneBitmapAndOnlyChangedReleasesWriteBack) {
  TVLVirtualImageList store("ILIST", true);
  auto img = MakeImage(16, 8, vl24RGB, false, 7);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  TVLBitmap* first = store.GetBitmap(e);
  TVLBitmap* second = store.GetBitmap(e);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  first->SetPixel24RGB(3, 2, CreateRGB(1, 2, 3));

  TVLBitmap out;
  // While the image is checked out, a copy is taken from the shared bitmap and not from the
  // stream, so it shows the pixel set above.
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(out.GetPixel24RGB(3, 2), CreateRGB(1, 2, 3)) << "copies include unsaved edits";

  store.ReleaseBitmap(first, false);
  EXPECT_TRUE(store.IsCheckedOut(e)) << "still held once";
  // This is the last release, and neither one reported a change. The edit is dropped and the
  // stored pixels count again.
  store.ReleaseBitmap(second, false);
  EXPECT_FALSE(store.IsCheckedOut(e));
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(Difference(*img, out), "") << "releases without changed keep the stored pixels";

  TVLBitmap* again = store.GetBitmap(e);
  store.GetBitmap(e);
  again->SetPixel24RGB(0, 0, CreateRGB(9, 9, 9));
  // One release with changed set is enough. It is remembered until the last release, even though
  // that one passes false.
  store.ReleaseBitmap(again, true);
  // Counts like ReleaseBitmap but finds the check-out through the entry, so the two kinds of
  // release can be mixed.
  store.ReleaseBitmapByImage(e, false);
  EXPECT_FALSE(store.IsCheckedOut(e));
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(out.GetPixel24RGB(0, 0), CreateRGB(9, 9, 9));
}

TEST_F(StoreTest, WriteBackSurvivesUnloadingByTheLoadLimit) {
  TVLVirtualImageList store("ILIST", true);
  store.SetMaxImagesInMemory(2);
  std::vector<std::unique_ptr<TVLBitmap>> sources;
  std::vector<TVLVirtualImage*> images;
  for (int i = 0; i < 6; ++i) {
    sources.push_back(MakeImage(9, 9, vl8g, false, 20 + i));
    images.push_back(store.AddVLBitmapNoMap(*sources.back()));
  }
  TVLBitmap* b = store.GetBitmap(images[0]);
  b->SetPixel8(4, 4, 77);
  // The source gets the same edit, so the final loop can compare image 0 like all the others.
  sources[0]->SetPixel8(4, 4, 77);
  store.ReleaseBitmap(b, true);
  // The edit is held in a loaded buffer after the release, so the following loads have to save it
  // when they push the image out.
  EXPECT_TRUE(store.IsImageLoaded(images[0]));
  TVLBitmap out;
  // Five loads with a limit of 2 are enough to unload image 0, which was used before all of them.
  for (int i = 1; i < 6; ++i) ASSERT_TRUE(store.CopyToVLBitmap(images[i], out));
  EXPECT_FALSE(store.IsImageLoaded(images[0]));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(store.CopyToVLBitmap(images[i], out));
    EXPECT_EQ(Difference(*sources[i], out), "");
  }
}

TEST_F(StoreTest, ReleaseOfAResizedBitmapMovesTheImage) {
  TVLVirtualImageList store("ILIST", true);
  auto img = MakeImage(20, 10, vl24RGB, false, 8);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  // Lies directly behind e. If a larger image were written back in place, it would run into this
  // one, which the last check would show.
  TVLVirtualImage* next = store.AddVLBitmapNoMap(*img);
  const int64_t oldPos = store.GetImageFilePos(e);
  const uint64_t usedBefore = store.UsedSize();

  struct Change {
    const char* name;
    std::function<void(TVLBitmap&)> edit;
  };
  // The edits run one after another on the same image. The first doubles the row from 60 to 120
  // bytes, so 1200 bytes are stored, and alpha adds 1 + 400 to make 1601. The last changes the
  // pixel format and needs a palette.
  const Change changes[] = {
      {"wider", [](TVLBitmap& b) { b.SetWidth(40); }},
      {"alpha added", [](TVLBitmap& b) { b.AlphaChannel()->SetPixel8(0, 0, 5); }},
      {"grey to palette", [](TVLBitmap& b) {
         b.Allocate(40, 10, vl8g);
         b.Fill(3);
         b.Allocate(40, 10, vl8p);
         b.Fill(4);
         b.SetPalette(4, CreateRGB(10, 20, 30));
       }},
  };
  int64_t lastPos = oldPos;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    TVLBitmap* b = store.GetBitmap(e);
    ASSERT_NE(b, nullptr);
    c.edit(*b);
    // Copied while the bitmap is still checked out, as b must not be used after its last release.
    TVLBitmap expected(*b);
    store.ReleaseBitmap(b, true);
    // A smaller image moves as well: the palette step needs at most 1569 bytes against the 1601
    // before it, and still gets a new region.
    EXPECT_NE(store.GetImageFilePos(e), lastPos) << "a new region of the new size";
    lastPos = store.GetImageFilePos(e);
    // Worked out from the edited bitmap, including whether it has an alpha channel, so the test
    // does not assume what Allocate does with alpha.
    EXPECT_EQ(store.GetImageByteSize(e),
              static_cast<int64_t>(*TVLVirtualImageList::ImageByteSize(
                  expected.Width(), expected.Height(), expected.PixelFormat(), expected.AlphaChannelOpt() != nullptr)));
    EXPECT_EQ(store.GetImageWidth(e), expected.Width());
    TVLBitmap out;
    ASSERT_TRUE(store.CopyToVLBitmap(e, out));
    EXPECT_EQ(Difference(expected, out), "");
  }
  // Since old regions are not given back, repeated resizing makes the used part grow until the
  // store is reset.
  EXPECT_GT(store.UsedSize(), usedBefore);
  EXPECT_TRUE(store.FreeBlocks().empty()) << "the old regions are abandoned, not freed";
  TVLBitmap out;
  ASSERT_TRUE(store.CopyToVLBitmap(next, out));
  EXPECT_EQ(Difference(*img, out), "") << "the neighbour is untouched";
}

TEST_F(StoreTest, CopyFromVLBitmapReplacesTheImage) {
  TVLVirtualImageList store("ILIST", false);
  auto img = MakeImage(8, 8, vl8g, false, 9);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  // The first replacement has the same size and format as the stored image. The second differs in
  // size and format and brings an alpha channel, so the entry's description has to change too.
  for (auto* replacement : {MakeImage(8, 8, vl8g, false, 10).release(), MakeImage(3, 30, vl32RGB, true, 11).release()}) {
    std::unique_ptr<TVLBitmap> r(replacement);
    ASSERT_TRUE(store.CopyFromVLBitmap(e, *r));
    TVLBitmap out;
    ASSERT_TRUE(store.CopyToVLBitmap(e, out));
    EXPECT_EQ(Difference(*r, out), "");
  }
}

TEST_F(StoreTest, UnknownBitmapsAndEntriesAreIgnored) {
  TVLVirtualImageList store("ILIST", true);
  auto img = MakeImage(4, 4, vl8g, false, 12);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  TVLBitmap* b = store.GetBitmap(e);
  TVLBitmap foreign(4, 4, vl8g, 0);
  store.ReleaseBitmap(&foreign, true);
  store.ReleaseBitmap(nullptr, true);
  // This address belongs to no entry. The store has to look a pointer up in its own list before
  // reading through it, because what it points to may be something else entirely.
  auto* bogus = reinterpret_cast<TVLVirtualImage*>(&foreign);
  store.ReleaseBitmapByImage(bogus, true);
  store.Delete(bogus);
  // Each call answers with its own empty value for an unknown entry: null, false, 0 or -1. None of
  // them throws.
  EXPECT_EQ(store.GetBitmap(bogus), nullptr);
  EXPECT_FALSE(store.CopyToVLBitmap(bogus, foreign));
  EXPECT_EQ(store.GetImageWidth(bogus), 0);
  EXPECT_EQ(store.FindImageIndex(bogus), -1);
  EXPECT_EQ(store.GetImageFromIndex(-1), nullptr);
  // The calls above must not have released or deleted the real entry, which is still checked out
  // here.
  EXPECT_TRUE(store.IsCheckedOut(e));
  EXPECT_EQ(store.ImageCount(), 1);
  store.ReleaseBitmap(b, false);
  TVLBitmap out;
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(Difference(*img, out), "");
}

TEST_F(StoreTest, WithoutMemoryForABufferNothingIsLoadedAndNothingLost) {
  TVLVirtualImageList store("ILIST", true);
  // 50 pixels need 150 bytes and are padded to 152, and 50 rows make 7600.
  auto img = MakeImage(50, 50, vl24RGB, false, 13);  // 7600 bytes stored
  auto other = MakeImage(50, 50, vl24RGB, false, 14);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  TVLVirtualImage* f = store.AddVLBitmapNoMap(*other);

  // Far below the 7600 bytes of one image, so no buffer can be had.
  store.SetBufferLimitForTesting(100);
  EXPECT_EQ(store.GetBitmap(e), nullptr);
  TVLBitmap untouched(2, 2, vl8g, 42);
  EXPECT_FALSE(store.CopyToVLBitmap(e, untouched));
  EXPECT_EQ(untouched.Width(), 2) << "a failed copy leaves the caller's bitmap alone";
  EXPECT_EQ(untouched.GetPixel8(1, 1), 42);
  EXPECT_EQ(store.ImagesInMemory(), 0);

  // Room for one buffer: loading the second unloads the first and retries.
  store.SetBufferLimitForTesting(8000);
  TVLBitmap out;
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  ASSERT_TRUE(store.CopyToVLBitmap(f, out));
  EXPECT_FALSE(store.IsImageLoaded(e));
  EXPECT_EQ(Difference(*other, out), "");

  // An edit released while no buffer can be had goes straight to the stream.
  TVLBitmap* b = store.GetBitmap(e);
  ASSERT_NE(b, nullptr);
  b->SetPixel24RGB(10, 10, CreateRGB(200, 100, 50));
  TVLBitmap expected(*b);
  // Lowered while the bitmap is checked out, so the write-back in the release below has to work
  // without a buffer.
  store.SetBufferLimitForTesting(100);
  store.ReleaseBitmap(b, true);
  // Zero lifts the limit again, so the checks below read back what really reached the stream.
  store.SetBufferLimitForTesting(0);
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(Difference(expected, out), "");
  // The direct write must stay inside the region of e, so the other image is compared as well.
  ASSERT_TRUE(store.CopyToVLBitmap(f, out));
  EXPECT_EQ(Difference(*other, out), "");
}

TEST_F(StoreTest, DeletingTheLastImageResetsTheStream) {
  TVLVirtualImageList store("ILIST", true);
  // A row takes 1200 bytes and the image 480000, so the first one alone is larger than the initial
  // step.
  auto img = MakeImage(400, 400, vl24RGB, false, 15);
  TVLVirtualImage* a = store.AddVLBitmapNoMap(*img);
  TVLVirtualImage* b = store.AddVLBitmapNoMap(*img);
  EXPECT_GT(store.AllocatedSize(), TVLImageRegions::kInitialAllocationBlock);
  store.Delete(a);
  store.Delete(b);
  EXPECT_EQ(store.ImageCount(), 0);
  EXPECT_EQ(store.UsedSize(), 0u);
  // The large images may have widened the step, so the reset size is compared with the present
  // step and not with the initial one.
  EXPECT_EQ(store.AllocatedSize(), store.AllocationBlock());
  EXPECT_EQ(store.StreamSize(), store.AllocatedSize());
  EXPECT_TRUE(store.FreeBlocks().empty());
  TVLVirtualImage* c = store.AddVLBitmapNoMap(*img);
  // Position 0 shows that the used part really starts afresh; without the reset the image would
  // lie elsewhere in the old stream.
  EXPECT_EQ(store.GetImageFilePos(c), 0);
}

TEST_F(StoreTest, PrepareSpaceForGrowsTheStreamAtOnce) {
  TVLVirtualImageList store("ILIST", true);
  const uint64_t before = store.AllocatedSize();
  store.PrepareSpaceFor(2550, 3300, 24, 4);
  // A row of 2550 pixels at 24 bits is 7650 bytes, padded to 7652. Four pages of 3300 rows add
  // 101006400 bytes in one go, so adding them later need not extend the stream page by page.
  EXPECT_EQ(store.AllocatedSize(), before + 4ull * 3300 * 7652);
  EXPECT_EQ(store.StreamSize(), store.AllocatedSize());
  // The product does not fit in 64 bits. A wrapped value might look like a modest request, so the
  // call must leave the size as it is.
  store.PrepareSpaceFor(INT32_MAX, INT32_MAX, 48, INT32_MAX);  // overflows: ignored
  EXPECT_EQ(store.StreamSize(), before + 4ull * 3300 * 7652);
}

TEST_F(StoreTest, IdentifiersFindTheirImage) {
  TVLVirtualImageList store("ILIST", true);
  auto img = MakeImage(2, 2, vl8g, false, 16);
  TVLVirtualImage* a = store.AddVLBitmapNoMap(*img);
  TVLVirtualImage* b = store.AddVLBitmapNoMap(*img);
  store.SetImageIdentifier(a, "page-1");
  store.SetImageIdentifier(b, "page-2");
  // The second image is looked up first, so a search that simply returns the first entry would
  // fail.
  EXPECT_EQ(store.GetImageByIdentifier("page-2"), b);
  EXPECT_EQ(store.GetImageByIdentifier("page-1"), a);
  EXPECT_EQ(store.GetImageByIdentifier("page-3"), nullptr);
  EXPECT_EQ(store.GetImageByIdentifier(""), nullptr) << "no identifier matches nothing";
  EXPECT_EQ(store.FindImageIndex(b), 1);
  EXPECT_EQ(store.GetImageFromIndex(0), a);
}

TEST_F(StoreTest, TemporaryFileLivesExactlyAsLongAsTheStore) {
  {
    TVLVirtualImageList store("ILIST", true);
    EXPECT_EQ(store.BackingStatus(), vlbsDisk);
    auto img = MakeImage(30, 30, vl24RGB, false, 17);
    ASSERT_NE(store.AddVLBitmapNoMap(*img), nullptr);
    // The link of an open descriptor under /proc still contains the path after the file has been
    // unlinked, so the file can be counted here.
    EXPECT_EQ(doctest::OpenFilesMatching(StoreFilePrefix()), 1);
    // As the name is already gone, the system frees the space when the descriptor is closed, even
    // if the process ends abruptly.
    EXPECT_TRUE(std::filesystem::is_empty(fDir.Path())) << "the name is unlinked at once";
  }
  EXPECT_EQ(doctest::OpenFilesMatching(StoreFilePrefix()), 0);
}

TEST(PageStoreDirectory, LeavesATemporaryFolderHeldInMemoryForTheUsersCache) {
  vltest::ScratchDir cache, other;
  // An unset variable gives nullopt and is kept apart from an empty one, so the end of the test
  // can restore either state exactly.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto oldTmp = env("TMPDIR"), oldCache = env("XDG_CACHE_HOME");
  const std::string oldPath = VLGlobalSettings().TempPath;
  TVLGlobalSettings& s = VLGlobalSettings();
  // /dev/shm is a RAM file system on Linux: it stands in for a /tmp held in memory.
  char shmTemplate[] = "/dev/shm/vlstore-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so shmTemplate holds the real name
  // afterwards. If it fails, the cases that need a folder in memory are left out.
  const bool shmInMemory = ::mkdtemp(shmTemplate) != nullptr;
  const std::string shm = shmInMemory ? shmTemplate : "";
  struct Case {
    const char* name;
    std::string tempPath, tmpdir, xdg, systemTemp, expect;
  };
  const std::string disk = other.Path().string(), mine = cache.Path().string() + "/velloro";
  // The cases follow the order of choice: the TempPath setting, then TMPDIR, then the system's
  // folder. That folder is passed over for the user's cache only if it is held in memory.
  std::vector<Case> cases = {
      {"setting first", "/set", "/env", cache.Path().string(), "/dev/shm", "/set"},
      {"TMPDIR next", "", "/env", cache.Path().string(), "/dev/shm", "/env"},
      {"disk-backed temp stays", "", "", cache.Path().string(), disk, disk},
  };
  if (shmInMemory) {
    cases.push_back({"tmpfs gives way to the cache", "", "", cache.Path().string(), shm, mine});
    // With the cache in memory too there is nothing to gain by leaving the system's folder, so
    // that one is used.
    cases.push_back({"cache in memory too", "", "", shm, shm, shm});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.TempPath = c.tempPath;
    // An empty entry means the variable is absent, so it is removed and not set to an empty text.
    if (c.tmpdir.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", c.xdg.c_str(), 1);
    EXPECT_EQ(s.PageStoreDirectoryFor(c.systemTemp), c.expect);
  }
  if (shmInMemory) {
    struct stat st {};
    // The folder did not exist before. Asking for the directory in the tmpfs case created it.
    ASSERT_EQ(::stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the store's folder is private";
  }
  // The setting and the environment belong to the whole process, so they are put back for the
  // tests that run after this one.
  s.TempPath = oldPath;
  if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1); else ::unsetenv("TMPDIR");
  if (oldCache) ::setenv("XDG_CACHE_HOME", oldCache->c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
  if (shmInMemory) std::filesystem::remove_all(shm);
}

TEST_F(StoreTest, FallsBackToMemoryWhenNoTemporaryFileCanBeMade) {
  VLTempFileFailForTesting(true);
  TVLVirtualImageList store("ILIST", true);
  EXPECT_EQ(store.BackingStatus(), vlbsMemoryFallback);
  // The pixels take 270000 bytes, the flag 1 and the alpha plane 90000. That is more than the
  // first step, so the memory backing has to grow as well.
  auto img = MakeImage(300, 300, vl24RGB, true, 18);
  TVLVirtualImage* e = store.AddVLBitmapNoMap(*img);
  ASSERT_NE(e, nullptr);
  TVLBitmap out;
  ASSERT_TRUE(store.CopyToVLBitmap(e, out));
  EXPECT_EQ(Difference(*img, out), "");
  TVLVirtualImageList memory("ILIST", false);
  // Memory that was asked for is reported differently from memory used because the file failed,
  // even while the failure is still switched on.
  EXPECT_EQ(memory.BackingStatus(), vlbsMemory);
}

TEST_F(StoreTest, ConcurrentCallersEachSeeTheirOwnImages) {
  TVLVirtualImageList store("ILIST", true);
  // Four threads share a limit of three loaded images, so they keep unloading each other's buffers
  // while they work.
  store.SetMaxImagesInMemory(3);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized, so no lock is needed. The
  // values are read after the threads have been joined.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, &failures, t] {
      for (int i = 0; i < 25; ++i) {
        // Width and seed depend on the thread, so an image delivered to the wrong caller fails the
        // comparison.
        auto img = MakeImage(7 + t, 5 + i % 3, vl24RGB, false, static_cast<uint32_t>(t * 100 + i));
        TVLVirtualImage* e = i % 2 ? store.AddVLBitmap(*img) : store.AddVLBitmapNoMap(*img);
        TVLBitmap out;
        if (e == nullptr || !store.CopyToVLBitmap(e, out) || !Difference(*img, out).empty()) ++failures[t];
        TVLBitmap* b = store.GetBitmap(e);
        if (b == nullptr) ++failures[t];
        // Released as changed although nothing was edited, so write-backs run in parallel with the
        // loads and additions of the other threads.
        store.ReleaseBitmap(b, true);
        // Holds for i = 0, 3, ... 24, which is 9 of 25 rounds. Each thread leaves 16 images, and
        // the four together 64.
        if (i % 3 == 0) store.Delete(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(store.ImageCount(), 4 * 16);
}

}  // namespace
