/*
 * Puts Qt forms behind the three questions the acquisition service asks: which device, which scan
 * settings and which picture. TVLQtWiaDialogs registers one hook per question and its destructor
 * replaces them with empty ones. Each hook builds its form from the caller's data, runs it modally
 * and passes the answer back only after acceptance, so cancelling leaves the caller's choice as it
 * was. The forms keep their state in the widgets, and a list row doubles as the index into the
 * caller's vector.
 */
#include "app/WiaDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "platform/wia/WiaTypes.h"

namespace {

// The service hands over an opaque window; dialogs belong to the active window.
QWidget* ParentOf(void*) { return QApplication::activeWindow(); }

// The kind sits in the upper 16 bits and the lower half is shifted out, so 0x00010005 is looked up
// as 1. A value without a case reads as Device.
QString Kind(int32_t deviceType) {
  switch (deviceType >> 16) {
    case VLWIA_StiDeviceTypeScanner: return "Scanner";
    case VLWIA_StiDeviceTypeDigitalCamera: return "Camera";
    case VLWIA_StiDeviceTypeStreamingVideo: return "Video";
    default: return "Device";
  }
}

// Makes the Cancel and confirm buttons of a form. The confirm button comes back through ok, a
// reference to the form's own member, so this must run before the form names or enables that
// button.
QDialogButtonBox* Buttons(QDialog* d, const QString& okText, QPushButton*& ok) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Cancel, d);
  ok = box->addButton(okText, QDialogButtonBox::AcceptRole);
  ok->setDefault(true);
  QObject::connect(box, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, d, &QDialog::reject);
  return box;
}

}  // namespace

TVLQtWiaDialogs::TVLQtWiaDialogs() {
  VLWiaSetDialogHooks(
      [](void* parent, const std::vector<TVLWiaDeviceChoice>& devices) {
        TVLWiaSelectDeviceDialog d(devices, ParentOf(parent));
        return d.exec() == QDialog::Accepted ? d.Chosen() : -1;
      },
      [](void* parent, TVLWiaScanChoice& choice) {
        TVLWiaScanDialog d(choice, ParentOf(parent));
        if (d.exec() != QDialog::Accepted) return false;
        d.Store(choice);
        return true;
      },
      [](void* parent, TVLWiaPictureChoice& choice) {
        TVLWiaPictureDialog d(choice, ParentOf(parent));
        if (d.exec() != QDialog::Accepted) return false;
        d.Store(choice);
        return true;
      });
}

TVLQtWiaDialogs::~TVLQtWiaDialogs() { VLWiaSetDialogHooks({}, {}, {}); }

TVLWiaSelectDeviceDialog::TVLWiaSelectDeviceDialog(const std::vector<TVLWiaDeviceChoice>& devices, QWidget* parent)
    : QDialog(parent), Devices1(new QListWidget(this)) {
  setObjectName("WiaSelectDeviceDialog");
  setWindowTitle("Select Device");
  setMinimumWidth(360);
  Devices1->setObjectName("Devices1");
  for (const TVLWiaDeviceChoice& d : devices)
    Devices1->addItem(QString::fromStdString(d.Name) + "  (" + Kind(d.DeviceType) + ", " +
                      QString::fromStdString(d.Vendor) + ")");
  if (!devices.empty()) Devices1->setCurrentRow(0);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Which device do you want to use?", this));
  layout->addWidget(Devices1);
  layout->addWidget(Buttons(this, "OK", OK1));
  OK1->setObjectName("OK1");
  // The first row was selected before the signal is connected, so the starting state is set by
  // hand; with no devices the row is -1 and OK stays grey.
  OK1->setEnabled(Devices1->currentRow() >= 0);
  connect(Devices1, &QListWidget::currentRowChanged, this, [this](int row) { OK1->setEnabled(row >= 0); });
  connect(Devices1, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
}

int TVLWiaSelectDeviceDialog::Chosen() const { return Devices1->currentRow(); }

TVLWiaScanDialog::TVLWiaScanDialog(const TVLWiaScanChoice& choice, QWidget* parent) : QDialog(parent) {
  setObjectName("WiaScanDialog");
  setWindowTitle("Scan using " + QString::fromStdString(choice.DeviceName));
  auto* layout = new QVBoxLayout(this);

  auto* paper = new QGroupBox("Paper source", this);
  auto* paperLayout = new QFormLayout(paper);
  Source1 = new QComboBox(paper);
  Source1->setObjectName("Source1");
  Source1->addItems({"Flatbed", "Document Feeder"});
  // Index 0 is the flatbed and 1 the feeder; Store relies on the same numbers. A request for the
  // feeder falls back to the flatbed when the device has none.
  Source1->setCurrentIndex(choice.UseFeeder && choice.HasFeeder ? 1 : 0);
  Source1->setEnabled(choice.HasFeeder);
  Duplex1 = new QCheckBox("Scan both sides", paper);
  Duplex1->setObjectName("Duplex1");
  Duplex1->setChecked(choice.Duplex);
  // The lambda lives on in the connection after the constructor returns, so it copies choice
  // instead of holding the caller's reference. It is called once by hand because setCurrentIndex
  // above ran before the connection.
  auto duplexState = [this, choice] { Duplex1->setEnabled(choice.HasDuplex && Source1->currentIndex() == 1); };
  duplexState();
  connect(Source1, &QComboBox::currentIndexChanged, this, duplexState);
  paperLayout->addRow("Source:", Source1);
  paperLayout->addRow(Duplex1);
  layout->addWidget(paper);

  // Radio buttons with the same parent exclude one another. Colour is tested first below, so an
  // intent with both the colour and grayscale bits checks Color1, and one with neither checks
  // Text1.
  auto* picture = new QGroupBox("Picture type", this);
  auto* pictureLayout = new QVBoxLayout(picture);
  Color1 = new QRadioButton("Color picture", picture);
  Grayscale1 = new QRadioButton("Grayscale picture", picture);
  Text1 = new QRadioButton("Black and white picture or text", picture);
  Color1->setObjectName("Color1");
  Grayscale1->setObjectName("Grayscale1");
  Text1->setObjectName("Text1");
  for (QRadioButton* b : {Color1, Grayscale1, Text1}) pictureLayout->addWidget(b);
  (choice.Intent & VLWIA_INTENT_IMAGE_TYPE_COLOR       ? Color1
   : choice.Intent & VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE ? Grayscale1
                                                       : Text1)
      ->setChecked(true);
  layout->addWidget(picture);

  auto* form = new QFormLayout;
  Resolution1 = new QSpinBox(this);
  Resolution1->setObjectName("Resolution1");
  // The range goes in before the value: with the spin box's default maximum of 99, a value of 300
  // would be cut. A request for 50 shows 75.
  Resolution1->setRange(75, 1200);
  Resolution1->setValue(choice.Resolution);
  form->addRow("Resolution (DPI):", Resolution1);
  layout->addLayout(form);
  layout->addWidget(Buttons(this, "Scan", Scan1));
  Scan1->setObjectName("Scan1");
}

void TVLWiaScanDialog::Store(TVLWiaScanChoice& choice) const {
  choice.UseFeeder = choice.HasFeeder && Source1->currentIndex() == 1;
  // A tick stays on the disabled box after a switch back to the flatbed, so the check mark alone
  // does not count.
  choice.Duplex = choice.UseFeeder && Duplex1->isEnabled() && Duplex1->isChecked();
  choice.Intent = Color1->isChecked()       ? VLWIA_INTENT_IMAGE_TYPE_COLOR
                  : Grayscale1->isChecked() ? VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE
                                            : VLWIA_INTENT_IMAGE_TYPE_TEXT;
  choice.Resolution = Resolution1->value();
}

TVLWiaPictureDialog::TVLWiaPictureDialog(const TVLWiaPictureChoice& choice, QWidget* parent)
    : QDialog(parent), Pictures1(new QListWidget(this)) {
  setObjectName("WiaPictureDialog");
  setWindowTitle("Get Pictures from " + QString::fromStdString(choice.DeviceName));
  setMinimumSize(420, 300);
  Pictures1->setObjectName("Pictures1");
  Pictures1->setViewMode(QListView::IconMode);
  Pictures1->setIconSize(QSize(96, 120));
  Pictures1->setResizeMode(QListView::Adjust);
  for (const auto& p : choice.Pictures) {
    QPixmap icon;
    // An icon needs positive sizes and a buffer holding all rows: 96 x 120 takes 34560 bytes. The
    // stride is given because the rows are packed, not padded to 4 bytes, and copy() detaches the
    // pixels from the buffer in choice. A picture failing the test still gets its row, which keeps
    // rows and indexes in step.
    if (p.ThumbWidth > 0 && p.ThumbHeight > 0 &&
        p.ThumbRGB.size() >= static_cast<size_t>(p.ThumbWidth) * p.ThumbHeight * 3)
      icon = QPixmap::fromImage(QImage(p.ThumbRGB.data(), p.ThumbWidth, p.ThumbHeight, p.ThumbWidth * 3,
                                       QImage::Format_RGB888)
                                    .copy());
    Pictures1->addItem(new QListWidgetItem(QIcon(icon), QString::fromStdString(p.Name)));
  }
  if (choice.Chosen >= 0 && choice.Chosen < Pictures1->count()) Pictures1->setCurrentRow(choice.Chosen);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Select the picture you want to get:", this));
  layout->addWidget(Pictures1);
  layout->addWidget(Buttons(this, "Get Picture", Get1));
  Get1->setObjectName("Get1");
  Get1->setEnabled(Pictures1->currentRow() >= 0);
  connect(Pictures1, &QListWidget::currentRowChanged, this, [this](int row) { Get1->setEnabled(row >= 0); });
  connect(Pictures1, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
}

void TVLWiaPictureDialog::Store(TVLWiaPictureChoice& choice) const { choice.Chosen = Pictures1->currentRow(); }
