#include "platform/twain/virtualscanner/VirtualScanner.h"

#include <algorithm>
#include <atomic>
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
constexpr double kDefaultFrame[4] = {0, 0, 8.5, 11.0};

struct TPaper {
  TW_UINT16 Size;
  double Width, Height;
};
constexpr TPaper kPapers[] = {{TWSS_A4, 8.27, 11.69}, {TWSS_USLETTER, 8.5, 11.0}, {TWSS_USLEGAL, 8.5, 14.0}};

const TPaper* FindPaper(double size) {
  for (const auto& p : kPapers)
    if (p.Size == size) return &p;
  return nullptr;
}

bool Near(double a, double b) { return std::fabs(a - b) < 1.0 / 65536 + 1e-9; }

intptr_t NextToken() {
  static std::atomic<intptr_t> next{0x7A1000};
  return ++next;
}

}  // namespace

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
    : fSelf(self),
      fEventMessage(VLWinRegisterWindowMessage(VLVirtualScannerEventMessage)),
      fToken(NextToken()),
      fFileFormat(fSettings.FileFormat) {
  std::copy(std::begin(kDefaultFrame), std::end(kDefaultFrame), fFrame);
  BuildCaps();
}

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
    c.Kind = TCapKind::Enumeration;
    c.Items = std::move(items);
    c.Default = c.Current = value;
    fCaps[id] = c;
  };
  auto range = [&](TW_UINT16 id, double lo, double hi, double step, double value) {
    TCap c;
    c.ItemType = TWTY_FIX32;
    c.Kind = TCapKind::Range;
    c.Min = lo;
    c.Max = hi;
    c.Step = step;
    c.Default = c.Current = value;
    fCaps[id] = c;
  };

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
  fixed(CAP_SUPPORTEDCAPS, TWTY_UINT16, 0);
  fixed(CAP_CAPTION, TWTY_STR255, 0);
  // One-bit data with 0 as white only, when the settings ask for that driver.
  if (fSettings.VanillaBW)
    choice(ICAP_PIXELFLAVOR, TWTY_UINT16, {TWPF_VANILLA}, TWPF_VANILLA);
  else
    choice(ICAP_PIXELFLAVOR, TWTY_UINT16, {TWPF_CHOCOLATE, TWPF_VANILLA}, TWPF_CHOCOLATE);
}

std::vector<double> TVLVirtualScanner::BitDepthsFor(double pixelType) const {
  if (pixelType == TWPT_BW) return {1};
  if (pixelType == TWPT_GRAY) return {8, 16};
  return {24, 48};
}

TW_UINT16 TVLVirtualScanner::Mechanism() const {
  return static_cast<TW_UINT16>(fCaps.at(ICAP_XFERMECH).Current);
}

void TVLVirtualScanner::ApplySize(TW_UINT16 size) {
  if (const TPaper* p = FindPaper(size)) {
    fFrame[0] = fFrame[1] = 0;
    fFrame[2] = p->Width;
    fFrame[3] = p->Height;
  }
}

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

  const TPaper* paper = FindPaper(cur(ICAP_SUPPORTEDSIZES));
  double sheetW = paper ? paper->Width : 8.5, sheetH = paper ? paper->Height : 11.0;
  double l = fFrame[0], t = fFrame[1], r = fFrame[2], b = fFrame[3];
  // A quarter turn lays the document out across: the frame turns with it.
  const double orientation = cur(ICAP_ORIENTATION), rotation = cur(ICAP_ROTATION);
  const bool across = (orientation == TWOR_ROT90 || orientation == TWOR_ROT270) != (rotation == 90 || rotation == 270);
  if (across) {
    std::swap(sheetW, sheetH);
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
      TW_UINT16 format = fFileFormatSet ? fFileFormat : fSettings.FileFormat;
      if (format == TWFF_TIFF) return s;
      return s.Reduced(format != TWFF_JFIF);
    }
    default: return s;
  }
}

size_t TVLVirtualScanner::Remaining() const {
  if (fFeederStopped || fCurrent >= fBatch.size()) return 0;
  return fBatch.size() - fCurrent;
}

std::string TVLVirtualScanner::Caption(const TPage& page) const {
  return "Page " + std::to_string(page.Number) + (page.Back ? " back" : " front");
}

bool TVLVirtualScanner::Post(TW_UINT16 twainMessage) {
  fPostedEvent = twainMessage;
  return VLWinPostMessage(fParent, fEventMessage, twainMessage, fToken);
}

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

TW_UINT16 TVLVirtualScanner::StartPage() {
  if (fImage) return TWRC_SUCCESS;
  if (fCurrent >= fBatch.size()) return Fail(TWCC_SEQERROR);
  const TPage& page = fBatch[fCurrent];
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

TW_UINT16 TVLVirtualScanner::Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  try {
    return Dispatch(dg, dat, msg, data);
  } catch (const std::bad_alloc&) {
    fImage.reset();
    return Fail(TWCC_LOWMEMORY);
  }
}

TW_UINT16 TVLVirtualScanner::Dispatch(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!((dg & DG_MASK) == DG_CONTROL && dat == DAT_STATUS)) fCondition = TWCC_SUCCESS;
  switch (dg & DG_MASK) {
    case DG_CONTROL:
      switch (dat) {
        case DAT_CAPABILITY: return Capability(msg, static_cast<TW_CAPABILITY*>(data));
        case DAT_EVENT:
          if (msg != MSG_PROCESSEVENT) break;
          return ProcessEvent(static_cast<TW_EVENT*>(data));
        case DAT_PENDINGXFERS: return PendingXfers(msg, static_cast<TW_PENDINGXFERS*>(data));
        case DAT_SETUPMEMXFER:
          if (msg != MSG_GET) break;
          return SetupMemXfer(static_cast<TW_SETUPMEMXFER*>(data));
        case DAT_SETUPFILEXFER: return SetupFileXfer(msg, static_cast<TW_SETUPFILEXFER*>(data));
        case DAT_STATUS: {
          if (msg != MSG_GET) break;
          auto* status = static_cast<TW_STATUS*>(data);
          if (status == nullptr) return Fail(TWCC_BADVALUE);
          status->ConditionCode = fCondition;
          status->Data = 0;
          fCondition = TWCC_SUCCESS;
          return TWRC_SUCCESS;
        }
        case DAT_USERINTERFACE: return UserInterface(msg, static_cast<TW_USERINTERFACE*>(data));
        case DAT_XFERGROUP:
          if (msg != MSG_GET) break;
          if (data == nullptr) return Fail(TWCC_BADVALUE);
          *static_cast<TW_UINT32*>(data) = DG_IMAGE;
          return TWRC_SUCCESS;
        case DAT_CUSTOMDSDATA: return CustomData(msg, static_cast<TW_CUSTOMDSDATA*>(data));
        default: break;
      }
      break;
    case DG_IMAGE:
      switch (dat) {
        case DAT_IMAGEINFO:
          if (msg != MSG_GET) break;
          return ImageInfo(static_cast<TW_IMAGEINFO*>(data));
        case DAT_IMAGELAYOUT: return ImageLayout(msg, static_cast<TW_IMAGELAYOUT*>(data));
        case DAT_IMAGEMEMXFER:
          if (msg != MSG_GET) break;
          return MemXfer(static_cast<TW_IMAGEMEMXFER*>(data));
        case DAT_IMAGENATIVEXFER:
          if (msg != MSG_GET) break;
          return NativeXfer(static_cast<TW_HANDLE*>(data));
        case DAT_IMAGEFILEXFER:
          if (msg != MSG_GET) break;
          return FileXfer();
        default: break;
      }
      break;
    default: break;
  }
  return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 TVLVirtualScanner::Capability(TW_UINT16 msg, TW_CAPABILITY* data) {
  if (data == nullptr) return Fail(TWCC_BADVALUE);
  const TW_UINT16 id = data->Cap;
  auto it = fCaps.find(id);
  if (it == fCaps.end() || fSettings.Refuses(id)) return Fail(TWCC_CAPUNSUPPORTED);
  TCap& cap = it->second;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: return AnswerCapability(id, cap, msg, data);
    case MSG_QUERYSUPPORT: {
      TW_INT32 ops = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
      if (!cap.ReadOnly) ops |= TWQC_SET | TWQC_RESET;
      data->ConType = TWON_ONEVALUE;
      data->hContainer = VLTwainMakeOneValue(TWTY_INT32, ops);
      return data->hContainer ? TWRC_SUCCESS : Fail(TWCC_LOWMEMORY);
    }
    case MSG_SET:
      if (fState != 4) return Fail(TWCC_SEQERROR);
      return SetCapability(id, cap, data);
    case MSG_RESET:
      if (fState != 4) return Fail(TWCC_SEQERROR);
      if (cap.ReadOnly) return Fail(TWCC_CAPBADOPERATION);
      cap.Current = cap.Default;
      if (id == ICAP_PIXELTYPE) fCaps[ICAP_BITDEPTH].Current = BitDepthsFor(cap.Current).front();
      if (id == ICAP_SUPPORTEDSIZES) ApplySize(static_cast<TW_UINT16>(cap.Current));
      return AnswerCapability(id, cap, MSG_GET, data);
    default: return Fail(TWCC_CAPBADOPERATION);
  }
}

TW_UINT16 TVLVirtualScanner::AnswerCapability(TW_UINT16 id, const TCap& cap, TW_UINT16 msg, TW_CAPABILITY* data) {
  TW_HANDLE h = nullptr;
  TW_UINT16 conType = TWON_ONEVALUE;
  if (id == CAP_SUPPORTEDCAPS) {
    std::vector<double> ids;
    for (const auto& [capId, c] : fCaps)
      if (!fSettings.Refuses(capId)) ids.push_back(capId);
    conType = TWON_ARRAY;
    h = VLTwainMakeArray(TWTY_UINT16, ids);
  } else if (id == CAP_CAPTION) {
    h = VLTwainMakeOneValueText(TWTY_STR255, fCaption);
  } else if (id == ICAP_PHYSICALWIDTH || id == ICAP_PHYSICALHEIGHT) {
    h = VLTwainMakeOneValue(cap.ItemType, cap.Current * UnitsPerInch(id == ICAP_PHYSICALHEIGHT));
  } else if (id == CAP_FEEDERLOADED) {
    bool loaded = fState < 5 ? fSettings.Sheets > 0 : Remaining() > 0;
    h = VLTwainMakeOneValue(TWTY_BOOL, loaded ? 1 : 0);
  } else if (msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
    h = VLTwainMakeOneValue(cap.ItemType, msg == MSG_GETCURRENT ? cap.Current : cap.Default);
  } else if (cap.Kind == TCapKind::Enumeration) {
    std::vector<double> items = id == ICAP_BITDEPTH ? BitDepthsFor(fCaps.at(ICAP_PIXELTYPE).Current) : cap.Items;
    auto index = [&](double v) {
      auto f = std::find(items.begin(), items.end(), v);
      return static_cast<TW_UINT32>(f == items.end() ? 0 : f - items.begin());
    };
    conType = TWON_ENUMERATION;
    h = VLTwainMakeEnumeration(cap.ItemType, items, index(cap.Current),
                               index(id == ICAP_BITDEPTH ? items.front() : cap.Default));
  } else if (cap.Kind == TCapKind::Range) {
    conType = TWON_RANGE;
    h = VLTwainMakeRange(cap.ItemType, cap.Min, cap.Max, cap.Step, cap.Default, cap.Current);
  } else {
    h = VLTwainMakeOneValue(cap.ItemType, cap.Current);
  }
  if (h == nullptr) return Fail(TWCC_LOWMEMORY);
  data->ConType = conType;
  data->hContainer = h;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::SetCapability(TW_UINT16 id, TCap& cap, TW_CAPABILITY* data) {
  if (cap.ReadOnly) return Fail(TWCC_CAPBADOPERATION);
  if (fSettings.RejectsSet(id)) return Fail(TWCC_BADVALUE);
  auto container = VLTwainReadContainer(data->ConType, data->hContainer);
  if (!container || !VLTwainIsNumericType(container->ItemType)) return Fail(TWCC_BADVALUE);
  double value;
  switch (container->ConType) {
    case TWON_ONEVALUE: value = container->Items.at(0); break;
    case TWON_ENUMERATION:
      if (container->CurrentIndex >= container->Items.size()) return Fail(TWCC_BADVALUE);
      value = container->Items[container->CurrentIndex];
      break;
    case TWON_RANGE: value = container->CurrentValue; break;
    default: return Fail(TWCC_BADVALUE);
  }
  if (cap.ItemType != TWTY_FIX32 && !Near(value, std::round(value))) return Fail(TWCC_BADVALUE);
  if (cap.ItemType != TWTY_FIX32) value = std::round(value);

  TW_UINT16 rc = TWRC_SUCCESS;
  if (id == CAP_XFERCOUNT) {
    if (value != -1 && (value < 1 || value > 32767)) return Fail(TWCC_BADVALUE);
  } else if (id == ICAP_BITDEPTH) {
    const double pixelType = fCaps.at(ICAP_PIXELTYPE).Current;
    if (pixelType == TWPT_RGB && (value == 8 || value == 16)) value *= 3;  // bits per sample given
    auto allowed = BitDepthsFor(pixelType);
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) return Fail(TWCC_BADVALUE);
  } else if (cap.Kind == TCapKind::Range) {
    if (!(value >= cap.Min - 1e-9 && value <= cap.Max + 1e-9)) return Fail(TWCC_BADVALUE);
    if (cap.Step > 0) {
      double snapped = cap.Min + std::round((value - cap.Min) / cap.Step) * cap.Step;
      if (!Near(snapped, value)) rc = TWRC_CHECKSTATUS;
      value = std::clamp(snapped, cap.Min, cap.Max);
    }
  } else if (!cap.Items.empty()) {
    auto f = std::find_if(cap.Items.begin(), cap.Items.end(), [&](double v) { return Near(v, value); });
    if (f == cap.Items.end()) return Fail(TWCC_BADVALUE);
    value = *f;
  }
  cap.Current = value;
  if (id == ICAP_PIXELTYPE) {
    auto allowed = BitDepthsFor(value);
    TCap& depth = fCaps[ICAP_BITDEPTH];
    if (std::find(allowed.begin(), allowed.end(), depth.Current) == allowed.end()) depth.Current = allowed.front();
  }
  if (id == ICAP_SUPPORTEDSIZES) ApplySize(static_cast<TW_UINT16>(value));
  return rc;
}

TW_UINT16 TVLVirtualScanner::UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
  if (msg != MSG_ENABLEDS && msg != MSG_ENABLEDSUIONLY && msg != MSG_DISABLEDS) return Fail(TWCC_BADPROTOCOL);
  if (ui == nullptr) return Fail(TWCC_BADVALUE);
  if (msg == MSG_DISABLEDS) {
    if (fState != 5) return Fail(TWCC_SEQERROR);
    fBatch.clear();
    fCurrent = 0;
    fPostedEvent = MSG_NULL;
    fState = 4;
    return TWRC_SUCCESS;
  }
  if (fState != 4) return Fail(TWCC_SEQERROR);
  auto parent = static_cast<TVLWindowHandle>(ui->hParent);
  if (!VLWinIsWindow(parent)) return Fail(TWCC_BADVALUE);  // nowhere to send the events
  fParent = parent;
  fBatch.clear();
  fCurrent = 0;
  fFeederStopped = false;
  fImage.reset();
  if (msg == MSG_ENABLEDSUIONLY) {
    fState = 5;
    Post(fSettings.CancelFromUI ? MSG_CLOSEDSREQ : MSG_CLOSEDSOK);
    return TWRC_SUCCESS;
  }
  if (ui->ShowUI != 0 && fSettings.CancelFromUI) {
    fState = 5;
    Post(MSG_CLOSEDSREQ);  // the user closed the dialog without scanning
    return TWRC_SUCCESS;
  }
  if (fCaps.at(CAP_FEEDERENABLED).Current != 0) {
    if (fSettings.Sheets <= 0) return Fail(TWCC_NOMEDIA);
    const bool duplex = fCaps.at(CAP_DUPLEXENABLED).Current != 0;
    int number = 1;
    for (int sheet = 1; sheet <= fSettings.Sheets; ++sheet) {
      fBatch.push_back({number++, sheet, false});
      if (duplex) fBatch.push_back({number++, sheet, true});
    }
  } else {
    fBatch.push_back({1, 1, false});  // the flatbed: one page per scan
  }
  const double count = fCaps.at(CAP_XFERCOUNT).Current;
  if (count > 0 && fBatch.size() > static_cast<size_t>(count)) fBatch.resize(static_cast<size_t>(count));
  fState = 5;
  Post(MSG_XFERREADY);
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::ProcessEvent(TW_EVENT* event) {
  if (fState < 5) return Fail(TWCC_SEQERROR);
  if (event == nullptr || event->pEvent == nullptr) return Fail(TWCC_BADVALUE);
  const auto* m = static_cast<const TVLMessage*>(event->pEvent);
  event->TWMessage = MSG_NULL;
  if (m->message != fEventMessage || m->lParam != fToken) return TWRC_NOTDSEVENT;
  // Ours; a message left over from an earlier enable carries nothing.
  event->TWMessage = fPostedEvent;
  if (fPostedEvent == MSG_XFERREADY && fState == 5) {
    fState = 6;
    fImage.reset();
    fXferDone = false;
    fNextRow = 0;
  }
  fPostedEvent = MSG_NULL;
  return TWRC_DSEVENT;
}

TW_UINT16 TVLVirtualScanner::PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  if (pending == nullptr) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case MSG_GET: pending->Count = static_cast<TW_UINT16>(fState >= 6 ? Remaining() : 0); break;
    case MSG_ENDXFER:
      if (fState != 6 && fState != 7) return Fail(TWCC_SEQERROR);
      FinishPage();
      pending->Count = static_cast<TW_UINT16>(Remaining());
      fState = pending->Count > 0 ? 6 : 5;
      break;
    case MSG_RESET:
      if (fState != 6) return Fail(TWCC_SEQERROR);
      fCurrent = fBatch.size();
      fImage.reset();
      pending->Count = 0;
      fState = 5;
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  if (fState == 5) {
    fBatch.clear();
    fCurrent = 0;
  }
  pending->EOJ = 0;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::ImageInfo(TW_IMAGEINFO* info) {
  if (info == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 6 && fState != 7) return Fail(TWCC_SEQERROR);
  const TVLVirtualImageSpec s = fImage ? fImage->Spec() : DeliveredSpec();
  std::memset(info, 0, sizeof *info);
  info->XResolution = VLTwainDoubleToFix32(s.XDpi);
  info->YResolution = VLTwainDoubleToFix32(s.YDpi);
  info->ImageWidth = s.Width;
  info->ImageLength = fSettings.UnknownLength && !fXferDone ? -1 : s.Height;
  info->SamplesPerPixel = static_cast<TW_INT16>(s.SamplesPerPixel());
  for (int i = 0; i < s.SamplesPerPixel(); ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(s.BitsPerSample());
  info->BitsPerPixel = static_cast<TW_INT16>(Faulty() && fSettings.InfoBitsPerPixel ? fSettings.InfoBitsPerPixel
                                                                                    : s.BitDepth);
  info->Planar = 0;
  info->PixelType = static_cast<TW_INT16>(s.PixelType);
  info->Compression = TWCP_NONE;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
  if (layout == nullptr) return Fail(TWCC_BADVALUE);
  TW_UINT16 rc = TWRC_SUCCESS;
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: break;
    case MSG_GETDEFAULT: {
      std::memset(layout, 0, sizeof *layout);
      layout->Frame = {VLTwainDoubleToFix32(kDefaultFrame[0]), VLTwainDoubleToFix32(kDefaultFrame[1]),
                       VLTwainDoubleToFix32(kDefaultFrame[2]), VLTwainDoubleToFix32(kDefaultFrame[3])};
      layout->DocumentNumber = layout->PageNumber = layout->FrameNumber = 1;
      return TWRC_SUCCESS;
    }
    case MSG_SET: {
      if (fState != 4) return Fail(TWCC_SEQERROR);
      const double ux = UnitsPerInch(false), uy = UnitsPerInch(true);
      double f[4] = {VLTwainFix32ToDouble(layout->Frame.Left) / ux, VLTwainFix32ToDouble(layout->Frame.Top) / uy,
                     VLTwainFix32ToDouble(layout->Frame.Right) / ux, VLTwainFix32ToDouble(layout->Frame.Bottom) / uy};
      if (f[2] <= f[0] || f[3] <= f[1]) return Fail(TWCC_BADVALUE);
      const double limit[4] = {kPhysicalWidth, kPhysicalHeight, kPhysicalWidth, kPhysicalHeight};
      for (int i = 0; i < 4; ++i) {
        double c = std::clamp(f[i], 0.0, limit[i]);
        if (c != f[i]) rc = TWRC_CHECKSTATUS;
        f[i] = c;
      }
      if (f[2] <= f[0] || f[3] <= f[1]) return Fail(TWCC_BADVALUE);
      std::copy(f, f + 4, fFrame);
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
  const double ux = UnitsPerInch(false), uy = UnitsPerInch(true);
  layout->Frame = {VLTwainDoubleToFix32(fFrame[0] * ux), VLTwainDoubleToFix32(fFrame[1] * uy),
                   VLTwainDoubleToFix32(fFrame[2] * ux), VLTwainDoubleToFix32(fFrame[3] * uy)};
  layout->DocumentNumber = 1;
  layout->PageNumber = static_cast<TW_UINT32>(fCurrent + 1);
  layout->FrameNumber = 1;
  return rc;
}

TW_UINT16 TVLVirtualScanner::SetupMemXfer(TW_SETUPMEMXFER* setup) {
  if (setup == nullptr) return Fail(TWCC_BADVALUE);
  if (fState < 4 || fState > 6) return Fail(TWCC_SEQERROR);
  const TVLVirtualImageSpec s = fImage ? fImage->Spec() : DeliveredSpec();
  const uint64_t row = s.BytesPerRow();
  const uint64_t total = row * static_cast<uint64_t>(s.Height);
  const auto clamp32 = [](uint64_t v) { return static_cast<TW_UINT32>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  setup->MinBufSize = fSettings.MinBufferSize ? fSettings.MinBufferSize : clamp32(row);
  setup->Preferred = fSettings.PreferredBufferSize;
  setup->MaxBufSize = std::max({setup->MinBufSize, setup->Preferred, clamp32(total)});
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::MemXfer(TW_IMAGEMEMXFER* xfer) {
  if (xfer == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 6 && !(fState == 7 && !fXferDone)) return Fail(TWCC_SEQERROR);
  if (Mechanism() != TWSX_MEMORY) return Fail(TWCC_SEQERROR);
  const TW_UINT32 where = xfer->Memory.Flags & (TWMF_POINTER | TWMF_HANDLE);
  if ((where != TWMF_POINTER && where != TWMF_HANDLE) || xfer->Memory.TheMem == nullptr) return Fail(TWCC_BADVALUE);
  if (TW_UINT16 rc = StartPage(); rc != TWRC_SUCCESS) return rc;

  const TVLVirtualImageSpec& s = fImage->Spec();
  const uint64_t row = s.BytesPerRow();
  const uint64_t minimum = fSettings.MinBufferSize ? std::max<uint64_t>(fSettings.MinBufferSize, row) : row;
  if (xfer->Memory.Length < minimum) return Fail(TWCC_BADVALUE);
  std::unique_ptr<TVLGlobalLock> lock;
  uint8_t* dest;
  if (where == TWMF_HANDLE) {
    lock = std::make_unique<TVLGlobalLock>(static_cast<TVLGlobalHandle>(xfer->Memory.TheMem));
    if (lock->Get() == nullptr || lock->Size() < xfer->Memory.Length) return Fail(TWCC_BADVALUE);
    dest = lock->Bytes();
  } else {
    dest = static_cast<uint8_t*>(xfer->Memory.TheMem);
  }

  const TPage& page = fBatch[fCurrent];
  const bool fault = Faulty();
  const uint32_t height = static_cast<uint32_t>(std::max(1, s.Height + (fault ? fSettings.RowsDelta : 0)));
  const bool failHere = fSettings.FailMidPage == page.Number && height > 1;
  ++fStrip;
  if (fault && fSettings.EmptyStrip == fStrip) {
    xfer->Compression = TWCP_NONE;
    xfer->BytesPerRow = static_cast<TW_UINT32>(row);
    xfer->Columns = static_cast<TW_UINT32>(s.Width);
    xfer->Rows = 0;
    xfer->XOffset = 0;
    xfer->YOffset = fSettings.FirstStripYOffset + fNextRow;
    xfer->BytesWritten = 0;
    fState = 7;
    return TWRC_SUCCESS;
  }
  if (failHere && fNextRow >= height / 2) {
    fImage.reset();  // the page is lost; the application ends or resets it
    fNextRow = 0;
    fState = 6;
    return Fail(TWCC_BUMMER);
  }
  uint32_t rows = static_cast<uint32_t>(std::min<uint64_t>(xfer->Memory.Length / row, height - fNextRow));
  if (failHere) rows = std::min(rows, height / 2 - fNextRow);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t y = fNextRow + r;
    if (y < static_cast<uint32_t>(s.Height))
      fImage->ProduceRow(static_cast<int>(y), dest + r * row);
    else
      std::memset(dest + r * row, 0xFF, row);  // rows beyond the image it announced
  }

  xfer->Compression = TWCP_NONE;
  xfer->BytesPerRow = static_cast<TW_UINT32>(row);
  xfer->Columns = static_cast<TW_UINT32>(std::max(0, s.Width + (fault ? fSettings.ColumnsDelta : 0)));
  xfer->Rows = rows;
  xfer->XOffset = 0;
  xfer->YOffset = fSettings.FirstStripYOffset + fNextRow;
  xfer->BytesWritten = static_cast<TW_UINT32>(rows * row);
  if (fault && fSettings.ShortStrip == fStrip) xfer->BytesWritten /= 2;
  fNextRow += rows;
  fState = 7;
  if (fNextRow < height) return TWRC_SUCCESS;
  fXferDone = true;
  fCaption = Caption(page);
  return TWRC_XFERDONE;
}

TW_UINT16 TVLVirtualScanner::NativeXfer(TW_HANDLE* handle) {
  if (handle == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 6) return Fail(TWCC_SEQERROR);
  if (Mechanism() != TWSX_NATIVE) return Fail(TWCC_SEQERROR);
  if (TW_UINT16 rc = StartPage(); rc != TWRC_SUCCESS) return rc;
  const TPage& page = fBatch[fCurrent];
  if (fSettings.FailMidPage == page.Number) {
    fImage.reset();
    return Fail(TWCC_BUMMER);
  }
  TW_HANDLE dib = VLVirtualMakeDIB(*fImage);
  if (dib == nullptr) return Fail(TWCC_LOWMEMORY);
  if (Faulty() && fSettings.BadDIB) {
    TVLGlobalLock lock(dib);
    if (lock.Size() >= 4) {
      const uint32_t bogus = 7;  // no header is that short
      std::memcpy(lock.Bytes(), &bogus, sizeof bogus);
    }
  }
  *handle = dib;
  fState = 7;
  fXferDone = true;
  fCaption = Caption(page);
  return TWRC_XFERDONE;
}

TW_UINT16 TVLVirtualScanner::SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER* setup) {
  if (setup == nullptr) return Fail(TWCC_BADVALUE);
  if (fState < 4 || fState > 6) return Fail(TWCC_SEQERROR);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      VLTwainSetString(setup->FileName, fFileName);
      setup->Format = fFileFormatSet ? fFileFormat : fSettings.FileFormat;
      break;
    case MSG_GETDEFAULT:
      VLTwainSetString(setup->FileName, "");
      setup->Format = fSettings.FileFormat;
      break;
    case MSG_SET: {
      if (std::memchr(setup->FileName, 0, sizeof setup->FileName) == nullptr) return Fail(TWCC_BADVALUE);
      std::string name = VLTwainGetString(setup->FileName);
      if (name.empty()) return Fail(TWCC_BADVALUE);
      if (setup->Format != TWFF_TIFF && setup->Format != TWFF_BMP && setup->Format != TWFF_JFIF)
        return Fail(TWCC_BADVALUE);
      fFileName = name;
      fFileFormat = setup->Format;
      fFileFormatSet = true;
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      fFileName.clear();
      fFileFormatSet = false;
      VLTwainSetString(setup->FileName, "");
      setup->Format = fSettings.FileFormat;
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  setup->VRefNum = 0;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLVirtualScanner::FileXfer() {
  if (fState != 6) return Fail(TWCC_SEQERROR);
  if (Mechanism() != TWSX_FILE || fFileName.empty() || !fFileFormatSet) return Fail(TWCC_SEQERROR);
  if (TW_UINT16 rc = StartPage(); rc != TWRC_SUCCESS) return rc;
  const TPage& page = fBatch[fCurrent];
  if (fSettings.FailMidPage == page.Number) {
    fImage.reset();
    return Fail(TWCC_BUMMER);
  }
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
  fState = 7;
  fXferDone = true;
  fCaption = Caption(page);
  return TWRC_XFERDONE;
}

TW_UINT16 TVLVirtualScanner::CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data) {
  if (data == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 4) return Fail(TWCC_SEQERROR);
  if (msg == MSG_GET) {
    const std::string block = fSettings.Serialize();
    TVLGlobalBlock h = TVLGlobalBlock::Allocate(block.size());
    if (!h) return Fail(TWCC_LOWMEMORY);
    {
      TVLGlobalLock lock(h.Get());
      std::memcpy(lock.Get(), block.data(), block.size());
    }
    data->InfoLength = static_cast<TW_UINT32>(block.size());
    data->hData = h.Release();
    return TWRC_SUCCESS;
  }
  if (msg == MSG_SET) {
    TVLGlobalLock lock(data->hData);
    if (lock.Get() == nullptr || data->InfoLength > lock.Size()) return Fail(TWCC_BADVALUE);
    auto parsed = TVLVirtualScannerSettings::Parse(
        std::string_view(static_cast<const char*>(lock.Get()), data->InfoLength));
    if (!parsed) return Fail(TWCC_BADVALUE);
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
  return Fail(TWCC_BADPROTOCOL);
}

namespace {

// Connections of the built-in source, one per application identity.
struct TConnections {
  std::recursive_mutex Lock;
  std::map<TW_UINT32, std::unique_ptr<TVLVirtualScanner>> Open;
  TW_UINT16 Condition = TWCC_SUCCESS;  // of calls from applications without a connection
};

TConnections& Connections() {
  static TConnections c;
  return c;
}

TW_UINT16 SourceEntry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  TConnections& c = Connections();
  std::lock_guard<std::recursive_mutex> g(c.Lock);
  auto fail = [&](TW_UINT16 cc) {
    c.Condition = cc;
    return TWRC_FAILURE;
  };
  if (origin == nullptr) return fail(TWCC_BADVALUE);
  auto it = c.Open.find(origin->Id);
  if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_IDENTITY) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    if (id == nullptr) return fail(TWCC_BADVALUE);
    switch (msg) {
      case MSG_GET: {
        TW_UINT32 keep = id->Id;
        *id = VLVirtualScannerIdentity();
        id->Id = keep;
        return TWRC_SUCCESS;
      }
      case MSG_OPENDS: {
        if (it != c.Open.end()) return fail(TWCC_MAXCONNECTIONS);
        TW_IDENTITY self = VLVirtualScannerIdentity();
        self.Id = id->Id;
        c.Open[origin->Id] = std::make_unique<TVLVirtualScanner>(self);
        *id = self;
        c.Condition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      }
      case MSG_CLOSEDS:
        if (it == c.Open.end() || it->second->State() != 4) return fail(TWCC_SEQERROR);
        c.Open.erase(it);
        return TWRC_SUCCESS;
      default: return fail(TWCC_BADPROTOCOL);
    }
  }
  if (it == c.Open.end()) {
    if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET && data != nullptr) {
      static_cast<TW_STATUS*>(data)->ConditionCode = c.Condition;
      static_cast<TW_STATUS*>(data)->Data = 0;
      c.Condition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    return fail(TWCC_SEQERROR);
  }
  return it->second->Entry(dg, dat, msg, data);
}

}  // namespace

extern "C" TW_UINT16 VLVirtualScanner_DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                               TW_MEMREF pData) {
  // Nothing may unwind into the caller, which may be plain C.
  try {
    return SourceEntry(pOrigin, DG, DAT, MSG, pData);
  } catch (const std::bad_alloc&) {
    Connections().Condition = TWCC_LOWMEMORY;
  } catch (...) {
    Connections().Condition = TWCC_BUMMER;
  }
  return TWRC_FAILURE;
}
