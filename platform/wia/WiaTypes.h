// Values, identifiers and structures of our in-process image acquisition
// service: result codes, GUIDs and their text form, the property value
// (a tagged union like a property variant), property and item-type numbers,
// access flags, transfer messages and the two fixed-size transfer records.
// Numbers and record layouts are the service's protocol values and must not
// change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// --- result codes --------------------------------------------------------------
using TVLWiaResult = int32_t;
constexpr TVLWiaResult VLWIA_S_OK = 0;
constexpr TVLWiaResult VLWIA_S_FALSE = 1;  // also: the transfer was cancelled
constexpr TVLWiaResult VLWIA_E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr TVLWiaResult VLWIA_E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr TVLWiaResult VLWIA_E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr TVLWiaResult VLWIA_E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
constexpr TVLWiaResult VLWIA_ERROR_GENERAL = static_cast<int32_t>(0x80210001u);
constexpr TVLWiaResult VLWIA_ERROR_PAPER_JAM = static_cast<int32_t>(0x80210002u);
constexpr TVLWiaResult VLWIA_ERROR_PAPER_EMPTY = static_cast<int32_t>(0x80210003u);
constexpr TVLWiaResult VLWIA_ERROR_OFFLINE = static_cast<int32_t>(0x80210005u);
constexpr TVLWiaResult VLWIA_ERROR_ITEM_DELETED = static_cast<int32_t>(0x80210009u);
constexpr TVLWiaResult VLWIA_S_NO_DEVICE_AVAILABLE = static_cast<int32_t>(0x80210015u);
constexpr bool VLWiaSucceeded(TVLWiaResult r) { return r >= 0; }

// A short English text for a result code, for logs and error messages.
std::string VLWiaResultText(TVLWiaResult r);

// --- GUIDs -----------------------------------------------------------------------
struct TVLGuid {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  uint8_t Data4[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  friend bool operator==(const TVLGuid&, const TVLGuid&) = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters, upper-case digits.
std::string VLGuidToString(const TVLGuid& g);
// The text form back (either case); nullopt for anything else.
std::optional<TVLGuid> VLGuidFromString(std::string_view s);

// Image formats.
extern const TVLGuid VLWiaImgFmt_MEMORYBMP;
extern const TVLGuid VLWiaImgFmt_BMP;
extern const TVLGuid VLWiaImgFmt_JPEG;
extern const TVLGuid VLWiaImgFmt_TIFF;
// Device commands.
extern const TVLGuid VLWIA_CMD_SYNCHRONIZE;
extern const TVLGuid VLWIA_CMD_TAKE_PICTURE;
extern const TVLGuid VLWIA_CMD_DELETE_ALL_ITEMS;
// Events.
extern const TVLGuid VLWIA_EVENT_DEVICE_DISCONNECTED;
extern const TVLGuid VLWIA_EVENT_DEVICE_CONNECTED;
extern const TVLGuid VLWIA_EVENT_ITEM_DELETED;
extern const TVLGuid VLWIA_EVENT_ITEM_CREATED;
extern const TVLGuid VLWIA_EVENT_TREE_UPDATED;

// --- property values ------------------------------------------------------------------
// A property's value: empty, a scalar, a string, a GUID or a vector. 16-bit
// vectors are kept apart by sign because readers convert unsigned ones.
class TVLWiaValue {
 public:
  using TData = std::variant<std::monostate, int32_t, uint32_t, double, bool, std::string, TVLGuid,
                             std::vector<uint8_t>, std::vector<uint16_t>, std::vector<int16_t>,
                             std::vector<int32_t>, std::vector<TVLGuid>>;

  TVLWiaValue() = default;
  template <typename T>
  TVLWiaValue(T v) : fData(std::move(v)) {}
  TVLWiaValue(const char* s) : fData(std::string(s)) {}
  TVLWiaValue(int16_t v) : fData(int32_t{v}) {}
  TVLWiaValue(float v) : fData(double{v}) {}

  const TData& Data() const { return fData; }
  bool IsEmpty() const { return std::holds_alternative<std::monostate>(fData); }
  // Integer, unsigned, real or Boolean.
  bool IsNumber() const;
  bool IsString() const { return std::holds_alternative<std::string>(fData); }
  bool IsGuid() const { return std::holds_alternative<TVLGuid>(fData); }
  template <typename T>
  const T* Get() const { return std::get_if<T>(&fData); }

  // A number as an integer: reals truncated, Booleans 1 or 0, a decimal
  // string parsed; fallback for anything else (empty included).
  int64_t AsInteger(int64_t fallback = 0) const;
  double AsDouble(double fallback = 0) const;
  // Strings as they are, GUIDs in their text form, numbers in decimal; "" otherwise.
  std::string AsString() const;
  // Elements of an integer vector (of any width), else empty.
  std::vector<int64_t> AsIntegers() const;

  friend bool operator==(const TVLWiaValue&, const TVLWiaValue&) = default;

 private:
  TData fData;
};

// --- property numbers ----------------------------------------------------------------
using TVLWiaPropId = uint32_t;
// Device information.
constexpr TVLWiaPropId VLWIA_DIP_DEV_ID = 2;
constexpr TVLWiaPropId VLWIA_DIP_VEND_DESC = 3;
constexpr TVLWiaPropId VLWIA_DIP_DEV_DESC = 4;
constexpr TVLWiaPropId VLWIA_DIP_DEV_TYPE = 5;
constexpr TVLWiaPropId VLWIA_DIP_PORT_NAME = 6;
constexpr TVLWiaPropId VLWIA_DIP_DEV_NAME = 7;
constexpr TVLWiaPropId VLWIA_DIP_SERVER_NAME = 8;
constexpr TVLWiaPropId VLWIA_DIP_DRIVER_VERSION = 15;
// Device properties.
constexpr TVLWiaPropId VLWIA_DPA_CONNECT_STATUS = 1027;
constexpr TVLWiaPropId VLWIA_DPC_PICTURES_TAKEN = 2050;
constexpr TVLWiaPropId VLWIA_DPS_HORIZONTAL_BED_SIZE = 3074;
constexpr TVLWiaPropId VLWIA_DPS_VERTICAL_BED_SIZE = 3075;
constexpr TVLWiaPropId VLWIA_DPS_DOCUMENT_HANDLING_CAPABILITIES = 3086;
constexpr TVLWiaPropId VLWIA_DPS_DOCUMENT_HANDLING_STATUS = 3087;
constexpr TVLWiaPropId VLWIA_DPS_DOCUMENT_HANDLING_SELECT = 3088;
constexpr TVLWiaPropId VLWIA_DPS_PAGES = 3096;
constexpr TVLWiaPropId VLWIA_DPS_PAGE_SIZE = 3097;
constexpr TVLWiaPropId VLWIA_IPS_AUTO_DESKEW = 3107;
constexpr TVLWiaPropId VLWIA_IPS_XSCALING = 3109;
constexpr TVLWiaPropId VLWIA_IPS_YSCALING = 3110;
// Item properties.
constexpr TVLWiaPropId VLWIA_IPA_ITEM_NAME = 4098;
constexpr TVLWiaPropId VLWIA_IPA_FULL_ITEM_NAME = 4099;
constexpr TVLWiaPropId VLWIA_IPA_ITEM_FLAGS = 4101;
constexpr TVLWiaPropId VLWIA_IPA_DATATYPE = 4103;
constexpr TVLWiaPropId VLWIA_IPA_DEPTH = 4104;
constexpr TVLWiaPropId VLWIA_IPA_FORMAT = 4106;
constexpr TVLWiaPropId VLWIA_IPA_TYMED = 4108;
constexpr TVLWiaPropId VLWIA_IPA_CHANNELS_PER_PIXEL = 4109;
constexpr TVLWiaPropId VLWIA_IPA_BITS_PER_CHANNEL = 4110;
constexpr TVLWiaPropId VLWIA_IPA_PIXELS_PER_LINE = 4112;
constexpr TVLWiaPropId VLWIA_IPA_NUMBER_OF_LINES = 4114;
constexpr TVLWiaPropId VLWIA_IPA_ITEM_SIZE = 4116;
constexpr TVLWiaPropId VLWIA_IPC_THUMBNAIL = 5122;
constexpr TVLWiaPropId VLWIA_IPC_THUMB_WIDTH = 5123;
constexpr TVLWiaPropId VLWIA_IPC_THUMB_HEIGHT = 5124;
constexpr TVLWiaPropId VLWIA_IPS_CUR_INTENT = 6146;
constexpr TVLWiaPropId VLWIA_IPS_XRES = 6147;
constexpr TVLWiaPropId VLWIA_IPS_YRES = 6148;
constexpr TVLWiaPropId VLWIA_IPS_XPOS = 6149;
constexpr TVLWiaPropId VLWIA_IPS_YPOS = 6150;
constexpr TVLWiaPropId VLWIA_IPS_XEXTENT = 6151;
constexpr TVLWiaPropId VLWIA_IPS_YEXTENT = 6152;
constexpr TVLWiaPropId VLWIA_IPS_BRIGHTNESS = 6154;
constexpr TVLWiaPropId VLWIA_IPS_CONTRAST = 6155;
constexpr TVLWiaPropId VLWIA_IPS_ORIENTATION = 6156;
constexpr TVLWiaPropId VLWIA_IPS_ROTATION = 6157;
constexpr TVLWiaPropId VLWIA_IPS_THRESHOLD = 6159;

// Access flags of a property (GetPropertyAttributes).
constexpr uint32_t VLWIA_PROP_READ = 0x01;
constexpr uint32_t VLWIA_PROP_WRITE = 0x02;
constexpr uint32_t VLWIA_PROP_RW = VLWIA_PROP_READ | VLWIA_PROP_WRITE;
constexpr uint32_t VLWIA_PROP_SYNC_REQUIRED = 0x04;
constexpr uint32_t VLWIA_PROP_NONE = 0x08;
constexpr uint32_t VLWIA_PROP_RANGE = 0x10;
constexpr uint32_t VLWIA_PROP_LIST = 0x20;
constexpr uint32_t VLWIA_PROP_FLAG = 0x40;
constexpr uint32_t VLWIA_PROP_CACHEABLE = 0x10000;
// Valid-value vectors: a range is (min, nominal, max, step); a list is
// (count, nominal, values...); a flag is (nominal, all valid bits).
constexpr int VLWIA_RANGE_MIN = 0, VLWIA_RANGE_NOM = 1, VLWIA_RANGE_MAX = 2, VLWIA_RANGE_STEP = 3;
constexpr int VLWIA_LIST_COUNT = 0, VLWIA_LIST_NOM = 1, VLWIA_LIST_VALUES = 2;
constexpr int VLWIA_FLAG_NOM = 0, VLWIA_FLAG_VALUES = 1;

// Device types: the high word of WIA_DIP_DEV_TYPE.
constexpr int32_t VLWIA_StiDeviceTypeScanner = 1;
constexpr int32_t VLWIA_StiDeviceTypeDigitalCamera = 2;
constexpr int32_t VLWIA_StiDeviceTypeStreamingVideo = 3;
constexpr int32_t VLWiaMakeDeviceType(int32_t type, int32_t subType) { return (type << 16) | (subType & 0xFFFF); }

// Item types.
constexpr uint32_t VLWiaItemTypeFree = 0x0;
constexpr uint32_t VLWiaItemTypeImage = 0x1;
constexpr uint32_t VLWiaItemTypeFile = 0x2;
constexpr uint32_t VLWiaItemTypeFolder = 0x4;
constexpr uint32_t VLWiaItemTypeRoot = 0x8;
constexpr uint32_t VLWiaItemTypeAnalyze = 0x10;
constexpr uint32_t VLWiaItemTypeAudio = 0x20;
constexpr uint32_t VLWiaItemTypeDevice = 0x40;
constexpr uint32_t VLWiaItemTypeDeleted = 0x80;
constexpr uint32_t VLWiaItemTypeDisconnected = 0x100;
constexpr uint32_t VLWiaItemTypeHPanorama = 0x200;
constexpr uint32_t VLWiaItemTypeVPanorama = 0x400;
constexpr uint32_t VLWiaItemTypeBurst = 0x800;
constexpr uint32_t VLWiaItemTypeStorage = 0x1000;
constexpr uint32_t VLWiaItemTypeTransfer = 0x2000;
constexpr uint32_t VLWiaItemTypeGenerated = 0x4000;
constexpr uint32_t VLWiaItemTypeHasAttachments = 0x8000;
constexpr uint32_t VLWiaItemTypeVideo = 0x10000;
constexpr uint32_t VLWiaItemTypeTwainCapabilityPassThrough = 0x20000;
constexpr uint32_t VLWiaItemTypeRemoved = 0x80000000u;
constexpr uint32_t VLWiaItemTypeMask = 0x8003FFFFu;

// Document handling (scanner device properties 3086, 3087, 3088).
constexpr int32_t VLWIA_FEED = 0x01, VLWIA_FLAT = 0x02, VLWIA_DUP = 0x04, VLWIA_DETECT_FLAT = 0x08,
                  VLWIA_DETECT_SCAN = 0x10, VLWIA_DETECT_FEED = 0x20;
constexpr int32_t VLWIA_FEED_READY = 0x01, VLWIA_FLAT_READY = 0x02, VLWIA_DUP_READY = 0x04,
                  VLWIA_FLAT_COVER_UP = 0x08, VLWIA_PATH_COVER_UP = 0x10, VLWIA_PAPER_JAM = 0x20;
constexpr int32_t VLWIA_FEEDER = 0x001, VLWIA_FLATBED = 0x002, VLWIA_DUPLEX = 0x004, VLWIA_AUTO_ADVANCE = 0x200;

// Data types (WIA_IPA_DATATYPE) and intents (WIA_IPS_CUR_INTENT).
constexpr int32_t VLWIA_DATA_THRESHOLD = 0, VLWIA_DATA_GRAYSCALE = 2, VLWIA_DATA_COLOR = 3;
constexpr int32_t VLWIA_INTENT_NONE = 0, VLWIA_INTENT_IMAGE_TYPE_COLOR = 1, VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE = 2,
                  VLWIA_INTENT_IMAGE_TYPE_TEXT = 4;

// Transfer media (WIA_IPA_TYMED).
constexpr int32_t VLTYMED_FILE = 2;
constexpr int32_t VLTYMED_CALLBACK = 128;
constexpr int32_t VLTYMED_MULTIPAGE_CALLBACK = 512;

// Flags of the enumeration, dialogs and commands.
constexpr int32_t VLWIA_DEVINFO_ENUM_LOCAL = 0x10;
constexpr int32_t VLWIA_SELECT_DEVICE_NODEFAULT = 0x1;
constexpr int32_t VLWIA_DEVICE_DIALOG_SINGLE_IMAGE = 0x2;
constexpr int32_t VLWIA_DEVICE_DIALOG_USE_COMMON_UI = 0x4;
constexpr int32_t VLWIA_REGISTER_EVENT_CALLBACK = 0x1;

// Messages of the banded data callback.
constexpr int32_t VLIT_MSG_DATA_HEADER = 1;
constexpr int32_t VLIT_MSG_DATA = 2;
constexpr int32_t VLIT_MSG_STATUS = 3;
constexpr int32_t VLIT_MSG_TERMINATION = 4;
constexpr int32_t VLIT_MSG_NEW_PAGE = 5;
constexpr int32_t VLIT_STATUS_TRANSFER_FROM_DEVICE = 1;
constexpr int32_t VLIT_STATUS_PROCESSING_DATA = 2;
constexpr int32_t VLIT_STATUS_TRANSFER_TO_CLIENT = 4;

#pragma pack(push, 4)
// What the first message of a banded transfer carries, 28 bytes.
struct TVLWiaDataCallbackHeader {
  int32_t lSize = 28;
  TVLGuid guidFormatID;
  int32_t lBufferSize = 0;  // bytes the image is expected to take (0: unknown)
  int32_t lPageCount = 0;
};
// The caller's wishes for a banded transfer, 28 bytes; zero fields let the
// driver choose.
struct TVLWiaDataTransferInfo {
  uint32_t ulSize = 28;
  uint32_t ulSection = 0;
  uint32_t ulBufferSize = 0;
  int32_t bDoubleBuffer = 0;
  uint32_t ulReserved1 = 0, ulReserved2 = 0, ulReserved3 = 0;
};
#pragma pack(pop)
static_assert(sizeof(TVLGuid) == 16);
static_assert(sizeof(TVLWiaDataCallbackHeader) == 28);
static_assert(sizeof(TVLWiaDataTransferInfo) == 28);
