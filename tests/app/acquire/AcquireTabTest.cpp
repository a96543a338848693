// The "Aquire" tab and the device panel driven as a user would, against our
// TWAIN manager and its virtual scanner: the panel filled on first display,
// scanning into the strip, abort, the messages, registry save and load, the
// selection dialog, and other commands while pages arrive.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <fstream>
#include <tiffio.h>

#include "app/AcquireRegistry.h"
#include "app/Form1.h"
#include "app/LinkLabel.h"
#include "app/QtPlatformBridge.h"
#include "imaging/GlobalSettings.h"
#include "platform/Registry.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScanner.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/acquire/VirtualScannerTestSupport.h"
#include "tests/views/QtTestEnv.h"
#include "tests/views/TiffFixture.h"
#include "views/AcquireForm.h"

namespace {

// The raw device string has four fields split by "||": name, number, interface and kind. It is
// compared as a whole with the combo's first line, the stored registry value and the dialog's
// selection, so a change to the format breaks several tests at once.
const std::string kScannerStr = std::string(VLVirtualScannerName) + "||0||TWN||SCN";

// Scanned pages are unsaved changes: a closing window would ask about them.
using TFakeServices = vlapp::TScriptedServices;
std::unique_ptr<TFakeServices> FakeServices(QString docs) {
  return std::make_unique<TFakeServices>(std::move(docs), QMessageBox::Discard);
}

// Gives each test its own scratch folder, settings store and TWAIN setup, and a window that is
// made only when the test calls Open. Member order matters: fSettings takes a path from fScratch,
// so it must be declared after it, and fForm comes last so that it is destroyed before the bridge
// and the folders it works with.
class AcquireTabTest : public ::testing::Test {
 protected:
  // The base folder for user settings is moved into the scratch folder before a window exists, so
  // that registry saves made by a test do not reach the real settings.
  void SetUp() override {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    // The text is copied at once, because the pointer from getenv may no longer be valid after the
    // setenv below.
    fSavedConfig = cfg ? cfg : "";
    // An unset variable and an empty one both give an empty string here, so this flag tells
    // TearDown whether to put the variable back or remove it.
    fHadConfig = cfg != nullptr;
    ::setenv("XDG_CONFIG_HOME", fScratch.File("config").c_str(), 1);
  }
  void TearDown() override {
    // A test that builds its own window leaves fForm null and is not checked. The override cursor
    // belongs to the whole application, so one left behind would also carry over into the next
    // test.
    if (fForm) {
      EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the wait cursor must always be restored";
    }
    // The window goes first, while the bridge and the scratch settings folder are still in place.
    // From here on fServices points to a destroyed object.
    fForm.reset();
    fBridge.reset();
    if (fHadConfig)
      ::setenv("XDG_CONFIG_HOME", fSavedConfig.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    // The default locale is shared by the process. It is put back here and not at the end of the
    // German test, since a failed ASSERT leaves a test body early but still runs TearDown.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }
  // The window as a user opens it: shown, nothing called by hand.
  void Open() {
    auto services = FakeServices(QString::fromStdString(fScratch.File("Documents")));
    // The plain pointer has to be taken before the move, which hands the services to the window
    // and leaves the local pointer null. It stays usable as long as the window holds them.
    fServices = services.get();
    fForm = std::make_unique<TForm1>(std::move(services));
    fForm->show();
    // A failed ASSERT in a helper returns only from the helper. Callers therefore wrap Open in
    // ASSERT_NO_FATAL_FAILURE, or they would go on with a window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fForm.get()));
  }
  // Writes the virtual scanner's behaviour as a byte block into the source settings of the
  // window's TWAIN parameters, so Open must have run. The block stays in force for later scans
  // until the next call. With failMidPage 0 no failure is asked for; Scanner(5, 3) breaks off in
  // page 3, after two whole pages.
  void Scanner(int sheets, int failMidPage = 0, bool cancelFromUI = false) {
    TVLVirtualScannerSettings s;
    s.Sheets = sheets;
    s.FailMidPage = failMidPage;
    s.CancelFromUI = cancelFromUI;
    const std::string block = s.Serialize();
    fForm->VelloroMView1->MIO()->TwainParams()->SourceSettings().assign(block.begin(), block.end());
  }
  // Small pages, so that scans are quick.
  void SetUpScan(bool duplex, const char* dpi = "50") {
    // This only fills in the controls; nothing is sent to the device until a command such as
    // Acquire1 reads the panel. The feeder is ticked because the tests scan several sheets in one
    // go, and the device's own dialog is turned off so that a scan needs no answer.
    TForm1& f = *fForm;
    f.PageControl1->setCurrentWidget(f.TabSheet2);
    f.ResX1->setText(dpi);
    f.ResY1->setText(dpi);
    f.Colors1->setCurrentIndex(static_cast<int>(vlapFullColor));
    f.FeederEnabled1->setChecked(true);
    f.DuplexEnabled1->setChecked(duplex);
    f.VisibleDialog1->setChecked(false);
  }
  // Identifies a page by its content, so that order can be checked and not just the count. Scanned
  // pages give a page number with F or B for the side: two duplex sheets give 1F, 2B, 3F, 4B. The
  // mark is read at 50 dpi, which is why SetUpScan defaults to that resolution. The fixture pages
  // 30 and 31 pixels wide read as w30 and w31.
  std::string Mark(int idx) {
    TVLBitmap b;
    fForm->VelloroMView1->CopyToVLBitmap(idx, b);
    return vltest::PageMark(b, 50);
  }
  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (int i = 0; i < fForm->VelloroMView1->ImageCount(); ++i) out.push_back(Mark(i));
    return out;
  }
  // Holds the texts of the messages shown since the window opened or since Messages was last
  // cleared, oldest first. Tests that check several steps rely on this build-up.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& m : fServices->Messages) out.push_back(m.Text.toStdString());
    return out;
  }
  void Screenshot(QWidget* w, const std::string& name) { w->grab().save(QString::fromStdString(vlqt::ScreenshotPath(name))); }
  TVLAcquireParams& Params() { return fForm->AcquireParams(); }
  std::string Store() { return TVLRegistry::DefaultStorePath(); }
  using V = std::vector<std::string>;

  vltest::ScratchDir fScratch;
  // Points the library at the test TWAIN manager and at the scratch folder for its temporary
  // files, which is where the logging test expects the log.
  vltest::ScopedTwainSettings fSettings{VL_TEST_TWAIN_DSM, fScratch.File("")};
  std::string fSavedConfig;
  bool fHadConfig = false;
  std::unique_ptr<TVLQtPlatformBridge> fBridge = std::make_unique<TVLQtPlatformBridge>();
  // Not owned: the window holds the object, and this is the way to script dialog answers and read
  // the messages shown.
  TFakeServices* fServices = nullptr;
  std::unique_ptr<TForm1> fForm;
};

TEST_F(AcquireTabTest, TheFirstDisplayPreparesTheWindowOnceWithOrWithoutAnActivation) {
  // The window is built here and not through Open, because Open waits for the window to be
  // exposed, and the count has to be read straight after show.
  TForm1 f(FakeServices(QString::fromStdString(fScratch.File("D"))));
  EXPECT_EQ(f.ActivationCount(), 0);
  f.show();  // no activation waited for: the first display alone prepares the window
  EXPECT_EQ(f.ActivationCount(), 1);
  EXPECT_EQ(f.Colors1->count(), 6);
  EXPECT_EQ(f.Sources1->count(), 3);  // the TWAIN scanner, then the WIA scanner and camera
  EXPECT_EQ(f.PanelText(2), "Frames: 0");
  EXPECT_FALSE(f.windowTitle().isEmpty());
  f.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
  EXPECT_EQ(f.ActivationCount(), 1) << "the activation that follows is the same display";
  // A return from one of our own dialogs prepares it again.
  QDialog dlg(&f);
  dlg.show();
  dlg.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
  dlg.close();
  f.activateWindow();
  // activateWindow only asks the window system, so the second activation may arrive after the call
  // has returned and the count cannot be compared at once.
  VL_TRY_EXPECT(f.ActivationCount() == 2);
}

TEST_F(AcquireTabTest, FirstDisplayListsAndSelectsTheVirtualScannerAndFillsThePanel) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  ASSERT_EQ(f.Sources1->count(), 3);  // the TWAIN scanner first, then the WIA devices
  EXPECT_EQ(f.Sources1->itemText(0).toStdString(), kScannerStr);
  EXPECT_EQ(f.Sources1->currentIndex(), 0);
  const QStringList lines = f.DeviceParameters1->toPlainText().split('\n');
  // Stops the test if the memo is shorter than expected, because the lines below are reached by
  // fixed position.
  ASSERT_EQ(lines.size(), 11) << f.DeviceParameters1->toPlainText().toStdString();
  EXPECT_EQ(lines[0], "Device Name: Plentiscan Virtual Scanner");
  EXPECT_EQ(lines[1], "API: Twain");
  EXPECT_EQ(lines[2], "Device Type: Scanner");
  EXPECT_TRUE(lines[4].startsWith("Physical Size: 8.50\" x ")) << lines[4].toStdString();
  EXPECT_TRUE(lines[4].endsWith(" px)"));
  EXPECT_EQ(lines[5], "Feeder Loaded: True");
  EXPECT_EQ(lines[7], "Duplex Supported: True");
  EXPECT_TRUE(lines[8].startsWith("Contrast: "));
  EXPECT_EQ(f.DeviceParameters1->textCursor().position(), 0) << "the caret is at the start";
  for (QWidget* w : std::initializer_list<QWidget*>{f.grpGeneral, f.grpFrame, f.CheckParameters1, f.Left1, f.ResX1,
                                                     f.DuplexEnabled1, f.VisibleDialog1})
    EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(f.ResX1->text().isEmpty());
  EXPECT_EQ(f.Colors1->currentIndex(), static_cast<int>(Params().PixelType()));
  f.PageControl1->setCurrentWidget(f.TabSheet2);
  Screenshot(&f, "device-panel");
}

TEST_F(AcquireTabTest, SaveParametersSendsThePanelAndShowsWhatTheDeviceNowReports) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  f.ResX1->setText("150");
  f.ResY1->setText("200");
  f.Colors1->setCurrentIndex(static_cast<int>(vlap8BitGrayScale));
  f.Orientation1->setCurrentIndex(static_cast<int>(vlaoLandscape));
  f.CheckParameters1->click();
  EXPECT_TRUE(Texts().empty());
  EXPECT_EQ(f.ResX1->text(), "150");
  EXPECT_EQ(f.ResY1->text(), "200");
  EXPECT_EQ(f.Colors1->currentIndex(), static_cast<int>(vlap8BitGrayScale));
  EXPECT_EQ(f.Orientation1->currentIndex(), static_cast<int>(vlaoLandscape));
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().contains("Bit Depth: 8")) << f.DeviceParameters1->toPlainText().toStdString();
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().contains("(1275 x ")) << "8.5 inches at 150 dpi";
  // Text that is not a number stops the command with the conversion error.
  f.ResY1->setText("2OO");
  f.CheckParameters1->click();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"'2OO' is not a valid floating point value"}));
  EXPECT_EQ(Params().XResolution(), 150) << "the fields before it are applied";
}

// Pages go in at the place of the selected frame and push it back. With 1F and 2F in the strip and
// index 1 selected, the ten new sides take indexes 1 to 10 and the old 2F ends up at index 11.
TEST_F(AcquireTabTest, FiveDuplexSheetsBecomeTenFramesInFrontOfTheSelectedOne) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  Scanner(2);
  SetUpScan(false);
  f.Acquire1->click();
  ASSERT_EQ(Marks(), (V{"1F", "2F"}));
  f.VelloroMView1->SetSelectedImage(1);
  Scanner(5);
  SetUpScan(true);
  f.Acquire1->click();
  // The first 1F is from the earlier scan and the second is the first side of the new one. Five
  // sheets with two sides each give ten pages, and with the two old ones that makes twelve.
  EXPECT_EQ(Marks(), (V{"1F", "1F", "2B", "3F", "4B", "5F", "6B", "7F", "8B", "9F", "10B", "2F"}));
  EXPECT_EQ(f.VelloroMView1->SelectedImage(), 0) << "frame 0 is shown afterwards";
  EXPECT_EQ(f.PanelText(2), "Frames: 12");
  // The status panel counts frames from 1, while SelectedImage counts from 0.
  EXPECT_EQ(f.PanelText(3), "Frame: 1");
  EXPECT_FALSE(f.Abort1->isVisible());
  EXPECT_TRUE(f.Acquire1->isEnabled());
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  EXPECT_GT(f.VelloroView1->Bitmap()->Width(), 0) << "the first frame is in the view";
  EXPECT_TRUE(f.Clear1->isEnabled());
  EXPECT_TRUE(Texts().empty());
  // Indexes 1 to 10 are the pages of the second scan, so this shows that the resolution set in the
  // panel reached the new pages too.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(f.VelloroMView1->VLMBitmap().Params(i)->DpiX(), 50) << i;
  f.VelloroMView1->EnsureVisible(0);
  Screenshot(&f, "strip-after-duplex");
  f.VelloroMView1->EnsureVisible(11);
  Screenshot(&f, "strip-after-duplex-end");

  // Saved as one TIFF, read back by libtiff and tiffinfo: twelve pages at 50 dpi.
  const std::string path = fScratch.File("scan.tif");
  // The answer to the file dialog must be queued before the click, because SaveAs1 asks for the
  // name while the click is still being handled.
  fServices->SaveAnswers.push_back(QString::fromStdString(path));
  f.SaveAs1->click();
  ASSERT_TRUE(Texts().empty()) << Texts().front();
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  int pages = 0;
  // TIFFOpen has already read the first directory, so the body runs once before TIFFReadDirectory
  // moves on. That call returns 0 after the last page and ends the loop.
  do {
    float xres = 0, yres = 0;
    uint32_t w = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    // TIFFGetField returns 1 only when it has a value to give, so a page saved without a
    // resolution fails here and is not compared through the zero in xres.
    ASSERT_EQ(TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xres), 1);
    TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yres);
    EXPECT_EQ(xres, 50) << pages;
    EXPECT_EQ(yres, 50) << pages;
    EXPECT_EQ(static_cast<int>(w), f.VelloroMView1->ImageWidth(pages)) << pages;
    ++pages;
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  EXPECT_EQ(pages, 12);
  // The tool is optional: without it the libtiff check above still stands, and this second opinion
  // is skipped.
  if (vltest::HaveTool("tiffinfo")) {
    const std::string out = fScratch.File("tiffinfo.txt");
    ASSERT_EQ(std::system(("tiffinfo " + path + " > " + out + " 2>&1").c_str()), 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at50 = 0;
    // Counts the pages that report 50 by 50. Each search starts one character after the last hit,
    // so it moves on and ends at npos.
    for (size_t p = text.find("Resolution: 50, 50"); p != std::string::npos; p = text.find("Resolution: 50, 50", p + 1))
      ++at50;
    EXPECT_EQ(at50, 12u) << text.substr(0, 2000);
    std::filesystem::copy_file(out, vlqt::ScreenshotPath("duplex-scan-tiffinfo") + ".txt",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

TEST_F(AcquireTabTest, AbortHalfWayKeepsThePagesAlreadyReceived) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  Scanner(6);
  SetUpScan(false);
  // The button states have to be noted during the scan, because Abort1 is hidden and Acquire1
  // enabled again by the time the click on Acquire1 returns.
  bool abortShown = false;
  // The handler runs inside the click on Acquire1, after a page has been added. Aborting when the
  // count reaches 3 keeps the third page and leaves the other three of the six sheets out.
  f.VelloroMView1->MIO()->SetOnAfterAcquireBitmap([&](void*, int) {
    if (f.VelloroMView1->ImageCount() == 3) {
      abortShown = f.Abort1->isVisible() && f.Abort1->isEnabled() && !f.Acquire1->isEnabled();
      f.Abort1->click();
      EXPECT_FALSE(f.Abort1->isEnabled()) << "disabled once clicked";
    }
  });
  f.Acquire1->click();
  EXPECT_TRUE(abortShown);
  EXPECT_EQ(Marks(), (V{"1F", "2F", "3F"}));
  EXPECT_FALSE(f.Abort1->isVisible());
  EXPECT_TRUE(f.Acquire1->isEnabled());
  EXPECT_TRUE(Texts().empty());
  // The next scan is not aborted.
  f.VelloroMView1->MIO()->SetOnAfterAcquireBitmap({});
  Scanner(1);
  f.Acquire1->click();
  // The three pages kept from the aborted scan plus one new page. If the abort request were still
  // set, the count would stay at 3.
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 4);
}

TEST_F(AcquireTabTest, EnableLoggingWritesTheTwainLogOnlyWhenTicked) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  const QString log = TForm1::TwainLogFileName();
  EXPECT_EQ(log, QString::fromStdString(fScratch.File("vltwainlog.txt"))) << "the library's temporary folder";
  Scanner(1);
  SetUpScan(false);
  f.EnableLogging1->setChecked(true);
  f.Acquire1->click();
  EXPECT_EQ(f.VelloroMView1->MIO()->TwainParams()->LogFile(), log.toStdString());
  ASSERT_TRUE(std::filesystem::exists(log.toStdString()));
  // The size after the logged scan is the yardstick: the second scan runs without logging, and
  // even one line added to the log would change it.
  const auto size = std::filesystem::file_size(log.toStdString());
  EXPECT_GT(size, 0u);
  f.EnableLogging1->setChecked(false);
  f.Acquire1->click();
  EXPECT_EQ(f.VelloroMView1->MIO()->TwainParams()->LogFile(), "");
  EXPECT_EQ(std::filesystem::file_size(log.toStdString()), size) << "nothing more is logged";
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 2);
}

TEST_F(AcquireTabTest, ClosingTheWindowDuringAScanStopsItAndKeepsThePages) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  Scanner(5);
  SetUpScan(false);
  // The window is closed from within its own scan. The services answer the question about unsaved
  // pages with Discard, so the close goes through without waiting for a user.
  f.VelloroMView1->MIO()->SetOnAfterAcquireBitmap([&](void*, int) {
    if (f.VelloroMView1->ImageCount() == 2) f.close();
  });
  f.Acquire1->click();
  EXPECT_FALSE(f.isVisible());
  // Closing only hides the window; fForm still owns it, so the strip can be read after the scan
  // has stopped.
  EXPECT_EQ(Marks(), (V{"1F", "2F"}));
}

TEST_F(AcquireTabTest, ScannedPagesAreUnsavedChanges) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  Scanner(2);
  SetUpScan(false);
  // Filling in the scan settings does not count as a change to the document; only the pages that
  // arrive do.
  EXPECT_FALSE(f.DocumentChanged());
  f.Acquire1->click();
  ASSERT_EQ(f.VelloroMView1->ImageCount(), 2);
  EXPECT_TRUE(f.DocumentChanged());
  EXPECT_TRUE(f.windowTitle().startsWith("*")) << f.windowTitle().toStdString();
}

TEST_F(AcquireTabTest, ADeviceFailingHalfWaySaysSoAndKeepsThePagesBefore) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  Scanner(1);
  SetUpScan(false);
  f.Acquire1->click();
  ASSERT_EQ(f.VelloroMView1->ImageCount(), 1);
  // Five sheets with a failure in page 3: pages 1 and 2 arrive whole and go in front of the
  // selected frame, so the strip grows from one frame to three.
  Scanner(5, 3);
  f.Acquire1->click();
  EXPECT_EQ(Marks(), (V{"1F", "2F", "1F"})) << "pages 1 and 2 in front of the selected first frame, no broken page";
  ASSERT_EQ(fServices->Messages.size(), 1u);
  EXPECT_EQ(fServices->Messages[0].Icon, QMessageBox::Warning);
  EXPECT_TRUE(fServices->Messages[0].Text.startsWith("The scan stopped before the last page"))
      << Texts().front();
  EXPECT_TRUE(fServices->Messages[0].Text.endsWith("The pages received before it were kept."));
  // The user cancelling the device's own dialog is no failure.
  fServices->Messages.clear();
  // The cancel comes from the device's own dialog, so that dialog has to be turned on for this
  // scan.
  f.VisibleDialog1->setChecked(true);
  Scanner(5, 0, true);
  f.Acquire1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 3);
  EXPECT_TRUE(Texts().empty());
}

TEST_F(AcquireTabTest, TheCommandsSayWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  // No interface ticked.
  for (QCheckBox* c : {f.Twain1, f.WIA1, f.DCIM1}) c->setChecked(false);
  f.SelectSource1->click();
  // A colour mode the scanner does not offer: nothing is acquired.
  f.Colors1->setCurrentIndex(static_cast<int>(vlap16BitGrayScale));
  f.Acquire1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  // No source at all: the manager is gone.
  VLGlobalSettings().TwainManagerPath = fScratch.File("none.so");
  f.VelloroMView1->MIO()->TwainParams()->FreeResources();
  Params().Refresh();
  // The string has all four fields but matches no device, so the call returns false. The next
  // click depends on no source being selected.
  ASSERT_FALSE(Params().SetSourceByStr("X||2||---||SCN"));
  f.Acquire1->click();
  ASSERT_EQ(Texts(), (std::vector<std::string>{"You have not specified any acquisition Apis",
                                           "The selected color is not supported by your device.",
                                           "You have not specified an acquisition source"}));
  EXPECT_EQ(fServices->Messages[0].Icon, QMessageBox::Information);
  EXPECT_EQ(fServices->Messages[1].Icon, QMessageBox::Critical);
  EXPECT_EQ(fServices->Messages[2].Icon, QMessageBox::Information);
  // With no source the panel is read-only and the memo empty.
  f.ShowDeviceParameters(true);
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().isEmpty());
  EXPECT_FALSE(f.grpGeneral->isEnabled());
  EXPECT_FALSE(f.CheckParameters1->isEnabled());
  EXPECT_EQ(f.Sources1->currentIndex(), -1);
  // Picking the scanner in the combo selects it again.
  VLGlobalSettings().TwainManagerPath = VL_TEST_TWAIN_DSM;
  Params().Refresh();
  // QComboBox sends activated only when a user picks a line, not when the index is set from code,
  // so the test emits the signal itself.
  f.Sources1->setCurrentIndex(0);
  emit f.Sources1->activated(0);
  EXPECT_EQ(Params().SelectedSource().Api, vlaTwain);
  EXPECT_TRUE(f.grpGeneral->isEnabled());
  // A resolution that is not a number stops Acquire with the conversion error.
  fServices->Messages.clear();
  f.ResX1->setText("abc");
  f.Acquire1->click();
  ASSERT_EQ(Texts(), (std::vector<std::string>{"'abc' is not a valid floating point value"}));
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  // A conversion error must leave the buttons as they are when idle, or the user could not correct
  // the text and try again.
  EXPECT_FALSE(f.Abort1->isVisible());
  EXPECT_TRUE(f.Acquire1->isEnabled());
}

TEST_F(AcquireTabTest, SaveToRegistryWritesWhatTheDeviceHoldsWithPoints) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  // The locale is changed before ShowDeviceParameters, so that the panel is filled again with
  // decimal commas and the commas typed below are read as such.
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  f.ShowDeviceParameters(false);
  f.Left1->setText("0,5");
  f.Top1->setText("0,25");
  f.Right1->setText("4");
  f.Bottom1->setText("5,75");
  f.ResX1->setText("150");
  f.Colors1->setCurrentIndex(static_cast<int>(vlap8BitGrayScale));
  emit f.lblSaveToReg->clicked();
  EXPECT_TRUE(Texts().empty());
  // Opens the store through a separate registry object, so the check sees what was really written
  // and not what the panel or the parameters remember.
  TVLRegistry r(Store());
  ASSERT_TRUE(r.OpenKeyReadOnly(kVLAcquireRegistryKey));
  EXPECT_EQ(r.GetValueNames().size(), 19u);
  EXPECT_EQ(r.ReadString("VLVSelectedSource"), kScannerStr);
  // Typed as 0,5 under the German locale and stored with a point, so the stored value does not
  // depend on the language of the user who saved it.
  EXPECT_EQ(r.ReadString("VLVAcquireFrameLeft"), "0.5");
  EXPECT_EQ(r.ReadString("VLVAcquireFrameTop"), "0.25");
  EXPECT_EQ(r.ReadString("VLVAcquireFrameBottom"), "5.75");
  EXPECT_EQ(r.ReadString("VLVXResolution"), "150");
  // Enumerations are stored as their number in text form, not as a name.
  EXPECT_EQ(r.ReadString("VLVPixelType"), "1");
  // Whatever the device made of the request is what is stored and shown.
  EXPECT_EQ(r.ReadString("VLVAutoFeed"), f.AutoFeed1->isChecked() ? "true" : "false");
  EXPECT_EQ(r.ReadString("VLVFeederEnabled"), f.FeederEnabled1->isChecked() ? "true" : "false");
  EXPECT_EQ(r.GetDataType("VLVBitDepth"), rdString);
  EXPECT_EQ(f.Left1->text(), "0,5") << "the panel shows the user's separator";
  EXPECT_EQ(f.Bottom1->text(), "5,75");
}

TEST_F(AcquireTabTest, LoadFromRegistryParsesLikeTheUserAndStopsAtAValueOfAnotherType) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  // Kept for comparison, because no threshold is written below: the load must leave the device's
  // present value alone.
  const double threshold = Params().Threshold();
  {
    // The inner block closes and destroys the writer before the load opens the same key.
    TVLRegistry w(Store());
    ASSERT_TRUE(w.OpenKey(kVLAcquireRegistryKey, true));
    w.WriteString("VLVSelectedSource", kScannerStr);
    // Three spellings of a switch are tried: T and 1 load as true, while yes loads as false. The
    // numbers are written with commas, and 150,5 must load as 150.5 although the panel then shows
    // a point.
    w.WriteString("VLVVisibleDialog", "T");
    w.WriteString("VLVAcquireFrameLeft", "0,25");
    w.WriteString("VLVAcquireFrameTop", "letters");
    w.WriteString("VLVAutoFeed", "yes");
    w.WriteString("VLVDuplexEnabled", "1");
    w.WriteString("VLVXResolution", "150,5");
    w.WriteString("VLVYResolution", "abc");
    w.WriteString("VLVOrientation", "1");
    w.WriteString("VLVRotation", "9");  // outside the enumeration: not passed on
    w.CloseKey();
  }
  emit f.lblLoadFromReg->clicked();
  EXPECT_EQ(Params().XResolution(), 150.5);
  EXPECT_EQ(Params().YResolution(), 100) << "letters load as the default";
  EXPECT_EQ(Params().AcquireFrameLeft(), 0.25);
  // The stored word letters is no number, so the top edge falls back to its default of 2.
  EXPECT_EQ(Params().AcquireFrameTop(), 2);
  EXPECT_FALSE(Params().AutoFeed()) << "yes is not a true form";
  EXPECT_TRUE(Params().DuplexEnabled());
  EXPECT_TRUE(Params().VisibleDialog());
  EXPECT_EQ(Params().Orientation(), vlaoLandscape);
  EXPECT_EQ(Params().Rotation(), vlarNone);
  EXPECT_EQ(Params().Threshold(), threshold) << "a missing value changes nothing";
  EXPECT_EQ(f.ResX1->text(), "150.5");
  EXPECT_EQ(f.Orientation1->currentIndex(), 1);
  EXPECT_EQ(f.Sources1->currentIndex(), 0);

  // A value stored with another type ends the load there: what came before stays.
  {
    TVLRegistry w(Store());
    ASSERT_TRUE(w.OpenKey(kVLAcquireRegistryKey, true));
    w.WriteString("VLVAutoFeed", "true");
    // The load reaches the feed switch first, then brightness, then contrast. The integer under
    // brightness makes it return false there, so the true before it is applied and the 77 after it
    // is never read.
    w.WriteInteger("VLVBrightness", 5);
    w.WriteString("VLVContrast", "77");
    w.CloseKey();
  }
  const double contrast = Params().Contrast();
  EXPECT_FALSE(LoadAcquireParamsFromRegistry(Params(), kVLAcquireRegistryKey, "VLV", HKEY_CURRENT_USER));
  EXPECT_TRUE(Params().AutoFeed());
  EXPECT_EQ(Params().Contrast(), contrast);
  // A raw device string that does not parse fails the load before anything else.
  {
    TVLRegistry w(Store());
    ASSERT_TRUE(w.OpenKey(kVLAcquireRegistryKey, true));
    w.WriteString("VLVSelectedSource", "Scanner");
    // Brightness is a string again, so the integer from the step before can no longer be the
    // reason for the failure; only the device string is left.
    w.WriteString("VLVBrightness", "1");
    w.CloseKey();
  }
  EXPECT_FALSE(LoadAcquireParamsFromRegistry(Params(), kVLAcquireRegistryKey, "VLV", HKEY_CURRENT_USER));
  // A stored device that is gone: nothing to scan from, and the command says so.
  {
    TVLRegistry w(Store());
    ASSERT_TRUE(w.OpenKey(kVLAcquireRegistryKey, true));
    // This string parses, unlike the one before, but no such device is present. The load leaves no
    // source selected and the panel is emptied to match.
    w.WriteString("VLVSelectedSource", "Gone Scanner||5||TWN||SCN");
    w.CloseKey();
  }
  emit f.lblLoadFromReg->clicked();
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().isEmpty());
  EXPECT_EQ(f.Sources1->currentIndex(), -1);
  f.Acquire1->click();
  EXPECT_EQ(Texts(), (std::vector<std::string>{"You have not specified an acquisition source"}));
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  fServices->Messages.clear();
  // Without the key nothing is read and nothing fails.
  EXPECT_TRUE(LoadAcquireParamsFromRegistry(Params(), "Software\\Nobody\\", "VLV", HKEY_CURRENT_USER));
  EXPECT_TRUE(Texts().empty()) << "the commands show nothing";
}

TEST_F(AcquireTabTest, SelectAcquisitionSourceShowsTheDialogAndSelectsTheChosenLine) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  TVLAcquireForm* shown = nullptr;
  // Each flag starts as the opposite of what is expected. If the timer below never ran, the checks
  // at the end would fail and not pass by accident.
  bool okAtStart = false, okWithout = true, stayedOpen = false, okAfter = false;
  std::string preselected;
  // The handler gets the dialog before it waits for input, so it can only set up the work to be
  // done later.
  f.VelloroMView1->SetOnShowDialog([&](void*, TVLDialogKind kind, QDialog* d) {
    EXPECT_EQ(kind, vlfAcquireSource);
    shown = qobject_cast<TVLAcquireForm*>(d);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->DeviceGlyphHue(), -999);
    // A timer of 0 fires once the dialog's own event loop is running, which is when it is shown
    // and can take clicks. Without it, the click on SelectSource1 would wait for a user for ever.
    QTimer::singleShot(0, shown, [&] {
      EXPECT_TRUE(shown->HaveActivated());
      EXPECT_EQ(shown->windowTitle(), "Select Acquire Device");
      EXPECT_EQ(shown->lblCaption->text(), "Select an Acquisition Device");
      EXPECT_EQ(shown->lbxSources->count(), 3);
      preselected = shown->SelectedSource();
      okAtStart = shown->btnOK->isEnabled();
      Screenshot(shown, "select-dialog");
      // Nothing selected: a click on OK (or Enter) leaves the dialog open.
      shown->SetSelectedSource("");
      // The click lands in the empty part of the list, so the selection stays empty and OK must
      // stay disabled.
      QTest::mouseClick(shown->lbxSources->viewport(), Qt::LeftButton, {}, QPoint(5, 150));
      okWithout = shown->btnOK->isEnabled();
      shown->btnOK->click();
      stayedOpen = shown->isVisible();
      const QRect r = shown->lbxSources->visualItemRect(shown->lbxSources->item(0));
      // visualItemRect gives viewport coordinates, so the click is sent to the viewport and not to
      // the list widget.
      QTest::mouseClick(shown->lbxSources->viewport(), Qt::LeftButton, {}, r.center());
      okAfter = shown->btnOK->isEnabled();
      shown->btnOK->click();
      if (shown->isVisible()) shown->reject();  // never leave the test waiting
    });
  });
  f.SelectSource1->click();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(preselected, kScannerStr) << "the selected device is preselected";
  EXPECT_TRUE(okAtStart);
  EXPECT_FALSE(okWithout);
  EXPECT_TRUE(stayedOpen);
  EXPECT_TRUE(okAfter);
  EXPECT_EQ(MakeRawDeviceStr(Params().SelectedSource()), kScannerStr);
  EXPECT_EQ(f.Sources1->currentIndex(), 0);
  EXPECT_FALSE(f.DeviceParameters1->toPlainText().isEmpty());
  EXPECT_TRUE(Texts().empty());
}

TEST_F(AcquireTabTest, ClearDeleteAndOpenWhilePagesArriveKeepEveryPageInPlace) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  const std::string file = fScratch.File("two.tif");
  ASSERT_TRUE(vlqt::WriteFixtureTIFF(file, {{30, 20, vlqt::PageKind::Grey}, {31, 20, vlqt::PageKind::Grey}}));
  Scanner(2);
  SetUpScan(false);
  f.Acquire1->click();
  ASSERT_EQ(f.VelloroMView1->ImageCount(), 2);
  // With the second frame selected, new pages go between the two old ones, so the delete, clear
  // and open below each upset the place where the scan wants to insert.
  f.VelloroMView1->SetSelectedImage(1);
  Scanner(6);
  int page = 0;
  // The commands are called from within the running scan. Page 1 is deleted again, page 2 goes
  // with the clear, pages 3 and 4 give way to the opened file, and pages 5 and 6 are added after
  // its two pages.
  f.VelloroMView1->MIO()->SetOnAfterAcquireBitmap([&](void*, int) {
    ++page;
    EXPECT_TRUE(f.Acquiring());
    if (page == 1) f.Delete1Click();  // the new page itself
    if (page == 2) {
      f.Clear1Click();
      EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
    }
    if (page == 4) {
      fServices->OpenAnswers.push_back(QString::fromStdString(file));
      f.Open1Click();
    }
  });
  f.Acquire1->click();
  EXPECT_FALSE(f.Acquiring());
  // After the clear pages 3 and 4 started the document; Open replaced it
  // with the file's two pages, and the last pages followed them.
  EXPECT_EQ(Marks(), (V{"w30", "w31", "5F", "6F"}));
  EXPECT_TRUE(Texts().empty());
}

TEST(SourceListItem, DrawsGlyphAndNameOrTheNameIndented) {
  QListWidget list;
  list.resize(200, 100);
  const std::vector<QPixmap> glyphs = VLLoadDeviceGlyphs(0);
  ASSERT_EQ(glyphs.size(), 4u);
  // Draws one line on a white image of its own, so that anything darker comes from the function
  // under test. The painter is ended before the image is returned, as a painter must not still be
  // active on it.
  auto draw = [&](const std::string& text, const std::vector<QPixmap>* images) {
    QImage img(160, 20, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setBrush(Qt::white);
    p.setPen(Qt::black);
    DrawSourceListItem(&list, p, QRect(0, 0, 160, 20), text, images, 0, 1, 2, 3, 0);
    p.end();
    return img;
  };
  // The first dark column: the glyph at 2, or the name at 4 or after the glyph.
  auto firstInk = [](const QImage& img) {
    for (int x = 0; x < img.width(); ++x)
      for (int y = 0; y < img.height(); ++y)
        if (qGray(img.pixel(x, y)) < 160) return x;
    return -1;
  };
  const QImage withGlyph = draw(kScannerStr, &glyphs);
  EXPECT_GE(firstInk(withGlyph), 2);
  EXPECT_LT(firstInk(withGlyph), 18) << "the glyph comes first";
  EXPECT_NE(withGlyph.pixel(9, 10), qRgb(255, 255, 255)) << "something is drawn inside the glyph";
  const QImage noGlyph = draw(kScannerStr, nullptr);
  // The name starts at 4, and the range up to 8 leaves room for the blank space a font puts before
  // its first letter.
  EXPECT_GE(firstInk(noGlyph), 4);
  EXPECT_LT(firstInk(noGlyph), 8);
  EXPECT_EQ(firstInk(draw("not a device", &glyphs)), -1) << "no record: no glyph and an empty name";
  EXPECT_NE(draw("Cam||1||WIA||CAM", &glyphs), draw("Card||1||DCM||DRV", &glyphs));
  QLabel label;
  QImage img(10, 10, QImage::Format_ARGB32);
  QPainter p(&img);
  // The widget passed in has to be one the function can draw for. A plain label is refused with an
  // exception, and returning normally counts as a failure.
  try {
    DrawSourceListItem(&label, p, QRect(0, 0, 10, 10), kScannerStr, nullptr, 0, 1, 2, 3, 0);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Invalid Destination");
  }
}

TEST(SourceListItem, GlyphColoursFollowTheHue) {
  const std::vector<QPixmap> plain = VLLoadDeviceGlyphs(0);
  ASSERT_EQ(plain.size(), 4u);
  // The darkest, most coloured pixel of a glyph.
  auto ink = [](const QPixmap& pm) {
    const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor best;
    int alpha = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x)
        if (qAlpha(img.pixel(x, y)) > alpha) alpha = qAlpha(img.pixel(x, y)), best = QColor::fromRgba(img.pixel(x, y));
    return best;
  };
  const QColor blue = ink(plain[0]);
  EXPECT_GT(blue.blue(), blue.red() + 60) << "blue line drawings";
  // These three values are not angles but choose grey glyphs. They differ in lightness, as checked
  // below: -998 is darker than -999, and -990 is lighter.
  for (int hue : {-999, -998, -990}) {
    const QColor c = ink(VLLoadDeviceGlyphs(hue)[0]);
    EXPECT_LE(std::abs(c.red() - c.blue()), 2) << hue << " is grey";
  }
  EXPECT_LT(ink(VLLoadDeviceGlyphs(-998)[0]).lightness(), ink(VLLoadDeviceGlyphs(-999)[0]).lightness());
  EXPECT_GT(ink(VLLoadDeviceGlyphs(-990)[0]).lightness(), ink(VLLoadDeviceGlyphs(-999)[0]).lightness());
  const std::vector<QPixmap> each = VLLoadDeviceGlyphs(-997);
  EXPECT_NE(ink(each[0]).hue(), ink(each[1]).hue()) << "one hue per glyph";
  // Other values turn the hue by that many degrees and wrap at 360: a blue at 210 turned by 120
  // gives 330. The tolerance of 3 allows for rounding when colours are stored as whole numbers.
  EXPECT_NEAR(ink(VLLoadDeviceGlyphs(120)[0]).hslHue(), (blue.hslHue() + 120) % 360, 3);
  // Transparency is kept.
  EXPECT_EQ(qAlpha(VLLoadDeviceGlyphs(-999)[0].toImage().pixel(0, 0)), 0);
}

TEST(SourceListItem, TheDialogDrawsNamesOnlyForHueMinus900) {
  TVLAcquireForm form;
  form.lbxSources->addItem(QString::fromStdString(kScannerStr));
  form.SetDeviceGlyphHue(-900);
  form.show();
  EXPECT_TRUE(form.HaveActivated());
  EXPECT_FALSE(form.DrawsGlyphs());
  form.SetDeviceGlyphHue(-999);
  // Glyphs are drawn only at 96 dpi, so the expected value is taken from the screen the test runs
  // on.
  EXPECT_EQ(form.DrawsGlyphs(), form.logicalDpiX() == 96);
  // Arranged to the client size: the buttons in the bottom right corner.
  form.resize(400, 300);
  // QRect includes its last pixel, so the bottom right corner of a 400 by 300 area is (399, 299).
  EXPECT_EQ(form.pnlButtons->geometry().bottomRight(), QPoint(399, 299));
  // A margin of 12 on both sides leaves a width of 376.
  EXPECT_EQ(form.lbxSources->width(), 400 - 2 * 12);
  form.SetSelectedSource("Unknown||0||TWN||SCN");
  // Asking for a line that is not in the list clears the selection; it neither adds the line nor
  // keeps the old choice.
  EXPECT_EQ(form.SelectedSource(), "");
  form.SetSelectedSource(kScannerStr);
  EXPECT_EQ(form.SelectedSource(), kScannerStr);
}

TEST(SourceListItem, ADoubleClickChoosesTheLineAndCancelChoosesNothing) {
  const std::vector<std::string> items{"A Scanner||0||TWN||SCN", "B Camera||1||TWN||CAM"};
  std::string selected;
  // The string passed in is both the line to preselect and the result. It is empty for this first
  // run and is filled with the raw string of the chosen line.
  EXPECT_TRUE(VLRunAcquireForm(nullptr, items, selected, -999, [](QDialog* d) {
    auto* form = qobject_cast<TVLAcquireForm*>(d);
    // The form pointer is captured by value, because the local variable is gone by the time the
    // timer fires.
    QTimer::singleShot(0, form, [form] {
      const QRect r = form->lbxSources->visualItemRect(form->lbxSources->item(1));
      // A double click arrives after the press of its first click.
      QTest::mousePress(form->lbxSources->viewport(), Qt::LeftButton, {}, r.center());
      QTest::mouseDClick(form->lbxSources->viewport(), Qt::LeftButton, {}, r.center());
      if (form->isVisible()) form->reject();  // never leave the test waiting
    });
  }));
  EXPECT_EQ(selected, items[1]);
  // The second run starts with the result of the first, so it checks the preselection and also
  // that a cancel returns false without touching the string.
  EXPECT_FALSE(VLRunAcquireForm(nullptr, items, selected, -999, [](QDialog* d) {
    auto* form = qobject_cast<TVLAcquireForm*>(d);
    QTimer::singleShot(0, form, [form] {
      EXPECT_EQ(form->SelectedSource(), "B Camera||1||TWN||CAM") << "the line given is preselected";
      form->btnCancel->click();
      if (form->isVisible()) form->reject();
    });
  }));
  EXPECT_EQ(selected, items[1]) << "unchanged by a cancel";
}

TEST(SourceListItem, TheDialogShowsEveryDeviceKind) {
  TVLAcquireForm form;
  // This form is never shown and only holds the lines. They mix interfaces and kinds, and include
  // a device of no known kind and a string that is no device string at all, which must not upset
  // the drawing.
  for (const char* s : {"Flatbed Scanner 3000||0||TWN||SCN", "Webcam||1||WIA||CAM", "SD Card||0||DCM||DRV",
                        "Phone||1||DCM||DEV", "Fax||2||TWN||---", "not a raw device string"})
    form.lbxSources->addItem(s);
  // Covers the plain glyphs and the set with one hue per glyph, with a fresh dialog for each so
  // that nothing carries over from the first picture to the second.
  for (int hue : {0, -997}) {
    TVLAcquireForm f2;
    for (int i = 0; i < form.lbxSources->count(); ++i) f2.lbxSources->addItem(form.lbxSources->item(i)->text());
    f2.SetDeviceGlyphHue(hue);
    f2.show();
    f2.SetSelectedSource("Webcam||1||WIA||CAM");
    EXPECT_EQ(f2.imlDevices.size(), 4u);
    f2.grab().save(QString::fromStdString(vlqt::ScreenshotPath("select-dialog-kinds-hue" + std::to_string(hue))));
  }
}

}  // namespace
