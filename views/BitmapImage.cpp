/*
 * Turns bitmap pixels into QImage objects and library colours into QColor. There are three routes:
 * a full-size copy, a view laid over the bitmap's existing rows, and reduced copies.
 * VLBitmapThumbnail only works out a target size and passes it to VLBitmapScaled, which hands
 * bilevel pages to a bit-counting routine and samples other formats through VLRowToRGB. The two
 * bilevel colours come from the pixel value rules on each route, so a page looks the same
 * whichever one draws it. The image functions report failure as a null image, which callers have
 * to test for.
 */
#include "views/BitmapImage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "imaging/PixelConversion.h"

QColor VLColorToQColor(TColor c, const QPalette& palette) {
  // Tested before the bit checks below, which would otherwise decode it like an ordinary colour.
  if (c == clNone) return QColor(Qt::transparent);
  // A top byte of 0xFF marks a system colour whose index is the low byte: kVLBtnFace is
  // 0xFF00000F, so index 15 and the Button role. An index without its own case falls back to the
  // window colour.
  if ((static_cast<uint32_t>(c) & 0xFF000000u) == 0xFF000000u) {
    switch (c & 0xFF) {
      case 5: return palette.color(QPalette::Base);        // window background
      case 8: return palette.color(QPalette::Text);        // window text
      case 15: return palette.color(QPalette::Button);     // button face
      case 16: return palette.color(QPalette::Mid);        // button shadow
      default: return palette.color(QPalette::Window);
    }
  }
  // Plain colours keep red in the lowest byte, so 0x0000FF is pure red and 0xFF0000 pure blue.
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

namespace {

// The span borrows the bitmap's own palette buffer, so it must not be kept beyond a change to the
// bitmap. It is empty when there is no buffer.
std::span<const TRGB> PaletteOf(TVLBitmap& bmp) {
  const TRGB* p = bmp.GetPaletteBuffer();
  return p ? std::span<const TRGB>(p, static_cast<size_t>(bmp.PaletteLength())) : std::span<const TRGB>();
}

// The two colours of a vl1g image as the pixel rules define them.
void BilevelColours(TRGB& off, TRGB& on) {
  // Pixel 0 sits in the highest bit of its byte, so 0x80 is a row whose first pixel is set and
  // 0x00 one whose first pixel is clear.
  const uint8_t zero = 0x00, one = 0x80;
  off = VLGetPixelValue(vl1g, &zero, 0, {});
  on = VLGetPixelValue(vl1g, &one, 0, {});
}

QRgb ToQRgb(TRGB c) { return qRgb(c.r, c.g, c.b); }

// Set bits of a bilevel row in [x0, x1).
int CountBits(const uint8_t* row, int x0, int x1) {
  int n = 0;
  // Single bits up to a byte boundary, whole bytes at once, then the leftover bits: [3, 21) takes
  // bits 3 to 7, the byte with 8 to 15, and bits 16 to 20. An empty range counts 0.
  for (; x0 < x1 && (x0 & 7) != 0; ++x0) n += (row[x0 >> 3] >> (7 - (x0 & 7))) & 1;
  for (; x0 + 8 <= x1; x0 += 8) n += std::popcount(row[x0 >> 3]);
  for (; x0 < x1; ++x0) n += (row[x0 >> 3] >> (7 - (x0 & 7))) & 1;
  return n;
}

// A bilevel page reduced by counting every pixel of each target pixel's
// area: a ruled line one pixel wide still darkens its column of the
// thumbnail, where sampling a few pixels would mostly miss it.
QImage BilevelScaled(TVLBitmap& bmp, int tw, int th) {
  const int w = bmp.Width(), h = bmp.Height();
  QImage img(tw, th, QImage::Format_RGB32);
  if (img.isNull()) return {};
  TRGB off, on;
  BilevelColours(off, on);
  // One entry more than there are columns, so entry tx + 1 is the end of column tx. With w = 10
  // and tw = 4 the entries are 0, 2, 5, 7, 10. The product is taken in 64 bits because width times
  // width can exceed an int.
  std::vector<int> colStart(static_cast<size_t>(tw) + 1);
  for (int tx = 0; tx <= tw; ++tx) colStart[static_cast<size_t>(tx)] = static_cast<int>(int64_t{tx} * w / tw);
  std::vector<int64_t> ones(static_cast<size_t>(tw));
  for (int ty = 0; ty < th; ++ty) {
    const int y0 = static_cast<int>(int64_t{ty} * h / th);
    // When the target is taller than the source, neighbouring starts coincide; at least one row is
    // still read. With h = 2 and th = 4, the first two target rows both read source row 0.
    const int y1 = std::max(y0 + 1, static_cast<int>(int64_t{ty + 1} * h / th));
    std::fill(ones.begin(), ones.end(), 0);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* row = bmp.GetScanline(y);
      // An unreadable row gives up the whole image rather than returning one that is only partly
      // filled.
      if (row == nullptr) return {};
      for (int tx = 0; tx < tw; ++tx) {
        const int x0 = std::min(colStart[static_cast<size_t>(tx)], w - 1);
        const int x1 = std::max(x0 + 1, colStart[static_cast<size_t>(tx) + 1]);
        ones[static_cast<size_t>(tx)] += CountBits(row, x0, std::min(x1, w));
      }
    }
    auto* dst = reinterpret_cast<QRgb*>(img.scanLine(ty));
    for (int tx = 0; tx < tw; ++tx) {
      // These bounds have to match those of the counting loop above; otherwise total would not be
      // the number of pixels counted, and the weights in mix would be wrong.
      const int x0 = std::min(colStart[static_cast<size_t>(tx)], w - 1);
      const int x1 = std::min(w, std::max(x0 + 1, colStart[static_cast<size_t>(tx) + 1]));
      const int64_t total = int64_t{x1 - x0} * (y1 - y0);
      const int64_t c = ones[static_cast<size_t>(tx)];
      // Weighted mean of the two colours, rounded down. For a channel that is 255 when set and 0
      // when clear, 3 set pixels out of 12 give 765 / 12 = 63. total is at least 1, since each
      // area has at least one row and one column.
      auto mix = [&](uint8_t a, uint8_t b) { return static_cast<int>((c * a + (total - c) * b) / total); };
      dst[tx] = qRgb(mix(on.r, off.r), mix(on.g, off.g), mix(on.b, off.b));
    }
  }
  return img;
}

}  // namespace

void VLRowToRGB(TVLBitmap& bmp, int y, std::vector<TRGB>& out) {
  const int w = bmp.Width();
  // Sized before anything can fail, so a caller may index a full row of entries even when the
  // pixels could not be read.
  out.resize(static_cast<size_t>(std::max(0, w)));
  const uint8_t* row = bmp.GetScanline(y);
  if (row == nullptr || w <= 0) {
    // Callers reuse one vector for many rows and resize keeps old entries, so without this fill a
    // failed row would repeat the previous one.
    std::fill(out.begin(), out.end(), TRGB{});
    return;
  }
  switch (bmp.PixelFormat()) {
    case vl24RGB:
      // Relies on TRGB being three packed bytes in the same order as vl24RGB.
      std::memcpy(out.data(), row, static_cast<size_t>(w) * 3);
      break;
    case vl8g:
      for (int x = 0; x < w; ++x) out[static_cast<size_t>(x)] = TRGB{row[x], row[x], row[x]};
      break;
    case vl1g: {
      TRGB off, on;
      BilevelColours(off, on);
      for (int x = 0; x < w; ++x) out[static_cast<size_t>(x)] = (row[x >> 3] & (0x80 >> (x & 7))) ? on : off;
      break;
    }
    default: {
      const auto palette = PaletteOf(bmp);
      const TVLPixelFormat f = bmp.PixelFormat();
      for (int x = 0; x < w; ++x) out[static_cast<size_t>(x)] = VLGetPixelValue(f, row, x, palette);
    }
  }
}

QImage VLBitmapToQImage(TVLBitmap& bmp) {
  const int w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0 || bmp.PixelFormat() == vlNull) return {};
  // The default serves vl24RGB and also the formats that VLRowToRGB converts, since both deliver
  // blue, green, red bytes.
  QImage::Format format = QImage::Format_BGR888;
  switch (bmp.PixelFormat()) {
    case vl8g: format = QImage::Format_Grayscale8; break;
    case vl1g: format = QImage::Format_Mono; break;
    case vl32RGB: format = QImage::Format_RGB32; break;
    default: break;
  }
  QImage img(w, h, format);
  if (img.isNull()) return {};
  if (format == QImage::Format_Mono) {
    TRGB off, on;
    BilevelColours(off, on);
    // Entry 0 colours the clear bits and entry 1 the set bits, so the rows can be copied without
    // touching a bit.
    img.setColorTable({ToQRgb(off), ToQRgb(on)});
  }
  const size_t rowBytes = VLRowBytes(bmp.PixelFormat(), static_cast<size_t>(w));
  const bool direct = bmp.PixelFormat() == vl24RGB || bmp.PixelFormat() == vl8g || bmp.PixelFormat() == vl1g ||
                      bmp.PixelFormat() == vl32RGB;
  std::vector<TRGB> rgb;
  for (int y = 0; y < h; ++y) {
    uchar* dst = img.scanLine(y);
    if (direct) {
      const uint8_t* src = bmp.GetScanline(y);
      if (src == nullptr) return {};
      // QImage pads its rows to four bytes, so the two lengths can differ; the smaller one keeps
      // the copy inside the destination row.
      std::memcpy(dst, src, std::min<size_t>(rowBytes, static_cast<size_t>(img.bytesPerLine())));
    } else {
      VLRowToRGB(bmp, y, rgb);
      std::memcpy(dst, rgb.data(), static_cast<size_t>(w) * 3);
    }
  }
  return img;
}

QImage VLBitmapView(TVLBitmap& bmp) {
  const uint8_t* rows = bmp.RowsTopDown();
  if (rows == nullptr || bmp.Location() != vlTBitmap) return {};
  QImage::Format format = QImage::Format_Invalid;
  switch (bmp.PixelFormat()) {
    case vl8g: format = QImage::Format_Grayscale8; break;
    case vl1g: format = QImage::Format_Mono; break;
    case vl24RGB: format = QImage::Format_BGR888; break;
    case vl32RGB: format = QImage::Format_RGB32; break;
    // A view has no place to put converted pixels, so a format Qt cannot read directly is refused
    // instead of converted.
    default: return {};
  }
  // The bitmap's own row length is passed as the stride, so padding at the row ends is stepped
  // over. The QImage does not own these bytes.
  QImage img(rows, bmp.Width(), bmp.Height(), static_cast<qsizetype>(bmp.RowLen()), format);
  if (format == QImage::Format_Mono) {
    TRGB off, on;
    BilevelColours(off, on);
    img.setColorTable({ToQRgb(off), ToQRgb(on)});
  }
  return img;
}

QImage VLBitmapThumbnail(TVLBitmap& bmp, int maxWidth, int maxHeight) {
  const int w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0 || maxWidth <= 0 || maxHeight <= 0) return {};
  // The tighter side decides, and 1.0 prevents enlarging: 2000 x 1000 into 100 x 100 has ratios
  // 0.05 and 0.1, so 0.05 is taken and the result is 100 x 50.
  const double s = std::min({static_cast<double>(maxWidth) / w, static_cast<double>(maxHeight) / h, 1.0});
  // Rounded to the nearest pixel but never down to nothing: 5000 x 10 into 100 x 100 would have
  // height 0.2, which becomes 1.
  return VLBitmapScaled(bmp, std::max(1, static_cast<int>(w * s + 0.5)), std::max(1, static_cast<int>(h * s + 0.5)));
}

QImage VLBitmapScaled(TVLBitmap& bmp, int tw, int th) {
  const int w = bmp.Width(), h = bmp.Height();
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0 || bmp.PixelFormat() == vlNull) return {};
  if (bmp.PixelFormat() == vl1g) return BilevelScaled(bmp, tw, th);
  QImage img(tw, th, QImage::Format_RGB32);
  if (img.isNull()) return {};

  // A few rows and columns of each target pixel's area are averaged: enough
  // to keep thin strokes of scanned text visible, cheap on large pages.
  constexpr int kSamples = 4;
  std::vector<int> colStart(static_cast<size_t>(tw) + 1);
  for (int tx = 0; tx <= tw; ++tx) colStart[static_cast<size_t>(tx)] = static_cast<int>(int64_t{tx} * w / tw);
  std::vector<TRGB> row;
  // At most 16 samples of 255 are added to an entry, 4080 in all, so 32 bits are ample.
  std::vector<uint32_t> sum(static_cast<size_t>(tw) * 3);
  std::vector<uint32_t> cnt(static_cast<size_t>(tw));
  for (int ty = 0; ty < th; ++ty) {
    const int y0 = static_cast<int>(int64_t{ty} * h / th);
    const int y1 = std::max(y0 + 1, static_cast<int>(int64_t{ty + 1} * h / th));
    const int ny = std::min(kSamples, y1 - y0);
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(cnt.begin(), cnt.end(), 0);
    for (int k = 0; k < ny; ++k) {
      // The middle of each of ny equal slices: an area of 100 rows from 0 is read at rows 12, 37,
      // 62 and 87. With four rows or fewer, each row is read exactly once. The columns below are
      // picked in the same way.
      const int y = y0 + (y1 - y0) * (2 * k + 1) / (2 * ny);
      VLRowToRGB(bmp, y, row);
      for (int tx = 0; tx < tw; ++tx) {
        const int x0 = colStart[static_cast<size_t>(tx)];
        const int x1 = std::max(x0 + 1, colStart[static_cast<size_t>(tx) + 1]);
        const int nx = std::min(kSamples, x1 - x0);
        for (int j = 0; j < nx; ++j) {
          const TRGB& c = row[static_cast<size_t>(std::min(w - 1, x0 + (x1 - x0) * (2 * j + 1) / (2 * nx)))];
          sum[static_cast<size_t>(tx) * 3] += c.r;
          sum[static_cast<size_t>(tx) * 3 + 1] += c.g;
          sum[static_cast<size_t>(tx) * 3 + 2] += c.b;
          ++cnt[static_cast<size_t>(tx)];
        }
      }
    }
    auto* dst = reinterpret_cast<QRgb*>(img.scanLine(ty));
    for (int tx = 0; tx < tw; ++tx) {
      const uint32_t n = std::max<uint32_t>(1, cnt[static_cast<size_t>(tx)]);
      dst[tx] = qRgb(static_cast<int>(sum[static_cast<size_t>(tx) * 3] / n),
                     static_cast<int>(sum[static_cast<size_t>(tx) * 3 + 1] / n),
                     static_cast<int>(sum[static_cast<size_t>(tx) * 3 + 2] / n));
    }
  }
  return img;
}
