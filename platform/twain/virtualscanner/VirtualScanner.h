// The built-in data source "Plentiscan Virtual Scanner": a flatbed with a
// duplex document feeder that scans synthetic office pages. It speaks TWAIN
// through its DS_Entry like any source: capability negotiation, the image
// layout, native, buffered-memory and file transfers, pending transfers, its
// private settings, and the MSG_XFERREADY / MSG_CLOSEDSREQ / MSG_CLOSEDSOK
// events posted to the parent window. Its settings can make it behave like
// awkward drivers and inject faults (see VirtualScannerSettings.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/TwainDataSource.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"

constexpr const char* VLVirtualScannerName = "Plentiscan Virtual Scanner";
// Name of the registered window message the source posts its events with
// (wParam: the TWAIN message, lParam: the connection's token).
constexpr const char* VLVirtualScannerEventMessage = "PlentiscanVirtualScannerEvent";

// The source's identity (Id 0: the manager assigns it).
TW_IDENTITY VLVirtualScannerIdentity();

// One application's connection to the source, from MSG_OPENDS to MSG_CLOSEDS.
class TVLVirtualScanner : public TVLTwainDataSource {
 public:
  explicit TVLVirtualScanner(const TW_IDENTITY& self);

 private:
  struct TPage {
    int Number;
    int Sheet;
    bool Back;
  };

  std::optional<TCap> Describe(TW_UINT16 id) override;
  TW_UINT16 SetCapability(TW_UINT16 id, const TCap& described, const TW_CAPABILITY& data) override;
  TW_UINT16 ResetCapability(TW_UINT16 id, const TCap& described) override;
  TW_UINT16 Enable(TW_UINT16 msg, const TW_USERINTERFACE& ui) override;
  bool OffersSettingsOnly() const override { return true; }
  void Disabled() override;
  void TransferReady() override;
  void LostMemory() override { fImage.reset(); }
  TW_UINT16 PendingCount() const override { return static_cast<TW_UINT16>(Remaining()); }
  TW_UINT16 EndTransfer(TW_PENDINGXFERS& pending) override;
  void ResetTransfers() override;
  TW_UINT16 Mechanism() const override;
  bool StripsLeft() const override { return !fXferDone; }
  TW_UINT16 ImageFacts(TImageFacts& facts) override;
  TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) override;
  TW_UINT16 SetupMemXfer(TW_SETUPMEMXFER& setup) override;
  TW_UINT16 MemXfer(TW_IMAGEMEMXFER& xfer) override;
  TW_UINT16 NativeXfer(TW_HANDLE& handle) override;
  TW_UINT16 SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER& setup) override;
  TW_UINT16 FileXfer() override;
  std::string PrivateSettings() override { return fSettings.Serialize(); }
  TW_UINT16 SetPrivateSettings(std::string_view block) override;

  void BuildCaps();
  void ApplySize(TW_UINT16 size);
  std::vector<double> BitDepthsFor(double pixelType) const;
  // The image the current page becomes with the negotiated values, in the
  // form the current mechanism (and file format) delivers.
  TVLVirtualImageSpec DeliveredSpec() const;
  TW_UINT16 StartPage();  // jam check and image set-up before the first data
  TW_UINT16 StartWholePage();  // and the page-losing fault, for transfers of the whole page at once
  TW_UINT16 PageDelivered();   // the last data of the page went out
  size_t Remaining() const;
  void FinishPage();
  void ClearBatch();
  std::string Caption(const TPage& page) const;
  // Frames and sizes are exchanged in the negotiated ICAP_UNITS.
  double UnitsPerInch(bool vertical) const;
  // The faults of the settings apply to the current page.
  bool Faulty() const;

  TVLVirtualScannerSettings fSettings;
  std::map<TW_UINT16, TCap> fCaps;
  double fFrame[4];  // left, top, right, bottom in inches

  std::vector<TPage> fBatch;
  size_t fCurrent = 0;
  bool fFeederStopped = false;
  std::unique_ptr<TVLVirtualImage> fImage;  // the page being transferred
  bool fXferDone = false;
  uint32_t fNextRow = 0;
  int fStrip = 0;  // memory strips sent of the current page
  std::string fCaption;

  std::string fFileName;
  TW_UINT16 fFileFormat;
  bool fFileFormatSet = false;
};

// DS_Entry of the built-in source: keeps one connection per application.
extern "C" TW_UINT16 VLVirtualScanner_DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                               TW_MEMREF pData);
