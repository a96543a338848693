// What every data source of ours does the same way: one application's
// connection from MSG_OPENDS to MSG_CLOSEDS with TWAIN's states 4 to 7, the
// routing of triplets to their handlers, the condition code DAT_STATUS
// reports, the capability operations around what a source offers, the
// events posted to the application's window, the pending-transfer protocol
// and the private-settings block. A source adds its capabilities and its
// pixels; the connection table gives each application its own connection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/twain/Twain.h"
#include "platform/win/GlobalMemory.h"
#include "platform/win/Window.h"

// A standard paper size the sources offer through ICAP_SUPPORTEDSIZES, in inches.
struct TVLTwainPaper {
  TW_UINT16 Size;
  double Width, Height;
};
inline constexpr TVLTwainPaper VLTwainPapers[] = {
    {TWSS_A4, 8.27, 11.69}, {TWSS_USLETTER, 8.5, 11.0}, {TWSS_USLEGAL, 8.5, 14.0}};
const TVLTwainPaper* VLTwainFindPaper(double size);

class TVLTwainDataSource {
 public:
  virtual ~TVLTwainDataSource() = default;
  TVLTwainDataSource(const TVLTwainDataSource&) = delete;
  TVLTwainDataSource& operator=(const TVLTwainDataSource&) = delete;

  // Every triplet of this connection. Nothing throws out of it.
  TW_UINT16 Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  int State() const { return fState; }
  TW_UINT16 Condition() const { return fCondition; }
  // The identity the manager assigned when it opened this source.
  const TW_IDENTITY& Identity() const { return fSelf; }

  // A capability as the source answers it now; Default is what
  // MSG_GETDEFAULT and MSG_RESET give.
  enum class TKind { OneValue, Enumeration, Range, Array };
  struct TCap {
    TW_UINT16 ItemType = TWTY_UINT16;
    TKind Kind = TKind::OneValue;
    std::vector<double> Items;  // allowed values; empty for ranges and free one-values
    double Min = 0, Max = 0, Step = 0;
    double Default = 0, Current = 0;
    std::string Text;  // string capabilities
    bool ReadOnly = false;
  };

 protected:
  // eventMessage: the name of the registered window message the source posts
  // its events with (wParam: the TWAIN message, lParam: the connection's token).
  TVLTwainDataSource(const TW_IDENTITY& self, const char* eventMessage);

  TW_UINT16 Fail(TW_UINT16 cc) {
    fCondition = cc;
    return TWRC_FAILURE;
  }
  // Posts a TWAIN message to the application's window as this connection's event.
  bool Post(TW_UINT16 twainMessage);
  // A new global block holding the bytes; empty when memory is short.
  static TVLGlobalBlock BlockOf(const void* bytes, size_t size);
  // The value a MSG_SET container carries: its one value, the current item
  // of an enumeration or the current value of a range; nullopt for anything else.
  static std::optional<double> SetValue(const TW_CAPABILITY& data);
  // A memory transfer's buffer names a pointer or a handle, and is not null.
  static bool MemoryNamed(const TW_MEMORY& memory);
  // The bytes of the buffer, locking a handle into `lock`; null when the
  // handle is not a live block of at least the length it claims.
  static uint8_t* MemoryBytes(const TW_MEMORY& memory, std::unique_ptr<TVLGlobalLock>& lock);
  // The uncompressed strip header of a memory transfer.
  static void DescribeStrip(TW_IMAGEMEMXFER& xfer, size_t rowBytes, TW_UINT32 columns, TW_UINT32 rows,
                            TW_UINT32 yOffset);

  // Capabilities: nullopt for one the source does not offer (now).
  virtual std::optional<TCap> Describe(TW_UINT16 id) = 0;
  // MSG_SET in state 4 of an offered capability, as described.
  virtual TW_UINT16 SetCapability(TW_UINT16 id, const TCap& cap, const TW_CAPABILITY& data) = 0;
  // MSG_RESET in state 4 of an offered, settable capability; the base answers
  // with the capability as it is afterwards, unless this fails.
  virtual TW_UINT16 ResetCapability(TW_UINT16 id, const TCap& cap) = 0;

  // MSG_ENABLEDS or MSG_ENABLEDSUIONLY in state 4, the parent window checked and kept.
  virtual TW_UINT16 Enable(TW_UINT16 msg, const TW_USERINTERFACE& ui) = 0;
  virtual bool OffersSettingsOnly() const { return false; }  // MSG_ENABLEDSUIONLY
  virtual void Disabled() {}         // MSG_DISABLEDS took the source back to state 4
  virtual void TransferReady() {}    // MSG_XFERREADY reached the application: state 6
  virtual void LostMemory() {}       // a handler ran out of memory: drop the page in hand

  // Pending transfers: the count MSG_GET reports in states 6 and 7, the end
  // of a transfer (sets the count and the next state) and the reset of the rest.
  virtual TW_UINT16 PendingCount() const = 0;
  virtual TW_UINT16 EndTransfer(TW_PENDINGXFERS& pending) = 0;
  virtual void ResetTransfers() = 0;

  virtual TW_UINT16 Mechanism() const = 0;  // the negotiated ICAP_XFERMECH
  // Whether the current page still has strips to send in state 7.
  virtual bool StripsLeft() const = 0;

  // The triplets once their arguments and states are checked.
  struct TImageFacts {
    double XDpi = 0, YDpi = 0;
    TW_INT32 Width = 0, Length = 0;
    int SamplesPerPixel = 1, BitsPerSample = 8, BitsPerPixel = 8;
    TW_UINT16 PixelType = TWPT_GRAY;
  };
  virtual TW_UINT16 ImageFacts(TImageFacts& facts) = 0;  // states 6 and 7
  virtual TW_UINT16 ImageLayout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) = 0;
  virtual TW_UINT16 SetupMemXfer(TW_SETUPMEMXFER& setup) = 0;  // states 4 to 6
  virtual TW_UINT16 MemXfer(TW_IMAGEMEMXFER& xfer) = 0;        // memory mechanism, a strip to send
  virtual TW_UINT16 NativeXfer(TW_HANDLE& handle) = 0;         // native mechanism, state 6
  virtual TW_UINT16 SetupFileXfer(TW_UINT16 msg, TW_SETUPFILEXFER& setup) = 0;  // states 4 to 6
  virtual TW_UINT16 FileXfer() = 0;                                             // state 6
  // DAT_STATUSUTF8 MSG_GET: a source that words its conditions answers it.
  virtual TW_UINT16 StatusText(TW_STATUSUTF8* status) {
    (void)status;
    return Fail(TWCC_BADPROTOCOL);
  }
  // The private settings (DAT_CUSTOMDSDATA, state 4) as text, and taking them back.
  virtual std::string PrivateSettings() = 0;
  virtual TW_UINT16 SetPrivateSettings(std::string_view block) = 0;

  TW_IDENTITY fSelf;
  int fState = 4;
  TW_UINT16 fCondition = TWCC_SUCCESS;
  std::string fConditionText;  // what went wrong in words, for sources that say it
  TW_UINT16 fPostedEvent = MSG_NULL;

 private:
  TW_UINT16 Dispatch(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* data);
  TW_UINT16 Answer(const TCap& cap, TW_UINT16 msg, TW_CAPABILITY* data);
  TW_UINT16 UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui);
  TW_UINT16 ProcessEvent(TW_EVENT* event);
  TW_UINT16 PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending);
  TW_UINT16 ImageInfo(TW_IMAGEINFO* info);
  TW_UINT16 CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data);

  TVLWindowHandle fParent = nullptr;
  uint32_t fEventMessage;
  intptr_t fToken;
};

// The connections of one source library, one per application identity, and
// the condition of calls from applications without one.
class TVLTwainSourceTable {
 public:
  virtual ~TVLTwainSourceTable() = default;
  TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  void SetCondition(TW_UINT16 cc) { fCondition = cc; }

 protected:
  TW_UINT16 Fail(TW_UINT16 cc) {
    fCondition = cc;
    return TWRC_FAILURE;
  }
  // DAT_IDENTITY other than MSG_OPENDS and MSG_CLOSEDS.
  virtual TW_UINT16 Identify(TW_UINT16 msg, TW_IDENTITY& id) = 0;
  // A new connection for the identity the manager asks for, with the Id it
  // assigned; writes the source's identity back. Null (with Fail) when it cannot open.
  virtual std::unique_ptr<TVLTwainDataSource> Open(TW_IDENTITY& id) = 0;

 private:
  std::map<TW_UINT32, std::unique_ptr<TVLTwainDataSource>> fOpen;
  TW_UINT16 fCondition = TWCC_SUCCESS;
};
