/*
 * Turns bitmaps into a separate target by exact quarter and half turns or by any angle. In a
 * quarter turn each source row becomes one target column, and the whole source is read once for
 * each band of target rows, so the band size trades memory for passes. The alpha channel goes back
 * through the public quarter-turn function as a bitmap of its own. Free rotation fetches source
 * pixels out of order and so first copies a file-backed source to memory. In all of these the
 * target's old image is dropped before the new one is allocated.
 */
#include "proc/Rotate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "imaging/Exception.h"

namespace {

// The leftmost pixel is the highest bit: x = 10 is byte 1 with mask 0x80 >> 2 = 0x20.
inline bool GetBit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
// Clears as well as sets, so the old value of the bit does not matter; the other seven bits of the
// byte are kept.
inline void SetBit(uint8_t* row, int x, bool v) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
  row[x >> 3] = v ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
}

// Writes one pixel of N bytes to the same column of each target row. firstDstRow + dstRows.size()
// must not exceed srcWidth, or the copy leaves the source row.
template <size_t N>
void ScatterBytes(const uint8_t* src, int srcWidth, int dstCol, bool ccw, int firstDstRow,
                  std::span<uint8_t* const> dstRows) {
  uint8_t* const* rows = dstRows.data();
  const size_t n = dstRows.size();
  const size_t dstOff = static_cast<size_t>(dstCol) * N;
  if (ccw) {
    // Counter-clockwise, target row 0 takes the last source pixel and the walk goes left: with
    // srcWidth 5 and firstDstRow 2 it reads pixels 2, 1, 0.
    const uint8_t* s = src + static_cast<size_t>(srcWidth - 1 - firstDstRow) * N;
    for (size_t r = 0; r < n; ++r, s -= N) std::memcpy(rows[r] + dstOff, s, N);
  } else {
    const uint8_t* s = src + static_cast<size_t>(firstDstRow) * N;
    for (size_t r = 0; r < n; ++r, s += N) std::memcpy(rows[r] + dstOff, s, N);
  }
}

// Same mapping with the pixel size known only at run time, for sizes without their own case, such
// as 8 bytes.
void ScatterAnyBytes(const uint8_t* src, int srcWidth, int dstCol, bool ccw, int firstDstRow,
                     std::span<uint8_t* const> dstRows, size_t bytes) {
  for (size_t r = 0; r < dstRows.size(); ++r) {
    const int c = ccw ? srcWidth - 1 - (firstDstRow + static_cast<int>(r)) : firstDstRow + static_cast<int>(r);
    std::memcpy(dstRows[r] + static_cast<size_t>(dstCol) * bytes, src + static_cast<size_t>(c) * bytes, bytes);
  }
}

// A bitmap ready to receive a rotated copy of Src: Src's format, palette and
// storage policy, so that a frame kept on disk is rotated into a file too.
void PrepareTarget(TVLBitmap& Src, TVLBitmap& Dst, int width, int height) {
  // The threshold is set ahead of Allocate so that it can apply to the new image's storage.
  Dst.FreeImage(true);
  Dst.SetMinFileSize(Src.MinFileSize());
  if (!Dst.Allocate(width, height, Src.PixelFormat(), 0)) throw EVLException("Not enough memory to rotate the image");
  Src.CopyPaletteTo(&Dst);
  Dst.SetPaletteUsed(Src.PaletteUsed());
}

// Dst rows [first, first + count) as writable pointers: straight into Dst in
// memory, else into a band buffer that is copied out afterwards.
class TRowBand {
 public:
  // In the buffered case the row pointers lead into fBuffer, so it must not be resized after this.
  // It starts zeroed, which leaves zeros in the row bytes and bits that no pixel covers.
  TRowBand(TVLBitmap& dst, int first, int count) : fDst(dst), fFirst(first), fRows(static_cast<size_t>(count)) {
    fDirect = dst.Location() != vlFile;
    const size_t rowLen = static_cast<size_t>(dst.RowLen());
    if (!fDirect) fBuffer.assign(rowLen * static_cast<size_t>(count), 0);
    for (int i = 0; i < count; ++i)
      fRows[static_cast<size_t>(i)] = fDirect ? dst.GetScanline(first + i) : fBuffer.data() + rowLen * static_cast<size_t>(i);
  }
  std::span<uint8_t* const> Rows() const { return fRows; }
  // Must be called once the band is filled: nothing else carries buffered rows into the bitmap.
  // The flush comes last, for the row still being worked on.
  void Commit() {
    if (fDirect) return;
    const size_t rowLen = static_cast<size_t>(fDst.RowLen());
    for (size_t i = 0; i < fRows.size(); ++i) std::memcpy(fDst.GetScanline(fFirst + static_cast<int>(i)), fRows[i], rowLen);
    fDst.FlushWorkingRow();
  }

 private:
  TVLBitmap& fDst;
  int fFirst;
  std::vector<uint8_t*> fRows;
  std::vector<uint8_t> fBuffer;
  bool fDirect = true;
};

// The target is h wide and w high. With w = 10000 and 4000 rows to a band, the source is read
// three times, for 4000, 4000 and 2000 rows; a target in memory needs one pass.
void QuarterTurn(TVLBitmap& Src, TVLBitmap& Dst, bool ccw, size_t bandBytes) {
  const int w = Src.Width(), h = Src.Height(), bpp = Src.BitCount();
  PrepareTarget(Src, Dst, h, w);
  const size_t srcRowLen = static_cast<size_t>(Src.RowLen());
  std::vector<uint8_t> srcRow(srcRowLen);
  const bool fileSource = Src.Location() == vlFile;
  // A target row longer than bandBytes divides to 0; the lower bound of 1 keeps the band loop
  // advancing.
  const int bandRows = Dst.Location() == vlFile
                           ? static_cast<int>(std::clamp<size_t>(bandBytes / static_cast<size_t>(Dst.RowLen()), 1, static_cast<size_t>(w)))
                           : w;
  for (int first = 0; first < w; first += bandRows) {
    const int count = std::min(bandRows, w - first);
    TRowBand band(Dst, first, count);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = Src.GetScanline(y);
      if (fileSource) {  // the file row pointer does not survive Dst's row access
        std::memcpy(srcRow.data(), row, srcRowLen);
        row = srcRow.data();
      }
      VLQuarterTurnRow(row, y, w, h, bpp, ccw, first, band.Rows());
    }
    band.Commit();
  }
}

// Both rows pass through buffers, so no pointer from one bitmap is held while the other is
// accessed.
void HalfTurn(TVLBitmap& Src, TVLBitmap& Dst) {
  const int w = Src.Width(), h = Src.Height();
  PrepareTarget(Src, Dst, w, h);
  std::vector<uint8_t> in(static_cast<size_t>(Src.RowLen())), out(static_cast<size_t>(Dst.RowLen()), 0);
  for (int y = 0; y < h; ++y) {
    std::memcpy(in.data(), Src.GetScanline(h - 1 - y), in.size());
    VLHalfTurnRow(in.data(), out.data(), w, Src.BitCount());
    std::memcpy(Dst.GetScanline(y), out.data(), out.size());
  }
  Dst.FlushWorkingRow();
}

// Runs after the colour pixels are done, since preparing Dst drops its previous image. Dst takes
// ownership of the turned channel.
void RotateAlpha(TVLBitmap& Src, TVLBitmap& Dst, int turns, size_t bandBytes) {
  TVLBitmap* alpha = Src.AlphaChannelOpt();
  if (alpha == nullptr || alpha->IsEmpty()) return;
  auto rotated = std::make_unique<TVLBitmap>();
  VLRotateQuarterTurns(*alpha, *rotated, turns, bandBytes);
  Dst.ReplaceAlphaChannel(std::move(rotated));
}

}  // namespace

// The source row fixes the target column, and the target row picks the source pixel. For a source
// 3 rows high, row 0 goes to column 0 counter-clockwise and to column 2 clockwise.
void VLQuarterTurnRow(const uint8_t* SrcRow, int SrcY, int SrcWidth, int SrcHeight, int BitsPerPixel,
                      bool CounterClockwise, int FirstDstRow, std::span<uint8_t* const> DstRows) {
  const int dstCol = CounterClockwise ? SrcY : SrcHeight - 1 - SrcY;
  if (BitsPerPixel == 1) {
    for (size_t r = 0; r < DstRows.size(); ++r) {
      const int row = FirstDstRow + static_cast<int>(r);
      SetBit(DstRows[r], dstCol, GetBit(SrcRow, CounterClockwise ? SrcWidth - 1 - row : row));
    }
    return;
  }
  switch (BitsPerPixel / 8) {
    case 1: ScatterBytes<1>(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows); break;
    case 2: ScatterBytes<2>(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows); break;
    case 3: ScatterBytes<3>(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows); break;
    case 4: ScatterBytes<4>(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows); break;
    case 6: ScatterBytes<6>(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows); break;
    default:
      ScatterAnyBytes(SrcRow, SrcWidth, dstCol, CounterClockwise, FirstDstRow, DstRows,
                      static_cast<size_t>(BitsPerPixel / 8));
  }
}

// The two rows must not overlap: with Width 5, pixel 0 is written from pixel 4 before pixel 0
// itself has been read for the other end.
void VLHalfTurnRow(const uint8_t* SrcRow, uint8_t* DstRow, int Width, int BitsPerPixel) {
  if (BitsPerPixel == 1) {
    for (int x = 0; x < Width; ++x) SetBit(DstRow, x, GetBit(SrcRow, Width - 1 - x));
    return;
  }
  const size_t b = static_cast<size_t>(BitsPerPixel / 8);
  for (int x = 0; x < Width; ++x)
    std::memcpy(DstRow + static_cast<size_t>(x) * b, SrcRow + static_cast<size_t>(Width - 1 - x) * b, b);
}

void VLRotateQuarterTurns(TVLBitmap& Src, TVLBitmap& Dst, int QuarterTurns, size_t BandBytes) {
  // In C++ the remainder keeps the sign, hence the second step: -1 gives -1, then 3; 5 gives 1.
  const int turns = ((QuarterTurns % 4) + 4) % 4;
  // Checked before anything is freed, because dropping Dst's image would destroy the source.
  if (&Src == &Dst) throw EVLException("Rotation needs a separate target");
  if (Src.IsEmpty()) {
    Dst.FreeImage(true);
    return;
  }
  switch (turns) {
    case 0: Dst.AssignEx(&Src, false); return;
    case 1: QuarterTurn(Src, Dst, true, BandBytes); break;
    case 2: HalfTurn(Src, Dst); break;
    case 3: QuarterTurn(Src, Dst, false, BandBytes); break;
  }
  RotateAlpha(Src, Dst, turns, BandBytes);
}

// 100 degrees gives 1 turn and 10; -100 gives 3 turns and -10. Exactly 45 stays whole, as the
// loops compare strictly. An infinite or NaN angle gives no turn and no residual.
TVLAngleSplit VLSplitAngle(double AngleDeg) {
  TVLAngleSplit s;
  if (!std::isfinite(AngleDeg)) return s;
  // fmod keeps the product small enough for llround. The integer remainder then catches rounding
  // up to a full circle: 359.9996 becomes 360000, then 0.
  long long a = std::llround(std::fmod(AngleDeg, 360.0) * 1000.0) % 360000;
  int q = 0;
  while (a > 45000) ++q, a -= 90000;
  while (a < -45000) --q, a += 90000;
  s.QuarterTurns = ((q % 4) + 4) % 4;
  s.Residual = static_cast<double>(a) / 1000.0;
  return s;
}

void VLRotateAnyAngle(TVLBitmap& Src, TVLBitmap& Dst, double AngleDeg, bool Bilinear,
                      const std::vector<uint8_t>& Background, bool TransparentBackground) {
  if (&Src == &Dst) throw EVLException("Rotation needs a separate target");
  if (Src.IsEmpty()) {
    Dst.FreeImage(true);
    return;
  }
  // Pixels are fetched at random: work from a copy in memory.
  TVLBitmap copy;
  TVLBitmap* src = &Src;
  if (Src.Location() == vlFile) {
    copy.SetMinFileSize(INT64_MAX);
    copy.SetLocation(vlMemory);
    copy.AssignEx(&Src, false);
    src = &copy;
  }
  const double a = AngleDeg * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  const int w = src->Width(), h = src->Height();
  // The box size is rounded, not rounded up: 100 x 100 at 45 degrees gives 141.4, so 141.
  const int nw = std::max(1, static_cast<int>(std::lround(std::fabs(ca) * w + std::fabs(sa) * h)));
  const int nh = std::max(1, static_cast<int>(std::lround(std::fabs(sa) * w + std::fabs(ca) * h)));
  PrepareTarget(*src, Dst, nw, nh);
  const int bpp = src->BitCount();
  const size_t b = static_cast<size_t>(std::max(1, bpp / 8));
  // Palette indices and packed bits cannot be averaged into a meaningful colour.
  const bool bilinear = Bilinear && src->PixelFormat() == vl24RGB;
  TVLBitmap* srcAlpha = src->AlphaChannelOpt();
  std::unique_ptr<TVLBitmap> dstAlpha;
  // The new alpha plane is filled with the uncovered value at once, so the loop writes just the
  // covered pixels.
  if (srcAlpha != nullptr) {
    dstAlpha = std::make_unique<TVLBitmap>();
    if (!dstAlpha->Allocate(nw, nh, vl8g, TransparentBackground ? 0 : 255))
      throw EVLException("Not enough memory to rotate the image");
  }
  const double cx = w / 2.0, cy = h / 2.0, ncx = nw / 2.0, ncy = nh / 2.0;
  for (int y = 0; y < nh; ++y) {
    uint8_t* out = Dst.GetScanline(y);
    uint8_t* outAlpha = dstAlpha ? dstAlpha->GetScanline(y) : nullptr;
    const double dy = y + 0.5 - ncy;
    for (int x = 0; x < nw; ++x) {
      // Offsets run between pixel centres, hence the 0.5. At 90 degrees sx = cx - dy, so the top
      // target row reads the right source column.
      const double dx = x + 0.5 - ncx;
      // Inverse of the counter-clockwise turn (image rows grow downwards).
      const double sx = dx * ca - dy * sa + cx, sy = dx * sa + dy * ca + cy;
      // floor, not a plain cast: -0.3 would be cut to 0 and count as inside.
      const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
      const bool inside = ix >= 0 && iy >= 0 && ix < w && iy < h;
      if (bpp == 1) {
        SetBit(out, x, inside ? GetBit(src->GetScanline(iy), ix) : (!Background.empty() && Background[0] != 0));
      } else if (!inside) {
        // A Background shorter than one pixel is not copied, and the pixel stays as Allocate left
        // it.
        if (Background.size() >= b) std::memcpy(out + x * b, Background.data(), b);
      } else if (bilinear) {
        // Shifts to coordinates where whole numbers are pixel centres: sx = 3.2 gives 2.7, so
        // pixels 2 and 3 weigh 0.3 and 0.7. Clamping repeats the edge pixels instead of reading
        // past them.
        const double fx = std::clamp(sx - 0.5, 0.0, w - 1.0), fy = std::clamp(sy - 0.5, 0.0, h - 1.0);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        const double tx = fx - x0, ty = fy - y0;
        // Two source rows are held at once, which relies on the source being in memory.
        const uint8_t* r0 = src->GetScanline(y0);
        const uint8_t* r1 = src->GetScanline(y1);
        for (size_t c = 0; c < 3; ++c) {
          const double top = r0[x0 * 3 + c] * (1 - tx) + r0[x1 * 3 + c] * tx;
          const double bottom = r1[x0 * 3 + c] * (1 - tx) + r1[x1 * 3 + c] * tx;
          out[x * 3 + c] = static_cast<uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
        }
      } else {
        std::memcpy(out + x * b, src->GetScanline(iy) + ix * b, b);
      }
      // Alpha takes the nearest pixel even where the colour is interpolated.
      if (outAlpha != nullptr && inside) outAlpha[x] = srcAlpha->GetScanline(iy)[ix];
    }
  }
  Dst.FlushWorkingRow();
  if (dstAlpha) Dst.ReplaceAlphaChannel(std::move(dstAlpha));
}
