// What the main window asks of the desktop: the file dialogs, message boxes
// and the user's Documents folder. One seam, so that tests can answer the
// dialogs and look at the messages instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <vector>

#include "io/FileFormats.h"

class TForm1Services {
 public:
  virtual ~TForm1Services() = default;
  // The chosen name; empty when cancelled. The first filter is selected.
  virtual QString OpenFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters, const QString& folder);
  // Does not ask before replacing an existing file.
  virtual QString SaveFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters, const QString& folder);
  // A box with an OK button.
  virtual void Message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
  // The user's Documents folder (XDG), not created when missing; empty when unknown.
  virtual QString DocumentsLocation();
};

// A dialog filter in Qt's form: "Text (*.a *.b)". "*.*" becomes "*", which
// is what "all files" means on this system.
QString VLQtFilter(const TVLDialogFilter& f);
