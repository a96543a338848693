// Pixel value rules of the eleven pixel formats and the row conversions
// between them. Everything here works on raw rows, so the bitmap, the TIFF
// codec and the acquisition paths share one set of rules whatever storage
// the rows come from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "imaging/Defs.h"
#include "imaging/GlobalSettings.h"

class TVLQuantizer;
class TVLQuantizerSource;

// Grey weights in hundredths, taken from the settings once per row or image.
struct TVLGrayWeights {
  int r = 21, g = 71, b = 8;

  static TVLGrayWeights FromSettings() {
    const TVLGlobalSettings& s = VLGlobalSettings();
    return {s.RedToGrayCoef, s.GreenToGrayCoef, s.BlueToGrayCoef};
  }
  // Weighted sums above 100 % are clamped so a byte always results.
  uint8_t Gray(int red, int green, int blue) const {
    int v = (red * r + green * g + blue * b) / 100;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
  uint8_t Gray(TRGB c) const { return Gray(c.r, c.g, c.b); }
};

// Unaligned-safe loads and stores of the multi-byte samples.
inline uint16_t VLLoad16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void VLStore16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline float VLLoadFloat(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void VLStoreFloat(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// trunc(v * scale) limited to 0 .. max; NaN and out-of-range floats give a
// defined value instead of undefined behaviour.
inline int VLScaleFloat(float v, int max) {
  double d = static_cast<double>(v) * max;
  if (!(d > 0)) return 0;
  if (d >= max) return max;
  return static_cast<int>(d);
}

// 8-bit row bytes of vl24RGB to 16-bit grey: (212 R + 713 G + 75 B) x 257 div 1000.
inline uint16_t VLGray16FromRGB8(int r, int g, int b) {
  return static_cast<uint16_t>((212 * r + 713 * g + 75 * b) * 257 / 1000);
}

// Exchanges the first and third byte of each 3-byte pixel (R,G,B and B,G,R
// rows), in place or between distinct rows, as far as width and both spans
// go; in vector steps where the processor has them.
void VLSwapRedBlue(std::span<const uint8_t> src, std::span<uint8_t> dst, int width);
// dst[i] = ~src[i] for as many bytes as both hold (bilevel rows between
// 1-is-white and 1-is-black), eight bytes at a time.
void VLInvertBytes(std::span<const uint8_t> src, std::span<uint8_t> dst);

// Converts a row of PixelCount pixels through the process-wide
// ConvertColorFunction, or through VLDefaultConvertColor when none is set.
void VLConvertColorRow(const void* InputScanline, TVLCMSColorSpace InputColorSpace, void* OutputScanline,
                       TVLCMSColorSpace OutputColorSpace, int PixelCount, TIOParams* IOParams);

// The CMYK formulas (stored, inverted bytes: 255 = no ink).
TCMYK VLRGBToCMYKFormula(TRGB c);
TRGB VLCMYKToRGBFormula(TCMYK c);
// The CMYK rules as the library applies them: through the ICC transform when
// UseCMYKProfile is on and the transform can be had, else the formulas.
void VLRGBRowToCMYK(const TRGB* src, TCMYK* dst, size_t count);
void VLCMYKRowToRGB(const TCMYK* src, TRGB* dst, size_t count);
inline TCMYK VLRGBToCMYK(TRGB c) {
  TCMYK out;
  VLRGBRowToCMYK(&c, &out, 1);
  return out;
}
inline TRGB VLCMYKToRGB(TCMYK c) {
  TRGB out;
  VLCMYKRowToRGB(&c, &out, 1);
  return out;
}

// sRGB (D65) to and from the stored CIE L*a*b* bytes.
TCIELab VLRGBToCIELab(TRGB c);
TRGB VLCIELabToRGB(TCIELab c);

// One pixel of a row in any format read as, or written from, an RGB colour.
// Palette: the image's palette for vl8p (may be empty otherwise).
TRGB VLGetPixelValue(TVLPixelFormat format, const uint8_t* row, int x, std::span<const TRGB> palette);
// vl8p is written through its index, not a colour: nothing is stored for it.
void VLSetPixelValue(TVLPixelFormat format, uint8_t* row, int x, TRGB c);

// Bytes of one row of `width` pixels in `format`, without padding.
size_t VLRowBytes(TVLPixelFormat format, size_t width);

struct TVLConversionOptions {
  TVLDitherMethod DitherMethod = vlThreshold;
  // Display window of grey sources; equal values mean none.
  double BlackValue = 0;
  double WhiteValue = 0;
  // Palette of a vl8p source.
  std::span<const TRGB> SourcePalette;
};

// Converts the rows of one image from one pixel format to another. Created
// once per image: some conversions need the whole image first (the vl1g
// threshold needs the mean colour, a vl8p target from colour needs a
// quantizer), and error diffusion carries state from row to row, so rows
// must then be converted in order from the top.
//
//   TVLRowConverter conv(src, dst, width, options);
//   if (conv.NeedsStatistics()) for every row: conv.AddStatisticsRow(row);
//   if (conv.NeedsQuantizer()) conv.BuildQuantizer(rows, ncol);
//   for every row y from 0: conv.ConvertRow(y, srcRow, dstRow);
//   a vl8p destination then takes conv.DestPalette().
class TVLRowConverter {
 public:
  TVLRowConverter(TVLPixelFormat source, TVLPixelFormat dest, int width, const TVLConversionOptions& options = {});
  ~TVLRowConverter();
  TVLRowConverter(const TVLRowConverter&) = delete;
  TVLRowConverter& operator=(const TVLRowConverter&) = delete;

  TVLPixelFormat Source() const { return fSource; }
  TVLPixelFormat Dest() const { return fDest; }
  // True when the pair has its own rule (false: through vl24RGB).
  static bool IsDirect(TVLPixelFormat source, TVLPixelFormat dest);

  // Threshold dithering to vl1g needs the mean colour of the image.
  bool NeedsStatistics() const;
  void AddStatisticsRow(const uint8_t* src);

  // vl8p from a colour format: a quantizer built on the image seen as vl24RGB.
  // `image` hands out rows in the source format; they are turned into
  // vl24RGB here when the source is another format.
  bool NeedsQuantizer() const;
  void BuildQuantizer(TVLQuantizerSource& image, int ncol);
  const TVLQuantizer* Quantizer() const { return fQuantizer.get(); }

  void ConvertRow(int y, const uint8_t* src, uint8_t* dst);

  // Palette of a vl8p destination (256 entries).
  const std::array<TRGB, 256>& DestPalette() const { return fDestPalette; }

 private:
  void ConvertDirect(TVLPixelFormat from, TVLPixelFormat to, int y, const uint8_t* src, uint8_t* dst);
  void GrayRow(TVLPixelFormat from, const uint8_t* src, uint8_t* gray) const;
  void ToBilevel(int y, const uint8_t* gray, uint8_t* dst);
  void StatisticsRow(TVLPixelFormat from, const uint8_t* src);
  void BuildWindowTables();

  TVLPixelFormat fSource, fDest;
  int fWidth;
  TVLConversionOptions fOptions;
  std::vector<TRGB> fSourcePalette;  // copy: the caller's palette may move with its image
  TVLGrayWeights fWeights;
  bool fWindow = false;
  std::vector<uint8_t> fWindow8;   // vl8g value -> displayed byte
  std::vector<uint8_t> fWindow16;  // vl16g value -> displayed byte
  std::vector<uint8_t> fRGBRow;    // vl24RGB stage of routed conversions
  std::vector<uint8_t> fGrayRow;   // grey levels before bi-level reduction
  std::vector<int> fError;         // error diffusion: errors carried to the next row
  uint64_t fSum[3] = {0, 0, 0};
  uint64_t fCount = 0;
  std::array<TRGB, 256> fDestPalette{};
  std::unique_ptr<TVLQuantizer> fQuantizer;
  static constexpr int kIndexCacheBits = 16;
  static constexpr size_t kIndexCacheSize = size_t{1} << kIndexCacheBits;
  std::vector<uint32_t> fIndexCacheKey;  // colour -> palette index cache of vl8p targets
  std::vector<uint8_t> fIndexCacheValue;
};
