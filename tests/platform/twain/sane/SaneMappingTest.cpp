// The vocabulary mapping between SANE and TWAIN, and the source table on
// devices that vanish between listing and opening.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/twain/TwainContainer.h"
#include "platform/twain/sane/SaneLog.h"
#include "platform/twain/sane/SaneMapping.h"
#include "platform/twain/sane/SaneSources.h"
#include "platform/win/GlobalMemory.h"

namespace {

// Runs during static initialisation, before any test, because SANE reads SANE_CONFIG_DIR when it
// is initialised. The final 1 replaces a value already in the environment, so the machine's own
// scanner setup stays out. Tests that reach SANE assert this constant first.
const bool kConfigured = [] {
  ::setenv("SANE_CONFIG_DIR", VL_SANE_TEST_CONFIG, 1);
  return true;
}();

// Mode and source names as backends spell them.
TEST(SaneMappingTest, ModeAndSourceNames) {
  struct TMode {
    const char* Name;
    TVLSaneModeKind Kind;
  };
  // The last rows guard against matching on one word: "Color Lineart" and "Color Halftone" each
  // contain words of two kinds and must come out as Other, while "True Gray" and "24bit Color"
  // still count despite the extra word.
  for (const TMode& m : {TMode{"Lineart", TVLSaneModeKind::Lineart}, TMode{"Binary", TVLSaneModeKind::Lineart},
                         TMode{"Black & White", TVLSaneModeKind::Lineart}, TMode{"Halftone", TVLSaneModeKind::Halftone},
                         TMode{"Gray", TVLSaneModeKind::Gray}, TMode{"Grayscale", TVLSaneModeKind::Gray},
                         TMode{"True Gray", TVLSaneModeKind::Gray}, TMode{"Color", TVLSaneModeKind::Color},
                         TMode{"24bit Color", TVLSaneModeKind::Color}, TMode{"Colour", TVLSaneModeKind::Color},
                         TMode{"Color Lineart", TVLSaneModeKind::Other},
                         TMode{"Color Halftone", TVLSaneModeKind::Other}, TMode{"Infrared", TVLSaneModeKind::Other}})
    EXPECT_EQ(VLSaneClassifyMode(m.Name), m.Kind) << m.Name;
  struct TSource {
    const char* Name;
    TVLSaneSourceKind Kind;
  };
  // Duplex has to win over feeder, since "ADF Duplex" contains both words. "ADF Back" must be
  // Other although it starts like "ADF Front", so the ADF prefix alone does not decide.
  for (const TSource& s :
       {TSource{"Flatbed", TVLSaneSourceKind::Flatbed}, TSource{"Normal", TVLSaneSourceKind::Flatbed},
        TSource{"ADF", TVLSaneSourceKind::Feeder}, TSource{"ADF Front", TVLSaneSourceKind::Feeder},
        TSource{"Automatic Document Feeder", TVLSaneSourceKind::Feeder},
        TSource{"Automatic Document Feeder(left aligned)", TVLSaneSourceKind::Feeder},
        TSource{"ADF Duplex", TVLSaneSourceKind::Duplex}, TSource{"Duplex", TVLSaneSourceKind::Duplex},
        TSource{"ADF Back", TVLSaneSourceKind::Other}, TSource{"Transparency Adapter", TVLSaneSourceKind::Other},
        TSource{"Film", TVLSaneSourceKind::Other}})
    EXPECT_EQ(VLSaneClassifySource(s.Name), s.Kind) << s.Name;
}

TEST(SaneMappingTest, NearestAllowedValue) {
  using C = TVLSaneNumberConstraint;
  // Steps count from the minimum, not from zero: 11 lies 3.5 steps above 4 and goes up to 12.
  // Values outside, such as 1 and 500, are clamped to 4 and 192.
  C range{C::Range, 4, 192, 2, {}};
  C odd{C::Range, 0, 10, 3, {}};  // steps 0, 3, 6, 9: the maximum is not a step
  // The nearest entry wins by plain distance: 200 is 50 away from 150 and 100 away from 300, so it
  // gives 150.
  C list{C::List, 0, 0, 0, {75, 150, 300, 600}};
  // A default constraint restricts nothing, so even a negative fraction comes back unchanged and
  // exact.
  C free{};
  struct TCase {
    const C* Constraint;
    double Asked, Got;
    bool Exact;
  };
  for (const TCase& c : {TCase{&range, 10, 10, true}, TCase{&range, 11, 12, false}, TCase{&range, 1, 4, false},
                         TCase{&range, 500, 192, false}, TCase{&odd, 10, 9, false}, TCase{&odd, 4, 3, false},
                         TCase{&list, 300, 300, true}, TCase{&list, 200, 150, false}, TCase{&list, 9999, 600, false},
                         TCase{&free, -3.5, -3.5, true}}) {
    // Starts as the opposite of the expected answer, so the check below fails if the function
    // leaves the flag unwritten in either case.
    bool exact = !c.Exact;
    EXPECT_DOUBLE_EQ(VLSaneNearestAllowed(*c.Constraint, c.Asked, exact), c.Got) << c.Asked;
    EXPECT_EQ(exact, c.Exact) << c.Asked;
  }
  // Tone controls: TWAIN's -1000..1000 onto a device's 0..255 and back.
  EXPECT_DOUBLE_EQ(VLSaneRescale(0, -1000, 1000, 0, 255), 127.5);
  EXPECT_DOUBLE_EQ(VLSaneRescale(-1000, -1000, 1000, -100, 100), -100);
  // 50 lies three quarters of the way from -100 to 100, and -1000 + 0.75 * 2000 = 500.
  EXPECT_DOUBLE_EQ(VLSaneRescale(50, -100, 100, -1000, 1000), 500);
  // With equal source limits there is no span to divide by, so the input 7 plays no part and the
  // middle of 0..10 is returned.
  EXPECT_DOUBLE_EQ(VLSaneRescale(7, 3, 3, 0, 10), 5) << "an empty span maps to the middle";
}

TEST(SaneMappingTest, SourceNamesAreUniqueAndFit) {
  // Three parallel lists of vendors, models and SANE device names, where one index describes one
  // device. The first two share vendor and model to force a clash; the last two are too long with
  // their vendor, at 39 and 40 characters.
  const auto names = VLSaneSourceNames({"Canon", "Canon", "Brother", "Hewlett-Packard Development Co"},
                                       {"LiDE 220", "LiDE 220", "MFC-L2710DW series scanner unit", "OfficeJet"},
                                       {"genesys:libusb:001:004", "genesys:libusb:001:009", "escl:http://x", "hpaio:/x"});
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "Canon LiDE 220 #1") << "a USB path leaves too little of the name";
  EXPECT_EQ(names[1], "Canon LiDE 220 #2");
  EXPECT_EQ(names[2], "MFC-L2710DW series scanner unit") << "the vendor does not fit";
  EXPECT_EQ(names[3], "OfficeJet");
  // ProductName is a TW_STR32, which holds at most 32 characters; a longer name would be cut and
  // no longer match when opened by name.
  for (const auto& n : names) EXPECT_LE(n.size(), 32u);
}

TEST(SaneMappingTest, StatusesBecomeConditions) {
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_JAMMED), TWCC_PAPERJAM);
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_NO_DOCS), TWCC_NOMEDIA);
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_COVER_OPEN), TWCC_INTERLOCK);
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_DEVICE_BUSY), TWCC_MAXCONNECTIONS);
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_IO_ERROR), TWCC_OPERATIONERROR);
  EXPECT_EQ(VLSaneConditionCode(SANE_STATUS_NO_MEM), TWCC_LOWMEMORY);
  // A number that is no SANE status falls back to the general operation error.
  EXPECT_EQ(VLSaneConditionCode(99), TWCC_OPERATIONERROR);
}

// A device listed but gone by the time it is opened: the open fails with
// "check the device" and SANE's reason in the log; the table stays usable.
TEST(SaneSourcesTest, DeviceGoneBeforeOpening) {
  ASSERT_TRUE(kConfigured);
  // Handing the devices in replaces SANE's own listing, which is how a device that cannot be
  // opened gets into the table.
  TVLSaneSources sources({{"test:7", "Noname", "gone", "virtual device"}, {"test:1", "Noname", "here", "virtual"}});
  TW_IDENTITY app{};
  app.Id = 5;
  TW_IDENTITY id{};
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_EQ(VLTwainGetString(id.ProductName), "Noname gone");
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_SUCCESS);
  EXPECT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_ENDOFLIST);

  TW_IDENTITY gone{};
  // Only the name is filled in and Id stays 0, so the open has to find the device by ProductName.
  VLTwainSetString(gone.ProductName, "Noname gone");
  EXPECT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gone), TWRC_FAILURE);
  TW_STATUS status{};
  // The condition describes the latest failure, so it is fetched before another operation is
  // tried.
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
  EXPECT_EQ(+status.ConditionCode, TWCC_CHECKDEVICEONLINE);
  // Only the prefix of the status is matched, leaving open which error the backend reports.
  EXPECT_NE(VLSaneLastLogLine().find("sane_open test:7: SANE_STATUS_"), std::string::npos) << VLSaneLastLogLine();

  TW_IDENTITY here{};
  VLTwainSetString(here.ProductName, "Noname here");
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &here), TWRC_SUCCESS);
  // TWON_DONTCARE16 leaves the container type to the source, which also allocates the handle; the
  // caller then owns it and must free it.
  TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
  ASSERT_EQ(sources.Entry(&app, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_SUCCESS);
  VLGlobalFree(cap.hContainer);
  EXPECT_EQ(sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &here), TWRC_SUCCESS);
}

// Listing asks SANE itself.
TEST(SaneSourcesTest, ListsSaneDevices) {
  ASSERT_TRUE(kConfigured);
  // Without a device list the table has to ask SANE for one.
  TVLSaneSources sources;
  TW_IDENTITY app{};
  app.Id = 9;
  TW_IDENTITY id{};
  int n = 0;
  // Any code but success ends the loop, so a failed listing shows up as a wrong count.
  for (TW_UINT16 rc = sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
       rc = sources.Entry(&app, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
    ++n;
  EXPECT_EQ(n, 2);
}

}  // namespace
