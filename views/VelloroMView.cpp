/*
 * Shows the frames of a multi-image container as a scrollable grid of thumbnails. Edits go to the
 * container, whose change notice reaches MultiBitmapChanged; that brings the cached slots and the
 * selection into line, passes the news to the attached components and refreshes. fThumbs holds one
 * slot per frame, in frame order, and resetting a slot to TThumb{} is how a new picture is
 * requested. Pictures are made during painting, a few at a time. While painting is locked,
 * container changes are still mirrored but their refresh waits for the last unlock.
 */
#include "views/VelloroMView.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "imaging/Exception.h"
#include "views/AcquireForm.h"
#include "views/BitmapImage.h"

namespace {
// New thumbnails made per paint: a long load keeps the strip responsive and
// the rest follow on the next turn of the event loop.
constexpr int kThumbnailsPerPaint = 4;
}  // namespace

TVelloroMView::TVelloroMView(QWidget* parent)
    : QAbstractScrollArea(parent),
      fMBitmap(std::make_unique<TVLMultiBitmap>(true)),
      fBackground(kVLBtnFace),
      fThumbnailsBackground(kVLBtnFace),
      fThumbnailsBackgroundSelected(kVLBtnFace),
      fThumbnailsBackgroundHover(kVLBtnFace),
      fSelectedBorderColor(clBlack),
      fTextColor(kVLWindowText),
      fBottomTextColor(kVLWindowText),
      fInfoTextColor(kVLWindowText) {
  // From here on the container can call back into this object; the destructor undoes both links.
  fMBitmap->SetOwner(this);
  // Pixels of a frame changed: its cached thumbnail is stale.
  fMBitmap->SetOnChanged([this](void*, int idx) {
    // The index is checked because a notice may name a frame that has no slot yet.
    if (idx >= 0 && idx < static_cast<int>(fThumbs.size())) fThumbs[static_cast<size_t>(idx)] = TThumb{};
  });
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Without tracking, move events arrive only while a button is held, and the hover highlight
  // would not follow the mouse.
  viewport()->setMouseTracking(true);
  // paintEvent covers the whole exposed area itself.
  viewport()->setAutoFillBackground(false);
}

TVelloroMView::~TVelloroMView() {
  fDestroying = true;
  // The components refer to the strip and its container: they go first.
  fProc.reset();
  fMIO.reset();
  // The container is a member and outlives this body, so it is cut loose here; its own teardown
  // must not call into a half-destroyed strip.
  fMBitmap->SetOnChanged({});
  fMBitmap->SetOwner(nullptr);
}

// --- components ----------------------------------------------------------------

TVelloroMIO* TVelloroMView::MIO() {
  // Created on first use and set up through a local pointer: if a step throws, fMIO stays empty
  // and the next call starts afresh.
  if (!fMIO) {
    auto mio = std::make_unique<TVelloroMIO>();
    mio->SetAttachedMView(this);
    mio->SetOnProgress([this](void*, int per) { DoProgress(per); });
    mio->SetOnFinishWork([this](void*) { DoFinishWork(); });
    mio->AcquireParams()->SetSelectDialog(
        [this](const std::vector<std::string>& items, std::string& selected, int hue) {
          // The strip is the parent of the source dialog, and the inner callback passes that
          // dialog to the fOnShowDialog handler, if there is one.
          return VLRunAcquireForm(this, items, selected, hue, [this](QDialog* d) {
            if (fOnShowDialog) fOnShowDialog(this, vlfAcquireSource, d);
          });
        });
    // After a TWAIN acquisition the keyboard focus comes back to this window.
    mio->AcquireParams()->SetOnRestoreFocus([this] {
      if (QWidget* w = window(); w != nullptr && w->isVisible()) w->activateWindow();
    });
    fMIO = std::move(mio);
  }
  return fMIO.get();
}

TVelloroProc* TVelloroMView::Proc() {
  if (!fProc) {
    auto proc = std::make_unique<TVelloroProc>(true);
    proc->SetAttachedMView(this);
    proc->SetOnProgress([this](void*, int per) { DoProgress(per); });
    proc->SetOnFinishWork([this](void*) { DoFinishWork(); });
    fProc = std::move(proc);
  }
  // Asking for the processor also selects the first frame when none is selected, so there is
  // something to work on. This does not fire fOnImageSelect.
  if (fSelectedImage < 0 && ImageCount() > 0) SetSelectedImage(0);
  return fProc.get();
}

int TVelloroMView::ProcShownFrame() {
  // After this, a negative result means the strip has no frames.
  if (fSelectedImage < 0 && ImageCount() > 0) SetSelectedImage(0);
  return fSelectedImage;
}

TColor TVelloroMView::ProcBackground() const {
  const QColor c = VLColorToQColor(fBackground, palette());
  // Packs the resolved colour with red in the lowest byte, the reverse of VLColorToQColor. A
  // system reference becomes a plain colour, and clNone becomes 0, as Qt's transparent colour is
  // black with zero alpha.
  return c.red() | (c.green() << 8) | (c.blue() << 16);
}

// --- the document ------------------------------------------------------------

void TVelloroMView::SetSelectedImage(int idx) {
  // A bad index is ignored here, while CopyToVLBitmap throws for one. Unlike UserSelect, this
  // setter does not fire fOnImageSelect.
  if (idx < 0 || idx >= ImageCount()) return;
  if (idx == fSelectedImage) return;
  fSelectedImage = idx;
  EnsureVisible(idx);
  viewport()->update();
}

void TVelloroMView::CopyToVLBitmap(int idx, TVLBitmap& bmp) {
  if (idx < 0 || idx >= ImageCount()) {
    char text[64];
    // The longest possible text, with an 11-character number, takes 34 bytes including the
    // terminator.
    std::snprintf(text, sizeof text, "Index out of bounds (%d)", idx);
    throw EVLException(text);
  }
  fMBitmap->CopyToVLBitmap(idx, bmp);
}

TVLBitmap* TVelloroMView::CurrentImage() {
  if (fSelectedImage < 0 || fSelectedImage >= ImageCount()) return nullptr;
  return fMBitmap->ProcBitmap(fSelectedImage);
}

void TVelloroMView::InsertImage(int idx) {
  // A position past the end appends and a negative one inserts at the front.
  const int at = std::clamp(idx, 0, ImageCount());
  fMBitmap->InsertImage(at);
  // Set after the insertion, because the container's notice moves the selection up: inserting at 2
  // with frame 2 selected would otherwise leave 3 selected.
  fSelectedImage = at;
  Relayout();
  EnsureVisible(at);
}

int TVelloroMView::AppendImage() {
  InsertImage(ImageCount());
  return ImageCount() - 1;
}

void TVelloroMView::SetImage(int idx, TVLBitmap* bmp) {
  fMBitmap->SetImage(idx, bmp);
  InvalidateThumbnail(idx);
}

// Nothing is adjusted here; slots, selection and repaint follow from the container's notice in
// MultiBitmapChanged.
void TVelloroMView::DeleteImage(int idx) { fMBitmap->DeleteImage(idx); }

void TVelloroMView::Clear() { fMBitmap->Clear(); }

void TVelloroMView::InvalidateThumbnail(int idx) {
  if (idx < 0 || idx >= static_cast<int>(fThumbs.size())) return;
  // Clears the Tried mark together with the picture, so the next paint makes a new one. Only this
  // frame's box is repainted.
  fThumbs[static_cast<size_t>(idx)] = TThumb{};
  viewport()->update(ImageRect(idx));
}

void TVelloroMView::Update() {
  Relayout();
  viewport()->update();
}

void TVelloroMView::UnlockPaint() {
  // Locks nest, and only the outermost unlock refreshes, once for however many changes came in
  // between. A surplus unlock does not take the count below zero.
  if (fPaintLock > 0) --fPaintLock;
  if (fPaintLock == 0 && fRefreshPending) {
    fRefreshPending = false;
    Update();
  }
}

// --- mirroring the container -------------------------------------------------

void TVelloroMView::MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx,
                                       const std::vector<int>& Group) {
  // fMIO is told first, while slots and selection still show the old state; fProc is told further
  // down, after both have been adjusted.
  if (fMIO) fMIO->FramesChanged(Operation, Index, ParamEx);
  const int n = static_cast<int>(fThumbs.size());
  auto valid = [&](int i) { return i >= 0 && i < n; };
  switch (Operation) {
    case vlpuInsert:
      // Index may equal n, which is an append.
      if (Index < 0 || Index > n) break;
      fThumbs.insert(fThumbs.begin() + Index, TThumb{});
      // The same frame stays selected: with frame 3 selected, an insertion at 1 makes it frame 4.
      if (fSelectedImage >= Index) ++fSelectedImage;
      break;
    case vlpuDelete:
      if (!valid(Index)) break;
      fThumbs.erase(fThumbs.begin() + Index);
      if (fHoverImage >= static_cast<int>(fThumbs.size())) fHoverImage = -1;
      // The frame that moves into the deleted place becomes the selected one.
      if (fSelectedImage > Index) --fSelectedImage;
      // Deleting the last of five frames while it is selected gives 3, the new last one. Deleting
      // the only frame gives -1, no selection.
      if (fSelectedImage >= static_cast<int>(fThumbs.size())) fSelectedImage = static_cast<int>(fThumbs.size()) - 1;
      break;
    case vlpuMove: {
      if (!valid(Index)) break;
      // The destination counts positions after the frame has been taken out: moving 0 to 2 in A B
      // C D gives B C A D.
      const int dest = std::clamp(ParamEx, 0, n - 1);
      TThumb t = std::move(fThumbs[static_cast<size_t>(Index)]);
      fThumbs.erase(fThumbs.begin() + Index);
      fThumbs.insert(fThumbs.begin() + dest, std::move(t));
      if (fSelectedImage == Index) fSelectedImage = dest;
      break;
    }
    case vlpuSwap:
      if (!valid(Index) || !valid(ParamEx)) break;
      std::swap(fThumbs[static_cast<size_t>(Index)], fThumbs[static_cast<size_t>(ParamEx)]);
      // The selection follows its frame. The else matters: with two separate tests, a selection
      // just changed to ParamEx would be switched straight back.
      if (fSelectedImage == Index)
        fSelectedImage = ParamEx;
      else if (fSelectedImage == ParamEx)
        fSelectedImage = Index;
      break;
    case vlpuMoveGroup:
      // Rare and not worth mirroring piecewise: every thumbnail is redrawn.
      fThumbs.assign(static_cast<size_t>(fMBitmap->Count()), TThumb{});
      break;
    case vlpuClear:
      fThumbs.clear();
      fSelectedImage = -1;
      fHoverImage = -1;
      break;
    case vlpuAllocate:
      fThumbs.resize(static_cast<size_t>(std::max(0, Index)));
      // Index is the new frame count here: shrinking to 3 with frame 5 selected selects 2, and a
      // count of 0 leaves -1.
      if (fSelectedImage >= Index) fSelectedImage = Index - 1;
      break;
    case vlpuNone:
      break;
  }
  if (fProc) fProc->FramesChanged(Operation, Index, ParamEx, Group);
  // Whatever was missed, the strip never holds more or fewer slots than frames.
  if (static_cast<int>(fThumbs.size()) != fMBitmap->Count())
    fThumbs.assign(static_cast<size_t>(fMBitmap->Count()), TThumb{});
  if (fSelectedImage >= fMBitmap->Count()) fSelectedImage = fMBitmap->Count() - 1;
  // Only the refresh is put off; slots and selection are already up to date, so indexes stay
  // usable during a lock.
  if (fPaintLock > 0) {
    fRefreshPending = true;
    return;
  }
  Update();
}

void TVelloroMView::MultiBitmapRefresh(bool FullUpdate) {
  // A slot that was tried but has no picture gets another attempt; finished pictures are kept.
  if (FullUpdate)
    for (auto& t : fThumbs)
      if (t.Image.isNull()) t.Tried = false;  // frames without pixels may have them now
  if (fPaintLock > 0) {
    fRefreshPending = true;
    return;
  }
  Update();
}

// --- events -----------------------------------------------------------------

void TVelloroMView::SetOnProgress(TVLProgressEvent e) { fOnProgress = std::move(e); }
void TVelloroMView::SetOnFinishWork(TVLFinishWorkEvent e) { fOnFinishWork = std::move(e); }

void TVelloroMView::DoProgress(int per) {
  if (fOnProgress) fOnProgress(this, per);
}

void TVelloroMView::DoFinishWork() {
  if (fOnFinishWork) fOnFinishWork(this);
}

void TVelloroMView::UserSelect(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  // Compared before the assignment, so choosing the selected frame again scrolls it into view
  // without an event. The handler runs last, when the strip already shows the new selection.
  const bool changed = idx != fSelectedImage;
  fSelectedImage = idx;
  EnsureVisible(idx);
  viewport()->update();
  if (changed && fOnImageSelect) fOnImageSelect(this, idx);
}

// --- appearance -------------------------------------------------------------

void TVelloroMView::SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow,
                                     bool DarkColors) {
  LockPaint();
  fStyle = 0;
  fSoftShadow = TVLSoftShadow{bSoftShadow, 2.0, 1, 1, 50};
  if (DarkColors) {
    fBackground = 2105376;
    fThumbnailsBackgroundSelected = 7829367;
    fThumbnailsBackgroundHover = 5066061;
    fSelectedBorderColor = 3947580;
    fThumbnailsBorderColor = 2105376;
    fTextColor = fBottomTextColor = fInfoTextColor = clWhite;
  } else {
    fBackground = clWindow;
    // Decimal colours with red in the low byte: 16575194 is 0xFCEADA, so red 218, green 234, blue
    // 252, a light blue.
    fThumbnailsBackgroundSelected = 16575194;
    fThumbnailsBackgroundHover = 16774117;
    fSelectedBorderColor = 13542013;
    fThumbnailsBorderColor = kVLBtnFace;
    fTextColor = fBottomTextColor = fInfoTextColor = kVLWindowText;
  }
  // Boxes neither selected nor hovered are left unfilled, so the strip's background shows through.
  fThumbnailsBackground = clNone;
  fTextMargin = 4;
  fHorizBorder = 8;
  fVertBorder = 8;
  fStyle3D = false;
  const int a = bSoftShadow ? 0 : 6;
  fThumbGaps = TVLThumbGaps{a, a, -1, a};
  fTransparentTextBack = true;
  fThumbnailsInternalBorder = 0;
  // A size of zero or less keeps the current one. Pictures were made to fit the old box, so they
  // are dropped when a size is given.
  if (iThumbWidth != 0 || iThumbHeight != 0) {
    if (iThumbWidth > 0) fThumbWidth = iThumbWidth;
    if (iThumbHeight > 0) fThumbHeight = iThumbHeight;
    for (auto& t : fThumbs) t = TThumb{};
  }
  fAutoGridWidth = bAutoGridWidth;
  UnlockPaint();
  // UnlockPaint refreshes only if a container change came in during the lock; the fields written
  // above do not count as one, so the refresh is requested here.
  Update();
}

// Pattern of the setters below: one that affects the grid calls Update, which also recomputes the
// scroll range; one that affects only drawing repaints; and one that changes the room left for the
// picture empties the slots as well.
void TVelloroMView::SetStyle(int v) { fStyle = v; viewport()->update(); }
void TVelloroMView::SetThumbWidth(int v) {
  if (v <= 0 || v == fThumbWidth) return;
  fThumbWidth = v;
  for (auto& t : fThumbs) t = TThumb{};
  Update();
}
void TVelloroMView::SetThumbHeight(int v) {
  if (v <= 0 || v == fThumbHeight) return;
  fThumbHeight = v;
  for (auto& t : fThumbs) t = TThumb{};
  Update();
}
void TVelloroMView::SetAutoGridWidth(bool v) { fAutoGridWidth = v; Update(); }
void TVelloroMView::SetGridWidth(int v) { fGridWidth = std::max(1, v); Update(); }
void TVelloroMView::SetTextMargin(int v) {
  fTextMargin = std::max(0, v);
  for (auto& t : fThumbs) t = TThumb{};
  Update();
}
void TVelloroMView::SetBorders(int horiz, int vert) {
  fHorizBorder = std::max(0, horiz);
  fVertBorder = std::max(0, vert);
  Update();
}
void TVelloroMView::SetThumbGaps(TVLThumbGaps v) { fThumbGaps = v; Update(); }
void TVelloroMView::SetSoftShadow(const TVLSoftShadow& v) { fSoftShadow = v; viewport()->update(); }
void TVelloroMView::SetStyle3D(bool v) { fStyle3D = v; viewport()->update(); }
void TVelloroMView::SetBackground(TColor v) { fBackground = v; viewport()->update(); }
void TVelloroMView::SetThumbnailsBackground(TColor v) { fThumbnailsBackground = v; viewport()->update(); }
void TVelloroMView::SetThumbnailsBackgroundSelected(TColor v) { fThumbnailsBackgroundSelected = v; viewport()->update(); }
void TVelloroMView::SetThumbnailsBackgroundHover(TColor v) { fThumbnailsBackgroundHover = v; viewport()->update(); }
void TVelloroMView::SetSelectedBorderColor(TColor v) { fSelectedBorderColor = v; viewport()->update(); }
void TVelloroMView::SetThumbnailsBorderColor(TColor v) { fThumbnailsBorderColor = v; viewport()->update(); }
void TVelloroMView::SetThumbnailsBorderWidth(int v) { fThumbnailsBorderWidth = std::max(0, v); viewport()->update(); }
void TVelloroMView::SetThumbnailsInternalBorder(int v) {
  fThumbnailsInternalBorder = std::max(0, v);
  for (auto& t : fThumbs) t = TThumb{};
  viewport()->update();
}
void TVelloroMView::SetTextColors(TColor top, TColor bottom, TColor info) {
  fTextColor = top;
  fBottomTextColor = bottom;
  fInfoTextColor = info;
  viewport()->update();
}
void TVelloroMView::SetTransparentTextBack(bool v) { fTransparentTextBack = v; viewport()->update(); }
void TVelloroMView::SetTexts(TVLDisplayText top, TVLDisplayText bottom, TVLDisplayText info) {
  fTopText = top;
  fBottomText = bottom;
  fInfoText = info;
  // Each text line shown takes its height from the picture, so the pictures have to be made again
  // to fit.
  for (auto& t : fThumbs) t = TThumb{};
  Update();
}

// --- layout -----------------------------------------------------------------

int TVelloroMView::CellWidth() const {
  // A negative right gap means the same as the left one: left 6 and right -1 add 12 to the cell.
  // The cell includes one border; the extra one at the strip's left edge is added by ImageRect.
  const int right = fThumbGaps.Right < 0 ? fThumbGaps.Left : fThumbGaps.Right;
  return fThumbWidth + fThumbGaps.Left + right + fHorizBorder;
}

int TVelloroMView::CellHeight() const { return fThumbHeight + fThumbGaps.Top + fThumbGaps.Bottom + fVertBorder; }

int TVelloroMView::TextLineHeight() const { return fontMetrics().height(); }

int TVelloroMView::Columns() const {
  if (!fAutoGridWidth) return std::max(1, fGridWidth);
  // A viewport 500 wide with border 8 and cells of 120 gives 492 / 120 = 4 columns. At least 1 is
  // returned even when no cell fits, because callers divide by the result.
  return std::max(1, (viewport()->width() - fHorizBorder) / std::max(1, CellWidth()));
}

void TVelloroMView::Relayout() {
  const int cols = Columns();
  // Rounded up: 10 frames in 4 columns take 13 / 4 = 3 rows.
  const int rows = (ImageCount() + cols - 1) / cols;
  const int contentH = fVertBorder + rows * CellHeight();
  QScrollBar* bar = verticalScrollBar();
  // The scroll bar pulls its value into the new range by itself, so the position stays valid when
  // frames disappear.
  bar->setRange(0, std::max(0, contentH - viewport()->height()));
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(std::max(1, CellHeight() / 4));
}

QRect TVelloroMView::ImageRect(int idx) const {
  if (idx < 0 || idx >= ImageCount()) return {};
  const int cols = Columns();
  const int col = idx % cols, row = idx / cols;
  // Viewport coordinates with the scroll position already subtracted, so the rectangle may lie
  // outside the visible part. With 4 columns, frame 5 is in column 1 of row 1.
  const int x = fHorizBorder + col * CellWidth() + fThumbGaps.Left;
  const int y = fVertBorder + row * CellHeight() + fThumbGaps.Top - verticalScrollBar()->value();
  return {x, y, fThumbWidth, fThumbHeight};
}

int TVelloroMView::ImageAt(const QPoint& pos) const {
  const int cols = Columns();
  const int cw = CellWidth(), ch = CellHeight();
  const int x = pos.x() - fHorizBorder;
  const int y = pos.y() + verticalScrollBar()->value() - fVertBorder;
  // Checked before dividing, since integer division rounds towards zero and would place a point
  // just left of the grid in column 0.
  if (x < 0 || y < 0) return -1;
  const int col = x / cw;
  if (col >= cols) return -1;
  const int idx = (y / ch) * cols + col;
  if (idx >= ImageCount()) return -1;
  // A cell also contains gaps and border, so the point must lie in the box itself; a click between
  // two boxes gives -1.
  return ImageRect(idx).contains(pos) ? idx : -1;
}

bool TVelloroMView::HasThumbnail(int idx) const {
  return idx >= 0 && idx < static_cast<int>(fThumbs.size()) && !fThumbs[static_cast<size_t>(idx)].Image.isNull();
}

void TVelloroMView::EnsureVisible(int idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  // The range is renewed first; with the old one, the scroll bar would cut off a move to a row
  // that was just added.
  Relayout();
  const QRect r = ImageRect(idx);
  QScrollBar* bar = verticalScrollBar();
  // Scrolls only as far as needed. In a viewport 400 high with border 8, a box whose bottom is at
  // 450 moves the position by 450 + 8 - 400 + 1 = 59.
  if (r.top() - fVertBorder < 0)
    bar->setValue(bar->value() + r.top() - fVertBorder);
  else if (r.bottom() + fVertBorder >= viewport()->height())
    bar->setValue(bar->value() + r.bottom() + fVertBorder - viewport()->height() + 1);
}

// --- painting ---------------------------------------------------------------

void TVelloroMView::MakeThumbnail(int idx) {
  TThumb& t = fThumbs[static_cast<size_t>(idx)];
  // Set before anything can fail, so a frame without readable pixels is not tried again on every
  // paint.
  t.Tried = true;
  if (!fMBitmap->HasPixels(idx)) return;
  // Straight from the store: going through the container would create the
  // frame's parameter record as a side effect of drawing.
  TVLVirtualImageList& store = fMBitmap->ImageList();
  TVLVirtualImage* entry = fMBitmap->ImageInfo(idx)->image;
  // Each bitmap obtained here must be released again. That is why exceptions are caught below
  // instead of leaving the function.
  TVLBitmap* bmp = store.GetBitmap(entry);
  if (bmp == nullptr) return;
  const int inner = fTextMargin + fThumbnailsInternalBorder;
  int textLines = (fTopText != vldtNone) + (fBottomText != vldtNone);
  try {
    // A box of 100 x 100 with inner 4 and two text lines of 15 leaves 92 x 62. If nothing is left,
    // the result is a null image and the box is drawn without a picture.
    t.Image = VLBitmapThumbnail(*bmp, fThumbWidth - 2 * inner,
                                fThumbHeight - 2 * inner - textLines * TextLineHeight());
  } catch (...) {
    t.Image = QImage();  // unreadable pixels: the box stays empty
  }
  store.ReleaseBitmap(bmp, false);
}

void TVelloroMView::DrawThumbnail(QPainter& p, int idx, const QRect& box) {
  const QPalette& pal = palette();
  const bool selected = idx == fSelectedImage;
  const bool hover = idx == fHoverImage;
  // Selection takes precedence over hover, and hover over the normal fill.
  TColor fill = selected ? fThumbnailsBackgroundSelected : hover ? fThumbnailsBackgroundHover : fThumbnailsBackground;
  if (fill != clNone) p.fillRect(box, VLColorToQColor(fill, pal));
  if (fStyle3D) {
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(box.topLeft(), box.topRight());
    p.drawLine(box.topLeft(), box.bottomLeft());
    p.setPen(pal.color(QPalette::Dark));
    p.drawLine(box.bottomLeft(), box.bottomRight());
    p.drawLine(box.topRight(), box.bottomRight());
  }
  if (selected) {
    p.setPen(QPen(VLColorToQColor(fSelectedBorderColor, pal), 1));
    p.setBrush(Qt::NoBrush);
    // drawRect with a one-pixel pen reaches one pixel beyond the rectangle on the right and
    // bottom; the adjustment keeps the frame inside the box.
    p.drawRect(box.adjusted(0, 0, -1, -1));
  } else if (fThumbnailsBorderWidth > 0) {
    p.setPen(QPen(VLColorToQColor(fThumbnailsBorderColor, pal), fThumbnailsBorderWidth));
    p.setBrush(Qt::NoBrush);
    p.drawRect(box.adjusted(0, 0, -1, -1));
  }

  // The same margins and line height as in MakeThumbnail; if the two differ, the picture no longer
  // fits the area left for it.
  const int inner = fTextMargin + fThumbnailsInternalBorder;
  QRect area = box.adjusted(inner, inner, -inner, -inner);
  const int lh = TextLineHeight();
  auto text = [&](TVLDisplayText kind) -> QString {
    switch (kind) {
      case vldtFilename: return QString::fromStdString(fMBitmap->ImageFilename(idx));
      case vldtImageIndex: return QString::number(idx + 1);
      default: return {};
    }
  };
  if (fTopText != vldtNone) {
    if (!fTransparentTextBack) p.fillRect(QRect(area.left(), area.top(), area.width(), lh), pal.color(QPalette::Base));
    p.setPen(VLColorToQColor(fTextColor, pal));
    p.drawText(QRect(area.left(), area.top(), area.width(), lh), Qt::AlignCenter, text(fTopText));
    area.setTop(area.top() + lh);
  }
  if (fBottomText != vldtNone) {
    // QRect's bottom is the last row inside the rectangle, so + 1 makes the text end exactly on
    // it.
    const QRect r(area.left(), area.bottom() - lh + 1, area.width(), lh);
    if (!fTransparentTextBack) p.fillRect(r, pal.color(QPalette::Base));
    p.setPen(VLColorToQColor(fBottomTextColor, pal));
    p.drawText(r, Qt::AlignCenter, text(fBottomText));
    area.setBottom(area.bottom() - lh);
  }

  const QImage& img = fThumbs[static_cast<size_t>(idx)].Image;
  // The picture is still waiting its turn or could not be made; frame and texts are drawn all the
  // same.
  if (img.isNull()) return;
  const QRect ir(area.left() + (area.width() - img.width()) / 2, area.top() + (area.height() - img.height()) / 2,
                 img.width(), img.height());
  if (fSoftShadow.Enabled) {
    // A few widening rings of fading black, offset towards the bottom right.
    const int rings = std::max(1, static_cast<int>(fSoftShadow.Radius + 0.5));
    const QRect sr = ir.translated(fSoftShadow.OffsetX, fSoftShadow.OffsetY);
    // Largest ring first, and the fills overlap, so the shadow darkens towards the picture. With
    // radius 2 and intensity 50 the alphas are 127 / 3 = 42 outside and 127 / 2 = 63 inside.
    for (int k = rings; k >= 1; --k) {
      const int alpha = 255 * fSoftShadow.Intensity / 100 / (k + 1);
      p.fillRect(sr.adjusted(-k + 1, -k + 1, k, k), QColor(0, 0, 0, alpha));
    }
  }
  p.drawImage(ir.topLeft(), img);
}

void TVelloroMView::paintEvent(QPaintEvent* event) {
  QPainter p(viewport());
  const QColor back = VLColorToQColor(fBackground, palette());
  // A transparent background is replaced by the window colour, since nothing else clears the
  // viewport.
  p.fillRect(event->rect(), back.alpha() == 0 ? palette().color(QPalette::Window) : back);
  const int n = ImageCount();
  // The loop below indexes the slots by frame number, so the sizes must agree before it starts.
  if (static_cast<int>(fThumbs.size()) != n) fThumbs.assign(static_cast<size_t>(n), TThumb{});
  if (n == 0) return;
  const int cols = Columns();
  // Starts at the first row that can be visible: scrolled to 300 with border 8 and cells 120 high,
  // 292 / 120 = 2 rows are skipped, so 4 columns start at frame 8.
  const int first = std::max(0, (verticalScrollBar()->value() - fVertBorder) / CellHeight()) * cols;
  int made = 0;
  fMorePending = false;
  for (int idx = first; idx < n; ++idx) {
    const QRect box = ImageRect(idx);
    // Later frames are never higher up, so the first box below the viewport ends the loop.
    if (box.top() > viewport()->height()) break;
    if (!box.intersects(event->rect())) continue;
    TThumb& t = fThumbs[static_cast<size_t>(idx)];
    if (!t.Tried) {
      if (made < kThumbnailsPerPaint) {
        MakeThumbnail(idx);
        ++made;
      } else {
        fMorePending = true;
      }
    }
    DrawThumbnail(p, idx, box);
  }
  // Repaints after the waiting events have been handled, and each round makes a few more until
  // none is missing. The viewport is the timer's context, so the call is dropped if the viewport
  // is gone.
  if (fMorePending) QTimer::singleShot(0, viewport(), [vp = viewport()] { vp->update(); });
}

void TVelloroMView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width can change the number of columns, and with it the number of rows and the scroll
  // range.
  Relayout();
}

void TVelloroMView::mousePressEvent(QMouseEvent* event) {
  setFocus(Qt::MouseFocusReason);
  if (event->button() == Qt::LeftButton) {
    const int idx = ImageAt(event->position().toPoint());
    if (idx >= 0) UserSelect(idx);
    // A left press is accepted even between the boxes, where it leaves the selection alone.
    event->accept();
    return;
  }
  QAbstractScrollArea::mousePressEvent(event);
}

void TVelloroMView::mouseMoveEvent(QMouseEvent* event) {
  const int idx = ImageAt(event->position().toPoint());
  if (idx != fHoverImage) {
    const int old = fHoverImage;
    fHoverImage = idx;
    // Only the box left and the box entered are repainted, not the whole strip.
    if (old >= 0) viewport()->update(ImageRect(old));
    if (idx >= 0) viewport()->update(ImageRect(idx));
  }
  QAbstractScrollArea::mouseMoveEvent(event);
}

void TVelloroMView::leaveEvent(QEvent* event) {
  if (fHoverImage >= 0) {
    // Must come before the reset, which would lose the index of the box to repaint.
    viewport()->update(ImageRect(fHoverImage));
    fHoverImage = -1;
  }
  QAbstractScrollArea::leaveEvent(event);
}

void TVelloroMView::keyPressEvent(QKeyEvent* event) {
  const int n = ImageCount();
  // An empty strip leaves its keys to the base class, as do keys without a case below.
  if (n == 0) return QAbstractScrollArea::keyPressEvent(event);
  const int cols = Columns();
  const int cur = fSelectedImage;
  int next = cur;
  switch (event->key()) {
    // With nothing selected, an arrow key picks the first frame.
    case Qt::Key_Left: next = cur < 0 ? 0 : cur - 1; break;
    case Qt::Key_Right: next = cur < 0 ? 0 : cur + 1; break;
    case Qt::Key_Up: next = cur < 0 ? 0 : cur - cols; break;
    case Qt::Key_Down: next = cur < 0 ? 0 : cur + cols; break;
    case Qt::Key_Home: next = 0; break;
    case Qt::Key_End: next = n - 1; break;
    default: return QAbstractScrollArea::keyPressEvent(event);
  }
  event->accept();
  // A step outside the strip is ignored, not clamped: with 10 frames in 4 columns, Down from frame
  // 7 asks for 11 and the selection stays.
  if (next >= 0 && next < n && next != cur) UserSelect(next);
}

// Box positions are computed from the scroll value at paint time, so a repaint is all that
// scrolling needs.
void TVelloroMView::scrollContentsBy(int, int) { viewport()->update(); }
