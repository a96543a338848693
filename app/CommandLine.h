// The command line of the plentiscan program: TIFF files to open, --help and
// --version. Parsed apart from main so that tests can check it.
#pragma once

#include <QString>
#include <QStringList>

struct TVLCommandLine {
  QStringList Files;  // absolute paths, in the order given
  bool ShowHelp = false;
  bool ShowVersion = false;
  QString Error;  // an unknown option; printed with the help text, exit code 1
};

// Arguments as main receives them, the program name first.
TVLCommandLine VLParseCommandLine(const QStringList& arguments);
QString VLCommandLineHelp();
QString VLVersionText();
