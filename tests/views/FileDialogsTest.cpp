// The Qt dialog behind the library's open and save dialogs: how a request
// sets it up, and the names it hands back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include "imaging/GlobalSettings.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"
#include "tests/VLTestSupport.h"
#include "tests/views/QtTestEnv.h"
#include "views/FileDialogs.h"

namespace {

// Checks the Qt file dialog at two levels. The first test fills requests, applies them to dialogs
// that are not shown and reads the properties back. The second installs the Qt dialogs as the
// library's dialog function and goes through TVelloroMIO, answering the modal dialog from a timer,
// once by accepting and once by cancelling.
TEST(FileDialogs, RequestSetsUpTheDialog) {
  vltest::ScratchDir dir;
  TVLFileDialogRequest r;
  r.Title = "Open scans";
  r.InitialDir = dir.Path().string();
  r.Filters = VLLibraryDialogFilters(false);
  r.FilterIndex = VLDialogFilterIndexOf(r.Filters, ioTIFF);
  r.Options = vlfdMultiSelect;
  QFileDialog dlg;
  VLSetUpFileDialog(dlg, r);
  EXPECT_EQ(dlg.windowTitle(), "Open scans");
  EXPECT_EQ(dlg.directory().absolutePath().toStdString(), dir.Path().string());
  EXPECT_EQ(dlg.acceptMode(), QFileDialog::AcceptOpen);
  EXPECT_EQ(dlg.fileMode(), QFileDialog::ExistingFiles);
  ASSERT_EQ(dlg.nameFilters().size(), static_cast<qsizetype>(VLOpenDialogFilters().size()));
  EXPECT_EQ(dlg.nameFilters()[1], "All Files (*)");
  EXPECT_EQ(dlg.selectedNameFilter(), "TIFF Image (*.tif *.tiff *.fax *.g3n *.g3f *.xif)");

  TVLFileDialogRequest s;
  s.Save = true;
  s.Filters = VLLibraryDialogFilters(true, ioTIFF);
  QFileDialog save;
  VLSetUpFileDialog(save, s);
  EXPECT_EQ(save.acceptMode(), QFileDialog::AcceptSave);
  EXPECT_TRUE(save.testOption(QFileDialog::DontConfirmOverwrite));
  EXPECT_EQ(save.nameFilters(), QStringList{"TIFF Image (*.tif *.tiff *.fax *.g3n *.g3f *.xif)"});
  // The same dialog is set up again, so the setup has to clear the option it set before, not only
  // add to it.
  s.Options = vlfdOverwritePrompt;
  VLSetUpFileDialog(save, s);
  EXPECT_FALSE(save.testOption(QFileDialog::DontConfirmOverwrite));
}

TEST(FileDialogs, TheComponentsDialogReturnsWhatIsChosenAndNothingWhenCancelled) {
  vltest::ScratchDir dir;
  const std::string file = dir.File("page.tif");
  { std::FILE* f = std::fopen(file.c_str(), "wb"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // The hook is global to the process, so the old one is put back at the end for tests that run
  // later.
  const TVLFileDialogFunction saved = VLGlobalSettings().FileDialogFunction;
  VLInstallQtFileDialogs();
  TVelloroMIO mio;
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    bool seen = false;
    // The dialog is modal: answer it from the event loop once it shows.
    std::function<void()> answer = [&] {
      auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // No dialog is up yet: try again in 10 ms.
      if (dlg == nullptr) return QTimer::singleShot(10, answer);
      seen = true;
      if (accept) {
        dlg->grab().save(QString::fromStdString(vlqt::ScreenshotPath("library_open_dialog")));
        dlg->selectFile(QString::fromStdString(file));
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dlg, "accept");
      } else {
        dlg->reject();
      }
    };
    // This must be queued first, because the next call blocks until the dialog is closed.
    QTimer::singleShot(0, answer);
    const std::string got = mio.ExecuteOpenDialog(dir.Path().string(), "", "Open", "", ioTIFF);
    EXPECT_TRUE(seen);
    EXPECT_EQ(got, accept ? file : std::string());
  }
  VLGlobalSettings().FileDialogFunction = saved;
}

}  // namespace
