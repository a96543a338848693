/*
 * Sharpens a bitmap by pushing each channel away from the mean of its surroundings. The bitmap
 * function slides a window of copied source rows down the image and hands it to the row function,
 * which adds up columns once and then gets each pixel's sum from running totals, so a wider radius
 * costs no more per pixel along the row.
 */
#include "proc/Sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/Exception.h"

void VLSharpenRow(std::span<const uint8_t* const> WindowRows, size_t Centre, uint8_t* Dst, int Width,
                  int BytesPerPixel, int Radius, double Factor, std::vector<int64_t>& Scratch) {
  const size_t w = static_cast<size_t>(std::max(Width, 0));
  const size_t bpp = static_cast<size_t>(BytesPerPixel);
  const size_t r = static_cast<size_t>(std::max(Radius, 0));
  // Scratch: per column and channel the sum over the window rows other than
  // the centre row, then its running sum along the row.
  Scratch.assign(w * 3 * 2 + 3, 0);
  int64_t* column = Scratch.data();
  // One entry more than there are columns, starting at zero: for w = 4, 12 column sums and 15
  // prefix sums fill the 27 elements.
  int64_t* prefix = Scratch.data() + w * 3;  // prefix[(x) * 3 + c] = sum of column[0 .. x-1]
  for (size_t i = 0; i < WindowRows.size(); ++i) {
    if (i == Centre) continue;
    const uint8_t* row = WindowRows[i];
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < 3; ++c) column[x * 3 + c] += row[x * bpp + c];
  }
  for (size_t x = 0; x < w; ++x)
    for (size_t c = 0; c < 3; ++c) prefix[(x + 1) * 3 + c] = prefix[x * 3 + c] + column[x * 3 + c];
  const int64_t otherRows = static_cast<int64_t>(WindowRows.size()) - 1;
  const uint8_t* centre = WindowRows[Centre];
  for (size_t x = 0; x < w; ++x) {
    // Compared before subtracting, because an unsigned x - r would wrap round near the left edge.
    const size_t lo = x > r ? x - r : 0;
    const size_t hi = std::min(w - 1, x + r);
    // With radius 1 an inner pixel has 2 x 2 = 4 neighbours, the diagonal ones; a corner pixel has
    // 1.
    const int64_t count = otherRows * static_cast<int64_t>(hi - lo);  // window columns less the centre one
    for (size_t c = 0; c < 3; ++c) {
      // For x = 5 and radius 1, the prefix difference covers columns 4 to 6, and column 5 is then
      // taken out.
      const int64_t sum = prefix[(hi + 1) * 3 + c] - prefix[lo * 3 + c] - column[x * 3 + c];
      const int64_t m = count > 0 ? sum / count : 0;
      const int v = centre[x * bpp + c];
      // v = 100, m = 90 and Factor 1.5 give 115. The first clamp keeps a huge result within int
      // range before the cast.
      const double value = std::clamp(v + (v - m) * Factor, -1.0, 256.0);
      Dst[x * bpp + c] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::trunc(value)), 0, 255));
    }
    if (bpp == 4) Dst[x * 4 + 3] = centre[x * 4 + 3];
  }
}

void VLSharpenBitmap(TVLBitmap& Src, TVLBitmap& Dst, int Intensity, int Neighbourhood,
                     const std::function<void(int RowsDone, int Rows)>& OnRow) {
  const TVLPixelFormat pf = Src.PixelFormat();
  if (pf != vl24RGB && pf != vl32RGB) throw EVLException("Sharpening needs a 24 or 32 bit colour image");
  if (&Src == &Dst) throw EVLException("Sharpening needs a separate target");
  const int w = Src.Width(), h = Src.Height();
  Dst.FreeImage(true);
  if (Src.IsEmpty()) return;
  Dst.SetMinFileSize(Src.MinFileSize());
  if (!Dst.Allocate(w, h, pf)) throw EVLException("Not enough memory to sharpen the image");
  const int radius = std::max(Neighbourhood / 2, 0);
  const double factor = Intensity / 10.0;
  const int bpp = pf == vl32RGB ? 4 : 3;
  // The source rows of the current window, copied once each: a bitmap in a
  // temporary file hands out one row at a time.
  const int span = static_cast<int>(std::min<int64_t>(2 * static_cast<int64_t>(radius) + 1, h));
  const size_t rowLen = static_cast<size_t>(Src.RowLen());
  std::vector<uint8_t> ring(rowLen * static_cast<size_t>(span));
  // The window spans at most span consecutive rows, so its slots never collide. With radius 1, row
  // 3 replaces row 0 when y = 2, whose window starts at row 1.
  auto slot = [&](int y) { return ring.data() + rowLen * static_cast<size_t>(y % span); };
  int loaded = 0;  // rows 0 .. loaded-1 have been read
  std::vector<const uint8_t*> window;
  std::vector<int64_t> scratch;
  std::vector<uint8_t> out(static_cast<size_t>(Dst.RowLen()), 0);
  for (int y = 0; y < h; ++y) {
    const int top = std::max(0, y - radius);
    // Added in 64 bits so that a very large radius cannot overflow.
    const int bottom = static_cast<int>(std::min<int64_t>(h - 1, static_cast<int64_t>(y) + radius));
    for (; loaded <= bottom; ++loaded) std::memcpy(slot(loaded), Src.GetScanline(loaded), rowLen);
    window.clear();
    for (int i = top; i <= bottom; ++i) window.push_back(slot(i));
    // Near the top the centre is not in the middle: for y = 0 its index is 0.
    VLSharpenRow(window, static_cast<size_t>(y - top), out.data(), w, bpp, radius, factor, scratch);
    std::memcpy(Dst.GetScanline(y), out.data(), out.size());
    if (OnRow) OnRow(y + 1, h);
  }
  Dst.FlushWorkingRow();
}
