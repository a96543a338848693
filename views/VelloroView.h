// TVelloroView: shows one bitmap at any zoom, with scroll bars.
//
// The view owns its bitmap; callers copy a frame into Bitmap() and call
// Update(). Zoom is in percent. Below 100 % the image is drawn from a
// smoothly reduced copy made once per zoom; at 100 % and above the visible
// part of the full-size copy is drawn pixel by pixel. The wheel zooms around
// the mouse position and dragging pans.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <QPoint>
#include <memory>

#include "imaging/Bitmap.h"

class TVelloroView : public QAbstractScrollArea {
  Q_OBJECT

 public:
  explicit TVelloroView(QWidget* parent = nullptr);
  ~TVelloroView() override;

  TVLBitmap* Bitmap() { return fBitmap.get(); }
  // Call after changing the bitmap: the cached copies are rebuilt.
  void Update();
  // Empties the bitmap.
  void Clear();

  double Zoom() const { return fZoom; }
  void SetZoom(double value);
  // Space kept free around the image, in pixels.
  int MarginSize() const { return fMarginSize; }
  void SetMarginSize(int value);
  // Zoom so that the image fills the usable width (height); nothing for an
  // image less than 2 pixels wide or high. Resizing the view keeps the fit.
  void FitToWidth();
  void FitToHeight();
  // Zoom so that the whole image fits, both ways, without scroll bars.
  void FitToPage();
  // Zoom one step in or out (the wheel's step), within the view's limits.
  void ZoomIn();
  void ZoomOut();

  // Offset of the image's top-left corner in viewport coordinates.
  QPoint ImageOrigin() const;
  // The image as drawn at the current zoom (for tests and screenshots).
  QSize ZoomedSize() const;

 signals:
  // The zoom changed: set, stepped, fitted, or refitted on a resize.
  void ZoomChanged(double zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  enum class TFit { None, Width, Height, Page };
  void Fit(TFit fit);
  void UpdateScrollBars();
  void EnsureImages();

  std::unique_ptr<TVLBitmap> fBitmap;
  double fZoom = 100;
  int fMarginSize = 0;
  TFit fFit = TFit::None;
  QImage fFull;    // full-size copy, empty until needed
  QImage fScaled;  // reduced copy for zooms below 100 %
  double fScaledZoom = -1;
  bool fDirty = true;
  bool fPanning = false;
  QPoint fPanStart;
};
