// TVLTwainCapabilityCache: what the TWAIN sessions read and fill, as plain
// data: the application identity, dialogs and private source settings, the
// source list and selection, the capability cache, the last error and the
// manager and proxy window kept between operations. Nothing here talks to a
// source; TVLTwainParams (TwainParams.h) adds the reads that do, on demand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acquire/TwainTypes.h"
#include "imaging/ValueList.h"

// ICAP_FILTER: vltwUndefined sends nothing; the others are TWFT_RED (0) to
// TWFT_BLACK (8) plus one.
enum TVLTWFilter : uint8_t {
  vltwUndefined,
  vltwRed,
  vltwGreen,
  vltwBlue,
  vltwNone,
  vltwWhite,
  vltwCyan,
  vltwMagenta,
  vltwYellow,
  vltwBlack,
};

// A frame in inches.
struct TVLDRect {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The capability cache: what the selected source offers and what is current,
// and what the application wants sent.
struct TVLTWSourceCaps {
  TVLDoubleList fXResolution, fYResolution;  // dots per inch
  TVLDoubleList fXScaling, fYScaling;
  TVLIntegerList fPixelType;
  TVLIntegerList fBitDepth;
  double fGamma = 2.2;
  double fPhysicalHeight = 0, fPhysicalWidth = 0;  // inches
  bool fFeederEnabled = false;
  TVLIntegerList fOrientation;
  bool fIndicators = true;
  TVLDRect fAcquireFrame;
  bool fBufferedTransfer = true, fUseMemoryHandle = true, fFileTransfer = false;
  bool fDuplexEnabled = false;
  bool fAcquireFrameEnabled = false;
  bool fFeederLoaded = false;
  bool fDuplexSupported = false;
  bool fPaperDetectable = false;
  TVLDoubleList fContrast, fBrightness, fThreshold, fRotation;  // rotation in degrees
  bool fUndefinedImageSize = false;
  TVLIntegerList fStandardSize;
  TVLIntegerList fAutoSize;
  bool fAutoFeed = false;
  bool fAutoDeskew = false;
  bool fAutoBorderDetection = false;
  bool fAutomaticColorEnabled = false;
  bool fAutoBright = false;
  bool fAutoRotate = false;
  bool fDoubleFeedDetection = false;
  int fAutoDiscardBlankPages = -2;  // -2: not sent
  TVLTWFilter fFilter = vltwUndefined;
  double fHighlight = -1, fShadow = -1;  // -1: not sent
  int fAcceptedImages = -2;              // CAP_XFERCOUNT; -2: not sent, -1: all pages
  bool fAutoScan = false;
  bool fDeviceOnline = false;
};

class TVLTwainCapabilityCache {
 public:
  // A multi-frame owner (the multi-page I/O component) wants the feeder,
  // auto-feed and duplex on by default.
  explicit TVLTwainCapabilityCache(TVLWindowHandle OwnerWindow = nullptr, bool MultiFrameOwner = false);
  virtual ~TVLTwainCapabilityCache() = default;
  TVLTwainCapabilityCache(const TVLTwainCapabilityCache&) = delete;
  TVLTwainCapabilityCache& operator=(const TVLTwainCapabilityCache&) = delete;

  void SetDefaultParams();

  TVLWindowHandle OwnerWindow() const { return fOwnerWindow; }
  void SetOwnerWindow(TVLWindowHandle h) { fOwnerWindow = h; }

  bool VisibleDialog() const { return fVisibleDialog; }
  void SetVisibleDialog(bool v) { fVisibleDialog = v; }
  bool ShowSettingsOnly() const { return fShowSettingsOnly; }
  void SetShowSettingsOnly(bool v) { fShowSettingsOnly = v; }
  bool CompatibilityMode() const { return fCompatibilityMode; }
  void SetCompatibilityMode(bool v) { fCompatibilityMode = v; }

  // The source's private settings (TWAIN custom data), an opaque block.
  std::vector<uint8_t>& SourceSettings() { return fSourceSettings; }
  const std::vector<uint8_t>& SourceSettings() const { return fSourceSettings; }

  // Application identity; the setters keep at most the first 32 characters.
  const std::string& AppVersionInfo() const { return fAppVersionInfo; }
  void SetAppVersionInfo(const std::string& v);
  const std::string& AppManufacturer() const { return fAppManufacturer; }
  void SetAppManufacturer(const std::string& v);
  const std::string& AppProductFamily() const { return fAppProductFamily; }
  void SetAppProductFamily(const std::string& v);
  const std::string& AppProductName() const { return fAppProductName; }
  void SetAppProductName(const std::string& v);
  uint16_t Language() const { return fLanguage; }
  void SetLanguage(uint16_t v) { fLanguage = v; }
  uint16_t Country() const { return fCountry; }
  void SetCountry(uint16_t v) { fCountry = v; }

  // The process-wide TWAIN log (shared by every instance); empty: off.
  std::string LogFile() const;
  void SetLogFile(const std::string& FileName);

  // The source list as last filled from the manager (the session fills it).
  void ClearSourceList();
  bool SourceListValid() const { return fSourceListDataValid; }
  const std::vector<TW_IDENTITY>& SourceListData() const { return fSourceListData; }
  void SetSourceList(std::vector<TW_IDENTITY> List, bool Valid);
  // ProductName of entry idx of the list as it is, or empty outside it.
  std::string SourceListName(int idx) const;

  int SelectedSource() const { return fSelectedSource; }

  // False until the selected source's capabilities have been read.
  bool CapabilitiesValid() const { return fCapabilitiesValid; }
  void SetCapabilitiesValid(bool v) { fCapabilitiesValid = v; }

  // Writers only store: nothing is sent until Update or an acquisition.
  void SetFeederEnabled(bool v) { fCapabilities.fFeederEnabled = v; }
  void SetDoubleFeedDetection(bool v) { fCapabilities.fDoubleFeedDetection = v; }
  void SetAutoFeed(bool v) { fCapabilities.fAutoFeed = v; }
  void SetAutoDeskew(bool v) { fCapabilities.fAutoDeskew = v; }
  void SetAutoBorderDetection(bool v) { fCapabilities.fAutoBorderDetection = v; }
  void SetAutomaticColorEnabled(bool v) { fCapabilities.fAutomaticColorEnabled = v; }
  void SetAutoBright(bool v) { fCapabilities.fAutoBright = v; }
  void SetAutoRotate(bool v) { fCapabilities.fAutoRotate = v; }
  void SetAutoScan(bool v) { fCapabilities.fAutoScan = v; }
  void SetDuplexEnabled(bool v) { fCapabilities.fDuplexEnabled = v; }
  void SetProgressIndicators(bool v) { fCapabilities.fIndicators = v; }
  void SetAcquireFrameEnabled(bool v) { fCapabilities.fAcquireFrameEnabled = v; }
  void SetAutoDiscardBlankPages(int v) { fCapabilities.fAutoDiscardBlankPages = v; }
  void SetAcceptedImages(int v) { fCapabilities.fAcceptedImages = v; }
  void SetFilter(TVLTWFilter v) { fCapabilities.fFilter = v; }
  void SetHighlight(double v) { fCapabilities.fHighlight = v; }
  void SetShadow(double v) { fCapabilities.fShadow = v; }
  // The acquisition frame in inches: index 0 left, 1 top, 2 right, 3 bottom;
  // another index is ignored.
  void SetAcquireFrameEdge(int Index, double v);
  void SetAcquireFrameLeft(double v) { SetAcquireFrameEdge(0, v); }
  void SetAcquireFrameTop(double v) { SetAcquireFrameEdge(1, v); }
  void SetAcquireFrameRight(double v) { SetAcquireFrameEdge(2, v); }
  void SetAcquireFrameBottom(double v) { SetAcquireFrameEdge(3, v); }

  // Plain values that never read the source.
  bool UndefinedImageSize() const { return fCapabilities.fUndefinedImageSize; }
  void SetUndefinedImageSize(bool v) { fCapabilities.fUndefinedImageSize = v; }
  bool BufferedTransfer() const { return fCapabilities.fBufferedTransfer; }
  void SetBufferedTransfer(bool v) { fCapabilities.fBufferedTransfer = v; }
  bool UseMemoryHandle() const { return fCapabilities.fUseMemoryHandle; }
  void SetUseMemoryHandle(bool v) { fCapabilities.fUseMemoryHandle = v; }
  bool FileTransfer() const { return fCapabilities.fFileTransfer; }
  void SetFileTransfer(bool v) { fCapabilities.fFileTransfer = v; }

  // The cache itself, for the protocol code that fills and sends it.
  TVLTWSourceCaps& Capabilities() { return fCapabilities; }
  const TVLTWSourceCaps& Capabilities() const { return fCapabilities; }

  // Copies the settings, the source list, the cache and the identity; not
  // the shared record, the cache validity or the error fields.
  void Assign(const TVLTwainCapabilityCache& Source);

  TVLTwainShared TwainShared;
  int LastError = 0;           // return code of the last failed call
  std::string LastErrorStr;    // text of the condition the last failed call left
  int LastConditionCode = 0;   // that condition (TWCC_...); 0 with no failure

 protected:
  TVLWindowHandle fOwnerWindow;
  bool fVisibleDialog = true;
  bool fShowSettingsOnly = false;
  std::vector<TW_IDENTITY> fSourceListData;
  int fSelectedSource = 0;
  bool fSourceListDataValid = false;
  std::string fAppVersionInfo, fAppManufacturer, fAppProductFamily, fAppProductName;
  bool fCompatibilityMode = false;
  uint16_t fLanguage = 65535;
  uint16_t fCountry = 1;
  std::vector<uint8_t> fSourceSettings;
  TVLTWSourceCaps fCapabilities;
  bool fCapabilitiesValid = false;
  bool fMultiFrameOwner = false;
};
