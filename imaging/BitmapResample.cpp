// TVLBitmap::Resample: scaling to a new size with a choice of filters.
//
// Filtered scaling is separable: every source row the output needs is first
// scaled horizontally (into floats), then each output row is the weighted sum
// of the scaled rows under the vertical kernel. Only the rows of the current
// vertical window are held, so a file-located image is never read whole.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <numbers>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "imaging/ResampleFilter.h"

double VLResampleFilterSupport(TVLResampleFilter Filter) {
  switch (Filter) {
    case vlrfNone: return 0;
    case vlrfBox: return 0.5;
    case vlrfTriangle:
    case vlrfHermite: return 1;
    case vlrfBell: return 1.5;
    case vlrfBSpline:
    case vlrfMitchell:
    case vlrfCatmullRom: return 2;
    case vlrfLanczos3: return 3;
  }
  return 0;
}

namespace {

// Mitchell-Netravali cubic with parameters B and C.
double Cubic(double x, double B, double C) {
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2) return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  return 0;
}

double Sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

}  // namespace

double VLResampleFilterWeight(TVLResampleFilter Filter, double x) {
  const double a = std::fabs(x);
  switch (Filter) {
    case vlrfNone: return a < 0.5 ? 1 : 0;
    // Half-open, so a sample on the border between two target pixels counts once.
    case vlrfBox: return x >= -0.5 && x < 0.5 ? 1 : 0;
    case vlrfTriangle: return a < 1 ? 1 - a : 0;
    case vlrfHermite: return a < 1 ? (2 * a - 3) * a * a + 1 : 0;
    case vlrfBell:
      if (a < 0.5) return 0.75 - a * a;
      if (a < 1.5) return 0.5 * (a - 1.5) * (a - 1.5);
      return 0;
    case vlrfBSpline: return Cubic(a, 1, 0);
    case vlrfMitchell: return Cubic(a, 1.0 / 3, 1.0 / 3);
    case vlrfCatmullRom: return Cubic(a, 0, 0.5);
    case vlrfLanczos3: return a < 3 ? Sinc(a) * Sinc(a / 3) : 0;
  }
  return 0;
}

namespace {

// Source span and normalised weights of one target pixel.
struct TContribution {
  int First = 0;
  std::vector<float> Weights;
};

std::vector<TContribution> Contributions(int srcSize, int dstSize, TVLResampleFilter filter) {
  const double scale = static_cast<double>(srcSize) / dstSize;
  // Shrinking widens the kernel so that every source pixel contributes.
  const double stretch = std::max(scale, 1.0);
  const double support = VLResampleFilterSupport(filter) * stretch;
  std::vector<TContribution> out(static_cast<size_t>(dstSize));
  for (int i = 0; i < dstSize; ++i) {
    const double center = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(srcSize - 1, static_cast<int>(std::ceil(center + support)));
    std::vector<double> w;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double v = VLResampleFilterWeight(filter, (j + 0.5 - center) / stretch);
      w.push_back(v);
      sum += v;
    }
    TContribution& c = out[static_cast<size_t>(i)];
    c.First = lo;
    if (sum == 0) {
      // Only at a degenerate edge: fall back to the nearest pixel.
      c.First = std::clamp(static_cast<int>(center), 0, srcSize - 1);
      c.Weights = {1.0f};
      continue;
    }
    // Zero weights at the ends are dropped: they would only widen the window.
    size_t b = 0, e = w.size();
    while (b < e && w[b] == 0) ++b;
    while (e > b && w[e - 1] == 0) --e;
    c.First = lo + static_cast<int>(b);
    for (size_t k = b; k < e; ++k) c.Weights.push_back(static_cast<float>(w[k] / sum));
  }
  return out;
}

enum class TSample : uint8_t { U8, U16, F32, Lab };

struct TLayout {
  TSample Sample;
  int Channels;
};

TLayout LayoutOf(TVLPixelFormat f) {
  switch (f) {
    case vl8g: return {TSample::U8, 1};
    case vl24RGB: return {TSample::U8, 3};
    case vl32RGB:
    case vlCMYK: return {TSample::U8, 4};
    case vl16g: return {TSample::U16, 1};
    case vl48RGB: return {TSample::U16, 3};
    case vl32f: return {TSample::F32, 1};
    case vlCIELab: return {TSample::Lab, 3};
    default: return {TSample::U8, 0};
  }
}

void RowToFloat(const uint8_t* row, int width, const TLayout& l, float* out) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(l.Channels);
  switch (l.Sample) {
    case TSample::U8:
      for (size_t i = 0; i < n; ++i) out[i] = row[i];
      break;
    case TSample::U16:
      for (size_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        out[i] = v;
      }
      break;
    case TSample::F32: std::memcpy(out, row, n * 4); break;
    case TSample::Lab:
      // l is unsigned, a and b are signed.
      for (size_t i = 0; i < n; ++i)
        out[i] = i % 3 == 0 ? static_cast<float>(row[i]) : static_cast<float>(static_cast<int8_t>(row[i]));
      break;
  }
}

void FloatToRow(const float* in, int width, const TLayout& l, uint8_t* row) {
  const size_t n = static_cast<size_t>(width) * static_cast<size_t>(l.Channels);
  switch (l.Sample) {
    case TSample::U8:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(std::clamp(std::lround(in[i]), 0L, 255L));
      break;
    case TSample::U16:
      for (size_t i = 0; i < n; ++i) {
        const auto v = static_cast<uint16_t>(std::clamp(std::lround(in[i]), 0L, 65535L));
        std::memcpy(row + 2 * i, &v, 2);
      }
      break;
    // Float grey keeps values outside 0..1: they may be meant for a display window.
    case TSample::F32: std::memcpy(row, in, n * 4); break;
    case TSample::Lab:
      for (size_t i = 0; i < n; ++i)
        row[i] = i % 3 == 0 ? static_cast<uint8_t>(std::clamp(std::lround(in[i]), 0L, 255L))
                            : static_cast<uint8_t>(static_cast<int8_t>(std::clamp(std::lround(in[i]), -128L, 127L)));
      break;
  }
}

bool GetBit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
void SetBit(uint8_t* row, int x, bool v) {
  const auto mask = static_cast<uint8_t>(0x80 >> (x & 7));
  row[x >> 3] = v ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
}

int NearestIndex(int i, int srcSize, int dstSize) {
  return std::min(srcSize - 1, static_cast<int>((2 * static_cast<int64_t>(i) + 1) * srcSize / (2 * int64_t(dstSize))));
}

}  // namespace

void TVLBitmap::ResampleTo(TVLBitmap& dst, int w, int h, TVLResampleFilter FilterType) {
  const int sw = fS.Width, sh = fS.Height;
  if (FilterType == vlrfNone) {
    const int bpp = fS.BitCount;
    const size_t bytes = static_cast<size_t>(std::max(1, bpp / 8));
    std::vector<int> xs(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) xs[static_cast<size_t>(x)] = NearestIndex(x, sw, w);
    std::vector<uint8_t> in(static_cast<size_t>(fS.RowLen)), out(static_cast<size_t>(dst.RowLen()), 0);
    int loaded = -1;
    for (int y = 0; y < h; ++y) {
      const int sy = NearestIndex(y, sh, h);
      if (sy != loaded) std::memcpy(in.data(), GetScanline(loaded = sy), in.size());
      for (int x = 0; x < w; ++x) {
        const int sx = xs[static_cast<size_t>(x)];
        if (bpp == 1)
          SetBit(out.data(), x, GetBit(in.data(), sx));
        else
          std::memcpy(out.data() + static_cast<size_t>(x) * bytes, in.data() + static_cast<size_t>(sx) * bytes, bytes);
      }
      std::memcpy(dst.GetScanline(y), out.data(), out.size());
    }
    dst.FlushWorkingRow();
    return;
  }

  const TLayout l = LayoutOf(fS.PixelFormat);
  const size_t C = static_cast<size_t>(l.Channels);
  const std::vector<TContribution> cx = Contributions(sw, w, FilterType);
  const std::vector<TContribution> cy = Contributions(sh, h, FilterType);
  std::vector<float> srcRow(static_cast<size_t>(sw) * C), acc(static_cast<size_t>(w) * C);
  std::vector<uint8_t> out(static_cast<size_t>(dst.RowLen()), 0);
  // Horizontally scaled source rows of the current window, from row `base` on.
  std::deque<std::vector<float>> window;
  int base = 0;
  for (int y = 0; y < h; ++y) {
    const TContribution& v = cy[static_cast<size_t>(y)];
    const int first = v.First, last = v.First + static_cast<int>(v.Weights.size()) - 1;
    while (!window.empty() && base < first) window.pop_front(), ++base;
    if (window.empty()) base = first;
    while (base + static_cast<int>(window.size()) <= last) {
      const int sy = base + static_cast<int>(window.size());
      RowToFloat(GetScanline(sy), sw, l, srcRow.data());
      std::vector<float> scaled(static_cast<size_t>(w) * C, 0.0f);
      for (int x = 0; x < w; ++x) {
        const TContribution& c = cx[static_cast<size_t>(x)];
        float* d = scaled.data() + static_cast<size_t>(x) * C;
        for (size_t k = 0; k < c.Weights.size(); ++k) {
          const float* s = srcRow.data() + (static_cast<size_t>(c.First) + k) * C;
          for (size_t ch = 0; ch < C; ++ch) d[ch] += c.Weights[k] * s[ch];
        }
      }
      window.push_back(std::move(scaled));
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < v.Weights.size(); ++k) {
      const std::vector<float>& r = window[static_cast<size_t>(first - base) + k];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += v.Weights[k] * r[i];
    }
    FloatToRow(acc.data(), w, l, out.data());
    std::memcpy(dst.GetScanline(y), out.data(), out.size());
  }
  dst.FlushWorkingRow();
}

void TVLBitmap::Resample(int NewWidth, int NewHeight, TVLResampleFilter FilterType, bool MaintainAspectRatio,
                         bool ShrinkOnly) {
  if (NewWidth <= 0 && NewHeight <= 0) throw EVLException("Invalid size");
  if (IsEmpty()) return;
  const int sw = fS.Width, sh = fS.Height;
  int w = NewWidth, h = NewHeight;
  if (w <= 0) {
    // The missing side follows the image's proportions.
    w = static_cast<int>(std::lround(static_cast<double>(sw) * h / sh));
  } else if (h <= 0) {
    h = static_cast<int>(std::lround(static_cast<double>(sh) * w / sw));
  } else if (MaintainAspectRatio) {
    // The largest size of the image's proportions inside the box.
    const double s = std::min(static_cast<double>(w) / sw, static_cast<double>(h) / sh);
    w = static_cast<int>(std::lround(sw * s));
    h = static_cast<int>(std::lround(sh * s));
  }
  w = std::max(w, 1), h = std::max(h, 1);
  if (ShrinkOnly && (w > sw || h > sh)) return;
  if (w == sw && h == sh) return;

  // A filter mixes pixel values: bilevel pages become grey, palette pages colour.
  if (FilterType != vlrfNone) {
    if (fS.PixelFormat == vl1g) SetPixelFormat(vl8g);
    else if (fS.PixelFormat == vl8p) SetPixelFormat(vl24RGB);
  }
  TVLBitmap dst;
  dst.fMinFileSize = fMinFileSize;
  dst.fMemoryAllocator = fMemoryAllocator;
  dst.fS.Location = fS.Location;
  dst.fS.BitAlignment = fS.BitAlignment;
  dst.fS.AlphaLocation = fS.AlphaLocation;
  if (!dst.AllocateStorage(w, h, fS.PixelFormat)) throw EVLException("Cannot allocate the image");
  dst.fS.Palette = fS.Palette;
  dst.fS.PaletteUsed = fS.PaletteUsed;
  ResampleTo(dst, w, h, FilterType);
  // A normalised kernel keeps an all-255 image all 255.
  dst.fS.Full = fS.Full;
  // The alpha channel commits only when its own resampling succeeded.
  if (fS.AlphaChannel) fS.AlphaChannel->Resample(w, h, FilterType, false, false);
  std::unique_ptr<TVLBitmap> alpha = std::move(fS.AlphaChannel);
  dst.SwitchTo(*this);
  fS.AlphaChannel = std::move(alpha);
  Changed();
}
