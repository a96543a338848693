// TVLAcquireForm: the modal dialog "Select Acquire Device", in which the user
// picks one device out of the devices of several interfaces. Each line holds
// a raw device string and is drawn as the device kind's glyph and the
// device's name; the same drawing routine, DrawSourceListItem, draws the
// source combo of the main window.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QPainter;
class QPushButton;

// Draws one list or combo item holding a raw device string: the glyph of its
// device kind (none for a string that does not parse, or without Images, or
// for a negative index) and the device's name, greyed when Control is
// disabled. The background is filled with the painter's current brush.
// Control must be a combo box or a list box, else EVLException "Invalid Destination".
void DrawSourceListItem(QWidget* Control, QPainter& Canvas, const QRect& Rect, const std::string& RawDeviceStr,
                        const std::vector<QPixmap>* Images, int ScannerGlyph, int CameraGlyph, int DriveGlyph,
                        int DeviceGlyph, int UnknownGlyph);

// Colours of the device glyphs by DeviceGlyphHue: -999 grey, 5 % darker;
// -998 grey, 20 % darker; -990 grey, 10 % lighter; -997 one hue per glyph
// (-160 degrees for the first, 27 more for each next one); 0 unchanged; any
// other value shifts the hue by that many degrees. Alpha is kept.
QImage VLAdjustGlyph(const QImage& Glyph, int DeviceGlyphHue, int GlyphIndex);
// The four 18 x 18 glyphs (0 scanner, 1 camera, 2 drive, 3 device) adjusted
// by the hue; empty when they cannot be loaded.
std::vector<QPixmap> VLLoadDeviceGlyphs(int DeviceGlyphHue);

// Paints list lines through DrawSourceListItem.
class TVLSourceItemDelegate : public QStyledItemDelegate {
 public:
  // Images: the glyphs to use, or null for names only; ItemHeight: the fixed line height.
  TVLSourceItemDelegate(std::function<const std::vector<QPixmap>*()> Images, int ItemHeight, QObject* parent);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  std::function<const std::vector<QPixmap>*()> fImages;
  int fItemHeight;
};

class TVLAcquireForm : public QDialog {
  Q_OBJECT

 public:
  explicit TVLAcquireForm(QWidget* parent = nullptr);

  QLabel* lblCaption;
  QListWidget* lbxSources;
  QWidget* pnlButtons;
  QPushButton* btnOK;
  QPushButton* btnCancel;
  std::vector<QPixmap> imlDevices;

  // The line at the list's current row; empty when none is selected.
  std::string SelectedSource() const;
  // Selects the first line equal to the value; empty or unknown clears the selection.
  void SetSelectedSource(const std::string& v);
  int DeviceGlyphHue() const { return fDeviceGlyphHue; }
  void SetDeviceGlyphHue(int v) { fDeviceGlyphHue = v; }
  bool HaveActivated() const { return fHaveActivated; }
  // Whether the lines are drawn with glyphs (not for hue -900, without all
  // four glyphs, or off 96 dots per inch).
  bool DrawsGlyphs() const;
  void UpdateLanguage();

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void FirstActivation();
  void Arrange();
  void ListClick();
  void ListDoubleClick();
  void OKClick();

  bool fHaveActivated = false;
  int fDeviceGlyphHue = -999;
};

// Shows the form modally over the lines; on OK, Selected receives the chosen
// line. OnShow, when given, sees the form before it is shown.
bool VLRunAcquireForm(QWidget* Parent, const std::vector<std::string>& Items, std::string& Selected,
                      int DeviceGlyphHue, const std::function<void(QDialog*)>& OnShow = {});
