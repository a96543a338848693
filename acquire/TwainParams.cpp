/*
 * Runs the operations that need the TWAIN manager or a source and keeps their results in the
 * inherited cache. The capability getters go through Cached, which reads the source whenever
 * fCapabilitiesValid is false, so a plain-looking getter can open the device. Selecting another
 * source clears that flag and reads again, while Update passes the wanted values to the source
 * first. The list methods fill fSourceListData before using it, and TwainShared carries the
 * manager's state from call to call until FreeResources resets it.
 */
#include "acquire/TwainParams.h"

#include "acquire/TwainCapabilities.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainSourceList.h"

TVLTwainParams::TVLTwainParams(TVLWindowHandle OwnerWindow, bool MultiFrameOwner)
    : TVLTwainCapabilityCache(OwnerWindow, MultiFrameOwner) {}

// The inherited TwainShared and fOwnerWindow still exist here, because base members are destroyed
// only after this body has run.
TVLTwainParams::~TVLTwainParams() { FreeResources(); }

void TVLTwainParams::FreeResources() {
  VLTW_FreeResources(TwainShared, fOwnerWindow);
  // Reset only after the release, which needs the old contents. A later call, such as the
  // destructor's after an explicit one, then starts from an empty state.
  TwainShared = TVLTwainShared{};
}

void TVLTwainParams::FillSourceList() { VLTW_FillSourceList(*this); }

int TVLTwainParams::SourceCount() {
  FillSourceList();
  return static_cast<int>(fSourceListData.size());
}

std::string TVLTwainParams::GetSourceName(int idx) {
  FillSourceList();
  return SourceListName(idx);
}

// Keeps the order of fSourceListData, so a position found in the returned names is also a valid
// source index.
std::vector<std::string> TVLTwainParams::SourceNames() {
  FillSourceList();
  std::vector<std::string> names;
  names.reserve(fSourceListData.size());
  for (const TW_IDENTITY& id : fSourceListData) names.push_back(VLTW_Str32(id.ProductName));
  return names;
}

int TVLTwainParams::SourceNameToIndex(const std::string& sName) { return VLTW_IndexOfSourceName(SourceNames(), sName); }

bool TVLTwainParams::SelectSourceByName(const std::string& sn) {
  // Looser than SourceNameToIndex: a prefix match is enough here, so a slightly different name can
  // still select a source.
  int idx = VLTW_BestSourceMatch(SourceNames(), sn);
  if (idx < 0) return false;
  if (idx != fSelectedSource) SetSelectedSource(idx);
  // Tells the owner even when idx was already selected. After a change the handler has also run
  // inside SetSelectedSource, so it must tolerate being called twice.
  NotifySourceSelected();
  return true;
}

int TVLTwainParams::GetDefaultSource() {
  std::string name = VLTW_GetDefaultSourceName(TwainShared, fOwnerWindow);
  return VLTW_DefaultSourceIndex(SourceNames(), name);
}

// Only reports the chosen name; fSelectedSource stays as it is until the caller selects that name.
bool TVLTwainParams::SelectSourceDialog(std::string& Name, bool RaiseIfNoManager) {
  return VLTW_SelectSource(Name, TwainShared, fOwnerWindow, RaiseIfNoManager);
}

void TVLTwainParams::SetSelectedSource(int idx) {
  // Comes before the equality test, so choosing the current source again still switches the owner
  // to TWAIN. The handler runs while fSelectedSource holds the old index.
  NotifySourceSelected();
  if (idx == fSelectedSource) return;
  // Must be stored before GetFromScanner, which reads whichever source is selected at that moment.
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
  // GetFromScanner sets the flag even when it fails, so a source that cannot be opened is tried
  // once and not again by each getter.
  if (!fCapabilitiesValid) GetFromScanner();
  return fCapabilities;
}

// The list getters return references into the cache, so a value the caller changes stays there for
// the next Update; a fresh read of the source can replace it.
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

// The scalar getters return copies, so changing a result does not touch the cache.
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

// Cached runs before the index is looked at, so even an index outside 0 to 3 can cause a read of
// the source.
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

bool TVLTwainParams::GetFromScanner() {
  bool ok = VLTW_GetCapabilities(*this, false);
  // Valid means that a read was attempted, not that it succeeded; only the return value tells the
  // two apart.
  fCapabilitiesValid = true;
  return ok;
}

void TVLTwainParams::Update() {
  // The true argument makes this call send the wanted values before reading back. Its result is
  // dropped, so a caller does not learn here whether the source accepted them.
  VLTW_GetCapabilities(*this, true);
  fCapabilitiesValid = true;
}

// Asks the source on each call instead of going through Cached, so the answer does not depend on
// fCapabilitiesValid.
bool TVLTwainParams::IsCapabilitySupported(int Cap) { return VLTW_IsCapabilitySupported(*this, Cap); }

bool TVLTwainParams::IterateParams(std::vector<std::string>& Dest, bool SkipUnavailable, int Capability) {
  return VLTW_IterateParams(*this, Dest, SkipUnavailable, Capability);
}
