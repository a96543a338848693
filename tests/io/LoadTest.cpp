// Loading: the page loop, records, insertion behind the selection, progress,
// damaged pages with and without AllowMalformedPages, the choice of format
// from the name and the content, and resolution equalisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "io/VelloroMIO.h"
#include "tests/io/IOTestUtil.h"

namespace {

class LoadTest : public iotest::ScratchTemp {
 protected:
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
  EXPECT_EQ(view.Doc.ImageWidth(8), 4);
  EXPECT_EQ(view.Loaded, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(view.PaintLocks, 0);
  EXPECT_EQ(view.MaxPaintLocks, 1);
  EXPECT_EQ(view.Updates, 1);
}

TEST_F(LoadTest, AnUnknownCompressionOnPageTwoEndsTheLoad) {
  const std::string path = File("damaged.tif");
  iotest::WriteRGBPages(path, 3);
  iotest::PatchCompression(path, 1, 34999);
  {
    TVelloroMIO mio;
    EXPECT_FALSE(mio.LoadFromFile(path));
    EXPECT_TRUE(mio.Aborting());
    EXPECT_FALSE(mio.LastError().empty());
    EXPECT_EQ(mio.VLMBitmap()->Count(), 1);
    ExpectPage(*mio.VLMBitmap(), 0, 0);
  }
  {
    TVelloroMIO mio;
    mio.SetAllowMalformedPages(true);
    EXPECT_TRUE(mio.LoadFromFile(path));
    EXPECT_EQ(mio.VLMBitmap()->Count(), 3);
    ExpectPage(*mio.VLMBitmap(), 2, 2);
  }
}

TEST_F(LoadTest, AnAbortFromTheProgressHandlerStopsBeforeTheNextPage) {
  const std::string path = File("five.tif");
  iotest::WriteRGBPages(path, 5);
  TVelloroMIO mio;
  mio.SetOnProgress([&](void*, int per) {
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
  iotest::WriteBytes(text, std::vector<uint8_t>(100, 'x'));
  struct Case {
    std::string name;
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
    EXPECT_EQ(mio.Aborting(), !c.ok);
    EXPECT_EQ(mio.LastError().empty(), c.ok);
    EXPECT_EQ(mio.VLMBitmap()->Count(), c.frames);
  }
  TVelloroMIO mio;
  EXPECT_THROW(mio.LoadFromFile(File("missing.tif")), std::system_error);
  EXPECT_FALSE(mio.LoadFromFile(tiff, ioJPEG));
  EXPECT_TRUE(mio.LoadFromFile(tiff, ioUnknown));
}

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
      TVLBitmap b(c.w, c.h, vl8g, 90);
      TIOParams p;
      p.SetWidth(c.w), p.SetHeight(c.h), p.UpdateDpi(c.dpiX, c.dpiY);
      mio.AdjustDPI(b, p);
      EXPECT_EQ(b.Width(), c.newW);
      EXPECT_EQ(b.Height(), c.newH);
      EXPECT_EQ(p.Width(), c.newW);
      EXPECT_EQ(p.Height(), c.newH);
      EXPECT_EQ(p.DpiX(), c.dpi);
      EXPECT_EQ(p.DpiY(), c.dpi);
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
  ASSERT_TRUE(doc.LoadFromFile(path));
  EXPECT_EQ(doc.Count(), 3);
  EXPECT_EQ(progress.back(), 100);
  ASSERT_TRUE(doc.SaveToFile(copy));
  EXPECT_EQ(iotest::LibTiffPages(copy).size(), 3u);
  EXPECT_FALSE(doc.SaveToFile(File("copy.png")));

  TVLMultiBitmap single;
  EXPECT_EQ(single.AppendImage(path), 0);
  ExpectPage(single, 0, 0);
  ASSERT_TRUE(single.InsertImage(0, path, 2));
  ExpectPage(single, 0, 2);
  EXPECT_EQ(single.ImageFilename(0), path + "::2");
  EXPECT_EQ(single.AppendImage(File("missing.tif")), -1);
  EXPECT_EQ(single.Count(), 2);
}

}  // namespace
