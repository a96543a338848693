// TVLGlobalSettings: the library's one process-wide settings object.
// Every setting a component reads lives here with its documented default.
// Settings only: what changes while the process runs (such as whether a TWAIN
// operation is under way) stays with the component that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/FileDialogRequest.h"
#include "imaging/ResampleFilter.h"

class TIOParams;

// Colour spaces of the row colour conversion routine, in stored order.
enum class TVLCMSColorSpace : uint8_t {
  vlcmsRGB,
  vlcmsBGR,
  vlcmsCMYK,
  vlcmsCMYK6,
  vlcmsCIELab,
  vlcmsGray8,
  vlcmsGray16,
  vlcmsRGB48,
  vlcmsRGB48_SE,
  vlcmsYCBCR,
};
using enum TVLCMSColorSpace;

// Converts PixelCount pixels of one row between colour spaces.
using TVLConvertColorFunction = std::function<void(const void* InputScanline, TVLCMSColorSpace InputColorSpace,
                                                   void* OutputScanline, TVLCMSColorSpace OutputColorSpace,
                                                   int PixelCount, TIOParams* IOParams)>;

// The library's own routine (imaging/PixelConversion.cpp), the default of
// TVLGlobalSettings::ConvertColorFunction.
void VLDefaultConvertColor(const void* InputScanline, TVLCMSColorSpace InputColorSpace, void* OutputScanline,
                           TVLCMSColorSpace OutputColorSpace, int PixelCount, TIOParams* IOParams);

// Bits of TwainCompatibilityOptions.
enum TVLTwainCompatibilityOption : int {
  vltcReleaseTwainResources = 1,      // free the manager and proxy window after every operation
  vltcModelessSelectSource = 2,       // the selection dialog gets the proxy window as parent
  vltcReuseTwainWindowHandle = 4,     // keep the proxy window after a modal acquisition
  vltcExplicitlySetCapabilities = 8,  // send optional capabilities even when they are off
  vltcExplicitAcquireFrame = 16,      // always read and send the acquisition frame
  vltcCropBufferedTransferImage = 32,  // crop buffered pages to the rows and columns received
};

// Where a source's dialog is centred while it is enabled.
enum class TVLCentering : uint8_t { vlcNone, vlcOwnerFormCenter, vlcScreenCenter };
using enum TVLCentering;

// What becomes of the EXIF maker note of a page on reading and writing.
enum class TVLMakerNotesHandling : uint8_t {
  vlmhDiscard,              // not read, not written
  vlmhMaintainRawOnly,      // the raw bytes only, written back as read
  vlmhDecodeOrMaintainRaw,  // parsed when possible and written in its layout; else the raw bytes
  vlmhDecodeAndSaveRaw,     // parsed, but the raw bytes are what is written
};
using enum TVLMakerNotesHandling;

struct TVLGlobalSettings {
  // Resolution used when an image carries none.
  int DefaultDpiX = 300;
  int DefaultDpiY = 300;

  // Filter of resampling where the caller asks for a filtered one without naming it.
  TVLResampleFilter DefaultResampleFilter = vlrfTriangle;

  // Bitmap storage.
  std::string TempPath;          // empty: TMPDIR, else /tmp
  int64_t DefMinFileSize = -1;   // negative: physical memory / 1.1
  bool AutoFragmentBitmap = true;
  bool AutoLocateOnDisk = true;
  // Frames the document's store keeps loaded, in bytes, besides its count limit.
  uint64_t FrameCacheBytes = uint64_t{512} << 20;

  // Image I/O parameters.
  bool AutoSetBitDepth = false;
  int DefaultJPEGQuality = 80;
  bool DefaultEnableAdjustOrientation = false;
  int ObjectsTIFFTag = 40101;
  bool UseEXIFDateTime = false;
  bool UseRelativeStreams = true;
  bool AutoAdjustDPI = false;
  TVLMakerNotesHandling EXIFMakerNotesHandling = vlmhDecodeOrMaintainRaw;
  // Extensions read through the platform's image codecs ("*.XYZ;*.ABC"); empty: none.
  std::string PlatformCodecExtensions;
  // Runs the library's open and save dialogs; empty: no dialog, nothing is chosen.
  TVLFileDialogFunction FileDialogFunction;

  // Pixel conversion.
  int RedToGrayCoef = 21;
  int GreenToGrayCoef = 71;
  int BlueToGrayCoef = 8;
  bool UseCMYKProfile = true;
  bool EnableCMS = false;
  // Coated-press CMYK output profile; when it cannot be read the formulas apply.
  std::string CMYKProfilePath = "/usr/share/scribus/profiles/ISOcoated_v2_300_bas.icc";
  TVLConvertColorFunction ConvertColorFunction = VLDefaultConvertColor;

  // Portable devices: folders shown as devices (each one device), and whether
  // the system's places (removable volumes, gvfs phone and camera mounts)
  // are searched too.
  std::vector<std::string> PortableDeviceFolders;
  bool PortableDeviceSystemPlaces = true;

  // Colour quantizer: -1 chooses automatically.
  int ColorReductionAlgorithm = -1;
  int ColorReductionQuality = -1;

  // TWAIN.
  int TwainTransferBufferSize = 1048576;
  int TwainCompatibilityOptions = vltcCropBufferedTransferImage;
  int TwainLoopTimeOut = 0;  // milliseconds; 0: the modal loop waits without limit
  TVLCentering TwainDialogCentering = vlcNone;
  // TWAIN data source manager library to load; empty: ours next to the
  // executable ("libvltwaindsm.so"), then the usual Linux manager locations.
  std::string TwainManagerPath;
  // Folder our manager searches for more data sources (shared libraries
  // exporting "DS_Entry"); empty: "twain_sources" next to the manager.
  std::string TwainSourceFolder;
  std::string TwainLogFile;  // the TWAIN trace; empty: no log

  // The directory temporary files go to: TempPath, else TMPDIR, else /tmp.
  std::string TempDirectory() const;
  // The directory of the document's page store, which can grow to gigabytes:
  // as TempDirectory, except that a /tmp held in memory (tmpfs) gives way to
  // the user's cache folder (XDG_CACHE_HOME, else ~/.cache), subfolder "velloro".
  std::string PageStoreDirectory() const { return PageStoreDirectoryFor("/tmp"); }
  // The same with SystemTemp in the place of /tmp.
  std::string PageStoreDirectoryFor(const std::string& SystemTemp) const;
};

// The one instance.
TVLGlobalSettings& VLGlobalSettings();
