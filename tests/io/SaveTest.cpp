// Saving: one page per frame with each frame's own record, progress, the
// choice of format, selected frames, and the replacement of an existing file
// only by a complete new one (aborted, failing and too large saves keep it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"
#include "tiff/TIFFReader.h"

namespace {

namespace fs = std::filesystem;

// Saves documents of generated frames and reads the files back, mostly with libtiff, to check page
// count, order, compression and pixels. Fill gives each frame its own width and colours, so a page
// found in a file can be traced to its frame. DirEntries shows whether a save left anything beside
// its target. AtomicSaveTest adds an existing three-page file and checks that saves which are
// aborted or fail leave it byte for byte as it was.
class SaveTest : public iotest::ScratchTemp {
 protected:
  // count frames of 24-bit colour, frame i (40 + i) x 30.
  void Fill(TVLCustomMultiBitmap& doc, int count) {
    for (int i = 0; i < count; ++i) {
      TVLBitmap b(40 + i, 30, vl24RGB);
      for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40 + i; ++x) b.SetPixel24RGB(x, y, iotest::PageColour(i, x, y));
      doc.AppendImage(&b);
    }
  }
  // The order of a directory listing is unspecified and is not sorted here, so comparisons are
  // only reliable for folders with a single entry, as in these tests.
  std::vector<fs::path> DirEntries() const {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(fDir.Path())) v.push_back(e.path().filename());
    return v;
  }
};

TEST_F(SaveTest, EachFrameIsWrittenWithItsOwnRecordInFrameOrder) {
  TVelloroMIO mio;
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  Fill(doc, 3);
  // Three different settings in one document show that each page takes its compression from its
  // own frame's record, not from a shared one.
  doc.Params(0)->TIFF_Compression = ioTIFF_LZW;
  doc.Params(1)->TIFF_Compression = ioTIFF_JPEG;
  doc.Params(2)->TIFF_Compression = ioTIFF_UNCOMPRESSED;
  std::vector<int> progress;
  mio.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  const std::string path = File("mixed.tif");
  mio.SaveToFileTIFF(path);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  EXPECT_EQ(progress, (std::vector<int>{0, 33, 67, 100}));
  EXPECT_EQ(doc.Filename(), path);
  EXPECT_EQ(doc.ImageCacheSize(), 100);  // narrowed only while saving
  const auto pages = iotest::LibTiffPages(path);
  ASSERT_EQ(pages.size(), 3u);
  const uint16_t expected[] = {COMPRESSION_LZW, COMPRESSION_JPEG, COMPRESSION_NONE};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pages[i].width, 40 + i);
    EXPECT_EQ(pages[i].compression, expected[i]);
  }
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(iotest::Run("tiffinfo -D " + path + " >/dev/null", &out), 0) << out;
    // The shortened word matches both "Error" and "error", so a complaint is noticed even when the
    // tool exits with 0.
    EXPECT_EQ(out.find("rror"), std::string::npos) << out;
  }
  // Lossless pages come back exactly.
  TVelloroMIO back;
  ASSERT_TRUE(back.LoadFromFile(path));
  // Frame 1 was saved as JPEG, which is lossy, so only frames 0 and 2 can be compared pixel by
  // pixel.
  for (int f : {0, 2}) {
    TVLBitmap b;
    ASSERT_TRUE(back.VLMBitmap()->CopyToVLBitmap(f, b));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40 + f; ++x) ASSERT_EQ(b.GetPixel24RGB(x, y), iotest::PageColour(f, x, y));
  }
}

TEST_F(SaveTest, ATenPageFileReplacedByATwoPageSave) {
  const std::string path = File("doc.tif");
  iotest::WriteRGBPages(path, 10);
  ::chmod(path.c_str(), 0640);
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 2);
  mio.SaveToFile(path);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  EXPECT_EQ(iotest::LibTiffPages(path).size(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The replacement must take over the mode set on the old file, not the default for new files.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(DirEntries(), std::vector<fs::path>{"doc.tif"});
}

TEST_F(SaveTest, SavingThroughASymbolicLinkReplacesTheFileItNames) {
  const std::string target = File("real.tif"), link = File("link.tif");
  iotest::WriteRGBPages(target, 4);
  fs::create_symlink(target, link);
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 1);
  mio.SaveToFileTIFF(link);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  // The link itself must survive; only the file behind it goes from 4 pages to 1.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(iotest::LibTiffPages(target).size(), 1u);
}

TEST_F(SaveTest, OnlyTheSelectedFramesOfAViewInSelectionOrder) {
  iotest::FakeView view;
  Fill(view.Doc, 4);
  // Deliberately not in document order: frame 3 is 43 wide and frame 1 is 41, so the pages must
  // come out as 43, 41. Sorting the selection would swap them.
  view.Selection = {3, 1};
  TVelloroMIO mio;
  mio.SetAttachedMView(&view);
  const std::string path = File("sel.tif");
  mio.SaveToFileTIFF(path, true);
  ASSERT_FALSE(mio.Aborting());
  const auto pages = iotest::LibTiffPages(path);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].width, 43u);
  EXPECT_EQ(pages[1].width, 41u);
}

TEST_F(SaveTest, FormatChoiceAndEmptyDocuments) {
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 1);
  mio.SaveToFile(File("picture.jpg"));
  EXPECT_TRUE(mio.Aborting());
  // A refused format must not leave even an empty file behind.
  EXPECT_FALSE(fs::exists(File("picture.jpg")));
  mio.SaveToFile("   ");
  EXPECT_TRUE(mio.Aborting());
  mio.SaveToFile(File("noextension"));  // falls back to TIFF
  // The two refusals above had set the flag, so this also shows that a new save clears it.
  EXPECT_FALSE(mio.Aborting());
  EXPECT_EQ(iotest::LibTiffPages(File("noextension")).size(), 1u);

  // Nothing to write: the file is still replaced by an empty one.
  const std::string path = File("old.tif");
  iotest::WriteRGBPages(path, 3);
  TVelloroMIO empty;
  empty.SaveToFileTIFF(path);
  EXPECT_FALSE(empty.Aborting());
  EXPECT_EQ(fs::file_size(path), 0u);
  // A folder that does not exist is reported by an exception, not through Aborting.
  EXPECT_THROW(empty.SaveToFileTIFF(File("no/such/folder.tif")), std::system_error);
}

class AtomicSaveTest : public SaveTest {
 protected:
  void SetUp() override {
    SaveTest::SetUp();
    fPath = File("keep.tif");
    iotest::WriteRGBPages(fPath, 3);
    // The exact bytes are kept, because a rewritten file could hold equal pages and still not be
    // the old one.
    fOld = iotest::ReadBytes(fPath);
  }
  // Checks the folder as well as the contents, so a leftover temporary file fails the test too.
  void ExpectOldFileKept() {
    EXPECT_EQ(iotest::ReadBytes(fPath), fOld);
    EXPECT_EQ(DirEntries(), std::vector<fs::path>{"keep.tif"});
  }
  std::string fPath;
  std::vector<uint8_t> fOld;
};

TEST_F(AtomicSaveTest, ASaveAbortedHalfWayLeavesTheOldFile) {
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 6);
  mio.SetOnProgress([&](void*, int per) {
    // With 6 frames the first value in this range is 33, after 2 pages, so the save stops with
    // some pages written and others still to come. The final 100 is left out because nothing
    // remains to abort then.
    if (per >= 33 && per < 100) mio.SetAborting(true);
  });
  mio.SaveToFileTIFF(fPath);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_FALSE(mio.LastError().empty());
  ExpectOldFileKept();
}

TEST_F(AtomicSaveTest, AFrameThatCannotBeWrittenLeavesTheOldFile) {
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 2);
  // The empty frame goes between the two good ones, so the failure comes after a page that could
  // be written.
  mio.VLMBitmap()->InsertImage(1);  // a frame without pixels
  mio.SaveToFileTIFF(fPath);
  EXPECT_TRUE(mio.Aborting());
  ExpectOldFileKept();
}

TEST_F(AtomicSaveTest, DataPastTheAddressableSizeFailsWithAReason) {
  TVelloroMIO mio;
  Fill(*mio.VLMBitmap(), 4);  // about 3.6 KB a page uncompressed
  // Frames of 40 and 41 x 30 pixels take 3600 + 3690 = 7290 bytes. The third, with 3780 more,
  // would reach 11070 and pass the limit, so two pages fit.
  mio.SetTIFFSizeLimitForTesting(9000);
  mio.SaveToFileTIFF(fPath);
  EXPECT_TRUE(mio.Aborting());
  // The message has to name the format's limit, not just report that something failed.
  EXPECT_NE(mio.LastError().find("TIFF"), std::string::npos) << mio.LastError();
  ExpectOldFileKept();

  // Into a stream the pages before the limit stay a valid TIFF.
  TVLMemoryStream s;
  mio.SaveToStreamTIFF(s);
  EXPECT_TRUE(mio.Aborting());
  // The limit still applies to this object, and nothing may be written beyond it.
  EXPECT_LE(s.Size(), 9000);
  const std::string partial = File("partial.tif");
  iotest::WriteBytes(partial, std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()));
  EXPECT_EQ(iotest::LibTiffPages(partial).size(), 2u);
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(iotest::Run("tiffinfo -D " + partial + " >/dev/null", &out), 0) << out;
  }
}

}  // namespace
