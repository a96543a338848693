/*
 * Runs TVLDcimAcquire on folder trees on disk that stand in for cards, phones and sticks. A test
 * builds its files, names some top folders as devices in the global settings, and then creates the
 * acquirer, which keeps its source list until a refresh. Results are judged by what reaches the
 * page and progress callbacks, the log and the message box hook. Settings and hook are global, so
 * the fixture saves or clears them around each test. The final test needs no device and compares
 * the default filter with the file format table.
 */
#include "acquire/DcimAcquire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "imaging/GlobalSettings.h"
#include "io/FileFormats.h"
#include "platform/win/MessageBox.h"
#include "tests/acquire/wpd/WpdFixture.h"

namespace {

using wpdtest::Tree;
namespace fs = std::filesystem;

// Points the device search at fixture folders only, and records message boxes.
class DcimTest : public testing::Test {
 protected:
  void SetUp() override {
    saved = VLGlobalSettings();
    // Devices attached to the machine running the tests would otherwise join the list and shift
    // the counts and indexes checked here.
    VLGlobalSettings().PortableDeviceSystemPlaces = false;
    VLWinSetMessageBoxHook([this](const std::string& text, TVLMessageKind) { boxes.push_back(text); });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it must go before the fixture is destroyed.
    VLWinSetMessageBoxHook({});
    VLGlobalSettings() = saved;
  }
  // Replaces the whole folder list in the settings. An acquirer that has already built its source
  // list sees the change after Refresh.
  void Devices(std::initializer_list<const char*> rel) {
    VLGlobalSettings().PortableDeviceFolders.clear();
    for (const char* r : rel) VLGlobalSettings().PortableDeviceFolders.push_back((t / r).string());
  }
  // The log handler points into the fixture, so the acquirer must not outlive the test. Lines from
  // several acquirers in one test gather in the same log.
  std::unique_ptr<TVLDcimAcquire> Make() {
    auto d = std::make_unique<TVLDcimAcquire>();
    d->SetOnLog([this](void*, const std::string& m) { log.push_back(m); });
    return d;
  }
  // Matches part of a line, so a test can leave out text that varies, such as the size after
  // "Skipped, larger than".
  bool Logged(const std::string& text) const {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  struct Page {
    int w, h, dpiX;
    TVLPixelFormat format;
    std::string file;
  };
  // The callback keeps a reference to pages and the pointer to records, so both must outlive it.
  // Each page gets a record of its own on the heap, whose address stays the same when the vector
  // grows; without records, p is left as it came.
  TVLMultiCallBack Collect(std::vector<Page>& pages, std::vector<std::unique_ptr<TIOParams>>* records = nullptr) {
    return [&pages, records](TVLBitmap* b, TIOParams*& p, int dpiX, int) {
      pages.push_back({b->Width(), b->Height(), dpiX, b->PixelFormat(), {}});
      if (records) {
        records->push_back(std::make_unique<TIOParams>());
        p = records->back().get();
      }
    };
  }

  // A card with pictures of every kind the issue names, and a phone with two storages.
  void CameraTree() {
    t.File("Card/DCIM/100CANON/IMG_0001.JPG", wpdtest::Jpeg(32, 24));
    t.File("Card/DCIM/100CANON/IMG_0002.TIF", wpdtest::Tiff(20, 10));
    auto broken = wpdtest::Jpeg(64, 48);
    // Half of the data leaves the start of the JPEG intact, so the file is recognised as a picture
    // and fails in decoding.
    broken.resize(broken.size() / 2);
    t.File("Card/DCIM/100CANON/IMG_0003.JPG", broken);
    t.File("Card/DCIM/100CANON/IMG_0004.JPG", wpdtest::Tiff(8, 8));  // a TIFF under a JPEG name
    t.Text("Card/DCIM/100CANON/IMG_0005.TIF", "not a picture at all");
    auto cutTiff = wpdtest::Tiff(30, 30);
    // Cutting the tail keeps the TIFF header, so this one too is skipped for its decoding and not
    // for its type.
    cutTiff.resize(cutTiff.size() - 200);  // pixels cut short
    t.File("Card/DCIM/100CANON/IMG_0009.TIF", cutTiff);
    t.File("Card/DCIM/100CANON/.IMG_0006.JPG", wpdtest::Jpeg(5, 5));
    t.File("Card/DCIM/.thumbnails/IMG_0001.JPG", wpdtest::Jpeg(4, 4));
    // Six folders deep, to show that the search goes all the way down.
    t.File("Card/DCIM/a/b/c/d/e/f/IMG_0007.JPG", wpdtest::Jpeg(16, 16));
    t.Text("Card/DCIM/100CANON/MVI_0008.MP4", "video");
    t.Text("Card/DCIM/100CANON/notes.txt", "text");
    // The link leads back to its parent folder; a search that followed it would come round to the
    // same files again.
    t.Link("Card/DCIM/100CANON/loop", "..");
    t.Folder("Card/MISC");
    t.File("Phone/Internal storage/DCIM/Camera/PXL_1.jpg", wpdtest::Jpeg(12, 9));
    t.File("Phone/SD card/DCIM/100ANDRO/DSC_1.jpg", wpdtest::Jpeg(6, 4));
    t.Folder("Phone/SD card/Music");
    // A device without a DCIM folder gives no source.
    t.Folder("Stick/Documents");
  }

  Tree t;
  TVLGlobalSettings saved;
  std::vector<std::string> boxes, log;
};

// A DCIM folder directly on the device makes one source with the device's name, marked as a drive.
// One level down, each storage makes its own source, named after device and storage together.
TEST_F(DcimTest, EveryDcimFolderAtTheTopOfAStorageIsASource) {
  CameraTree();
  t.Folder("Phone/Internal storage/Pictures/DCIM");  // not at the top: no source
  Devices({"Card", "Phone", "Stick"});
  auto d = Make();
  ASSERT_EQ(d->SourceCount(), 3);
  struct Want {
    std::string name, path, device;
    bool drive;
  } want[] = {{"Card", "Card\\DCIM\\", "Card", true},
              {"Phone Internal storage", "Internal storage\\DCIM\\", "Phone", false},
              {"Phone SD card", "SD card\\DCIM\\", "Phone", false}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    const TVLPortableDevicesSource s = d->Sources(i);
    EXPECT_EQ(s.Name, want[i].name);
    EXPECT_EQ(s.Path, want[i].path);
    EXPECT_EQ(s.DeviceName, want[i].device);
    EXPECT_EQ(s.IsDrive, want[i].drive);
    EXPECT_FALSE(s.FolderID.empty());
  }
  // An index past the end returns an empty source instead of failing.
  EXPECT_TRUE(d->Sources(3).Name.empty());
  // Names are compared without regard to case.
  EXPECT_EQ(d->SourceNameToIndex("phone sd card"), 2);
  EXPECT_EQ(d->SourceNameToIndex("PHONE"), 1) << "the device's name finds its first source";
  EXPECT_EQ(d->SourceNameToIndex(""), -1);
  EXPECT_EQ(d->SourceNameToIndex("Tablet"), -1);
}

TEST_F(DcimTest, SelectionByIndexDriveLetterAndAfterRefresh) {
  t.Folder("A/DCIM");
  t.Folder("E: Camera/DCIM");
  Devices({"A", "E: Camera"});
  auto d = Make();
  int selections = 0;
  d->SetOnSelectSource([&] { ++selections; });
  EXPECT_EQ(d->SelectedSource(), 0) << "the first source before any selection";
  // A drive letter is enough to find "E: Camera", with or without the colon and backslash.
  EXPECT_EQ(d->SourceNameToIndex("e:\\"), 1);
  EXPECT_EQ(d->SourceNameToIndex("e"), 1);
  d->SetSelectedSource(1);
  EXPECT_EQ(d->SelectedSource(), 1);
  d->SetSelectedSource(5);
  EXPECT_EQ(d->SelectedSource(), 1) << "an index out of range leaves the selection";
  // Two set calls give two reports, although the second left the selection where it was.
  EXPECT_EQ(selections, 2);
  // A device plugged in meanwhile moves the selected one down the list; the
  // selection follows it by its IDs.
  t.Folder("0 first/DCIM");
  Devices({"0 first", "A", "E: Camera"});
  EXPECT_EQ(d->SourceCount(), 2) << "the list stays until a refresh";
  ASSERT_TRUE(d->Refresh());
  ASSERT_EQ(d->SourceCount(), 3);
  EXPECT_EQ(d->SelectedSource(), 2);
  EXPECT_EQ(d->Sources(2).Name, "E: Camera");
}

TEST_F(DcimTest, AcquireBringsEveryPictureInAndSkipsTheRestWithReasons) {
  CameraTree();
  Devices({"Card"});
  auto d = Make();
  std::vector<Page> pages;
  std::vector<std::unique_ptr<TIOParams>> records;
  std::vector<int> progress;
  ASSERT_TRUE(d->Acquire(Collect(pages, &records), [&](void* s, int per) {
    EXPECT_EQ(s, d.get());
    progress.push_back(per);
  }));
  // The table below has four rows, so a different count must stop the test before the loop indexes
  // it.
  ASSERT_EQ(pages.size(), 4u);
  // Sorted by name across the folders: 0001, 0002, 0004 (a TIFF inside), 0007.
  struct Want {
    int w, h, dpi;
    TVLPixelFormat f;
    const char* file;
  } want[] = {{32, 24, VLGlobalSettings().DefaultDpiX, vl24RGB, "IMG_0001.JPG"},
              {20, 10, 72, vl24RGB, "IMG_0002.TIF"},
              {8, 8, 72, vl24RGB, "IMG_0004.JPG"},
              {16, 16, VLGlobalSettings().DefaultDpiX, vl24RGB, "IMG_0007.JPG"}};
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(want[i].file);
    EXPECT_EQ(pages[i].w, want[i].w);
    EXPECT_EQ(pages[i].h, want[i].h);
    // Pictures with JPEG contents get the default resolution and TIFFs 72, so 72 for IMG_0004.JPG
    // shows that the contents and not the name chose the decoder.
    EXPECT_EQ(pages[i].dpiX, want[i].dpi);
    EXPECT_EQ(pages[i].format, want[i].f);
    EXPECT_EQ(records[i]->Filename, want[i].file);
    EXPECT_EQ(records[i]->Width(), want[i].w);
  }
  // An opening 0 is followed by one report before each file, i * 100 / 8 rounded: file 1 gives
  // 12.5, so 13, and file 7 gives 87.5, so 88. The eight are the four pictures, the two cut ones,
  // IMG_0005.TIF and the video; notes.txt, the hidden entries and the link are not counted.
  EXPECT_EQ(progress, (std::vector<int>{0, 0, 13, 25, 38, 50, 63, 75, 88})) << "eight files listed; 100 never reported";
  EXPECT_TRUE(Logged("Skipped, cannot be decoded: 100CANON\\IMG_0009.TIF"));
  EXPECT_TRUE(Logged("Skipped, cannot be decoded: 100CANON\\IMG_0003.JPG"));
  EXPECT_TRUE(Logged("Skipped, not a JPEG or TIFF picture: 100CANON\\IMG_0005.TIF"));
  EXPECT_TRUE(Logged("Skipped, not a JPEG or TIFF picture: 100CANON\\MVI_0008.MP4"));
  EXPECT_TRUE(Logged("Skipped hidden: 100CANON\\.IMG_0006.JPG"));
  // A hidden folder is logged once by its own name and not entered, so the picture in it gets no
  // line.
  EXPECT_TRUE(Logged("Skipped hidden: .thumbnails"));
  EXPECT_TRUE(Logged("Skipped, not a file or folder: 100CANON\\loop"));
  // Skipped files raise no message box as long as pictures came in.
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DcimTest, SingleAcquisitionTakesTheFirstFileThatDecodes) {
  auto broken = wpdtest::Jpeg(8, 8);
  // Twenty bytes are too few to decode, so A.JPG is passed over and B.JPG, the next by name, fills
  // the bitmap. C.JPG shows that the search stops there.
  broken.resize(20);
  t.File("Card/DCIM/A.JPG", broken);
  t.File("Card/DCIM/B.JPG", wpdtest::Jpeg(9, 7));
  t.File("Card/DCIM/C.JPG", wpdtest::Jpeg(3, 3));
  Devices({"Card"});
  auto d = Make();
  TVLBitmap bmp;
  TIOParams params;
  ASSERT_TRUE(d->Acquire(&bmp, &params));
  EXPECT_EQ(bmp.Width(), 9);
  EXPECT_EQ(params.Filename, "B.JPG");
  EXPECT_EQ(params.FileType, ioJPEG);
}

TEST_F(DcimTest, FailuresTellTheUser) {
  // Neither extension is in the default filter, so the source exists but lists no files.
  t.Text("Card/DCIM/readme.txt", "x");
  t.Text("Card/DCIM/x.doc", "x");
  Devices({"Card"});
  auto d = Make();
  std::vector<Page> pages;
  EXPECT_FALSE(d->Acquire(Collect(pages), {}));
  EXPECT_EQ(boxes, std::vector<std::string>{"No images were found on the specified device."});

  // Cleared between the parts so that each comparison sees the one message of its own run.
  boxes.clear();
  t.Folder("Empty");
  Devices({"Empty"});
  d = Make();
  EXPECT_FALSE(d->Acquire(Collect(pages), {}));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error encountered retrieving your images: No device available"});

  boxes.clear();
  t.File("Card/DCIM/y.jpg", wpdtest::Jpeg(4, 4));
  Devices({"Card"});
  d = Make();
  // Makes sure the source is in the list before its folder is removed. Otherwise the run could end
  // with "No device available", which is the case tested above.
  ASSERT_EQ(d->SourceCount(), 1);
  fs::remove_all(t / "Card/DCIM");
  EXPECT_FALSE(d->Acquire(Collect(pages), {}));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error encountered retrieving your images: Cannot access device"});
  EXPECT_TRUE(pages.empty());
}

TEST_F(DcimTest, DeviceRemovedMidwayEndsTheRunAndKeepsWhatCameIn) {
  for (const char* n : {"A.JPG", "B.JPG", "C.JPG"}) t.File(std::string("Card/DCIM/") + n, wpdtest::Jpeg(4, 4));
  Devices({"Card"});
  auto d = Make();
  std::vector<Page> pages;
  auto collect = Collect(pages);
  ASSERT_TRUE(d->Acquire(
      [&](TVLBitmap* b, TIOParams*& p, int x, int y) {
        collect(b, p, x, y);
        // The whole device folder moves, not just one file, so the run has to tell a lost device
        // from a single unreadable picture. The run still succeeds because one page came in.
        if (pages.size() == 1) fs::rename(t / "Card", t / "Unplugged");
      },
      {}));
  EXPECT_EQ(pages.size(), 1u);
  EXPECT_TRUE(Logged("Device removed, acquisition ended after 1 of 3 files"));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DcimTest, FilesOverTheSizeLimitAreSkipped) {
  t.File("Card/DCIM/big.jpg", wpdtest::Jpeg(200, 200));
  t.File("Card/DCIM/small.jpg", wpdtest::Jpeg(4, 4));
  Devices({"Card"});
  auto d = Make();
  // The limit is exactly the small file's size, which shows that a file right at the limit is
  // accepted.
  d->SetMaxFileSize(fs::file_size(t / "Card/DCIM/small.jpg"));
  std::vector<Page> pages;
  ASSERT_TRUE(d->Acquire(Collect(pages), {}));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].w, 4);
  EXPECT_TRUE(Logged("Skipped, larger than"));
}

TEST_F(DcimTest, CopyingWithHostileNamesStaysInTheDestination) {
  t.File("Card/DCIM/100/IMG_0001.JPG", wpdtest::Jpeg(4, 4));
  t.File("Card/DCIM/101/IMG_0001.JPG", wpdtest::Jpeg(5, 5));
  // Here a backslash is an ordinary character in a file name, so each of these is one file. In the
  // copy, everything up to the last backslash is dropped, leaving escape.jpg and evil.jpg, and the
  // line break in the next name is removed.
  t.File("Card/DCIM/a\\..\\..\\escape.jpg", wpdtest::Jpeg(6, 6));
  t.File("Card/DCIM/C:\\Windows\\evil.jpg", wpdtest::Jpeg(7, 7));
  t.File("Card/DCIM/new\nline.jpg", wpdtest::Jpeg(3, 3));
  Devices({"Card"});
  const fs::path dest = t / "out/inbox";
  fs::create_directories(dest);
  // The link's target does not exist, so a test that follows links would report the name as free.
  // The copy has to notice the link itself and move on to "evil (2).jpg".
  t.Link("out/inbox/evil.jpg", "../../victim.jpg");  // a trap: writing through it would land outside
  auto d = Make();
  ASSERT_TRUE(d->CopyImages(dest.string(), {}, true));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  // Directory order is unspecified. After sorting, "IMG_0001 (2).JPG" precedes "IMG_0001.JPG"
  // because a space sorts before a dot.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_0001 (2).JPG", "IMG_0001.JPG", "escape.jpg", "evil (2).jpg",
                                             "evil.jpg", "newline.jpg"}));
  std::vector<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(t.Root()))
    if (e.is_regular_file() && e.path().string().rfind(dest.string(), 0) != 0) outside.push_back(e.path().string());
  EXPECT_EQ(outside, std::vector<std::string>{}) << "every original deleted, nothing written elsewhere";
  EXPECT_FALSE(fs::exists(t / "victim.jpg"));
  // The link is neither replaced nor written through.
  EXPECT_TRUE(fs::is_symlink(dest / "evil.jpg"));
}

TEST_F(DcimTest, CopyToAMissingFolderFailsAndKeepsTheOriginals) {
  t.File("Card/DCIM/a.jpg", wpdtest::Jpeg(4, 4));
  Devices({"Card"});
  auto d = Make();
  const std::string dest = (t / "nowhere").string();
  // The destination is not created on demand. Deleting was asked for here too, but an original
  // goes only once its copy has succeeded.
  EXPECT_FALSE(d->CopyImages(dest, {}, true));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error encountered retrieving your images: Unable to copy to: " + dest +
                                            "/a.jpg"});
  EXPECT_TRUE(fs::exists(t / "Card/DCIM/a.jpg"));
}

TEST(DcimFormats, DefaultListIsTheFormatTableThenVideo) {
  std::string list;
  for (const auto& f : VLFileFormats()) {
    size_t start = 0;
    // Splits the semicolon-separated extensions: "A;B" would add "*.A;*.B;". The last one has no
    // semicolon after it, so end becomes the length and start then passes it, which ends the loop.
    while (start < f.Extensions.size()) {
      size_t end = f.Extensions.find(';', start);
      if (end == std::string::npos) end = f.Extensions.size();
      list += "*." + f.Extensions.substr(start, end - start) + ";";
      start = end + 1;
    }
  }
  // Each extension above left a semicolon behind, so the video types join on without another.
  list += "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV";
  EXPECT_EQ(VLDcimDefaultFormats(), list);
}

}  // namespace
