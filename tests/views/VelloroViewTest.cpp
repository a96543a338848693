// The single-image view: fitting, zoomed drawing, wheel zoom.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QWheelEvent>

#include "tests/views/QtTestEnv.h"
#include "views/VelloroView.h"

namespace {

class VelloroViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fView.resize(400, 300);
    fView.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&fView));
  }
  // The bitmap is changed directly, so Update has to follow to tell the view about it.
  void Show(int w, int h, TColor colour) {
    fView.Bitmap()->Allocate(w, h, colour);
    fView.Update();
  }
  // The colour drawn at a viewport point.
  QColor At(QPoint p) { return fView.viewport()->grab().toImage().pixelColor(p); }

  TVelloroView fView;
};

TEST_F(VelloroViewTest, FitToWidthFillsTheWidthAndLeavesRoomForTheVerticalBar) {
  struct Case {
    int W, H;
    bool Width;  // FitToWidth, else FitToHeight
  };
  // Wide and tall images, each fitted both ways: the fitted side fills the
  // viewport exactly and the other side never needs a second scroll bar.
  for (const Case c : {Case{1600, 200, true}, Case{1600, 2000, true}, Case{200, 1200, false}, Case{3000, 1000, false}}) {
    SCOPED_TRACE(::testing::Message() << c.W << "x" << c.H << (c.Width ? " width" : " height"));
    Show(c.W, c.H, 0x00FF00);
    c.Width ? fView.FitToWidth() : fView.FitToHeight();
    // Fitting can take more than one pass, hence the wait. At a width of 400 the 1600 by 2000
    // image is 500 high, which exceeds 300 and brings up the vertical bar; that narrows the
    // viewport, and the zoom has to shrink again.
    VL_TRY_EXPECT((c.Width ? fView.ZoomedSize().width() == fView.viewport()->width()
                           : fView.ZoomedSize().height() == fView.viewport()->height()));
    if (c.Width)
      EXPECT_EQ(fView.horizontalScrollBar()->maximum(), 0);
    else
      EXPECT_EQ(fView.verticalScrollBar()->maximum(), 0);
  }
}

TEST_F(VelloroViewTest, FittingIgnoresImagesBelowTwoPixels) {
  for (QSize s : {QSize(1, 500), QSize(500, 1), QSize(0, 0)}) {
    // An odd zoom that neither fit would produce, so any change by them is noticed.
    fView.SetZoom(37);
    if (s.isEmpty())
      fView.Clear();
    else
      Show(s.width(), s.height(), 0);
    fView.FitToWidth();
    fView.FitToHeight();
    EXPECT_EQ(fView.Zoom(), 37);
  }
}

TEST_F(VelloroViewTest, DrawsTheImageAtTheZoomCentredWhenItFits) {
  Show(100, 50, 0x0000FF);  // red
  fView.SetZoom(200);
  // Taken after SetZoom, because centring moves the origin whenever the zoomed size changes.
  const QPoint o = fView.ImageOrigin();
  EXPECT_EQ(fView.ZoomedSize(), QSize(200, 100));
  VL_TRY_EXPECT(At(o + QPoint(100, 50)) == QColor(255, 0, 0));
  EXPECT_EQ(At(o + QPoint(199, 99)), QColor(255, 0, 0));
  EXPECT_NE(At(o + QPoint(201, 50)), QColor(255, 0, 0)) << "nothing drawn beyond the image";

  // Reduced: drawn from the smooth copy, still the image's colour.
  fView.SetZoom(25);
  // Half of the 12.5 pixel height is dropped: 50 * 25 / 100 gives 12.
  EXPECT_EQ(fView.ZoomedSize(), QSize(25, 12));
  EXPECT_EQ(At(fView.ImageOrigin() + QPoint(12, 6)), QColor(255, 0, 0));
  fView.Clear();
  EXPECT_NE(At(QPoint(200, 150)), QColor(255, 0, 0));
}

TEST_F(VelloroViewTest, WheelZoomsAroundTheMouse) {
  Show(2000, 2000, 0x808080);
  fView.SetZoom(100);
  fView.Bitmap()->FillRect(1000, 1000, 1009, 1009, 0x0000FF);
  fView.Update();
  // Scrolled to 900, the viewport shows image pixel 1004 at position 104, inside the red square.
  fView.horizontalScrollBar()->setValue(1000 - 100);
  fView.verticalScrollBar()->setValue(1000 - 100);
  const QPointF pos(104, 104);
  ASSERT_EQ(At(pos.toPoint()), QColor(255, 0, 0));
  QWheelEvent up(pos, fView.viewport()->mapToGlobal(pos), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(fView.viewport(), &up);
  // One wheel notch, 120 units, raises the zoom from 100 to 125. Pixel 1004 now lies at 1255, so
  // the scroll position has to become about 1151; left at 900, the mouse would be over grey pixel
  // 803.
  EXPECT_DOUBLE_EQ(fView.Zoom(), 125);
  EXPECT_EQ(At(pos.toPoint()), QColor(255, 0, 0)) << "the point under the mouse stays there";
}

}  // namespace
