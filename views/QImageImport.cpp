/*
 * Copies Qt images into a TVLBitmap, with the QImage format deciding the pixel format. Each branch
 * converts the source if needed, allocates Dest and only then copies rows. Changed is called once
 * at the end, and also for a null image, but not when allocation throws. Icons are brought to
 * ARGB32 first, so they take the 32-bit branch.
 */
#include "views/QImageImport.h"

#include <algorithm>
#include <cstring>

#include "imaging/Exception.h"

namespace {

void CopyRows(TVLBitmap& Dest, const QImage& img, size_t rowBytes) {
  // Only the pixel bytes are copied, since the row padding of the two sides may differ. Dest must
  // already be allocated at the size of img, and the working row is flushed after the last write.
  for (int y = 0; y < img.height(); ++y) std::memcpy(Dest.GetScanline(y), img.constScanLine(y), rowBytes);
  Dest.FlushWorkingRow();
}

void AllocateOrThrow(TVLBitmap& Dest, int w, int h, TVLPixelFormat f) {
  if (!Dest.Allocate(w, h, f)) throw EVLException("Cannot allocate the image");
}

}  // namespace

void VLBitmapFromQImage(TVLBitmap& Dest, const QImage& Source, bool SyncRGBA) {
  if (Source.isNull()) {
    Dest.FreeImage(true);
    Dest.Changed();
    return;
  }
  const int w = Source.width(), h = Source.height();
  const size_t width = static_cast<size_t>(w);
  // Done before any branch, so an alpha channel of the previous picture does not stay behind with
  // the new pixels.
  Dest.RemoveAlphaChannel();
  switch (Source.format()) {
    case QImage::Format_Mono:
    case QImage::Format_MonoLSB: {
      // Brings MonoLSB to the bit order with the leftmost pixel in the highest bit, which the row
      // copy below depends on.
      const QImage mono = Source.convertToFormat(QImage::Format_Mono);
      const QList<QRgb> table = mono.colorTable();
      // Only exact black and white qualify. A red and white table, for instance, falls through to
      // the indexed branch, where its colours survive.
      const bool blackWhite = table.size() == 2 && table[0] == qRgb(0, 0, 0) && table[1] == qRgb(255, 255, 255);
      const bool whiteBlack = table.size() == 2 && table[0] == qRgb(255, 255, 255) && table[1] == qRgb(0, 0, 0);
      if (blackWhite || whiteBlack) {
        AllocateOrThrow(Dest, w, h, vl1g);
        // Rounded up to whole bytes: 10 pixels need 2.
        const size_t bytes = (width + 7) / 8;
        for (int y = 0; y < h; ++y) {
          uint8_t* d = Dest.GetScanline(y);
          std::memcpy(d, mono.constScanLine(y), bytes);
          // vl1g sets a bit for white.
          if (whiteBlack)
            for (size_t i = 0; i < bytes; ++i) d[i] = static_cast<uint8_t>(~d[i]);
        }
        Dest.FlushWorkingRow();
        break;
      }
      [[fallthrough]];
    }
    case QImage::Format_Indexed8: {
      // Also expands a 1-bit image that fell through to one byte per pixel.
      const QImage idx = Source.convertToFormat(QImage::Format_Indexed8);
      AllocateOrThrow(Dest, w, h, vl8p);
      const QList<QRgb> table = idx.colorTable();
      // Every one of the 256 entries is written, black beyond the source table, so no colours of
      // an earlier palette remain.
      for (int i = 0; i < 256; ++i) {
        const QRgb c = i < table.size() ? table[i] : qRgb(0, 0, 0);
        Dest.SetPalette(i, TRGB{static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                                static_cast<uint8_t>(qRed(c))});
      }
      Dest.SetPaletteUsed(static_cast<int>(std::min<qsizetype>(table.size(), 256)));
      CopyRows(Dest, idx, width);
      break;
    }
    case QImage::Format_Grayscale8:
      AllocateOrThrow(Dest, w, h, vl8g);
      CopyRows(Dest, Source, width);
      break;
    case QImage::Format_Grayscale16:
      AllocateOrThrow(Dest, w, h, vl16g);
      CopyRows(Dest, Source, 2 * width);
      break;
    case QImage::Format_RGB16:
    case QImage::Format_RGB555:
    case QImage::Format_RGB444:
    case QImage::Format_RGB666:
    case QImage::Format_RGB888:
    case QImage::Format_BGR888: {
      // Qt's BGR888 is blue, green, red in memory: the byte order of vl24RGB.
      AllocateOrThrow(Dest, w, h, vl24RGB);
      CopyRows(Dest, Source.convertToFormat(QImage::Format_BGR888), 3 * width);
      break;
    }
    default: {
      // ARGB32 is blue, green, red, alpha in memory on this little-endian
      // system: the byte order of vl32RGB.
      const QImage argb = Source.convertToFormat(QImage::Format_ARGB32);
      AllocateOrThrow(Dest, w, h, vl32RGB);
      Dest.SetAlphaLocation(iaRGBA);  // before the rows, which bring the alpha bytes
      CopyRows(Dest, argb, 4 * width);
      // Comes after the copy because the alpha values arrive with the rows.
      if (SyncRGBA) Dest.SetAlphaLocation(iaAlphaChannel);
      break;
    }
  }
  Dest.Changed();
}

void VLBitmapFromQIcon(TVLBitmap& Dest, const QIcon& Icon, QSize Size) {
  // An icon's pixmap may come back in another format; forcing ARGB32 keeps its transparency on the
  // one branch that carries alpha.
  VLBitmapFromQImage(Dest, Icon.pixmap(Size).toImage().convertToFormat(QImage::Format_ARGB32), true);
}
