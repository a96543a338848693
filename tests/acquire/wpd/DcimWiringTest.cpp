// Camera folders through the unified acquisition parameters and the
// multi-frame I/O component, as the main window drives them.
#include <gtest/gtest.h>

#include "acquire/AcquireParams.h"
#include "acquire/DcimAcquire.h"
#include "imaging/GlobalSettings.h"
#include "io/VelloroMIO.h"
#include "platform/win/MessageBox.h"
#include "tests/acquire/wpd/WpdFixture.h"

namespace {

using wpdtest::Tree;

class DcimWiring : public testing::Test {
 protected:
  void SetUp() override {
    saved = VLGlobalSettings();
    VLGlobalSettings().PortableDeviceSystemPlaces = false;
    VLGlobalSettings().PortableDeviceFolders = {(t / "Card").string(), (t / "Phone").string()};
    VLWinSetMessageBoxHook([this](const std::string& text, TVLMessageKind) { boxes.push_back(text); });
    t.File("Card/DCIM/100/IMG_0001.JPG", wpdtest::Jpeg(30, 20));
    t.File("Card/DCIM/100/IMG_0002.TIF", wpdtest::Tiff(12, 8));
    t.Text("Card/DCIM/100/IMG_0003.JPG", "broken");
    t.File("Phone/Internal storage/DCIM/a.jpg", wpdtest::Jpeg(5, 5));
    t.File("Phone/SD card/DCIM/b.jpg", wpdtest::Jpeg(6, 6));
  }
  void TearDown() override {
    VLWinSetMessageBoxHook({});
    VLGlobalSettings() = saved;
  }
  Tree t;
  TVLGlobalSettings saved;
  std::vector<std::string> boxes;
};

TEST_F(DcimWiring, SourcesAreListedAndSelectedAsCameraFolders) {
  TVelloroMIO mio;
  TVLAcquireParams& p = *mio.AcquireParams();
  std::vector<std::string> list;
  p.FillListWithSources(list, TVLAcquireApis::FromBits(4), false, true);
  EXPECT_EQ(list, (std::vector<std::string>{"Card||0||DCM||DRV", "Phone Internal storage||1||DCM||DEV",
                                            "Phone SD card||2||DCM||DEV"}));
  ASSERT_TRUE(p.SetSourceByStr("Phone SD card||2||DCM||DEV"));
  EXPECT_EQ(p.StoredSourceApi(), vlaDCIM);
  const TVLAcquireSource s = p.SelectedSource();
  EXPECT_EQ(s.Api, vlaDCIM);
  EXPECT_EQ(s.Location, 2);
  EXPECT_EQ(s.Name, "Phone SD card");
  EXPECT_EQ(s.DeviceType, vladDevice);
  EXPECT_FALSE(p.SetSource(vlaDCIM, std::string("Tablet")));
  EXPECT_EQ(p.SelectedSource().Location, 2) << "an unknown name keeps the selection";

  // Selecting on the camera-folder object itself switches the interface too.
  mio.DcimParams()->SetSelectedSource(0);
  EXPECT_EQ(p.StoredSourceApi(), vlaDCIM);
  EXPECT_EQ(p.SelectedSource().Name, "Card");
  EXPECT_EQ(p.SelectedSource().DeviceType, vladDrive);
  EXPECT_FALSE(p.IsPixelTypeSupported(vlapFullColor));
  EXPECT_TRUE(p.IsPixelTypeSupported(vlapOther));
}

TEST_F(DcimWiring, AcquireMakesOneFrameWithItsRecordPerPicture) {
  TVelloroMIO mio;
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, 0));
  ASSERT_TRUE(mio.Acquire());
  TVLCustomMultiBitmap* mb = mio.TargetMultiBitmap();
  ASSERT_EQ(mb->Count(), 2);
  EXPECT_EQ(mb->ImageWidth(0), 30);
  EXPECT_EQ(mb->ImageHeight(1), 8);
  EXPECT_EQ(mb->Params(0)->FileType, ioJPEG);
  EXPECT_EQ(mb->Params(0)->Filename, "IMG_0001.JPG");
  EXPECT_EQ(mb->Params(1)->FileType, ioTIFF);
  EXPECT_EQ(mb->Params(1)->DpiX(), 72);
  EXPECT_TRUE(boxes.empty());

  // A second run inserts in front of nothing selected: at the end.
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, std::string("Phone Internal storage")));
  ASSERT_TRUE(mio.Acquire());
  ASSERT_EQ(mb->Count(), 3);
  EXPECT_EQ(mb->ImageWidth(2), 5);
}

TEST_F(DcimWiring, AbortFromTheProgressHandlerStopsAfterThePictureInHand) {
  TVelloroMIO mio;
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, 0));
  int reports = 0;
  mio.SetOnProgress([&](void*, int per) {
    if (per > 0 && ++reports == 1) mio.SetAborting(true);
  });
  mio.Acquire();
  EXPECT_EQ(mio.TargetMultiBitmap()->Count(), 1);
  EXPECT_TRUE(mio.Aborting());
}

}  // namespace
