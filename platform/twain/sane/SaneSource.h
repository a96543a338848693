// One application's connection to one SANE device, presented as a TWAIN data
// source: capabilities negotiated straight onto the device's options (mode,
// depth, resolution, scan area, source, brightness, contrast, threshold),
// the image layout, native, buffered-memory and (BMP) file transfers fed by
// sane_read as lines arrive, the feeder's page loop until the device has no documents,
// cancel, the device's option values as private settings, and SANE's status
// codes as TWAIN conditions.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/TwainDataSource.h"
#include "platform/twain/sane/SaneDevice.h"
#include "platform/win/GlobalMemory.h"

// Registered window message the source posts its events with (wParam: the
// TWAIN message, lParam: the connection's token).
constexpr const char* VLSaneSourceEventMessage = "PlentiscanSaneSourceEvent";

class TVLSaneSource : public TVLTwainDataSource {
 public:
  TVLSaneSource(const TW_IDENTITY& self, std::unique_ptr<TVLSaneDevice> device);
  ~TVLSaneSource() override;

 private:
  struct TPixelChoice {
    TW_UINT16 PixelType;
    std::string Mode;  // empty: the device has no mode option
    int Depth;         // SANE depth to set with it; 0 leaves the depth as it is
  };
  struct TPage {
    bool Started = false;
    SANE_Parameters P{};
    int Width = 0, Lines = 0;  // Lines < 0: not known until the end
    int BitsPerPixel = 0;      // TWAIN's: 1, 8, 16, 24, 48
    TW_UINT16 PixelType = TWPT_GRAY;
    size_t RowBytes = 0, SaneLine = 0;
    double XDpi = 0, YDpi = 0;
    int RowsDone = 0;
    bool Eof = false, Done = false;
    std::vector<uint8_t> Carry;  // a SANE line not yet complete
    std::vector<uint8_t> Whole;  // the page read ahead, when its length had to be learnt first
    size_t WholeRows = 0;
    bool ReadAhead = false;
  };
  struct TScheduled {
    int FromPage;
    std::string Name, Value;
  };

  TW_UINT16 FailSane(SANE_Status s, const std::string& what);

  // Capabilities.
  std::optional<TCap> Describe(TW_UINT16 id) override;
  std::optional<TCap> DescribeNow(TW_UINT16 id);  // without the default
  TW_UINT16 SetCapability(TW_UINT16 id, const TCap& cap, const TW_CAPABILITY& data) override;
  TW_UINT16 ResetCapability(TW_UINT16 id, const TCap& cap) override;
  TW_UINT16 SetCap(TW_UINT16 id, double value);
  std::vector<TPixelChoice> PixelChoices();
  TW_UINT16 CurrentPixelType();
  std::vector<double> BitDepths(TW_UINT16 pixelType);
  std::string ResolutionOption(bool y);
  double Resolution(bool y);
  bool HasFeeder();
  bool HasDuplex();
  TW_UINT16 SelectSource(bool feeder, bool duplex);
  bool FeederSelected();

  // Scan area in inches, origin at the top-left of the device's area.
  bool Frame(double f[4]);
  TW_UINT16 SetFrame(const double f[4]);
  bool Physical(double& width, double& height);
  double ToInches(const TVLSaneDevice::TOption& o, double v, bool y);
  double FromInches(const TVLSaneDevice::TOption& o, double inches, bool y);

  // Transfers.
  TW_UINT16 Enable(TW_UINT16 msg, const TW_USERINTERFACE& ui) override;
  void LostMemory() override;
  TW_UINT16 PendingCount() const override { return static_cast<TW_UINT16>(-1); }  // the device knows only when it tries
  TW_UINT16 EndTransfer(TW_PENDINGXFERS& pending) override { return NextPage(&pending); }
  void ResetTransfers() override { EndRun(); }
  TW_UINT16 Mechanism() const override { return fMech; }
  bool StripsLeft() const override { return !fPage.Done; }
  TW_UINT16 ImageFacts(TImageFacts& facts) override;
  TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) override;
  TW_UINT16 SetupMemXfer(TW_SETUPMEMXFER& setup) override;
  TW_UINT16 MemXfer(TW_IMAGEMEMXFER& xfer) override;
  TW_UINT16 NativeXfer(TW_HANDLE& handle) override;
  TW_UINT16 SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER& setup) override;
  TW_UINT16 FileXfer() override;  // the page as a BMP file
  TW_UINT16 ReadDib(TVLGlobalBlock& dib);  // the whole page as a packed DIB
  std::string PrivateSettings() override;
  TW_UINT16 SetPrivateSettings(std::string_view block) override;
  TW_UINT16 StatusText(TW_STATUSUTF8* status) override;
  // A transfer needs the page the device started; a failed start is reported here.
  TW_UINT16 PageStarted();

  SANE_Status StartPage();
  SANE_Status ReadRows(uint8_t* dest, uint32_t maxRows, uint32_t& rows);
  SANE_Status ReadRawRows(uint8_t* dest, uint32_t maxRows, uint32_t& rows);
  bool DataEnded() const;  // every row of the page handed on
  TW_UINT16 PageEnded();  // a page's data ended early or fully: XFERDONE bookkeeping
  TW_UINT16 ReadFailed(SANE_Status s);  // a read ended the page: cancelled or lost
  TW_UINT16 NoLines();
  void EndRun();
  // Reads the page to its end, at most `limit` bytes; false when it did not end.
  bool Drain(int64_t limit);
  TW_UINT16 NextPage(TW_PENDINGXFERS* pending);

  std::unique_ptr<TVLSaneDevice> fDevice;

  // Negotiated values the device has no option for.
  TW_UINT16 fMech = TWSX_NATIVE;
  TW_UINT16 fFlavor = TWPF_CHOCOLATE;
  int fXferCount = -1;
  bool fIndicators = true, fAutoFeed = true, fUndefinedSize = false, fDuplexWanted = false;
  std::map<TW_UINT16, double> fDefaults;
  std::vector<TScheduled> fSchedule;

  TPage fPage;
  bool fFeederRun = false;
  int fPageNumber = 0;  // of the run, 1-based; the page in fPage
  SANE_Status fPendingStatus = SANE_STATUS_GOOD;  // the next page could not start
  std::string fCaption;
  std::string fFileName;  // of file transfers
  int64_t fDrained = 0;  // bytes read and dropped
};
