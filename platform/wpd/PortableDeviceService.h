// The portable device service of this system: a device manager and the
// devices it opens, over what a Linux desktop really has. A device is a
// folder tree the desktop already mounted:
//   - removable volumes (cards, sticks, card readers) under /media/USER and
//     /run/media/USER: one storage, the volume itself; generic type, so
//     callers treat them as drives;
//   - phones and cameras mounted by gvfs (MTP and PTP) under
//     /run/user/UID/gvfs: their top-level folders are their storages;
//   - folders named in the configuration: one storage (the folder) when it
//     holds a "DCIM" folder itself, else its top-level folders are storages.
//
// Every device shows one object tree: the device object "DEVICE" (the only
// child of the empty parent ID), its storages, then folders and files. Object
// IDs other than "DEVICE" are the object's path inside the mount, starting
// with "/" ("/" is the mount itself when it is the only storage). Symbolic
// links are never followed: they are not objects (a link may point anywhere
// outside the device, or loop), and EnumObjects reports them as skipped.
//
// Results are 0 for success, else a negative errno value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Kinds of device, equal to the portable device service's values 0 to 6.
enum TWPDDeviceTypes : int {
  WPD_DEVICE_TYPE_GENERIC = 0,
  WPD_DEVICE_TYPE_CAMERA,
  WPD_DEVICE_TYPE_MEDIA_PLAYER,
  WPD_DEVICE_TYPE_PHONE,
  WPD_DEVICE_TYPE_VIDEO,
  WPD_DEVICE_TYPE_PERSONAL_INFORMATION_MANAGER,
  WPD_DEVICE_TYPE_AUDIO_RECORDER,
};

// What an object is: storages are functional objects, folders hold objects,
// everything else is a file.
enum class TWPDContentType : uint8_t { wpdctFunctionalObject, wpdctFolder, wpdctFile };
using enum TWPDContentType;

// The data of an object that can be read: its bytes, or a small preview.
enum class TWPDResource : uint8_t { wpdrDefault, wpdrThumbnail };
using enum TWPDResource;

enum class TWPDAccess : uint8_t { wpdaReadWrite, wpdaRead };
using enum TWPDAccess;

inline constexpr const char* WPD_DEVICE_OBJECT_ID = "DEVICE";

using TVLWpdTime = std::chrono::system_clock::time_point;  // the epoch when unknown

struct TVLWpdDeviceProperties {
  std::string FriendlyName;
  std::string Model;
  std::string Manufacturer;
  TWPDDeviceTypes Type = WPD_DEVICE_TYPE_GENERIC;
};

struct TVLWpdObjectProperties {
  std::string ParentID;          // "" for the device object
  std::string Name;              // display name
  std::string OriginalFileName;  // name on the storage; empty for the device object
  TWPDContentType ContentType = wpdctFile;
  bool IsHidden = false;
  bool IsSystem = false;
  TVLWpdTime DateCreated{};
  TVLWpdTime DateModified{};
  uint64_t SizeBytes = 0;
};

// Where the manager looks for devices.
struct TVLWpdConfig {
  std::vector<std::string> VolumeFolders;  // each sub-folder is one removable volume
  std::vector<std::string> GvfsFolders;    // each "mtp:" or "gphoto2:" mount in them is one device
  std::vector<std::string> DeviceFolders;  // each folder is one device
};

// The system's places for the current user: /media/USER, /run/media/USER
// and /run/user/UID/gvfs; no device folders.
TVLWpdConfig VLWpdSystemConfig();

// An object's bytes, opened for reading.
class TVLWpdStream {
 public:
  explicit TVLWpdStream(int fd) : fFd(fd) {}
  ~TVLWpdStream();
  TVLWpdStream(const TVLWpdStream&) = delete;
  TVLWpdStream& operator=(const TVLWpdStream&) = delete;
  // Reads up to Count bytes into Buffer; Got is 0 at the end. Result as above.
  int Read(void* Buffer, size_t Count, size_t& Got);

 private:
  int fFd;
};

class TVLWpdDeviceManager;

// One opened device; closed when destroyed.
class TVLWpdDevice {
 public:
  ~TVLWpdDevice();
  TVLWpdDevice(const TVLWpdDevice&) = delete;
  TVLWpdDevice& operator=(const TVLWpdDevice&) = delete;

  const std::string& ID() const { return fID; }
  bool ReadOnly() const { return fReadOnly; }

  int GetDeviceProperties(TVLWpdDeviceProperties& Out) const;
  // The children of ParentID, one ID each; the empty parent gives the device
  // object. Names of entries that are no objects (links, sockets) go to
  // Skipped when it is given.
  int EnumObjects(const std::string& ParentID, std::vector<std::string>& IDs,
                  std::vector<std::string>* Skipped = nullptr) const;
  int GetObjectProperties(const std::string& ObjectID, TVLWpdObjectProperties& Out) const;
  // A file's resource for reading. No object here has a thumbnail.
  int GetStream(const std::string& ObjectID, TWPDResource Resource, std::unique_ptr<TVLWpdStream>& Stream) const;
  // Deletes each object (a folder with its contents only when Recursive);
  // Results gets one result per ID. The call's result is the first failure.
  int Delete(const std::vector<std::string>& ObjectIDs, bool Recursive, std::vector<int>& Results) const;

 private:
  friend class TVLWpdDeviceManager;
  enum class Layout : uint8_t { SingleStorage, StorageFolders };
  TVLWpdDevice(std::string id, int rootFd, std::string mountName, Layout layout, TVLWpdDeviceProperties props,
               bool readOnly, bool fatAttributes)
      : fID(std::move(id)), fRootFd(rootFd), fMountName(std::move(mountName)), fLayout(layout),
        fProps(std::move(props)), fReadOnly(readOnly), fFatAttributes(fatAttributes) {}

  // The object's parent folder, opened, and its last name; for a path ID.
  int OpenParent(const std::string& ObjectID, int& ParentFd, std::string& Name) const;
  int OpenFolder(const std::string& ObjectID, int& Fd) const;
  bool IsStorage(const std::string& ObjectID) const;

  std::string fID;
  int fRootFd;
  std::string fMountName;
  Layout fLayout;
  TVLWpdDeviceProperties fProps;
  bool fReadOnly;
  bool fFatAttributes;  // the volume keeps FAT hidden and system attributes
};

class TVLWpdDeviceManager {
 public:
  explicit TVLWpdDeviceManager(TVLWpdConfig Config) : fConfig(std::move(Config)) {}

  // Looks at the configured places again.
  int RefreshDeviceList();
  // The device IDs of the last refresh (made on first use).
  const std::vector<std::string>& GetDevices();
  // Opens a device of the list. Read-write access is refused (-EACCES) on a
  // device that cannot be written.
  int Open(const std::string& DeviceID, TWPDAccess Access, std::unique_ptr<TVLWpdDevice>& Device);

 private:
  enum class Kind : uint8_t { Volume, Gvfs, Folder };
  struct Found {
    std::string ID;
    std::string Path;
    Kind kind;
  };
  void Add(const std::string& path, Kind kind);

  TVLWpdConfig fConfig;
  std::vector<Found> fFound;
  std::vector<std::string> fIDs;
  bool fListed = false;
};
