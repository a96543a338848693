// Grey pages stay grey in the document: loaded as 8-bit grey instead of
// colour, they save to the same bytes as through the colour path, show the
// same pixels, and take a third of the store.
#include <gtest/gtest.h>
#include <tiffio.h>

#include "imaging/Bitmap.h"
#include "imaging/MultiBitmap.h"
#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"
#include "tiff/TIFFReader.h"

namespace {

using iotest::ScratchTemp;

// Two grey pages of (30 + p) x 17 with varied levels.
void WriteGreyPages(const std::string& path, uint16_t compression, uint16_t photometric) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (int p = 0; p < 2; ++p) {
    const int w = 30 + p, h = 17;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
    // Strips of 5 rows split the 17 rows into 5, 5, 5 and 2, so a short last strip is covered as
    // well.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      // The cast wraps the sum modulo 256: at x = 29, y = 16, p = 0 it is 261 + 208 + 0 + 2 = 471,
      // stored as 215.
      for (int x = 0; x < w; ++x) row[size_t(x)] = static_cast<uint8_t>(x * 9 + y * 13 + p * 40 + (x * y) % 7);
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
    }
    ASSERT_TRUE(TIFFWriteDirectory(t));
  }
  TIFFClose(t);
}

// The colour path: every page decoded as 24-bit colour into a container of its own.
void LoadAsColour(const std::string& path, TVLMultiBitmap& doc) {
  auto s = TVLFileStream::Open(path, vlfmRead);
  ASSERT_TRUE(s);
  // Starts at 1 so that the first pass runs. The page loader gets n and has to raise it to 2, or
  // the second page would be missing from doc.
  int n = 1;
  for (int i = 0; i < n; ++i) {
    TVLBitmap bmp;
    TIOParams r;
    r.SetImageIndex(i);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    // The passes share one stream, so each goes back to the file header instead of starting where
    // the last page left off.
    s->Seek(0, soBeginning);
    TIFFLoadPage(&bmp, *s, n, {.IgnoreAlpha = true}, progress, r);
    ASSERT_FALSE(aborting);
    ASSERT_EQ(bmp.PixelFormat(), vl24RGB);
    const int f = doc.AppendImage(&bmp);
    // Until here r holds the page's index in the file; the record must carry the frame's place in
    // doc before it is assigned.
    r.SetImageIndex(f);
    doc.Params(f)->Assign(r);
  }
}

TEST_F(ScratchTemp, GreyPagesLoadAsGreyAndSaveAsTheColourPathDid) {
  struct Case {
    const char* name;
    uint16_t compression, photometric;
  };
  const Case cases[] = {
      {"none", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
      {"lzw", COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
      {"packbits", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK},
      {"deflate", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_MINISBLACK},
      {"white is zero", COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = File("grey.tif"), native = File("native.tif"), colour = File("colour.tif");
    WriteGreyPages(in, c.compression, c.photometric);

    TVelloroMIO mio;
    ASSERT_TRUE(mio.LoadFromFile(in)) << mio.LastError();
    TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
    ASSERT_EQ(doc.Count(), 2);
    EXPECT_EQ(doc.ImagePixelFormat(0), vl8g);
    mio.SaveToFileTIFF(native);
    ASSERT_FALSE(mio.Aborting()) << mio.LastError();

    TVLMultiBitmap old;
    // An ASSERT inside a helper returns only from that helper. This wrapper ends the test as well,
    // so a half-filled container is not compared.
    ASSERT_NO_FATAL_FAILURE(LoadAsColour(in, old));
    TVelloroMIO oldMio;
    // The component works on a container the test owns; old is declared first and therefore
    // outlives oldMio.
    oldMio.SetVLMBitmap(&old);
    oldMio.SaveToFileTIFF(colour);
    ASSERT_FALSE(oldMio.Aborting()) << oldMio.LastError();
    EXPECT_EQ(iotest::ReadBytes(native), iotest::ReadBytes(colour));

    // What the window shows: the same colour at every pixel.
    for (int f = 0; f < 2; ++f) {
      TVLBitmap a, b;
      ASSERT_TRUE(doc.CopyToVLBitmap(f, a));
      ASSERT_TRUE(old.CopyToVLBitmap(f, b));
      ASSERT_EQ(a.Width(), b.Width());
      ASSERT_EQ(a.Height(), b.Height());
      // Counted rather than asserted per pixel, so a wrong frame gives one failure that shows how
      // much of it differs.
      int differ = 0;
      for (int y = 0; y < a.Height(); ++y)
        for (int x = 0; x < a.Width(); ++x) {
          // GetPixels gives a TRGB for either pixel format, so the grey frame and the colour frame
          // compare channel by channel.
          const TRGB p = a.GetPixels(x, y), q = b.GetPixels(x, y);
          differ += p.r != q.r || p.g != q.g || p.b != q.b;
        }
      EXPECT_EQ(differ, 0) << "frame " << f;
    }
  }
}

}  // namespace
