#include "platform/twain/sane/SaneSources.h"

#include "platform/twain/TwainContainer.h"
#include "platform/twain/sane/SaneLog.h"

namespace {

TW_IDENTITY IdentityFor(const TVLSaneDeviceInfo& d, const std::string& name) {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.Language = TWLG_USERLOCALE;
  id.Version.Country = TWCY_USA;
  VLTwainSetString(id.Version.Info, "SANE " + d.Name);
  id.ProtocolMajor = TWON_PROTOCOLMAJOR;
  id.ProtocolMinor = TWON_PROTOCOLMINOR;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  VLTwainSetString(id.Manufacturer, d.Vendor.empty() ? "SANE" : d.Vendor);
  VLTwainSetString(id.ProductFamily, d.Type.empty() ? "SANE device" : d.Type);
  VLTwainSetString(id.ProductName, name);
  return id;
}

}  // namespace

void TVLSaneSources::List() {
  std::vector<TVLSaneDeviceInfo> found;
  if (fFixed) {
    found = *fFixed;
  } else {
    std::string note;
    found = TVLSaneService::Instance().Devices(fListWait, note);
    if (!note.empty()) VLSaneLog("listing devices: " + note);
  }
  std::vector<std::string> vendors, models, names;
  for (const auto& d : found) {
    vendors.push_back(d.Vendor);
    models.push_back(d.Model);
    names.push_back(d.Name);
  }
  const auto titles = VLSaneSourceNames(vendors, models, names);
  fDevices.clear();
  for (size_t i = 0; i < found.size(); ++i) fDevices.push_back({found[i], IdentityFor(found[i], titles[i])});
  fListed = true;
}

TW_UINT16 TVLSaneSources::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                TW_MEMREF data) {
  if (origin == nullptr) return Fail(TWCC_BADVALUE);
  auto it = fOpen.find(origin->Id);
  if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_IDENTITY) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    if (id == nullptr) return Fail(TWCC_BADVALUE);
    switch (msg) {
      case MSG_GETFIRST:
        List();
        fCursor = 0;
        [[fallthrough]];
      case MSG_GETNEXT: {
        if (!fListed) return Fail(TWCC_SEQERROR);
        if (fCursor >= fDevices.size()) return TWRC_ENDOFLIST;
        const TW_UINT32 keep = id->Id;
        *id = fDevices[fCursor++].Identity;
        id->Id = keep;
        return TWRC_SUCCESS;
      }
      case MSG_GET: {
        // A manager that knows one source per library gets the first device.
        if (!fListed) List();
        if (fDevices.empty()) return Fail(TWCC_NODS);
        const TW_UINT32 keep = id->Id;
        *id = fDevices.front().Identity;
        id->Id = keep;
        return TWRC_SUCCESS;
      }
      case MSG_OPENDS:
        if (it != fOpen.end()) return Fail(TWCC_MAXCONNECTIONS);
        return Open(origin, id);
      case MSG_CLOSEDS:
        if (it == fOpen.end() || it->second->State() != 4) return Fail(TWCC_SEQERROR);
        fOpen.erase(it);
        return TWRC_SUCCESS;
      default: return Fail(TWCC_BADPROTOCOL);
    }
  }
  if (it == fOpen.end()) {
    if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET && data != nullptr) {
      static_cast<TW_STATUS*>(data)->ConditionCode = fCondition;
      static_cast<TW_STATUS*>(data)->Data = 0;
      fCondition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    return Fail(TWCC_SEQERROR);
  }
  return it->second->Entry(dg, dat, msg, data);
}

TW_UINT16 TVLSaneSources::Open(pTW_IDENTITY origin, TW_IDENTITY* id) {
  if (!fListed) List();
  const std::string name = VLTwainGetString(id->ProductName);
  const TDevice* device = nullptr;
  for (const auto& d : fDevices)
    if (VLTwainGetString(d.Identity.ProductName) == name || (name.empty() && !device)) device = &d;
  if (device == nullptr) return Fail(TWCC_NODS);
  SANE_Status status = SANE_STATUS_GOOD;
  std::string text;
  auto handle = TVLSaneDevice::Open(device->Info.Name, status, text);
  if (!handle) {
    VLSaneLog("sane_open " + device->Info.Name + ": " + text);
    switch (status) {
      case SANE_STATUS_DEVICE_BUSY: return Fail(TWCC_MAXCONNECTIONS);
      case SANE_STATUS_ACCESS_DENIED: return Fail(TWCC_DENIED);
      case SANE_STATUS_NO_MEM: return Fail(TWCC_LOWMEMORY);
      default: return Fail(TWCC_CHECKDEVICEONLINE);  // gone since it was listed
    }
  }
  TW_IDENTITY self = device->Identity;
  self.Id = id->Id;
  fOpen[origin->Id] = std::make_unique<TVLSaneSource>(self, std::move(handle));
  *id = self;
  fCondition = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}
