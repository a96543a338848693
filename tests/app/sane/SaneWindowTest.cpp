// The main window with SANE's test backend behind our manager: its devices
// are in the window's source list and scan into the strip from there, from
// the feeder and from the flatbed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <deque>

#include "app/Form1.h"
#include "app/QtPlatformBridge.h"
#include "imaging/Bitmap.h"
#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/acquire/VirtualScannerTestSupport.h"
#include "tests/platform/twain/sane/SaneTestSupport.h"
#include "tests/views/QtTestEnv.h"

namespace {

using vlapp::TQuietServices;

// Drives one window through two scans in a row, all in one scratch folder. Members are built top
// to bottom, so the folder and the TWAIN settings exist before the bridge, and SetUp creates the
// form last, after the environment variables point into that folder. The test then works the
// form's controls as a user would and reads the results back from its strip, panels and recorded
// messages.
class SaneWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs, with a null form that
    // reset() accepts.
    ASSERT_TRUE(sanetest::kConfigured);
    ::setenv("XDG_CONFIG_HOME", fScratch.File("config").c_str(), 1);
    ::setenv("PLENTISCAN_SANE_LOG", fScratch.File("sane.log").c_str(), 1);
    auto services = std::make_unique<TQuietServices>(QString::fromStdString(fScratch.File("Documents")));
    // Taken before the move, which leaves the local pointer null. It does not own the services, so
    // use it only while the form lives.
    fServices = services.get();
    fForm = std::make_unique<TForm1>(std::move(services));
    fForm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fForm.get()));
  }
  void TearDown() override {
    // The form goes first, while the bridge it was created under still exists.
    fForm.reset();
    fBridge.reset();
  }
  // Matches only at the start of an item, and the "||" keeps a name from matching a longer one
  // that begins with it. Gives -1 when no item fits.
  int SourceIndex(const std::string& name) {
    for (int i = 0; i < fForm->Sources1->count(); ++i)
      if (fForm->Sources1->itemText(i).toStdString().rfind(name + "||", 0) == 0) return i;
    return -1;
  }

  vltest::ScratchDir fScratch;
  vltest::ScopedTwainSettings fSettings{VL_TEST_TWAIN_DSM, fScratch.File("")};
  std::unique_ptr<TVLQtPlatformBridge> fBridge = std::make_unique<TVLQtPlatformBridge>();
  TQuietServices* fServices = nullptr;
  std::unique_ptr<TForm1> fForm;
};

TEST_F(SaneWindowTest, SaneDeviceIsListedAndScansIntoTheStrip) {
  TForm1& f = *fForm;
  int twain = 0;
  for (int i = 0; i < f.Sources1->count(); ++i) twain += f.Sources1->itemText(i).contains("||TWN||");
  ASSERT_EQ(twain, 3) << "the virtual scanner and the two SANE test devices";
  const int idx = SourceIndex(sanetest::kDevice0);
  ASSERT_GE(idx, 0);
  EXPECT_GE(SourceIndex(sanetest::kDevice1), 0);
  f.Sources1->setCurrentIndex(idx);  // as the user picks it
  // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is raised by hand.
  emit f.Sources1->activated(idx);
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().contains(QString::fromStdString(sanetest::kDevice0)))
      << f.DeviceParameters1->toPlainText().toStdString();
  // 200 / 25.4 = 7.87 inches; times 50 dpi is 393.7, shown cut to 393.
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().contains("Physical Size: 7.87\" x 7.87\" (393 x 393 px)"))
      << "200 mm at the device's 50 dpi";
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().contains("Feeder Loaded: True")) << "no sensor: taken as loaded";

  // From the feeder: every page it holds.
  f.PageControl1->setCurrentWidget(f.TabSheet2);
  f.ResX1->setText("100");
  f.ResY1->setText("100");
  f.Colors1->setCurrentIndex(static_cast<int>(vlapFullColor));
  f.FeederEnabled1->setChecked(true);
  f.DuplexEnabled1->setChecked(false);
  f.VisibleDialog1->setChecked(false);
  const std::string settings = "test-picture=Color pattern\n";
  f.VelloroMView1->MIO()->TwainParams()->SourceSettings().assign(settings.begin(), settings.end());
  f.Acquire1->click();
  // The streamed text is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(fServices->Messages.empty()) << fServices->Messages.front().toStdString();
  ASSERT_EQ(f.VelloroMView1->ImageCount(), 10);
  sanetest::TPnm want;
  // Same picture, mode and resolution as set in the form, so the sizes and pixels can be compared.
  ASSERT_TRUE(sanetest::ScanImage("test:0", "--test-picture 'Color pattern' --mode Color --resolution 100", want));
  TVLBitmap page;
  // Index 9 is the tenth and last page, hence the ASSERT on the count above.
  f.VelloroMView1->CopyToVLBitmap(9, page);
  EXPECT_EQ(page.Width(), want.Width);
  EXPECT_EQ(page.Height(), want.Height);
  // The reference holds three bytes per pixel, row by row without padding. In a 100 x 100 image
  // the centre's red byte would be at (50 * 100 + 50) * 3 = 15150.
  EXPECT_EQ(page.GetPixels(want.Width / 2, want.Height / 2).r, want.Data[(want.Height / 2 * want.Width + want.Width / 2) * 3]);
  EXPECT_EQ(f.PanelText(2), "Frames: 10");
  f.PageControl1->setCurrentWidget(f.TabSheet2);
  f.grab().save(QString::fromStdString(vlqt::ScreenshotPath("sane-feeder-run")));

  // From the flatbed: one more page, grey.
  f.FeederEnabled1->setChecked(false);
  f.Colors1->setCurrentIndex(static_cast<int>(vlap8BitGrayScale));
  f.Acquire1->click();
  EXPECT_TRUE(fServices->Messages.empty());
  // The strip keeps the feeder's ten pages and the new one is added.
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 11);
}

}  // namespace
