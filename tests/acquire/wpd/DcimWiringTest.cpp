// Camera folders through the unified acquisition parameters and the
// multi-frame I/O component, as the main window drives them.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <fstream>
#include <iterator>

#include "acquire/AcquireParams.h"
#include "acquire/DcimAcquire.h"
#include "imaging/GlobalSettings.h"
#include "io/VelloroMIO.h"
#include "platform/win/MessageBox.h"
#include "proc/Rotate.h"
#include "tiff/JPEGCodec.h"
#include "tests/acquire/wpd/WpdFixture.h"

namespace {

using wpdtest::Tree;

// Two devices give three sources, in the order the tests rely on: Card is 0, the phone's internal
// storage 1 and its SD card 2.
class DcimWiring : public testing::Test {
 protected:
  void SetUp() override {
    saved = VLGlobalSettings();
    VLGlobalSettings().PortableDeviceSystemPlaces = false;
    VLGlobalSettings().PortableDeviceFolders = {(t / "Card").string(), (t / "Phone").string()};
    VLWinSetMessageBoxHook([this](const std::string& text, TVLMessageKind) { boxes.push_back(text); });
    t.File("Card/DCIM/100/IMG_0001.JPG", wpdtest::Jpeg(30, 20));
    t.File("Card/DCIM/100/IMG_0002.TIF", wpdtest::Tiff(12, 8));
    // Has a picture's name but no picture inside, so the card yields two frames from three files.
    t.Text("Card/DCIM/100/IMG_0003.JPG", "broken");
    t.File("Phone/Internal storage/DCIM/a.jpg", wpdtest::Jpeg(5, 5));
    t.File("Phone/SD card/DCIM/b.jpg", wpdtest::Jpeg(6, 6));
  }
  void TearDown() override {
    VLWinSetMessageBoxHook({});
    VLGlobalSettings() = saved;
  }
  Tree t;
  TVLGlobalSettings saved;
  std::vector<std::string> boxes;
};

TEST_F(DcimWiring, SourcesAreListedAndSelectedAsCameraFolders) {
  TVelloroMIO mio;
  TVLAcquireParams& p = *mio.AcquireParams();
  std::vector<std::string> list;
  p.FillListWithSources(list, TVLAcquireApis::FromBits(4), false, true);
  // An entry holds the name, the index, the interface and the kind of device, separated by double
  // bars. The same text can be passed back to SetSourceByStr to select that source.
  EXPECT_EQ(list, (std::vector<std::string>{"Card||0||DCM||DRV", "Phone Internal storage||1||DCM||DEV",
                                            "Phone SD card||2||DCM||DEV"}));
  ASSERT_TRUE(p.SetSourceByStr("Phone SD card||2||DCM||DEV"));
  EXPECT_EQ(p.StoredSourceApi(), vlaDCIM);
  const TVLAcquireSource s = p.SelectedSource();
  EXPECT_EQ(s.Api, vlaDCIM);
  EXPECT_EQ(s.Location, 2);
  EXPECT_EQ(s.Name, "Phone SD card");
  EXPECT_EQ(s.DeviceType, vladDevice);
  EXPECT_FALSE(p.SetSource(vlaDCIM, std::string("Tablet")));
  EXPECT_EQ(p.SelectedSource().Location, 2) << "an unknown name keeps the selection";

  // Selecting on the camera-folder object itself switches the interface too.
  mio.DcimParams()->SetSelectedSource(0);
  EXPECT_EQ(p.StoredSourceApi(), vlaDCIM);
  EXPECT_EQ(p.SelectedSource().Name, "Card");
  EXPECT_EQ(p.SelectedSource().DeviceType, vladDrive);
  // Pictures come from the camera already made, so full colour cannot be requested and only the
  // "other" type is accepted of the two.
  EXPECT_FALSE(p.IsPixelTypeSupported(vlapFullColor));
  EXPECT_TRUE(p.IsPixelTypeSupported(vlapOther));
}

TEST_F(DcimWiring, AcquireMakesOneFrameWithItsRecordPerPicture) {
  TVelloroMIO mio;
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, 0));
  ASSERT_TRUE(mio.Acquire());
  TVLCustomMultiBitmap* mb = mio.TargetMultiBitmap();
  // The broken third file adds no frame and, as checked below, no message box.
  ASSERT_EQ(mb->Count(), 2);
  EXPECT_EQ(mb->ImageWidth(0), 30);
  EXPECT_EQ(mb->ImageHeight(1), 8);
  EXPECT_EQ(mb->Params(0)->FileType, ioJPEG);
  EXPECT_EQ(mb->Params(0)->Filename, "IMG_0001.JPG");
  EXPECT_EQ(mb->Params(1)->FileType, ioTIFF);
  EXPECT_EQ(mb->Params(1)->DpiX(), 72);
  EXPECT_TRUE(boxes.empty());

  // A second run inserts in front of nothing selected: at the end.
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, std::string("Phone Internal storage")));
  ASSERT_TRUE(mio.Acquire());
  // The new picture joins the two from the first run instead of replacing them, and the container
  // fetched earlier is still the one in use.
  ASSERT_EQ(mb->Count(), 3);
  EXPECT_EQ(mb->ImageWidth(2), 5);
}

TEST_F(DcimWiring, AbortFromTheProgressHandlerStopsAfterThePictureInHand) {
  TVelloroMIO mio;
  ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, 0));
  int reports = 0;
  mio.SetOnProgress([&](void*, int per) {
    // Reports of 0 come before any picture is in, so the abort waits for the first one above 0.
    // The counter makes sure it is requested once.
    if (per > 0 && ++reports == 1) mio.SetAborting(true);
  });
  mio.Acquire();
  EXPECT_EQ(mio.TargetMultiBitmap()->Count(), 1);
  // The flag stays set after the run, so a caller can tell an aborted run from one that reached
  // its end.
  EXPECT_TRUE(mio.Aborting());
}

// A W x H grey TIFF of varied levels written by libtiff.
std::vector<uint8_t> GreyTiff(const std::string& path, int W, int H, uint16_t compression, uint16_t photometric) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  // ASSERT macros need a function returning void, so the failure is noted above and an empty
  // result is returned by hand.
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // Four rows per strip split the picture: 21 rows make six strips, the last with a single row.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
  std::vector<uint8_t> row(static_cast<size_t>(W));
  for (int y = 0; y < H; ++y) {
    // The cast keeps the low eight bits, so the levels wrap: x = 36, y = 20 gives 396 + 140 + 0 =
    // 536, stored as 24.
    for (int x = 0; x < W; ++x) row[size_t(x)] = static_cast<uint8_t>(x * 11 + y * 7 + (x * y) % 5);
    TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
  }
  // Closing writes out what libtiff still holds, including the directory, so the file must not be
  // read back before this.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Grey TIFF and JPEG pictures stay grey in the document, and save to the
// same bytes and show the same pixels as the colour pages made of them did.
TEST_F(DcimWiring, GreyPicturesStayGreyAndSaveAsThroughColour) {
  vltest::ScratchDir scratch;
  t.Folder("Grey/DCIM/100");
  t.File("Grey/DCIM/100/IMG_0001.TIF",
         GreyTiff(scratch.File("a.tif"), 37, 21, COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK));
  t.File("Grey/DCIM/100/IMG_0002.TIF",
         GreyTiff(scratch.File("b.tif"), 30, 17, COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK));
  t.File("Grey/DCIM/100/IMG_0003.TIF",
         GreyTiff(scratch.File("c.tif"), 29, 18, COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE));
  {
    std::vector<uint8_t> jpeg;
    std::string err;
    // One row serves all lines. The span returned below points into it, so it has to outlive the
    // encoder call, and each line overwrites the one before.
    std::vector<uint8_t> row(33);
    ASSERT_TRUE(VLJpegEncode(33, 19, vljsGray, vljsGray, 85, [&](int y) {
      for (int x = 0; x < 33; ++x) row[size_t(x)] = static_cast<uint8_t>(x * 7 + y * 5);
      return std::span<const uint8_t>(row);
    }, jpeg, err)) << err;
    t.File("Grey/DCIM/100/IMG_0004.JPG", jpeg);
  }
  // Replaces the fixture's two devices, so source 0 is now the grey folder with its four pictures.
  VLGlobalSettings().PortableDeviceFolders = {(t / "Grey").string()};
  for (TIOTIFFCompression compression : {ioTIFF_LZW, ioTIFF_UNCOMPRESSED, ioTIFF_JPEG}) {
    SCOPED_TRACE(static_cast<int>(compression));
    // Declared outside the pass loop because the colour pass fills both and the grey pass compares
    // against them.
    std::vector<TVLBitmap> shown(4);
    std::vector<uint8_t> saved[2];
    // Colour has to go first: its frames are the reference that the grey pass reads from shown.
    for (bool asColour : {true, false}) {
      TVelloroMIO mio;
      ASSERT_TRUE(mio.SetAcquireSource(vlaDCIM, 0));
      // What the folder delivered before grey was kept: 24-bit colour.
      mio.SetOnAcquireBitmap([asColour](void*, TVLBitmap* b, int, int, bool&) {
        // The page is changed in the handler, before it becomes a frame, so the rest of the colour
        // pass works on 24-bit data.
        if (asColour && b->PixelFormat() == vl8g) b->SetPixelFormat(vl24RGB);
      });
      ASSERT_TRUE(mio.Acquire());
      TVLCustomMultiBitmap& mb = *mio.TargetMultiBitmap();
      ASSERT_EQ(mb.Count(), 4);
      const std::string path = scratch.File(asColour ? "colour.tif" : "grey.tif");
      for (int f = 0; f < 4; ++f) {
        if (!asColour) {
          EXPECT_EQ(mb.ImagePixelFormat(f), vl8g) << "frame " << f;
        }
        // The compression is set on each frame's own record, which is what the later save goes by.
        mb.Params(f)->TIFF_Compression = compression;
        TVLBitmap b;
        ASSERT_TRUE(mb.CopyToVLBitmap(f, b));
        if (asColour) {
          shown[size_t(f)].Assign(&b);
          continue;
        }
        int differ = 0;
        TVLBitmap r, q;
        // Both versions are turned by the same quarter turn, so the grey and the colour paths of
        // the rotation must agree as well as the stored pixels.
        VLRotateQuarterTurns(b, r, 1);
        VLRotateQuarterTurns(shown[size_t(f)], q, 1);
        for (int y = 0; y < r.Height(); ++y)
          for (int x = 0; x < r.Width(); ++x) {
            const TRGB p = r.GetPixels(x, y), o = q.GetPixels(x, y);
            // Adds 1 for a pixel where any channel differs, so the total counts pixels and not
            // channels.
            differ += p.r != o.r || p.g != o.g || p.b != o.b;
          }
        EXPECT_EQ(r.Width(), q.Width());
        EXPECT_EQ(differ, 0) << "frame " << f << ", rotated";
      }
      mio.SaveToFileTIFF(path);
      ASSERT_FALSE(mio.Aborting()) << mio.LastError();
      std::ifstream in(path, std::ios::binary);
      // Slot 0 takes the colour file and slot 1 the grey one.
      saved[asColour ? 0 : 1].assign(std::istreambuf_iterator<char>(in), {});
    }
    // Equal bytes mean the sample count checked below holds for the colour file as well, although
    // its frames had 24 bits.
    EXPECT_EQ(saved[1], saved[0]);
    // libtiff reads the grey pages back as grey.
    TIFF* r = TIFFOpen(scratch.File("grey.tif").c_str(), "r");
    ASSERT_NE(r, nullptr);
    int pages = 0;
    do {
      uint16_t spp = 0, bps = 0;
      TIFFGetFieldDefaulted(r, TIFFTAG_SAMPLESPERPIXEL, &spp);
      TIFFGetFieldDefaulted(r, TIFFTAG_BITSPERSAMPLE, &bps);
      // JPEG pages are not held to one sample; for them the equal bytes and the bit depth are what
      // count.
      if (compression != ioTIFF_JPEG) {
        EXPECT_EQ(spp, 1) << "page " << pages;
      }
      EXPECT_EQ(bps, 8);
      // TIFFOpen already stands on the first page, so the loop counts before it moves on, and four
      // pages give 4.
      ++pages;
    } while (TIFFReadDirectory(r));
    TIFFClose(r);
    EXPECT_EQ(pages, 4);
  }
}

}  // namespace
