// TVLImageInfo: the information record of one frame of a multi-frame
// container: its entry in the pixel store plus what the thumbnail view and
// the loaders keep per frame.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "imaging/Defs.h"

class TVLBitmap;
class TVLCustomMultiBitmap;
struct TVLVirtualImage;

enum class TVLSourceType : uint8_t { vlstDefault, vlstFileIcon, vlstFolderIcon, vlstDeviceIcon, vlstCustomImage };
using enum TVLSourceType;

// Key/value pairs kept with a frame (the same form as TIOParams::Dict).
using TVLDictionary = std::map<std::string, std::string>;

// Days since 1899-12-30, fraction = time of day (the stored date-time form).
using TVLDateTime = double;

// An EXIF date and time ("YYYY:MM:DD HH:MM:SS"; the time may be missing) as a
// TVLDateTime; false for anything else, including the blank "0000:00:00".
bool VLEXIFDateTimeToDateTime(const std::string& Text, TVLDateTime& Out);

class TVLImageInfo {
 public:
  explicit TVLImageInfo(TVLCustomMultiBitmap* Parent);
  ~TVLImageInfo();
  TVLImageInfo(const TVLImageInfo&) = delete;
  TVLImageInfo& operator=(const TVLImageInfo&) = delete;

  // The frame's dictionary, created on first request.
  TVLDictionary& UserDict() {
    if (!userDict) userDict = std::make_unique<TVLDictionary>();
    return *userDict;
  }
  TVLDictionary* UserDictOpt() const { return userDict.get(); }
  // Copies what describes the frame (not its pixels, cache or layout).
  void AssignInfo(const TVLImageInfo& Source);

  TVLCustomMultiBitmap* parent = nullptr;
  TVLVirtualImage* image = nullptr;     // entry in the pixel store; null while without pixels
  std::unique_ptr<TVLBitmap> cacheImage;  // reduced copy kept by the view
  int X = 0, Y = 0, row = 0, col = 0;   // view layout
  TColor Background = 0;
  std::string Filename;
  int ID = -1;
  double DTime = 100;  // frame delay
  std::string TopText, BottomText, InfoText;
  TRect InternalRect;
  int Tag = 0;
  void* userPointer = nullptr;
  std::unique_ptr<TVLDictionary> userDict;
  TVLSourceType SourceType = vlstDefault;
  bool Checked = false;
  TVLDateTime CreateDate = 0, EditDate = 0;
  int64_t FileSize = 0;
  int FileTypeIndex = 0;
  std::string Hash;  // empty until asked
  bool Filtered = false;
  int ImageOriginalWidth = 0, ImageOriginalHeight = 0;
  bool OnDemand = false;
};
