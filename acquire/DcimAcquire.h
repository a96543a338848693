// TVLDcimAcquire: imports the pictures cameras, phones and memory cards keep
// in their camera folder, the folder "DCIM" at the top of a storage. Every
// such folder on any portable device is one acquisition source; acquiring
// from it reads every picture below the folder from the device, decodes it
// (JPEG and TIFF) and hands it to the page handler as a scanner hands over
// pages. It can also copy the files to a folder on disk and delete them from
// the device.
//
// Hidden files and folders (Android's ".thumbnails", macOS's "._" twins) are
// left out. A file that cannot be read or decoded is skipped with a log
// line and does not count; a device that goes away ends the run with a log
// line, and what was brought in before stays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "acquire/PortableDevices.h"
#include "acquire/TwainTypes.h"
#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/IOParams.h"

struct TVLPortableDevicesSource {
  std::string Name;        // display name
  std::string Path;        // storage name, "\DCIM\"
  std::string DeviceID;
  std::string DeviceName;  // the device's friendly name
  std::string FolderID;    // object ID of the DCIM folder
  bool IsDrive = false;
};

// The default list of extensions to acquire: every image format the library
// knows, then the video formats.
const std::string& VLDcimDefaultFormats();

class TVLDcimAcquire {
 public:
  // Owner: the owning I/O component (not used here beyond being kept).
  explicit TVLDcimAcquire(void* Owner = nullptr);
  ~TVLDcimAcquire();
  TVLDcimAcquire(const TVLDcimAcquire&) = delete;
  TVLDcimAcquire& operator=(const TVLDcimAcquire&) = delete;

  void* Owner() const { return fOwner; }
  // Called whenever a source is selected, so the owner's acquisition
  // parameters make camera folders the selected interface.
  void SetOnSelectSource(std::function<void()> v) { fOnSelectSource = std::move(v); }

  // Forgets the sources and enumerates them again.
  bool Refresh();
  // Both enumerate on first use.
  int SourceCount();
  TVLPortableDevicesSource Sources(int Index);  // an empty record out of range
  int SourceNameToIndex(const std::string& sName);
  int SelectedSource();
  void SetSelectedSource(int Index);

  // The acquisition. OnGetImage gets every decoded picture (Bitmap owned
  // here); with sDestPath every file is also copied there, and with
  // bDeleteFromSource deleted from the device after a whole copy. True when
  // at least one object was acquired.
  bool AcquireEx(bool bMultiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams, const TVLMultiCallBack& OnGetImage,
                 const std::string& sDestPath, bool bDeleteFromSource, const TVLProgressEvent& OnProgress);
  // The first readable picture only.
  bool Acquire(TVLBitmap* DestBitmap, TIOParams* DestIOParams);
  // Every picture.
  bool Acquire(const TVLMultiCallBack& OnGetImage, const TVLProgressEvent& OnProgress);
  bool CopyImages(const std::string& sDestPath, const TVLProgressEvent& OnProgress, bool bDeleteFromSource);

  // Extension list ("*.jpg;*.tif"); empty: VLDcimDefaultFormats().
  const std::string& AcquireFormats() const { return fAcquireFormats; }
  void SetAcquireFormats(const std::string& v) { fAcquireFormats = v; }
  bool Aborting() const { return fAborting; }
  void SetAborting(bool v) { fAborting = v; }
  // Files larger than this are skipped (they are read into memory whole).
  // Default: a quarter of the physical memory, at most 1 GiB.
  uint64_t MaxFileSize() const { return fMaxFileSize; }
  void SetMaxFileSize(uint64_t v) { fMaxFileSize = v; }
  // 8-bit grey TIFF pictures as vl8g instead of vl24RGB (JPEG pictures are
  // read in their own format anyway). Off by default.
  bool KeepGrey() const { return fKeepGrey; }
  void SetKeepGrey(bool v) { fKeepGrey = v; }
  // Receives the lines of the device access and of the acquisition; without
  // one the acquisition's own lines (what was skipped, a removed device) go
  // to standard error.
  void SetOnLog(TVLPortableDeviceLogEvent v);
  // The device access object (created on first use).
  TVLPortableDevices& PortableDevices();

 private:
  bool EnumerateSources();
  void Log(const std::string& sMsg);
  // Reads and decodes one file into Bitmap; false (with a log line) when it
  // cannot. DeviceGone is set when the device went away.
  bool ReadPicture(const TVLWPDObject& Object, TVLBitmap& Bitmap, TIOParams& Params, bool& DeviceGone);

  void* fOwner;
  std::string fAcquireFormats;
  bool fAborting = false;
  bool fKeepGrey = false;
  std::string fSelectedDeviceID;
  std::string fSelectedFolderID;
  bool fSourcesInitialized = false;
  std::vector<TVLPortableDevicesSource> fSources;
  TVLPortableDeviceLogEvent fOnLog;
  std::unique_ptr<TVLPortableDevices> fPortableDevices;
  std::function<void()> fOnSelectSource;
  uint64_t fMaxFileSize;
};
