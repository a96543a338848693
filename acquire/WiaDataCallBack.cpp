#include "acquire/WiaDataCallBack.h"

#include <cstring>

TVLWiaResult TWiaDataCallBack::BandedDataCallback(int32_t message, int32_t, int32_t percentComplete, int32_t,
                                                  int32_t length, int32_t, int32_t, const uint8_t* buffer) {
  TVLWiaResult result = VLWIA_S_OK;
  switch (message) {
    case VLIT_MSG_DATA_HEADER:
      // A header shorter than its record is not read past its end; the pages it announces are refused.
      headerValid = buffer != nullptr && length >= static_cast<int32_t>(sizeof header);
      if (headerValid)
        std::memcpy(&header, buffer, sizeof header);
      else
        header = TVLWiaDataCallbackHeader{};
      break;
    case VLIT_MSG_DATA:
      if (length < 0 || (length > 0 && buffer == nullptr)) {
        Error = "The device sent a data message without data";
        return VLWIA_S_FALSE;
      }
      if (static_cast<size_t>(length) > kMaxPageBytes - data.size()) {
        Error = "The device sent a page larger than 4 GiB";
        return VLWIA_S_FALSE;
      }
      // Bands are taken in the order they come; the offset is not trusted.
      data.insert(data.end(), buffer, buffer + length);
      break;
    case VLIT_MSG_NEW_PAGE:
    case VLIT_MSG_TERMINATION:
      if (!data.empty() && OnGetPage && !OnGetPage(header, data.data(), data.size())) result = VLWIA_S_FALSE;
      data.clear();
      break;
    default:
      break;
  }
  // A page the handler refused stops the transfer even when progress says go on.
  if (OnProgress && !OnProgress(percentComplete)) result = VLWIA_S_FALSE;
  return result;
}
