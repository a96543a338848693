// Plentiscan: scan paper documents into one multi-page TIFF.
#include <QApplication>

#include "app/AppIcon.h"
#include "app/Form1.h"
#include "app/QtPlatformBridge.h"
#include "app/WiaDialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Plentiscan");
  QGuiApplication::setDesktopFileName("plentiscan");
  QApplication::setWindowIcon(VLApplicationIcon());
  QApplication::setStyle("Fusion");
  TVLQtPlatformBridge bridge;  // before any window of ours exists, gone before the application
  TVLQtWiaDialogs wiaDialogs;
  TForm1 form;
  form.show();
  return QApplication::exec();
}
