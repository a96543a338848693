/*
 * Keeps two cached lists, the devices and the objects of the last navigation or search, and fills
 * them by talking to the device service through a manager made on demand. Navigation and search
 * both set the active device and folder, clear the object list and let one recursive walk refill
 * it under a filter. Calls that take an index work on that list and on the active device, so an
 * index holds only until the next navigation, search or refresh. Transfers pump a device stream
 * into a destination stream in blocks, and a move deletes the original only after its copy
 * succeeded.
 */
#include "acquire/PortableDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>

#include "imaging/GlobalSettings.h"
#include "platform/FileIO.h"
#include "platform/TextCase.h"

namespace {

// Deeper trees than this are not walked: no camera nests folders so far, and
// it bounds what a hostile or broken device can make the walk do.
constexpr int kMaxWalkDepth = 64;
// Blocks of one read from a device stream.
constexpr size_t kCopyBlock = 64 * 1024;
// Searches with this many results or more are left in walk order.
constexpr size_t kMaxSortedResults = 5000;

std::string Trim(const std::string& s) {
  // The kept part is the half-open range from a to b; on an all-blank string the two meet and the
  // result is empty.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return VLLowerCase(a) == VLLowerCase(b); }

// Results are 0 or a negated errno value, so the sign is turned back before the text is looked up:
// -EACCES gives the text of EACCES.
std::string ErrorText(int result) { return result == 0 ? "Success" : std::strerror(-result); }

// The extension test: "*.*" takes everything; otherwise the lower-cased
// extension with its dot must appear in the list followed by ";".
bool ExtensionInList(const std::string& fileName, const std::string& lowerList) {
  if (lowerList == "*.*" || lowerList == "*.*;") return true;
  const size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos) return false;
  const std::string ext = VLLowerCase(fileName.substr(dot));
  // A name ending in a dot has the bare "." as its extension and matches no list except the
  // take-all ones.
  if (ext.size() < 2) return false;
  // The added semicolons make the match end where the extension ends: "A.JPG" looks for ".jpg;" in
  // "*.jpg;*.tif;" and is found, while "a.jp" looks for ".jp;" and is not.
  return (lowerList + ";").find(ext + ";") != std::string::npos;
}

// A file on disk written through a descriptor we opened ourselves, so that
// it is the very file we created exclusively.
class TFdWriteStream final : public TVLStream {
 public:
  explicit TFdWriteStream(int fd) : fFd(fd) {}
  ~TFdWriteStream() override {
    // Finish() leaves -1 here, so the descriptor is closed once, whichever of the two gets to it
    // first.
    if (fFd >= 0) ::close(fFd);
  }
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t count) override {
    int error = 0;
    // The position is kept in this object and passed with each write. It advances by what was
    // really written, so after a short write the caller sees a count below the one it asked for.
    const size_t done = VLWriteAt(fFd, buffer, count, static_cast<uint64_t>(fPosition), error);
    fPosition += static_cast<int64_t>(done);
    return done;
  }
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override {
    const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? fPosition : Size();
    // A target before the start is refused and the position stays where it was; one past the end
    // is accepted.
    if (base + offset < 0) return -1;
    return fPosition = base + offset;
  }
  int64_t Position() const override { return fPosition; }
  int64_t Size() const override {
    struct stat st {};
    return ::fstat(fFd, &st) == 0 ? st.st_size : 0;
  }
  bool SetSize(int64_t size) override { return ::ftruncate(fFd, size) == 0; }
  // Flushes to the disk and closes; false when any of it failed.
  bool Finish() {
    const bool ok = ::fsync(fFd) == 0;
    const bool closed = ::close(fFd) == 0;
    // Cleared even when the close failed, because the number may already belong to another file by
    // the time the destructor runs.
    fFd = -1;
    return ok && closed;
  }

 private:
  int fFd;
  int64_t fPosition = 0;
};

// "name.jpg", "name (2).jpg", "name (3).jpg", ...
std::string NumberedName(const std::string& name, int n) {
  if (n == 1) return name;
  // Only the last dot splits the name, so "a.b.jpg" with 2 becomes "a.b (2).jpg". A name whose
  // only dot comes first counts as all stem: ".thumbs" becomes ".thumbs (2)".
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool NameMatches(const std::string& name, const std::string& pattern) {
  const std::string n = VLLowerCase(name);
  std::string p = VLLowerCase(pattern);
  if (!p.empty() && p.front() == '*') {
    // Without its star the text is looked for anywhere, so "*.jpg" also takes "a.jpg.bak", and a
    // lone "*" leaves the empty text, which every name contains.
    p.erase(0, 1);
    if (!p.empty() && p.back() == '*') p.pop_back();  // "*text*": anywhere as well
    return n.find(p) != std::string::npos;
  }
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test: "img*" takes "IMG_1.jpg" but not "my_img.jpg".
  if (!p.empty() && p.back() == '*') return n.rfind(p.substr(0, p.size() - 1), 0) == 0;
  return n == p;
}

}  // namespace

// What a walk keeps and how deep it goes. A null pointer switches that test off; the strings are
// borrowed and must outlive the walk. MaxDepth 0 stays with the start folder's own children, 1
// adds the children of its sub-folders, and -1 sets no limit but kMaxWalkDepth.
struct TVLPortableDevices::WalkFilter {
  TVLWPDObjectTypes Types;
  const std::string* Extensions = nullptr;  // lower-cased list, or none
  const std::string* Pattern = nullptr;
  int MaxDepth = 0;
};

std::string VLSafeFileName(const std::string& DeviceName, const std::string& Fallback) {
  // Both separators count, since a device may use either: "DCIM\100/a.jpg" leaves "a.jpg".
  const size_t cut = DeviceName.find_last_of("/\\");
  std::string name = cut == std::string::npos ? DeviceName : DeviceName.substr(cut + 1);
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }),
             name.end());
  // Trimming comes after the control characters are gone, so blanks that stood behind them at the
  // ends are caught too.
  name = Trim(name);
  // A file name holds at most 255 bytes; the extension is kept.
  if (name.size() > 255) {
    // An extension counts only up to 16 bytes with its dot; a longer tail is cut like the rest. A
    // 300-byte name ending in ".jpg" keeps its first 251 bytes and gets the 4 of the extension
    // back, 255 in all.
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = name.substr(0, 255 - ext.size()) + ext;
  }
  // Tested last, because the cutting and trimming above can themselves leave nothing, or only
  // dots.
  if (name.empty() || name == "." || name == "..") return Fallback;
  return name;
}

namespace {
TVLWpdConfig ConfigFromSettings() {
  const TVLGlobalSettings& s = VLGlobalSettings();
  TVLWpdConfig c;
  if (s.PortableDeviceSystemPlaces) c = VLWpdSystemConfig();
  // Must follow the line above, which replaces the whole record and would wipe the folders if it
  // ran later.
  c.DeviceFolders = s.PortableDeviceFolders;
  return c;
}
}  // namespace

// The flag makes RefreshDevices read the settings again; with the other constructor it stays false
// and the given places hold for the object's whole life.
TVLPortableDevices::TVLPortableDevices() : fConfig(ConfigFromSettings()), fConfigFromSettings(true) {}

TVLPortableDevices::TVLPortableDevices(TVLWpdConfig Config) : fConfig(std::move(Config)) {}

TVLPortableDevices::~TVLPortableDevices() = default;

void TVLPortableDevices::Log(const std::string& sMsg) {
  if (fOnLog) fOnLog(this, sMsg);
}

// Creates the manager at first use from the configuration of that moment. RefreshDevices may drop
// it to apply new settings, so the reference must not be kept across a refresh.
TVLWpdDeviceManager& TVLPortableDevices::Manager() {
  if (!fManager) fManager = std::make_unique<TVLWpdDeviceManager>(fConfig);
  return *fManager;
}

void TVLPortableDevices::SetActiveDeviceID(const std::string& v) {
  if (v == fActiveDeviceID) return;
  fActiveDeviceID = v;
  // A folder ID belongs to the device it came from, so it is dropped with it. Callers that set
  // both must therefore set the device first, as the navigation does.
  fActiveFolderID.clear();
  fObjectsInitialized = false;
}

void TVLPortableDevices::SetActiveFolderID(const std::string& v) {
  if (v == fActiveFolderID) return;
  fActiveFolderID = v;
  // Only marks the list as stale; the next ObjectCount() or Objects() does the loading.
  fObjectsInitialized = false;
}

// --- devices ----------------------------------------------------------------------

std::unique_ptr<TVLWpdDevice> TVLPortableDevices::OpenDevice(const std::string& sDeviceID) {
  // Connects for reading and writing first and falls back to reading alone only on a permission
  // error, so that copying still works where deleting cannot. On failure it returns null with the
  // reason in fLastError, which callers rely on instead of setting their own.
  Log("Connecting to: " + sDeviceID);
  Log("DeviceValues: Valid");
  std::unique_ptr<TVLWpdDevice> device;
  int r = Manager().Open(sDeviceID, wpdaReadWrite, device);
  if (r == -EACCES) r = Manager().Open(sDeviceID, wpdaRead, device);  // read-only access
  if (r != 0) {
    Log("PortableDev.Open Failure: " + std::to_string(r));
    fLastError = "Unable to open device (" + std::to_string(r) + ")";
    return nullptr;
  }
  Log("Connected to: " + sDeviceID);
  return device;
}

bool TVLPortableDevices::RefreshDevices() {
  fLastError.clear();
  if (fConfigFromSettings) {  // the settings may name other places by now
    fConfig = ConfigFromSettings();
    // The manager was built from the old configuration; without it the next Manager() call builds
    // one from the new.
    fManager.reset();
  }
  // Emptied before anything can fail, so a failed refresh leaves no devices from an earlier one
  // behind. The active device and folder are kept, and the next object access loads that folder
  // again.
  fDevices.clear();
  fObjects.clear();
  fDevicesInitialized = true;
  fObjectsInitialized = false;
  // The service's error code is turned into an exception here, so that it and whatever is thrown
  // below end in the same handler, which logs it and returns false.
  try {
    if (const int r = Manager().RefreshDeviceList(); r != 0)
      throw std::runtime_error("Failed to refresh device list (" + std::to_string(r) + ")");
    const std::vector<std::string> ids = Manager().GetDevices();
    Log("Device count: " + std::to_string(ids.size()));
    if (!ids.empty()) Log("Enumerate devices");
    for (const std::string& raw : ids) {
      const std::string id = Trim(raw);
      Log("Device ID: " + id);
      if (id.empty()) continue;
      std::unique_ptr<TVLWpdDevice> device = OpenDevice(id);
      if (!device) {
        fLastError.clear();  // a device that cannot be opened is left out
        continue;
      }
      if (fHideEmptyDevices) {
        std::vector<std::string> children;
        // A device whose root cannot be listed is treated like an empty one and left out.
        if (device->EnumObjects(WPD_DEVICE_OBJECT_ID, children) != 0 || children.empty()) continue;
      }
      TVLWpdDeviceProperties props;
      if (device->GetDeviceProperties(props) != 0) continue;
      TVLPortableDevice d;
      d.ID = id;
      // A device without a name of its own shows its model, which then stands in both FriendlyName
      // and Description.
      d.FriendlyName = Trim(props.FriendlyName.empty() ? props.Model : props.FriendlyName);
      d.Description = Trim(props.Model);
      d.Manufacturer = Trim(props.Manufacturer);
      d.DeviceType = props.Type;
      d.IsDrive = props.Type == WPD_DEVICE_TYPE_GENERIC;
      fDevices.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    Log(std::string("Exception: (") + e.what() + ")");
    fLastError = e.what();
    return false;
  }
  return true;
}

int TVLPortableDevices::DeviceCount() {
  if (!fDevicesInitialized || fDevices.empty()) RefreshDevices();
  return static_cast<int>(fDevices.size());
}

TVLPortableDevice TVLPortableDevices::Devices(int Index) {
  // Called for its side effect of filling the list; the count itself is not needed, as the lookup
  // checks the range.
  DeviceCount();
  return VLItemOrEmpty(fDevices, Index);
}

int TVLPortableDevices::DeviceIDToIndex(const std::string& sDeviceID) {
  DeviceCount();
  return VLIndexOf(fDevices, [&](const TVLPortableDevice& d) { return d.ID == sDeviceID; });
}

std::string TVLPortableDevices::LookupDeviceFriendlyName(const std::string& sDeviceID) {
  const int i = DeviceIDToIndex(sDeviceID);
  return i < 0 ? std::string() : fDevices[static_cast<size_t>(i)].FriendlyName;
}

std::string TVLPortableDevices::LookupDeviceID(const std::string& FriendlyName) {
  RefreshDevices();
  for (const auto& d : fDevices)
    if (EqualsNoCase(d.FriendlyName, FriendlyName)) return d.ID;
  // A second pass rather than a second test in the first loop: a matching name on a later device
  // wins over a matching description on an earlier one.
  for (const auto& d : fDevices)
    if (EqualsNoCase(d.Description, FriendlyName)) return d.ID;
  return {};
}

bool TVLPortableDevices::DeviceIsPresent(const std::string& sDeviceID) {
  std::unique_ptr<TVLWpdDevice> device;
  // Goes to the manager directly instead of through OpenDevice, so asking writes no log line here
  // and leaves LastError() alone. Reading the properties afterwards is part of the test; opening
  // alone is not taken as proof.
  if (Manager().Open(sDeviceID, wpdaRead, device) != 0) return false;
  TVLWpdDeviceProperties props;
  return device->GetDeviceProperties(props) == 0;
}

// --- objects ----------------------------------------------------------------------

bool TVLPortableDevices::ReadObject(TVLWpdDevice& Device, const std::string& ObjectID, TVLWPDObject& Out) {
  TVLWpdObjectProperties p;
  if (Device.GetObjectProperties(ObjectID, p) != 0) return false;
  // Cleared only once the properties are there, so a failure leaves Out as it was. Path stays
  // empty here, because only the walk knows the names above the object.
  Out = TVLWPDObject{};
  Out.ID = ObjectID;
  Out.FriendlyName = p.Name;
  Out.Filename = Trim(p.OriginalFileName);
  // Copies and lookups go by this name, so an object without a file name is given its ID instead
  // of an empty text.
  if (Out.Filename.empty()) Out.Filename = ObjectID;
  Out.ObjectType = p.ContentType == wpdctFile ? vlwFile : vlwFolder;  // storages count as folders
  Out.IsHidden = p.IsHidden;
  Out.IsSystem = p.IsSystem;
  Out.DateCreated = p.DateCreated;
  Out.DateModified = p.DateModified;
  Out.SizeBytes = p.SizeBytes;
  return true;
}

std::string TVLPortableDevices::RootID(TVLWpdDevice& Device) {
  // Asks for the children of the empty ID, the level above the objects, and takes the first; the
  // service's fixed device ID stands in when nothing comes back.
  std::vector<std::string> ids;
  if (Device.EnumObjects("", ids) == 0 && !ids.empty()) return ids.front();
  return WPD_DEVICE_OBJECT_ID;
}

bool TVLPortableDevices::Walk(TVLWpdDevice& Device, const std::string& ParentID, const std::string& ParentPath,
                              const WalkFilter& Filter, int Depth) {
  // Adds each kept object before those below it, so an unsorted list has a folder directly
  // followed by its contents. It returns false only when the start folder itself cannot be listed.
  // A sub-folder that fails is passed over, yet its reason stays in fLastError although the walk
  // as a whole succeeds.
  std::vector<std::string> ids, skipped;
  if (const int r = Device.EnumObjects(ParentID, ids, &skipped); r != 0) {
    Log("EnumObjects Failure: " + std::to_string(r));
    fLastError = "Unable to enumerate objects (" + std::to_string(r) + ")";
    return Depth != 0;  // a sub-folder that cannot be enumerated is skipped
  }
  Log("Enumerate Folder: " + ParentID);
  for (const std::string& name : skipped)
    Log("Skipped, not a file or folder: " + (ParentPath.empty() ? name : ParentPath + "\\" + name));
  for (const std::string& id : ids) {
    TVLWPDObject o;
    if (!ReadObject(Device, id, o)) continue;  // gone since it was listed
    o.Path = ParentPath.empty() ? o.FriendlyName : ParentPath + "\\" + o.FriendlyName;
    // Leaving the loop step here also skips the descent, so everything below a hidden folder is
    // dropped with it.
    if (o.IsHidden && !fIncludeHidden) {
      Log("Skipped hidden: " + o.Path);
      continue;
    }
    // Keeping and descending are decided apart: a search for files alone does not list folders but
    // still has to go through them.
    bool keep = Filter.Types.Contains(o.ObjectType);
    if (keep && Filter.Extensions) keep = o.ObjectType == vlwFile && ExtensionInList(o.Filename, *Filter.Extensions);
    if (keep && Filter.Pattern) keep = NameMatches(o.ObjectType == vlwFolder ? o.FriendlyName : o.Filename, *Filter.Pattern);
    // With MaxDepth 1 the start folder's children are read at depth 0 and their folders entered,
    // as 0 < 1; at depth 1 the test fails and the walk stops there.
    const bool descend = o.ObjectType == vlwFolder && (Filter.MaxDepth == -1 || Depth < Filter.MaxDepth);
    // Copied before the move below empties the record, as the descent and the log line still need
    // it.
    const std::string path = o.Path;
    if (keep) fObjects.push_back(std::move(o));
    if (descend) {
      if (Depth + 1 > kMaxWalkDepth) {
        Log("Skipped, folders nested too deep: " + path);
        continue;
      }
      Log("Process sub-folder at depth " + std::to_string(Depth + 1));
      Walk(Device, id, path, Filter, Depth + 1);
    }
  }
  return true;
}

void TVLPortableDevices::SortObjects() {
  // Folders come before files, and each group is ordered by name without regard to case. The sort
  // is stable, so names equal in that sense keep the order in which the device listed them.
  std::stable_sort(fObjects.begin(), fObjects.end(), [](const TVLWPDObject& a, const TVLWPDObject& b) {
    if (a.ObjectType != b.ObjectType) return a.ObjectType == vlwFolder;
    return VLLowerCase(a.FriendlyName) < VLLowerCase(b.FriendlyName);
  });
}

bool TVLPortableDevices::NavigateToFolderID(const std::string& sDeviceID, const std::string& sFolderID,
                                            bool bIncludeSubFolders, TVLWPDObjectTypes GetTypes) {
  fLastError.clear();
  if (!sDeviceID.empty()) SetActiveDeviceID(sDeviceID);
  // Follows SetActiveDeviceID, which clears the folder when the device changes. An empty ID is
  // stored as it is and stands for the root.
  fActiveFolderID = sFolderID;
  // Set before the device is opened: after a failure the list counts as loaded and empty, and
  // ObjectCount() does not try the device again at every call.
  fObjectsInitialized = true;
  fObjects.clear();
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(fActiveDeviceID);
  if (!device) return false;
  const std::string folder = sFolderID.empty() ? RootID(*device) : sFolderID;
  WalkFilter f;
  f.Types = GetTypes;
  f.MaxDepth = bIncludeSubFolders ? -1 : 0;
  if (!Walk(*device, folder, "", f, 0)) return false;
  // A list with sub-folders keeps the walk's order; sorting it would tear the contents away from
  // their folders.
  if (fSorted && !bIncludeSubFolders) SortObjects();
  return true;
}

bool TVLPortableDevices::NavigateToFolderID(const std::string& sFolderID, bool bIncludeSubFolders,
                                            TVLWPDObjectTypes GetTypes) {
  // The test is on the active folder, not the active device. With no folder set, the devices are
  // tried in list order, each attempt makes its device the active one, and the first that can list
  // the folder stays so.
  if (!fActiveFolderID.empty()) return NavigateToFolderID(fActiveDeviceID, sFolderID, bIncludeSubFolders, GetTypes);
  const int n = DeviceCount();
  for (int i = 0; i < n; ++i)
    if (NavigateToFolderID(fDevices[static_cast<size_t>(i)].ID, sFolderID, bIncludeSubFolders, GetTypes)) return true;
  fActiveFolderID.clear();
  return false;
}

bool TVLPortableDevices::NavigateToFolderPath(const std::string& sDeviceID, const std::string& sPath,
                                              bool bIncludeSubFolders, TVLWPDObjectTypes GetTypes) {
  const std::string id = PathToFolderID(sDeviceID, sPath);
  // PathToFolderID has left the reason. Going on would be wrong, because an empty ID means the
  // root to the navigation and would list that instead.
  if (id.empty()) return false;
  return NavigateToFolderID(sDeviceID, id, bIncludeSubFolders, GetTypes);
}

bool TVLPortableDevices::NavigateToFolderPath(const std::string& sPath, bool bIncludeSubFolders,
                                              TVLWPDObjectTypes GetTypes) {
  std::string device, rest;
  if (SplitDevicePath(sPath, device, rest)) return NavigateToFolderPath(device, rest, bIncludeSubFolders, GetTypes);
  return NavigateToFolderPath(fActiveDeviceID, sPath, bIncludeSubFolders, GetTypes);
}

bool TVLPortableDevices::CanNavigateToParent() const {
  return !fActiveFolderID.empty() && fActiveFolderID != WPD_DEVICE_OBJECT_ID;
}

bool TVLPortableDevices::NavigateToParent() {
  if (!CanNavigateToParent()) return false;
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(fActiveDeviceID);
  if (!device) return false;
  TVLWpdObjectProperties p;
  if (device->GetObjectProperties(fActiveFolderID, p) != 0 || p.ParentID.empty()) return false;
  // Closed before navigating, because the call below opens the same device anew.
  device.reset();
  return NavigateToFolderID(fActiveDeviceID, p.ParentID, false);
}

// Shared by the searches by extension and by name. It prepares the state as NavigateToFolderID
// does, but takes a ready filter and sorts results from sub-folders too.
bool TVLPortableDevices::Search(const std::string& sDeviceID, const std::string& sFolderID, const WalkFilter& Filter) {
  fLastError.clear();
  if (!sDeviceID.empty()) SetActiveDeviceID(sDeviceID);
  fActiveFolderID = sFolderID;
  fObjectsInitialized = true;
  fObjects.clear();
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(fActiveDeviceID);
  if (!device) return false;
  const std::string folder = sFolderID.empty() ? RootID(*device) : sFolderID;
  if (!Walk(*device, folder, "", Filter, 0)) return false;
  // 4999 results are sorted, 5000 are left as the walk found them.
  if (fSorted && fObjects.size() < kMaxSortedResults) SortObjects();
  return true;
}

bool TVLPortableDevices::FindFilesOfType(const std::string& sDeviceID, const std::string& sFolderID,
                                         const std::string& sFileExtensions, int iMaxDepth) {
  // The filter holds only a pointer to this local list, which is enough because Search finishes
  // the whole walk before it returns. It is lower-cased once here, as the extension test lowers
  // only the file's side.
  const std::string list = VLLowerCase(sFileExtensions);
  WalkFilter f;
  f.Types = {vlwFile};
  f.Extensions = &list;
  f.MaxDepth = iMaxDepth;
  return Search(sDeviceID, sFolderID, f);
}

bool TVLPortableDevices::FindFilesOfType(const std::string& sFolderID, const std::string& sFileExtensions,
                                         int iMaxDepth) {
  return FindFilesOfType(fActiveDeviceID, sFolderID, sFileExtensions, iMaxDepth);
}

bool TVLPortableDevices::FindFilesByName(const std::string& sDeviceID, const std::string& sFolderID,
                                         const std::string& sSearchText, TVLWPDObjectTypes GetTypes, int iMaxDepth) {
  WalkFilter f;
  f.Types = GetTypes;
  f.Pattern = &sSearchText;
  f.MaxDepth = iMaxDepth;
  return Search(sDeviceID, sFolderID, f);
}

bool TVLPortableDevices::FindFilesByName(const std::string& sFolderID, const std::string& sSearchText,
                                         TVLWPDObjectTypes GetTypes, int iMaxDepth) {
  return FindFilesByName(fActiveDeviceID, sFolderID, sSearchText, GetTypes, iMaxDepth);
}

int TVLPortableDevices::ObjectCount() {
  // Both arguments are the members themselves. As the device is unchanged, SetActiveDeviceID
  // returns early and does not clear the folder while it is being passed by reference.
  if (!fObjectsInitialized) NavigateToFolderID(fActiveDeviceID, fActiveFolderID, false);
  return static_cast<int>(fObjects.size());
}

TVLWPDObject TVLPortableDevices::Objects(int Index) {
  ObjectCount();
  return VLItemOrEmpty(fObjects, Index);
}

int TVLPortableDevices::ObjectIDToIndex(const std::string& sObjectID) {
  ObjectCount();
  return VLIndexOf(fObjects, [&](const TVLWPDObject& o) { return o.ID == sObjectID; });
}

int TVLPortableDevices::FilenameToIndex(const std::string& Filename) {
  ObjectCount();
  // Gives the first match; a list that spans sub-folders can hold the same file name several
  // times.
  return VLIndexOf(fObjects, [&](const TVLWPDObject& o) { return EqualsNoCase(o.Filename, Filename); });
}

bool TVLPortableDevices::ObjectIsFolder(const std::string& sObjectID) { return ObjectIsFolder(ObjectIDToIndex(sObjectID)); }

// An unknown ID arrives here as index -1 and yields an empty record, which is no folder.
bool TVLPortableDevices::ObjectIsFolder(int Index) { return Objects(Index).ObjectType == vlwFolder && !Objects(Index).ID.empty(); }

// --- paths ------------------------------------------------------------------------

bool TVLPortableDevices::SplitDevicePath(const std::string& sPath, std::string& DeviceID, std::string& Rest) {
  const bool wpd = VLUpperCase(sPath.substr(0, 4)) == "WPD:";
  // The same prefix also opens long local paths such as "\\?\C:\Pictures"; a letter and a colon
  // behind it mark those, and they name no device.
  const bool unc = sPath.rfind("\\\\?\\", 0) == 0 &&
                   !(sPath.size() >= 6 && std::isalpha(static_cast<unsigned char>(sPath[4])) && sPath[5] == ':');
  if (!wpd && !unc) return false;
  // Starting at 5 steps over the backslashes of the "\\?\" prefix. "WPD:Cam\DCIM\100" has its
  // separator at 7, giving the device "Cam" and the rest "DCIM\100".
  const size_t sep = sPath.find('\\', 5);
  std::string device = sPath.substr(0, sep);
  Rest = sep == std::string::npos ? std::string() : sPath.substr(sep + 1);
  if (wpd) device = device.substr(4);
  // An ID in the current list is taken first; only otherwise is the text tried as a name, which
  // enumerates the devices again.
  DeviceID = DeviceIDToIndex(device) >= 0 ? device : LookupDeviceID(device);
  return !DeviceID.empty();
}

std::string TVLPortableDevices::PathToFolderID(const std::string& sDeviceID, const std::string& sPath) {
  fLastError.clear();
  std::string wanted = sPath;
  // The closing backslash makes whole names compare: for "Card\DCIM" the folder "Card" gives
  // "card\", which begins "card\dcim\", while a folder "Car" gives "car\" and is not entered.
  if (wanted.empty() || wanted.back() != '\\') wanted += '\\';
  const std::string lowerWanted = VLLowerCase(wanted);
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(sDeviceID);
  if (!device) return {};
  // Depth-first from the root, entering only folders whose path begins the wanted one.
  std::function<std::string(const std::string&, const std::string&, int)> find =
      [&](const std::string& parent, const std::string& parentPath, int depth) -> std::string {
    std::vector<std::string> ids;
    // A branch that is too deep or cannot be listed counts as not holding the path, and the search
    // goes on beside it.
    if (depth > kMaxWalkDepth || device->EnumObjects(parent, ids) != 0) return {};
    for (const std::string& id : ids) {
      TVLWPDObject o;
      if (!ReadObject(*device, id, o) || o.ObjectType != vlwFolder) continue;
      const std::string path = parentPath + o.FriendlyName + "\\";
      const std::string lowerPath = VLLowerCase(path);
      if (lowerPath == lowerWanted) return id;
      // An empty result does not end the loop, since a later folder of the same name may hold the
      // rest of the path.
      if (lowerWanted.rfind(lowerPath, 0) == 0)
        if (std::string found = find(id, path, depth + 1); !found.empty()) return found;
    }
    return {};
  };
  std::string id = find(RootID(*device), "", 0);
  if (id.empty()) fLastError = "Unable to locate path: " + sPath;
  return id;
}

std::string TVLPortableDevices::PathToFolderID(const std::string& sPath) {
  std::string device, rest;
  if (SplitDevicePath(sPath, device, rest)) return PathToFolderID(device, rest);
  return PathToFolderID(fActiveDeviceID, sPath);
}

// --- transfers --------------------------------------------------------------------

bool TVLPortableDevices::CopyStreamFromDevice(const std::string& sDeviceID, const std::string& sObjectID,
                                              TVLStream& DestStream, bool Thumbnail, uint64_t MaxBytes) {
  // Cleared at the start, so a text found here after the call belongs to this copy;
  // CopyFileToFolder depends on that.
  fLastError.clear();
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(sDeviceID);
  if (!device) return false;
  Log("Content: Valid");
  std::unique_ptr<TVLWpdStream> stream;
  int r = device->GetStream(sObjectID, Thumbnail ? wpdrThumbnail : wpdrDefault, stream);
  if (r != 0 && Thumbnail) r = device->GetStream(sObjectID, wpdrDefault, stream);
  if (r != 0) {
    fLastError = "Unable to read object (" + std::to_string(r) + ")";
    return false;
  }
  Log("Stream: Valid");
  std::vector<uint8_t> block(kCopyBlock);
  uint64_t total = 0;
  for (;;) {
    size_t got = 0;
    if (r = stream->Read(block.data(), block.size(), got); r != 0) {
      fLastError = "Unable to read object (" + std::to_string(r) + ")";
      return false;
    }
    // A successful read of no bytes marks the end of the data; a short block does not.
    if (got == 0) break;
    total += got;
    // Checked before the block is written, so the destination never receives more than MaxBytes.
    // Blocks that passed earlier stay in it: with a limit of 100000 and full blocks of 65536, the
    // first is written and the second refused.
    if (MaxBytes != 0 && total > MaxBytes) {
      fLastError = "Object is larger than " + std::to_string(MaxBytes) + " bytes";
      return false;
    }
    if (!DestStream.WriteBuffer(block.data(), got)) {
      fLastError = "Unable to write the object's data";
      return false;
    }
  }
  DestStream.SetPosition(0);
  return true;
}

bool TVLPortableDevices::CopyStreamFromDevice(int Index, TVLStream& DestStream, bool Thumbnail) {
  // The record is copied out first, which also loads the list if needed; an index out of range
  // shows as an empty ID.
  const TVLWPDObject o = Objects(Index);
  if (o.ID.empty()) return false;
  return CopyStreamFromDevice(fActiveDeviceID, o.ID, DestStream, Thumbnail);
}

bool TVLPortableDevices::CopyFileFromDevice(const std::string& sDeviceID, const std::string& sObjectID,
                                            const std::string& sDestFilename, bool Thumbnail, bool MoveFile) {
  std::unique_ptr<TVLFileStream> file = TVLFileStream::Open(sDestFilename, vlfmCreate);
  if (!file) {
    fLastError = "Unable to create: " + sDestFilename;
    return false;
  }
  if (!CopyStreamFromDevice(sDeviceID, sObjectID, *file, Thumbnail)) return false;
  if (MoveFile) DeleteFromDevice(sDeviceID, sObjectID, true);
  return true;
}

bool TVLPortableDevices::CopyFileFromDevice(int Index, const std::string& sDestFilename, bool Thumbnail, bool MoveFile) {
  const TVLWPDObject o = Objects(Index);
  if (o.ID.empty()) return false;
  return CopyFileFromDevice(fActiveDeviceID, o.ID, sDestFilename, Thumbnail, MoveFile);
}

bool TVLPortableDevices::CopyFileToFolder(const std::string& sDeviceID, const TVLWPDObject& Object,
                                          const std::string& sDestFolder, std::string& DestName, bool Thumbnail) {
  std::string folder = sDestFolder;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  const std::string name = VLSafeFileName(Object.Filename);
  // A name already taken in the folder gets a number: two cameras' IMG_0001.JPG
  // must not overwrite each other, least of all when the originals are deleted.
  // The file is created here and now, never reached through a link.
  int fd = -1;
  // Only a name already taken leads to the next number, up to 9999; any other error would repeat
  // for every name and ends the loop at once. DestName is left at the last name tried.
  for (int n = 1; n < 10000 && fd < 0; ++n) {
    DestName = folder + NumberedName(name, n);
    // Testing for the name and creating it are one step with O_EXCL, so two copies running at once
    // cannot end up in the same file.
    fd = ::open(DestName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    fLastError = "Unable to create: " + DestName;
    return false;
  }
  TFdWriteStream out(fd);
  const bool copied = CopyStreamFromDevice(sDeviceID, Object.ID, out, Thumbnail);
  // Finish() stands first so that the file is closed in either case before it is removed; a
  // partial file is not left behind.
  if (!out.Finish() || !copied) {
    ::unlink(DestName.c_str());
    // A failed copy has set its own reason, so the text is empty only when flushing or closing
    // failed.
    if (fLastError.empty()) fLastError = "Unable to write: " + DestName;
    return false;
  }
  return true;
}

int TVLPortableDevices::CopyFilesFromDevice(const std::vector<int>& Indexes, const std::string& sDestFolder,
                                            bool Thumbnail, bool MoveFile) {
  int copied = 0;
  for (int index : Indexes) {
    const TVLWPDObject o = Objects(index);
    std::string dest;
    // The first failure gives up the count as well; files copied before it stay in the folder, and
    // with MoveFile their originals are already gone.
    if (o.ID.empty() || !CopyFileToFolder(fActiveDeviceID, o, sDestFolder, dest, Thumbnail)) return -1;
    // Reached only after the copy was flushed and closed. Deleting does not touch the object list,
    // so the remaining indexes still mean the same objects, and a failed delete does not stop the
    // run.
    if (MoveFile) DeleteFromDevice(fActiveDeviceID, o.ID, true);
    ++copied;
  }
  return copied;
}

int TVLPortableDevices::DeleteFromDevice(const std::string& sDeviceID, const std::vector<std::string>& ObjectIDs,
                                         bool bDeleteSubObjects, std::string* sResultText) {
  std::unique_ptr<TVLWpdDevice> device = OpenDevice(sDeviceID);
  if (!device) return -1;
  Log("Deleting file: " + (ObjectIDs.size() == 1 ? ObjectIDs.front() : std::string()));
  std::vector<int> results;
  const int r = device->Delete(ObjectIDs, bDeleteSubObjects, results);
  // Only the first object's result is put into words; with several objects the text says nothing
  // of the others.
  if (!results.empty()) {
    const std::string text = ErrorText(results.front());
    if (sResultText) *sResultText = text;
    Log("Delete: " + text);
  }
  if (r != 0) {
    fLastError = "Unable to delete (" + std::to_string(r) + ")";
    return -1;
  }
  // Counts the results returned, whatever their codes, so it is not a count of successes.
  return static_cast<int>(results.size());
}

int TVLPortableDevices::DeleteFromDevice(const std::string& sDeviceID, const std::string& sObjectID,
                                         bool bDeleteSubObjects, std::string* sResultText) {
  return DeleteFromDevice(sDeviceID, std::vector<std::string>{sObjectID}, bDeleteSubObjects, sResultText);
}

int TVLPortableDevices::DeleteFromDevice(const std::vector<int>& Indexes, bool bDeleteSubObjects,
                                         std::string* sResultText) {
  // Indexes out of range are dropped without an error. The object list still shows the deleted
  // objects afterwards, until the caller navigates or searches again.
  std::vector<std::string> ids;
  for (int i : Indexes)
    if (const TVLWPDObject o = Objects(i); !o.ID.empty()) ids.push_back(o.ID);
  return DeleteFromDevice(fActiveDeviceID, ids, bDeleteSubObjects, sResultText);
}
