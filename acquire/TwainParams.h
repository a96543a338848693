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

class TVLTwainParams {
 public:
  // OwnerWindow is the window of the owning control (parent of the proxy
  // window and of the manager's dialogs), or null.
  explicit TVLTwainParams(TVLWindowHandle OwnerWindow = nullptr);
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
  void SetSelectedSource(int idx);

  // False until the selected source's capabilities have been read.
  bool CapabilitiesValid() const { return fCapabilitiesValid; }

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
  bool fCapabilitiesValid = false;
};
