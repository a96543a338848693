/*
 * Shows an owned bitmap scaled by a percentage zoom, with scroll bars, stepped and fitted zooms,
 * wheel zoom and drag panning. The zoom, the margin and the two scroll bar values are the shared
 * state: changing one only updates the ranges and requests a repaint, and painting derives the
 * image position from them. The scaled and full-size copies are built lazily in the paint path and
 * dropped there after Update() marks them stale. A fit stays in force across resizes until a zoom
 * is set explicitly or the view is cleared.
 */
#include "views/VelloroView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "views/BitmapImage.h"

namespace {
// Percent limits for stepped zooms only; SetZoom and the fits can go outside them.
constexpr double kMinZoom = 1;
constexpr double kMaxZoom = 6400;
constexpr double kWheelStep = 1.25;

// The small addend absorbs floating-point error, so a fitted side computed as 298.9999999 becomes
// 299 pixels, not 298.
int Zoomed(int size, double zoom) { return static_cast<int>(std::floor(size * zoom / 100.0 + 1e-6)); }
}  // namespace

TVelloroView::TVelloroView(QWidget* parent) : QAbstractScrollArea(parent), fBitmap(std::make_unique<TVLBitmap>()) {
  setFrameShape(QFrame::StyledPanel);
  viewport()->setCursor(Qt::OpenHandCursor);
  // paintEvent fills the exposed area itself, so Qt need not fill it first.
  viewport()->setAutoFillBackground(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

TVelloroView::~TVelloroView() = default;

void TVelloroView::Update() {
  fDirty = true;
  UpdateScrollBars();
  viewport()->update();
}

void TVelloroView::Clear() {
  fBitmap->FreeImage(true);
  fFit = TFit::None;
  Update();
}

void TVelloroView::SetZoom(double value) {
  // Cancels any fit, otherwise the next resize would overwrite this zoom.
  fFit = TFit::None;
  fZoom = std::max(0.0, value);
  UpdateScrollBars();
  viewport()->update();
  emit ZoomChanged(fZoom);
}

void TVelloroView::SetMarginSize(int value) {
  fMarginSize = std::max(0, value);
  UpdateScrollBars();
  viewport()->update();
}

void TVelloroView::FitToWidth() { Fit(TFit::Width); }
void TVelloroView::FitToHeight() { Fit(TFit::Height); }
void TVelloroView::FitToPage() { Fit(TFit::Page); }
// The clamp also lets this leave a zoom of 0, which becomes 1.
void TVelloroView::ZoomIn() { SetZoom(std::clamp(fZoom * kWheelStep, kMinZoom, kMaxZoom)); }
void TVelloroView::ZoomOut() { SetZoom(std::clamp(fZoom / kWheelStep, kMinZoom, kMaxZoom)); }

void TVelloroView::Fit(TFit fit) {
  const int w = fBitmap->Width(), h = fBitmap->Height();
  if (w < 2 || h < 2) return;
  const int m2 = 2 * fMarginSize;
  // Measured from the widget, not the viewport, whose size changes as scroll bars come and go. A
  // refit triggered by a bar appearing therefore gets the same zoom and settles.
  const int outerW = width() - 2 * frameWidth();
  const int outerH = height() - 2 * frameWidth();
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  // First from the outer size; when that leaves the other side too long, its
  // scroll bar takes room and the fit is taken again from what remains.
  double z;
  // For a 1000 x 2000 image, a 500 x 600 outer area, no margin and a 16 pixel bar, the first pass
  // gives 50 %. The height of 1000 exceeds 600, so the second pass gives 48.4 %, a width of 484.
  if (fit == TFit::Width) {
    z = std::max(0, outerW - m2) * 100.0 / w;
    if (Zoomed(h, z) + m2 > outerH) z = std::max(0, outerW - bar - m2) * 100.0 / w;
  } else if (fit == TFit::Height) {
    z = std::max(0, outerH - m2) * 100.0 / h;
    if (Zoomed(w, z) + m2 > outerW) z = std::max(0, outerH - bar - m2) * 100.0 / h;
  } else {
    // Both sides fit, so no scroll bar appears and no second pass is needed.
    z = std::min(std::max(0, outerW - m2) * 100.0 / w, std::max(0, outerH - m2) * 100.0 / h);
  }
  // The zoom must be stored before UpdateScrollBars, which reads it through ZoomedSize.
  fZoom = z;
  fFit = fit;
  UpdateScrollBars();
  viewport()->update();
  emit ZoomChanged(fZoom);
}

QSize TVelloroView::ZoomedSize() const { return {Zoomed(fBitmap->Width(), fZoom), Zoomed(fBitmap->Height(), fZoom)}; }

void TVelloroView::UpdateScrollBars() {
  const QSize z = ZoomedSize();
  const QSize vp = viewport()->size();
  const int m2 = 2 * fMarginSize;
  // A 1200 pixel wide image with margin 10 in a 500 pixel viewport scrolls from 0 to 720; a range
  // of 0 hides the bar.
  horizontalScrollBar()->setRange(0, std::max(0, z.width() + m2 - vp.width()));
  verticalScrollBar()->setRange(0, std::max(0, z.height() + m2 - vp.height()));
  horizontalScrollBar()->setPageStep(std::max(1, vp.width()));
  verticalScrollBar()->setPageStep(std::max(1, vp.height()));
  horizontalScrollBar()->setSingleStep(std::max(1, vp.width() / 20));
  verticalScrollBar()->setSingleStep(std::max(1, vp.height() / 20));
}

QPoint TVelloroView::ImageOrigin() const {
  const QSize z = ZoomedSize();
  const QSize vp = viewport()->size();
  const int m2 = 2 * fMarginSize;
  // Centred while it fits, else scrolled.
  const int x = z.width() + m2 <= vp.width() ? (vp.width() - z.width()) / 2
                                             : fMarginSize - horizontalScrollBar()->value();
  const int y = z.height() + m2 <= vp.height() ? (vp.height() - z.height()) / 2
                                               : fMarginSize - verticalScrollBar()->value();
  return {x, y};
}

void TVelloroView::EnsureImages() {
  if (fDirty) {
    fFull = QImage();
    fScaled = QImage();
    fScaledZoom = -1;
    fDirty = false;
  }
  const QSize z = ZoomedSize();
  if (z.isEmpty()) return;
  if (fZoom < 100) {
    // The reduced copy is reused only at exactly the zoom it was made for.
    if (fScaledZoom == fZoom && !fScaled.isNull()) return;
    // Reduced straight from the bitmap's rows: a large scan is never
    // converted whole just to be drawn small.
    fScaled = VLBitmapScaled(*fBitmap, z.width(), z.height());
    fScaledZoom = fZoom;
    fFull = QImage();
  } else if (fFull.isNull()) {
    fFull = VLBitmapToQImage(*fBitmap);
  }
}

void TVelloroView::paintEvent(QPaintEvent* event) {
  QPainter p(viewport());
  p.fillRect(event->rect(), palette().color(QPalette::Window));
  if (fBitmap->IsEmpty()) return;
  EnsureImages();
  const QPoint o = ImageOrigin();
  const QSize z = ZoomedSize();
  const QRect target = event->rect() & QRect(o, z);
  if (target.isEmpty()) return;
  if (fZoom < 100) {
    // The copy is already at screen size, so the exposed part is copied one to one.
    if (!fScaled.isNull()) p.drawImage(target.topLeft(), fScaled, target.translated(-o));
    return;
  }
  if (fFull.isNull()) return;
  // Whole source pixels covering the exposed area, each drawn as a block.
  const double s = fZoom / 100.0;
  // At 400 % with the origin at -10 and columns 0 to 99 exposed, x0 is 2 and x1 is 28, drawn from
  // -2 to 102. The + 1 is needed because right() is the last column inside the rectangle.
  const int x0 = std::max(0, static_cast<int>(std::floor((target.left() - o.x()) / s)));
  const int y0 = std::max(0, static_cast<int>(std::floor((target.top() - o.y()) / s)));
  const int x1 = std::min(fFull.width(), static_cast<int>(std::ceil((target.right() + 1 - o.x()) / s)));
  const int y1 = std::min(fFull.height(), static_cast<int>(std::ceil((target.bottom() + 1 - o.y()) / s)));
  if (x1 <= x0 || y1 <= y0) return;
  const QRectF dest(o.x() + x0 * s, o.y() + y0 * s, (x1 - x0) * s, (y1 - y0) * s);
  // Whole source pixels can overhang the exposed area; the clip cuts that off.
  p.setClipRect(target);
  p.drawImage(dest, fFull, QRect(x0, y0, x1 - x0, y1 - y0));
}

void TVelloroView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  if (fFit != TFit::None)
    Fit(fFit);
  else
    UpdateScrollBars();
}

void TVelloroView::wheelEvent(QWheelEvent* event) {
  const int steps = event->angleDelta().y();
  // A zoom of 0 would make the division by oldScale below fail.
  if (steps == 0 || fBitmap->IsEmpty() || fZoom <= 0) {
    QAbstractScrollArea::wheelEvent(event);
    return;
  }
  // Keep the image point under the mouse where it is.
  const QPointF pos = event->position();
  const QPoint o = ImageOrigin();
  const double oldScale = fZoom / 100.0;
  // Taken before SetZoom, which changes the scale and the scroll ranges the origin depends on.
  const QPointF imagePoint((pos.x() - o.x()) / oldScale, (pos.y() - o.y()) / oldScale);
  const double factor = steps > 0 ? kWheelStep : 1.0 / kWheelStep;
  SetZoom(std::clamp(fZoom * factor, kMinZoom, kMaxZoom));
  const double s = fZoom / 100.0;
  // With no margin, scroll 200 and the mouse at 100, the image point is 300; going from 100 % to
  // 125 % scrolls to 375 - 100 = 275. The bar limits the value to its range.
  horizontalScrollBar()->setValue(static_cast<int>(fMarginSize + imagePoint.x() * s - pos.x()));
  verticalScrollBar()->setValue(static_cast<int>(fMarginSize + imagePoint.y() * s - pos.y()));
  event->accept();
}

void TVelloroView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    fPanning = true;
    fPanStart = event->position().toPoint();
    viewport()->setCursor(Qt::ClosedHandCursor);
    event->accept();
    return;
  }
  QAbstractScrollArea::mousePressEvent(event);
}

void TVelloroView::mouseMoveEvent(QMouseEvent* event) {
  if (!fPanning) return QAbstractScrollArea::mouseMoveEvent(event);
  const QPoint d = event->position().toPoint() - fPanStart;
  // Moved along on each event, so every step scrolls by the latest movement only.
  fPanStart = event->position().toPoint();
  horizontalScrollBar()->setValue(horizontalScrollBar()->value() - d.x());
  verticalScrollBar()->setValue(verticalScrollBar()->value() - d.y());
}

void TVelloroView::mouseReleaseEvent(QMouseEvent* event) {
  if (fPanning && event->button() == Qt::LeftButton) {
    fPanning = false;
    viewport()->setCursor(Qt::OpenHandCursor);
    return;
  }
  QAbstractScrollArea::mouseReleaseEvent(event);
}

// The origin is recomputed from the bars at paint time, so wheel and drag code only has to set
// their values.
void TVelloroView::scrollContentsBy(int, int) { viewport()->update(); }
