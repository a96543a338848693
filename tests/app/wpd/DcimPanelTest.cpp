// Camera folders in the main window: two fixture devices listed among the
// sources, the panel read-only for them, and Acquire bringing every picture
// in as a frame while a broken one is skipped.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/Form1.h"
#include "app/QtPlatformBridge.h"
#include "imaging/GlobalSettings.h"
#include "platform/win/MessageBox.h"
#include "tests/acquire/wpd/WpdFixture.h"
#include "tests/app/FakeFormServices.h"
#include "tests/views/QtTestEnv.h"

namespace {

using vlapp::TQuietServices;

// Builds a tree of fake camera folders on disk, points the global settings at it and runs the
// form's listing and Acquire over it. SetUp prepares only files, settings and the message box
// hook; a test then calls Open, so the form is built with those settings already in force, and
// Choose to select a source. Text of message boxes collects in fBoxes, messages to the form's
// services in fServices->Messages. Settings and hook outlast a single test, so TearDown has to put
// them back.
class DcimPanelTest : public testing::Test {
 protected:
  void SetUp() override {
    // The copy must be taken before the first change below, or TearDown would restore the
    // fixture's values.
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TwainManagerPath = fTree.Root().string() + "/no-manager.so";  // camera folders only
    VLGlobalSettings().PortableDeviceSystemPlaces = false;
    // The order of this list sets the numbers in the source strings. The second folder holds two
    // storages and takes numbers 1 and 2, so the third folder becomes number 3.
    VLGlobalSettings().PortableDeviceFolders = {(fTree / "EOS 250D").string(), (fTree / "Pixel").string(),
                                                 (fTree / "Blank").string()};
    // The bridge shows real boxes; these tests record them instead.
    VLWinSetMessageBoxHook([this](const std::string& text, TVLMessageKind) { fBoxes.push_back(text); });

    // The camera: a JPEG, a TIFF, a broken JPEG, a hidden picture and a deep folder.
    fTree.File("EOS 250D/DCIM/100CANON/IMG_0001.JPG", wpdtest::Jpeg(160, 120, 220, 60, 40));
    fTree.File("EOS 250D/DCIM/100CANON/IMG_0002.TIF", wpdtest::Tiff(90, 120, 40, 160, 60));
    auto broken = wpdtest::Jpeg(200, 150);
    // Only the first third of the bytes is kept, so the file still begins like a JPEG but its data
    // breaks off.
    broken.resize(broken.size() / 3);
    fTree.File("EOS 250D/DCIM/100CANON/IMG_0003.JPG", broken);
    // The leading dot is what makes this picture hidden; the file itself is a complete JPEG.
    fTree.File("EOS 250D/DCIM/100CANON/.IMG_0004.JPG", wpdtest::Jpeg(50, 50));
    // Four folder levels below 101CANON, so it is found only if the search goes all the way down.
    fTree.File("EOS 250D/DCIM/101CANON/2024/05/17/burst/IMG_0005.JPG", wpdtest::Jpeg(120, 160, 40, 60, 220));
    // The phone: two storages, each with its camera folder.
    fTree.File("Pixel/Internal storage/DCIM/Camera/PXL_0001.jpg", wpdtest::Jpeg(140, 100, 230, 200, 40));
    fTree.File("Pixel/SD card/DCIM/100ANDRO/DSC_0001.JPG", wpdtest::Jpeg(100, 100, 120, 40, 160));
    // A card whose camera folder holds no picture.
    fTree.Text("Blank/DCIM/MISC/readme.txt", "nothing to see");
  }
  void TearDown() override {
    // The form goes before the bridge. The hook captures this fixture, so it is cleared before the
    // fixture is destroyed.
    fForm.reset();
    fBridge.reset();
    VLWinSetMessageBoxHook({});
    VLGlobalSettings() = fSaved;
  }
  void Open() {
    auto services = std::make_unique<TQuietServices>(QString::fromStdString((fTree / "Documents").string()));
    fServices = services.get();
    fForm = std::make_unique<TForm1>(std::move(services));
    fForm->show();
    // This ASSERT leaves only Open, which is why callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // before they touch fForm.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fForm.get()));
    fForm->PageControl1->setCurrentWidget(fForm->TabSheet2);
  }
  void Choose(const QString& raw) {
    QComboBox* c = fForm->Sources1;
    const int i = c->findText(raw);
    ASSERT_GE(i, 0) << raw.toStdString();
    c->setCurrentIndex(i);
    // setCurrentIndex alone does not emit activated, so the signal is sent by hand to make the
    // form react as it does to a user's choice.
    emit c->activated(i);
  }
  void Screenshot(const std::string& name) { fForm->grab().save(QString::fromStdString(vlqt::ScreenshotPath(name))); }

  wpdtest::Tree fTree;
  TVLGlobalSettings fSaved;
  std::vector<std::string> fBoxes;
  // Built together with the fixture, so it already exists when SetUp installs the hook and later
  // when Open creates the form.
  std::unique_ptr<TVLQtPlatformBridge> fBridge = std::make_unique<TVLQtPlatformBridge>();
  TQuietServices* fServices = nullptr;
  std::unique_ptr<TForm1> fForm;
};

TEST_F(DcimPanelTest, CameraFoldersAreListedAndShownReadOnly) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  QStringList items;
  // The camera folders, after the other interfaces' devices.
  for (int i = 0; i < f.Sources1->count(); ++i)
    if (f.Sources1->itemText(i).contains("||DCM||")) items << f.Sources1->itemText(i);
  // Three configured folders give four sources, as each storage of the phone is listed by itself.
  // A folder with DCIM directly inside is a DRV entry, a storage below a device folder a DEV
  // entry. The folder without pictures is listed too.
  EXPECT_EQ(items, (QStringList{"EOS 250D||0||DCM||DRV", "Pixel Internal storage||1||DCM||DEV",
                                "Pixel SD card||2||DCM||DEV", "Blank||3||DCM||DRV"}));
  ASSERT_NO_FATAL_FAILURE(Choose("EOS 250D||0||DCM||DRV"));
  EXPECT_EQ(f.AcquireParams().StoredSourceApi(), vlaDCIM);

  const QStringList lines = f.DeviceParameters1->toPlainText().split('\n');
  // Checked first and fatally, so that a wrong line count prints the whole panel text instead of a
  // bare list mismatch.
  ASSERT_EQ(lines.size(), 11) << f.DeviceParameters1->toPlainText().toStdString();
  const QStringList want = {"Device Name: EOS 250D", "API: DCIM", "Device Type: Drive", "Bit Depth: 8",
                            "Physical Size: 0.00\" x 0.00\" (0 x 0 px)", "Feeder Loaded: False",
                            "Paper Detectable: False", "Duplex Supported: False", "Contrast: 0", "Brightness: 0",
                            "Threshold: 0"};
  EXPECT_EQ(lines, want);
  // A widget inside a disabled group box also reports isEnabled() as false, so this holds whether
  // a control is disabled itself or through its parent.
  for (QWidget* w : std::initializer_list<QWidget*>{f.grpGeneral, f.grpFrame, f.CheckParameters1, f.ResX1, f.Colors1,
                                                     f.Left1, f.FrameEnabled1, f.VisibleDialog1})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_TRUE(f.Acquire1->isEnabled());
  Screenshot("dcim-panel");

  // Moving from one camera folder to another must refresh the text and leave the groups disabled.
  ASSERT_NO_FATAL_FAILURE(Choose("Pixel SD card||2||DCM||DEV"));
  EXPECT_TRUE(f.DeviceParameters1->toPlainText().startsWith("Device Name: Pixel SD card\nAPI: DCIM\nDevice Type: Device"));
  EXPECT_FALSE(f.grpGeneral->isEnabled());
}

TEST_F(DcimPanelTest, AcquireBringsEveryPictureInAndSkipsTheBrokenOne) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  std::vector<std::string> log;
  // Set before the click, so the skip messages of the run reach the log. The lambda writes to the
  // local vector by reference.
  f.VelloroMView1->MIO()->DcimParams()->SetOnLog([&](void*, const std::string& m) { log.push_back(m); });
  ASSERT_NO_FATAL_FAILURE(Choose("EOS 250D||0||DCM||DRV"));
  f.Acquire1->click();

  // Five files lie in the folder; the cut-off JPEG and the hidden one drop out, which leaves 0001,
  // 0002 and 0005. Fatal, since the loop below reads frames 0 to 2.
  ASSERT_EQ(f.VelloroMView1->ImageCount(), 3);
  struct Want {
    int w, h;
    // Expected size and colour in frame order: folder 100CANON by file name, then the deep picture
    // of 101CANON. The three differ in size and colour, so a swap is noticed.
    int r, g, b;
  } want[] = {{160, 120, 220, 60, 40}, {90, 120, 40, 160, 60}, {120, 160, 40, 60, 220}};
  TVLCustomMultiBitmap* mb = f.VelloroMView1->MIO()->TargetMultiBitmap();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    TVLBitmap b;
    f.VelloroMView1->CopyToVLBitmap(i, b);
    EXPECT_EQ(b.Width(), want[i].w);
    EXPECT_EQ(b.Height(), want[i].h);
    const TRGB px = b.GetPixels(b.Width() / 2, b.Height() / 2);
    // JPEG is lossy, so the centre pixel may be off by up to 8 per channel.
    EXPECT_NEAR(px.r, want[i].r, 8);
    EXPECT_NEAR(px.g, want[i].g, 8);
    EXPECT_NEAR(px.b, want[i].b, 8);
    EXPECT_EQ(mb->Params(i)->Width(), want[i].w);
  }
  // Frame 1 is the TIFF, which shows that each frame's parameters come from its own file.
  EXPECT_EQ(mb->Params(1)->FileType, ioTIFF);
  EXPECT_EQ(mb->Params(1)->DpiX(), 72);
  EXPECT_EQ(f.VelloroMView1->SelectedImage(), 0) << "the first frame is shown after the acquisition";
  auto logged = [&](const std::string& text) {
    // Searches for a part of the line, so text before or after the phrase in a log entry does not
    // matter.
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Skipped, cannot be decoded: 100CANON\\IMG_0003.JPG"));
  EXPECT_TRUE(logged("Skipped hidden: 100CANON\\.IMG_0004.JPG"));
  // Skipped files are only logged: neither a box nor a service message interrupts the user.
  EXPECT_TRUE(fBoxes.empty());
  EXPECT_TRUE(fServices->Messages.empty());
  // The bar must be back at zero once the run is over.
  EXPECT_EQ(f.ProgressBar1->value(), 0);
  Screenshot("dcim-acquired");

  // A second source adds its pictures; the first three stay.
  ASSERT_NO_FATAL_FAILURE(Choose("Pixel Internal storage||1||DCM||DEV"));
  f.Acquire1->click();
  // 3 + 1 = 4: this storage holds one picture, and the one on the SD card belongs to a source of
  // its own.
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 4);
}

TEST_F(DcimPanelTest, ACameraFolderWithoutPicturesSaysSoAndAddsNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  TForm1& f = *fForm;
  ASSERT_NO_FATAL_FAILURE(Choose("Blank||3||DCM||DRV"));
  f.Acquire1->click();
  EXPECT_EQ(f.VelloroMView1->ImageCount(), 0);
  // Comparing the whole vector also demands that the box appears exactly once.
  EXPECT_EQ(fBoxes, std::vector<std::string>{"No images were found on the specified device."});
  EXPECT_TRUE(f.Acquire1->isEnabled()) << "ready for the next try";
}

}  // namespace
