// The unified acquisition parameters: the interface maps and page-size
// tables, the source selection against our TWAIN manager and its virtual
// scanner, and the pixel-type rules on given TWAIN capability lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "acquire/AcquireParams.h"
#include "acquire/TwainParams.h"
#include "imaging/Exception.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"
#include "platform/twain/virtualscanner/VirtualScanner.h"
#include "platform/win/UserChoice.h"
#include "tests/VLTestSupport.h"
#include "tests/acquire/VirtualScannerTestSupport.h"

namespace {

// Checks the acquisition parameters at two levels: free conversion functions are called on plain
// values, and the parameter class is driven through a fixture that attaches a TWAIN parameter
// object to it. Fixture tests often write through fParams and read back through fTwain, or the
// reverse, so the two views have to agree. The pixel-type tests select a source first, then fill
// its capability lists by hand and mark them valid, which keeps their results independent of what
// the virtual scanner offers.
const std::string kScanner = VLVirtualScannerName;
// The fields are name, source index, interface code and device kind. Index 0 fits only while the
// virtual scanner is the sole source; tests with a second source ask fTwain for the index instead.
const std::string kScannerStr = kScanner + "||0||TWN||SCN";

TEST(AcquireMaps, OrientationRoundTripsAndUnknownValuesReadAsPortrait) {
  struct Case {
    TVLAcquireOrientation O;
    int Twain, Wia;
  };
  // TWAIN and WIA swap the values 1 and 3 between landscape and the 90-degree rotation, so those
  // two rows catch a mix-up of the maps that portrait and 180 degrees would let pass.
  for (const Case& c : {Case{vlaoPortrait, 0, 0}, Case{vlaoLandscape, 3, 1}, Case{vlaoRotate90, 1, 3},
                        Case{vlaoRotate180, 2, 2}}) {
    SCOPED_TRACE(static_cast<int>(c.O));
    EXPECT_EQ(VLOrientationToTwain(c.O), c.Twain);
    EXPECT_EQ(VLOrientationToWia(c.O), c.Wia);
    EXPECT_EQ(VLOrientationFromTwain(c.Twain), c.O);
    EXPECT_EQ(VLOrientationFromWia(c.Wia), c.O);
  }
  EXPECT_EQ(VLOrientationFromTwain(7), vlaoPortrait);
  EXPECT_EQ(VLOrientationFromWia(-1), vlaoPortrait);
}

TEST(AcquireMaps, RotationReadsTruncatedDegreesOfEitherSign) {
  struct Case {
    double Degrees;
    TVLAcquireRotation R;
  };
  // The fraction is dropped before the comparison: 180.9 becomes 180 and matches, while 89.99
  // becomes 89 and is no quarter turn. Converting 1e300 or NaN to an int is undefined in C++, so
  // those rows pin that such input still reads as no rotation.
  for (const Case& c : {Case{0, vlarNone}, Case{90, vlar90CW}, Case{-270, vlar90CW}, Case{270, vlar270CW},
                        Case{-90, vlar270CW}, Case{180, vlar180CW}, Case{-180, vlar180CW}, Case{180.9, vlar180CW},
                        Case{45, vlarNone}, Case{89.99, vlarNone}, Case{1e300, vlarNone}, Case{NAN, vlarNone}}) {
    SCOPED_TRACE(c.Degrees);
    EXPECT_EQ(VLRotationFromTwain(c.Degrees), c.R);
  }
  EXPECT_EQ(VLRotationToTwain(vlar270CW), 270);
  // WIA numbers the turns the other way round, with 90 clockwise as 3 and 270 clockwise as 1. Only
  // the first element spells out std::pair; the list's element type is deduced from it.
  for (auto [r, w] : {std::pair{vlarNone, 0}, {vlar90CW, 3}, {vlar180CW, 2}, {vlar270CW, 1}}) {
    EXPECT_EQ(VLRotationToWia(r), w);
    EXPECT_EQ(VLRotationFromWia(w), r);
  }
  EXPECT_EQ(VLRotationFromWia(9), vlarNone);
}

TEST(AcquireMaps, PageSizeTablesAreNotEachOthersInverse) {
  EXPECT_EQ(VLTwainSizeToWia(1), 0);   // A4
  EXPECT_EQ(VLWiaSizeToTwain(0), 1);
  EXPECT_EQ(VLTwainSizeToWia(3), 1);   // US letter
  EXPECT_EQ(VLWiaSizeToTwain(1), 3);
  // US executive and US statement both write 5, which reads back as executive.
  EXPECT_EQ(VLTwainSizeToWia(10), 5);
  EXPECT_EQ(VLTwainSizeToWia(52), 5);
  EXPECT_EQ(VLWiaSizeToTwain(5), 10);
  // JIS B5 writes ISO B5's value.
  EXPECT_EQ(VLTwainSizeToWia(2), 22);
  EXPECT_EQ(VLWiaSizeToTwain(22), 29);
  // Four TWAIN values share WIA's 2, and 2 reads back as 0, so a round trip turns 17, 18 and 54
  // into 0.
  for (int t : {0, 17, 18, 54}) EXPECT_EQ(VLTwainSizeToWia(t), 2) << t;
  EXPECT_EQ(VLWiaSizeToTwain(2), 0);
  EXPECT_EQ(VLTwainSizeToWia(53), 6);
  // 49 is the last value before 50, which raises in the next test, so the loop below runs up to
  // and including 49.
  EXPECT_EQ(VLWiaSizeToTwain(49), 43);
  // Every value a WIA read gives is one the TWAIN table can write again.
  for (int w = 0; w <= 49; ++w) EXPECT_NO_THROW(VLTwainSizeToWia(VLWiaSizeToTwain(w))) << w;
}

TEST(AcquireMaps, PageSizesOutsideTheTablesRaiseWithTheValue) {
  struct Case {
    bool Twain;
    int Value;
    const char* Message;
  };
  // The value 8 is a gap inside the TWAIN table, whereas -1 and 55 lie just outside its ends: 0
  // and 54 are both accepted above.
  for (const Case& c : {Case{true, 8, "Unknown TWAIN constant: 8"}, Case{true, -1, "Unknown TWAIN constant: -1"},
                        Case{true, 55, "Unknown TWAIN constant: 55"}, Case{false, 50, "Unsupported WIA constant: 50"},
                        Case{false, -3, "Unsupported WIA constant: -3"}}) {
    SCOPED_TRACE(c.Message);
    try {
      // The conditional is evaluated only for the exception it raises; the converted value is
      // discarded.
      c.Twain ? VLTwainSizeToWia(c.Value) : VLWiaSizeToTwain(c.Value);
      ADD_FAILURE() << "no error";
    } catch (const EVLException&) {
      // Handlers are tried in order, so this one has to precede the std::runtime_error handler,
      // which would also take any class derived from it.
      ADD_FAILURE() << "the general error class, not the library's";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
  }
}

TEST(AcquireMaps, TwainDeviceKindFromTheProductName) {
  EXPECT_EQ(VLTwainDeviceType("Flatbed Scanner 3000"), vladScanner);
  EXPECT_EQ(VLTwainDeviceType("webcam"), vladCamera);
  // The name holds "Scan" but not "Scanner", so the shorter text is enough for a match, and it
  // takes precedence over "Cam".
  EXPECT_EQ(VLTwainDeviceType("ScanCam"), vladScanner) << "scanner wins";
  EXPECT_EQ(VLTwainDeviceType("Fax"), vladUnknown);
}

// Points TWAIN at the manager we build, or at none.
class AcquireParamsTest : public ::testing::Test {
 protected:
  void SetUp() override { fParams.AttachTwainParams(&fTwain); }
  // Points at a file in the scratch folder that no test writes, so there is no manager to load.
  void NoManager() { VLGlobalSettings().TwainManagerPath = fDir.File("none.so"); }
  // A second TWAIN source next to the virtual scanner.
  void WithTestSource() {
    // copy_file does not create parent folders, and by default it fails when the target exists, so
    // call this once per test.
    const std::filesystem::path dir = fDir.Path() / "sources";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(VL_TEST_SOURCE_MODULE, dir / "test_source.so");
    VLGlobalSettings().TwainSourceFolder = dir.string();
  }

  // The declaration order matters: the settings are in place before fTwain is built, and fParams,
  // which is given a pointer to fTwain, is destroyed before it.
  vltest::ScratchDir fDir;
  vltest::ScopedTwainSettings fSettings{VL_TEST_TWAIN_DSM};
  TVLTwainParams fTwain{nullptr, true};
  TVLAcquireParams fParams;
};

TEST_F(AcquireParamsTest, WithOneTwainSourceAndNothingChosenTheScannerIsSelected) {
  EXPECT_EQ(fParams.StoredSourceApi(), vlaNone);
  EXPECT_EQ(fParams.SelectedSourceApi(), vlaTwain);
  EXPECT_EQ(fParams.StoredSourceApi(), vlaNone) << "asking does not store";
  // This call does store the interface it settles on, so it has to come after the check that
  // merely asking leaves vlaNone stored.
  EXPECT_EQ(fParams.SelectedSource(), (TVLAcquireSource{vlaTwain, 0, kScanner, vladScanner}));
  EXPECT_EQ(fParams.StoredSourceApi(), vlaTwain);
  // The old entry shows that filling replaces the list's contents and does not append to them.
  std::vector<std::string> list{"stale"};
  fParams.FillListWithSources(list);
  EXPECT_EQ(list, std::vector<std::string>{kScannerStr});
  // With the last argument true the list holds bare names instead of raw device strings.
  fParams.FillListWithSources(list, TVLAcquireApis{vlaTwain}, true);
  EXPECT_EQ(list, std::vector<std::string>{kScanner});
  fParams.FillListWithSources(list, TVLAcquireApis{vlaWIA, vlaDCIM});
  EXPECT_TRUE(list.empty()) << "the WIA and portable-device lists are empty for now";
}

TEST_F(AcquireParamsTest, WithoutAManagerNothingIsSelectedAndNothingFails) {
  NoManager();
  EXPECT_EQ(fParams.SelectedSourceApi(), vlaNone);
  EXPECT_EQ(fParams.SelectedSource(), TVLAcquireSource{});
  std::vector<std::string> list{"stale"};
  fParams.FillListWithSources(list);
  EXPECT_TRUE(list.empty());
  // The callback fails the test if it runs, so this checks both the false result and that no page
  // is delivered.
  EXPECT_FALSE(fParams.Acquire([](TVLBitmap*, TIOParams*&, int, int) { ADD_FAILURE(); }, {}));
  fParams.SetSelectDialog([](const std::vector<std::string>&, std::string&, int) {
    ADD_FAILURE() << "no dialog over an empty list";
    return false;
  });
  try {
    // The error has to be raised before the dialog is reached, because the dialog installed above
    // fails the test when called.
    fParams.SelectSource(TVLAcquireApis::All());
    ADD_FAILURE();
  } catch (const EVLException& e) {
    EXPECT_STREQ(e.what(), "No acquisition devices could be located on your computer");
  }
  // Every parameter reads its neutral value for no source and ignores writes.
  fParams.SetXResolution(600);
  EXPECT_EQ(fParams.XResolution(), 0);
  EXPECT_EQ(fParams.PixelType(), vlapOther);
  // vlapOther counts as supported with no source here and with filled capability lists further
  // down, so a true answer for it says nothing about the device.
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapOther));
  EXPECT_FALSE(fParams.IsPixelTypeSupported(vlapFullColor));
  // An index is taken as TWAIN's even without a list: the interface is stored,
  // but the record of a source that is not listed stays empty.
  EXPECT_TRUE(fParams.SetSource(vlaTwain, 0));
  EXPECT_EQ(fParams.StoredSourceApi(), vlaTwain);
  EXPECT_EQ(fParams.SelectedSource(), TVLAcquireSource{});
}

TEST_F(AcquireParamsTest, SelectingByStringIndexNameAndNone) {
  WithTestSource();
  std::vector<std::string> list;
  fParams.FillListWithSources(list, TVLAcquireApis{vlaTwain});
  ASSERT_EQ(list.size(), 2u);
  // With exactly two sources the indexes are 0 and 1, so 1 - scanner is the other one whichever
  // order the manager lists them in. The check below guards that sum: a scanner not found would
  // give a meaningless index.
  const int scanner = fTwain.SourceNameToIndex(kScanner), other = 1 - scanner;
  ASSERT_GE(scanner, 0);
  // A stored string selects by its index, not by its name.
  EXPECT_TRUE(fParams.SetSourceByStr("Renamed Device||" + std::to_string(other) + "||TWN||---"));
  EXPECT_EQ(fParams.SelectedSource().Location, other);
  // A plain name, in any case, is looked up.
  EXPECT_TRUE(fParams.SetSourceByStr("plentiscan virtual scanner"));
  EXPECT_EQ(fParams.SelectedSource().Name, kScanner);
  EXPECT_EQ(fParams.FindSourceByName("TEST LOADABLE SOURCE").Location, other);
  EXPECT_EQ(fParams.FindSourceByName("Nothing"), TVLAcquireSource{});
  EXPECT_EQ(fParams.FindSourceByName("abcd||0||TW").Api, vlaNone) << "11 characters are a name";
  // A name holding the separator does not parse and falls back to a name lookup.
  EXPECT_FALSE(fParams.SetSourceByStr("A||B||3||WIA||CAM"));
  // An unknown interface selects nothing and stores none.
  EXPECT_FALSE(fParams.SetSourceByStr("X||2||---||SCN"));
  // The virtual scanner was selected a few lines up, so vlaNone shows that the failing strings do
  // not leave the earlier choice in place. The failed vlaDCIM lookup further down does leave it.
  EXPECT_EQ(fParams.StoredSourceApi(), vlaNone);
  // By name through SetSource, and the TWAIN default for index -1.
  EXPECT_TRUE(fParams.SetSource(vlaTwain, std::string("Test Loadable")));
  // The text given is only the beginning of "Test Loadable Source", so selecting by name through
  // SetSource does not need the full product name.
  EXPECT_EQ(fParams.SelectedSource().Location, other);
  EXPECT_TRUE(fParams.SetSource(vlaTwain, -1));
  EXPECT_EQ(fParams.SelectedSource().Location, fTwain.GetDefaultSource());
  // A portable device that is not there leaves the selection alone.
  EXPECT_FALSE(fParams.SetSource(vlaDCIM, std::string("Phone")));
  EXPECT_EQ(fParams.StoredSourceApi(), vlaTwain);
  // A plain string list over several interfaces is sorted; {TWAIN} keeps its order.
  fParams.FillListWithSources(list, TVLAcquireApis::All());
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  std::vector<std::string> controls;
  fParams.FillListWithSources(controls, TVLAcquireApis::All(), false, true);
  std::vector<std::string> twain;
  fParams.FillListWithSources(twain, TVLAcquireApis{vlaTwain});
  // The two lists can be equal only because TWAIN is the one interface that contributes entries;
  // the WIA and portable-device lists are empty.
  EXPECT_EQ(controls, twain) << "control items keep the interface order";
}

TEST_F(AcquireParamsTest, TheDialogPathOffersRawStringsAndSelectsTheChosenLine) {
  WithTestSource();
  const int scanner = fTwain.SourceNameToIndex(kScanner);
  ASSERT_TRUE(fParams.SetSource(vlaTwain, scanner));
  std::vector<std::string> offered;
  std::string preselected;
  int hue = 0;
  fParams.SetSelectDialog([&](const std::vector<std::string>& items, std::string& selected, int h) {
    offered = items;
    // The string parameter works both ways: it arrives holding the current source's line and
    // leaves holding the chosen one. The incoming value must be saved before it is overwritten.
    preselected = selected;
    hue = h;
    // Takes the line at the other source's index, so the selection has to change for the name
    // check after the call to pass.
    selected = items[static_cast<size_t>(1 - scanner)];
    return true;
  });
  // Asking for vlaDCIM as well is what brings up the installed callback; with vlaTwain alone the
  // manager's own dialog is used.
  EXPECT_TRUE(fParams.SelectSource(TVLAcquireApis{vlaTwain, vlaDCIM}, -997));
  EXPECT_EQ(offered.size(), 2u);
  EXPECT_EQ(preselected, MakeRawDeviceStr({vlaTwain, scanner, kScanner, vladScanner}));
  EXPECT_EQ(hue, -997);
  EXPECT_EQ(fParams.SelectedSource().Name, "Test Loadable Source");
  // Cancel selects nothing new.
  fParams.SetSelectDialog([](const std::vector<std::string>&, std::string&, int) { return false; });
  EXPECT_FALSE(fParams.SelectSource({}));
  EXPECT_EQ(fParams.SelectedSource().Name, "Test Loadable Source");
}

TEST_F(AcquireParamsTest, OnlyTwainAskedForUsesTheManagersOwnDialog) {
  WithTestSource();
  const int other = 1 - fTwain.SourceNameToIndex(kScanner);
  fParams.SetSelectDialog([](const std::vector<std::string>&, std::string&, int) {
    ADD_FAILURE() << "not our dialog for TWAIN alone";
    return false;
  });
  struct Case {
    bool Cancel;
    bool Result;
    int Selected;
  };
  for (const Case& c : {Case{false, true, other}, Case{true, false, -1}}) {
    SCOPED_TRACE(c.Cancel ? "cancelled" : "confirmed");
    // The confirmed row leaves the other source selected, so each row starts again from the
    // virtual scanner.
    ASSERT_TRUE(fParams.SetSource(vlaTwain, std::string(kScanner)));
    // The hook stands in for the user: -1 means cancel, any other result is the position of the
    // chosen item.
    VLWinSetChooseItemHook([&](const std::string&, const std::vector<std::string>& items, int def) {
      if (c.Cancel) return -1;
      for (size_t i = 0; i < items.size(); ++i)
        if (items[i] != kScanner) return static_cast<int>(i);
      return def;
    });
    EXPECT_EQ(fParams.SelectSource(TVLAcquireApis{vlaTwain}), c.Result);
    // The hook captures local variables by reference and is installed outside the fixture, so it
    // is removed at once; left in place it could outlive what it refers to.
    VLWinSetChooseItemHook({});
    EXPECT_EQ(fParams.StoredSourceApi(), vlaTwain);
    // A cancel leaves the manager's default source selected.
    EXPECT_EQ(fParams.SelectedSource().Location, c.Cancel ? fTwain.GetDefaultSource() : c.Selected);
  }
}

TEST_F(AcquireParamsTest, OneImageIntoAGivenBitmapWithItsParameters) {
  ASSERT_TRUE(fParams.SetSourceByStr(kScanner));
  fParams.SetVisibleDialog(false);
  fParams.SetXResolution(50);
  fParams.SetYResolution(50);
  fParams.SetFeederEnabled(false);
  TVLBitmap bmp;
  TIOParams io;
  // A non-zero error is planted so that the 0 expected afterwards proves a reset and not just an
  // untouched initial value.
  fTwain.LastError = 7;
  EXPECT_TRUE(fParams.Acquire(&bmp, &io, {}));
  EXPECT_GT(bmp.Width(), 0);
  EXPECT_EQ(io.DpiX(), 50);
  EXPECT_EQ(io.Width(), bmp.Width());
  EXPECT_EQ(fTwain.LastError, 0) << "a single acquisition starts with no error: " << fTwain.LastErrorStr;
  EXPECT_FALSE(fParams.Aborting());
}

TEST_F(AcquireParamsTest, RefreshKeepsTheSelection) {
  WithTestSource();
  // Index 1 is valid only because of the second source, and it cannot be confused with a fall back
  // to the first one.
  ASSERT_TRUE(fParams.SetSource(vlaTwain, 1));
  // 1234 serves as a marker in the cached value; if it survived Refresh, the cache would not have
  // been read again.
  fTwain.XResolution().SetCurrentValue(1234);
  fParams.Refresh();
  EXPECT_EQ(fParams.StoredSourceApi(), vlaTwain);
  EXPECT_EQ(fParams.SelectedSource().Location, 1);
  EXPECT_NE(fTwain.XResolution().CurrentValue(), 1234) << "the cached parameters are read anew";
}

// The pixel-type rules on capability lists given directly (no device is read).
class PixelTypeTest : public AcquireParamsTest {
 protected:
  void Caps(std::vector<int> types, std::vector<int> depths, int type, int depth) {
    // A failed ASSERT in a helper returns from the helper only, so the calling test would go on
    // with the lists unfilled.
    ASSERT_TRUE(fParams.SetSource(vlaTwain, 0));
    TVLTWSourceCaps& c = fTwain.Capabilities();
    c.fPixelType.Clear();
    for (int t : types) c.fPixelType.Add(t);
    c.fPixelType.SetCurrentValue(type);
    c.fBitDepth.Clear();
    for (int d : depths) c.fBitDepth.Add(d);
    // The current value is kept apart from the list and need not be a member of it: one case sets
    // depth 8 against the list {24, 48}.
    c.fBitDepth.SetCurrentValue(depth);
    fTwain.SetCapabilitiesValid(true);
  }
};

TEST_F(PixelTypeTest, ReadingFollowsTypeDepthAndHowTheSourceCountsBits) {
  struct Case {
    std::vector<int> Depths;
    int Type, Depth;
    TVLAcquirePixelType Want;
  };
  // The last entry of the depth list decides how colour bits are counted. {24, 48} ends in 48, so
  // depths are per pixel and 8 matches nothing; {24, 8} ends in 8, so they are per channel and 24
  // matches nothing. An empty list counts per channel, which makes depth 8 full colour.
  const Case cases[] = {
      {{1}, 0, 1, vlapMonochrome},         {{8, 16}, 1, 8, vlap8BitGrayScale}, {{8, 16}, 1, 16, vlap16BitGrayScale},
      {{8, 16}, 2, 8, vlapFullColor},      {{8, 16}, 2, 16, vlapFullColor16},  {{24, 48}, 2, 24, vlapFullColor},
      {{24, 48}, 2, 48, vlapFullColor16},  {{24, 48}, 2, 8, vlapOther},        {{}, 2, 8, vlapFullColor},
      {{24, 8}, 2, 24, vlapOther},         {{8}, 1, 4, vlapOther},             {{8}, 3, 8, vlapOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.Type << " depth " << c.Depth << " list ends "
                                      << (c.Depths.empty() ? 0 : c.Depths.back()));
    Caps({0, 1, 2}, c.Depths, c.Type, c.Depth);
    EXPECT_EQ(fParams.PixelType(), c.Want);
  }
}

TEST_F(PixelTypeTest, WritingSetsTypeAndOnlyAnOfferedDepth) {
  // Starting from type 0 and depth 24 means that both values have to change for the first two
  // checks to pass.
  Caps({0, 1, 2}, {24, 48}, 0, 24);
  fParams.SetPixelType(vlapFullColor16);
  EXPECT_EQ(fTwain.PixelType().CurrentValue(), 2);
  EXPECT_EQ(fTwain.BitDepth().CurrentValue(), 48) << "the source counts bits per pixel";
  fParams.SetPixelType(vlap8BitGrayScale);
  EXPECT_EQ(fTwain.PixelType().CurrentValue(), 1);
  // The type is written even when its depth is not offered, so type and depth can disagree after a
  // write: here grey is set with 48 left over from the colour mode.
  EXPECT_EQ(fTwain.BitDepth().CurrentValue(), 48) << "8 is not offered";
  fParams.SetPixelType(vlapMonochrome);
  EXPECT_EQ(fTwain.PixelType().CurrentValue(), 0);
  fParams.SetPixelType(vlapOther);
  // The 0 comes from the monochrome write before; vlapOther has no TWAIN type to write and leaves
  // it alone.
  EXPECT_EQ(fTwain.PixelType().CurrentValue(), 0);
  Caps({0, 1, 2}, {8, 16}, 0, 8);
  fParams.SetPixelType(vlapFullColor16);
  EXPECT_EQ(fTwain.BitDepth().CurrentValue(), 16) << "per channel";
}

TEST_F(PixelTypeTest, SupportNeedsTheTypeAndForDeepModesTheDepth) {
  Caps({0, 2}, {24, 48}, 2, 24);
  // Monochrome needs only type 0 in the list; that depth 1 is missing from {24, 48} does not
  // matter.
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapMonochrome));
  EXPECT_FALSE(fParams.IsPixelTypeSupported(vlap8BitGrayScale));
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapFullColor16)) << "48 offered";
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapOther));
  Caps({1, 2}, {8, 16}, 2, 8);
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlap16BitGrayScale));
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapFullColor16)) << "16 per channel";
  Caps({1, 2}, {8, 16, 24}, 2, 8);
  EXPECT_FALSE(fParams.IsPixelTypeSupported(vlapFullColor16)) << "a list ending in 24 needs 48";
  Caps({1, 2}, {8, 24, 48}, 2, 8);
  EXPECT_TRUE(fParams.IsPixelTypeSupported(vlapFullColor16));
  // Grey is offered as type 1, but the 16-bit grey mode also needs 16 itself in the depth list,
  // and 48 does not stand in for it.
  EXPECT_FALSE(fParams.IsPixelTypeSupported(vlap16BitGrayScale));
}

TEST_F(PixelTypeTest, PhysicalPixelsAreTruncatedAndFrameIndexesOutsideReadZero) {
  Caps({2}, {24}, 2, 24);
  TVLTWSourceCaps& c = fTwain.Capabilities();
  c.fPhysicalWidth = 8.5;
  c.fPhysicalHeight = 11;
  c.fXResolution.SetCurrentValue(150);
  c.fYResolution.SetCurrentValue(99.9);
  EXPECT_EQ(fParams.PhysicalWidthPixels(), 1275);
  // Height uses the Y resolution: 11 * 99.9 is 1098.9, which is cut to 1098 where rounding would
  // give 1099. The width above is 8.5 * 150 = 1275 from the X resolution.
  EXPECT_EQ(fParams.PhysicalHeightPixels(), 1098);
  c.fXResolution.SetCurrentValue(99.9);
  EXPECT_EQ(fParams.PhysicalWidthPixels(), 849);
  fParams.SetAcquireFrame(2, 7.5);
  EXPECT_EQ(fParams.AcquireFrameRight(), 7.5);
  fParams.SetAcquireFrame(4, 1);
  // Frame edges are indexed 0 to 3, with 2 as the right edge, so the write to index 4 is dropped
  // without an error and the read gives 0.
  EXPECT_EQ(fParams.AcquireFrame(4), 0);
  EXPECT_EQ(fParams.AcquireFrame(-1), 0);
  fParams.SetDuplexEnabled(true);
  EXPECT_TRUE(fTwain.DuplexEnabled());
  fParams.SetRotation(vlar270CW);
  EXPECT_EQ(fTwain.Rotation().CurrentValue(), 270);
  fParams.SetOrientation(vlaoLandscape);
  EXPECT_EQ(fTwain.Orientation().CurrentValue(), 3);
  EXPECT_EQ(fParams.Orientation(), vlaoLandscape);
}

}  // namespace
