/*
 * Finds the camera folders on portable devices and brings in their files, as decoded pictures, as
 * copies on disk, or both. The source list is built on first use and kept until a refresh, while
 * the selection is stored as device and folder IDs, not as an index into that list. The public
 * acquire and copy methods differ only in the arguments they give one shared loop, which searches
 * the selected folder and treats the files one after another. A picture is read whole into memory
 * and then decoded by its content. A bad file costs only itself, but a failed search or a failed
 * disk copy ends the run with a message box.
 */
#include "acquire/DcimAcquire.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "imaging/Exception.h"
#include "platform/SystemMemory.h"
#include "platform/TextCase.h"
#include "platform/win/MessageBox.h"
#include "tiff/JPEGFile.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFReader.h"

namespace {

constexpr const char* kNoImages = "No images were found on the specified device.";
constexpr const char* kErrorPrefix = "Error encountered retrieving your images: ";

// A quarter of 2 GiB gives 512 MiB, while 16 GiB would give 4 GiB and is held to 1 GiB. A memory
// size reported as 0 also gives 1 GiB, since a limit of 0 would skip every file that is not empty.
uint64_t DefaultMaxFileSize() {
  const uint64_t quarter = VLTotalPhysicalMemory() / 4;
  const uint64_t cap = uint64_t(1) << 30;
  return quarter == 0 ? cap : std::min(quarter, cap);
}

// Whether every strip or tile of the first page lies inside the data. The
// reader makes the rows of a missing strip black and goes on, which suits a
// damaged document; a picture cut short on its way from a card is refused.
bool TiffPageDataComplete(TVLStream& data) {
  data.SetPosition(0);
  TVLTIFFIFDReader ifd;
  int64_t first = 0;
  int pages = 0;
  if (!ifd.ReadHeader(data, true, first) || !ifd.ReadIFD(0, pages, first)) return false;
  constexpr int kStripOffsets = 273, kStripByteCounts = 279, kTileOffsets = 324, kTileByteCounts = 325;
  std::vector<int64_t> offsets, counts;
  // Tile tags are tried first and strips only when there are none. A page with neither leaves both
  // lists empty and passes here, so the decoder decides about it.
  if (ifd.ReadArrayIntegers(kTileOffsets, offsets) > 0) ifd.ReadArrayIntegers(kTileByteCounts, counts);
  else if (ifd.ReadArrayIntegers(kStripOffsets, offsets) > 0) ifd.ReadArrayIntegers(kStripByteCounts, counts);
  const int64_t size = data.Size();
  // The count is compared with the room left after the offset, so the two are never added and
  // cannot overflow. With 1000 bytes of data, offset 900 and count 200, 200 exceeds 100 and the
  // page is refused.
  for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i)
    if (offsets[i] < 0 || counts[i] < 0 || offsets[i] > size || counts[i] > size - offsets[i]) return false;
  return true;
}

}  // namespace

const std::string& VLDcimDefaultFormats() {
  // The extensions of the library's format table, in its order, then video.
  static const std::string list =
      "*.TIFF;*.TIF;*.FAX;*.G3F;*.G3N;*.GIF;*.JPG;*.JPEG;*.JPE;*.JIF;*.PCX;*.BMP;*.DIB;*.RLE;*.ICO;*.CUR;*.PNG;"
      "*.DCM;*.DIC;*.DICOM;*.V2;*.WMF;*.EMF;*.TGA;*.TARGA;*.VDA;*.ICB;*.VST;*.PIX;*.PXM;*.PPM;*.PGM;*.PBM;*.WBMP;"
      "*.JP2;*.J2K;*.JPC;*.J2C;*.PS;*.EPS;*.PDF;*.DCX;*.CRW;*.CR2;*.DNG;*.NEF;*.RAW;*.RAF;*.X3F;*.ORF;*.SRF;*.MRW;"
      "*.DCR;*.BAY;*.PEF;*.SR2;*.ARW;*.KDC;*.MEF;*.3FR;*.K25;*.ERF;*.CAM;*.CS1;*.DC2;*.DCS;*.FFF;*.MDC;*.MOS;*.NRW;"
      "*.PTX;*.PXN;*.RDC;*.RW2;*.RWL;*.IIQ;*.SRW;*.PSD;*.PSB;*.VLV;*.ALL;*.LYR;*.SVG;*.WEBP;"
      "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV";
  return list;
}

TVLDcimAcquire::TVLDcimAcquire(void* Owner) : fOwner(Owner), fMaxFileSize(DefaultMaxFileSize()) {}

TVLDcimAcquire::~TVLDcimAcquire() = default;

// The log handler may have been set before this object exists, so it is passed on at creation;
// SetOnLog passes on later changes.
TVLPortableDevices& TVLDcimAcquire::PortableDevices() {
  if (!fPortableDevices) {
    fPortableDevices = std::make_unique<TVLPortableDevices>();
    fPortableDevices->SetOnLog(fOnLog);
  }
  return *fPortableDevices;
}

void TVLDcimAcquire::SetOnLog(TVLPortableDeviceLogEvent v) {
  fOnLog = std::move(v);
  if (fPortableDevices) fPortableDevices->SetOnLog(fOnLog);
}

void TVLDcimAcquire::Log(const std::string& sMsg) {
  // What was skipped and why must reach someone even without a handler.
  if (fOnLog) fOnLog(this, sMsg);
  else std::fprintf(stderr, "camera folder: %s\n", sMsg.c_str());
}

// --- sources ----------------------------------------------------------------------

bool TVLDcimAcquire::EnumerateSources() {
  // A successful run that found nothing is remembered too, so a device plugged in later appears
  // only after Refresh. A failed run leaves the flag off and the next call tries again.
  if (fSourcesInitialized) return true;
  TVLPortableDevices& pd = PortableDevices();
  fSources.clear();
  try {
    if (!pd.RefreshDevices()) return false;
    const int devices = pd.DeviceCount();
    for (int d = 0; d < devices; ++d) {
      const TVLPortableDevice dev = pd.Devices(d);
      if (!pd.NavigateToFolderID(dev.ID, "", false, {vlwFolder})) continue;
      std::vector<TVLWPDObject> storages;
      // The storages are copied out first because the loop below calls the same device object
      // again and must not depend on what that does to its object list.
      for (int i = 0; i < pd.ObjectCount(); ++i) storages.push_back(pd.Objects(i));
      for (const TVLWPDObject& storage : storages) {
        const std::string path = storage.FriendlyName + "\\DCIM\\";
        const std::string folder = pd.PathToFolderID(dev.ID, path);
        if (folder.empty()) continue;
        TVLPortableDevicesSource s;
        // The storage name is added only when the device has several storages, whether or not each
        // has a camera folder: "Phone" with "Internal" and "Card" gives "Phone Internal" and
        // "Phone Card".
        s.Name = storages.size() < 2 ? dev.FriendlyName : dev.FriendlyName + " " + storage.FriendlyName;
        s.Path = path;
        s.DeviceID = dev.ID;
        s.DeviceName = dev.FriendlyName;
        s.FolderID = folder;
        s.IsDrive = dev.IsDrive;
        fSources.push_back(std::move(s));
      }
    }
  } catch (const std::exception& e) {
    Log(std::string("Exception: (") + e.what() + ")");
    // Sources found before the exception are dropped, so callers see a complete list or an empty
    // one.
    fSources.clear();
    return false;
  }
  fSourcesInitialized = true;
  return true;
}

bool TVLDcimAcquire::Refresh() {
  fSourcesInitialized = false;
  fSources.clear();
  return EnumerateSources();
}

int TVLDcimAcquire::SourceCount() {
  EnumerateSources();
  return static_cast<int>(fSources.size());
}

TVLPortableDevicesSource TVLDcimAcquire::Sources(int Index) {
  EnumerateSources();
  return VLItemOrEmpty(fSources, Index);
}

int TVLDcimAcquire::SourceNameToIndex(const std::string& sName) {
  EnumerateSources();
  if (sName.empty()) return -1;
  const std::string wanted = VLLowerCase(sName);
  // The device name matches as well as the display name, so for a device with several storages its
  // bare name finds the first of them.
  if (const int i = VLIndexOf(fSources, [&](const TVLPortableDevicesSource& s) {
        return VLLowerCase(s.Name) == wanted || VLLowerCase(s.DeviceName) == wanted;
      });
      i >= 0)
    return i;
  // A drive letter ("e:\\", "E") finds the first source named after it.
  if (sName.size() <= 2 || sName.compare(1, 2, ":\\") == 0) {
    // Both "e" and "e:\" become "E:", which must then start the display name exactly as written,
    // upper case included.
    const std::string prefix = VLUpperCase(sName.substr(0, 1)) + ":";
    return VLIndexOf(fSources, [&](const TVLPortableDevicesSource& s) { return s.Name.rfind(prefix, 0) == 0; });
  }
  return -1;
}

// The stored IDs are looked up in the current list, so the selection survives a refresh that
// changes the order. The fallback to the first source is only reported, not stored.
int TVLDcimAcquire::SelectedSource() {
  const int n = SourceCount();
  const int fallback = n > 0 ? 0 : -1;
  if (fSelectedDeviceID.empty()) return fallback;
  const int i = VLIndexOf(fSources, [&](const TVLPortableDevicesSource& s) {
    return VLLowerCase(s.DeviceID) == VLLowerCase(fSelectedDeviceID) && VLLowerCase(s.FolderID) == VLLowerCase(fSelectedFolderID);
  });
  return i >= 0 ? i : fallback;
}

void TVLDcimAcquire::SetSelectedSource(int Index) {
  // The handler runs before the range check, so an index out of range still notifies the owner but
  // leaves the selected IDs unchanged.
  if (fOnSelectSource) fOnSelectSource();
  const int n = SourceCount();
  if (Index < 0 || Index >= n) return;
  fSelectedDeviceID = fSources[static_cast<size_t>(Index)].DeviceID;
  fSelectedFolderID = fSources[static_cast<size_t>(Index)].FolderID;
}

// --- acquisition ------------------------------------------------------------------

bool TVLDcimAcquire::ReadPicture(const TVLWPDObject& Object, TVLBitmap& Bitmap, TIOParams& Params, bool& DeviceGone) {
  DeviceGone = false;
  TVLPortableDevices& pd = PortableDevices();
  if (Object.SizeBytes > fMaxFileSize) {
    Log("Skipped, larger than " + std::to_string(fMaxFileSize) + " bytes: " + Object.Path);
    return false;
  }
  TVLMemoryStream data;
  // The limit is passed on here as well, although the size the device reported has already been
  // checked.
  if (!pd.CopyStreamFromDevice(fSelectedDeviceID, Object.ID, data, false, fMaxFileSize)) {
    // A failed read has two meanings: if the device is still present only this file is skipped,
    // otherwise the caller is told to end the run.
    if (!pd.DeviceIsPresent(fSelectedDeviceID)) {
      DeviceGone = true;
      return false;
    }
    Log("Skipped, cannot be read: " + Object.Path + " (" + pd.LastError() + ")");
    return false;
  }
  std::string error;
  bool decoded = false;
  Params = TIOParams{};
  const std::span<const uint8_t> bytes(data.Memory(), static_cast<size_t>(data.Size()));
  // The content decides the format, whatever the extension says.
  if (VLJpegIsJpegFile(bytes)) {
    decoded = VLJpegLoadFile(bytes, Bitmap, Params, error);
  } else if (TIFFIsTIFF(data)) {
    if (!TiffPageDataComplete(data)) {
      Log("Skipped, cannot be decoded: " + Object.Path + " (TIFF data ends early)");
      return false;
    }
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    int pages = 0;
    std::unique_ptr<TVLBitmap> alpha;
    data.SetPosition(0);
    // The native format is asked for only while a grey page loads. The flag is cleared right
    // after, so the parameters handed to the caller do not carry it.
    Params.NativePixelFormat = fKeepGrey && TIFFIsGreyPage(data);
    TIFFLoadPage(&Bitmap, data, pages, {.AlphaMask = &alpha}, progress, Params);
    Params.NativePixelFormat = false;
    decoded = !aborting && !Bitmap.IsEmpty() && Params.TIFF_Compression != ioTIFF_UNKNOWN;
    if (decoded && alpha) Bitmap.ReplaceAlphaChannel(std::move(alpha));
    if (decoded) Params.FileType = ioTIFF;
    else error = "damaged TIFF file";
  } else {
    Log("Skipped, not a JPEG or TIFF picture: " + Object.Path);
    return false;
  }
  if (!decoded) {
    Log("Skipped, cannot be decoded: " + Object.Path + " (" + error + ")");
    // A failed decode may have left part of a picture in the bitmap, which the caller must not
    // see.
    Bitmap.Clear();
    return false;
  }
  Params.Filename = Object.Filename;
  return true;
}

bool TVLDcimAcquire::AcquireEx(bool bMultiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams,
                               const TVLMultiCallBack& OnGetImage, const std::string& sDestPath,
                               bool bDeleteFromSource, const TVLProgressEvent& OnProgress) {
  if (!EnumerateSources()) return false;
  std::unique_ptr<TVLBitmap> tempBitmap;
  // With a page handler but no bitmap a temporary one is needed to decode into. With neither,
  // nothing is decoded and files are only copied.
  if (DestBitmap == nullptr && OnGetImage) {
    tempBitmap = std::make_unique<TVLBitmap>();
    DestBitmap = tempBitmap.get();
  }
  // An abort left over from an earlier run would otherwise stop this one at its first file.
  fAborting = false;
  int acquired = 0;
  try {
    if (fSelectedDeviceID.empty() && !fSources.empty()) SetSelectedSource(0);
    if (fSelectedDeviceID.empty()) throw EVLException("No device available");
    auto progress = [&](int per) {
      if (bMultiple && OnProgress) OnProgress(this, per);
    };
    progress(0);
    TVLPortableDevices& pd = PortableDevices();
    const std::string& formats = fAcquireFormats.empty() ? VLDcimDefaultFormats() : fAcquireFormats;
    pd.SetIncludeHidden(false);
    const bool found = pd.FindFilesOfType(fSelectedDeviceID, fSelectedFolderID, formats, -1);
    // Switched back before the result is checked, so a search that returns false does not leave
    // hidden files excluded.
    pd.SetIncludeHidden(true);
    if (!found) throw EVLException("Cannot access device");
    const int count = pd.ObjectCount();
    if (count == 0) {
      VLWinMessageBox(kNoImages);
      return false;
    }
    std::vector<TVLWPDObject> files;
    for (int i = 0; i < count; ++i) files.push_back(pd.Objects(i));
    std::string folder = sDestPath;
    if (!folder.empty() && folder.back() != '/') folder += '/';

    for (int i = 0; i < count; ++i) {
      const TVLWPDObject& file = files[static_cast<size_t>(i)];
      // The value counts the files before this one: the third of four reports 50.
      progress(static_cast<int>(std::lround(i * 100.0 / count)));
      if (fAborting) break;  // asked for while the progress handler ran: the next file is not started
      bool done = false;
      if (DestBitmap != nullptr) {
        TIOParams params;
        bool gone = false;
        if (ReadPicture(file, *DestBitmap, params, gone)) {
          done = true;
          if (DestIOParams) DestIOParams->Assign(params);
          if (OnGetImage) {
            // The handler can point target at its own parameters, which are filled in only after
            // it returns; the resolution is therefore passed to it directly.
            TIOParams* target = nullptr;
            OnGetImage(DestBitmap, target, params.DpiX(), params.DpiY());
            if (target) target->Assign(params);
          }
        } else if (gone) {
          Log("Device removed, acquisition ended after " + std::to_string(acquired) + " of " + std::to_string(count) +
              " files: " + pd.LastError());
          break;
        }
      }
      // This also runs for a file that could not be decoded, so a video is still copied and counts
      // as acquired.
      if (!sDestPath.empty()) {
        std::string dest;
        if (!pd.CopyFileToFolder(fSelectedDeviceID, file, folder, dest)) throw EVLException("Unable to copy to: " + dest);
        // Deletion comes only after the copy succeeded. If it fails, the file stays on the device
        // and still counts.
        if (bDeleteFromSource && pd.DeleteFromDevice(fSelectedDeviceID, file.ID, true) < 0)
          Log("Copied but not deleted from the device: " + file.Path + " (" + pd.LastError() + ")");
        done = true;
      }
      if (done) ++acquired;
      // A single acquisition goes on past skipped files until the first success.
      if ((!bMultiple && acquired > 0) || fAborting) break;
    }
  } catch (const std::exception& e) {
    VLWinMessageBox(std::string(kErrorPrefix) + e.what());
    // The result is false even when earlier files were already handed over or copied.
    return false;
  }
  return acquired > 0;
}

bool TVLDcimAcquire::Acquire(TVLBitmap* DestBitmap, TIOParams* DestIOParams) {
  return AcquireEx(false, DestBitmap, DestIOParams, {}, {}, false, {});
}

bool TVLDcimAcquire::Acquire(const TVLMultiCallBack& OnGetImage, const TVLProgressEvent& OnProgress) {
  // One bitmap serves the whole run: the next picture is loaded into it, and it is gone when this
  // method returns.
  TVLBitmap bitmap;
  return AcquireEx(true, &bitmap, nullptr, OnGetImage, {}, false, OnProgress);
}

bool TVLDcimAcquire::CopyImages(const std::string& sDestPath, const TVLProgressEvent& OnProgress,
                                bool bDeleteFromSource) {
  TVLBitmap bitmap;
  return AcquireEx(true, &bitmap, nullptr, {}, sDestPath, bDeleteFromSource, OnProgress);
}
