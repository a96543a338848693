/*
 * Saves and loads the acquisition parameters as registry strings, and converts real numbers to and
 * from the user's format. One table drives both directions: each entry pairs a value name with a
 * writer and a reader, and save and load walk it in the same order, so an entry added there takes
 * part in both. Stored reals use a point while the public conversions follow the user's locale;
 * RealText and ParseReal bridge the two. Standard exceptions raised on the way end in a false
 * result.
 */
#include "app/AcquireRegistry.h"

#include <QLocale>
#include <cmath>
#include <functional>

#include "acquire/AcquireParams.h"
#include "imaging/Exception.h"

namespace {

// Built anew on each call, so it follows the current default locale. Separators are rejected on
// reading as well as omitted on writing: where the comma groups digits, "1,234" fails here instead
// of becoming 1234.
QLocale UserNumbers() {
  QLocale l;
  l.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return l;
}

// Booleans are true for "1", "TRUE" and "T" in any case; anything else is false.
bool ParseBool(const std::string& s) {
  const QString u = QString::fromStdString(s).toUpper();
  return u == "1" || u == "TRUE" || u == "T";
}

// The user's format first; then with the first comma turned into a point
// (or, without a comma, the first point into a comma).
double ParseReal(const std::string& text, double def) {
  // With a decimal comma, a stored "2.5" fails the first attempt, becomes "2,5" and reads as 2.5.
  // Only the first separator is exchanged, so "1.234,5" turns into "1.234.5", fails again and
  // gives def.
  QString s = QString::fromStdString(text);
  double v = 0;
  if (VLTryStrToFloat(s, v)) return v;
  if (const qsizetype c = s.indexOf(','); c >= 0)
    s[c] = '.';
  else if (const qsizetype p = s.indexOf('.'); p >= 0)
    s[p] = ',';
  return VLTryStrToFloat(s, v) ? v : def;
}

// The whole text must be an integer within range: "300.5" or an overflowing number gives def.
int ParseInt(const std::string& text, int def) {
  bool ok = false;
  const int v = QString::fromStdString(text).toInt(&ok);
  return ok ? v : def;
}

// The stored text of a real always uses a point.
std::string RealText(double v) {
  // VLFloatToStr omits thousands separators, so a comma in its text can only be the decimal
  // separator and may be replaced. The second replacement serves locales whose separator is
  // neither a comma nor a point.
  QString s = VLFloatToStr(v);
  const QString sep = QLocale().decimalPoint();
  s.replace(',', '.');
  if (!sep.isEmpty()) s.replace(sep, ".");
  return s.toStdString();
}

// One value of the table: how it is written and how it is read back.
struct TEntry {
  const char* Name;
  std::function<std::string(TVLAcquireParams&)> Write;
  std::function<void(TVLAcquireParams&, const std::string&)> Read;
};

// Text that is no integer counts as ordinal 0 and selects the first member, while a number out of
// range changes nothing: with count 4, "x" sets 0 and "7" is ignored. The count must be kept in
// step with the enumeration.
template <class E>
std::function<void(TVLAcquireParams&, const std::string&)> EnumReader(void (TVLAcquireParams::*set)(E), int count) {
  return [set, count](TVLAcquireParams& p, const std::string& s) {
    const int v = ParseInt(s, 0);
    // An ordinal outside the enumeration (a hand-edited value) is not passed on.
    if (v >= 0 && v < count) (p.*set)(static_cast<E>(v));
  };
}

// The default def is for text that does not parse; it is assigned through the setter like a real
// value. Missing or empty values never get this far, since the loader skips them.
std::function<void(TVLAcquireParams&, const std::string&)> RealReader(void (TVLAcquireParams::*set)(double),
                                                                      double def) {
  return [set, def](TVLAcquireParams& p, const std::string& s) { (p.*set)(ParseReal(s, def)); };
}

std::function<void(TVLAcquireParams&, const std::string&)> BoolReader(void (TVLAcquireParams::*set)(bool)) {
  return [set](TVLAcquireParams& p, const std::string& s) { (p.*set)(ParseBool(s)); };
}

std::string BoolText(bool v) { return v ? "true" : "false"; }

// Built once, on the first call. The names are part of the stored format: after a rename, the
// loader finds no text under the new name and leaves that parameter as it was. SelectedSource
// stands first, so the source is set before the other values are assigned, and a device string
// that fails to parse ends the load before anything is applied.
const std::vector<TEntry>& Table() {
  using P = TVLAcquireParams;
  static const std::vector<TEntry> table = {
      {"SelectedSource", [](P& p) { return MakeRawDeviceStr(p.SelectedSource()); },
       [](P& p, const std::string& s) {
         const TVLAcquireSource src = ParseRawDeviceStr(s);
         p.SetSource(src.Api, src.Location);
       }},
      {"VisibleDialog", [](P& p) { return BoolText(p.VisibleDialog()); }, BoolReader(&P::SetVisibleDialog)},
      {"AcquireFrameEnabled", [](P& p) { return BoolText(p.AcquireFrameEnabled()); },
       BoolReader(&P::SetAcquireFrameEnabled)},
      {"AcquireFrameBottom", [](P& p) { return RealText(p.AcquireFrameBottom()); },
       RealReader(&P::SetAcquireFrameBottom, 2)},
      {"AcquireFrameLeft", [](P& p) { return RealText(p.AcquireFrameLeft()); }, RealReader(&P::SetAcquireFrameLeft, 2)},
      {"AcquireFrameRight", [](P& p) { return RealText(p.AcquireFrameRight()); },
       RealReader(&P::SetAcquireFrameRight, 2)},
      {"AcquireFrameTop", [](P& p) { return RealText(p.AcquireFrameTop()); }, RealReader(&P::SetAcquireFrameTop, 2)},
      {"AutoFeed", [](P& p) { return BoolText(p.AutoFeed()); }, BoolReader(&P::SetAutoFeed)},
      {"BitDepth", [](P& p) { return std::to_string(p.BitDepth()); },
       [](P& p, const std::string& s) { p.SetBitDepth(ParseInt(s, 2)); }},
      {"Brightness", [](P& p) { return RealText(p.Brightness()); }, RealReader(&P::SetBrightness, 1000)},
      {"Contrast", [](P& p) { return RealText(p.Contrast()); }, RealReader(&P::SetContrast, 1000)},
      {"DuplexEnabled", [](P& p) { return BoolText(p.DuplexEnabled()); }, BoolReader(&P::SetDuplexEnabled)},
      {"FeederEnabled", [](P& p) { return BoolText(p.FeederEnabled()); }, BoolReader(&P::SetFeederEnabled)},
      {"Orientation", [](P& p) { return std::to_string(static_cast<int>(p.Orientation())); },
       EnumReader(&P::SetOrientation, 4)},
      {"PixelType", [](P& p) { return std::to_string(static_cast<int>(p.PixelType())); },
       EnumReader(&P::SetPixelType, 6)},
      {"Rotation", [](P& p) { return std::to_string(static_cast<int>(p.Rotation())); }, EnumReader(&P::SetRotation, 4)},
      {"Threshold", [](P& p) { return RealText(p.Threshold()); }, RealReader(&P::SetThreshold, 125)},
      {"XResolution", [](P& p) { return RealText(p.XResolution()); }, RealReader(&P::SetXResolution, 100)},
      {"YResolution", [](P& p) { return RealText(p.YResolution()); }, RealReader(&P::SetYResolution, 100)},
  };
  return table;
}

}  // namespace

QString VLFloatToStr(double v) {
  if (v == 0) return "0";  // no "-0"
  // Fifteen significant digits hide binary rounding: 0.1 + 0.2 shows as 0.3, not
  // 0.30000000000000004.
  return UserNumbers().toString(v, 'g', 15);
}

bool VLTryStrToFloat(const QString& s, double& v) {
  // The test for empty text must come first, because front() and back() need at least one
  // character.
  if (s.isEmpty() || s.front().isSpace() || s.back().isSpace()) return false;
  bool ok = false;
  const double d = UserNumbers().toDouble(s, &ok);
  // Infinities and NaN are refused even where the locale parser accepts them. On failure v keeps
  // its old value.
  if (!ok || !std::isfinite(d)) return false;
  v = d;
  return true;
}

double VLStrToFloat(const QString& s) {
  double v = 0;
  if (!VLTryStrToFloat(s, v)) throw EVLException("'" + s.toStdString() + "' is not a valid floating point value");
  return v;
}

bool SaveAcquireParamsToRegistry(TVLAcquireParams& Params, const std::string& Key, const std::string& Prefix,
                                 TVLRegRootKey RootKey, const std::string& Store) {
  try {
    TVLRegistry reg(Store);
    reg.SetRootKey(RootKey);
    // The key is created when it does not exist. The exception is caught below, so a key that
    // cannot be opened also ends in false.
    if (!reg.OpenKey(Key, true)) throw EVLException("Registry Save Error");
    for (const TEntry& e : Table()) reg.WriteString(Prefix + e.Name, e.Write(Params));
    reg.CloseKey();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool LoadAcquireParamsFromRegistry(TVLAcquireParams& Params, const std::string& Key, const std::string& Prefix,
                                   TVLRegRootKey RootKey, const std::string& Store) {
  try {
    TVLRegistry reg(Store);
    reg.SetRootKey(RootKey);
    if (!reg.OpenKeyReadOnly(Key)) return true;
    for (const TEntry& e : Table()) {
      const std::string text = reg.ReadString(Prefix + e.Name);
      // Skipping empty text matters: passed on, a missing Brightness would become 1000 and a
      // missing Boolean false.
      if (!text.empty()) e.Read(Params, text);
    }
    reg.CloseKey();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
