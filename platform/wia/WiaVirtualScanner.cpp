/*
 * Simulates a scanner: it builds a property tree, keeps dependent properties in step and turns the
 * current settings into synthetic pages sent through a callback. BuildTree defines the properties
 * of the device and its image item, and installs ItemWritten last. From then on a written picture
 * type, resolution or page size carries over to the properties that depend on it. Dialog fills the
 * same properties from the user's choices; Transfer reads them to list the pages, describe the
 * image and send the messages. The sheet size in inches lives outside the tree and links the page
 * size to the frame and the transfer.
 */
#include "platform/wia/WiaVirtualScanner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/DibHeaders.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/wia/WiaDialogs.h"

namespace {

constexpr int32_t kBedWidth = 8500, kBedHeight = 14000;  // thousandths of an inch: letter wide, legal long
constexpr int32_t kMinRes = 75, kMaxRes = 1200;

// Page sizes the item offers (WIA_IPS_PAGE_SIZE numbers) and their sheets in inches.
struct TPaper {
  int32_t Code;
  double Width, Height;
};
// Looked up by Code, not by index. Codes 1 and 2 give the same sheet.
constexpr TPaper kPapers[] = {{0, 8.27, 11.69}, {1, 8.5, 11.0}, {2, 8.5, 11.0}, {3, 8.5, 14.0}};

// One side of a sheet in a transfer. Sheet 0 marks the flatbed page, which skips the jam check and
// the count of fed sheets.
struct TPage {
  int Number, Sheet;
  bool Back;
};

// Rounds to the nearest pixel, halves away from zero: 8.5 inches at 75 dpi is 637.5 and gives 638.
int32_t Px(double inches, int32_t dpi) { return static_cast<int32_t>(std::lround(inches * dpi)); }

}  // namespace

// The constructor is protected, so std::make_shared could not call it.
std::shared_ptr<TVLWiaVirtualScanner> TVLWiaVirtualScanner::Create(const TVLWiaScannerSettings& settings) {
  return std::shared_ptr<TVLWiaVirtualScanner>(new TVLWiaVirtualScanner(settings));
}

TVLWiaVirtualScanner::TVLWiaVirtualScanner(const TVLWiaScannerSettings& settings)
    : TVLWiaVirtualDevice(settings.Id, settings.Name, VLWiaMakeDeviceType(VLWIA_StiDeviceTypeScanner, 1),
                          "Plentiscan"),
      fSettings(settings) {}

// Needs the tree built: front() on an empty child list is undefined. BuildTree adds this item as
// the first child.
std::shared_ptr<TVLWiaVirtualItem> TVLWiaVirtualScanner::ScanItem() { return Root()->Children().front(); }

void TVLWiaVirtualScanner::BuildTree(TVLWiaVirtualItem& root) {
  TVLWiaPropertyStore& d = root.Properties();
  d.Define(VLWIA_DPS_HORIZONTAL_BED_SIZE, kBedWidth);
  d.Define(VLWIA_DPS_VERTICAL_BED_SIZE, kBedHeight);
  d.Define(VLWIA_DPS_DOCUMENT_HANDLING_CAPABILITIES, VLWIA_FEED | VLWIA_FLAT | VLWIA_DUP | VLWIA_DETECT_FEED);
  // Defined with a placeholder first, because UpdateStatus below only sets the value.
  d.Define(VLWIA_DPS_DOCUMENT_HANDLING_STATUS, int32_t{0});
  d.DefineFlag(VLWIA_DPS_DOCUMENT_HANDLING_SELECT, VLWIA_FLATBED,
               VLWIA_FEEDER | VLWIA_FLATBED | VLWIA_DUPLEX | VLWIA_AUTO_ADVANCE);
  // Starts at 1, so a multi-page feeder transfer delivers one page until the client raises this or
  // writes 0, which Transfer takes as no limit.
  d.DefineRange(VLWIA_DPS_PAGES, 1, 0, 100);
  UpdateStatus();

  auto item = root.AddChild("Scan", VLWiaItemTypeImage | VLWiaItemTypeFile);
  TVLWiaPropertyStore& p = item->Properties();
  p.DefineList(VLWIA_IPA_DATATYPE, VLWIA_DATA_COLOR, {VLWIA_DATA_THRESHOLD, VLWIA_DATA_GRAYSCALE, VLWIA_DATA_COLOR});
  p.DefineList(VLWIA_IPA_DEPTH, 24, {1, 8, 24});
  p.DefineList(VLWIA_IPA_CHANNELS_PER_PIXEL, 3, {1, 3});
  p.DefineList(VLWIA_IPA_BITS_PER_CHANNEL, 8, {1, 8});
  p.DefineFlag(VLWIA_IPS_CUR_INTENT, VLWIA_INTENT_IMAGE_TYPE_COLOR,
               VLWIA_INTENT_IMAGE_TYPE_COLOR | VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE | VLWIA_INTENT_IMAGE_TYPE_TEXT);
  p.DefineGuidList(VLWIA_IPA_FORMAT, VLWiaImgFmt_MEMORYBMP, {VLWiaImgFmt_MEMORYBMP, VLWiaImgFmt_BMP, VLWiaImgFmt_JPEG});
  // Read while the tree is built, unlike the page and fault settings, which Transfer reads afresh
  // each time.
  if (fSettings.RefuseMultiPage)
    p.DefineList(VLWIA_IPA_TYMED, VLTYMED_CALLBACK, {VLTYMED_CALLBACK});
  else
    p.DefineList(VLWIA_IPA_TYMED, VLTYMED_CALLBACK, {VLTYMED_CALLBACK, VLTYMED_MULTIPAGE_CALLBACK});
  p.DefineRange(VLWIA_IPS_XRES, 150, kMinRes, kMaxRes);
  p.DefineRange(VLWIA_IPS_YRES, 150, kMinRes, kMaxRes);
  p.DefineRange(VLWIA_IPS_BRIGHTNESS, 0, -1000, 1000);
  p.DefineRange(VLWIA_IPS_CONTRAST, 0, -1000, 1000);
  p.DefineRange(VLWIA_IPS_THRESHOLD, 128, 0, 255);
  p.DefineList(VLWIA_IPS_ORIENTATION, 0, {0, 1, 2, 3});
  p.DefineList(VLWIA_IPS_ROTATION, 0, {0, 1, 2, 3});
  p.DefineList(VLWIA_DPS_PAGE_SIZE, 1, {0, 1, 2, 3});
  p.DefineList(VLWIA_IPS_AUTO_DESKEW, 0, {0, 1});
  p.Define(VLWIA_IPS_XSCALING, 100.0, VLWIA_PROP_RW | VLWIA_PROP_RANGE, std::vector<int32_t>{1, 100, 1000, 1});
  p.Define(VLWIA_IPS_YSCALING, 100.0, VLWIA_PROP_RW | VLWIA_PROP_RANGE, std::vector<int32_t>{1, 100, 1000, 1});
  p.Define(VLWIA_IPS_XPOS, int32_t{0});
  p.Define(VLWIA_IPS_YPOS, int32_t{0});
  // The extents must match the default resolution above: 8.5 x 11 inches at 150 dpi is 1275 x 1650
  // pixels.
  p.Define(VLWIA_IPS_XEXTENT, Px(fSheetWidth, 150));
  p.Define(VLWIA_IPS_YEXTENT, Px(fSheetHeight, 150));
  // Turns the four plain frame values into ranges. This has to happen before any resolution write,
  // since ItemWritten works out the old bed size from the position's range.
  SetFrameRanges(p);
  // Set after the ranges are laid out, so the frame still belongs to 150 dpi, and before the
  // handler is installed, so nothing is rescaled.
  if (fSettings.ReportedXRes != 0) p.Set(VLWIA_IPS_XRES, fSettings.ReportedXRes);
  // Installed last, so the definitions above do not run it. It captures a plain pointer because
  // the handler sits in the item's own property store, where a shared pointer would keep the item
  // alive through itself.
  p.SetOnWritten([this, raw = item.get()](TVLWiaPropId id) { ItemWritten(*raw, id); });
}

// Position and extent ranges follow the resolution and the bed.
void TVLWiaVirtualScanner::SetFrameRanges(TVLWiaPropertyStore& p) {
  // A reported resolution may lie outside the range, so it is clamped before the bed is measured
  // in pixels. At 150 dpi the bed is 1275 x 2100, giving positions 0 to 1274 and 0 to 2099.
  // Position and extent are limited separately; Transfer trims a frame whose sum runs off the bed.
  const int32_t xres = static_cast<int32_t>(std::clamp<int64_t>(p.Int(VLWIA_IPS_XRES, 150), kMinRes, kMaxRes));
  const int32_t yres = static_cast<int32_t>(std::clamp<int64_t>(p.Int(VLWIA_IPS_YRES, 150), kMinRes, kMaxRes));
  const int32_t bedW = Px(kBedWidth / 1000.0, xres), bedH = Px(kBedHeight / 1000.0, yres);
  auto range = [&](TVLWiaPropId id, int32_t min, int32_t max) {
    // The current value is pulled inside the new limits first, so that the range is never defined
    // around a value it excludes.
    const int32_t v = static_cast<int32_t>(std::clamp<int64_t>(p.Int(id), min, max));
    p.DefineRange(id, v, min, max);
  };
  range(VLWIA_IPS_XPOS, 0, bedW - 1);
  range(VLWIA_IPS_YPOS, 0, bedH - 1);
  range(VLWIA_IPS_XEXTENT, 1, bedW);
  range(VLWIA_IPS_YEXTENT, 1, bedH);
}

// Runs after the write, so the store already holds the new value of id. Properties without a case
// here affect no others.
void TVLWiaVirtualScanner::ItemWritten(TVLWiaVirtualItem& item, TVLWiaPropId id) {
  TVLWiaPropertyStore& p = item.Properties();
  // Keep the picture type's properties in step, as a driver does: the last written one decides.
  auto setType = [&](int32_t datatype, int32_t depth) {
    // Writes all four properties, including the one that triggered the call. This relies on Set
    // not running the handler again; otherwise the data type case would recurse without end.
    p.Set(VLWIA_IPA_DATATYPE, datatype);
    p.Set(VLWIA_IPA_DEPTH, depth);
    // Depth 24 becomes 3 channels of 8 bits, 8 becomes 1 of 8, and 1 becomes 1 of 1.
    p.Set(VLWIA_IPA_CHANNELS_PER_PIXEL, int32_t{depth == 24 ? 3 : 1});
    p.Set(VLWIA_IPA_BITS_PER_CHANNEL, int32_t{depth == 1 ? 1 : 8});
  };
  switch (id) {
    case VLWIA_IPS_CUR_INTENT: {
      const int64_t intent = p.Int(id);
      // Colour wins when several type bits are set. With none set the picture type stays as it
      // was.
      if (intent & VLWIA_INTENT_IMAGE_TYPE_COLOR) setType(VLWIA_DATA_COLOR, 24);
      else if (intent & VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE) setType(VLWIA_DATA_GRAYSCALE, 8);
      else if (intent & VLWIA_INTENT_IMAGE_TYPE_TEXT) setType(VLWIA_DATA_THRESHOLD, 1);
      break;
    }
    case VLWIA_IPA_DATATYPE: {
      const int64_t t = p.Int(id);
      setType(static_cast<int32_t>(t), t == VLWIA_DATA_COLOR ? 24 : t == VLWIA_DATA_GRAYSCALE ? 8 : 1);
      break;
    }
    case VLWIA_IPA_DEPTH: {
      const int64_t depth = p.Int(id);
      setType(depth == 24 ? VLWIA_DATA_COLOR : depth == 8 ? VLWIA_DATA_GRAYSCALE : VLWIA_DATA_THRESHOLD,
              static_cast<int32_t>(depth));
      break;
    }
    case VLWIA_IPS_XRES:
    case VLWIA_IPS_YRES: {
      // The frame keeps its place on the bed in inches.
      auto* res = p.Find(id);
      const bool x = id == VLWIA_IPS_XRES;
      // The old resolution is already overwritten, but the position's range still ends at the old
      // bed size less one. Going from 150 to 300 dpi, the maximum 1274 gives 1275, the new bed is
      // 2550 and the scale is 2.
      const double old = (x ? p.Find(VLWIA_IPS_XPOS) : p.Find(VLWIA_IPS_YPOS))->Valid.AsIntegers().at(VLWIA_RANGE_MAX) + 1;
      const double bed = (x ? kBedWidth : kBedHeight) / 1000.0;
      const double scale = Px(bed, static_cast<int32_t>(res->Value.AsInteger())) / old;
      const TVLWiaPropId frame[2] = {x ? VLWIA_IPS_XPOS : VLWIA_IPS_YPOS, x ? VLWIA_IPS_XEXTENT : VLWIA_IPS_YEXTENT};
      // Scaling must come before the new ranges. Going from 300 to 150 dpi, a full extent of 2550
      // becomes 1275; had the ranges been laid first, it would be clipped to 1275 and then halved
      // to 638.
      for (TVLWiaPropId f : frame) p.Set(f, static_cast<int32_t>(std::lround(static_cast<double>(p.Int(f)) * scale)));
      SetFrameRanges(p);
      break;
    }
    case VLWIA_DPS_PAGE_SIZE: {
      // A code missing from the table leaves the sheet size unchanged.
      for (const TPaper& paper : kPapers)
        if (paper.Code == p.Int(id)) fSheetWidth = paper.Width, fSheetHeight = paper.Height;
      const int32_t xres = static_cast<int32_t>(p.Int(VLWIA_IPS_XRES)), yres = static_cast<int32_t>(p.Int(VLWIA_IPS_YRES));
      // The frame becomes the whole sheet at the bed's corner, so an earlier crop is lost. Code 3
      // at 150 dpi gives 1275 x 2100.
      p.Set(VLWIA_IPS_XPOS, int32_t{0});
      p.Set(VLWIA_IPS_YPOS, int32_t{0});
      p.Set(VLWIA_IPS_XEXTENT, Px(fSheetWidth, xres));
      p.Set(VLWIA_IPS_YEXTENT, Px(fSheetHeight, yres));
      // Clips the extents to the bed, which matters when the reported resolution lies above the
      // scanner's range.
      SetFrameRanges(p);
      break;
    }
    default: break;
  }
}

// The flatbed is ready whatever the settings; the feeder and duplex bits need at least one sheet.
void TVLWiaVirtualScanner::UpdateStatus() {
  int32_t status = VLWIA_FLAT_READY;
  if (fSettings.Sheets > 0) status |= VLWIA_FEED_READY | VLWIA_DUP_READY;
  Root()->Properties().Set(VLWIA_DPS_DOCUMENT_HANDLING_STATUS, status);
}

// Ignores the item passed in and hands back the image item. A cancelled dialog returns
// VLWIA_S_FALSE with the properties and the list untouched.
TVLWiaResult TVLWiaVirtualScanner::Dialog(TVLWiaVirtualItem&, void* parent, int32_t, int32_t,
                                          std::vector<std::shared_ptr<IVLWiaItem>>& items) {
  auto scan = ScanItem();
  TVLWiaPropertyStore& d = Root()->Properties();
  TVLWiaPropertyStore& p = scan->Properties();
  TVLWiaScanChoice choice;
  choice.DeviceName = Name();
  choice.HasFeeder = fSettings.Sheets > 0;
  choice.HasDuplex = true;
  const int64_t depth = p.Int(VLWIA_IPA_DEPTH);
  // Derived from the depth rather than the stored intent, because writing the depth or data type
  // does not update the intent.
  choice.Intent = depth == 24 ? VLWIA_INTENT_IMAGE_TYPE_COLOR
                  : depth == 8 ? VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE
                               : VLWIA_INTENT_IMAGE_TYPE_TEXT;
  const int64_t select = d.Int(VLWIA_DPS_DOCUMENT_HANDLING_SELECT);
  choice.UseFeeder = (select & VLWIA_FEEDER) != 0;
  choice.Duplex = (select & VLWIA_DUPLEX) != 0;
  choice.Resolution = static_cast<int>(p.Int(VLWIA_IPS_XRES));
  if (!VLWiaRunScanDialog(parent, choice)) return VLWIA_S_FALSE;

  // The dialog's choices become the item's and the device's settings.
  const TVLWiaPropId ids[] = {VLWIA_IPS_CUR_INTENT};
  const TVLWiaValue intent[] = {int32_t{choice.Intent}};
  // Goes through WriteMultiple instead of Set so that ItemWritten runs and the data type, depth
  // and channels follow the intent.
  p.WriteMultiple(ids, intent);
  const int32_t res = std::clamp(choice.Resolution, kMinRes, kMaxRes);
  // Both axes get the same resolution, but in separate writes: each one rescales the frame along
  // its own axis.
  for (TVLWiaPropId id : {VLWIA_IPS_XRES, VLWIA_IPS_YRES}) {
    const TVLWiaPropId one[] = {id};
    const TVLWiaValue v[] = {res};
    p.WriteMultiple(one, v);
  }
  int32_t newSelect = choice.UseFeeder ? VLWIA_FEEDER : VLWIA_FLATBED;
  // Duplex is dropped for the flatbed even if the dialog returned it ticked.
  if (choice.UseFeeder && choice.Duplex) newSelect |= VLWIA_DUPLEX;
  d.Set(VLWIA_DPS_DOCUMENT_HANDLING_SELECT, newSelect);
  items.assign(1, scan);
  return VLWIA_S_OK;
}

// Checks the request, lists the pages, then sends the header message, each page's status and data,
// a new-page message between pages and a termination message at the end. Requests with an unusable
// medium, format or depth, or an empty feeder, fail before the callback is called. Any other
// answer than VLWIA_S_OK from the callback stops the transfer.
TVLWiaResult TVLWiaVirtualScanner::Transfer(TVLWiaVirtualItem& item, const TVLWiaDataTransferInfo&,
                                            IVLWiaDataCallback& callback) {
  if (!(item.Type() & VLWiaItemTypeImage)) return VLWIA_E_INVALIDARG;
  TVLWiaPropertyStore& d = Root()->Properties();
  TVLWiaPropertyStore& p = item.Properties();
  const int64_t tymed = p.Int(VLWIA_IPA_TYMED);
  if (tymed != VLTYMED_CALLBACK && tymed != VLTYMED_MULTIPAGE_CALLBACK) return VLWIA_E_INVALIDARG;
  const TVLGuid* formatValue = p.Find(VLWIA_IPA_FORMAT) ? p.Find(VLWIA_IPA_FORMAT)->Value.Get<TVLGuid>() : nullptr;
  if (!formatValue) return VLWIA_E_INVALIDARG;
  const TVLGuid format = *formatValue;
  const int depth = static_cast<int>(p.Int(VLWIA_IPA_DEPTH));
  // JPEG has no 1-bit samples, so black and white is refused rather than converted.
  if (format == VLWiaImgFmt_JPEG && depth == 1) return VLWIA_E_INVALIDARG;

  // The pages of this transfer.
  const int64_t select = d.Int(VLWIA_DPS_DOCUMENT_HANDLING_SELECT);
  std::vector<TPage> batch;
  if (select & VLWIA_FEEDER) {
    if (fSettings.Sheets <= 0) return VLWIA_ERROR_PAPER_EMPTY;
    const bool multi = tymed == VLTYMED_MULTIPAGE_CALLBACK;
    // Without the multi-page medium the feeder gives one front side, even with duplex selected.
    // With it, 3 sheets in duplex become pages 1 to 6 on sheets 1, 1, 2, 2, 3, 3.
    const bool duplex = multi && (select & VLWIA_DUPLEX);
    int number = 1;
    for (int sheet = 1; sheet <= (multi ? fSettings.Sheets : 1); ++sheet) {
      batch.push_back({number++, sheet, false});
      if (duplex) batch.push_back({number++, sheet, true});
    }
    const int64_t wanted = d.Int(VLWIA_DPS_PAGES);
    // Counts sides, not sheets: a limit of 3 on that duplex batch keeps both sides of sheet 1 and
    // the front of sheet 2.
    if (multi && wanted > 0 && batch.size() > static_cast<size_t>(wanted)) batch.resize(static_cast<size_t>(wanted));
  } else {
    batch.push_back({1, 0, false});
  }

  TVLVirtualImageSpec spec;
  spec.PixelType = depth == 24 ? TWPT_RGB : depth == 8 ? TWPT_GRAY : TWPT_BW;
  spec.BitDepth = depth;
  // A resolution the device reports outside its range is still clamped to what it can scan.
  spec.XDpi = static_cast<double>(std::clamp<int64_t>(p.Int(VLWIA_IPS_XRES), kMinRes, kMaxRes));
  spec.YDpi = static_cast<double>(std::clamp<int64_t>(p.Int(VLWIA_IPS_YRES), kMinRes, kMaxRes));
  // The frame in inches on the bed. A quarter turn (orientation and rotation
  // 1 and 3 are the quarter turns) lays the sheet across and turns the frame with it.
  const double xres = spec.XDpi, yres = spec.YDpi;
  double sheetW = fSheetWidth, sheetH = fSheetHeight, bedWIn = kBedWidth / 1000.0, bedHIn = kBedHeight / 1000.0;
  // Uses the clamped resolution, never zero, so the division is defined.
  double left = p.Int(VLWIA_IPS_XPOS) / xres, top = p.Int(VLWIA_IPS_YPOS) / yres;
  double width = p.Int(VLWIA_IPS_XEXTENT) / xres, height = p.Int(VLWIA_IPS_YEXTENT) / yres;
  const auto quarter = [](int64_t v) { return v == 1 || v == 3; };
  // Two quarter turns cancel out, so only one of the two properties being a quarter turn swaps the
  // axes. The swap is done in inches because the resolutions may differ: at 150 x 300 dpi a frame
  // of 600 x 600 pixels is 4 x 2 inches and turns into 300 x 1200 pixels.
  if (quarter(p.Int(VLWIA_IPS_ORIENTATION)) != quarter(p.Int(VLWIA_IPS_ROTATION))) {
    std::swap(sheetW, sheetH);
    std::swap(bedWIn, bedHIn);
    std::swap(left, top);
    std::swap(width, height);
  }
  spec.SheetWidth = static_cast<int>(std::lround(sheetW * xres));
  spec.SheetHeight = static_cast<int>(std::lround(sheetH * yres));
  const int64_t bedW = std::lround(bedWIn * xres), bedH = std::lround(bedHIn * yres);
  // The offsets are settled first, as the size may only use what they leave. On an unturned bed at
  // 150 dpi, an offset of 1000 cuts a width of 1275 to 275.
  spec.OffsetX = static_cast<int>(std::clamp<int64_t>(std::lround(left * xres), 0, bedW - 1));
  spec.OffsetY = static_cast<int>(std::clamp<int64_t>(std::lround(top * yres), 0, bedH - 1));
  spec.Width = static_cast<int>(std::clamp<int64_t>(std::lround(width * xres), 1, bedW - spec.OffsetX));
  spec.Height = static_cast<int>(std::clamp<int64_t>(std::lround(height * yres), 1, bedH - spec.OffsetY));
  spec.Brightness = static_cast<int>(p.Int(VLWIA_IPS_BRIGHTNESS));
  spec.Contrast = static_cast<int>(p.Int(VLWIA_IPS_CONTRAST));
  spec.Threshold = static_cast<int>(p.Int(VLWIA_IPS_THRESHOLD, 128));

  TVLWiaDataCallbackHeader header;
  header.guidFormatID = format;
  // The size of one page where the format knows it in advance.
  const uint64_t pageBytes = format == VLWiaImgFmt_JPEG  ? 0
                             : format == VLWiaImgFmt_BMP ? VLVirtualDIBSize(spec) + sizeof(TVLBitmapFileHeader)
                                                         : VLVirtualDIBSize(spec);
  // The message field is a signed 32-bit number, so larger sizes are capped. For JPEG it stays 0,
  // because the size is known only after encoding.
  header.lBufferSize = static_cast<int32_t>(std::min<uint64_t>(pageBytes, INT32_MAX));
  header.lPageCount = static_cast<int32_t>(batch.size());
  TVLWiaResult r = callback.BandedDataCallback(VLIT_MSG_DATA_HEADER, VLIT_STATUS_TRANSFER_FROM_DEVICE, 0, 0,
                                               sizeof header, 0, sizeof header, reinterpret_cast<uint8_t*>(&header));
  if (r != VLWIA_S_OK) return r;

  fSheetsFed = 0;
  int delivered = 0;
  // Position within the current page's data, moved on by VLWiaSendBands and reset for each new
  // page.
  int32_t offset = 0;
  std::vector<uint8_t> data;
  for (size_t i = 0; i < batch.size(); ++i) {
    const TPage& page = batch[i];
    // Checked before a page starts: with a value of 2 and 3 pages, two arrive and the third finds
    // the device offline. If the batch holds no further page, the transfer ends normally.
    if (fSettings.VanishAfterPages > 0 && delivered >= fSettings.VanishAfterPages) {
      SetOnline(false);
      return VLWIA_ERROR_OFFLINE;
    }
    // Only a front side feeds paper, as the back is on the same sheet. With JamAfterSheet 1, both
    // sides of sheet 1 are delivered and sheet 2 jams uncounted.
    if (page.Sheet > 0 && !page.Back) {
      if (fSettings.JamAfterSheet > 0 && page.Sheet > fSettings.JamAfterSheet) {
        Root()->Properties().Set(VLWIA_DPS_DOCUMENT_HANDLING_STATUS, VLWIA_PAPER_JAM);
        return VLWIA_ERROR_PAPER_JAM;
      }
      ++fSheetsFed;
    }
    // Lets the client stop before the page is drawn.
    r = callback.BandedDataCallback(VLIT_MSG_STATUS, VLIT_STATUS_TRANSFER_FROM_DEVICE, 0, 0, 0, 0, 0, nullptr);
    if (r != VLWIA_S_OK) return r;

    TVLVirtualImage image(page.Number, page.Back, spec);
    data.clear();
    bool made;
    if (format == VLWiaImgFmt_JPEG) {
      made = VLVirtualEncodeJFIF(image, data);
    } else {
      // Leaves room for the file header, which is filled in below once the total size is known.
      if (format == VLWiaImgFmt_BMP) data.resize(sizeof(TVLBitmapFileHeader));
      made = VLVirtualEmitDIB(image, [&](const void* bytes, size_t n) {
        const auto* b = static_cast<const uint8_t*>(bytes);
        data.insert(data.end(), b, b + n);
        return true;
      });
      if (made && format == VLWiaImgFmt_BMP) {
        TVLBitmapFileHeader fh;
        fh.bfSize = static_cast<uint32_t>(data.size());
        // The colour table takes 4 bytes an entry: 2 entries for 1 bit, 256 for 8 bits, none for
        // 24.
        fh.bfOffBits = static_cast<uint32_t>(sizeof(TVLBitmapFileHeader) + sizeof(TVLBitmapInfoHeader) +
                                             (depth == 1 ? 8 : depth == 8 ? 1024 : 0));
        std::memcpy(data.data(), &fh, sizeof fh);
      }
    }
    if (!made) return VLWIA_E_OUTOFMEMORY;
    // Doubles the height in the header and leaves the rows alone. A JFIF stream has no such
    // header. The copy through h avoids reading the structure at an unaligned address in the
    // buffer.
    if (fSettings.LyingHeaderPage == page.Number && format != VLWiaImgFmt_JPEG) {
      const size_t at = format == VLWiaImgFmt_BMP ? sizeof(TVLBitmapFileHeader) : 0;
      TVLBitmapInfoHeader h;
      std::memcpy(&h, data.data() + at, sizeof h);
      h.biHeight *= 2;
      std::memcpy(data.data() + at, &h, sizeof h);
    }
    // Cut after the headers are written, so they still describe the full page.
    if (fSettings.ShortPage == page.Number) data.resize(data.size() / 2);

    if (!VLWiaSendBands(callback, data.data(), data.size(), fSettings.BandSize, offset, 0, 100, r)) return r;
    ++delivered;
    // Sent between pages only. It carries the finished page's offset, so the reset has to follow
    // it.
    if (i + 1 < batch.size()) {
      r = callback.BandedDataCallback(VLIT_MSG_NEW_PAGE, VLIT_STATUS_TRANSFER_TO_CLIENT, 100, offset, 0, 0, 0, nullptr);
      if (r != VLWIA_S_OK) return r;
      offset = 0;
    }
  }
  r = callback.BandedDataCallback(VLIT_MSG_TERMINATION, VLIT_STATUS_TRANSFER_TO_CLIENT, 100, offset, 0, 0, 0, nullptr);
  // All pages are delivered by now, so any other answer is reported as VLWIA_S_FALSE instead of
  // being passed on.
  return r == VLWIA_S_OK ? VLWIA_S_OK : VLWIA_S_FALSE;
}
