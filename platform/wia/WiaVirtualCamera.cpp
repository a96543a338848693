/*
 * Models a camera as an item tree with one picture folder. The tree is built on first access and
 * its pictures are encoded right away, so later calls read stored bytes and properties. Commands
 * add pictures through the same path as the initial build, and a new picture's event waits in a
 * queue until the client synchronises. The dialog turns stored thumbnails into display rows, and a
 * transfer sends the stored JPEG as header, data bands and termination.
 */
#include "platform/wia/WiaVirtualCamera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/wia/WiaDialogs.h"

namespace {

// A letter page at this resolution gives a thumbnail of 85 x 110 pixels.
constexpr double kThumbDpi = 10;

// Sheet and image get the same size, so the picture covers the whole page: 40 dpi gives 340 x 440
// pixels.
TVLVirtualImageSpec PictureSpec(double dpi) {
  TVLVirtualImageSpec s;
  s.PixelType = TWPT_RGB;
  s.BitDepth = 24;
  s.XDpi = s.YDpi = dpi;
  s.SheetWidth = s.Width = static_cast<int>(std::lround(8.5 * dpi));
  s.SheetHeight = s.Height = static_cast<int>(std::lround(11.0 * dpi));
  return s;
}

}  // namespace

// The constructor is protected, which rules out make_shared here. The device must be owned by a
// shared_ptr because its items refer to it through weak_from_this. No picture exists yet: changes
// made through Settings() before the first Root() call still shape the initial tree, but name and
// id are already copied into the device information.
std::shared_ptr<TVLWiaVirtualCamera> TVLWiaVirtualCamera::Create(const TVLWiaCameraSettings& settings) {
  return std::shared_ptr<TVLWiaVirtualCamera>(new TVLWiaVirtualCamera(settings));
}

TVLWiaVirtualCamera::TVLWiaVirtualCamera(const TVLWiaCameraSettings& settings)
    : TVLWiaVirtualDevice(settings.Id, settings.Name, VLWiaMakeDeviceType(VLWIA_StiDeviceTypeDigitalCamera, 1),
                          "Plentiscan"),
      fSettings(settings) {}

// Relies on the folder being the root's first child, so BuildTree must add nothing before it.
// Calling this builds the tree if need be.
std::shared_ptr<TVLWiaVirtualItem> TVLWiaVirtualCamera::Folder() { return Root()->Children().front(); }

void TVLWiaVirtualCamera::BuildTree(TVLWiaVirtualItem& root) {
  root.Properties().Define(VLWIA_DPC_PICTURES_TAKEN, int32_t{0});
  root.AddChild("DCIM", VLWiaItemTypeFolder | VLWiaItemTypeStorage);
  // The counter is shared with the take-picture command and never goes back: with three initial
  // pictures the first one taken is number 4, even if others were deleted meanwhile.
  for (int i = 0; i < fSettings.Pictures; ++i) AddPicture(fNextNumber++);
}

std::shared_ptr<TVLWiaVirtualItem> TVLWiaVirtualCamera::AddPicture(int number) {
  char name[16];
  // The remainder keeps the name at four digits, so number 10000 becomes IMG_0000 and names can
  // repeat after that.
  std::snprintf(name, sizeof name, "IMG_%04d", number % 10000);
  auto item = Folder()->AddChild(name, VLWiaItemTypeImage | VLWiaItemTypeFile);

  const TVLVirtualImageSpec spec = PictureSpec(fSettings.PictureDpi);
  TVLVirtualImage picture(number, false, spec);
  std::vector<uint8_t>& jpeg = item->Payload();
  VLVirtualEncodeJFIF(picture, jpeg);
  // Numbers start at 1, so a setting of 0 matches no picture. The stream keeps its length, and the
  // item size defined below still agrees with the payload.
  if (number == fSettings.CorruptPicture && jpeg.size() > 64) {
    // Keep the start of image, spoil everything after it: libjpeg gives up on the markers.
    std::fill(jpeg.begin() + 2, jpeg.end(), uint8_t{0x5A});
  }

  // The thumbnail: bottom-up B, G, R rows padded to four bytes.
  const TVLVirtualImageSpec ts = PictureSpec(kThumbDpi);
  TVLVirtualImage thumb(number, false, ts);
  // Rounds the row up to a multiple of four: 85 pixels take 255 bytes, stored as 256. Dialog
  // computes the same stride when it reads the thumbnail back, so the two must change together.
  const size_t stride = (static_cast<size_t>(ts.Width) * 3 + 3) & ~size_t{3};
  std::vector<uint8_t> bytes(stride * static_cast<size_t>(ts.Height));
  std::vector<uint8_t> row(static_cast<size_t>(ts.Width) * 3);
  for (int y = 0; y < ts.Height; ++y) {
    thumb.ProduceRow(y, row.data());
    // Row 0 of the page lands in the last row of the buffer, for 110 rows at offset 109 * 256 =
    // 27904.
    uint8_t* out = bytes.data() + stride * static_cast<size_t>(ts.Height - 1 - y);
    for (int x = 0; x < ts.Width; ++x) {
      out[3 * x] = row[3 * x + 2];
      out[3 * x + 1] = row[3 * x + 1];
      out[3 * x + 2] = row[3 * x];
    }
  }

  TVLWiaPropertyStore& p = item->Properties();
  p.DefineGuidList(VLWIA_IPA_FORMAT, VLWiaImgFmt_JPEG, {VLWiaImgFmt_JPEG});
  p.DefineList(VLWIA_IPA_TYMED, VLTYMED_CALLBACK, {VLTYMED_CALLBACK});
  p.Define(VLWIA_IPA_DEPTH, int32_t{24});
  p.Define(VLWIA_IPA_CHANNELS_PER_PIXEL, int32_t{3});
  p.Define(VLWIA_IPA_BITS_PER_CHANNEL, int32_t{8});
  p.Define(VLWIA_IPA_DATATYPE, VLWIA_DATA_COLOR);
  p.Define(VLWIA_IPA_PIXELS_PER_LINE, int32_t{spec.Width});
  p.Define(VLWIA_IPA_NUMBER_OF_LINES, int32_t{spec.Height});
  p.Define(VLWIA_IPA_ITEM_SIZE, static_cast<int32_t>(jpeg.size()));
  // A fractional resolution is truncated here, while the pixel sizes above were rounded from the
  // full value.
  p.Define(VLWIA_IPS_XRES, static_cast<int32_t>(fSettings.PictureDpi));
  p.Define(VLWIA_IPS_YRES, static_cast<int32_t>(fSettings.PictureDpi));
  p.Define(VLWIA_IPC_THUMBNAIL, std::move(bytes));
  p.Define(VLWIA_IPC_THUMB_WIDTH, int32_t{ts.Width});
  p.Define(VLWIA_IPC_THUMB_HEIGHT, int32_t{ts.Height});
  return item;
}

// Taking a picture ignores the item it was called on; the new one goes into the picture folder in
// any case. The out item is set only if the settings ask for it, so a client may have to find the
// picture by event or by enumerating. Other commands fall through to the base class.
TVLWiaResult TVLWiaVirtualCamera::Command(TVLWiaVirtualItem& item, const TVLGuid& command,
                                          std::shared_ptr<IVLWiaItem>& out) {
  if (command == VLWIA_CMD_TAKE_PICTURE) {
    auto picture = AddPicture(fNextNumber++);
    ++fTaken;
    Root()->Properties().Set(VLWIA_DPC_PICTURES_TAKEN, int32_t{fTaken});
    if (fSettings.AnnouncesNewItems) fPendingCreated.push_back(picture->FullName());
    if (fSettings.ReturnsTakenItem) out = picture;
    return VLWIA_S_OK;
  }
  if (command == VLWIA_CMD_SYNCHRONIZE) {
    // The camera tells of the pictures it finished storing.
    auto pending = std::move(fPendingCreated);
    // The queue is emptied before the events go out, so a picture taken by an event handler waits
    // for the next synchronisation and does not disturb the loop.
    fPendingCreated.clear();
    for (const std::string& name : pending) RaiseEvent(VLWIA_EVENT_ITEM_CREATED, name);
    return VLWIA_S_OK;
  }
  return TVLWiaVirtualDevice::Command(item, command, out);
}

TVLWiaResult TVLWiaVirtualCamera::Dialog(TVLWiaVirtualItem&, void* parent, int32_t, int32_t,
                                         std::vector<std::shared_ptr<IVLWiaItem>>& items) {
  TVLWiaPictureChoice choice;
  choice.DeviceName = Name();
  auto& pictures = Folder()->Children();
  for (auto& pic : pictures) {
    TVLWiaPictureChoice::TPicture entry;
    entry.Name = pic->Name();
    TVLWiaPropertyStore& p = pic->Properties();
    entry.ThumbWidth = static_cast<int>(p.Int(VLWIA_IPC_THUMB_WIDTH));
    entry.ThumbHeight = static_cast<int>(p.Int(VLWIA_IPC_THUMB_HEIGHT));
    const auto* thumb = p.Find(VLWIA_IPC_THUMBNAIL)->Value.Get<std::vector<uint8_t>>();
    const size_t stride = (static_cast<size_t>(entry.ThumbWidth) * 3 + 3) & ~size_t{3};
    // A thumbnail shorter than its dimensions claim is shown as 0 x 0. Its entry is still added,
    // because the chosen index is applied to the folder's children and both lists must line up.
    if (thumb && thumb->size() >= stride * static_cast<size_t>(entry.ThumbHeight)) {
      entry.ThumbRGB.resize(static_cast<size_t>(entry.ThumbWidth) * 3 * static_cast<size_t>(entry.ThumbHeight));
      for (int y = 0; y < entry.ThumbHeight; ++y) {
        // Undoes the storage layout: rows are read from the end and B, G, R becomes R, G, B
        // without padding, so 85 x 110 pixels shrink from 28160 to 28050 bytes.
        const uint8_t* in = thumb->data() + stride * static_cast<size_t>(entry.ThumbHeight - 1 - y);
        uint8_t* out = entry.ThumbRGB.data() + static_cast<size_t>(y) * entry.ThumbWidth * 3;
        for (int x = 0; x < entry.ThumbWidth; ++x) {
          out[3 * x] = in[3 * x + 2];
          out[3 * x + 1] = in[3 * x + 1];
          out[3 * x + 2] = in[3 * x];
        }
      }
    } else {
      entry.ThumbWidth = entry.ThumbHeight = 0;
    }
    choice.Pictures.push_back(std::move(entry));
  }
  // Cancelling leaves the caller's list untouched.
  if (!VLWiaRunPictureDialog(parent, choice)) return VLWIA_S_FALSE;
  items.assign(1, pictures[static_cast<size_t>(choice.Chosen)]);
  return VLWIA_S_OK;
}

TVLWiaResult TVLWiaVirtualCamera::Delete(TVLWiaVirtualItem& item) {
  if (!(item.Type() & VLWiaItemTypeImage)) return VLWIA_E_INVALIDARG;
  // The name is taken first because RemoveChild cuts the link to the parent, after which
  // FullName() would lack the path. It also drops the tree's reference, so the item is not touched
  // after that call.
  const std::string name = item.FullName();
  TVLWiaVirtualItem* parent = item.Parent();
  if (!parent || !parent->RemoveChild(&item)) return VLWIA_E_INVALIDARG;
  RaiseEvent(VLWIA_EVENT_ITEM_DELETED, name);
  return VLWIA_S_OK;
}

// Sends the payload unchanged and ignores the caller's transfer wishes. Folders and the root are
// refused for lack of the image flag.
TVLWiaResult TVLWiaVirtualCamera::Transfer(TVLWiaVirtualItem& item, const TVLWiaDataTransferInfo&,
                                           IVLWiaDataCallback& callback) {
  if (!(item.Type() & VLWiaItemTypeImage)) return VLWIA_E_INVALIDARG;
  if (item.Properties().Int(VLWIA_IPA_TYMED) != VLTYMED_CALLBACK) return VLWIA_E_INVALIDARG;
  const std::vector<uint8_t>& jpeg = item.Payload();
  TVLWiaDataCallbackHeader header;
  header.guidFormatID = VLWiaImgFmt_JPEG;
  header.lBufferSize = static_cast<int32_t>(jpeg.size());
  header.lPageCount = 1;
  TVLWiaResult r = callback.BandedDataCallback(VLIT_MSG_DATA_HEADER, VLIT_STATUS_TRANSFER_FROM_DEVICE, 0, 0,
                                               sizeof header, 0, sizeof header, reinterpret_cast<uint8_t*>(&header));
  // Any answer but VLWIA_S_OK ends the transfer, including VLWIA_S_FALSE, which VLWiaSucceeded
  // would count as success.
  if (r != VLWIA_S_OK) return r;
  int32_t offset = 0;
  if (!VLWiaSendBands(callback, jpeg.data(), jpeg.size(), 16384, offset, 0, 100, r)) return r;
  r = callback.BandedDataCallback(VLIT_MSG_TERMINATION, VLIT_STATUS_TRANSFER_TO_CLIENT, 100, offset, 0, 0, 0, nullptr);
  // All data has been delivered by now, so any other answer to the termination message is reported
  // as a cancelled transfer, not as the callback's own code.
  return r == VLWIA_S_OK ? VLWIA_S_OK : VLWIA_S_FALSE;
}
