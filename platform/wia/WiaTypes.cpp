/*
 * Defines the service's GUIDs, words its result codes, converts GUIDs to and from text and
 * converts the variant inside TVLWiaValue to simpler kinds. A value that does not fit the
 * requested kind yields the caller's fallback or an empty result instead of an error. AsInteger is
 * the common base: AsDouble and AsString go through it for integers and booleans. The property
 * store's checks rest on these conversions.
 */
#include "platform/wia/WiaTypes.h"

#include <charconv>
#include <cstdio>
#include <type_traits>

namespace {

// Being constexpr, it lets the constants below be set before any dynamic initialization, so other
// static objects can use them while they are constructed.
constexpr TVLGuid Guid(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint8_t e,
                       uint8_t f, uint8_t g, uint8_t h) {
  return TVLGuid{d1, d2, d3, {a, b, c, d, e, f, g, h}};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const TVLGuid VLWiaImgFmt_MEMORYBMP = Guid(0xB96B3CAA, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TVLGuid VLWiaImgFmt_BMP = Guid(0xB96B3CAB, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TVLGuid VLWiaImgFmt_JPEG = Guid(0xB96B3CAE, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TVLGuid VLWiaImgFmt_TIFF = Guid(0xB96B3CB1, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
const TVLGuid VLWIA_CMD_SYNCHRONIZE = Guid(0x9B26B7B2, 0xACAD, 0x11D2, 0xA0, 0x93, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TVLGuid VLWIA_CMD_TAKE_PICTURE = Guid(0xAF933CAC, 0xACAD, 0x11D2, 0xA0, 0x93, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TVLGuid VLWIA_CMD_DELETE_ALL_ITEMS = Guid(0xE208C170, 0xACAD, 0x11D2, 0xA0, 0x93, 0x00, 0xC0, 0x4F, 0x72, 0xDC, 0x3C);
const TVLGuid VLWIA_EVENT_DEVICE_DISCONNECTED = Guid(0x143E4E83, 0x6497, 0x11D2, 0xA2, 0x31, 0x00, 0xC0, 0x4F, 0xA3, 0x18, 0x09);
const TVLGuid VLWIA_EVENT_DEVICE_CONNECTED = Guid(0xA28BBADE, 0x64B6, 0x11D2, 0xA2, 0x31, 0x00, 0xC0, 0x4F, 0xA3, 0x18, 0x09);
const TVLGuid VLWIA_EVENT_ITEM_DELETED = Guid(0x1D22A559, 0xE14F, 0x11D2, 0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61);
const TVLGuid VLWIA_EVENT_ITEM_CREATED = Guid(0x4C8F4EF5, 0xE14F, 0x11D2, 0xB3, 0x26, 0x00, 0xC0, 0x4F, 0x68, 0xCE, 0x61);
const TVLGuid VLWIA_EVENT_TREE_UPDATED = Guid(0xC9859B91, 0x4AB2, 0x4CD6, 0xA1, 0xFC, 0x58, 0x2E, 0xEC, 0x55, 0xE5, 0x85);

std::string VLWiaResultText(TVLWiaResult r) {
  switch (r) {
    case VLWIA_S_OK: return "success";
    // Enumerators also return this code at their end, and the property store for a number it
    // cannot read; the wording fits only a dialog or transfer.
    case VLWIA_S_FALSE: return "cancelled";
    case VLWIA_E_FAIL: return "the operation failed";
    case VLWIA_E_NOTIMPL: return "not supported by the device";
    case VLWIA_E_INVALIDARG: return "invalid argument";
    case VLWIA_E_OUTOFMEMORY: return "out of memory";
    case VLWIA_ERROR_GENERAL: return "general device error";
    case VLWIA_ERROR_PAPER_JAM: return "paper jam";
    case VLWIA_ERROR_PAPER_EMPTY: return "no paper in the document feeder";
    case VLWIA_ERROR_OFFLINE: return "the device is offline";
    case VLWIA_ERROR_ITEM_DELETED: return "the item was deleted";
    case VLWIA_S_NO_DEVICE_AVAILABLE: return "no device available";
    default: break;
  }
  char buf[32];
  // The cast makes a negative code print as its eight hex digits, such as 0x80070005.
  std::snprintf(buf, sizeof buf, "error 0x%08X", static_cast<unsigned>(r));
  return buf;
}

std::string VLGuidToString(const TVLGuid& g) {
  // The text takes 38 characters, 32 digits, 4 dashes and 2 braces, plus the terminator.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::optional<TVLGuid> VLGuidFromString(std::string_view s) {
  // The length test must come first, as the indexing below relies on all 38 characters being
  // there.
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return std::nullopt;
  if (s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-') return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    // Together with the loop's own step this moves past both digits, while a dash takes one step.
    // The pairs start at 1, 3, 5, 7, then 10, 12 and so on up to 35, which fills exactly 16 bytes.
    ++i;
  }
  TVLGuid g;
  // The text puts the highest byte first, so B9 6B 3C AA gives 0xB96B3CAA on any byte order.
  // Without the cast, a first byte of 0x80 or more would be shifted into the sign bit of an int.
  g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// Booleans count as numbers, but strings do not, even when AsInteger could parse them; a client
// therefore cannot write "300" to a numeric property.
bool TVLWiaValue::IsNumber() const {
  return std::holds_alternative<int32_t>(fData) || std::holds_alternative<uint32_t>(fData) ||
         std::holds_alternative<double>(fData) || std::holds_alternative<bool>(fData);
}

int64_t TVLWiaValue::AsInteger(int64_t fallback) const {
  if (auto* v = Get<int32_t>()) return *v;
  if (auto* v = Get<uint32_t>()) return *v;
  if (auto* v = Get<bool>()) return *v ? 1 : 0;
  if (auto* v = Get<double>()) {
    // Reals beyond the 64-bit range, and NaN, have no integer.
    if (!(*v > -9.2e18 && *v < 9.2e18)) return fallback;
    return static_cast<int64_t>(*v);
  }
  if (auto* v = Get<std::string>()) {
    int64_t out = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    // The whole string has to be a number: "12" gives 12, while "12a", " 12" and an empty string
    // give the fallback.
    if (ec == std::errc() && p == v->data() + v->size() && !v->empty()) return out;
  }
  return fallback;
}

double TVLWiaValue::AsDouble(double fallback) const {
  if (auto* v = Get<double>()) return *v;
  if (IsNumber()) return static_cast<double>(AsInteger());
  if (IsString()) {
    // INT64_MIN serves as the mark for a failed parse, so text with exactly that number gives the
    // fallback too. So does "1.5", since only whole numbers are parsed.
    const int64_t i = AsInteger(INT64_MIN);
    if (i != INT64_MIN) return static_cast<double>(i);
  }
  return fallback;
}

std::string TVLWiaValue::AsString() const {
  if (auto* v = Get<std::string>()) return *v;
  if (auto* v = Get<TVLGuid>()) return VLGuidToString(*v);
  if (auto* v = Get<double>()) {
    char buf[64];
    // Keeps six significant digits, so 1234567.0 becomes "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", *v);
    return buf;
  }
  if (IsNumber()) return std::to_string(AsInteger());
  // Vectors and empty values have no text form.
  return {};
}

// Widens each integer vector to one type, so Accepts needs a single comparison for all of them.
// Other kinds give an empty vector, which Accepts refuses for a range, list or flag property.
std::vector<int64_t> TVLWiaValue::AsIntegers() const {
  return std::visit(
      [](const auto& v) -> std::vector<int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<uint16_t>> ||
                      std::is_same_v<T, std::vector<int16_t>> || std::is_same_v<T, std::vector<int32_t>>)
          return std::vector<int64_t>(v.begin(), v.end());
        else
          return {};
      },
      fData);
}
