// TVLTwainParams: what the system knows and wants of the TWAIN sources: the
// session members (identity, dialogs, private source settings, last error,
// the manager and proxy window kept between operations), the log file and
// the source list with its selection.
#pragma once

#include <cstdint>
#include <functional>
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

class TVLTwainParams {
 public:
  // OwnerWindow is the window of the owning control (parent of the proxy
  // window and of the manager's dialogs), or null. A multi-frame owner
  // (the multi-page I/O component) wants the feeder, auto-feed and duplex on
  // by default.
  explicit TVLTwainParams(TVLWindowHandle OwnerWindow = nullptr, bool MultiFrameOwner = false);
  // Frees the manager module and the proxy window.
  ~TVLTwainParams();
  TVLTwainParams(const TVLTwainParams&) = delete;
  TVLTwainParams& operator=(const TVLTwainParams&) = delete;

  void SetDefaultParams();

  TVLWindowHandle OwnerWindow() const { return fOwnerWindow; }
  void SetOwnerWindow(TVLWindowHandle h) { fOwnerWindow = h; }
  // Called whenever a TWAIN source is selected, so that the owner's unified
  // parameters switch to the TWAIN interface.
  void SetOnSourceSelected(std::function<void()> handler) { fOnSourceSelected = std::move(handler); }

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

  // Destroys the proxy window, frees the manager and clears TwainShared.
  void FreeResources();

  // Source list: filled from the manager on first use, kept until cleared.
  void FillSourceList();
  void ClearSourceList();
  bool SourceListValid() const { return fSourceListDataValid; }
  int SourceCount();
  // ProductName of entry idx, or empty when idx is not in the list.
  std::string GetSourceName(int idx);
  // The first entry named sName ignoring case, or -1.
  int SourceNameToIndex(const std::string& sName);
  // Selects the best match for sn (exact, then longest prefix); false when none.
  bool SelectSourceByName(const std::string& sn);
  // Index of the manager's default source; 0 when it is not listed, -1 for
  // an empty list.
  int GetDefaultSource();
  // Runs the manager's selection dialog; Name receives the chosen source
  // (the default one when the user cancelled). Select it with
  // SelectSourceByName.
  bool SelectSourceDialog(std::string& Name, bool RaiseIfNoManager);
  const std::vector<TW_IDENTITY>& SourceListData() const { return fSourceListData; }

  int SelectedSource() const { return fSelectedSource; }
  // Any index of 0 or more; one beyond the list opens the default source.
  // A different index reads the newly selected source's capabilities at
  // once, which opens that source.
  void SetSelectedSource(int idx);

  // False until the selected source's capabilities have been read.
  bool CapabilitiesValid() const { return fCapabilitiesValid; }

  // --- capabilities -------------------------------------------------------
  // Cached reads first read the selected source when the cache is not valid
  // (which opens the device); writers only store: nothing is sent until
  // Update or an acquisition. Lists: change CurrentValue (or items, range)
  // to request a value.
  TVLDoubleList& XResolution();
  TVLDoubleList& YResolution();
  TVLDoubleList& XScaling();
  TVLDoubleList& YScaling();
  TVLDoubleList& Contrast();
  TVLDoubleList& Brightness();
  TVLDoubleList& Threshold();
  TVLDoubleList& Rotation();
  TVLIntegerList& PixelType();
  TVLIntegerList& BitDepth();
  TVLIntegerList& Orientation();
  TVLIntegerList& StandardSize();
  TVLIntegerList& AutoSize();

  double Gamma();
  double PhysicalHeight();
  double PhysicalWidth();
  bool FeederLoaded();
  bool PaperDetectable();
  bool DuplexSupported();
  bool DeviceOnline();

  bool FeederEnabled();
  void SetFeederEnabled(bool v) { fCapabilities.fFeederEnabled = v; }
  bool DoubleFeedDetection();
  void SetDoubleFeedDetection(bool v) { fCapabilities.fDoubleFeedDetection = v; }
  bool AutoFeed();
  void SetAutoFeed(bool v) { fCapabilities.fAutoFeed = v; }
  bool AutoDeskew();
  void SetAutoDeskew(bool v) { fCapabilities.fAutoDeskew = v; }
  bool AutoBorderDetection();
  void SetAutoBorderDetection(bool v) { fCapabilities.fAutoBorderDetection = v; }
  bool AutomaticColorEnabled();
  void SetAutomaticColorEnabled(bool v) { fCapabilities.fAutomaticColorEnabled = v; }
  bool AutoBright();
  void SetAutoBright(bool v) { fCapabilities.fAutoBright = v; }
  bool AutoRotate();
  void SetAutoRotate(bool v) { fCapabilities.fAutoRotate = v; }
  bool AutoScan();
  void SetAutoScan(bool v) { fCapabilities.fAutoScan = v; }
  bool DuplexEnabled();
  void SetDuplexEnabled(bool v) { fCapabilities.fDuplexEnabled = v; }
  bool ProgressIndicators();
  void SetProgressIndicators(bool v) { fCapabilities.fIndicators = v; }
  bool AcquireFrameEnabled();
  void SetAcquireFrameEnabled(bool v) { fCapabilities.fAcquireFrameEnabled = v; }
  int AutoDiscardBlankPages();
  void SetAutoDiscardBlankPages(int v) { fCapabilities.fAutoDiscardBlankPages = v; }
  int AcceptedImages();
  void SetAcceptedImages(int v) { fCapabilities.fAcceptedImages = v; }
  TVLTWFilter Filter();
  void SetFilter(TVLTWFilter v) { fCapabilities.fFilter = v; }
  double Highlight();
  void SetHighlight(double v) { fCapabilities.fHighlight = v; }
  double Shadow();
  void SetShadow(double v) { fCapabilities.fShadow = v; }

  // The acquisition frame in inches: index 0 left, 1 top, 2 right, 3 bottom;
  // another index reads 0 and is ignored when written.
  double AcquireFrameEdge(int Index);
  void SetAcquireFrameEdge(int Index, double v);
  double AcquireFrameLeft() { return AcquireFrameEdge(0); }
  double AcquireFrameTop() { return AcquireFrameEdge(1); }
  double AcquireFrameRight() { return AcquireFrameEdge(2); }
  double AcquireFrameBottom() { return AcquireFrameEdge(3); }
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
  void SetCapabilitiesValid(bool v) { fCapabilitiesValid = v; }

  // Reads the selected source's capabilities into the cache (all change sets
  // emptied). Marks the cache valid whatever the result.
  bool GetFromScanner();
  // Sends the wanted values to the selected source, then reads it back; the
  // application's requests stay marked. Marks the cache valid.
  void Update();
  // Copies the settings, the source list, the cache and the identity; not
  // the shared record, the cache validity or the error fields.
  void Assign(const TVLTwainParams& Source);
  // Opens the selected source and asks for the capability.
  bool IsCapabilitySupported(int Cap);
  // A diagnostic listing, one line per capability ("Name: value"), or only
  // the value of Capability when it is above 0. False when the source could
  // not be opened (or the single line not produced).
  bool IterateParams(std::vector<std::string>& Dest, bool SkipUnavailable, int Capability = 0);

  TVLTwainShared TwainShared;
  int LastError = 0;           // return code of the last failed call
  std::string LastErrorStr;    // text of the condition the last failed call left

 private:
  std::vector<std::string> SourceNames();
  void NotifySourceSelected();

  TVLWindowHandle fOwnerWindow;
  std::function<void()> fOnSourceSelected;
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

  // Reads the source when the cache is not valid.
  TVLTWSourceCaps& Cached();
};
