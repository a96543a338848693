// A fixture for acquisitions against our manager and its virtual scanner:
// the scanner selected and configured through its private settings, the log
// on, the pages handed to the per-page callback kept with their parameters,
// and the reference picture each page must show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "acquire/TwainAcquire.h"
#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/GlobalMemory.h"
#include "platform/win/Window.h"
#include "tests/acquire/twain/TwainTestLog.h"

namespace vltest {

struct DeliveredPage {
  std::unique_ptr<TVLBitmap> Bitmap;
  int DpiX = 0, DpiY = 0;
  std::unique_ptr<TIOParams> Params;  // what the session wrote after the callback
};

class TwainAcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TwainManagerPath = VL_TEST_TWAIN_DSM;
    VLGlobalSettings().TwainCompatibilityOptions = vltcCropBufferedTransferImage;
    TVLInsideTwain::SetIsInsideTwain(false);
    VLGlobalSettings().TempPath = fTemp.Path().string();
    fBlocksBefore = VLGlobalLiveBlockCount();
    Params = std::make_unique<TVLTwainParams>(nullptr, true);
    int idx = Params->SourceNameToIndex("Plentiscan Virtual Scanner");
    ASSERT_GE(idx, 0);
    Params->SetSelectedSource(idx);
    Params->SetVisibleDialog(false);
  }
  void TearDown() override {
    Params.reset();
    TVLMessage msg;
    while (VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    }
    EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocksBefore) << "global memory blocks leaked";
    std::string log = VLGlobalSettings().TwainLogFile;
    VLGlobalSettings() = fSaved;
    VLGlobalSettings().TwainLogFile = log;
  }

  void Configure(const TVLVirtualScannerSettings& s) {
    std::string block = s.Serialize();
    Params->SourceSettings().assign(block.begin(), block.end());
  }

  // A modal multiple acquisition; every page is kept.
  bool AcquirePages(bool native = false, bool keepGrey = false) {
    return VLTW_Acquire(nullptr, true, Params.get(), &Aborting, native, nullptr, &Params->TwainShared, nullptr,
                        &SessionParams, Keeper(), keepGrey);
  }

  TVLMultiCallBack Keeper() {
    return [this](TVLBitmap* bmp, TIOParams*& io, int dx, int dy) {
      DeliveredPage p;
      p.Bitmap = std::make_unique<TVLBitmap>(*bmp);
      p.DpiX = dx;
      p.DpiY = dy;
      p.Params = std::make_unique<TIOParams>();
      io = p.Params.get();
      Pages.push_back(std::move(p));
      if (OnPage) OnPage(static_cast<int>(Pages.size()));
    };
  }

  std::vector<LogEntry> Log() { return fLog.Entries(); }
  void ClearLog() { fLog.Clear(); }
  bool LogHas(const std::string& tag, const std::string& text) {
    for (const LogEntry& e : Log())
      if (e.first == tag && e.second.find(text) != std::string::npos) return true;
    return false;
  }
  void ExpectInOrder(const std::vector<LogEntry>& wanted) {
    std::string missing;
    auto log = Log();
    EXPECT_TRUE(ContainsInOrder(log, wanted, &missing)) << "missing " << missing << " in\n" << Dump(log);
  }

  std::unique_ptr<TVLTwainParams> Params;
  std::vector<DeliveredPage> Pages;
  TIOParams SessionParams;
  bool Aborting = false;
  std::function<void(int)> OnPage;
  ScratchDir fTemp;

 private:
  ScopedTwainLog fLog;
  TVLGlobalSettings fSaved;
  size_t fBlocksBefore = 0;
};

// The page marker of a delivered page: number and side.
inline std::optional<TVLVirtualPage::TMarker> MarkerOf(TVLBitmap& bmp, double dpi) {
  return TVLVirtualPage::ReadMarker(
      [&](int x, int y) -> int {
        if (x >= bmp.Width() || y >= bmp.Height()) return 255;
        return bmp.GetPixels(x, y).g;
      },
      dpi, dpi);
}

// Row y of the image the scanner sends for page `number`, in TWAIN's memory layout.
inline std::vector<uint8_t> ReferenceRow(TVLVirtualImage& image, int y) {
  std::vector<uint8_t> row(static_cast<size_t>(image.Spec().BytesPerRow()) + 8);
  image.ProduceRow(y, row.data());
  row.resize(static_cast<size_t>(image.Spec().BytesPerRow()));
  return row;
}

}  // namespace vltest
