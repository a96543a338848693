/*
 * Turns the argument list into a TVLCommandLine and supplies the help and version texts. Parsing
 * neither prints nor exits; it records flags, files and the first error, and leaves acting on them
 * to the caller.
 */
#include "app/CommandLine.h"

#include <QDir>
#include <QFileInfo>

#ifndef VL_VERSION
#define VL_VERSION "0"
#endif

TVLCommandLine VLParseCommandLine(const QStringList& arguments) {
  TVLCommandLine out;
  bool optionsDone = false;
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    // After "--" an argument such as "-h" is a file name, and so is a second "--".
    if (!optionsDone && a == "--") {
      optionsDone = true;
    } else if (!optionsDone && (a == "--help" || a == "-h")) {
      out.ShowHelp = true;
    } else if (!optionsDone && (a == "--version" || a == "-v")) {
      out.ShowVersion = true;
    } else if (!optionsDone && a.startsWith('-') && a.size() > 1) {
      // Qt's own options (-platform, -style, ...) are taken out by QApplication before this.
      if (out.Error.isEmpty()) out.Error = "Unknown option: " + a;
    } else {
      // A lone "-" also lands here as a file name. Relative names resolve against the current
      // directory: "a/../b.tif" in /home/u gives /home/u/b.tif.
      out.Files << QDir::cleanPath(QFileInfo(a).absoluteFilePath());
    }
  }
  return out;
}

QString VLCommandLineHelp() {
  return "Usage: plentiscan [FILE...]\n"
         "Scan paper documents into one multi-page TIFF.\n"
         "\n"
         "The TIFF files given are opened as the document; several files are\n"
         "joined into one new document.\n"
         "\n"
         "  -h, --help     print this help and exit\n"
         "  -v, --version  print the version and exit\n";
}

QString VLVersionText() { return QString("plentiscan ") + VL_VERSION + "\n"; }
