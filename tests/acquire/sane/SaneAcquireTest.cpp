// Acquisitions through the TWAIN side (TVLTwainParams and VLTW_Acquire) from
// a SANE device: the capability cache read from the device, pages of every
// kind and mechanism equal to what scanimage gets, the frame, the feeder's whole run and a
// run ended by injected read errors with the pages before them kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/acquire/twain/TwainAcquireFixture.h"
#include "tests/platform/twain/sane/SaneTestSupport.h"

namespace {

using sanetest::TPnm;

class SaneAcquireTest : public vltest::TwainAcquireTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sanetest::kConfigured);
    ::setenv("PLENTISCAN_SANE_LOG", fScratch.File("sane.log").c_str(), 1);
    TwainAcquireTest::SetUp();
    const int idx = Params->SourceNameToIndex(sanetest::kDevice0);
    ASSERT_GE(idx, 0) << "the SANE device is a source of the TWAIN side";
    Params->SetSelectedSource(idx);
  }
  void Settings(const std::string& text) { Params->SourceSettings().assign(text.begin(), text.end()); }
  void Choose(bool memory, int pixelType, int bitDepth, double dpi, bool feeder) {
    Params->SetBufferedTransfer(memory);
    Params->XResolution().SetCurrentValue(dpi);
    Params->YResolution().SetCurrentValue(dpi);
    Params->PixelType().SetCurrentValue(pixelType);
    Params->BitDepth().Clear();
    Params->BitDepth().SetCurrentValue(bitDepth);
    Params->SetFeederEnabled(feeder);
  }
  std::string SaneLog() { return sanetest::ReadFile(fScratch.File("sane.log")); }
  vltest::ScratchDir fScratch;
};

// A delivered page against scanimage's image of the same scan, in the form
// the buffered copy makes of it.
void ExpectSamePicture(TVLBitmap& got, const TPnm& want, bool nativeFormat) {
  ASSERT_EQ(got.Width(), want.Width);
  ASSERT_EQ(got.Height(), want.Height);
  const size_t row = want.RowBytes();
  int bad = 0;
  for (int y = 0; y < got.Height() && bad < 3; ++y) {
    const uint8_t* g = got.GetScanline(y);
    const uint8_t* w = want.Data.data() + y * row;
    for (int x = 0; x < got.Width() && bad < 3; ++x) {
      bool same;
      if (want.Bitmap) {  // PBM: 1 is black; the page: 0 is black
        same = ((g[x / 8] >> (7 - x % 8)) & 1) != ((w[x / 8] >> (7 - x % 8)) & 1);
      } else if (want.Channels == 1 && want.MaxVal <= 255) {
        same = nativeFormat ? g[x] == w[x] : g[3 * x] == w[x] && g[3 * x + 1] == w[x] && g[3 * x + 2] == w[x];
      } else if (want.Channels == 1) {
        same = std::memcmp(g + 2 * x, w + 2 * x, 2) == 0;
      } else if (want.MaxVal <= 255) {
        same = g[3 * x] == w[3 * x + 2] && g[3 * x + 1] == w[3 * x + 1] && g[3 * x + 2] == w[3 * x];
      } else {
        same = std::memcmp(g + 6 * x, w + 6 * x, 6) == 0;
      }
      if (!same) {
        ++bad;
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs";
      }
    }
  }
}

// The cache the device panel shows is the device's.
TEST_F(SaneAcquireTest, CapabilityCacheReadsTheDevice) {
  ASSERT_TRUE(Params->GetFromScanner());
  TVLIntegerList& types = Params->PixelType();
  ASSERT_EQ(types.Count(), 3);
  EXPECT_EQ(types.GetItem(0), TWPT_BW);
  EXPECT_EQ(types.GetItem(2), TWPT_RGB);
  EXPECT_EQ(Params->XResolution().RangeMin(), 1);
  EXPECT_EQ(Params->XResolution().RangeMax(), 1200);
  EXPECT_EQ(Params->XResolution().CurrentValue(), 50) << "the device's resolution now";
  EXPECT_NEAR(Params->PhysicalWidth(), 200 / 25.4, 1e-3);
  EXPECT_FALSE(Params->DuplexSupported());
  EXPECT_TRUE(Params->DeviceOnline());
}

struct TPageCase {
  const char* Name;
  bool Memory;
  int PixelType, BitDepth;
  double Dpi;
  bool NativeFormat;
  TVLPixelFormat Expected;
  const char* ScanImageOptions;
};

class SaneAcquirePageTest : public SaneAcquireTest, public ::testing::WithParamInterface<TPageCase> {};

// Colour, grey and line art at several resolutions, 16-bit where the device
// has it, through memory and native transfers, from the flatbed.
TEST_P(SaneAcquirePageTest, PageEqualsScanImage) {
  const TPageCase& c = GetParam();
  Settings("test-picture=Color pattern\n");
  Choose(c.Memory, c.PixelType, c.BitDepth, c.Dpi, false);
  TPnm want;
  ASSERT_TRUE(sanetest::ScanImage("test:0", std::string("--test-picture 'Color pattern' ") + c.ScanImageOptions, want));
  ASSERT_TRUE(AcquirePages(c.NativeFormat)) << Params->LastErrorStr;
  ASSERT_EQ(Pages.size(), 1u) << "the flatbed gives one page";
  TVLBitmap& page = *Pages[0].Bitmap;
  EXPECT_EQ(page.PixelFormat(), c.Expected);
  EXPECT_EQ(Pages[0].DpiX, static_cast<int>(c.Dpi));
  EXPECT_EQ(Pages[0].DpiY, static_cast<int>(c.Dpi));
  ExpectSamePicture(page, want, c.NativeFormat);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SaneAcquirePageTest,
    ::testing::Values(
        TPageCase{"Color24", true, TWPT_RGB, 24, 72, false, vl24RGB, "--mode Color --depth 8 --resolution 72"},
        TPageCase{"Color48", true, TWPT_RGB, 48, 40, true, vl48RGB, "--mode Color --depth 16 --resolution 40"},
        TPageCase{"Gray8", true, TWPT_GRAY, 8, 150, true, vl8g, "--mode Gray --depth 8 --resolution 150"},
        TPageCase{"Gray8As24", true, TWPT_GRAY, 8, 90, false, vl24RGB, "--mode Gray --depth 8 --resolution 90"},
        TPageCase{"Gray16", true, TWPT_GRAY, 16, 60, true, vl16g, "--mode Gray --depth 16 --resolution 60"},
        TPageCase{"Lineart", true, TWPT_BW, 1, 300, false, vl1g, "--mode Gray --depth 1 --resolution 300"},
        TPageCase{"Color24Native", false, TWPT_RGB, 24, 50, false, vl24RGB, "--mode Color --depth 8 --resolution 50"},
        TPageCase{"LineartNative", false, TWPT_BW, 1, 120, false, vl1g, "--mode Gray --depth 1 --resolution 120"}),
    [](const auto& info) { return std::string(info.param.Name); });

// A file transfer, as compatibility mode makes it: the source's BMP file read back.
TEST_F(SaneAcquireTest, FileTransferPage) {
  Settings("test-picture=Color pattern\n");
  Choose(false, TWPT_RGB, 24, 64, false);
  Params->SetFileTransfer(true);
  TPnm want;
  ASSERT_TRUE(sanetest::ScanImage("test:0", "--test-picture 'Color pattern' --mode Color --resolution 64", want));
  ASSERT_TRUE(AcquirePages()) << Params->LastErrorStr;
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].Bitmap->PixelFormat(), vl24RGB);
  ExpectSamePicture(*Pages[0].Bitmap, want, false);
}

// The acquisition frame reaches the device: the page scanimage gets for that area.
TEST_F(SaneAcquireTest, FrameReachesTheDevice) {
  Settings("test-picture=Grid\n");
  Choose(true, TWPT_GRAY, 8, 100, false);
  Params->SetAcquireFrameEnabled(true);
  Params->SetAcquireFrameLeft(20 / 25.4);
  Params->SetAcquireFrameTop(10 / 25.4);
  Params->SetAcquireFrameRight(150 / 25.4);
  Params->SetAcquireFrameBottom(60 / 25.4);
  TPnm want;
  ASSERT_TRUE(sanetest::ScanImage("test:0", "--test-picture Grid --mode Gray --resolution 100 -l 20 -t 10 -x 130 -y 50",
                                  want));
  ASSERT_TRUE(AcquirePages(true));
  ASSERT_EQ(Pages.size(), 1u);
  ExpectSamePicture(*Pages[0].Bitmap, want, true);
}

// A 300-dpi feeder run delivers every page the feeder holds and ends cleanly.
TEST_F(SaneAcquireTest, FeederRunDeliversAllPages) {
  Choose(true, TWPT_RGB, 24, 300, true);
  Params->SetAcquireFrameEnabled(true);
  Params->SetAcquireFrameRight(25 / 25.4);
  Params->SetAcquireFrameBottom(40 / 25.4);
  TPnm one;
  ASSERT_TRUE(sanetest::ScanImage("test:0", "--mode Color --resolution 300 -x 25 -y 40", one));
  ASSERT_TRUE(AcquirePages()) << Params->LastErrorStr;
  ASSERT_EQ(Pages.size(), 10u);
  for (const auto& p : Pages) {
    EXPECT_EQ(p.Bitmap->Width(), one.Width);
    EXPECT_EQ(p.Bitmap->Height(), one.Height);
    EXPECT_EQ(p.DpiX, 300);
  }
  EXPECT_FALSE(Aborting);
  EXPECT_NE(SaneLog().find("feeder empty after page 10"), std::string::npos);
}

struct TErrorCase {
  const char* Status;
  bool Cancels;  // counted as a cancel by the TWAIN side (jams)
};

class SaneAcquireErrorTest : public SaneAcquireTest, public ::testing::WithParamInterface<TErrorCase> {};

// A read error on the third sheet ends the run; the two pages before it are kept.
TEST_P(SaneAcquireErrorTest, KeepsThePagesBefore) {
  const TErrorCase& c = GetParam();
  Settings(std::string("page 3: read-return-value=") + c.Status + "\n");
  Choose(true, TWPT_GRAY, 8, 50, true);
  AcquirePages();
  EXPECT_EQ(Pages.size(), 2u);
  EXPECT_NE(SaneLog().find(c.Status), std::string::npos) << SaneLog();
  if (c.Cancels) {
    EXPECT_TRUE(LogHas("VLTW_XferReadyMulti", "Cancelling"));
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, SaneAcquireErrorTest,
                         ::testing::Values(TErrorCase{"SANE_STATUS_JAMMED", true},
                                           TErrorCase{"SANE_STATUS_NO_DOCS", true},
                                           TErrorCase{"SANE_STATUS_IO_ERROR", false},
                                           TErrorCase{"SANE_STATUS_COVER_OPEN", false}),
                         [](const auto& info) { return std::string(info.param.Status + 12); });

}  // namespace
