// The reader opened once per file: every page as the one-page call reads it,
// pages past the end give nothing, a file that is no TIFF is refused with its
// reason, and a file that does not start the stream keeps its own offsets.
#include <gtest/gtest.h>

#include "tests/tiff/reader/TiffTestUtil.h"
#include "tiff/TIFFFileReader.h"

using namespace tifftest;

namespace {

struct Outcome {
  bool aborting = false;
  int pages = 0;
  int width = 0;
  std::string error;
};

// Page `page` through `load`, which reads it into the bitmap and the record.
template <typename Load>
Outcome Read(int page, Load load) {
  Outcome o;
  TProgressRec progress;
  progress.Aborting = &o.aborting;
  TIOParams p;
  p.SetTIFF_ImageIndex(page);
  TVLBitmap bmp;
  load(bmp, o.pages, progress, p);
  o.width = bmp.Width();
  o.error = p.TIFF_LoadError;
  return o;
}

Outcome ByReader(TTIFFFileReader& reader, int page) {
  return Read(page, [&](TVLBitmap& bmp, int& pages, TProgressRec& progress, TIOParams& p) {
    reader.ReadPage(page, &bmp, p, progress, {.IgnoreAlpha = true});
    pages = reader.PageCount();
  });
}

Outcome ByCall(TVLStream& s, int64_t start, int page) {
  return Read(page, [&](TVLBitmap& bmp, int& pages, TProgressRec& progress, TIOParams& p) {
    s.Seek(start, soBeginning);
    TIFFLoadPage(&bmp, s, pages, {.IgnoreAlpha = true}, progress, p);
  });
}

TEST(TIFFFileReader, ReadsEveryPageAsTheOnePageCallDoes) {
  // Three pages of widths 7, 8, 9 behind 5 bytes of something else.
  TVLMemoryStream s;
  const uint8_t prefix[5] = {1, 2, 3, 4, 5};
  s.WriteBuffer(prefix, sizeof prefix);
  TVLMemoryStream tiff;
  for (int i = 0; i < 3; ++i) {
    auto page = TestPage(vl8g, 7 + i, 5);
    TIOParams p;
    p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    p.SetTIFF_ImageIndex(i);
    bool aborting = false;
    ASSERT_EQ(SavePage(tiff, i > 0, page.get(), p, aborting), i + 1);
  }
  tiff.Seek(0, soBeginning);
  s.CopyFrom(tiff, tiff.Size());
  s.Seek(5, soBeginning);
  TTIFFFileReader reader(s);
  EXPECT_EQ(reader.PageCount(), 3);
  for (int page : {2, 0, 1, 3, -1}) {
    SCOPED_TRACE(page);
    const Outcome a = ByReader(reader, page), b = ByCall(s, 5, page);
    EXPECT_EQ(a.aborting, b.aborting);
    EXPECT_EQ(a.pages, 3);
    EXPECT_EQ(a.pages, b.pages);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.width, page >= 0 && page < 3 ? 7 + page : 0);
  }

  const std::vector<uint8_t> junk = {'I', 'I', 43, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  TVLMemoryStream bad(junk.data(), junk.size());
  TTIFFFileReader none(bad);
  EXPECT_EQ(none.PageCount(), 0);
  const Outcome o = ByReader(none, 0);
  EXPECT_TRUE(o.aborting);
  EXPECT_FALSE(o.error.empty());
}

}  // namespace
