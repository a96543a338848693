// TVelloroMView: the thumbnail strip. It owns the document (a TVLMultiBitmap
// whose pixels live in a delete-on-close temporary file), mirrors every
// structural change the container reports, draws one cached, reduced copy
// per frame in a grid whose column count follows the width, and selects by
// click and arrow keys.
//
// On first use it creates its multi-frame I/O component (MIO) and its
// processing component (Proc), both attached to it and reporting through the
// strip's OnProgress and OnFinishWork handlers.
#pragma once

#include <QAbstractScrollArea>
#include <QImage>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/MultiBitmap.h"
#include "imaging/MultiBitmapOwner.h"
#include "io/VelloroMIO.h"
#include "proc/VelloroProc.h"

using TVLImageSelectEvent = std::function<void(void* Sender, int idx)>;
using TVLFinishWorkEvent = std::function<void(void* Sender)>;
// Which of the library's dialogs is about to be shown.
enum class TVLDialogKind : uint8_t { vlfAcquireSource };
using enum TVLDialogKind;
// Sees a dialog before it is shown (to adjust it, or to answer it in tests).
using TVLShowDialogEvent = std::function<void(void* Sender, TVLDialogKind Kind, class QDialog* Dialog)>;

// What is kept of each frame besides its thumbnail (only full images here).
enum class TVLStorageType : uint8_t { vltNormal };
using enum TVLStorageType;

// Text shown above or below a thumbnail.
enum class TVLDisplayText : uint8_t { vldtNone, vldtFilename, vldtImageIndex };
using enum TVLDisplayText;

struct TVLSoftShadow {
  bool Enabled = false;
  double Radius = 2.0;
  int OffsetX = 1, OffsetY = 1;
  int Intensity = 50;  // percent
};

// Space around a thumbnail box; a Right of -1 takes the Left value.
struct TVLThumbGaps {
  int Left = 0, Top = 0, Right = -1, Bottom = 0;
};

class TVelloroMView : public QAbstractScrollArea,
                      public TVLMultiBitmapOwner,
                      public TVLMIOViewLink,
                      public TVLProcViewLink {
  Q_OBJECT

 public:
  explicit TVelloroMView(QWidget* parent = nullptr);
  ~TVelloroMView() override;

  // --- the document -----------------------------------------------------
  TVLMultiBitmap& VLMBitmap() { return *fMBitmap; }
  int ImageCount() const { return fMBitmap->Count(); }
  // -1 when none; selecting an index outside the frames does nothing.
  int SelectedImage() const { return fSelectedImage; }
  void SetSelectedImage(int idx);
  // Frame idx at full resolution into bmp; "Index out of bounds (%d)" outside the frames.
  void CopyToVLBitmap(int idx, TVLBitmap& bmp);
  // The selected frame's bitmap, checked out for editing (null when nothing
  // is selected or it has no pixels); it goes back to the store, with its
  // changes, at the next update or structural change.
  TVLBitmap* CurrentImage();
  int ImageWidth(int idx) { return fMBitmap->ImageWidth(idx); }
  int ImageHeight(int idx) { return fMBitmap->ImageHeight(idx); }

  // An empty frame at idx (at the end when beyond), which becomes the selected one.
  void InsertImage(int idx);
  int AppendImage();
  // Stores the bitmap's pixels as frame idx (the caller keeps the bitmap) and redraws it.
  void SetImage(int idx, TVLBitmap* bmp);
  void DeleteImage(int idx);
  void Clear();

  // The thumbnail of frame idx is drawn again from its pixels.
  void InvalidateThumbnail(int idx);
  // Redraws; the layout follows the frame count.
  void Update();

  // Container-driven refreshes wait while painting is locked (the I/O
  // component locks it during a load); an explicit Update() still draws.
  void LockPaint() { ++fPaintLock; }
  void UnlockPaint();

  // --- components ---------------------------------------------------------
  TVelloroMIO* MIO();
  // Selects frame 0 first when nothing is selected.
  TVelloroProc* Proc();
  bool HasMIO() const { return fMIO != nullptr; }
  bool HasProc() const { return fProc != nullptr; }

  // --- events -------------------------------------------------------------
  const TVLImageSelectEvent& OnImageSelect() const { return fOnImageSelect; }
  void SetOnImageSelect(TVLImageSelectEvent e) { fOnImageSelect = std::move(e); }
  const TVLProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TVLProgressEvent e);
  const TVLFinishWorkEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TVLFinishWorkEvent e);
  void SetOnShowDialog(TVLShowDialogEvent e) { fOnShowDialog = std::move(e); }
  // What the components call.
  void DoProgress(int per);
  void DoFinishWork();

  // --- appearance ---------------------------------------------------------
  void SetModernStyling(bool bAutoGridWidth, int iThumbWidth, int iThumbHeight, bool bSoftShadow, bool DarkColors);
  int Style() const { return fStyle; }
  void SetStyle(int v);
  TVLStorageType StorageType() const { return fStorageType; }
  void SetStorageType(TVLStorageType v) { fStorageType = v; }
  int ThumbWidth() const { return fThumbWidth; }
  int ThumbHeight() const { return fThumbHeight; }
  void SetThumbWidth(int v);
  void SetThumbHeight(int v);
  bool AutoGridWidth() const { return fAutoGridWidth; }
  void SetAutoGridWidth(bool v);
  // Columns when the grid width is not automatic.
  int GridWidth() const { return fGridWidth; }
  void SetGridWidth(int v);
  int TextMargin() const { return fTextMargin; }
  void SetTextMargin(int v);
  int HorizBorder() const { return fHorizBorder; }
  int VertBorder() const { return fVertBorder; }
  void SetBorders(int horiz, int vert);
  TVLThumbGaps ThumbGaps() const { return fThumbGaps; }
  void SetThumbGaps(TVLThumbGaps v);
  const TVLSoftShadow& SoftShadow() const { return fSoftShadow; }
  void SetSoftShadow(const TVLSoftShadow& v);
  bool Style3D() const { return fStyle3D; }
  void SetStyle3D(bool v);
  TColor Background() const { return fBackground; }
  void SetBackground(TColor v);
  TColor ThumbnailsBackground() const { return fThumbnailsBackground; }
  void SetThumbnailsBackground(TColor v);
  TColor ThumbnailsBackgroundSelected() const { return fThumbnailsBackgroundSelected; }
  void SetThumbnailsBackgroundSelected(TColor v);
  TColor ThumbnailsBackgroundHover() const { return fThumbnailsBackgroundHover; }
  void SetThumbnailsBackgroundHover(TColor v);
  TColor SelectedBorderColor() const { return fSelectedBorderColor; }
  void SetSelectedBorderColor(TColor v);
  TColor ThumbnailsBorderColor() const { return fThumbnailsBorderColor; }
  void SetThumbnailsBorderColor(TColor v);
  int ThumbnailsBorderWidth() const { return fThumbnailsBorderWidth; }
  void SetThumbnailsBorderWidth(int v);
  int ThumbnailsInternalBorder() const { return fThumbnailsInternalBorder; }
  void SetThumbnailsInternalBorder(int v);
  TColor TextColor() const { return fTextColor; }       // top text
  TColor BottomTextColor() const { return fBottomTextColor; }
  TColor InfoTextColor() const { return fInfoTextColor; }
  void SetTextColors(TColor top, TColor bottom, TColor info);
  bool TransparentTextBack() const { return fTransparentTextBack; }
  void SetTransparentTextBack(bool v);
  TVLDisplayText TopText() const { return fTopText; }
  TVLDisplayText BottomText() const { return fBottomText; }
  TVLDisplayText InfoText() const { return fInfoText; }
  void SetTexts(TVLDisplayText top, TVLDisplayText bottom, TVLDisplayText info);

  // --- layout queries (tests, screenshots) -------------------------------
  int Columns() const;
  // The thumbnail box of frame idx in viewport coordinates.
  QRect ImageRect(int idx) const;
  // Frame under a viewport point, -1 when none.
  int ImageAt(const QPoint& pos) const;
  bool HasThumbnail(int idx) const;
  // Scrolls so that frame idx is visible.
  void EnsureVisible(int idx);

  // --- TVLMultiBitmapOwner ----------------------------------------------
  bool IsOwnerDestroying() const override { return fDestroying; }
  void MultiBitmapChanged(TVLUpdateParamsOp Operation, int Index, int ParamEx, const std::vector<int>& Group) override;
  void MultiBitmapRefresh(bool FullUpdate) override;

  // --- TVLMIOViewLink -----------------------------------------------------
  TVLCustomMultiBitmap* MIOMultiBitmap() override { return fMBitmap.get(); }
  int MIOSelectedImage() const override { return fSelectedImage; }
  int MIOSelectedCount() const override { return fSelectedImage >= 0 ? 1 : 0; }
  int MIOSelectedFrame(int k) const override { return k == 0 ? fSelectedImage : -1; }
  void MIOInsertImage(int Idx) override { InsertImage(Idx); }
  void MIOSetImage(int Idx, TVLBitmap& Bitmap) override { SetImage(Idx, &Bitmap); }
  void MIOImageLoaded(int Idx) override { InvalidateThumbnail(Idx); }
  void MIOLockPaint() override { LockPaint(); }
  void MIOUnlockPaint() override { UnlockPaint(); }
  void MIOUpdate() override { Update(); }

  // --- TVLProcViewLink ----------------------------------------------------
  TVLCustomMultiBitmap* ProcMultiBitmap() override { return fMBitmap.get(); }
  int ProcShownFrame() override;
  TColor ProcBackground() const override;
  void ProcImageEdited(int Index) override { InvalidateThumbnail(Index); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  struct TThumb {
    QImage Image;
    bool Tried = false;  // made (or found without pixels) since the last change
  };
  int CellWidth() const;
  int CellHeight() const;
  int TextLineHeight() const;
  void Relayout();
  void UserSelect(int idx);
  void MakeThumbnail(int idx);
  void DrawThumbnail(class QPainter& p, int idx, const QRect& box);

  std::unique_ptr<TVLMultiBitmap> fMBitmap;
  std::unique_ptr<TVelloroMIO> fMIO;
  std::unique_ptr<TVelloroProc> fProc;
  std::vector<TThumb> fThumbs;  // one per frame, in frame order
  int fSelectedImage = -1;
  int fHoverImage = -1;
  int fPaintLock = 0;
  bool fRefreshPending = false;
  bool fDestroying = false;
  bool fMorePending = false;

  TVLImageSelectEvent fOnImageSelect;
  TVLProgressEvent fOnProgress;
  TVLFinishWorkEvent fOnFinishWork;
  TVLShowDialogEvent fOnShowDialog;

  int fStyle = 0;
  TVLStorageType fStorageType = vltNormal;
  int fThumbWidth = 100, fThumbHeight = 100;
  bool fAutoGridWidth = true;
  int fGridWidth = 1;
  int fTextMargin = 0;
  int fHorizBorder = 4, fVertBorder = 4;
  TVLThumbGaps fThumbGaps{5, 5, -1, 5};
  TVLSoftShadow fSoftShadow;
  bool fStyle3D = false;
  TColor fBackground;
  TColor fThumbnailsBackground;
  TColor fThumbnailsBackgroundSelected;
  TColor fThumbnailsBackgroundHover;
  TColor fSelectedBorderColor;
  TColor fThumbnailsBorderColor = clBlack;
  int fThumbnailsBorderWidth = 0;
  int fThumbnailsInternalBorder = 0;
  TColor fTextColor, fBottomTextColor, fInfoTextColor;
  bool fTransparentTextBack = false;
  TVLDisplayText fTopText = vldtNone, fBottomText = vldtNone, fInfoText = vldtNone;
};
