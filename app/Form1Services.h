// What the main window asks of the desktop: the file dialogs, message boxes
// and the user's Documents folder. One seam, so that tests can answer the
// dialogs and look at the messages instead of a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <memory>
#include <vector>

#include "app/SaveCompression.h"
#include "io/FileFormats.h"
#include "views/FileDialogs.h"

class QFileDialog;

class TForm1Services {
 public:
  virtual ~TForm1Services() = default;
  // The chosen name; empty when cancelled. The first filter is selected.
  virtual QString OpenFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters, const QString& folder);
  // The TIFF filter is selected; the dialog asks before replacing an existing
  // file and offers the document's compression (options in and out).
  virtual QString SaveFileName(QWidget* parent, const std::vector<TVLDialogFilter>& filters, const QString& folder,
                               TVLSaveOptions& options);
  // "Save changes?" about the named document: Save, Discard or Cancel.
  virtual QMessageBox::StandardButton AskSaveChanges(QWidget* parent, const QString& fileName);
  // The compression chosen last time, kept across runs.
  virtual TVLSaveOptions LoadSaveOptions();
  virtual void StoreSaveOptions(const TVLSaveOptions& options);
  // A box with an OK button.
  virtual void Message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text);
  // The user's Documents folder (XDG), not created when missing; empty when unknown.
  virtual QString DocumentsLocation();
};


// The save dialog with its compression row below the file name, set up from
// the options; the window runs it, tests look at it.
std::unique_ptr<QFileDialog> VLCreateSaveDialog(QWidget* parent, const std::vector<TVLDialogFilter>& filters,
                                                const QString& folder, const TVLSaveOptions& options);
// The options as the dialog's compression row shows them.
TVLSaveOptions VLSaveDialogOptions(const QFileDialog& dlg);
