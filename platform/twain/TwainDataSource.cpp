/*
 * Runs the source side of a TWAIN session. Entry passes each call to Dispatch, which sorts it by
 * group, argument and message and checks it against fState: 4 is open, 5 enabled, 6 ready to
 * transfer, 7 transferring. Events go out through Post as window messages and return through
 * ProcessEvent, which moves the state from 5 to 6. fCondition holds the outcome of the last call
 * until a status call fetches it. TVLTwainSourceTable stands in front, opens and closes sources
 * per application Id, and answers status calls itself while an application has none open.
 */
#include "platform/twain/TwainDataSource.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/twain/TwainContainer.h"

namespace {

// Atomic, so sources created on different threads still get different tokens.
intptr_t NextToken() {
  static std::atomic<intptr_t> next{0x7A1000};
  return ++next;
}

}  // namespace

// Compares exactly, without a tolerance, so a fractional size finds no whole-numbered paper. The
// result points into VLTwainPapers and is not to be freed.
const TVLTwainPaper* VLTwainFindPaper(double size) {
  for (const auto& p : VLTwainPapers)
    if (p.Size == size) return &p;
  return nullptr;
}

// The window message is registered by name, so sources using the same name share its number; the
// token tells their messages apart.
TVLTwainDataSource::TVLTwainDataSource(const TW_IDENTITY& self, const char* eventMessage)
    : fSelf(self), fEventMessage(VLWinRegisterWindowMessage(eventMessage)), fToken(NextToken()) {}

TVLGlobalBlock TVLTwainDataSource::BlockOf(const void* bytes, size_t size) {
  TVLGlobalBlock h = TVLGlobalBlock::Allocate(size);
  if (h) {
    // The inner scope ends the lock before the block is returned to the caller.
    TVLGlobalLock lock(h.Get());
    std::memcpy(lock.Get(), bytes, size);
  }
  return h;
}

// Reduces what an application sent with MSG_SET to one number. Strings and arrays give nullopt.
// The numeric check comes first and guarantees that a one-value container holds an item, so at(0)
// does not throw.
std::optional<double> TVLTwainDataSource::SetValue(const TW_CAPABILITY& data) {
  auto container = VLTwainReadContainer(data.ConType, data.hContainer);
  if (!container || !VLTwainIsNumericType(container->ItemType)) return std::nullopt;
  switch (container->ConType) {
    case TWON_ONEVALUE: return container->Items.at(0);
    case TWON_ENUMERATION:
      // The reader does not check the index, and an empty enumeration has no valid one, so it is
      // tested here.
      if (container->CurrentIndex >= container->Items.size()) return std::nullopt;
      return container->Items[container->CurrentIndex];
    case TWON_RANGE: return container->CurrentValue;
    default: return std::nullopt;
  }
}

// Accepts exactly one of the two place flags; with both or neither set it is unclear how to read
// TheMem.
bool TVLTwainDataSource::MemoryNamed(const TW_MEMORY& memory) {
  const TW_UINT32 where = memory.Flags & (TWMF_POINTER | TWMF_HANDLE);
  return (where == TWMF_POINTER || where == TWMF_HANDLE) && memory.TheMem != nullptr;
}

// For a handle the lock is handed to the caller, and the returned address holds only as long as
// that lock lives. A plain pointer is returned as it is and leaves lock untouched. Null means the
// handle could not be locked or its block is shorter than Length.
uint8_t* TVLTwainDataSource::MemoryBytes(const TW_MEMORY& memory, std::unique_ptr<TVLGlobalLock>& lock) {
  if ((memory.Flags & (TWMF_POINTER | TWMF_HANDLE)) != TWMF_HANDLE) return static_cast<uint8_t*>(memory.TheMem);
  lock = std::make_unique<TVLGlobalLock>(static_cast<TVLGlobalHandle>(memory.TheMem));
  if (lock->Get() == nullptr || lock->Size() < memory.Length) return nullptr;
  return lock->Bytes();
}

// Describes full-width strips, hence the zero XOffset: 10 rows of 300 bytes report 3000 bytes
// written. The Memory field is left as the application set it.
void TVLTwainDataSource::DescribeStrip(TW_IMAGEMEMXFER& xfer, size_t rowBytes, TW_UINT32 columns, TW_UINT32 rows,
                                       TW_UINT32 yOffset) {
  xfer.Compression = TWCP_NONE;
  xfer.BytesPerRow = static_cast<TW_UINT32>(rowBytes);
  xfer.Columns = columns;
  xfer.Rows = rows;
  xfer.XOffset = 0;
  xfer.YOffset = yOffset;
  xfer.BytesWritten = static_cast<TW_UINT32>(rows * rowBytes);
}

bool TVLTwainDataSource::Post(TW_UINT16 twainMessage) {
  // Stored before posting, so the event is in place when the message is processed. There is a
  // single slot: a second Post before delivery replaces the first event.
  fPostedEvent = twainMessage;
  return VLWinPostMessage(fParent, fEventMessage, twainMessage, fToken);
}

TW_UINT16 TVLTwainDataSource::Entry(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  try {
    return Dispatch(dg, dat, msg, data);
  } catch (const std::bad_alloc&) {
    // Running out of memory must not leave this function as an exception, since callers expect a
    // TWAIN return code. LostMemory comes first so the source can react before the failure is
    // reported.
    LostMemory();
    return Fail(TWCC_LOWMEMORY);
  }
}

TW_UINT16 TVLTwainDataSource::Dispatch(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // The status triplets report the condition of the call before them.
  const bool status = (dg & DG_MASK) == DG_CONTROL && (dat == DAT_STATUS || dat == DAT_STATUSUTF8);
  // Each ordinary call starts with a clean condition. Clearing it for the status calls as well
  // would wipe out the very result they are asked for.
  if (!status) {
    fCondition = TWCC_SUCCESS;
    fConditionText.clear();
  }
  switch (dg & DG_MASK) {
    case DG_CONTROL:
      switch (dat) {
        case DAT_CAPABILITY: return Capability(msg, static_cast<TW_CAPABILITY*>(data));
        case DAT_EVENT:
          // A message that does not suit its argument breaks out of the switches to the common
          // TWCC_BADPROTOCOL at the end.
          if (msg != MSG_PROCESSEVENT) break;
          return ProcessEvent(static_cast<TW_EVENT*>(data));
        case DAT_PENDINGXFERS: return PendingXfers(msg, static_cast<TW_PENDINGXFERS*>(data));
        case DAT_SETUPMEMXFER: {
          if (msg != MSG_GET) break;
          auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
          // The pointer is tested before the state here and in the cases like it, so a null
          // argument gives TWCC_BADVALUE even in a wrong state.
          if (setup == nullptr) return Fail(TWCC_BADVALUE);
          if (fState < 4 || fState > 6) return Fail(TWCC_SEQERROR);
          return SetupMemXfer(*setup);
        }
        case DAT_SETUPFILEXFER: {
          auto* setup = static_cast<TW_SETUPFILEXFER*>(data);
          if (setup == nullptr) return Fail(TWCC_BADVALUE);
          if (fState < 4 || fState > 6) return Fail(TWCC_SEQERROR);
          return SetupFileXfer(msg, *setup);
        }
        case DAT_STATUS: {
          if (msg != MSG_GET) break;
          auto* s = static_cast<TW_STATUS*>(data);
          if (s == nullptr) return Fail(TWCC_BADVALUE);
          s->ConditionCode = fCondition;
          s->Data = 0;
          // Cleared once reported, so a condition is delivered a single time.
          fCondition = TWCC_SUCCESS;
          return TWRC_SUCCESS;
        }
        case DAT_STATUSUTF8:
          if (msg != MSG_GET) break;
          return StatusText(static_cast<TW_STATUSUTF8*>(data));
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
        case DAT_IMAGELAYOUT: {
          auto* layout = static_cast<TW_IMAGELAYOUT*>(data);
          if (layout == nullptr) return Fail(TWCC_BADVALUE);
          return ImageLayout(msg, *layout);
        }
        case DAT_IMAGEMEMXFER: {
          if (msg != MSG_GET) break;
          auto* xfer = static_cast<TW_IMAGEMEMXFER*>(data);
          if (xfer == nullptr) return Fail(TWCC_BADVALUE);
          // An image arrives in several strips: the first call comes in state 6, further ones in
          // state 7 for as long as StripsLeft holds.
          if (fState != 6 && !(fState == 7 && StripsLeft())) return Fail(TWCC_SEQERROR);
          if (Mechanism() != TWSX_MEMORY) return Fail(TWCC_SEQERROR);
          return MemXfer(*xfer);
        }
        case DAT_IMAGENATIVEXFER: {
          if (msg != MSG_GET) break;
          auto* handle = static_cast<TW_HANDLE*>(data);
          if (handle == nullptr) return Fail(TWCC_BADVALUE);
          if (fState != 6 || Mechanism() != TWSX_NATIVE) return Fail(TWCC_SEQERROR);
          return NativeXfer(*handle);
        }
        case DAT_IMAGEFILEXFER:
          if (msg != MSG_GET) break;
          if (fState != 6) return Fail(TWCC_SEQERROR);
          return FileXfer();
        default: break;
      }
      break;
    default: break;
  }
  return Fail(TWCC_BADPROTOCOL);
}

// ----------------------------------------------------------- capabilities

TW_UINT16 TVLTwainDataSource::Capability(TW_UINT16 msg, TW_CAPABILITY* data) {
  if (data == nullptr) return Fail(TWCC_BADVALUE);
  const TW_UINT16 id = data->Cap;
  auto cap = Describe(id);
  if (!cap) return Fail(TWCC_CAPUNSUPPORTED);
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: return Answer(*cap, msg, data);
    case MSG_QUERYSUPPORT: {
      TW_INT32 ops = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
      // Setting and resetting go together: a read-only capability offers neither.
      if (!cap->ReadOnly) ops |= TWQC_SET | TWQC_RESET;
      data->ConType = TWON_ONEVALUE;
      data->hContainer = VLTwainMakeOneValue(TWTY_INT32, ops);
      return data->hContainer ? TWRC_SUCCESS : Fail(TWCC_LOWMEMORY);
    }
    case MSG_SET:
      // Values can only be changed while the source is open but not enabled; reading them has no
      // such limit here.
      if (fState != 4) return Fail(TWCC_SEQERROR);
      return SetCapability(id, *cap, *data);
    case MSG_RESET: {
      if (fState != 4) return Fail(TWCC_SEQERROR);
      if (cap->ReadOnly) return Fail(TWCC_CAPBADOPERATION);
      // Only a real failure stops here; TWRC_CHECKSTATUS still leads to an answer with the new
      // values.
      if (ResetCapability(id, *cap) == TWRC_FAILURE) return TWRC_FAILURE;
      // cap was described before the reset and still holds the old values, so it is fetched again
      // for the answer.
      cap = Describe(id);
      if (!cap) return Fail(TWCC_CAPUNSUPPORTED);
      return Answer(*cap, MSG_GET, data);
    }
    default: return Fail(TWCC_CAPBADOPERATION);
  }
}

// The order of the tests decides the container. Strings and arrays come first because they have
// one form for all reading messages; MSG_GETCURRENT and MSG_GETDEFAULT then give one value, and
// only MSG_GET reaches the enumeration and range branches.
TW_UINT16 TVLTwainDataSource::Answer(const TCap& cap, TW_UINT16 msg, TW_CAPABILITY* data) {
  TW_HANDLE h = nullptr;
  TW_UINT16 conType = TWON_ONEVALUE;
  if (cap.ItemType == TWTY_STR255) {
    h = VLTwainMakeOneValueText(TWTY_STR255, cap.Text);
  } else if (cap.Kind == TKind::Array) {
    conType = TWON_ARRAY;
    h = VLTwainMakeArray(cap.ItemType, cap.Items);
  } else if (msg == MSG_GETCURRENT || msg == MSG_GETDEFAULT) {
    h = VLTwainMakeOneValue(cap.ItemType, msg == MSG_GETCURRENT ? cap.Current : cap.Default);
  } else if (cap.Kind == TKind::Enumeration) {
    // A value not among the items points at the first.
    auto index = [&](double v) {
      // The tolerance lets values match that differ only by floating-point error.
      auto f = std::find_if(cap.Items.begin(), cap.Items.end(), [&](double x) { return std::fabs(x - v) < 1e-6; });
      return static_cast<TW_UINT32>(f == cap.Items.end() ? 0 : f - cap.Items.begin());
    };
    conType = TWON_ENUMERATION;
    h = VLTwainMakeEnumeration(cap.ItemType, cap.Items, index(cap.Current), index(cap.Default));
  } else if (cap.Kind == TKind::Range) {
    conType = TWON_RANGE;
    h = VLTwainMakeRange(cap.ItemType, cap.Min, cap.Max, cap.Step, cap.Default, cap.Current);
  } else {
    h = VLTwainMakeOneValue(cap.ItemType, cap.Current);
  }
  // data is written only after this test, so a failed call leaves the caller's fields unchanged.
  if (h == nullptr) return Fail(TWCC_LOWMEMORY);
  data->ConType = conType;
  data->hContainer = h;
  return TWRC_SUCCESS;
}

// ------------------------------------------------------------ the session

TW_UINT16 TVLTwainDataSource::UserInterface(TW_UINT16 msg, TW_USERINTERFACE* ui) {
  const bool known = msg == MSG_ENABLEDS || msg == MSG_DISABLEDS || (msg == MSG_ENABLEDSUIONLY && OffersSettingsOnly());
  if (!known) return Fail(TWCC_BADPROTOCOL);
  if (ui == nullptr) return Fail(TWCC_BADVALUE);
  if (msg == MSG_DISABLEDS) {
    // A source in state 6 or 7 must first finish or reset its transfers through PendingXfers,
    // which leads back to 5.
    if (fState != 5) return Fail(TWCC_SEQERROR);
    Disabled();
    // Drops an event not yet delivered; its window message may still be queued and will then carry
    // MSG_NULL.
    fPostedEvent = MSG_NULL;
    fState = 4;
    return TWRC_SUCCESS;
  }
  if (fState != 4) return Fail(TWCC_SEQERROR);
  auto parent = static_cast<TVLWindowHandle>(ui->hParent);
  if (!VLWinIsWindow(parent)) return Fail(TWCC_BADVALUE);  // nowhere to send the events
  // Set before Enable, so that an event posted from there already has its window.
  fParent = parent;
  return Enable(msg, *ui);
}

TW_UINT16 TVLTwainDataSource::ProcessEvent(TW_EVENT* event) {
  if (fState < 5) return Fail(TWCC_SEQERROR);
  if (event == nullptr || event->pEvent == nullptr) return Fail(TWCC_BADVALUE);
  const auto* m = static_cast<const TVLMessage*>(event->pEvent);
  event->TWMessage = MSG_NULL;
  // Both parts must match: the number alone could belong to another source that registered the
  // same name.
  if (m->message != fEventMessage || m->lParam != fToken) return TWRC_NOTDSEVENT;
  // Ours; a message left over from an earlier enable carries nothing.
  event->TWMessage = fPostedEvent;
  // The state moves only when the application picks up the event, not when it is posted, and it is
  // already 6 when TransferReady runs.
  if (fPostedEvent == MSG_XFERREADY && fState == 5) {
    fState = 6;
    TransferReady();
  }
  // Emptied after delivery, so a repeated message is still recognised as ours but reports no event
  // twice.
  fPostedEvent = MSG_NULL;
  return TWRC_DSEVENT;
}

TW_UINT16 TVLTwainDataSource::PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  if (pending == nullptr) return Fail(TWCC_BADVALUE);
  pending->EOJ = 0;
  switch (msg) {
    case MSG_GET:
      // Before state 6 no transfer is pending, so the count is 0 and not an error.
      pending->Count = fState >= 6 ? PendingCount() : 0;
      return TWRC_SUCCESS;
    case MSG_ENDXFER:
      if (fState != 6 && fState != 7) return Fail(TWCC_SEQERROR);
      return EndTransfer(*pending);
    case MSG_RESET:
      // Discards all waiting images at once, which is allowed only between images; the source
      // stays enabled in state 5.
      if (fState != 6) return Fail(TWCC_SEQERROR);
      ResetTransfers();
      pending->Count = 0;
      fState = 5;
      return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TVLTwainDataSource::ImageInfo(TW_IMAGEINFO* info) {
  if (info == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 6 && fState != 7) return Fail(TWCC_SEQERROR);
  TImageFacts f;
  // The facts are fetched first, so info keeps its old content if they are not available.
  if (TW_UINT16 rc = ImageFacts(f); rc != TWRC_SUCCESS) return rc;
  std::memset(info, 0, sizeof *info);
  info->XResolution = VLTwainDoubleToFix32(f.XDpi);
  info->YResolution = VLTwainDoubleToFix32(f.YDpi);
  info->ImageWidth = f.Width;
  info->ImageLength = f.Length;
  info->SamplesPerPixel = static_cast<TW_INT16>(f.SamplesPerPixel);
  // The field has eight entries, so further samples are left out. An RGB image with 8 bits per
  // sample gets 8, 8, 8 and five zeros.
  for (int i = 0; i < f.SamplesPerPixel && i < 8; ++i) info->BitsPerSample[i] = static_cast<TW_INT16>(f.BitsPerSample);
  info->BitsPerPixel = static_cast<TW_INT16>(f.BitsPerPixel);
  info->Planar = 0;
  info->PixelType = static_cast<TW_INT16>(f.PixelType);
  info->Compression = TWCP_NONE;
  return TWRC_SUCCESS;
}

TW_UINT16 TVLTwainDataSource::CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data) {
  if (data == nullptr) return Fail(TWCC_BADVALUE);
  if (fState != 4) return Fail(TWCC_SEQERROR);
  if (msg == MSG_GET) {
    const std::string block = PrivateSettings();
    TVLGlobalBlock h = BlockOf(block.data(), block.size());
    if (!h) return Fail(TWCC_LOWMEMORY);
    data->InfoLength = static_cast<TW_UINT32>(block.size());
    // Ownership passes to the application here; on the earlier failure path the block frees
    // itself.
    data->hData = h.Release();
    return TWRC_SUCCESS;
  }
  if (msg != MSG_SET) return Fail(TWCC_BADPROTOCOL);
  TVLGlobalLock lock(data->hData);
  // The block may be larger than the data, but a length beyond its end is refused.
  if (lock.Get() == nullptr || data->InfoLength > lock.Size()) return Fail(TWCC_BADVALUE);
  // The view points into the locked block and ends with this call, so settings that are to last
  // must be copied.
  return SetPrivateSettings(std::string_view(static_cast<const char*>(lock.Get()), data->InfoLength));
}

// -------------------------------------------------------- the connections

TW_UINT16 TVLTwainSourceTable::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                                     TW_MEMREF data) {
  if (origin == nullptr) return Fail(TWCC_BADVALUE);
  // The application's Id is the key, so each application has at most one source open in this
  // table.
  auto it = fOpen.find(origin->Id);
  if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_IDENTITY) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    if (id == nullptr) return Fail(TWCC_BADVALUE);
    switch (msg) {
      case MSG_OPENDS: {
        if (it != fOpen.end()) return Fail(TWCC_MAXCONNECTIONS);
        auto source = Open(*id);
        if (!source) return TWRC_FAILURE;
        // Entered only after Open has succeeded, so a failed open leaves no entry and can be tried
        // again.
        fOpen[origin->Id] = std::move(source);
        fCondition = TWCC_SUCCESS;
        return TWRC_SUCCESS;
      }
      case MSG_CLOSEDS:
        // Closing needs state 4: an enabled source has to be disabled first.
        if (it == fOpen.end() || it->second->State() != 4) return Fail(TWCC_SEQERROR);
        fOpen.erase(it);
        return TWRC_SUCCESS;
      default: return Identify(msg, *id);
    }
  }
  if (it == fOpen.end()) {
    // After a failed MSG_OPENDS there is no source to ask for the reason, so the table answers
    // from its own fCondition, and clears it as a source does.
    if ((dg & DG_MASK) == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET && data != nullptr) {
      static_cast<TW_STATUS*>(data)->ConditionCode = fCondition;
      static_cast<TW_STATUS*>(data)->Data = 0;
      fCondition = TWCC_SUCCESS;
      return TWRC_SUCCESS;
    }
    return Fail(TWCC_SEQERROR);
  }
  return it->second->Entry(dg, dat, msg, data);
}
