// The client side of a banded transfer: collects the bytes of each page and
// hands every complete page to the page handler (at a new page and at the
// end of the transfer), and reports progress. A false answer of either
// handler asks the device to stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/wia/WiaInterfaces.h"

// One complete page: the transfer's header and the page's bytes.
using TVLWGetPage = std::function<bool(const TVLWiaDataCallbackHeader& header, const uint8_t* data, size_t datalen)>;
// Percentage 0 to 100; false asks to abort.
using TVLWiaOnProgress = std::function<bool(int percentage)>;

class TWiaDataCallBack final : public IVLWiaDataCallback {
 public:
  // A page may not grow past this many bytes: a device that never stops
  // sending ends its transfer instead of the process.
  static constexpr size_t kMaxPageBytes = size_t(1) << 32;

  TVLWiaDataCallbackHeader header;
  bool headerValid = false;
  std::vector<uint8_t> data;
  TVLWGetPage OnGetPage;
  TVLWiaOnProgress OnProgress;
  // Why the callback stopped the transfer on its own (bad message, page too large).
  std::string Error;

  size_t datalen() const { return data.size(); }

  TVLWiaResult BandedDataCallback(int32_t message, int32_t status, int32_t percentComplete, int32_t offset,
                                  int32_t length, int32_t reserved, int32_t resLength,
                                  const uint8_t* buffer) override;
};
