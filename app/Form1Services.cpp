/*
 * Runs the window's file dialogs and message boxes modally and keeps the save options in
 * QSettings. Saving passes through three steps: VLCreateSaveDialog builds the dialog and adds the
 * compression row, SaveFileName runs it, and VLSaveDialogOptions reads the row back. The row's
 * controls are found again by object name, so the names set in the first step must match those
 * looked up in the last.
 */
#include "app/Form1Services.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <algorithm>
#include <QStandardPaths>
#include <QStringList>

QString TForm1Services::OpenFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                     const QString& folder) {
  QFileDialog dlg(parent, QString(), folder);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode(QFileDialog::ExistingFile);
  const QStringList qf = VLQtFilters(filters);
  dlg.setNameFilters(qf);
  if (!qf.isEmpty()) dlg.selectNameFilter(qf.first());
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().first();
}

std::unique_ptr<QFileDialog> VLCreateSaveDialog(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                                const QString& folder, const TVLSaveOptions& options) {
  auto dlg = std::make_unique<QFileDialog>(parent, QString(), folder);
  // Qt's own dialog: a desktop's native one has no room for the compression row.
  dlg->setOption(QFileDialog::DontUseNativeDialog, true);
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  dlg->setFileMode(QFileDialog::AnyFile);
  const QStringList qf = VLQtFilters(filters);
  dlg->setNameFilters(qf);
  // Only TIFF is saved, so its filter is the one offered, whatever comes first.
  QString tiff = qf.isEmpty() ? QString() : qf.first();
  // Position i in filters is used as the position in qf, so VLQtFilters must return one entry per
  // filter in the same order. If no pattern contains *.tif, the first filter stays chosen.
  for (size_t i = 0; i < filters.size(); ++i)
    if (filters[i].Patterns.find("*.tif") != std::string::npos) {
      tiff = qf[static_cast<qsizetype>(i)];
      break;
    }
  if (!tiff.isEmpty()) dlg->selectNameFilter(tiff);
  // Added when the typed name has no extension: scan becomes scan.tif.
  dlg->setDefaultSuffix("tif");

  auto* label = new QLabel("Compression:", dlg.get());
  label->setObjectName("CompressionLabel");
  auto* combo = new QComboBox(dlg.get());
  combo->setObjectName("Compression");
  combo->addItems(VLSaveCompressionTexts());
  // The combo index is the enumeration value, so the texts must stay in the enumeration's order;
  // index 3 is JPEG.
  combo->setCurrentIndex(static_cast<int>(options.Compression));
  auto* quality = new QSpinBox(dlg.get());
  quality->setObjectName("JPEGQuality");
  quality->setRange(1, 100);
  quality->setPrefix("Quality: ");
  quality->setValue(std::clamp(options.JPEGQuality, 1, 100));
  // Sets the starting state; the connection below reacts only to later changes.
  quality->setEnabled(options.Compression == vlscJPEG);
  QObject::connect(combo, &QComboBox::currentIndexChanged, quality,
                   [quality](int i) { quality->setEnabled(i == static_cast<int>(vlscJPEG)); });
  auto* row = new QWidget(dlg.get());
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(combo, 1);
  h->addWidget(quality);
  if (auto* grid = qobject_cast<QGridLayout*>(dlg->layout())) {
    // The row goes below the existing ones: with 4 rows and 3 columns, the label lands at row 4,
    // column 0, and the controls span columns 1 and 2.
    const int r = grid->rowCount();
    grid->addWidget(label, r, 0);
    grid->addWidget(row, r, 1, 1, std::max(1, grid->columnCount() - 1));
  }
  return dlg;
}

TVLSaveOptions VLSaveDialogOptions(const QFileDialog& dlg) {
  TVLSaveOptions o;
  // An index of -1, when nothing is selected, becomes 0 and so vlscKeep; a control that isn't
  // found leaves its default.
  if (auto* c = dlg.findChild<QComboBox*>("Compression"))
    o.Compression = static_cast<TVLSaveCompression>(std::clamp(c->currentIndex(), 0, static_cast<int>(vlscJPEG)));
  if (auto* q = dlg.findChild<QSpinBox*>("JPEGQuality")) o.JPEGQuality = q->value();
  return o;
}

QString TForm1Services::SaveFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                     const QString& folder, TVLSaveOptions& options) {
  std::unique_ptr<QFileDialog> dlg = VLCreateSaveDialog(parent, filters, folder, options);
  if (dlg->exec() != QDialog::Accepted || dlg->selectedFiles().isEmpty()) return {};
  // Reached only after acceptance, so cancelling leaves the caller's options as they were.
  options = VLSaveDialogOptions(*dlg);
  return dlg->selectedFiles().first();
}

QMessageBox::StandardButton TForm1Services::AskSaveChanges(QWidget* parent, const QString& fileName) {
  QMessageBox box(QMessageBox::Warning, "Plentiscan", "Save changes?",
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, parent);
  box.setInformativeText("The document \"" + fileName + "\" has changes that are not saved.");
  // Enter saves; Escape or closing the box returns Cancel.
  box.setDefaultButton(QMessageBox::Save);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

TVLSaveOptions TForm1Services::LoadSaveOptions() {
  QSettings settings("Plentiscan", "Plentiscan");
  TVLSaveOptions o;
  const int c = settings.value("Save/Compression", 0).toInt();
  // A stored number outside the enumeration, such as 7, is dropped and vlscKeep stays; the quality
  // is pulled into range instead, so 250 becomes 100.
  if (c >= 0 && c <= static_cast<int>(vlscJPEG)) o.Compression = static_cast<TVLSaveCompression>(c);
  o.JPEGQuality = std::clamp(settings.value("Save/JPEGQuality", 80).toInt(), 1, 100);
  return o;
}

void TForm1Services::StoreSaveOptions(const TVLSaveOptions& options) {
  QSettings settings("Plentiscan", "Plentiscan");
  settings.setValue("Save/Compression", static_cast<int>(options.Compression));
  settings.setValue("Save/JPEGQuality", options.JPEGQuality);
}

void TForm1Services::Message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.exec();
}

QString TForm1Services::DocumentsLocation() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
