// The interfaces of the in-process image acquisition service, as the
// acquisition back end calls them: the device manager, device-information
// and item enumerators, items (the device itself is the root item) with their
// property storage and data transfer, and the two callbacks the client
// implements. Objects are shared (std::shared_ptr) the way the service and
// its clients hold them; an interface an object does not offer is null.
// Every call returns a result code; outputs are written only on success.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/wia/WiaTypes.h"

class IVLWiaDataCallback;
class IVLWiaEventCallback;

// Properties by number. Values and attributes of unknown numbers are empty.
class IVLWiaPropertyStorage {
 public:
  virtual ~IVLWiaPropertyStorage() = default;
  // Fails as a whole when any property cannot be read.
  virtual TVLWiaResult ReadMultiple(std::span<const TVLWiaPropId> ids, std::vector<TVLWiaValue>& values) = 0;
  // All or nothing: every value is checked before any is stored.
  virtual TVLWiaResult WriteMultiple(std::span<const TVLWiaPropId> ids, std::span<const TVLWiaValue> values) = 0;
  // Access flags (VLWIA_PROP_...) and the valid values of each property.
  virtual TVLWiaResult GetPropertyAttributes(std::span<const TVLWiaPropId> ids, std::vector<uint32_t>& flags,
                                             std::vector<TVLWiaValue>& validValues) = 0;
};

class IVLWiaItem;

class IVLWiaEnumItem {
 public:
  virtual ~IVLWiaEnumItem() = default;
  virtual TVLWiaResult Reset() = 0;
  // S_OK with the next item; S_FALSE with none at the end.
  virtual TVLWiaResult Next(std::shared_ptr<IVLWiaItem>& item) = 0;
};

class IVLWiaDataTransfer {
 public:
  virtual ~IVLWiaDataTransfer() = default;
  // Runs a whole banded transfer of the item in the format and medium of its
  // properties, calling the callback for the header, every band and every
  // page; S_FALSE when the callback cancelled it.
  virtual TVLWiaResult idtGetBandedData(const TVLWiaDataTransferInfo& info, IVLWiaDataCallback& callback) = 0;
};

class IVLWiaItem {
 public:
  virtual ~IVLWiaItem() = default;
  virtual TVLWiaResult GetItemType(int32_t& type) = 0;
  virtual TVLWiaResult EnumChildItems(std::unique_ptr<IVLWiaEnumItem>& items) = 0;
  virtual TVLWiaResult DeleteItem(int32_t flags) = 0;
  // The item may come back null (the command created nothing to hand out).
  virtual TVLWiaResult DeviceCommand(int32_t flags, const TVLGuid& command, std::shared_ptr<IVLWiaItem>& item) = 0;
  // The device's own acquisition dialog: S_OK with the chosen items, S_FALSE
  // when the user cancelled. Parent is the window it belongs to (may be null).
  virtual TVLWiaResult DeviceDlg(void* parent, int32_t flags, int32_t intent,
                                 std::vector<std::shared_ptr<IVLWiaItem>>& items) = 0;
  // Null when the item does not offer them.
  virtual IVLWiaPropertyStorage* PropertyStorage() = 0;
  virtual IVLWiaDataTransfer* DataTransfer() = 0;
};

class IVLWiaEnumDevInfo {
 public:
  virtual ~IVLWiaEnumDevInfo() = default;
  virtual TVLWiaResult Reset() = 0;
  // S_OK with the next device's information; S_FALSE with none at the end.
  virtual TVLWiaResult Next(std::shared_ptr<IVLWiaPropertyStorage>& info) = 0;
};

// What a registration returns; dropping it ends the registration.
class IVLWiaRegistration {
 public:
  virtual ~IVLWiaRegistration() = default;
};

class IVLWiaDevMgr {
 public:
  virtual ~IVLWiaDevMgr() = default;
  virtual TVLWiaResult EnumDeviceInfo(int32_t flags, std::unique_ptr<IVLWiaEnumDevInfo>& devices) = 0;
  virtual TVLWiaResult CreateDevice(const std::string& deviceId, std::shared_ptr<IVLWiaItem>& root) = 0;
  // The service's device selection dialog: S_OK with the chosen ID, S_FALSE
  // when cancelled, VLWIA_S_NO_DEVICE_AVAILABLE without devices.
  virtual TVLWiaResult SelectDeviceDlgID(void* parent, int32_t deviceType, int32_t flags, std::string& deviceId) = 0;
  // An empty device ID registers for every device.
  virtual TVLWiaResult RegisterEventCallbackInterface(int32_t flags, const std::string& deviceId,
                                                      const TVLGuid& eventGuid,
                                                      std::shared_ptr<IVLWiaEventCallback> callback,
                                                      std::unique_ptr<IVLWiaRegistration>& registration) = 0;
};

class IVLWiaDataCallback {
 public:
  virtual ~IVLWiaDataCallback() = default;
  // S_OK to go on; S_FALSE asks the device to stop.
  virtual TVLWiaResult BandedDataCallback(int32_t message, int32_t status, int32_t percentComplete, int32_t offset,
                                          int32_t length, int32_t reserved, int32_t resLength,
                                          const uint8_t* buffer) = 0;
};

class IVLWiaEventCallback {
 public:
  virtual ~IVLWiaEventCallback() = default;
  virtual TVLWiaResult ImageEventCallback(const TVLGuid& eventGuid, const std::string& eventDescription,
                                          const std::string& deviceId, const std::string& deviceDescription,
                                          int32_t deviceType, const std::string& fullItemName) = 0;
};
