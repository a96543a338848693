// The unified acquisition parameters over a WIA device: selection and its
// record, the device bits, the mapped properties, and acquisitions with the
// feeder, duplex, the device's dialog and abort.
#include <gtest/gtest.h>

#include "acquire/AcquireParams.h"
#include "tests/acquire/wia/WiaTestSupport.h"

namespace {

// Page results and progress reports collect here, while fRig supplies the virtual devices. Each
// test gets a new fixture, so a selection made in one does not reach the next.
class WiaAcquireParamsTest : public ::testing::Test {
 protected:
  // The provider hands out a plain pointer; fRig keeps ownership of the WIA object.
  WiaAcquireParamsTest() { fParams.SetWIAProvider([this] { return fRig.Wia.get(); }); }
  // Codes every page as one number: 0 when the bitmap holds no marker, the page number for a
  // front, and its negative for a back, so the back marked 2 is stored as -2. Only fPages is
  // cleared; fProgress keeps growing over repeated calls.
  bool Acquire() {
    fPages.clear();
    return fParams.Acquire(
        [this](TVLBitmap* b, TIOParams*&, int dx, int dy) {
          auto m = VLTestMarkerOf(*b, dx, dy);
          fPages.push_back(!m ? 0 : m->Back ? -m->PageNumber : m->PageNumber);
        },
        [this](void*, int per) { fProgress.push_back(per); });
  }
  int64_t Select() { return fRig.Wia->GetDeviceProperty(VLWIA_DPS_DOCUMENT_HANDLING_SELECT).AsInteger(); }

  // Declared before fParams, so it is built first and destroyed last, and the pointer the provider
  // returns outlives its user.
  TWiaRig fRig;
  TVLAcquireParams fParams;
  std::vector<int> fPages;
  std::vector<int> fProgress;
};

TEST_F(WiaAcquireParamsTest, SelectsWiaDevicesByIndexStringAndConnection) {
  std::vector<std::string> list;
  // An entry joins name, index, interface and device kind with double bars, and SetSourceByStr
  // below takes the same form back.
  fParams.FillListWithSources(list, {vlaWIA});
  EXPECT_EQ(list, (std::vector<std::string>{"Plentiscan Virtual WIA Scanner||0||WIA||SCN",
                                            "Plentiscan Virtual Camera||1||WIA||CAM"}));
  ASSERT_TRUE(fParams.SetSourceByStr("Plentiscan Virtual Camera||1||WIA||CAM"));
  EXPECT_EQ(fParams.SelectedSource().Name, "Plentiscan Virtual Camera");
  EXPECT_EQ(fParams.SelectedSource().DeviceType, vladCamera);
  // Selection by name ignores case: the lower-case text finds device 0.
  ASSERT_TRUE(fParams.SetSource(vlaWIA, std::string("plentiscan virtual wia scanner")));
  EXPECT_EQ(fParams.SelectedSource().Location, 0);
  // Connecting through the WIA object itself selects the WIA interface too.
  ASSERT_TRUE(fParams.SetSource(vlaNone, 0) == false);
  // The refused selection has also cleared the stored interface, which was vlaWIA until then. That
  // makes the change after ConnectTo visible.
  EXPECT_EQ(fParams.StoredSourceApi(), vlaNone);
  ASSERT_TRUE(fParams.AttachedWIAParams()->ConnectTo(1));
  EXPECT_EQ(fParams.StoredSourceApi(), vlaWIA);
  EXPECT_EQ(fParams.FindSourceByName("Plentiscan Virtual Camera").Location, 1);
}

TEST_F(WiaAcquireParamsTest, DeviceBitsAndMappedPropertiesReachTheDevice) {
  ASSERT_TRUE(fParams.SetSource(vlaWIA, 0));
  fParams.SetFeederEnabled(true);
  EXPECT_EQ(Select(), VLWIA_FEEDER);
  fParams.SetDuplexEnabled(true);
  EXPECT_EQ(Select(), VLWIA_FEEDER | VLWIA_DUPLEX);
  fParams.SetFeederEnabled(false);
  // Clearing the feeder bit alone would leave just the duplex bit, with no paper source chosen.
  EXPECT_EQ(Select(), VLWIA_FLATBED | VLWIA_DUPLEX) << "feeder off and flatbed on in one write";
  EXPECT_TRUE(fParams.DuplexSupported());
  EXPECT_TRUE(fParams.FeederLoaded());
  EXPECT_TRUE(fParams.PaperDetectable());
  EXPECT_TRUE(fParams.DeviceOnline());
  EXPECT_EQ(fParams.AcquireCount(), -1) << "no page count on the item reads as all pages";

  fParams.SetXResolution(300.7);
  EXPECT_EQ(fParams.XResolution(), 300) << "written truncated";
  EXPECT_DOUBLE_EQ(fParams.PhysicalWidth(), 8.5);
  // 8.5 inches at the 300 dpi set above are 2550 pixels, so this depends on the resolution written
  // before it.
  EXPECT_EQ(fParams.PhysicalWidthPixels(), 2550);
  fParams.SetXScaling(150.5);
  EXPECT_DOUBLE_EQ(fParams.XScaling(), 150.5);
  for (TVLAcquirePixelType t : {vlapMonochrome, vlap8BitGrayScale, vlapFullColor}) {
    fParams.SetPixelType(t);
    EXPECT_EQ(fParams.PixelType(), t);
  }
  fParams.SetPixelType(vlapFullColor16);  // the device has no 16-bit samples: it stays as it was
  EXPECT_NE(fParams.PixelType(), vlapFullColor16);
  // Edge 0 is the left one. One inch at 300 dpi is written to the device as pixel 300 and reads
  // back as 1.0.
  fParams.SetAcquireFrame(0, 1.0);
  EXPECT_EQ(fRig.Wia->GetItemProperty(VLWIA_IPS_XPOS).AsInteger(), 300);
  EXPECT_DOUBLE_EQ(fParams.AcquireFrame(0), 1.0);
  EXPECT_TRUE(fParams.AcquireFrameEnabled());
}

TEST_F(WiaAcquireParamsTest, AcquiresFeederRunsWithAndWithoutDuplex) {
  ASSERT_TRUE(fParams.SetSource(vlaWIA, 0));
  fParams.SetVisibleDialog(false);
  fParams.SetFeederEnabled(true);
  fParams.SetDuplexEnabled(true);
  ASSERT_TRUE(Acquire()) << fRig.Wia->LastErrorStr();
  // Three sheets, each front followed by its back.
  EXPECT_EQ(fPages, (std::vector<int>{1, -2, 3, -4, 5, -6}));
  EXPECT_FALSE(fProgress.empty());
  EXPECT_EQ(fRig.Wia->ProcessingBitmap, nullptr) << "no pointer into the finished call is kept";

  // The feeder stays on, so the same three sheets come again with their fronts only.
  fParams.SetDuplexEnabled(false);
  ASSERT_TRUE(Acquire());
  EXPECT_EQ(fPages, (std::vector<int>{1, 2, 3}));
  fParams.SetFeederEnabled(false);
  ASSERT_TRUE(Acquire());
  EXPECT_EQ(fPages, (std::vector<int>{1})) << "the flatbed gives one page";

  // A single acquisition fills the given bitmap and record.
  TVLBitmap bmp;
  TIOParams io;
  ASSERT_TRUE(fParams.Acquire(&bmp, &io, {}));
  // 8.5 inches at 150 dpi give 1275 pixels; bitmap and record must agree.
  EXPECT_EQ(bmp.Width(), 1275);
  EXPECT_EQ(io.Width(), 1275);
  EXPECT_EQ(io.DpiX(), 150);
}

TEST_F(WiaAcquireParamsTest, DialogCancelAndAbortEndTheAcquisition) {
  ASSERT_TRUE(fParams.SetSource(vlaWIA, 0));
  fParams.SetFeederEnabled(true);
  // The second hook stands for the scan dialog, and its false is a cancel, which must end the
  // acquisition before a page arrives.
  VLWiaSetDialogHooks({}, [](void*, TVLWiaScanChoice&) { return false; }, {});
  EXPECT_FALSE(Acquire());
  EXPECT_TRUE(fPages.empty());

  fParams.SetVisibleDialog(false);
  // The feeder would deliver several pages, so a count of one below can only come from the abort.
  // On the flatbed a single page would prove nothing.
  fParams.SetFeederEnabled(true);
  // The abort flag set while the first page arrives stops the run after it.
  EXPECT_FALSE(fParams.Acquire(
      [&](TVLBitmap*, TIOParams*&, int, int) {
        fPages.push_back(1);
        fParams.SetAborting(true);
      },
      {}));
  // The page already delivered is kept even though the call reports failure. fPages was left empty
  // by the cancelled run, so nothing older is counted.
  EXPECT_EQ(fPages.size(), 1u);
}

}  // namespace
