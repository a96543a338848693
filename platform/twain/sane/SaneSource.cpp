/*
 * Presents a SANE device as a TWAIN data source: capabilities are translated to and from the
 * device's options, and scanned pages are handed over as memory strips, as a DIB or as a BMP file.
 * Enable starts the first page and NextPage the following ones, both through StartPage, which
 * fixes the page's geometry in fPage. The transfer calls then pull rows through ReadRows and
 * ReadRawRows until DataEnded says stop, PageEnded marks the page as done, and NextPage settles
 * what the device still sends and decides whether to go on. fState follows TWAIN's session states:
 * 4 for an open source, 5 enabled, 6 ready to transfer and 7 transferring. Resolution, mode and
 * scan area live in the device itself and are read afresh when asked for.
 */
#include "platform/twain/sane/SaneSource.h"

#include <fcntl.h>
#include <sane/saneopts.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>

#include "platform/DibHeaders.h"
#include "platform/twain/TwainContainer.h"
#include "platform/twain/sane/SaneLog.h"
#include "platform/twain/sane/SaneService.h"
#include "platform/win/GlobalMemory.h"

namespace {

constexpr const char* kMode = SANE_NAME_SCAN_MODE;
constexpr const char* kDepth = SANE_NAME_BIT_DEPTH;
constexpr const char* kSource = SANE_NAME_SCAN_SOURCE;
// The order is left, top, right, bottom, and code below relies on it: i & 1 tells vertical from
// horizontal, and kGeometry[i & 1] is the near edge on the same axis.
constexpr const char* kGeometry[4] = {SANE_NAME_SCAN_TL_X, SANE_NAME_SCAN_TL_Y, SANE_NAME_SCAN_BR_X,
                                      SANE_NAME_SCAN_BR_Y};
constexpr double kMmPerInch = 25.4;
// This is 16,777,216 bytes, so about 6,579 lines of 2,550 bytes can still be read to their end
// before NextPage turns to a cancel.
constexpr int64_t kDrainLimit = 16 << 20;  // bytes read and dropped rather than cancelling

// The default tolerance is one FIX32 step (1/65536) plus a little slack for double arithmetic, so
// a value that was rounded on its way through FIX32 still matches.
bool Near(double a, double b, double tolerance = 1.0 / 65536 + 1e-9) { return std::fabs(a - b) < tolerance; }

// TWAIN's own ranges for the tone controls.
struct TTone {
  TW_UINT16 Cap;
  const char* Option;
  // The device's own range is not kept here: DescribeNow and SetCap take it from the option at
  // each call and rescale between the two.
  double Min, Max;
};
constexpr TTone kTones[] = {{ICAP_BRIGHTNESS, SANE_NAME_BRIGHTNESS, -1000, 1000},
                            {ICAP_CONTRAST, SANE_NAME_CONTRAST, -1000, 1000},
                            {ICAP_THRESHOLD, SANE_NAME_THRESHOLD, 0, 255}};

// Null means the capability is no tone control, and the callers then treat it as unsupported. The
// pointer goes into a constant table, so nobody frees it.
const TTone* FindTone(TW_UINT16 cap) {
  for (const auto& t : kTones)
    if (t.Cap == cap) return &t;
  return nullptr;
}

// Every capability this source may answer, for CAP_SUPPORTEDCAPS.
constexpr TW_UINT16 kAllCaps[] = {
    CAP_XFERCOUNT,      CAP_SUPPORTEDCAPS,       CAP_UICONTROLLABLE,  CAP_ENABLEDSUIONLY,    CAP_CUSTOMDSDATA,
    CAP_DEVICEONLINE,   CAP_INDICATORS,          CAP_AUTOFEED,        CAP_AUTOSCAN,          CAP_FEEDERENABLED,
    CAP_FEEDERLOADED,   CAP_PAPERDETECTABLE,     CAP_DUPLEX,          CAP_DUPLEXENABLED,     CAP_CAPTION,
    ICAP_COMPRESSION,   ICAP_PIXELTYPE,          ICAP_BITDEPTH,       ICAP_UNITS,            ICAP_XFERMECH,
    ICAP_PLANARCHUNKY,  ICAP_PIXELFLAVOR,        ICAP_ORIENTATION,    ICAP_ROTATION,         ICAP_XRESOLUTION,
    ICAP_YRESOLUTION,   ICAP_PHYSICALWIDTH,      ICAP_PHYSICALHEIGHT, ICAP_SUPPORTEDSIZES,   ICAP_BRIGHTNESS,
    ICAP_CONTRAST,      ICAP_THRESHOLD,          ICAP_UNDEFINEDIMAGESIZE};

}  // namespace

// Takes over the device and describes each listed capability before the application can change
// anything. Unsupported, read-only and string ones get no stored default; for the supported ones
// among them Describe gives the current value instead.
TVLSaneSource::TVLSaneSource(const TW_IDENTITY& self, std::unique_ptr<TVLSaneDevice> device)
    : TVLTwainDataSource(self, VLSaneSourceEventMessage), fDevice(std::move(device)) {
  // What the device starts with is what MSG_GETDEFAULT and MSG_RESET give.
  for (TW_UINT16 id : kAllCaps)
    if (auto c = Describe(id); c && !c->ReadOnly && c->ItemType != TWTY_STR255) fDefaults[id] = c->Current;
}

// Members are destroyed after this body, so fDevice can still be used here to stop a page under
// way.
TVLSaneSource::~TVLSaneSource() {
  if (fPage.Started) fDevice->Cancel();
}

// The text kept in fConditionText is what StatusText hands out later, so a SANE failure that
// should reach the application with its reason goes through here and not straight through Fail.
TW_UINT16 TVLSaneSource::FailSane(SANE_Status s, const std::string& what) {
  fConditionText = what + ": " + VLSaneStatusText(s) + " on " + VLTwainGetString(fSelf.ProductName);
  VLSaneLog(fConditionText);
  return Fail(VLSaneConditionCode(s));
}

void TVLSaneSource::LostMemory() {
  // The cancel has to come before fPage is replaced, because the reset clears Started and with it
  // the knowledge that a scan is running.
  if (fPage.Started) fDevice->Cancel();
  fPage = TPage{};
  VLSaneLog("out of memory");
}

TW_UINT16 TVLSaneSource::StatusText(TW_STATUSUTF8* status) {
  if (status == nullptr) return Fail(TWCC_BADVALUE);
  const std::string& text = fConditionText;
  // The extra byte is the terminating zero, which Size counts too; an empty text therefore still
  // gives a block of one byte. Release passes the block to the application, so it is called only
  // once the allocation is known to have worked.
  TVLGlobalBlock h = BlockOf(text.c_str(), text.size() + 1);
  if (!h) return Fail(TWCC_LOWMEMORY);
  status->Size = static_cast<TW_UINT32>(text.size() + 1);
  status->UTF8string = h.Release();
  return TWRC_SUCCESS;
}

// ---------------------------------------------------------------- options

std::vector<TVLSaneSource::TPixelChoice> TVLSaneSource::PixelChoices() {
  std::vector<TPixelChoice> out;
  // The first entry for a pixel type wins, so the order of the calls is the order of preference.
  // For black and white that is a line-art mode, then one-bit grey, then halftone: a device with a
  // grey and a halftone mode and a listed depth of 1 gets TWPT_BW through grey.
  auto add = [&](TW_UINT16 type, const std::string& mode, int depth) {
    for (const auto& c : out)
      if (c.PixelType == type) return;
    // A depth of 0 tells SetCap that the mode alone decides and no particular depth has to be set.
    out.push_back({type, mode, depth});
  };
  const auto mode = fDevice->Find(kMode);
  if (mode && mode->Type == SANE_TYPE_STRING && !mode->Strings.empty()) {
    const auto depth = fDevice->Find(kDepth);
    const bool depthOne = depth && std::count(depth->Numbers.Items.begin(), depth->Numbers.Items.end(), 1.0) > 0;
    std::string gray, halftone;
    for (const auto& m : mode->Strings) {
      switch (VLSaneClassifyMode(m)) {
        case TVLSaneModeKind::Lineart: add(TWPT_BW, m, 0); break;
        case TVLSaneModeKind::Halftone:
          if (halftone.empty()) halftone = m;
          break;
        case TVLSaneModeKind::Gray:
          if (gray.empty()) gray = m;
          add(TWPT_GRAY, m, 0);
          break;
        case TVLSaneModeKind::Color: add(TWPT_RGB, m, 0); break;
        default: break;
      }
    }
    // Backends without a line-art mode scan one-bit grey instead.
    if (!gray.empty() && depthOne) add(TWPT_BW, gray, 1);
    if (!halftone.empty()) add(TWPT_BW, halftone, 0);
  } else {
    // Without a list of modes there is at most one choice, taken from the parameters the device
    // reports. Its empty mode name makes SetCap leave the mode option alone. When the parameters
    // cannot be had the list stays empty and ICAP_PIXELTYPE is unsupported.
    SANE_Parameters p{};
    if (fDevice->Parameters(p) == SANE_STATUS_GOOD)
      add(p.format == SANE_FRAME_GRAY ? (p.depth == 1 ? TWPT_BW : TWPT_GRAY) : TWPT_RGB, "", 0);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.PixelType < b.PixelType; });
  return out;
}

// Has to agree with PixelChoices, so grey at a depth of 1 counts as black and white. A mode name
// that cannot be classified falls through to the device's parameters, and TWPT_GRAY is the answer
// when those fail as well.
TW_UINT16 TVLSaneSource::CurrentPixelType() {
  const auto mode = fDevice->Text(kMode);
  const auto depth = fDevice->Number(kDepth);
  if (mode) {
    switch (VLSaneClassifyMode(*mode)) {
      case TVLSaneModeKind::Lineart:
      case TVLSaneModeKind::Halftone: return TWPT_BW;
      case TVLSaneModeKind::Gray: return depth && *depth == 1 ? TWPT_BW : TWPT_GRAY;
      case TVLSaneModeKind::Color: return TWPT_RGB;
      default: break;
    }
  }
  SANE_Parameters p{};
  if (fDevice->Parameters(p) == SANE_STATUS_GOOD)
    return p.format == SANE_FRAME_GRAY ? (p.depth == 1 ? TWPT_BW : TWPT_GRAY) : TWPT_RGB;
  return TWPT_GRAY;
}

// TWAIN counts bits per pixel and SANE bits per sample, so sample depths of 8 and 16 become 24 and
// 48 for colour and stay as they are for grey. Other sample depths are left out, and 8 is assumed
// when neither is offered.
std::vector<double> TVLSaneSource::BitDepths(TW_UINT16 pixelType) {
  if (pixelType == TWPT_BW) return {1};
  std::vector<double> samples;
  if (const auto depth = fDevice->Find(kDepth)) {
    for (double d : depth->Numbers.Items)
      if (d == 8 || d == 16) samples.push_back(d);
    if (depth->Numbers.Kind == TVLSaneNumberConstraint::Range)
      for (double d : {8.0, 16.0})
        if (d >= depth->Numbers.Min && d <= depth->Numbers.Max) samples.push_back(d);
  }
  if (samples.empty()) samples = {8};
  // std::unique drops only equal neighbours, so the sort must come first.
  std::sort(samples.begin(), samples.end());
  samples.erase(std::unique(samples.begin(), samples.end()), samples.end());
  if (pixelType == TWPT_RGB)
    for (double& d : samples) d *= 3;
  return samples;
}

// Devices without an option of their own for the axis share one resolution. On these, setting
// ICAP_XRESOLUTION changes ICAP_YRESOLUTION too, as both write the same option.
std::string TVLSaneSource::ResolutionOption(bool y) {
  const char* own = y ? SANE_NAME_SCAN_Y_RESOLUTION : SANE_NAME_SCAN_X_RESOLUTION;
  if (fDevice->Find(own)) return own;
  return SANE_NAME_SCAN_RESOLUTION;
}

double TVLSaneSource::Resolution(bool y) {
  const auto v = fDevice->Number(ResolutionOption(y));
  // The fallback of 300 also covers zero and negative values, so ToInches can divide by the
  // result.
  return v && *v > 0 ? *v : 300;
}

bool TVLSaneSource::HasFeeder() {
  const auto source = fDevice->Find(kSource);
  if (!source) return false;
  // A duplex source feeds sheets as well, so a device whose only feeder entry is duplex still has
  // a feeder.
  return std::any_of(source->Strings.begin(), source->Strings.end(), [](const std::string& s) {
    auto k = VLSaneClassifySource(s);
    return k == TVLSaneSourceKind::Feeder || k == TVLSaneSourceKind::Duplex;
  });
}

bool TVLSaneSource::HasDuplex() {
  const auto source = fDevice->Find(kSource);
  if (source && std::any_of(source->Strings.begin(), source->Strings.end(), [](const std::string& s) {
        return VLSaneClassifySource(s) == TVLSaneSourceKind::Duplex;
      }))
    return true;
  const auto flag = fDevice->Find("duplex");  // a switch of its own on some backends
  return flag && flag->Type == SANE_TYPE_BOOL && flag->Settable;
}

bool TVLSaneSource::FeederSelected() {
  const auto s = fDevice->Text(kSource);
  if (!s) return false;
  const auto k = VLSaneClassifySource(*s);
  return k == TVLSaneSourceKind::Feeder || k == TVLSaneSourceKind::Duplex;
}

TW_UINT16 TVLSaneSource::SelectSource(bool feeder, bool duplex) {
  const auto source = fDevice->Find(kSource);
  // A device without a source option has just one way to scan: asking for the feeder fails, while
  // turning the feeder off is already fulfilled.
  if (!source) return feeder ? Fail(TWCC_BADVALUE) : TWRC_SUCCESS;
  std::string pick;
  auto first = [&](TVLSaneSourceKind kind) {
    for (const auto& s : source->Strings)
      if (VLSaneClassifySource(s) == kind) return s;
    return std::string();
  };
  if (feeder) {
    // A duplex request falls back to the plain feeder, and a simplex request takes the duplex
    // source when the device lists no other feeder.
    if (duplex) pick = first(TVLSaneSourceKind::Duplex);
    if (pick.empty()) pick = first(TVLSaneSourceKind::Feeder);
    if (pick.empty()) pick = first(TVLSaneSourceKind::Duplex);
  } else {
    pick = first(TVLSaneSourceKind::Flatbed);
    if (pick.empty() && FeederSelected()) return Fail(TWCC_BADVALUE);  // a sheet-fed device only
  }
  // No flatbed entry, and no feeder selected either: there is nothing to switch away from, so the
  // current source stays.
  if (pick.empty()) return feeder ? Fail(TWCC_BADVALUE) : TWRC_SUCCESS;
  // An option without a value compares unequal to any text, so it is written in that case too.
  if (fDevice->Text(kSource) != pick) {
    if (SANE_Status s = fDevice->SetText(kSource, pick); s != SANE_STATUS_GOOD) return FailSane(s, "source " + pick);
  }
  // Looked up after the source is set, because a backend may activate or disable options when the
  // source changes.
  if (const auto flag = fDevice->Find("duplex"); flag && flag->Type == SANE_TYPE_BOOL && flag->Settable) {
    bool exact;
    fDevice->SetNumber("duplex", feeder && duplex ? 1 : 0, exact);
  }
  return TWRC_SUCCESS;
}

// Scan area options are in pixels or in millimetres. At 300 dpi a value of 300 pixels is 1 inch,
// and so is 25.4 mm. A unit other than pixels is taken as millimetres.
double TVLSaneSource::ToInches(const TVLSaneDevice::TOption& o, double v, bool y) {
  if (o.Unit == SANE_UNIT_PIXEL) return v / Resolution(y);
  return v / kMmPerInch;
}

double TVLSaneSource::FromInches(const TVLSaneDevice::TOption& o, double inches, bool y) {
  if (o.Unit == SANE_UNIT_PIXEL) return inches * Resolution(y);
  return inches * kMmPerInch;
}

bool TVLSaneSource::Physical(double& width, double& height) {
  const auto br = fDevice->Find(kGeometry[2]), bb = fDevice->Find(kGeometry[3]);
  const auto tl = fDevice->Find(kGeometry[0]), tt = fDevice->Find(kGeometry[1]);
  // Only a range tells how far the scan area reaches. Without one on both far edges the size is
  // unknown, and the capabilities built on it are unsupported.
  if (!br || !bb || br->Numbers.Kind != TVLSaneNumberConstraint::Range ||
      bb->Numbers.Kind != TVLSaneNumberConstraint::Range)
    return false;
  const double x0 = tl ? tl->Numbers.Min : 0, y0 = tt ? tt->Numbers.Min : 0;
  // The size runs from the near edge's minimum to the far edge's maximum: 0 to 215.9 mm gives 8.5
  // inches.
  width = ToInches(*br, br->Numbers.Max - x0, false);
  height = ToInches(*bb, bb->Numbers.Max - y0, true);
  return width > 0 && height > 0;
}

// Gives left, top, right and bottom in inches from the start of the scan area, or false when one
// of the options is absent or has no value.
bool TVLSaneSource::Frame(double f[4]) {
  for (int i = 0; i < 4; ++i) {
    const auto o = fDevice->Find(kGeometry[i]);
    const auto v = fDevice->Number(kGeometry[i]);
    if (!o || !v) return false;
    // All edges of an axis are measured from the near edge's minimum, so that minimum becomes 0.
    // With a range that starts at 2 mm, a value of 27.4 mm is 1 inch. SetFrame adds the same base
    // back.
    const auto origin = fDevice->Find(kGeometry[i & 1]);
    const double base = origin && origin->Numbers.Kind == TVLSaneNumberConstraint::Range ? origin->Numbers.Min : 0;
    f[i] = ToInches(*o, *v - base, i & 1);
  }
  return true;
}

TW_UINT16 TVLSaneSource::SetFrame(const double f[4]) {
  // Written as a negation so that a NaN edge is refused too, since each comparison with NaN is
  // false.
  if (!(f[2] > f[0] && f[3] > f[1])) return Fail(TWCC_BADVALUE);
  std::optional<TVLSaneDevice::TOption> o[4];
  for (int i = 0; i < 4; ++i)
    if (!(o[i] = fDevice->Find(kGeometry[i])) || !o[i]->Settable) return Fail(TWCC_BADVALUE);
  bool exact = true;
  // The far corner first when the area moves right or down, so no step
  // leaves the corners crossed.
  const int order[2][4] = {{0, 1, 2, 3}, {2, 3, 0, 1}};
  double now[4];
  // Example: the area covers 0 to 4 inches and 5 to 8 is asked for. Writing the left edge first
  // would put 5 beyond a right edge of 4, so the right and bottom edges go first. When the present
  // area cannot be read, the near corner goes first.
  const bool growing = Frame(now) && (f[0] >= now[2] || f[1] >= now[3]);
  for (int k = 0; k < 4; ++k) {
    const int i = order[growing][k];
    const double base = o[i & 1]->Numbers.Kind == TVLSaneNumberConstraint::Range ? o[i & 1]->Numbers.Min : 0;
    bool e = true;
    if (SANE_Status s = fDevice->SetNumber(kGeometry[i], FromInches(*o[i], f[i], i & 1) + base, e);
        s != SANE_STATUS_GOOD)
      return FailSane(s, std::string("scan area ") + kGeometry[i]);
  }
  // Taken as asked when every edge is within FIX32's precision of the request.
  double got[4];
  // The device may have moved an edge to its own grid, so the result is judged by what it holds
  // now and not by the flags from SetNumber. An edge that is off by 0.01 mm, about 0.0004 inch,
  // already gives TWRC_CHECKSTATUS, which tells the application to ask for the real frame.
  if (!Frame(got)) return Fail(TWCC_BADVALUE);
  for (int i = 0; i < 4; ++i)
    if (!Near(got[i], f[i], 2.0 / 65536)) exact = false;
  return exact ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
}

// ----------------------------------------------------------- capabilities

std::optional<TVLSaneSource::TCap> TVLSaneSource::Describe(TW_UINT16 id) {
  // DescribeNow knows nothing of defaults. The constructor calls this while fDefaults is still
  // being filled and uses only the current value.
  auto c = DescribeNow(id);
  if (c) {
    // What the device started with, for settable values; otherwise what it has.
    auto d = fDefaults.find(id);
    c->Default = d != fDefaults.end() ? d->second : c->Current;
  }
  return c;
}

// Built from the live device at each call, so lists and ranges follow changes made to other
// options. An empty result means the capability is not supported at this moment.
std::optional<TVLSaneSource::TCap> TVLSaneSource::DescribeNow(TW_UINT16 id) {
  TCap c;
  auto fixed = [&](TW_UINT16 type, double v) {
    c.ItemType = type;
    c.Current = v;
    c.ReadOnly = true;
    return c;
  };
  auto boolean = [&](double v) {
    c.ItemType = TWTY_BOOL;
    c.Items = {0, 1};
    c.Current = v ? 1 : 0;
    return c;
  };
  auto choice = [&](TW_UINT16 type, std::vector<double> items, double v) {
    c.ItemType = type;
    c.Kind = TKind::Enumeration;
    c.Items = std::move(items);
    c.Current = v;
    return c;
  };
  switch (id) {
    case CAP_XFERCOUNT:
      c.ItemType = TWTY_INT16;
      c.Current = fXferCount;
      return c;
    case CAP_SUPPORTEDCAPS:
      c.ItemType = TWTY_UINT16;
      c.Kind = TKind::Array;
      c.ReadOnly = true;
      // CAP_SUPPORTEDCAPS is recognised by its number first, because describing it from here would
      // recurse without end.
      for (TW_UINT16 cap : kAllCaps)
        if (cap == CAP_SUPPORTEDCAPS || DescribeNow(cap)) c.Items.push_back(cap);
      return c;
    case CAP_UICONTROLLABLE:
    case CAP_CUSTOMDSDATA:
    case CAP_DEVICEONLINE: return fixed(TWTY_BOOL, 1);
    case CAP_ENABLEDSUIONLY: return fixed(TWTY_BOOL, 0);
    case CAP_INDICATORS: return boolean(fIndicators);
    // The list holds only 0, so SetCap's check against the items refuses a request to turn this
    // on.
    case CAP_AUTOSCAN: return choice(TWTY_BOOL, {0}, 0);
    case CAP_AUTOFEED:
      if (!HasFeeder()) return std::nullopt;
      return boolean(fAutoFeed);
    case CAP_FEEDERENABLED:
      if (!HasFeeder()) return std::nullopt;
      return boolean(FeederSelected());
    case CAP_FEEDERLOADED: {
      if (!HasFeeder()) return std::nullopt;
      // A page sensor answers directly. Without one, a feeder counts as loaded before the source
      // is enabled and during a feeder run; once EndRun has cleared fFeederRun in state 5 the
      // answer is 0.
      if (const auto sensor = fDevice->Number(SANE_NAME_PAGE_LOADED)) return fixed(TWTY_BOOL, *sensor != 0);
      // Without a sensor: loaded until the device says it has no documents.
      return fixed(TWTY_BOOL, fState < 5 || (fFeederRun && fPendingStatus != SANE_STATUS_NO_DOCS));
    }
    case CAP_PAPERDETECTABLE: return fixed(TWTY_BOOL, fDevice->Find(SANE_NAME_PAGE_LOADED) ? 1 : 0);
    case CAP_DUPLEX: return fixed(TWTY_UINT16, HasDuplex() ? TWDX_1PASSDUPLEX : TWDX_NONE);
    case CAP_DUPLEXENABLED:
      if (!HasDuplex()) return std::nullopt;
      // This is the stored wish and not the device's state, so it can be set while the flatbed is
      // selected and takes effect when the feeder is chosen.
      return boolean(fDuplexWanted);
    case CAP_CAPTION:
      c.ItemType = TWTY_STR255;
      c.Text = fCaption;
      c.ReadOnly = true;
      return c;
    case ICAP_COMPRESSION: return choice(TWTY_UINT16, {TWCP_NONE}, TWCP_NONE);
    case ICAP_PIXELTYPE: {
      std::vector<double> items;
      for (const auto& p : PixelChoices()) items.push_back(p.PixelType);
      if (items.empty()) return std::nullopt;
      return choice(TWTY_UINT16, items, CurrentPixelType());
    }
    case ICAP_BITDEPTH: {
      const TW_UINT16 type = CurrentPixelType();
      double current = 1;
      if (type != TWPT_BW) {
        const auto depth = fDevice->Number(kDepth);
        // Sample depths other than 16 are reported as 8, in step with the fallback in BitDepths.
        // Colour at 16 bits per sample gives 48.
        current = (depth && *depth == 16 ? 16 : 8) * (type == TWPT_RGB ? 3 : 1);
      }
      return choice(TWTY_UINT16, BitDepths(type), current);
    }
    case ICAP_UNITS: return choice(TWTY_UINT16, {TWUN_INCHES}, TWUN_INCHES);
    case ICAP_XFERMECH: return choice(TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, fMech);
    case ICAP_PLANARCHUNKY: return choice(TWTY_UINT16, {TWPC_CHUNKY}, TWPC_CHUNKY);
    case ICAP_PIXELFLAVOR: return choice(TWTY_UINT16, {TWPF_CHOCOLATE, TWPF_VANILLA}, fFlavor);
    case ICAP_ORIENTATION: return choice(TWTY_UINT16, {TWOR_ROT0}, TWOR_ROT0);
    case ICAP_ROTATION: return choice(TWTY_FIX32, {0}, 0);
    case ICAP_UNDEFINEDIMAGESIZE: return boolean(fUndefinedSize);
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
      const std::string name = ResolutionOption(id == ICAP_YRESOLUTION);
      const auto o = fDevice->Find(name);
      const auto v = fDevice->Number(name);
      if (!o || !v) return std::nullopt;
      c.ItemType = TWTY_FIX32;
      c.Current = *v;
      c.ReadOnly = !o->Settable;
      // A list of values becomes an enumeration and a range stays a range; an option without
      // either constraint keeps the plain form with just its current value.
      if (o->Numbers.Kind == TVLSaneNumberConstraint::List) {
        c.Kind = TKind::Enumeration;
        c.Items = o->Numbers.Items;
      } else if (o->Numbers.Kind == TVLSaneNumberConstraint::Range) {
        c.Kind = TKind::Range;
        c.Min = o->Numbers.Min;
        c.Max = o->Numbers.Max;
        // SANE uses a quantisation of 0 for a range without fixed steps, and TWAIN needs a step,
        // so 1 is given.
        c.Step = o->Numbers.Quant > 0 ? o->Numbers.Quant : 1;
      }
      return c;
    }
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: {
      double w, h;
      if (!Physical(w, h)) return std::nullopt;
      return fixed(TWTY_FIX32, id == ICAP_PHYSICALWIDTH ? w : h);
    }
    case ICAP_SUPPORTEDSIZES: {
      double w, h, f[4];
      if (!Physical(w, h) || !Frame(f)) return std::nullopt;
      std::vector<double> items{TWSS_NONE};
      double current = TWSS_NONE;
      for (const auto& p : VLTwainPapers) {
        // The 0.01 inch of slack absorbs rounding in the device's range: a bed of 215.7 mm, about
        // 8.492 inches, still offers paper 8.5 inches wide.
        if (p.Width > w + 0.01 || p.Height > h + 0.01) continue;
        items.push_back(p.Size);
        if (Near(f[0], 0, 0.01) && Near(f[1], 0, 0.01) && Near(f[2], p.Width, 0.01) && Near(f[3], p.Height, 0.01))
          current = p.Size;
      }
      return choice(TWTY_UINT16, items, current);
    }
    default: break;
  }
  if (const TTone* tone = FindTone(id)) {
    const auto o = fDevice->Find(tone->Option);
    const auto v = fDevice->Number(tone->Option);
    // Without a settable range there is nothing to map TWAIN's scale onto, so the tone control is
    // not offered.
    if (!o || !v || !o->Settable || o->Numbers.Kind != TVLSaneNumberConstraint::Range) return std::nullopt;
    c.ItemType = TWTY_FIX32;
    c.Kind = TKind::Range;
    c.Min = tone->Min;
    c.Max = tone->Max;
    // One device step, in TWAIN's units.
    const double span = o->Numbers.Max - o->Numbers.Min;
    // A whole-number option without a stated step moves in ones; a fractional one without a step
    // has no smallest move.
    const double quant = o->Numbers.Quant > 0 ? o->Numbers.Quant : (o->Type == SANE_TYPE_INT ? 1 : 0);
    // Example: a brightness option from -100 to 100 in steps of 1 gives 2000 * 1 / 200 = 10 TWAIN
    // units a step. The result is kept at 1 or more, and the test of the span avoids a division by
    // zero.
    c.Step = span > 0 && quant > 0 ? std::max(1.0, (tone->Max - tone->Min) * quant / span) : 1;
    c.Current = VLSaneRescale(*v, o->Numbers.Min, o->Numbers.Max, tone->Min, tone->Max);
    return c;
  }
  return std::nullopt;
}

// Works on the device as it is now: the capability is described afresh, the general checks on type
// and list run first, and the switch then does what is special to each one. TWRC_CHECKSTATUS means
// the value was set but not quite as asked.
TW_UINT16 TVLSaneSource::SetCap(TW_UINT16 id, double value) {
  auto cap = Describe(id);
  if (!cap) return Fail(TWCC_CAPUNSUPPORTED);
  if (cap->ReadOnly) return Fail(TWCC_CAPBADOPERATION);
  if (cap->ItemType != TWTY_FIX32) {
    // Whole-number types accept a value that is off by no more than FIX32 noise, so 2.00001
    // becomes 2 and 2.5 is refused.
    if (!Near(value, std::round(value))) return Fail(TWCC_BADVALUE);
    value = std::round(value);
  }
  // Bit depth and resolution skip the list check: a colour depth may be given per sample and is
  // converted further down, and a resolution is left to the device, which may round it.
  if (cap->Kind == TKind::Enumeration && id != ICAP_BITDEPTH && id != ICAP_XRESOLUTION && id != ICAP_YRESOLUTION &&
      std::none_of(cap->Items.begin(), cap->Items.end(), [&](double v) { return Near(v, value); }))
    return Fail(TWCC_BADVALUE);
  if (cap->ItemType == TWTY_BOOL) value = value != 0 ? 1 : 0;

  switch (id) {
    case CAP_XFERCOUNT:
      // TWAIN's -1 means as many pages as there are, and NextPage sees a negative count as no
      // limit. 0 is refused, and 32767 is the most a TW_INT16 holds.
      if (value != -1 && (value < 1 || value > 32767)) return Fail(TWCC_BADVALUE);
      fXferCount = static_cast<int>(value);
      return TWRC_SUCCESS;
    case CAP_INDICATORS: fIndicators = value != 0; return TWRC_SUCCESS;
    case CAP_AUTOFEED: fAutoFeed = value != 0; return TWRC_SUCCESS;
    case CAP_AUTOSCAN: return TWRC_SUCCESS;
    case CAP_FEEDERENABLED: return SelectSource(value != 0, fDuplexWanted);
    case CAP_DUPLEXENABLED:
      fDuplexWanted = value != 0;
      // On the flatbed only the wish is stored; CAP_FEEDERENABLED passes it to SelectSource later.
      return FeederSelected() ? SelectSource(true, fDuplexWanted) : TWRC_SUCCESS;
    case ICAP_COMPRESSION:
    case ICAP_UNITS:
    case ICAP_PLANARCHUNKY:
    case ICAP_ORIENTATION:
    case ICAP_ROTATION: return TWRC_SUCCESS;  // the one value offered
    case ICAP_XFERMECH: fMech = static_cast<TW_UINT16>(value); return TWRC_SUCCESS;
    case ICAP_PIXELFLAVOR: fFlavor = static_cast<TW_UINT16>(value); return TWRC_SUCCESS;
    case ICAP_UNDEFINEDIMAGESIZE: fUndefinedSize = value != 0; return TWRC_SUCCESS;
    case ICAP_PIXELTYPE: {
      for (const auto& p : PixelChoices()) {
        if (p.PixelType != value) continue;
        if (!p.Mode.empty() && fDevice->Text(kMode) != p.Mode)
          if (SANE_Status s = fDevice->SetText(kMode, p.Mode); s != SANE_STATUS_GOOD) return FailSane(s, "mode");
        bool exact;
        // The depth comes after the mode because a backend can change the depth option along with
        // the mode. Going from one-bit grey to real grey raises a depth of 1 to 8; otherwise
        // CurrentPixelType would go on answering TWPT_BW.
        if (p.Depth > 0) {
          if (SANE_Status s = fDevice->SetNumber(kDepth, p.Depth, exact); s != SANE_STATUS_GOOD)
            return FailSane(s, "depth");
        } else if (p.PixelType != TWPT_BW && fDevice->Number(kDepth) == 1.0) {
          fDevice->SetNumber(kDepth, 8, exact);  // one-bit grey was line art
        }
        return TWRC_SUCCESS;
      }
      return Fail(TWCC_BADVALUE);
    }
    case ICAP_BITDEPTH: {
      const TW_UINT16 type = CurrentPixelType();
      // Applications give colour depth either way: 8 becomes 24 and 16 becomes 48, while 24 and 48
      // pass as they are. The division by 3 further down turns the value back into the bits per
      // sample SANE expects.
      if (type == TWPT_RGB && (value == 8 || value == 16)) value *= 3;  // bits per sample given
      const auto allowed = BitDepths(type);
      if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return Fail(TWCC_BADVALUE);
      if (type == TWPT_BW) return TWRC_SUCCESS;
      bool exact;
      const double sample = type == TWPT_RGB ? value / 3 : value;
      // Without a depth option nothing is written, as the only sample depth allowed was then the
      // assumed 8.
      if (fDevice->Find(kDepth))
        if (SANE_Status s = fDevice->SetNumber(kDepth, sample, exact); s != SANE_STATUS_GOOD)
          return FailSane(s, "depth");
      return TWRC_SUCCESS;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
      if (value <= 0) return Fail(TWCC_BADVALUE);
      bool exact;
      if (SANE_Status s = fDevice->SetNumber(ResolutionOption(id == ICAP_YRESOLUTION), value, exact);
          s != SANE_STATUS_GOOD)
        return FailSane(s, "resolution");
      return exact ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
    }
    case ICAP_SUPPORTEDSIZES: {
      // No particular size means the scan area stays as it is.
      if (value == TWSS_NONE) return TWRC_SUCCESS;
      for (const auto& p : VLTwainPapers)
        if (p.Size == value) {
          // Paper sizes start at the top left of the scan area, and SetFrame's answer, including
          // TWRC_CHECKSTATUS for a rounded edge, becomes the answer here.
          const double f[4] = {0, 0, p.Width, p.Height};
          return SetFrame(f);
        }
      return Fail(TWCC_BADVALUE);
    }
    default: break;
  }
  if (const TTone* tone = FindTone(id)) {
    const auto o = fDevice->Find(tone->Option);
    if (!o) return Fail(TWCC_CAPUNSUPPORTED);
    if (value < tone->Min - 1e-9 || value > tone->Max + 1e-9) return Fail(TWCC_BADVALUE);
    bool exact;
    const double v = VLSaneRescale(value, tone->Min, tone->Max, o->Numbers.Min, o->Numbers.Max);
    if (SANE_Status s = fDevice->SetNumber(tone->Option, v, exact); s != SANE_STATUS_GOOD)
      return FailSane(s, tone->Option);
    // The device may round to its own step, so the value is read back and compared in TWAIN's
    // units before full success is reported.
    const auto back = Describe(id);
    return back && Near(back->Current, value, 1e-3) ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
  }
  return Fail(TWCC_CAPUNSUPPORTED);
}

TW_UINT16 TVLSaneSource::SetCapability(TW_UINT16 id, const TCap&, const TW_CAPABILITY& data) {
  // An empty result means no usable value could be taken from the application's container.
  const auto value = SetValue(data);
  if (!value) return Fail(TWCC_BADVALUE);
  return SetCap(id, *value);
}

TW_UINT16 TVLSaneSource::ResetCapability(TW_UINT16 id, const TCap&) {
  auto d = fDefaults.find(id);
  // The stored default passes through SetCap, so the checks and any rounding by the device apply
  // to a reset as well. A capability without a stored default is left alone and still counts as
  // reset.
  return d != fDefaults.end() ? SetCap(id, d->second) : TWRC_SUCCESS;
}

// ------------------------------------------------------------ the session

TW_UINT16 TVLSaneSource::Enable(TW_UINT16, const TW_USERINTERFACE&) {
  // The first page starts now, so an empty feeder, an open cover or a busy
  // device refuses the enable with its reason instead of a page that never comes.
  fFeederRun = FeederSelected();
  // Set before StartPage, which picks the scheduled settings by page number and names the page in
  // its log lines.
  fPageNumber = 1;
  fPendingStatus = SANE_STATUS_GOOD;
  fCaption.clear();
  if (SANE_Status s = StartPage(); s != SANE_STATUS_GOOD) {
    // Stops whatever was started. fState has not moved yet, so a refused enable leaves the session
    // where it was.
    EndRun();
    return FailSane(s, "sane_start of page 1");
  }
  // The state moves before the message goes out, so an application that answers at once finds the
  // source enabled.
  fState = 5;
  Post(MSG_XFERREADY);
  return TWRC_SUCCESS;
}

SANE_Status TVLSaneSource::StartPage() {
  // The order below matters: scheduled options first, since they shape this page, then the
  // resolution they leave behind, then the start, and only then the parameters. After a failure
  // past the start, Started stays set so that EndRun knows it has to cancel.
  fPage = TPage{};
  for (const auto& s : fSchedule)
    if (s.FromPage == fPageNumber)
      if (SANE_Status st = fDevice->SetFromText(s.Name, s.Value); st != SANE_STATUS_GOOD)
        VLSaneLog("page " + std::to_string(fPageNumber) + ": " + s.Name + " not set: " + fDevice->LastText());
  fPage.XDpi = Resolution(false);
  fPage.YDpi = Resolution(true);
  const TW_UINT16 wanted = CurrentPixelType();
  if (SANE_Status s = fDevice->Start(); s != SANE_STATUS_GOOD) return s;
  fPage.Started = true;
  SANE_Parameters& p = fPage.P;
  // SANE's parameters are only an estimate until sane_start has succeeded, so the ones for this
  // page have to be read here.
  if (SANE_Status s = fDevice->Parameters(p); s != SANE_STATUS_GOOD) return s;
  const bool gray = p.format == SANE_FRAME_GRAY, rgb = p.format == SANE_FRAME_RGB;
  const bool depthOk = p.depth == 8 || p.depth == 16 || (gray && p.depth == 1);
  // Only pages delivered in a single frame are taken; devices that send red, green and blue as
  // separate frames are refused. A line count of -1 stands for a length not known in advance, so
  // only 0 is rejected.
  if (!(gray || rgb) || !depthOk || p.pixels_per_line <= 0 || p.bytes_per_line <= 0 || p.lines == 0) {
    VLSaneLog("page " + std::to_string(fPageNumber) + ": unusable image parameters (format " +
              std::to_string(p.format) + ", depth " + std::to_string(p.depth) + ", " +
              std::to_string(p.pixels_per_line) + " x " + std::to_string(p.lines) + ")");
    return SANE_STATUS_INVAL;
  }
  fPage.Width = p.pixels_per_line;
  fPage.Lines = p.lines;
  fPage.BitsPerPixel = p.depth * (rgb ? 3 : 1);
  fPage.PixelType = rgb ? TWPT_RGB : p.depth == 1 ? TWPT_BW : TWPT_GRAY;
  (void)wanted;
  // The packed row without padding, rounded up to whole bytes: 2,550 one-bit pixels take 319
  // bytes. SaneLine may be longer, and ReadRawRows then drops the rest of each line.
  fPage.RowBytes = (static_cast<size_t>(fPage.Width) * fPage.BitsPerPixel + 7) / 8;
  fPage.SaneLine = static_cast<size_t>(p.bytes_per_line);
  if (fPage.SaneLine < fPage.RowBytes) {
    VLSaneLog("page " + std::to_string(fPageNumber) + ": lines of " + std::to_string(fPage.SaneLine) +
              " bytes cannot hold " + std::to_string(fPage.Width) + " pixels");
    return SANE_STATUS_INVAL;
  }
  if (fPage.Lines < 0 && !fUndefinedSize) {
    // The application wants the size before the data: read the page first.
    std::vector<uint8_t>& whole = fPage.Whole;
    // About 1 MiB of rows at a time and at least one row: rows of 7,650 bytes are read 137 at
    // once.
    const uint32_t chunk = static_cast<uint32_t>(std::max<size_t>(1, (1u << 20) / fPage.RowBytes));
    for (;;) {
      whole.resize((fPage.WholeRows + chunk) * fPage.RowBytes);
      uint32_t rows = 0;
      SANE_Status s = ReadRawRows(whole.data() + fPage.WholeRows * fPage.RowBytes, chunk, rows);
      if (s != SANE_STATUS_GOOD && s != SANE_STATUS_EOF) return s;
      // Rows can arrive together with the end of the data, so they are counted before the end is
      // looked at.
      fPage.WholeRows += rows;
      if (fPage.Eof) break;
    }
    whole.resize(fPage.WholeRows * fPage.RowBytes);
    if (fPage.WholeRows == 0) {
      VLSaneLog("page " + std::to_string(fPageNumber) + ": the device sent no lines");
      return SANE_STATUS_IO_ERROR;
    }
    // From here the page looks like one of known length. ReadAhead makes ReadRows copy from the
    // buffer and DataEnded go by rows, as the device has already reached its end.
    fPage.Lines = static_cast<int>(fPage.WholeRows);
    fPage.RowsDone = 0;
    fPage.ReadAhead = true;
  }
  return SANE_STATUS_GOOD;
}

// Whole TWAIN rows straight from sane_read, in SANE's layout (one-bit rows
// with 1 as black, 16-bit samples in host order).
SANE_Status TVLSaneSource::ReadRawRows(uint8_t* dest, uint32_t maxRows, uint32_t& rows) {
  // The destination must have room for maxRows rows of RowBytes each. SANE_STATUS_EOF can come
  // with a row count above zero, so a caller has to take the rows before it acts on the status.
  rows = 0;
  const size_t line = fPage.SaneLine, row = fPage.RowBytes;
  std::vector<uint8_t>& carry = fPage.Carry;
  // Counts the empty reads of the whole call, not just those in a row, so a device that neither
  // sends data nor ends the page cannot hold the loop forever.
  int idle = 0;
  while (rows < maxRows && !fPage.Eof) {
    size_t got = 0;
    SANE_Status s;
    if (line == row && carry.empty()) {
      // Unpadded lines land in place.
      uint8_t* at = dest + rows * row;
      s = fDevice->Read(at, (maxRows - rows) * line, got);
      // sane_read may stop in the middle of a line. With lines of 1,000 bytes and 2,500 received,
      // two rows count and 500 bytes move to the carry; the other branch then completes that line
      // before reading in place resumes.
      const size_t whole = got / line, rest = got % line;
      rows += static_cast<uint32_t>(whole);
      if (rest) carry.assign(at + whole * line, at + whole * line + rest);
    } else {
      const size_t have = carry.size();
      carry.resize(line);
      // Asks only for what the current line still lacks, so bytes of the next line never get into
      // the carry.
      s = fDevice->Read(carry.data() + have, line - have, got);
      carry.resize(have + got);
      if (carry.size() == line) {
        // Copies RowBytes and not the full SANE line, which is where the padding is dropped.
        std::memcpy(dest + rows * row, carry.data(), row);
        ++rows;
        carry.clear();
      }
    }
    if (s == SANE_STATUS_EOF) {
      // A line left incomplete at the end stays in the carry and is not counted as a row.
      fPage.Eof = true;
    } else if (s != SANE_STATUS_GOOD) {
      return s;
    } else if (got == 0 && ++idle > 100000) {
      VLSaneLog("the device keeps returning no data");
      return SANE_STATUS_IO_ERROR;
    }
  }
  return fPage.Eof ? SANE_STATUS_EOF : SANE_STATUS_GOOD;
}

bool TVLSaneSource::DataEnded() const {
  // A page read ahead has its end of data set from the start, so it must be judged by rows, or its
  // first strip would pass for its last. A page with all announced rows delivered is over even if
  // the device still has data, which NextPage deals with.
  if (fPage.ReadAhead || (fPage.Lines >= 0 && fPage.RowsDone >= fPage.Lines)) return fPage.RowsDone >= fPage.Lines;
  return fPage.Eof;
}

// Whole TWAIN rows of the current page: at most the rows still announced,
// one-bit rows in the negotiated flavour.
SANE_Status TVLSaneSource::ReadRows(uint8_t* dest, uint32_t maxRows, uint32_t& rows) {
  rows = 0;
  // Keeps a device that sends more than it announced from passing on extra rows. A negative line
  // count means no limit is known.
  if (fPage.Lines >= 0) maxRows = std::min<uint32_t>(maxRows, static_cast<uint32_t>(fPage.Lines - fPage.RowsDone));
  SANE_Status s = SANE_STATUS_GOOD;
  if (fPage.ReadAhead) {
    rows = maxRows;
    std::memcpy(dest, fPage.Whole.data() + fPage.RowsDone * fPage.RowBytes, rows * fPage.RowBytes);
  } else if (maxRows > 0) {
    s = ReadRawRows(dest, maxRows, rows);
  }
  // SANE's line art has 1 as black; TWAIN's chocolate has 0 as black.
  if (fPage.BitsPerPixel == 1 && fFlavor == TWPF_CHOCOLATE)
    for (size_t i = 0, n = rows * fPage.RowBytes; i < n; ++i) dest[i] = static_cast<uint8_t>(~dest[i]);
  // The running count decides which row comes next, for the copy from the buffer as well as for
  // the strips and the DIB, so it moves on by exactly what was delivered.
  fPage.RowsDone += static_cast<int>(rows);
  // The end of the data is no failure for the callers; they ask DataEnded instead.
  return s == SANE_STATUS_EOF ? SANE_STATUS_GOOD : s;
}

TW_UINT16 TVLSaneSource::ReadFailed(SANE_Status s) {
  if (s == SANE_STATUS_CANCELLED) {
    VLSaneLog("page " + std::to_string(fPageNumber) + " cancelled by the device");
    EndRun();
    fState = 7;
    // Set after EndRun, which replaces fPage. The application still has to end this transfer, and
    // NextPage then finds no feeder run and answers with a count of 0.
    fPage.Done = true;
    return TWRC_CANCEL;
  }
  // The page is lost; the pages before it stay delivered.
  TW_UINT16 rc = FailSane(s, "sane_read of page " + std::to_string(fPageNumber) + " at line " +
                                 std::to_string(fPage.RowsDone));
  // Comes after the message is built, because EndRun clears the row count that the message names.
  // It also ends the feeder run, so no further page is tried.
  EndRun();
  fState = 6;
  return rc;
}

TW_UINT16 TVLSaneSource::NoLines() {
  VLSaneLog("page " + std::to_string(fPageNumber) + ": the device sent no lines");
  EndRun();
  fState = 6;
  return Fail(TWCC_OPERATIONERROR);
}

TW_UINT16 TVLSaneSource::PageEnded() {
  if (fPage.Lines >= 0 && fPage.RowsDone < fPage.Lines)
    VLSaneLog("page " + std::to_string(fPageNumber) + " ended after " + std::to_string(fPage.RowsDone) + " of " +
              std::to_string(fPage.Lines) + " lines");
  // Replaces the announced length with the real one, so a short page or one of unknown length is
  // described correctly when ImageFacts is asked after the transfer.
  fPage.Lines = fPage.RowsDone;
  // Tells NextPage that the page was delivered and not given up halfway.
  fPage.Done = true;
  fCaption = VLTwainGetString(fSelf.ProductName) + " page " + std::to_string(fPageNumber);
  fState = 7;
  return TWRC_XFERDONE;
}

void TVLSaneSource::EndRun() {
  // A feeder run is cancelled even when no page is under way, since to SANE the batch lasts until
  // sane_cancel.
  if (fPage.Started || fFeederRun) fDevice->Cancel();
  fPage = TPage{};
  fFeederRun = false;
}

// Reads and drops the rest of a page so the device can finish it normally. False means the end was
// not reached, and the caller then has to cancel. The limit is checked after each read, so it can
// be passed by up to one 64 KiB buffer.
bool TVLSaneSource::Drain(int64_t limit) {
  std::vector<uint8_t> scratch(64 * 1024);
  int64_t read = 0;
  while (!fPage.Eof) {
    size_t got = 0;
    SANE_Status s = fDevice->Read(scratch.data(), scratch.size(), got);
    read += static_cast<int64_t>(got);
    if (s == SANE_STATUS_EOF) fPage.Eof = true;
    else if (s != SANE_STATUS_GOOD) {
      VLSaneLog("end of page " + std::to_string(fPageNumber) + ": " + fDevice->LastText());
      // Dropped bytes are added on each way out, because NextPage logs the difference in this
      // total.
      fDrained += read;
      return false;
    } else if (read > limit) {
      fDrained += read;
      return false;  // a device that never ends the page
    }
  }
  fDrained += read;
  return true;
}

// Settles the page just left and tries to start the next one. A count of 0 with state 5 ends the
// run; otherwise state 6 offers another page.
TW_UINT16 TVLSaneSource::NextPage(TW_PENDINGXFERS* pending) {
  const bool finished = fPage.Done;
  if (fPage.Started && !fPage.Eof) {
    if (finished) {
      // All announced lines arrived; what the device still sends belongs to this page.
      const int64_t before = fDrained;
      if (!Drain(kDrainLimit)) {
        fDevice->Cancel();
        fFeederRun = false;
      }
      if (fDrained > before)
        VLSaneLog("page " + std::to_string(fPageNumber) + ": " + std::to_string(fDrained - before) +
                  " bytes past the announced lines dropped");
    } else {
      // The application gave the page up. A small rest is read and dropped
      // rather than cancelled: backends that read on a thread of their own
      // cancel it asynchronously, which can leave the loader locked (seen
      // with SANE's test backend); a large rest is cancelled.
      const int64_t rest = fPage.Lines >= 0 ? static_cast<int64_t>(fPage.Lines - fPage.RowsDone) *
                                                  static_cast<int64_t>(fPage.SaneLine)
                                            : -1;
      // One line more than the calculated rest is allowed, so a partly read line or a late end of
      // data does not count as overrun. With 100 lines of 2,550 bytes left the limit is 257,550
      // bytes. A page of unknown length has a rest of -1 and is cancelled at once.
      if (rest >= 0 && rest <= kDrainLimit && Drain(rest + static_cast<int64_t>(fPage.SaneLine))) {
        VLSaneLog("page " + std::to_string(fPageNumber) + " given up after " + std::to_string(fPage.RowsDone) +
                  " lines");
      } else {
        fDevice->Cancel();
        fFeederRun = false;  // a cancelled device starts over with a new run
      }
    }
  }
  // With a count of 3, pages 1 and 2 lead on to another and page 3 ends the run. A flatbed run has
  // a single page, whatever the count.
  const bool more = fFeederRun && (fXferCount < 0 || fPageNumber < fXferCount);
  if (!more) {
    EndRun();
    pending->Count = 0;
    fState = 5;
    return TWRC_SUCCESS;
  }
  ++fPageNumber;
  fPendingStatus = StartPage();
  // An empty feeder is the normal end of a batch, so it is answered with success and no pending
  // pages.
  if (fPendingStatus == SANE_STATUS_NO_DOCS) {
    VLSaneLog("feeder empty after page " + std::to_string(fPageNumber - 1));
    EndRun();
    pending->Count = 0;
    fState = 5;
    return TWRC_SUCCESS;
  }
  if (fPendingStatus != SANE_STATUS_GOOD) {
    // Reported by the next transfer call, which fails with the reason.
    VLSaneLog("sane_start of page " + std::to_string(fPageNumber) + ": " + VLSaneStatusText(fPendingStatus));
  }
  pending->Count = static_cast<TW_UINT16>(-1);  // more may follow; the device knows only when it tries
  fState = 6;
  return TWRC_SUCCESS;
}

// The guard in front of each transfer. A failed start found by NextPage is reported here with its
// reason, and a call made after EndRun has cleared the page is a sequence error.
TW_UINT16 TVLSaneSource::PageStarted() {
  if (fPendingStatus != SANE_STATUS_GOOD)
    return FailSane(fPendingStatus, "sane_start of page " + std::to_string(fPageNumber));
  return fPage.Started ? TWRC_SUCCESS : Fail(TWCC_SEQERROR);
}

TW_UINT16 TVLSaneSource::ImageFacts(TImageFacts& f) {
  if (TW_UINT16 rc = PageStarted(); rc != TWRC_SUCCESS) return rc;
  f.XDpi = fPage.XDpi;
  f.YDpi = fPage.YDpi;
  f.Width = fPage.Width;
  // TWAIN uses -1 for a length not known yet.
  f.Length = fPage.Lines < 0 ? -1 : fPage.Lines;
  f.SamplesPerPixel = fPage.PixelType == TWPT_RGB ? 3 : 1;
  // The depth as scanned: a 16-bit page says 16 here, although ReadDib keeps only 8 bits of each
  // sample.
  f.BitsPerSample = fPage.P.depth;
  f.BitsPerPixel = fPage.BitsPerPixel;
  f.PixelType = fPage.PixelType;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLSaneSource::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) {
  TW_UINT16 rc = TWRC_SUCCESS;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: break;
    case MSG_SET: {
      if (fState != 4) return Fail(TWCC_SEQERROR);
      const double f[4] = {VLTwainFix32ToDouble(layout.Frame.Left), VLTwainFix32ToDouble(layout.Frame.Top),
                           VLTwainFix32ToDouble(layout.Frame.Right), VLTwainFix32ToDouble(layout.Frame.Bottom)};
      // A rounded frame is not a failure. The code goes on to the read-back below, so the
      // application gets the frame really set together with TWRC_CHECKSTATUS.
      rc = SetFrame(f);
      if (rc == TWRC_FAILURE) return rc;
      break;
    }
    case MSG_RESET: {
      if (fState != 4) return Fail(TWCC_SEQERROR);
      double w, h;
      if (!Physical(w, h)) return Fail(TWCC_BADVALUE);
      const double f[4] = {0, 0, w, h};
      rc = SetFrame(f);
      if (rc == TWRC_FAILURE) return rc;
      break;
    }
    default: return Fail(TWCC_BADPROTOCOL);
  }
  double f[4];
  if (!Frame(f)) return Fail(TWCC_BADVALUE);
  std::memset(&layout, 0, sizeof layout);
  layout.Frame = {VLTwainDoubleToFix32(f[0]), VLTwainDoubleToFix32(f[1]), VLTwainDoubleToFix32(f[2]),
                  VLTwainDoubleToFix32(f[3])};
  layout.DocumentNumber = 1;
  // The page number may be lower than 1 before the first run, while TWAIN numbers pages from 1.
  layout.PageNumber = static_cast<TW_UINT32>(std::max(1, fPageNumber));
  layout.FrameNumber = 1;
  return rc;
}

TW_UINT16 TVLSaneSource::SetupMemXfer(TW_SETUPMEMXFER& setup) {
  // Before a page has started, the row size can only be estimated from the device's current
  // settings.
  size_t row = fPage.Started ? fPage.RowBytes : 0;
  if (row == 0) {
    SANE_Parameters p{};
    if (fDevice->Parameters(p) == SANE_STATUS_GOOD && p.pixels_per_line > 0)
      row = (static_cast<size_t>(p.pixels_per_line) * p.depth * (p.format == SANE_FRAME_RGB ? 3 : 1) + 7) / 8;
  }
  // Keeps the smallest buffer above zero even when no parameters could be had. The preferred size
  // is 64 rows but at least 256 KiB: rows of 7,650 bytes give 489,600 bytes, and rows of 319 bytes
  // give 262,144.
  row = std::max<size_t>(row, 1);
  setup.MinBufSize = static_cast<TW_UINT32>(std::min<size_t>(row, 0xFFFFFFFFu));
  // Some tens of lines a buffer: the device's data flows on without a copy of the whole page.
  setup.Preferred = static_cast<TW_UINT32>(std::min<size_t>(std::max<size_t>(row * 64, 256 * 1024), 0x7FFFFFFFu));
  setup.MaxBufSize = 0xFFFFFFFFu;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLSaneSource::MemXfer(TW_IMAGEMEMXFER& xfer) {
  if (TW_UINT16 rc = PageStarted(); rc != TWRC_SUCCESS) return rc;
  if (!MemoryNamed(xfer.Memory)) return Fail(TWCC_BADVALUE);
  const size_t row = fPage.RowBytes;
  // Only whole rows are delivered, so a buffer smaller than one row could never make progress.
  if (xfer.Memory.Length < row) return Fail(TWCC_BADVALUE);
  std::unique_ptr<TVLGlobalLock> lock;
  uint8_t* dest = MemoryBytes(xfer.Memory, lock);
  if (dest == nullptr) return Fail(TWCC_BADVALUE);
  // Noted before ReadRows moves the count on, because the strip is described by its first row.
  const uint32_t first = static_cast<uint32_t>(fPage.RowsDone);
  uint32_t rows = 0;
  // Example: a buffer of 10,000 bytes with rows of 3,000 takes 3 rows, and the last 1,000 bytes
  // stay unused.
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(xfer.Memory.Length / row, 0x7FFFFFFF));
  SANE_Status s = ReadRows(dest, room, rows);
  if (s != SANE_STATUS_GOOD) return ReadFailed(s);
  DescribeStrip(xfer, row, static_cast<TW_UINT32>(fPage.Width), rows, first);
  fState = 7;
  // Plain success means more strips follow; the strip that completes the page returns
  // TWRC_XFERDONE through PageEnded.
  if (!DataEnded()) return TWRC_SUCCESS;
  if (fPage.RowsDone == 0) return NoLines();
  return PageEnded();
}

TW_UINT16 TVLSaneSource::NativeXfer(TW_HANDLE& handle) {
  TVLGlobalBlock dib;
  const TW_UINT16 rc = ReadDib(dib);
  // Ownership passes to the application only with a complete page. In the other cases its handle
  // is not touched.
  if (rc == TWRC_XFERDONE) handle = dib.Release();
  return rc;
}

TW_UINT16 TVLSaneSource::FileXfer() {
  if (fFileName.empty()) return Fail(TWCC_SEQERROR);
  TVLGlobalBlock dib;
  const TW_UINT16 rc = ReadDib(dib);
  if (rc != TWRC_XFERDONE) return rc;
  // A BMP file is the DIB behind its file header.
  TVLGlobalLock lock(dib.Get());
  TVLBitmapInfoHeader h;
  std::memcpy(&h, lock.Bytes(), sizeof h);
  TVLBitmapFileHeader f;
  // With a 14-byte file header, a 40-byte info header and 256 colours of 4 bytes, the pixels of an
  // 8-bit page begin at 1,078.
  f.bfOffBits = static_cast<uint32_t>(sizeof f + sizeof h + h.biClrUsed * sizeof(TVLRGBQuad));
  f.bfSize = static_cast<uint32_t>(f.bfOffBits + h.biSizeImage);
  // Calculated from the header and not from the block's size, since the block of a page that came
  // out short is larger than its contents.
  const size_t dibBytes = f.bfSize - sizeof f;
  // An existing file is replaced, a symbolic link as the last part of the name is refused, and a
  // new file can be read and written by its owner only.
  const int fd = ::open(fFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  auto put = [&](const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    // write may take only part of the data, so the rest is offered again. After a failure, a
    // failed open among them, ok is false and later calls do nothing.
    while (ok && size > 0) {
      const ssize_t n = ::write(fd, p, size);
      if (n <= 0) ok = false;
      p += n > 0 ? n : 0;
      size -= n > 0 ? static_cast<size_t>(n) : 0;
    }
  };
  put(&f, sizeof f);
  put(lock.Bytes(), dibBytes);
  // Some file systems report a failed write only at close, so its result counts too.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) {
    VLSaneLog("page " + std::to_string(fPageNumber) + ": the file could not be written");
    // ReadDib had already moved to state 7 through PageEnded; as the transfer failed, the state
    // goes back to 6.
    fState = 6;
    return Fail(TWCC_FILEWRITEERROR);
  }
  return rc;
}

TW_UINT16 TVLSaneSource::SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER& setup) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: VLTwainSetString(setup.FileName, fFileName); break;
    case MSG_GETDEFAULT: VLTwainSetString(setup.FileName, ""); break;
    case MSG_SET: {
      // A name that fills the whole field without a terminating zero is refused before it is read
      // as a string.
      if (std::memchr(setup.FileName, 0, sizeof setup.FileName) == nullptr) return Fail(TWCC_BADVALUE);
      const std::string name = VLTwainGetString(setup.FileName);
      if (name.empty() || setup.Format != TWFF_BMP) return Fail(TWCC_BADVALUE);  // BMP is what it writes
      // Only remembered here; the file itself is opened when FileXfer has a page to write.
      fFileName = name;
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      fFileName.clear();
      VLTwainSetString(setup.FileName, "");
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  setup.Format = TWFF_BMP;
  setup.VRefNum = 0;
  return TWRC_SUCCESS;
}

// Reads the rest of the page into a bottom-up DIB and leaves the block with the caller, who can
// use it only when the result is TWRC_XFERDONE.
TW_UINT16 TVLSaneSource::ReadDib(TVLGlobalBlock& dib) {
  if (TW_UINT16 rc = PageStarted(); rc != TWRC_SUCCESS) return rc;

  // DIBs carry no 16-bit samples: the high byte of each is kept.
  const int width = fPage.Width;
  const size_t row = fPage.RowBytes;
  const int bits = fPage.BitsPerPixel == 16 ? 8 : fPage.BitsPerPixel == 48 ? 24 : fPage.BitsPerPixel;
  const int colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
  // DIB rows are padded to a multiple of 4 bytes: 2,550 pixels at 24 bits are 7,650 bytes of data
  // in a stride of 7,652.
  const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
  const size_t header = sizeof(TVLBitmapInfoHeader) + colours * sizeof(TVLRGBQuad);
  const bool big = fPage.P.depth == 16;
  // Example: the sample 0xABCD lies in memory as CD AB on a little-endian host, so the byte at
  // offset 1 is the one to keep.
  const int hi = std::endian::native == std::endian::little ? 1 : 0;  // the high byte of a host-order sample
  auto convert = [&](const uint8_t* src, uint8_t* dst) {
    if (bits == 24) {
      // SANE sends red, green, blue and a DIB stores blue, green, red, so the samples are taken in
      // reverse. w is the size of a sample and o the offset of its high byte.
      const int step = big ? 6 : 3, o = big ? hi : 0, w = big ? 2 : 1;
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = src + x * step;
        dst[3 * x] = p[2 * w + o];
        dst[3 * x + 1] = p[w + o];
        dst[3 * x + 2] = p[o];
      }
    } else if (bits == 8 && big) {
      for (int x = 0; x < width; ++x) dst[x] = src[2 * x + hi];
    } else {
      std::memcpy(dst, src, row);
    }
  };

  // A page of known length is read straight into its place in the DIB,
  // bottom row last; one of unknown length is collected first.
  const int capacity = fPage.Lines;
  if (capacity > 0) {
    dib = TVLGlobalBlock::Allocate(header + stride * static_cast<size_t>(capacity));
    if (!dib) {
      EndRun();
      return Fail(TWCC_LOWMEMORY);
    }
  }
  std::vector<uint8_t> collected;  // DIB rows, top row first
  const uint32_t chunk = static_cast<uint32_t>(std::max<size_t>(1, (1u << 20) / row));
  std::vector<uint8_t> buffer(chunk * row);
  const TW_UINT16 flavor = fFlavor;
  // ReadRows follows fFlavor, so the application's choice is set aside while the DIB is read. It
  // is put back right after the loop; a return added before that point would leave the choice
  // changed.
  fFlavor = TWPF_CHOCOLATE;  // the DIB's colour table says black first
  SANE_Status s = SANE_STATUS_GOOD;
  {
    // The lock has a scope of its own so that it is gone before the block is replaced or handed
    // out. For a page of unknown length there is no block yet, and pixels stays null.
    TVLGlobalLock lock(dib.Get());
    uint8_t* pixels = lock.Bytes() ? lock.Bytes() + header : nullptr;
    for (;;) {
      const int first = fPage.RowsDone;
      uint32_t rows = 0;
      s = ReadRows(buffer.data(), chunk, rows);
      for (uint32_t r = 0; r < rows; ++r) {
        const size_t y = static_cast<size_t>(first) + r;
        uint8_t* dst;
        if (pixels) {
          // DIB rows run from bottom to top: with 100 lines, row 0 of the scan goes to position 99
          // and row 99 to position 0.
          dst = pixels + stride * (static_cast<size_t>(capacity) - 1 - y);
        } else {
          collected.resize((y + 1) * stride);
          dst = collected.data() + y * stride;
        }
        convert(buffer.data() + r * row, dst);
      }
      if (s != SANE_STATUS_GOOD || DataEnded()) break;
    }
  }
  fFlavor = flavor;
  if (s != SANE_STATUS_GOOD) return ReadFailed(s);
  const int height = fPage.RowsDone;
  if (height == 0) return NoLines();
  if (!dib) {
    dib = TVLGlobalBlock::Allocate(header + stride * static_cast<size_t>(height));
    if (!dib) {
      EndRun();
      return Fail(TWCC_LOWMEMORY);
    }
  }
  {
    TVLGlobalLock lock(dib.Get());
    uint8_t* out = lock.Bytes();
    // Brings the rows to the start of the pixel area. Collected rows are copied in reverse order.
    // A page announced with 100 lines that gave 80 has them at positions 20 to 99, and they move
    // to 0 to 79; the two areas can overlap, hence memmove.
    if (capacity <= 0) {
      for (int y = 0; y < height; ++y)
        std::memcpy(out + header + stride * static_cast<size_t>(height - 1 - y),
                    collected.data() + stride * static_cast<size_t>(y), stride);
    } else if (height < capacity) {
      // A short page: its rows sit at the top of the block's row range.
      std::memmove(out + header, out + header + stride * static_cast<size_t>(capacity - height),
                   stride * static_cast<size_t>(height));
    }
    TVLBitmapInfoHeader h;
    h.biWidth = width;
    h.biHeight = height;
    h.biBitCount = static_cast<uint16_t>(bits);
    h.biSizeImage = static_cast<uint32_t>(stride * static_cast<size_t>(height));
    // Dots per inch become dots per metre: 300 / 0.0254 rounds to 11,811.
    h.biXPelsPerMeter = static_cast<int32_t>(std::lround(fPage.XDpi / 0.0254));
    h.biYPelsPerMeter = static_cast<int32_t>(std::lround(fPage.YDpi / 0.0254));
    h.biClrUsed = static_cast<uint32_t>(colours);
    std::memcpy(out, &h, sizeof h);
    for (int i = 0; i < colours; ++i) {
      // Two colours give black and white as 0 and 255; with 256 colours each index is its own grey
      // level.
      const uint8_t v = static_cast<uint8_t>(colours == 2 ? i * 255 : i);
      TVLRGBQuad q;
      q.rgbBlue = q.rgbGreen = q.rgbRed = v;
      std::memcpy(out + sizeof h + i * sizeof q, &q, sizeof q);
    }
  }
  return PageEnded();
}

// ------------------------------------------------------- private settings

std::string TVLSaneSource::PrivateSettings() {
  // Writes one name=value line for each option, in the form SetPrivateSettings reads back,
  // followed by the settings scheduled for later pages, such as "page 3: resolution=300".
  std::ostringstream out;
  out << "# Plentiscan SANE settings\n";
  for (const auto& o : fDevice->ActiveOptions()) {
    // Options that cannot be set, or that hold more than one value, could not be restored from a
    // single line.
    if (!o.Settable || o.Count != 1) continue;
    if (o.Type == SANE_TYPE_STRING) {
      const auto v = fDevice->Text(o.Name);
      // The format is line by line, so a value with a line break in it would split into a second,
      // damaged entry and is left out.
      if (v && v->find('\n') == std::string::npos) out << o.Name << '=' << *v << '\n';
    } else if (const auto v = fDevice->Number(o.Name)) {
      char number[64];
      std::snprintf(number, sizeof number, "%.10g", *v);
      out << o.Name << '=' << number << '\n';
    }
  }
  for (const auto& s : fSchedule) out << "page " << s.FromPage << ": " << s.Name << '=' << s.Value << '\n';
  return out.str();
}

TW_UINT16 TVLSaneSource::SetPrivateSettings(std::string_view block) {
  std::istringstream in{std::string(block)};
  // Read everything first: a damaged block changes nothing.
  std::vector<TScheduled> now, later;
  std::string line;
  while (std::getline(in, line)) {
    // Blocks with Windows line ends are accepted too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Page 0 marks a setting to apply at once; 1 and above are kept for StartPage.
    int page = 0;
    if (line.rfind("page ", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return Fail(TWCC_BADVALUE);
      page = std::atoi(line.substr(5, colon - 5).c_str());
      // atoi gives 0 for text that is no number, so this refuses that as well as pages below 1.
      if (page < 1) return Fail(TWCC_BADVALUE);
      line = line.substr(colon + 1);
      while (!line.empty() && line[0] == ' ') line.erase(0, 1);
    }
    const size_t eq = line.find('=');
    // The name must not be empty, but the value may be. Only the first equals sign separates, so
    // later ones belong to the value.
    if (eq == 0 || eq == std::string::npos) return Fail(TWCC_BADVALUE);
    (page ? later : now).push_back({page, line.substr(0, eq), line.substr(eq + 1)});
  }
  TW_UINT16 rc = TWRC_SUCCESS;
  // Applied in the order of the block. A setting the device refuses is logged and the rest still
  // go in, with TWRC_CHECKSTATUS as the answer.
  for (const auto& a : now)
    if (fDevice->SetFromText(a.Name, a.Value) != SANE_STATUS_GOOD) {
      VLSaneLog("setting " + a.Name + "=" + a.Value + " not taken: " + fDevice->LastText());
      rc = TWRC_CHECKSTATUS;
    }
  // Replaces the whole schedule, so a block without page lines clears the earlier one.
  fSchedule = std::move(later);
  return rc;
}
