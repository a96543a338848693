// The multi-frame container: insertion positions, records kept aligned with
// frames, change notification and its hand-over to the owner, check-out,
// the update lock, and the lifetime of the store's temporary file.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "DocTestSupport.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "platform/TempFile.h"
#include "tests/VLTestSupport.h"

namespace {

using doctest::Difference;
using doctest::MakeImage;

// Records what the container tells its owner.
class RecordingOwner : public TVLMultiBitmapOwner {
 public:
  struct Op {
    TVLUpdateParamsOp op;
    int index, ex;
    // Member-wise equality lets a test compare the whole history of operations in one expectation.
    bool operator==(const Op&) const = default;
  };
  bool IsOwnerDestroying() const override { return destroying; }
  void MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx, const std::vector<int>&) override {
    // The group list is dropped, so two group moves that differ only in their members would look
    // the same here.
    ops.push_back({Operation, Index, ParamEx});
  }
  void MultiBitmapRefresh(bool FullUpdate) override { refreshes.push_back(FullUpdate); }
  void MultiBitmapObtainFrame(int Index) override {
    // Counted before the supplier is asked, so a request is seen even when the test supplies
    // nothing.
    ++obtained;
    // The supplier may call SetImage on the container that is asking, so the container has to cope
    // with being changed during this call.
    if (supply) supply(Index);
  }

  bool destroying = false;
  std::vector<Op> ops;
  std::vector<bool> refreshes;
  int obtained = 0;
  std::function<void(int)> supply;
};

class ContainerTest : public doctest::ScratchTempTest {
 protected:
  // Counts open descriptors and not directory entries, because the store unlinks the name of its
  // file while it goes on using it.
  int StoreFiles() const { return doctest::OpenFilesMatching(StoreFilePrefix()); }

  // Frames whose pixels and records carry their original position.
  void FillFrames(TVLMultiBitmap& mb, int n) {
    for (int i = 0; i < n; ++i) {
      // The width identifies the frame: frame 3 is 9 pixels wide. The seed differs per frame too,
      // so the pixel comparison in Order does not rest on the width alone.
      auto b = MakeImage(6 + i, 4, vl8g, false, 100 + i);
      mb.AppendImage(b.get());
      // Addresses the frame just appended only if mb was empty at the start; fSources must be
      // empty too, so that its index i matches frame i.
      mb.Params(i)->SetImageIndex(i);
      fSources.push_back(std::move(b));
    }
  }
  // The original position of each frame, read from both its pixels and its record.
  std::vector<int> Order(TVLMultiBitmap& mb) {
    std::vector<int> v;
    for (int i = 0; i < mb.Count(); ++i) {
      TVLBitmap out;
      // Throws for a frame without pixels, so Order is meant for containers in which each frame
      // has an image.
      mb.CopyToVLBitmap(i, out);
      // Reverses the width rule of FillFrames: 9 pixels give original position 3.
      const int fromPixels = out.Width() - 6;
      EXPECT_EQ(Difference(*fSources[fromPixels], out), "") << "frame " << i;
      // Pixels and records are kept in separate lists. An operation applied to just one of them
      // shows up here as two different positions.
      EXPECT_EQ(mb.Params(i)->ImageIndex(), fromPixels) << "record of frame " << i << " travelled apart";
      v.push_back(fromPixels);
    }
    return v;
  }

  // Keeps the source images alive for the comparison in Order, indexed by original position.
  std::vector<std::unique_ptr<TVLBitmap>> fSources;
};

TEST_F(ContainerTest, InsertingAtOrBeyondTheCountAppends) {
  TVLMultiBitmap mb;
  EXPECT_EQ(mb.AppendImage(), 0);
  mb.InsertImage(1);
  // The count is 2 here, so position 7 is clamped and the frame becomes number 2 without leaving a
  // gap.
  mb.InsertImage(7);
  EXPECT_EQ(mb.Count(), 3);
  EXPECT_EQ(mb.AppendImage(), 3);
  // A negative position is an error and is not clamped to 0. The next line shows that nothing was
  // added before the exception.
  EXPECT_THROW(mb.InsertImage(-1), EVLException);
  EXPECT_EQ(mb.Count(), 4);
  EXPECT_EQ(mb.ImageBackground(0), clWindow);
  EXPECT_EQ(mb.ImageWidth(0), 0) << "a frame without pixels";
  EXPECT_EQ(mb.GetTVLBitmap(0), nullptr);
  // Reading a property of a frame that does not exist gives -1 or null; it does not throw as
  // InsertImage does.
  EXPECT_EQ(mb.ImageTag(9), -1);
  EXPECT_EQ(mb.Params(9), nullptr);
  EXPECT_EQ(mb.ImageInfo(0)->ID, -1);
  EXPECT_EQ(mb.ImageInfo(0)->DTime, 100);
}

TEST_F(ContainerTest, AFrameAfterAnLZWFrameIsWrittenWithLZW) {
  TVLMultiBitmap mb;
  mb.AppendImage();
  EXPECT_EQ(mb.Params(0)->TIFF_Compression, ioTIFF_UNCOMPRESSED) << "the first frame gets the defaults";
  mb.Params(0)->TIFF_Compression = ioTIFF_LZW;
  mb.AppendImage();
  // Pushes the appended frame to position 2, so the two checks below cover a frame made by each of
  // the two ways of adding.
  mb.InsertImage(1);
  EXPECT_EQ(mb.Params(1)->TIFF_Compression, ioTIFF_LZW);
  EXPECT_EQ(mb.Params(2)->TIFF_Compression, ioTIFF_LZW);
  // A record that exists does not follow later edits of the one before it. The call below is what
  // carries the new choice to the other frames.
  mb.Params(0)->TIFF_Compression = ioTIFF_G4FAX;
  mb.DuplicateCompressionInfo(false);
  EXPECT_EQ(mb.Params(2)->TIFF_Compression, ioTIFF_G4FAX);
}

TEST_F(ContainerTest, StructuralChangesKeepPixelsAndRecordsTogether) {
  struct Case {
    const char* name;
    std::function<void(TVLMultiBitmap&)> change;
    std::vector<int> order;
  };
  const Case cases[] = {
      {"delete 2", [](TVLMultiBitmap& m) { m.DeleteImage(2); }, {0, 1, 3, 4}},
      {"delete outside", [](TVLMultiBitmap& m) { m.DeleteImage(5); }, {0, 1, 2, 3, 4}},
      {"move 0 to 3", [](TVLMultiBitmap& m) { m.MoveImage(0, 3); }, {1, 2, 3, 0, 4}},
      {"move 3 to the end", [](TVLMultiBitmap& m) { m.MoveImage(3, 40); }, {0, 1, 2, 4, 3}},
      {"move 4 to 0", [](TVLMultiBitmap& m) { m.MoveImage(4, 0); }, {4, 0, 1, 2, 3}},
      {"swap 1 and 4", [](TVLMultiBitmap& m) { m.SwapImages(1, 4); }, {0, 4, 2, 3, 1}},
      {"insert then delete", [](TVLMultiBitmap& m) {
         // The insert adds an empty record at 1 and shifts the others. If it overwrote record 1
         // instead, the delete would leave the list one short.
         m.InsertImage(1);
         m.DeleteImage(1);
       }, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Index i of fSources must again mean frame i of the container built for this case.
    fSources.clear();
    TVLMultiBitmap mb;
    FillFrames(mb, 5);
    c.change(mb);
    EXPECT_EQ(mb.ParamsList().Count(), mb.Count());
    EXPECT_EQ(Order(mb), c.order);
  }
}

TEST_F(ContainerTest, TheOwnerIsToldEveryStructuralOperation) {
  TVLMultiBitmap mb;
  RecordingOwner owner;
  mb.SetOwner(&owner);
  std::vector<int> changed;
  mb.SetOnChanged([&](void* sender, int idx) {
    EXPECT_EQ(sender, &mb);
    changed.push_back(idx);
  });
  mb.AppendImage();
  mb.AppendImage();
  mb.InsertImage(0);
  mb.MoveImage(0, 2);
  mb.SwapImages(0, 1);
  TVLBitmap b(3, 3, vl8g, 1);
  // Replacing pixels or the background is not a structural change: the listener is told frame
  // index 1, but the owner gets no operation.
  mb.SetImage(1, &b);
  mb.SetImageBackground(1, clWhite);
  mb.DeleteImage(1);
  mb.Clear();
  using O = RecordingOwner::Op;
  // An append reaches the owner as an insert at the position it landed on, 0 and then 1. Nine
  // calls were made, and the seven structural ones appear here.
  EXPECT_EQ(owner.ops, (std::vector<O>{{vlpuInsert, 0, 0},
                                       {vlpuInsert, 1, 0},
                                       {vlpuInsert, 0, 0},
                                       {vlpuMove, 0, 2},
                                       {vlpuSwap, 0, 1},
                                       {vlpuDelete, 1, 0},
                                       {vlpuClear, 0, 0}}));
  // The listener hears of all nine calls: -1 stands for a change of structure, 1 for the two calls
  // that touched just frame 1.
  EXPECT_EQ(changed, (std::vector<int>{-1, -1, -1, -1, -1, 1, 1, -1, -1}));
  EXPECT_EQ(mb.Count(), 0);
  EXPECT_TRUE(mb.Modified());

  owner.destroying = true;
  mb.AppendImage();
  EXPECT_EQ(owner.ops.size(), 7u) << "an owner being destroyed is told nothing";
  // Handing an operation over resets the record to vlpuNone, so finding vlpuInsert here proves
  // that the container did not take it.
  EXPECT_EQ(mb.ParamsList().LastOperation(), vlpuInsert) << "and the operation is not taken";
}

TEST_F(ContainerTest, AnOwnerAttachedLaterIsNotToldOfEarlierOperations) {
  TVLMultiBitmap mb;
  mb.AppendImage();
  mb.AppendImage();  // an insert at 1, made with no one listening
  RecordingOwner owner;
  mb.SetOwner(&owner);
  TVLBitmap b(3, 3, vl8g, 1);
  mb.SetImage(1, &b);
  // SetImage notifies without a new structural operation. If the old insert were still waiting,
  // this notification would hand it to the new owner, which would then add a record too many.
  EXPECT_TRUE(owner.ops.empty());
  mb.DeleteImage(0);
  using O = RecordingOwner::Op;
  EXPECT_EQ(owner.ops, (std::vector<O>{{vlpuDelete, 0, 0}}));
}

TEST_F(ContainerTest, ModifiedFollowsChangesAndErrorsOfListenersAreSwallowed) {
  TVLMultiBitmap mb(8, 8, 3, vl24RGB);
  EXPECT_EQ(mb.Count(), 3);
  // Frames made by the constructor do not count as a change, although adding them later does.
  EXPECT_FALSE(mb.Modified());
  EXPECT_EQ(mb.ImageWidth(2), 8);
  mb.SetOnChanged([](void*, int) { throw std::runtime_error("listener failed"); });
  // The deletion must be complete and Modified must be set even though the listener throws. The
  // exception is stopped inside the container.
  EXPECT_NO_THROW(mb.DeleteImage(0));
  EXPECT_EQ(mb.Count(), 2);
  EXPECT_TRUE(mb.Modified());
  mb.SetModified(false);
  EXPECT_FALSE(mb.Modified());
  mb.SetModified(true);
  EXPECT_TRUE(mb.Modified());
}

TEST_F(ContainerTest, CheckingOutTwiceSharesOneBitmapUntilTheSecondRelease) {
  TVLMultiBitmap mb;
  auto src = MakeImage(10, 10, vl24RGB, false, 1);
  mb.AppendImage(src.get());
  mb.Params(0)->SetDpi(600);
  TVLBitmap* first = mb.GetTVLBitmap(0);
  TVLBitmap* second = mb.GetTVLBitmap(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(first->ParamsEnabled());
  EXPECT_EQ(first->Params().DpiX(), 600) << "the bitmap carries a copy of the frame's record";
  // The bitmap has its own copy of the parameters, so this edit must not reach the frame's record,
  // which the next line checks.
  first->Params().SetDpi(72);
  EXPECT_EQ(mb.Params(0)->DpiX(), 600);

  first->SetPixel24RGB(1, 1, CreateRGB(5, 6, 7));
  // The first of two releases only lowers the count, so the bitmap stays out and the pointer
  // remains valid.
  mb.ReleaseBitmap(0, false);
  EXPECT_TRUE(mb.ImageList().IsCheckedOut(mb.ImageInfo(0)->image));
  // Cleared so that the check after the last release shows that this release, made with changed
  // set, is what sets Modified.
  mb.SetModified(false);
  mb.ReleaseBitmap(0, true);
  EXPECT_FALSE(mb.ImageList().IsCheckedOut(mb.ImageInfo(0)->image));
  EXPECT_TRUE(mb.Modified());
  TVLBitmap out;
  ASSERT_TRUE(mb.CopyToVLBitmap(0, out));
  EXPECT_EQ(out.GetPixel24RGB(1, 1), CreateRGB(5, 6, 7));
}

TEST_F(ContainerTest, SetImageWithTheFramesOwnCheckedOutBitmap) {
  TVLMultiBitmap mb;
  auto src = MakeImage(12, 7, vl8g, false, 2);
  mb.AppendImage(src.get());
  TVLBitmap* held = mb.GetTVLBitmap(0);
  ASSERT_NE(held, nullptr);
  held->SetPixel8(3, 3, 99);
  // The expected pixels are copied first, because held is destroyed by the SetImage call below.
  TVLBitmap expected(*held);
  mb.SetImage(0, held);  // the old image, and with it this bitmap, goes
  TVLBitmap out;
  ASSERT_TRUE(mb.CopyToVLBitmap(0, out));
  EXPECT_EQ(Difference(expected, out), "");
  // The pointer from the earlier check-out is gone. This release must find nothing held and must
  // not write anything over the new image.
  mb.ReleaseBitmap(0, true);  // nothing checked out any more: ignored
  ASSERT_TRUE(mb.CopyToVLBitmap(0, out));
  EXPECT_EQ(Difference(expected, out), "");
}

TEST_F(ContainerTest, CopyToVLBitmapRejectsMissingFrames) {
  TVLMultiBitmap mb;
  mb.AppendImage();
  TVLBitmap out;
  struct Case {
    int idx;
    const char* message;
  };
  // The index is checked before the pixels: 5 and -1 fail as out of bounds, while frame 0 exists
  // and fails only because it has no image.
  for (const Case& c : {Case{5, "Index out of bounds (5)"}, Case{-1, "Index out of bounds (-1)"},
                        Case{0, "Bitmap is unavailable"}}) {
    SCOPED_TRACE(c.idx);
    try {
      mb.CopyToVLBitmap(c.idx, out);
      ADD_FAILURE() << "no exception";
    } catch (const EVLException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_THROW(mb.Flip(0, vlfdHorizontal), EVLException);
}

TEST_F(ContainerTest, DeletingTheLastFrameResetsTheStore) {
  TVLMultiBitmap mb;
  // A row takes 900 bytes and a frame 270000, so three frames need 810000 bytes and force the
  // store to grow past its first step.
  for (int i = 0; i < 3; ++i) mb.AppendImage(300, 300, vl24RGB);
  EXPECT_GT(mb.ImageList().AllocatedSize(), TVLImageRegions::kInitialAllocationBlock);
  while (mb.Count() > 0) mb.DeleteImage(mb.Count() - 1);
  EXPECT_EQ(mb.ImageList().ImageCount(), 0);
  EXPECT_EQ(mb.ImageList().UsedSize(), 0u);
  // The stream shrinks back to one step, measured by the step in force at that time, since large
  // images can widen it.
  EXPECT_EQ(mb.ImageList().StreamSize(), mb.ImageList().AllocationBlock());
}

TEST_F(ContainerTest, TheTemporaryFileGoesWithTheContainer) {
  {
    TVLMultiBitmap mb;
    // The file is opened with the container, before there is a frame, so the status can be read at
    // once.
    EXPECT_EQ(mb.ImageCacheStatus(), vlbsDisk);
    mb.AppendImage(50, 50, vl24RGB);
    EXPECT_EQ(StoreFiles(), 1);
    mb.Clear();
    // The count stays at 1 because the old file is closed when the new one is made. A count of 2
    // would mean that the replaced store had left its file open.
    EXPECT_EQ(StoreFiles(), 1) << "Clear replaces the store and its file";
    mb.AppendImage(50, 50, vl24RGB);
    mb.SetImageCacheUseDisk(false);
    EXPECT_EQ(mb.Count(), 0) << "changing the backing clears";
    EXPECT_EQ(StoreFiles(), 0);
    mb.SetImageCacheUseDisk(true);
    EXPECT_EQ(StoreFiles(), 1);
  }
  EXPECT_EQ(StoreFiles(), 0);
}

TEST_F(ContainerTest, WithoutATemporaryFileTheContainerSaysSoAndStillWorks) {
  // Set before the container is built, because the store tries to open its file during
  // construction. TearDown switches it off again.
  VLTempFileFailForTesting(true);
  TVLMultiBitmap mb;
  EXPECT_EQ(mb.ImageCacheStatus(), vlbsMemoryFallback);
  auto src = MakeImage(20, 20, vl24RGB, true, 3);
  mb.AppendImage(src.get());
  TVLBitmap out;
  ASSERT_TRUE(mb.CopyToVLBitmap(0, out));
  EXPECT_EQ(Difference(*src, out), "");
}

TEST_F(ContainerTest, UpdatesWaitForTheLastUnlock) {
  TVLMultiBitmap mb;
  RecordingOwner owner;
  mb.SetOwner(&owner);
  mb.LockUpdate();
  mb.LockUpdate();
  // Only remembered while the lock count is 2. The first unlock brings it to 1, which must not
  // trigger anything.
  mb.Update();
  mb.UnlockUpdate();
  EXPECT_TRUE(owner.refreshes.empty());
  mb.UnlockUpdate();
  EXPECT_EQ(owner.refreshes, (std::vector<bool>{true})) << "the pending update runs once";
  // One unlock more than there were locks: the count stays at 0 instead of going negative, and the
  // owner gets a refresh with FullUpdate false.
  mb.UnlockUpdate();
  EXPECT_EQ(mb.LockUpdateCount(), 0);
  EXPECT_EQ(owner.refreshes, (std::vector<bool>{true, false})) << "nothing pending: a plain refresh";
}

TEST_F(ContainerTest, TheProcessingBitmapIsReturnedAtEveryUpdate) {
  TVLMultiBitmap mb;
  auto src = MakeImage(9, 9, vl24RGB, false, 4);
  mb.AppendImage(src.get());
  mb.AppendImage(src.get());
  // Checks frame 1 out on behalf of the container. There is no matching release in the test,
  // because Update or a structural change does it.
  TVLBitmap* work = mb.ProcBitmap(1);
  ASSERT_NE(work, nullptr);
  work->Fill(0x123456);
  mb.Update();
  EXPECT_EQ(mb.ProcBitmapIndex(), -1);
  EXPECT_FALSE(mb.ImageList().IsCheckedOut(mb.ImageInfo(1)->image));
  TVLBitmap out;
  mb.CopyToVLBitmap(1, out);
  // Fill takes a TColor and the pixel comes back as a TRGB, so the expected value has to be
  // converted before comparing.
  EXPECT_EQ(out.GetPixel24RGB(4, 4), TColor2TRGB(0x123456));
  mb.ProcBitmap(0);
  // Frame 0 is held while another frame is deleted. It must be returned first, as frame indexes
  // are about to change.
  mb.DeleteImage(1);  // structural changes return it too
  EXPECT_EQ(mb.ProcBitmapIndex(), -1);
}

TEST_F(ContainerTest, CopiesOfContainersCarryFramesRecordsAndDictionaries) {
  TVLMultiBitmap source;
  FillFrames(source, 3);
  source.ImageDictionary(1)->emplace("origin", "scanner");
  source.SetImageTag(2, 7);
  TVLMultiBitmap copy(source);
  EXPECT_FALSE(copy.Modified());
  EXPECT_EQ(Order(copy), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(copy.ImageDictionary(1)->at("origin"), "scanner");
  EXPECT_EQ(copy.ImageTag(2), 7);

  TVLMultiBitmap target;
  target.AppendImage();
  // Three frames go in front of the empty one, which gives the widths {6, 7, 8, 0}.
  target.InsertImage(0, source);
  EXPECT_EQ(target.Count(), 4);
  EXPECT_EQ(target.Params(2)->ImageIndex(), 2);
  target.InsertImage(1, target);  // into itself
  EXPECT_EQ(target.Count(), 8);
  std::vector<int> widths;
  for (int i = 0; i < target.Count(); ++i) widths.push_back(target.ImageWidth(i));
  // The four frames from before the call go in at position 1: 6, then 6, 7, 8, 0, then the rest 7,
  // 8, 0. The frames to copy must be fixed beforehand, or the loop would copy its own insertions.
  EXPECT_EQ(widths, (std::vector<int>{6, 6, 7, 8, 0, 7, 8, 0}));
}

TEST_F(ContainerTest, OnDemandFramesAreObtainedThroughTheOwner) {
  TVLMultiBitmap mb;
  RecordingOwner owner;
  mb.SetOwner(&owner);
  mb.AppendImage();
  // Set to something other than the default, so that the reset to -1 by SetImageFilename can be
  // seen.
  mb.ImageInfo(0)->ID = 5;
  mb.SetImageFilename(0, "scan.tif::3");
  EXPECT_TRUE(mb.ImageInfo(0)->OnDemand);
  EXPECT_EQ(mb.ImageInfo(0)->ID, -1);
  TVLBitmap page(40, 30, vl1g, 1);
  owner.supply = [&](int idx) { mb.SetImage(idx, &page); };
  // Reading the width finds no pixels and asks the owner, whose supplier sets the page during the
  // call. The width returned is already that of the new image.
  EXPECT_EQ(mb.ImageWidth(0), 40);
  EXPECT_EQ(owner.obtained, 1);
  EXPECT_EQ(mb.ImageOriginalHeight(0), 30);
  EXPECT_EQ(mb.ImageWidth(0), 40);
  EXPECT_EQ(owner.obtained, 1) << "asked only while without pixels";
}

TEST_F(ContainerTest, FlipAllReportsProgressAndWritesBack) {
  TVLMultiBitmap mb;
  auto src = MakeImage(5, 3, vl24RGB, false, 5);
  for (int i = 0; i < 4; ++i) mb.AppendImage(src.get());
  std::vector<int> progress;
  mb.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  mb.FlipAll(vlfdHorizontal);
  // Progress is reported before each frame as finished frames out of four, so it starts at 0 and
  // 100 is not sent.
  EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75}));
  TVLBitmap expected(*src);
  expected.Flip(vlfdHorizontal);
  TVLBitmap out;
  mb.CopyToVLBitmap(3, out);
  EXPECT_EQ(Difference(expected, out), "");
}

}  // namespace
