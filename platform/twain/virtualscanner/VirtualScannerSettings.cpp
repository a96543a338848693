/*
 * Turns the virtual scanner's settings into a text block and back, and answers whether a
 * capability is on one of the two fault lists. Serialize writes a header line and then one
 * key=value line per setting, and Parse accepts such a block only if the header matches exactly.
 * Numbers and capability lists go through shared helpers that reject malformed text, so Parse
 * gives either a complete settings object or nothing. A setting added to one side needs the same
 * key on the other, or it is lost on a round trip.
 */
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace {

// Compared byte for byte by Parse, so changing this text makes every block saved with the old one
// unreadable.
constexpr std::string_view kHeader = "PlentiscanVirtualScanner 1";

std::string CapList(const std::vector<TW_UINT16>& caps) {
  std::string out;
  for (TW_UINT16 c : caps) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

// Reads decimal, or hexadecimal after 0x, so "0x1100" gives 4352. On failure out keeps its old
// value.
bool ParseNumber(std::string_view text, long long lo, long long hi, long long& out) {
  int base = 10;
  // A bare "0x" stays decimal and fails below, because the x is left over.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  long long v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The pointer test rejects trailing characters such as "12ab"; the error code covers empty text
  // and overflow of long long.
  if (ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Empty text is a valid, empty list, which is what CapList writes for one. An empty item between
// commas fails the parse, and out may then hold the items read before it.
bool ParseCapList(std::string_view text, std::vector<TW_UINT16>& out) {
  out.clear();
  while (!text.empty()) {
    size_t comma = text.find(',');
    long long v;
    if (!ParseNumber(text.substr(0, comma), 0, 0xFFFF, v)) return false;
    out.push_back(static_cast<TW_UINT16>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

std::string TVLVirtualScannerSettings::Serialize() const {
  std::string s(kHeader);
  s += '\n';
  // Values are not escaped: they consist only of digits, minus signs and commas, so none can break
  // a line.
  auto put = [&](const char* key, const std::string& value) { s += std::string(key) + "=" + value + "\n"; };
  put("Sheets", std::to_string(Sheets));
  put("UnknownLength", UnknownLength ? "1" : "0");
  put("FirstStripYOffset", std::to_string(FirstStripYOffset));
  put("PreferredBufferSize", std::to_string(PreferredBufferSize));
  put("MinBufferSize", std::to_string(MinBufferSize));
  put("FileFormat", std::to_string(FileFormat));
  put("VanillaBW", VanillaBW ? "1" : "0");
  put("JamAfterSheet", std::to_string(JamAfterSheet));
  put("CancelFromUI", CancelFromUI ? "1" : "0");
  put("FailMidPage", std::to_string(FailMidPage));
  put("RefuseCaps", CapList(RefuseCaps));
  put("RejectSetCaps", CapList(RejectSetCaps));
  put("Units", std::to_string(Units));
  put("FaultPage", std::to_string(FaultPage));
  put("RowsDelta", std::to_string(RowsDelta));
  put("ColumnsDelta", std::to_string(ColumnsDelta));
  put("ShortStrip", std::to_string(ShortStrip));
  put("EmptyStrip", std::to_string(EmptyStrip));
  put("InfoBitsPerPixel", std::to_string(InfoBitsPerPixel));
  put("BadDIB", BadDIB ? "1" : "0");
  put("NoFile", NoFile ? "1" : "0");
  return s;
}

std::optional<TVLVirtualScannerSettings> TVLVirtualScannerSettings::Parse(std::string_view block) {
  // Measured before the zeros are trimmed, so padding counts towards the limit.
  if (block.size() > VLVirtualScannerMaxSettingsSize) return std::nullopt;
  // A trailing zero (C-string style blocks) is allowed.
  while (!block.empty() && block.back() == '\0') block.remove_suffix(1);
  size_t eol = block.find('\n');
  if (block.substr(0, eol) != kHeader) return std::nullopt;
  // Starts from the defaults, so keys absent from the block keep them.
  TVLVirtualScannerSettings s;
  // A last line without a newline is still read: eol becomes npos during that pass and ends the
  // loop afterwards.
  while (eol != std::string_view::npos) {
    block.remove_prefix(eol + 1);
    eol = block.find('\n');
    std::string_view line = block.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [&](long long lo, long long hi, auto& field) {
      long long v = 0;
      if (!ParseNumber(value, lo, hi, v)) return false;
      // The range check comes first, so each caller's limits must fit its field's type for this
      // cast to keep the value.
      field = static_cast<std::remove_reference_t<decltype(field)>>(v);
      return true;
    };
    bool ok = true;
    // An unknown key matches no branch and leaves ok true. When a key is repeated, the last line
    // wins, lists included.
    if (key == "Sheets") ok = number(0, 10000, s.Sheets);
    else if (key == "UnknownLength") ok = number(0, 1, s.UnknownLength);
    else if (key == "FirstStripYOffset") ok = number(0, 1000000, s.FirstStripYOffset);
    else if (key == "PreferredBufferSize") ok = number(0, 0xFFFFFFFFll, s.PreferredBufferSize);
    else if (key == "MinBufferSize") ok = number(0, 0xFFFFFFFFll, s.MinBufferSize);
    else if (key == "FileFormat") ok = number(0, 0xFFFF, s.FileFormat);
    else if (key == "VanillaBW") ok = number(0, 1, s.VanillaBW);
    else if (key == "JamAfterSheet") ok = number(0, 10000, s.JamAfterSheet);
    else if (key == "CancelFromUI") ok = number(0, 1, s.CancelFromUI);
    else if (key == "FailMidPage") ok = number(0, 20000, s.FailMidPage);
    else if (key == "RefuseCaps") ok = ParseCapList(value, s.RefuseCaps);
    else if (key == "RejectSetCaps") ok = ParseCapList(value, s.RejectSetCaps);
    else if (key == "Units") ok = number(0, 7, s.Units);
    else if (key == "FaultPage") ok = number(0, 20000, s.FaultPage);
    else if (key == "RowsDelta") ok = number(-100000, 100000, s.RowsDelta);
    else if (key == "ColumnsDelta") ok = number(-100000, 100000, s.ColumnsDelta);
    else if (key == "ShortStrip") ok = number(0, 100000, s.ShortStrip);
    else if (key == "EmptyStrip") ok = number(0, 100000, s.EmptyStrip);
    else if (key == "InfoBitsPerPixel") ok = number(0, 64, s.InfoBitsPerPixel);
    else if (key == "BadDIB") ok = number(0, 1, s.BadDIB);
    else if (key == "NoFile") ok = number(0, 1, s.NoFile);
    if (!ok) return std::nullopt;
  }
  return s;
}

bool TVLVirtualScannerSettings::Refuses(TW_UINT16 cap) const {
  return std::find(RefuseCaps.begin(), RefuseCaps.end(), cap) != RefuseCaps.end();
}

// Looks only at its own list; a capability listed just in RefuseCaps gives false here.
bool TVLVirtualScannerSettings::RejectsSet(TW_UINT16 cap) const {
  return std::find(RejectSetCaps.begin(), RejectSetCaps.end(), cap) != RejectSetCaps.end();
}
