// The data source manager, driven through DSM_Entry as an application does:
// opening and closing, enumeration, the default source and the selection
// dialog hook, the folder of loadable sources, and every refusal.
#include <filesystem>
#include <fstream>

#include "platform/win/UserChoice.h"
#include "tests/VLTestSupport.h"
#include "tests/platform/twain/TwainTestApp.h"

using namespace twaintest;

namespace {

// Each test sends triplets through TTestApp::Mgr and, after a refusal, asks MgrCondition for the
// reason. The order of calls matters: the source folder is set on the loaded library, then the
// manager is opened, then sources are listed or opened, and a source is closed before the manager.
// SourceNames walks the list from MSG_GETFIRST through MSG_GETNEXT and stops at the first code
// other than success, so an error looks like the end of the list. The fixture compares the number
// of live global memory blocks before and after each test.
std::vector<std::string> SourceNames(TTestApp& app) {
  std::vector<std::string> names;
  TW_IDENTITY id{};
  for (TW_UINT16 rc = app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
       rc = app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id))
    names.push_back(VLTwainGetString(id.ProductName));
  return names;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.Loaded()) << "cannot load " << VL_TWAIN_DSM_PATH;
    // Counted after the library is loaded, so blocks that loading itself may allocate are not
    // taken for leaks.
    fBlocks = VLGlobalLiveBlockCount();
  }
  // This runs before app is destroyed, so a session that a test leaves open must not be holding
  // extra blocks either.
  void TearDown() override { EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocks) << "global memory handles leaked"; }
  TTestApp app;
  size_t fBlocks = 0;
};

TEST_F(ManagerTest, LoadsByPathAndRefusesWhatIsNoManager) {
  EXPECT_NE(app.Library().Entry(), nullptr);
  EXPECT_EQ(TVLTwainManagerLibrary::Load("libvltwaindsm.so"), nullptr) << "relative paths must not be searched";
  // This file loads as a library, so the refusal has to come from the search for the entry point.
  EXPECT_EQ(TVLTwainManagerLibrary::Load(VL_TEST_NOSOURCE_PATH), nullptr) << "a library without DSM_Entry";
  EXPECT_EQ(TVLTwainManagerLibrary::Load("/nonexistent/libtwaindsm.so"), nullptr);
  // Without a configured path the list begins with our own manager; an explicit path, as tried
  // below, replaces the whole list.
  auto candidates = VLTwainManagerCandidates("");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(std::filesystem::path(candidates.front()).filename(), VLTwainManagerFileName);
  EXPECT_EQ(VLTwainManagerCandidates("/opt/x/libtwaindsm.so"), std::vector<std::string>{"/opt/x/libtwaindsm.so"});
  EXPECT_TRUE(app.Library().SetSourceFolder("")) << "our manager takes a source folder";
}

TEST_F(ManagerTest, OpensEnumeratesAndCloses) {
  ASSERT_TRUE(app.OpenManager());
  // The unary plus hands the macro a temporary value. GoogleTest takes its arguments by reference,
  // which does not work for a member of a packed structure.
  EXPECT_NE(+app.App().Id, 0u) << "the manager assigns the application its id";
  auto names = SourceNames(app);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), VLVirtualScannerName);
  // SourceNames has already run to the end of the list. One more step must report the end again
  // and not start over or fail.
  TW_IDENTITY id{};
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_ENDOFLIST) << "stays at the end";
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
  EXPECT_EQ(VLTwainGetString(id.ProductName), VLVirtualScannerName);

  ASSERT_TRUE(app.OpenSource());  // empty name: the default source
  EXPECT_EQ(VLTwainGetString(app.Source().ProductName), VLVirtualScannerName);
  EXPECT_EQ(VLTwainGetString(app.Source().Manufacturer), "Quenbry");
  EXPECT_NE(+app.Source().Id, 0u);
  EXPECT_TRUE(app.CloseSource());
  EXPECT_TRUE(app.CloseManager());
  // Reopening after a close works, as every short-lived session does it.
  EXPECT_TRUE(app.OpenVirtualScanner());
}

TEST_F(ManagerTest, UserSelectUsesTheRegisteredChooserOrTheDefault) {
  vltest::ScratchDir dir;
  // The manager lists this library by its product name, "Test Loadable Source", and not by the
  // name of the file.
  std::filesystem::copy_file(VL_TEST_SOURCE_PATH, dir.File("test_source.so"));
  ASSERT_TRUE(app.Library().SetSourceFolder(dir.Path().string()));
  ASSERT_TRUE(app.OpenManager());
  TW_IDENTITY id{};
  // The hook belongs to the whole process. One left over from elsewhere would make the next check,
  // which expects no dialog, meaningless.
  ASSERT_FALSE(VLWinHasChooseItemHook());
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_SUCCESS) << "no GUI: the default";
  EXPECT_EQ(VLTwainGetString(id.ProductName), VLVirtualScannerName);

  struct TCase {
    int Answer;
    TW_UINT16 Rc;
    const char* Chosen;
  };
  // The answer is an index into the list shown: 1 picks the second of the two names, -1 means
  // cancelled, and 7 lies past the end and is treated like a cancel.
  for (TCase c : {TCase{1, TWRC_SUCCESS, "Test Loadable Source"}, TCase{-1, TWRC_CANCEL, ""},
                  TCase{7, TWRC_CANCEL, ""}}) {
    SCOPED_TRACE(c.Answer);
    std::vector<std::string> shown;
    // The lambda refers to locals of this pass, so it has to be replaced or cleared before the
    // manager asks again after the pass is over.
    VLWinSetChooseItemHook([&](const std::string&, const std::vector<std::string>& items, int) {
      shown = items;
      return c.Answer;
    });
    // Cleared in each pass so that a name from the pass before cannot satisfy the check.
    id = TW_IDENTITY{};
    EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), c.Rc);
    EXPECT_EQ(shown, (std::vector<std::string>{VLVirtualScannerName, "Test Loadable Source"}));
    if (c.Rc == TWRC_SUCCESS) {
      EXPECT_EQ(VLTwainGetString(id.ProductName), c.Chosen);
    }
  }
  VLWinSetChooseItemHook({});
  // Both cancelled selections came after the successful one, so this also shows that cancelling
  // leaves the default alone.
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
  EXPECT_EQ(VLTwainGetString(id.ProductName), "Test Loadable Source") << "the last selection is the default";
}

// In name order the files put a refused library before the usable one and more refused entries
// after it, so one bad entry must not end the search. Two files carry the same product name, and
// only one may appear in the list.
TEST_F(ManagerTest, SourceFolderLoadsSourcesAndSkipsEverythingElse) {
  vltest::ScratchDir dir;
  namespace fs = std::filesystem;
  fs::copy_file(VL_TEST_SOURCE_PATH, dir.File("b_source.so"));
  fs::copy_file(VL_TEST_SOURCE_PATH, dir.File("c_same_name.so"));  // a second source of the same name
  fs::copy_file(VL_TEST_NOSOURCE_PATH, dir.File("a_no_entry.so"));
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // manager looks at the folder.
  std::ofstream(dir.File("d_garbage.so")) << "not a shared library";
  // A directory with the right suffix shows that the name alone does not make an entry loadable.
  fs::create_directory(dir.File("e_folder.so"));
  std::ofstream(dir.File("readme.txt")) << "ignored";
  ASSERT_TRUE(app.Library().SetSourceFolder(dir.Path().string()));
  ASSERT_TRUE(app.OpenManager());
  EXPECT_EQ(SourceNames(app), (std::vector<std::string>{VLVirtualScannerName, "Test Loadable Source"}));
  ASSERT_TRUE(app.OpenSource("Test Loadable Source"));
  EXPECT_TRUE(app.CloseSource());
  EXPECT_TRUE(app.CloseManager());

  // A folder that does not exist leaves the built-in source.
  ASSERT_TRUE(app.Library().SetSourceFolder(dir.File("missing")));
  // The new folder counts from this opening on: the source loaded from the earlier folder must be
  // gone from the list.
  ASSERT_TRUE(app.OpenManager());
  EXPECT_EQ(SourceNames(app), std::vector<std::string>{VLVirtualScannerName});
}

// Every refusal of the manager, with the condition code it reports.
TEST_F(ManagerTest, RefusesBadCallsWithTheirConditionCodes) {
  // Calls made directly through the entry point can pass a null, foreign or unopened identity,
  // which Mgr does not offer.
  DSMENTRYPROC entry = app.Library().Entry();
  TW_IDENTITY id{};
  TW_STATUS status{};

  // Without an application identity there is nobody to ask for a condition code, so only the
  // return code is checked.
  EXPECT_EQ(entry(nullptr, nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_FAILURE);
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_FAILURE);
  // The condition code can be read although the manager has not been opened yet.
  EXPECT_EQ(app.MgrCondition(), TWCC_SEQERROR) << "enumeration before MSG_OPENDSM";
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, nullptr), TWRC_FAILURE);
  EXPECT_EQ(app.MgrCondition(), TWCC_BADVALUE) << "no parent pointer";
  TVLWindowHandle bogus = reinterpret_cast<TVLWindowHandle>(uintptr_t{0x1234});
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &bogus), TWRC_FAILURE);
  EXPECT_EQ(app.MgrCondition(), TWCC_BADVALUE) << "a parent that is no window";
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, nullptr), TWRC_FAILURE);
  EXPECT_EQ(app.MgrCondition(), TWCC_SEQERROR) << "closing what is not open";
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_STATUS, MSG_GET, nullptr), TWRC_FAILURE);

  ASSERT_TRUE(app.OpenManager());
  // Kept to check after every refusal below that the manager has not reassigned or cleared the
  // application's id.
  const TW_UINT32 appId = app.App().Id;
  struct TCase {
    const char* What;
    std::function<TW_UINT16()> Call;
    TW_UINT16 Rc, Cc;
  };
  TW_IDENTITY unknown{};
  // No source is open at this point, so this id cannot belong to one.
  unknown.Id = 999999;
  // The order counts. MSG_GETNEXT is tried before any enumeration has succeeded in this session; a
  // successful MSG_GETFIRST placed above it would turn the expected sequence error into an
  // ordinary answer.
  const TCase cases[] = {
      {"second MSG_OPENDSM", [&] { TVLWindowHandle w = app.Window(); return app.Mgr(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &w); },
       TWRC_FAILURE, TWCC_SEQERROR},
      {"MSG_GETNEXT before MSG_GETFIRST", [&] { return app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id); },
       TWRC_FAILURE, TWCC_SEQERROR},
      {"identity without a buffer", [&] { return app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, nullptr); },
       TWRC_FAILURE, TWCC_BADVALUE},
      {"unknown manager triplet", [&] { return app.Mgr(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &status); },
       TWRC_FAILURE, TWCC_BADPROTOCOL},
      {"image group to the manager", [&] { return app.Mgr(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &status); },
       TWRC_FAILURE, TWCC_BADPROTOCOL},
      {"unknown source name",
       [&] {
         TW_IDENTITY s{};
         VLTwainSetString(s.ProductName, "No Such Scanner");
         return app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &s);
       },
       TWRC_FAILURE, TWCC_NODS},
      {"closing a source that is not open", [&] { return app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &unknown); },
       TWRC_FAILURE, TWCC_NODS},
      {"source triplet to an unopened destination",
       [&] { return entry(&app.App(), &unknown, DG_CONTROL, DAT_STATUS, MSG_GET, &status); }, TWRC_FAILURE,
       TWCC_BADDEST},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(c.Call(), c.Rc);
    // Asked directly after the call, before another operation can set a condition of its own.
    EXPECT_EQ(app.MgrCondition(), c.Cc);
    EXPECT_EQ(+app.App().Id, appId);
  }

  // An application the manager does not know is refused, not confused with ours.
  TW_IDENTITY stranger = AppIdentity();
  // Everything but the id equals a normal test application, so the id must be what decides.
  stranger.Id = 424242;
  EXPECT_EQ(entry(&stranger, &unknown, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &status), TWRC_FAILURE);

  ASSERT_TRUE(app.OpenSource());
  TW_IDENTITY again{};
  VLTwainSetString(again.ProductName, VLVirtualScannerName);
  // The source was opened as the default, with an empty name, and is now asked for by name. The
  // manager has to see that both are the same source.
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &again), TWRC_FAILURE) << "the same source twice";
  EXPECT_EQ(app.MgrCondition(), TWCC_SEQERROR);
  // A real window is passed so that the open source is the only reason left to refuse.
  TVLWindowHandle w = app.Window();
  EXPECT_EQ(app.Mgr(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &w), TWRC_FAILURE) << "a source is still open";
  EXPECT_EQ(app.MgrCondition(), TWCC_SEQERROR);
}

}  // namespace
