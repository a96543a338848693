/*
 * Turns SANE's device list into TWAIN identities, hands them out one at a time and opens the one
 * an application picks. List rebuilds the table that the other methods read; Identify walks it
 * with a cursor, and Open finds a device by product name. MSG_GET and Open list on demand, while
 * MSG_GETNEXT needs an earlier listing.
 */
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
  // The zeroed Id is never handed out as it is: Identify and Open put the caller's Id back.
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
  // All names are worked out in one call; the three vectors share their index with `found`, so
  // titles[i] belongs to found[i].
  const auto titles = VLSaneSourceNames(vendors, models, names);
  fDevices.clear();
  for (size_t i = 0; i < found.size(); ++i) fDevices.push_back({found[i], IdentityFor(found[i], titles[i])});
  // Set even when no device was found, so MSG_GETNEXT then answers TWRC_ENDOFLIST instead of a
  // sequence error.
  fListed = true;
}

TW_UINT16 TVLSaneSources::Identify(TW_UINT16 msg, TW_IDENTITY& id) {
  switch (msg) {
    case MSG_GETFIRST:
      List();
      fCursor = 0;
      [[fallthrough]];
    case MSG_GETNEXT: {
      if (!fListed) return Fail(TWCC_SEQERROR);
      if (fCursor >= fDevices.size()) return TWRC_ENDOFLIST;
      // The assignment below replaces the whole structure, so the caller's Id is saved across it.
      const TW_UINT32 keep = id.Id;
      id = fDevices[fCursor++].Identity;
      id.Id = keep;
      return TWRC_SUCCESS;
    }
    case MSG_GET: {
      // A manager that knows one source per library gets the first device.
      if (!fListed) List();
      if (fDevices.empty()) return Fail(TWCC_NODS);
      const TW_UINT32 keep = id.Id;
      id = fDevices.front().Identity;
      id.Id = keep;
      return TWRC_SUCCESS;
    }
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

std::unique_ptr<TVLTwainDataSource> TVLSaneSources::Open(TW_IDENTITY& id) {
  if (!fListed) List();
  const std::string name = VLTwainGetString(id.ProductName);
  const TDevice* device = nullptr;
  // An empty name takes the first device; otherwise the product name must match exactly.
  for (const auto& d : fDevices)
    if (VLTwainGetString(d.Identity.ProductName) == name || (name.empty() && !device)) device = &d;
  if (device == nullptr) {
    Fail(TWCC_NODS);
    return nullptr;
  }
  SANE_Status status = SANE_STATUS_GOOD;
  std::string text;
  auto handle = TVLSaneDevice::Open(device->Info.Name, status, text);
  if (!handle) {
    VLSaneLog("sane_open " + device->Info.Name + ": " + text);
    switch (status) {
      case SANE_STATUS_DEVICE_BUSY: Fail(TWCC_MAXCONNECTIONS); break;
      case SANE_STATUS_ACCESS_DENIED: Fail(TWCC_DENIED); break;
      case SANE_STATUS_NO_MEM: Fail(TWCC_LOWMEMORY); break;
      default: Fail(TWCC_CHECKDEVICEONLINE); break;  // gone since it was listed
    }
    return nullptr;
  }
  // `id` is written only once the device is open; a failed open leaves the caller's identity
  // unchanged.
  TW_IDENTITY self = device->Identity;
  self.Id = id.Id;
  auto source = std::make_unique<TVLSaneSource>(self, std::move(handle));
  id = self;
  return source;
}
