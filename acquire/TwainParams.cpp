#include "acquire/TwainParams.h"

#include "acquire/TwainLog.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainSourceList.h"

namespace {

std::string First32(const std::string& s) { return s.substr(0, 32); }

}  // namespace

TVLTwainParams::TVLTwainParams(TVLWindowHandle OwnerWindow) : fOwnerWindow(OwnerWindow) { SetDefaultParams(); }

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
  // The cache describes the previous source; the next cached read reads anew.
  fCapabilitiesValid = false;
}

void TVLTwainParams::NotifySourceSelected() {
  if (fOnSourceSelected) fOnSourceSelected();
}
