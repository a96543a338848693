// The common part of the service's virtual devices: the device information,
// the item tree (the root item is the device), the online state and the
// event sink, with items that hand their calls to the device they belong to.
// A device that goes offline answers every later call with
// VLWIA_ERROR_OFFLINE, as an unplugged one does.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/wia/WiaInterfaces.h"
#include "platform/wia/WiaPropertyStore.h"

class TVLWiaVirtualDevice;

class TVLWiaVirtualItem final : public IVLWiaItem, public std::enable_shared_from_this<TVLWiaVirtualItem> {
 public:
  TVLWiaVirtualItem(std::weak_ptr<TVLWiaVirtualDevice> device, std::string name, int32_t type,
                    TVLWiaVirtualItem* parent);

  const std::string& Name() const { return fName; }
  std::string FullName() const;
  int32_t Type() const { return fType; }
  void SetType(int32_t type) { fType = type; }
  TVLWiaVirtualItem* Parent() const { return fParent; }
  TVLWiaPropertyStore& Properties() { return fProperties; }
  std::vector<std::shared_ptr<TVLWiaVirtualItem>>& Children() { return fChildren; }
  std::shared_ptr<TVLWiaVirtualItem> AddChild(const std::string& name, int32_t type);
  // Removes the child from the tree and marks it deleted.
  bool RemoveChild(TVLWiaVirtualItem* child);
  // The item's data as the device stores it (a camera's picture file).
  std::vector<uint8_t>& Payload() { return fPayload; }

  TVLWiaResult GetItemType(int32_t& type) override;
  TVLWiaResult EnumChildItems(std::unique_ptr<IVLWiaEnumItem>& items) override;
  TVLWiaResult DeleteItem(int32_t flags) override;
  TVLWiaResult DeviceCommand(int32_t flags, const TVLGuid& command, std::shared_ptr<IVLWiaItem>& item) override;
  TVLWiaResult DeviceDlg(void* parent, int32_t flags, int32_t intent,
                         std::vector<std::shared_ptr<IVLWiaItem>>& items) override;
  IVLWiaPropertyStorage* PropertyStorage() override { return &fProperties; }
  IVLWiaDataTransfer* DataTransfer() override { return &fTransfer; }

 private:
  class TTransfer final : public IVLWiaDataTransfer {
   public:
    explicit TTransfer(TVLWiaVirtualItem& item) : fItem(item) {}
    TVLWiaResult idtGetBandedData(const TVLWiaDataTransferInfo& info, IVLWiaDataCallback& callback) override;

   private:
    TVLWiaVirtualItem& fItem;
  };

  std::shared_ptr<TVLWiaVirtualDevice> Device(TVLWiaResult& gate) const;

  std::weak_ptr<TVLWiaVirtualDevice> fDevice;
  std::string fName;
  int32_t fType;
  TVLWiaVirtualItem* fParent;
  TVLWiaPropertyStore fProperties;
  std::vector<std::shared_ptr<TVLWiaVirtualItem>> fChildren;
  std::vector<uint8_t> fPayload;
  TTransfer fTransfer{*this};
};

class TVLWiaVirtualDevice : public std::enable_shared_from_this<TVLWiaVirtualDevice> {
 public:
  using TEventSink = std::function<void(const TVLGuid& event, const TVLWiaVirtualDevice& device,
                                        const std::string& fullItemName)>;

  virtual ~TVLWiaVirtualDevice() = default;

  const std::string& Id() const { return fId; }
  // The device information (WIA_DIP_...), as the manager's enumeration lists it.
  TVLWiaPropertyStore& Info() { return fInfo; }
  std::string Name() const { return fInfo.Find(VLWIA_DIP_DEV_NAME) ? fInfo.Find(VLWIA_DIP_DEV_NAME)->Value.AsString() : ""; }
  int32_t DeviceType() const { return static_cast<int32_t>(fInfo.Int(VLWIA_DIP_DEV_TYPE)); }
  // The root item with its tree, built on first use.
  std::shared_ptr<TVLWiaVirtualItem> Root();

  bool Online() const { return fOnline; }
  // Going offline raises the disconnected event.
  void SetOnline(bool online);
  TVLWiaResult Gate() const { return fOnline ? VLWIA_S_OK : VLWIA_ERROR_OFFLINE; }
  void SetEventSink(TEventSink sink) { fEventSink = std::move(sink); }

  // What the items hand over; the defaults refuse.
  virtual TVLWiaResult Command(TVLWiaVirtualItem& item, const TVLGuid& command, std::shared_ptr<IVLWiaItem>& out);
  virtual TVLWiaResult Dialog(TVLWiaVirtualItem& item, void* parent, int32_t flags, int32_t intent,
                              std::vector<std::shared_ptr<IVLWiaItem>>& items);
  virtual TVLWiaResult Delete(TVLWiaVirtualItem& item);
  virtual TVLWiaResult Transfer(TVLWiaVirtualItem& item, const TVLWiaDataTransferInfo& info,
                                IVLWiaDataCallback& callback) = 0;

 protected:
  TVLWiaVirtualDevice(std::string id, std::string name, int32_t deviceType, std::string vendor);
  // Fills the root's properties and children.
  virtual void BuildTree(TVLWiaVirtualItem& root) = 0;
  void RaiseEvent(const TVLGuid& event, const std::string& fullItemName);
  // A new item's gate follows the device's online state.
  void Gated(TVLWiaVirtualItem& item);

 private:
  std::string fId;
  TVLWiaPropertyStore fInfo;
  std::shared_ptr<TVLWiaVirtualItem> fRoot;
  bool fOnline = true;
  TEventSink fEventSink;
};

// Sends one page's bytes through a banded callback in bands of at most
// bandSize bytes with their percentages (startPercent to endPercent); false
// with result set when the callback stopped or failed.
bool VLWiaSendBands(IVLWiaDataCallback& callback, const uint8_t* data, size_t size, size_t bandSize,
                    int32_t& offset, int startPercent, int endPercent, TVLWiaResult& result);
