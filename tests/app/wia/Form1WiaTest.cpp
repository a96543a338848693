// The main window with the WIA devices: they are listed, the panel shows the
// selected device's parameters with the frame's "Enabled" box disabled, and
// Acquire turns every page of a feeder run into a frame, duplex included;
// the scanner's own dialog is the Qt form of the service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include "app/Form1.h"
#include "app/WiaDialogs.h"
#include "tests/VLTestSupport.h"
#include "tests/app/FakeFormServices.h"
#include "tests/acquire/wia/WiaTestSupport.h"
#include "tests/views/QtTestEnv.h"

namespace {

using vlapp::TQuietServices;

// Drives a real TForm1 through its widgets against virtual WIA devices and checks the frames,
// texts and messages that result. SetUp gives the form a TQuietServices and keeps a raw pointer to
// it, so messages can be read back from fServices->Messages. A test picks a device with
// SelectSource, sets the check boxes and clicks Acquire1; the click returns when the run is over,
// so the next line can check the frames. Where a dialog opens, a timer queued before the click
// answers it from inside the modal loop.
class Form1WiaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = std::make_unique<TQuietServices>(QString::fromStdString(fScratch.File("Documents")));
    // The raw pointer must be taken before the move, which leaves the local unique_ptr empty. From
    // then on the form owns the services, so fServices is good only while fForm lives.
    fServices = services.get();
    fForm = std::make_unique<TForm1>(std::move(services));
    fForm->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fForm.get()));
    fForm->FormActivate();
    fForm->PageControl1->setCurrentWidget(fForm->TabSheet2);
  }
  void TearDown() override {
    // A run that ends without restoring the wait cursor, whether by success, failure or cancel,
    // shows up here for whichever test caused it.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    fForm.reset();
  }
  void SelectSource(const QString& raw) {
    // The match is exact, so the whole raw string with its ||index||WIA||kind tail has to be
    // given.
    const int idx = fForm->Sources1->findText(raw, Qt::MatchExactly);
    ASSERT_GE(idx, 0) << raw.toStdString();
    fForm->Sources1->setCurrentIndex(idx);
    // setCurrentIndex does not emit the combo box's activated signal, which Qt keeps for user
    // choices, so the handler is called directly.
    fForm->Sources1Change();
  }
  std::vector<int> FrameMarkers() {
    std::vector<int> out;
    for (int i = 0; i < fForm->VelloroMView1->ImageCount(); ++i) {
      TVLBitmap b;
      fForm->VelloroMView1->CopyToVLBitmap(i, b);
      auto m = VLTestMarkerOf(b, 150, 150);
      // Front sides give their page number, back sides the negated number, and a frame without a
      // marker gives 0. A duplex sheet therefore reads as 1, -2.
      out.push_back(!m ? 0 : m->Back ? -m->PageNumber : m->PageNumber);
    }
    return out;
  }
  void Screenshot(QWidget* w, const std::string& name) { w->grab().save(QString::fromStdString(vlqt::ScreenshotPath(name))); }

  vltest::ScratchDir fScratch;
  TQuietServices* fServices = nullptr;
  std::unique_ptr<TForm1> fForm;
};

TEST_F(Form1WiaTest, ListsWiaDevicesAndShowsTheScannersParameters) {
  QStringList items;
  for (int i = 0; i < fForm->Sources1->count(); ++i) items << fForm->Sources1->itemText(i);
  EXPECT_TRUE(items.contains("Plentiscan Virtual WIA Scanner||0||WIA||SCN")) << items.join("\n").toStdString();
  EXPECT_TRUE(items.contains("Plentiscan Virtual Camera||1||WIA||CAM"));

  SelectSource("Plentiscan Virtual WIA Scanner||0||WIA||SCN");
  const QString info = fForm->DeviceParameters1->toPlainText();
  EXPECT_TRUE(info.contains("Device Name: Plentiscan Virtual WIA Scanner")) << info.toStdString();
  EXPECT_TRUE(info.contains("API: WIA"));
  EXPECT_TRUE(info.contains("Bit Depth: 24"));
  // The pixel size follows from the 150 dpi checked below: 8.5 * 150 = 1275 and 14 * 150 = 2100.
  EXPECT_TRUE(info.contains("8.50\" x 14.00\" (1275 x 2100 px)")) << info.toStdString();
  EXPECT_TRUE(info.contains("Duplex Supported: True"));
  EXPECT_TRUE(info.contains("Feeder Loaded: True"));
  EXPECT_FALSE(fForm->FrameEnabled1->isEnabled()) << "WIA frames are always on";
  EXPECT_TRUE(fForm->FrameEnabled1->isChecked());
  EXPECT_TRUE(fForm->Left1->isEnabled());
  EXPECT_TRUE(fForm->DuplexEnabled1->isEnabled());
  EXPECT_EQ(fForm->ResX1->text(), "150");
  EXPECT_EQ(fForm->Right1->text(), "8.5");
  Screenshot(fForm.get(), "wia_scanner_panel");

  // Changing the device in the same form also shows that the panel is refreshed: the duplex box,
  // enabled for the scanner a moment ago, must now be disabled.
  SelectSource("Plentiscan Virtual Camera||1||WIA||CAM");
  EXPECT_TRUE(fForm->DeviceParameters1->toPlainText().contains("Device Type: Camera"));
  EXPECT_FALSE(fForm->DuplexEnabled1->isEnabled());
}

TEST_F(Form1WiaTest, AcquiresADuplexFeederRunIntoFrames) {
  SelectSource("Plentiscan Virtual WIA Scanner||0||WIA||SCN");
  // With the box cleared no scanner dialog opens, so the run takes its choices from the panel and
  // the click needs no timer to answer it.
  fForm->VisibleDialog1->setChecked(false);
  fForm->FeederEnabled1->setChecked(true);
  fForm->DuplexEnabled1->setChecked(true);
  fForm->Acquire1->click();
  // Three sheets give six sides. The order matters as much as the count: each back follows its own
  // front.
  EXPECT_EQ(FrameMarkers(), (std::vector<int>{1, -2, 3, -4, 5, -6}));
  TVLBitmap first;
  fForm->VelloroMView1->CopyToVLBitmap(0, first);
  // At 150 dpi this is 1275 / 150 = 8.5 by 1650 / 150 = 11 inches, shorter than the 14 inches the
  // device allows.
  EXPECT_EQ(first.Width(), 1275);
  EXPECT_EQ(first.Height(), 1650);
  EXPECT_EQ(fForm->VelloroMView1->MIO()->Params(0)->DpiX(), 150);
  EXPECT_TRUE(fServices->Messages.empty());
  Screenshot(fForm.get(), "wia_duplex_run");

  // Without the feeder one page comes from the bed, in front of the selected frame.
  fForm->FeederEnabled1->setChecked(false);
  fForm->Acquire1->click();
  // Duplex is still ticked here, yet the bed delivers a single front. Its marker is 1 again, hence
  // the two leading 1s, and the six older frames keep their order.
  EXPECT_EQ(FrameMarkers(), (std::vector<int>{1, 1, -2, 3, -4, 5, -6}));
}

TEST_F(Form1WiaTest, AScannerUnpluggedMidRunLeavesThePagesAlreadyReceived) {
  SelectSource("Plentiscan Virtual WIA Scanner||0||WIA||SCN");
  // The cast to the concrete manager gives access to the virtual device behind the form. The
  // setting below has to reach that same object, and before the click.
  auto* manager = dynamic_cast<TVLWiaDeviceManager*>(fForm->VelloroMView1->MIO()->WiaParams()->Manager().get());
  ASSERT_NE(manager, nullptr);
  auto scanner = std::dynamic_pointer_cast<TVLWiaVirtualScanner>(manager->Devices()[0]);
  ASSERT_NE(scanner, nullptr);
  // The device goes offline after two pages, one short of the three a simplex feeder run delivers.
  scanner->Settings().VanishAfterPages = 2;
  fForm->VisibleDialog1->setChecked(false);
  fForm->FeederEnabled1->setChecked(true);
  fForm->DuplexEnabled1->setChecked(false);
  fForm->Acquire1->click();
  EXPECT_EQ(FrameMarkers(), (std::vector<int>{1, 2}));
  // Fatal, because the next line indexes the first message. Exactly one is expected, so a failure
  // reported twice would fail here too.
  ASSERT_EQ(fServices->Messages.size(), 1u);
  EXPECT_EQ(fServices->Messages[0].toStdString(),
            "The scan stopped before the last page: The WIA transfer failed after 2 page(s): the device is offline. "
            "The pages received before it were kept.");
  // The failed run must leave the form usable, with the button enabled again and the frame count
  // matching the two pages kept.
  EXPECT_TRUE(fForm->Acquire1->isEnabled());
  EXPECT_EQ(fForm->PanelText(2), "Frames: 2");
}

TEST_F(Form1WiaTest, TheScannersDialogChoosesFeederAndPictureType) {
  // Kept in scope to the end of the test, since both dialogs run inside the Acquire clicks below.
  TVLQtWiaDialogs dialogs;
  SelectSource("Plentiscan Virtual WIA Scanner||0||WIA||SCN");
  fForm->VisibleDialog1->setChecked(true);
  // The panel asks for the bed while the dialog will choose the feeder, so three pages can only
  // come from the dialog's choice.
  fForm->FeederEnabled1->setChecked(false);
  bool seen = false;
  // Answer the modal form once it runs.
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<TVLWiaScanDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    // An ASSERT in the lambda leaves only the lambda. The flag, checked after the click, proves
    // that the timer fired and found the expected form.
    seen = true;
    EXPECT_EQ(d->windowTitle(), "Scan using Plentiscan Virtual WIA Scanner");
    d->Source1->setCurrentIndex(1);
    d->Duplex1->setChecked(false);
    d->Grayscale1->setChecked(true);
    Screenshot(d, "wia_scan_dialog");
    // Closes the form and so ends the modal loop; without it the outer click would never return.
    d->Scan1->click();
  });
  fForm->Acquire1->click();
  EXPECT_TRUE(seen);
  EXPECT_EQ(FrameMarkers(), (std::vector<int>{1, 2, 3})) << "the dialog's feeder choice made it a feeder run";
  TVLBitmap page;
  fForm->VelloroMView1->CopyToVLBitmap(0, page);
  EXPECT_TRUE(page.IsGrayScale());

  // Cancelling the dialog acquires nothing.
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    d->reject();
  });
  fForm->Acquire1->click();
  // The three frames of the first run are still there and none was added.
  EXPECT_EQ(fForm->VelloroMView1->ImageCount(), 3);
  EXPECT_TRUE(fServices->Messages.empty()) << "a cancelled dialog is no failure";
}

TEST_F(Form1WiaTest, TheCamerasPictureDialogShowsThumbnails) {
  TVLQtWiaDialogs dialogs;
  SelectSource("Plentiscan Virtual Camera||1||WIA||CAM");
  fForm->VisibleDialog1->setChecked(true);
  QTimer::singleShot(0, [&] {
    auto* d = qobject_cast<TVLWiaPictureDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Pictures1->count(), 3);
    // Rows count from 0, so row 2 is the third picture, whose marker carries page number 3.
    d->Pictures1->setCurrentRow(2);
    Screenshot(d, "wia_picture_dialog");
    d->Get1->click();
  });
  fForm->Acquire1->click();
  // One frame out of three pictures: only the selected one is transferred. The check is fatal
  // because frame 0 is read next.
  ASSERT_EQ(fForm->VelloroMView1->ImageCount(), 1);
  TVLBitmap b;
  fForm->VelloroMView1->CopyToVLBitmap(0, b);
  auto m = VLTestMarkerOf(b, 40, 40);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PageNumber, 3);
}

}  // namespace
