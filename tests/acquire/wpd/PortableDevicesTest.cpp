/*
 * Checks TVLPortableDevices against ordinary folders in a scratch tree, where each configured
 * folder plays one device, and checks VLSafeFileName on its own. Folders turns relative names into
 * the configuration, and Names reads back the object list that the last search or navigation left
 * in the object, so a test compares the list before its next call replaces it. SearchTree builds
 * one shared picture tree, collects the log and resolves the DCIM folder to the ID its tests start
 * from.
 */
#include "acquire/PortableDevices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/acquire/wpd/WpdFixture.h"

namespace {

using wpdtest::Tree;
namespace fs = std::filesystem;

// The order of rel is the order of the devices, and the tests address them by that index.
TVLWpdConfig Folders(const Tree& t, std::initializer_list<const char*> rel) {
  TVLWpdConfig c;
  for (const char* r : rel) c.DeviceFolders.push_back((t / r).string());
  return c;
}

std::vector<std::string> Names(TVLPortableDevices& pd, bool paths = false) {
  std::vector<std::string> n;
  for (int i = 0; i < pd.ObjectCount(); ++i) n.push_back(paths ? pd.Objects(i).Path : pd.Objects(i).FriendlyName);
  return n;
}

TEST(PortableDevices, DeviceListAndLookups) {
  Tree t;
  // Card has DCIM directly inside it and is expected as a drive; Phone has a storage folder there
  // instead and is not.
  t.Folder("Card/DCIM");
  t.Folder("Phone/Internal storage");
  TVLPortableDevices pd(Folders(t, {"Card", "Phone"}));
  ASSERT_EQ(pd.DeviceCount(), 2);
  const TVLPortableDevice card = pd.Devices(0), phone = pd.Devices(1);
  EXPECT_EQ(card.FriendlyName, "Card");
  EXPECT_TRUE(card.IsDrive);
  EXPECT_EQ(phone.FriendlyName, "Phone");
  EXPECT_FALSE(phone.IsDrive);
  EXPECT_EQ(phone.Description, "Folder");
  EXPECT_EQ(pd.DeviceIDToIndex(phone.ID), 1);
  // A friendly name is not an ID, so it finds nothing here, while LookupDeviceID below takes names
  // in any letter case.
  EXPECT_EQ(pd.DeviceIDToIndex("phone"), -1);
  EXPECT_EQ(pd.LookupDeviceFriendlyName(card.ID), "Card");
  EXPECT_EQ(pd.LookupDeviceID("PHONE"), phone.ID);
  EXPECT_EQ(pd.LookupDeviceID("folder"), card.ID) << "description when no name matches";
  EXPECT_EQ(pd.LookupDeviceID("none"), "");
  // An index outside the list gives an empty record on both sides: -1, and 2 for a list of two.
  EXPECT_TRUE(pd.Devices(-1).ID.empty());
  EXPECT_TRUE(pd.Devices(2).ID.empty());
  EXPECT_TRUE(pd.Objects(-1).ID.empty());
}

TEST(PortableDevices, HideEmptyDevicesLeavesOutDevicesWithoutStorages) {
  Tree t;
  t.Folder("Card/DCIM");
  t.Folder("Empty");
  TVLPortableDevices pd(Folders(t, {"Card", "Empty"}));
  EXPECT_EQ(pd.DeviceCount(), 2);
  // The devices were already listed by the constructor, so the setting is followed by a refresh
  // that builds the list again.
  pd.SetHideEmptyDevices(true);
  ASSERT_TRUE(pd.RefreshDevices());
  ASSERT_EQ(pd.DeviceCount(), 1);
  EXPECT_EQ(pd.Devices(0).FriendlyName, "Card");
}

// Depth is counted from DCIM: c.Tif and .F.jpg lie at 0, the files in 100 and .hidden at 1, and
// D.jpg in 100/deeper at 2. The names mix letter case, a leading dot, a missing extension and a
// bare trailing dot.
class SearchTree : public testing::Test {
 protected:
  void SetUp() override {
    t.Text("Card/DCIM/100/A.JPG", "a");
    t.Text("Card/DCIM/100/B.jpeg", "b");
    t.Text("Card/DCIM/100/noext", "n");
    t.Text("Card/DCIM/100/x.", "dot");
    t.Text("Card/DCIM/c.Tif", "c");
    t.Text("Card/DCIM/100/deeper/D.jpg", "d");
    t.Text("Card/DCIM/.hidden/E.jpg", "e");
    t.Text("Card/DCIM/.F.jpg", "f");
    // The link leads back to DCIM, so a search without a depth limit that followed it would go
    // round in circles.
    t.Link("Card/DCIM/100/loop", "..");
    pd = std::make_unique<TVLPortableDevices>(Folders(t, {"Card"}));
    pd->SetOnLog([this](void*, const std::string& m) { log.push_back(m); });
    dev = pd->Devices(0).ID;
    // The path begins with the storage, which carries the same name as the device here.
    dcim = pd->PathToFolderID(dev, "Card\\DCIM");
    ASSERT_FALSE(dcim.empty()) << pd->LastError();
  }
  bool Logged(const std::string& text) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  Tree t;
  std::unique_ptr<TVLPortableDevices> pd;
  std::vector<std::string> log;
  std::string dev, dcim;
};

// Depth -1 sets no limit and 0 stays in DCIM itself. Extensions are compared whole and in any
// letter case, so *.jpg leaves out B.jpeg; *.* also takes noext, while *. takes nothing, not even
// "x.". The empty part after a closing semicolon adds nothing. Results are sorted by name across
// folders, ignoring case.
TEST_F(SearchTree, ExtensionListsAndDepths) {
  struct Case {
    const char* list;
    int depth;
    std::vector<std::string> files;
  } cases[] = {
      {"*.*", -1, {".F.jpg", "A.JPG", "B.jpeg", "c.Tif", "D.jpg", "E.jpg", "noext", "x."}},
      {"*.jpg", -1, {".F.jpg", "A.JPG", "D.jpg", "E.jpg"}},
      {"*.JPG;*.tif", 0, {".F.jpg", "c.Tif"}},
      {"*.jpg;*.tif", 1, {".F.jpg", "A.JPG", "c.Tif", "E.jpg"}},
      {"*.jpeg;", -1, {"B.jpeg"}},
      {"*.", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.list << " depth " << c.depth);
    ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, c.list, c.depth)) << pd->LastError();
    EXPECT_EQ(Names(*pd), c.files);
  }
  EXPECT_TRUE(Logged("Skipped, not a file or folder: 100\\loop"));
}

TEST_F(SearchTree, HiddenObjectsLeftOutOnRequestWithPathsAndLog) {
  pd->SetIncludeHidden(false);
  ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, "*.jpg", -1));
  // Paths are relative to the searched folder and use backslashes, whatever the host's separator
  // is.
  EXPECT_EQ(Names(*pd, true), (std::vector<std::string>{"100\\A.JPG", "100\\deeper\\D.jpg"}));
  EXPECT_TRUE(Logged("Skipped hidden: .hidden"));
  EXPECT_TRUE(Logged("Skipped hidden: .F.jpg"));
  EXPECT_FALSE(Logged("E.jpg")) << "nothing below a hidden folder is looked at";
}

// Text after a leading star may stand anywhere in the name, so *.JP takes both A.JPG and B.jpeg.
// With a trailing star alone the name must begin with the text: de* takes deeper but not .hidden.
// Without a star the whole name must match, so "a" finds nothing.
TEST_F(SearchTree, NamePatterns) {
  struct Case {
    const char* pattern;
    TVLWPDObjectTypes types;
    std::vector<std::string> names;
  } cases[] = {
      {"a.jpg", {vlwFile}, {"A.JPG"}},
      {"*.JP", {vlwFile}, {".F.jpg", "A.JPG", "B.jpeg", "D.jpg", "E.jpg"}},
      {"de*", {vlwFile, vlwFolder}, {"deeper"}},
      {"*e*", {vlwFolder}, {".hidden", "deeper"}},
      {"a", {vlwFile}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    ASSERT_TRUE(pd->FindFilesByName(dev, dcim, c.pattern, c.types, -1));
    EXPECT_EQ(Names(*pd), c.names);
  }
}

TEST_F(SearchTree, NavigationSortsFoldersFirstAndWalksUp) {
  ASSERT_TRUE(pd->NavigateToFolderID(dev, dcim, false));
  EXPECT_EQ(Names(*pd), (std::vector<std::string>{".hidden", "100", ".F.jpg", "c.Tif"}));
  EXPECT_TRUE(pd->ObjectIsFolder(0));
  EXPECT_FALSE(pd->ObjectIsFolder(3));
  EXPECT_EQ(pd->FilenameToIndex("C.TIF"), 3);
  EXPECT_EQ(pd->ObjectIDToIndex(pd->Objects(1).ID), 1);
  EXPECT_TRUE(pd->CanNavigateToParent());
  ASSERT_TRUE(pd->NavigateToParent());
  EXPECT_EQ(Names(*pd), std::vector<std::string>{"DCIM"});
  ASSERT_TRUE(pd->NavigateToParent());
  EXPECT_EQ(Names(*pd), std::vector<std::string>{"Card"}) << "the storage under the device object";
  EXPECT_FALSE(pd->CanNavigateToParent());

  // The parts are device, storage and folders, matched in any letter case. The type filter leaves
  // out the folder deeper.
  ASSERT_TRUE(pd->NavigateToFolderPath("WPD:Card\\card\\dcim\\100", false, {vlwFile}));
  EXPECT_EQ(Names(*pd), (std::vector<std::string>{"A.JPG", "B.jpeg", "noext", "x."}));
  EXPECT_EQ(pd->PathToFolderID(dev, "Card\\DCIM\\nothing"), "");
  EXPECT_EQ(pd->LastError(), "Unable to locate path: Card\\DCIM\\nothing");
  EXPECT_FALSE(pd->NavigateToFolderID(dev, "/DCIM/none", false));
  EXPECT_EQ(pd->LastError(), "Unable to enumerate objects (-2)");
  EXPECT_TRUE(Logged("EnumObjects Failure: -2"));
}

TEST_F(SearchTree, CopiesIntoStreamsAndFiles) {
  ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, "*.tif", -1));
  TVLMemoryStream m;
  // The copy goes in behind the three bytes already written and then rewinds the stream, hence
  // position 0 and "xyzc".
  m.Write("xyz", 3);
  ASSERT_TRUE(pd->CopyStreamFromDevice(0, m));
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 4), "xyzc");
  TVLMemoryStream small;
  EXPECT_TRUE(pd->CopyStreamFromDevice(dev, pd->Objects(0).ID, small, true, 1)) << "a thumbnail falls back to the data";
  TVLMemoryStream tooSmall;
  ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, "*.", -1));
  // The file holds the three bytes "dot", one more than the limit of 2; above, one byte under a
  // limit of 1 passed. The ID is given directly, so the empty search result before it does not
  // matter.
  EXPECT_FALSE(pd->CopyStreamFromDevice(dev, "/DCIM/100/x.", tooSmall, false, 2));
  EXPECT_FALSE(pd->CopyStreamFromDevice(dev, "/DCIM/100", tooSmall));

  vltest::ScratchDir out;
  ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, "*.jpg", 0));
  EXPECT_EQ(pd->CopyFilesFromDevice({0}, out.Path().string(), false, true), 1);
  EXPECT_TRUE(fs::exists(out.Path() / ".F.jpg"));
  EXPECT_FALSE(fs::exists(t / "Card/DCIM/.F.jpg")) << "moved";
  // A link waiting under the file's name is not written through.
  fs::create_symlink(t / "victim.tif", out.Path() / "c.Tif");
  ASSERT_TRUE(pd->FindFilesOfType(dev, dcim, "*.tif", 0));
  EXPECT_EQ(pd->CopyFilesFromDevice({0}, out.Path().string()), 1);
  // The link's target does not exist, so a copy that followed the link would have created it. The
  // copy takes the next free name instead.
  EXPECT_FALSE(fs::exists(t / "victim.tif"));
  EXPECT_EQ(fs::file_size(out.Path() / "c (2).Tif"), 1u);
  EXPECT_EQ(pd->CopyFilesFromDevice({0}, (out.Path() / "missing").string()), -1);
  EXPECT_EQ(pd->LastError(), "Unable to create: " + (out.Path() / "missing/c.Tif").string());
  std::string text;
  EXPECT_EQ(pd->DeleteFromDevice(dev, "/DCIM/100", false, &text), -1);
  EXPECT_EQ(text, std::strerror(ENOTEMPTY));
  // The result counts the folder asked for, not the files deleted with it.
  EXPECT_EQ(pd->DeleteFromDevice(dev, "/DCIM/100", true, &text), 1);
  EXPECT_EQ(text, "Success");
  EXPECT_FALSE(fs::exists(t / "Card/DCIM/100"));
}

// The last part after either kind of slash is kept, control characters are dropped and outer
// spaces trimmed. When nothing usable remains, or just dots, the name becomes "picture".
TEST(PortableDevices, SafeFileNamesNeverLeaveTheFolder) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"../../etc/passwd", "passwd"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\Windows\\evil.jpg", "evil.jpg"},
      {"C:\\Users\\x\\a.jpg", "a.jpg"},
      {"..", "picture"},
      {".", "picture"},
      {"", "picture"},
      {"dir/", "picture"},
      {"a\nb\x01.jpg", "ab.jpg"},
      {"  spaced.jpg ", "spaced.jpg"},
      {"DCIM/100/..", "picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(VLSafeFileName(c.in), c.out);
  }
  const std::string longName = std::string(300, 'x') + ".jpeg";
  const std::string safe = VLSafeFileName(longName);
  // The 305 bytes are cut in the stem, leaving 250 letters and the five of ".jpeg".
  EXPECT_EQ(safe.size(), 255u);
  EXPECT_EQ(safe.substr(safe.size() - 5), ".jpeg");
}

TEST(PortableDevices, UnreadableSubFolderIsSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Tree t;
  t.Text("Card/DCIM/ok/a.jpg", "a");
  t.Text("Card/DCIM/locked/b.jpg", "b");
  fs::permissions(t / "Card/DCIM/locked", fs::perms::none);
  TVLPortableDevices pd(Folders(t, {"Card"}));
  const std::string dev = pd.Devices(0).ID;
  // The search still succeeds with what it could read.
  EXPECT_TRUE(pd.FindFilesOfType(dev, pd.PathToFolderID(dev, "Card\\DCIM"), "*.jpg", -1));
  EXPECT_EQ(Names(pd), std::vector<std::string>{"a.jpg"});
  // The rights are given back so that the scratch folder can be removed.
  fs::permissions(t / "Card/DCIM/locked", fs::perms::owner_all);
}

}  // namespace
