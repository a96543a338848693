/*
 * Reads and writes the settings of a TWAIN source and keeps them in step with a cached set of
 * values. Low-level calls exchange one capability at a time through a global memory container, and
 * typed helpers above them decode or build that container. On top stand the send sequence, which
 * runs on a source that is already open and settles the transfer mode, and queries that open a
 * short session of their own, ask, and close it again. The order of the send sequence matters,
 * since later settings depend on the pixel type and units set before them.
 */
#include "acquire/TwainCapabilities.h"

#include <cmath>
#include <cstring>

#include "acquire/TwainLog.h"
#include "acquire/TwainCapabilityCache.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainTransfer.h"
#include "imaging/GlobalSettings.h"
#include "platform/twain/TwainContainer.h"
#include "platform/win/GlobalMemory.h"

// ---------------------------------------------------------------------------
// Capability names

const std::vector<TVLTWCapabilityName>& VLTW_CapabilityNames() {
  // Built once, on the first call. VLTW_IterateParams visits the entries in this order, so a new
  // entry also adds a line to its full listing, and a code left out here is never asked for there.
  static const std::vector<TVLTWCapabilityName> table = {
    {0x0001, "Cap_XferCount"},
    {0x1000, "Cap_Author"},
    {0x1001, "Cap_Caption"},
    {0x1002, "Cap_FeederEnabled"},
    {0x1003, "Cap_FeederLoaded"},
    {0x1004, "Cap_TimeDate"},
    {0x1005, "Cap_SupportedCaps"},
    {0x1006, "Cap_ExtendedCaps"},
    {0x1007, "Cap_AutoFeed"},
    {0x1008, "Cap_ClearPage"},
    {0x1009, "Cap_FeedPage"},
    {0x100A, "Cap_RewindPage"},
    {0x100B, "Cap_Indicators"},
    {0x100D, "Cap_PaperDetectAble"},
    {0x100E, "Cap_UIControllable"},
    {0x100F, "Cap_DeviceOnline"},
    {0x1010, "Cap_AutoScan"},
    {0x1011, "Cap_ThumbnailsEnabled"},
    {0x1012, "Cap_Duplex"},
    {0x1013, "Cap_DuplexEnabled"},
    {0x1014, "Cap_EnableDSUIOnly"},
    {0x1015, "Cap_CustomDSData"},
    {0x1016, "Cap_Endorser"},
    {0x1017, "Cap_JobControl"},
    {0x1018, "Cap_Alarms"},
    {0x1019, "Cap_AlarmVolume"},
    {0x101A, "Cap_AutomaticCapture"},
    {0x101B, "Cap_TimeBeforeFirstCapture"},
    {0x101C, "Cap_TimeBetweenCaptures"},
    {0x101E, "Cap_MaxBatchBuffers"},
    {0x101F, "Cap_DeviceTimeDate"},
    {0x1020, "Cap_PowerSupply"},
    {0x1021, "Cap_CameraPreviewUI"},
    {0x1022, "Cap_DeviceEvent"},
    {0x1024, "Cap_SerialNumber"},
    {0x1026, "Cap_Printer"},
    {0x1027, "Cap_PrinterEnabled"},
    {0x1028, "Cap_PrinterIndex"},
    {0x1029, "Cap_PrinterMode"},
    {0x102A, "Cap_PrinterString"},
    {0x102B, "Cap_PrinterSuffix"},
    {0x102C, "Cap_Language"},
    {0x102D, "Cap_FeederAlignment"},
    {0x102E, "Cap_FeederOrder"},
    {0x1030, "Cap_ReacquireAllowed"},
    {0x1032, "Cap_BatteryMinutes"},
    {0x1033, "Cap_BatteryPercentage"},
    {0x1034, "Cap_CameraSide"},
    {0x1035, "Cap_Segmented"},
    {0x1036, "Cap_CameraEnabled"},
    {0x1037, "Cap_CameraOrder"},
    {0x1038, "Cap_MicrEnabled"},
    {0x1039, "Cap_FeederPrep"},
    {0x103A, "Cap_FeederPocket"},
    {0x103B, "Cap_AutomaticSenseMedium"},
    {0x103C, "Cap_CustomInterfaceGUID"},
    {0x103D, "Cap_SupportedCapsSegmentUnique"},
    {0x103E, "Cap_SupportedDATs"},
    {0x103F, "Cap_DoubleFeedDetection"},
    {0x1040, "Cap_DoubleFeedDetectionLength"},
    {0x1041, "Cap_DoubleFeedDetectionSensitivity"},
    {0x1042, "Cap_DoubleFeedDetectionResponse"},
    {0x1043, "Cap_PaperHandling"},
    {0x1044, "Cap_IndicatorsMode"},
    {0x1045, "Cap_PrinterVerticalOffset"},
    {0x1046, "Cap_PowerSaveTime"},
    {0x1047, "Cap_PrinterCharRotation"},
    {0x1048, "Cap_PrinterFontStyle"},
    {0x1049, "Cap_PrinterIndexLeadChar"},
    {0x104A, "Cap_PrinterIndexMaxValue"},
    {0x104B, "Cap_PrinterIndexNumDigits"},
    {0x104C, "Cap_PrinterIndexStep"},
    {0x104D, "Cap_PrinterIndexTrigger"},
    {0x104E, "Cap_PrinterStringPreview"},
    {0x104F, "Cap_SheetCount"},
    {0x1050, "Cap_ImageAddressEnabled"},
    {0x0100, "Icap_Compression"},
    {0x0101, "Icap_PixelType"},
    {0x0102, "Icap_Units"},
    {0x0103, "Icap_XferMech"},
    {0x1100, "Icap_AutoBright"},
    {0x1101, "Icap_Brightness"},
    {0x1103, "Icap_Contrast"},
    {0x1104, "Icap_CustHalfTone"},
    {0x1105, "Icap_ExposureTime"},
    {0x1106, "Icap_Filter"},
    {0x1107, "Icap_FlashUsed"},
    {0x1108, "Icap_Gamma"},
    {0x1109, "Icap_HalfTones"},
    {0x110A, "Icap_Highlight"},
    {0x110C, "Icap_ImageFileFormat"},
    {0x110D, "Icap_LampState"},
    {0x110E, "Icap_LightSource"},
    {0x1110, "Icap_Orientation"},
    {0x1111, "Icap_PhysicalWidth"},
    {0x1112, "Icap_PhysicalHeight"},
    {0x1113, "Icap_Shadow"},
    {0x1114, "Icap_Frames"},
    {0x1116, "Icap_XNativeResolution"},
    {0x1117, "Icap_YNativeResolution"},
    {0x1118, "Icap_XResolution"},
    {0x1119, "Icap_YResolution"},
    {0x111A, "Icap_MaxFrames"},
    {0x111B, "Icap_Tiles"},
    {0x111C, "Icap_BitOrder"},
    {0x111D, "Icap_CCITTKFactor"},
    {0x111E, "Icap_LightPath"},
    {0x111F, "Icap_PixelFlavor"},
    {0x1120, "Icap_PlanarChunky"},
    {0x1121, "Icap_Rotation"},
    {0x1122, "Icap_SupportedSizes"},
    {0x1123, "Icap_Threshold"},
    {0x1124, "Icap_XScaling"},
    {0x1125, "Icap_YScaling"},
    {0x1126, "Icap_BitOrderCodes"},
    {0x1127, "Icap_PixelFlavorCodes"},
    {0x1128, "Icap_JPEGPixelType"},
    {0x112A, "Icap_TimeFill"},
    {0x112B, "Icap_BitDepth"},
    {0x112C, "Icap_BitDepthReduction"},
    {0x112D, "Icap_UndefinedImageSize"},
    {0x112E, "Icap_ImageDataSet"},
    {0x112F, "Icap_ExtImageInfo"},
    {0x1130, "Icap_MinimumHeight"},
    {0x1131, "Icap_MinimumWidth"},
    {0x1134, "Icap_AutoDiscardBlankPages"},
    {0x1136, "Icap_FlipRotation"},
    {0x1137, "Icap_BarcodeDetectionEnabled"},
    {0x1138, "Icap_SupportedBarcodeTypes"},
    {0x1139, "Icap_BarcodeMaxSearchPriorities"},
    {0x113A, "Icap_BarcodeSearchPriorities"},
    {0x113B, "Icap_BarcodeSearchMode"},
    {0x113C, "Icap_BarcodeMaxRetries"},
    {0x113D, "Icap_BarcodeTimeout"},
    {0x113E, "Icap_ZoomFactor"},
    {0x113F, "Icap_PatchCodeDetectionEnabled"},
    {0x1140, "Icap_SupportedPatchCodeTypes"},
    {0x1141, "Icap_PatchCodeMaxSearchPriorities"},
    {0x1142, "Icap_PatchCodeSearchPriorities"},
    {0x1143, "Icap_PatchCodeSearchMode"},
    {0x1144, "Icap_PatchCodeMaxRetries"},
    {0x1145, "Icap_PatchCodeTimeout"},
    {0x1146, "Icap_FlashUsed2"},
    {0x1147, "Icap_ImageFilter"},
    {0x1148, "Icap_NoiseFilter"},
    {0x1149, "Icap_Overscan"},
    {0x1150, "Icap_AutomaticBorderDetection"},
    {0x1151, "Icap_AutomaticDeskew"},
    {0x1152, "Icap_AutomaticRotate"},
    {0x1153, "Icap_JPEGQuality"},
    {0x1154, "Icap_FeederType"},
    {0x1155, "Icap_ICCProfile"},
    {0x1156, "Icap_AutoSize"},
    {0x1157, "Icap_AutomaticCropUsesFrame"},
    {0x1158, "Icap_AutomaticLengthDetection"},
    {0x1159, "Icap_AutomaticColorEnabled"},
    {0x115A, "Icap_AutomaticColorNonColorPixelType"},
    {0x115B, "Icap_ColorManagementEnabled"},
    {0x115C, "Icap_ImageMerge"},
    {0x115D, "Icap_ImageMergeHeightThreshold"},
    {0x115E, "Icap_SupportedExtImageInfo"},
    {0x115F, "Icap_FilmType"},
    {0x1160, "Icap_Mirror"},
    {0x1161, "Icap_JPEGSubSampling"},
    {0x1202, "Acap_XferMech"},
  };
  return table;
}

// Searches the table from the start. 0x0101 gives "Icap_PixelType"; a code that is not listed is
// shown in hexadecimal, so 0x8001 gives "$8001". The search compares the full int, so a caller
// holding a sign-extended code has to mask it to 16 bits first.
std::string VLTW_CapabilityName(int Cap) {
  for (const TVLTWCapabilityName& n : VLTW_CapabilityNames())
    if (n.Code == Cap) return n.Name;
  return VLTW_Format("$%.4X", static_cast<unsigned>(Cap) & 0xFFFF);
}

namespace {

// "%s ($%.4x)": built only while logging, since it searches the name table.
void LogCapability(const char* tag, TW_UINT16 cap) {
  if (!VLTW_Logging()) return;
  VLTW_Log(tag, VLTW_Format("%s ($%.4X)", VLTW_CapabilityName(cap).c_str(), cap));
}

// A MSG_GET result: the container is freed with this object.
struct TReadCap {
  TW_CAPABILITY cap{};
  TVLGlobalBlock block;
  bool ok = false;

  // The block takes over the container only after a successful read. The handle in cap stays
  // usable for as long as this object lives, and nobody else may free it.
  TReadCap(TGrec& grec, TW_UINT16 id) {
    ok = GetCapability(grec, id, cap);
    if (ok) block = TVLGlobalBlock(cap.hContainer);
  }
  // A failed read gives nullopt, so callers can test this result alone and need not look at ok.
  std::optional<TVLTwainContainer> Decode() const {
    if (!ok) return std::nullopt;
    return VLTwainReadContainer(cap.ConType, cap.hContainer);
  }
};

// The raw item of a one-value container; false for anything else or a
// block too short for it.
bool OneValueRaw(const TReadCap& r, size_t bytes, uint32_t& out) {
  if (!r.ok || r.cap.ConType != TWON_ONEVALUE) return false;
  TVLGlobalLock lock(r.cap.hContainer);
  // The container starts with a two-byte item type and the item follows at once, so a two-byte
  // item needs a block of 4 bytes and a four-byte item one of 6.
  if (lock.Get() == nullptr || lock.Size() < 2 + bytes) return false;
  // Cleared first because a two-byte item fills only the low half: an item of FFFF comes out as
  // 0000FFFF, and the caller decides whether that is 65535 or -1.
  out = 0;
  std::memcpy(&out, lock.Bytes() + 2, bytes);
  return true;
}

// Takes ownership of h and frees it on return, whether or not the source accepted the value, so
// the caller must not use the handle again. A null handle, left by a container that could not be
// built, counts as a failed write.
bool SendContainer(TGrec& grec, TW_UINT16 id, TW_UINT16 conType, TW_HANDLE h) {
  if (h == nullptr) return false;
  TVLGlobalBlock block(h);
  TW_CAPABILITY cap{};
  cap.Cap = id;
  cap.ConType = conType;
  cap.hContainer = h;
  return VLTW_DS(grec, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
}

// The support test every write starts with: the capability can be read.
bool Supported(TGrec& grec, TW_UINT16 id) {
  TReadCap r(grec, id);
  return r.ok;
}

// Shared path of the single-value writes. A capability that cannot be read is not written at all
// and gives false. The value travels as a double, which holds every 16-bit and 32-bit integer
// exactly.
bool SetOne(TGrec& grec, const char* tag, TW_UINT16 id, TW_UINT16 itemType, double value) {
  LogCapability(tag, id);
  if (!Supported(grec, id)) return false;
  VLTW_Log(tag, "begin");
  bool ok = SendContainer(grec, id, TWON_ONEVALUE, VLTwainMakeOneValue(itemType, value));
  VLTW_LogOk(tag, ok);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads

bool GetCapability(TGrec& grec, TW_UINT16 Id, TW_CAPABILITY& Cap) {
  // On success the container in Cap belongs to the caller, who has to free it; TReadCap and
  // VLTW_IsCapabilitySupported do so through a global block. On failure the handle is null, so
  // there is nothing to free.
  constexpr const char* kTag = "GetCapability";
  LogCapability(kTag, Id);
  Cap = TW_CAPABILITY{};
  Cap.Cap = Id;
  // Leaves the choice of container to the source, which is why the readers have to look at ConType
  // before they touch the data.
  Cap.ConType = TWON_DONTCARE16;
  Cap.hContainer = nullptr;
  bool ok = VLTW_DS(grec, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &Cap);
  if (!ok && Cap.hContainer != nullptr) {
    // A failed call hands over nothing; a block left behind is the source's leak, not ours to free.
    Cap.hContainer = nullptr;
  }
  VLTW_LogOk(kTag, ok);
  return ok;
}

namespace {

void LogFailedFor(const char* tag, TW_UINT16 cap) { VLTW_Log(tag, "FAILED for " + std::to_string(cap)); }

}  // namespace

// Accepts a one-value container or an enumeration. An enumeration with no item or with several
// gives true but leaves Value as it was, so the caller must set Value to a sensible default before
// the call. Arrays and ranges count as failures.
bool GetOneBool(TGrec& grec, TW_UINT16 Cap, bool& Value) {
  TReadCap r(grec, Cap);
  bool ok = false;
  if (auto c = r.Decode()) {
    if (c->ConType == TWON_ONEVALUE && !c->Items.empty()) {
      Value = c->Items[0] != 0;
      ok = true;
    } else if (c->ConType == TWON_ENUMERATION) {
      // One item is the value; with more the source leaves the choice open.
      if (c->Items.size() == 1) Value = c->Items[0] != 0;
      ok = true;
    }
  }
  if (!ok) LogFailedFor("GetOneBool", Cap);
  return ok;
}

namespace {

// A one-value integer of `bytes` bytes, widened by Widen; logs the failure under tag.
template <typename TWiden>
bool GetOneInteger(TGrec& grec, const char* tag, TW_UINT16 cap, size_t bytes, int& value, TWiden widen) {
  // Only the container kind and the block size are checked, not the item type inside; the caller
  // vouches for the width. On failure value keeps what it held.
  TReadCap r(grec, cap);
  uint32_t raw;
  if (!OneValueRaw(r, bytes, raw)) {
    LogFailedFor(tag, cap);
    return false;
  }
  value = widen(raw);
  return true;
}

}  // namespace

// Reads the two bytes as unsigned: FFFF becomes 65535.
bool GetOneUINT16(TGrec& grec, TW_UINT16 Cap, int& Value) {
  return GetOneInteger(grec, "GetOneUINT16", Cap, 2, Value,
                       [](uint32_t v) { return static_cast<int>(static_cast<uint16_t>(v)); });
}

// Reads the two bytes as signed: FFFF becomes -1, which the transfer count uses for "as many as
// there are".
bool GetOneINT16(TGrec& grec, TW_UINT16 Cap, int& Value) {
  return GetOneInteger(grec, "GetOneINT16", Cap, 2, Value,
                       [](uint32_t v) { return static_cast<int>(static_cast<int16_t>(v)); });
}

bool GetOneINT32(TGrec& grec, TW_UINT16 Cap, int& Value) {
  return GetOneInteger(grec, "GetOneINT32", Cap, 4, Value, [](uint32_t v) { return static_cast<int32_t>(v); });
}

bool GetOneFIX32asDouble(TGrec& grec, TW_UINT16 Cap, double& Value) {
  constexpr const char* kTag = "GetOneFIX32asDouble";
  TReadCap r(grec, Cap);
  VLTW_Log(kTag, "begin");
  uint32_t raw;
  bool ok = OneValueRaw(r, 4, raw);
  if (ok) {
    TW_FIX32 f;
    // The four raw bytes are reinterpreted as a fixed-point number, a signed whole part plus a
    // fraction counted in 65536ths: whole 2 and fraction 32768 make 2.5.
    std::memcpy(&f, &raw, 4);
    Value = VLTwainFix32ToDouble(f);
  }
  VLTW_LogOk(kTag, ok);
  return ok;
}

// Only a one-value container with one of the string types will do. On failure Value is left alone
// and, unlike in the numeric readers, this function logs nothing itself.
bool GetOneString(TGrec& grec, TW_UINT16 Cap, std::string& Value) {
  TReadCap r(grec, Cap);
  auto c = r.Decode();
  if (!c || c->ConType != TWON_ONEVALUE || !VLTwainIsStringType(c->ItemType)) return false;
  Value = c->Text;
  return true;
}

namespace {

// Fills a list from any container; FIX32 reads refuse an empty enumeration.
template <typename TList>
bool ReadList(TGrec& grec, TW_UINT16 cap, TList& list, bool fix32) {
  // Cleared before the read, so after a failure the list holds nothing from an earlier source.
  list.Clear();
  TReadCap r(grec, cap);
  auto c = r.Decode();
  if (!c) return false;
  using T = decltype(list.CurrentValue());
  // Container items arrive as doubles and are cast to the list's own type, so an integer list
  // drops any fraction.
  auto item = [&](double v) { return static_cast<T>(v); };
  switch (c->ConType) {
    case TWON_ARRAY:
      // An array has no current item, so the list gets its items but no current value is set.
      for (double v : c->Items) list.Add(item(v));
      return true;
    case TWON_ENUMERATION:
      if (fix32 && c->Items.empty()) return false;
      for (double v : c->Items) list.Add(item(v));
      // The index comes from the source and may lie past the end. With three items, index 1
      // selects the second, while index 5 keeps all three items and sets no current value.
      if (c->CurrentIndex < c->Items.size()) list.SetCurrentValue(item(c->Items[c->CurrentIndex]));
      return true;
    case TWON_ONEVALUE: {
      if (c->Items.empty()) return false;
      double v = c->Items[0];
      // Some drivers answer -1 for "whatever is set": take the usual resolution.
      if ((cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION) && v < 0) v = 300;
      list.Add(item(v));
      list.SetCurrentValue(item(v));
      return true;
    }
    case TWON_RANGE:
      // A range fills in limits, step and current value but no items, so searching the list for a
      // value inside the range finds nothing.
      list.SetRangeMin(item(c->MinValue));
      list.SetRangeMax(item(c->MaxValue));
      list.SetRangeStep(item(c->StepSize));
      list.SetCurrentValue(item(c->CurrentValue));
      return true;
    default: return false;
  }
}

}  // namespace

bool GetUINT16asInteger(TGrec& grec, TW_UINT16 Cap, TVLIntegerList& List) {
  constexpr const char* kTag = "GetUINT16asInteger";
  bool ok = ReadList(grec, Cap, List, false);
  VLTW_Log(kTag, "Begin");
  VLTW_LogOk(kTag, ok);
  return ok;
}

bool GetFix32asDouble(TGrec& grec, TW_UINT16 Cap, TVLDoubleList& List) {
  constexpr const char* kTag = "GetFix32asDouble";
  bool ok = ReadList(grec, Cap, List, true);
  VLTW_Log(kTag, "begin");
  VLTW_LogOk(kTag, ok);
  return ok;
}

// Returns the item type code, or 65535 when the capability cannot be read or comes in an unknown
// container. CapabilityText relies on that number to tell an unavailable capability from a known
// type.
int GetCapabilityType(TGrec& grec, TW_UINT16 Cap) {
  constexpr const char* kTag = "GetCapabilityType";
  TReadCap r(grec, Cap);
  VLTW_Log(kTag, "begin");
  int type = 65535;
  if (r.ok && (r.cap.ConType == TWON_ONEVALUE || r.cap.ConType == TWON_ARRAY || r.cap.ConType == TWON_ENUMERATION ||
               r.cap.ConType == TWON_RANGE)) {
    TVLGlobalLock lock(r.cap.hContainer);
    if (lock.Get() != nullptr && lock.Size() >= 2) {
      uint16_t t;
      // All four container kinds begin with the two-byte item type, so one read serves them all
      // and the rest need not be decoded.
      std::memcpy(&t, lock.Bytes(), 2);
      type = t;
    }
  }
  VLTW_LogOk(kTag, type != 65535);
  return type;
}

// ---------------------------------------------------------------------------
// Writes

bool SetOneBoolCapability(TGrec& grec, TW_UINT16 Cap, bool Value) {
  return SetOne(grec, "SetOneBoolCapability", Cap, TWTY_BOOL, Value ? 1 : 0);
}
bool SetOneUINT16Capability(TGrec& grec, TW_UINT16 Cap, int Value) {
  // The cast keeps the low 16 bits, so -1 is sent as 65535.
  return SetOne(grec, "SetOneUINT16Capability", Cap, TWTY_UINT16, static_cast<uint16_t>(Value));
}
bool SetOneINT16Capability(TGrec& grec, TW_UINT16 Cap, int Value) {
  return SetOne(grec, "SetOneINT16Capability", Cap, TWTY_INT16, static_cast<int16_t>(Value));
}
bool SetOneINT32Capability(TGrec& grec, TW_UINT16 Cap, int Value) {
  return SetOne(grec, "SetOneINT32Capability", Cap, TWTY_INT32, Value);
}
bool SetOneDoubleAsFIX32Capability(TGrec& grec, TW_UINT16 Cap, double Value) {
  return SetOne(grec, "SetOneDoubleAsFIX32Capability", Cap, TWTY_FIX32, Value);
}

namespace {

// Sends only the parts of the list flagged as changed, as up to three separate messages. The
// offered items go before the current value, so that the value is chosen last, from the new set.
template <typename TList>
bool SetList(TGrec& grec, const char* tag, const char* beginText, TW_UINT16 id, const TList& list, TW_UINT16 itemType,
             bool withRange) {
  LogCapability(tag, id);
  if (!Supported(grec, id)) return false;
  VLTW_Log(tag, beginText);
  // With no change flagged, nothing is sent and the result is true. Each send replaces the result,
  // so the return value speaks for the last message sent.
  bool result = true;
  const TVLListChanges changed = list.Changed();
  const auto current = list.CurrentValue();
  if (changed & vllItems) {
    // With items 100, 200 and 300 and a current value of 200, the enumeration goes out with
    // current index 1 and default index 0.
    std::vector<double> items(list.Items().begin(), list.Items().end());
    const int idx = list.IndexOf(current);  // -1 (all bits set) when the value is not offered
    result = SendContainer(grec, id, TWON_ENUMERATION,
                           VLTwainMakeEnumeration(itemType, items, static_cast<TW_UINT32>(idx), 0));
  }
  if (changed & vllCurrentValue)
    result = SendContainer(grec, id, TWON_ONEVALUE, VLTwainMakeOneValue(itemType, static_cast<double>(current)));
  if (withRange && (changed & vllRange))
    result = SendContainer(grec, id, TWON_RANGE,
                           VLTwainMakeRange(itemType, list.RangeMin(), list.RangeMax(), list.RangeStep(), 0,
                                            static_cast<double>(current)));
  VLTW_LogOk(tag, result);
  return result;
}

}  // namespace

// Integer lists never send a range, even when one is flagged as changed; the double lists below
// do.
bool SetIntegerAsUINT16Capability(TGrec& grec, TW_UINT16 Cap, const TVLIntegerList& List) {
  return SetList(grec, "SetIntegerAsUINT16Capability", "Begin", Cap, List, TWTY_UINT16, false);
}

bool SetDoubleAsFIX32Capability(TGrec& grec, TW_UINT16 Cap, const TVLDoubleList& List) {
  return SetList(grec, "SetDoubleAsFIX32Capability", "begin", Cap, List, TWTY_FIX32, true);
}

// ---------------------------------------------------------------------------
// The acquisition frame

bool GetAcquireFrame(TGrec& grec, double& Left, double& Top, double& Right, double& Bottom) {
  // The numbers come in whatever units the source is set to, so ForceInches has to run first if
  // inches are expected. When the call fails, the four outputs keep their values, and
  // VLTW_GetCapabilities depends on that.
  constexpr const char* kTag = "GetAcquireFrame";
  VLTW_Log(kTag, "begin");
  TW_IMAGELAYOUT layout{};
  bool ok = VLTW_DS(grec, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout);
  if (ok) {
    Left = VLTwainFix32ToDouble(layout.Frame.Left);
    Top = VLTwainFix32ToDouble(layout.Frame.Top);
    Right = VLTwainFix32ToDouble(layout.Frame.Right);
    Bottom = VLTwainFix32ToDouble(layout.Frame.Bottom);
  }
  VLTW_LogOk(kTag, ok);
  return ok;
}

// Reports no result: a source that refuses the frame keeps its own, and the caller learns this
// only by reading it back. The sides are sent as fixed-point numbers, so 8.5 becomes whole 8 and
// fraction 32768.
void SetAcquireFrame(TGrec& grec, double Left, double Top, double Right, double Bottom) {
  constexpr const char* kTag = "SetAcquireFrame";
  VLTW_Log(kTag, "begin");
  TW_IMAGELAYOUT layout{};
  layout.Frame.Left = VLTwainDoubleToFix32(Left);
  layout.Frame.Top = VLTwainDoubleToFix32(Top);
  layout.Frame.Right = VLTwainDoubleToFix32(Right);
  layout.Frame.Bottom = VLTwainDoubleToFix32(Bottom);
  VLTW_DS(grec, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  VLTW_Log(kTag, "end");
}

// ---------------------------------------------------------------------------
// The send sequence

namespace {

// Frames and resolutions are exchanged in inches; a source set to other
// units is switched (the offered units go first, then inches itself).
void ForceInches(TGrec& grec) {
  // When the units cannot be read, nothing is sent and the source stays as it is.
  TVLIntegerList units;
  if (GetUINT16asInteger(grec, ICAP_UNITS, units) && units.CurrentValue() != TWUN_INCHES) {
    units.SetCurrentValue(TWUN_INCHES);
    SetIntegerAsUINT16Capability(grec, ICAP_UNITS, units);
  }
}

// The current value of a capability read as a list; nullopt when unreadable.
std::optional<int> CurrentOf(TGrec& grec, TW_UINT16 cap, TVLIntegerList* into = nullptr) {
  TVLIntegerList local;
  TVLIntegerList& l = into ? *into : local;
  if (!GetUINT16asInteger(grec, cap, l)) return std::nullopt;
  return l.CurrentValue();
}

}  // namespace

// Expects an open source that is not yet enabled. The result is true even if single settings are
// refused, since a source need not know them all; the refusals that matter change the transfer
// mode in grec instead. The callers then go by grec.TransferMode, which may differ from the one
// they chose.
bool VLTW_SetCapabilities(TGrec& grec) {
  constexpr const char* kTag = "VLTW_SetCapabilities";
  VLTW_Log(kTag, "begin");
  TVLTwainCapabilityCache& params = *grec.TWParams;
  TVLTWSourceCaps& c = params.Capabilities();
  // With this option on, switches such as auto bright and auto feed are sent even when off.
  // Without it an "off" is not sent, and the source keeps whatever it had: fAutoBright false then
  // causes no call at all.
  const bool explicitly = VLTW_Option(vltcExplicitlySetCapabilities);

  if (params.CompatibilityMode()) {
    grec.TransferMode = tmFile;
    // The one value a file transfer cannot do without on a source that
    // holds to the protocol.
    SetOneUINT16Capability(grec, ICAP_XFERMECH, TWSX_FILE);
    VLTW_Log(kTag, "end");
    return true;
  }

  // Colour is asked for as RGB: the transfers convert nothing else.
  if (c.fPixelType.CurrentValue() > TWPT_RGB) c.fPixelType.SetCurrentValue(TWPT_RGB);
  const bool pixelTypeResult = SetIntegerAsUINT16Capability(grec, ICAP_PIXELTYPE, c.fPixelType);
  // Bit depth follows the pixel type because the source offers depths for the pixel type currently
  // set.
  if (c.fBitDepth.Changed() != 0) SetIntegerAsUINT16Capability(grec, ICAP_BITDEPTH, c.fBitDepth);
  // Must come before the resolutions and the frame, whose numbers are meant in inches.
  ForceInches(grec);
  if (explicitly || c.fAutoBright) SetOneBoolCapability(grec, ICAP_AUTOBRIGHT, c.fAutoBright);
  if (c.fBrightness.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_BRIGHTNESS, c.fBrightness);
  if (explicitly || c.fUndefinedImageSize) SetOneBoolCapability(grec, ICAP_UNDEFINEDIMAGESIZE, true);
  if (c.fContrast.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_CONTRAST, c.fContrast);
  // The cached filter is one higher than the protocol's code, which leaves room for "undefined":
  // cached 1 is sent as 0. VLTW_GetCapabilities adds the one back when it reads.
  if (c.fFilter != vltwUndefined) SetOneUINT16Capability(grec, ICAP_FILTER, static_cast<int>(c.fFilter) - 1);
  if (c.fThreshold.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_THRESHOLD, c.fThreshold);
  if (c.fRotation.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_ROTATION, c.fRotation);

  SetOneUINT16Capability(grec, ICAP_PIXELFLAVOR, TWPF_CHOCOLATE);
  // The request alone proves nothing, so the flavor is read back. Chocolate means that 0 is black,
  // vanilla that 0 is white. If the source stays with vanilla, the black-and-white image has to be
  // inverted later; if the flavor cannot be read, no inversion is asked for.
  grec.BWToInvert = CurrentOf(grec, ICAP_PIXELFLAVOR) == std::optional<int>(TWPF_VANILLA);
  SetOneUINT16Capability(grec, ICAP_COMPRESSION, TWCP_NONE);

  if (c.fXResolution.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_XRESOLUTION, c.fXResolution);
  if (c.fYResolution.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_YRESOLUTION, c.fYResolution);
  if (c.fXScaling.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_XSCALING, c.fXScaling);
  if (c.fYScaling.Changed() != 0) SetDoubleAsFIX32Capability(grec, ICAP_YSCALING, c.fYScaling);

  // Starts from the pixel type result, so a source that refused the pixel type is also denied the
  // memory transfer below.
  bool chunkyResult = pixelTypeResult;
  std::optional<int> planar = CurrentOf(grec, ICAP_PLANARCHUNKY);
  // Planar data brings the colours one plane after the other, which matters only for RGB. A source
  // whose setting cannot be read is taken to deliver chunky pixels.
  if (planar && *planar != TWPC_CHUNKY && pixelTypeResult && c.fPixelType.CurrentValue() == TWPT_RGB)
    chunkyResult = SetOneUINT16Capability(grec, ICAP_PLANARCHUNKY, TWPC_CHUNKY);

  if (grec.TransferMode == tmBuffered) {
    bool memory = false;
    if (chunkyResult) {
      TVLIntegerList mech;
      // Memory transfer has to pass three tests: the source offers it, accepts it, and still
      // reports it when asked again. A source that says yes but reads back as native fails the
      // third.
      if (GetUINT16asInteger(grec, ICAP_XFERMECH, mech) &&
          (mech.IndexOf(TWSX_MEMORY) >= 0 || mech.CurrentValue() == TWSX_MEMORY)) {
        VLTW_Log(kTag, "TWSX_MEMORY - ICAP_XFERMECH");
        memory = SetOneUINT16Capability(grec, ICAP_XFERMECH, TWSX_MEMORY) &&
                 CurrentOf(grec, ICAP_XFERMECH) == std::optional<int>(TWSX_MEMORY);
      }
    }
    // Native transfer is the fallback because the protocol obliges every source to support it.
    if (!memory) grec.TransferMode = tmNative;
  } else if (grec.TransferMode == tmFile) {
    // DAT_IMAGEFILEXFER is only valid with the file mechanism selected.
    SetOneUINT16Capability(grec, ICAP_XFERMECH, TWSX_FILE);
  }

  // The feeder is switched before automatic feeding, which has a meaning only while the feeder is
  // enabled.
  SetOneBoolCapability(grec, CAP_FEEDERENABLED, c.fFeederEnabled);
  if (explicitly || c.fAutoFeed) SetOneBoolCapability(grec, CAP_AUTOFEED, c.fAutoFeed);
  if (explicitly || c.fAutoDeskew) SetOneBoolCapability(grec, ICAP_AUTOMATICDESKEW, c.fAutoDeskew);
  if (explicitly || c.fDoubleFeedDetection) SetOneBoolCapability(grec, CAP_DOUBLEFEEDDETECTION, c.fDoubleFeedDetection);
  if (explicitly || c.fAutoBorderDetection)
    SetOneBoolCapability(grec, ICAP_AUTOMATICBORDERDETECTION, c.fAutoBorderDetection);
  if (explicitly || c.fAutomaticColorEnabled)
    SetOneBoolCapability(grec, ICAP_AUTOMATICCOLORENABLED, c.fAutomaticColorEnabled);
  if (explicitly || c.fAutoRotate) SetOneBoolCapability(grec, ICAP_AUTOMATICROTATE, c.fAutoRotate);
  // A value of -2 means there is nothing to send; VLTW_GetCapabilities stores it when the source
  // could not be read.
  if (c.fAutoDiscardBlankPages != -2)
    SetOneINT32Capability(grec, ICAP_AUTODISCARDBLANKPAGES, c.fAutoDiscardBlankPages);
  // For highlight and shadow the mark for "nothing to send" is -1, the fallback used when they are
  // read.
  if (c.fHighlight != -1) SetOneDoubleAsFIX32Capability(grec, ICAP_HIGHLIGHT, c.fHighlight);
  if (c.fShadow != -1) SetOneDoubleAsFIX32Capability(grec, ICAP_SHADOW, c.fShadow);
  SetOneBoolCapability(grec, CAP_AUTOSCAN, c.fAutoScan);
  // Here -1 is a real value, asking for all images, so -2 has to serve as the mark for "nothing to
  // send".
  if (c.fAcceptedImages != -2) SetOneINT16Capability(grec, CAP_XFERCOUNT, c.fAcceptedImages);
  if (c.fStandardSize.Changed() != 0) SetIntegerAsUINT16Capability(grec, ICAP_SUPPORTEDSIZES, c.fStandardSize);
  if (c.fAutoSize.Changed() != 0) SetIntegerAsUINT16Capability(grec, ICAP_AUTOSIZE, c.fAutoSize);
  if (c.fOrientation.Changed() != 0) SetIntegerAsUINT16Capability(grec, ICAP_ORIENTATION, c.fOrientation);
  SetOneBoolCapability(grec, CAP_INDICATORS, c.fIndicators);
  // Sent whenever duplex is supported, on or off, so that a source left in duplex by an earlier
  // scan is switched back.
  if (explicitly || c.fDuplexSupported) SetOneBoolCapability(grec, CAP_DUPLEXENABLED, c.fDuplexEnabled);

  const TVLDRect& f = c.fAcquireFrame;
  // With the option on, a frame is sent even if the application set none: on a source of 8.5 by 14
  // inches that is 0, 0, 8.5, 14, which clears a frame left from before. The page size is known
  // only once the capabilities have been read, hence the test for valid ones. Without the option,
  // only an enabled frame is sent.
  if (VLTW_Option(vltcExplicitAcquireFrame)) {
    if (c.fAcquireFrameEnabled)
      SetAcquireFrame(grec, f.Left, f.Top, f.Right, f.Bottom);
    else if (params.CapabilitiesValid())
      SetAcquireFrame(grec, 0, 0, c.fPhysicalWidth, c.fPhysicalHeight);
  } else if (c.fAcquireFrameEnabled) {
    VLTW_Log(kTag, "SETACQUIREFRAME");
    SetAcquireFrame(grec, f.Left, f.Top, f.Right, f.Bottom);
  }
  VLTW_Log(kTag, "end");
  return true;
}

// ---------------------------------------------------------------------------
// Short sessions on the selected source

namespace {

bool Release() { return VLTW_Option(vltcReleaseTwainResources); }

// One operation on the selected source: climbs to state 4 and back down,
// holding the re-entrance guard until it is down again.
class TVLSourceSession {
 public:
  // Only fills in the record and takes the guard; the source is not touched until Open. The
  // parameters are held by reference and must outlive the session.
  explicit TVLSourceSession(TVLTwainCapabilityCache& params) : fParams(params), fInside(grec) {
    grec.TWParams = &params;
    grec.PTwainShared = &params.TwainShared;
    grec.callingWnd = params.OwnerWindow();
    VLTW_CopyAppIdentity(grec, params);
  }
  ~TVLSourceSession() { Close(); }
  TVLSourceSession(const TVLSourceSession&) = delete;
  TVLSourceSession& operator=(const TVLSourceSession&) = delete;

  bool Entered() const { return fInside.Entered(); }
  // Returns false when another operation holds the guard or when any level fails. A climb that
  // stops halfway is not undone here; Close does that, at the latest from the destructor.
  bool Open() {
    if (!Entered()) return false;
    if (fParams.CompatibilityMode()) fParams.SetFileTransfer(true);
    grec.TransferMode = VLTW_ChooseTransferMode(fParams);
    fProxy = CreateProxyWindow(grec);
    grec.proxyWnd = fProxy;
    // Set before the climb starts, so that Close also cleans up after a load or open that failed.
    fOpened = true;
    return VLTW_LoadSourceManager(grec) && VLTW_OpenSourceManager(grec, fProxy) && VLTW_OpenSource(grec);
  }
  // May be called more than once: the flag makes every call after the first do nothing, so an
  // explicit Close followed by the destructor is fine.
  void Close() {
    if (!fOpened) return;
    fOpened = false;
    VLTW_CloseSource(grec);
    // State 3 means the manager is open and the source closed. When the manager never opened, the
    // state is lower and this step is skipped.
    if (grec.nState == 3) VLTW_CloseSourceManager(grec, fProxy);
    VLTW_UnloadSourceManager(grec, Release());
    DestroyProxyWindow(grec, Release());
  }

  // Has to stay declared before fInside, which is built from it. Members are destroyed in reverse
  // order, so the guard is let go while the record still exists, and after the destructor body has
  // closed the session.
  TGrec grec;

 private:
  TVLTwainCapabilityCache& fParams;
  TVLInsideTwain fInside;
  TVLWindowHandle fProxy = nullptr;
  bool fOpened = false;
};

// The fallback also stands when the source answers with several choices, because GetOneBool then
// leaves v untouched.
bool ReadBool(TGrec& grec, TW_UINT16 cap, bool fallback) {
  bool v = fallback;
  return GetOneBool(grec, cap, v) ? v : fallback;
}

double ReadFix32(TGrec& grec, TW_UINT16 cap, double fallback) {
  double v = fallback;
  return GetOneFIX32asDouble(grec, cap, v) ? v : fallback;
}

}  // namespace

// Tells a real crop from a frame that covers the whole page. A right edge of 0 counts as "no
// frame", whatever the bottom is. On a page of 8.5 by 14, a frame of 0, 0, 8.5, 14 is the whole
// page, while 0, 0, 8.5, 11 is not, as the bottom is off by 3. The tolerance of 0.01 absorbs
// fixed-point rounding.
bool VLTW_FrameIsWholePage(double Left, double Top, double Right, double Bottom, double PhysicalWidth,
                           double PhysicalHeight) {
  return Left == 0 && Top == 0 &&
         (Right == 0 || (std::fabs(Right - PhysicalWidth) < 0.01 &&
                         (Bottom == 0 || std::fabs(Bottom - PhysicalHeight) < 0.01)));
}

// Opens a session, reads the source into the cache and closes it again. False means that the
// session could not be opened, and the cached settings have then not been read anew. A single
// capability that cannot be read gets a fallback and does not make the call fail.
bool VLTW_GetCapabilities(TVLTwainCapabilityCache& Params, bool SendFirst) {
  VLTW_FillSourceList(Params);
  TVLSourceSession s(Params);
  if (!s.Open()) return false;
  TGrec& grec = s.grec;
  TVLTWSourceCaps& c = Params.Capabilities();
  // Sending first lets the reads below show what the source made of the application's settings,
  // including values it changed or refused.
  if (SendFirst) VLTW_SetCapabilities(grec);

  // The reads below clear and refill these lists and so disturb their change flags. The flags are
  // saved here and put back, or reset, at the end; a list added to the reads needs a place in one
  // of these arrays too.
  TVLDoubleList* doubles[] = {&c.fXResolution, &c.fYResolution, &c.fXScaling, &c.fYScaling,
                              &c.fContrast,    &c.fBrightness,  &c.fThreshold, &c.fRotation};
  TVLIntegerList* integers[] = {&c.fPixelType, &c.fBitDepth, &c.fOrientation, &c.fStandardSize, &c.fAutoSize};
  TVLListChanges savedDoubles[std::size(doubles)], savedIntegers[std::size(integers)];
  for (size_t i = 0; i < std::size(doubles); ++i) savedDoubles[i] = doubles[i]->Changed();
  for (size_t i = 0; i < std::size(integers); ++i) savedIntegers[i] = integers[i]->Changed();

  const bool compat = Params.CompatibilityMode();
  if (!compat) ForceInches(grec);
  if (!GetFix32asDouble(grec, ICAP_XRESOLUTION, c.fXResolution)) c.fXResolution.Clear();
  if (!GetFix32asDouble(grec, ICAP_YRESOLUTION, c.fYResolution)) c.fYResolution.Clear();
  // In compatibility mode only the two resolutions are asked for; all other cached values stay as
  // they were.
  if (!compat) {
    for (auto [cap, list] : {std::pair{ICAP_XSCALING, &c.fXScaling}, std::pair{ICAP_YSCALING, &c.fYScaling}})
      if (!GetFix32asDouble(grec, cap, *list)) {
        // An unreadable scaling becomes a list with the single value 1, meaning no scaling, while
        // the other lists are simply left empty.
        list->Clear();
        list->Add(1);
      }
    for (auto [cap, list] : {std::pair{ICAP_CONTRAST, &c.fContrast}, std::pair{ICAP_BRIGHTNESS, &c.fBrightness},
                             std::pair{ICAP_THRESHOLD, &c.fThreshold}, std::pair{ICAP_ROTATION, &c.fRotation}})
      if (!GetFix32asDouble(grec, cap, *list)) list->Clear();
    if (!GetUINT16asInteger(grec, ICAP_PIXELTYPE, c.fPixelType)) c.fPixelType.Clear();
    if (!GetUINT16asInteger(grec, ICAP_BITDEPTH, c.fBitDepth)) c.fBitDepth.Clear();
    c.fGamma = ReadFix32(grec, ICAP_GAMMA, 2.2);
    c.fPhysicalHeight = ReadFix32(grec, ICAP_PHYSICALHEIGHT, 0);
    c.fPhysicalWidth = ReadFix32(grec, ICAP_PHYSICALWIDTH, 0);
    c.fFeederEnabled = ReadBool(grec, CAP_FEEDERENABLED, false);
    c.fAutoFeed = ReadBool(grec, CAP_AUTOFEED, false);
    c.fDoubleFeedDetection = ReadBool(grec, CAP_DOUBLEFEEDDETECTION, false);
    c.fAutoDeskew = ReadBool(grec, ICAP_AUTOMATICDESKEW, false);
    c.fAutoBorderDetection = ReadBool(grec, ICAP_AUTOMATICBORDERDETECTION, false);
    c.fAutomaticColorEnabled = ReadBool(grec, ICAP_AUTOMATICCOLORENABLED, false);
    c.fAutoBright = ReadBool(grec, ICAP_AUTOBRIGHT, false);
    c.fAutoRotate = ReadBool(grec, ICAP_AUTOMATICROTATE, false);
    int v = 0;
    // The same v serves several reads. That works because it is used only after a successful read,
    // so a leftover from an earlier capability never gets through.
    c.fAutoDiscardBlankPages = GetOneINT32(grec, ICAP_AUTODISCARDBLANKPAGES, v) ? v : -2;
    // The protocol's code is stored one higher, so 0 becomes 1. A code whose stored value would
    // lie beyond vltwBlack has no counterpart in the enumeration and becomes undefined.
    c.fFilter = GetOneUINT16(grec, ICAP_FILTER, v) && v + 1 <= vltwBlack ? static_cast<TVLTWFilter>(v + 1)
                                                                          : vltwUndefined;
    c.fHighlight = ReadFix32(grec, ICAP_HIGHLIGHT, -1);
    c.fShadow = ReadFix32(grec, ICAP_SHADOW, -1);
    c.fAutoScan = ReadBool(grec, CAP_AUTOSCAN, false);
    c.fDeviceOnline = ReadBool(grec, CAP_DEVICEONLINE, false);
    c.fAcceptedImages = GetOneINT16(grec, CAP_XFERCOUNT, v) ? v : -2;
    c.fFeederLoaded = ReadBool(grec, CAP_FEEDERLOADED, false);
    c.fPaperDetectable = ReadBool(grec, CAP_PAPERDETECTABLE, false);
    c.fDuplexEnabled = ReadBool(grec, CAP_DUPLEXENABLED, false);
    // Being readable is not enough: a source may answer that it has no duplex at all.
    c.fDuplexSupported = GetOneUINT16(grec, CAP_DUPLEX, v) && v != TWDX_NONE;
    // Without an answer the list offers the single value 0, the unrotated orientation.
    if (!GetUINT16asInteger(grec, ICAP_ORIENTATION, c.fOrientation)) {
      c.fOrientation.Clear();
      c.fOrientation.Add(0);
    }
    if (!GetUINT16asInteger(grec, ICAP_SUPPORTEDSIZES, c.fStandardSize)) c.fStandardSize.Clear();
    if (!GetUINT16asInteger(grec, ICAP_AUTOSIZE, c.fAutoSize)) c.fAutoSize.Clear();
    // Unlike the other switches this one falls back to true, so the source's progress display
    // stays on when its state is unknown.
    c.fIndicators = ReadBool(grec, CAP_INDICATORS, true);

    const bool explicitFrame = VLTW_Option(vltcExplicitAcquireFrame);
    // Runs after the physical size has been read, because the whole-page test needs it.
    if (c.fAcquireFrameEnabled || explicitFrame) {
      TVLDRect& f = c.fAcquireFrame;
      // An unreadable layout leaves the frame as the application set it.
      GetAcquireFrame(grec, f.Left, f.Top, f.Right, f.Bottom);
      // The application set no frame, so the source's own decides: a frame smaller than the page
      // switches the cached frame on, while one that matches the page leaves it off.
      if (explicitFrame && !c.fAcquireFrameEnabled) {
        c.fAcquireFrameEnabled =
            !VLTW_FrameIsWholePage(f.Left, f.Top, f.Right, f.Bottom, c.fPhysicalWidth, c.fPhysicalHeight);
      }
    }
  }

  // After a plain read nothing counts as changed, so values that came from the source are not sent
  // back to it. After a send, the application's flags return, and its settings go out again with
  // the next scan.
  for (size_t i = 0; i < std::size(doubles); ++i) doubles[i]->SetChanged(SendFirst ? savedDoubles[i] : 0);
  for (size_t i = 0; i < std::size(integers); ++i) integers[i]->SetChanged(SendFirst ? savedIntegers[i] : 0);
  s.Close();
  return true;
}

// Opens and closes a whole session for one question, so asking about many capabilities this way is
// slow. False can also mean that the session could not be opened.
bool VLTW_IsCapabilitySupported(TVLTwainCapabilityCache& Params, int Cap) {
  VLTW_FillSourceList(Params);
  TVLSourceSession s(Params);
  if (!s.Open()) return false;
  TW_CAPABILITY cap{};
  bool ok = GetCapability(s.grec, static_cast<TW_UINT16>(Cap), cap);
  // Takes over the container of a successful read so that it is freed on return; only the fact
  // that there was an answer counts.
  TVLGlobalBlock answer(ok ? cap.hContainer : nullptr);
  return ok;
}

namespace {

// The value text of one capability; nullopt when it adds no line.
std::optional<std::string> CapabilityText(TGrec& grec, TW_UINT16 cap, bool skipUnavailable) {
  // The item type is asked for first and picks the reader, so a readable capability costs at least
  // two requests to the source. A value that cannot be read after its type was found gives
  // "Failed".
  const int type = GetCapabilityType(grec, cap);
  switch (type) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32: {
      TVLIntegerList l;
      if (!GetUINT16asInteger(grec, cap, l)) return std::string("Failed");
      if (cap != CAP_SUPPORTEDCAPS) return l.AsString();
      if (l.Count() == 0) return std::string("-");
      std::string s;
      // The items are capability codes, shown by name: 0x0101 and 0x1002 give "Icap_PixelType,
      // Cap_FeederEnabled". The mask removes a sign extension, which would keep a code from 0x8000
      // up from matching.
      for (int i = 0; i < l.Count(); ++i) s += (i ? ", " : "") + VLTW_CapabilityName(l[i] & 0xFFFF);
      return s;
    }
    case TWTY_INT32: {
      int v = 0;
      if (!GetOneINT32(grec, cap, v)) return std::string("Failed");
      return std::to_string(v);
    }
    case TWTY_BOOL: {
      bool v = false;
      if (!GetOneBool(grec, cap, v)) return std::string("Failed");
      return std::string(v ? "True" : "False");
    }
    case TWTY_FIX32: {
      TVLDoubleList l;
      if (!GetFix32asDouble(grec, cap, l)) return std::string("Failed");
      return l.AsString();
    }
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255: {
      std::string text;
      if (!GetOneString(grec, cap, text)) return std::string("Failed");
      return text;
    }
    // This is the "no type" answer of GetCapabilityType, not a type of the protocol.
    case 65535:
      if (skipUnavailable) return std::nullopt;
      return std::string("Unavailable");
    // Types with no text form here, such as frames, add no line, whether or not unavailable ones
    // are to be skipped.
    default: return std::nullopt;
  }
}

}  // namespace

// Dest is emptied first, so it holds nothing old after a failure. Every return after a successful
// Open leaves the closing to the session's destructor.
bool VLTW_IterateParams(TVLTwainCapabilityCache& Params, std::vector<std::string>& Dest, bool SkipUnavailable,
                        int Capability) {
  Dest.clear();
  VLTW_FillSourceList(Params);
  TVLSourceSession s(Params);
  if (!s.Open()) return false;
  // A positive code asks for that capability alone, and Dest gets its bare value without a name.
  // The result is false when there is no text for it. Zero or a negative number lists the whole
  // table.
  if (Capability > 0) {
    auto text = CapabilityText(s.grec, static_cast<TW_UINT16>(Capability), SkipUnavailable);
    if (!text) return false;
    Dest.push_back(*text);
    return true;
  }
  // All entries are read within one session. A capability without text is left out, and the result
  // is still true; the others appear as "Icap_Units: " followed by the value.
  for (const TVLTWCapabilityName& n : VLTW_CapabilityNames())
    if (auto text = CapabilityText(s.grec, n.Code, SkipUnavailable)) Dest.push_back(std::string(n.Name) + ": " + *text);
  return true;
}
