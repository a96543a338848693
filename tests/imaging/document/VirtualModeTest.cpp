// Virtual mode of the container (frames supplied on request), its refusals,
// and resampling frames in the store.
#include <gtest/gtest.h>

#include "imaging/Exception.h"
#include "imaging/MultiBitmap.h"
#include "imaging/Stream.h"
#include "tests/imaging/document/DocTestSupport.h"
#include "tiff/TIFFReader.h"
#include "io/MultiBitmapIO.h"

namespace {

class VirtualMode : public doctest::ScratchTempTest {
 protected:
  // Frame i is (10 + i) x 4 grey of value i, at 100 + i dpi; frame 1 is unavailable.
  void MakeVirtual(TVLMultiBitmap& mb, int count) {
    mb.SetIsVirtual(true);
    // For frame 1 the handler returns without allocating, and the container treats the frame as
    // unavailable: GetTVLBitmap gives null and CopyToVLBitmap throws. The other frames carry their
    // index in their size and resolution, so a mixed-up index shows at once: frame 2 is 10 + 2 =
    // 12 wide at 102 dpi.
    mb.SetOnGetVirtual([this](void*, int i, TVLBitmap& b, TIOParams& p) {
      ++fFetches;
      if (i == 1) return;
      b.Allocate(10 + i, 4, vl8g, i);
      p.UpdateDpi(100 + i, 100 + i);
    });
    mb.SetVirtualCount(count);
  }
  int fFetches = 0;
};

TEST_F(VirtualMode, FramesComeFromTheEventAndAreNeverStored) {
  TVLMultiBitmap mb;
  MakeVirtual(mb, 3);
  ASSERT_EQ(mb.Count(), 3);
  EXPECT_EQ(mb.VirtualCount(), 3);
  TVLBitmap* b = mb.GetTVLBitmap(2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Width(), 12);
  EXPECT_EQ(b->Params().DpiX(), 102);
  mb.ReleaseBitmap(2, true);
  EXPECT_EQ(mb.GetTVLBitmap(1), nullptr);
  TVLBitmap copy;
  EXPECT_TRUE(mb.CopyToVLBitmap(0, copy));
  EXPECT_EQ(copy.Width(), 10);
  // The exception is caught by hand because EXPECT_THROW checks only the type, and the message
  // matters here too.
  try {
    mb.CopyToVLBitmap(1, copy);
    ADD_FAILURE() << "no exception";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is unavailable");
  }
  TVLBitmap other(5, 5, vl8g, 0);
  mb.SetImage(0, &other);  // nothing: pixels are not stored
  EXPECT_EQ(mb.GetTVLBitmap(0)->Width(), 10);
  EXPECT_EQ(mb.ImageList().ImageCount(), 0);
  mb.DeleteImage(0);
  EXPECT_EQ(mb.Count(), 2);
  // Clearing drops the count to 0 but leaves the mode switched on.
  mb.Clear();
  EXPECT_EQ(mb.Count(), 0);
  EXPECT_TRUE(mb.IsVirtual());
  // A copy materialises what the event supplies.
  MakeVirtual(mb, 3);
  // The copy is an ordinary stored container. Frame 1 keeps its place without pixels, so the count
  // stays 3 and frame 2 is still found at index 2.
  TVLMultiBitmap stored(mb);
  EXPECT_FALSE(stored.IsVirtual());
  ASSERT_EQ(stored.Count(), 3);
  EXPECT_TRUE(stored.HasPixels(0));
  EXPECT_FALSE(stored.HasPixels(1));
  EXPECT_EQ(stored.ImageWidth(2), 12);
  EXPECT_EQ(stored.Params(2)->DpiX(), 102);
  EXPECT_EQ(stored.Params(0)->DpiX(), 100);
}

TEST_F(VirtualMode, OperationsThatNeedStoredFramesAreRefused) {
  TVLMultiBitmap mb;
  MakeVirtual(mb, 2);
  TVLMemoryStream empty;
  struct Case {
    const char* name;
    std::function<void()> op;
    const char* message;
  } cases[] = {
      {"LoadFromFile", [&] { TVLMultiBitmapIO(mb).LoadFromFile("x.tif"); }, "Unsupported operation for virtual multi-bitmap"},
      {"LoadFromStream", [&] { TVLMultiBitmapIO(mb).LoadFromStream(empty); }, "Unsupported operation for virtual multi-bitmap"},
      {"InsertImage file", [&] { TVLMultiBitmapIO(mb).InsertImage(0, std::string("x.tif")); }, "Unsupported operation for virtual multi-bitmap"},
      {"Flip", [&] { mb.Flip(0, vlfdVertical); }, "Unsupported operation for virtual multi-bitmap"},
      {"Resample", [&] { mb.Resample(0, 5, 5); }, "Unsupported operation for virtual multi-bitmap"},
      {"MoveImage", [&] { mb.MoveImage(0, 1); }, "Not available for virtual multi-bitmaps"},
  };
  // All the operations run on the same container, so the count of 2 after each one shows that a
  // refusal left the frames in place for the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.op();
      ADD_FAILURE() << "no exception";
    } catch (const EVLException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(mb.Count(), 2);
  }
}

TEST_F(VirtualMode, SavingWritesTheSuppliedFrames) {
  TVLMultiBitmap mb;
  MakeVirtual(mb, 3);
  // This handler replaces the one from MakeVirtual and supplies frame 1 as well, so that all three
  // pages can be written.
  mb.SetOnGetVirtual([](void*, int i, TVLBitmap& b, TIOParams&) { b.Allocate(10 + i, 4, vl8g, 7); });
  TVLMemoryStream out;
  ASSERT_TRUE(TVLMultiBitmapIO(mb).SaveToStream(out));
  // The stream is rewound so that the pages are counted from its first byte.
  out.Seek(0, soBeginning);
  EXPECT_EQ(TIFFCountPages(out), 3);
  // Leaving the mode clears the frames.
  mb.SetIsVirtual(false);
  EXPECT_EQ(mb.Count(), 0);
}

TEST_F(VirtualMode, ResamplingFramesInTheStore) {
  TVLMultiBitmap mb(40, 20, 2, vl24RGB);
  std::vector<int> progress;
  mb.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  // A single factor scales both sides: 40 x 20 at 0.5 becomes 20 x 10. The progress list checked
  // below shows that this one-frame call reports nothing.
  mb.Resample(0, 0.5, vlrfTriangle);
  EXPECT_EQ(mb.ImageWidth(0), 20);
  EXPECT_EQ(mb.ImageHeight(0), 10);
  mb.ResampleAll(8, 8, vlrfNone);
  EXPECT_EQ(mb.ImageWidth(0), 8);
  EXPECT_EQ(mb.ImageHeight(1), 8);
  // ResampleAll reports the share finished before each frame: 0 of 2 is 0 and 1 of 2 is 50. No
  // closing 100 is sent.
  EXPECT_EQ(progress, (std::vector<int>{0, 50}));
  // The inserted frame has a place in the list but no pixels, so index 2 and index 9 fail for
  // different reasons.
  mb.InsertImage(2);
  EXPECT_THROW(mb.Resample(2, 4, 4), EVLException);  // no pixels
  EXPECT_THROW(mb.Resample(9, 4, 4), EVLException);  // no frame
  EXPECT_THROW(mb.Resample(0, -1.0), EVLException);
}

}  // namespace
