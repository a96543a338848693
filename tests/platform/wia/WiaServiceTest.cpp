// The in-process image acquisition service: property checks, the device
// manager's enumeration and events, and the virtual scanner's banded
// transfers as a client sees them message by message.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "platform/DibHeaders.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/wia/WiaDeviceManager.h"
#include "platform/wia/WiaVirtualCamera.h"
#include "platform/wia/WiaVirtualScanner.h"

namespace {

// Exercises an acquisition service from the client's side: GUID text, the property store's checks,
// a scanner's transfers and a device manager's listing and events. The transfer tests configure
// the scanner by writing properties on its root and scan item, then run a transfer into a
// TRecorder, which cuts the bands into pages at the new-page messages. MarkerOf reads those bytes
// back as a bitmap and finds the page number and side in its pixels. Properties must be written
// before the run they are meant for, and they stay in force for later runs in the same test.
TEST(WiaGuidTest, TextFormRoundTripsAndMalformedTextIsRefused) {
  EXPECT_EQ(VLGuidToString(VLWiaImgFmt_MEMORYBMP), "{B96B3CAA-0728-11D3-9D7B-0000F81EF32E}");
  EXPECT_EQ(VLGuidFromString("{b96b3cae-0728-11d3-9d7b-0000f81ef32e}"), VLWiaImgFmt_JPEG);
  // The last text has no braces yet is 38 characters long, as a well-formed one is, so a check of
  // the length alone would let it through.
  for (const char* bad : {"", "{B96B3CAA-0728-11D3-9D7B-0000F81EF32E", "{B96B3CAA+0728-11D3-9D7B-0000F81EF32E}",
                          "{G96B3CAA-0728-11D3-9D7B-0000F81EF32E}", "B96B3CAA-0728-11D3-9D7B-0000F81EF32E00"})
    EXPECT_FALSE(VLGuidFromString(bad)) << bad;
}

TEST(WiaPropertyStoreTest, WritesAreCheckedAgainstAccessAndValidValues) {
  TVLWiaPropertyStore s;
  // The arguments are nominal, minimum, maximum and step. Steps count from the minimum: 300 is 75
  // + 9 * 25 and passes, while 310 falls between 300 and 325 and is refused.
  s.DefineRange(1, 150, 75, 1200, 25);
  s.DefineList(2, 24, {1, 8, 24});
  // The last argument is the mask of permitted bits: 0x205 stays inside 0x207, 0x008 does not.
  s.DefineFlag(3, 2, 0x207);
  s.DefineGuidList(4, VLWiaImgFmt_MEMORYBMP, {VLWiaImgFmt_MEMORYBMP, VLWiaImgFmt_BMP});
  s.Define(5, int32_t{7});  // read-only
  // The vector holds minimum, nominal, maximum and step, an order unlike DefineRange's. A step of
  // 1 does not keep the real value 250.5 out, but the maximum does refuse 1000.5.
  s.Define(6, 100.0, VLWIA_PROP_RW | VLWIA_PROP_RANGE, std::vector<int32_t>{1, 100, 1000, 1});
  struct TCase {
    TVLWiaPropId Id;
    TVLWiaValue Value;
    bool Accepted;
  };
  // The kind of a value counts as well as its size: property 1 refuses a real number and the text
  // "300", and property 4 refuses an integer. Property 5 refuses even the value it already holds,
  // and 99 was never defined.
  const TCase cases[] = {
      {1, 300, true},       {1, 1200, true},  {1, 1201, false},      {1, 74, false},  {1, 310, false},  // off step
      {1, 300.5, false},    {1, "300", false}, {2, 8, true},         {2, 16, false},  {3, 0x205, true},
      {3, 0x008, false},    {4, VLWiaImgFmt_BMP, true},              {4, VLWiaImgFmt_JPEG, false},
      {4, 1, false},        {5, 7, false},    {6, 250.5, true},      {6, 1000.5, false}, {99, 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "property " << c.Id << " value " << c.Value.AsString());
    const TVLWiaPropId ids[] = {c.Id};
    const TVLWiaValue values[] = {c.Value};
    EXPECT_EQ(s.WriteMultiple(ids, values) == VLWIA_S_OK, c.Accepted);
  }
  // All or nothing: one bad value keeps the good one out too.
  const TVLWiaPropId ids[] = {2, 1};
  const TVLWiaValue values[] = {int32_t{1}, int32_t{5000}};
  EXPECT_NE(s.WriteMultiple(ids, values), VLWIA_S_OK);
  // The 8 was left by the accepted write in the loop above; a 1 here would mean that the valid
  // half of the refused call had been stored.
  EXPECT_EQ(s.Int(2), 8);
  // A real-valued property keeps its kind when an integer is written.
  const TVLWiaPropId real[] = {6};
  const TVLWiaValue whole[] = {int32_t{300}};
  ASSERT_EQ(s.WriteMultiple(real, whole), VLWIA_S_OK);
  EXPECT_NE(s.Find(6)->Value.Get<double>(), nullptr);
}

// Records every message of a banded transfer and the pages it carried.
struct TRecorder final : IVLWiaDataCallback {
  std::vector<int32_t> Messages;
  std::optional<TVLWiaDataCallbackHeader> Header;
  // Starts with one open page because new-page messages come between pages: six pages bring five
  // of them. A transfer that fails before any data therefore still shows one, empty, page.
  std::vector<std::vector<uint8_t>> Pages{1};
  size_t LargestBand = 0;
  // Compared with a count that starts at 0, so 0 stops at the first band and -1 never matches.
  int StopAtData = -1;  // answer S_FALSE at this data message
  int DataSeen = 0;
  TVLWiaResult BandedDataCallback(int32_t message, int32_t, int32_t, int32_t, int32_t length, int32_t, int32_t,
                                  const uint8_t* buffer) override {
    Messages.push_back(message);
    if (message == VLIT_MSG_DATA_HEADER) {
      EXPECT_EQ(length, 28);
      TVLWiaDataCallbackHeader h;
      std::memcpy(&h, buffer, sizeof h);
      Header = h;
    } else if (message == VLIT_MSG_DATA) {
      Pages.back().insert(Pages.back().end(), buffer, buffer + length);
      LargestBand = std::max(LargestBand, static_cast<size_t>(length));
      // The band has already been added to the page when the transfer is told to stop.
      if (DataSeen++ == StopAtData) return VLWIA_S_FALSE;
    } else if (message == VLIT_MSG_NEW_PAGE) {
      Pages.emplace_back();
    }
    return VLWIA_S_OK;
  }
};

// The page number and side a memory bitmap shows, read from its marker.
std::optional<TVLVirtualPage::TMarker> MarkerOf(const std::vector<uint8_t>& dib) {
  TVLBitmapInfoHeader h;
  if (dib.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, dib.data(), sizeof h);
  // Bitmap rows are padded to whole 32-bit words: 1275 pixels at 8 bits make (10200 + 31) / 32 =
  // 319 words, or 1276 bytes.
  const size_t stride = ((static_cast<size_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  // The palette sits between header and pixels, four bytes an entry: 256 entries at 8 bits, 2 at 1
  // bit, none at 24.
  const size_t table = h.biBitCount == 8 ? 1024 : h.biBitCount == 1 ? 8 : 0;
  const uint8_t* pixels = dib.data() + sizeof h + table;
  // The reader asks for single pixels by position from the top left, and gets the resolution in
  // dots per inch, hence the factor 0.0254 on the header's dots per metre.
  return TVLVirtualPage::ReadMarker(
      [&](int x, int y) -> int {
        // Rows are stored bottom first, so y = 0 is the last row in the buffer.
        const uint8_t* row = pixels + stride * static_cast<size_t>(h.biHeight - 1 - y);
        // Pixels are stored blue, green, red; the green sample stands for the brightness.
        if (h.biBitCount == 24) return row[3 * x + 1];
        if (h.biBitCount == 8) return row[x];
        return (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;  // set bits white, as the palette says
      },
      h.biXPelsPerMeter * 0.0254, h.biYPelsPerMeter * 0.0254);
}

class WiaScannerTransferTest : public ::testing::Test {
 protected:
  // The framework builds a new fixture for each test, so property writes do not leak from one test
  // to another, though they do add up within one.
  void SetUp() override {
    scanner = TVLWiaVirtualScanner::Create(settings);
    item = scanner->ScanItem();
  }
  // A failed assertion here leaves only this helper; the calling test carries on with the old
  // value.
  void Write(TVLWiaPropertyStore& store, TVLWiaPropId id, TVLWiaValue v) {
    const TVLWiaPropId ids[] = {id};
    const TVLWiaValue values[] = {std::move(v)};
    ASSERT_EQ(store.WriteMultiple(ids, values), VLWIA_S_OK) << id;
  }
  TVLWiaResult Run(TRecorder& rec) { return item->DataTransfer()->idtGetBandedData(TVLWiaDataTransferInfo{}, rec); }

  TVLWiaScannerSettings settings;
  std::shared_ptr<TVLWiaVirtualScanner> scanner;
  std::shared_ptr<TVLWiaVirtualItem> item;
};

TEST_F(WiaScannerTransferTest, DuplexFeederRunDeliversEverySideInOrderInBands) {
  Write(scanner->Root()->Properties(), VLWIA_DPS_DOCUMENT_HANDLING_SELECT, VLWIA_FEEDER | VLWIA_DUPLEX);
  // Zero sets no page limit, so the run goes on until the feeder is empty.
  Write(scanner->Root()->Properties(), VLWIA_DPS_PAGES, 0);
  Write(item->Properties(), VLWIA_IPA_TYMED, VLTYMED_MULTIPAGE_CALLBACK);
  Write(item->Properties(), VLWIA_IPS_CUR_INTENT, VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE);
  TRecorder rec;
  ASSERT_EQ(Run(rec), VLWIA_S_OK);
  ASSERT_TRUE(rec.Header);
  EXPECT_EQ(rec.Header->guidFormatID, VLWiaImgFmt_MEMORYBMP);
  EXPECT_EQ(rec.Messages.front(), VLIT_MSG_DATA_HEADER);
  EXPECT_EQ(rec.Messages.back(), VLIT_MSG_TERMINATION);
  EXPECT_LE(rec.LargestBand, settings.BandSize);
  // Three sheets with two sides each.
  ASSERT_EQ(rec.Pages.size(), 6u);
  for (size_t i = 0; i < rec.Pages.size(); ++i) {
    auto marker = MarkerOf(rec.Pages[i]);
    ASSERT_TRUE(marker) << "page " << i + 1;
    EXPECT_EQ(marker->PageNumber, static_cast<int>(i) + 1);
    // Pages count sides, not sheets: index 0 is the front of the first sheet, index 1 its back,
    // and index 5 the back of the third.
    EXPECT_EQ(marker->Back, i % 2 == 1);
  }
  EXPECT_EQ(scanner->SheetsFed(), 3);
}

TEST_F(WiaScannerTransferTest, SourceMediumAndPageLimitDecideThePages) {
  struct TCase {
    const char* Name;
    int32_t Select, Tymed, Pages;
    size_t Expected;
  };
  // The flatbed gives one page even without a limit, and the single-page medium stops a loaded
  // feeder after one. The third case still gets three sheets after the second has used the feeder,
  // so each run starts with a full stack.
  const TCase cases[] = {
      {"flatbed", VLWIA_FLATBED, VLTYMED_MULTIPAGE_CALLBACK, 0, 1},
      {"feeder, single-page medium", VLWIA_FEEDER | VLWIA_DUPLEX, VLTYMED_CALLBACK, 0, 1},
      {"feeder, simplex", VLWIA_FEEDER, VLTYMED_MULTIPAGE_CALLBACK, 0, 3},
      {"feeder, two pages asked", VLWIA_FEEDER | VLWIA_DUPLEX, VLTYMED_MULTIPAGE_CALLBACK, 2, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The three properties are written anew for each case, since the scanner keeps what the case
    // before left.
    Write(scanner->Root()->Properties(), VLWIA_DPS_DOCUMENT_HANDLING_SELECT, c.Select);
    Write(scanner->Root()->Properties(), VLWIA_DPS_PAGES, c.Pages);
    Write(item->Properties(), VLWIA_IPA_TYMED, c.Tymed);
    TRecorder rec;
    ASSERT_EQ(Run(rec), VLWIA_S_OK);
    EXPECT_EQ(rec.Pages.size(), c.Expected);
  }
}

TEST_F(WiaScannerTransferTest, AQuarterTurnLaysTheSheetAcross) {
  struct TCase {
    int32_t Orientation, Rotation;
    int32_t Width, Height;
  };
  // Orientation and rotation both count quarter turns and add up; an odd sum swaps width and
  // height. 0 + 3 lays the sheet across, while 1 + 1 and 2 + 2 leave it upright. 1275 by 1650 is
  // 8.5 by 11 inches at 150 dots per inch.
  for (TCase c : {TCase{0, 0, 1275, 1650}, TCase{1, 0, 1650, 1275}, TCase{0, 3, 1650, 1275}, TCase{1, 1, 1275, 1650},
                  TCase{2, 2, 1275, 1650}}) {
    SCOPED_TRACE(testing::Message() << "orientation " << c.Orientation << " rotation " << c.Rotation);
    Write(item->Properties(), VLWIA_IPS_ORIENTATION, c.Orientation);
    Write(item->Properties(), VLWIA_IPS_ROTATION, c.Rotation);
    TRecorder rec;
    ASSERT_EQ(Run(rec), VLWIA_S_OK);
    TVLBitmapInfoHeader h;
    std::memcpy(&h, rec.Pages[0].data(), sizeof h);
    EXPECT_EQ(h.biWidth, c.Width);
    EXPECT_EQ(h.biHeight, c.Height);
    EXPECT_TRUE(MarkerOf(rec.Pages[0]));
  }
}

TEST_F(WiaScannerTransferTest, EmptyFeederCancelAndUnpluggingEndTheTransfer) {
  Write(item->Properties(), VLWIA_IPS_CUR_INTENT, VLWIA_INTENT_IMAGE_TYPE_TEXT);
  {
    TRecorder rec;
    rec.StopAtData = 0;
    EXPECT_EQ(Run(rec), VLWIA_S_FALSE);
    // A cancelled transfer sends no termination message, so a client cannot wait for one.
    EXPECT_EQ(rec.Messages.back(), VLIT_MSG_DATA) << "nothing after the cancelled band";
  }
  Write(scanner->Root()->Properties(), VLWIA_DPS_DOCUMENT_HANDLING_SELECT, VLWIA_FEEDER);
  scanner->Settings().Sheets = 0;
  {
    TRecorder rec;
    EXPECT_EQ(Run(rec), VLWIA_ERROR_PAPER_EMPTY);
  }
  scanner->Settings().Sheets = 3;
  // This part has to come last: the scanner stays offline once it has vanished, as the property
  // read at the end shows.
  scanner->Settings().VanishAfterPages = 1;
  Write(scanner->Root()->Properties(), VLWIA_DPS_PAGES, 0);
  Write(item->Properties(), VLWIA_IPA_TYMED, VLTYMED_MULTIPAGE_CALLBACK);
  {
    TRecorder rec;
    EXPECT_EQ(Run(rec), VLWIA_ERROR_OFFLINE);
    // The second page was opened by that message but the transfer ended with an error before
    // completing it, so only the first is checked for a marker.
    ASSERT_EQ(rec.Pages.size(), 2u) << "the first page was closed by its new-page message";
    EXPECT_TRUE(MarkerOf(rec.Pages[0]));
  }
  std::vector<TVLWiaValue> v;
  const TVLWiaPropId ids[] = {VLWIA_IPS_XRES};
  EXPECT_EQ(item->Properties().ReadMultiple(ids, v), VLWIA_ERROR_OFFLINE);
}

TEST_F(WiaScannerTransferTest, PictureTypePropertiesFollowTheLastWrittenOne) {
  TVLWiaPropertyStore& p = item->Properties();
  Write(p, VLWIA_IPS_CUR_INTENT, VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE);
  EXPECT_EQ(p.Int(VLWIA_IPA_DEPTH), 8);
  EXPECT_EQ(p.Int(VLWIA_IPA_DATATYPE), VLWIA_DATA_GRAYSCALE);
  // Writing the depth pulls the data type and the bits per channel along, overriding what the
  // intent chose before.
  Write(p, VLWIA_IPA_DEPTH, 1);
  EXPECT_EQ(p.Int(VLWIA_IPA_DATATYPE), VLWIA_DATA_THRESHOLD);
  EXPECT_EQ(p.Int(VLWIA_IPA_BITS_PER_CHANNEL), 1);
  // The frame keeps its place in inches when the resolution changes.
  Write(p, VLWIA_IPS_XPOS, 150);
  Write(p, VLWIA_IPS_XRES, 300);
  // One inch is 150 dots at the initial resolution and 300 at the new one; the width of 8.5 inches
  // likewise goes from 1275 to 2550.
  EXPECT_EQ(p.Int(VLWIA_IPS_XPOS), 300);
  EXPECT_EQ(p.Int(VLWIA_IPS_XEXTENT), 2550);
}

// Both lists grow together, so an index names the same event in each.
struct TEventLog final : IVLWiaEventCallback {
  std::vector<TVLGuid> Events;
  std::vector<std::string> Items;
  TVLWiaResult ImageEventCallback(const TVLGuid& e, const std::string&, const std::string&, const std::string&,
                                  int32_t, const std::string& item) override {
    Events.push_back(e);
    Items.push_back(item);
    return VLWIA_S_OK;
  }
};

TEST(WiaDeviceManagerTest, ListsOnlineDevicesAndPassesTheirEvents) {
  auto scanner = TVLWiaVirtualScanner::Create();
  auto camera = TVLWiaVirtualCamera::Create();
  TVLWiaDeviceManager manager({scanner, camera});
  // Enumerates afresh on each call, so that a change of the online state shows in the next result.
  auto listed = [&] {
    std::unique_ptr<IVLWiaEnumDevInfo> e;
    EXPECT_EQ(manager.EnumDeviceInfo(VLWIA_DEVINFO_ENUM_LOCAL, e), VLWIA_S_OK);
    std::vector<std::string> names;
    std::shared_ptr<IVLWiaPropertyStorage> info;
    while (e->Next(info) == VLWIA_S_OK) {
      std::vector<TVLWiaValue> v;
      const TVLWiaPropId ids[] = {VLWIA_DIP_DEV_NAME, VLWIA_DIP_DEV_TYPE, VLWIA_DIP_DEV_ID};
      EXPECT_EQ(info->ReadMultiple(ids, v), VLWIA_S_OK);
      // The device type is in the upper 16 bits, 1 for a scanner and 2 for a camera; the lower
      // half is shifted out.
      names.push_back(v[0].AsString() + "/" + std::to_string(v[1].AsInteger() >> 16));
    }
    return names;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"Plentiscan Virtual WIA Scanner/1", "Plentiscan Virtual Camera/2"}));

  auto log = std::make_shared<TEventLog>();
  // A registration lasts as long as the object received here, so both must outlive the events the
  // test expects.
  std::unique_ptr<IVLWiaRegistration> created, deleted;
  manager.RegisterEventCallbackInterface(VLWIA_REGISTER_EVENT_CALLBACK, "", VLWIA_EVENT_ITEM_CREATED, log, created);
  manager.RegisterEventCallbackInterface(VLWIA_REGISTER_EVENT_CALLBACK, camera->Id(), VLWIA_EVENT_ITEM_DELETED, log,
                                         deleted);
  std::shared_ptr<IVLWiaItem> root, none;
  ASSERT_EQ(manager.CreateDevice(camera->Id(), root), VLWIA_S_OK);
  ASSERT_EQ(root->DeviceCommand(0, VLWIA_CMD_TAKE_PICTURE, none), VLWIA_S_OK);
  EXPECT_TRUE(log->Events.empty()) << "the camera tells of the picture when it synchronises";
  ASSERT_EQ(root->DeviceCommand(0, VLWIA_CMD_SYNCHRONIZE, none), VLWIA_S_OK);
  ASSERT_EQ(log->Events.size(), 1u);
  EXPECT_EQ(log->Events[0], VLWIA_EVENT_ITEM_CREATED);
  EXPECT_EQ(log->Items[0], "Root\\DCIM\\IMG_0004");
  // Unlike a new picture, a deletion is reported at once, without a synchronise command.
  ASSERT_EQ(camera->Folder()->Children().front()->DeleteItem(0), VLWIA_S_OK);
  EXPECT_EQ(log->Events.back(), VLWIA_EVENT_ITEM_DELETED);
  EXPECT_EQ(camera->Folder()->Children().size(), 3u);

  // Only the creation registration goes; the count stays at the one creation and one deletion
  // logged so far.
  created.reset();
  root->DeviceCommand(0, VLWIA_CMD_TAKE_PICTURE, none);
  root->DeviceCommand(0, VLWIA_CMD_SYNCHRONIZE, none);
  EXPECT_EQ(log->Events.size(), 2u) << "a dropped registration hears nothing more";

  scanner->SetOnline(false);
  EXPECT_EQ(listed(), (std::vector<std::string>{"Plentiscan Virtual Camera/2"}));
  // A known device that is offline gets a different answer from an id the manager does not know.
  EXPECT_EQ(manager.CreateDevice(scanner->Id(), root), VLWIA_ERROR_OFFLINE);
  EXPECT_EQ(manager.CreateDevice("no such device", root), VLWIA_E_INVALIDARG);
}

}  // namespace
