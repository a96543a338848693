// The service's dialogs: device selection and the devices' own acquisition
// dialogs. The GUI installs the forms that show them; without them the
// service answers as a user accepting the defaults would, so code below the
// GUI never needs a display.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TVLWiaDeviceChoice {
  std::string Id, Name, Vendor;
  int32_t DeviceType = 0;  // high word: scanner 1, camera 2, video 3
};
// The index chosen, or -1 when the user cancelled.
using TVLWiaSelectDeviceHook = std::function<int(void* parent, const std::vector<TVLWiaDeviceChoice>& devices)>;

// What a scanner's dialog offers and the user chooses.
struct TVLWiaScanChoice {
  std::string DeviceName;
  bool HasFeeder = false, HasDuplex = false;
  int Intent = 1;          // VLWIA_INTENT_IMAGE_TYPE_COLOR, _GRAYSCALE or _TEXT
  bool UseFeeder = false;  // in: the current selection; out: the user's
  bool Duplex = false;
  int Resolution = 150;    // dots per inch
};
// False when the user cancelled.
using TVLWiaScanDialogHook = std::function<bool(void* parent, TVLWiaScanChoice& choice)>;

// What a camera's dialog shows: its pictures with their thumbnails.
struct TVLWiaPictureChoice {
  std::string DeviceName;
  struct TPicture {
    std::string Name;
    int ThumbWidth = 0, ThumbHeight = 0;
    std::vector<uint8_t> ThumbRGB;  // ThumbWidth x ThumbHeight R, G, B triples, top row first
  };
  std::vector<TPicture> Pictures;
  int Chosen = 0;  // in: the one preselected; out: the user's
};
using TVLWiaPictureDialogHook = std::function<bool(void* parent, TVLWiaPictureChoice& choice)>;

// Installs the forms for the whole process (empty removes them).
void VLWiaSetDialogHooks(TVLWiaSelectDeviceHook selectDevice, TVLWiaScanDialogHook scan,
                         TVLWiaPictureDialogHook pictures);

// What the service calls: the installed form, else the default answer
// (the first device; the settings as they are; the preselected picture).
int VLWiaChooseDevice(void* parent, const std::vector<TVLWiaDeviceChoice>& devices);
bool VLWiaRunScanDialog(void* parent, TVLWiaScanChoice& choice);
bool VLWiaRunPictureDialog(void* parent, TVLWiaPictureChoice& choice);
