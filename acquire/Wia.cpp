/*
 * Opens WIA devices, mirrors the items of the open one as a tree of nodes, and fetches pictures
 * from them page by page. Most calls connect on demand to the first device, and an item passed as
 * null stands for the first image in the tree. Property access for the root and for items funnels
 * through one read and one write routine that convert the value forms. A transfer picks or takes a
 * picture, then decodes each arriving page into a bitmap and passes it to the page handler. While
 * it runs, the tree may not be rebuilt, because the transfer holds pointers into it. Failures are
 * kept as text for the caller and logged.
 */
#include "acquire/Wia.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "acquire/TwainLog.h"
#include "acquire/WiaPageDecoder.h"
#include "imaging/Exception.h"
#include "imaging/Stream.h"
#include "platform/TextCase.h"
#include "platform/wia/WiaDeviceManager.h"

namespace {

// 50 tries with 100 ms after each bound the waiting for a camera's event at about 5 seconds, not
// counting the time the synchronize commands themselves take.
constexpr int kCameraSyncTries = 50;
constexpr int kCameraSyncWaitMs = 100;
// Thumbnails larger than this are not believed.
constexpr int kMaxThumbSide = 4096;

// Forwards device events to its TVLWia through a plain pointer. The device manager may hold this
// object longer than the TVLWia lives, so the destructor of TVLWia sets the pointer to null and
// later events are then ignored.
class TWiaEventCallBack final : public IVLWiaEventCallback {
 public:
  explicit TWiaEventCallBack(TVLWia* wia) : WIA(wia) {}
  TVLWiaResult ImageEventCallback(const TVLGuid& eventGuid, const std::string&, const std::string&,
                                  const std::string&, int32_t, const std::string&) override {
    if (WIA) WIA->HandleEvent(eventGuid);
    return VLWIA_S_OK;
  }
  TVLWia* WIA;
};

TVLWiaDeviceType DeviceTypeOf(int64_t devType) {
  // The main device type is in the upper 16 bits and the subtype in the lower ones: 0x00020001
  // gives 2. A type without a case of its own counts as a scanner.
  switch (devType >> 16) {
    case VLWIA_StiDeviceTypeDigitalCamera: return vlwDigitalCamera;
    case VLWIA_StiDeviceTypeStreamingVideo: return vlwStreamingVideo;
    default: return vlwScanner;
  }
}

// The GUID text form a written string must have to be written as a GUID.
bool LooksLikeGuid(const std::string& s) {
  // Tests the shape only: braces and dashes at their places in at least 38 characters. The digits
  // are not looked at and longer text passes too, so the caller cuts the text to 38 characters and
  // still has to handle a failed parse.
  return s.size() > 37 && s[0] == '{' && s[9] == '-' && s[14] == '-' && s[19] == '-' && s[24] == '-' && s[37] == '}';
}

// With whole set, every parameter of the page replaces those of dest. Otherwise just resolution,
// sample layout and size are copied, and the other settings in dest survive.
void CopyPageParams(TIOParams& dest, const TIOParams& page, bool whole) {
  if (whole) {
    dest.Assign(page);
    return;
  }
  dest.UpdateDpi(page.DpiX(), page.DpiY());
  dest.BitsPerSample = page.BitsPerSample;
  dest.SamplesPerPixel = page.SamplesPerPixel;
  dest.SetWidth(page.Width());
  dest.SetHeight(page.Height());
}

std::string ReplaceExtension(const std::string& name, const char* ext) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory, not to an extension: "out.d/page" becomes
  // "out.d/page.bmp", while "out/page.tmp" becomes "out/page.bmp".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (hasExt ? name.substr(0, dot) : name) + ext;
}

}  // namespace

TVLWiaItemType VLWiaItemTypeFromFlags(uint32_t flags) {
  TVLWiaItemType t;
  // Bit k stands for member k + 1, because member 0 (free) has no bit of its own. Flags of 5 have
  // bits 0 and 2 set and so give members 1 and 3, image and folder.
  for (int k = 0; k <= 17; ++k)
    if (flags & (1u << k)) t.Include(static_cast<TVLWiaItemTypeMember>(k + 1));
  if (flags & VLWiaItemTypeRemoved) t.Include(witRemoved);
  if (flags & VLWiaItemTypeMask) t.Include(witMask);
  return t;
}

TVLWia::TVLWia() : TVLWia(VLWiaCreateDeviceManager()) {}

TVLWia::TVLWia(std::shared_ptr<IVLWiaDevMgr> Manager) : fIWiaDevMgr(std::move(Manager)) {
  fWait = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // Without a manager the object can still be called but stays inert: the device list is empty,
  // and connecting, the dialogs and transfers return false.
  if (!fIWiaDevMgr) return;
  fEventCallBack = std::make_shared<TWiaEventCallBack>(this);
  // One callback object serves all three events. Each registration is held in a member of its own
  // so that the destructor can release it.
  fIWiaDevMgr->RegisterEventCallbackInterface(VLWIA_REGISTER_EVENT_CALLBACK, "", VLWIA_EVENT_ITEM_CREATED,
                                              fEventCallBack, fEventCallBack1);
  fIWiaDevMgr->RegisterEventCallbackInterface(VLWIA_REGISTER_EVENT_CALLBACK, "", VLWIA_EVENT_ITEM_DELETED,
                                              fEventCallBack, fEventCallBack2);
  fIWiaDevMgr->RegisterEventCallbackInterface(VLWIA_REGISTER_EVENT_CALLBACK, "", VLWIA_EVENT_TREE_UPDATED,
                                              fEventCallBack, fEventCallBack3);
}

TVLWia::~TVLWia() {
  // The registrations go first, then the callback's pointer back to this object is cleared, so an
  // event that still arrives finds nothing to call while the tree is being freed.
  fEventCallBack1.reset();
  fEventCallBack2.reset();
  fEventCallBack3.reset();
  if (fEventCallBack) static_cast<TWiaEventCallBack*>(fEventCallBack.get())->WIA = nullptr;
  FreeTree();
}

// Transfer looks at whether this text is empty before it adds a general reason, so a more precise
// one recorded deeper down is kept.
void TVLWia::Fail(const std::string& Reason) {
  fLastErrorStr = Reason;
  VLTW_Log("WIA", Reason);
}

// --- devices ------------------------------------------------------------------------------------

void TVLWia::EnumerateDevices() {
  // Clearing comes first, so a failed enumeration leaves an empty list rather than a stale one. It
  // also invalidates pointers obtained from GetDevicesInfo.
  fDevicesInfo.clear();
  if (!fIWiaDevMgr) return;
  std::unique_ptr<IVLWiaEnumDevInfo> devices;
  if (fIWiaDevMgr->EnumDeviceInfo(VLWIA_DEVINFO_ENUM_LOCAL, devices) != VLWIA_S_OK || !devices) return;
  devices->Reset();
  static const TVLWiaPropId ids[] = {VLWIA_DIP_DEV_ID,      VLWIA_DIP_DEV_NAME,    VLWIA_DIP_DEV_TYPE,
                                     VLWIA_DIP_DRIVER_VERSION, VLWIA_DIP_PORT_NAME, VLWIA_DIP_SERVER_NAME,
                                     VLWIA_DIP_VEND_DESC};
  std::shared_ptr<IVLWiaPropertyStorage> info;
  while (devices->Next(info) == VLWIA_S_OK && info) {
    std::vector<TVLWiaValue> v;
    // The values are in the order of ids, which the indexes below rely on. A device whose
    // properties cannot be read is left out, so a device index counts listed devices only.
    if (info->ReadMultiple(ids, v) == VLWIA_S_OK && v.size() == std::size(ids)) {
      TVLWiaDeviceInfo d;
      d.ID = v[0].AsString();
      d.Name = v[1].AsString();
      d.DeviceType = DeviceTypeOf(v[2].AsInteger());
      d.DriverVersion = v[3].AsString();
      d.PortName = v[4].AsString();
      d.ServerName = v[5].AsString();
      d.Vendor = v[6].AsString();
      fDevicesInfo.push_back(std::move(d));
    }
    info.reset();
  }
}

int TVLWia::DevicesInfoCount() {
  // Counting can open device 0, since this connects when nothing is open yet. An empty list is
  // enumerated again at each call, so a device plugged in later is found; a filled list stays
  // until it is refreshed.
  EnsureConnected();
  if (fDevicesInfo.empty()) EnumerateDevices();
  return static_cast<int>(fDevicesInfo.size());
}

const TVLWiaDeviceInfo* TVLWia::GetDevicesInfo(int idx) {
  if (fDevicesInfo.empty()) EnumerateDevices();
  // The pointer leads into the list and is valid until the next enumeration. An index out of range
  // gives null.
  return idx >= 0 && idx < static_cast<int>(fDevicesInfo.size()) ? &fDevicesInfo[static_cast<size_t>(idx)] : nullptr;
}

void TVLWia::Refresh() {
  fDevicesInfo.clear();
  EnumerateDevices();
}

// Compares names without regard to case. When several devices share a name the first one wins, and
// -1 means there is no match.
int TVLWia::SourceNameToIndex(const std::string& sName) {
  if (fDevicesInfo.empty()) EnumerateDevices();
  const std::string want = VLLowerCase(sName);
  for (size_t i = 0; i < fDevicesInfo.size(); ++i)
    if (VLLowerCase(fDevicesInfo[i].Name) == want) return static_cast<int>(i);
  return -1;
}

void TVLWia::FreeTree() { fRoot.reset(); }

// Builds the node for one device item and, through BuildChildren, which calls back here, the whole
// branch below it. This must not be null. If the type cannot be read, flags stays 0 and the node
// gets neither types nor children.
std::unique_ptr<TVLWiaItem> TVLWia::MakeItem(std::shared_ptr<IVLWiaItem> This) {
  auto node = std::make_unique<TVLWiaItem>();
  node->This = std::move(This);
  int32_t flags = 0;
  node->This->GetItemType(flags);
  node->ItemType = VLWiaItemTypeFromFlags(static_cast<uint32_t>(flags));
  if (static_cast<uint32_t>(flags) & VLWiaItemTypeFolder) BuildChildren(*node);
  return node;
}

// Appends to the children already present, so UpdateItems clears them beforehand. A failed
// enumeration adds nothing and is not reported.
void TVLWia::BuildChildren(TVLWiaItem& parent) {
  std::unique_ptr<IVLWiaEnumItem> items;
  if (parent.This->EnumChildItems(items) != VLWIA_S_OK || !items) return;
  std::shared_ptr<IVLWiaItem> child;
  while (items->Next(child) == VLWIA_S_OK && child) {
    parent.Children.push_back(MakeItem(std::move(child)));
    child.reset();
  }
}

bool TVLWia::Connect(int Idx) {
  // The tree stays while a transfer walks it (a page handler may ask for another device).
  if (!fIWiaDevMgr || fInTransfer) return false;
  // The old tree goes before the new device is opened, so item pointers handed out earlier are
  // invalid from here even if the rest fails. After a failure there is no tree, and the next
  // EnsureConnected tries device 0.
  FreeTree();
  fCurrentIndex = Idx;
  const TVLWiaDeviceInfo* info = GetDevicesInfo(Idx);
  if (!info) return false;
  std::shared_ptr<IVLWiaItem> root;
  const TVLWiaResult r = fIWiaDevMgr->CreateDevice(info->ID, root);
  if (r != VLWIA_S_OK || !root) {
    Fail("Cannot open the WIA device \"" + info->Name + "\": " + VLWiaResultText(r));
    return false;
  }
  // A camera starts out by delivering pictures it already stores; other devices are told to take
  // one at each transfer. Each successful open sets this anew.
  fTakePicture = info->DeviceType != vlwDigitalCamera;
  fRoot = std::make_unique<TVLWiaItem>();
  fRoot->This = std::move(root);
  UpdateItems();
  return true;
}

bool TVLWia::EnsureConnected() { return fRoot != nullptr || Connect(0); }

// Keeps the root node but replaces everything below it, so pointers to other items become invalid.
// It does nothing during a transfer, whose item may be one of those nodes.
void TVLWia::UpdateItems() {
  if (!fRoot || fInTransfer) return;
  fRoot->Children.clear();
  int32_t flags = 0;
  fRoot->This->GetItemType(flags);
  fRoot->ItemType = VLWiaItemTypeFromFlags(static_cast<uint32_t>(flags));
  BuildChildren(*fRoot);
}

bool TVLWia::ConnectTo(int Idx) {
  if (!Connect(Idx)) return false;
  // Runs for explicit connections, by index, name or dialog. The silent connection made by
  // EnsureConnected goes straight to Connect and does not notify.
  if (fOnConnected) fOnConnected();
  return true;
}

bool TVLWia::ConnectTo(const std::string& sName) {
  if (sName.empty()) return false;
  const int idx = SourceNameToIndex(sName);
  return idx >= 0 && ConnectTo(idx);
}

bool TVLWia::ConnectToUsingDialog(bool ExceptOnNoSrc) {
  if (!fIWiaDevMgr || fInTransfer) return false;
  // The present device is let go before the dialog opens, so cancelling leaves no device
  // connected.
  FreeTree();
  std::string id;
  const TVLWiaResult r = fIWiaDevMgr->SelectDeviceDlgID(fOwnerWindow, 0, VLWIA_SELECT_DEVICE_NODEFAULT, id);
  // Cancelling the dialog ends here as well, since it gives a result other than VLWIA_S_OK; with
  // ExceptOnNoSrc it therefore throws too.
  if (r != VLWIA_S_OK) {
    if (ExceptOnNoSrc) throw EVLException("WIA device not found!");
    return false;
  }
  // The list may be older than the chosen device. It is read again so that the ID from the dialog
  // can be turned into the index ConnectTo needs.
  Refresh();
  for (size_t i = 0; i < fDevicesInfo.size(); ++i)
    if (fDevicesInfo[i].ID == id) return ConnectTo(static_cast<int>(i));
  return false;
}

// --- items --------------------------------------------------------------------------------------

TVLWiaItem* TVLWia::FindImageItem(TVLWiaItem* from, bool first) {
  if (!from) return nullptr;
  if (from->ItemType.Contains(witImage)) return from;
  if (!from->ItemType.Contains(witFolder)) return nullptr;
  const size_t n = from->Children.size();
  for (size_t k = 0; k < n; ++k) {
    TVLWiaItem* found = FindImageItem(from->Children[first ? k : n - 1 - k].get(), first);
    if (found) return found;
  }
  return nullptr;
}

// May still return null when there is no device or no image; ReadProperty and WriteProperty accept
// that and report an empty value or false.
TVLWiaItem* TVLWia::ItemOrFirst(TVLWiaItem* Item) {
  if (Item) return Item;
  EnsureConnected();
  return FirstImageItem();
}

// A missing item counts as deleted. The mark set by DeleteItem is tested before the device is
// asked, and a device error other than "item deleted" leaves the item counted as present.
bool TVLWia::IsItemDeleted(TVLWiaItem* Item) {
  if (!Item || !Item->This) return true;
  if (Item->ItemType.Contains(witDeleted)) return true;
  int32_t flags = 0;
  const TVLWiaResult r = Item->This->GetItemType(flags);
  return r == VLWIA_ERROR_ITEM_DELETED || (r == VLWIA_S_OK && (static_cast<uint32_t>(flags) & VLWiaItemTypeDeleted));
}

bool TVLWia::DeleteItem(TVLWiaItem* Item) {
  if (!Item || !Item->This) return false;
  if (Item->This->DeleteItem(0) != VLWIA_S_OK) return false;
  // The node stays in the tree with a mark, so pointers to it remain valid; FillTreeView leaves
  // marked items out.
  Item->ItemType.Include(witDeleted);
  return true;
}

void TVLWia::FillTreeView(std::vector<TVLWiaTreeNode>& Items, bool IncludeDescription) {
  Items.clear();
  if (!EnsureConnected()) return;
  // The position of each word must match the value of its TVLWiaItemTypeMember, because the loop
  // below turns the index into a member. Removed is handled apart from the table.
  static const char* const kWords[] = {" Free",         " Image",     " File",      " Folder",    " Root",
                                       " Analyze",      " Audio",     " Device",    " Deleted",   " Disconnected",
                                       " HPanorama",    " VPanorama", " Burst",     " Storage",   " Transfer",
                                       " Generated",    " HasAttachments", " Video"};
  auto text = [&](TVLWiaItem& item) {
    std::string s = ReadProperty(&item, VLWIA_IPA_ITEM_NAME).AsString();
    if (IncludeDescription) {
      s += " ( ";
      for (int m = 0; m < static_cast<int>(std::size(kWords)); ++m)
        if (item.ItemType.Contains(static_cast<TVLWiaItemTypeMember>(m))) s += kWords[m];
      if (item.ItemType.Contains(witRemoved)) s += " Removed";
      s += " )";
    }
    return s;
  };
  std::function<void(TVLWiaItem&, TVLWiaTreeNode&)> add = [&](TVLWiaItem& item, TVLWiaTreeNode& node) {
    node.Text = text(item);
    // Borrowed from the tree: the pointer is invalid once the device is changed or its items are
    // read again.
    node.Data = &item;
    for (auto& child : item.Children) {
      if (IsItemDeleted(child.get())) continue;
      node.Children.emplace_back();
      // The reference to the new node holds only until the next sibling is appended. The recursion
      // completes the node before that happens.
      add(*child, node.Children.back());
    }
  };
  Items.emplace_back();
  add(*fRoot, Items.back());
}

bool TVLWia::GetItemThumbnail(TVLWiaItem* Item, TVLBitmap& destBitmap) {
  Item = ItemOrFirst(Item);
  if (!Item) return false;
  const TVLWiaValue thumb = ReadProperty(Item, VLWIA_IPC_THUMBNAIL);
  const int64_t w = ReadProperty(Item, VLWIA_IPC_THUMB_WIDTH).AsInteger();
  const int64_t h = ReadProperty(Item, VLWIA_IPC_THUMB_HEIGHT).AsInteger();
  const auto* bytes = thumb.Get<std::vector<uint8_t>>();
  // An item without a thumbnail is an ordinary case and returns false with no error text; the
  // checks below do record one.
  if (!bytes || w == 0 || h == 0) return false;
  if (w < 0 || h < 0 || w > kMaxThumbSide || h > kMaxThumbSide) {
    Fail("The WIA device states a thumbnail of " + std::to_string(w) + " x " + std::to_string(h) + " pixels");
    return false;
  }
  // Rows of 3 bytes per pixel are padded to a multiple of 4: a width of 5 needs 15 bytes and takes
  // 16. With both sides limited to 4096, stride times height is at most 12288 * 4096 = 50331648
  // bytes.
  const size_t stride = (static_cast<size_t>(w) * 3 + 3) & ~size_t{3};
  if (bytes->size() < stride * static_cast<size_t>(h)) {
    Fail("The WIA device's thumbnail holds fewer bytes than its stated size");
    return false;
  }
  if (!destBitmap.Allocate(static_cast<int>(w), static_cast<int>(h), vl24RGB)) return false;
  // The data holds the bottom row first, so row 0 of the source goes to scanline h - 1. The
  // padding is not copied.
  for (int64_t y = 0; y < h; ++y)
    std::memcpy(destBitmap.GetScanline(static_cast<int>(h - 1 - y)), bytes->data() + stride * static_cast<size_t>(y),
                static_cast<size_t>(w) * 3);
  destBitmap.FlushWorkingRow();
  return true;
}

// --- properties -----------------------------------------------------------------------------------

TVLWiaValue TVLWia::ReadProperty(TVLWiaItem* Item, TVLWiaPropId PropId) {
  if (!Item || !Item->This) return {};
  IVLWiaPropertyStorage* storage = Item->This->PropertyStorage();
  if (!storage) return {};
  std::vector<TVLWiaValue> values;
  const TVLWiaPropId ids[] = {PropId};
  if (storage->ReadMultiple(ids, values) != VLWIA_S_OK || values.size() != 1) return {};
  TVLWiaValue& v = values[0];
  // GUIDs are handed out as text, which WriteProperty turns back into a GUID. Unsigned 16-bit
  // lists become signed ones, so 65535 reads as -1.
  if (const TVLGuid* g = v.Get<TVLGuid>()) return VLGuidToString(*g);
  if (const auto* u16 = v.Get<std::vector<uint16_t>>()) return std::vector<int16_t>(u16->begin(), u16->end());
  return std::move(v);
}

bool TVLWia::WriteProperty(TVLWiaItem* Item, TVLWiaPropId PropId, const TVLWiaValue& val) {
  if (!Item || !Item->This) return false;
  IVLWiaPropertyStorage* storage = Item->This->PropertyStorage();
  if (!storage) return false;
  TVLWiaValue out = val;
  // Text of GUID shape is written as a real GUID. If it does not parse, it is written unchanged as
  // a string.
  if (const std::string* s = val.Get<std::string>(); s && LooksLikeGuid(*s))
    if (auto g = VLGuidFromString(std::string_view(*s).substr(0, 38))) out = *g;
  const TVLWiaPropId ids[] = {PropId};
  const TVLWiaValue values[] = {out};
  return storage->WriteMultiple(ids, values) == VLWIA_S_OK;
}

TVLWiaValue TVLWia::GetDeviceProperty(TVLWiaPropId PropId) {
  if (!EnsureConnected()) return {};
  return ReadProperty(fRoot.get(), PropId);
}

bool TVLWia::SetDeviceProperty(TVLWiaPropId PropId, int32_t val) { return SetDevicePropertyVariant(PropId, val); }

bool TVLWia::SetDevicePropertyVariant(TVLWiaPropId PropId, const TVLWiaValue& val) {
  if (!EnsureConnected()) return false;
  return WriteProperty(fRoot.get(), PropId, val);
}

TVLWiaValue TVLWia::GetItemProperty(TVLWiaPropId PropId, TVLWiaItem* Item) {
  return ReadProperty(ItemOrFirst(Item), PropId);
}

bool TVLWia::SetItemProperty(TVLWiaPropId PropId, int32_t val, TVLWiaItem* Item) {
  return SetItemPropertyVariant(PropId, val, Item);
}

bool TVLWia::SetItemPropertyVariant(TVLWiaPropId PropId, const TVLWiaValue& val, TVLWiaItem* Item) {
  return WriteProperty(ItemOrFirst(Item), PropId, val);
}

void TVLWia::GetItemPropertyAttrib(TVLWiaPropId PropId, TVLWiaItem* Item, TVLWiaAttrib& attrib,
                                   std::unique_ptr<TVLWiaValues>& values) {
  // Both results are reset before anything can fail, so values is never null on return.
  // CheckedResolution depends on this when it reads the range.
  attrib = {};
  values = std::make_unique<TVLWiaValues>();
  Item = ItemOrFirst(Item);
  if (!Item || !Item->This || !Item->This->PropertyStorage()) return;
  std::vector<uint32_t> flags;
  std::vector<TVLWiaValue> valid;
  const TVLWiaPropId ids[] = {PropId};
  if (Item->This->PropertyStorage()->GetPropertyAttributes(ids, flags, valid) != VLWIA_S_OK || flags.size() != 1 ||
      valid.size() != 1)
    return;
  const uint32_t f = flags[0];
  const std::pair<uint32_t, TVLWiaAttribMember> map[] = {
      {VLWIA_PROP_READ, vlwaRead},   {VLWIA_PROP_WRITE, vlwaWrite}, {VLWIA_PROP_SYNC_REQUIRED, vlwaSyncRequired},
      {VLWIA_PROP_NONE, vlwaNone},   {VLWIA_PROP_RANGE, vlwaRange}, {VLWIA_PROP_LIST, vlwaList},
      {VLWIA_PROP_FLAG, vlwaFlag},   {VLWIA_PROP_CACHEABLE, vlwaCacheable}};
  for (auto [bit, member] : map)
    if (f & bit) attrib.Include(member);

  TVLWiaValues& out = *values;
  // A GUID list is taken as values only, without the count and nominal entries that lead an
  // integer list, so its size is the count and normal is set to 0.
  if (const auto* guids = valid[0].Get<std::vector<TVLGuid>>()) {
    if (f & VLWIA_PROP_LIST) {
      out.normal = int32_t{0};
      out.count = static_cast<int>(guids->size());
      for (const TVLGuid& g : *guids) out.values.emplace_back(VLGuidToString(g));
    }
    return;
  }
  if (!valid[0].Get<std::vector<int16_t>>() && !valid[0].Get<std::vector<int32_t>>()) return;
  const std::vector<int64_t> v = valid[0].AsIntegers();
  auto at = [&](size_t i) { return TVLWiaValue(static_cast<int32_t>(v[i])); };
  if (f & VLWIA_PROP_RANGE) {
    // Each entry is tested by itself, so a short vector fills what it has: two entries give min
    // and normal and leave max and step empty.
    if (v.size() > VLWIA_RANGE_MIN) out.min = at(VLWIA_RANGE_MIN);
    if (v.size() > VLWIA_RANGE_NOM) out.normal = at(VLWIA_RANGE_NOM);
    if (v.size() > VLWIA_RANGE_MAX) out.max = at(VLWIA_RANGE_MAX);
    if (v.size() > VLWIA_RANGE_STEP) out.step = at(VLWIA_RANGE_STEP);
  } else if (f & VLWIA_PROP_LIST) {
    if (v.size() < VLWIA_LIST_VALUES) return;
    // A count beyond the values present is not believed.
    const int64_t stated = v[VLWIA_LIST_COUNT];
    // Entries 0 and 1 are the count and the nominal value. For {5, 300, 100, 200, 300} three
    // values are present, so a stated count of 5 becomes 3; a negative one becomes 0. The size
    // test above keeps present from going below zero, which clamp needs for its upper bound.
    const int64_t present = static_cast<int64_t>(v.size()) - VLWIA_LIST_VALUES;
    out.count = static_cast<int>(std::clamp<int64_t>(stated, 0, present));
    out.normal = at(VLWIA_LIST_NOM);
    for (int i = 0; i < out.count; ++i) out.values.push_back(at(VLWIA_LIST_VALUES + static_cast<size_t>(i)));
  } else if (f & VLWIA_PROP_FLAG) {
    if (!v.empty()) out.normal = at(VLWIA_FLAG_NOM);
  }
}

TVLDocumentCapabilities TVLWia::DocumentCapabilities() {
  const int64_t v = GetDeviceProperty(VLWIA_DPS_DOCUMENT_HANDLING_CAPABILITIES).AsInteger();
  TVLDocumentCapabilities c;
  if (v & VLWIA_FEED) c.Include(vldcFeeder);
  if (v & VLWIA_FLAT) c.Include(vldcFlatbed);
  if (v & VLWIA_DETECT_FLAT) c.Include(vldcDetectFlatbed);
  if (v & VLWIA_DETECT_SCAN) c.Include(vldcDetectByScanning);
  if (v & VLWIA_DETECT_FEED) c.Include(vldcDetectFeeder);
  if (v & VLWIA_DUP) c.Include(vldcDuplexer);
  return c;
}

TVLDocumentStatus TVLWia::DocumentStatus() {
  const int64_t v = GetDeviceProperty(VLWIA_DPS_DOCUMENT_HANDLING_STATUS).AsInteger();
  TVLDocumentStatus s;
  // Here bit k is member k directly, without the shift by one used for item types: a status of 3
  // gives members 0 and 1.
  for (int k = 0; k < 6; ++k)
    if (v & (1 << k)) s.Include(static_cast<TVLDocumentStatusMember>(k));
  return s;
}

// --- acquisition frame -------------------------------------------------------------------------------

namespace {
// A resolution the item reports outside the range it states is not used:
// a frame placed with it would land elsewhere on the bed.
double CheckedResolution(TVLWia& wia, TVLWiaPropId id) {
  const double res = wia.GetItemProperty(id).AsDouble();
  // Written as a negation so that NaN is rejected together with zero and negative values. A result
  // of 0 tells the frame methods that no usable resolution exists.
  if (!(res > 0)) return 0;
  TVLWiaAttrib attrib;
  std::unique_ptr<TVLWiaValues> range;
  wia.GetItemPropertyAttrib(id, nullptr, attrib, range);
  if (attrib.Contains(vlwaRange) && !range->min.IsEmpty() && !range->max.IsEmpty() &&
      (res < range->min.AsDouble() || res > range->max.AsDouble())) {
    VLTW_Log("WIA", "The device reports a resolution of " + std::to_string(static_cast<long long>(res)) +
                        " dpi outside its range " + range->min.AsString() + ".." + range->max.AsString());
    return 0;
  }
  return res;
}
}  // namespace

double TVLWia::AcquireFrame(int Index) {
  if (Index < 0 || Index > 3) return 0;
  // Index 0 is left, 1 top, 2 right and 3 bottom, so even indexes are horizontal. The device works
  // in pixels and the frame is in inches: position 300 and extent 600 at 300 dpi give a left edge
  // of 1.0 and a right edge of 3.0.
  const bool x = Index % 2 == 0;
  const double res = CheckedResolution(*this, x ? VLWIA_IPS_XRES : VLWIA_IPS_YRES);
  if (res == 0) return 0;
  const double pos = GetItemProperty(x ? VLWIA_IPS_XPOS : VLWIA_IPS_YPOS).AsDouble();
  if (Index < 2) return pos / res;
  // Right and bottom read back as the edge positions they are written as.
  const double extent = GetItemProperty(x ? VLWIA_IPS_XEXTENT : VLWIA_IPS_YEXTENT).AsDouble();
  return (pos + extent) / res;
}

void TVLWia::SetAcquireFrame(int Index, double Value) {
  if (Index < 0 || Index > 3) return;
  const bool x = Index % 2 == 0;
  const double res = CheckedResolution(*this, x ? VLWIA_IPS_XRES : VLWIA_IPS_YRES);
  if (res == 0) return;
  const TVLWiaPropId posId = x ? VLWIA_IPS_XPOS : VLWIA_IPS_YPOS;
  auto toInt = [](double v) {
    // Converting a double outside the 32-bit range is undefined in C++, so the value is clamped
    // before the cast.
    return static_cast<int32_t>(std::clamp(std::trunc(v), double{INT32_MIN}, double{INT32_MAX}));
  };
  if (Index < 2) {
    SetItemProperty(posId, toInt(Value * res));
  } else {
    // The device stores an extent, not an edge, so right and bottom are reckoned from the position
    // in force now. Set left and top first, as moving them later shifts the opposite edge. At 300
    // dpi with position 300, a right edge of 3.0 gives 900 - 300 = 600.
    const double pos = GetItemProperty(posId).AsDouble();
    SetItemProperty(x ? VLWIA_IPS_XEXTENT : VLWIA_IPS_YEXTENT, toInt(std::fabs(std::trunc(Value * res - pos))));
  }
}

// --- dialogs and transfer ---------------------------------------------------------------------------

bool TVLWia::ShowAcquireDialog(bool SystemDialog) {
  if (!fIWiaDevMgr || fInTransfer || !EnsureConnected()) return false;
  fRoot->Children.clear();
  std::vector<std::shared_ptr<IVLWiaItem>> items;
  const TVLWiaResult r =
      fRoot->This->DeviceDlg(fOwnerWindow, SystemDialog ? VLWIA_DEVICE_DIALOG_USE_COMMON_UI : 0, 0, items);
  if (r != VLWIA_S_OK) {
    // The children were dropped before the dialog opened, so a cancelled dialog has to read the
    // device's full tree again.
    UpdateItems();
    return false;
  }
  // After a successful dialog the tree holds just the items it returned, so a transfer without a
  // given item starts from the user's choice.
  for (auto& item : items)
    if (item) fRoot->Children.push_back(MakeItem(std::move(item)));
  return true;
}

// Records the event before calling the handler; Transfer polls fLastEvent to learn when a camera
// has its new picture. Other events change nothing and are not passed on.
void TVLWia::HandleEvent(const TVLGuid& EventGuid) {
  if (EventGuid == VLWIA_EVENT_TREE_UPDATED)
    fLastEvent = vleTreeUpdated;
  else if (EventGuid == VLWIA_EVENT_ITEM_CREATED)
    fLastEvent = vleItemCreated;
  else if (EventGuid == VLWIA_EVENT_ITEM_DELETED)
    fLastEvent = vleItemDeleted;
  else
    return;
  if (fItemsTreeUpdated) fItemsTreeUpdated();
}

bool TVLWia::Transfer(TVLWiaItem* Item, bool MultiPage) {
  // Tested before the resets below, so a nested call from a page handler leaves the running
  // transfer's error text and page count alone.
  if (fInTransfer) return false;
  fLastErrorStr.clear();
  fPagesDelivered = 0;
  if (!fIWiaDevMgr) return false;
  if (!EnsureConnected()) {
    if (fLastErrorStr.empty()) Fail("No WIA device to acquire from");
    return false;
  }
  if (!Item) Item = FirstImageItem();
  // Having no image is acceptable when the take-picture command may still create one.
  if (!Item && (!fTakePicture || !fRoot)) {
    Fail("The WIA device has no image to transfer");
    return false;
  }

  // A device that refuses the multi-page form is asked for the single-page one, so a MultiPage
  // request can fall back without an error.
  if (!MultiPage || !SetItemProperty(VLWIA_IPA_TYMED, VLTYMED_MULTIPAGE_CALLBACK, Item))
    SetItemProperty(VLWIA_IPA_TYMED, VLTYMED_CALLBACK, Item);

  const TVLWiaDeviceInfo* info = GetDevicesInfo(fCurrentIndex);
  const bool camera = info && info->DeviceType == vlwDigitalCamera;
  // Holds an item the take-picture command handed out that the tree does not list.
  std::unique_ptr<TVLWiaItem> taken;
  if (fTakePicture) {
    // Cleared before the command is sent; an event left over from earlier would end the wait below
    // at once.
    fLastEvent = vleNone;
    std::shared_ptr<IVLWiaItem> created;
    fRoot->This->DeviceCommand(0, VLWIA_CMD_TAKE_PICTURE, created);
    if (camera) {
      std::shared_ptr<IVLWiaItem> none;
      // Ends at the first recorded event. If none comes in all tries the transfer still goes on
      // with whatever the refreshed tree shows.
      for (int i = 0; i < kCameraSyncTries; ++i) {
        fRoot->This->DeviceCommand(0, VLWIA_CMD_SYNCHRONIZE, none);
        if (fLastEvent != vleNone) break;
        fWait(kCameraSyncWaitMs);
      }
      UpdateItems();  // the old item pointers are gone with the old tree
      Item = LastImageItem();
    }
    if (created) {
      std::function<TVLWiaItem*(TVLWiaItem*)> find = [&](TVLWiaItem* n) -> TVLWiaItem* {
        if (n->This == created) return n;
        for (auto& c : n->Children)
          if (TVLWiaItem* f = find(c.get())) return f;
        return nullptr;
      };
      // The item returned by the command takes precedence over the choice made so far. It is
      // matched by interface pointer; if the tree has no such node, a separate one is made that
      // lives until this method returns.
      Item = find(fRoot.get());
      if (!Item) {
        taken = MakeItem(created);
        Item = taken.get();
      }
    }
    if (!Item) {
      Fail("The WIA device took no picture to transfer");
      return false;
    }
  }

  // The result is ignored because GetPage goes by the format stated in each page's header, not by
  // the one requested here.
  SetItemPropertyVariant(VLWIA_IPA_FORMAT,
                         fTransferFormat == vltfJpeg ? VLWiaImgFmt_JPEG : VLWiaImgFmt_MEMORYBMP, Item);

  IVLWiaDataTransfer* transfer = Item->This->DataTransfer();
  if (!transfer) {
    Fail("The WIA item offers no data transfer");
    return false;
  }
  TWiaDataCallBack callback;
  callback.OnGetPage = [this](const TVLWiaDataCallbackHeader& header, const uint8_t* data, size_t datalen) {
    return GetPage(header, data, datalen);
  };
  callback.OnProgress = fOnProgress;
  TVLWiaResult r;
  {
    // Clears the state also when an exception leaves the transfer. Otherwise fInTransfer would
    // stay set and later connections and transfers would be refused.
    struct TRunning {
      TVLWia& W;
      ~TRunning() {
        W.fInTransfer = false;
        W.fTransferItem = nullptr;
      }
    } running{*this};
    fTransferItem = Item;
    fInTransfer = true;
    TVLWiaDataTransferInfo transferInfo;
    // Pages reach GetPage from within this call, which is why the item and the running flag are
    // set beforehand.
    r = transfer->idtGetBandedData(transferInfo, callback);
  }

  if (fTakePicture && fDeleteTakenPicture && camera) DeleteItem(Item);

  // The most precise reason wins: one recorded by GetPage, then the callback's own, then
  // cancellation, and last the result code with the number of pages already delivered. Pages
  // handed on before a failure are not taken back.
  if (r != VLWIA_S_OK && fLastErrorStr.empty()) {
    if (!callback.Error.empty())
      Fail(callback.Error);
    else if (r == VLWIA_S_FALSE)
      Fail("The WIA transfer was cancelled");
    else
      Fail("The WIA transfer failed after " + std::to_string(fPagesDelivered) + " page(s): " + VLWiaResultText(r));
  }
  return r == VLWIA_S_OK;
}

void TVLWia::SaveBuffer(const uint8_t* data, size_t datalen) {
  // Relies on GetPage having set fTransferFormat for this very page. A memory bitmap lacks the BMP
  // file header and is therefore saved as .raw. A failed save is logged and the page still counts.
  const char* ext = fTransferFormat == vltfBitmap ? ".bmp" : fTransferFormat == vltfJpeg ? ".jpg" : ".raw";
  const std::string name = ReplaceExtension(fSaveTransferBufferAs, ext);
  auto file = TVLFileStream::Open(name, vlfmCreate);
  if (!file || !file->WriteBuffer(data, datalen)) VLTW_Log("WIA", "Cannot save the transfer buffer to " + name);
}

bool TVLWia::GetPage(const TVLWiaDataCallbackHeader& header, const uint8_t* data, size_t datalen) {
  const int number = fPagesDelivered + 1;
  // Exceptions from the decoder or a page handler are turned into a refused page here, so they do
  // not unwind through the WIA transfer that called.
  try {
    TIOParams params;
    // The item's resolution stands for a page that states none.
    if (fTransferItem) {
      const double xres = ReadProperty(fTransferItem, VLWIA_IPS_XRES).AsDouble();
      const double yres = ReadProperty(fTransferItem, VLWIA_IPS_YRES).AsDouble();
      // Set before decoding, so that a resolution found in the page itself can replace it. Unless
      // both values lie between 0 and 100000, neither is used.
      if (xres > 0 && yres > 0 && xres < 100000 && yres < 100000) params.UpdateDpi(xres, yres);
    }
    // The same bitmap receives page after page, so a handler that wants to keep a page must copy
    // it before the next one arrives.
    TVLBitmap& bitmap = ProcessingBitmap ? *ProcessingBitmap : fOwnBitmap;
    const std::span<const uint8_t> bytes(data, datalen);
    std::string error;
    bool ok;
    const TVLGuid& format = header.guidFormatID;
    // The two BMP forms differ in the file header, which the memory form lacks. fTransferFormat
    // changes only after a successful decode, and it then decides the saved file's extension and
    // how much of the parameters is copied.
    if (format == VLWiaImgFmt_MEMORYBMP) {
      ok = VLWiaDecodeBMP(bytes, true, bitmap, params, error);
      if (ok) fTransferFormat = vltfRawBitmap;
    } else if (format == VLWiaImgFmt_BMP) {
      ok = VLWiaDecodeBMP(bytes, false, bitmap, params, error);
      if (ok) fTransferFormat = vltfBitmap;
    } else if (format == VLWiaImgFmt_JPEG) {
      ok = VLWiaDecodeJPEG(bytes, bitmap, params, error);
      if (ok) fTransferFormat = vltfJpeg;
    } else {
      // Handing on the bitmap as it is would pass the previous page off as this one.
      ok = false;
      error = "unknown image format " + VLGuidToString(format);
    }
    if (!ok) {
      Fail("WIA page " + std::to_string(number) + " refused: " + error);
      return false;
    }
    if (!fSaveTransferBufferAs.empty()) SaveBuffer(data, datalen);
    const bool whole = fTransferFormat == vltfJpeg;
    if (fMultiCallBack) {
      TIOParams* io = nullptr;
      fMultiCallBack(&bitmap, io, params.DpiX(), params.DpiY());
      // The handler chooses the record during the call, so its parameters are filled in only after
      // the handler has returned. If it leaves io null, nothing is copied.
      if (io) CopyPageParams(*io, params, whole);
    }
    ProcessingInfo = TVLWProcessingInfo{params.DpiX(), params.DpiY()};
    if (fOwnerParams) CopyPageParams(*fOwnerParams, params, whole);
    // Counted last, so a page whose handler throws is not reported as delivered.
    ++fPagesDelivered;
    return true;
  } catch (const std::exception& e) {
    Fail("WIA page " + std::to_string(number) + " could not be taken: " + e.what());
    return false;
  }
}
