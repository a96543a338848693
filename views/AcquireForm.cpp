/*
 * Runs a modal device picker and paints its lines, each of which stores the raw device string as
 * item text and shows only the name and glyph parsed from it. VLRunAcquireForm fills the list,
 * preselects a line, sets the hue and runs the dialog. Glyphs are rendered and tinted on the first
 * show, so the hue has to be set before that. The delegate asks the form for the glyph vector at
 * every paint and hands each line to DrawSourceListItem. SelectedSource decides whether OK is
 * enabled and whether the dialog may be accepted.
 */
#include "views/AcquireForm.h"

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSvgRenderer>

#include "acquire/AcquireSource.h"
#include "imaging/Exception.h"
#include "views/DeviceGlyphData.h"

namespace {

constexpr int kGlyphSize = 18;

// A null widget fails every test, so callers may use the pointer freely once this returns true.
// QListWidget passes as a QListView.
bool IsListOrCombo(QWidget* w) {
  return qobject_cast<QComboBox*>(w) != nullptr || qobject_cast<QListView*>(w) != nullptr ||
         (w != nullptr && qobject_cast<QComboBox*>(w->parentWidget()) != nullptr);  // a combo's popup list
}

// The dialog's own texts in the default English table.
const char* const kCaption = "Select Acquire Device";
const char* const kLabel = "Select an Acquisition Device";

}  // namespace

void DrawSourceListItem(QWidget* Control, QPainter& Canvas, const QRect& Rect, const std::string& RawDeviceStr,
                        const std::vector<QPixmap>* Images, int ScannerGlyph, int CameraGlyph, int DriveGlyph,
                        int DeviceGlyph, int UnknownGlyph) {
  TVLAcquireSource src;
  try {
    src = ParseRawDeviceStr(RawDeviceStr);
  } catch (const EVLException&) {
    // An unparsable string falls back to a default source, so one bad line does not let an
    // exception escape into painting.
    src = {};
  }
  int glyph = -1;
  if (src.Api != vlaNone) {
    switch (src.DeviceType) {
      case vladScanner: glyph = ScannerGlyph; break;
      case vladCamera: glyph = CameraGlyph; break;
      case vladDrive: glyph = DriveGlyph; break;
      case vladDevice: glyph = DeviceGlyph; break;
      default: glyph = UnknownGlyph; break;
    }
  }
  if (!IsListOrCombo(Control)) throw EVLException("Invalid Destination");

  Canvas.fillRect(Rect, Canvas.brush());
  // Only the disabled state sets a pen here; otherwise the caller's pen colours the text, which is
  // how selected lines get their highlight colour.
  if (!Control->isEnabled()) Canvas.setPen(Control->palette().color(QPalette::Disabled, QPalette::Text));
  const QString name = QString::fromStdString(src.Name);
  // The range check also covers a glyph vector shorter than the caller's indices; such a line is
  // drawn as text only.
  const bool withGlyph = Images != nullptr && glyph >= 0 && glyph < static_cast<int>(Images->size()) &&
                         !(*Images)[static_cast<size_t>(glyph)].isNull();
  if (!withGlyph) {
    Canvas.drawText(QRect(Rect.left() + 4, Rect.top(), std::max(0, Rect.width() - 4), Rect.height()),
                    Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    return;
  }
  const QPixmap& pm = (*Images)[static_cast<size_t>(glyph)];
  const QSize gs = pm.deviceIndependentSize().toSize();
  const QBrush brush = Canvas.brush();
  Canvas.drawPixmap(Rect.left() + 2, Rect.top() + (Rect.height() - gs.height()) / 2, pm);
  Canvas.setBrush(brush);
  // Text starts 5 pixels after the glyph's width and stops 4 before the right edge, hence 9. A 285
  // pixel line with an 18 pixel glyph leaves 258 pixels, from offset 23 to 281; longer names are
  // elided.
  const int room = std::max(0, Rect.width() - gs.width() - 9);
  const QString shown = Canvas.fontMetrics().elidedText(name, Qt::ElideRight, room);
  Canvas.drawText(QRect(Rect.left() + gs.width() + 5, Rect.top(), room, Rect.height()),
                  Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

QImage VLAdjustGlyph(const QImage& Glyph, int DeviceGlyphHue, int GlyphIndex) {
  if (DeviceGlyphHue == 0) return Glyph;
  // Unpremultiplied ARGB is needed because the loop reads and writes plain colour values;
  // premultiplied ones would make half-transparent edge pixels look too dark.
  QImage img = Glyph.convertToFormat(QImage::Format_ARGB32);
  int shift = 0;
  bool grey = false;
  double lightness = 0;  // fraction: negative darkens toward black, positive lightens toward white
  switch (DeviceGlyphHue) {
    case -999: grey = true, lightness = -0.05; break;
    case -998: grey = true, lightness = -0.20; break;
    case -990: grey = true, lightness = 0.10; break;
    case -997:
      // Glyph indices 0 to 3 give shifts of -160, -133, -106 and -79 degrees.
      shift = -160 + 27 * GlyphIndex;
      while (shift > 180) shift -= 333;
      break;
    default: shift = DeviceGlyphHue; break;
  }
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int a = qAlpha(row[x]);
      if (a == 0) continue;
      QColor c = QColor::fromRgb(row[x]).toHsl();
      float h = c.hslHueF(), s = c.hslSaturationF(), l = c.lightnessF();
      if (grey) s = 0;
      // QColor reports hue -1 for greys, which fromHslF would not take together with a shift. For
      // the rest, adding 2 keeps the fmod argument positive for moderate negative shifts: hue 0.1
      // shifted by -160 degrees becomes 1.656 and wraps to 0.656.
      if (h < 0) h = 0;  // achromatic: no hue to turn
      else h = static_cast<float>(std::fmod(h + shift / 360.0 + 2.0, 1.0));
      // Scales toward black or toward white: lightness 0.5 becomes 0.4 at -0.20 and 0.55 at 0.10.
      l = lightness < 0 ? static_cast<float>(l * (1 + lightness)) : static_cast<float>(l + (1 - l) * lightness);
      QColor out = QColor::fromHslF(h, s, std::clamp(l, 0.0f, 1.0f));
      row[x] = qRgba(out.red(), out.green(), out.blue(), a);
    }
  }
  return img;
}

std::vector<QPixmap> VLLoadDeviceGlyphs(int DeviceGlyphHue) {
  std::vector<QPixmap> out;
  for (int i = 0; i < 4; ++i) {
    QSvgRenderer svg{QByteArray(kVLDeviceGlyphSvg[i])};
    // All or nothing: one failing glyph empties the result, and DrawsGlyphs then switches the list
    // to names only.
    if (!svg.isValid()) return {};
    QImage img(kGlyphSize, kGlyphSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
      // The inner block ends the painter before the image is converted and copied.
      QPainter p(&img);
      svg.render(&p);
    }
    out.push_back(QPixmap::fromImage(VLAdjustGlyph(img, DeviceGlyphHue, i)));
  }
  return out;
}

// --- the delegate ---------------------------------------------------------------------

TVLSourceItemDelegate::TVLSourceItemDelegate(std::function<const std::vector<QPixmap>*()> Images, int ItemHeight,
                                             QObject* parent)
    : QStyledItemDelegate(parent), fImages(std::move(Images)), fItemHeight(ItemHeight) {}

void TVLSourceItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                  const QModelIndex& index) const {
  painter->save();
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const QPalette& pal = option.palette;
  // DrawSourceListItem fills the line with the current brush and writes with the current pen, so
  // both must be set before the call.
  painter->setBrush(selected ? pal.highlight() : pal.base());
  painter->setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
  painter->setFont(option.font);
  auto* control = const_cast<QWidget*>(option.widget);
  // Glyph indices follow the order of VLLoadDeviceGlyphs; an unknown device type shares index 0
  // with scanners.
  DrawSourceListItem(control, *painter, option.rect, index.data(Qt::DisplayRole).toString().toStdString(),
                     fImages ? fImages() : nullptr, 0, 1, 2, 3, 0);
  painter->restore();
}

QSize TVLSourceItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize s = QStyledItemDelegate::sizeHint(option, index);
  s.setHeight(fItemHeight);
  return s;
}

// --- the form ---------------------------------------------------------------------------

TVLAcquireForm::TVLAcquireForm(QWidget* parent) : QDialog(parent) {
  setObjectName("VLAcquireForm");
  setWindowTitle(kCaption);
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  QFont f("Tahoma");
  f.setPixelSize(11);
  setFont(f);
  // The child pointers are not set yet, but Qt delays the resize event of a hidden widget until it
  // is shown, so Arrange runs only after they exist.
  resize(314, 266);

  lblCaption = new QLabel("Select an acquisition device:", this);
  lblCaption->setObjectName("lblCaption");
  lblCaption->setGeometry(12, 10, 135, 13);
  lbxSources = new QListWidget(this);
  lbxSources->setObjectName("lbxSources");
  lbxSources->setGeometry(12, 31, 289, 185);
  lbxSources->setUniformItemSizes(true);
  // The view does not take ownership of a delegate, so the list is also passed as its parent.
  lbxSources->setItemDelegate(new TVLSourceItemDelegate(
      [this]() -> const std::vector<QPixmap>* { return DrawsGlyphs() ? &imlDevices : nullptr; }, 20, lbxSources));
  pnlButtons = new QWidget(this);
  pnlButtons->setObjectName("pnlButtons");
  pnlButtons->setGeometry(0, 220, 314, 45);
  btnOK = new QPushButton("OK", pnlButtons);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(134, 8, 80, 25);
  btnOK->setDefault(true);
  btnOK->setEnabled(false);
  btnCancel = new QPushButton("Cancel", pnlButtons);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(220, 8, 81, 25);
  // Button glyphs only at 100 % scale, where they are drawn crisp.
  if (logicalDpiX() == 96 && devicePixelRatioF() <= 1.0) {
    btnOK->setIcon(style()->standardIcon(QStyle::SP_DialogOkButton));
    btnCancel->setIcon(style()->standardIcon(QStyle::SP_DialogCancelButton));
  }

  // Both signals are needed: a click on the line that is already current changes no row, while
  // keyboard moves and SetSelectedSource cause no click.
  connect(lbxSources, &QListWidget::itemClicked, this, [this] { ListClick(); });
  connect(lbxSources, &QListWidget::currentRowChanged, this, [this] { ListClick(); });
  connect(lbxSources, &QListWidget::itemDoubleClicked, this, [this] { ListDoubleClick(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { OKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

std::string TVLAcquireForm::SelectedSource() const {
  QListWidgetItem* item = lbxSources->currentItem();
  // Qt keeps the current item apart from the selection, so a current line can be unselected. A
  // line with empty text also counts as no choice.
  if (item == nullptr || !item->isSelected()) return {};
  return item->text().toStdString();
}

void TVLAcquireForm::SetSelectedSource(const std::string& v) {
  const QString q = QString::fromStdString(v);
  for (int i = 0; !v.empty() && i < lbxSources->count(); ++i)
    if (lbxSources->item(i)->text() == q) {
      // This also selects the line and, when the row changes, reaches ListClick through
      // currentRowChanged.
      lbxSources->setCurrentRow(i);
      return;
    }
  lbxSources->setCurrentRow(-1);
  lbxSources->clearSelection();
}

bool TVLAcquireForm::DrawsGlyphs() const {
  return fDeviceGlyphHue != -900 && imlDevices.size() >= 4 && logicalDpiX() == 96;
}

void TVLAcquireForm::UpdateLanguage() {
  setWindowTitle(kCaption);
  lblCaption->setText(kLabel);
  // The new text may not fit the fixed width given in the constructor.
  lblCaption->adjustSize();
  btnOK->setText("OK");
  btnCancel->setText("Cancel");
}

void TVLAcquireForm::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  // Show events recur each time the dialog reappears; glyph loading and setup happen once.
  if (!fHaveActivated) FirstActivation();
}

void TVLAcquireForm::FirstActivation() {
  fHaveActivated = true;
  imlDevices = VLLoadDeviceGlyphs(fDeviceGlyphHue);
  UpdateLanguage();
  // No event processing here: a handler run from inside the show could close
  // the dialog before its loop has started, and the loop would then wait forever.
  Arrange();
  btnOK->setEnabled(!SelectedSource().empty());
  lbxSources->viewport()->update();
}

void TVLAcquireForm::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  Arrange();
}

void TVLAcquireForm::Arrange() {
  // The panel moves first because the list's height depends on its position. At 314 x 266 the
  // panel lands at y 221 and the list becomes 290 x 185.
  pnlButtons->move(width() - pnlButtons->width(), height() - pnlButtons->height());
  const int left = lbxSources->x();
  lbxSources->setGeometry(left, lbxSources->y(), width() - 2 * left, pnlButtons->y() - lbxSources->y() - 5);
}

void TVLAcquireForm::ListClick() { btnOK->setEnabled(!SelectedSource().empty()); }

void TVLAcquireForm::ListDoubleClick() {
  if (!SelectedSource().empty()) accept();
}

void TVLAcquireForm::OKClick() {
  // A click without a selected line (Enter on the default button) keeps the dialog open.
  if (!SelectedSource().empty()) accept();
}

bool VLRunAcquireForm(QWidget* Parent, const std::vector<std::string>& Items, std::string& Selected,
                      int DeviceGlyphHue, const std::function<void(QDialog*)>& OnShow) {
  TVLAcquireForm form(Parent != nullptr ? Parent->window() : nullptr);
  for (const std::string& s : Items) form.lbxSources->addItem(QString::fromStdString(s));
  // The lines must already be in the list, since the value is looked up among them.
  form.SetSelectedSource(Selected);
  form.SetDeviceGlyphHue(DeviceGlyphHue);
  if (OnShow) OnShow(&form);
  // Centring comes after OnShow, so a size set there is taken into account.
  if (QScreen* screen = form.screen()) form.move(screen->geometry().center() - form.rect().center());
  // On cancel, Selected keeps the caller's value. The form lives on the stack, so OnShow must not
  // keep its pointer beyond this call.
  if (form.exec() != QDialog::Accepted) return false;
  Selected = form.SelectedSource();
  return true;
}
