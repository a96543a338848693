/*
 * Acts as a TWAIN data source whose pages are drawn by TVLVirtualImage instead of a device.
 * BuildCaps fills a capability table; negotiation changes it, and DeliveredSpec combines it with
 * the frame, kept in inches, into the description of the image to deliver. Enable builds a batch
 * of pages, StartPage creates the image of the current one, and a native, file or memory transfer
 * hands it over and ends in PageDelivered. EndTransfer then moves to the next page and empties the
 * batch after the last. fSettings shapes the simulated device and can make chosen pages fail or be
 * misreported. The exported entry point runs calls under one lock and turns exceptions into a
 * failure code.
 */
#include "platform/twain/virtualscanner/VirtualScanner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/twain/TwainContainer.h"
#include "platform/win/GlobalMemory.h"

namespace {

// The flatbed takes legal paper; the documents in the feeder are letter-sized
// unless a standard size is negotiated.
constexpr double kPhysicalWidth = 8.5, kPhysicalHeight = 14.0;
// Left, top, right and bottom in inches. It has to agree with the TWSS_USLETTER default in
// BuildCaps, because a layout reset restores both together.
constexpr double kDefaultFrame[4] = {0, 0, 8.5, 11.0};

// The tolerance is one step of the 16-bit fraction of a FIX32, so a value that went through that
// type still matches the one it came from.
bool Near(double a, double b) { return std::fabs(a - b) < 1.0 / 65536 + 1e-9; }

}  // namespace

// Id stays 0 here; Identify and Open fill in the caller's.
TW_IDENTITY VLVirtualScannerIdentity() {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 0;
  id.Version.Language = TWLG_USERLOCALE;
  id.Version.Country = TWCY_USA;
  VLTwainSetString(id.Version.Info, "1.0 built-in");
  id.ProtocolMajor = TWON_PROTOCOLMAJOR;
  id.ProtocolMinor = TWON_PROTOCOLMINOR;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  VLTwainSetString(id.Manufacturer, "Quenbry");
  VLTwainSetString(id.ProductFamily, "Plentiscan");
  VLTwainSetString(id.ProductName, VLVirtualScannerName);
  return id;
}

TVLVirtualScanner::TVLVirtualScanner(const TW_IDENTITY& self)
    : TVLTwainDataSource(self, VLVirtualScannerEventMessage), fFileFormat(fSettings.FileFormat) {
  std::copy(std::begin(kDefaultFrame), std::end(kDefaultFrame), fFrame);
  BuildCaps();
}

// An id without an entry in this table is unsupported, since Describe answers nothing for it. The
// helpers set default and current value alike, and entries made by fixed are refused by
// SetCapability.
void TVLVirtualScanner::BuildCaps() {
  auto fixed = [&](TW_UINT16 id, TW_UINT16 type, double value) {
    TCap c;
    c.ItemType = type;
    c.Default = c.Current = value;
    c.ReadOnly = true;
    fCaps[id] = c;
  };
  auto boolean = [&](TW_UINT16 id, bool value) {
    TCap c;
    c.ItemType = TWTY_BOOL;
    c.Items = {0, 1};
    c.Default = c.Current = value ? 1 : 0;
    fCaps[id] = c;
  };
  auto choice = [&](TW_UINT16 id, TW_UINT16 type, std::vector<double> items, double value) {
    TCap c;
    c.ItemType = type;
    c.Kind = TKind::Enumeration;
    c.Items = std::move(items);
    c.Default = c.Current = value;
    fCaps[id] = c;
  };
  auto range = [&](TW_UINT16 id, double lo, double hi, double step, double value) {
    TCap c;
    c.ItemType = TWTY_FIX32;
    c.Kind = TKind::Range;
    c.Min = lo;
    c.Max = hi;
    c.Step = step;
    c.Default = c.Current = value;
    fCaps[id] = c;
  };

  // -1 stands for any number of pages. The entry has no item list, so SetCapability checks its
  // limits separately.
  TCap count;
  count.ItemType = TWTY_INT16;
  count.Default = count.Current = -1;
  fCaps[CAP_XFERCOUNT] = count;
  for (TW_UINT16 id : {CAP_UICONTROLLABLE, CAP_ENABLEDSUIONLY, CAP_CUSTOMDSDATA, CAP_DEVICEONLINE,
                       CAP_PAPERDETECTABLE})
    fixed(id, TWTY_BOOL, 1);
  fixed(CAP_DUPLEX, TWTY_UINT16, TWDX_1PASSDUPLEX);
  boolean(CAP_FEEDERENABLED, false);
  boolean(CAP_AUTOFEED, true);
  boolean(CAP_DUPLEXENABLED, false);
  boolean(CAP_INDICATORS, true);
  boolean(CAP_AUTOSCAN, false);
  boolean(ICAP_UNDEFINEDIMAGESIZE, false);
  choice(ICAP_COMPRESSION, TWTY_UINT16, {TWCP_NONE}, TWCP_NONE);
  choice(ICAP_PIXELTYPE, TWTY_UINT16, {TWPT_BW, TWPT_GRAY, TWPT_RGB}, TWPT_RGB);
  // These depths fit the initial RGB type; Describe replaces the list with that of the current
  // pixel type, and SetCapability checks against the same source.
  choice(ICAP_BITDEPTH, TWTY_UINT16, {24, 48}, 24);
  choice(ICAP_UNITS, TWTY_UINT16, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}, fSettings.Units);
  choice(ICAP_XFERMECH, TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, TWSX_NATIVE);
  choice(ICAP_PLANARCHUNKY, TWTY_UINT16, {TWPC_CHUNKY}, TWPC_CHUNKY);
  choice(ICAP_ORIENTATION, TWTY_UINT16, {TWOR_ROT0, TWOR_ROT90, TWOR_ROT180, TWOR_ROT270}, TWOR_ROT0);
  choice(ICAP_ROTATION, TWTY_FIX32, {0, 90, 180, 270}, 0);
  choice(ICAP_SUPPORTEDSIZES, TWTY_UINT16, {TWSS_NONE, TWSS_A4, TWSS_USLETTER, TWSS_USLEGAL}, TWSS_USLETTER);
  range(ICAP_XRESOLUTION, 50, 1200, 1, 300);
  range(ICAP_YRESOLUTION, 50, 1200, 1, 300);
  range(ICAP_CONTRAST, -1000, 1000, 1, 0);
  range(ICAP_BRIGHTNESS, -1000, 1000, 1, 0);
  range(ICAP_THRESHOLD, 0, 255, 1, 128);
  fixed(ICAP_XNATIVERESOLUTION, TWTY_FIX32, 600);
  fixed(ICAP_YNATIVERESOLUTION, TWTY_FIX32, 600);
  fixed(ICAP_PHYSICALWIDTH, TWTY_FIX32, kPhysicalWidth);
  fixed(ICAP_PHYSICALHEIGHT, TWTY_FIX32, kPhysicalHeight);
  fixed(ICAP_GAMMA, TWTY_FIX32, 2.2);
  // Answered from the device's state when asked.
  fixed(CAP_FEEDERLOADED, TWTY_BOOL, 1);
  // The 0 carries no information: Describe supplies the list of ids, and below it the caption
  // text, on each query.
  fixed(CAP_SUPPORTEDCAPS, TWTY_UINT16, 0);
  fixed(CAP_CAPTION, TWTY_STR255, 0);
  // One-bit data with 0 as white only, when the settings ask for that driver.
  if (fSettings.VanillaBW)
    choice(ICAP_PIXELFLAVOR, TWTY_UINT16, {TWPF_VANILLA}, TWPF_VANILLA);
  else
    choice(ICAP_PIXELFLAVOR, TWTY_UINT16, {TWPF_CHOCOLATE, TWPF_VANILLA}, TWPF_CHOCOLATE);
}

// The first depth of each list is the one taken when a pixel type is reset, or is set while the
// current depth does not fit it. Any type other than BW and grey gets the RGB depths.
std::vector<double> TVLVirtualScanner::BitDepthsFor(double pixelType) const {
  if (pixelType == TWPT_BW) return {1};
  if (pixelType == TWPT_GRAY) return {8, 16};
  return {24, 48};
}

TW_UINT16 TVLVirtualScanner::Mechanism() const {
  return static_cast<TW_UINT16>(fCaps.at(ICAP_XFERMECH).Current);
}

// Leaves the frame alone when VLTwainFindPaper finds no paper for the size.
void TVLVirtualScanner::ApplySize(TW_UINT16 size) {
  if (const TVLTwainPaper* p = VLTwainFindPaper(size)) {
    fFrame[0] = fFrame[1] = 0;
    fFrame[2] = p->Width;
    fFrame[3] = p->Height;
  }
}

// Computes the image that the current capabilities, frame and transfer mechanism lead to.
// StartPage freezes the result in the page's image; until then ImageFacts and SetupMemXfer call
// this afresh, so that they announce the same layout.
TVLVirtualImageSpec TVLVirtualScanner::DeliveredSpec() const {
  auto cur = [&](TW_UINT16 id) { return fCaps.at(id).Current; };
  TVLVirtualImageSpec s;
  s.PixelType = static_cast<TW_UINT16>(cur(ICAP_PIXELTYPE));
  s.BitDepth = static_cast<int>(cur(ICAP_BITDEPTH));
  s.XDpi = cur(ICAP_XRESOLUTION);
  s.YDpi = cur(ICAP_YRESOLUTION);
  s.Vanilla = cur(ICAP_PIXELFLAVOR) == TWPF_VANILLA;
  s.Brightness = static_cast<int>(cur(ICAP_BRIGHTNESS));
  s.Contrast = static_cast<int>(cur(ICAP_CONTRAST));
  s.Threshold = static_cast<int>(cur(ICAP_THRESHOLD));

  const TVLTwainPaper* paper = VLTwainFindPaper(cur(ICAP_SUPPORTEDSIZES));
  double sheetW = paper ? paper->Width : 8.5, sheetH = paper ? paper->Height : 11.0;
  double l = fFrame[0], t = fFrame[1], r = fFrame[2], b = fFrame[3];
  // A quarter turn lays the document out across: the frame turns with it.
  const double orientation = cur(ICAP_ORIENTATION), rotation = cur(ICAP_ROTATION);
  // Orientation and rotation cancel each other: ROT90 with a rotation of 90 is not across. ROT90
  // alone turns a letter sheet into 11 x 8.5 inches, 3300 x 2550 pixels at 300 dpi.
  const bool across = (orientation == TWOR_ROT90 || orientation == TWOR_ROT270) != (rotation == 90 || rotation == 270);
  if (across) {
    std::swap(sheetW, sheetH);
    // Horizontal and vertical edges trade places, so a frame of 1, 2, 5, 9 becomes 2, 1, 9, 5.
    std::swap(l, t);
    std::swap(r, b);
  }
  s.SheetWidth = static_cast<int>(std::lround(sheetW * s.XDpi));
  s.SheetHeight = static_cast<int>(std::lround(sheetH * s.YDpi));
  s.OffsetX = static_cast<int>(std::lround(l * s.XDpi));
  s.OffsetY = static_cast<int>(std::lround(t * s.YDpi));
  s.Width = std::max(1, static_cast<int>(std::lround((r - l) * s.XDpi)));
  s.Height = std::max(1, static_cast<int>(std::lround((b - t) * s.YDpi)));

  // Native images are DIBs, which carry no 16-bit samples; JFIF carries no one-bit data.
  switch (Mechanism()) {
    case TWSX_NATIVE: return s.Reduced(true);
    case TWSX_FILE: {
      // The format from the settings counts until the application has set one of its own. TIFF
      // keeps the full depth, other formats lose 16-bit samples, and JFIF also has one-bit data
      // widened to grey.
      TW_UINT16 format = fFileFormatSet ? fFileFormat : fSettings.FileFormat;
      if (format == TWFF_TIFF) return s;
      return s.Reduced(format != TWFF_JFIF);
    }
    default: return s;
  }
}

// Counts the current page too, until FinishPage steps past it. A jam makes this 0, so the next
// EndTransfer reports nothing pending.
size_t TVLVirtualScanner::Remaining() const {
  if (fFeederStopped || fCurrent >= fBatch.size()) return 0;
  return fBatch.size() - fCurrent;
}

std::string TVLVirtualScanner::Caption(const TPage& page) const {
  return "Page " + std::to_string(page.Number) + (page.Back ? " back" : " front");
}

// Multiply inches by this to get the negotiated unit, divide to get back: at 300 dpi in pixels,
// 8.5 inches are 2550.
double TVLVirtualScanner::UnitsPerInch(bool vertical) const {
  switch (static_cast<TW_UINT16>(fCaps.at(ICAP_UNITS).Current)) {
    case TWUN_CENTIMETERS: return 2.54;
    case TWUN_PIXELS: return fCaps.at(vertical ? ICAP_YRESOLUTION : ICAP_XRESOLUTION).Current;
    default: return 1;
  }
}

bool TVLVirtualScanner::Faulty() const {
  return fCurrent < fBatch.size() && fSettings.Faulty(fBatch[fCurrent].Number);
}

void TVLVirtualScanner::FinishPage() {
  fStrip = 0;
  ++fCurrent;
  fImage.reset();
  fXferDone = false;
  fNextRow = 0;
}

// Returns at once while a page is in progress, so MemXfer can call it for each strip without
// starting the page over. Capability changes do not reach an image that already exists.
TW_UINT16 TVLVirtualScanner::StartPage() {
  if (fImage) return TWRC_SUCCESS;
  if (fCurrent >= fBatch.size()) return Fail(TWCC_SEQERROR);
  const TPage& page = fBatch[fCurrent];
  // A value of 2 lets both sides of sheets 1 and 2 through and jams on the first page of sheet 3.
  if (fSettings.JamAfterSheet > 0 && page.Sheet > fSettings.JamAfterSheet) {
    fFeederStopped = true;
    return Fail(TWCC_PAPERJAM);
  }
  fImage = std::make_unique<TVLVirtualImage>(page.Number, page.Back, DeliveredSpec());
  fXferDone = false;
  fNextRow = 0;
  fStrip = 0;
  return TWRC_SUCCESS;
}

// Works on a copy, so the answers filled in from device state leave the table unchanged. A
// capability the settings refuse looks the same as one that does not exist, and is left out of
// CAP_SUPPORTEDCAPS as well.
std::optional<TVLTwainDataSource::TCap> TVLVirtualScanner::Describe(TW_UINT16 id) {
  auto it = fCaps.find(id);
  if (it == fCaps.end() || fSettings.Refuses(id)) return std::nullopt;
  TCap cap = it->second;
  // Some answers come from the device's state, not the table.
  if (id == CAP_SUPPORTEDCAPS) {
    cap.Kind = TKind::Array;
    cap.Items.clear();
    for (const auto& [capId, c] : fCaps)
      if (!fSettings.Refuses(capId)) cap.Items.push_back(capId);
  } else if (id == CAP_CAPTION) {
    cap.Text = fCaption;
  } else if (id == ICAP_PHYSICALWIDTH || id == ICAP_PHYSICALHEIGHT) {
    cap.Current = cap.Default = cap.Current * UnitsPerInch(id == ICAP_PHYSICALHEIGHT);
  } else if (id == CAP_FEEDERLOADED) {
    // Before the source is enabled there is no batch, so the configured sheets decide; from state
    // 5 on, the pages still to come do.
    const bool loaded = fState < 5 ? fSettings.Sheets > 0 : Remaining() > 0;
    cap.Current = cap.Default = loaded ? 1 : 0;
  } else if (id == ICAP_BITDEPTH) {
    // The depths of the current pixel type; a default among them is the first.
    cap.Items = BitDepthsFor(fCaps.at(ICAP_PIXELTYPE).Current);
  }
  return cap;
}

// The depth follows the pixel type and the frame follows the paper size, as in SetCapability;
// otherwise a grey depth of 8 could remain after a reset to RGB.
TW_UINT16 TVLVirtualScanner::ResetCapability(TW_UINT16 id, const TCap&) {
  TCap& cap = fCaps.at(id);
  cap.Current = cap.Default;
  if (id == ICAP_PIXELTYPE) fCaps[ICAP_BITDEPTH].Current = BitDepthsFor(cap.Current).front();
  if (id == ICAP_SUPPORTEDSIZES) ApplySize(static_cast<TW_UINT16>(cap.Current));
  return TWRC_SUCCESS;
}

// All checks come before the value is stored, so a refused request leaves the capability as it
// was. TWRC_CHECKSTATUS reports a value that was accepted after adjustment.
TW_UINT16 TVLVirtualScanner::SetCapability(TW_UINT16 id, const TCap&, const TW_CAPABILITY& data) {
  TCap& cap = fCaps.at(id);
  if (cap.ReadOnly) return Fail(TWCC_CAPBADOPERATION);
  if (fSettings.RejectsSet(id)) return Fail(TWCC_BADVALUE);
  const auto asked = SetValue(data);
  if (!asked) return Fail(TWCC_BADVALUE);
  double value = *asked;
  if (cap.ItemType != TWTY_FIX32 && !Near(value, std::round(value))) return Fail(TWCC_BADVALUE);
  if (cap.ItemType != TWTY_FIX32) value = std::round(value);

  TW_UINT16 rc = TWRC_SUCCESS;
  if (id == CAP_XFERCOUNT) {
    if (value != -1 && (value < 1 || value > 32767)) return Fail(TWCC_BADVALUE);
  } else if (id == ICAP_BITDEPTH) {
    const double pixelType = fCaps.at(ICAP_PIXELTYPE).Current;
    // For RGB, 8 becomes 24 and 16 becomes 48 before the check against the allowed depths.
    if (pixelType == TWPT_RGB && (value == 8 || value == 16)) value *= 3;  // bits per sample given
    auto allowed = BitDepthsFor(pixelType);
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return Fail(TWCC_BADVALUE);
  } else if (cap.Kind == TKind::Range) {
    // Written as a negated test so that a NaN is refused too.
    if (!(value >= cap.Min - 1e-9 && value <= cap.Max + 1e-9)) return Fail(TWCC_BADVALUE);
    if (cap.Step > 0) {
      // A resolution of 299.6 lies 249.6 steps above the minimum of 50, snaps to 300 and returns
      // TWRC_CHECKSTATUS.
      double snapped = cap.Min + std::round((value - cap.Min) / cap.Step) * cap.Step;
      if (!Near(snapped, value)) rc = TWRC_CHECKSTATUS;
      value = std::clamp(snapped, cap.Min, cap.Max);
    }
  } else if (!cap.Items.empty()) {
    auto f = std::find_if(cap.Items.begin(), cap.Items.end(), [&](double v) { return Near(v, value); });
    if (f == cap.Items.end()) return Fail(TWCC_BADVALUE);
    // Stores the listed value rather than the one received, because DeliveredSpec compares with
    // ==, for example rotation with 90.
    value = *f;
  }
  cap.Current = value;
  if (id == ICAP_PIXELTYPE) {
    auto allowed = BitDepthsFor(value);
    TCap& depth = fCaps[ICAP_BITDEPTH];
    // A depth the new type also allows is kept; going from 24-bit RGB to grey selects 8.
    if (std::find(allowed.begin(), allowed.end(), depth.Current) == allowed.end()) depth.Current = allowed.front();
  }
  if (id == ICAP_SUPPORTEDSIZES) ApplySize(static_cast<TW_UINT16>(value));
  return rc;
}

void TVLVirtualScanner::ClearBatch() {
  fBatch.clear();
  fCurrent = 0;
}

void TVLVirtualScanner::Disabled() { ClearBatch(); }

// Starts from an empty batch and a running feeder, whatever the last session left. The
// settings-only and cancelled cases enter state 5 with no pages and post a close message instead
// of MSG_XFERREADY.
TW_UINT16 TVLVirtualScanner::Enable(TW_UINT16 msg, const TW_USERINTERFACE& ui) {
  ClearBatch();
  fFeederStopped = false;
  fImage.reset();
  if (msg == MSG_ENABLEDSUIONLY) {
    fState = 5;
    Post(fSettings.CancelFromUI ? MSG_CLOSEDSREQ : MSG_CLOSEDSOK);
    return TWRC_SUCCESS;
  }
  if (ui.ShowUI != 0 && fSettings.CancelFromUI) {
    fState = 5;
    Post(MSG_CLOSEDSREQ);  // the user closed the dialog without scanning
    return TWRC_SUCCESS;
  }
  if (fCaps.at(CAP_FEEDERENABLED).Current != 0) {
    if (fSettings.Sheets <= 0) return Fail(TWCC_NOMEDIA);
    const bool duplex = fCaps.at(CAP_DUPLEXENABLED).Current != 0;
    int number = 1;
    // Numbers count sides, not sheets: two duplex sheets give pages 1 to 4, with 2 and 4 as backs.
    for (int sheet = 1; sheet <= fSettings.Sheets; ++sheet) {
      fBatch.push_back({number++, sheet, false});
      if (duplex) fBatch.push_back({number++, sheet, true});
    }
  } else {
    fBatch.push_back({1, 1, false});  // the flatbed: one page per scan
  }
  const double count = fCaps.at(CAP_XFERCOUNT).Current;
  // -1 keeps the whole batch. The limit counts pages, so 3 on duplex sheets ends with the front of
  // sheet 2.
  if (count > 0 && fBatch.size() > static_cast<size_t>(count)) fBatch.resize(static_cast<size_t>(count));
  fState = 5;
  Post(MSG_XFERREADY);
  return TWRC_SUCCESS;
}

void TVLVirtualScanner::TransferReady() {
  fImage.reset();
  fXferDone = false;
  fNextRow = 0;
}

// The page has to be finished before counting, since Remaining includes the current one: after the
// first of four pages it reports 3 and state 6. With none left it falls back to state 5.
TW_UINT16 TVLVirtualScanner::EndTransfer(TW_PENDINGXFERS& pending) {
  FinishPage();
  pending.Count = static_cast<TW_UINT16>(Remaining());
  fState = pending.Count > 0 ? 6 : 5;
  if (fState == 5) ClearBatch();
  return TWRC_SUCCESS;
}

void TVLVirtualScanner::ResetTransfers() {
  fImage.reset();
  ClearBatch();
}

TW_UINT16 TVLVirtualScanner::ImageFacts(TImageFacts& f) {
  const TVLVirtualImageSpec s = fImage ? fImage->Spec() : DeliveredSpec();
  f.XDpi = s.XDpi;
  f.YDpi = s.YDpi;
  f.Width = s.Width;
  // -1 means the length is not known yet; once the page has been delivered the real height is
  // reported.
  f.Length = fSettings.UnknownLength && !fXferDone ? -1 : s.Height;
  f.SamplesPerPixel = s.SamplesPerPixel();
  f.BitsPerSample = s.BitsPerSample();
  // On a faulty page this can contradict the samples and bits per sample given above, which stay
  // true to the image.
  f.BitsPerPixel = Faulty() && fSettings.InfoBitsPerPixel ? fSettings.InfoBitsPerPixel : s.BitDepth;
  f.PixelType = s.PixelType;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) {
  TW_UINT16 rc = TWRC_SUCCESS;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: break;
    case MSG_GETDEFAULT: {
      std::memset(&layout, 0, sizeof layout);
      layout.Frame = {VLTwainDoubleToFix32(kDefaultFrame[0]), VLTwainDoubleToFix32(kDefaultFrame[1]),
                      VLTwainDoubleToFix32(kDefaultFrame[2]), VLTwainDoubleToFix32(kDefaultFrame[3])};
      layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
      return TWRC_SUCCESS;
    }
    case MSG_SET: {
      if (fState != 4) return Fail(TWCC_SEQERROR);
      const double ux = UnitsPerInch(false), uy = UnitsPerInch(true);
      // The caller's units are turned into inches here, as fFrame is kept in inches. In pixels at
      // 300 dpi, a right edge of 2550 becomes 8.5.
      double f[4] = {VLTwainFix32ToDouble(layout.Frame.Left) / ux, VLTwainFix32ToDouble(layout.Frame.Top) / uy,
                     VLTwainFix32ToDouble(layout.Frame.Right) / ux, VLTwainFix32ToDouble(layout.Frame.Bottom) / uy};
      if (f[2] <= f[0] || f[3] <= f[1]) return Fail(TWCC_BADVALUE);
      const double limit[4] = {kPhysicalWidth, kPhysicalHeight, kPhysicalWidth, kPhysicalHeight};
      for (int i = 0; i < 4; ++i) {
        double c = std::clamp(f[i], 0.0, limit[i]);
        if (c != f[i]) rc = TWRC_CHECKSTATUS;
        f[i] = c;
      }
      // Checked again because clamping can collapse a frame that lies off the glass: left 9 and
      // right 10 both become 8.5. fFrame is written only after this.
      if (f[2] <= f[0] || f[3] <= f[1]) return Fail(TWCC_BADVALUE);
      std::copy(f, f + 4, fFrame);
      // A frame set by hand no longer stands for a standard paper size.
      fCaps[ICAP_SUPPORTEDSIZES].Current = TWSS_NONE;
      break;
    }
    case MSG_RESET:
      if (fState != 4) return Fail(TWCC_SEQERROR);
      std::copy(std::begin(kDefaultFrame), std::end(kDefaultFrame), fFrame);
      fCaps[ICAP_SUPPORTEDSIZES].Current = fCaps[ICAP_SUPPORTEDSIZES].Default;
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  // Set and reset also arrive here, so the caller gets back the frame that was really taken, in
  // its own units.
  const double ux = UnitsPerInch(false), uy = UnitsPerInch(true);
  layout.Frame = {VLTwainDoubleToFix32(fFrame[0] * ux), VLTwainDoubleToFix32(fFrame[1] * uy),
                  VLTwainDoubleToFix32(fFrame[2] * ux), VLTwainDoubleToFix32(fFrame[3] * uy)};
  layout.DocumentNumber = 1;
  layout.PageNumber = static_cast<TW_UINT32>(fCurrent + 1);
  layout.FrameNumber = 1;
  return rc;
}

// A letter page at 300 dpi in 24-bit RGB has rows of 7650 bytes and 25245000 bytes in total. The
// maximum is raised to the other two sizes where the settings make those larger than the image.
TW_UINT16 TVLVirtualScanner::SetupMemXfer(TW_SETUPMEMXFER& setup) {
  const TVLVirtualImageSpec s = fImage ? fImage->Spec() : DeliveredSpec();
  const uint64_t row = s.BytesPerRow();
  const uint64_t total = row * static_cast<uint64_t>(s.Height);
  const auto clamp32 = [](uint64_t v) { return static_cast<TW_UINT32>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  setup.MinBufSize = fSettings.MinBufferSize ? fSettings.MinBufferSize : clamp32(row);
  setup.Preferred = fSettings.PreferredBufferSize;
  setup.MaxBufSize = std::max({setup.MinBufSize, setup.Preferred, clamp32(total)});
  return TWRC_SUCCESS;
}

// Delivers as many whole rows as fit the buffer and returns TWRC_SUCCESS until the last row, then
// TWRC_XFERDONE. fNextRow carries the position from call to call, and a buffer that is refused
// does not move it.
TW_UINT16 TVLVirtualScanner::MemXfer(TW_IMAGEMEMXFER& xfer) {
  if (!MemoryNamed(xfer.Memory)) return Fail(TWCC_BADVALUE);
  if (TW_UINT16 rc = StartPage(); rc != TWRC_SUCCESS) return rc;

  const TVLVirtualImageSpec& s = fImage->Spec();
  const uint64_t row = s.BytesPerRow();
  // The settings can demand a larger buffer but not one smaller than a row, so at least one row
  // fits below.
  const uint64_t minimum = fSettings.MinBufferSize ? std::max<uint64_t>(fSettings.MinBufferSize, row) : row;
  if (xfer.Memory.Length < minimum) return Fail(TWCC_BADVALUE);
  std::unique_ptr<TVLGlobalLock> lock;
  uint8_t* dest = MemoryBytes(xfer.Memory, lock);
  if (dest == nullptr) return Fail(TWCC_BADVALUE);

  const TPage& page = fBatch[fCurrent];
  const bool fault = Faulty();
  // A faulty page may run longer or shorter than announced: 3300 rows with a delta of 10 end at
  // 3310, and the last ten are filled with 0xFF.
  const uint32_t height = static_cast<uint32_t>(std::max(1, s.Height + (fault ? fSettings.RowsDelta : 0)));
  const bool failHere = fSettings.FailMidPage == page.Number && height > 1;
  // Strips count from 1, and calls rejected above are not counted.
  ++fStrip;
  if (fault && fSettings.EmptyStrip == fStrip) {
    DescribeStrip(xfer, row, static_cast<TW_UINT32>(s.Width), 0, fSettings.FirstStripYOffset + fNextRow);
    fState = 7;
    return TWRC_SUCCESS;
  }
  // With 3300 rows, the first 1650 are delivered normally and the call after them fails. The row
  // limit further down makes a strip stop exactly at that half, however large the buffer is.
  if (failHere && fNextRow >= height / 2) {
    fImage.reset();  // the page is lost; the application ends or resets it
    fNextRow = 0;
    fState = 6;
    return Fail(TWCC_BUMMER);
  }
  // A buffer of 65536 bytes takes 8 rows of 7650; the rest of it stays unused.
  uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(xfer.Memory.Length / row, height - fNextRow));
  if (failHere) rows = std::min(rows, height / 2 - fNextRow);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t y = fNextRow + r;
    if (y < static_cast<uint32_t>(s.Height))
      fImage->ProduceRow(static_cast<int>(y), dest + r * row);
    else
      std::memset(dest + r * row, 0xFF, row);  // rows beyond the image it announced
  }

  DescribeStrip(xfer, row, static_cast<TW_UINT32>(std::max(0, s.Width + (fault ? fSettings.ColumnsDelta : 0))), rows,
                fSettings.FirstStripYOffset + fNextRow);
  // Only the reported byte count is halved; the rows themselves have been written in full.
  if (fault && fSettings.ShortStrip == fStrip) xfer.BytesWritten /= 2;
  fNextRow += rows;
  fState = 7;
  if (fNextRow < height) return TWRC_SUCCESS;
  return PageDelivered();
}

// Native and file transfers deliver a page in one piece, so a failure meant for mid-page is raised
// here, before a DIB or file is produced.
TW_UINT16 TVLVirtualScanner::StartWholePage() {
  if (TW_UINT16 rc = StartPage(); rc != TWRC_SUCCESS) return rc;
  if (fSettings.FailMidPage == fBatch[fCurrent].Number) {
    fImage.reset();
    return Fail(TWCC_BUMMER);
  }
  return TWRC_SUCCESS;
}

// Must run before FinishPage moves fCurrent on, because the caption describes the page just
// delivered.
TW_UINT16 TVLVirtualScanner::PageDelivered() {
  fState = 7;
  fXferDone = true;
  fCaption = Caption(fBatch[fCurrent]);
  return TWRC_XFERDONE;
}

TW_UINT16 TVLVirtualScanner::NativeXfer(TW_HANDLE& handle) {
  if (TW_UINT16 rc = StartWholePage(); rc != TWRC_SUCCESS) return rc;
  TW_HANDLE dib = VLVirtualMakeDIB(*fImage);
  if (dib == nullptr) return Fail(TWCC_LOWMEMORY);
  if (Faulty() && fSettings.BadDIB) {
    // The inner scope releases the lock before the handle is given to the caller.
    TVLGlobalLock lock(dib);
    if (lock.Size() >= 4) {
      const uint32_t bogus = 7;  // no header is that short
      std::memcpy(lock.Bytes(), &bogus, sizeof bogus);
    }
  }
  handle = dib;
  return PageDelivered();
}

TW_UINT16 TVLVirtualScanner::SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER& setup) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      VLTwainSetString(setup.FileName, fFileName);
      setup.Format = fFileFormatSet ? fFileFormat : fSettings.FileFormat;
      break;
    case MSG_GETDEFAULT:
      VLTwainSetString(setup.FileName, "");
      setup.Format = fSettings.FileFormat;
      break;
    case MSG_SET: {
      // The name must end inside its field before it is read as a string.
      if (std::memchr(setup.FileName, 0, sizeof setup.FileName) == nullptr) return Fail(TWCC_BADVALUE);
      std::string name = VLTwainGetString(setup.FileName);
      if (name.empty()) return Fail(TWCC_BADVALUE);
      if (setup.Format != TWFF_TIFF && setup.Format != TWFF_BMP && setup.Format != TWFF_JFIF)
        return Fail(TWCC_BADVALUE);
      fFileName = name;
      fFileFormat = setup.Format;
      fFileFormatSet = true;
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      // fFileFormat keeps its old value, which no longer counts once the flag is cleared; FileXfer
      // then refuses to run until a new set.
      fFileName.clear();
      fFileFormatSet = false;
      VLTwainSetString(setup.FileName, "");
      setup.Format = fSettings.FileFormat;
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  setup.VRefNum = 0;
  return TWRC_SUCCESS;
}

// Needs the file mechanism and a name and format set by the application. DeliveredSpec reads the
// same format, so the image has already been reduced to what the chosen writer accepts.
TW_UINT16 TVLVirtualScanner::FileXfer() {
  if (Mechanism() != TWSX_FILE || fFileName.empty() || !fFileFormatSet) return Fail(TWCC_SEQERROR);
  if (TW_UINT16 rc = StartWholePage(); rc != TWRC_SUCCESS) return rc;
  // Reports a finished transfer while making sure that no file is there, not even one from an
  // earlier page.
  if (Faulty() && fSettings.NoFile) {
    std::remove(fFileName.c_str());
    fState = 7;
    fXferDone = true;
    return TWRC_XFERDONE;
  }
  bool ok = fFileFormat == TWFF_TIFF   ? VLVirtualWriteTIFF(*fImage, fFileName)
            : fFileFormat == TWFF_JFIF ? VLVirtualWriteJFIF(*fImage, fFileName)
                                       : VLVirtualWriteBMP(*fImage, fFileName);
  if (!ok) {
    fImage.reset();
    return Fail(TWCC_FILEWRITEERROR);
  }
  return PageDelivered();
}

// The block is parsed completely before fSettings is replaced, so a bad one changes nothing. A
// file format the application has chosen stays in force.
TW_UINT16 TVLVirtualScanner::SetPrivateSettings(std::string_view block) {
  auto parsed = TVLVirtualScannerSettings::Parse(block);
  if (!parsed) return Fail(TWCC_BADVALUE);
  // Has to be compared before the old settings are overwritten. The flavour is reset only on a
  // change, which otherwise preserves what the application negotiated.
  const bool flavorChanged = parsed->VanillaBW != fSettings.VanillaBW;
  fSettings = *parsed;
  if (flavorChanged) {
    TCap& flavor = fCaps[ICAP_PIXELFLAVOR];
    flavor.Items = fSettings.VanillaBW ? std::vector<double>{TWPF_VANILLA}
                                       : std::vector<double>{TWPF_CHOCOLATE, TWPF_VANILLA};
    flavor.Default = flavor.Current = fSettings.VanillaBW ? TWPF_VANILLA : TWPF_CHOCOLATE;
  }
  if (!fFileFormatSet) fFileFormat = fSettings.FileFormat;
  fCaps[ICAP_UNITS].Current = fSettings.Units;
  return TWRC_SUCCESS;
}

namespace {

// Connections of the built-in source, one per application identity.
class TConnections : public TVLTwainSourceTable {
 public:
  // Recursive, so that a call made from inside another on the same thread does not deadlock.
  std::recursive_mutex Lock;

 private:
  TW_UINT16 Identify(TW_UINT16 msg, TW_IDENTITY& id) override {
    if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
    const TW_UINT32 keep = id.Id;
    id = VLVirtualScannerIdentity();
    id.Id = keep;
    return TWRC_SUCCESS;
  }
  // The new source and the caller's identity both get the built-in identity with the Id that came
  // in.
  std::unique_ptr<TVLTwainDataSource> Open(TW_IDENTITY& id) override {
    TW_IDENTITY self = VLVirtualScannerIdentity();
    self.Id = id.Id;
    auto source = std::make_unique<TVLVirtualScanner>(self);
    id = self;
    return source;
  }
};

// Built on first use; the language guarantees that this happens once even when several threads
// call.
TConnections& Connections() {
  static TConnections c;
  return c;
}

}  // namespace

extern "C" TW_UINT16 VLVirtualScanner_DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                               TW_MEMREF pData) {
  // Nothing may unwind into the caller, which may be plain C.
  try {
    TConnections& c = Connections();
    std::lock_guard<std::recursive_mutex> g(c.Lock);
    return c.Entry(pOrigin, DG, DAT, MSG, pData);
  } catch (const std::bad_alloc&) {
    Connections().SetCondition(TWCC_LOWMEMORY);
  } catch (...) {
    Connections().SetCondition(TWCC_BUMMER);
  }
  // Reached only after an exception; the condition code set above tells a memory shortage from
  // anything else.
  return TWRC_FAILURE;
}
