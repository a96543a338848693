/*
 * Builds device folders in a temporary tree and checks what the portable device layer makes of
 * them. A test fills a configuration with folder paths, hands it to a manager, takes an ID from
 * the manager's list and opens it as a device, whose objects are then listed, read or deleted by
 * slash-separated IDs. Failures are compared as negative errno values, and refusals that matter
 * are checked again on disk. The tree has to be complete before the manager lists it, because
 * later changes show up only after a refresh.
 */
#include "platform/wpd/PortableDeviceService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "tests/acquire/wpd/WpdFixture.h"

namespace {

using wpdtest::Tree;

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// failed open therefore comes back as a null pointer, and callers must test it before they use it.
std::unique_ptr<TVLWpdDevice> OpenOnly(TVLWpdDeviceManager& m, const std::string& id) {
  std::unique_ptr<TVLWpdDevice> d;
  EXPECT_EQ(m.Open(id, wpdaRead, d), 0) << id;
  return d;
}

// Returns IDs in the order the device gives them, so the comparisons below check sorting too. Pass
// skipped to collect the names of entries the listing left out.
std::vector<std::string> Children(const TVLWpdDevice& d, const std::string& parent,
                                  std::vector<std::string>* skipped = nullptr) {
  std::vector<std::string> ids;
  EXPECT_EQ(d.EnumObjects(parent, ids, skipped), 0) << parent;
  return ids;
}

TEST(WpdService, FindsVolumesGvfsPhonesAndConfiguredFolders) {
  Tree t;
  t.Folder("media/CANON_CARD/DCIM");
  t.Folder("media/STICK");
  // This hidden folder, the smb share and the link below must not become devices; none of them
  // appears in the expected list.
  t.Folder("media/.hidden-mount");
  t.Folder("gvfs/mtp:host=Google_Pixel%207_1A2B/Internal shared storage/DCIM");
  t.Folder("gvfs/gphoto2:host=Nikon_DSC_D90/DCIM");
  t.Folder("gvfs/smb-share:server=nas,share=photos");
  t.Folder("folders/Phone/SD card");
  t.Link("media/link-to-elsewhere", "/tmp");

  TVLWpdConfig c;
  // The absent folder here and the missing device folder below must add nothing and must not
  // disturb their neighbours.
  c.VolumeFolders = {(t / "media").string(), (t / "absent").string()};
  c.GvfsFolders = {(t / "gvfs").string()};
  c.DeviceFolders = {(t / "folders/Phone").string(), (t / "folders/none").string()};
  TVLWpdDeviceManager m(c);
  const std::vector<std::string>& ids = m.GetDevices();

  // Expected in list order: volumes, gvfs mounts, then configured folders. A gvfs name is the host
  // part with underscores turned into spaces and percent codes decoded, so the ending %207_1A2B
  // reads as a space followed by 7 1A2B. Devices with DCIM at the top have the root as their
  // storage, whereas the two phones list the folder that lies beneath them.
  struct Want {
    std::string id, name;
    TWPDDeviceTypes type;
    std::vector<std::string> storages;
  } want[] = {
      {"volume:" + (t / "media/CANON_CARD").string(), "CANON_CARD", WPD_DEVICE_TYPE_GENERIC, {"/"}},
      {"volume:" + (t / "media/STICK").string(), "STICK", WPD_DEVICE_TYPE_GENERIC, {"/"}},
      {"gvfs:" + (t / "gvfs/gphoto2:host=Nikon_DSC_D90").string(), "Nikon DSC D90", WPD_DEVICE_TYPE_CAMERA, {"/"}},
      {"gvfs:" + (t / "gvfs/mtp:host=Google_Pixel%207_1A2B").string(), "Google Pixel 7 1A2B", WPD_DEVICE_TYPE_PHONE,
       {"/Internal shared storage"}},
      {"folder:" + (t / "folders/Phone").string(), "Phone", WPD_DEVICE_TYPE_PHONE, {"/SD card"}},
  };
  ASSERT_EQ(ids.size(), std::size(want));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(ids[i], want[i].id);
    auto d = OpenOnly(m, ids[i]);
    ASSERT_TRUE(d);
    TVLWpdDeviceProperties p;
    ASSERT_EQ(d->GetDeviceProperties(p), 0);
    EXPECT_EQ(p.FriendlyName, want[i].name);
    EXPECT_EQ(p.Type, want[i].type);
    EXPECT_EQ(Children(*d, ""), std::vector<std::string>{WPD_DEVICE_OBJECT_ID});
    EXPECT_EQ(Children(*d, WPD_DEVICE_OBJECT_ID), want[i].storages);
  }
  std::unique_ptr<TVLWpdDevice> d;
  // The path may well exist, but an ID that is not in the list gives ENODEV. A listed device whose
  // folder has vanished gives ENOENT instead, as the last test shows.
  EXPECT_EQ(m.Open("folder:/etc", wpdaRead, d), -ENODEV) << "only listed devices open";
}

TEST(WpdService, ObjectTreePropertiesAndParents) {
  Tree t;
  t.File("Card/DCIM/100CANON/IMG_0001.JPG", std::vector<uint8_t>(1234, 7));
  t.File("Card/DCIM/.thumb.jpg", {1, 2, 3});
  TVLWpdConfig c;
  c.DeviceFolders = {(t / "Card").string()};
  TVLWpdDeviceManager m(c);
  auto d = OpenOnly(m, m.GetDevices().at(0));
  ASSERT_TRUE(d);
  EXPECT_EQ(Children(*d, "/"), std::vector<std::string>{"/DCIM"});
  // Dot files inside a device are listed and only flagged as hidden. The dot sorts before the
  // digit 1, hence this order.
  EXPECT_EQ(Children(*d, "/DCIM"), (std::vector<std::string>{"/DCIM/.thumb.jpg", "/DCIM/100CANON"}));

  struct Case {
    std::string id, name, parent;
    TWPDContentType type;
    bool hidden;
    uint64_t size;
  } cases[] = {
      {"DEVICE", "Card", "", wpdctFunctionalObject, false, 0},
      {"/", "Card", "DEVICE", wpdctFunctionalObject, false, 0},
      {"/DCIM", "DCIM", "/", wpdctFolder, false, 0},
      {"/DCIM/100CANON/IMG_0001.JPG", "IMG_0001.JPG", "/DCIM/100CANON", wpdctFile, false, 1234},
      {"/DCIM/.thumb.jpg", ".thumb.jpg", "/DCIM", wpdctFile, true, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    TVLWpdObjectProperties p;
    ASSERT_EQ(d->GetObjectProperties(k.id, p), 0);
    EXPECT_EQ(p.Name, k.name);
    EXPECT_EQ(p.ParentID, k.parent);
    EXPECT_EQ(p.ContentType, k.type);
    EXPECT_EQ(p.IsHidden, k.hidden);
    EXPECT_EQ(p.SizeBytes, k.size);
    // A default-constructed time stands for not filled in; the real value depends on when the test
    // runs.
    EXPECT_NE(p.DateModified, TVLWpdTime{});
  }
}

TEST(WpdService, HostileObjectIDsAndLinksReachNothingOutsideTheDevice) {
  Tree t;
  t.Text("secret/passwords.txt", "outside");
  t.Text("Card/DCIM/a.jpg", "inside");
  // Targets are relative to the folder that holds the link, so two steps up from Card/DCIM lead
  // out of the device. The loop link stays inside it and must be skipped all the same.
  t.Link("Card/DCIM/out", "../../secret");
  t.Link("Card/DCIM/pw.jpg", "../../secret/passwords.txt");
  t.Link("Card/DCIM/loop", "..");
  TVLWpdConfig c;
  c.DeviceFolders = {(t / "Card").string()};
  TVLWpdDeviceManager m(c);
  auto d = OpenOnly(m, m.GetDevices().at(0));
  ASSERT_TRUE(d);

  std::vector<std::string> skipped;
  EXPECT_EQ(Children(*d, "/DCIM", &skipped), std::vector<std::string>{"/DCIM/a.jpg"});
  // Sorted because the order in which skipped names are reported is not part of what is tested.
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"loop", "out", "pw.jpg"}));

  // Some of these lead outside or pass through a link. Others merely spell a.jpg differently, with
  // a missing, doubled or trailing slash or a dot step, and are refused too: an object has just
  // one valid ID.
  const char* hostile[] = {"/DCIM/out/passwords.txt", "/DCIM/pw.jpg", "/DCIM/loop/DCIM/a.jpg", "/../secret/passwords.txt",
                           "/DCIM/../../secret/passwords.txt", "DCIM/a.jpg", "//DCIM/a.jpg", "/DCIM/./a.jpg",
                           "/DCIM/a.jpg/", ""};
  for (const char* id : hostile) {
    SCOPED_TRACE(id);
    std::unique_ptr<TVLWpdStream> s;
    EXPECT_NE(d->GetStream(id, wpdrDefault, s), 0);
    EXPECT_FALSE(s);
    TVLWpdObjectProperties p;
    if (std::string(id) != "") {
      EXPECT_NE(d->GetObjectProperties(id, p), 0);
    }
    std::vector<int> results;
    d->Delete({id}, true, results);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0], 0);
  }
  // Error codes alone would not show a deletion that happened before the error was returned, so
  // the disk is checked as well.
  EXPECT_TRUE(wpdtest::fs::exists(t / "secret/passwords.txt"));
  EXPECT_TRUE(wpdtest::fs::exists(t / "Card/DCIM/a.jpg"));
}

TEST(WpdService, StreamsAndDeletion) {
  Tree t;
  const std::vector<uint8_t> bytes = wpdtest::Jpeg(40, 30);
  t.File("Card/DCIM/100/a.jpg", bytes);
  t.Text("Card/DCIM/200/b.jpg", "b");
  t.Text("Card/DCIM/300/c.jpg", "c");
  TVLWpdConfig c;
  c.DeviceFolders = {(t / "Card").string()};
  TVLWpdDeviceManager m(c);
  std::unique_ptr<TVLWpdDevice> d;
  ASSERT_EQ(m.Open(m.GetDevices().at(0), wpdaReadWrite, d), 0);

  std::unique_ptr<TVLWpdStream> s;
  ASSERT_EQ(d->GetStream("/DCIM/100/a.jpg", wpdrDefault, s), 0);
  // The ten spare bytes leave room for the last read, which starts at the end of the data and
  // still asks for 7. A read that succeeds with zero bytes marks the end.
  std::vector<uint8_t> got(bytes.size() + 10);
  size_t n = 0, total = 0;
  do {
    ASSERT_EQ(s->Read(got.data() + total, 7, n), 0);
    total += n;
  } while (n > 0);
  got.resize(total);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(d->GetStream("/DCIM/100/a.jpg", wpdrThumbnail, s), -EOPNOTSUPP);
  EXPECT_NE(d->GetStream("/DCIM/100", wpdrDefault, s), 0) << "a folder has no data";

  // The cases share one tree and build on each other: folder 200 must survive the first so that
  // the second can empty and remove it. IDs of one call are worked off in order, each with its own
  // result, and a failure does not stop the rest.
  struct Case {
    std::vector<std::string> ids;
    bool recursive;
    std::vector<int> results;
  } cases[] = {
      {{"/DCIM/200"}, false, {-ENOTEMPTY}},
      {{"/DCIM/200/b.jpg", "/DCIM/200"}, false, {0, 0}},
      {{"/DCIM/300"}, true, {0}},
      {{"DEVICE", "/", "/DCIM/missing"}, true, {-EPERM, -EPERM, -ENOENT}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ids.front());
    std::vector<int> results;
    d->Delete(k.ids, k.recursive, results);
    EXPECT_EQ(results, k.results);
  }
  EXPECT_FALSE(wpdtest::fs::exists(t / "Card/DCIM/200"));
  EXPECT_FALSE(wpdtest::fs::exists(t / "Card/DCIM/300"));
  EXPECT_TRUE(wpdtest::fs::exists(t / "Card/DCIM/100/a.jpg"));
}

TEST(WpdService, ReadOnlyDeviceRefusesReadWriteAndDeletion) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  Tree t;
  t.Text("Card/DCIM/a.jpg", "a");
  // Read and execute still allow listing and entering Card. DCIM keeps its own write permission,
  // so the file system would let a.jpg go and the refusal has to come from the device.
  wpdtest::fs::permissions(t / "Card", wpdtest::fs::perms::owner_read | wpdtest::fs::perms::owner_exec);
  TVLWpdConfig c;
  c.DeviceFolders = {(t / "Card").string()};
  TVLWpdDeviceManager m(c);
  std::unique_ptr<TVLWpdDevice> d;
  EXPECT_EQ(m.Open(m.GetDevices().at(0), wpdaReadWrite, d), -EACCES);
  ASSERT_EQ(m.Open(m.GetDevices().at(0), wpdaRead, d), 0);
  EXPECT_TRUE(d->ReadOnly());
  std::vector<int> results;
  EXPECT_EQ(d->Delete({"/DCIM/a.jpg"}, false, results), -EACCES);
  // Entries of Card cannot be removed without write permission, so it is given back before the
  // tree goes out of scope.
  wpdtest::fs::permissions(t / "Card", wpdtest::fs::perms::owner_all);
}

TEST(WpdService, DeviceThatGoesAwayFailsCleanly) {
  Tree t;
  t.Text("Card/DCIM/a.jpg", "a");
  TVLWpdConfig c;
  c.DeviceFolders = {(t / "Card").string()};
  TVLWpdDeviceManager m(c);
  const std::string id = m.GetDevices().at(0);
  wpdtest::fs::rename(t / "Card", t / "Gone");
  std::unique_ptr<TVLWpdDevice> d;
  // The manager still lists the device at this point, so the open gets as far as the folder and
  // fails there.
  EXPECT_EQ(m.Open(id, wpdaRead, d), -ENOENT);
  EXPECT_FALSE(d);
  m.RefreshDeviceList();
  EXPECT_TRUE(m.GetDevices().empty());
}

}  // namespace
