// TVLPortableDevices: access to portable devices (cameras, phones, cards and
// drives) through the portable device service (platform/wpd). It lists the
// devices, walks the object tree of one device (storages, folders, files),
// finds files by extension or name, copies an object's data into a stream or
// a file and deletes objects. Every operation opens the device, works and
// closes it again; nothing stays open between calls.
//
// No operation lets an error escape: each returns false (or -1, or an empty
// string) and leaves the reason in LastError(). Progress and diagnostics go
// as text lines to OnLog when it is set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Stream.h"
#include "platform/wpd/PortableDeviceService.h"

// The element at Index of a list property; an empty record out of range.
template <class T>
T VLItemOrEmpty(const std::vector<T>& List, int Index) {
  return Index >= 0 && static_cast<size_t>(Index) < List.size() ? List[static_cast<size_t>(Index)] : T{};
}

// The index of the first element Match accepts, or -1.
template <class T, class F>
int VLIndexOf(const std::vector<T>& List, F&& Match) {
  for (size_t i = 0; i < List.size(); ++i)
    if (Match(List[i])) return static_cast<int>(i);
  return -1;
}

using TVLPortableDeviceLogEvent = std::function<void(void* Sender, const std::string& sMsg)>;

enum TVLWPDObjectType : uint8_t { vlwFile, vlwFolder };

// A set of TVLWPDObjectType.
class TVLWPDObjectTypes {
 public:
  constexpr TVLWPDObjectTypes() = default;
  constexpr TVLWPDObjectTypes(std::initializer_list<TVLWPDObjectType> l) {
    for (auto t : l) fBits |= static_cast<uint8_t>(1u << t);
  }
  constexpr bool Contains(TVLWPDObjectType t) const { return (fBits & (1u << t)) != 0; }

 private:
  uint8_t fBits = 0;
};
inline constexpr TVLWPDObjectTypes kVLWPDFilesAndFolders{vlwFile, vlwFolder};

struct TVLPortableDevice {
  std::string ID;
  std::string FriendlyName;
  std::string Description;
  std::string Manufacturer;
  TWPDDeviceTypes DeviceType = WPD_DEVICE_TYPE_GENERIC;
  bool IsDrive = false;  // generic type: how the service presents mass-storage drives
};

struct TVLWPDObject {
  std::string ID;
  std::string FriendlyName;
  std::string Filename;
  std::string Path;  // the names from the walk's start, joined by backslashes
  TVLWPDObjectType ObjectType = vlwFile;
  bool IsHidden = false;
  bool IsSystem = false;
  TVLWpdTime DateCreated{};
  TVLWpdTime DateModified{};
  uint64_t SizeBytes = 0;
};

class TVLPortableDevices {
 public:
  // Devices from VLGlobalSettings(): its PortableDeviceFolders, and the
  // system's places when PortableDeviceSystemPlaces is set; read again at
  // every RefreshDevices.
  TVLPortableDevices();
  // Devices from the places given.
  explicit TVLPortableDevices(TVLWpdConfig Config);
  ~TVLPortableDevices();
  TVLPortableDevices(const TVLPortableDevices&) = delete;
  TVLPortableDevices& operator=(const TVLPortableDevices&) = delete;

  // --- devices ---------------------------------------------------------------------
  bool RefreshDevices();
  // Both enumerate on first use and whenever the list is empty.
  int DeviceCount();
  TVLPortableDevice Devices(int Index);  // an empty record out of range
  int DeviceIDToIndex(const std::string& sDeviceID);
  std::string LookupDeviceFriendlyName(const std::string& sDeviceID);
  // The first device whose FriendlyName, or else Description, equals the text
  // ignoring case (re-enumerating first); empty when none does.
  std::string LookupDeviceID(const std::string& FriendlyName);

  // --- navigation and search ----------------------------------------------------------
  // Objects := the children of a folder (empty sFolderID: the device's root).
  bool NavigateToFolderID(const std::string& sDeviceID, const std::string& sFolderID, bool bIncludeSubFolders,
                          TVLWPDObjectTypes GetTypes = kVLWPDFilesAndFolders);
  // On the active device, or, with no active folder yet, on the first device where it works.
  bool NavigateToFolderID(const std::string& sFolderID, bool bIncludeSubFolders,
                          TVLWPDObjectTypes GetTypes = kVLWPDFilesAndFolders);
  bool NavigateToFolderPath(const std::string& sDeviceID, const std::string& sPath, bool bIncludeSubFolders,
                            TVLWPDObjectTypes GetTypes = kVLWPDFilesAndFolders);
  // The path may name its device: "WPD:Name\folder\..." (by name or ID).
  bool NavigateToFolderPath(const std::string& sPath, bool bIncludeSubFolders,
                            TVLWPDObjectTypes GetTypes = kVLWPDFilesAndFolders);
  bool NavigateToParent();
  bool CanNavigateToParent() const;

  // Objects := the files below a folder whose extension is in the list
  // ("*.jpg;*.tif", "*.*" for all), iMaxDepth levels of sub-folders (-1: all).
  bool FindFilesOfType(const std::string& sDeviceID, const std::string& sFolderID, const std::string& sFileExtensions,
                       int iMaxDepth = -1);
  bool FindFilesOfType(const std::string& sFolderID, const std::string& sFileExtensions, int iMaxDepth = -1);
  // Objects := the objects below a folder whose name matches: "*text" anywhere,
  // "text*" at the start, else the whole name, ignoring case.
  bool FindFilesByName(const std::string& sDeviceID, const std::string& sFolderID, const std::string& sSearchText,
                       TVLWPDObjectTypes GetTypes = {vlwFile}, int iMaxDepth = -1);
  bool FindFilesByName(const std::string& sFolderID, const std::string& sSearchText,
                       TVLWPDObjectTypes GetTypes = {vlwFile}, int iMaxDepth = -1);

  // Both navigate to the active folder first when nothing was navigated yet.
  int ObjectCount();
  TVLWPDObject Objects(int Index);  // an empty record out of range
  int ObjectIDToIndex(const std::string& sObjectID);
  int FilenameToIndex(const std::string& Filename);  // ignoring case
  bool ObjectIsFolder(const std::string& sObjectID);
  bool ObjectIsFolder(int Index);

  // The ID of the folder at a backslash path from the device's root
  // ("Card\DCIM"); empty, with LastError, when there is none.
  std::string PathToFolderID(const std::string& sDeviceID, const std::string& sPath);
  std::string PathToFolderID(const std::string& sPath);

  // --- transfers ---------------------------------------------------------------------
  // Appends the object's data to DestStream and moves its position back to 0.
  // A thumbnail that cannot be had falls back to the data. MaxBytes (0: no
  // limit) refuses objects that turn out larger.
  bool CopyStreamFromDevice(const std::string& sDeviceID, const std::string& sObjectID, TVLStream& DestStream,
                            bool Thumbnail = false, uint64_t MaxBytes = 0);
  bool CopyStreamFromDevice(int Index, TVLStream& DestStream, bool Thumbnail = false);
  // Creates (or overwrites) the file; with MoveFile the object is deleted after a whole copy.
  bool CopyFileFromDevice(const std::string& sDeviceID, const std::string& sObjectID, const std::string& sDestFilename,
                          bool Thumbnail = false, bool MoveFile = false);
  bool CopyFileFromDevice(int Index, const std::string& sDestFilename, bool Thumbnail = false, bool MoveFile = false);
  // Copies the object into the folder under its file name made safe
  // (VLSafeFileName), numbered "name (2).ext" and so on when the name is
  // taken; the file is created anew, never written through a link, and
  // flushed to the disk. DestName: the file written, or the one that failed.
  bool CopyFileToFolder(const std::string& sDeviceID, const TVLWPDObject& Object, const std::string& sDestFolder,
                        std::string& DestName, bool Thumbnail = false);
  // The listed objects into a folder as above (MoveFile: each deleted from the
  // device after its copy); the number copied, or -1 at the first failure.
  int CopyFilesFromDevice(const std::vector<int>& Indexes, const std::string& sDestFolder, bool Thumbnail = false,
                          bool MoveFile = false);

  // The number of results the device returned, -1 on failure; ResultText gets
  // the text of the first result.
  int DeleteFromDevice(const std::string& sDeviceID, const std::string& sObjectID, bool bDeleteSubObjects,
                       std::string* sResultText = nullptr);
  int DeleteFromDevice(const std::string& sDeviceID, const std::vector<std::string>& ObjectIDs, bool bDeleteSubObjects,
                       std::string* sResultText = nullptr);
  int DeleteFromDevice(const std::vector<int>& Indexes, bool bDeleteSubObjects, std::string* sResultText = nullptr);

  // Whether the device is still attached (its mount is still there).
  bool DeviceIsPresent(const std::string& sDeviceID);

  // --- properties ----------------------------------------------------------------------
  const std::string& LastError() const { return fLastError; }
  void SetOnLog(TVLPortableDeviceLogEvent v) { fOnLog = std::move(v); }
  const TVLPortableDeviceLogEvent& OnLog() const { return fOnLog; }
  bool Sorted() const { return fSorted; }
  void SetSorted(bool v) { fSorted = v; }
  bool HideEmptyDevices() const { return fHideEmptyDevices; }
  void SetHideEmptyDevices(bool v) { fHideEmptyDevices = v; }
  // When false, hidden objects (and what lies below hidden folders) are left
  // out of navigation and searches, with a log line each. Default true.
  bool IncludeHidden() const { return fIncludeHidden; }
  void SetIncludeHidden(bool v) { fIncludeHidden = v; }
  const std::string& ActiveDeviceID() const { return fActiveDeviceID; }
  void SetActiveDeviceID(const std::string& v);
  const std::string& ActiveFolderID() const { return fActiveFolderID; }
  void SetActiveFolderID(const std::string& v);

 private:
  struct WalkFilter;
  TVLWpdDeviceManager& Manager();
  std::unique_ptr<TVLWpdDevice> OpenDevice(const std::string& sDeviceID);
  bool ReadObject(TVLWpdDevice& Device, const std::string& ObjectID, TVLWPDObject& Out);
  std::string RootID(TVLWpdDevice& Device);
  bool Walk(TVLWpdDevice& Device, const std::string& ParentID, const std::string& ParentPath,
            const WalkFilter& Filter, int Depth);
  bool Search(const std::string& sDeviceID, const std::string& sFolderID, const WalkFilter& Filter);
  void SortObjects();
  // Splits "WPD:Device\rest" into the device's ID and the rest; false when the path names no device.
  bool SplitDevicePath(const std::string& sPath, std::string& DeviceID, std::string& Rest);
  void Log(const std::string& sMsg);

  std::vector<TVLPortableDevice> fDevices;
  std::vector<TVLWPDObject> fObjects;
  bool fDevicesInitialized = false;
  bool fObjectsInitialized = false;
  bool fSorted = true;
  TVLPortableDeviceLogEvent fOnLog;
  std::string fLastError;
  std::string fActiveDeviceID;
  std::string fActiveFolderID;
  bool fHideEmptyDevices = false;
  bool fIncludeHidden = true;
  TVLWpdConfig fConfig;
  bool fConfigFromSettings = false;
  std::unique_ptr<TVLWpdDeviceManager> fManager;
};

// A name from a device made safe to use as one file name in a folder on
// disk: its last component after any "/" or "\", without control
// characters; names that would still mean something else ("", ".", "..")
// become Fallback.
std::string VLSafeFileName(const std::string& DeviceName, const std::string& Fallback = "picture");
