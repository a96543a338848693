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
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/Window.h"

constexpr const char* VLVirtualScannerName = "Plentiscan Virtual Scanner";
// Name of the registered window message the source posts its events with
// (wParam: the TWAIN message, lParam: the connection's token).
constexpr const char* VLVirtualScannerEventMessage = "PlentiscanVirtualScannerEvent";

// The source's identity (Id 0: the manager assigns it).
TW_IDENTITY VLVirtualScannerIdentity();

// One application's connection to the source, from MSG_OPENDS to MSG_CLOSEDS.
class TVLVirtualScanner {
 public:
  explicit TVLVirtualScanner(const TW_IDENTITY& self);
  TW_UINT16 Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  int State() const { return fState; }
  TW_UINT16 Condition() const { return fCondition; }
  // The identity the manager assigned when it opened this source.
  const TW_IDENTITY& Identity() const { return fSelf; }

  // Capability model: what the source offers, its default and current value.
  enum class TCapKind { OneValue, Enumeration, Range };
  struct TCap {
    TW_UINT16 ItemType = TWTY_UINT16;
    TCapKind Kind = TCapKind::OneValue;
    std::vector<double> Items;  // allowed values; empty for ranges and free one-values
    double Min = 0, Max = 0, Step = 0;
    double Default = 0, Current = 0;
    bool ReadOnly = false;
  };

 private:
  struct TPage {
    int Number;
    int Sheet;
    bool Back;
  };

  TW_UINT16 Fail(TW_UINT16 cc) {
    fCondition = cc;
    return TWRC_FAILURE;
  }
  TW_UINT16 Dispatch(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* cap);
  TW_UINT16 SetCapability(TW_UINT16 id, TCap& cap, TW_CAPABILITY* data);
  TW_UINT16 AnswerCapability(TW_UINT16 id, const TCap& cap, TW_UINT16 msg, TW_CAPABILITY* data);
  TW_UINT16 UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui);
  TW_UINT16 ProcessEvent(TW_EVENT* event);
  TW_UINT16 PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
  TW_UINT16 ImageInfo(TW_IMAGEINFO* info);
  TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
  TW_UINT16 SetupMemXfer(TW_SETUPMEMXFER* setup);
  TW_UINT16 MemXfer(TW_IMAGEMEMXFER* xfer);
  TW_UINT16 NativeXfer(TW_HANDLE* handle);
  TW_UINT16 SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup);
  TW_UINT16 FileXfer();
  TW_UINT16 CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data);

  void BuildCaps();
  void ApplySize(TW_UINT16 size);
  std::vector<double> BitDepthsFor(double pixelType) const;
  TW_UINT16 Mechanism() const;
  // The image the current page becomes with the negotiated values, in the
  // form the current mechanism (and file format) delivers.
  TVLVirtualImageSpec DeliveredSpec() const;
  TW_UINT16 StartPage();  // jam check and image set-up before the first data
  bool Post(TW_UINT16 twainMessage);
  size_t Remaining() const;
  void FinishPage();
  std::string Caption(const TPage& page) const;
  // Frames and sizes are exchanged in the negotiated ICAP_UNITS.
  double UnitsPerInch(bool vertical) const;
  // The faults of the settings apply to the current page.
  bool Faulty() const;

  TW_IDENTITY fSelf;
  int fState = 4;
  TW_UINT16 fCondition = TWCC_SUCCESS;
  TVLVirtualScannerSettings fSettings;
  std::map<TW_UINT16, TCap> fCaps;
  double fFrame[4];  // left, top, right, bottom in inches

  TVLWindowHandle fParent = nullptr;
  uint32_t fEventMessage;
  intptr_t fToken;
  TW_UINT16 fPostedEvent = MSG_NULL;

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
