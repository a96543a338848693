// Our TWAIN data source manager: keeps the applications that opened it, the
// data sources it found (the built-in virtual scanner first, then every shared
// library in the sources folder that exports "DS_Entry"; a library may present
// several sources), the sources each
// application opened, and routes every source triplet to its source after
// checking origin, destination and state.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/win/Window.h"

class TVLSourceManager {
 public:
  TVLSourceManager();
  ~TVLSourceManager();
  TVLSourceManager(const TVLSourceManager&) = delete;
  TVLSourceManager& operator=(const TVLSourceManager&) = delete;

  TW_UINT16 Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                  TW_MEMREF data);
  // Folder searched for more sources when the first application opens the
  // manager; empty: "twain_sources" next to the manager library.
  void SetSourceFolder(const std::string& folder);

 private:
  struct TLibrary;
  struct TSource {
    TW_IDENTITY Identity;
    DSENTRYPROC Entry;
    std::shared_ptr<TLibrary> Library;  // null for the built-in source
  };
  struct TApp {
    TW_IDENTITY Identity;
    TVLWindowHandle Parent = nullptr;
    std::set<TW_UINT32> OpenSources;
    size_t Cursor = 0;
    bool Enumerating = false;
    TW_UINT16 Condition = TWCC_SUCCESS;
  };

  TW_UINT16 ManagerTriplet(TApp* app, pTW_IDENTITY origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 OpenManager(pTW_IDENTITY origin, TW_MEMREF data);
  TW_UINT16 Identity(TApp& app, pTW_IDENTITY origin, TW_UINT16 msg, TW_IDENTITY* id);
  TW_UINT16 OpenSource(TApp& app, pTW_IDENTITY origin, TW_IDENTITY* id);
  TW_UINT16 CloseSource(TApp& app, pTW_IDENTITY origin, TW_IDENTITY* id);
  void FindSources(pTW_IDENTITY origin);
  void AddSource(TW_IDENTITY id, DSENTRYPROC entry, const std::shared_ptr<TLibrary>& lib);
  std::string SourceFolder() const;
  TSource* FindSource(TW_UINT32 id);
  TSource* DefaultSource();

  std::vector<TSource> fSources;
  std::map<TW_UINT32, TApp> fApps;
  TW_UINT32 fNextId = 1;
  TW_UINT32 fDefaultSourceId = 0;
  TW_UINT16 fCondition = TWCC_SUCCESS;  // of calls that name no open application
  std::string fSourceFolder;
};
