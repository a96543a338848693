// The container's frames from and to files, streams and buffers one at a time.
#include <gtest/gtest.h>

#include "imaging/Exception.h"
#include "imaging/ImageInfo.h"
#include "imaging/Stream.h"
#include "tiff/TIFFWriter.h"
#include "tests/io/IOTestUtil.h"
#include "io/MultiBitmapIO.h"

namespace {

// Moves single frames between a TVLMultiBitmap and files, streams or memory buffers through
// TVLMultiBitmapIO, and loads whole containers at once or on demand. SetUp writes a three-page
// TIFF whose widths are 20, 21 and 22, so the width of a frame tells which page it came from. The
// adapter is built anew for each call while the container carries its state from one assertion to
// the next, so the order of steps within a test matters. Dates follow the same path: the EXIF text
// is parsed to a day number, which may end up in a frame's record.
class ContainerFileTest : public iotest::ScratchTemp {
 protected:
  void SetUp() override {
    iotest::ScratchTemp::SetUp();
    fPath = File("three.tif");
    iotest::WriteRGBPages(fPath, 3);  // page p is (20 + p) x 12
  }
  std::string fPath;
};

TEST_F(ContainerFileTest, FramesFilledFromAPageOfAFileStreamOrBuffer) {
  // Frame 1 is the target; frame 0 stays 5 wide so the refused cases below can show it was left
  // alone.
  TVLMultiBitmap mb(5, 5, 2, vl8g);
  // Pages count from 0, so 2 is the third page, 20 + 2 = 22 wide. The frame takes the page's size
  // rather than keeping its own 5 x 5.
  ASSERT_TRUE(TVLMultiBitmapIO(mb).SetImage(1, fPath, 2));
  EXPECT_EQ(mb.ImageWidth(1), 22);
  EXPECT_EQ(mb.ImageOriginalWidth(1), 22);
  EXPECT_EQ(mb.ImageFilename(1), fPath);  // it had none
  EXPECT_EQ(mb.Params(1)->Filename, fPath);
  EXPECT_EQ(mb.Params(1)->DpiX(), 200);
  TVLBitmap page;
  ASSERT_TRUE(mb.CopyToVLBitmap(1, page));
  const TRGB c = iotest::PageColour(2, 3, 4), got = page.GetPixel24RGB(3, 4);
  EXPECT_TRUE(c.r == got.r && c.g == got.g && c.b == got.b);

  // Whatever cannot be read leaves the frame as it was.
  struct Case {
    const char* what;
    // Captures the container by reference and runs when the loop calls it, so the cases act on one
    // shared container in the listed order.
    std::function<bool()> op;
  } refused[] = {
      {"page past the end", [&] { return TVLMultiBitmapIO(mb).SetImage(0, fPath, 7); }},
      {"missing file", [&] { return TVLMultiBitmapIO(mb).SetImage(0, File("none.tif"), 0); }},
      {"no such frame", [&] { return TVLMultiBitmapIO(mb).SetImage(5, fPath, 0); }},
      {"not a TIFF", [&] {
         TVLMemoryStream junk;
         junk.Write("not an image at all, not at all", 31);
         // Writing leaves the position at the end; going back to the start makes the content the
         // reason for the refusal.
         junk.Seek(0, soBeginning);
         return TVLMultiBitmapIO(mb).SetImage(0, junk, 0);
       }},
      {"not the format asked for", [&] { return TVLMultiBitmapIO(mb).SetImage(0, fPath, 0, ioJPEG); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.op());
    EXPECT_EQ(mb.ImageWidth(0), 5);
  }

  const std::vector<uint8_t> bytes = iotest::ReadBytes(fPath);
  // Frames 0 and 1 exist, so the new index is 2. No page is named and the first one is taken,
  // hence the width of 20.
  EXPECT_EQ(TVLMultiBitmapIO(mb).AppendImage(bytes.data(), bytes.size()), 2);
  EXPECT_EQ(mb.ImageWidth(2), 20);
  const std::vector<uint8_t> junk(40, 7);
  // A failed append returns -1 and leaves no empty frame behind: the count stays 3.
  EXPECT_EQ(TVLMultiBitmapIO(mb).AppendImage(junk.data(), junk.size()), -1);
  EXPECT_EQ(mb.Count(), 3);
  TVLMemoryStream s(bytes.data(), bytes.size());
  ASSERT_TRUE(TVLMultiBitmapIO(mb).SetImage(0, s, 1));
  EXPECT_EQ(mb.ImageWidth(0), 21);

  TVLBitmap big(30, 20, vl24RGB, 0);
  // The rectangle includes its right and bottom edges: 11 - 2 + 1 = 10 wide and 7 - 3 + 1 = 5
  // high.
  EXPECT_EQ(mb.AppendImage(big, TRect{2, 3, 11, 7}), 3);
  EXPECT_EQ(mb.ImageWidth(3), 10);
  EXPECT_EQ(mb.ImageHeight(3), 5);
}

TEST_F(ContainerFileTest, OneFrameWrittenOnItsOwn) {
  TVLMultiBitmap mb;
  ASSERT_TRUE(TVLMultiBitmapIO(mb).LoadFromFile(fPath));
  // Set in the frame's own record, which the write to a file uses when no parameters are passed.
  mb.Params(1)->TIFF_Compression = ioTIFF_LZW;
  const std::string out = File("frame.tif");
  ASSERT_TRUE(TVLMultiBitmapIO(mb).GetImageToFile(1, out));
  const auto pages = iotest::LibTiffPages(out);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, 21u);
  EXPECT_EQ(pages[0].compression, COMPRESSION_LZW);
  TIOParams plain;
  TVLMemoryStream s;
  ASSERT_TRUE(TVLMultiBitmapIO(mb).GetImageToStream(2, s, ioTIFF, &plain));
  // Frame 2 holds 22 x 12 pixels of 3 bytes, 792 in all; a larger stream means they were stored
  // uncompressed, with the TIFF structure on top.
  EXPECT_GT(s.Size(), 22 * 12 * 3);
  // The name picks the format; one that cannot be written gives false, whereas the misuse below
  // throws.
  EXPECT_FALSE(TVLMultiBitmapIO(mb).GetImageToFile(0, File("frame.jpg")));
  mb.InsertImage(0);
  EXPECT_THROW(TVLMultiBitmapIO(mb).GetImageToFile(0, out), EVLException);   // no pixels
  EXPECT_THROW(TVLMultiBitmapIO(mb).GetImageToStream(9, s), EVLException);   // no frame

  TVLMultiBitmap v;
  v.SetIsVirtual(true);
  v.SetVirtualCount(1);
  TVLMemoryStream in;
  // A virtual container refuses both calls, but differently: appending throws, replacing a frame
  // returns false.
  EXPECT_THROW(TVLMultiBitmapIO(v).AppendImage(in), EVLException);
  EXPECT_FALSE(TVLMultiBitmapIO(v).SetImage(0, fPath, 0));
}

TEST_F(ContainerFileTest, OnDemandFramesReadTheirPageOnFirstUse) {
  TVLMultiBitmap mb;
  ASSERT_TRUE(TVLMultiBitmapIO(mb).LoadFromFile(fPath, false, true));
  ASSERT_EQ(mb.Count(), 3);
  // Cleared after the load, so the later check shows that reading a page on demand does not count
  // as a change.
  mb.SetModified(false);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(mb.HasPixels(i)) << i;
  // Until its page is read, a frame's name carries the page index after "::". This must be checked
  // before the width is asked for, since that reads the page and shortens the name to the plain
  // path.
  EXPECT_EQ(mb.ImageFilename(2), fPath + "::2");
  EXPECT_EQ(mb.ImageWidth(2), 22);  // read now
  EXPECT_TRUE(mb.HasPixels(2));
  EXPECT_FALSE(mb.HasPixels(1));
  EXPECT_EQ(mb.ImageFilename(2), fPath);
  EXPECT_EQ(mb.Params(2)->DpiX(), 200);
  EXPECT_FALSE(mb.Modified());
  TVLBitmap page;
  ASSERT_TRUE(mb.CopyToVLBitmap(0, page));
  EXPECT_EQ(page.Width(), 20);

  TVLMultiBitmap none;
  EXPECT_FALSE(TVLMultiBitmapIO(none).LoadFromFile(File("missing.tif"), false, true));
  const std::vector<uint8_t> junk(100, 3);
  iotest::WriteBytes(File("junk.tif"), junk);
  // On-demand loading still examines the file at once, so a bad one fails here and not at the
  // first use of a frame.
  EXPECT_FALSE(TVLMultiBitmapIO(none).LoadFromFile(File("junk.tif"), false, true));
  EXPECT_EQ(none.Count(), 0);
  const std::vector<uint8_t> bytes = iotest::ReadBytes(fPath);
  EXPECT_TRUE(TVLMultiBitmapIO(none).LoadFromBuffer(bytes.data(), bytes.size()));
  EXPECT_EQ(none.Count(), 3);
  EXPECT_FALSE(TVLMultiBitmapIO(none).LoadFromBuffer(junk.data(), junk.size()));
}

TEST(EXIFDateTime, TextToDateTime) {
  struct Case {
    const char* text;
    bool ok;
    // Days since 30 December 1899, with the time as a fraction: noon adds 0.5. Before that day the
    // time is still added, so 06:00 on day -109511 is -109510.75.
    double want;
  } cases[] = {
      {"1899:12:30 00:00:00", true, 0},       {"1970:01:01", true, 25569},
      {"2026:12:22 12:00:00", true, 46378.5}, {"1600:03:01 06:00:00", true, -109511 + 0.25},
      {"0000:00:00 00:00:00", false, 0},      {"2026:13:01 00:00:00", false, 0},
      {"2026-12-22", false, 0},               {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no case wants; starting at 0 would let the first case pass without a
    // write.
    TVLDateTime t = -1;
    EXPECT_EQ(VLEXIFDateTimeToDateTime(c.text, t), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(t, c.want) << c.text;
    }
  }
}

TEST_F(ContainerFileTest, TheOriginalDateBecomesTheFramesCreationDateWhenAskedFor) {
  const std::string path = File("dated.tif");
  {
    TVLBitmap b(4, 4, vl8g, 0);
    TIOParams p;
    p.EXIF_HasEXIFData = true;
    p.EXIF_DateTimeOriginal = "2026:12:22 12:00:00";
    auto s = TVLFileStream::Open(path, vlfmCreate);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIFFSavePage(*s, false, &b, progress, p);
    ASSERT_FALSE(aborting);
  }
  for (bool use : {false, true}) {
    SCOPED_TRACE(use);
    VLGlobalSettings().UseEXIFDateTime = use;
    TVLMultiBitmap mb;
    ASSERT_EQ(TVLMultiBitmapIO(mb).AppendImage(path), 0);
    // Adds to the frames already there: frame 0 was read at once by the append, frame 1 waits for
    // its first use.
    ASSERT_TRUE(TVLMultiBitmapIO(mb).LoadFromFile(path, false, true));
    mb.ImageWidth(1);  // reads the on-demand frame
    for (int i = 0; i < 2; ++i) EXPECT_EQ(mb.ImageInfo(i)->CreateDate, use ? 46378.5 : 0) << i;
  }
}

}  // namespace
