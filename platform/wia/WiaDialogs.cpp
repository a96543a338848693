/*
 * Routes the service's dialog requests to forms installed for the whole process, or answers with
 * defaults when none is installed. The answers of the selection and picture forms are
 * range-checked here, so callers can index with them.
 */
#include "platform/wia/WiaDialogs.h"

namespace {

struct THooks {
  TVLWiaSelectDeviceHook SelectDevice;
  TVLWiaScanDialogHook Scan;
  TVLWiaPictureDialogHook Pictures;
};

// The GUI's forms, installed once at start-up like the platform's other
// user-interface hooks.
THooks& Hooks() {
  static THooks hooks;
  return hooks;
}

}  // namespace

void VLWiaSetDialogHooks(TVLWiaSelectDeviceHook selectDevice, TVLWiaScanDialogHook scan,
                         TVLWiaPictureDialogHook pictures) {
  Hooks() = THooks{std::move(selectDevice), std::move(scan), std::move(pictures)};
}

int VLWiaChooseDevice(void* parent, const std::vector<TVLWiaDeviceChoice>& devices) {
  if (devices.empty()) return -1;
  if (!Hooks().SelectDevice) return 0;
  const int chosen = Hooks().SelectDevice(parent, devices);
  // An index outside the list counts as a cancel: with two devices, 2 becomes -1.
  return chosen >= 0 && chosen < static_cast<int>(devices.size()) ? chosen : -1;
}

bool VLWiaRunScanDialog(void* parent, TVLWiaScanChoice& choice) {
  return Hooks().Scan ? Hooks().Scan(parent, choice) : true;
}

bool VLWiaRunPictureDialog(void* parent, TVLWiaPictureChoice& choice) {
  // Tested before the hook, so an empty camera is refused even without a form.
  if (choice.Pictures.empty()) return false;
  if (!Hooks().Pictures) return true;
  if (!Hooks().Pictures(parent, choice)) return false;
  return choice.Chosen >= 0 && choice.Chosen < static_cast<int>(choice.Pictures.size());
}
