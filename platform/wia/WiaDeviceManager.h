// The in-process device manager of the image acquisition service: it lists
// the devices that are online, opens them, shows the device selection
// dialog and passes the devices' events to the registered callbacks.
// VLWiaCreateDeviceManager gives the standard one with the built-in virtual
// scanner and camera; tests build managers over devices of their own.
#pragma once

#include <memory>
#include <vector>

#include "platform/wia/WiaInterfaces.h"
#include "platform/wia/WiaVirtualDevice.h"

class TVLWiaDeviceManager final : public IVLWiaDevMgr {
 public:
  explicit TVLWiaDeviceManager(std::vector<std::shared_ptr<TVLWiaVirtualDevice>> devices = {});
  ~TVLWiaDeviceManager() override;

  void AddDevice(std::shared_ptr<TVLWiaVirtualDevice> device);
  const std::vector<std::shared_ptr<TVLWiaVirtualDevice>>& Devices() const { return fDevices; }
  // Makes EnumDeviceInfo fail, as a service that is not running does.
  void SetEnumerationFails(bool v) { fEnumerationFails = v; }

  TVLWiaResult EnumDeviceInfo(int32_t flags, std::unique_ptr<IVLWiaEnumDevInfo>& devices) override;
  TVLWiaResult CreateDevice(const std::string& deviceId, std::shared_ptr<IVLWiaItem>& root) override;
  TVLWiaResult SelectDeviceDlgID(void* parent, int32_t deviceType, int32_t flags, std::string& deviceId) override;
  TVLWiaResult RegisterEventCallbackInterface(int32_t flags, const std::string& deviceId, const TVLGuid& eventGuid,
                                              std::shared_ptr<IVLWiaEventCallback> callback,
                                              std::unique_ptr<IVLWiaRegistration>& registration) override;

 private:
  struct TRegistrations;
  void Dispatch(const TVLGuid& event, const TVLWiaVirtualDevice& device, const std::string& fullItemName);

  std::vector<std::shared_ptr<TVLWiaVirtualDevice>> fDevices;
  std::shared_ptr<TRegistrations> fRegistrations;
  bool fEnumerationFails = false;
};

// The standard manager: the virtual scanner and the virtual camera.
std::shared_ptr<IVLWiaDevMgr> VLWiaCreateDeviceManager();
