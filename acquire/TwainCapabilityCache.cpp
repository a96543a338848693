/*
 * Holds the TWAIN settings as plain data: defaults, identity strings, source list, frame edges and
 * copying between instances. The constructor runs the same reset that callers can invoke later, so
 * a new object and a reset one get the same defaults. Setters here only store values, except the
 * log file name, which goes to the shared log. The source list and its valid flag change together,
 * while the validity of the capability cache is a separate flag.
 */
#include "acquire/TwainCapabilityCache.h"

#include "acquire/TwainLog.h"

namespace {

// Counts bytes, not characters, so a multi-byte character can be split at the limit; shorter
// strings come back whole.
std::string First32(const std::string& s) { return s.substr(0, 32); }

}  // namespace

TVLTwainCapabilityCache::TVLTwainCapabilityCache(TVLWindowHandle OwnerWindow, bool MultiFrameOwner)
    : fOwnerWindow(OwnerWindow), fMultiFrameOwner(MultiFrameOwner) {
  // The reset reads fMultiFrameOwner, which the initializer list has already set.
  SetDefaultParams();
}

// Leaves the owner window, TwainShared and the three device-reported flags (feeder loaded, duplex
// supported, paper detectable) as they are.
void TVLTwainCapabilityCache::SetDefaultParams() {
  ClearSourceList();
  fVisibleDialog = true;
  fShowSettingsOnly = false;
  fCompatibilityMode = false;
  fLanguage = 65535;
  fCountry = 1;
  fSelectedSource = 0;
  // The lists are emptied below, so they must not pass for values read from a source.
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
  LastConditionCode = 0;
}

void TVLTwainCapabilityCache::SetAppVersionInfo(const std::string& v) { fAppVersionInfo = First32(v); }
void TVLTwainCapabilityCache::SetAppManufacturer(const std::string& v) { fAppManufacturer = First32(v); }
void TVLTwainCapabilityCache::SetAppProductFamily(const std::string& v) { fAppProductFamily = First32(v); }
void TVLTwainCapabilityCache::SetAppProductName(const std::string& v) { fAppProductName = First32(v); }

std::string TVLTwainCapabilityCache::LogFile() const { return VLTW_LogFile(); }
void TVLTwainCapabilityCache::SetLogFile(const std::string& FileName) { VLTW_SetLogFile(FileName); }

void TVLTwainCapabilityCache::ClearSourceList() {
  fSourceListData.clear();
  fSourceListDataValid = false;
}

// An empty list can still be valid, so the flag is passed in rather than derived from the size.
void TVLTwainCapabilityCache::SetSourceList(std::vector<TW_IDENTITY> List, bool Valid) {
  fSourceListData = std::move(List);
  fSourceListDataValid = Valid;
}

// Ignores the valid flag. With three entries, indexes 0 to 2 give a name, while -1 and 3 give an
// empty string.
std::string TVLTwainCapabilityCache::SourceListName(int idx) const {
  if (idx < 0 || idx >= static_cast<int>(fSourceListData.size())) return {};
  return VLTW_Str32(fSourceListData[static_cast<size_t>(idx)].ProductName);
}

// Edges are stored unchecked, without comparing left to right or top to bottom, and
// fAcquireFrameEnabled is not changed.
void TVLTwainCapabilityCache::SetAcquireFrameEdge(int Index, double v) {
  TVLDRect& f = fCapabilities.fAcquireFrame;
  switch (Index) {
    case 0: f.Left = v; break;
    case 1: f.Top = v; break;
    case 2: f.Right = v; break;
    case 3: f.Bottom = v; break;
    default: break;
  }
}

void TVLTwainCapabilityCache::Assign(const TVLTwainCapabilityCache& Source) {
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
  // Replaces the whole struct, so the device-reported flags have to be saved before this line and
  // put back after it.
  fCapabilities = Source.fCapabilities;
  fCapabilities.fFeederLoaded = keep.fFeederLoaded;
  fCapabilities.fDuplexSupported = keep.fDuplexSupported;
  fCapabilities.fPaperDetectable = keep.fPaperDetectable;
  fAppVersionInfo = Source.fAppVersionInfo;
  fAppManufacturer = Source.fAppManufacturer;
  fAppProductFamily = Source.fAppProductFamily;
  fAppProductName = Source.fAppProductName;
}
