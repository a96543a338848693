// The table behind the SANE library's DS_Entry: one TWAIN source per device
// SANE lists (identities through DAT_IDENTITY MSG_GETFIRST / MSG_GETNEXT),
// and one open connection per application. TWAIN's DS_Entry names no
// destination, so an application holds at most one of these devices open at
// a time.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/twain/TwainDataSource.h"
#include "platform/twain/sane/SaneService.h"
#include "platform/twain/sane/SaneSource.h"

// How long listing waits for network backends.
constexpr std::chrono::milliseconds VLSaneListWait{5000};

class TVLSaneSources : public TVLTwainSourceTable {
 public:
  // Lists SANE's devices whenever an enumeration starts, waiting at most
  // `listWait` for network backends.
  explicit TVLSaneSources(std::chrono::milliseconds listWait = VLSaneListWait) : fListWait(listWait) {}
  // A fixed device list instead of SANE's (tests of devices that vanish).
  explicit TVLSaneSources(std::vector<TVLSaneDeviceInfo> devices) : fFixed(std::move(devices)) {}

 private:
  struct TDevice {
    TVLSaneDeviceInfo Info;
    TW_IDENTITY Identity;
  };
  void List();
  TW_UINT16 Identify(TW_UINT16 msg, TW_IDENTITY& id) override;
  std::unique_ptr<TVLTwainDataSource> Open(TW_IDENTITY& id) override;

  std::chrono::milliseconds fListWait = VLSaneListWait;
  std::optional<std::vector<TVLSaneDeviceInfo>> fFixed;
  std::vector<TDevice> fDevices;
  bool fListed = false;
  size_t fCursor = 0;
};
