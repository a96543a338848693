// TVLAcquireParams: the one object through which the application and the
// multi-frame acquisition driver talk to any acquisition device, whatever
// interface serves it (TWAIN, WIA, or a portable device / camera folder,
// called DCIM here). It lists the devices of the enabled interfaces, selects
// one (by record, raw device string, name or dialog), exposes one set of
// device parameters mapped onto each interface's own, and starts an
// acquisition on the selected interface.
//
// It owns none of the back-end objects: the owning I/O component creates
// them and attaches them here. Every property and method dispatches on
// SelectedSourceApi(); each interface has its own branch.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acquire/AcquireSource.h"
#include "acquire/TwainTypes.h"
#include "imaging/Defs.h"

class TVLBitmap;
class TIOParams;
class TVLTwainParams;
class TVLWia;          // the WIA back end
class TVLDcimAcquire;  // portable devices and camera folders

// Shows the device selection dialog over Items (raw device strings, in
// interface order) with Selected pre-selected; on OK, Selected receives the
// chosen line and the result is true. Installed by the user-interface layer;
// without one the dialog path of SelectSource selects nothing.
using TVLAcquireSelectDialog =
    std::function<bool(const std::vector<std::string>& Items, std::string& Selected, int DeviceGlyphHue)>;

class TVLAcquireParams {
 public:
  // Owner: the owning component, passed to progress handlers as their sender.
  explicit TVLAcquireParams(void* Owner = nullptr);
  ~TVLAcquireParams();
  TVLAcquireParams(const TVLAcquireParams&) = delete;
  TVLAcquireParams& operator=(const TVLAcquireParams&) = delete;

  // --- attached back ends (not owned) -------------------------------------------
  TVLTwainParams* AttachedTwainParams() const { return fTwainParams; }
  // Also makes every TWAIN source selection switch the stored interface to TWAIN.
  void AttachTwainParams(TVLTwainParams* p);
  TVLDcimAcquire* AttachedDCIMParams() const { return fDcimParams; }
  // Also makes every camera-folder source selection switch the stored interface to DCIM.
  void AttachDCIMParams(TVLDcimAcquire* p);
  // The WIA object, fetched from the owner (which creates it on demand).
  TVLWia* AttachedWIAParams();
  void SetWIAProvider(std::function<TVLWia*()> provider) { fWiaProvider = std::move(provider); }
  void SetSelectDialog(TVLAcquireSelectDialog dialog) { fSelectDialog = std::move(dialog); }
  // Runs after a TWAIN acquisition to give the keyboard focus back to the owner.
  void SetOnRestoreFocus(std::function<void()> handler) { fOnRestoreFocus = std::move(handler); }

  // --- acquisition ----------------------------------------------------------------
  // One image into DestBitmap and its parameters.
  bool Acquire(TVLBitmap* DestBitmap, TIOParams* DestIOParams, TVLProgressEvent OnProgress,
               bool NativePixelFormat = false);
  // Every page the device delivers, each handed to OnGetImage; with KeepGrey
  // 8-bit grey pages of a TWAIN source or a camera folder come as vl8g even
  // when not native (WIA pages say they carry three samples, so they stay
  // colour).
  bool Acquire(TVLMultiCallBack OnGetImage, TVLProgressEvent OnProgress, bool NativePixelFormat = false,
               bool KeepGrey = false);

  // --- devices ----------------------------------------------------------------------
  // Forgets cached device lists and parameters (empty: all interfaces).
  void Refresh(TVLAcquireApis Apis = {});
  // Lets the user choose a device: the TWAIN manager's dialog for {TWAIN},
  // the WIA dialog for {WIA}, the device selection dialog otherwise.
  bool SelectSource(TVLAcquireApis Apis = {}, int DeviceGlyphHue = -999);
  // Location: an index (int) or a name (string); anything else is index -1.
  bool SetSource(TVLAcquireApi Api, int Location);
  bool SetSource(TVLAcquireApi Api, const std::string& Name);
  // By raw device string, or by plain name when it does not parse.
  bool SetSourceByStr(const std::string& sRawDeviceStr);
  // One line per device: raw device strings, or bare names. A plain list
  // (ControlItems false) asked for more than one interface is sorted.
  void FillListWithSources(std::vector<std::string>& ssDest, TVLAcquireApis Apis = {}, bool bNameOnly = false,
                           bool ControlItems = false);
  // A raw device string is parsed; any other text (or one that does not
  // parse) is a name looked up ignoring case: TWAIN, then WIA, then DCIM.
  TVLAcquireSource FindSourceByName(const std::string& sName);
  bool IsPixelTypeSupported(TVLAcquirePixelType PixelType);

  // The selected device; while nothing is stored and TWAIN has sources, the
  // TWAIN default source becomes the selection.
  TVLAcquireSource SelectedSource();
  // The stored interface, or TWAIN while none is stored and TWAIN has sources.
  TVLAcquireApi SelectedSourceApi();
  // The stored interface as it is (tests, persistence).
  TVLAcquireApi StoredSourceApi() const { return fSelectedSourceApi; }

  // --- device parameters --------------------------------------------------------------
  bool VisibleDialog();
  void SetVisibleDialog(bool v);
  int AcquireCount();
  void SetAcquireCount(int v);
  bool AutoDeskew();
  void SetAutoDeskew(bool v);
  // A TWAIN ICAP_SUPPORTEDSIZES value whatever the interface.
  int StandardSize();
  void SetStandardSize(int v);
  double XResolution();
  void SetXResolution(double v);
  double YResolution();
  void SetYResolution(double v);
  double XScaling();
  void SetXScaling(double v);
  double YScaling();
  void SetYScaling(double v);
  double Contrast();
  void SetContrast(double v);
  double Brightness();
  void SetBrightness(double v);
  double Threshold();
  void SetThreshold(double v);
  TVLAcquireRotation Rotation();
  void SetRotation(TVLAcquireRotation v);
  TVLAcquireOrientation Orientation();
  void SetOrientation(TVLAcquireOrientation v);
  TVLAcquirePixelType PixelType();
  void SetPixelType(TVLAcquirePixelType v);
  int BitDepth();
  void SetBitDepth(int v);
  double PhysicalWidth();   // inches
  double PhysicalHeight();  // inches
  int PhysicalWidthPixels();
  int PhysicalHeightPixels();
  bool FeederEnabled();
  void SetFeederEnabled(bool v);
  bool AutoFeed();
  void SetAutoFeed(bool v);
  bool DuplexEnabled();
  void SetDuplexEnabled(bool v);
  bool FeederLoaded();
  bool PaperDetectable();
  bool DuplexSupported();
  bool DeviceOnline();
  // Frame edges in inches: 0 left, 1 top, 2 right, 3 bottom; another index
  // reads 0 and writes nothing.
  double AcquireFrame(int Index);
  void SetAcquireFrame(int Index, double v);
  double AcquireFrameLeft() { return AcquireFrame(0); }
  double AcquireFrameTop() { return AcquireFrame(1); }
  double AcquireFrameRight() { return AcquireFrame(2); }
  double AcquireFrameBottom() { return AcquireFrame(3); }
  void SetAcquireFrameLeft(double v) { SetAcquireFrame(0, v); }
  void SetAcquireFrameTop(double v) { SetAcquireFrame(1, v); }
  void SetAcquireFrameRight(double v) { SetAcquireFrame(2, v); }
  void SetAcquireFrameBottom(double v) { SetAcquireFrame(3, v); }
  bool AcquireFrameEnabled();
  void SetAcquireFrameEnabled(bool v);

  // The abort flag of the running acquisition, polled by the back end.
  bool Aborting() const { return fAborting; }
  void SetAborting(bool v) { fAborting = v; }

 private:
  TVLAcquireSource SourceRecord(TVLAcquireApi Api, int Index);
  bool PerChannel();
  bool RunAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams, TVLMultiCallBack OnGetImage,
                  TVLProgressEvent OnProgress, bool NativePixelFormat, bool KeepGrey = false);
  bool SetSourceImpl(TVLAcquireApi Api, int Index, const std::string* Name);

  // WIA device list and property access; filled in by the WIA back end.
  int WiaDeviceCount();
  TVLAcquireSource WiaSourceRecord(int Index);
  int WiaConnectedDeviceIndex();
  int WiaSourceNameToIndex(const std::string& Name);
  bool WiaConnectTo(int Index);
  bool WiaConnectTo(const std::string& Name);
  bool WiaConnectToUsingDialog();
  void WiaRefresh();
  bool WiaAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams, TVLMultiCallBack OnGetImage,
                  TVLProgressEvent OnProgress);
  double WiaItem(int PropId);
  void SetWiaItem(int PropId, double v);
  int WiaDevice(int PropId);
  void SetWiaDevice(int PropId, int v);
  bool WiaDeviceBit(int PropId, int Bit);
  void SetWiaDeviceBit(int PropId, int Bit, bool v);
  double WiaFrame(int Index);
  void SetWiaFrame(int Index, double v);

  // Portable-device and camera-folder source list; filled in by that back end.
  int DcimSourceCount();
  TVLAcquireSource DcimSourceRecord(int Index);
  int DcimSelectedSource();
  int DcimSourceNameToIndex(const std::string& Name);
  void DcimSetSelectedSource(int Index);
  void DcimRefresh();
  bool DcimAcquire(bool Multiple, TVLBitmap* DestBitmap, TIOParams* DestIOParams, TVLMultiCallBack OnGetImage,
                   TVLProgressEvent OnProgress, bool KeepGrey);

  void* fOwner;
  TVLTwainParams* fTwainParams = nullptr;
  TVLDcimAcquire* fDcimParams = nullptr;
  bool fDuplex = false;
  TVLWia* fWiaParams = nullptr;
  bool fWIAVisibleDialog = true;
  bool fAborting = false;
  TVLAcquireApi fSelectedSourceApi = vlaNone;
  std::function<TVLWia*()> fWiaProvider;
  TVLAcquireSelectDialog fSelectDialog;
  std::function<void()> fOnRestoreFocus;
};

// --- mappings between the unified values and each interface's ---------------------------

// TWAIN ICAP_ORIENTATION and WIA orientation values; unknown values read as portrait.
int VLOrientationToTwain(TVLAcquireOrientation o);
TVLAcquireOrientation VLOrientationFromTwain(int v);
int VLOrientationToWia(TVLAcquireOrientation o);
TVLAcquireOrientation VLOrientationFromWia(int v);
// TWAIN rotation in degrees (read truncated), WIA rotation codes.
double VLRotationToTwain(TVLAcquireRotation r);
TVLAcquireRotation VLRotationFromTwain(double degrees);
int VLRotationToWia(TVLAcquireRotation r);
TVLAcquireRotation VLRotationFromWia(int v);
// Page sizes: TWAIN TWSS_ values to WIA page-size values and back. Values
// outside the tables raise std::runtime_error "Unknown TWAIN constant: %d" /
// "Unsupported WIA constant: %d". The tables are not each other's inverse.
int VLTwainSizeToWia(int TwainSize);
int VLWiaSizeToTwain(int WiaSize);
// The device kind a TWAIN product name suggests.
TVLAcquireDeviceType VLTwainDeviceType(const std::string& ProductName);

// WIA property identifiers used by the mappings.
namespace vlwia {
constexpr int DPA_CONNECT_STATUS = 1027;
constexpr int DPS_HORIZONTAL_BED_SIZE = 3074;
constexpr int DPS_VERTICAL_BED_SIZE = 3075;
constexpr int DPS_DOCUMENT_HANDLING_CAPABILITIES = 3086;
constexpr int DPS_DOCUMENT_HANDLING_STATUS = 3087;
constexpr int DPS_DOCUMENT_HANDLING_SELECT = 3088;
constexpr int IPS_PAGES = 3096;
constexpr int IPS_PAGE_SIZE = 3097;
constexpr int IPS_AUTO_DESKEW = 3107;
constexpr int IPS_XSCALING = 3109;
constexpr int IPS_YSCALING = 3110;
constexpr int IPA_DATATYPE = 4103;
constexpr int IPA_DEPTH = 4104;
constexpr int IPA_CHANNELS_PER_PIXEL = 4109;
constexpr int IPA_BITS_PER_CHANNEL = 4110;
constexpr int IPS_CUR_INTENT = 6146;
constexpr int IPS_XRES = 6147;
constexpr int IPS_YRES = 6148;
constexpr int IPS_BRIGHTNESS = 6154;
constexpr int IPS_CONTRAST = 6155;
constexpr int IPS_ORIENTATION = 6156;
constexpr int IPS_ROTATION = 6157;
constexpr int IPS_THRESHOLD = 6159;
}  // namespace vlwia
