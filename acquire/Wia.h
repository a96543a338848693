// TVLWia: the image acquisition (WIA) back end. It lists the devices of the
// service, connects to one and keeps its item tree, reads and writes the
// properties of the device and its items, shows the device selection and
// acquisition dialogs, and transfers images: a banded transfer whose pages
// are decoded one by one into the shared ProcessingBitmap and handed to the
// page handler with their resolution.
//
// Without a device manager (the service is not available) every operation
// fails quietly: no devices, false results, empty values. Failures that a
// user must hear of (a page refused, a device gone, a transfer that failed)
// are kept in LastErrorStr() and written to the acquisition log.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "acquire/TwainTypes.h"
#include "acquire/WiaDataCallBack.h"
#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "platform/wia/WiaInterfaces.h"

// A small set over an enumeration of at most 32 members.
template <typename E>
class TVLWiaSet {
 public:
  constexpr TVLWiaSet() = default;
  constexpr TVLWiaSet(std::initializer_list<E> l) {
    for (E e : l) Include(e);
  }
  constexpr bool Contains(E e) const { return (fBits >> static_cast<int>(e)) & 1u; }
  constexpr void Include(E e) { fBits |= 1u << static_cast<int>(e); }
  constexpr void Exclude(E e) { fBits &= ~(1u << static_cast<int>(e)); }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr uint32_t Bits() const { return fBits; }
  constexpr bool operator==(const TVLWiaSet&) const = default;

 private:
  uint32_t fBits = 0;
};

enum class TVLWiaDeviceType : uint8_t { vlwScanner, vlwDigitalCamera, vlwStreamingVideo };
using enum TVLWiaDeviceType;
enum class TVLTransferFormat : uint8_t { vltfDefault, vltfBitmap, vltfJpeg, vltfRawBitmap };
using enum TVLTransferFormat;
enum class TVLWiaEvent : uint8_t { vleNone, vleTreeUpdated, vleItemCreated, vleItemDeleted };
using enum TVLWiaEvent;

enum class TVLWiaItemTypeMember : uint8_t {
  witFree, witImage, witFile, witFolder, witRoot, witAnalyze, witAudio, witDevice, witDeleted, witDisconnected,
  witHPanorama, witVPanorama, witBurst, witStorage, witTransfer, witGenerated, witHasAttachments, witVideo,
  witTwainCapabilityPassThrough, witRemoved, witMask,
};
using enum TVLWiaItemTypeMember;
using TVLWiaItemType = TVLWiaSet<TVLWiaItemTypeMember>;
// The set of a service item-type word.
TVLWiaItemType VLWiaItemTypeFromFlags(uint32_t flags);

enum class TVLWiaAttribMember : uint8_t { vlwaRead, vlwaWrite, vlwaSyncRequired, vlwaNone, vlwaRange, vlwaList,
                                          vlwaFlag, vlwaCacheable };
using enum TVLWiaAttribMember;
using TVLWiaAttrib = TVLWiaSet<TVLWiaAttribMember>;

enum class TVLDocumentCapability : uint8_t { vldcFeeder, vldcFlatbed, vldcDetectFlatbed, vldcDetectByScanning,
                                             vldcDetectFeeder, vldcDuplexer };
using enum TVLDocumentCapability;
using TVLDocumentCapabilities = TVLWiaSet<TVLDocumentCapability>;

enum class TVLDocumentStatusMember : uint8_t { vlwFeederReady, vlwFlatbedReady, vlwDuplexReady, vlwFlatbedCoverUp,
                                               vlwPaperPathCoverUp, vlwPaperJam };
using enum TVLDocumentStatusMember;
using TVLDocumentStatus = TVLWiaSet<TVLDocumentStatusMember>;

struct TVLWiaDeviceInfo {
  std::string Name, ID;
  TVLWiaDeviceType DeviceType = vlwScanner;
  std::string DriverVersion, PortName, ServerName, Vendor;
};

struct TVLWiaItem {
  std::shared_ptr<IVLWiaItem> This;
  std::vector<std::unique_ptr<TVLWiaItem>> Children;
  TVLWiaItemType ItemType;
};

// The valid values of a property: a range (min, normal, max, step), a list
// (count values, normal) or a flag (normal).
struct TVLWiaValues {
  TVLWiaValue min, max, normal, step;
  int count = 0;
  std::vector<TVLWiaValue> values;
  TVLWiaValue GetValues(int idx) const { return idx >= 0 && idx < count ? values[static_cast<size_t>(idx)] : TVLWiaValue{}; }
};

struct TVLWProcessingInfo {
  int DPIX = 0, DPIY = 0;
};

// One node of the item tree as FillTreeView gives it; Data is the item.
struct TVLWiaTreeNode {
  std::string Text;
  TVLWiaItem* Data = nullptr;
  std::vector<TVLWiaTreeNode> Children;
};

class TVLWia {
 public:
  // The service's standard device manager.
  TVLWia();
  // A given manager; null: the service is not available.
  explicit TVLWia(std::shared_ptr<IVLWiaDevMgr> Manager);
  ~TVLWia();
  TVLWia(const TVLWia&) = delete;
  TVLWia& operator=(const TVLWia&) = delete;

  // --- owner --------------------------------------------------------------------------
  // The window the dialogs belong to.
  void SetOwnerWindow(void* Window) { fOwnerWindow = Window; }
  // Called when ConnectTo or the dialog connected, so that the owner's
  // unified parameters select the WIA interface.
  void SetOnConnected(std::function<void()> Handler) { fOnConnected = std::move(Handler); }
  // A single-image owner's parameter record, filled with every page's parameters.
  void SetOwnerParams(TIOParams* Params) { fOwnerParams = Params; }

  // --- devices ------------------------------------------------------------------------
  bool Available() const { return fIWiaDevMgr != nullptr; }
  // The device manager in use (null without the service).
  const std::shared_ptr<IVLWiaDevMgr>& Manager() const { return fIWiaDevMgr; }
  int DevicesInfoCount();
  const TVLWiaDeviceInfo* GetDevicesInfo(int idx);
  void Refresh();
  int SourceNameToIndex(const std::string& sName);
  bool ConnectTo(int Idx);
  bool ConnectTo(const std::string& sName);
  // Raises EVLException "WIA device not found!" on cancel when ExceptOnNoSrc.
  bool ConnectToUsingDialog(bool ExceptOnNoSrc);
  TVLWiaItem* Device() const { return fRoot.get(); }
  int ConnectedDeviceIndex() const { return fCurrentIndex; }
  void UpdateItems();

  // --- properties ---------------------------------------------------------------------
  TVLWiaValue GetDeviceProperty(TVLWiaPropId PropId);
  bool SetDeviceProperty(TVLWiaPropId PropId, int32_t val);
  bool SetDevicePropertyVariant(TVLWiaPropId PropId, const TVLWiaValue& val);
  // A null item is the first image item of the tree.
  TVLWiaValue GetItemProperty(TVLWiaPropId PropId, TVLWiaItem* Item = nullptr);
  bool SetItemProperty(TVLWiaPropId PropId, int32_t val, TVLWiaItem* Item = nullptr);
  bool SetItemPropertyVariant(TVLWiaPropId PropId, const TVLWiaValue& val, TVLWiaItem* Item = nullptr);
  void GetItemPropertyAttrib(TVLWiaPropId PropId, TVLWiaItem* Item, TVLWiaAttrib& attrib,
                             std::unique_ptr<TVLWiaValues>& values);

  // Frame edges in inches: 0 left, 1 top, 2 right, 3 bottom.
  double AcquireFrame(int Index);
  void SetAcquireFrame(int Index, double Value);
  double AcquireFrameLeft() { return AcquireFrame(0); }
  double AcquireFrameTop() { return AcquireFrame(1); }
  double AcquireFrameRight() { return AcquireFrame(2); }
  double AcquireFrameBottom() { return AcquireFrame(3); }
  void SetAcquireFrameLeft(double v) { SetAcquireFrame(0, v); }
  void SetAcquireFrameTop(double v) { SetAcquireFrame(1, v); }
  void SetAcquireFrameRight(double v) { SetAcquireFrame(2, v); }
  void SetAcquireFrameBottom(double v) { SetAcquireFrame(3, v); }

  TVLDocumentCapabilities DocumentCapabilities();
  TVLDocumentStatus DocumentStatus();

  // --- dialogs and transfer -------------------------------------------------------------
  bool ShowAcquireDialog(bool SystemDialog);
  bool Transfer(TVLWiaItem* Item, bool MultiPage);

  TVLBitmap* ProcessingBitmap = nullptr;  // not owned
  TVLWProcessingInfo ProcessingInfo;
  TVLMultiCallBack OnGetPage() const { return fMultiCallBack; }
  void SetOnGetPage(TVLMultiCallBack v) { fMultiCallBack = std::move(v); }
  TVLWiaOnProgress OnProgress() const { return fOnProgress; }
  void SetOnProgress(TVLWiaOnProgress v) { fOnProgress = std::move(v); }
  bool TakePicture() const { return fTakePicture; }
  void SetTakePicture(bool v) { fTakePicture = v; }
  bool DeleteTakenPicture() const { return fDeleteTakenPicture; }
  void SetDeleteTakenPicture(bool v) { fDeleteTakenPicture = v; }
  TVLTransferFormat TransferFormat() const { return fTransferFormat; }
  void SetTransferFormat(TVLTransferFormat v) { fTransferFormat = v; }
  const std::string& SaveTransferBufferAs() const { return fSaveTransferBufferAs; }
  void SetSaveTransferBufferAs(const std::string& v) { fSaveTransferBufferAs = v; }

  // --- items --------------------------------------------------------------------------------
  void FillTreeView(std::vector<TVLWiaTreeNode>& Items, bool IncludeDescription);
  bool GetItemThumbnail(TVLWiaItem* Item, TVLBitmap& destBitmap);
  bool DeleteItem(TVLWiaItem* Item);
  bool IsItemDeleted(TVLWiaItem* Item);
  TVLWiaItem* FirstImageItem() { return FindImageItem(fRoot.get(), true); }
  TVLWiaItem* LastImageItem() { return FindImageItem(fRoot.get(), false); }

  // --- events and errors ------------------------------------------------------------------
  TVLWiaEvent LastEvent() const { return fLastEvent; }
  void SetOnItemsTreeUpdated(std::function<void()> v) { fItemsTreeUpdated = std::move(v); }
  // Why the last transfer or connection failed; empty after a success.
  const std::string& LastErrorStr() const { return fLastErrorStr; }
  // Pages handed to the page handler by the last transfer.
  int PagesDelivered() const { return fPagesDelivered; }

  // The event callback's entry (public for the callback object).
  void HandleEvent(const TVLGuid& EventGuid);
  // How the camera waits between synchronisations (tests replace it).
  void SetWaitHook(std::function<void(int Milliseconds)> v) { fWait = std::move(v); }

 private:
  bool Connect(int Idx);
  bool EnsureConnected();
  void EnumerateDevices();
  // A tree node for a service item, its folders expanded.
  std::unique_ptr<TVLWiaItem> MakeItem(std::shared_ptr<IVLWiaItem> This);
  void BuildChildren(TVLWiaItem& parent);
  void FreeTree();
  TVLWiaItem* FindImageItem(TVLWiaItem* from, bool first);
  TVLWiaItem* ItemOrFirst(TVLWiaItem* Item);
  TVLWiaValue ReadProperty(TVLWiaItem* Item, TVLWiaPropId PropId);
  bool WriteProperty(TVLWiaItem* Item, TVLWiaPropId PropId, const TVLWiaValue& val);
  bool GetPage(const TVLWiaDataCallbackHeader& header, const uint8_t* data, size_t datalen);
  void SaveBuffer(const uint8_t* data, size_t datalen);
  void Fail(const std::string& Reason);

  std::shared_ptr<IVLWiaDevMgr> fIWiaDevMgr;
  std::vector<TVLWiaDeviceInfo> fDevicesInfo;
  bool fDevicesEnumerated = false;
  std::unique_ptr<TVLWiaItem> fRoot;
  void* fOwnerWindow = nullptr;
  std::function<void()> fOnConnected;
  TIOParams* fOwnerParams = nullptr;
  TVLMultiCallBack fMultiCallBack;
  std::unique_ptr<IVLWiaRegistration> fEventCallBack1, fEventCallBack2, fEventCallBack3;
  std::shared_ptr<IVLWiaEventCallback> fEventCallBack;
  TVLWiaOnProgress fOnProgress;
  bool fTakePicture = true;
  bool fDeleteTakenPicture = false;
  std::string fSaveTransferBufferAs;
  TVLTransferFormat fTransferFormat = vltfDefault;
  int fCurrentIndex = -1;
  std::function<void()> fItemsTreeUpdated;
  TVLWiaEvent fLastEvent = vleNone;
  std::string fLastErrorStr;
  int fPagesDelivered = 0;
  std::function<void(int)> fWait;
  TVLWiaItem* fTransferItem = nullptr;  // the item of the running transfer
  bool fInTransfer = false;             // the tree is not rebuilt meanwhile
  TVLBitmap fOwnBitmap;                 // pages go here when no ProcessingBitmap is set
};
