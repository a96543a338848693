// A WIA back end over a manager of its own with the virtual scanner and
// camera, and a page handler that notes what every delivered page shows.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "acquire/Wia.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/wia/WiaDeviceManager.h"
#include "platform/wia/WiaDialogs.h"
#include "platform/wia/WiaVirtualCamera.h"
#include "platform/wia/WiaVirtualScanner.h"

// The page number and side a delivered page shows, read from its marker.
inline std::optional<TVLVirtualPage::TMarker> VLTestMarkerOf(TVLBitmap& b, double dpiX, double dpiY) {
  return TVLVirtualPage::ReadMarker(
      [&](int x, int y) { return x < b.Width() && y < b.Height() ? int{b.GetPixels(x, y).g} : 255; }, dpiX, dpiY);
}

struct TWiaRig {
  struct TPage {
    int Number = 0;
    bool Back = false;
    TVLPixelFormat Format = vlNull;
    int DpiX = 0, DpiY = 0;
    const TVLBitmap* Object = nullptr;
    TIOParams Params;
  };

  explicit TWiaRig(const TVLWiaScannerSettings& s = {}, const TVLWiaCameraSettings& c = {})
      : Scanner(TVLWiaVirtualScanner::Create(s)), Camera(TVLWiaVirtualCamera::Create(c)) {
    Manager = std::make_shared<TVLWiaDeviceManager>(std::vector<std::shared_ptr<TVLWiaVirtualDevice>>{Scanner, Camera});
    Wia = std::make_unique<TVLWia>(Manager);
    Wia->ProcessingBitmap = &Bitmap;
    Wia->SetOnGetPage([this](TVLBitmap* bmp, TIOParams*& io, int dx, int dy) {
      TPage p;
      auto marker = VLTestMarkerOf(*bmp, dx, dy);
      p.Number = marker ? marker->PageNumber : -1;
      p.Back = marker && marker->Back;
      p.Format = bmp->PixelFormat();
      p.DpiX = dx;
      p.DpiY = dy;
      p.Object = bmp;
      Pages.push_back(std::move(p));
      io = &Pages.back().Params;
    });
  }
  ~TWiaRig() { VLWiaSetDialogHooks({}, {}, {}); }

  // The feeder selected as the unified parameters do before a multi-page run.
  void SelectFeeder(bool duplex) {
    Wia->SetDeviceProperty(VLWIA_DPS_DOCUMENT_HANDLING_SELECT, duplex ? VLWIA_FEEDER | VLWIA_DUPLEX : VLWIA_FEEDER);
    Wia->SetDeviceProperty(VLWIA_DPS_PAGES, 0);
  }
  std::vector<int> Numbers() const {
    std::vector<int> n;
    for (const TPage& p : Pages) n.push_back(p.Back ? -p.Number : p.Number);
    return n;
  }

  std::shared_ptr<TVLWiaVirtualScanner> Scanner;
  std::shared_ptr<TVLWiaVirtualCamera> Camera;
  std::shared_ptr<TVLWiaDeviceManager> Manager;
  std::unique_ptr<TVLWia> Wia;
  TVLBitmap Bitmap;
  std::vector<TPage> Pages;
};
