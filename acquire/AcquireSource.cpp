/*
 * Converts a device record to one line of text and back, without shared state. Writing joins the
 * fields with double bars; reading works from the end, where the two three-letter codes have fixed
 * places, and takes name and location from what is left in front. The shape test looks only at the
 * separators near the end, so text that passes it can still be refused by the parser.
 */
#include "acquire/AcquireSource.h"

#include <cctype>
#include <charconv>

#include "imaging/Exception.h"
#include "platform/TextCase.h"

namespace {

const char* ApiCode(TVLAcquireApi a) {
  switch (a) {
    case vlaTwain: return "TWN";
    case vlaWIA: return "WIA";
    case vlaDCIM: return "DCM";
    default: return "---";
  }
}

const char* DeviceCode(TVLAcquireDeviceType d) {
  switch (d) {
    case vladScanner: return "SCN";
    case vladCamera: return "CAM";
    case vladDrive: return "DRV";
    case vladDevice: return "DEV";
    default: return "---";
  }
}

[[noreturn]] void Invalid() { throw EVLException("Invalid Raw Device String"); }

// A decimal integer, optionally signed, with nothing around it.
bool ParseLocation(const std::string& text, int32_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  // Digits followed by other text leave p short of e, and a value beyond 32 bits sets ec; both are
  // refused.
  return ec == std::errc() && p == e && b != e;
}

}  // namespace

std::string MakeRawDeviceStr(const TVLAcquireSource& Source) {
  return Source.Name + "||" + std::to_string(Source.Location) + "||" + ApiCode(Source.Api) + "||" +
         DeviceCode(Source.DeviceType);
}

TVLAcquireSource ParseRawDeviceStr(const std::string& s) {
  TVLAcquireSource r;
  if (s.empty()) return r;
  const size_t L = s.size();
  if (L < 10) Invalid();
  // For "Cam||2||DCM||CAM" L is 16: the device code starts at 13, the interface code at 8, and the
  // head is the first 6 characters, "Cam||2".
  const std::string dev = VLUpperCase(s.substr(L - 3));
  const std::string api = VLUpperCase(s.substr(L - 8, 3));
  const std::string head = s.substr(0, L - 10);
  const size_t sep = head.find("||");
  if (sep == std::string::npos) Invalid();
  int32_t location = 0;
  if (!ParseLocation(head.substr(sep + 2), location)) Invalid();

  TVLAcquireDeviceType type = vladUnknown;
  if (dev == "SCN") type = vladScanner;
  else if (dev == "CAM") type = vladCamera;
  else if (dev == "DRV") type = vladDrive;
  else if (dev == "DEV") type = vladDevice;

  TVLAcquireApi a;
  if (api == "TWN") a = vlaTwain;
  else if (api == "WIA") a = vlaWIA;
  else if (api == "DCM") a = vlaDCIM;
  else return r;  // an unknown interface names no device at all
  r.Api = a;
  r.Location = location;
  r.Name = head.substr(0, sep);
  r.DeviceType = type;
  return r;
}

bool IsRawDeviceStr(const std::string& s) {
  const size_t L = s.size();
  if (L < 12) return false;
  return s.compare(L - 5, 2, "||") == 0 && s.compare(L - 10, 2, "||") == 0;
}
