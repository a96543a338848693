// Platform images (QImage, QIcon) into TVLBitmap, and the DIBs CreateDIB
// makes read by Qt's own BMP reader.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <cstring>

#include "imaging/GlobalSettings.h"
#include "platform/win/GlobalMemory.h"
#include "tests/views/QtTestEnv.h"
#include "views/BitmapImage.h"
#include "views/QImageImport.h"

namespace {

// Every pixel of `img` as Qt reads it, against the bitmap's pixel values.
::testing::AssertionResult SamePixels(const QImage& img, TVLBitmap& b) {
  // Sizes are compared first, so the loops below never ask either image for a pixel it lacks.
  if (img.width() != b.Width() || img.height() != b.Height())
    return ::testing::AssertionFailure() << "size " << b.Width() << "x" << b.Height();
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor q = img.pixelColor(x, y);
      const TRGB p = b.GetPixels(x, y);
      // Alpha is left out of the comparison; the transparency test checks it separately through
      // GetAlpha.
      if (q.red() != p.r || q.green() != p.g || q.blue() != p.b)
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << " Qt " << q.name().toStdString() << " ours "
                                             << int(p.r) << "," << int(p.g) << "," << int(p.b);
    }
  return ::testing::AssertionSuccess();
}

// The width of 11 makes rows end at awkward places: a 1-bit row needs 11 bits, so its second byte
// is only partly used, and a 24-bit row has 33 bytes, which DIB alignment pads to 36. A stride
// mistake would therefore show as wrong pixels from the second row on.
QImage Pattern(QImage::Format f) {
  QImage img(11, 6, QImage::Format_ARGB32);
  // Red reaches 230 and green 200, while blue wraps: at x = 10, y = 5 the product is 450, stored
  // as 194. All pixels are opaque.
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgba(x * 23, y * 40, (x * y * 9) & 255, 255));
  if (f == QImage::Format_Mono) {
    QImage m(11, 6, QImage::Format_Mono);
    m.setColorTable({qRgb(0, 0, 0), qRgb(255, 255, 255)});
    // On an indexed image setPixel takes a colour index, so true writes index 1.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 11; ++x) m.setPixel(x, y, (x + y) % 3 == 0);
    return m;
  }
  if (f == QImage::Format_Grayscale8 || f == QImage::Format_Grayscale16) {
    QImage g(11, 6, f);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 11; ++x) g.setPixelColor(x, y, QColor(x * 20, x * 20, x * 20));
    return g;
  }
  // A lossy conversion such as RGB16 does no harm, because the tests compare the bitmap with this
  // converted image and not with the original colours.
  return img.convertToFormat(f);
}

TEST(QImageImport, EachKindOfImageGetsItsFormatAndKeepsItsPixels) {
  struct Case {
    QImage::Format qt;
    TVLPixelFormat want;
  } cases[] = {
      {QImage::Format_Mono, vl1g},          {QImage::Format_Indexed8, vl8p},  {QImage::Format_Grayscale8, vl8g},
      {QImage::Format_Grayscale16, vl16g},  {QImage::Format_RGB888, vl24RGB}, {QImage::Format_RGB16, vl24RGB},
      {QImage::Format_RGB32, vl32RGB},      {QImage::Format_ARGB32, vl32RGB}, {QImage::Format_RGBA64, vl32RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.qt));
    const QImage img = Pattern(c.qt);
    ASSERT_FALSE(img.isNull());
    TVLBitmap b;
    VLBitmapFromQImage(b, img);
    EXPECT_EQ(b.PixelFormat(), c.want);
    EXPECT_TRUE(SamePixels(img, b));
  }
  // A 1-bit image with white at index 0 still comes out as vl1g, bits turned round.
  QImage inverted = Pattern(QImage::Format_Mono);
  // Replacing the colour table leaves the index bits alone, so pixel (0,0) keeps index 1 but turns
  // from white to black.
  inverted.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
  TVLBitmap b;
  VLBitmapFromQImage(b, inverted);
  EXPECT_EQ(b.PixelFormat(), vl1g);
  EXPECT_TRUE(SamePixels(inverted, b));
  // A coloured 1-bit image keeps its colours in a palette.
  inverted.setColorTable({qRgb(200, 0, 0), qRgb(0, 0, 90)});
  // The same bitmap is filled again, so the import also has to replace the earlier vl1g format.
  VLBitmapFromQImage(b, inverted);
  EXPECT_EQ(b.PixelFormat(), vl8p);
  EXPECT_TRUE(SamePixels(inverted, b));
  // The bitmap still holds pixels here, which shows that a null image empties it.
  VLBitmapFromQImage(b, QImage());
  EXPECT_TRUE(b.IsEmpty());
}

TEST(QImageImport, TransparencyBecomesTheAlphaChannelOrStaysInTheFourthByte) {
  QImage img(4, 2, QImage::Format_ARGB32);
  img.fill(qRgba(10, 20, 30, 255));
  img.setPixel(1, 0, qRgba(10, 20, 30, 0));
  img.setPixel(2, 1, qRgba(10, 20, 30, 128));
  TVLBitmap synced;
  VLBitmapFromQImage(synced, img, true);
  EXPECT_EQ(synced.AlphaLocation(), iaAlphaChannel);
  ASSERT_NE(synced.AlphaChannelOpt(), nullptr);
  TVLBitmap raw;
  VLBitmapFromQImage(raw, img, false);
  EXPECT_EQ(raw.AlphaLocation(), iaRGBA);
  for (TVLBitmap* b : {&synced, &raw}) {
    EXPECT_EQ(b->GetAlpha(0, 0), 255);
    EXPECT_EQ(b->GetAlpha(1, 0), 0);
    EXPECT_EQ(b->GetAlpha(2, 1), 128);
  }

  QPixmap pm(16, 16);
  pm.fill(Qt::transparent);
  {
    // The painter has its own scope because it must finish before the pixmap is handed to QIcon.
    // Columns 0 to 7 become opaque red and 8 to 15 stay transparent, hence the probes at x = 2 and
    // x = 12.
    QPainter p(&pm);
    p.fillRect(0, 0, 8, 16, Qt::red);
  }
  TVLBitmap icon;
  VLBitmapFromQIcon(icon, QIcon(pm), QSize(16, 16));
  ASSERT_EQ(icon.Width(), 16);
  EXPECT_EQ(icon.GetAlpha(2, 2), 255);
  EXPECT_EQ(icon.GetAlpha(12, 2), 0);
  EXPECT_EQ(icon.GetPixels(2, 2).r, 255);
}

// What CreateDIB hands out is a valid DIB: Qt's BMP reader, given the file
// header in front of it, sees the same pixels.
TEST(QImageImport, QtReadsTheDIBsCreateDIBMakes) {
  for (TVLPixelFormat f : {vl1g, vl8p, vl8g, vl24RGB}) {
    SCOPED_TRACE(static_cast<int>(f));
    TVLBitmap b;
    VLBitmapFromQImage(b, Pattern(f == vl1g ? QImage::Format_Mono : f == vl8g ? QImage::Format_Grayscale8
                                                                              : f == vl8p ? QImage::Format_Indexed8
                                                                                          : QImage::Format_RGB888));
    ASSERT_EQ(b.PixelFormat(), f);
    void* h = b.CreateDIB();
    ASSERT_NE(h, nullptr);
    QByteArray bmp;
    {
      // The lock's scope ends before the handle is freed; bmp holds its own copy of the bytes by
      // then.
      TVLGlobalLock lock(h);
      TVLBitmapInfoHeader hdr;
      std::memcpy(&hdr, lock.Bytes(), sizeof hdr);
      TVLBitmapFileHeader file;
      file.bfSize = static_cast<uint32_t>(sizeof file + lock.Size());
      // The pixels are the last biSizeImage bytes of the block, so whatever precedes them, header
      // and palette alike, counts towards the offset. With a 14-byte file header, a 40-byte info
      // header and 216 bytes of pixels this gives 14 + 256 - 216 = 54.
      file.bfOffBits = static_cast<uint32_t>(sizeof file + lock.Size() - hdr.biSizeImage);
      bmp.append(reinterpret_cast<const char*>(&file), sizeof file);
      bmp.append(reinterpret_cast<const char*>(lock.Bytes()), static_cast<qsizetype>(lock.Size()));
    }
    VLGlobalFree(h);
    const QImage back = QImage::fromData(bmp, "BMP");
    ASSERT_FALSE(back.isNull());
    EXPECT_TRUE(SamePixels(back, b));
  }
}

// A bitmap in the platform bitmap location is painted from its own rows.
TEST(QImageImport, PlatformBitmapIsSeenWithoutACopy) {
  for (TVLPixelFormat f : {vl1g, vl8g, vl24RGB, vl32RGB}) {
    SCOPED_TRACE(static_cast<int>(f));
    TVLBitmap b;
    b.SetLocation(vlTBitmap);
    // The 13 by 5 allocation differs from the 11 by 6 pattern, so the import has to change the
    // size and still keep the location.
    ASSERT_TRUE(b.Allocate(13, 5, f, 0));
    VLBitmapFromQImage(b, Pattern(f == vl1g ? QImage::Format_Mono : f == vl8g ? QImage::Format_Grayscale8
                                                                              : f == vl24RGB ? QImage::Format_RGB888
                                                                                             : QImage::Format_RGB32));
    ASSERT_EQ(b.Location(), vlTBitmap);
    const QImage view = VLBitmapView(b);
    ASSERT_FALSE(view.isNull());
    // Equal addresses prove that no copy was made. constBits is needed, since bits() could detach
    // the image and return a new buffer.
    EXPECT_EQ(view.constBits(), b.RowsTopDown());
    EXPECT_TRUE(SamePixels(view, b));
  }
  TVLBitmap memory(4, 4, vl24RGB, 0);
  EXPECT_TRUE(VLBitmapView(memory).isNull());
}

}  // namespace
