// Plentiscan: scan paper documents into one multi-page TIFF.
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/AppIcon.h"
#include "app/CommandLine.h"
#include "app/Form1.h"
#include "app/QtPlatformBridge.h"
#include "views/FileDialogs.h"
#include "app/WiaDialogs.h"

int main(int argc, char** argv) {
  // --help and --version answer without a display.
  {
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const TVLCommandLine early = VLParseCommandLine(args);
    if (early.ShowHelp || early.ShowVersion) {
      const QString text = early.ShowHelp ? VLCommandLineHelp() : VLVersionText();
      std::fputs(text.toLocal8Bit().constData(), stdout);
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Plentiscan");
  QGuiApplication::setDesktopFileName("plentiscan");
  QApplication::setWindowIcon(VLApplicationIcon());
  QApplication::setStyle("Fusion");
  VLInstallQtFileDialogs();
  // Parsed again now that Qt has taken out its own options.
  const TVLCommandLine cmd = VLParseCommandLine(QApplication::arguments());
  if (!cmd.Error.isEmpty()) {
    std::fputs((cmd.Error + "\n\n" + VLCommandLineHelp()).toLocal8Bit().constData(), stderr);
    return 1;
  }
  TVLQtPlatformBridge bridge;  // before any window of ours exists, gone before the application
  TVLQtWiaDialogs wiaDialogs;
  TForm1 form;
  form.show();
  // Once the window is up, so that progress and messages have it to show on.
  if (!cmd.Files.isEmpty()) QTimer::singleShot(0, &form, [&form, files = cmd.Files] { form.OpenFiles(files); });
  return QApplication::exec();
}
