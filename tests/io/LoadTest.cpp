// Loading: the page loop, records, insertion behind the selection, progress,
// damaged pages with and without AllowMalformedPages, the choice of format
// from the name and the content, and resolution equalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"
#include "io/MultiBitmapIO.h"

namespace {

// Works on the pages of WriteRGBPages, whose width and colours both depend on the page number, so
// the content of a frame tells which page it came from.
class LoadTest : public iotest::ScratchTemp {
 protected:
  // The frame is a place in the container, the page a number in the fixture; they differ once
  // pages are inserted behind other frames. The size and format checks come first because the
  // pixel loop relies on them. A failed ASSERT leaves this helper but not the calling test.
  void ExpectPage(TVLCustomMultiBitmap& doc, int frame, int page) {
    TVLBitmap b;
    ASSERT_TRUE(doc.CopyToVLBitmap(frame, b));
    ASSERT_EQ(b.Width(), 20 + page);
    ASSERT_EQ(b.Height(), 12);
    ASSERT_EQ(b.PixelFormat(), vl24RGB);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < b.Width(); ++x)
        ASSERT_EQ(b.GetPixel24RGB(x, y), iotest::PageColour(page, x, y)) << "frame " << frame << " (" << x << "," << y << ")";
  }
};

TEST_F(LoadTest, ThreePagesBecomeThreeFramesWithTheirRecords) {
  const std::string path = File("three.tif");
  iotest::WriteRGBPages(path, 3, COMPRESSION_LZW);
  TVelloroMIO mio;
  std::vector<int> progress;
  int finished = 0;
  TVLTask during = vltUnknown;
  mio.SetOnProgress([&](void*, int per) {
    progress.push_back(per);
    // Keeps the first task that is not vltUnknown. It has to be caught inside the handler, since
    // the task is back at vltUnknown once the load returns.
    if (during == vltUnknown) during = mio.ProgressTask();
  });
  mio.SetOnFinishWork([&](void*) { ++finished; });
  ASSERT_TRUE(mio.LoadFromFile(path)) << mio.LastError();
  EXPECT_FALSE(mio.Aborting());
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  ASSERT_EQ(doc.Count(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc.Params(i)->ImageIndex(), i);
    EXPECT_EQ(doc.Params(i)->FileType, ioTIFF);
    EXPECT_EQ(doc.Params(i)->Filename, path);
    EXPECT_EQ(doc.Params(i)->TIFF_Compression, ioTIFF_LZW);
    EXPECT_EQ(doc.Params(i)->DpiX(), 200);
    ExpectPage(doc, i, i);
  }
  // One report per page and a final 100, rounded to the nearest per cent: 1/3 gives 33 and 2/3
  // gives 67.
  EXPECT_EQ(progress, (std::vector<int>{0, 33, 67, 100}));
  EXPECT_EQ(during, vltLoading);
  EXPECT_EQ(mio.ProgressTask(), vltUnknown);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(doc.Modified());
  EXPECT_EQ(doc.Filename(), path);
  EXPECT_EQ(mio.LastFilename(), path);
}

TEST_F(LoadTest, PagesGoBehindTheSelectedFrameOfAnAttachedView) {
  const std::string path = File("three.tif");
  iotest::WriteRGBPages(path, 3);
  iotest::FakeView view;
  // Six 4 x 4 frames with frame 4 selected: the three pages must land at 5, 6 and 7, and the old
  // frame 5 must move to 8.
  for (int i = 0; i < 6; ++i) view.Doc.AppendImage(4, 4, vl8g);
  view.Selected = 4;
  TVelloroMIO mio;
  mio.SetAttachedMView(&view);
  EXPECT_EQ(mio.VLMBitmap(), nullptr);  // the own container went with the attachment
  ASSERT_TRUE(mio.LoadFromFile(path));
  ASSERT_EQ(view.Doc.Count(), 9);
  for (int page = 0; page < 3; ++page) {
    ExpectPage(view.Doc, 5 + page, page);
    EXPECT_EQ(view.Doc.Params(5 + page)->ImageIndex(), 5 + page);
  }
  // The width of 4 identifies the old frame 5; a fixture page would be at least 20 wide.
  EXPECT_EQ(view.Doc.ImageWidth(8), 4);
  EXPECT_EQ(view.Loaded, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(view.PaintLocks, 0);
  // A highest depth of 1 and a final depth of 0 mean that the paint locks are not nested and that
  // each is released.
  EXPECT_EQ(view.MaxPaintLocks, 1);
  // The view is updated once for the whole load, not once per page.
  EXPECT_EQ(view.Updates, 1);
}

// 16-bit grey came back as 8-bit data under a 16-bit label, 48-bit colour as 24-bit.
TEST_F(LoadTest, SixteenBitPagesKeepTheirDepthThroughLoadAndSave) {
  const std::string in = File("deep.tif"), out = File("deep-saved.tif");
  iotest::WriteDeepPages(in);
  TVelloroMIO mio;
  ASSERT_TRUE(mio.LoadFromFile(in)) << mio.LastError();
  EXPECT_EQ(mio.VLMBitmap()->ImagePixelFormat(0), vl16g);
  EXPECT_EQ(mio.VLMBitmap()->ImagePixelFormat(1), vl48RGB);
  mio.SaveToFileTIFF(out);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  EXPECT_TRUE(iotest::HoldsDeepPage(out, 0));
  EXPECT_TRUE(iotest::HoldsDeepPage(out, 1));

  // A page an edit turned into 8-bit colour is written as what it now holds.
  TVLBitmap edited(50, 30, vl24RGB);
  // Only the frame's pixels are replaced here, with another depth and sample count than the loaded
  // page had.
  mio.VLMBitmap()->SetImage(0, &edited);
  mio.SaveToFileTIFF(out);
  ASSERT_FALSE(mio.Aborting()) << mio.LastError();
  TIFF* t = TIFFOpen(out.c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint16_t bps = 0, spp = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFClose(t);
  EXPECT_EQ(bps, 8);
  EXPECT_EQ(spp, 3);
  // The file was written anew after the edit, so this shows that changing frame 0 leaves the
  // 16-bit samples of page 1 alone.
  EXPECT_TRUE(iotest::HoldsDeepPage(out, 1));
}

// Every page load and every appended page used to walk the directory chain
// from the start: reads grew with the square of the page count.
TEST_F(LoadTest, SavingAndLoadingReadTheChainOncePerDocument) {
  struct Count {
    int64_t save = 0, load = 0;
  };
  // The checks inside are EXPECTs because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns one.
  auto run = [](int pages) {
    Count c;
    iotest::CountingStream s;
    TVelloroMIO out;
    for (int i = 0; i < pages; ++i) {
      TVLBitmap page(3, 2, vl8g, 1);
      out.VLMBitmap()->AppendImage(&page);
    }
    out.SaveToStreamTIFF(s);
    EXPECT_FALSE(out.Aborting()) << out.LastError();
    c.save = s.Reads;
    // The same stream serves both directions, so the counter is cleared between them. Seeking does
    // not disturb it, as only Read counts.
    s.Reads = 0;
    s.Seek(0, soBeginning);
    TVelloroMIO in;
    EXPECT_TRUE(in.LoadFromStreamTIFF(s)) << in.LastError();
    EXPECT_EQ(in.VLMBitmap()->Count(), pages);
    c.load = s.Reads;
    return c;
  };
  const Count small = run(150), large = run(600);
  // Four times the pages: about four times the reads, where a walk per page gives sixteen.
  EXPECT_LE(large.save, 5 * std::max<int64_t>(small.save, 1)) << small.save << " -> " << large.save;
  // Loading needs no lower bound of 1 as saving does: 150 pages cannot come out of a stream
  // without reading it. With 300 reads for the small file, say, up to 1500 would pass for the
  // large one.
  EXPECT_LE(large.load, 5 * small.load) << small.load << " -> " << large.load;
}

TEST_F(LoadTest, AnUnknownCompressionOnPageTwoEndsTheLoad) {
  const std::string path = File("damaged.tif");
  iotest::WriteRGBPages(path, 3);
  // Pages count from 0, so this damages the second page and leaves intact pages on both sides of
  // it.
  iotest::PatchCompression(path, 1, 34999);
  {
    TVelloroMIO mio;
    EXPECT_FALSE(mio.LoadFromFile(path));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(mio.LastError().empty());
    // A failed load keeps what it had finished: page 0 stays in the container and page 2 is not
    // reached.
    EXPECT_EQ(mio.VLMBitmap()->Count(), 1);
    ExpectPage(*mio.VLMBitmap(), 0, 0);
  }
  {
    TVelloroMIO mio;
    mio.SetAllowMalformedPages(true);
    EXPECT_TRUE(mio.LoadFromFile(path));
    // The damaged page still takes up a frame, so the page after it keeps its own number and is
    // found at frame 2.
    EXPECT_EQ(mio.VLMBitmap()->Count(), 3);
    ExpectPage(*mio.VLMBitmap(), 2, 2);
  }
}

TEST_F(LoadTest, AnAbortFromTheProgressHandlerStopsBeforeTheNextPage) {
  const std::string path = File("five.tif");
  iotest::WriteRGBPages(path, 5);
  TVelloroMIO mio;
  mio.SetOnProgress([&](void*, int per) {
    // With five pages, 20 is the report for one fifth. The two frames expected below show that
    // page 1 is still kept after the abort, while page 2 is not loaded.
    if (per == 20) mio.SetAborting(true);
  });
  EXPECT_FALSE(mio.LoadFromFile(path));
  EXPECT_EQ(mio.VLMBitmap()->Count(), 2);
}

TEST_F(LoadTest, FormatChoiceFromNameAndContent) {
  const std::string tiff = File("pages.tif");
  iotest::WriteRGBPages(tiff, 2);
  const std::string other = File("pages.dat"), jpg = File("pages.jpg"), text = File("text.tif");
  std::filesystem::copy_file(tiff, other);
  std::filesystem::copy_file(tiff, jpg);
  // A TIFF name on content that is no TIFF: the name alone must not make the load succeed, even
  // with the content check on.
  iotest::WriteBytes(text, std::vector<uint8_t>(100, 'x'));
  struct Case {
    std::string name;
    // Passed on as the second argument of LoadFromFile. The same TIFF bytes named .dat or .jpg
    // load only when it is true.
    bool checkUnknown;
    bool ok;
    int frames;
  };
  const Case cases[] = {
      {tiff, false, true, 2},  {other, false, false, 0}, {other, true, true, 2}, {jpg, false, false, 0},
      {jpg, true, true, 2},    {text, true, false, 0},   {"", true, false, 0},   {"http://example.org/a.tif", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.checkUnknown ? " checked" : ""));
    TVelloroMIO mio;
    EXPECT_EQ(mio.LoadFromFile(c.name, c.checkUnknown), c.ok);
    // Success, the abort flag and the error text must agree: a refused file sets both of the
    // latter, a loaded one neither.
    EXPECT_EQ(mio.Aborting(), !c.ok);
    EXPECT_EQ(mio.LastError().empty(), c.ok);
    EXPECT_EQ(mio.VLMBitmap()->Count(), c.frames);
  }
  TVelloroMIO mio;
  // A file that does not exist is reported by an exception, unlike the refused names above, which
  // return false.
  EXPECT_THROW(mio.LoadFromFile(File("missing.tif")), std::system_error);
  // An explicit format is binding: TIFF content asked for as JPEG is refused, while ioUnknown
  // leaves the choice to the component. The object is used again after both failures, so neither
  // may block a later load.
  EXPECT_FALSE(mio.LoadFromFile(tiff, ioJPEG));
  EXPECT_TRUE(mio.LoadFromFile(tiff, ioUnknown));
}

// The side with the lower resolution is stretched or the other shrunk, depending on the shape. 100
// x 50 at 200 x 100 dpi gets the height 50 * 200 / 100 = 100; 60 x 60 at 300 x 150 is not wider
// than high, so its width becomes 60 * 150 / 300 = 30.
TEST_F(LoadTest, AutoAdjustDpiEqualisesTheResolution) {
  struct Case {
    int w, h, dpiX, dpiY;
    int newW, newH, dpi;
  };
  const Case cases[] = {
      {100, 50, 200, 100, 100, 100, 200},  // wider than high: the height follows DpiX
      {50, 100, 100, 200, 100, 100, 200},  // otherwise the width follows DpiY
      {60, 60, 300, 150, 30, 60, 150},
      {40, 30, 300, 300, 40, 30, 300},     // equal: untouched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.dpiX << "x" << c.dpiY);
    for (bool filtered : {false, true}) {
      TVelloroMIO mio;
      mio.SetFilteredAdjustDPI(filtered);
      // A uniform level of 90 survives both ways of resampling, so the pixel check below needs no
      // knowledge of the filter.
      TVLBitmap b(c.w, c.h, vl8g, 90);
      TIOParams p;
      // The record carries its own copy of size and resolution, which AdjustDPI has to keep in
      // step with the bitmap.
      p.SetWidth(c.w), p.SetHeight(c.h), p.UpdateDpi(c.dpiX, c.dpiY);
      mio.AdjustDPI(b, p);
      EXPECT_EQ(b.Width(), c.newW);
      EXPECT_EQ(b.Height(), c.newH);
      EXPECT_EQ(p.Width(), c.newW);
      EXPECT_EQ(p.Height(), c.newH);
      EXPECT_EQ(p.DpiX(), c.dpi);
      EXPECT_EQ(p.DpiY(), c.dpi);
      // Filtered resampling leaves a 24-bit bitmap. With equal resolutions nothing is resampled,
      // and the grey format stays even when filtering is on.
      EXPECT_EQ(b.PixelFormat(), filtered && c.dpiX != c.dpiY ? vl24RGB : vl8g);
      EXPECT_EQ(b.GetPixels(c.newW / 2, c.newH / 2).g, 90);
    }
  }
}

TEST_F(LoadTest, TheContainersOwnFileOperations) {
  const std::string path = File("three.tif"), copy = File("copy.tif");
  iotest::WriteRGBPages(path, 3);
  TVLMultiBitmap doc;
  std::vector<int> progress;
  doc.SetOnProgress([&](void*, int per) { progress.push_back(per); });
  // The I/O object is a temporary made anew for each call; frames and progress handler belong to
  // doc and carry over from one call to the next.
  ASSERT_TRUE(TVLMultiBitmapIO(doc).LoadFromFile(path));
  EXPECT_EQ(doc.Count(), 3);
  EXPECT_EQ(progress.back(), 100);
  ASSERT_TRUE(TVLMultiBitmapIO(doc).SaveToFile(copy));
  EXPECT_EQ(iotest::LibTiffPages(copy).size(), 3u);
  // The format follows from the name, and a .png name is refused with false.
  EXPECT_FALSE(TVLMultiBitmapIO(doc).SaveToFile(File("copy.png")));

  TVLMultiBitmap single;
  EXPECT_EQ(TVLMultiBitmapIO(single).AppendImage(path), 0);
  ExpectPage(single, 0, 0);
  // Puts page 2 of the file in front of the frame already there, so the container now holds pages
  // 2 and 0 in that order.
  ASSERT_TRUE(TVLMultiBitmapIO(single).InsertImage(0, path, 2));
  ExpectPage(single, 0, 2);
  // The frame's name records the page it was taken from behind a double colon.
  EXPECT_EQ(single.ImageFilename(0), path + "::2");
  // Here a missing file gives -1 instead of an exception, and the count below shows that no empty
  // frame is left behind.
  EXPECT_EQ(TVLMultiBitmapIO(single).AppendImage(File("missing.tif")), -1);
  EXPECT_EQ(single.Count(), 2);
}

// Pages of one size, as a scanned document has them, with what may differ
// between them: an alpha channel on one page, a damaged strip on another.
// Each frame must hold its own page and nothing of the page before.
class SameSizePages : public iotest::ScratchTemp {
 protected:
  static constexpr int kW = 600, kH = 600;  // large enough for pixel memory of its own
  // Blue is the same all over a page and differs between the four pages (0, 60, 120, 180), so a
  // single pixel shows which page it belongs to. Red and green wrap at 256.
  static TRGB Colour(int p, int x, int y) {
    return CreateRGB(static_cast<uint8_t>(x + p * 40), static_cast<uint8_t>(y * 3 + p), static_cast<uint8_t>(p * 60));
  }
  // Page 1 has an alpha sample; the others are RGB in two strips of 300 rows.
  void Write(const std::string& path, int pages) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    for (int p = 0; p < pages; ++p) {
      const int spp = p == 1 ? 4 : 3;
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kH / 2);
      if (spp == 4) {
        // Unassociated alpha means that the colours are not multiplied by it, so page 1 can be
        // checked against Colour like the others.
        const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, extra);
      }
      std::vector<uint8_t> row(static_cast<size_t>(kW) * spp);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const TRGB c = Colour(p, x, y);
          uint8_t* px = &row[static_cast<size_t>(x) * spp];
          px[0] = c.r, px[1] = c.g, px[2] = c.b;
          // The alpha repeats the column modulo 256, which is why the reading test expects 77 at
          // column 77.
          if (spp == 4) px[3] = static_cast<uint8_t>(x);
        }
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1);
      }
      ASSERT_TRUE(TIFFWriteDirectory(t));
    }
    TIFFClose(t);
  }
  // Points the second strip of a page past the end of the file.
  static void LoseSecondStrip(const std::string& path, int page) {
    std::vector<uint8_t> b = iotest::ReadBytes(path);
    // Both readers assume little-endian data. libtiff writes in the byte order of the machine by
    // default, so this helper relies on a little-endian host.
    auto u16 = [&](size_t o) { return static_cast<uint32_t>(b.at(o) | b.at(o + 1) << 8); };
    auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
    size_t ifd = u32(4);
    // A directory is a 2-byte count, 12 bytes per entry and the offset of the next one: with 10
    // entries that link lies at ifd + 122.
    for (int p = 0; p < page; ++p) ifd = u32(ifd + 2 + 12 * size_t(u16(ifd)));
    for (size_t e = 0, n = u16(ifd); e < n; ++e) {
      const size_t at = ifd + 2 + 12 * e;
      if (u16(at) == TIFFTAG_STRIPOFFSETS) {
        // Two 4-byte offsets do not fit into the entry's 4-byte value field, so the field holds
        // the position of an array. With a single strip it would hold the offset itself.
        ASSERT_EQ(u32(at + 4), 2u);
        // Skips the first offset, so the upper half of the page stays readable.
        const size_t second = u32(at + 8) + 4;
        // Stores the bytes F0 FF FF 7F, an offset close to 2 GB, while the four pages come to less
        // than 5 MB.
        for (int k = 0; k < 4; ++k) b.at(second + k) = static_cast<uint8_t>(0x7FFFFFF0u >> (8 * k));
        iotest::WriteBytes(path, b);
        return;
      }
    }
    FAIL() << "no strip offsets";
  }
  static bool RowIs(TVLBitmap& b, int page, int y) {
    for (int x = 0; x < kW; ++x)
      if (b.GetPixel24RGB(x, y) != Colour(page, x, y)) return false;
    return true;
  }
};

TEST_F(SameSizePages, EveryFrameHoldsItsOwnPageAndAlpha) {
  const std::string path = File("pages.tif");
  Write(path, 4);
  TVelloroMIO mio;
  ASSERT_TRUE(mio.LoadFromFile(path)) << mio.LastError();
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  ASSERT_EQ(doc.Count(), 4);
  for (int p = 0; p < 4; ++p) {
    SCOPED_TRACE("frame " + std::to_string(p));
    TVLBitmap b;
    ASSERT_TRUE(doc.CopyToVLBitmap(p, b));
    ASSERT_EQ(b.Width(), kW);
    ASSERT_EQ(b.PixelFormat(), vl24RGB);
    // The first and last rows and the two on either side of the strip boundary, 299 and 300.
    for (int y : {0, kH / 2 - 1, kH / 2, kH - 1}) EXPECT_TRUE(RowIs(b, p, y)) << "row " << y;
    // Checks both directions: page 1 must have its alpha, and page 2, loaded right after it, must
    // not inherit it.
    EXPECT_EQ(b.AlphaChannelOpt() != nullptr, p == 1) << "only page 1 has an alpha channel";
    if (p == 1 && b.AlphaChannelOpt() != nullptr) {
      EXPECT_EQ(b.AlphaChannelOpt()->GetScanline(5)[77], 77);
    }
  }
}

TEST_F(SameSizePages, AKeptDamagedPageShowsNothingOfThePageBefore) {
  const std::string path = File("damaged.tif");
  Write(path, 4);
  LoseSecondStrip(path, 2);
  TVelloroMIO mio;
  mio.SetAllowMalformedPages(true);
  mio.LoadFromFile(path);
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  ASSERT_EQ(doc.Count(), 4);
  TVLBitmap b;
  ASSERT_TRUE(doc.CopyToVLBitmap(2, b));
  ASSERT_EQ(b.Width(), kW);
  EXPECT_TRUE(RowIs(b, 2, 0)) << "the strip that is there is decoded";
  // Both rows lie in the lost strip. What they contain is left open; they just must not match page
  // 1, whose pixels could linger in reused memory.
  for (int y : {kH / 2, kH - 1}) {
    EXPECT_FALSE(RowIs(b, 1, y)) << "row " << y << " shows the page before";
  }
  TVLBitmap next;
  ASSERT_TRUE(doc.CopyToVLBitmap(3, next));
  // The last row comes from the second strip of page 3, so the loss on page 2 must not affect the
  // page after it.
  EXPECT_TRUE(RowIs(next, 3, kH - 1));
}

}  // namespace
