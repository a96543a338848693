/*
 * Answers device enumeration, opening and selection from one list of virtual devices, and forwards
 * the devices' events to registered clients. Each device added gets an event sink that leads into
 * Dispatch, which picks the matching registration entries. Those entries live in a shared block
 * that the registration objects hold only weakly, so a client may drop a registration after the
 * manager is gone. Offline devices stay listed but are left out of enumeration and selection.
 */
#include "platform/wia/WiaDeviceManager.h"

#include <algorithm>

#include "platform/wia/WiaDialogs.h"
#include "platform/wia/WiaEnumerator.h"
#include "platform/wia/WiaVirtualCamera.h"
#include "platform/wia/WiaVirtualScanner.h"

struct TVLWiaDeviceManager::TRegistrations {
  struct TEntry {
    // Identifies one entry, since the same device, event and callback may be registered twice and
    // dropping one must leave the other.
    uint64_t Key;
    std::string DeviceId;
    TVLGuid Event;
    std::shared_ptr<IVLWiaEventCallback> Callback;
  };
  std::vector<TEntry> Entries;
  uint64_t NextKey = 1;
};

TVLWiaDeviceManager::TVLWiaDeviceManager(std::vector<std::shared_ptr<TVLWiaVirtualDevice>> devices)
    : fRegistrations(std::make_shared<TRegistrations>()) {
  for (auto& d : devices) AddDevice(std::move(d));
}

TVLWiaDeviceManager::~TVLWiaDeviceManager() {
  // The sinks capture this, and a device held elsewhere can outlive the manager; an event sent
  // after destruction would otherwise reach a dead object.
  for (auto& d : fDevices) d->SetEventSink(nullptr);
}

// The device must not be null: its sink is set before the pointer is moved into the list.
void TVLWiaDeviceManager::AddDevice(std::shared_ptr<TVLWiaVirtualDevice> device) {
  device->SetEventSink([this](const TVLGuid& event, const TVLWiaVirtualDevice& dev, const std::string& item) {
    Dispatch(event, dev, item);
  });
  fDevices.push_back(std::move(device));
}

TVLWiaResult TVLWiaDeviceManager::EnumDeviceInfo(int32_t, std::unique_ptr<IVLWiaEnumDevInfo>& devices) {
  if (fEnumerationFails) return VLWIA_E_FAIL;
  std::vector<std::shared_ptr<IVLWiaPropertyStorage>> infos;
  for (auto& d : fDevices)
    if (d->Online()) infos.emplace_back(d, &d->Info());  // shares the device's lifetime
  devices = std::make_unique<TVLWiaEnumerator<IVLWiaEnumDevInfo, IVLWiaPropertyStorage>>(std::move(infos));
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaDeviceManager::CreateDevice(const std::string& deviceId, std::shared_ptr<IVLWiaItem>& root) {
  for (auto& d : fDevices) {
    if (d->Id() != deviceId) continue;
    // Checked after the ID matched, so a known but offline device gives VLWIA_ERROR_OFFLINE and an
    // unknown ID VLWIA_E_INVALIDARG.
    if (!d->Online()) return VLWIA_ERROR_OFFLINE;
    root = d->Root();
    return VLWIA_S_OK;
  }
  return VLWIA_E_INVALIDARG;
}

TVLWiaResult TVLWiaDeviceManager::SelectDeviceDlgID(void* parent, int32_t deviceType, int32_t,
                                                    std::string& deviceId) {
  std::vector<TVLWiaDeviceChoice> choices;
  for (auto& d : fDevices) {
    if (!d->Online()) continue;
    // Only the high word is compared: a type of 0x00010002 shifts to 1 and matches a request for
    // 1. A request for 0 takes every kind.
    if (deviceType != 0 && (d->DeviceType() >> 16) != deviceType) continue;
    auto* vendor = d->Info().Find(VLWIA_DIP_VEND_DESC);
    choices.push_back({d->Id(), d->Name(), vendor ? vendor->Value.AsString() : "", d->DeviceType()});
  }
  // Must come before the dialog, because VLWiaChooseDevice answers -1 both for an empty list and
  // for a cancel.
  if (choices.empty()) return VLWIA_S_NO_DEVICE_AVAILABLE;
  const int chosen = VLWiaChooseDevice(parent, choices);
  if (chosen < 0) return VLWIA_S_FALSE;
  deviceId = choices[static_cast<size_t>(chosen)].Id;
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaDeviceManager::RegisterEventCallbackInterface(int32_t, const std::string& deviceId,
                                                                 const TVLGuid& eventGuid,
                                                                 std::shared_ptr<IVLWiaEventCallback> callback,
                                                                 std::unique_ptr<IVLWiaRegistration>& registration) {
  if (!callback) return VLWIA_E_INVALIDARG;
  class TRegistration final : public IVLWiaRegistration {
   public:
    TRegistration(std::weak_ptr<TRegistrations> list, uint64_t key) : fList(std::move(list)), fKey(key) {}
    ~TRegistration() override {
      if (auto list = fList.lock())
        std::erase_if(list->Entries, [&](const TRegistrations::TEntry& e) { return e.Key == fKey; });
    }

   private:
    std::weak_ptr<TRegistrations> fList;
    uint64_t fKey;
  };
  // The entry is stored before the caller's old registration is replaced. If that one is destroyed
  // by the assignment, it erases its own key and leaves the new entry alone.
  const uint64_t key = fRegistrations->NextKey++;
  fRegistrations->Entries.push_back({key, deviceId, eventGuid, std::move(callback)});
  registration = std::make_unique<TRegistration>(fRegistrations, key);
  return VLWIA_S_OK;
}

void TVLWiaDeviceManager::Dispatch(const TVLGuid& event, const TVLWiaVirtualDevice& device,
                                   const std::string& fullItemName) {
  // A callback may drop its registration while it runs: call a copy.
  std::vector<std::shared_ptr<IVLWiaEventCallback>> targets;
  for (auto& e : fRegistrations->Entries)
    if (e.Event == event && (e.DeviceId.empty() || e.DeviceId == device.Id())) targets.push_back(e.Callback);
  const std::string name = device.Name();
  for (auto& cb : targets)
    cb->ImageEventCallback(event, "", device.Id(), name, device.DeviceType(), fullItemName);
}

std::shared_ptr<IVLWiaDevMgr> VLWiaCreateDeviceManager() {
  return std::make_shared<TVLWiaDeviceManager>(std::vector<std::shared_ptr<TVLWiaVirtualDevice>>{
      TVLWiaVirtualScanner::Create(), TVLWiaVirtualCamera::Create()});
}
