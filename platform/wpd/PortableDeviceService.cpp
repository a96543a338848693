/*
 * Presents mounted folders as portable devices whose storages, folders and files are named by
 * slash-separated path IDs. The manager scans the configured places into a device list; opening an
 * entry probes its root folder and passes the device an open root descriptor together with the
 * layout and flags found there. The device splits an object ID into names and walks them one by
 * one from that descriptor, refusing symbolic links, so its methods share the same idea of what an
 * object is. Errors travel as negative errno values with 0 for success, and descriptors change
 * hands explicitly between the helpers, the device and its streams.
 */
#include "platform/wpd/PortableDeviceService.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A match with f_type in Open is what gives a device its FAT flag.
constexpr long kMsdosSuperMagic = 0x4d44;

// A descriptor closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fFd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fFd(std::exchange(o.fFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // The source is emptied before the old descriptor is closed, so exactly one holder is left to
    // close the moved one.
    if (this != &o) Reset(std::exchange(o.fFd, -1));
    return *this;
  }
  int Get() const { return fFd; }
  // Gives up ownership: the caller must close the result.
  int Release() { return std::exchange(fFd, -1); }
  // Takes ownership of fd and closes the one held before. Passing the descriptor already held
  // would close it and keep a dead number.
  void Reset(int fd = -1) {
    if (fFd >= 0) ::close(fFd);
    fFd = fd;
  }

 private:
  int fFd = -1;
};

// Turns the last failure into a negative code. The -EIO fallback keeps a failed call from reading
// as 0, which means success. Call it before anything else can change errno; in a return statement
// it is evaluated before local UniqueFd holders close.
int Errno() { return errno != 0 ? -errno : -EIO; }

// "/media/u/STICK/" gives "STICK"; "/" alone gives an empty name.
std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes must match first, because std::equal reads as many characters from b as a has. The
  // casts are needed since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entries of an opened folder, sorted by name; "." and ".." left out.
std::vector<std::string> ListFolder(int fd) {
  std::vector<std::string> names;
  // fdopendir takes over its descriptor and closedir closes it, so a duplicate is used to leave
  // the caller's one open. A failure here gives an empty list; only errno tells it from an empty
  // folder.
  const int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return names;
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    ::close(dupFd);
    return names;
  }
  ::rewinddir(d);  // the duplicate shares the offset an earlier listing left at the end
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// False for a link to a folder, and also when the entry can't be examined, for instance because it
// has just vanished.
bool IsRealFolder(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Path IDs: "/" and then names, none empty, "." or "..".
bool SplitPathID(const std::string& id, std::vector<std::string>& parts) {
  parts.clear();
  // A NUL inside the ID would cut the name short at c_str(), so a different entry than the one
  // named would be opened.
  if (id.empty() || id[0] != '/' || id.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start < id.size()) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    std::string part = id.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.push_back(std::move(part));
    start = end + 1;
  }
  // The loop doesn't notice one trailing slash: "/a/" yields "a" and then ends, so it is refused
  // here. "/" alone is valid and leaves parts empty. After a false result parts may still hold the
  // leading names.
  return id.size() == 1 || id.back() != '/';
}

TVLWpdTime FromTimespec(int64_t sec, uint32_t nsec) {
  return TVLWpdTime(std::chrono::duration_cast<TVLWpdTime::duration>(std::chrono::seconds(sec) +
                                                                     std::chrono::nanoseconds(nsec)));
}

// Fills dates and size from the entry Name in DirFd (or the folder itself for an empty name).
int StatObject(int dirFd, const std::string& name, TVLWpdObjectProperties& out, mode_t& mode) {
  struct statx sx {};
  // With AT_EMPTY_PATH and an empty name, statx describes dirFd itself.
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dirFd, name.c_str(), flags, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME, &sx) != 0)
    return Errno();
  mode = sx.stx_mode;
  out.DateModified = FromTimespec(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // Not every file system records a creation time; the mask tells whether one was filled in, and
  // otherwise the modification time stands in for it.
  out.DateCreated = (sx.stx_mask & STATX_BTIME) ? FromTimespec(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                : out.DateModified;
  out.SizeBytes = S_ISREG(mode) ? sx.stx_size : 0;
  return 0;
}

// gvfs names a mount "mtp:host=Maker_Model_Serial" with %-escapes.
std::string GvfsDisplayName(const std::string& mount) {
  // "mtp:host=Maker_Phone%20X_12" becomes "Maker Phone X 12". Without "host=" the whole mount name
  // is converted.
  std::string host = mount;
  if (const size_t eq = mount.find("host="); eq != std::string::npos) host = mount.substr(eq + 5);
  std::string out;
  for (size_t i = 0; i < host.size(); ++i) {
    // Both hex digits must exist, so an unfinished escape such as "%4" at the end is copied as it
    // stands.
    if (host[i] == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      out += static_cast<char>(std::strtol(host.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      // Only literal underscores become spaces; one written as %5F is decoded above and stays an
      // underscore.
      out += host[i] == '_' ? ' ' : host[i];
    }
  }
  return out;
}

// Deletes depth first, since a folder must be empty before it can go. It stops at the first
// failure, and whatever was removed by then stays removed. Each level keeps a descriptor open
// during the recursion.
int RemoveTree(int dirFd, const std::string& name) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return Errno();
  for (const std::string& child : ListFolder(fd.Get())) {
    // A link isn't a real folder, so the link itself is unlinked and its target is left alone.
    const int r = IsRealFolder(fd.Get(), child) ? RemoveTree(fd.Get(), child)
                                                : (::unlinkat(fd.Get(), child.c_str(), 0) == 0 ? 0 : Errno());
    if (r != 0) return r;
  }
  // If the listing failed and came back empty, this call fails on the folder that still has
  // entries, so the error isn't lost.
  return ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : Errno();
}

}  // namespace

TVLWpdConfig VLWpdSystemConfig() {
  TVLWpdConfig c;
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) user = pw->pw_name;
  else if (const char* u = std::getenv("USER")) user = u;
  // The name becomes one path component, so a slash in it would point to another folder. Without a
  // usable name only the gvfs folder is configured.
  if (!user.empty() && user.find('/') == std::string::npos) {
    c.VolumeFolders.push_back("/media/" + user);
    c.VolumeFolders.push_back("/run/media/" + user);
  }
  c.GvfsFolders.push_back("/run/user/" + std::to_string(::geteuid()) + "/gvfs");
  return c;
}

// --- stream ----------------------------------------------------------------------

TVLWpdStream::~TVLWpdStream() {
  if (fFd >= 0) ::close(fFd);
}

// May deliver fewer bytes than asked for. For a non-zero Count, a result of 0 with Got at 0 means
// the end of the file.
int TVLWpdStream::Read(void* Buffer, size_t Count, size_t& Got) {
  Got = 0;
  for (;;) {
    const ssize_t n = ::read(fFd, Buffer, Count);
    if (n >= 0) {
      Got = static_cast<size_t>(n);
      return 0;
    }
    // A signal arriving before any data was read is no error; the read is simply repeated.
    if (errno != EINTR) return Errno();
  }
}

// --- device ----------------------------------------------------------------------

TVLWpdDevice::~TVLWpdDevice() {
  if (fRootFd >= 0) ::close(fRootFd);
}

int TVLWpdDevice::GetDeviceProperties(TVLWpdDeviceProperties& Out) const {
  // A device whose mount went away has nothing left to describe.
  struct stat st {};
  if (::fstat(fRootFd, &st) != 0) return Errno();
  Out = fProps;
  return 0;
}

// Judges only the form of the ID, not whether the object exists. With storage folders, "/Internal"
// is a storage while "/Internal/DCIM" and "/" are not; with a single storage only "/" is.
bool TVLWpdDevice::IsStorage(const std::string& ObjectID) const {
  if (fLayout == Layout::SingleStorage) return ObjectID == "/";
  std::vector<std::string> parts;
  return SplitPathID(ObjectID, parts) && parts.size() == 1;
}

// For "/A/B/c.jpg" this opens A, then B, and returns B's descriptor with Name "c.jpg". The last
// name is not checked for existence. On success the caller owns ParentFd; "/" has no parent here
// and gives -ENOENT.
int TVLWpdDevice::OpenParent(const std::string& ObjectID, int& ParentFd, std::string& Name) const {
  ParentFd = -1;
  std::vector<std::string> parts;
  if (!SplitPathID(ObjectID, parts) || parts.empty()) return -ENOENT;
  // The walk closes each folder as it leaves it, so it starts from a duplicate to keep fRootFd
  // open.
  UniqueFd fd(::fcntl(fRootFd, F_DUPFD_CLOEXEC, 0));
  if (fd.Get() < 0) return Errno();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(fd.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) return Errno();
    fd = std::move(next);
  }
  Name = parts.back();
  ParentFd = fd.Release();
  return 0;
}

// On success the caller owns Fd. "/" is a folder only in the single storage layout; otherwise the
// storages hang directly below the device object.
int TVLWpdDevice::OpenFolder(const std::string& ObjectID, int& Fd) const {
  Fd = -1;
  if (ObjectID == "/") {
    if (fLayout != Layout::SingleStorage) return -ENOENT;
    Fd = ::fcntl(fRootFd, F_DUPFD_CLOEXEC, 0);
    return Fd >= 0 ? 0 : Errno();
  }
  int parent = -1;
  std::string name;
  if (const int r = OpenParent(ObjectID, parent, name); r != 0) return r;
  UniqueFd p(parent);
  Fd = ::openat(p.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return Fd >= 0 ? 0 : Errno();
}

// Walks the hierarchy one level at a time: an empty parent gives the device object, the device
// object gives its storages, and any other ID gives the entries of that folder.
int TVLWpdDevice::EnumObjects(const std::string& ParentID, std::vector<std::string>& IDs,
                              std::vector<std::string>* Skipped) const {
  IDs.clear();
  if (ParentID.empty()) {
    IDs.emplace_back(WPD_DEVICE_OBJECT_ID);
    return 0;
  }
  if (ParentID == WPD_DEVICE_OBJECT_ID) {
    if (fLayout == Layout::SingleStorage) {
      IDs.emplace_back("/");
      return 0;
    }
    const std::vector<std::string> names = ListFolder(fRootFd);
    for (const std::string& n : names) {
      if (IsRealFolder(fRootFd, n)) IDs.push_back("/" + n);
      else if (Skipped) Skipped->push_back(n);
    }
    // ListFolder returns an empty list on failure too, so the root is checked afterwards to tell a
    // vanished mount from a device without storages.
    struct stat st {};
    return ::fstat(fRootFd, &st) == 0 ? 0 : Errno();
  }
  int folder = -1;
  if (const int r = OpenFolder(ParentID, folder); r != 0) return r;
  UniqueFd fd(folder);
  const std::string prefix = ParentID == "/" ? "/" : ParentID + "/";
  // ListFolder reports no errors, so errno is cleared first and looked at only when the list is
  // empty. ENOENT passes as an empty folder.
  errno = 0;
  const std::vector<std::string> names = ListFolder(fd.Get());
  if (names.empty() && errno != 0 && errno != ENOENT) return Errno();
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(fd.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
      IDs.push_back(prefix + n);
    else if (Skipped)
      Skipped->push_back(n);
  }
  return 0;
}

int TVLWpdDevice::GetObjectProperties(const std::string& ObjectID, TVLWpdObjectProperties& Out) const {
  Out = TVLWpdObjectProperties{};
  mode_t mode = 0;
  if (ObjectID == WPD_DEVICE_OBJECT_ID) {
    Out.Name = fProps.FriendlyName;
    Out.ParentID = "";
    Out.ContentType = wpdctFunctionalObject;
    return StatObject(fRootFd, "", Out, mode);
  }
  if (ObjectID == "/") {
    if (fLayout != Layout::SingleStorage) return -ENOENT;
    Out.Name = Out.OriginalFileName = fMountName;
    Out.ParentID = WPD_DEVICE_OBJECT_ID;
    Out.ContentType = wpdctFunctionalObject;
    return StatObject(fRootFd, "", Out, mode);
  }
  int parent = -1;
  std::string name;
  if (const int r = OpenParent(ObjectID, parent, name); r != 0) return r;
  UniqueFd p(parent);
  if (const int r = StatObject(p.Get(), name, Out, mode); r != 0) return r;
  if (!S_ISDIR(mode) && !S_ISREG(mode)) return -ENOENT;  // links and the like are no objects
  Out.Name = Out.OriginalFileName = name;
  const size_t slash = ObjectID.find_last_of('/');
  // A storage's parent is the device object. In the single storage layout "/DCIM" has its slash at
  // 0 and gives "/", while "/DCIM/a.jpg" gives "/DCIM".
  Out.ParentID = IsStorage(ObjectID) ? std::string(WPD_DEVICE_OBJECT_ID) : slash == 0 ? "/" : ObjectID.substr(0, slash);
  Out.ContentType = IsStorage(ObjectID) ? wpdctFunctionalObject : S_ISDIR(mode) ? wpdctFolder : wpdctFile;
  // SplitPathID refuses empty names, so there is a first character.
  Out.IsHidden = name[0] == '.';
  if (fFatAttributes) {
    // The attributes are an extra: if the open or the ioctl fails, the object is still described,
    // with the dot rule alone deciding IsHidden. O_NONBLOCK keeps the open from waiting.
    UniqueFd fd(::openat(p.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    uint32_t attr = 0;
    if (fd.Get() >= 0 && ::ioctl(fd.Get(), FAT_IOCTL_GET_ATTRIBUTES, &attr) == 0) {
      Out.IsHidden = Out.IsHidden || (attr & ATTR_HIDDEN) != 0;
      Out.IsSystem = (attr & ATTR_SYS) != 0;
    }
  }
  return 0;
}

int TVLWpdDevice::GetStream(const std::string& ObjectID, TWPDResource Resource,
                            std::unique_ptr<TVLWpdStream>& Stream) const {
  Stream.reset();
  if (Resource == wpdrThumbnail) return -EOPNOTSUPP;
  int parent = -1;
  std::string name;
  if (const int r = OpenParent(ObjectID, parent, name); r != 0) return r;
  UniqueFd p(parent);
  UniqueFd fd(::openat(p.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Errno();
  struct stat st {};
  // The type is checked on the opened descriptor rather than by name, so it belongs to the very
  // file that will be read.
  if (::fstat(fd.Get(), &st) != 0) return Errno();
  if (!S_ISREG(st.st_mode)) return -EISDIR;
  // Non-blocking was only for the open (a FIFO must not hang it); reads block.
  ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
  Stream = std::make_unique<TVLWpdStream>(fd.Release());
  return 0;
}

// Each ID gets one entry in Results, in the same order, and a failure doesn't stop the rest. With
// a single writable storage, "/a", "/" and "/b" can give 0, -EPERM, 0, and the return value is
// then -EPERM, the first failure. An ID listed twice fails the second time with -ENOENT.
int TVLWpdDevice::Delete(const std::vector<std::string>& ObjectIDs, bool Recursive, std::vector<int>& Results) const {
  Results.clear();
  int first = 0;
  for (const std::string& id : ObjectIDs) {
    int r = 0;
    if (fReadOnly) {
      r = -EACCES;
    } else if (id.empty() || id == WPD_DEVICE_OBJECT_ID || IsStorage(id)) {
      r = -EPERM;
    } else {
      int parent = -1;
      std::string name;
      r = OpenParent(id, parent, name);
      if (r == 0) {
        UniqueFd p(parent);
        struct stat st {};
        if (::fstatat(p.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) r = Errno();
        else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) r = -ENOENT;  // links are no objects
        else if (S_ISREG(st.st_mode)) r = ::unlinkat(p.Get(), name.c_str(), 0) == 0 ? 0 : Errno();
        else if (Recursive) r = RemoveTree(p.Get(), name);
        else r = ::unlinkat(p.Get(), name.c_str(), AT_REMOVEDIR) == 0 ? 0 : Errno();
      }
    }
    Results.push_back(r);
    if (first == 0) first = r;
  }
  return first;
}

// --- manager ---------------------------------------------------------------------

void TVLWpdDeviceManager::Add(const std::string& path, Kind kind) {
  // Indexed by the value of kind, so the order must follow the enumerators. The prefix also keeps
  // the same path found as two kinds apart as two devices.
  static const char* const prefix[] = {"volume:", "gvfs:", "folder:"};
  std::string id = prefix[static_cast<int>(kind)] + path;
  for (const Found& f : fFound)
    if (f.ID == id) return;
  // fFound and fIDs are filled together and stay parallel; id is moved only once its copy is
  // stored.
  fFound.push_back({id, path, kind});
  fIDs.push_back(std::move(id));
}

int TVLWpdDeviceManager::RefreshDeviceList() {
  fFound.clear();
  fIDs.clear();
  fListed = true;
  auto eachFolder = [](const std::string& dir, auto&& f) {
    // A configured folder that doesn't exist or can't be opened contributes no devices and is no
    // error.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0) return;
    for (const std::string& n : ListFolder(fd.Get()))
      if (n[0] != '.' && IsRealFolder(fd.Get(), n)) f(dir + "/" + n, n);
  };
  for (const std::string& dir : fConfig.VolumeFolders)
    eachFolder(dir, [&](const std::string& path, const std::string&) { Add(path, Kind::Volume); });
  for (const std::string& dir : fConfig.GvfsFolders)
    eachFolder(dir, [&](const std::string& path, const std::string& n) {
      if (n.rfind("mtp:", 0) == 0 || n.rfind("gphoto2:", 0) == 0) Add(path, Kind::Gvfs);
    });
  // Here the configured folder is itself the device, whereas above its subfolders are. stat
  // follows links, so a link to a folder is accepted.
  for (const std::string& dir : fConfig.DeviceFolders) {
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Add(dir, Kind::Folder);
  }
  return 0;
}

// Scans on first use only. The reference is to the live list, which a later refresh changes,
// including one made by Open.
const std::vector<std::string>& TVLWpdDeviceManager::GetDevices() {
  if (!fListed) RefreshDeviceList();
  return fIDs;
}

int TVLWpdDeviceManager::Open(const std::string& DeviceID, TWPDAccess Access, std::unique_ptr<TVLWpdDevice>& Device) {
  Device.reset();
  auto find = [&]() -> const Found* {
    for (const Found& f : fFound)
      if (f.ID == DeviceID) return &f;
    return nullptr;
  };
  const Found* f = fListed ? find() : nullptr;
  if (f == nullptr) {
    // An unknown ID triggers a fresh scan, so a device attached since the last one can be opened.
    // The scan rebuilds fFound, hence the second search.
    RefreshDeviceList();
    f = find();
  }
  if (f == nullptr) return -ENODEV;
  const Found found = *f;
  UniqueFd root(::open(found.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.Get() < 0) return Errno();

  struct statvfs vfs {};
  // Read-only means either a read-only mount or a root folder this user may not write to.
  const bool readOnly = (::fstatvfs(root.Get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) ||
                        ::faccessat(root.Get(), ".", W_OK, 0) != 0;
  if (readOnly && Access == wpdaReadWrite) return -EACCES;
  struct statfs fs {};
  const bool fat = ::fstatfs(root.Get(), &fs) == 0 && fs.f_type == kMsdosSuperMagic;

  const std::string mountName = BaseName(found.Path);
  bool hasDcim = false;
  for (const std::string& n : ListFolder(root.Get()))
    if (EqualsNoCase(n, "DCIM") && IsRealFolder(root.Get(), n)) hasDcim = true;

  TVLWpdDeviceProperties props;
  TVLWpdDevice::Layout layout = TVLWpdDevice::Layout::SingleStorage;
  switch (found.kind) {
    case Kind::Volume:
      props = {mountName, "Removable volume", "", WPD_DEVICE_TYPE_GENERIC};
      break;
    case Kind::Gvfs: {
      const bool mtp = mountName.rfind("mtp:", 0) == 0;
      props = {GvfsDisplayName(mountName), GvfsDisplayName(mountName), "",
               mtp ? WPD_DEVICE_TYPE_PHONE : WPD_DEVICE_TYPE_CAMERA};
      // Phones list their storages at the top; some cameras show DCIM there.
      if (mtp || !hasDcim) layout = TVLWpdDevice::Layout::StorageFolders;
      break;
    }
    case Kind::Folder:
      // A DCIM folder at the top, in any letter case, marks the folder as one storage. Otherwise
      // its subfolders are taken as the storages: "Internal" and "Card" become "/Internal" and
      // "/Card".
      if (hasDcim) {
        props = {mountName, "Folder", "", WPD_DEVICE_TYPE_GENERIC};
      } else {
        props = {mountName, "Folder", "", WPD_DEVICE_TYPE_PHONE};
        layout = TVLWpdDevice::Layout::StorageFolders;
      }
      break;
  }
  // The root descriptor passes to the device, whose destructor closes it; the early returns above
  // leave that to UniqueFd.
  Device.reset(new TVLWpdDevice(found.ID, root.Release(), mountName, layout, std::move(props), readOnly, fat));
  return 0;
}
