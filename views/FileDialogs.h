// The library's open and save dialogs on Qt. io asks for a dialog through
// TVLGlobalSettings::FileDialogFunction, since it links no Qt; installing
// this one makes TVelloroMIO::ExecuteOpenDialog/ExecuteSaveDialog show
// QFileDialog.
#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "imaging/FileDialogRequest.h"

class QFileDialog;

// A dialog filter in Qt's form: "Text (*.a *.b)". "*.*" becomes "*", which
// is what "all files" means on this system.
QString VLQtFilter(const TVLDialogFilter& f);
QStringList VLQtFilters(const std::vector<TVLDialogFilter>& filters);

// The dialog of a request, set up but not shown.
void VLSetUpFileDialog(QFileDialog& dlg, const TVLFileDialogRequest& r);
// Shows the dialog modally; the chosen names, none when cancelled.
std::vector<std::string> VLRunQtFileDialog(const TVLFileDialogRequest& r);
// Makes VLRunQtFileDialog the library's dialog.
void VLInstallQtFileDialogs();
