// Delete-on-close temporary files, the file store on top of them, and the
// bitmap's use of both: nothing is left behind, nothing is readable by others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "imaging/FileBuffer.h"
#include "imaging/GlobalSettings.h"
#include "platform/TempFile.h"
#include "tests/VLTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The tests point the global temp path at a scratch directory, create files through TVLTempFile,
// TVLFileBuffer or TVLBitmap, and then inspect two views of the result. The directory listing
// shows which names exist, and /proc/self/fd shows which files this process still holds open. Both
// are needed, because an unlinked file has no directory entry yet keeps its descriptor and its
// disk space until it is closed. The fixture sets the path before each test and puts the saved
// settings back afterwards.
struct OpenFile {
  std::string target;  // what /proc/self/fd/N points to
  mode_t mode;
  off_t size;
  blkcnt_t blocks;
};

// Descriptors of this process whose file lies in dir.
std::vector<OpenFile> OpenFilesIn(const fs::path& dir) {
  std::vector<OpenFile> found;
  // The trailing slash keeps a sibling directory out: with "/tmp/a" as dir, "/tmp/ab/x" must not
  // match.
  const std::string prefix = dir.string() + "/";
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind(prefix, 0) != 0) continue;
    struct stat st {};
    // Stat goes through the /proc link to the open file itself, so it works although the file's
    // name is already gone; a stat of the target text would fail.
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    found.push_back({target.string(), st.st_mode & 07777, st.st_size, st.st_blocks});
  }
  return found;
}

// "<prefix>-XXXXXXXX.tmp" with eight upper-case hexadecimal digits.
bool IsTempName(const std::string& name, const std::string& prefix) {
  const std::string head = prefix + "-", tail = ".tmp";
  // The length test comes first so that the later indexing stays in range. For "IMG" the name must
  // have 4 + 8 + 4 = 16 characters.
  if (name.size() != head.size() + 8 + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  // The cast matters because isdigit is undefined for negative char values. Lower-case a to f are
  // rejected.
  for (size_t i = head.size(); i < head.size() + 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'A' || name[i] > 'F')) return false;
  return true;
}

// Counts names, not files, so a file that is unlinked but still open adds nothing.
size_t EntriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TempPath = fScratch.Path().string();
  }
  void TearDown() override {
    // The failure switch outlives a test, and CreationFailsCleanly leaves it on, so it is turned
    // off here for the tests that follow.
    VLTempFileFailForTesting(false);
    VLGlobalSettings() = fSaved;
  }
  vltest::ScratchDir fScratch;
  TVLGlobalSettings fSaved;
};

TEST_F(TempFiles, NamedFromTheDescriptorUnlinkedAndPrivate) {
  struct Case {
    std::string descriptor, prefix;
  } cases[] = {{"IMG", "IMG"}, {"ILIST", "ILIST"}, {"", "~vltemp"}};
  // Each pass closes its file when the handle goes out of scope, which is why exactly one open
  // descriptor is expected every time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto file = TVLTempFile::Create(fScratch.Path().string(), c.descriptor);
    ASSERT_NE(file, nullptr);
    const fs::path name(file->Name());
    EXPECT_EQ(name.parent_path(), fScratch.Path());
    EXPECT_TRUE(IsTempName(name.filename().string(), c.prefix)) << file->Name();
    EXPECT_EQ(EntriesIn(fScratch.Path()), 0u) << "unlinked at once";
    auto open = OpenFilesIn(fScratch.Path());
    ASSERT_EQ(open.size(), 1u);
    // Linux appends " (deleted)" to the link target of an open file whose name was removed.
    EXPECT_EQ(open[0].target, file->Name() + " (deleted)");
    EXPECT_EQ(open[0].mode & 0777, 0600u);
  }
  EXPECT_TRUE(OpenFilesIn(fScratch.Path()).empty());
}

TEST_F(TempFiles, ReadsAndWritesAtPositionsAndRefusesShortReads) {
  auto file = TVLTempFile::Create(fScratch.Path().string(), "IMG");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->SetSize(100));
  EXPECT_EQ(file->Size(), 100u);
  const char text[] = "rows";
  ASSERT_TRUE(file->WriteAt(96, text, 4));
  char back[4] = {};
  ASSERT_TRUE(file->ReadAt(96, back, 4));
  EXPECT_EQ(std::memcmp(back, text, 4), 0);
  // Bytes 98 to 101 are asked for but the file ends at 100. Two of the four exist, and such a
  // partial read has to count as a failure.
  EXPECT_FALSE(file->ReadAt(98, back, 4)) << "past the end";
}

TEST_F(TempFiles, CreationFailsCleanly) {
  // This failure comes from the file system, as the subdirectory was never made. The next one is
  // injected while the directory is good.
  EXPECT_EQ(TVLTempFile::Create((fScratch.Path() / "missing").string(), "IMG"), nullptr);
  VLTempFileFailForTesting(true);
  EXPECT_EQ(TVLTempFile::Create(fScratch.Path().string(), "IMG"), nullptr);
}

TEST_F(TempFiles, FileBufferWritesBackOnlyBlocksFetchedForWriting) {
  TVLFileBuffer buffer("ILIST");
  ASSERT_TRUE(buffer.AllocateFile(64));
  EXPECT_TRUE(buffer.FileName().find("/ILIST-") != std::string::npos);
  struct Case {
    TVLDataAccess access;
    bool kept;
  } cases[] = {{kVLAccessReadWrite, true}, {vldWrite, true}, {vldRead, false}};
  // A new value in each pass tells a fresh write from an older one. The second pass leaves 2 in
  // the file; the third writes 3 into a block mapped for reading only, so the file must still hold
  // 2.
  uint8_t value = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.access));
    // This first mapping only learns what the file holds now. It must be released before the same
    // range is mapped again with the access under test.
    uint8_t* block = buffer.Map(16, 8, kVLAccessReadWrite);
    const uint8_t before = block[0];
    buffer.UnMap(block);
    block = buffer.Map(16, 8, c.access);
    // A block mapped for writing alone comes up as zeros. In that pass the file holds 1 from the
    // pass before, so a 0 shows that nothing was fetched.
    if (!(c.access & vldRead)) {
      EXPECT_EQ(block[0], 0) << "not read in";
    }
    std::memset(block, value, 8);
    buffer.UnMap(block);
    uint8_t stored = 0;
    ASSERT_TRUE(buffer.Read(16, &stored, 1));
    EXPECT_EQ(stored, c.kept ? value : before);
    ++value;
  }
  EXPECT_EQ(buffer.MappedCount(), 0u);
  // 60 + 8 = 68 lies past the 64 bytes allocated.
  EXPECT_THROW(buffer.Map(60, 8, vldRead), EVLException) << "outside the file";
  buffer.DeAllocate();
  EXPECT_FALSE(buffer.IsAllocated());
  EXPECT_TRUE(OpenFilesIn(fScratch.Path()).empty());
}

TEST_F(TempFiles, FileBufferSizeIsReservedAtOnce) {
  TVLFileBuffer buffer;
  ASSERT_TRUE(buffer.AllocateFile(3 << 20));
  auto open = OpenFilesIn(fScratch.Path());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].target.find("/IMG-") != std::string::npos);
  // A sparse file would report this size too, so the next check counts the blocks really
  // allocated, in units of 512 bytes: 3145728 bytes need at least 6144 of them.
  EXPECT_EQ(open[0].size, 3 << 20);
  // Reserved blocks mean a later row write cannot fail for lack of space.
  EXPECT_GE(open[0].blocks * 512, 3 << 20);
  EXPECT_EQ(buffer.Size(), 3u << 20);
}

TEST_F(TempFiles, FileLocatedBitmapsLeaveNothingBehind) {
  {
    TVLBitmap image;
    // With a minimum of 0 even this small image goes to a file, as the two location checks
    // confirm.
    image.SetMinFileSize(0);
    ASSERT_TRUE(image.Allocate(300, 200, vl24RGB, 0, 128));  // image and alpha channel in files
    ASSERT_EQ(image.Location(), vlFile);
    ASSERT_EQ(image.AlphaChannelOpt()->Location(), vlFile);
    auto open = OpenFilesIn(fScratch.Path());
    ASSERT_EQ(open.size(), 2u);
    for (const OpenFile& f : open) {
      const std::string deleted = " (deleted)";
      ASSERT_GT(f.target.size(), deleted.size());
      EXPECT_EQ(f.target.substr(f.target.size() - deleted.size()), deleted);
      const fs::path path(f.target.substr(0, f.target.size() - deleted.size()));
      EXPECT_TRUE(IsTempName(path.filename().string(), "IMG")) << f.target;
      EXPECT_EQ(f.mode & 0777, 0600u) << f.target;
    }
    EXPECT_EQ(EntriesIn(fScratch.Path()), 0u);
    image.SetPixelFormat(vl8g);  // the old file goes, a new one comes
    EXPECT_EQ(OpenFilesIn(fScratch.Path()).size(), 2u);
    image.FreeImage(false);
    EXPECT_EQ(OpenFilesIn(fScratch.Path()).size(), 1u) << "only the alpha channel's file is left";
  }
  EXPECT_TRUE(OpenFilesIn(fScratch.Path()).empty());
  EXPECT_EQ(EntriesIn(fScratch.Path()), 0u);
}

}  // namespace
