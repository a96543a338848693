/*
 * Answers the library's file dialog requests with QFileDialog. VLInstallQtFileDialogs has to run
 * before the library asks for a dialog; after that a request passes through VLRunQtFileDialog,
 * which has the dialog configured by VLSetUpFileDialog, shows it and returns the chosen names.
 */
#include "views/FileDialogs.h"

#include <QApplication>
#include <QFileDialog>

#include "imaging/GlobalSettings.h"

QString VLQtFilter(const TVLDialogFilter& f) {
  QString text = QString::fromStdString(f.Text);
  // The display texts carry their patterns in the Windows form; Qt reads the
  // patterns from the parentheses, separated by blanks.
  if (const qsizetype open = text.lastIndexOf(" ("); open > 0 && text.endsWith(')')) text.truncate(open);
  // The text "Images (*.bmp;*.gif)" with patterns "*.bmp;*.gif" has lost its parentheses above and
  // comes out as "Images (*.bmp *.gif)".
  QStringList patterns = QString::fromStdString(f.Patterns).split(';', Qt::SkipEmptyParts);
  for (QString& p : patterns)
    if (p == "*.*") p = "*";
  return text + " (" + patterns.join(' ') + ")";
}

QStringList VLQtFilters(const std::vector<TVLDialogFilter>& filters) {
  QStringList out;
  for (const auto& f : filters) out << VLQtFilter(f);
  return out;
}

void VLSetUpFileDialog(QFileDialog& dlg, const TVLFileDialogRequest& r) {
  dlg.setWindowTitle(QString::fromStdString(r.Title));
  if (!r.InitialDir.empty()) dlg.setDirectory(QString::fromStdString(r.InitialDir));
  dlg.setAcceptMode(r.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  // Saving must accept a name that does not exist yet; opening must not.
  dlg.setFileMode(r.Save ? QFileDialog::AnyFile
                         : (r.Options & vlfdMultiSelect) ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  // Qt's option is the negative of the request's flag, hence the negation.
  dlg.setOption(QFileDialog::DontConfirmOverwrite, !(r.Options & vlfdOverwritePrompt));
  const QStringList qf = VLQtFilters(r.Filters);
  dlg.setNameFilters(qf);
  // The filter is selected by its exact text, so it is taken from the list just set. An index
  // outside the list, counted from 0, leaves Qt's own choice.
  if (r.FilterIndex >= 0 && r.FilterIndex < qf.size()) dlg.selectNameFilter(qf[r.FilterIndex]);
  if (!r.InitialFileName.empty()) dlg.selectFile(QString::fromStdString(r.InitialFileName));
}

std::vector<std::string> VLRunQtFileDialog(const TVLFileDialogRequest& r) {
  QFileDialog dlg(QApplication::activeWindow());
  VLSetUpFileDialog(dlg, r);
  std::vector<std::string> out;
  if (dlg.exec() != QDialog::Accepted) return out;
  for (const QString& f : dlg.selectedFiles()) out.push_back(f.toStdString());
  return out;
}

void VLInstallQtFileDialogs() { VLGlobalSettings().FileDialogFunction = VLRunQtFileDialog; }
