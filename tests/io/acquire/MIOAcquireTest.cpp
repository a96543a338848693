// The multi-frame acquisition driver: pages from the virtual scanner become
// frames in front of the selected one, in order, with their resolution;
// aborts keep what arrived; frames removed meanwhile do not misplace pages.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "acquire/Wia.h"
#include "io/VelloroMIO.h"
#include "platform/twain/virtualscanner/VirtualPage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"
#include "platform/win/Window.h"
#include "proc/Rotate.h"
#include "tests/VLTestSupport.h"
#include "tests/acquire/VirtualScannerTestSupport.h"

namespace {

// A view over a container of its own, reporting its structural changes to the
// component as the thumbnail view does.
class TFakeView : public TVLMIOViewLink {
 public:
  explicit TFakeView(TVelloroMIO& mio) : fMIO(mio) {}
  TVLMultiBitmap MB;
  // -1 means that nothing is selected; MIOSelectedCount turns it into 0 and any valid index into
  // 1.
  int Selected = -1;

  TVLCustomMultiBitmap* MIOMultiBitmap() override { return &MB; }
  int MIOSelectedImage() const override { return Selected; }
  int MIOSelectedCount() const override { return Selected >= 0; }
  int MIOSelectedFrame(int k) const override { return k == 0 ? Selected : -1; }
  // The container changes before the component is told, so the component finds the new frame count
  // when FramesChanged runs. Selecting the new frame each time leaves the last page selected after
  // a scan.
  void MIOInsertImage(int Idx) override {
    MB.InsertImage(Idx);
    fMIO.FramesChanged(vlpuInsert, Idx, 0);
    Selected = Idx;
  }
  // Replacing a picture moves no frame, so nothing is reported to the component.
  void MIOSetImage(int Idx, TVLBitmap& Bitmap) override { MB.SetImage(Idx, &Bitmap); }
  void MIOImageLoaded(int) override {}
  void MIOLockPaint() override {}
  void MIOUnlockPaint() override {}
  void MIOUpdate() override {}
  // Reports the removal so that the component can correct the place where it inserts next.
  // Selected is left as it is, so a test that needs another selection sets it itself.
  void Delete(int idx) {
    MB.DeleteImage(idx);
    fMIO.FramesChanged(vlpuDelete, idx, 0);
  }
  void Clear() {
    MB.Clear();
    fMIO.FramesChanged(vlpuClear, 0, 0);
  }

 private:
  TVelloroMIO& fMIO;
};

// Gives a frame a short name the tests can compare: "1F" for the front of scanned page 1, "2B" for
// a back, "w40" for a test frame 40 pixels wide. A frame that cannot be copied gives "?", which
// matches no expected mark.
std::string Mark(TVLCustomMultiBitmap& mb, int idx, double dpi) {
  TVLBitmap b;
  return mb.CopyToVLBitmap(idx, b) ? vltest::PageMark(b, dpi) : "?";
}

class MIOAcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The view has to be attached before any test acquires, or the pages would go into the
    // component's own container and fView.MB would stay empty.
    fMIO.SetAttachedMView(&fView);
    TVLAcquireParams& p = *fMIO.AcquireParams();
    ASSERT_TRUE(p.SetSourceByStr("Plentiscan Virtual Scanner"));
    // No dialog, since nobody is there to press its scan button.
    p.SetVisibleDialog(false);
    p.SetXResolution(kDpi);
    p.SetYResolution(kDpi);
    p.SetPixelType(vlap8BitGrayScale);
    p.SetFeederEnabled(true);
    p.SetDuplexEnabled(false);
  }
  void TearDown() override {
    // The session is closed first, then the messages still queued are taken out without being
    // dispatched, so that none of them reaches the next test.
    fMIO.TwainAcquireClose();
    TVLMessage msg;
    while (VLWinPeekMessage(msg, nullptr, 0, 0, VLPM_REMOVE)) {
    }
  }
  // Hands the virtual scanner its behaviour as a serialized block in the source settings. The
  // block replaces the former one whole, so each call starts again from the defaults of the
  // settings it is given.
  void Scanner(const TVLVirtualScannerSettings& s) {
    const std::string block = s.Serialize();
    fMIO.TwainParams()->SourceSettings().assign(block.begin(), block.end());
  }
  void Sheets(int n) {
    TVLVirtualScannerSettings s;
    s.Sheets = n;
    Scanner(s);
  }
  // Frames the test puts in, told apart by their widths.
  void Frames(std::initializer_list<int> widths) {
    for (int w : widths) {
      TVLBitmap b;
      // These frames go straight into the container without a FramesChanged call, unlike those
      // that come in through MIOInsertImage.
      b.Allocate(w, 10, vl8g);
      b.Fill(128);
      fView.MB.AppendImage(&b);
    }
  }
  std::vector<std::string> Marks() {
    std::vector<std::string> out;
    for (int i = 0; i < fView.MB.Count(); ++i) out.push_back(Mark(fView.MB, i, kDpi));
    return out;
  }
  using V = std::vector<std::string>;

  static constexpr double kDpi = 50;
  // The order of these members matters: the settings need the scratch folder's path, the component
  // is created under those settings, and the view keeps a reference to the component.
  vltest::ScratchDir fTemp;
  vltest::ScopedTwainSettings fSettings{VL_TEST_TWAIN_DSM, fTemp.Path().string()};
  TVelloroMIO fMIO;
  TFakeView fView{fMIO};
};

TEST_F(MIOAcquireTest, DuplexSheetsArriveInFrontOfTheSelectedFrameInOrder) {
  Sheets(5);
  fMIO.AcquireParams()->SetDuplexEnabled(true);
  Frames({40, 41, 42});
  // Frame 1 is w41, so the ten sides of five duplex sheets go between w40 and w41.
  fView.Selected = 1;
  int progressCalls = 0, finished = 0;
  fMIO.SetOnProgress([&](void*, int) { ++progressCalls; });
  fMIO.SetOnFinishWork([&](void*) { ++finished; });
  ASSERT_TRUE(fMIO.Acquire(false));
  // The scanner numbers the sides one after another; even numbers are backs.
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2B", "3F", "4B", "5F", "6B", "7F", "8B", "9F", "10B", "w41", "w42"}));
  // The first side takes index 1 and each later one the next index, so the tenth is at 10.
  EXPECT_EQ(fView.Selected, 10) << "the last page is the selected frame";
  EXPECT_EQ(finished, 1);
  EXPECT_GT(progressCalls, 0);
  // The task goes back to vltUnknown once the work is done, so it does not look as if a transfer
  // were still running.
  EXPECT_EQ(fMIO.ProgressTask(), vltUnknown);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(fView.MB.Params(i)->DpiX(), kDpi) << i;
    EXPECT_EQ(fView.MB.Params(i)->DpiY(), kDpi) << i;
    // What the transfer writes after the page's callback reaches the frame too.
    EXPECT_EQ(fView.MB.Params(i)->Width(), fView.MB.ImageWidth(i)) << i;
    EXPECT_EQ(fView.MB.Params(i)->BitsPerSample, 8) << i;
  }
  // The name comes from the transfer, not from the test, and shows that the page's record belongs
  // to the right frame.
  EXPECT_EQ(fView.MB.Params(1)->Filename, "Page 1 front");
  EXPECT_FALSE(fMIO.Aborting());
}

TEST_F(MIOAcquireTest, WithNothingSelectedOrAppendAtEndPagesGoToTheEnd) {
  Sheets(2);
  Frames({40});
  // Selected is still -1 here, so there is no frame to insert in front of and the pages go behind
  // w40.
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F"}));
  // With w40 selected, a plain Acquire would put the page in front of it. Passing true has to
  // override the selection, so the new 1F comes last.
  fView.Selected = 0;
  Sheets(1);
  ASSERT_TRUE(fMIO.Acquire(true));
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F", "1F"}));
}

TEST_F(MIOAcquireTest, AbortFromTheProgressHandlerKeepsThePagesReceived) {
  Sheets(5);
  // Asks for the abort once the second of five pages is in the container. The handler can run
  // several times for a page, so it looks at the frame count instead of counting its calls.
  fMIO.SetOnProgress([&](void*, int) {
    if (fView.MB.Count() >= 2) fMIO.SetAborting(true);
  });
  fMIO.Acquire(false);
  EXPECT_TRUE(fMIO.Aborting()) << "callers read the abort afterwards";
  const V marks = Marks();
  // Stops the test here if pages are missing; the next check then makes sure that no third page
  // came in after the abort.
  ASSERT_GE(marks.size(), 2u);
  EXPECT_EQ(marks.size(), 2u) << "the abort is seen right after the page that asked for it";
  for (size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], std::to_string(i + 1) + "F");
  // The next acquisition starts afresh.
  fMIO.SetOnProgress({});
  Sheets(1);
  EXPECT_TRUE(fMIO.Acquire(true));
  EXPECT_FALSE(fMIO.Aborting());
  EXPECT_EQ(Marks().back(), "1F");
}

TEST_F(MIOAcquireTest, FramesRemovedWhilePagesArriveDoNotMisplaceTheRest) {
  Sheets(4);
  Frames({40, 41, 42, 43});
  fView.Selected = 2;  // pages go in front of w42
  int calls = 0;
  fMIO.SetOnAfterAcquireBitmap([&](void*, int) {
    // After page 1 the frames are w40 w41 1F w42 w43, and the next page would go to index 3.
    // Deleting w40 moves everything down by one, so page 2 has to go to index 2 to stay in front
    // of w42.
    if (++calls == 1) fView.Delete(0);  // a frame before the insert point
    // Deleting w43, behind the insert point, must not move that point. The counter was already
    // raised by the line above, so this runs for page 2.
    if (calls == 2) fView.Delete(fView.MB.Count() - 1);  // one behind it
  });
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w41", "1F", "2F", "3F", "4F", "w42"}));
  // Everything cleared meanwhile and a new document begun: the rest of the
  // pages follow it.
  Sheets(3);
  fView.Selected = 1;
  calls = 0;
  fMIO.SetOnAfterAcquireBitmap([&](void*, int) {
    if (++calls == 1) {
      // Page 1 is in the container by now and goes with the rest, which is why no 1F is expected.
      // The old insert point means nothing in the new document, so pages 2 and 3 go behind w44 and
      // w45.
      fView.Clear();
      Frames({44, 45});
    }
  });
  ASSERT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(Marks(), (V{"w44", "w45", "2F", "3F"}));
}

TEST_F(MIOAcquireTest, AHandlerThatTakesEveryPageLeavesTheContainerAlone) {
  Sheets(3);
  Frames({40});
  int seen = 0;
  fMIO.SetOnAcquireBitmap([&](void*, TVLBitmap* b, int dx, int dy, bool& handled) {
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(dx, kDpi);
    EXPECT_EQ(dy, kDpi);
    ++seen;
    // Setting handled tells the driver that the handler took the page, so no frame is made for it.
    // All three pages still pass through the handler.
    handled = true;
  });
  EXPECT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Marks(), (V{"w40"}));
  // Nothing is selected and no page was added, so the insert point is the end of the one-frame
  // container.
  EXPECT_EQ(fMIO.NextToInsert(), 1);
}

TEST_F(MIOAcquireTest, PageRecordsGetTheKnownResolutionAndWhatTheBackEndWritesLater) {
  TVLBitmap page;
  page.Allocate(8, 8, vl24RGB);
  TIOParams* io = nullptr;
  // Calls the page callback directly, as a transfer back end does. It hands back a record through
  // io, and the back end may go on filling that record after the call.
  fMIO.DoAcquireBitmap(&page, io, 300, 200);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(fView.MB.Params(0)->DpiX(), 300);
  EXPECT_EQ(fView.MB.Params(0)->DpiY(), 200);
  io->Filename = "Page 1 front";  // the back end fills the record after the callback
  TIOParams* io2 = nullptr;
  // Frame 0 is looked at again only after this second page, so the name written in between must
  // have reached it and must have stayed with it.
  fMIO.DoAcquireBitmap(&page, io2, 0, 0);
  EXPECT_EQ(fView.MB.Params(0)->Filename, "Page 1 front");
  EXPECT_EQ(fView.MB.Params(1)->DpiX(), VLGlobalSettings().DefaultDpiX) << "0 leaves the default";
  // The frame is deleted before the back end writes: the write lands nowhere.
  fView.Delete(1);
  // The record has to remain writable although its frame is gone, because a back end keeps the
  // pointer it was given and knows nothing of the deletion.
  io2->Filename = "Page 2 front";
  TIOParams* io3 = nullptr;
  fMIO.DoAcquireBitmap(&page, io3, 0, 0);
  EXPECT_EQ(fView.MB.Count(), 2);
  EXPECT_EQ(fView.MB.Params(0)->Filename, "Page 1 front");
  // The third page takes the index the deleted frame had. An empty name shows that the late write
  // for page 2 was not passed on to it.
  EXPECT_EQ(fView.MB.Params(1)->Filename, "");
}

TEST_F(MIOAcquireTest, ASourceFailingHalfWayKeepsTheGoodPagesAndNoBrokenOne) {
  TVLVirtualScannerSettings s;
  s.Sheets = 4;
  // The source breaks off within page 3 of 4, so pages 1 and 2 are complete and the partial third
  // one must not become a frame.
  s.FailMidPage = 3;
  Scanner(s);
  Frames({40});
  // The result is not checked; what counts for callers is the abort flag and the frames that
  // remain.
  fMIO.Acquire(false);
  EXPECT_TRUE(fMIO.Aborting()) << "a failure reads as a stop";
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F"}));
  // A jam after the second sheet: the two sheets fed stay.
  TVLVirtualScannerSettings jam;
  jam.Sheets = 4;
  jam.JamAfterSheet = 2;
  Scanner(jam);
  // Appends to the frames of the first run. The scanner numbers its pages from 1 again, so 1F and
  // 2F appear twice.
  fMIO.Acquire(true);
  EXPECT_EQ(Marks(), (V{"w40", "1F", "2F", "1F", "2F"}));
}

// Reads the raw bytes for a comparison of whole files. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every page of a saved file as libtiff reads it, against the frames: sizes,
// bit depth, samples, and for lossless data each pixel.
void ExpectFileHoldsFrames(const std::string& path, TVLCustomMultiBitmap& mb, int bits, bool lossless,
                           uint16_t samples = 1) {
  // ASSERT leaves only this function, not the test that called it. The failure is still recorded
  // against that test.
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  int page = 0;
  do {
    // Catches a file with more pages than the document before a frame is asked for that does not
    // exist. The count after the loop catches a file with fewer.
    ASSERT_LT(page, mb.Count());
    TVLBitmap frame;
    ASSERT_TRUE(mb.CopyToVLBitmap(page, frame));
    uint32_t w = 0, h = 0;
    uint16_t bps = 0, spp = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // Writers may omit these two tags when they hold the TIFF default of 1, and the Defaulted call
    // fills that value in. The plain call would leave the 0 set above.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(w, static_cast<uint32_t>(frame.Width()));
    EXPECT_EQ(h, static_cast<uint32_t>(frame.Height()));
    EXPECT_EQ(bps, bits);
    EXPECT_EQ(spp, samples);
    // Pixels are compared only when the layout is the expected one, since the row indexing below
    // depends on it and could otherwise run past the end of the row.
    if (lossless && bps == static_cast<uint16_t>(bits) && spp == samples) {
      std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
      int differ = 0;
      for (uint32_t y = 0; y < h; ++y) {
        // The rows are read from top to bottom because libtiff cannot seek freely within
        // compressed strips.
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (uint32_t x = 0; x < w; ++x) {
          const TRGB p = frame.GetPixels(static_cast<int>(x), static_cast<int>(y));
          if (samples == 3) {
            // Three samples lie side by side for each pixel, so pixel 2 is in bytes 6, 7 and 8. A
            // pixel counts once, however many of its channels differ.
            differ += row[3 * x] != p.r || row[3 * x + 1] != p.g || row[3 * x + 2] != p.b;
            continue;
          }
          // One-bit rows are packed with the leftmost pixel in the highest bit: x = 10 is in byte
          // 1, shifted right by 5. The bit is scaled to 0 or 255 to compare with the frame's grey
          // value.
          int v = bits == 8 ? row[x] : (row[x / 8] >> (7 - x % 8) & 1) * 255;
          // In min-is-white files 0 stands for white, so the value is turned round before it is
          // compared.
          if (photometric == PHOTOMETRIC_MINISWHITE) v = 255 - v;
          differ += p.g != v;
        }
      }
      EXPECT_EQ(differ, 0) << "page " << page;
    }
    ++page;
  } while (TIFFReadDirectory(t));
  EXPECT_EQ(page, mb.Count());
  TIFFClose(t);
}

// Grey and bilevel scans stay in their own format in the document through
// every transfer mechanism and file format, and save to the same bytes and
// show the same pixels as the colour pages the transfer used to make of grey
// ones.
TEST_F(MIOAcquireTest, GreyAndBilevelScansStayInTheirFormatAndSaveAsThroughColour) {
  enum class Mech { Memory, Native, File };
  struct Transfer {
    const char* name;
    Mech mech;
    TW_UINT16 fileFormat;
  };
  const Transfer transfers[] = {
      {"memory", Mech::Memory, TWFF_BMP},
      {"native", Mech::Native, TWFF_BMP},
      {"BMP file", Mech::File, TWFF_BMP},
      {"TIFF file", Mech::File, TWFF_TIFF},
      {"JFIF file", Mech::File, TWFF_JFIF},
  };
  struct Case {
    const char* name;
    TVLAcquirePixelType type;
    TIOTIFFCompression compression;
    TVLPixelFormat held;
    int bits;
  };
  // held is the format a frame must have in the document, bits the depth in the saved file. JPEG
  // has 0 bits because it is lossy: that skips the comparison of pixels with the file but keeps
  // the one with the colour run.
  const Case cases[] = {
      {"grey none", vlap8BitGrayScale, ioTIFF_UNCOMPRESSED, vl8g, 8},
      {"grey lzw", vlap8BitGrayScale, ioTIFF_LZW, vl8g, 8},
      {"grey packbits", vlap8BitGrayScale, ioTIFF_PACKBITS, vl8g, 8},
      {"grey deflate", vlap8BitGrayScale, ioTIFF_ZIP, vl8g, 8},
      {"grey jpeg", vlap8BitGrayScale, ioTIFF_JPEG, vl8g, 0},
      {"grey g4 (written uncompressed)", vlap8BitGrayScale, ioTIFF_G4FAX, vl8g, 8},
      {"bilevel none", vlapMonochrome, ioTIFF_UNCOMPRESSED, vl1g, 1},
      {"bilevel lzw", vlapMonochrome, ioTIFF_LZW, vl1g, 1},
      {"bilevel g3 2d", vlapMonochrome, ioTIFF_G3FAX2D, vl1g, 1},
      {"bilevel g4", vlapMonochrome, ioTIFF_G4FAX, vl1g, 1},
  };
  const std::string native = fTemp.File("native.tif"), colour = fTemp.File("colour.tif");
  for (const Transfer& t : transfers) {
    for (const Case& c : cases) {
      // JFIF files hold no one-bit pages.
      if (t.fileFormat == TWFF_JFIF && c.type == vlapMonochrome) continue;
      SCOPED_TRACE(testing::Message() << t.name << ", " << c.name);
      TVLVirtualScannerSettings s;
      s.Sheets = 2;
      s.FileFormat = t.fileFormat;
      Scanner(s);
      // The two flags choose among three mechanisms: file sets the first, memory the second, and
      // native is what remains with both off.
      fMIO.TwainParams()->SetFileTransfer(t.mech == Mech::File);
      fMIO.TwainParams()->SetBufferedTransfer(t.mech == Mech::Memory);
      fMIO.AcquireParams()->SetPixelType(c.type);
      // Scans two pages into an emptied container and saves them to path. The ASSERTs inside leave
      // only the lambda, so the calls are wrapped in ASSERT_NO_FATAL_FAILURE to stop the test as
      // well.
      auto scan = [&](const std::string& path, bool asColour) {
        fView.Clear();
        // What the transfer delivered before grey was kept: 24-bit colour.
        fMIO.SetOnAcquireBitmap([asColour](void*, TVLBitmap* b, int, int, bool&) {
          // The page is converted before it is stored, and handled is left alone, so it still
          // becomes a frame. Bilevel pages pass unchanged.
          if (asColour && b->PixelFormat() == vl8g) b->SetPixelFormat(vl24RGB);
        });
        ASSERT_TRUE(fMIO.Acquire(true));
        ASSERT_EQ(fView.MB.Count(), 2);
        for (int f = 0; f < 2; ++f) fView.MB.Params(f)->TIFF_Compression = c.compression;
        fMIO.SaveToFileTIFF(path);
        ASSERT_FALSE(fMIO.Aborting()) << fMIO.LastError();
      };
      ASSERT_NO_FATAL_FAILURE(scan(colour, true));
      // The frames of the colour run are copied out because the next scan clears the container.
      std::vector<TVLBitmap> shown(2);
      for (int f = 0; f < 2; ++f) ASSERT_TRUE(fView.MB.CopyToVLBitmap(f, shown[size_t(f)]));

      ASSERT_NO_FATAL_FAILURE(scan(native, false));
      for (int f = 0; f < 2; ++f) EXPECT_EQ(fView.MB.ImagePixelFormat(f), c.held) << "frame " << f;
      EXPECT_EQ(Marks(), (V{"1F", "2F"}));
      EXPECT_EQ(FileBytes(native), FileBytes(colour));
      if (c.bits != 0) ExpectFileHoldsFrames(native, fView.MB, c.bits, true);
      // Counts differing pixels over the area both pictures share, so a size mismatch is reported
      // without reading outside the smaller one.
      auto differing = [](TVLBitmap& a, TVLBitmap& b) {
        EXPECT_EQ(a.Width(), b.Width());
        EXPECT_EQ(a.Height(), b.Height());
        int differ = 0;
        for (int y = 0; y < std::min(a.Height(), b.Height()); ++y)
          for (int x = 0; x < std::min(a.Width(), b.Width()); ++x) {
            const TRGB p = a.GetPixels(x, y), q = b.GetPixels(x, y);
            differ += p.r != q.r || p.g != q.g || p.b != q.b;
          }
        return differ;
      };
      for (int f = 0; f < 2; ++f) {
        TVLBitmap a;
        ASSERT_TRUE(fView.MB.CopyToVLBitmap(f, a));
        EXPECT_EQ(differing(a, shown[size_t(f)]), 0) << "frame " << f;
        // A rotated page (the page is 425 pixels wide: rows end inside a byte or word) shows the same too.
        TVLBitmap ra, rb;
        // 425 is 53 * 8 + 1, so a one-bit row uses a single bit of its last byte. A turn that
        // mishandled the padding would show at that edge.
        VLRotateQuarterTurns(a, ra, 1);
        VLRotateQuarterTurns(shown[size_t(f)], rb, 1);
        EXPECT_EQ(differing(ra, rb), 0) << "frame " << f << " rotated";
      }
    }
  }
}

TEST_F(MIOAcquireTest, WhileAModelessSessionIsOpenAcquireAddsNothing) {
  Sheets(2);
  int closed = 0;
  fMIO.SetOnAcquireClose([&](void*) { ++closed; });
  // Opens a session that returns at once and delivers its pages later, through messages.
  ASSERT_TRUE(fMIO.TwainAcquireOpen());
  EXPECT_FALSE(fMIO.TwainAcquireOpen()) << "one session at a time";
  int finished = 0;
  fMIO.SetOnFinishWork([&](void*) { ++finished; });
  // Acquire reports success but starts no work of its own, so the finish handler set just above is
  // not called.
  EXPECT_TRUE(fMIO.Acquire(false));
  EXPECT_EQ(finished, 0);
  // The session's pages arrive from the normal message loop.
  for (int i = 0; i < 1000 && fView.MB.Count() < 2; ++i) VLWinPumpMessages();
  EXPECT_EQ(Marks(), (V{"1F", "2F"}));
  fMIO.TwainAcquireClose();
  EXPECT_FALSE(fMIO.TwainSessionOpen());
  EXPECT_EQ(closed, 1);
}

// A command-line scanner uses the component without any view or window.
TEST(MIOAcquireWithoutView, PagesGoIntoTheComponentsOwnContainer) {
  vltest::ScratchDir dir;
  // The settings must be in force before the component is created, because the test also checks
  // which source it picks by default.
  vltest::ScopedTwainSettings settings(VL_TEST_TWAIN_DSM, dir.Path().string());
  TVelloroMIO mio;
  TVLAcquireParams& p = *mio.AcquireParams();
  EXPECT_EQ(p.SelectedSource().Name, "Plentiscan Virtual Scanner") << "the virtual scanner is the default";
  p.SetVisibleDialog(false);
  p.SetXResolution(50);
  p.SetYResolution(50);
  p.SetFeederEnabled(true);
  TVLVirtualScannerSettings s;
  s.Sheets = 3;
  const std::string block = s.Serialize();
  mio.TwainParams()->SourceSettings().assign(block.begin(), block.end());
  ASSERT_TRUE(mio.Acquire(false));
  // With no view attached, the target is the container the component owns.
  TVLCustomMultiBitmap& mb = *mio.TargetMultiBitmap();
  ASSERT_EQ(mb.Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Mark(mb, i, 50), std::to_string(i + 1) + "F");
  EXPECT_EQ(mb.Params(2)->DpiX(), 50);
}

TEST(MIOAcquireNoDevice, WithoutASourceAcquireFailsAndFinishes) {
  vltest::ScratchDir dir;
  // This names a manager library in an empty scratch folder, so there is nothing to load and no
  // source to find.
  vltest::ScopedTwainSettings settings(dir.File("none.so"));
  TVelloroMIO mio;
  int finished = 0;
  mio.SetOnFinishWork([&](void*) { ++finished; });
  EXPECT_FALSE(mio.Acquire(false));
  // The finish handler runs even when Acquire fails, so a caller that waits for it is released.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(mio.TargetMultiBitmap()->Count(), 0);
  EXPECT_FALSE(mio.TwainAcquireOpen());
}

}  // namespace

namespace {

// WIA pages say how many samples they carry, and a grey page comes with
// three: kept as 8-bit grey it would save as a grey file instead of the
// colour file it saves as, so grey stays widened here. The saved pages hold
// what the document shows, whatever the transfer format.
TEST(MIOAcquireWia, ScansSaveWhatTheDocumentShows) {
  vltest::ScratchDir dir;
  struct Case {
    const char* name;
    TVLTransferFormat asked;
    TVLAcquirePixelType type;
    TVLPixelFormat held;
    TIOTIFFCompression compression;
    int bits, samples;
  };
  // Grey is expected with three samples of 8 bits, bilevel with one bit. Both compressions are
  // lossless, so even the JPEG case can be compared pixel by pixel: the file is checked against
  // the frames, not against the page before its JPEG transfer.
  const Case cases[] = {
      {"memory bitmap, grey", vltfDefault, vlap8BitGrayScale, vl24RGB, ioTIFF_LZW, 8, 3},
      {"memory bitmap, bilevel", vltfDefault, vlapMonochrome, vl1g, ioTIFF_G4FAX, 1, 1},
      {"JPEG, grey", vltfJpeg, vlap8BitGrayScale, vl24RGB, ioTIFF_LZW, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVelloroMIO mio;
    TVLAcquireParams& p = *mio.AcquireParams();
    ASSERT_TRUE(p.SetSourceByStr("Plentiscan Virtual WIA Scanner"));
    p.SetVisibleDialog(false);
    p.SetPixelType(c.type);
    p.SetFeederEnabled(true);
    mio.WiaParams()->SetTransferFormat(c.asked);
    ASSERT_TRUE(mio.Acquire(true)) << mio.WiaParams()->LastErrorStr();
    TVLCustomMultiBitmap& mb = *mio.VLMBitmap();
    // More than one page is needed to show that each page, not just the first, is kept and saved
    // properly.
    ASSERT_GT(mb.Count(), 1);
    for (int f = 0; f < mb.Count(); ++f) {
      EXPECT_EQ(mb.ImagePixelFormat(f), c.held) << "frame " << f;
      // The compression belongs to the single frame, so it has to be set on each one before
      // saving.
      mb.Params(f)->TIFF_Compression = c.compression;
    }
    const std::string path = dir.File("wia.tif");
    mio.SaveToFileTIFF(path);
    ASSERT_FALSE(mio.Aborting()) << mio.LastError();
    ExpectFileHoldsFrames(path, mb, c.bits, true, static_cast<uint16_t>(c.samples));
  }
}

}  // namespace
