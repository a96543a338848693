// The service's virtual scanner: a flatbed with a duplex document feeder
// that scans the same synthetic office pages as the TWAIN virtual scanner.
// One image item ("Scan") carries the picture settings; the device carries
// the bed size and the document handling. A banded transfer delivers memory
// bitmaps (a BITMAPINFOHEADER, its colour table and bottom-up rows), BMP
// files or JFIF streams; with the multi-page medium and the feeder selected
// it delivers every sheet, front and back with duplex. Its settings can make
// it misbehave the way real drivers do.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/wia/WiaVirtualDevice.h"

struct TVLWiaScannerSettings {
  std::string Name = "Plentiscan Virtual WIA Scanner";
  std::string Id = "{PLENTISCAN-WIA-SCANNER}\\0000";
  int Sheets = 3;                // sheets in the feeder at every transfer
  size_t BandSize = 65536;       // bytes per data message
  bool RefuseMultiPage = false;  // knows no multi-page medium
  int ShortPage = 0;             // this page's data ends halfway (page numbers from 1; 0: never)
  int LyingHeaderPage = 0;       // this page's header claims twice the rows it carries
  int VanishAfterPages = 0;      // unplugged after delivering this many pages
  int JamAfterSheet = 0;         // paper jam feeding the sheet after this one
  int32_t ReportedXRes = 0;      // when not 0, the horizontal resolution reads this, whatever its range
};

class TVLWiaVirtualScanner final : public TVLWiaVirtualDevice {
 public:
  static std::shared_ptr<TVLWiaVirtualScanner> Create(const TVLWiaScannerSettings& settings = {});

  TVLWiaScannerSettings& Settings() { return fSettings; }
  // The image item.
  std::shared_ptr<TVLWiaVirtualItem> ScanItem();
  // Sheets fed by the last transfer.
  int SheetsFed() const { return fSheetsFed; }

  TVLWiaResult Dialog(TVLWiaVirtualItem& item, void* parent, int32_t flags, int32_t intent,
                      std::vector<std::shared_ptr<IVLWiaItem>>& items) override;
  TVLWiaResult Transfer(TVLWiaVirtualItem& item, const TVLWiaDataTransferInfo& info,
                        IVLWiaDataCallback& callback) override;

 protected:
  explicit TVLWiaVirtualScanner(const TVLWiaScannerSettings& settings);
  void BuildTree(TVLWiaVirtualItem& root) override;

 private:
  void ItemWritten(TVLWiaVirtualItem& item, TVLWiaPropId id);
  void SetFrameRanges(TVLWiaPropertyStore& p);
  void UpdateStatus();

  TVLWiaScannerSettings fSettings;
  int fSheetsFed = 0;
  double fSheetWidth = 8.5, fSheetHeight = 11.0;  // inches, from the page size
};
