/*
 * Converts rows of pixels between the library's bitmap formats, and between colour spaces for TIFF
 * rows. TVLRowConverter goes straight from source to target where ConvertDirect has a branch for
 * the pair, and otherwise passes through a vl24RGB scratch row. Some targets need a first pass
 * over the image: AddStatisticsRow for a bi-level threshold, BuildQuantizer for a palette from
 * colour sources; ConvertRow comes after that. Scratch rows, dithering errors and the colour index
 * cache are members written during conversion, so one converter must not serve two threads at
 * once. VLConvertColorRow is separate and keeps no state between rows.
 */
#include "imaging/PixelConversion.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "imaging/ColorManagement.h"
#include "imaging/IOParams.h"
#include "imaging/Quantizer.h"

namespace {

// Narrows an int to a byte by saturating: -5 becomes 0 and 300 becomes 255, where a plain cast
// would wrap around.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Bi-level rows are packed with the leftmost pixel in the highest bit. For x = 10 the byte is 10
// >> 3 = 1 and the mask is 0x80 >> 2 = 0x20.
inline bool Bit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }

// These casts view packed byte rows as pixel structs, so TRGB must be exactly three bytes in the
// order b, g, r and TCMYK exactly four bytes. Padding or reordered fields would break the code
// that mixes them with offsets such as src[3 * x + 2] for red.
inline const TRGB* AsRGB(const uint8_t* p) { return reinterpret_cast<const TRGB*>(p); }
inline TRGB* AsRGB(uint8_t* p) { return reinterpret_cast<TRGB*>(p); }
inline const TCMYK* AsCMYK(const uint8_t* p) { return reinterpret_cast<const TCMYK*>(p); }
inline TCMYK* AsCMYK(uint8_t* p) { return reinterpret_cast<TCMYK*>(p); }

// Standard 8 x 8 Bayer matrix, indexed [column mod 8][row mod 8].
constexpr uint8_t kBayer[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},   {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// D65 reference white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// sRGB byte -> linear light; the table holds exactly the per-value formula.
const std::array<double, 256>& LinearTable() {
  // The table is built on the first call; the language guarantees that a function-local static is
  // initialised once even if several threads arrive together. Later lookups cost no pow call per
  // channel.
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) {
      double c = i / 255.0;
      t[i] = c > 0.04045 ? std::pow((c + 0.055) / 1.055, 2.4) : c / 12.92;
    }
    return t;
  }();
  return table;
}

// The CIE function is a cube root, with a straight line near zero where the root is too steep.
// LabG is its inverse and must keep the same constants, or dark colours would shift on a round
// trip.
inline double LabF(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }
// The branch is chosen on the cube, not on t, because the limit 0.008856 applies to the value LabF
// started from.
inline double LabG(double t) {
  double t3 = t * t * t;
  return t3 > 0.008856 ? t3 : (t - 16.0 / 116.0) / 7.787;
}
// Linear light to an sRGB byte, rounded to nearest. Colours outside the sRGB range arrive here as
// values below 0 or above 1 and are saturated; the test is written as !(r > 0) so that a NaN also
// yields 0 and never reaches the cast.
inline uint8_t SRGBEncode(double v) {
  double c = v > 0.0031308 ? 1.055 * std::pow(v, 1.0 / 2.4) - 0.055 : 12.92 * v;
  double r = std::round(c * 255.0);
  if (!(r > 0)) return 0;
  if (r >= 255) return 255;
  return static_cast<uint8_t>(r);
}
// Truncates towards zero, so 3.9 gives 3 and -3.9 gives -3, then saturates to -128..127. The
// negated comparison sends NaN to -128 instead of into an undefined cast.
inline int8_t ClampSigned(double v) {
  double t = std::trunc(v);
  if (!(t > -128)) return -128;
  if (t > 127) return 127;
  return static_cast<int8_t>(t);
}

// Writes both states, clearing the bit as well as setting it, so it works on rows with earlier
// content. It uses the same bit order as Bit.
inline void PutBit(uint8_t* row, int x, bool set) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
  if (set)
    row[x >> 3] |= mask;
  else
    row[x >> 3] &= static_cast<uint8_t>(~mask);
}

}  // namespace

// ---------------------------------------------------------------------------
// Colour-space rules

TCMYK VLRGBToCMYKFormula(TRGB c) {
  // Stored CMYK is inverted: 255 means no ink, and k is the brightness of the strongest channel.
  // For r, g, b = 200, 100, 50 k is 200, and c, m, y are 200 * 255 / 200 = 255, 100 * 255 / 200 =
  // 127 and 50 * 255 / 200 = 63.
  const int k = std::max({c.r, c.g, c.b});
  // Black would divide by zero below, so it is given as no coloured ink with k at its darkest
  // value.
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{static_cast<uint8_t>(c.r * 255 / k), static_cast<uint8_t>(c.g * 255 / k),
               static_cast<uint8_t>(c.b * 255 / k), static_cast<uint8_t>(k)};
}

// Each channel is its ink value scaled by k. Both directions truncate, so a round trip can lose a
// level: 200, 100, 50 becomes 255, 127, 63 with k = 200 and returns as 200, 99, 49.
TRGB VLCMYKToRGBFormula(TCMYK c) {
  return CreateRGB(static_cast<uint8_t>(c.k * c.c / 255), static_cast<uint8_t>(c.k * c.m / 255),
                   static_cast<uint8_t>(c.k * c.y / 255));
}

// The profile transform handles the whole row in one call. When it is switched off or returns
// false, every pixel is computed again with the formula, so the row is complete either way.
void VLRGBRowToCMYK(const TRGB* src, TCMYK* dst, size_t count) {
  if (VLGlobalSettings().UseCMYKProfile && VLCMYKColorTransform().RGBToCMYK(src, dst, count)) return;
  for (size_t i = 0; i < count; ++i) dst[i] = VLRGBToCMYKFormula(src[i]);
}

void VLCMYKRowToRGB(const TCMYK* src, TRGB* dst, size_t count) {
  if (VLGlobalSettings().UseCMYKProfile && VLCMYKColorTransform().CMYKToRGB(src, dst, count)) return;
  for (size_t i = 0; i < count; ++i) dst[i] = VLCMYKToRGBFormula(src[i]);
}

// Goes from sRGB through linear light and XYZ, divided by the reference white, to Lab. The result
// is packed: L from 0..100 is stretched to 0..255 by 2.55, so L = 50 is stored as 127, while a and
// b stay signed and unscaled. Equal r, g and b give a and b of 0, since the three ratios are then
// almost the same.
TCIELab VLRGBToCIELab(TRGB c) {
  const auto& lin = LinearTable();
  const double R = lin[c.r], G = lin[c.g], B = lin[c.b];
  const double X = (0.412453 * R + 0.35758 * G + 0.180423 * B) / kXn;
  const double Y = (0.212671 * R + 0.71516 * G + 0.072169 * B) / kYn;
  const double Z = (0.019334 * R + 0.119193 * G + 0.950227 * B) / kZn;
  const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
  const double L = Y > 0.008856 ? 116.0 * fy - 16.0 : 903.3 * Y;
  TCIELab out;
  out.l = Clamp255(static_cast<int>(std::trunc(L * 2.55)));
  out.a = ClampSigned(500.0 * (fx - fy));
  out.b = ClampSigned(200.0 * (fy - fz));
  return out;
}

// The factor is 100 / 255 and undoes the 2.55 scaling of VLRGBToCIELab. Many Lab triples have no
// sRGB equivalent; their channels leave 0..1 here and are saturated by SRGBEncode.
TRGB VLCIELabToRGB(TCIELab c) {
  const double L = c.l * 0.39215686275;
  const double fy = (L + 16.0) / 116.0;
  const double fx = fy + c.a / 500.0;
  const double fz = fy - c.b / 200.0;
  const double X = kXn * LabG(fx), Y = kYn * LabG(fy), Z = kZn * LabG(fz);
  const double R = 3.2406 * X - 1.5372 * Y - 0.4986 * Z;
  const double G = -0.9689 * X + 1.8758 * Y + 0.0415 * Z;
  const double B = 0.0557 * X - 0.2040 * Y + 1.0570 * Z;
  return CreateRGB(SRGBEncode(R), SRGBEncode(G), SRGBEncode(B));
}

// ---------------------------------------------------------------------------
// Pixel values

size_t VLRowBytes(TVLPixelFormat format, size_t width) { return (width * VLBitsPerPixel(format) + 7) / 8; }

// Reads one pixel as 8-bit RGB. Samples of 16 bits keep their high byte, and a palette index
// beyond the given palette returns a default TRGB instead of reading past its end.
TRGB VLGetPixelValue(TVLPixelFormat format, const uint8_t* row, int x, std::span<const TRGB> palette) {
  switch (format) {
    case vl1g: {
      const uint8_t v = Bit(row, x) ? 255 : 0;
      return CreateRGB(v, v, v);
    }
    case vl8p: {
      const uint8_t i = row[x];
      return i < palette.size() ? palette[i] : TRGB{};
    }
    case vl8g:
      return CreateRGB(row[x], row[x], row[x]);
    case vl16g: {
      const uint8_t v = static_cast<uint8_t>(VLLoad16(row + 2 * x) >> 8);
      return CreateRGB(v, v, v);
    }
    case vl32f: {
      const uint8_t v = static_cast<uint8_t>(VLScaleFloat(VLLoadFloat(row + 4 * x), 255));
      return CreateRGB(v, v, v);
    }
    case vl24RGB:
      return AsRGB(row)[x];
    case vl32RGB:
      return TRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    case vl48RGB: {
      const uint8_t* p = row + 6 * x;
      return CreateRGB(static_cast<uint8_t>(VLLoad16(p) >> 8), static_cast<uint8_t>(VLLoad16(p + 2) >> 8),
                       static_cast<uint8_t>(VLLoad16(p + 4) >> 8));
    }
    case vlCMYK:
      return VLCMYKToRGB(AsCMYK(row)[x]);
    case vlCIELab:
      return VLCIELabToRGB(TCIELab{row[3 * x], static_cast<int8_t>(row[3 * x + 1]), static_cast<int8_t>(row[3 * x + 2])});
    case vlNull:
      break;
  }
  return TRGB{};
}

// Stores one colour in the row's format. The grey weights are looked up in the global settings on
// each call, whereas TVLRowConverter takes a copy when it is constructed, so a settings change
// shows here at once.
void VLSetPixelValue(TVLPixelFormat format, uint8_t* row, int x, TRGB c) {
  switch (format) {
    case vl1g:
      // No threshold is applied: one non-zero channel is enough to set the bit, so 1, 0, 0 is
      // stored as white.
      PutBit(row, x, c.r != 0 || c.g != 0 || c.b != 0);
      break;
    // A palette format needs an index and no palette is passed in, so the row stays as it was.
    case vl8p:
    case vlNull:
      break;
    case vl8g:
      row[x] = TVLGrayWeights::FromSettings().Gray(c);
      break;
    case vl16g:
      // Multiplying by 257 repeats the byte in both halves of the word, so 255 reaches the full
      // 65535 and 128 becomes 32896. Taking the high byte returns the original value.
      VLStore16(row + 2 * x, static_cast<uint16_t>(TVLGrayWeights::FromSettings().Gray(c) * 257));
      break;
    case vl32f:
      VLStoreFloat(row + 4 * x, static_cast<float>(TVLGrayWeights::FromSettings().Gray(c) / 255.0));
      break;
    case vl24RGB:
      AsRGB(row)[x] = c;
      break;
    case vl32RGB:
      row[4 * x] = c.b;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.r;
      row[4 * x + 3] = 255;
      break;
    case vl48RGB: {
      uint8_t* p = row + 6 * x;
      VLStore16(p, static_cast<uint16_t>(c.r * 257));
      VLStore16(p + 2, static_cast<uint16_t>(c.g * 257));
      VLStore16(p + 4, static_cast<uint16_t>(c.b * 257));
      break;
    }
    case vlCMYK:
      AsCMYK(row)[x] = VLRGBToCMYK(c);
      break;
    case vlCIELab: {
      const TCIELab lab = VLRGBToCIELab(c);
      row[3 * x] = lab.l;
      row[3 * x + 1] = static_cast<uint8_t>(lab.a);
      row[3 * x + 2] = static_cast<uint8_t>(lab.b);
      break;
    }
  }
}

// ---------------------------------------------------------------------------
// Row converter

bool TVLRowConverter::IsDirect(TVLPixelFormat s, TVLPixelFormat d) {
  // Lists the pairs that ConvertDirect handles in one step and must be kept in line with its
  // branches: a pair listed here without a branch there would leave the target row unwritten. Each
  // source except vlNull reaches vl24RGB, and vl24RGB reaches each target except vlNull, so two
  // steps cover the remaining pairs.
  if (s == d) return true;
  auto in = [d](std::initializer_list<TVLPixelFormat> l) { return std::find(l.begin(), l.end(), d) != l.end(); };
  switch (s) {
    case vl1g:
      return in({vl8p, vl8g, vl16g, vl24RGB, vl48RGB, vl32RGB, vl32f});
    case vl8p:
      return in({vl8g, vl16g, vl24RGB, vl32RGB, vl48RGB, vl32f, vl1g});
    case vl8g:
      return in({vl8p, vl16g, vl24RGB, vl32RGB, vl48RGB, vl32f, vl1g});
    case vl16g:
      return in({vl8p, vl8g, vl24RGB, vl32RGB, vl48RGB, vl32f, vl1g});
    case vl24RGB:
      // The one source with no restriction on real targets, which is what makes vl24RGB usable as
      // the intermediate format.
      return d != vlNull;
    case vl32f:
      return in({vl8p, vl8g, vl24RGB, vl32RGB, vl16g, vl48RGB, vl1g});
    case vlCMYK:
    case vlCIELab:
      return in({vl24RGB, vl32RGB});
    case vl48RGB:
      // vl8p is left out on purpose of the pair's route: such a conversion goes through vl24RGB,
      // the branch where the quantizer is consulted.
      return in({vl8g, vl16g, vl24RGB, vl32RGB, vl32f, vl1g});
    case vl32RGB:
      return in({vl24RGB});
    case vlNull:
      break;
  }
  return false;
}

// Sizes all scratch rows for the given width, with a negative width treated as 0. The palette and
// the grey weights are copied, so later changes by the caller or in the settings do not affect a
// conversion under way.
TVLRowConverter::TVLRowConverter(TVLPixelFormat source, TVLPixelFormat dest, int width,
                                 const TVLConversionOptions& options)
    : fSource(source),
      fDest(dest),
      fWidth(std::max(width, 0)),
      fOptions(options),
      fSourcePalette(options.SourcePalette.begin(), options.SourcePalette.end()),
      fWeights(TVLGrayWeights::FromSettings()) {
  // With 256 entries, a source byte can index the palette without a range check; entries missing
  // from the caller's palette are zero-filled. The span in the options is then pointed at this
  // copy, so the caller's palette need not outlive the constructor.
  fSourcePalette.resize(256);
  fOptions.SourcePalette = fSourcePalette;
  fRGBRow.resize(static_cast<size_t>(fWidth) * 3);
  fGrayRow.resize(static_cast<size_t>(fWidth));
  if (fDest == vl1g && fOptions.DitherMethod == vlDithering)
    fError.assign((static_cast<size_t>(fWidth) + 2) * 2, 0);
  // Equal black and white values mean that no grey window is wanted.
  fWindow = options.BlackValue != options.WhiteValue;
  if (fWindow) BuildWindowTables();
  // Palettes of the grey and bi-level targets are fixed; a quantizer
  // replaces this one for colour sources.
  if (fDest == vl8p) {
    if (fSource == vl1g) {
      // Conversion from vl1g writes index 1 for a set bit, so entry 1 has to be white.
      fDestPalette[1] = CreateRGB(255, 255, 255);
    } else if (fSource == vl8p) {
      std::copy_n(fSourcePalette.begin(), 256, fDestPalette.begin());
    } else {
      // A ramp where index and grey level are equal; this is why vl8g rows can be copied unchanged
      // into vl8p. Colour sources also get it until BuildQuantizer runs.
      for (int i = 0; i < 256; ++i) fDestPalette[i] = CreateRGB(i, i, i);
    }
  }
}

TVLRowConverter::~TVLRowConverter() = default;

// Precomputes the window for each possible sample, so a pixel costs one lookup. Only vl8g and
// vl16g sources get a table, and only their vl24RGB and vl32RGB conversions use it; grey, palette
// and vl48RGB targets receive the samples unwindowed.
void TVLRowConverter::BuildWindowTables() {
  const double black = fOptions.BlackValue, white = fOptions.WhiteValue;
  auto windowed = [&](double v) -> uint8_t {
    // Values up to black give 0 and those above white give 255. If black lies above white, one of
    // these two tests catches every value, so the division below sees only a positive range.
    if (v <= black) return 0;
    if (v > white) return 255;
    // A linear ramp rounded to nearest: with black 50 and white 150, the value 100 gives floor(0.5
    // * 255 + 0.5) = 128.
    double r = std::floor((v - black) / (white - black) * 255.0 + 0.5);
    return Clamp255(static_cast<int>(std::clamp(r, -1.0, 256.0)));
  };
  if (fSource == vl8g) {
    fWindow8.resize(256);
    for (int v = 0; v < 256; ++v) fWindow8[v] = windowed(v);
  } else if (fSource == vl16g) {
    fWindow16.resize(65536);
    for (int v = 0; v < 65536; ++v) fWindow16[v] = windowed(v);
  }
}

// Only the threshold method depends on the whole image. The caller then passes each row to
// AddStatisticsRow before the first ConvertRow; ordered and error-diffusion output need no such
// pass.
bool TVLRowConverter::NeedsStatistics() const { return fDest == vl1g && fSource != vl1g && fOptions.DitherMethod == vlThreshold; }

// Sums the row in the format that GrayRow will later read, which is vl24RGB for sources that have
// no direct path to vl1g. That keeps the threshold and the grey values compared with it on the
// same scale.
void TVLRowConverter::AddStatisticsRow(const uint8_t* src) {
  if (!NeedsStatistics()) return;
  if (IsDirect(fSource, fDest)) {
    StatisticsRow(fSource, src);
  } else {
    ConvertDirect(fSource, vl24RGB, 0, src, fRGBRow.data());
    StatisticsRow(vl24RGB, fRGBRow.data());
  }
}

void TVLRowConverter::StatisticsRow(TVLPixelFormat from, const uint8_t* src) {
  // The sums are 64 bits wide because 255 per pixel would overflow 32 bits after about 16.8
  // million white pixels.
  uint64_t r = 0, g = 0, b = 0;
  const int w = fWidth;
  switch (from) {
    case vl8p:
      for (int x = 0; x < w; ++x) {
        const TRGB c = fSourcePalette[src[x]];
        r += c.r, g += c.g, b += c.b;
      }
      break;
    case vl8g:
      for (int x = 0; x < w; ++x) r += src[x];
      // Grey sources have equal channels, so one sum serves for all three and the averages can go
      // through the same weighting as colour.
      g = b = r;
      break;
    case vl16g:
      for (int x = 0; x < w; ++x) r += VLLoad16(src + 2 * x) >> 8;
      g = b = r;
      break;
    case vl32f:
      for (int x = 0; x < w; ++x) r += static_cast<unsigned>(VLScaleFloat(VLLoadFloat(src + 4 * x), 255));
      g = b = r;
      break;
    case vl24RGB:
      for (int x = 0; x < w; ++x) b += src[3 * x], g += src[3 * x + 1], r += src[3 * x + 2];
      break;
    case vl48RGB:
      for (int x = 0; x < w; ++x) {
        r += VLLoad16(src + 6 * x) >> 8;
        g += VLLoad16(src + 6 * x + 2) >> 8;
        b += VLLoad16(src + 6 * x + 4) >> 8;
      }
      break;
    default:
      // Returns before fCount is raised, so a format that was not summed cannot drag the averages
      // down.
      return;
  }
  fSum[0] += r, fSum[1] += g, fSum[2] += b;
  fCount += static_cast<uint64_t>(w);
}

// True for sources whose colours must be reduced to a palette. BuildQuantizer then has to run
// before ConvertRow, which throws a logic_error without it.
bool TVLRowConverter::NeedsQuantizer() const {
  if (fDest != vl8p) return false;
  switch (fSource) {
    case vl24RGB:
    case vlCMYK:
    case vl48RGB:
    case vlCIELab:
    case vl32RGB:
      return true;
    default:
      return false;  // grey and bi-level sources have fixed palettes
  }
}

namespace {

// Presents the rows of an image in another format as vl24RGB rows.
class TRGBRowsOf : public TVLQuantizerSource {
 public:
  TRGBRowsOf(TVLQuantizerSource& image, std::span<const TRGB> palette)
      : fImage(image), fConv(image.PixelFormat(), vl24RGB, image.Width(), Options(palette)) {
    fRow.resize(static_cast<size_t>(std::max(image.Width(), 0)) * 3);
  }
  int Width() const override { return fImage.Width(); }
  int Height() const override { return fImage.Height(); }
  TVLPixelFormat PixelFormat() const override { return vl24RGB; }
  // Each call overwrites the same buffer, so the returned row is valid only until the next call.
  const uint8_t* Row(int y) override {
    fConv.ConvertRow(y, fImage.Row(y), fRow.data());
    return fRow.data();
  }

 private:
  // Only the palette is passed on; the converter copies it in its constructor, so the span may be
  // short-lived.
  static TVLConversionOptions Options(std::span<const TRGB> palette) {
    TVLConversionOptions o;
    o.SourcePalette = palette;
    return o;
  }
  // Held by reference, so the wrapped image must outlive this adapter.
  TVLQuantizerSource& fImage;
  TVLRowConverter fConv;
  std::vector<uint8_t> fRow;
};

}  // namespace

// Builds the palette from the complete image; the rows converted afterwards should come from that
// same image. For sources with a fixed palette it does nothing, so callers may call it without
// checking.
void TVLRowConverter::BuildQuantizer(TVLQuantizerSource& image, int ncol) {
  if (!NeedsQuantizer()) return;
  ncol = std::clamp(ncol, 1, 256);
  // Clearing first removes the grey ramp set by the constructor, which would otherwise remain in
  // entries not used when ncol is below 256.
  fDestPalette.fill(TRGB{});
  if (image.PixelFormat() == vl24RGB) {
    fQuantizer = std::make_unique<TVLQuantizer>(image, fDestPalette, ncol, false);
  } else {
    // The adapter exists only inside this block, so the quantizer must be done with reading rows
    // when its constructor returns.
    TRGBRowsOf rgb(image, fSourcePalette);
    fQuantizer = std::make_unique<TVLQuantizer>(rgb, fDestPalette, ncol, false);
  }
}

// Converts row y. The row number matters only for bi-level targets, where it selects the dither
// matrix line or the error buffer. Source and target rows must not overlap, since equal formats
// are copied with memcpy.
void TVLRowConverter::ConvertRow(int y, const uint8_t* src, uint8_t* dst) {
  if (fSource == vlNull || fDest == vlNull) return;
  if (fSource == fDest) {
    std::memcpy(dst, src, VLRowBytes(fSource, static_cast<size_t>(fWidth)));
  } else if (IsDirect(fSource, fDest)) {
    ConvertDirect(fSource, fDest, y, src, dst);
  } else {
    // fRGBRow carries the result between the two steps. A CMYK row bound for vl1g, for example,
    // becomes vl24RGB here and is turned into grey and then bits by the second call.
    ConvertDirect(fSource, vl24RGB, y, src, fRGBRow.data());
    ConvertDirect(vl24RGB, fDest, y, fRGBRow.data(), dst);
  }
}

// Brings a row to 8-bit grey as the common input for ToBilevel, using the weights stored at
// construction.
void TVLRowConverter::GrayRow(TVLPixelFormat from, const uint8_t* src, uint8_t* gray) const {
  const int w = fWidth;
  const TVLGrayWeights wt = fWeights;
  switch (from) {
    case vl8p: {
      // The weighting is done once per palette entry, leaving one lookup per pixel.
      std::array<uint8_t, 256> lut;
      for (int i = 0; i < 256; ++i) lut[i] = wt.Gray(fSourcePalette[i]);
      for (int x = 0; x < w; ++x) gray[x] = lut[src[x]];
      break;
    }
    case vl8g:
      std::memcpy(gray, src, static_cast<size_t>(w));
      break;
    case vl16g:
      for (int x = 0; x < w; ++x) gray[x] = static_cast<uint8_t>(VLLoad16(src + 2 * x) >> 8);
      break;
    case vl32f:
      for (int x = 0; x < w; ++x) gray[x] = static_cast<uint8_t>(VLScaleFloat(VLLoadFloat(src + 4 * x), 255));
      break;
    case vl24RGB:
      for (int x = 0; x < w; ++x) gray[x] = wt.Gray(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
      break;
    case vl48RGB:
      for (int x = 0; x < w; ++x)
        gray[x] = wt.Gray(VLLoad16(src + 6 * x) >> 8, VLLoad16(src + 6 * x + 2) >> 8, VLLoad16(src + 6 * x + 4) >> 8);
      break;
    default:
      std::memset(gray, 0, static_cast<size_t>(w));
      break;
  }
}

// Turns a grey row into bits by the chosen method, where a set bit is white.
void TVLRowConverter::ToBilevel(int y, const uint8_t* gray, uint8_t* dst) {
  const int w = fWidth;
  // All bits start as black, so the loops below only set white ones, and the unused bits of the
  // last byte are 0.
  std::memset(dst, 0, VLRowBytes(vl1g, static_cast<size_t>(w)));
  switch (fOptions.DitherMethod) {
    case vlThreshold: {
      // Without statistics the middle grey is the threshold.
      int threshold = 128;
      // The threshold is the grey of the average colour over all rows added so far. A pixel equal
      // to it becomes white.
      if (fCount > 0)
        threshold = fWeights.Gray(static_cast<int>(fSum[0] / fCount), static_cast<int>(fSum[1] / fCount),
                                  static_cast<int>(fSum[2] / fCount));
      for (int x = 0; x < w; ++x)
        if (gray[x] >= threshold) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      break;
    }
    case vlOrdered:
      // Dividing by 4 brings grey to 0..63, the range of the matrix. Grey 100 gives 25 and so sets
      // the pixels over entries 0 to 24, which is 25 of every 64.
      for (int x = 0; x < w; ++x)
        if (kBayer[x & 7][y & 7] < gray[x] / 4) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
      break;
    case vlDithering: {
      // Floyd-Steinberg, errors kept in sixteenths; row 0 starts afresh.
      const size_t stride = static_cast<size_t>(w) + 2;
      // Lets the same converter start another image without errors left over from the last one.
      // Rows must then follow in ascending order without gaps, because each one consumes what its
      // predecessor stored.
      if (y == 0) std::fill(fError.begin(), fError.end(), 0);
      // Two buffers alternate by the parity of y: what row y writes as next is cur for row y + 1.
      // The offset of 1 and the two extra cells per buffer let the writes at x - 1 and x + 1 stay
      // in bounds at both ends of the row.
      int* cur = fError.data() + (static_cast<size_t>(y) & 1) * stride + 1;
      int* next = fError.data() + ((static_cast<size_t>(y) + 1) & 1) * stride + 1;
      // This buffer still holds the errors used by the row before and has to be emptied before new
      // ones are added.
      std::fill(next - 1, next - 1 + stride, 0);
      for (int x = 0; x < w; ++x) {
        // The division by 16 happens on reading, which keeps the fractions while they add up. Grey
        // 100 turns black with error 100 and passes 700 to the right; a following 100 becomes 100
        // + 700 / 16 = 143, so white, with error -112.
        const int v = gray[x] + cur[x] / 16;
        const bool white = v >= 128;
        const int err = v - (white ? 255 : 0);
        if (white) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        cur[x + 1] += err * 7;
        next[x - 1] += err * 3;
        next[x] += err * 5;
        next[x + 1] += err;
      }
      break;
    }
  }
}

// Performs one conversion step for a pair accepted by IsDirect. Bi-level targets are taken out
// first because they share the grey row and dithering for all sources; the rest is chosen by
// source, then target.
void TVLRowConverter::ConvertDirect(TVLPixelFormat from, TVLPixelFormat to, int y, const uint8_t* src,
                                    uint8_t* dst) {
  const int w = fWidth;
  if (to == vl1g) {
    GrayRow(from, src, fGrayRow.data());
    ToBilevel(y, fGrayRow.data(), dst);
    return;
  }
  const TVLGrayWeights wt = fWeights;
  // Colour formats reached from an RGB colour per pixel.
  auto fromColors = [&](auto colorOf) {
    switch (to) {
      case vl24RGB:
        for (int x = 0; x < w; ++x) AsRGB(dst)[x] = colorOf(x);
        break;
      case vl32RGB:
        for (int x = 0; x < w; ++x) {
          const TRGB c = colorOf(x);
          dst[4 * x] = c.b, dst[4 * x + 1] = c.g, dst[4 * x + 2] = c.r, dst[4 * x + 3] = 255;
        }
        break;
      case vl48RGB:
        for (int x = 0; x < w; ++x) {
          const TRGB c = colorOf(x);
          VLStore16(dst + 6 * x, static_cast<uint16_t>(c.r * 257));
          VLStore16(dst + 6 * x + 2, static_cast<uint16_t>(c.g * 257));
          VLStore16(dst + 6 * x + 4, static_cast<uint16_t>(c.b * 257));
        }
        break;
      default:
        break;
    }
  };

  switch (from) {
    case vl1g:
      switch (to) {
        case vl8p:
          // The indexes match the black and white palette prepared in the constructor.
          for (int x = 0; x < w; ++x) dst[x] = Bit(src, x) ? 1 : 0;
          return;
        case vl8g:
          for (int x = 0; x < w; ++x) dst[x] = Bit(src, x) ? 255 : 0;
          return;
        case vl16g:
          for (int x = 0; x < w; ++x) VLStore16(dst + 2 * x, Bit(src, x) ? 65535 : 0);
          return;
        case vl32f:
          for (int x = 0; x < w; ++x) VLStoreFloat(dst + 4 * x, Bit(src, x) ? 1.0f : 0.0f);
          return;
        case vl48RGB:
          for (int x = 0; x < w; ++x) {
            const uint16_t v = Bit(src, x) ? 65535 : 0;
            VLStore16(dst + 6 * x, v), VLStore16(dst + 6 * x + 2, v), VLStore16(dst + 6 * x + 4, v);
          }
          return;
        default:
          fromColors([&](int x) {
            const uint8_t v = Bit(src, x) ? 255 : 0;
            return CreateRGB(v, v, v);
          });
          return;
      }

    case vl8p: {
      const TRGB* pal = fSourcePalette.data();
      switch (to) {
        case vl8g:
          for (int x = 0; x < w; ++x) dst[x] = wt.Gray(pal[src[x]]);
          return;
        case vl16g:
          for (int x = 0; x < w; ++x) {
            const TRGB c = pal[src[x]];
            VLStore16(dst + 2 * x, VLGray16FromRGB8(c.r, c.g, c.b));
          }
          return;
        case vl32f:
          for (int x = 0; x < w; ++x) {
            const TRGB c = pal[src[x]];
            // Floating-point grey uses these fixed weights, not the ones from the settings, so it
            // can differ slightly from the vl8g result for the same colour.
            VLStoreFloat(dst + 4 * x, static_cast<float>((0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255.0));
          }
          return;
        default:
          fromColors([&](int x) { return pal[src[x]]; });
          return;
      }
    }

    case vl8g:
      switch (to) {
        case vl8p:
          // The index equals the grey level because the constructor set up a grey ramp as the
          // target palette.
          std::memcpy(dst, src, static_cast<size_t>(w));
          return;
        case vl16g:
          for (int x = 0; x < w; ++x) VLStore16(dst + 2 * x, static_cast<uint16_t>(src[x] * 257));
          return;
        case vl32f:
          for (int x = 0; x < w; ++x) VLStoreFloat(dst + 4 * x, static_cast<float>(src[x] / 255.0));
          return;
        case vl48RGB:
          for (int x = 0; x < w; ++x) {
            const uint16_t v = static_cast<uint16_t>(src[x] * 257);
            VLStore16(dst + 6 * x, v), VLStore16(dst + 6 * x + 2, v), VLStore16(dst + 6 * x + 4, v);
          }
          return;
        case vl24RGB:
          if (fWindow) {
            const uint8_t* lut = fWindow8.data();
            for (int x = 0; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = lut[src[x]];
          } else {
            for (int x = 0; x < w; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
          }
          return;
        default:
          fromColors([&](int x) {
            const uint8_t v = fWindow ? fWindow8[src[x]] : src[x];
            return CreateRGB(v, v, v);
          });
          return;
      }

    case vl16g:
      switch (to) {
        case vl8p:
        case vl8g:
          for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(VLLoad16(src + 2 * x) >> 8);
          return;
        case vl32f:
          for (int x = 0; x < w; ++x) VLStoreFloat(dst + 4 * x, static_cast<float>(VLLoad16(src + 2 * x) / 65535.0));
          return;
        case vl48RGB:
          for (int x = 0; x < w; ++x) {
            const uint16_t v = VLLoad16(src + 2 * x);
            VLStore16(dst + 6 * x, v), VLStore16(dst + 6 * x + 2, v), VLStore16(dst + 6 * x + 4, v);
          }
          return;
        default:
          fromColors([&](int x) {
            const uint16_t v16 = VLLoad16(src + 2 * x);
            // Without a window the high byte is shown; with one, the full 16-bit sample selects
            // the table entry, so a narrow range of levels can be spread over 0..255.
            const uint8_t v = fWindow ? fWindow16[v16] : static_cast<uint8_t>(v16 >> 8);
            return CreateRGB(v, v, v);
          });
          return;
      }

    case vl24RGB:
      switch (to) {
        case vl8p: {
          if (!fQuantizer) throw std::logic_error("TVLRowConverter: BuildQuantizer must run before ConvertRow");
          // A search per pixel is the cost of this path; colours repeat a
          // lot, so lookups are cached (direct-mapped, exact keys).
          if (fIndexCacheKey.empty()) {
            // The cache is allocated on first use. Real keys have at most 24 bits, so UINT32_MAX
            // marks an empty slot that no colour can match.
            fIndexCacheKey.assign(kIndexCacheSize, UINT32_MAX);
            fIndexCacheValue.assign(kIndexCacheSize, 0);
          }
          for (int x = 0; x < w; ++x) {
            const TRGB c = AsRGB(src)[x];
            const uint32_t key = (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b;
            // A multiplicative hash: the product wraps at 32 bits and its top kIndexCacheBits bits
            // select the slot, so similar colours are spread out. Two colours sharing a slot
            // merely replace each other, as the stored key is compared in full.
            const size_t slot = (key * 2654435761u) >> (32 - kIndexCacheBits);
            if (fIndexCacheKey[slot] != key) {
              fIndexCacheKey[slot] = key;
              fIndexCacheValue[slot] = static_cast<uint8_t>(std::clamp(fQuantizer->GetRGBIndex(c), 0, 255));
            }
            dst[x] = fIndexCacheValue[slot];
          }
          return;
        }
        case vl8g:
          for (int x = 0; x < w; ++x) dst[x] = wt.Gray(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
          return;
        case vl16g:
          for (int x = 0; x < w; ++x)
            VLStore16(dst + 2 * x, VLGray16FromRGB8(src[3 * x + 2], src[3 * x + 1], src[3 * x]));
          return;
        case vl32f:
          for (int x = 0; x < w; ++x)
            VLStoreFloat(dst + 4 * x,
                         static_cast<float>((0.2126 * src[3 * x + 2] + 0.7152 * src[3 * x + 1] + 0.0722 * src[3 * x]) /
                                            255.0));
          return;
        case vlCMYK:
          VLRGBRowToCMYK(AsRGB(src), AsCMYK(dst), static_cast<size_t>(w));
          return;
        case vlCIELab:
          for (int x = 0; x < w; ++x) {
            const TCIELab lab = VLRGBToCIELab(AsRGB(src)[x]);
            dst[3 * x] = lab.l, dst[3 * x + 1] = static_cast<uint8_t>(lab.a), dst[3 * x + 2] = static_cast<uint8_t>(lab.b);
          }
          return;
        case vl48RGB:
          for (int x = 0; x < w; ++x) {
            VLStore16(dst + 6 * x, static_cast<uint16_t>(src[3 * x + 2] * 257));
            VLStore16(dst + 6 * x + 2, static_cast<uint16_t>(src[3 * x + 1] * 257));
            VLStore16(dst + 6 * x + 4, static_cast<uint16_t>(src[3 * x] * 257));
          }
          return;
        case vl32RGB:
          for (int x = 0; x < w; ++x) {
            dst[4 * x] = src[3 * x], dst[4 * x + 1] = src[3 * x + 1], dst[4 * x + 2] = src[3 * x + 2];
            dst[4 * x + 3] = 255;
          }
          return;
        default:
          return;
      }

    case vl32f:
      switch (to) {
        case vl8p:
        case vl8g:
          for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(VLScaleFloat(VLLoadFloat(src + 4 * x), 255));
          return;
        case vl16g:
          for (int x = 0; x < w; ++x)
            VLStore16(dst + 2 * x, static_cast<uint16_t>(VLScaleFloat(VLLoadFloat(src + 4 * x), 65535)));
          return;
        case vl48RGB:
          for (int x = 0; x < w; ++x) {
            const uint16_t v = static_cast<uint16_t>(VLScaleFloat(VLLoadFloat(src + 4 * x), 65535));
            VLStore16(dst + 6 * x, v), VLStore16(dst + 6 * x + 2, v), VLStore16(dst + 6 * x + 4, v);
          }
          return;
        default:
          fromColors([&](int x) {
            const uint8_t v = static_cast<uint8_t>(VLScaleFloat(VLLoadFloat(src + 4 * x), 255));
            return CreateRGB(v, v, v);
          });
          return;
      }

    case vlCMYK:
      // The row is converted as a whole, so that a profile transform gets it in one call, and then
      // written out in the layout wanted.
      VLCMYKRowToRGB(AsCMYK(src), AsRGB(fRGBRow.data()), static_cast<size_t>(w));
      if (to == vl24RGB) {
        std::memcpy(dst, fRGBRow.data(), static_cast<size_t>(w) * 3);
      } else {
        const TRGB* rgb = AsRGB(fRGBRow.data());
        fromColors([&](int x) { return rgb[x]; });
      }
      return;

    case vl48RGB:
      switch (to) {
        case vl8g:
          for (int x = 0; x < w; ++x)
            dst[x] = wt.Gray(VLLoad16(src + 6 * x) >> 8, VLLoad16(src + 6 * x + 2) >> 8, VLLoad16(src + 6 * x + 4) >> 8);
          return;
        case vl16g:
          for (int x = 0; x < w; ++x) {
            // Integer weights that add up to 1000, so white stays 65535 and pure red gives 212 *
            // 65535 / 1000 = 13893. The settings' weights are not used here.
            const int64_t v = (212 * int64_t{VLLoad16(src + 6 * x)} + 713 * int64_t{VLLoad16(src + 6 * x + 2)} +
                               75 * int64_t{VLLoad16(src + 6 * x + 4)}) /
                              1000;
            VLStore16(dst + 2 * x, static_cast<uint16_t>(std::min<int64_t>(v, 65535)));
          }
          return;
        case vl32f:
          for (int x = 0; x < w; ++x)
            VLStoreFloat(dst + 4 * x,
                         static_cast<float>((0.2126 * VLLoad16(src + 6 * x) + 0.7152 * VLLoad16(src + 6 * x + 2) +
                                             0.0722 * VLLoad16(src + 6 * x + 4)) /
                                            256.0 / 255.0));
          return;
        default:
          fromColors([&](int x) {
            return CreateRGB(static_cast<uint8_t>(VLLoad16(src + 6 * x) >> 8),
                             static_cast<uint8_t>(VLLoad16(src + 6 * x + 2) >> 8),
                             static_cast<uint8_t>(VLLoad16(src + 6 * x + 4) >> 8));
          });
          return;
      }

    case vlCIELab:
      fromColors([&](int x) {
        return VLCIELabToRGB(
            TCIELab{src[3 * x], static_cast<int8_t>(src[3 * x + 1]), static_cast<int8_t>(src[3 * x + 2])});
      });
      return;

    case vl32RGB:
      for (int x = 0; x < w; ++x) dst[3 * x] = src[4 * x], dst[3 * x + 1] = src[4 * x + 1], dst[3 * x + 2] = src[4 * x + 2];
      return;

    case vlNull:
      return;
  }
}

// ---------------------------------------------------------------------------
// Row colour conversion for the TIFF reader and writer

namespace {

// Finishes the pixels from index from onwards. Both outer bytes are read before either is written,
// so source and target may be the same row.
void SwapRedBluePlain(const uint8_t* s, uint8_t* d, size_t from, size_t pixels) {
  for (size_t i = from; i < pixels; ++i) {
    const uint8_t a = s[3 * i], b = s[3 * i + 2];
    d[3 * i + 1] = s[3 * i + 1];
    d[3 * i] = b, d[3 * i + 2] = a;
  }
}

#if defined(__x86_64__)
// Five pixels (15 bytes) per 16-byte step. In place or between distinct
// rows: byte 15 of each store is the source's own, untouched byte, rewritten
// by the next step; the last pixels are left to the plain loop.
__attribute__((target("ssse3"))) size_t SwapRedBlueVector(const uint8_t* s, uint8_t* d, size_t pixels) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  size_t i = 0;
  // A step changes 5 pixels but loads and stores 16 bytes, so at least 6 pixels (18 bytes) must
  // remain; with 5 the access would run one byte past the row.
  for (; i + 6 <= pixels; i += 5) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 3 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 3 * i), _mm_shuffle_epi8(v, mask));
  }
  return i;
}
#endif

}  // namespace

// Inverts as many bytes as both spans hold, eight at a time and the rest singly. The memcpy calls
// permit unaligned rows, and since each block is read before it is written, inverting in place
// works.
void VLInvertBytes(std::span<const uint8_t> src, std::span<uint8_t> dst) {
  const size_t n = std::min(src.size(), dst.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src.data() + i, 8);
    v = ~v;
    std::memcpy(dst.data() + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
}

// The pixel count is limited by the width and by both spans, so a short buffer shortens the work
// instead of being overrun. A negative width converts nothing.
void VLSwapRedBlue(std::span<const uint8_t> src, std::span<uint8_t> dst, int width) {
  size_t pixels = width > 0 ? static_cast<size_t>(width) : 0;
  pixels = std::min({pixels, src.size() / 3, dst.size() / 3});
  size_t done = 0;
#if defined(__x86_64__)
  // The processor is asked once and the answer kept; without SSSE3 done stays 0 and the plain loop
  // handles the whole row.
  static const bool vector = __builtin_cpu_supports("ssse3");
  if (vector) done = SwapRedBlueVector(src.data(), dst.data(), pixels);
#endif
  SwapRedBluePlain(src.data(), dst.data(), done, pixels);
}

// An installed ConvertColorFunction replaces the built-in conversion completely.
// VLDefaultConvertColor does not consult that setting, so such a function can call it for the
// cases it leaves alone.
void VLConvertColorRow(const void* InputScanline, TVLCMSColorSpace InputColorSpace, void* OutputScanline,
                       TVLCMSColorSpace OutputColorSpace, int PixelCount, TIOParams* IOParams) {
  const TVLConvertColorFunction& fn = VLGlobalSettings().ConvertColorFunction;
  if (fn) return fn(InputScanline, InputColorSpace, OutputScanline, OutputColorSpace, PixelCount, IOParams);
  VLDefaultConvertColor(InputScanline, InputColorSpace, OutputScanline, OutputColorSpace, PixelCount, IOParams);
}

// Tries an ICC transform first and falls back to the formulas, which cover conversions to or from
// BGR. The caller must supply rows large enough for PixelCount pixels in their colour space.
void VLDefaultConvertColor(const void* InputScanline, TVLCMSColorSpace InputColorSpace, void* OutputScanline,
                           TVLCMSColorSpace OutputColorSpace, int PixelCount, TIOParams* IOParams) {
  if (InputScanline == nullptr || OutputScanline == nullptr || PixelCount <= 0) return;
  // The record's own profiles, when colour management is on and they apply.
  if (VLGlobalSettings().EnableCMS && IOParams != nullptr && IOParams->HasOutputICCProfile()) {
    // The record's own input profile is preferred; the default profile steps in when it is absent
    // or not valid.
    const TVLICC* input = IOParams->HasInputICCProfile() ? &IOParams->InputICCProfile() : nullptr;
    if ((input == nullptr || !input->IsValid()) && IOParams->HasDefaultICCProfile())
      input = &IOParams->DefaultICCProfile();
    const TVLICC& output = IOParams->OutputICCProfile();
    // The IsApplied test prevents pixels that were already transformed from being transformed
    // again. If the transform returns false, control continues to the formulas below.
    if (input != nullptr && input->IsValid() && !input->IsApplied && output.IsValid() &&
        VLTransformRowICC(input->Raw, InputColorSpace, InputScanline, output.Raw, OutputColorSpace, OutputScanline,
                          PixelCount))
      return;
  }
  const auto* in = static_cast<const uint8_t*>(InputScanline);
  auto* out = static_cast<uint8_t*>(OutputScanline);
  const size_t n = static_cast<size_t>(PixelCount);

  if (OutputColorSpace == vlcmsBGR) {
    switch (InputColorSpace) {
      case vlcmsRGB:
        VLSwapRedBlue(std::span<const uint8_t>(in, n * 3), std::span<uint8_t>(out, n * 3), PixelCount);
        return;
      case vlcmsBGR:
        // memmove allows the input and output to be the same row or to overlap.
        std::memmove(out, in, n * 3);
        return;
      case vlcmsCMYK:
        VLCMYKRowToRGB(AsCMYK(in), AsRGB(out), n);
        return;
      case vlcmsCMYK6: {
        // Ink amounts of 6-byte pixels turned into the stored form; the
        // caller's row is left as it was.
        std::vector<TCMYK> cmyk(n);
        // Here 255 means full ink, the reverse of the stored form, so each value is subtracted
        // from 255. Only the first four bytes of each pixel are used.
        for (size_t i = 0; i < n; ++i)
          cmyk[i] = TCMYK{static_cast<uint8_t>(255 - in[6 * i]), static_cast<uint8_t>(255 - in[6 * i + 1]),
                          static_cast<uint8_t>(255 - in[6 * i + 2]), static_cast<uint8_t>(255 - in[6 * i + 3])};
        VLCMYKRowToRGB(cmyk.data(), AsRGB(out), n);
        return;
      }
      case vlcmsCIELab:
        for (size_t i = 0; i < n; ++i)
          AsRGB(out)[i] =
              VLCIELabToRGB(TCIELab{in[3 * i], static_cast<int8_t>(in[3 * i + 1]), static_cast<int8_t>(in[3 * i + 2])});
        return;
      case vlcmsGray8:
        // Runs from the last pixel to the first so that a grey row can be expanded in its own
        // buffer: pixel i is written at 3 * i or later, beyond all the samples still to be read.
        for (size_t i = n; i-- > 0;) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
        return;
      case vlcmsGray16:
        for (size_t i = 0; i < n; ++i) {
          const uint8_t v = static_cast<uint8_t>(VLLoad16(in + 2 * i) >> 8);
          out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = v;
        }
        return;
      case vlcmsRGB48:
        for (size_t i = 0; i < n; ++i) {
          const uint8_t r = static_cast<uint8_t>(VLLoad16(in + 6 * i) >> 8);
          const uint8_t g = static_cast<uint8_t>(VLLoad16(in + 6 * i + 2) >> 8);
          const uint8_t b = static_cast<uint8_t>(VLLoad16(in + 6 * i + 4) >> 8);
          out[3 * i] = b, out[3 * i + 1] = g, out[3 * i + 2] = r;
        }
        return;
      case vlcmsRGB48_SE:
        for (size_t i = 0; i < n; ++i) {
          // Takes the first byte of each sample, the high byte when samples are stored big-endian,
          // so no swapping is needed for an 8-bit result.
          const uint8_t r = in[6 * i], g = in[6 * i + 2], b = in[6 * i + 4];
          out[3 * i] = b, out[3 * i + 1] = g, out[3 * i + 2] = r;
        }
        return;
      case vlcmsYCBCR:
        for (size_t i = 0; i < n; ++i) {
          // Chroma is centred on 128. Y = 100, cb = 128, cr = 178 gives r = 100 + 70.1, g = 100 -
          // 35.7 and b = 100, truncated to 170, 64 and 100; results outside 0..255 are saturated.
          const double Y = in[3 * i], cb = in[3 * i + 1] - 128.0, cr = in[3 * i + 2] - 128.0;
          auto channel = [](double v) {
            double t = std::trunc(v);
            return static_cast<uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
          };
          const uint8_t r = channel(Y + 1.402 * cr);
          const uint8_t g = channel(Y - 0.34414 * cb - 0.71414 * cr);
          const uint8_t b = channel(Y + 1.772 * cb);
          out[3 * i] = b, out[3 * i + 1] = g, out[3 * i + 2] = r;
        }
        return;
    }
    return;
  }

  // From here on the input must be BGR. For a pair that has no branch, the output row keeps its
  // previous content.
  if (InputColorSpace != vlcmsBGR) return;
  switch (OutputColorSpace) {
    case vlcmsCMYK:
      VLRGBRowToCMYK(AsRGB(in), AsCMYK(out), n);
      return;
    case vlcmsCIELab:
      for (size_t i = 0; i < n; ++i) {
        const TCIELab lab = VLRGBToCIELab(AsRGB(in)[i]);
        out[3 * i] = lab.l, out[3 * i + 1] = static_cast<uint8_t>(lab.a), out[3 * i + 2] = static_cast<uint8_t>(lab.b);
      }
      return;
    case vlcmsGray8: {
      // The weights are fetched once per row, outside the loop, so all its pixels are weighted
      // alike.
      const TVLGrayWeights wt = TVLGrayWeights::FromSettings();
      for (size_t i = 0; i < n; ++i) out[i] = wt.Gray(in[3 * i + 2], in[3 * i + 1], in[3 * i]);
      return;
    }
    case vlcmsGray16: {
      const TVLGrayWeights wt = TVLGrayWeights::FromSettings();
      for (size_t i = 0; i < n; ++i)
        VLStore16(out + 2 * i, static_cast<uint16_t>(wt.Gray(in[3 * i + 2], in[3 * i + 1], in[3 * i]) << 8));
      return;
    }
    default:
      return;
  }
}
