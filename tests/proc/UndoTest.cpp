// Undo as the main window drives it: captions from the count, the limit of
// 25, undo after selecting another frame, tiny frames, entries following
// their frames through structural changes (and dropped with them), copies
// kept in temporary files, and the redo side.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imaging/MultiBitmap.h"
#include "proc/VelloroProc.h"
#include "tests/proc/ProcTestUtil.h"

namespace {

using proctest::SamePixels;

using ProcTestScratch = proctest::ScratchTemp;

class UndoTest : public proctest::ScratchTemp {
 protected:
  void SetUp() override {
    ScratchTemp::SetUp();
    for (int i = 0; i < 4; ++i) {
      TVLBitmap page(30 + i, 20, vl24RGB);
      proctest::Fill(page, 10 + i);
      fDoc.AppendImage(&page);
    }
    fLink = std::make_unique<TVLMultiBitmapProcLink>(fDoc);
    fLink->AttachProc(fProc);
    // As the main window sets it up.
    fProc.SetAutoUndo(false);
    fProc.SetUndoLimit(25);
  }

  // The main window's Rotate and Sharpen commands on the selected frame.
  void Edit(bool rotate) {
    const std::string caption = std::string(rotate ? "Rotate " : "Sharpen ") + std::to_string(fProc.UndoCount());
    fProc.SaveUndo(caption, vluImage, false, 0, nullptr);
    if (rotate)
      fProc.Rotate(90, vlrFast, -1);
    else
      fProc.Sharpen(10, 4);
  }
  void Select(int i) { fLink->SetSelectedImage(i); }
  std::unique_ptr<TVLBitmap> Frame(int i) {
    auto b = std::make_unique<TVLBitmap>();
    EXPECT_TRUE(fDoc.CopyToVLBitmap(i, *b));
    return b;
  }

  TVLMultiBitmap fDoc;
  TVelloroProc fProc;
  std::unique_ptr<TVLMultiBitmapProcLink> fLink;
};

TEST_F(UndoTest, CaptionsCountTheEntriesBeforeEachSave) {
  Select(0);
  Edit(true);
  Edit(false);
  EXPECT_EQ(fProc.UndoCaptions(1), "Rotate 0");
  EXPECT_EQ(fProc.UndoCaptions(0), "Sharpen 1");
  fProc.Undo(true);
  Edit(true);
  EXPECT_EQ(fProc.UndoCaptions(0), "Rotate 1");
  EXPECT_EQ(fProc.UndoCount(), 2);
}

TEST_F(UndoTest, TwentySixEditsLeaveTwentyFiveUndoable) {
  Select(2);
  Edit(true);
  auto afterFirst = Frame(2);
  for (int i = 1; i < 26; ++i) Edit(i % 2 == 0);
  EXPECT_EQ(fProc.UndoCount(), 25);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(fProc.CanUndo()) << "undo " << i;
    fProc.Undo(true);
  }
  EXPECT_FALSE(fProc.CanUndo());
  EXPECT_TRUE(SamePixels(*Frame(2), *afterFirst));
}

TEST_F(UndoTest, UndoRestoresTheEditedFrameAfterAnotherWasSelected) {
  auto original1 = Frame(1), original2 = Frame(2);
  Select(1);
  Edit(false);
  Edit(true);
  Select(2);
  fProc.UndoAt(1, true);  // both steps
  EXPECT_TRUE(SamePixels(*Frame(1), *original1));
  EXPECT_TRUE(SamePixels(*Frame(2), *original2));
  EXPECT_EQ(fProc.UndoCount(), 0);
  EXPECT_EQ(fProc.RedoCount(), 2);
}

TEST_F(UndoTest, ATinyFrameIsEditedWithoutAnUndoEntry) {
  TVLBitmap one(1, 1, vl24RGB, 0);
  one.SetPixel24RGB(0, 0, CreateRGB(100, 100, 100));
  fDoc.AppendImage(&one);
  Select(4);
  Edit(false);
  EXPECT_EQ(fProc.UndoCount(), 0);
  EXPECT_EQ(Frame(4)->GetPixel24RGB(0, 0), CreateRGB(200, 200, 200));
}

TEST_F(UndoTest, EntriesFollowTheirFrameAndDieWithIt) {
  auto original2 = Frame(2), original1 = Frame(1);
  Select(2);
  Edit(true);
  auto edited = Frame(2);
  // A new frame in front and a swap move the edited frame to index 0.
  TVLBitmap extra(8, 8, vl24RGB, 0);
  fDoc.InsertImage(0, &extra);
  fDoc.SwapImages(3, 0);
  Select(1);
  fProc.Undo(true);
  EXPECT_TRUE(SamePixels(*Frame(0), *original2));
  EXPECT_TRUE(SamePixels(*Frame(2), *original1));
  EXPECT_EQ(Frame(3)->Width(), 8);

  // An entry whose frame is deleted is dropped, never applied elsewhere.
  Select(0);
  Edit(true);
  ASSERT_EQ(fProc.UndoCount(), 1);
  auto before = Frame(1);
  fDoc.DeleteImage(0);
  EXPECT_EQ(fProc.UndoCount(), 0);
  fProc.Undo(true);
  EXPECT_TRUE(SamePixels(*Frame(0), *before));
  (void)edited;
}

TEST_F(UndoTest, ClearingTheDocumentDropsEveryEntry) {
  Select(0);
  Edit(true);
  Select(3);
  Edit(false);
  fDoc.Clear();
  EXPECT_FALSE(fProc.CanUndo());
}

TEST_F(UndoTest, CopiesLiveInTemporaryFilesAndRedoGivesTheEditBack) {
  Select(1);
  Edit(false);
  auto sharpened = Frame(1);
  ASSERT_EQ(fProc.UndoCount(), 1);
  EXPECT_EQ(fProc.UndoList().UndoObjects(0)->Location(), vlFile);
  fProc.Undo(true);
  ASSERT_TRUE(fProc.CanRedo());
  EXPECT_EQ(fProc.RedoCaptions(0), "Sharpen 0");
  fProc.Redo(true);
  EXPECT_TRUE(SamePixels(*Frame(1), *sharpened));
  ASSERT_EQ(fProc.UndoCount(), 1);
  fProc.Undo(false);  // applied, entry kept
  EXPECT_EQ(fProc.UndoCount(), 1);
  EXPECT_FALSE(SamePixels(*Frame(1), *sharpened));
  fProc.ClearAllUndo();
  EXPECT_FALSE(fProc.CanUndo());
}

// Every frame of a document, the last and an only one among them, gets its
// pixels back; pages of one size, as a scanned or loaded document has them.
TEST_F(ProcTestScratch, UndoRestoresAnyFrameOfSameSizePages) {
  struct Case {
    int frames, edited;
    bool rotate;
  };
  for (const Case c : {Case{1, 0, false}, Case{1, 0, true}, Case{2, 1, false}, Case{2, 0, false}, Case{3, 2, true},
                       Case{3, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, frame " << c.edited << (c.rotate ? " rotated" : " sharpened"));
    TVLMultiBitmap doc;
    for (int i = 0; i < c.frames; ++i) {
      TVLBitmap page(40, 24, vl24RGB);
      proctest::Fill(page, 3 + i);
      doc.AppendImage(&page);
    }
    TVLMultiBitmapProcLink link(doc);
    TVelloroProc proc;
    link.AttachProc(proc);
    proc.SetAutoUndo(false);
    proc.SetUndoLimit(25);
    TVLBitmap original;
    ASSERT_TRUE(doc.CopyToVLBitmap(c.edited, original));
    link.SetSelectedImage(c.edited);
    proc.SaveUndo("Edit 0", vluImage, false, 0, nullptr);
    if (c.rotate)
      proc.Rotate(90, vlrFast, -1);
    else
      proc.Sharpen(10, 4);
    proc.Undo(true);
    TVLBitmap after;
    ASSERT_TRUE(doc.CopyToVLBitmap(c.edited, after));
    EXPECT_TRUE(SamePixels(after, original));
  }
}

TEST_F(UndoTest, LimitZeroSavesNothing) {
  fProc.SetUndoLimit(0);
  Select(0);
  Edit(true);
  EXPECT_EQ(fProc.UndoCount(), 0);
}

}  // namespace
