// SANE devices through our manager, as the TWAIN side drives them: listing,
// capabilities over the device's options, pages of every kind compared with
// what scanimage gets from the same device, the scan area, the feeder loop,
// injected read errors, pages of unknown length and private settings.
#include "tests/platform/twain/sane/SaneTestSupport.h"

using namespace sanetest;
using namespace twaintest;

namespace {

class SaneSourceTest : public SaneTest {
 protected:
  void OpenDevice(const std::string& name = kDevice0) {
    ASSERT_TRUE(app.OpenManager());
    ASSERT_TRUE(app.OpenSource(name)) << "condition " << app.MgrCondition() << "; " << Log();
  }
  void Configure(TW_UINT16 pixelType, int bitDepth, double dpi, TW_UINT16 mech) {
    ConfigureImage(app, pixelType, bitDepth, dpi, mech);
  }
  // Memory transfers of every page of a run until the source has no more;
  // the last return code of the transfer that ended it.
  TW_UINT16 FeederRun(std::vector<TPage>& pages) {
    for (;;) {
      TPage page;
      TW_UINT16 rc = TransferMemory(app, page);
      if (rc != TWRC_XFERDONE) return rc;
      pages.push_back(page);
      int pending = EndTransfer(app);
      if (pending == 0) return rc;
      if (pending < 0 || pages.size() > 50) return TWRC_FAILURE;
    }
  }
};

// Every received row against the same row scanimage wrote. TWAIN one-bit
// rows have 0 as black, SANE's (and PBM's) 1.
void ExpectSamePixels(const TPage& page, const TPnm& pnm, bool chocolate) {
  ASSERT_EQ(page.Width, pnm.Width);
  ASSERT_EQ(page.Height, pnm.Height);
  ASSERT_EQ(page.BytesPerRow, pnm.RowBytes());
  const size_t row = page.BytesPerRow;
  const int padBits = static_cast<int>(row * 8 - static_cast<size_t>(page.Width) * page.BitsPerPixel);
  const uint8_t lastMask = static_cast<uint8_t>(0xFF << padBits);
  for (int y = 0; y < page.Height; ++y) {
    const uint8_t* got = page.Pixels.data() + y * row;
    const uint8_t* want = pnm.Data.data() + y * row;
    for (size_t i = 0; i < row; ++i) {
      uint8_t w = page.BitsPerPixel == 1 && chocolate ? static_cast<uint8_t>(~want[i]) : want[i];
      uint8_t g = got[i];
      if (page.BitsPerPixel == 1 && i + 1 == row) {
        w &= lastMask;
        g &= lastMask;
      }
      ASSERT_EQ(+g, +w) << "row " << y << " byte " << i;
    }
  }
}

struct TPageCase {
  const char* Name;
  TW_UINT16 PixelType;
  int BitDepth;
  double Dpi;
  TW_UINT16 Mech;
  const char* ScanImageOptions;
};

class SanePageTest : public SaneSourceTest, public ::testing::WithParamInterface<TPageCase> {};

// Colour, grey and line art at several resolutions, 16-bit samples where the
// backend has them, through memory and native transfers: size, depth,
// resolution and every pixel as scanimage sees them.
TEST_P(SanePageTest, PageMatchesScanImage) {
  const TPageCase& c = GetParam();
  OpenDevice();
  ASSERT_EQ(Settings("test-picture=Color pattern\n"), TWRC_SUCCESS);
  Configure(c.PixelType, c.BitDepth, c.Dpi, c.Mech);
  TPnm pnm;
  ASSERT_TRUE(ScanImage("test:0", std::string("--test-picture 'Color pattern' ") + c.ScanImageOptions, pnm));

  EnableAndWaitForReady();
  TW_IMAGEINFO info{};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ(+info.ImageWidth, pnm.Width);
  EXPECT_EQ(+info.ImageLength, pnm.Height);
  EXPECT_EQ(+info.PixelType, c.PixelType);
  EXPECT_EQ(+info.BitsPerPixel, c.BitDepth);
  EXPECT_EQ(+info.SamplesPerPixel, c.PixelType == TWPT_RGB ? 3 : 1);
  EXPECT_DOUBLE_EQ(VLTwainFix32ToDouble(info.XResolution), c.Dpi);
  EXPECT_DOUBLE_EQ(VLTwainFix32ToDouble(info.YResolution), c.Dpi);

  TPage page;
  if (c.Mech == TWSX_MEMORY) {
    ASSERT_EQ(TransferMemory(app, page, 8192), TWRC_XFERDONE);
    EXPECT_GT(page.Strips.size(), 1u) << "the page arrives in buffers as the device reads it";
    ExpectSamePixels(page, pnm, true);
  } else {
    ASSERT_EQ(TransferNative(app, page), TWRC_XFERDONE);
    if (c.BitDepth == 16) {  // a DIB keeps the high byte of each sample
      ASSERT_EQ(page.BitsPerPixel, 8);
      ASSERT_EQ(page.Width, pnm.Width);
      for (int y = 0; y < pnm.Height; y += 7)
        for (int x = 0; x < pnm.Width; ++x) {
          uint16_t v;
          std::memcpy(&v, pnm.Data.data() + (static_cast<size_t>(y) * pnm.Width + x) * 2, 2);
          ASSERT_EQ(page.Pixels[static_cast<size_t>(y) * page.BytesPerRow + x], v >> 8) << x << "," << y;
        }
    } else {
      ExpectSamePixels(page, pnm, true);
    }
  }
  EXPECT_EQ(EndTransfer(app), 0) << "the flatbed scans one page";
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS);
  EXPECT_TRUE(app.CloseSource());
  EXPECT_TRUE(app.CloseManager());
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SanePageTest,
    ::testing::Values(TPageCase{"Color24Memory", TWPT_RGB, 24, 75, TWSX_MEMORY, "--mode Color --depth 8 --resolution 75"},
                      TPageCase{"Color48Memory", TWPT_RGB, 48, 40, TWSX_MEMORY, "--mode Color --depth 16 --resolution 40"},
                      TPageCase{"Gray8Memory", TWPT_GRAY, 8, 150, TWSX_MEMORY, "--mode Gray --depth 8 --resolution 150"},
                      TPageCase{"Gray16Memory", TWPT_GRAY, 16, 60, TWSX_MEMORY, "--mode Gray --depth 16 --resolution 60"},
                      TPageCase{"LineartMemory", TWPT_BW, 1, 203, TWSX_MEMORY, "--mode Gray --depth 1 --resolution 203"},
                      TPageCase{"Color24Native", TWPT_RGB, 24, 50, TWSX_NATIVE, "--mode Color --depth 8 --resolution 50"},
                      TPageCase{"Gray8Native", TWPT_GRAY, 8, 100, TWSX_NATIVE, "--mode Gray --depth 8 --resolution 100"},
                      TPageCase{"Gray16Native", TWPT_GRAY, 16, 45, TWSX_NATIVE, "--mode Gray --depth 16 --resolution 45"},
                      TPageCase{"LineartNative", TWPT_BW, 1, 99, TWSX_NATIVE, "--mode Gray --depth 1 --resolution 99"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The manager lists both test devices after the virtual scanner, named from
// model and device name since vendor and model are the same.
TEST_F(SaneSourceTest, EveryDeviceIsASource) {
  ASSERT_TRUE(app.OpenManager());
  std::vector<TW_IDENTITY> found;
  TW_IDENTITY id{};
  for (TW_UINT16 rc = app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
       rc = app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
    found.push_back(id);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(VLTwainGetString(found[0].ProductName), VLVirtualScannerName);
  EXPECT_EQ(VLTwainGetString(found[1].ProductName), kDevice0);
  EXPECT_EQ(VLTwainGetString(found[2].ProductName), kDevice1);
  EXPECT_EQ(VLTwainGetString(found[1].Manufacturer), "Noname");
  EXPECT_NE(found[1].Id, found[2].Id);
  // Each opens by its name; an application holds one of them at a time.
  ASSERT_TRUE(app.OpenSource(kDevice1));
  EXPECT_EQ(VLTwainGetString(app.Source().ProductName), kDevice1);
  TW_IDENTITY other{};
  VLTwainSetString(other.ProductName, kDevice0);
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &other), TWRC_FAILURE);
  EXPECT_TRUE(app.CloseSource());
  EXPECT_TRUE(app.CloseManager());
}

// What the capabilities offer is what the device's options allow.
TEST_F(SaneSourceTest, CapabilitiesMirrorTheDeviceOptions) {
  OpenDevice();
  auto types = app.GetCap(ICAP_PIXELTYPE);
  ASSERT_TRUE(types);
  EXPECT_EQ(types->Items, (std::vector<double>{TWPT_BW, TWPT_GRAY, TWPT_RGB})) << "one-bit grey is line art";
  EXPECT_EQ(app.CurrentOf(ICAP_PIXELTYPE), TWPT_GRAY) << "the backend starts in Gray";

  struct TDepths {
    TW_UINT16 Type;
    std::vector<double> Depths;
  };
  for (const TDepths& d : {TDepths{TWPT_BW, {1}}, TDepths{TWPT_GRAY, {8, 16}}, TDepths{TWPT_RGB, {24, 48}}}) {
    ASSERT_EQ(app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, d.Type), TWRC_SUCCESS);
    auto depths = app.GetCap(ICAP_BITDEPTH);
    ASSERT_TRUE(depths);
    EXPECT_EQ(depths->Items, d.Depths) << "pixel type " << d.Type;
  }
  EXPECT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, 8), TWRC_SUCCESS) << "8 bits a sample is 24-bit colour";
  EXPECT_EQ(app.CurrentOf(ICAP_BITDEPTH), 24);
  EXPECT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, 1), TWRC_FAILURE) << "no 8-colour mode";

  // A range with a quantum: the device's step wins and says so.
  auto res = app.GetCap(ICAP_XRESOLUTION);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->ConType, TWON_RANGE);
  EXPECT_EQ(res->MinValue, 1);
  EXPECT_EQ(res->MaxValue, 1200);
  EXPECT_EQ(res->StepSize, 1);
  EXPECT_EQ(res->CurrentValue, 50) << "the test backend starts at 50 dpi";
  EXPECT_EQ(app.SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 150.4), TWRC_CHECKSTATUS);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 150);
  EXPECT_EQ(app.CurrentOf(ICAP_YRESOLUTION), 150) << "one resolution option serves both";
  EXPECT_EQ(app.SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 5000), TWRC_CHECKSTATUS);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 1200);

  // Source: a feeder, no duplex; the scan area's limits give the page size.
  EXPECT_EQ(app.CurrentOf(CAP_FEEDERENABLED), 0);
  EXPECT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(CAP_FEEDERENABLED), 1);
  EXPECT_EQ(app.CurrentOf(CAP_DUPLEX), TWDX_NONE);
  EXPECT_FALSE(app.GetCap(CAP_DUPLEXENABLED)) << "no duplex source among the device's";
  EXPECT_NEAR(app.CurrentOf(ICAP_PHYSICALWIDTH), 200 / 25.4, 1e-4);
  EXPECT_NEAR(app.CurrentOf(ICAP_PHYSICALHEIGHT), 200 / 25.4, 1e-4);
  EXPECT_FALSE(app.GetCap(ICAP_BRIGHTNESS)) << "the test backend has no brightness";

  // What the TWAIN side always sends is taken.
  EXPECT_EQ(app.SetCap(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_CHOCOLATE), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_COMPRESSION, TWTY_UINT16, TWCP_NONE), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_PLANARCHUNKY, TWTY_UINT16, TWPC_CHUNKY), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(CAP_XFERCOUNT, TWTY_INT16, -1), TWRC_SUCCESS);
  auto caps = app.GetCap(CAP_SUPPORTEDCAPS);
  ASSERT_TRUE(caps);
  EXPECT_NE(std::find(caps->Items.begin(), caps->Items.end(), ICAP_XRESOLUTION), caps->Items.end());
  EXPECT_EQ(std::find(caps->Items.begin(), caps->Items.end(), CAP_DUPLEXENABLED), caps->Items.end());
}

// The frame reaches the backend: the page scanimage gets for the same scan
// area, and the area as the device took it.
TEST_F(SaneSourceTest, FrameSetsTheScanArea) {
  OpenDevice();
  ASSERT_EQ(Settings("test-picture=Grid\n"), TWRC_SUCCESS);
  Configure(TWPT_GRAY, 8, 100, TWSX_MEMORY);
  ASSERT_EQ(SetFrame(10 / 25.4, 5 / 25.4, 60 / 25.4, 85 / 25.4), TWRC_SUCCESS);
  TW_IMAGELAYOUT layout{};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
  EXPECT_NEAR(VLTwainFix32ToDouble(layout.Frame.Left), 10 / 25.4, 1e-4);
  EXPECT_NEAR(VLTwainFix32ToDouble(layout.Frame.Bottom), 85 / 25.4, 1e-4);
  TPnm pnm;
  ASSERT_TRUE(ScanImage("test:0", "--test-picture Grid --mode Gray --resolution 100 -l 10 -t 5 -x 50 -y 80", pnm));
  EnableAndWaitForReady();
  TPage page;
  ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  ExpectSamePixels(page, pnm, true);
  EXPECT_EQ(EndTransfer(app), 0);
  ASSERT_EQ(app.Disable(), TWRC_SUCCESS);

  // A frame between the device's millimetre steps is taken at the nearest step.
  EXPECT_EQ(SetFrame(0, 0, 1.01, 2), TWRC_CHECKSTATUS);
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
  EXPECT_NEAR(VLTwainFix32ToDouble(layout.Frame.Right), 26 / 25.4, 1e-4);
  EXPECT_EQ(SetFrame(2, 0, 1, 2), TWRC_FAILURE) << "right of left";
  EXPECT_EQ(app.DSCondition(), TWCC_BADVALUE);
  // Only the standard sizes that fit the 200 mm square area are offered: none.
  auto sizes = app.GetCap(ICAP_SUPPORTEDSIZES);
  ASSERT_TRUE(sizes);
  EXPECT_EQ(sizes->Items, std::vector<double>{TWSS_NONE});
  EXPECT_EQ(app.SetCap(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4), TWRC_FAILURE);
}

// The feeder delivers every page until the device has no documents (the test
// backend's feeder holds ten), then the run ends cleanly in state 5; a
// transfer count stops it earlier.
TEST_F(SaneSourceTest, FeederRunDeliversEveryPage) {
  OpenDevice();
  Configure(TWPT_RGB, 24, 30, TWSX_MEMORY);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(CAP_FEEDERLOADED), 1);
  EnableAndWaitForReady();
  std::vector<TPage> pages;
  EXPECT_EQ(FeederRun(pages), TWRC_XFERDONE);
  EXPECT_EQ(pages.size(), 10u);
  for (const TPage& p : pages) EXPECT_EQ(p.Height, pages.front().Height);
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS) << "back in state 5 after the last page";
  EXPECT_NE(Log().find("feeder empty after page 10"), std::string::npos) << Log();
  EXPECT_TRUE(app.CloseSource());

  ASSERT_TRUE(app.OpenSource(kDevice0));
  Configure(TWPT_GRAY, 8, 30, TWSX_NATIVE);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(CAP_XFERCOUNT, TWTY_INT16, 3), TWRC_SUCCESS);
  EnableAndWaitForReady();
  int delivered = 0;
  for (int pending = 1; pending != 0 && delivered < 20; ++delivered) {
    TPage page;
    ASSERT_EQ(TransferNative(app, page), TWRC_XFERDONE);
    pending = EndTransfer(app);
    ASSERT_GE(pending, 0);
  }
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS);
}

struct TErrorCase {
  const char* Status;
  TW_UINT16 Condition;  // TWCC_SUCCESS: the transfer is cancelled instead
};

class SaneReadErrorTest : public SaneSourceTest, public ::testing::WithParamInterface<TErrorCase> {};

// A read error injected into the third page of a feeder run: the two pages
// before it are delivered, the third fails with the TWAIN condition for the
// SANE status and SANE's text in the log, and the source can be reset.
TEST_P(SaneReadErrorTest, EndsTheRunAfterThePagesBefore) {
  const TErrorCase& c = GetParam();
  OpenDevice();
  Configure(TWPT_GRAY, 8, 25, TWSX_MEMORY);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  ASSERT_EQ(Settings(std::string("page 3: read-return-value=") + c.Status + "\n"), TWRC_SUCCESS);
  EnableAndWaitForReady();
  std::vector<TPage> pages;
  const TW_UINT16 rc = FeederRun(pages);
  EXPECT_EQ(pages.size(), 2u);
  if (c.Condition == TWCC_SUCCESS) {
    EXPECT_EQ(rc, TWRC_CANCEL);
    EXPECT_EQ(EndTransfer(app), 0);
  } else {
    EXPECT_EQ(rc, TWRC_FAILURE);
    // The condition's text, for applications that ask for it, is SANE's.
    TW_STATUSUTF8 text{};
    ASSERT_EQ(app.DS(DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &text), TWRC_SUCCESS);
    {
      TVLGlobalBlock h(text.UTF8string);
      TVLGlobalLock lock(h.Get());
      ASSERT_NE(lock.Get(), nullptr);
      EXPECT_NE(std::string(static_cast<const char*>(lock.Get())).find(c.Status), std::string::npos);
    }
    EXPECT_EQ(app.DSCondition(), c.Condition);
    TW_PENDINGXFERS p{};
    EXPECT_EQ(app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
    EXPECT_NE(Log().find(c.Status), std::string::npos) << Log();
    EXPECT_NE(Log().find("page 3"), std::string::npos) << Log();
  }
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS);
  // The device scans again afterwards.
  ASSERT_EQ(Settings("read-return-value=Default\n"), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 0), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TPage page;
  EXPECT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  EXPECT_EQ(EndTransfer(app), 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SaneReadErrorTest,
                         ::testing::Values(TErrorCase{"SANE_STATUS_JAMMED", TWCC_PAPERJAM},
                                           TErrorCase{"SANE_STATUS_NO_DOCS", TWCC_NOMEDIA},
                                           TErrorCase{"SANE_STATUS_COVER_OPEN", TWCC_INTERLOCK},
                                           TErrorCase{"SANE_STATUS_DEVICE_BUSY", TWCC_MAXCONNECTIONS},
                                           TErrorCase{"SANE_STATUS_IO_ERROR", TWCC_OPERATIONERROR},
                                           TErrorCase{"SANE_STATUS_NO_MEM", TWCC_LOWMEMORY},
                                           TErrorCase{"SANE_STATUS_ACCESS_DENIED", TWCC_DENIED},
                                           TErrorCase{"SANE_STATUS_CANCELLED", TWCC_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.Status + 12); });

// A file transfer writes the page as a BMP file where the application says;
// other formats are refused.
TEST_F(SaneSourceTest, FileTransferWritesABmp) {
  OpenDevice();
  ASSERT_EQ(Settings("test-picture=Color pattern\n"), TWRC_SUCCESS);
  Configure(TWPT_RGB, 24, 35, TWSX_FILE);
  TPnm pnm;
  ASSERT_TRUE(ScanImage("test:0", "--test-picture 'Color pattern' --mode Color --resolution 35", pnm));
  EnableAndWaitForReady();
  TW_SETUPFILEXFER setup{};
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(setup.Format, TWFF_BMP);
  const std::string file = fScratch.File("page.bmp");
  VLTwainSetString(setup.FileName, file);
  setup.Format = TWFF_JFIF;
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_FAILURE);
  setup.Format = TWFF_BMP;
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  const std::string bytes = ReadFile(file);
  ASSERT_GT(bytes.size(), sizeof(TVLBitmapFileHeader));
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  TPage page;
  ASSERT_TRUE(DecodeDib(reinterpret_cast<const uint8_t*>(bytes.data()) + sizeof(TVLBitmapFileHeader),
                        bytes.size() - sizeof(TVLBitmapFileHeader), page));
  ExpectSamePixels(page, pnm, true);
  EXPECT_EQ(EndTransfer(app), 0);
}

// A hand scanner does not know its length. Without ICAP_UNDEFINEDIMAGESIZE the
// source reads the page first and announces its real length; with it the
// length is -1 until the transfer is done, in memory and native transfers.
// The pixels are scanimage's.
TEST_F(SaneSourceTest, UnknownLengthPages) {
  TPnm pnm;
  ASSERT_TRUE(ScanImage("test:0", "--hand-scanner=yes --test-picture 'Color pattern' --resolution 40", pnm));
  OpenDevice();
  ASSERT_EQ(Settings("hand-scanner=yes\ntest-picture=Color pattern\n"), TWRC_SUCCESS);
  Configure(TWPT_GRAY, 8, 40, TWSX_MEMORY);
  for (bool undefined : {false, true}) {
    SCOPED_TRACE(undefined ? "undefined size" : "size known first");
    ASSERT_EQ(app.SetCap(ICAP_UNDEFINEDIMAGESIZE, TWTY_BOOL, undefined), TWRC_SUCCESS);
    EnableAndWaitForReady();
    TW_IMAGEINFO info{};
    ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(+info.ImageLength, undefined ? -1 : pnm.Height);
    TPage page;
    ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
    ExpectSamePixels(page, pnm, true);
    EXPECT_EQ(EndTransfer(app), 0);
    ASSERT_EQ(app.Disable(), TWRC_SUCCESS);
  }
  // A native transfer of a page of unknown length gives the whole page too.
  ASSERT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TPage page;
  ASSERT_EQ(TransferNative(app, page), TWRC_XFERDONE);
  ExpectSamePixels(page, pnm, true);
  EXPECT_EQ(EndTransfer(app), 0);
}

// A colour scan in three passes (one frame per colour) is not a page this
// source can hand on: the enable is refused with the reason in the log.
TEST_F(SaneSourceTest, ThreePassColourIsRefused) {
  OpenDevice();
  Configure(TWPT_RGB, 24, 30, TWSX_MEMORY);
  ASSERT_EQ(Settings("three-pass=yes\n"), TWRC_SUCCESS);
  EXPECT_EQ(app.Enable(), TWRC_FAILURE);
  EXPECT_EQ(app.DSCondition(), TWCC_BADVALUE);
  EXPECT_NE(Log().find("unusable image parameters"), std::string::npos) << Log();
  ASSERT_EQ(Settings("three-pass=no\n"), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TPage page;
  EXPECT_EQ(TransferMemory(app, page), TWRC_XFERDONE) << "the device scans again";
  EXPECT_EQ(EndTransfer(app), 0);
}

// Padded lines (pixels lost at the end of each), reads of a few bytes each
// and parameters that are only estimates before the scan starts still give
// whole rows of the right pixels.
TEST_F(SaneSourceTest, PaddedLinesAndTinyReads) {
  TPnm pnm;
  ASSERT_TRUE(ScanImage("test:0",
                        "--test-picture 'Color pattern' --mode Color --resolution 30 --ppl-loss 7 "
                        "--read-limit=yes --read-limit-size 37 --fuzzy-parameters=yes",
                        pnm));
  // scanimage writes the padding too: its lines are longer than its header says.
  const size_t line = pnm.Data.size() / static_cast<size_t>(pnm.Height);
  ASSERT_GT(line, pnm.RowBytes());
  std::vector<uint8_t> rows;
  for (int y = 0; y < pnm.Height; ++y)
    rows.insert(rows.end(), pnm.Data.begin() + static_cast<long>(y * line),
                pnm.Data.begin() + static_cast<long>(y * line + pnm.RowBytes()));
  pnm.Data = rows;
  OpenDevice();
  ASSERT_EQ(Settings("test-picture=Color pattern\nppl-loss=7\nread-limit=yes\nread-limit-size=37\n"
                     "fuzzy-parameters=yes\n"),
            TWRC_SUCCESS);
  Configure(TWPT_RGB, 24, 30, TWSX_MEMORY);
  EnableAndWaitForReady();
  TPage page;
  ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  ExpectSamePixels(page, pnm, true);
  EXPECT_EQ(EndTransfer(app), 0);
}

// Ending a page half-way drops the rest of it; the next scan starts fresh.
TEST_F(SaneSourceTest, EndingAPageEarlyDropsItsRest) {
  OpenDevice();
  Configure(TWPT_RGB, 24, 100, TWSX_MEMORY);
  EnableAndWaitForReady();
  TW_IMAGEINFO info{};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  TVLGlobalBlock buffer = TVLGlobalBlock::Allocate(static_cast<size_t>(info.ImageWidth) * 3 * 10);
  TW_IMAGEMEMXFER x{};
  x.Memory = {TWMF_APPOWNS | TWMF_HANDLE, static_cast<TW_UINT32>(VLGlobalSize(buffer.Get())), buffer.Get()};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_SUCCESS);
  EXPECT_EQ(+x.Rows, 10u);
  EXPECT_EQ(EndTransfer(app), 0);
  EXPECT_NE(Log().find("page 1 given up after 10 lines"), std::string::npos) << Log();
  ASSERT_EQ(app.Disable(), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TPage page;
  ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  EXPECT_EQ(page.Height, info.ImageLength);
  EXPECT_EQ(EndTransfer(app), 0);
}

// The private settings are the device's option values: read from one
// connection, they set up another; a value the device does not offer is
// refused with a log line and changes nothing; a damaged block is refused whole.
TEST_F(SaneSourceTest, SettingsCarryTheOptionValues) {
  OpenDevice();
  Configure(TWPT_RGB, 48, 123, TWSX_MEMORY);
  const std::string saved = SettingsText();
  EXPECT_NE(saved.find("mode=Color\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("depth=16\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("resolution=123\n"), std::string::npos) << saved;
  EXPECT_TRUE(app.CloseSource());

  ASSERT_TRUE(app.OpenSource(kDevice0));
  Configure(TWPT_GRAY, 8, 300, TWSX_MEMORY);
  EXPECT_EQ(Settings(saved), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(ICAP_PIXELTYPE), TWPT_RGB);
  EXPECT_EQ(app.CurrentOf(ICAP_BITDEPTH), 48);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 123);

  EXPECT_EQ(Settings("mode=Lineart\n"), TWRC_CHECKSTATUS) << "not among Gray and Color";
  EXPECT_EQ(app.CurrentOf(ICAP_PIXELTYPE), TWPT_RGB);
  EXPECT_NE(Log().find("mode=Lineart not taken"), std::string::npos) << Log();
  EXPECT_EQ(Settings("resolution=77\nno equals sign\n"), TWRC_FAILURE);
  EXPECT_EQ(app.DSCondition(), TWCC_BADVALUE);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 123);
}

}  // namespace
