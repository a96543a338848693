// The thumbnail strip: mirroring the container, selection, styling, the
// components it creates, and drawing.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QScrollBar>

#include "tests/VLTestSupport.h"
#include "imaging/Exception.h"
#include "tests/views/QtTestEnv.h"
#include "tests/views/TiffFixture.h"
#include "views/BitmapImage.h"
#include "views/VelloroMView.h"

namespace {

class VelloroMViewTest : public ::testing::Test {
 protected:
  // Later tests calculate with these numbers: a 700-pixel strip and 120 by 100 thumbnails. The
  // handler only records indexes, so a test can check both which selections were reported and how
  // many.
  void SetUp() override {
    fStrip.resize(700, 132);
    fStrip.SetModernStyling(true, 120, 100, true, false);
    fStrip.SetOnImageSelect([this](void*, int idx) { fSelects.push_back(idx); });
    fStrip.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fStrip));
  }
  // A frame of a width that names it, so tests can tell frames apart.
  void AddFrame(int width) {
    TVLBitmap b(width, 40, vl24RGB, 0x3080C0);
    // AppendImage makes the slot and returns its index; SetImage then fills that slot from the
    // local bitmap.
    const int idx = fStrip.AppendImage();
    fStrip.SetImage(idx, &b);
  }
  std::vector<int> Widths() {
    std::vector<int> out;
    for (int i = 0; i < fStrip.ImageCount(); ++i) out.push_back(fStrip.ImageWidth(i));
    return out;
  }

  TVelloroMView fStrip;
  std::vector<int> fSelects;
};

// The steps run on one strip, each starting from the frames and selection the previous one left,
// so their order can't change. Frames are recognised by width, which shows whether the selection
// followed its frame or merely kept its index.
TEST_F(VelloroMViewTest, MirrorsStructuralChangesAndKeepsTheSelectionOnItsFrame) {
  for (int w : {10, 20, 30, 40}) AddFrame(w);
  EXPECT_EQ(fStrip.SelectedImage(), 3) << "a new frame becomes the selected one";
  fStrip.SetSelectedImage(1);
  TVLMultiBitmap& mb = fStrip.VLMBitmap();

  struct Step {
    const char* What;
    std::function<void()> Do;
    std::vector<int> Widths;
    int SelectedWidth;  // 0: none selected
  };
  // Traced for the first rows: frame 20 is selected at index 1, the insertion at 0 pushes it to 2,
  // deleting index 4 leaves it there, and the move takes it to 3. The selected width stays 20
  // until that frame itself is deleted.
  const Step steps[] = {
      {"insert before the selection", [&] { mb.InsertImage(0, 5, 40, vl24RGB); }, {5, 10, 20, 30, 40}, 20},
      {"delete after it", [&] { mb.DeleteImage(4); }, {5, 10, 20, 30}, 20},
      {"move it to the end", [&] { mb.MoveImage(2, 3); }, {5, 10, 30, 20}, 20},
      {"swap it to the front", [&] { mb.SwapImages(0, 3); }, {20, 10, 30, 5}, 20},
      {"delete it: the next frame takes its place", [&] { mb.DeleteImage(0); }, {10, 30, 5}, 10},
      {"delete the last while selected", [&] { fStrip.SetSelectedImage(2); mb.DeleteImage(2); }, {10, 30}, 30},
      {"clear", [&] { fStrip.Clear(); }, {}, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.What);
    s.Do();
    EXPECT_EQ(Widths(), s.Widths);
    // A negative index means no selection and is mapped to width 0, which no frame in this test
    // has.
    const int sel = fStrip.SelectedImage();
    EXPECT_EQ(sel >= 0 ? fStrip.ImageWidth(sel) : 0, s.SelectedWidth);
    // Every frame has its slot: the visible ones get drawn.
    for (int i = 0; i < fStrip.ImageCount(); ++i) VL_TRY_EXPECT(fStrip.HasThumbnail(i));
  }
  EXPECT_TRUE(fSelects.empty()) << "only the user's selections are reported";
}

TEST_F(VelloroMViewTest, ClicksAndKeysSelectAndReportOnce) {
  // Twelve frames in five columns give rows of five, five and two.
  for (int w : {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}) AddFrame(w);
  fStrip.SetSelectedImage(0);
  // Back to the top, so that the thumbnail clicked next lies inside the viewport.
  fStrip.verticalScrollBar()->setValue(0);
  const int cols = fStrip.Columns();
  // This is 690 / 128, rounded down to 5: each column takes the 120-pixel thumbnail and 8 pixels
  // of spacing.
  ASSERT_EQ(cols, (700 - 2 - 8) / (120 + 8)) << "columns follow the width";
  QTest::mouseClick(fStrip.viewport(), Qt::LeftButton, {}, fStrip.ImageRect(2).center());
  // The second click hits the frame already selected and must not add another report.
  QTest::mouseClick(fStrip.viewport(), Qt::LeftButton, {}, fStrip.ImageRect(2).center());
  EXPECT_EQ(fSelects, std::vector<int>{2});
  // Left goes from 2 to 1, then Down adds one full row: 1 + 5 = 6.
  QTest::keyClick(&fStrip, Qt::Key_Left);
  QTest::keyClick(&fStrip, Qt::Key_Down);
  EXPECT_EQ(fSelects, (std::vector<int>{2, 1, 1 + cols}));
  // The strip scrolls to the selection.
  EXPECT_TRUE(fStrip.viewport()->rect().contains(fStrip.ImageRect(1 + cols)));
  QTest::keyClick(&fStrip, Qt::Key_End);
  EXPECT_EQ(fStrip.SelectedImage(), 11);
  EXPECT_TRUE(fStrip.viewport()->rect().contains(fStrip.ImageRect(11)));
  // A click between thumbnails selects nothing.
  const QRect r = fStrip.ImageRect(11);
  // QRect::right() is the last column inside the rectangle, so 4 more pixels land within the
  // 8-pixel spacing.
  QTest::mouseClick(fStrip.viewport(), Qt::LeftButton, {}, QPoint(r.right() + 4, r.center().y()));
  EXPECT_EQ(fStrip.SelectedImage(), 11);
  // Twelve is the frame count, the first index past the end.
  fStrip.SetSelectedImage(12);
  fStrip.SetSelectedImage(-1);
  EXPECT_EQ(fStrip.SelectedImage(), 11) << "an index outside the frames does nothing";
}

TEST_F(VelloroMViewTest, CopyToVLBitmapRejectsIndexesOutsideTheFrames) {
  AddFrame(10);
  TVLBitmap b;
  fStrip.CopyToVLBitmap(0, b);
  EXPECT_EQ(b.Width(), 10);
  // The values cover a negative index, one equal to the count and one well beyond it.
  for (int bad : {-1, 1, 5}) {
    try {
      fStrip.CopyToVLBitmap(bad, b);
      // Reached only when no exception was thrown, which makes a silent return fail the test.
      ADD_FAILURE() << bad;
    } catch (const EVLException& e) {
      EXPECT_EQ(std::string(e.what()), "Index out of bounds (" + std::to_string(bad) + ")");
    }
  }
}

TEST_F(VelloroMViewTest, ModernStylingSetsTheLightSchemeAndGapsFollowTheShadow) {
  EXPECT_EQ(fStrip.Style(), 0);
  EXPECT_TRUE(fStrip.SoftShadow().Enabled);
  EXPECT_EQ(fStrip.SoftShadow().Radius, 2.0);
  EXPECT_EQ(fStrip.SoftShadow().Intensity, 50);
  EXPECT_EQ(fStrip.Background(), clWindow);
  EXPECT_EQ(fStrip.ThumbnailsBackgroundSelected(), 16575194);
  EXPECT_EQ(fStrip.ThumbnailsBackgroundHover(), 16774117);
  EXPECT_EQ(fStrip.SelectedBorderColor(), 13542013);
  EXPECT_EQ(fStrip.ThumbnailsBorderColor(), kVLBtnFace);
  EXPECT_EQ(fStrip.ThumbnailsBackground(), clNone);
  EXPECT_EQ(fStrip.TextMargin(), 4);
  EXPECT_EQ(fStrip.HorizBorder(), 8);
  EXPECT_EQ(fStrip.ThumbGaps().Left, 0);
  EXPECT_EQ(fStrip.ThumbGaps().Right, -1);
  EXPECT_EQ(fStrip.ThumbWidth(), 120);
  EXPECT_EQ(fStrip.ThumbHeight(), 100);
  // The second call restyles the same strip, so the checks below also show that values from the
  // first call are replaced, apart from the thumbnail size.
  fStrip.SetModernStyling(false, 0, 0, false, true);
  EXPECT_EQ(fStrip.ThumbGaps().Top, 6);
  EXPECT_EQ(fStrip.Background(), 2105376);
  EXPECT_EQ(fStrip.TextColor(), clWhite);
  EXPECT_EQ(fStrip.ThumbWidth(), 120) << "zero sizes keep the current ones";
}

TEST_F(VelloroMViewTest, DrawsEachFrameReducedInItsBox) {
  // The picture has the same 6:5 shape as the 120 by 100 thumbnail, so it is reduced evenly in
  // both directions.
  TVLBitmap b(600, 500, vl24RGB, 0x0000FF);  // red
  fStrip.SetImage(fStrip.AppendImage(), &b);
  AddFrame(50);
  fStrip.SetSelectedImage(0);
  // The grab waits for both thumbnails, since a picture that isn't ready can't appear in it.
  VL_TRY_ASSERT(fStrip.HasThumbnail(0) && fStrip.HasThumbnail(1));
  const QImage shot = fStrip.viewport()->grab().toImage();
  shot.save(QString::fromStdString(vlqt::ScreenshotPath("strip")));
  EXPECT_EQ(shot.pixelColor(fStrip.ImageRect(0).center()), QColor(255, 0, 0));
  // The selected box has the selection fill around the picture.
  const QRect r0 = fStrip.ImageRect(0);
  EXPECT_EQ(shot.pixelColor(r0.left() + 2, r0.top() + 2), VLColorToQColor(16575194, fStrip.palette()));

  // A record created by drawing would change what later frames inherit.
  fStrip.VLMBitmap().InsertImage(2, 30, 30, vl8g);
  // PeekParams looks without creating a record. Checking for null before the drawing is what gives
  // the same check afterwards its meaning.
  ASSERT_EQ(fStrip.VLMBitmap().ParamsList().PeekParams(2), nullptr);
  VL_TRY_ASSERT(fStrip.HasThumbnail(2));
  EXPECT_EQ(fStrip.VLMBitmap().ParamsList().PeekParams(2), nullptr);
}

TEST_F(VelloroMViewTest, ComponentsAreCreatedOnFirstUseAndReportThroughTheStrip) {
  // These checks come first because MIO() and Proc() create the components when they are called.
  EXPECT_FALSE(fStrip.HasMIO());
  EXPECT_FALSE(fStrip.HasProc());
  std::vector<int> progress;
  int finished = 0;
  fStrip.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  fStrip.SetOnFinishWork([&](void*) { ++finished; });

  vltest::ScratchDir dir;
  const std::string path = dir.File("three.tif");
  // Each page has its own width and pixel kind, so the order of the loaded frames can be read from
  // the widths.
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(path, {{30, 20, vlqt::PageKind::Rgb}, {31, 20, vlqt::PageKind::Grey},
                                            {32, 20, vlqt::PageKind::Bilevel}}));
  AddFrame(10);
  AddFrame(11);
  // With frame 0 selected the three pages go to indexes 1 to 3, and the old frame 11 moves to 4.
  fStrip.SetSelectedImage(0);
  TVelloroMIO* mio = fStrip.MIO();
  ASSERT_TRUE(mio->LoadFromFile(path, false));
  EXPECT_EQ(fStrip.MIO(), mio);
  EXPECT_EQ(Widths(), (std::vector<int>{10, 30, 31, 32, 11})) << "inserted behind the selected frame";
  EXPECT_EQ(fStrip.SelectedImage(), 3) << "the last inserted frame is selected";
  EXPECT_EQ(progress.back(), 100);
  EXPECT_GE(finished, 1);

  // Reading Proc selects frame 0 when nothing is selected.
  TVelloroMView other;
  TVLBitmap b(4, 4, vl24RGB, 0);
  // Inserting through the container leaves the selection at -1, unlike adding a frame with
  // AddFrame, so this strip starts with a frame but no selection.
  other.VLMBitmap().InsertImage(0, &b);
  EXPECT_EQ(other.SelectedImage(), -1);
  ASSERT_NE(other.Proc(), nullptr);
  EXPECT_EQ(other.SelectedImage(), 0);
}

TEST_F(VelloroMViewTest, EditsThroughProcRedrawTheEditedThumbnail) {
  TVLBitmap b(60, 20, vl24RGB, 0x0000FF);
  fStrip.SetImage(fStrip.AppendImage(), &b);
  VL_TRY_ASSERT(fStrip.HasThumbnail(0));
  EXPECT_EQ(fStrip.viewport()->grab().toImage().pixelColor(fStrip.ImageRect(0).center()), QColor(255, 0, 0));
  TVelloroProc* proc = fStrip.Proc();
  // The undo entry is saved before the rotation, while the frame is still 60 pixels wide, so Undo
  // has that state to return to.
  proc->SaveUndo("Rotate 0", vluImage, false, 0, nullptr);
  proc->Rotate(90, vlrFast, -1);
  EXPECT_EQ(fStrip.ImageWidth(0), 20);
  VL_TRY_ASSERT(fStrip.HasThumbnail(0));
  // The rotated thumbnail is tall: the box's left part is no longer red.
  const QRect r = fStrip.ImageRect(0);
  // Turned to 20 by 60, the picture is at most 33 pixels wide when fitted to a height of 100.
  // Centred in the box it stays clear of a point 10 pixels from the left edge.
  EXPECT_NE(fStrip.viewport()->grab().toImage().pixelColor(r.left() + 10, r.center().y()), QColor(255, 0, 0));
  proc->Undo(true);
  EXPECT_EQ(fStrip.ImageWidth(0), 60);
  // Deleting the frame drops its undo entry.
  proc->SaveUndo("Rotate 0", vluImage, false, 0, nullptr);
  fStrip.DeleteImage(0);
  EXPECT_FALSE(proc->CanUndo());
}

}  // namespace

namespace {

// A move event names no button of its own; the held left button appears in the buttons argument,
// which marks it as a drag. sendEvent delivers directly, so the strip has handled the move on
// return.
void SendMove(QWidget* vp, QPoint p) {
  QMouseEvent move(QEvent::MouseMove, p, vp->mapToGlobal(p), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(vp, &move);
}

TEST_F(VelloroMViewTest, DraggingMovesAFrameAndScrollsAtTheEdgeToReachFarPlaces) {
  // Five columns of 128 pixels: the left half of a cell inserts before its
  // frame, the right half behind it.
  for (int w = 1; w <= 30; ++w) AddFrame(w);
  fStrip.verticalScrollBar()->setValue(0);
  ASSERT_EQ(fStrip.Columns(), 5);
  const QRect first = fStrip.ImageRect(0), third = fStrip.ImageRect(2);
  struct Probe {
    QPoint At;
    int Insertion;
  };
  // The first two probes hit both halves of cell 0 and the next two both halves of cell 2. The
  // last lies right of the fifth column and gives 5, the end of the first row.
  for (const Probe p : {Probe{{first.left() + 2, first.center().y()}, 0}, Probe{{first.right() - 2, first.center().y()}, 1},
                        Probe{{third.center().x() - 10, third.center().y()}, 2},
                        Probe{{third.center().x() + 10, third.center().y()}, 3}, Probe{{690, first.center().y()}, 5}})
    EXPECT_EQ(fStrip.InsertionAt(p.At), p.Insertion) << p.At.x();

  std::vector<std::pair<int, int>> moves;
  fStrip.SetOnImageMove([&](void*, int from, int to) { moves.emplace_back(from, to); });
  QWidget* vp = fStrip.viewport();
  QTest::mousePress(vp, Qt::LeftButton, {}, first.center());
  // A first short move with the button down starts the drag near frame 0 before the pointer jumps
  // to the edge.
  SendMove(vp, first.center() + QPoint(10, 0));
  // Held at the bottom edge the strip scrolls on with every move, row by row.
  const QPoint bottom(third.center().x() - 10, vp->height() - 2);
  // The limit of 200 moves lets a strip that doesn't scroll fail at the assertion below instead of
  // looping forever.
  for (int i = 0; i < 200 && fStrip.verticalScrollBar()->value() < fStrip.verticalScrollBar()->maximum(); ++i)
    SendMove(vp, bottom);
  ASSERT_EQ(fStrip.verticalScrollBar()->value(), fStrip.verticalScrollBar()->maximum());
  // Read before the release, which ends the drag.
  const int insertion = fStrip.DragInsertion();
  EXPECT_GE(insertion, 25) << "a place in the last row";
  QTest::mouseRelease(vp, Qt::LeftButton, {}, bottom);
  ASSERT_EQ(moves.size(), 1u);
  // Insertion places are counted with the dragged frame still present. Taking out frame 0 shifts
  // the others down by one, so insertion 27 would end as index 26.
  EXPECT_EQ(moves[0], std::make_pair(0, insertion - 1));
  EXPECT_EQ(fStrip.ImageWidth(insertion - 1), 1) << "the dragged frame";
  EXPECT_EQ(fStrip.ImageWidth(0), 2);
  EXPECT_EQ(fStrip.SelectedImage(), insertion - 1);
  // An unchanged count shows that the frame was moved and not duplicated.
  EXPECT_EQ(fStrip.VLMBitmap().Count(), 30);
}

}  // namespace
