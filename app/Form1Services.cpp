#include "app/Form1Services.h"

#include <QFileDialog>
#include <QStandardPaths>
#include <QStringList>

QString VLQtFilter(const TVLDialogFilter& f) {
  QString text = QString::fromStdString(f.Text);
  // The display texts carry their patterns in the Windows form; Qt reads the
  // patterns from the parentheses, separated by blanks.
  if (const qsizetype open = text.lastIndexOf(" ("); open > 0 && text.endsWith(')')) text.truncate(open);
  QStringList patterns = QString::fromStdString(f.Patterns).split(';', Qt::SkipEmptyParts);
  for (QString& p : patterns)
    if (p == "*.*") p = "*";
  return text + " (" + patterns.join(' ') + ")";
}

namespace {
QStringList QtFilters(const std::vector<TVLDialogFilter>& filters) {
  QStringList out;
  for (const auto& f : filters) out << VLQtFilter(f);
  return out;
}
}  // namespace

QString TForm1Services::OpenFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                     const QString& folder) {
  QFileDialog dlg(parent, QString(), folder);
  dlg.setAcceptMode(QFileDialog::AcceptOpen);
  dlg.setFileMode(QFileDialog::ExistingFile);
  const QStringList qf = QtFilters(filters);
  dlg.setNameFilters(qf);
  if (!qf.isEmpty()) dlg.selectNameFilter(qf.first());
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().first();
}

QString TForm1Services::SaveFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                     const QString& folder) {
  QFileDialog dlg(parent, QString(), folder);
  dlg.setAcceptMode(QFileDialog::AcceptSave);
  dlg.setFileMode(QFileDialog::AnyFile);
  dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
  const QStringList qf = QtFilters(filters);
  dlg.setNameFilters(qf);
  if (!qf.isEmpty()) dlg.selectNameFilter(qf.first());
  if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return {};
  return dlg.selectedFiles().first();
}

void TForm1Services::Message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
  QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
  box.exec();
}

QString TForm1Services::DocumentsLocation() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}
