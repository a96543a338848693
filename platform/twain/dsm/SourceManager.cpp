/*
 * Routes each application's triplets either to the manager itself or to the entry point of a
 * source that application has opened. MSG_OPENDSM registers the application and, when it is the
 * first, scans for sources; MSG_OPENDS then puts a source into its open set, and only members of
 * that set receive forwarded triplets. Closing runs in the reverse order, sources before the
 * manager. The source list, the default source and the Id counter are shared by all applications,
 * while condition, cursor and open set belong to each one.
 */
#include "platform/twain/dsm/SourceManager.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>

#include "platform/twain/TwainContainer.h"
#include "platform/twain/virtualscanner/VirtualScanner.h"
#include "platform/win/UserChoice.h"

namespace fs = std::filesystem;

namespace {
constexpr size_t kMaxSourcesPerLibrary = 256;  // a library that never ends its list

// The condition a source gives for refusing a call, or `fallback` when it names none.
TW_UINT16 RefusalCondition(DSENTRYPROC entry, pTW_IDENTITY origin, TW_UINT16 fallback) {
  TW_STATUS status{};
  // Asked right after the refusal, before another call can replace the condition. A source that
  // fails to answer, or reports success despite refusing, gets the fallback.
  return entry(origin, DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS &&
                 status.ConditionCode != TWCC_SUCCESS
             ? status.ConditionCode
             : fallback;
}

}  // namespace

// Keeps one loaded library open. Every source it presents holds a shared reference, so the module
// is closed when the last of them leaves the list; the built-in source has none.
struct TVLSourceManager::TLibrary {
  void* Module = nullptr;
  ~TLibrary() {
    if (Module) ::dlclose(Module);
  }
};

TVLSourceManager::TVLSourceManager() = default;
TVLSourceManager::~TVLSourceManager() = default;

// Only stores the folder. It is read by the scan that runs when an application opens the manager
// while no other has it open, so a list already built stays as it is.
void TVLSourceManager::SetSourceFolder(const std::string& folder) { fSourceFolder = folder; }

std::string TVLSourceManager::SourceFolder() const {
  if (!fSourceFolder.empty()) return fSourceFolder;
  // Looks up the binary that contains the built-in scanner's entry point, which is the one this
  // code is linked into. For /opt/x/libvltwaindsm.so the folder becomes /opt/x/twain_sources.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&VLVirtualScanner_DS_Entry), &info) == 0 || info.dli_fname == nullptr)
    return {};
  fs::path self(info.dli_fname);
  if (!self.is_absolute()) return {};
  return (self.parent_path() / "twain_sources").string();
}

// Rebuilds the list with the built-in source first, which makes it the fallback default and the
// winner over any later source of the same name. Clearing the list invalidates every TSource
// pointer and drops the library references.
void TVLSourceManager::FindSources(pTW_IDENTITY origin) {
  fSources.clear();
  TSource builtIn{VLVirtualScannerIdentity(), &VLVirtualScanner_DS_Entry, nullptr};
  // Ids go on counting across scans, so an Id remembered from an earlier list does not match a
  // different source in this one.
  builtIn.Identity.Id = fNextId++;
  fSources.push_back(builtIn);

  const std::string folder = SourceFolder();
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code fileEc;
    if (entry.is_regular_file(fileEc) && entry.path().extension() == ".so") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());  // the same order on every run
  for (const fs::path& file : files) {
    // On each early continue below, this reference is the only one, and dropping it closes the
    // module.
    auto lib = std::make_shared<TLibrary>();
    lib->Module = ::dlopen(fs::absolute(file, ec).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->Module == nullptr) continue;  // not a loadable library
    auto entry = reinterpret_cast<DSENTRYPROC>(::dlsym(lib->Module, "DS_Entry"));
    if (entry == nullptr) continue;  // not a data source
    // A library that presents several devices lists them through
    // MSG_GETFIRST / MSG_GETNEXT; any other answers its one identity.
    TW_IDENTITY id{};
    TW_UINT16 rc = entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
    // An immediate TWRC_ENDOFLIST counts as a valid, empty list: nothing is added and MSG_GET is
    // not tried.
    if (rc == TWRC_SUCCESS || rc == TWRC_ENDOFLIST) {
      for (size_t n = 0; rc == TWRC_SUCCESS && n < kMaxSourcesPerLibrary; ++n) {
        AddSource(id, entry, lib);
        id = TW_IDENTITY{};
        rc = entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
      }
      continue;
    }
    id = TW_IDENTITY{};
    if (entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id) != TWRC_SUCCESS) continue;
    AddSource(id, entry, lib);
  }
}

// Replaces the Id the library reported with one from the manager's counter, so sources of
// different libraries cannot collide.
void TVLSourceManager::AddSource(TW_IDENTITY id, DSENTRYPROC entry, const std::shared_ptr<TLibrary>& lib) {
  const std::string name = VLTwainGetString(id.ProductName);
  bool duplicate = std::any_of(fSources.begin(), fSources.end(), [&](const TSource& s) {
    return VLTwainGetString(s.Identity.ProductName) == name;
  });
  if (name.empty() || duplicate) return;  // sources are opened by name: it must be unique
  id.Id = fNextId++;
  fSources.push_back({id, entry, lib});
}

TVLSourceManager::TSource* TVLSourceManager::FindSource(TW_UINT32 id) {
  for (auto& s : fSources)
    if (s.Identity.Id == id) return &s;
  return nullptr;
}

// Falls back to the first source when none was chosen or the chosen Id belongs to an earlier scan.
TVLSourceManager::TSource* TVLSourceManager::DefaultSource() {
  if (TSource* s = FindSource(fDefaultSourceId)) return s;
  return fSources.empty() ? nullptr : &fSources.front();
}

TW_UINT16 TVLSourceManager::Entry(pTW_IDENTITY origin, pTW_IDENTITY dest, TW_UINT32 dg, TW_UINT16 dat,
                                  TW_UINT16 msg, TW_MEMREF data) {
  if (origin == nullptr) {
    fCondition = TWCC_BADVALUE;
    return TWRC_FAILURE;
  }
  // An application is known by the Id that MSG_OPENDSM wrote into its identity; without a match,
  // app stays null and conditions go to fCondition.
  auto appIt = fApps.find(origin->Id);
  TApp* app = appIt == fApps.end() ? nullptr : &appIt->second;
  const bool status = (dg & DG_MASK) == DG_CONTROL && dat == DAT_STATUS;
  // The identity triplets that open and close a source belong to the manager,
  // whatever the destination says.
  const bool managerTriplet = dest == nullptr || ((dg & DG_MASK) == DG_CONTROL && dat == DAT_IDENTITY &&
                                                  (msg == MSG_OPENDS || msg == MSG_CLOSEDS));
  if (managerTriplet) {
    if ((dg & DG_MASK) != DG_CONTROL) {
      (app ? app->Condition : fCondition) = TWCC_BADPROTOCOL;
      return TWRC_FAILURE;
    }
    // DAT_STATUS is left out because clearing here would erase the very condition it has to
    // report.
    if (app && !status) app->Condition = TWCC_SUCCESS;
    return ManagerTriplet(app, origin, dat, msg, data);
  }
  if (app == nullptr) {
    fCondition = TWCC_SEQERROR;  // the manager is not open for this application
    return TWRC_FAILURE;
  }
  // Being open for another application is not enough: the Id must be in this one's own set.
  if (app->OpenSources.count(dest->Id) == 0) {
    app->Condition = TWCC_BADDEST;
    return TWRC_FAILURE;
  }
  TSource* source = FindSource(dest->Id);
  if (source == nullptr) {
    app->Condition = TWCC_BADDEST;
    return TWRC_FAILURE;
  }
  app->Condition = TWCC_SUCCESS;
  // If the source fails, its condition stays with it; the application fetches it by sending
  // DAT_STATUS to the same destination, which is forwarded like any other triplet.
  return source->Entry(origin, dg, dat, msg, data);
}

TW_UINT16 TVLSourceManager::ManagerTriplet(TApp* app, pTW_IDENTITY origin, TW_UINT16 dat, TW_UINT16 msg,
                                           TW_MEMREF data) {
  auto fail = [&](TW_UINT16 cc) {
    (app ? app->Condition : fCondition) = cc;
    return TWRC_FAILURE;
  };
  switch (dat) {
    case DAT_PARENT:
      if (msg == MSG_OPENDSM) {
        if (app) return fail(TWCC_SEQERROR);
        return OpenManager(origin, data);
      }
      if (msg == MSG_CLOSEDSM) {
        // Open sources block the closing, since the last application to leave empties the list
        // they live in.
        if (app == nullptr || !app->OpenSources.empty()) return fail(TWCC_SEQERROR);
        fApps.erase(origin->Id);
        if (fApps.empty()) fSources.clear();  // unloads the source libraries
        return TWRC_SUCCESS;
      }
      return fail(TWCC_BADPROTOCOL);
    case DAT_STATUS: {
      if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
      auto* s = static_cast<TW_STATUS*>(data);
      if (s == nullptr) return fail(TWCC_BADVALUE);
      // A reference, so that reading also resets: after a failed open with TWCC_NODS, the first
      // query answers TWCC_NODS and the next TWCC_SUCCESS.
      TW_UINT16& cc = app ? app->Condition : fCondition;
      s->ConditionCode = cc;
      s->Data = 0;
      cc = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    case DAT_IDENTITY:
      if (app == nullptr) return fail(TWCC_SEQERROR);
      if (data == nullptr) return fail(TWCC_BADVALUE);
      return Identity(*app, origin, msg, static_cast<TW_IDENTITY*>(data));
    default: return fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TVLSourceManager::OpenManager(pTW_IDENTITY origin, TW_MEMREF data) {
  // pData points to the parent window handle, which may be null.
  if (data == nullptr) {
    fCondition = TWCC_BADVALUE;
    return TWRC_FAILURE;
  }
  auto parent = *static_cast<TVLWindowHandle*>(data);
  if (parent != nullptr && !VLWinIsWindow(parent)) {
    fCondition = TWCC_BADVALUE;
    return TWRC_FAILURE;
  }
  // The Id is assigned before the identity is copied and before the scan passes origin to the
  // libraries, so both see the final one.
  origin->Id = fNextId++;
  TApp app;
  app.Identity = *origin;
  app.Parent = parent;
  // Scanning again while others are registered would renumber the sources and drop libraries they
  // have open.
  if (fApps.empty()) FindSources(origin);
  fApps[origin->Id] = app;
  fCondition = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLSourceManager::Identity(TApp& app, pTW_IDENTITY origin, TW_UINT16 msg, TW_IDENTITY* id) {
  auto fail = [&](TW_UINT16 cc) {
    app.Condition = cc;
    return TWRC_FAILURE;
  };
  switch (msg) {
    case MSG_GETFIRST:
      // Rewinds and falls through, so MSG_GETFIRST is MSG_GETNEXT from position 0.
      app.Cursor = 0;
      app.Enumerating = true;
      [[fallthrough]];
    case MSG_GETNEXT:
      if (!app.Enumerating) return fail(TWCC_SEQERROR);
      if (app.Cursor >= fSources.size()) return TWRC_ENDOFLIST;
      *id = fSources[app.Cursor++].Identity;
      return TWRC_SUCCESS;
    case MSG_GETDEFAULT: {
      TSource* s = DefaultSource();
      if (s == nullptr) return fail(TWCC_NODS);
      *id = s->Identity;
      return TWRC_SUCCESS;
    }
    case MSG_USERSELECT: {
      if (fSources.empty()) return fail(TWCC_NODS);
      std::vector<std::string> names;
      int preselected = 0;
      for (size_t i = 0; i < fSources.size(); ++i) {
        names.push_back(VLTwainGetString(fSources[i].Identity.ProductName));
        if (&fSources[i] == DefaultSource()) preselected = static_cast<int>(i);
      }
      int chosen = VLWinChooseItem("Select Source", names, preselected);
      // Cancelling leaves the default source as it was.
      if (chosen < 0 || static_cast<size_t>(chosen) >= fSources.size()) return TWRC_CANCEL;
      *id = fSources[static_cast<size_t>(chosen)].Identity;
      fDefaultSourceId = id->Id;
      return TWRC_SUCCESS;
    }
    case MSG_OPENDS: return OpenSource(app, origin, id);
    case MSG_CLOSEDS: return CloseSource(app, origin, id);
    default: return fail(TWCC_BADPROTOCOL);
  }
}

// Resolves the source by Id, then by product name, and takes the default only when both are blank.
// An unknown Id with a known name opens by name; an unknown Id without a name fails with
// TWCC_NODS.
TW_UINT16 TVLSourceManager::OpenSource(TApp& app, pTW_IDENTITY origin, TW_IDENTITY* id) {
  TSource* source = nullptr;
  const std::string name = VLTwainGetString(id->ProductName);
  if (id->Id != 0) source = FindSource(id->Id);
  if (source == nullptr && !name.empty()) {
    for (auto& s : fSources)
      if (VLTwainGetString(s.Identity.ProductName) == name) source = &s;
  }
  if (source == nullptr && id->Id == 0 && name.empty()) source = DefaultSource();
  if (source == nullptr) {
    app.Condition = TWCC_NODS;
    return TWRC_FAILURE;
  }
  if (app.OpenSources.count(source->Identity.Id)) {
    app.Condition = TWCC_SEQERROR;
    return TWRC_FAILURE;
  }
  // The source gets a copy, so whatever it writes back leaves the list entry intact.
  TW_IDENTITY opened = source->Identity;
  TW_UINT16 rc = source->Entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &opened);
  if (rc != TWRC_SUCCESS) {
    app.Condition = RefusalCondition(source->Entry, origin, TWCC_BUMMER);  // why the source refused
    return TWRC_FAILURE;
  }
  // Restores the manager's Id in case the source changed it, because later triplets and
  // MSG_CLOSEDS are matched by it.
  opened.Id = source->Identity.Id;
  *id = opened;
  app.OpenSources.insert(opened.Id);
  return TWRC_SUCCESS;
}

TW_UINT16 TVLSourceManager::CloseSource(TApp& app, pTW_IDENTITY origin, TW_IDENTITY* id) {
  TSource* source = FindSource(id->Id);
  if (source == nullptr || app.OpenSources.count(id->Id) == 0) {
    app.Condition = TWCC_NODS;
    return TWRC_FAILURE;
  }
  TW_UINT16 rc = source->Entry(origin, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, id);
  // A refused close keeps the source in the open set, so the application can still reach it and
  // try again.
  if (rc != TWRC_SUCCESS) {
    app.Condition = RefusalCondition(source->Entry, origin, TWCC_SEQERROR);
    return rc;
  }
  app.OpenSources.erase(id->Id);
  return TWRC_SUCCESS;
}
