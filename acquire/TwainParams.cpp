#include "acquire/TwainParams.h"

#include "acquire/TwainCapabilities.h"
#include "acquire/TwainLog.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainSourceList.h"

namespace {

std::string First32(const std::string& s) { return s.substr(0, 32); }

}  // namespace

TVLTwainParams::TVLTwainParams(TVLWindowHandle OwnerWindow, bool MultiFrameOwner)
    : fOwnerWindow(OwnerWindow), fMultiFrameOwner(MultiFrameOwner) {
  SetDefaultParams();
}

TVLTwainParams::~TVLTwainParams() { FreeResources(); }

void TVLTwainParams::SetDefaultParams() {
  ClearSourceList();
  fVisibleDialog = true;
  fShowSettingsOnly = false;
  fCompatibilityMode = false;
  fLanguage = 65535;
  fCountry = 1;
  fSelectedSource = 0;
  fCapabilitiesValid = false;
  fSourceSettings.clear();
  TVLTWSourceCaps& c = fCapabilities;
  for (TVLDoubleList* l : {&c.fXResolution, &c.fYResolution, &c.fXScaling, &c.fYScaling, &c.fContrast, &c.fBrightness,
                           &c.fThreshold, &c.fRotation})
    l->Clear();
  for (TVLIntegerList* l : {&c.fPixelType, &c.fBitDepth, &c.fOrientation, &c.fStandardSize, &c.fAutoSize}) l->Clear();
  c.fGamma = 2.2;
  c.fPhysicalHeight = c.fPhysicalWidth = 0;
  c.fFeederEnabled = c.fDuplexEnabled = c.fAutoFeed = fMultiFrameOwner;
  c.fAutoDeskew = c.fAutoBorderDetection = c.fAutomaticColorEnabled = c.fDoubleFeedDetection = false;
  c.fAutoBright = c.fAutoRotate = false;
  c.fAutoDiscardBlankPages = -2;
  c.fFilter = vltwUndefined;
  c.fHighlight = c.fShadow = -1;
  c.fAcceptedImages = -2;
  c.fAutoScan = c.fDeviceOnline = c.fAcquireFrameEnabled = c.fUndefinedImageSize = false;
  c.fIndicators = true;
  c.fAcquireFrame = TVLDRect{};
  c.fBufferedTransfer = c.fUseMemoryHandle = true;
  c.fFileTransfer = false;
  fAppVersionInfo = fAppManufacturer = fAppProductFamily = fAppProductName = "n/a";
  LastError = 0;
  LastErrorStr.clear();
}

void TVLTwainParams::SetAppVersionInfo(const std::string& v) { fAppVersionInfo = First32(v); }
void TVLTwainParams::SetAppManufacturer(const std::string& v) { fAppManufacturer = First32(v); }
void TVLTwainParams::SetAppProductFamily(const std::string& v) { fAppProductFamily = First32(v); }
void TVLTwainParams::SetAppProductName(const std::string& v) { fAppProductName = First32(v); }

std::string TVLTwainParams::LogFile() const { return VLTW_LogFile(); }
void TVLTwainParams::SetLogFile(const std::string& FileName) { VLTW_SetLogFile(FileName); }

void TVLTwainParams::FreeResources() {
  VLTW_FreeResources(TwainShared, fOwnerWindow);
  TwainShared = TVLTwainShared{};
}

void TVLTwainParams::ClearSourceList() {
  fSourceListData.clear();
  fSourceListDataValid = false;
}

void TVLTwainParams::FillSourceList() {
  if (fSourceListDataValid) return;
  fSourceListData.clear();
  fSourceListDataValid = VLTW_GetSourceList(fSourceListData, TwainShared, fOwnerWindow);
}

int TVLTwainParams::SourceCount() {
  FillSourceList();
  return static_cast<int>(fSourceListData.size());
}

std::string TVLTwainParams::GetSourceName(int idx) {
  FillSourceList();
  if (idx < 0 || idx >= static_cast<int>(fSourceListData.size())) return {};
  return VLTW_Str32(fSourceListData[static_cast<size_t>(idx)].ProductName);
}

std::vector<std::string> TVLTwainParams::SourceNames() {
  FillSourceList();
  std::vector<std::string> names;
  names.reserve(fSourceListData.size());
  for (const TW_IDENTITY& id : fSourceListData) names.push_back(VLTW_Str32(id.ProductName));
  return names;
}

int TVLTwainParams::SourceNameToIndex(const std::string& sName) { return VLTW_IndexOfSourceName(SourceNames(), sName); }

bool TVLTwainParams::SelectSourceByName(const std::string& sn) {
  int idx = VLTW_BestSourceMatch(SourceNames(), sn);
  if (idx < 0) return false;
  if (idx != fSelectedSource) SetSelectedSource(idx);
  NotifySourceSelected();
  return true;
}

int TVLTwainParams::GetDefaultSource() {
  std::string name = VLTW_GetDefaultSourceName(TwainShared, fOwnerWindow);
  return VLTW_DefaultSourceIndex(SourceNames(), name);
}

bool TVLTwainParams::SelectSourceDialog(std::string& Name, bool RaiseIfNoManager) {
  return VLTW_SelectSource(Name, TwainShared, fOwnerWindow, RaiseIfNoManager);
}

void TVLTwainParams::SetSelectedSource(int idx) {
  NotifySourceSelected();
  if (idx == fSelectedSource) return;
  fSelectedSource = idx;
  // The cache describes the previous source: read the new one at once.
  fCapabilitiesValid = false;
  GetFromScanner();
}

void TVLTwainParams::NotifySourceSelected() {
  if (fOnSourceSelected) fOnSourceSelected();
}

// ---------------------------------------------------------------------------
// Capabilities

TVLTWSourceCaps& TVLTwainParams::Cached() {
  if (!fCapabilitiesValid) GetFromScanner();
  return fCapabilities;
}

TVLDoubleList& TVLTwainParams::XResolution() { return Cached().fXResolution; }
TVLDoubleList& TVLTwainParams::YResolution() { return Cached().fYResolution; }
TVLDoubleList& TVLTwainParams::XScaling() { return Cached().fXScaling; }
TVLDoubleList& TVLTwainParams::YScaling() { return Cached().fYScaling; }
TVLDoubleList& TVLTwainParams::Contrast() { return Cached().fContrast; }
TVLDoubleList& TVLTwainParams::Brightness() { return Cached().fBrightness; }
TVLDoubleList& TVLTwainParams::Threshold() { return Cached().fThreshold; }
TVLDoubleList& TVLTwainParams::Rotation() { return Cached().fRotation; }
TVLIntegerList& TVLTwainParams::PixelType() { return Cached().fPixelType; }
TVLIntegerList& TVLTwainParams::BitDepth() { return Cached().fBitDepth; }
TVLIntegerList& TVLTwainParams::Orientation() { return Cached().fOrientation; }
TVLIntegerList& TVLTwainParams::StandardSize() { return Cached().fStandardSize; }
TVLIntegerList& TVLTwainParams::AutoSize() { return Cached().fAutoSize; }

double TVLTwainParams::Gamma() { return Cached().fGamma; }
double TVLTwainParams::PhysicalHeight() { return Cached().fPhysicalHeight; }
double TVLTwainParams::PhysicalWidth() { return Cached().fPhysicalWidth; }
bool TVLTwainParams::FeederLoaded() { return Cached().fFeederLoaded; }
bool TVLTwainParams::PaperDetectable() { return Cached().fPaperDetectable; }
bool TVLTwainParams::DuplexSupported() { return Cached().fDuplexSupported; }
bool TVLTwainParams::DeviceOnline() { return Cached().fDeviceOnline; }

bool TVLTwainParams::FeederEnabled() { return Cached().fFeederEnabled; }
bool TVLTwainParams::DoubleFeedDetection() { return Cached().fDoubleFeedDetection; }
bool TVLTwainParams::AutoFeed() { return Cached().fAutoFeed; }
bool TVLTwainParams::AutoDeskew() { return Cached().fAutoDeskew; }
bool TVLTwainParams::AutoBorderDetection() { return Cached().fAutoBorderDetection; }
bool TVLTwainParams::AutomaticColorEnabled() { return Cached().fAutomaticColorEnabled; }
bool TVLTwainParams::AutoBright() { return Cached().fAutoBright; }
bool TVLTwainParams::AutoRotate() { return Cached().fAutoRotate; }
bool TVLTwainParams::AutoScan() { return Cached().fAutoScan; }
bool TVLTwainParams::DuplexEnabled() { return Cached().fDuplexEnabled; }
bool TVLTwainParams::ProgressIndicators() { return Cached().fIndicators; }
bool TVLTwainParams::AcquireFrameEnabled() { return Cached().fAcquireFrameEnabled; }
int TVLTwainParams::AutoDiscardBlankPages() { return Cached().fAutoDiscardBlankPages; }
int TVLTwainParams::AcceptedImages() { return Cached().fAcceptedImages; }
TVLTWFilter TVLTwainParams::Filter() { return Cached().fFilter; }
double TVLTwainParams::Highlight() { return Cached().fHighlight; }
double TVLTwainParams::Shadow() { return Cached().fShadow; }

double TVLTwainParams::AcquireFrameEdge(int Index) {
  const TVLDRect& f = Cached().fAcquireFrame;
  switch (Index) {
    case 0: return f.Left;
    case 1: return f.Top;
    case 2: return f.Right;
    case 3: return f.Bottom;
    default: return 0;
  }
}

void TVLTwainParams::SetAcquireFrameEdge(int Index, double v) {
  TVLDRect& f = fCapabilities.fAcquireFrame;
  switch (Index) {
    case 0: f.Left = v; break;
    case 1: f.Top = v; break;
    case 2: f.Right = v; break;
    case 3: f.Bottom = v; break;
    default: break;
  }
}

bool TVLTwainParams::GetFromScanner() {
  bool ok = VLTW_GetCapabilities(*this, false);
  fCapabilitiesValid = true;
  return ok;
}

void TVLTwainParams::Update() {
  VLTW_GetCapabilities(*this, true);
  fCapabilitiesValid = true;
}

void TVLTwainParams::Assign(const TVLTwainParams& Source) {
  if (&Source == this) return;
  fVisibleDialog = Source.fVisibleDialog;
  fShowSettingsOnly = Source.fShowSettingsOnly;
  fCompatibilityMode = Source.fCompatibilityMode;
  fLanguage = Source.fLanguage;
  fCountry = Source.fCountry;
  fSelectedSource = Source.fSelectedSource;
  fSourceListDataValid = Source.fSourceListDataValid;
  fSourceSettings = Source.fSourceSettings;
  fSourceListData = Source.fSourceListData;
  // The device-reported states stay those of this object's source.
  TVLTWSourceCaps keep = fCapabilities;
  fCapabilities = Source.fCapabilities;
  fCapabilities.fFeederLoaded = keep.fFeederLoaded;
  fCapabilities.fDuplexSupported = keep.fDuplexSupported;
  fCapabilities.fPaperDetectable = keep.fPaperDetectable;
  fAppVersionInfo = Source.fAppVersionInfo;
  fAppManufacturer = Source.fAppManufacturer;
  fAppProductFamily = Source.fAppProductFamily;
  fAppProductName = Source.fAppProductName;
}

bool TVLTwainParams::IsCapabilitySupported(int Cap) { return VLTW_IsCapabilitySupported(*this, Cap); }

bool TVLTwainParams::IterateParams(std::vector<std::string>& Dest, bool SkipUnavailable, int Capability) {
  return VLTW_IterateParams(*this, Dest, SkipUnavailable, Capability);
}
