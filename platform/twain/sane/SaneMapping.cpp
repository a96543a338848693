/*
 * Turns SANE's free wording, number limits and status codes into terms the TWAIN side can use,
 * without state or device calls. The classifiers lower the case and search for substrings, so the
 * order of their tests decides names that contain several keywords. Number helpers work on
 * doubles, and the naming function works on all devices at once because a clash shows only across
 * the whole list.
 */
#include "platform/twain/sane/SaneMapping.h"

#include <sane/sane.h>

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

std::string Lower(const std::string& s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool Has(const std::string& s, const char* word) { return s.find(word) != std::string::npos; }

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

constexpr size_t kNameBytes = sizeof(TW_STR32) - 2;  // 32 characters and the terminator
constexpr size_t kKeptName = 14;                      // of the name, at least, beside a device name

}  // namespace

TVLSaneModeKind VLSaneClassifyMode(const std::string& mode) {
  const std::string m = Lower(mode);
  const bool colour = Has(m, "color") || Has(m, "colour") || Has(m, "rgb");
  // The short forms must be the whole name, since two or three letters could occur inside another
  // word.
  const bool binary = Has(m, "lineart") || Has(m, "line art") || Has(m, "binary") || Has(m, "black") ||
                      Has(m, "monochrome") || m == "bw" || m == "b/w";
  const bool halftone = Has(m, "halftone") || Has(m, "dither");
  // Tested first so that "Color Lineart" ends as Other instead of passing for line art below.
  if (colour) return binary || halftone ? TVLSaneModeKind::Other : TVLSaneModeKind::Color;
  if (binary) return TVLSaneModeKind::Lineart;
  if (halftone) return TVLSaneModeKind::Halftone;
  if (Has(m, "gray") || Has(m, "grey")) return TVLSaneModeKind::Gray;
  return TVLSaneModeKind::Other;
}

TVLSaneSourceKind VLSaneClassifySource(const std::string& source) {
  const std::string s = Lower(source);
  // Comes before the paper sources, so a name such as "Flatbed Film" is not taken for a plain
  // flatbed.
  if (Has(s, "transparen") || Has(s, "film") || Has(s, "slide") || Has(s, "negative") || Has(s, "tpu") ||
      Has(s, "tma"))
    return TVLSaneSourceKind::Other;
  // Must precede the feeder test, as "ADF Duplex" contains "adf" too; the same holds for "ADF
  // Back" on the next test.
  if (Has(s, "duplex")) return TVLSaneSourceKind::Duplex;
  if (Has(s, "back")) return TVLSaneSourceKind::Other;  // the rear side alone
  if (Has(s, "adf") || Has(s, "feeder") || Has(s, "automatic document")) return TVLSaneSourceKind::Feeder;
  if (Has(s, "flatbed") || Has(s, "normal") || Has(s, "platen") || Has(s, "glass")) return TVLSaneSourceKind::Flatbed;
  return TVLSaneSourceKind::Other;
}

double VLSaneNearestAllowed(const TVLSaneNumberConstraint& c, double value, bool& exact) {
  double out = value;
  if (c.Kind == TVLSaneNumberConstraint::Range) {
    out = std::clamp(value, c.Min, c.Max);
    if (c.Quant > 0) {
      // Steps count from the minimum, not from zero. For 50 to 100 in steps of 30, a value of 100
      // rounds to two steps, 110, and the next line takes it back to 80.
      out = c.Min + std::round((out - c.Min) / c.Quant) * c.Quant;
      if (out > c.Max + 1e-9) out -= c.Quant;  // the last step may not reach the maximum
    }
  } else if (c.Kind == TVLSaneNumberConstraint::List && !c.Items.empty()) {
    // On a tie the earlier item wins: 150 against the list 100, 200 gives 100.
    out = *std::min_element(c.Items.begin(), c.Items.end(),
                            [&](double a, double b) { return std::fabs(a - value) < std::fabs(b - value); });
  }
  // Compared with the value as passed in, so clamping counts as inexact too.
  exact = std::fabs(out - value) < 1e-6;
  return out;
}

double VLSaneRescale(double v, double fromMin, double fromMax, double toMin, double toMax) {
  // An empty source span would divide by zero; the middle of the target is used instead.
  if (fromMax == fromMin) return (toMin + toMax) / 2;
  // For example, 500 on -1000 to 1000 becomes 50 on -100 to 100.
  return toMin + (v - fromMin) * (toMax - toMin) / (fromMax - fromMin);
}

std::vector<std::string> VLSaneSourceNames(const std::vector<std::string>& vendors,
                                           const std::vector<std::string>& models,
                                           const std::vector<std::string>& deviceNames) {
  const size_t n = deviceNames.size();
  std::vector<std::string> names(n);
  for (size_t i = 0; i < n; ++i) {
    // The vendor and model lists may be shorter than the device list; a missing entry counts as
    // empty.
    std::string vendor = i < vendors.size() ? vendors[i] : "", model = i < models.size() ? models[i] : "";
    if (model.empty()) model = deviceNames[i];
    std::string both = vendor.empty() ? model : vendor + " " + model;
    names[i] = Trimmed(both.size() <= kNameBytes ? both : model.substr(0, kNameBytes));
  }
  std::vector<std::string> out(names);
  for (size_t i = 0; i < n; ++i) {
    // Counts in `names`, which stays unchanged while `out` is edited, so each device of a clashing
    // group gets a suffix, the first included.
    if (std::count(names.begin(), names.end(), names[i]) < 2) continue;
    // A short device name reads well ("test:0", "escl:host"); a long one
    // (a USB path) would crowd the name out, so those are numbered.
    std::string suffix = " (" + deviceNames[i] + ")";
    // The brackets and space add 3 bytes, so device names of up to 15 bytes are appended and
    // longer ones give way to " #1", " #2" in list order.
    if (suffix.size() + kKeptName > kNameBytes)
      suffix = " #" + std::to_string(std::count(names.begin(), names.begin() + static_cast<long>(i), names[i]) + 1);
    // Only the name is cut to make room: " (test:0)" takes 9 of the 32 bytes and leaves 23.
    const size_t room = suffix.size() < kNameBytes ? kNameBytes - suffix.size() : 0;
    out[i] = (Trimmed(names[i].substr(0, room)) + suffix).substr(0, kNameBytes);
  }
  return out;
}

TW_UINT16 VLSaneConditionCode(int saneStatus) {
  switch (saneStatus) {
    case SANE_STATUS_GOOD:
    // End of data is how a frame normally finishes, so it is no error.
    case SANE_STATUS_EOF: return TWCC_SUCCESS;
    case SANE_STATUS_JAMMED: return TWCC_PAPERJAM;
    case SANE_STATUS_NO_DOCS: return TWCC_NOMEDIA;
    case SANE_STATUS_COVER_OPEN: return TWCC_INTERLOCK;
    case SANE_STATUS_DEVICE_BUSY: return TWCC_MAXCONNECTIONS;  // another program holds the device
    case SANE_STATUS_NO_MEM: return TWCC_LOWMEMORY;
    case SANE_STATUS_ACCESS_DENIED: return TWCC_DENIED;
    case SANE_STATUS_INVAL: return TWCC_BADVALUE;
    case SANE_STATUS_IO_ERROR:
    case SANE_STATUS_UNSUPPORTED:
    case SANE_STATUS_CANCELLED:
    default: return TWCC_OPERATIONERROR;
  }
}
