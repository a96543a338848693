// DIB exchange: CreateDIB read back through the DIB importer, and the
// TVLDibbitmap intermediate in both directions.
#include <gtest/gtest.h>

#include <cstring>

#include "imaging/DibBitmap.h"
#include "platform/win/GlobalMemory.h"
#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// Every pixel differs from its neighbours in each channel.
void Paint(TVLBitmap& b) {
  // The factors keep values in range for the sizes used: at 13 x 5 the largest are 12 * 17 + 4 * 5
  // = 224 for 8 bits, 49200 for 16 bits and 240 for a colour channel, so nothing wraps.
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      if (b.PixelFormat() == vl1g) b.SetPixel1g(x, y, (x + 2 * y) % 3 == 0);
      else if (b.PixelFormat() == vl8p || b.PixelFormat() == vl8g) b.SetPixel8(x, y, static_cast<uint8_t>(x * 17 + y * 5));
      else if (b.PixelFormat() == vl16g) b.SetPixel16g(x, y, static_cast<uint16_t>(x * 4000 + y * 300));
      else b.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 20), static_cast<uint8_t>(y * 30), static_cast<uint8_t>(x * y)});
    }
  if (b.PixelFormat() == vl8p)
    for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 77});
}

TEST(BitmapCreateDIB, EachFormatReadsBackThroughTheDIBImporter) {
  bmtest::FormulaCMYK formulas;
  struct Case {
    TVLPixelFormat f;
    // What the DIB should hold, not the bitmap: vl16g shrinks to 8 bits with a 256-entry palette,
    // and vlCMYK and vl48RGB both become 24-bit without one.
    int bits, colours;
  } cases[] = {{vl1g, 1, 2},     {vl8p, 8, 256},    {vl8g, 8, 256},    {vl16g, 8, 256},
               {vl24RGB, 24, 0}, {vl32RGB, 32, 0},  {vlCMYK, 24, 0},   {vl48RGB, 24, 0}};
  // Compared again after the loop, so a block that CreateDIB or the importer leaves allocated is
  // noticed.
  const size_t live = VLGlobalLiveBlockCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.f));
    TVLBitmap b(13, 5, c.f, 0);
    Paint(b);
    void* h = b.CreateDIB();
    ASSERT_NE(h, nullptr);
    {
      // The inner block ends the lock before VLGlobalFree is called on the handle.
      TVLGlobalLock lock(h);
      TVLBitmapInfoHeader hdr;
      std::memcpy(&hdr, lock.Bytes(), sizeof hdr);
      EXPECT_EQ(hdr.biBitCount, c.bits);
      EXPECT_EQ(hdr.biHeight, 5);  // bottom-up
      EXPECT_EQ(static_cast<int>(hdr.biClrUsed), c.colours);
      EXPECT_EQ(hdr.biXPelsPerMeter, 11811);  // the default 300 dpi
      // Rows are padded to 4 bytes. For 13 pixels: 1 bit gives 44 / 32 = 1, so 4 bytes; 8 bits
      // give 16; 24 bits give 343 / 32 = 10, so 40.
      const size_t rowLen = (13 * static_cast<size_t>(c.bits) + 31) / 32 * 4;
      // Header, palette at 4 bytes an entry, then five rows. For vl8g that is 40 + 1024 + 80 =
      // 1144 bytes.
      EXPECT_EQ(lock.Size(), 40 + 4 * static_cast<size_t>(c.colours) + rowLen * 5);
      TVLBitmap back;
      back.CopyFromDIB(lock.Get(), lock.Size());
      TVLBitmap want(b);
      // The DIB kept only 8 of the 16 bits, so the expected image is reduced the same way before
      // comparing.
      if (c.f == vl16g) want.SetPixelFormat(vl8g);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 13; ++x) {
          const TRGB p = want.GetPixels(x, y), q = back.GetPixels(x, y);
          ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << "pixel " << x << "," << y;
        }
    }
    EXPECT_TRUE(VLGlobalFree(h));
  }
  EXPECT_EQ(VLGlobalLiveBlockCount(), live);

  TVLBitmap withDpi(4, 4, vl24RGB, 0);
  withDpi.Params().SetDpiX(200);
  withDpi.Params().SetDpiY(600);
  void* h = withDpi.CreateDIB();
  ASSERT_NE(h, nullptr);
  {
    TVLGlobalLock lock(h);
    TVLBitmapInfoHeader hdr;
    std::memcpy(&hdr, lock.Bytes(), sizeof hdr);
    // Dots per inch become dots per metre: 200 / 0.0254 = 7874 and 600 / 0.0254 = 23622. Different
    // values for x and y reveal a swap.
    EXPECT_EQ(hdr.biXPelsPerMeter, 7874);
    EXPECT_EQ(hdr.biYPelsPerMeter, 23622);
  }
  VLGlobalFree(h);
  TVLBitmap empty;
  // A bitmap without pixels yields no handle, so there is nothing to free.
  EXPECT_EQ(empty.CreateDIB(), nullptr);
}

TEST(Dibbitmap, LayoutFormatsAndExchange) {
  TVLDibbitmap d;
  struct Case {
    int w;
    TVLPixelFormat f;
    bool ok;
    // 33 bits need two 4-byte units, so 8; 10 pixels of 24 bits take 30 bytes, padded to 32. The
    // object is reused between cases, so the refused ones also show that no earlier image remains
    // behind.
    int64_t rowLen;
  } cases[] = {{33, vl1g, true, 8}, {10, vl24RGB, true, 32}, {10, vl8g, false, 0}, {0, vl24RGB, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    EXPECT_EQ(d.Allocate(c.w, 3, c.f), c.ok);
    EXPECT_EQ(d.RowLen(), c.rowLen);
    EXPECT_EQ(d.PixelFormat(), c.ok ? c.f : vlNull);
    if (c.ok) {
      EXPECT_EQ(d.GetScanline(0), d.Bits() + 2 * c.rowLen);  // top row stored last
    }
  }

  // Out of a bitmap (a rectangle), and back in.
  TVLBitmap src(9, 7, vl24RGB, 0);
  Paint(src);
  // The numbers are left, top, width and height. 3 + 4 = 7 reaches the bottom edge exactly and is
  // still accepted.
  ASSERT_TRUE(src.CopyToTDibBitmap(d, 2, 3, 5, 4));
  EXPECT_EQ(d.Width(), 5);
  EXPECT_EQ(d.Height(), 4);
  TVLBitmap back;
  back.Assign(&d);
  ASSERT_EQ(back.PixelFormat(), vl24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const TRGB p = src.GetPixel24RGB(x + 2, y + 3), q = back.GetPixel24RGB(x, y);
      ASSERT_TRUE(p.r == q.r && p.g == q.g && p.b == q.b) << x << "," << y;
    }
  // 5 + 5 = 10 exceeds the width of 9. Such a rectangle is refused, not clipped.
  EXPECT_FALSE(src.CopyToTDibBitmap(d, 5, 0, 5, 1));  // outside the image

  TVLBitmap bw(20, 3, vl1g, 0);
  Paint(bw);
  TVLDibbitmap dbw;
  dbw.Assign(&bw);
  EXPECT_EQ(dbw.PixelFormat(), vl1g);
  EXPECT_EQ(dbw.GetPalette(1).r, 255);
  TVLBitmap bw2;
  bw2.CopyFromTDibBitmap(dbw);
  ASSERT_EQ(bw2.PixelFormat(), vl1g);
  // Twenty pixels end within the third byte, so three bytes cover the row and the padding bytes
  // after them stay out.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(0, std::memcmp(bw.GetScanline(y), bw2.GetScanline(y), 3)) << y;
  // Resizing keeps what overlaps.
  dbw.SetWidth(8);
  EXPECT_EQ(dbw.Width(), 8);
  EXPECT_EQ(dbw.GetScanline(1)[0], bw.GetScanline(1)[0]);
  TVLDibbitmap empty;
  TVLBitmap none;
  EXPECT_THROW(none.CopyFromTDibBitmap(empty), EVLException);
}

}  // namespace
