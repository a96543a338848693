// TVLWia transfers from the virtual devices: feeder runs with and without
// duplex, the single-page fallback, abort, the page formats, and devices
// that misbehave part-way through a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "acquire/TwainLog.h"
#include "tests/acquire/wia/WiaTestSupport.h"

namespace {

// The rig selects the feeder with a page count of 0, so no fixed number is asked for; with default
// settings the virtual scanner gives three single-sided pages.
TEST(WiaTransferTest, FeederRunRefillsTheOneProcessingBitmapPageByPage) {
  TWiaRig rig;
  rig.SelectFeeder(false);
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{1, 2, 3}));
  for (const auto& page : rig.Pages) {
    // Just the address is compared. By now the bitmap has been refilled by later pages, so what a
    // page looked like has to come from the values the handler copied out at delivery.
    EXPECT_EQ(page.Object, &rig.Bitmap) << "every page arrives in the same bitmap";
    EXPECT_EQ(page.Format, vl24RGB);
    // 150 dpi fits the sizes checked below: 1275 / 150 is 8.5 inches and 1650 / 150 is 11 inches.
    EXPECT_EQ(page.DpiX, 150);
    // The handler's record receives the page's parameters.
    EXPECT_EQ(page.Params.Width(), 1275);
    // The rig hands out a pointer into its page vector, and the next push_back may move that
    // storage. The record therefore has to be filled before the following page is delivered.
    EXPECT_EQ(page.Params.Height(), 1650);
    EXPECT_EQ(page.Params.SamplesPerPixel, 3);
  }
  EXPECT_EQ(rig.Wia->TransferFormat(), vltfRawBitmap);
  EXPECT_EQ(rig.Wia->ProcessingInfo.DPIX, 150);
  EXPECT_EQ(rig.Wia->PagesDelivered(), 3);
}

// Numbers() gives back sides a minus sign, and the markers count sides rather than sheets: sheet 2
// arrives as 3 and -4.
TEST(WiaTransferTest, DuplexRunDeliversFrontAndBackOfEverySheet) {
  TWiaRig rig;
  rig.SelectFeeder(true);
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{1, -2, 3, -4, 5, -6}));
}

TEST(WiaTransferTest, DeviceWithoutMultiPageMediumStillTransfersOnePage) {
  TVLWiaScannerSettings s;
  s.RefuseMultiPage = true;
  TWiaRig rig(s);
  rig.SelectFeeder(true);
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
  // Duplex and a count of 0 were asked for, yet a single front side arrives, and the run still
  // counts as a success.
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{1}));
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPA_TYMED).AsInteger(), VLTYMED_CALLBACK);
}

// A refused progress call fails the run, but pages that were delivered before it stay. Both halves
// use one rig, so the second also shows that a new run can start after a cancelled one.
TEST(WiaTransferTest, ProgressHandlerThatSaysNoStopsTheTransfer) {
  TWiaRig rig;
  rig.SelectFeeder(false);
  int calls = 0;
  rig.Wia->SetOnProgress([&](int) {
    ++calls;
    return false;
  });
  EXPECT_FALSE(rig.Wia->Transfer(nullptr, true));
  // One call means the first no is final: the handler is not asked again and no page gets through.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(rig.Pages.empty());
  EXPECT_NE(rig.Wia->LastErrorStr().find("cancelled"), std::string::npos);

  // Aborting after the first page keeps that page.
  rig.Wia->SetOnProgress([&](int) { return rig.Pages.empty(); });
  // The handler agrees while no page has come in and refuses afterwards, so page 1 arrives and the
  // run then returns false.
  EXPECT_FALSE(rig.Wia->Transfer(nullptr, true));
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{1}));
}

TEST(WiaTransferTest, PictureTypesArriveInTheirFormats) {
  struct TCase {
    int32_t Intent;
    TVLPixelFormat Format;
  };
  // Fresh page parameters do not ask for the native format: grey comes as RGB.
  for (TCase c : {TCase{VLWIA_INTENT_IMAGE_TYPE_TEXT, vl1g}, TCase{VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE, vl24RGB},
                  TCase{VLWIA_INTENT_IMAGE_TYPE_COLOR, vl24RGB}}) {
    SCOPED_TRACE(c.Intent);
    // A rig for each case keeps the intent and the collected pages of one case out of the next.
    TWiaRig rig;
    ASSERT_TRUE(rig.Wia->SetItemProperty(VLWIA_IPS_CUR_INTENT, c.Intent));
    ASSERT_TRUE(rig.Wia->Transfer(nullptr, false)) << rig.Wia->LastErrorStr();
    ASSERT_EQ(rig.Pages.size(), 1u);
    EXPECT_EQ(rig.Pages[0].Format, c.Format);
    EXPECT_EQ(rig.Pages[0].Number, 1) << "the marker reads back, so white stayed white";
  }
}

TEST(WiaTransferTest, BmpAndJpegTransfersAreDecodedAndSavedUnderTheirExtension) {
  const auto dir = std::filesystem::temp_directory_path() / ("vlwia-save-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct TCase {
    TVLTransferFormat Asked;
    TVLGuid Format;
    TVLTransferFormat Received;
    const char* Extension;
  };
  // The first and last cases ask for the same default, so what tells them apart is the format the
  // device insists on. The received format, not the asked one, decides the extension.
  for (TCase c : {TCase{vltfDefault, VLWiaImgFmt_BMP, vltfBitmap, ".bmp"},
                  TCase{vltfJpeg, VLWiaImgFmt_JPEG, vltfJpeg, ".jpg"},
                  TCase{vltfDefault, VLWiaImgFmt_MEMORYBMP, vltfRawBitmap, ".raw"}}) {
    SCOPED_TRACE(c.Extension);
    TWiaRig rig;
    rig.SelectFeeder(false);
    rig.Wia->SetTransferFormat(c.Asked);
    // The .tif ending is replaced when the buffer is saved: JPEG data goes to page.jpg, for
    // example.
    rig.Wia->SetSaveTransferBufferAs((dir / "page.tif").string());
    if (c.Format == VLWiaImgFmt_BMP) {
      // A request the back end does not make itself: the driver's own choice.
      rig.Scanner->ScanItem()->Properties().Set(VLWIA_IPA_FORMAT, VLWiaImgFmt_BMP);
      // Writes are rejected after BMP has been set; the other way round, the test's own value
      // might be turned away. The back end then cannot change the format and has to take BMP as it
      // comes.
      rig.Scanner->ScanItem()->Properties().RejectWrites({VLWIA_IPA_FORMAT});
    }
    ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
    EXPECT_EQ(rig.Numbers(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rig.Wia->TransferFormat(), c.Received);
    const auto saved = dir / (std::string("page") + c.Extension);
    ASSERT_TRUE(std::filesystem::exists(saved));
    // The last page's buffer overwrote the earlier ones.
    const std::string head = [&] {
      std::ifstream f(saved, std::ios::binary);
      std::string s(2, '\0');
      f.read(s.data(), 2);
      return s;
    }();
    // BMP files start with the letters BM and JPEG files with the bytes FF D8. Raw data has no
    // such signature, so for .raw the existence of the file is the whole check.
    if (c.Received == vltfBitmap) {
      EXPECT_EQ(head, "BM");
    }
    if (c.Received == vltfJpeg) {
      EXPECT_EQ(head, "\xFF\xD8");
      EXPECT_EQ(rig.Pages[0].Params.FileType, ioJPEG) << "JPEG pages hand over the whole record";
    }
    std::filesystem::remove(saved);
  }
  std::filesystem::remove_all(dir);
}

// Devices that fail part-way: the run ends with a reason and the pages
// delivered before stay delivered.
TEST(WiaTransferTest, MisbehavingScannerEndsTheRunAndKeepsEarlierPages) {
  struct TCase {
    const char* Name;
    TVLWiaScannerSettings Settings;
    const char* Reason;
  };
  // Starts from default settings and lets the lambda change them, so each case differs from a
  // normal scanner in a single field.
  auto with = [](auto set) {
    TVLWiaScannerSettings s;
    set(s);
    return s;
  };
  // The first two settings name the page that goes bad, 2, while the last two name the last good
  // one, 1. All four runs therefore deliver exactly page 1.
  const TCase cases[] = {
      {"page data ends short", with([](auto& s) { s.ShortPage = 2; }), "page 2 refused"},
      {"header claims more rows", with([](auto& s) { s.LyingHeaderPage = 2; }), "page 2 refused"},
      {"device unplugged", with([](auto& s) { s.VanishAfterPages = 1; }), "offline"},
      {"paper jam", with([](auto& s) { s.JamAfterSheet = 1; }), "paper jam"},
  };
  const std::string log = (std::filesystem::temp_directory_path() / ("vlwia-log-" + std::to_string(::getpid()))).string();
  VLTW_SetLogFile(log);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TWiaRig rig(c.Settings);
    rig.SelectFeeder(false);
    EXPECT_FALSE(rig.Wia->Transfer(nullptr, true));
    EXPECT_EQ(rig.Numbers(), (std::vector<int>{1}));
    EXPECT_NE(rig.Wia->LastErrorStr().find(c.Reason), std::string::npos) << rig.Wia->LastErrorStr();
    std::ifstream f(log);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    EXPECT_NE(text.find(rig.Wia->LastErrorStr()), std::string::npos) << "the reason is in the log";
  }
  VLTW_SetLogFile("");
  std::filesystem::remove(log);
}

TEST(WiaTransferTest, PageHandlerCannotPullTheTreeAwayDuringARun) {
  TWiaRig rig;
  rig.SelectFeeder(false);
  // The rig's own handler is fetched before it is replaced, so pages are still recorded while the
  // new one interferes.
  auto collect = rig.Wia->OnGetPage();
  std::vector<bool> answers;
  rig.Wia->SetOnGetPage([&](TVLBitmap* b, TIOParams*& io, int dx, int dy) {
    collect(b, io, dx, dy);
    // What a click on another device or the dialog would do while pages arrive.
    answers.push_back(rig.Wia->ConnectTo(1) || rig.Wia->ShowAcquireDialog(true) || rig.Wia->Transfer(nullptr, false));
    // This call gives no answer to check; that it does no harm shows in pages 2 and 3 still
    // arriving.
    rig.Wia->UpdateItems();
  });
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{1, 2, 3}));
  // The calls are joined with ||, which goes on to the next one only after a false. Each false
  // here thus stands for three refusals, one set per page.
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false}));
  EXPECT_TRUE(rig.Wia->ConnectTo(1)) << "and once the run is over it can";
}

// Without a manager, each call answers with a zero, false or empty value instead of failing hard.
TEST(WiaTransferTest, NothingToTransferFromFails) {
  TWiaRig rig;
  // No service at all.
  TVLWia none(nullptr);
  EXPECT_EQ(none.DevicesInfoCount(), 0);
  EXPECT_FALSE(none.ConnectTo(0));
  EXPECT_FALSE(none.Transfer(nullptr, false));
  EXPECT_TRUE(none.GetDeviceProperty(VLWIA_DPS_PAGES).IsEmpty());
  EXPECT_FALSE(none.ShowAcquireDialog(true));
  // A device with no image item and no picture to take.
  rig.Scanner->Root()->Children().clear();
  // Device 0 is the scanner, the first in the list the rig gives its manager. Connecting works
  // even with its items cleared, so the failure below comes from the transfer itself.
  ASSERT_TRUE(rig.Wia->ConnectTo(0));
  rig.Wia->SetTakePicture(false);
  EXPECT_FALSE(rig.Wia->Transfer(nullptr, false));
  EXPECT_FALSE(rig.Wia->LastErrorStr().empty());
}

}  // namespace
