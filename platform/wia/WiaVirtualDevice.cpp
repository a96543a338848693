/*
 * Implements the item tree and the state shared by virtual devices. A device owns its root item
 * and, through it, the tree, while items point back to the device weakly and to their parent by
 * raw pointer. Client calls on an item first check that the device exists and is online, and
 * mostly that the item is not deleted, then go to the device's virtual methods. Derived devices
 * fill the tree and supply the transfer.
 */
#include "platform/wia/WiaVirtualDevice.h"

#include <algorithm>

#include "platform/wia/WiaEnumerator.h"

// The full name is stored as a property at this point, so the parent must already have its final
// place in the tree. No gate is set here; AddChild or Gated does that afterwards.
TVLWiaVirtualItem::TVLWiaVirtualItem(std::weak_ptr<TVLWiaVirtualDevice> device, std::string name, int32_t type,
                                     TVLWiaVirtualItem* parent)
    : fDevice(std::move(device)), fName(std::move(name)), fType(type), fParent(parent) {
  fProperties.Define(VLWIA_IPA_ITEM_NAME, fName);
  fProperties.Define(VLWIA_IPA_FULL_ITEM_NAME, FullName());
  fProperties.Define(VLWIA_IPA_ITEM_FLAGS, fType);
}

// Walks up to the root, giving for example Root\DCIM\IMG_0001. A removed item has no parent and
// yields just its own name.
std::string TVLWiaVirtualItem::FullName() const {
  return fParent ? fParent->FullName() + "\\" + fName : fName;
}

std::shared_ptr<TVLWiaVirtualItem> TVLWiaVirtualItem::AddChild(const std::string& name, int32_t type) {
  auto child = std::make_shared<TVLWiaVirtualItem>(fDevice, name, type, this);
  // The gate captures a weak pointer: a shared one would form a cycle, as the device owns the tree
  // that owns this store. Once the device is gone, the gate answers offline.
  child->fProperties.SetGate([d = fDevice] {
    auto dev = d.lock();
    return dev ? dev->Gate() : VLWIA_ERROR_OFFLINE;
  });
  fChildren.push_back(child);
  return child;
}

// Finds a direct child by address, not by name. A client may still hold the item after removal, so
// it is marked deleted and loses its parent pointer, which could otherwise dangle.
bool TVLWiaVirtualItem::RemoveChild(TVLWiaVirtualItem* child) {
  auto it = std::find_if(fChildren.begin(), fChildren.end(), [&](auto& c) { return c.get() == child; });
  if (it == fChildren.end()) return false;
  (*it)->fType |= VLWiaItemTypeDeleted;
  (*it)->fProperties.Set(VLWIA_IPA_ITEM_FLAGS, (*it)->fType);
  (*it)->fParent = nullptr;
  fChildren.erase(it);
  return true;
}

// Offline takes precedence over deleted. The returned shared_ptr keeps the device alive for the
// length of the caller's operation; on null, gate holds the code to return.
std::shared_ptr<TVLWiaVirtualDevice> TVLWiaVirtualItem::Device(TVLWiaResult& gate) const {
  auto device = fDevice.lock();
  gate = !device ? VLWIA_ERROR_OFFLINE : device->Gate();
  if (gate == VLWIA_S_OK && (fType & VLWiaItemTypeDeleted)) gate = VLWIA_ERROR_ITEM_DELETED;
  return gate == VLWIA_S_OK ? device : nullptr;
}

// Checks the device by itself and skips Device(), so a deleted item can still report its type. A
// picture of type 0x3 answers 0x83 after deletion.
TVLWiaResult TVLWiaVirtualItem::GetItemType(int32_t& type) {
  TVLWiaResult r;
  auto device = fDevice.lock();
  r = !device ? VLWIA_ERROR_OFFLINE : device->Gate();
  if (r != VLWIA_S_OK) return r;
  type = fType;
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaVirtualItem::EnumChildItems(std::unique_ptr<IVLWiaEnumItem>& items) {
  TVLWiaResult r;
  if (!Device(r)) return r;
  if (!(fType & VLWiaItemTypeFolder)) return VLWIA_E_INVALIDARG;
  // The enumerator gets its own list of shared pointers, so adding or removing children later does
  // not change a running enumeration. An empty folder gives an empty enumeration and success.
  items = std::make_unique<TVLWiaEnumerator<IVLWiaEnumItem, IVLWiaItem>>(
      std::vector<std::shared_ptr<IVLWiaItem>>(fChildren.begin(), fChildren.end()));
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaVirtualItem::DeleteItem(int32_t) {
  TVLWiaResult r;
  auto device = Device(r);
  return device ? device->Delete(*this) : r;
}

TVLWiaResult TVLWiaVirtualItem::DeviceCommand(int32_t, const TVLGuid& command, std::shared_ptr<IVLWiaItem>& item) {
  TVLWiaResult r;
  auto device = Device(r);
  return device ? device->Command(*this, command, item) : r;
}

TVLWiaResult TVLWiaVirtualItem::DeviceDlg(void* parent, int32_t flags, int32_t intent,
                                          std::vector<std::shared_ptr<IVLWiaItem>>& items) {
  TVLWiaResult r;
  auto device = Device(r);
  return device ? device->Dialog(*this, parent, flags, intent, items) : r;
}

TVLWiaResult TVLWiaVirtualItem::TTransfer::idtGetBandedData(const TVLWiaDataTransferInfo& info,
                                                            IVLWiaDataCallback& callback) {
  TVLWiaResult r;
  auto device = fItem.Device(r);
  if (!device) return r;
  // The size field identifies the record layout; anything but 28 is refused before the device sees
  // the request.
  if (info.ulSize != sizeof(TVLWiaDataTransferInfo)) return VLWIA_E_INVALIDARG;
  return device->Transfer(fItem, info, callback);
}

TVLWiaVirtualDevice::TVLWiaVirtualDevice(std::string id, std::string name, int32_t deviceType, std::string vendor)
    : fId(std::move(id)) {
  fInfo.Define(VLWIA_DIP_DEV_ID, fId);
  fInfo.Define(VLWIA_DIP_VEND_DESC, vendor);
  fInfo.Define(VLWIA_DIP_DEV_DESC, name);
  fInfo.Define(VLWIA_DIP_DEV_TYPE, deviceType);
  fInfo.Define(VLWIA_DIP_PORT_NAME, std::string("\\\\.\\Virtual"));
  fInfo.Define(VLWIA_DIP_DEV_NAME, name);
  fInfo.Define(VLWIA_DIP_SERVER_NAME, std::string("local"));
  fInfo.Define(VLWIA_DIP_DRIVER_VERSION, std::string("1.0.0.0"));
}

// Built on demand because neither weak_from_this nor the derived BuildTree works inside the base
// constructor.
std::shared_ptr<TVLWiaVirtualItem> TVLWiaVirtualDevice::Root() {
  if (!fRoot) {
    fRoot = std::make_shared<TVLWiaVirtualItem>(weak_from_this(), "Root",
                                                VLWiaItemTypeRoot | VLWiaItemTypeFolder | VLWiaItemTypeDevice,
                                                nullptr);
    // The root does not come from AddChild, so its gate has to be set separately.
    Gated(*fRoot);
    // The root carries the device information too, as clients read it there.
    for (TVLWiaPropId id : {VLWIA_DIP_DEV_ID, VLWIA_DIP_VEND_DESC, VLWIA_DIP_DEV_TYPE, VLWIA_DIP_DEV_NAME})
      fRoot->Properties().Define(id, fInfo.Find(id)->Value);
    fRoot->Properties().Define(VLWIA_DPA_CONNECT_STATUS, int32_t{1});
    // fRoot is already assigned, so a BuildTree that calls Root() gets this item back and does not
    // start a second build.
    BuildTree(*fRoot);
  }
  return fRoot;
}

void TVLWiaVirtualDevice::Gated(TVLWiaVirtualItem& item) {
  item.Properties().SetGate([d = weak_from_this()] {
    auto dev = d.lock();
    return dev ? dev->Gate() : VLWIA_ERROR_OFFLINE;
  });
}

// Setting the current state again raises no event. On a change, the flag and the root's status are
// written before the event goes out, so a handler that queries the device meets the new state. The
// empty item name stands for the device as a whole.
void TVLWiaVirtualDevice::SetOnline(bool online) {
  if (fOnline == online) return;
  fOnline = online;
  if (fRoot) fRoot->Properties().Set(VLWIA_DPA_CONNECT_STATUS, int32_t{online ? 1 : 0});
  RaiseEvent(online ? VLWIA_EVENT_DEVICE_CONNECTED : VLWIA_EVENT_DEVICE_DISCONNECTED, "");
}

void TVLWiaVirtualDevice::RaiseEvent(const TVLGuid& event, const std::string& fullItemName) {
  if (fEventSink) fEventSink(event, *this, fullItemName);
}

TVLWiaResult TVLWiaVirtualDevice::Command(TVLWiaVirtualItem&, const TVLGuid& command, std::shared_ptr<IVLWiaItem>&) {
  // Every device synchronises; nothing else is known here.
  return command == VLWIA_CMD_SYNCHRONIZE ? VLWIA_S_OK : VLWIA_E_INVALIDARG;
}

TVLWiaResult TVLWiaVirtualDevice::Dialog(TVLWiaVirtualItem&, void*, int32_t, int32_t,
                                         std::vector<std::shared_ptr<IVLWiaItem>>&) {
  return VLWIA_E_NOTIMPL;
}

TVLWiaResult TVLWiaVirtualDevice::Delete(TVLWiaVirtualItem&) { return VLWIA_E_NOTIMPL; }

// The offset is advanced but never reset, so the caller sets its start and can carry it over
// several calls. With no data nothing is sent, result stays as it was and the answer is true.
bool VLWiaSendBands(IVLWiaDataCallback& callback, const uint8_t* data, size_t size, size_t bandSize,
                    int32_t& offset, int startPercent, int endPercent, TVLWiaResult& result) {
  size_t sent = 0;
  // A band size of 0 would never advance the loop.
  bandSize = std::max<size_t>(bandSize, 1);
  while (sent < size) {
    const size_t n = std::min(bandSize, size - sent);
    sent += n;
    // Counts the current band as sent, so the last one reports endPercent. For 40000 bytes in
    // bands of 16384 from 0 to 100, the bands hold 16384, 16384 and 7232 bytes and report 40, 81
    // and 100.
    const int percent = startPercent + static_cast<int>((endPercent - startPercent) * (static_cast<double>(sent) / size));
    result = callback.BandedDataCallback(VLIT_MSG_DATA, VLIT_STATUS_TRANSFER_TO_CLIENT, percent, offset,
                                         static_cast<int32_t>(n), 0, static_cast<int32_t>(n), data + sent - n);
    // The offset moves on even when the callback has just refused this band.
    offset += static_cast<int32_t>(n);
    if (result != VLWIA_S_OK) return false;
  }
  return true;
}
