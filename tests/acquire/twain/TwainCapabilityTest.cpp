// Capability value lists, container reads and writes against a scripted
// source, and the read and send sequences against the virtual scanner.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "acquire/TwainCapabilities.h"
#include "acquire/TwainSession.h"
#include "platform/twain/TwainContainer.h"
#include "tests/acquire/twain/TwainAcquireFixture.h"

namespace {

// ---------------------------------------------------------------------------
// Value lists

TEST(TwainValueListTest, ChangeSetsFollowEveryKindOfChange) {
  TVLIntegerList l;
  EXPECT_EQ(l.Changed(), 0);
  l.SetCurrentValue(0);  // the same value: nothing changed
  EXPECT_EQ(l.Changed(), 0);
  l.SetCurrentValue(5);
  // The marks are bits that add up: each kind of change sets its own and leaves the earlier ones
  // standing.
  EXPECT_EQ(l.Changed(), vllCurrentValue);
  l.Add(1);
  EXPECT_EQ(l.Changed(), vllCurrentValue | vllItems);
  l.SetRangeStep(2);
  EXPECT_EQ(l.Changed(), vllCurrentValue | vllItems | vllRange);
  // The four edits build on each other: {1} becomes {7, 1}, then {8, 1}, then {1}, then three
  // items. SetItem and Delete rely on an item 0 being there.
  for (auto change : std::vector<std::function<void(TVLIntegerList&)>>{
           [](TVLIntegerList& x) { x.Insert(0, 7); }, [](TVLIntegerList& x) { x.SetItem(0, 8); },
           [](TVLIntegerList& x) { x.Delete(0); }, [](TVLIntegerList& x) { x.SetCount(3); }}) {
    // Emptied before every edit, so the check shows the mark of that edit alone.
    l.SetChanged(0);
    change(l);
    EXPECT_EQ(l.Changed(), vllItems);
  }
  TVLIntegerList copy;
  // Assign carries the marks along with the items, so the copy has the same changes pending as its
  // source.
  copy.Assign(l);
  EXPECT_EQ(copy.Items(), l.Items());
  EXPECT_EQ(copy.Changed(), l.Changed());
  // Clear resets more than the items: the current value 5, the range step 2 and the marks go as
  // well.
  l.Clear();
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.CurrentValue(), 0);
  EXPECT_EQ(l.RangeStep(), 0);
  EXPECT_EQ(l.Changed(), 0);
}

TEST(TwainValueListTest, IndexOfComparesStoredBytes) {
  TVLDoubleList l;
  l.Add(0.0);
  l.Add(0.1 + 0.2);
  // Equal as numbers, but the sign bit differs, so a comparison of bytes finds no match.
  EXPECT_EQ(l.IndexOf(-0.0), -1);
  // The stored sum is 0.30000000000000004, whose last bits differ from those of 0.3; only the same
  // sum finds it, as the next line shows.
  EXPECT_EQ(l.IndexOf(0.3), -1);
  EXPECT_EQ(l.IndexOf(0.1 + 0.2), 1);
}

TEST(TwainValueListTest, ListingText) {
  TVLIntegerList empty;
  EXPECT_EQ(empty.AsString(), "-");
  TVLIntegerList items;
  for (int v : {0, 1, 2}) items.Add(v);
  EXPECT_EQ(items.AsString(), "0, 1, 2");
  items.SetCurrentValue(2);
  // Once a current value is set it leads, and the items follow in brackets.
  EXPECT_EQ(items.AsString(), "2 (0, 1, 2)");
  TVLIntegerList one;
  one.Add(4);
  EXPECT_EQ(one.AsString(), "4");
  one.SetCurrentValue(4);
  // A single item equal to the current value is not repeated as "4 (4)".
  EXPECT_EQ(one.AsString(), "4");
  TVLDoubleList range;
  range.SetRangeMin(50);
  range.SetRangeMax(1200);
  range.SetRangeStep(1);
  range.SetCurrentValue(300);
  // A step of 1 is left out of the text, while the 0.5 below is spelled out; thousands are
  // separated by a comma.
  EXPECT_EQ(range.AsString(), "300 (50 - 1,200)");
  range.SetRangeStep(0.5);
  EXPECT_EQ(range.AsString(), "300 (50 - 1,200, Step: 0.5)");
}

TEST(TwainValueListTest, ShortNumberRule) {
  struct Case {
    double V;
    const char* Text;
  };
  // Surplus digits are cut and not rounded: 0.999 gives 0.99. A small positive value keeps two
  // digits after its leading zeros, so 0.0123456 gives 0.012, but -0.0123 keeps just two decimals
  // and gives -0.01.
  for (Case c : {Case{0.0123456, "0.012"}, Case{0.5, "0.5"}, Case{-0.25, "-0.25"}, Case{1234.5, "1,234.5"},
                 Case{0, "0"}, Case{300, "300"}, Case{2.2, "2.2"}, Case{-1, "-1"}, Case{1234567.891, "1,234,567.89"},
                 Case{0.000001234, "0.0000012"}, Case{-0.0123, "-0.01"}, Case{0.999, "0.99"}}) {
    EXPECT_EQ(VLShortNumberText(c.V), c.Text) << c.V;
  }
}

TEST(TwainCapabilityNameTest, TableNamesTheCodesItSpells) {
  EXPECT_EQ(VLTW_CapabilityNames().size(), 165u);
  EXPECT_EQ(VLTW_CapabilityName(CAP_XFERCOUNT), "Cap_XferCount");
  EXPECT_EQ(VLTW_CapabilityName(ICAP_PIXELTYPE), "Icap_PixelType");
  EXPECT_EQ(VLTW_CapabilityName(CAP_DOUBLEFEEDDETECTION), "Cap_DoubleFeedDetection");
  EXPECT_EQ(VLTW_CapabilityName(ICAP_AUTOMATICCOLORENABLED), "Icap_AutomaticColorEnabled");
  EXPECT_EQ(VLTW_CapabilityName(0x1202), "Acap_XferMech");
  // A code without a name in the table is shown as a dollar sign and its hexadecimal digits.
  EXPECT_EQ(VLTW_CapabilityName(0x8001), "$8001");
  std::map<int, int> seen;
  // The count is raised before it is compared, so a code listed twice would give 2 at its second
  // entry.
  for (const TVLTWCapabilityName& n : VLTW_CapabilityNames()) EXPECT_EQ(++seen[n.Code], 1) << n.Name;
}

TEST(TwainFrameTest, WholePageFrames) {
  struct Case {
    double L, T, R, B;
    bool Whole;
  };
  // A right or bottom edge of 0 counts as the whole page, and small deviations are tolerated:
  // 8.495 x 11.005 still passes for 8.5 x 11. A left edge of 0.5 fails even though the other edges
  // match.
  for (Case c : {Case{0, 0, 8.5, 11, true}, Case{0, 0, 8.5, 10, false}, Case{0, 0, 0, 5, true},
                 Case{0, 0, 8.5, 0, true}, Case{0.5, 0, 8.5, 11, false}, Case{0, 0, 8.495, 11.005, true}})
    EXPECT_EQ(VLTW_FrameIsWholePage(c.L, c.T, c.R, c.B, 8.5, 11), c.Whole) << c.R << " x " << c.B;
}

// ---------------------------------------------------------------------------
// A scripted source: answers MSG_GET from a table, records every MSG_SET.

struct SentContainer {
  TW_UINT16 Cap;
  // The parsed content and not the handle, so it can be examined after the sender has freed its
  // block.
  TVLTwainContainer Value;
};

struct Script {
  // Makers rather than finished containers: each MSG_GET needs a block of its own, because the
  // reader frees what it receives. The maker also fills in the container type.
  std::map<TW_UINT16, std::function<TW_HANDLE(TW_UINT16& conType)>> Answers;
  std::vector<SentContainer> Sent;
};
// The entry point is a plain function without a context argument, so it reaches the running test's
// script through this pointer.
Script* gScript = nullptr;

TW_UINT16 ScriptedEntry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (dg == DG_CONTROL && dat == DAT_STATUS) {
    // Whatever failed, the condition reported is that the capability is unsupported.
    static_cast<TW_STATUS*>(data)->ConditionCode = TWCC_CAPUNSUPPORTED;
    return TWRC_SUCCESS;
  }
  if (dg != DG_CONTROL || dat != DAT_CAPABILITY) return TWRC_FAILURE;
  auto* cap = static_cast<TW_CAPABILITY*>(data);
  auto it = gScript->Answers.find(cap->Cap);
  // This applies to writes as well: a capability accepts MSG_SET only after the test has given it
  // an answer.
  if (it == gScript->Answers.end()) return TWRC_FAILURE;
  if (msg == MSG_GET) {
    // Ownership of the block passes to the caller; the block count in TearDown notices one that is
    // not freed.
    cap->hContainer = it->second(cap->ConType);
    return TWRC_SUCCESS;
  }
  if (msg == MSG_SET) {
    // Parsed during the call, while the sender's block still exists. A container that cannot be
    // read is refused and does not appear in Sent.
    auto c = VLTwainReadContainer(cap->ConType, cap->hContainer);
    if (!c) return TWRC_FAILURE;
    gScript->Sent.push_back({cap->Cap, *c});
    return TWRC_SUCCESS;
  }
  return TWRC_FAILURE;
}

class ScriptedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script;
    grec.DSM_Entry = ScriptedEntry;
    grec.nState = 4;
    grec.TWParams = &params;
    grec.TransferMode = tmNative;
    // The baseline for the leak check, taken before the test allocates its first container.
    fBlocks = VLGlobalLiveBlockCount();
    // The options are global and some tests add bits to them, so TearDown puts this value back.
    fOptions = VLGlobalSettings().TwainCompatibilityOptions;
  }
  void TearDown() override {
    gScript = nullptr;
    EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocks) << "containers leaked";
    VLGlobalSettings().TwainCompatibilityOptions = fOptions;
  }
  void Answer(TW_UINT16 cap, TW_UINT16 conType, std::function<TW_HANDLE()> make) {
    // A second call for the same capability replaces the earlier answer.
    script.Answers[cap] = [conType, make](TW_UINT16& ct) {
      ct = conType;
      return make();
    };
  }
  // Keeps the order of arrival, so a test can check which of several writes to one capability came
  // first.
  std::vector<SentContainer> SentFor(TW_UINT16 cap) const {
    std::vector<SentContainer> out;
    for (const auto& s : script.Sent)
      if (s.Cap == cap) out.push_back(s);
    return out;
  }

  Script script;
  TVLTwainParams params;
  TGrec grec;
  size_t fBlocks = 0;
  int fOptions = 0;
};

TEST_F(ScriptedSourceTest, ListReadsByContainerType) {
  // The source reports -1 as its resolution, and the list shows 300 instead, both as its item and
  // as its current value.
  Answer(ICAP_XRESOLUTION, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_FIX32, -1); });
  TVLDoubleList x;
  ASSERT_TRUE(GetFix32asDouble(grec, ICAP_XRESOLUTION, x));
  EXPECT_EQ(x.Items(), std::vector<double>{300});
  EXPECT_EQ(x.CurrentValue(), 300);

  Answer(ICAP_PIXELTYPE, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_UINT16, {0, 1, 2}, 1, 0); });
  TVLIntegerList pt;
  ASSERT_TRUE(GetUINT16asInteger(grec, ICAP_PIXELTYPE, pt));
  EXPECT_EQ(pt.Items(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(pt.CurrentValue(), 1);

  Answer(ICAP_BITDEPTH, TWON_ARRAY, [] { return VLTwainMakeArray(TWTY_UINT16, {8, 16}); });
  TVLIntegerList bd;
  // A leftover that the read has to remove, since the array brings no current value to overwrite
  // it.
  bd.SetCurrentValue(9);
  ASSERT_TRUE(GetUINT16asInteger(grec, ICAP_BITDEPTH, bd));
  EXPECT_EQ(bd.Items(), (std::vector<int32_t>{8, 16}));
  EXPECT_EQ(bd.CurrentValue(), 0);  // cleared first; an array has no current value

  Answer(ICAP_CONTRAST, TWON_RANGE, [] { return VLTwainMakeRange(TWTY_FIX32, -1000, 1000, 0.5, 7, -0.25); });
  TVLDoubleList contrast;
  ASSERT_TRUE(GetFix32asDouble(grec, ICAP_CONTRAST, contrast));
  EXPECT_EQ(contrast.RangeMin(), -1000);
  EXPECT_EQ(contrast.RangeMax(), 1000);
  EXPECT_EQ(contrast.RangeStep(), 0.5);
  // The last argument of the maker comes through as the current value, not the 7 before it.
  EXPECT_EQ(contrast.CurrentValue(), -0.25);

  // An empty enumeration is no answer for numbers, but an empty choice of codes.
  Answer(ICAP_ROTATION, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_FIX32, {}, 0, 0); });
  Answer(ICAP_ORIENTATION, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_UINT16, {}, 0, 0); });
  TVLDoubleList rot;
  TVLIntegerList orient;
  EXPECT_FALSE(GetFix32asDouble(grec, ICAP_ROTATION, rot));
  EXPECT_TRUE(GetUINT16asInteger(grec, ICAP_ORIENTATION, orient));
  EXPECT_EQ(orient.Count(), 0);

  // A block shorter than it claims is refused, not read past its end.
  Answer(ICAP_SUPPORTEDSIZES, TWON_ENUMERATION, [] {
    // Room for the enumeration header alone: a 2-byte type and three 4-byte fields make 14 bytes,
    // while the count below claims 1000 items of 2 bytes each.
    TW_HANDLE h = VLGlobalAlloc(VLGHND, 14);
    TVLGlobalLock lock(h);
    uint16_t type = TWTY_UINT16;
    uint32_t count = 1000;
    // Copied bytewise because the packed header puts the 4-byte count at offset 2, where a direct
    // access would be misaligned.
    std::memcpy(lock.Bytes(), &type, 2);
    std::memcpy(lock.Bytes() + 2, &count, 4);
    return h;
  });
  TVLIntegerList sizes;
  EXPECT_FALSE(GetUINT16asInteger(grec, ICAP_SUPPORTEDSIZES, sizes));
}

TEST_F(ScriptedSourceTest, SingleValueReads) {
  Answer(CAP_FEEDERENABLED, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_BOOL, {1}, 0, 0); });
  Answer(CAP_AUTOFEED, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_BOOL, {0, 1}, 0, 0); });
  Answer(CAP_DUPLEX, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_UINT16, 2); });
  Answer(CAP_XFERCOUNT, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_INT16, -1); });
  Answer(ICAP_GAMMA, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_FIX32, {2.2}, 0, 0); });
  bool b = false;
  // An enumeration with a single item is as good as one value: the item 1 is read as true.
  EXPECT_TRUE(GetOneBool(grec, CAP_FEEDERENABLED, b));
  EXPECT_TRUE(b);
  // Reset so that the next read, which succeeds without storing anything, can be told from one
  // that stores true.
  b = false;
  EXPECT_TRUE(GetOneBool(grec, CAP_AUTOFEED, b));  // a choice of two leaves the value alone
  EXPECT_FALSE(b);
  int v = 0;
  EXPECT_TRUE(GetOneUINT16(grec, CAP_DUPLEX, v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(GetOneINT16(grec, CAP_XFERCOUNT, v));
  // The type matters: read as unsigned, the same 16 bits would come out as 65535.
  EXPECT_EQ(v, -1);
  double g = 0;
  // Refused although the enumeration holds just one item, unlike the boolean read above.
  EXPECT_FALSE(GetOneFIX32asDouble(grec, ICAP_GAMMA, g));  // one values only
  EXPECT_EQ(GetCapabilityType(grec, CAP_XFERCOUNT), TWTY_INT16);
  // The script has no answer for this capability, and 65535 stands for an unknown type.
  EXPECT_EQ(GetCapabilityType(grec, ICAP_FILTER), 65535);
}

TEST_F(ScriptedSourceTest, ListWritesSendOnlyWhatChanged) {
  Answer(ICAP_PIXELTYPE, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_UINT16, 2); });
  Answer(ICAP_CONTRAST, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_FIX32, 0); });
  TVLIntegerList pt;
  // An unmarked list counts as success, so a false result is left to mean a real failure.
  EXPECT_TRUE(SetIntegerAsUINT16Capability(grec, ICAP_PIXELTYPE, pt));  // nothing to send
  EXPECT_TRUE(script.Sent.empty());

  pt.Add(0);
  pt.Add(1);
  pt.SetCurrentValue(2);  // not among the items
  EXPECT_TRUE(SetIntegerAsUINT16Capability(grec, ICAP_PIXELTYPE, pt));
  // Two marks give two writes: the items as an enumeration first, then the current value on its
  // own.
  ASSERT_EQ(script.Sent.size(), 2u);
  EXPECT_EQ(script.Sent[0].Value.ConType, TWON_ENUMERATION);
  // The value 2 is not in {0, 1}, so there is no position to name and the index goes out with all
  // bits set.
  EXPECT_EQ(script.Sent[0].Value.CurrentIndex, 0xFFFFFFFFu);
  EXPECT_EQ(script.Sent[0].Value.Items, (std::vector<double>{0, 1}));
  EXPECT_EQ(script.Sent[1].Value.ConType, TWON_ONEVALUE);
  EXPECT_EQ(script.Sent[1].Value.Items, std::vector<double>{2});

  script.Sent.clear();
  TVLDoubleList contrast;
  contrast.SetRangeMin(-10);
  contrast.SetRangeMax(10);
  contrast.SetRangeStep(0.5);
  // Narrows the marks to the range, so that the single write expected below is the range
  // container.
  contrast.SetChanged(vllRange);
  EXPECT_TRUE(SetDoubleAsFIX32Capability(grec, ICAP_CONTRAST, contrast));
  ASSERT_EQ(script.Sent.size(), 1u);
  EXPECT_EQ(script.Sent[0].Value.ConType, TWON_RANGE);
  EXPECT_EQ(script.Sent[0].Value.StepSize, 0.5);
  EXPECT_EQ(script.Sent[0].Value.DefaultValue, 0);

  // Without the capability nothing is written.
  script.Sent.clear();
  // ICAP_AUTOBRIGHT has no answer in this script, so the setter gives up before sending.
  EXPECT_FALSE(SetOneBoolCapability(grec, ICAP_AUTOBRIGHT, true));
  EXPECT_TRUE(script.Sent.empty());
}

TEST_F(ScriptedSourceTest, SendSequenceValues) {
  // The entry point refuses capabilities it has no answer for, so each one whose write is checked
  // below needs one, whatever its value.
  for (TW_UINT16 cap : {ICAP_PIXELTYPE, ICAP_FILTER, CAP_XFERCOUNT, ICAP_UNDEFINEDIMAGESIZE, ICAP_PIXELFLAVOR,
                        ICAP_COMPRESSION, CAP_FEEDERENABLED, CAP_AUTOSCAN, CAP_INDICATORS, ICAP_HIGHLIGHT})
    Answer(cap, TWON_ONEVALUE, [] { return VLTwainMakeOneValue(TWTY_UINT16, 0); });
  // Inches, code 0, deliberately do not come first, so that the index sent later has to be looked
  // up.
  Answer(ICAP_UNITS, TWON_ENUMERATION, [] { return VLTwainMakeEnumeration(TWTY_UINT16, {1, 0, 5}, 0, 0); });
  TVLTWSourceCaps& c = params.Capabilities();
  c.fPixelType.SetCurrentValue(TWPT_CMY);
  c.fFilter = vltwNone;
  c.fAcceptedImages = -1;
  c.fHighlight = 250.5;
  // Needed for the optional writes such as ICAP_UNDEFINEDIMAGESIZE; TearDown restores the setting.
  VLGlobalSettings().TwainCompatibilityOptions |= vltcExplicitlySetCapabilities;
  ASSERT_TRUE(VLTW_SetCapabilities(grec));

  // Gives the last value written, or nothing if the capability was not written or its last
  // container was of another type. Either case then fails the comparison with a number.
  auto one = [&](TW_UINT16 cap) -> std::optional<double> {
    auto s = SentFor(cap);
    if (s.empty() || s.back().Value.ConType != TWON_ONEVALUE) return std::nullopt;
    return s.back().Value.Items.at(0);
  };
  EXPECT_EQ(one(ICAP_PIXELTYPE), 2);  // CMY goes out as RGB
  // The substitution is also stored in the params, so they agree with what the source was told.
  EXPECT_EQ(c.fPixelType.CurrentValue(), 2);
  EXPECT_EQ(one(ICAP_FILTER), TWFT_NONE);
  EXPECT_EQ(one(CAP_XFERCOUNT), -1);
  EXPECT_EQ(one(ICAP_UNDEFINEDIMAGESIZE), 1);  // explicit: always TRUE, never FALSE
  EXPECT_EQ(one(ICAP_PIXELFLAVOR), TWPF_CHOCOLATE);
  EXPECT_EQ(one(ICAP_HIGHLIGHT), 250.5);
  // Units: the offered units with inches current, then inches itself.
  auto units = SentFor(ICAP_UNITS);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].Value.ConType, TWON_ENUMERATION);
  // The position of inches in the offered list {1, 0, 5}, not the unit's code.
  EXPECT_EQ(units[0].Value.CurrentIndex, 1u);
  EXPECT_EQ(units[1].Value.Items, std::vector<double>{TWUN_INCHES});

  // -2 sends no transfer count at all.
  script.Sent.clear();
  c.fAcceptedImages = -2;
  VLTW_SetCapabilities(grec);
  EXPECT_TRUE(SentFor(CAP_XFERCOUNT).empty());
}

// ---------------------------------------------------------------------------
// Against the virtual scanner

class TwainCapabilityTest : public vltest::TwainAcquireTest {};

TEST_F(TwainCapabilityTest, ReadingTheScannerFillsTheCache) {
  EXPECT_FALSE(Params->CapabilitiesValid());
  TVLDoubleList& x = Params->XResolution();  // a cached read opens the source
  EXPECT_TRUE(Params->CapabilitiesValid());
  EXPECT_EQ(x.RangeMin(), 50);
  EXPECT_EQ(x.RangeMax(), 1200);
  EXPECT_EQ(x.CurrentValue(), 300);
  EXPECT_EQ(Params->PixelType().Items(), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Params->PixelType().CurrentValue(), 2);
  EXPECT_EQ(Params->XScaling().Items(), std::vector<double>{1});  // the scanner has no scaling
  EXPECT_DOUBLE_EQ(Params->PhysicalWidth(), 8.5);
  EXPECT_DOUBLE_EQ(Params->PhysicalHeight(), 14);
  EXPECT_NEAR(Params->Gamma(), 2.2, 1e-4);
  EXPECT_TRUE(Params->DuplexSupported());
  EXPECT_TRUE(Params->FeederLoaded());
  EXPECT_TRUE(Params->PaperDetectable());
  EXPECT_TRUE(Params->DeviceOnline());
  EXPECT_FALSE(Params->FeederEnabled());
  EXPECT_TRUE(Params->AutoFeed());
  EXPECT_EQ(Params->AcceptedImages(), -1);
  // The scanner does not offer this capability, so the cache holds the value for undefined instead
  // of a device setting.
  EXPECT_EQ(Params->Filter(), vltwUndefined);
  EXPECT_EQ(Params->Highlight(), -1);
  EXPECT_EQ(Params->AutoDiscardBlankPages(), -2);
  EXPECT_EQ(Params->Orientation().CurrentValue(), TWOR_ROT0);
  // Values that were merely read carry no marks; otherwise the next send would write them back to
  // the source as if they had been requested.
  for (TVLDoubleList* l : {&Params->XResolution(), &Params->Contrast(), &Params->Threshold()})
    EXPECT_EQ(l->Changed(), 0);
  EXPECT_EQ(Params->PixelType().Changed(), 0);

}

TEST_F(TwainCapabilityTest, SelectingAnotherSourceReadsItAtOnce) {
  Params->XResolution();
  ASSERT_TRUE(Params->CapabilitiesValid());
  // A pending request that the change of source must discard.
  Params->XResolution().SetCurrentValue(150);
  // Drops the lines of the first opening, so an empty log proves that selecting the same source
  // does nothing.
  ClearLog();
  Params->SetSelectedSource(Params->SelectedSource());  // the same source: nothing read
  EXPECT_TRUE(Log().empty());
  // One past the list is the manager's default source, the scanner again.
  Params->SetSelectedSource(static_cast<int>(Params->SourceListData().size()));
  EXPECT_TRUE(Params->CapabilitiesValid());
  EXPECT_TRUE(LogHas("VLTW_OpenSource", "Opening default source"));
  EXPECT_EQ(Params->XResolution().CurrentValue(), 300);  // what the source has, not the old request
  // The new values come from the device, so nothing is left to send.
  EXPECT_EQ(Params->XResolution().Changed(), 0);
}

TEST_F(TwainCapabilityTest, AMissingDeviceStillMarksTheCacheValid) {
  // No library exists at this path, so the manager cannot be loaded and the read fails.
  VLGlobalSettings().TwainManagerPath = fTemp.File("no-such-manager.so");
  TVLTwainParams params;
  EXPECT_FALSE(params.GetFromScanner());
  // Valid means that a read was attempted, not that it succeeded.
  EXPECT_TRUE(params.CapabilitiesValid());
  TVLInsideTwain::SetIsInsideTwain(true);  // while another operation runs
  TVLTwainParams busy;
  EXPECT_FALSE(busy.GetFromScanner());
  EXPECT_TRUE(busy.CapabilitiesValid());
  // The flag is static and shared by all params objects, so leaving it set would make later
  // operations believe another one is running.
  TVLInsideTwain::SetIsInsideTwain(false);
}

TEST_F(TwainCapabilityTest, SourceInCentimetresIsReadInInches) {
  TVLVirtualScannerSettings s;
  s.Units = TWUN_CENTIMETERS;
  Configure(s);
  VLGlobalSettings().TwainCompatibilityOptions |= vltcExplicitAcquireFrame;
  ASSERT_TRUE(Params->GetFromScanner());
  // The scanner reports 21.59 cm, which has to arrive as 8.5 inches.
  EXPECT_DOUBLE_EQ(Params->PhysicalWidth(), 8.5);
  // The fixed-point format has steps of 1/65536, so a value converted from centimetres may be
  // slightly off.
  EXPECT_NEAR(Params->AcquireFrameBottom(), 11, 1e-4);
  // Letter on legal glass is not the whole page.
  EXPECT_TRUE(Params->AcquireFrameEnabled());
}

TEST_F(TwainCapabilityTest, UpdateKeepsTheRequestsMarkedAndTheScannerTakesThem) {
  Params->Brightness().SetCurrentValue(100);
  Params->SetAcquireFrameEnabled(true);
  Params->SetAcquireFrameRight(4.25);
  Params->SetAcquireFrameBottom(5.5);
  Params->Update();
  // Update keeps the mark although the value has been sent, so a later acquisition sends the
  // request again.
  EXPECT_EQ(Params->Brightness().Changed(), vllCurrentValue);
  EXPECT_EQ(Params->Brightness().CurrentValue(), 100);
  EXPECT_NEAR(Params->AcquireFrameRight(), 4.25, 1e-4);
  // The pages come out at the frame's size.
  TVLVirtualScannerSettings s;
  // One sheet in the feeder yields the one page expected below.
  s.Sheets = 1;
  Configure(s);
  Params->SetFeederEnabled(true);
  // At 100 dots per inch the size can be read off the frame: 4.25 x 5.5 inches give 425 x 550
  // pixels.
  Params->XResolution().SetCurrentValue(100);
  Params->YResolution().SetCurrentValue(100);
  ASSERT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].Bitmap->Width(), 425);
  EXPECT_EQ(Pages[0].Bitmap->Height(), 550);
  // A read from the scanner mirrors it and empties the marks.
  Params->GetFromScanner();
  EXPECT_EQ(Params->Brightness().Changed(), 0);
}

// The send sequence as the log gives it, write by write.
std::vector<vltest::LogEntry> Writes(const std::vector<vltest::LogEntry>& log) {
  std::vector<vltest::LogEntry> out;
  bool inside = false;
  for (const auto& e : log) {
    if (e.first == "VLTW_SetCapabilities") {
      // Only "begin" and "end" switch the state; other lines of this function leave it as it is.
      inside = e.second == "begin" ? true : e.second == "end" ? false : inside;
      // These lines are kept although they lack the code in brackets, because the choice of
      // transfer mode is part of the sequence.
      if (e.second != "begin" && e.second != "end") out.push_back(e);
      continue;
    }
    // The setters are recognised by their prefix; SetAcquireFrame shares it but is left out of the
    // list.
    const bool write = e.first.rfind("Set", 0) == 0 && e.first != "SetAcquireFrame";
    // A write names its capability followed by the code, as in "Icap_PixelType ($0101)"; setter
    // lines without that pattern are skipped.
    if (inside && write && e.second.find(" ($") != std::string::npos) out.push_back(e);
  }
  return out;
}

TEST_F(TwainCapabilityTest, SendSequenceLineByLine) {
  using E = vltest::LogEntry;
  // The writes made without the explicit option. The whole list is compared, so both an extra
  // write and a changed order fail the test.
  const std::vector<E> plain = {
      E{"SetIntegerAsUINT16Capability", "Icap_PixelType ($0101)"},
      E{"SetOneUINT16Capability", "Icap_PixelFlavor ($111F)"},
      E{"SetOneUINT16Capability", "Icap_Compression ($0100)"},
      E{"VLTW_SetCapabilities", "TWSX_MEMORY - ICAP_XFERMECH"},
      E{"SetOneUINT16Capability", "Icap_XferMech ($0103)"},
      E{"SetOneBoolCapability", "Cap_FeederEnabled ($1002)"},
      E{"SetOneBoolCapability", "Cap_AutoFeed ($1007)"},
      E{"SetOneBoolCapability", "Cap_AutoScan ($1010)"},
      E{"SetOneINT16Capability", "Cap_XferCount ($0001)"},
      E{"SetOneBoolCapability", "Cap_Indicators ($100B)"},
      E{"SetOneBoolCapability", "Cap_DuplexEnabled ($1013)"},
  };
  // Mirrors the scanner first, which empties the marks, so that no optional value is pending in
  // the first run.
  Params->GetFromScanner();
  ClearLog();
  Params->Update();
  auto log = Log();
  EXPECT_EQ(Writes(log), plain) << vltest::Dump(Writes(log));

  // Explicitly: the optional ones too, in their order, and the frame.
  VLGlobalSettings().TwainCompatibilityOptions |= vltcExplicitlySetCapabilities;
  // This and the next line mark one value each, which is why Icap_Brightness and Icap_XResolution
  // join the sequence, while contrast and the vertical resolution, left untouched, do not.
  Params->Brightness().SetCurrentValue(10);
  Params->XResolution().SetCurrentValue(200);
  // Drops the lines of the first Update, which would otherwise appear ahead of the second
  // sequence.
  ClearLog();
  Params->Update();
  const std::vector<E> explicitly = {
      E{"SetIntegerAsUINT16Capability", "Icap_PixelType ($0101)"},
      E{"SetOneBoolCapability", "Icap_AutoBright ($1100)"},
      E{"SetDoubleAsFIX32Capability", "Icap_Brightness ($1101)"},
      E{"SetOneBoolCapability", "Icap_UndefinedImageSize ($112D)"},
      E{"SetOneUINT16Capability", "Icap_PixelFlavor ($111F)"},
      E{"SetOneUINT16Capability", "Icap_Compression ($0100)"},
      E{"SetDoubleAsFIX32Capability", "Icap_XResolution ($1118)"},
      E{"VLTW_SetCapabilities", "TWSX_MEMORY - ICAP_XFERMECH"},
      E{"SetOneUINT16Capability", "Icap_XferMech ($0103)"},
      E{"SetOneBoolCapability", "Cap_FeederEnabled ($1002)"},
      E{"SetOneBoolCapability", "Cap_AutoFeed ($1007)"},
      E{"SetOneBoolCapability", "Icap_AutomaticDeskew ($1151)"},
      E{"SetOneBoolCapability", "Cap_DoubleFeedDetection ($103F)"},
      E{"SetOneBoolCapability", "Icap_AutomaticBorderDetection ($1150)"},
      E{"SetOneBoolCapability", "Icap_AutomaticColorEnabled ($1159)"},
      E{"SetOneBoolCapability", "Icap_AutomaticRotate ($1152)"},
      E{"SetOneBoolCapability", "Cap_AutoScan ($1010)"},
      E{"SetOneINT16Capability", "Cap_XferCount ($0001)"},
      E{"SetOneBoolCapability", "Cap_Indicators ($100B)"},
      E{"SetOneBoolCapability", "Cap_DuplexEnabled ($1013)"},
  };
  log = Log();
  EXPECT_EQ(Writes(log), explicitly) << vltest::Dump(Writes(log));
}

TEST_F(TwainCapabilityTest, ListingOfTheScannersCapabilities) {
  std::vector<std::string> lines;
  ASSERT_TRUE(Params->IterateParams(lines, false));
  // Compares entire lines, so the name, the value and its formatting must all match.
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("Icap_PixelType: 2 (0, 1, 2)")) << lines.size();
  EXPECT_TRUE(has("Icap_XResolution: 300 (50 - 1,200)"));
  EXPECT_TRUE(has("Cap_FeederLoaded: True"));
  EXPECT_TRUE(has("Cap_XferCount: -1"));
  EXPECT_TRUE(has("Icap_Gamma: 2.2"));
  EXPECT_TRUE(has("Icap_Filter: Unavailable"));
  // With false, capabilities the scanner lacks are listed too, as "Unavailable", which gives one
  // line for each name in the table.
  EXPECT_EQ(lines.size(), VLTW_CapabilityNames().size());
  bool caps = false;
  // Only the start of the line is checked, because the rest depends on everything else the scanner
  // supports.
  for (const auto& l : lines) caps |= l.rfind("Cap_SupportedCaps: Cap_XferCount, ", 0) == 0;
  EXPECT_TRUE(caps);

  std::vector<std::string> available;
  // With true, unavailable capabilities are left out, so the listing gets shorter.
  ASSERT_TRUE(Params->IterateParams(available, true));
  EXPECT_LT(available.size(), lines.size());
  std::vector<std::string> one;
  ASSERT_TRUE(Params->IterateParams(one, false, ICAP_PIXELTYPE));
  // Asked for a single capability, the listing gives its value without the name in front.
  EXPECT_EQ(one, std::vector<std::string>{"2 (0, 1, 2)"});
  EXPECT_TRUE(Params->IsCapabilitySupported(ICAP_PIXELTYPE));
  EXPECT_FALSE(Params->IsCapabilitySupported(ICAP_FILTER));
}

TEST_F(TwainCapabilityTest, AssignCopiesSettingsButNotWhatTheDeviceReports) {
  // Fills in what the device reports, so that the flags missing from the copy at the end are known
  // to have been set in the original.
  Params->GetFromScanner();
  Params->SetCompatibilityMode(true);
  Params->Contrast().SetCurrentValue(5);
  Params->SetAcquireFrameLeft(1.5);
  TVLTwainParams copy;
  copy.Assign(*Params);
  EXPECT_TRUE(copy.CompatibilityMode());
  EXPECT_EQ(copy.SelectedSource(), Params->SelectedSource());
  EXPECT_EQ(copy.SourceListData().size(), Params->SourceListData().size());
  // Read through Capabilities() and not through Contrast(): the cache of the copy is not valid,
  // and a cached read would open the source and replace the assigned value.
  EXPECT_EQ(copy.Capabilities().fContrast.CurrentValue(), 5);
  EXPECT_EQ(copy.Capabilities().fAcquireFrame.Left, 1.5);
  // The copy has not read a device itself, so its first cached read still has to do so.
  EXPECT_FALSE(copy.CapabilitiesValid());
  EXPECT_FALSE(copy.Capabilities().fDuplexSupported);  // Params read true from the scanner
}

}  // namespace
