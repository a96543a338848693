/*
 * Puts one set of scanner settings and one acquire entry point over three back ends: TWAIN, WIA
 * and portable devices or camera folders. fSelectedSourceApi decides the route; it is set by
 * SetSource and SelectSource, and by hooks placed on the attached objects, which report a source
 * chosen on them directly. Getters and setters switch on SelectedSourceApi(), then forward to the
 * TWAIN object, translate to a WIA property, or fall back to a neutral answer. Choose a source
 * before touching settings, because a write with no interface in force is dropped. fAborting is
 * shared by an acquisition and its callbacks.
 */
#include "acquire/AcquireParams.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "acquire/DcimAcquire.h"
#include "acquire/TwainAcquire.h"
#include "acquire/TwainParams.h"
#include "acquire/Wia.h"
#include "imaging/Exception.h"
#include "platform/TextCase.h"

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) { return VLUpperCase(a) == VLUpperCase(b); }

// IndexOf gives a negative number for a value that is not in the list, so position 0 counts as
// found.
bool Has(const TVLIntegerList& l, int v) { return l.IndexOf(v) >= 0; }

// The five WIA item values of a pixel type, in the order they are written:
// bits per channel, channels per pixel, data type, current intent, depth.
struct TWiaPixel {
  TVLAcquirePixelType Type;
  int BitsPerChannel, Channels, DataType, Intent, Depth;
};
// PixelType finds a row by its first two numbers, SetPixelType by its type, so both must stay
// unique for a value to survive being set and read back. Depth is bits per channel times channels,
// as in 8 * 3 = 24 for full colour. vlapOther has no row, so setting it under WIA writes nothing.
constexpr TWiaPixel kWiaPixels[] = {
    {vlapMonochrome, 1, 1, 0, 2, 1},    {vlap8BitGrayScale, 8, 1, 2, 2, 8},  {vlap16BitGrayScale, 16, 1, 2, 2, 16},
    {vlapFullColor, 8, 3, 3, 1, 24},    {vlapFullColor16, 16, 3, 3, 1, 48},
};

// TWAIN TWSS_ value (the index) to WIA page size; -1: no entry.
constexpr int kTwainToWiaSize[] = {2,  0,  22, 1,  3,  11, 21, 23, -1, 4,  5,  10, 20, 12, 32, 33, 34, 2,  2,
                                   7,  8,  9,  13, 14, 15, 16, 17, 18, 19, 22, 24, 25, 26, 27, 39, 40, 41, 42,
                                   43, 45, 46, 47, 48, 49, 28, 29, 30, 31, 35, 36, 37, 38, 5,  6,  2};
// WIA page size (the index) to TWAIN TWSS_ value.
constexpr int kWiaToTwainSize[] = {1,  3,  0,  4,  9,  10, 53, 19, 20, 21, 11, 5,  13, 22, 23, 24, 25,
                                   26, 27, 28, 12, 6,  29, 7,  30, 31, 32, 33, 44, 45, 46, 47, 14, 15,
                                   16, 48, 49, 50, 51, 34, 35, 36, 37, 38, 2,  39, 40, 41, 42, 43};

}  // namespace

// --- mappings ------------------------------------------------------------------------------

int VLOrientationToTwain(TVLAcquireOrientation o) {
  // Portrait has no case of its own: it shares 0 with unlisted values, and VLOrientationFromTwain
  // turns 0 back into portrait.
  switch (o) {
    case vlaoLandscape: return 3;  // TWOR_LANDSCAPE
    case vlaoRotate90: return 1;   // TWOR_ROT90
    case vlaoRotate180: return 2;  // TWOR_ROT180
    default: return 0;             // TWOR_ROT0
  }
}

TVLAcquireOrientation VLOrientationFromTwain(int v) {
  switch (v) {
    case 3: return vlaoLandscape;
    case 1: return vlaoRotate90;
    case 2: return vlaoRotate180;
    default: return vlaoPortrait;
  }
}

// The WIA numbers are not the TWAIN ones. Landscape is 1 here but 3 in TWAIN, and a quarter turn
// is 3 here but 1 in TWAIN; only 0 and 2 agree. A number read from one interface must therefore go
// through its own From function before it is given to the other.
int VLOrientationToWia(TVLAcquireOrientation o) {
  switch (o) {
    case vlaoLandscape: return 1;
    case vlaoRotate90: return 3;
    case vlaoRotate180: return 2;
    default: return 0;
  }
}

TVLAcquireOrientation VLOrientationFromWia(int v) {
  switch (v) {
    case 1: return vlaoLandscape;
    case 3: return vlaoRotate90;
    case 2: return vlaoRotate180;
    default: return vlaoPortrait;
  }
}

double VLRotationToTwain(TVLAcquireRotation r) {
  switch (r) {
    case vlar90CW: return 90;
    case vlar180CW: return 180;
    case vlar270CW: return 270;
    default: return 0;
  }
}

TVLAcquireRotation VLRotationFromTwain(double degrees) {
  // Converting a NaN, an infinity or a value beyond the int range to int is undefined, so these
  // are turned away before the cast. The limit of 1e9 still fits in an int.
  if (!std::isfinite(degrees) || std::fabs(degrees) > 1e9) return vlarNone;
  // Fractions are dropped, so 90.7 counts as 90. Negative angles name the same position from the
  // other side: -270 and 90 both give vlar90CW. An angle such as 45 has no counterpart and reads
  // as no rotation.
  switch (static_cast<int>(std::trunc(degrees))) {
    case 90:
    case -270: return vlar90CW;
    case 270:
    case -90: return vlar270CW;
    case 180:
    case -180: return vlar180CW;
    default: return vlarNone;
  }
}

// WIA counts quarter turns the other way round: 90 degrees clockwise is 3 and 270 degrees
// clockwise is 1. Only the half turn has the same number in both directions.
int VLRotationToWia(TVLAcquireRotation r) {
  switch (r) {
    case vlar90CW: return 3;
    case vlar180CW: return 2;
    case vlar270CW: return 1;
    default: return 0;
  }
}

TVLAcquireRotation VLRotationFromWia(int v) {
  switch (v) {
    case 1: return vlar270CW;
    case 2: return vlar180CW;
    case 3: return vlar90CW;
    default: return vlarNone;
  }
}

// Throws for numbers outside the table and for the gap marked -1, so TwainSize 8 fails although it
// is in range. The two size tables are not exact inverses: TWAIN 3 goes to WIA 1 and back to 3,
// but TWAIN 2 goes to WIA 22, which comes back as 29.
int VLTwainSizeToWia(int TwainSize) {
  constexpr int n = static_cast<int>(std::size(kTwainToWiaSize));
  if (TwainSize < 0 || TwainSize >= n || kTwainToWiaSize[TwainSize] < 0)
    throw std::runtime_error("Unknown TWAIN constant: " + std::to_string(TwainSize));
  return kTwainToWiaSize[TwainSize];
}

// This table has no gaps, so the range check alone is enough. Its 50 entries accept WIA sizes 0 to
// 49.
int VLWiaSizeToTwain(int WiaSize) {
  constexpr int n = static_cast<int>(std::size(kWiaToTwainSize));
  if (WiaSize < 0 || WiaSize >= n) throw std::runtime_error("Unsupported WIA constant: " + std::to_string(WiaSize));
  return kWiaToTwainSize[WiaSize];
}

// The type is guessed from the product name, in any letter case. "SCAN" is tested first, so a name
// containing both words, such as "CamScan", counts as a scanner.
TVLAcquireDeviceType VLTwainDeviceType(const std::string& ProductName) {
  const std::string u = VLUpperCase(ProductName);
  if (u.find("SCAN") != std::string::npos) return vladScanner;
  if (u.find("CAM") != std::string::npos) return vladCamera;
  return vladUnknown;
}

// --- construction and attachments ------------------------------------------------------------

TVLAcquireParams::TVLAcquireParams(void* Owner) : fOwner(Owner) {}

// The hooks capture this, and the attached objects are not deleted here, so they can live longer.
// Clearing the hooks keeps a later source selection from writing into a destroyed object.
TVLAcquireParams::~TVLAcquireParams() {
  if (fTwainParams != nullptr) fTwainParams->SetOnSourceSelected({});
  if (fWiaParams != nullptr) fWiaParams->SetOnConnected({});
  if (fDcimParams != nullptr) fDcimParams->SetOnSelectSource({});
}

// The old object's hook is cleared before the new one is set. In this order attaching the same
// object twice still leaves it hooked, and passing null simply detaches.
void TVLAcquireParams::AttachTwainParams(TVLTwainParams* p) {
  if (fTwainParams != nullptr) fTwainParams->SetOnSourceSelected({});
  fTwainParams = p;
  if (p != nullptr) p->SetOnSourceSelected([this] { fSelectedSourceApi = vlaTwain; });
}

// Asks the provider on each call, so a WIA object that is created late or replaced is picked up by
// the next access. The hook is installed only when the pointer changes. Without a provider the
// stored pointer is returned, which may be null, and the WIA helpers below test for that.
TVLWia* TVLAcquireParams::AttachedWIAParams() {
  if (fWiaProvider) {
    TVLWia* w = fWiaProvider();
    // A device connected through the WIA object itself selects the WIA interface.
    if (w != nullptr && w != fWiaParams) w->SetOnConnected([this] { fSelectedSourceApi = vlaWIA; });
    fWiaParams = w;
  }
  return fWiaParams;
}

// --- sources -----------------------------------------------------------------------------------

TVLAcquireApi TVLAcquireParams::SelectedSourceApi() {
  // When nothing has been chosen, TWAIN is assumed if it has at least one source. That guess is
  // only returned, not stored; SelectedSource is the method that makes it permanent.
  TVLAcquireApi a = fSelectedSourceApi;
  if (a == vlaNone && fTwainParams != nullptr && fTwainParams->SourceCount() > 0) a = vlaTwain;
  // Called for its side effect: it brings fWiaParams up to date before the caller works with WIA.
  if (a == vlaWIA) AttachedWIAParams();
  return a;
}

TVLAcquireSource TVLAcquireParams::SourceRecord(TVLAcquireApi Api, int Index) {
  switch (Api) {
    case vlaTwain: {
      TVLAcquireSource r;
      // A bad index gives a default record instead of an error, so callers can pass on the -1 that
      // means "nothing selected".
      if (fTwainParams == nullptr || Index < 0 || Index >= fTwainParams->SourceCount()) return r;
      r.Api = vlaTwain;
      r.Location = Index;
      r.Name = fTwainParams->GetSourceName(Index);
      r.DeviceType = VLTwainDeviceType(r.Name);
      return r;
    }
    case vlaWIA: return WiaSourceRecord(Index);
    case vlaDCIM: return DcimSourceRecord(Index);
    default: return {};
  }
}

TVLAcquireSource TVLAcquireParams::SelectedSource() {
  // The first query with nothing chosen has a lasting effect: it switches to TWAIN and selects the
  // default TWAIN source. A negative default leaves the source alone, but the interface is still
  // TWAIN afterwards.
  if (fSelectedSourceApi == vlaNone && fTwainParams != nullptr && fTwainParams->SourceCount() > 0) {
    fSelectedSourceApi = vlaTwain;
    const int def = fTwainParams->GetDefaultSource();
    if (def >= 0) fTwainParams->SetSelectedSource(def);
  }
  switch (SelectedSourceApi()) {
    case vlaTwain: return SourceRecord(vlaTwain, fTwainParams ? fTwainParams->SelectedSource() : -1);
    case vlaWIA: return SourceRecord(vlaWIA, WiaConnectedDeviceIndex());
    case vlaDCIM: return SourceRecord(vlaDCIM, DcimSelectedSource());
    default: return {};
  }
}

// An empty set of interfaces means all of them. Entries are gathered in the order TWAIN, WIA,
// portable devices. With bNameOnly they are plain names; otherwise they are raw device strings,
// which SetSourceByStr can turn back into an interface and a location.
void TVLAcquireParams::FillListWithSources(std::vector<std::string>& ssDest, TVLAcquireApis Apis, bool bNameOnly,
                                           bool ControlItems) {
  if (Apis.Empty()) Apis = TVLAcquireApis::All();
  if (Apis.Contains(vlaWIA)) AttachedWIAParams();
  ssDest.clear();
  auto add = [&](TVLAcquireApi api, int count) {
    for (int i = 0; i < count; ++i) {
      const TVLAcquireSource r = SourceRecord(api, i);
      ssDest.push_back(bNameOnly ? r.Name : MakeRawDeviceStr(r));
    }
  };
  if (Apis.Contains(vlaTwain) && fTwainParams != nullptr) add(vlaTwain, fTwainParams->SourceCount());
  if (Apis.Contains(vlaWIA)) add(vlaWIA, WiaDeviceCount());
  if (Apis.Contains(vlaDCIM)) add(vlaDCIM, DcimSourceCount());
  // A list of TWAIN or WIA alone stays in device order, so a position in it equals the source
  // index. Other lists are sorted unless ControlItems is set, and after sorting a position says
  // nothing about the location.
  const bool single = Apis == TVLAcquireApis{vlaTwain} || Apis == TVLAcquireApis{vlaWIA};
  // A string list sorts ignoring case.
  if (!ControlItems && !single)
    std::stable_sort(ssDest.begin(), ssDest.end(),
                     [](const std::string& a, const std::string& b) { return VLUpperCase(a) < VLUpperCase(b); });
}

// A raw device string is parsed first; anything else is searched by name in TWAIN, then WIA, then
// portable devices. The first match wins, so a scanner listed under the same name by TWAIN and WIA
// is found as the TWAIN one. An unknown or empty name gives a default record.
TVLAcquireSource TVLAcquireParams::FindSourceByName(const std::string& sName) {
  if (IsRawDeviceStr(sName)) {
    // A name that only looks like a raw device string is still looked up by name.
    try {
      return ParseRawDeviceStr(sName);
    } catch (const EVLException&) {
    }
  }
  if (sName.empty()) return {};
  if (fTwainParams != nullptr) {
    const int n = fTwainParams->SourceCount();
    for (int i = 0; i < n; ++i)
      if (SameIgnoringCase(fTwainParams->GetSourceName(i), sName)) return SourceRecord(vlaTwain, i);
  }
  AttachedWIAParams();
  if (const int i = WiaSourceNameToIndex(sName); i >= 0) return SourceRecord(vlaWIA, i);
  if (const int i = DcimSourceNameToIndex(sName); i >= 0) return SourceRecord(vlaDCIM, i);
  return {};
}

bool TVLAcquireParams::SetSource(TVLAcquireApi Api, int Location) { return SetSourceImpl(Api, Location, nullptr); }

bool TVLAcquireParams::SetSource(TVLAcquireApi Api, const std::string& Name) { return SetSourceImpl(Api, -1, &Name); }

// A non-null Name takes precedence over Index. Index -1 asks for a default, which is the default
// source of the TWAIN object or entry 0 for the other two interfaces.
bool TVLAcquireParams::SetSourceImpl(TVLAcquireApi Api, int Index, const std::string* Name) {
  if (Api == vlaWIA) AttachedWIAParams();
  bool result = false;
  switch (Api) {
    case vlaTwain:
      if (fTwainParams == nullptr) break;
      if (Name != nullptr) {
        result = fTwainParams->SelectSourceByName(*Name);
        break;
      }
      // An exception raised while choosing by index is reported as false, like a missing default
      // source, so callers have one kind of failure to handle on this path.
      try {
        if (Index == -1) Index = fTwainParams->GetDefaultSource();
        if (Index >= 0) {
          fTwainParams->SetSelectedSource(Index);
          result = true;
        }
      } catch (const std::exception&) {
        result = false;
      }
      break;
    case vlaWIA: result = Name != nullptr ? WiaConnectTo(*Name) : WiaConnectTo(Index == -1 ? 0 : Index); break;
    case vlaDCIM: {
      if (Name != nullptr) {
        Index = DcimSourceNameToIndex(*Name);
        if (Index < 0) return false;  // the previous selection stays in force
      }
      DcimSetSelectedSource(Index == -1 ? 0 : Index);
      result = true;
      break;
    }
    default: break;
  }
  // Also reached when a TWAIN or WIA attempt failed, so a false result does not mean that the old
  // interface is still in force. Passing vlaNone gets here too and clears the selection. Only the
  // unknown portable-device name above returns earlier.
  fSelectedSourceApi = Api;
  return result;
}

// Accepts a raw device string or a plain name: a parse failure is the sign that the text should be
// looked up as a name. If the lookup fails as well, the record is a default one and SetSource is
// called with that.
bool TVLAcquireParams::SetSourceByStr(const std::string& sRawDeviceStr) {
  TVLAcquireSource r;
  try {
    r = ParseRawDeviceStr(sRawDeviceStr);
  } catch (const EVLException&) {
    r = FindSourceByName(sRawDeviceStr);
  }
  return SetSource(r.Api, r.Location);
}

// TWAIN alone and WIA alone are handed to their own selection dialogs. Every other combination is
// shown as one list through fSelectDialog, whose answer comes back in selected as a raw device
// string. False means that nothing was picked or that the choice could not be put in force.
bool TVLAcquireParams::SelectSource(TVLAcquireApis Apis, int DeviceGlyphHue) {
  if (Apis.Empty()) Apis = TVLAcquireApis::All();
  if (Apis.Contains(vlaWIA)) AttachedWIAParams();
  if (Apis == TVLAcquireApis{vlaTwain}) {
    if (fTwainParams == nullptr) return false;
    std::string name;
    const bool ok = fTwainParams->SelectSourceDialog(name, false);
    fTwainParams->SelectSourceByName(name);
    if (ok) fSelectedSourceApi = vlaTwain;
    return ok;
  }
  if (Apis == TVLAcquireApis{vlaWIA}) {
    const bool ok = WiaConnectToUsingDialog();
    if (ok) fSelectedSourceApi = vlaWIA;
    return ok;
  }
  std::vector<std::string> items;
  FillListWithSources(items, Apis, false, true);
  // The current source is passed in so that the dialog can start on it; the same variable then
  // carries the choice out. Asking for the current source can itself select the TWAIN default, as
  // described at SelectedSource.
  std::string selected = MakeRawDeviceStr(SelectedSource());
  // Having no devices is raised as an exception so that it can be told apart from a cancelled
  // dialog, which returns false.
  if (items.empty()) throw EVLException("No acquisition devices could be located on your computer");
  if (!fSelectDialog || !fSelectDialog(items, selected, DeviceGlyphHue)) return false;
  return SetSourceByStr(selected);
}

void TVLAcquireParams::Refresh(TVLAcquireApis Apis) {
  if (Apis.Empty()) Apis = TVLAcquireApis::All();
  if (Apis.Contains(vlaTwain) && fTwainParams != nullptr) {
    // Forgetting the list must not forget which source was chosen.
    const int selected = fTwainParams->SelectedSource();
    // Restoring the TWAIN source can fire the hook from AttachTwainParams, which sets the
    // interface to TWAIN. The interface is saved here and put back, so refreshing TWAIN while WIA
    // is in use does not switch over.
    const TVLAcquireApi api = fSelectedSourceApi;
    fTwainParams->SetDefaultParams();
    fTwainParams->SetSelectedSource(selected);
    fSelectedSourceApi = api;
  }
  // Tests the stored pointer instead of calling AttachedWIAParams, so a refresh does not make the
  // provider supply a WIA object that has not been needed yet.
  if (Apis.Contains(vlaWIA) && fWiaParams != nullptr) WiaRefresh();
  if (Apis.Contains(vlaDCIM)) DcimRefresh();
}

// --- acquisition -------------------------------------------------------------------------------

bool TVLAcquireParams::Acquire(TVLBitmap* DestBitmap, TIOParams* DestIOParams, TVLProgressEvent OnProgress,
                               bool NativePixelFormat) {
  return RunAcquire(false, DestBitmap, DestIOParams, {}, std::move(OnProgress), NativePixelFormat);
}

bool TVLAcquireParams::Acquire(TVLMultiCallBack OnGetImage, TVLProgressEvent OnProgress, bool NativePixelFormat,
                               bool KeepGrey) {
  return RunAcquire(true, nullptr, nullptr, std::move(OnGetImage), std::move(OnProgress), NativePixelFormat, KeepGrey);
}

bool TVLAcquireParams::RunAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams,
                                  TVLMultiCallBack OnGetImage, TVLProgressEvent OnProgress, bool NativePixelFormat,
                                  bool KeepGrey) {
  // An abort belongs to one run. If the flag stayed set from an earlier one, the WIA progress
  // handler would stop the new transfer at its first report.
  fAborting = false;
  switch (SelectedSourceApi()) {
    case vlaTwain: {
      if (fTwainParams == nullptr) return false;
      TProgressRec progress;
      progress.OnProgress = std::move(OnProgress);
      progress.Sender = fOwner;
      // The progress record and VLTW_Acquire get the address of the same flag, so an abort
      // requested through this object is visible to both during the run.
      progress.Aborting = &fAborting;
      // The stored TWAIN error is cleared here for a single image only; before a multi-page run
      // the earlier values are left in place.
      if (!Multiple) {
        fTwainParams->LastError = 0;
        fTwainParams->LastErrorStr.clear();
        fTwainParams->LastConditionCode = 0;
      }
      const bool ok = VLTW_Acquire(DestBitmap, Multiple, fTwainParams, &fAborting, NativePixelFormat,
                                   fTwainParams->OwnerWindow(), &fTwainParams->TwainShared, &progress, DestIOParams,
                                   std::move(OnGetImage), KeepGrey);
      // Runs whether the acquisition succeeded or not, since the TWAIN source may have taken the
      // focus in either case.
      if (fOnRestoreFocus) fOnRestoreFocus();
      return ok;
    }
    case vlaWIA: return WiaAcquire(Multiple, DestBitmap, DestIOParams, std::move(OnGetImage), std::move(OnProgress));
    case vlaDCIM:
      return DcimAcquire(Multiple, DestBitmap, DestIOParams, std::move(OnGetImage), std::move(OnProgress), KeepGrey);
    default: return false;
  }
}

// --- pixel types -------------------------------------------------------------------------------

bool TVLAcquireParams::PerChannel() {
  // Tells whether a TWAIN source counts bit depth per channel or per pixel, judged by the last
  // entry of its depth list. A list ending in 24 or 48 is per pixel, so {1, 8, 24} means full
  // colour is 24, while {1, 8, 16} means it is 8. An empty list, or another interface, counts as
  // per channel.
  if (SelectedSourceApi() != vlaTwain || fTwainParams == nullptr) return true;
  const TVLIntegerList& depths = fTwainParams->BitDepth();
  if (depths.Count() == 0) return true;
  const int last = depths[depths.Count() - 1];
  return last != 24 && last != 48;
}

TVLAcquirePixelType TVLAcquireParams::PixelType() {
  switch (SelectedSourceApi()) {
    case vlaTwain: {
      const bool perChannel = PerChannel();
      // TWAIN numbers its pixel types 0 for black and white, 1 for grey and 2 for RGB. The type
      // alone does not tell 8 from 16 bits, so grey and colour need the depth too, read in the
      // unit that PerChannel found. Pairs outside the table, such as grey at 4 bits, become
      // vlapOther.
      const int p = fTwainParams->PixelType().CurrentValue();
      const int d = fTwainParams->BitDepth().CurrentValue();
      if (p == 0) return vlapMonochrome;
      if (p == 1 && d == 8) return vlap8BitGrayScale;
      if (p == 1 && d == 16) return vlap16BitGrayScale;
      if (p == 2 && d == (perChannel ? 8 : 24)) return vlapFullColor;
      if (p == 2 && d == (perChannel ? 16 : 48)) return vlapFullColor16;
      return vlapOther;
    }
    case vlaWIA: {
      const int bits = static_cast<int>(WiaItem(vlwia::IPA_BITS_PER_CHANNEL));
      const int channels = static_cast<int>(WiaItem(vlwia::IPA_CHANNELS_PER_PIXEL));
      // Only bits and channels are compared; data type, intent and depth are written by
      // SetPixelType but not needed to recognise a row.
      for (const TWiaPixel& w : kWiaPixels)
        if (w.BitsPerChannel == bits && w.Channels == channels) return w.Type;
      return vlapOther;
    }
    case vlaDCIM: return vlapFullColor;
    default: return vlapOther;
  }
}

void TVLAcquireParams::SetPixelType(TVLAcquirePixelType v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: {
      const bool perChannel = PerChannel();
      int type = -1, depth = -1;
      switch (v) {
        case vlapMonochrome: type = 0; break;
        case vlap8BitGrayScale: type = 1, depth = 8; break;
        case vlap16BitGrayScale: type = 1, depth = 16; break;
        case vlapFullColor: type = 2, depth = perChannel ? 8 : 24; break;
        case vlapFullColor16: type = 2, depth = perChannel ? 16 : 48; break;
        default: return;
      }
      // The pixel type goes first because in TWAIN the available bit depths depend on it. The
      // depth is then set only if the source lists it; otherwise the current one stays. Monochrome
      // leaves depth at -1 and so never touches it.
      fTwainParams->PixelType().SetCurrentValue(type);
      TVLIntegerList& depths = fTwainParams->BitDepth();
      if (depth >= 0 && Has(depths, depth)) depths.SetCurrentValue(depth);
      break;
    }
    case vlaWIA:
      for (const TWiaPixel& w : kWiaPixels)
        if (w.Type == v) {
          SetWiaItem(vlwia::IPA_BITS_PER_CHANNEL, w.BitsPerChannel);
          SetWiaItem(vlwia::IPA_CHANNELS_PER_PIXEL, w.Channels);
          SetWiaItem(vlwia::IPA_DATATYPE, w.DataType);
          SetWiaItem(vlwia::IPS_CUR_INTENT, w.Intent);
          SetWiaItem(vlwia::IPA_DEPTH, w.Depth);
        }
      break;
    default: break;
  }
}

// For TWAIN, 8-bit grey and full colour need only the pixel type to be listed. The 16-bit forms
// also need their depth: 16 for grey, and 16 or 48 for colour depending on PerChannel.
bool TVLAcquireParams::IsPixelTypeSupported(TVLAcquirePixelType PixelType) {
  if (PixelType == vlapOther) return true;
  switch (SelectedSourceApi()) {
    case vlaTwain: {
      const TVLIntegerList& types = fTwainParams->PixelType();
      const TVLIntegerList& depths = fTwainParams->BitDepth();
      switch (PixelType) {
        case vlapMonochrome: return Has(types, 0);
        case vlap8BitGrayScale: return Has(types, 1);
        case vlap16BitGrayScale: return Has(types, 1) && Has(depths, 16);
        case vlapFullColor: return Has(types, 2);
        case vlapFullColor16: return Has(types, 2) && Has(depths, PerChannel() ? 16 : 48);
        default: return true;
      }
    }
    // The WIA device is not asked, so true here is no promise that it will accept the type.
    case vlaWIA: return true;
    default: return false;
  }
}

// --- the other parameters ------------------------------------------------------------------------

bool TVLAcquireParams::VisibleDialog() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->VisibleDialog();
    // For WIA this choice is kept in this object, and WiaAcquire reads it to decide whether to
    // show the dialog before a transfer.
    case vlaWIA: return fWIAVisibleDialog;
    default: return false;
  }
}

void TVLAcquireParams::SetVisibleDialog(bool v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetVisibleDialog(v); break;
    case vlaWIA: fWIAVisibleDialog = v; break;
    default: break;
  }
}

int TVLAcquireParams::AcquireCount() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->AcceptedImages();
    case vlaWIA: {
      // WIA uses 0 pages for "all pages", which callers see as -1, the same answer as for an
      // interface without a page count. A count of 3 is passed through as 3.
      const int n = static_cast<int>(WiaItem(vlwia::IPS_PAGES));
      return n == 0 ? -1 : n;
    }
    default: return -1;
  }
}

void TVLAcquireParams::SetAcquireCount(int v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetAcceptedImages(v); break;
    case vlaWIA: SetWiaItem(vlwia::IPS_PAGES, std::max(-1, v)); break;
    default: break;
  }
}

bool TVLAcquireParams::AutoDeskew() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->AutoDeskew();
    case vlaWIA: return WiaItem(vlwia::IPS_AUTO_DESKEW) != 0;
    default: return false;
  }
}

void TVLAcquireParams::SetAutoDeskew(bool v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetAutoDeskew(v); break;
    case vlaWIA: SetWiaItem(vlwia::IPS_AUTO_DESKEW, v ? 1 : 0); break;
    default: break;
  }
}

// The result uses TWAIN numbering for both interfaces, so WIA page size 1 is reported as 3. A WIA
// value beyond the table makes the conversion throw. Without a WIA object the property reads 0,
// which converts to TWAIN size 1.
int TVLAcquireParams::StandardSize() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->StandardSize().CurrentValue();
    case vlaWIA: return VLWiaSizeToTwain(static_cast<int>(WiaItem(vlwia::IPS_PAGE_SIZE)));
    default: return 0;
  }
}

void TVLAcquireParams::SetStandardSize(int v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->StandardSize().SetCurrentValue(v); break;
    // The conversion runs before the write, so a size without a WIA equivalent throws and leaves
    // the device's page size as it was.
    case vlaWIA: SetWiaItem(vlwia::IPS_PAGE_SIZE, VLTwainSizeToWia(v)); break;
    default: break;
  }
}

// Builds a getter and setter pair that differs only in the property. Name must also be the TWAIN
// object's accessor, since the TWAIN branch calls it under the same name. With Truncated set, the
// fraction is cut before the value goes to WIA, so 299.9 is written as 299; the scalings pass
// through whole.
#define VL_DOUBLE_PROPERTY(Name, WiaId, Truncated)                                              \
  double TVLAcquireParams::Name() {                                                             \
    switch (SelectedSourceApi()) {                                                              \
      case vlaTwain: return fTwainParams->Name().CurrentValue();                                \
      case vlaWIA: return WiaItem(WiaId);                                                       \
      default: return 0;                                                                        \
    }                                                                                           \
  }                                                                                             \
  void TVLAcquireParams::Set##Name(double v) {                                                  \
    switch (SelectedSourceApi()) {                                                              \
      case vlaTwain: fTwainParams->Name().SetCurrentValue(v); break;                            \
      case vlaWIA: SetWiaItem(WiaId, (Truncated) ? std::trunc(v) : v); break;                   \
      default: break;                                                                           \
    }                                                                                           \
  }

VL_DOUBLE_PROPERTY(XResolution, vlwia::IPS_XRES, true)
VL_DOUBLE_PROPERTY(YResolution, vlwia::IPS_YRES, true)
VL_DOUBLE_PROPERTY(XScaling, vlwia::IPS_XSCALING, false)
VL_DOUBLE_PROPERTY(YScaling, vlwia::IPS_YSCALING, false)
VL_DOUBLE_PROPERTY(Contrast, vlwia::IPS_CONTRAST, true)
VL_DOUBLE_PROPERTY(Brightness, vlwia::IPS_BRIGHTNESS, true)
VL_DOUBLE_PROPERTY(Threshold, vlwia::IPS_THRESHOLD, true)
#undef VL_DOUBLE_PROPERTY

TVLAcquireRotation TVLAcquireParams::Rotation() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return VLRotationFromTwain(fTwainParams->Rotation().CurrentValue());
    case vlaWIA: return VLRotationFromWia(static_cast<int>(WiaItem(vlwia::IPS_ROTATION)));
    default: return vlarNone;
  }
}

void TVLAcquireParams::SetRotation(TVLAcquireRotation v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->Rotation().SetCurrentValue(VLRotationToTwain(v)); break;
    case vlaWIA: SetWiaItem(vlwia::IPS_ROTATION, VLRotationToWia(v)); break;
    default: break;
  }
}

TVLAcquireOrientation TVLAcquireParams::Orientation() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return VLOrientationFromTwain(fTwainParams->Orientation().CurrentValue());
    case vlaWIA: return VLOrientationFromWia(static_cast<int>(WiaItem(vlwia::IPS_ORIENTATION)));
    default: return vlaoPortrait;
  }
}

void TVLAcquireParams::SetOrientation(TVLAcquireOrientation v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->Orientation().SetCurrentValue(VLOrientationToTwain(v)); break;
    case vlaWIA: SetWiaItem(vlwia::IPS_ORIENTATION, VLOrientationToWia(v)); break;
    default: break;
  }
}

// The unit depends on the interface. For full colour WIA gives bits per pixel, 24, while TWAIN
// gives 8 or 24 according to PerChannel. Portable devices have a fixed answer of 8.
int TVLAcquireParams::BitDepth() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->BitDepth().CurrentValue();
    case vlaWIA: return static_cast<int>(WiaItem(vlwia::IPA_DEPTH));
    case vlaDCIM: return 8;
    default: return 0;
  }
}

void TVLAcquireParams::SetBitDepth(int v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->BitDepth().SetCurrentValue(v); break;
    case vlaWIA: SetWiaItem(vlwia::IPA_DEPTH, v); break;
    default: break;
  }
}

double TVLAcquireParams::PhysicalWidth() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->PhysicalWidth();
    // WIA gives the bed size in thousandths of an inch, so 8500 becomes 8.5 inches. The divisor is
    // a double because integer division would lose the half inch.
    case vlaWIA: return WiaDevice(vlwia::DPS_HORIZONTAL_BED_SIZE) / 1000.0;
    default: return 0;
  }
}

double TVLAcquireParams::PhysicalHeight() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->PhysicalHeight();
    case vlaWIA: return WiaDevice(vlwia::DPS_VERTICAL_BED_SIZE) / 1000.0;
    default: return 0;
  }
}

namespace {
// Truncated, and clamped so that absurd device values cannot overflow.
int TruncatedPixels(double v) {
  // A NaN would pass through std::clamp unchanged and make the cast below undefined, so values
  // that are not finite become 0 first.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -2147483648.0, 2147483647.0));
}
}  // namespace

// Resolution times size in inches: 300 dots per inch over 8.5 inches gives 2550 pixels.
int TVLAcquireParams::PhysicalWidthPixels() { return TruncatedPixels(XResolution() * PhysicalWidth()); }
int TVLAcquireParams::PhysicalHeightPixels() { return TruncatedPixels(YResolution() * PhysicalHeight()); }

// Builds a getter that forwards to the TWAIN accessor of the same name or tests one bit of a WIA
// device property. Without a usable interface the answer is false.
#define VL_TWAIN_WIA_BOOL(Name, WiaId, Bit)                       \
  bool TVLAcquireParams::Name() {                                 \
    switch (SelectedSourceApi()) {                                \
      case vlaTwain: return fTwainParams->Name();                 \
      case vlaWIA: return WiaDeviceBit(WiaId, Bit);               \
      default: return false;                                      \
    }                                                             \
  }

// The first three flags share a single WIA settings word, which is why their setters change one
// bit and keep the rest. The status and capability words are only read here.
VL_TWAIN_WIA_BOOL(FeederEnabled, vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x001)
VL_TWAIN_WIA_BOOL(AutoFeed, vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x200)
VL_TWAIN_WIA_BOOL(DuplexEnabled, vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x004)
VL_TWAIN_WIA_BOOL(FeederLoaded, vlwia::DPS_DOCUMENT_HANDLING_STATUS, 0x01)
VL_TWAIN_WIA_BOOL(PaperDetectable, vlwia::DPS_DOCUMENT_HANDLING_CAPABILITIES, 0x20)
VL_TWAIN_WIA_BOOL(DuplexSupported, vlwia::DPS_DOCUMENT_HANDLING_CAPABILITIES, 0x04)
#undef VL_TWAIN_WIA_BOOL

bool TVLAcquireParams::DeviceOnline() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->DeviceOnline();
    case vlaWIA: return WiaDeviceBit(vlwia::DPA_CONNECT_STATUS, 0x01);
    // Portable devices, or no selection at all, have no online state to query here, so they count
    // as online.
    default: return true;
  }
}

void TVLAcquireParams::SetFeederEnabled(bool v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetFeederEnabled(v); break;
    case vlaWIA: SetWiaDeviceBit(vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x001, v); break;
    default: break;
  }
}

void TVLAcquireParams::SetAutoFeed(bool v) {
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetAutoFeed(v); break;
    case vlaWIA: SetWiaDeviceBit(vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x200, v); break;
    default: break;
  }
}

void TVLAcquireParams::SetDuplexEnabled(bool v) {
  // Remembered for every interface, because WiaAcquire writes the document handling word afresh
  // before a multi-page run and takes the duplex choice from this field.
  fDuplex = v;
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetDuplexEnabled(v); break;
    case vlaWIA: SetWiaDeviceBit(vlwia::DPS_DOCUMENT_HANDLING_SELECT, 0x004, v); break;
    default: break;
  }
}

double TVLAcquireParams::AcquireFrame(int Index) {
  // The frame has four edges, numbered 0 to 3. Other indexes read as 0 and are ignored by the
  // setter.
  if (Index < 0 || Index > 3) return 0;
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->AcquireFrameEdge(Index);
    case vlaWIA: return WiaFrame(Index);
    default: return 0;
  }
}

void TVLAcquireParams::SetAcquireFrame(int Index, double v) {
  if (Index < 0 || Index > 3) return;
  switch (SelectedSourceApi()) {
    case vlaTwain: fTwainParams->SetAcquireFrameEdge(Index, v); break;
    case vlaWIA: SetWiaFrame(Index, v); break;
    default: break;
  }
}

bool TVLAcquireParams::AcquireFrameEnabled() {
  switch (SelectedSourceApi()) {
    case vlaTwain: return fTwainParams->AcquireFrameEnabled();
    case vlaNone: return false;
    // Only TWAIN can switch its frame off; the other interfaces report it as on, and
    // SetAcquireFrameEnabled has no effect on them.
    default: return true;
  }
}

void TVLAcquireParams::SetAcquireFrameEnabled(bool v) {
  if (SelectedSourceApi() == vlaTwain) fTwainParams->SetAcquireFrameEnabled(v);
}

// --- WIA device bits -------------------------------------------------------------------------------

bool TVLAcquireParams::WiaDeviceBit(int PropId, int Bit) { return (WiaDevice(PropId) & Bit) == Bit; }

void TVLAcquireParams::SetWiaDeviceBit(int PropId, int Bit, bool v) {
  // The word is read first so that the bits of other settings survive the write. With flatbed and
  // duplex set (0x006), turning the feeder on gives 0x007, and clearing the flatbed bit leaves
  // 0x005. Turning it off again gives 0x004 and then 0x006.
  int value = WiaDevice(PropId);
  value = v ? (value | Bit) : (value & ~Bit);
  // The feeder and the flatbed exclude each other.
  if (PropId == vlwia::DPS_DOCUMENT_HANDLING_SELECT && Bit == 0x001) value = v ? (value & ~0x002) : (value | 0x002);
  SetWiaDevice(PropId, value);
}

// --- WIA back end ----------------------------------------------------------------------------------
// Without a WIA object WIA lists no device, reads zero and ignores writes.

int TVLAcquireParams::WiaDeviceCount() {
  TVLWia* w = AttachedWIAParams();
  return w ? w->DevicesInfoCount() : 0;
}

TVLAcquireSource TVLAcquireParams::WiaSourceRecord(int Index) {
  TVLWia* w = AttachedWIAParams();
  const TVLWiaDeviceInfo* info = w ? w->GetDevicesInfo(Index) : nullptr;
  if (info == nullptr) return {};
  TVLAcquireSource s;
  s.Api = vlaWIA;
  s.Location = Index;
  s.Name = info->Name;
  // WIA devices of any type other than scanner are reported as cameras.
  s.DeviceType = info->DeviceType == vlwScanner ? vladScanner : vladCamera;
  return s;
}

int TVLAcquireParams::WiaConnectedDeviceIndex() {
  TVLWia* w = AttachedWIAParams();
  return w ? w->ConnectedDeviceIndex() : -1;
}

int TVLAcquireParams::WiaSourceNameToIndex(const std::string& Name) {
  TVLWia* w = AttachedWIAParams();
  return w ? w->SourceNameToIndex(Name) : -1;
}

bool TVLAcquireParams::WiaConnectTo(int Index) {
  TVLWia* w = AttachedWIAParams();
  return w && w->ConnectTo(Index);
}

bool TVLAcquireParams::WiaConnectTo(const std::string& Name) {
  TVLWia* w = AttachedWIAParams();
  return w && w->ConnectTo(Name);
}

bool TVLAcquireParams::WiaConnectToUsingDialog() {
  TVLWia* w = AttachedWIAParams();
  return w && w->ConnectToUsingDialog(false);
}

void TVLAcquireParams::WiaRefresh() {
  if (fWiaParams != nullptr) fWiaParams->Refresh();
}

bool TVLAcquireParams::WiaAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams,
                                  TVLMultiCallBack OnGetImage, TVLProgressEvent OnProgress) {
  TVLWia* w = AttachedWIAParams();
  if (w == nullptr) return false;
  // Cancelling the dialog ends the call before any handler or bitmap has been placed on the WIA
  // object, so there is nothing to undo.
  if (fWIAVisibleDialog && !w->ShowAcquireDialog(true)) return false;
  // Stands in when the caller gives no bitmap, as in a multi-page run, so the transfer has one to
  // work on. It is declared before restore, and locals are destroyed in reverse order, so the WIA
  // object's pointer is cleared before this bitmap goes away.
  TVLBitmap scratch;
  // Whatever happens, the WIA object keeps no pointer into this call.
  struct TRestore {
    TVLWia* W;
    ~TRestore() {
      W->ProcessingBitmap = nullptr;
      W->SetOnGetPage({});
      W->SetOnProgress({});
      W->SetOwnerParams(nullptr);
    }
  } restore{w};
  w->ProcessingBitmap = DestBitmap != nullptr ? DestBitmap : &scratch;
  w->SetOnGetPage(std::move(OnGetImage));
  w->SetOwnerParams(DestIOParams);
  // Returning false asks for the transfer to stop. The flag is read after the caller's handler has
  // run, so an abort requested inside that handler counts at once, and it is checked even when
  // there is no handler.
  w->SetOnProgress([this, OnProgress = std::move(OnProgress)](int per) {
    if (OnProgress) OnProgress(fOwner, per);
    return !fAborting;
  });
  // Several pages need the document feeder. With the feeder off, the run becomes a single
  // transfer, and the page handler set above stays in place.
  if (Multiple) Multiple = FeederEnabled();
  if (Multiple) {
    // 5 is the feeder bit 0x001 plus the duplex bit 0x004, and 1 is the feeder alone. The whole
    // word is replaced here, unlike in SetWiaDeviceBit.
    SetWiaDevice(vlwia::DPS_DOCUMENT_HANDLING_SELECT, fDuplex ? 5 : 1);
    SetWiaDevice(vlwia::IPS_PAGES, 0);
  }
  const bool ok = w->Transfer(nullptr, Multiple);
  // A run the device or a refused page broke off is a failure the caller must see, as with TWAIN.
  if (!ok) fAborting = true;
  return ok;
}

double TVLAcquireParams::WiaItem(int PropId) {
  TVLWia* w = AttachedWIAParams();
  return w ? w->GetItemProperty(static_cast<TVLWiaPropId>(PropId)).AsDouble() : 0;
}

// A value of 300.0 is sent as the integer 300, while 0.5 is sent as a double. The range test comes
// before the cast, which would be undefined for larger values. A NaN is not equal to itself, so it
// also takes the double path.
void TVLAcquireParams::SetWiaItem(int PropId, double v) {
  TVLWia* w = AttachedWIAParams();
  if (w == nullptr) return;
  // Whole values go as integers, the type most properties hold; the device keeps a real property real.
  if (v == std::trunc(v) && v >= INT32_MIN && v <= INT32_MAX)
    w->SetItemProperty(static_cast<TVLWiaPropId>(PropId), static_cast<int32_t>(v));
  else
    w->SetItemPropertyVariant(static_cast<TVLWiaPropId>(PropId), v);
}

int TVLAcquireParams::WiaDevice(int PropId) {
  TVLWia* w = AttachedWIAParams();
  return w ? static_cast<int>(w->GetDeviceProperty(static_cast<TVLWiaPropId>(PropId)).AsInteger()) : 0;
}

void TVLAcquireParams::SetWiaDevice(int PropId, int v) {
  if (TVLWia* w = AttachedWIAParams()) w->SetDeviceProperty(static_cast<TVLWiaPropId>(PropId), v);
}

double TVLAcquireParams::WiaFrame(int Index) {
  TVLWia* w = AttachedWIAParams();
  return w ? w->AcquireFrame(Index) : 0;
}

void TVLAcquireParams::SetWiaFrame(int Index, double v) {
  if (TVLWia* w = AttachedWIAParams()) w->SetAcquireFrame(Index, v);
}

// --- portable devices and camera folders ----------------------------------------------------------

void TVLAcquireParams::AttachDCIMParams(TVLDcimAcquire* p) {
  // Same order as for the TWAIN object: unhook the old one, then hook the new one, with null
  // meaning detach.
  if (fDcimParams != nullptr) fDcimParams->SetOnSelectSource({});
  fDcimParams = p;
  if (p != nullptr) p->SetOnSelectSource([this] { fSelectedSourceApi = vlaDCIM; });
}

int TVLAcquireParams::DcimSourceCount() { return fDcimParams != nullptr ? fDcimParams->SourceCount() : 0; }

TVLAcquireSource TVLAcquireParams::DcimSourceRecord(int Index) {
  TVLAcquireSource r;
  if (fDcimParams == nullptr || Index < 0 || Index >= fDcimParams->SourceCount()) return r;
  const TVLPortableDevicesSource s = fDcimParams->Sources(Index);
  r.Api = vlaDCIM;
  r.Location = Index;
  // A device without a name still gets a readable entry. Two such devices share the same Name, so
  // tell them apart by Location.
  r.Name = s.Name.empty() ? "Device" : s.Name;
  r.DeviceType = s.IsDrive ? vladDrive : vladDevice;
  return r;
}

int TVLAcquireParams::DcimSelectedSource() { return fDcimParams != nullptr ? fDcimParams->SelectedSource() : -1; }

int TVLAcquireParams::DcimSourceNameToIndex(const std::string& Name) {
  return fDcimParams != nullptr ? fDcimParams->SourceNameToIndex(Name) : -1;
}

void TVLAcquireParams::DcimSetSelectedSource(int Index) {
  if (fDcimParams != nullptr) fDcimParams->SetSelectedSource(Index);
}

void TVLAcquireParams::DcimRefresh() {
  if (fDcimParams != nullptr) fDcimParams->Refresh();
}

bool TVLAcquireParams::DcimAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams,
                                   TVLMultiCallBack OnGetImage, TVLProgressEvent OnProgress, bool KeepGrey) {
  if (fDcimParams == nullptr) return false;
  TVLDcimAcquire& dcim = *fDcimParams;
  // An abort requested through these parameters (from a progress or page
  // handler) reaches the camera-folder loop, which polls its own flag.
  auto passAbort = [this, &dcim] {
    if (fAborting) dcim.SetAborting(true);
  };
  // The wrapper exists only if the caller gave a handler, so an absent handler stays an empty one.
  // It captures locals by reference, so it must not be called after this method has returned.
  TVLProgressEvent progress;
  if (OnProgress)
    progress = [&](void* Sender, int per) {
      OnProgress(Sender, per);
      passAbort();
    };
  TVLMultiCallBack pages;
  if (OnGetImage)
    pages = [&](TVLBitmap* Bitmap, TIOParams*& IOParams, int ImDpiX, int ImDpiY) {
      // IOParams is passed on by reference, so a pointer changed by the page handler reaches the
      // folder object. The abort check follows the handler, so refusing a page takes effect
      // straight away.
      OnGetImage(Bitmap, IOParams, ImDpiX, ImDpiY);
      passAbort();
    };
  // Only this acquisition keeps grey: other callers of the folder object do not ask for it.
  struct TKeepGrey {
    TVLDcimAcquire& D;
    // Done in a destructor so that the setting is also reset when AcquireEx throws.
    ~TKeepGrey() { D.SetKeepGrey(false); }
  } keep{dcim};
  dcim.SetKeepGrey(KeepGrey);
  return dcim.AcquireEx(Multiple, DestBitmap, DestIOParams, pages, {}, false, progress);
}
