// TVLWia towards devices: listing and connecting, the item tree, property
// reads, writes and attributes, the acquisition frame, the dialogs, and the
// camera's pictures (take, delete, thumbnails).
#include <gtest/gtest.h>

#include "imaging/Exception.h"
#include "tests/acquire/wia/WiaTestSupport.h"

namespace {

// Walks one rig through the ways to connect, in an order that matters: the counter and the
// connected device carry over from step to step.
TEST(WiaDeviceTest, ListsDevicesAndConnectsByIndexNameOrDialog) {
  TVLWiaCameraSettings alike;
  alike.Name = "PLENTISCAN virtual wia scanner";  // the scanner's name in other case
  // The rig takes scanner settings first and camera settings second. With this camera name both
  // devices match the scanner's name once case is ignored.
  TWiaRig rig({}, alike);
  int connected = 0;
  // Counts explicit connections; the expected values further down are running totals.
  rig.Wia->SetOnConnected([&] { ++connected; });
  ASSERT_EQ(rig.Wia->DevicesInfoCount(), 2);
  const TVLWiaDeviceInfo* scanner = rig.Wia->GetDevicesInfo(0);
  ASSERT_NE(scanner, nullptr);
  EXPECT_EQ(scanner->DeviceType, vlwScanner);
  EXPECT_EQ(scanner->ID, rig.Scanner->Id());
  EXPECT_EQ(scanner->Vendor, "Plentiscan");
  EXPECT_EQ(rig.Wia->GetDevicesInfo(1)->DeviceType, vlwDigitalCamera);
  EXPECT_EQ(rig.Wia->GetDevicesInfo(2), nullptr);
  EXPECT_EQ(connected, 0) << "connecting implicitly does not select the interface";

  // Both devices match, and the lower index wins.
  EXPECT_EQ(rig.Wia->SourceNameToIndex("plentiscan VIRTUAL wia SCANNER"), 0) << "the first of the two";
  EXPECT_EQ(rig.Wia->SourceNameToIndex("no such"), -1);
  EXPECT_FALSE(rig.Wia->ConnectTo(""));
  ASSERT_TRUE(rig.Wia->ConnectTo("Plentiscan Virtual WIA Scanner"));
  EXPECT_EQ(rig.Wia->ConnectedDeviceIndex(), 0);
  EXPECT_TRUE(rig.Wia->TakePicture()) << "scanners are told to take a picture";

  // The device selection dialog: a choice connects, a cancel fails or raises.
  VLWiaSetDialogHooks([](void*, const std::vector<TVLWiaDeviceChoice>& d) { return static_cast<int>(d.size()) - 1; },
                      {}, {});
  // The hook picks the last entry, 2 - 1 = 1, which is the camera.
  ASSERT_TRUE(rig.Wia->ConnectToUsingDialog(true));
  EXPECT_EQ(rig.Wia->ConnectedDeviceIndex(), 1);
  EXPECT_FALSE(rig.Wia->TakePicture()) << "cameras transfer the pictures they hold";
  // One connection by name and one by dialog. The failed ConnectTo("") did not fire the handler.
  EXPECT_EQ(connected, 2);
  // An index of -1 is how the hook reports a cancel.
  VLWiaSetDialogHooks([](void*, const std::vector<TVLWiaDeviceChoice>&) { return -1; }, {}, {});
  // The argument chooses how a cancel is reported: false returns false, true raises EVLException.
  EXPECT_FALSE(rig.Wia->ConnectToUsingDialog(false));
  // The cancel also drops the camera connected before, so callers can't go on with the earlier
  // device.
  EXPECT_EQ(rig.Wia->Device(), nullptr);
  try {
    rig.Wia->ConnectToUsingDialog(true);
    // Reached only when the call returns normally, which would otherwise let the test pass without
    // an exception.
    ADD_FAILURE() << "no exception";
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "WIA device not found!");
  }

  // A device that went away cannot be opened; the list forgets it on refresh.
  rig.Scanner->SetOnline(false);
  // The list still holds the scanner at index 0, so the failure comes from opening the device and
  // not from the lookup.
  EXPECT_FALSE(rig.Wia->ConnectTo(0));
  EXPECT_EQ(rig.Wia->Device(), nullptr);
  rig.Wia->Refresh();
  // Only the camera is left, and it moves up to index 0; indexes taken before a refresh may no
  // longer fit.
  EXPECT_EQ(rig.Wia->DevicesInfoCount(), 1);
}

// Uses the camera because its tree has three levels: the root, one folder, and three pictures
// within it.
TEST(WiaDeviceTest, TreeImageItemsAndTreeViewText) {
  TWiaRig rig;
  ASSERT_TRUE(rig.Wia->ConnectTo(1));
  TVLWiaItem* root = rig.Wia->Device();
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->ItemType.Contains(witRoot) && root->ItemType.Contains(witFolder));
  EXPECT_TRUE(root->ItemType.Contains(witMask));
  EXPECT_FALSE(root->ItemType.Contains(witFree));
  ASSERT_EQ(root->Children.size(), 1u);
  ASSERT_EQ(root->Children[0]->Children.size(), 3u);
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPA_ITEM_NAME, rig.Wia->FirstImageItem()).AsString(), "IMG_0001");
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPA_ITEM_NAME, rig.Wia->LastImageItem()).AsString(), "IMG_0003");

  std::vector<TVLWiaTreeNode> nodes;
  // The flag adds the item's type names in brackets after its name; with false, as further down,
  // the text is the name alone.
  rig.Wia->FillTreeView(nodes, true);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].Text, "Root (  Folder Root Device )");
  ASSERT_EQ(nodes[0].Children.size(), 1u);
  EXPECT_EQ(nodes[0].Children[0].Text, "DCIM (  Folder Storage )");
  EXPECT_EQ(nodes[0].Children[0].Children[2].Text, "IMG_0003 (  Image File )");
  // A node's Data points at the item itself, so a choice in the view leads back to the tree
  // without a search by name.
  EXPECT_EQ(nodes[0].Children[0].Children[2].Data, rig.Wia->LastImageItem());

  ASSERT_TRUE(rig.Wia->DeleteItem(rig.Wia->FirstImageItem()));
  // Deletion marks the item but leaves it in the tree, so the pointer can still be followed and
  // the children keep their positions. The view filters such items out instead.
  EXPECT_TRUE(rig.Wia->IsItemDeleted(root->Children[0]->Children[0].get()));
  rig.Wia->FillTreeView(nodes, false);
  ASSERT_EQ(nodes[0].Children[0].Children.size(), 2u) << "deleted items are left out";
  // The second picture has moved up to position 0 in the view, while in the item tree it is still
  // at position 1. View positions must not be used as item positions.
  EXPECT_EQ(nodes[0].Children[0].Children[0].Text, "IMG_0002");
  EXPECT_EQ(rig.Wia->LastEvent(), vleItemDeleted);
}

TEST(WiaDeviceTest, PropertiesReadWriteAndDescribeTheirValidValues) {
  TWiaRig rig;
  // GUIDs read as text, and text of GUID form is written as a GUID.
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPA_FORMAT).AsString(), VLGuidToString(VLWiaImgFmt_MEMORYBMP));
  // The GUID at the start is enough; the text after it is ignored.
  ASSERT_TRUE(rig.Wia->SetItemPropertyVariant(VLWIA_IPA_FORMAT, VLGuidToString(VLWiaImgFmt_BMP) + " trailing"));
  // Looks at the virtual device's own property, bypassing TVLWia, to prove that a GUID was stored
  // and not its text.
  EXPECT_EQ(*rig.Scanner->ScanItem()->Properties().Find(VLWIA_IPA_FORMAT)->Value.Get<TVLGuid>(), VLWiaImgFmt_BMP);
  EXPECT_FALSE(rig.Wia->SetItemProperty(VLWIA_IPS_XRES, 5000)) << "outside the range";
  EXPECT_FALSE(rig.Wia->SetItemProperty(VLWIA_IPA_PIXELS_PER_LINE, 10)) << "unknown or read-only";

  TVLWiaAttrib attrib;
  std::unique_ptr<TVLWiaValues> values;
  // The null item stands for the default one, here the scanner's scan item. Each call refills both
  // attrib and values, so they can be reused.
  rig.Wia->GetItemPropertyAttrib(VLWIA_IPS_XRES, nullptr, attrib, values);
  EXPECT_TRUE(attrib.Contains(vlwaRead) && attrib.Contains(vlwaWrite) && attrib.Contains(vlwaRange));
  // The range has four parts: lowest, default, highest and step. 5000 was refused above because
  // the highest is 1200.
  EXPECT_EQ(values->min.AsInteger(), 75);
  EXPECT_EQ(values->normal.AsInteger(), 150);
  EXPECT_EQ(values->max.AsInteger(), 1200);
  EXPECT_EQ(values->step.AsInteger(), 1);
  rig.Wia->GetItemPropertyAttrib(VLWIA_IPA_DEPTH, nullptr, attrib, values);
  EXPECT_TRUE(attrib.Contains(vlwaList));
  // Valid indexes are 0 to 2; asking for index 3 yields an empty value instead of failing.
  ASSERT_EQ(values->count, 3);
  EXPECT_EQ(values->GetValues(2).AsInteger(), 24);
  EXPECT_TRUE(values->GetValues(3).IsEmpty());
  rig.Wia->GetItemPropertyAttrib(VLWIA_IPA_FORMAT, nullptr, attrib, values);
  ASSERT_EQ(values->count, 3);
  // The formats are held as GUIDs, and list entries read as text just as a single property does.
  EXPECT_EQ(values->GetValues(2).AsString(), VLGuidToString(VLWiaImgFmt_JPEG));
  EXPECT_EQ(values->normal.AsInteger(), 0);
  rig.Wia->GetItemPropertyAttrib(VLWIA_IPS_CUR_INTENT, nullptr, attrib, values);
  EXPECT_TRUE(attrib.Contains(vlwaFlag));
  EXPECT_EQ(values->normal.AsInteger(), VLWIA_INTENT_IMAGE_TYPE_COLOR);
  // A list whose stated count runs past its values is read only as far as they go.
  rig.Scanner->ScanItem()->Properties().Find(VLWIA_IPA_DEPTH)->Valid = std::vector<int32_t>{9, 24, 1, 8};
  rig.Wia->GetItemPropertyAttrib(VLWIA_IPA_DEPTH, nullptr, attrib, values);
  // The array holds the stated count, the default and then the values: 9 are promised and 24 is
  // the default, but only 1 and 8 follow. The count is therefore cut to 2, which keeps a reader
  // within the array.
  EXPECT_EQ(values->count, 2);
  // An unknown property still gives a values object, with a count of 0, so callers can read the
  // count without a null check.
  rig.Wia->GetItemPropertyAttrib(12345, nullptr, attrib, values);
  EXPECT_TRUE(attrib.Empty());
  EXPECT_EQ(values->count, 0);

  EXPECT_EQ(rig.Wia->DocumentCapabilities(),
            (TVLDocumentCapabilities{vldcFeeder, vldcFlatbed, vldcDuplexer, vldcDetectFeeder}));
  EXPECT_EQ(rig.Wia->DocumentStatus(), (TVLDocumentStatus{vlwFeederReady, vlwFlatbedReady, vlwDuplexReady}));
}

TEST(WiaDeviceTest, AcquisitionFrameInInchesOverPixelProperties) {
  TWiaRig rig;
  // The resolution comes first because the frame setters turn inches into pixels with it.
  ASSERT_TRUE(rig.Wia->SetItemProperty(VLWIA_IPS_XRES, 300));
  ASSERT_TRUE(rig.Wia->SetItemProperty(VLWIA_IPS_YRES, 300));
  rig.Wia->SetAcquireFrameLeft(1.0);
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPS_XPOS).AsInteger(), 300);
  // The right edge is stored as a width from the left one: (8.5 - 1.0) * 300 = 2250. The left edge
  // must be set before it for this result.
  rig.Wia->SetAcquireFrameRight(8.5);
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPS_XEXTENT).AsInteger(), 2250);
  rig.Wia->SetAcquireFrameTop(0.5);
  rig.Wia->SetAcquireFrameBottom(2.5);
  // Height follows the same rule: (2.5 - 0.5) * 300 = 600.
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPS_YEXTENT).AsInteger(), 600);
  EXPECT_DOUBLE_EQ(rig.Wia->AcquireFrameLeft(), 1.0);
  EXPECT_DOUBLE_EQ(rig.Wia->AcquireFrameTop(), 0.5);
  EXPECT_DOUBLE_EQ(rig.Wia->AcquireFrameRight(), 8.5);
  EXPECT_DOUBLE_EQ(rig.Wia->AcquireFrameBottom(), 2.5);
  // The edges are numbered 0 to 3; any other index tested here, such as 4, reads as 0.
  EXPECT_EQ(rig.Wia->AcquireFrame(4), 0);

  // The page scanned is the frame.
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, false)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Bitmap.Width(), 2250);
  EXPECT_EQ(rig.Bitmap.Height(), 600);
  EXPECT_EQ(rig.Pages[0].DpiX, 300);
}

TEST(WiaDeviceTest, ResolutionOutsideItsStatedRangeIsNotUsedForTheFrame) {
  TVLWiaScannerSettings s;
  // The scanner reports 5000 dpi although its stated range ends at 1200, so inches can't be turned
  // into pixels.
  s.ReportedXRes = 5000;
  TWiaRig rig(s);
  const int64_t before = rig.Wia->GetItemProperty(VLWIA_IPS_XPOS).AsInteger();
  rig.Wia->SetAcquireFrameLeft(1.0);
  // One inch would have become 5000 pixels; the setter leaves the position alone instead.
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPS_XPOS).AsInteger(), before);
  // Reading has the same guard and gives 0 when the resolution is unusable.
  EXPECT_EQ(rig.Wia->AcquireFrameLeft(), 0);
  // The page itself still arrives with the resolution its data states.
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, false)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Pages.size(), 1u);
}

TEST(WiaDeviceTest, AcquireDialogChoicesBecomeTheRootsChildrenAndSettings) {
  TWiaRig rig;
  TVLWiaScanChoice seen;
  VLWiaSetDialogHooks({}, [&](void*, TVLWiaScanChoice& c) {
    // Copied before the edits, so seen holds what the dialog was offered and not what was chosen.
    seen = c;
    c.Intent = VLWIA_INTENT_IMAGE_TYPE_GRAYSCALE;
    c.UseFeeder = true;
    c.Duplex = true;
    c.Resolution = 100;
    return true;
  }, {});
  ASSERT_TRUE(rig.Wia->ShowAcquireDialog(true));
  EXPECT_EQ(seen.DeviceName, "Plentiscan Virtual WIA Scanner");
  EXPECT_TRUE(seen.HasFeeder);
  EXPECT_FALSE(seen.UseFeeder);
  ASSERT_EQ(rig.Wia->Device()->Children.size(), 1u);
  // The grey intent chosen in the hook reaches the device as a depth of 8 bits.
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPA_DEPTH).AsInteger(), 8);
  EXPECT_EQ(rig.Wia->GetItemProperty(VLWIA_IPS_XRES).AsInteger(), 100);
  // The offered choice had the feeder off, so both bits come from the hook's edits.
  EXPECT_EQ(rig.Wia->GetDeviceProperty(VLWIA_DPS_DOCUMENT_HANDLING_SELECT).AsInteger(), VLWIA_FEEDER | VLWIA_DUPLEX);

  VLWiaSetDialogHooks({}, [](void*, TVLWiaScanChoice&) { return false; }, {});
  // Cancelling returns false here even though the argument is true.
  EXPECT_FALSE(rig.Wia->ShowAcquireDialog(true));
  EXPECT_EQ(rig.Wia->Device()->Children.size(), 1u) << "the tree is rebuilt after a cancel";
  EXPECT_NE(rig.Wia->FirstImageItem(), nullptr);
}

TEST(WiaCameraTest, TransfersItsPicturesAsJpeg) {
  TWiaRig rig;
  ASSERT_TRUE(rig.Wia->ConnectTo(1));
  VLWiaSetDialogHooks({}, {}, [](void*, TVLWiaPictureChoice& c) {
    EXPECT_EQ(c.Pictures.size(), 3u);
    EXPECT_GT(c.Pictures[1].ThumbWidth, 0);
    // Thumbnails carry three bytes per pixel with no padding between rows.
    EXPECT_EQ(c.Pictures[1].ThumbRGB.size(), size_t(c.Pictures[1].ThumbWidth) * c.Pictures[1].ThumbHeight * 3);
    // The choice counts from 0, so 1 picks the second picture, and the transfer below delivers
    // number 2.
    c.Chosen = 1;
    return true;
  });
  ASSERT_TRUE(rig.Wia->ShowAcquireDialog(true));
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, true)) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{2}));
  EXPECT_EQ(rig.Wia->TransferFormat(), vltfJpeg);
  EXPECT_EQ(rig.Pages[0].Format, vl24RGB);
  EXPECT_EQ(rig.Pages[0].DpiX, 40) << "from the JFIF density";

  TVLBitmap thumb;
  // Since the dialog, the first image item is the chosen picture and no longer IMG_0001. That is
  // why the damaged height below is written to the camera's child at index 1.
  ASSERT_TRUE(rig.Wia->GetItemThumbnail(rig.Wia->FirstImageItem(), thumb));
  EXPECT_EQ(thumb.Width(), 85);
  EXPECT_EQ(thumb.Height(), 110);
  // A thumbnail that states more pixels than it holds is refused.
  rig.Camera->Folder()->Children()[1]->Properties().Set(VLWIA_IPC_THUMB_HEIGHT, int32_t{4000});
  // The height now claims 4000 rows while the data still covers the 110 it had before.
  EXPECT_FALSE(rig.Wia->GetItemThumbnail(rig.Wia->FirstImageItem(), thumb));
}

TEST(WiaCameraTest, TakesThenTransfersAndDeletesTheNewPicture) {
  // The new picture can be found in two ways, from the command's own result or by looking through
  // the tree again. Both must end in the same page and the same clean-up.
  for (bool returnsItem : {false, true}) {
    SCOPED_TRACE(returnsItem ? "command hands out the item" : "item found in the rebuilt tree");
    TVLWiaCameraSettings c;
    c.ReturnsTakenItem = returnsItem;
    TWiaRig rig({}, c);
    ASSERT_TRUE(rig.Wia->ConnectTo(1));
    int waits = 0;
    // Counts the pauses made while waiting for the new picture.
    rig.Wia->SetWaitHook([&](int) { ++waits; });
    rig.Wia->SetTakePicture(true);
    rig.Wia->SetDeleteTakenPicture(true);
    ASSERT_TRUE(rig.Wia->Transfer(nullptr, false)) << rig.Wia->LastErrorStr();
    // The camera starts with three pictures, so the one just taken is number 4.
    EXPECT_EQ(rig.Numbers(), (std::vector<int>{4}));
    EXPECT_EQ(waits, 0) << "the created event ended the wait";
    EXPECT_EQ(rig.Wia->LastEvent(), vleItemDeleted);
    // Back to the original three: the new picture was deleted after its transfer, and the older
    // ones were not touched.
    EXPECT_EQ(rig.Camera->Folder()->Children().size(), 3u);
  }
}

TEST(WiaCameraTest, CameraThatNeverAnnouncesIsWaitedForBoundedly) {
  TVLWiaCameraSettings c;
  // Without an announcement the wait has to run out by itself.
  c.AnnouncesNewItems = false;
  TWiaRig rig({}, c);
  ASSERT_TRUE(rig.Wia->ConnectTo(1));
  int waits = 0;
  rig.Wia->SetWaitHook([&](int ms) {
    EXPECT_EQ(ms, 100);
    ++waits;
  });
  rig.Wia->SetTakePicture(true);
  ASSERT_TRUE(rig.Wia->Transfer(nullptr, false)) << rig.Wia->LastErrorStr();
  // 50 pauses of 100 ms bound the wait at 5000 ms. Running out is not an error: the transfer goes
  // on and succeeds.
  EXPECT_EQ(waits, 50);
  EXPECT_EQ(rig.Numbers(), (std::vector<int>{4})) << "the last picture is the new one";
}

TEST(WiaCameraTest, PictureLibjpegRejectsIsRefusedWithItsReason) {
  TVLWiaCameraSettings c;
  // Damages the picture that is transferred first, so the refusal names page 1.
  c.CorruptPicture = 1;
  TWiaRig rig({}, c);
  ASSERT_TRUE(rig.Wia->ConnectTo(1));
  // An odd size that no picture here has, so a changed bitmap would show at once.
  rig.Bitmap.Allocate(7, 5, vl24RGB, 0);
  EXPECT_FALSE(rig.Wia->Transfer(nullptr, false));
  EXPECT_TRUE(rig.Pages.empty());
  EXPECT_NE(rig.Wia->LastErrorStr().find("page 1 refused"), std::string::npos) << rig.Wia->LastErrorStr();
  EXPECT_EQ(rig.Bitmap.Width(), 7) << "the processing bitmap is left as it was";
}

}  // namespace
