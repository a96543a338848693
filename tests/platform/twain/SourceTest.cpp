// The virtual scanner through the manager: capability negotiation, its
// private settings, its events and every refusal of a bad call.
#include <algorithm>

#include "tests/platform/twain/TwainTestApp.h"

using namespace twaintest;

namespace {

// Each test opens the manager and the virtual scanner through TTestApp, reads and sets
// capabilities with GetCap and SetCap, and asks DSCondition for the reason after a refusal.
// Capabilities are set while the source is open but not enabled; Enable moves it on, and Disable
// brings it back. Events reach the application as messages in the window queue, which the source
// must be asked to interpret. The fixture counts live global memory blocks, so containers handed
// to the application have to be freed by it.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.Loaded());
    // Taken before the source is opened, so blocks held by the open source would show up in
    // TearDown as well.
    fBlocks = VLGlobalLiveBlockCount();
    ASSERT_TRUE(app.OpenVirtualScanner());
  }
  void TearDown() override {
    // The result is ignored, since many tests end with the source not enabled and the call is then
    // refused.
    app.Disable();
    EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocks) << "global memory handles leaked";
  }
  TTestApp app;
  size_t fBlocks = 0;
};

TEST_F(SourceTest, AnswersTheCapabilitiesTheNegotiationReads) {
  auto res = app.GetCap(ICAP_XRESOLUTION);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->ConType, TWON_RANGE);
  EXPECT_EQ(res->MinValue, 50);
  EXPECT_EQ(res->MaxValue, 1200);
  EXPECT_EQ(res->CurrentValue, 300);

  auto pixel = app.GetCap(ICAP_PIXELTYPE);
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->ConType, TWON_ENUMERATION);
  EXPECT_EQ(pixel->Items, (std::vector<double>{TWPT_BW, TWPT_GRAY, TWPT_RGB}));

  struct TOne {
    TW_UINT16 Cap;
    double Value;
  };
  // A transfer count of -1 means every page available. The width of 8.5 is exact in FIX32, so
  // comparing for equality is fair.
  for (TOne c : {TOne{CAP_UICONTROLLABLE, 1}, TOne{CAP_DUPLEX, TWDX_1PASSDUPLEX}, TOne{CAP_PAPERDETECTABLE, 1},
                 TOne{CAP_FEEDERLOADED, 1}, TOne{CAP_FEEDERENABLED, 0}, TOne{CAP_XFERCOUNT, -1},
                 TOne{ICAP_UNITS, TWUN_INCHES}, TOne{ICAP_PLANARCHUNKY, TWPC_CHUNKY},
                 TOne{ICAP_PIXELFLAVOR, TWPF_CHOCOLATE}, TOne{ICAP_PHYSICALWIDTH, 8.5}, TOne{ICAP_THRESHOLD, 128}}) {
    SCOPED_TRACE(c.Cap);
    EXPECT_EQ(app.CurrentOf(c.Cap), c.Value);
  }
  auto mech = app.GetCap(ICAP_XFERMECH);
  ASSERT_TRUE(mech);
  // Memory transfer must be among the mechanisms, whatever else is offered beside it.
  EXPECT_NE(std::find(mech->Items.begin(), mech->Items.end(), TWSX_MEMORY), mech->Items.end());

  auto caps = app.GetCap(CAP_SUPPORTEDCAPS);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->ConType, TWON_ARRAY);
  for (TW_UINT16 cap : {ICAP_BRIGHTNESS, ICAP_CONTRAST, ICAP_ROTATION, ICAP_ORIENTATION, CAP_AUTOFEED,
                        CAP_DUPLEXENABLED, ICAP_UNDEFINEDIMAGESIZE})
    EXPECT_NE(std::find(caps->Items.begin(), caps->Items.end(), cap), caps->Items.end()) << cap;
  // An unknown capability yields no container at all, and the condition code tells this apart from
  // a bad value.
  EXPECT_FALSE(app.GetCap(ICAP_XSCALING)) << "not a scaling scanner";
  EXPECT_EQ(app.DSCondition(), TWCC_CAPUNSUPPORTED);
}

TEST_F(SourceTest, SetsValuesAndKeepsDependentOnesConsistent) {
  EXPECT_EQ(app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
  // Read only after the pixel type was set, because the list depends on it. The current depth must
  // be one the new list contains, here 8.
  auto depth = app.GetCap(ICAP_BITDEPTH);
  ASSERT_TRUE(depth);
  EXPECT_EQ(depth->Items, (std::vector<double>{8, 16})) << "bit depths follow the pixel type";
  EXPECT_EQ(app.CurrentOf(ICAP_BITDEPTH), 8);
  EXPECT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, 16), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, 24), TWRC_FAILURE);
  // The depth was 16 a moment ago, which one-bit data does not allow, so the change of type has to
  // bring it to 1 by itself.
  EXPECT_EQ(app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(ICAP_BITDEPTH), 1);

  EXPECT_EQ(app.SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 150), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 150);
  // The range starts at 50 with a step of 1, so 200.25 becomes 200. The value is accepted but
  // altered, which TWRC_CHECKSTATUS reports in place of plain success.
  EXPECT_EQ(app.SetCap(ICAP_YRESOLUTION, TWTY_FIX32, 200.25), TWRC_CHECKSTATUS) << "snapped to the step";
  EXPECT_EQ(app.CurrentOf(ICAP_YRESOLUTION), 200);
  EXPECT_EQ(app.SetCap(ICAP_BRIGHTNESS, TWTY_FIX32, -250), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(CAP_DUPLEXENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  EXPECT_EQ(app.SetCap(CAP_XFERCOUNT, TWTY_INT16, 3), TWRC_SUCCESS);

  // An enumeration or a range sets its current value, as the negotiation sends them.
  TVLGlobalBlock en(VLTwainMakeEnumeration(TWTY_UINT16, {TWUN_INCHES}, 0, 0));
  // The application keeps ownership of a container it sends with MSG_SET; the block object frees
  // it, so the source must not.
  TW_CAPABILITY units{ICAP_UNITS, TWON_ENUMERATION, en.Get()};
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &units), TWRC_SUCCESS);
  // The last two arguments are the default and the current value. The default of 0 lies outside
  // the range of 50 to 1200, yet the call succeeds, because only the current value of 600 is
  // applied.
  TVLGlobalBlock range(VLTwainMakeRange(TWTY_FIX32, 50, 1200, 1, 0, 600));
  TW_CAPABILITY xres{ICAP_XRESOLUTION, TWON_RANGE, range.Get()};
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &xres), TWRC_SUCCESS);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 600);

  TW_CAPABILITY reset{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &reset), TWRC_SUCCESS);
  // MSG_RESET answers with a new container that belongs to the application. Without this call the
  // leak check in TearDown would fail.
  VLGlobalFree(reset.hContainer);
  EXPECT_EQ(app.CurrentOf(ICAP_XRESOLUTION), 300);

  // The layout: a standard size sets the frame, a frame clears the size.
  EXPECT_EQ(app.SetCap(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4), TWRC_SUCCESS);
  TW_IMAGELAYOUT layout{};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
  // 11.69 has no exact FIX32 form, hence the tolerance.
  EXPECT_NEAR(VLTwainFix32ToDouble(layout.Frame.Bottom), 11.69, 1e-3);
  // The order is left, top, right, bottom. A bottom of 20 inches is beyond the bed and comes back
  // as 14, while the call still counts as accepted.
  layout.Frame = {VLTwainDoubleToFix32(1), VLTwainDoubleToFix32(1), VLTwainDoubleToFix32(4),
                  VLTwainDoubleToFix32(20)};
  EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_CHECKSTATUS) << "clamped to the bed";
  EXPECT_EQ(VLTwainFix32ToDouble(layout.Frame.Bottom), 14);
  EXPECT_EQ(app.CurrentOf(ICAP_SUPPORTEDSIZES), TWSS_NONE);
}

// Every refusal of the source, with its condition code, in the state it is made in.
TEST_F(SourceTest, RefusesBadCallsWithTheirConditionCodes) {
  // Three bytes cannot even hold the item type and value of a one-value container, which take six.
  TVLGlobalBlock tiny = TVLGlobalBlock::Allocate(3);
  TVLGlobalBlock bad(VLTwainMakeOneValue(TWTY_UINT16, 9));
  TW_IMAGEINFO info{};
  TW_PENDINGXFERS pending{};
  TW_IMAGEMEMXFER mem{};
  struct TCase {
    const char* What;
    std::function<TW_UINT16()> Call;
    TW_UINT16 Cc;
  };
  // Sends the handle exactly as given. SetCap would build a proper container first and so could
  // not produce these cases.
  auto setWith = [&](TW_UINT16 cap, TW_UINT16 conType, TW_HANDLE h) {
    TW_CAPABILITY c{cap, conType, h};
    return app.DS(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
  };
  // State 4 is TWAIN's term for a source that is open but not enabled. The cases run in order
  // against one session, so each refused call must leave the source in this state for the next.
  // The lambdas refer to the locals above and are run while those are alive.
  const TCase state4[] = {
      {"capability without data", [&] { return app.DS(DG_CONTROL, DAT_CAPABILITY, MSG_GET, nullptr); },
       TWCC_BADVALUE},
      {"unknown capability", [&] { return app.SetCap(0x7777, TWTY_UINT16, 1); }, TWCC_CAPUNSUPPORTED},
      {"made-up container handle",
       [&] { return setWith(ICAP_PIXELTYPE, TWON_ONEVALUE, reinterpret_cast<TW_HANDLE>(uintptr_t{0xbad0})); },
       TWCC_BADVALUE},
      {"container shorter than its type", [&] { return setWith(ICAP_PIXELTYPE, TWON_ONEVALUE, tiny.Get()); },
       TWCC_BADVALUE},
      {"wrong container type", [&] { return setWith(ICAP_PIXELTYPE, 42, bad.Get()); }, TWCC_BADVALUE},
      {"pixel type not offered", [&] { return app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_CMYK); }, TWCC_BADVALUE},
      {"resolution out of range", [&] { return app.SetCap(ICAP_XRESOLUTION, TWTY_FIX32, 2400); }, TWCC_BADVALUE},
      {"fractional integer", [&] { return app.SetCap(ICAP_ORIENTATION, TWTY_FIX32, 1.5); }, TWCC_BADVALUE},
      {"transfer count 0", [&] { return app.SetCap(CAP_XFERCOUNT, TWTY_INT16, 0); }, TWCC_BADVALUE},
      {"read-only capability", [&] { return app.SetCap(CAP_UICONTROLLABLE, TWTY_BOOL, 0); }, TWCC_CAPBADOPERATION},
      {"image information before a transfer", [&] { return app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info); },
       TWCC_SEQERROR},
      {"end of a transfer that never began",
       [&] { return app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending); }, TWCC_SEQERROR},
      {"memory transfer in state 4", [&] { return app.DS(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &mem); },
       TWCC_SEQERROR},
      {"disable what is not enabled", [&] { return app.Disable(); }, TWCC_SEQERROR},
      {"enable without a window",
       [&] {
         // The parent handle is made up, so the source must check that it names a window before
         // accepting it.
         TW_USERINTERFACE ui{0, 0, reinterpret_cast<TW_HANDLE>(uintptr_t{0x4321})};
         return app.DS(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
       },
       TWCC_BADVALUE},
      {"enable without data", [&] { return app.DS(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr); },
       TWCC_BADVALUE},
      {"settings that are not ours",
       [&] {
         // The stated length matches the block, so the refusal has to come from the content, which
         // was never filled with settings.
         TVLGlobalBlock h = TVLGlobalBlock::Allocate(16);
         TW_CUSTOMDSDATA d{16, h.Get()};
         return app.DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &d);
       },
       TWCC_BADVALUE},
      {"settings longer than their block",
       [&] {
         TVLGlobalBlock h = TVLGlobalBlock::Allocate(16);
         // The caller claims 1000 bytes for a block of 16. The length has to be checked against
         // the block, or reading would run past its end.
         TW_CUSTOMDSDATA d{1000, h.Get()};
         return app.DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &d);
       },
       TWCC_BADVALUE},
      {"file format the source cannot write",
       [&] {
         TW_SETUPFILEXFER f{};
         VLTwainSetString(f.FileName, "/tmp/x.png");
         f.Format = TWFF_PNG;
         return app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f);
       },
       TWCC_BADVALUE},
      {"file name without terminator",
       [&] {
         TW_SETUPFILEXFER f{};
         // Every character is filled, leaving no terminator. The format is one the source accepts,
         // so only the name can cause the refusal.
         std::memset(f.FileName, 'a', sizeof f.FileName);
         f.Format = TWFF_BMP;
         return app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &f);
       },
       TWCC_BADVALUE},
      {"layout with right before left",
       [&] {
         TW_IMAGELAYOUT l{};
         // Left is 5 and right is 2; top and bottom are in order, so the width alone is wrong.
         l.Frame = {VLTwainDoubleToFix32(5), VLTwainDoubleToFix32(0), VLTwainDoubleToFix32(2),
                    VLTwainDoubleToFix32(3)};
         return app.DS(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l);
       },
       TWCC_BADVALUE},
      {"unknown triplet", [&] { return app.DS(DG_IMAGE, DAT_PALETTE8, MSG_GET, &info); }, TWCC_BADPROTOCOL},
  };
  // The return code is the same for every case, so the condition code is what tells the reasons
  // apart. It is fetched before the next call can replace it.
  for (const TCase& c : state4) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Call(), TWRC_FAILURE);
    EXPECT_EQ(app.DSCondition(), c.Cc);
  }

  // Enabling posts the ready message, but nobody fetches it here. The source therefore stays in
  // state 5, and the transfer tried below still comes too early.
  ASSERT_EQ(app.Enable(), TWRC_SUCCESS);
  const TCase state5[] = {
      {"setting a capability while enabled", [&] { return app.SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY); },
       TWCC_SEQERROR},
      {"a second enable", [&] { return app.Enable(); }, TWCC_SEQERROR},
      {"a transfer before MSG_XFERREADY",
       [&] {
         TW_HANDLE h = nullptr;
         return app.DS(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
       },
       TWCC_SEQERROR},
      {"an event without a message",
       [&] {
         TW_EVENT e{nullptr, 0};
         return app.DS(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e);
       },
       TWCC_BADVALUE},
      {"closing the source while enabled", [&] { return app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &app.Source()); },
       TWCC_SEQERROR},
  };
  for (const TCase& c : state5) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Call(), TWRC_FAILURE);
    // Closing a source is a request to the manager, so its condition is kept there and not in the
    // source. The std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(c.What == std::string("closing the source while enabled") ? app.MgrCondition() : app.DSCondition(),
              c.Cc);
  }
  // A message that is not the source's is passed back to the application.
  TVLMessage other{app.Window(), VLWM_USER, 1, 2, 0};
  // The field starts as 0xAB so that the check below proves the source wrote MSG_NULL into it.
  TW_EVENT e{&other, 0xAB};
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e), TWRC_NOTDSEVENT);
  EXPECT_EQ(+e.TWMessage, MSG_NULL);
}

// The settings travel as a block of text, which is read and parsed first and then replaced by
// settings that make the device refuse things.
TEST_F(SourceTest, PrivateSettingsRoundTripAndChangeTheDevice) {
  TW_CUSTOMDSDATA data{};
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_SUCCESS);
  std::string block;
  {
    // The source allocated this block, but the application owns it from here on. The lock is
    // declared after its owner, so it is released before the block is freed.
    TVLGlobalBlock h(data.hData);
    TVLGlobalLock lock(h.Get());
    // The block may be larger than the data, so the text is cut at InfoLength and not at the size
    // of the block.
    ASSERT_GE(lock.Size(), data.InfoLength);
    block.assign(static_cast<const char*>(lock.Get()), data.InfoLength);
  }
  auto parsed = TVLVirtualScannerSettings::Parse(block);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Sheets, 5);

  // Starts from the defaults and changes only what the checks need. A capability in RefuseCaps
  // disappears from queries and from the list of supported ones, while one in RejectSetCaps can
  // still be read but not set.
  TVLVirtualScannerSettings s;
  s.Sheets = 0;
  s.RefuseCaps = {CAP_UICONTROLLABLE};
  s.RejectSetCaps = {ICAP_BRIGHTNESS};
  s.VanillaBW = true;
  ASSERT_TRUE(app.SetSettings(s));
  EXPECT_FALSE(app.GetCap(CAP_UICONTROLLABLE)) << "a source that does not know the capability";
  EXPECT_EQ(app.DSCondition(), TWCC_CAPUNSUPPORTED);
  auto caps = app.GetCap(CAP_SUPPORTEDCAPS);
  ASSERT_TRUE(caps);
  EXPECT_EQ(std::find(caps->Items.begin(), caps->Items.end(), CAP_UICONTROLLABLE), caps->Items.end());
  EXPECT_TRUE(app.GetCap(ICAP_BRIGHTNESS)) << "readable";
  EXPECT_EQ(app.SetCap(ICAP_BRIGHTNESS, TWTY_FIX32, 10), TWRC_FAILURE) << "but not settable";
  // With VanillaBW the flavour is fixed, so a request for the other one is refused and the current
  // value stays vanilla.
  EXPECT_EQ(app.SetCap(ICAP_PIXELFLAVOR, TWTY_UINT16, TWPF_CHOCOLATE), TWRC_FAILURE);
  EXPECT_EQ(app.CurrentOf(ICAP_PIXELFLAVOR), TWPF_VANILLA);
  // Follows from Sheets being 0; the same setting makes enabling fail below once the feeder is
  // chosen.
  EXPECT_EQ(app.CurrentOf(CAP_FEEDERLOADED), 0);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  EXPECT_EQ(app.Enable(), TWRC_FAILURE) << "an empty feeder";
  EXPECT_EQ(app.DSCondition(), TWCC_NOMEDIA);
}

// What the source posts for each way of enabling it, and what it does not.
TEST_F(SourceTest, PostsItsEventsToTheParentWindow) {
  struct TCase {
    const char* What;
    bool CancelFromUI, ShowUI;
    TW_UINT16 Enable, Event;
  };
  // Three inputs decide the event. A normal enable reports a ready transfer unless the dialog was
  // cancelled, which asks for the source to be closed. Enabling for the settings dialog only never
  // leads to a transfer: OK gives MSG_CLOSEDSOK and cancel gives MSG_CLOSEDSREQ.
  for (TCase c : {TCase{"scan", false, false, MSG_ENABLEDS, MSG_XFERREADY},
                  TCase{"scan with the dialog", false, true, MSG_ENABLEDS, MSG_XFERREADY},
                  TCase{"dialog cancelled", true, true, MSG_ENABLEDS, MSG_CLOSEDSREQ},
                  TCase{"settings dialog closed with OK", false, true, MSG_ENABLEDSUIONLY, MSG_CLOSEDSOK},
                  TCase{"settings dialog cancelled", true, true, MSG_ENABLEDSUIONLY, MSG_CLOSEDSREQ}}) {
    SCOPED_TRACE(c.What);
    TVLVirtualScannerSettings s;
    s.CancelFromUI = c.CancelFromUI;
    // Must come before Enable. Each pass ends with Disable, so the next one can change the
    // settings again.
    ASSERT_TRUE(app.SetSettings(s));
    ASSERT_EQ(app.Enable(c.ShowUI, c.Enable), TWRC_SUCCESS);
    // Exactly one message is expected; the count after it is fetched shows that nothing else was
    // posted meanwhile.
    EXPECT_EQ(VLWinQueuedMessageCount(), 1u);
    EXPECT_EQ(app.NextSourceEvent(), c.Event);
    EXPECT_EQ(VLWinQueuedMessageCount(), 0u);
    if (c.Event == MSG_XFERREADY) {
      TW_PENDINGXFERS p{};
      // Once MSG_XFERREADY has been delivered, pages are pending and must be dropped before the
      // source can be disabled. The other events leave nothing pending.
      ASSERT_EQ(app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
    }
    EXPECT_EQ(app.Disable(), TWRC_SUCCESS);
  }
  // A message posted before the source was disabled carries nothing afterwards.
  ASSERT_EQ(app.Enable(), TWRC_SUCCESS);
  // Disabling leaves the posted message in the queue, so after the second enable there are two: an
  // old one and then a fresh one.
  ASSERT_EQ(app.Disable(), TWRC_SUCCESS);
  ASSERT_EQ(app.Enable(), TWRC_SUCCESS);
  TVLMessage stale;
  // Takes the older message out by hand, so that NextSourceEvent meets the fresh one first.
  ASSERT_TRUE(VLWinPeekMessage(stale, nullptr, 0, 0, VLPM_REMOVE));
  EXPECT_EQ(app.NextSourceEvent(), MSG_XFERREADY);
  TW_EVENT e{&stale, 0};
  // The old message is still recognised as the source's own, so the application must not dispatch
  // it, but it no longer announces a transfer.
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e), TWRC_DSEVENT);
  EXPECT_EQ(+e.TWMessage, MSG_NULL);
}

}  // namespace
