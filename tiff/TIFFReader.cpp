#include "tiff/TIFFReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/PixelConversion.h"
#include "tiff/CodecIO.h"
#include "tiff/JPEGCodec.h"
#include "tiff/Predictor.h"
#include "tiff/StripCodec.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFRowSource.h"
#include "tiff/TIFFTags.h"
#include "tiff/TIFFWriter.h"
#include "tiff/YCbCr.h"

namespace {

// Whether the page's strips are fax coded: the fax decoders deliver rows
// with 1 meaning white, whatever the photometric says.
bool FaxRows(int compression) {
  const TVLStripCodec* codec = VLFindStripCodec(compression);
  return codec != nullptr && codec->MakeDecoder == &VLMakeFaxStripDecoder;
}

// Samples that carry colour for a photometric; the next one (if any) may be alpha.
int ColourSamples(int photometric) {
  switch (photometric) {
    case kPhotometricRGB:
    case kPhotometricYCbCr:
    case kPhotometricCIELab: return 3;
    case kPhotometricSeparated: return 4;
    default: return 1;
  }
}

// Sample i of a row of bps-bit samples. Samples of 16, 24, 32 and 64 bits
// are in the file's byte order (64-bit ones give their top 32 bits); other
// depths are packed most significant bit first.
inline uint32_t GetSample(const uint8_t* row, size_t i, int bps, bool le) {
  switch (bps) {
    case 8: return row[i];
    case 16: return VLLoad16(row + 2 * i, le);
    case 24: {
      const uint8_t* p = row + 3 * i;
      return le ? p[0] | (p[1] << 8) | (uint32_t{p[2]} << 16) : (uint32_t{p[0]} << 16) | (p[1] << 8) | p[2];
    }
    case 32: return VLLoad32(row + 4 * i, le);
    case 64: return static_cast<uint32_t>(VLLoad64(row + 8 * i, le) >> 32);
    default: {
      uint64_t bit = static_cast<uint64_t>(i) * static_cast<unsigned>(bps);
      uint32_t v = 0;
      for (int b = 0; b < bps; ++b, ++bit) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
      return v;
    }
  }
}

// Writes sample i of a row packed most significant bit first (depths that
// are not whole bytes).
inline void PutPackedSample(uint8_t* row, size_t i, int bps, uint32_t v) {
  uint64_t bit = static_cast<uint64_t>(i) * static_cast<unsigned>(bps);
  for (int b = bps - 1; b >= 0; --b, ++bit) {
    const uint8_t m = static_cast<uint8_t>(0x80 >> (bit & 7));
    if ((v >> b) & 1u) row[bit >> 3] |= m;
    else row[bit >> 3] &= static_cast<uint8_t>(~m);
  }
}

inline float ToFloat(uint32_t v) {
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}

inline float HalfToFloat(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  float v;
  if (e == 0) v = std::ldexp(static_cast<float>(m), -24);
  else if (e == 31) v = m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else v = std::ldexp(static_cast<float>(m + 1024), e - 25);
  return (h & 0x8000) ? -v : v;
}

// Sample i of a row of IEEE floating point samples of 16, 32 or 64 bits.
inline float GetFloat(const uint8_t* row, size_t i, int bps, bool le) {
  switch (bps) {
    case 16: return HalfToFloat(VLLoad16(row + 2 * i, le));
    case 64: {
      const uint64_t b = VLLoad64(row + 8 * i, le);
      double d;
      std::memcpy(&d, &b, 8);
      return static_cast<float>(d);
    }
    default: return ToFloat(VLLoad32(row + 4 * i, le));
  }
}

// Whether the page's samples are floating point of a width the reader knows.
inline bool FloatSamples(int sampleFormat, int bps) {
  return sampleFormat == kSampleFormatIEEEFP && (bps == 16 || bps == 32 || bps == 64);
}

// A sample of vbps value bits scaled to 8 or 16 bits.
inline uint8_t To8(uint32_t v, int bps) {
  if (bps == 8) return static_cast<uint8_t>(v);
  if (bps > 8) return static_cast<uint8_t>(v >> (bps - 8));
  uint32_t max = (1u << bps) - 1;
  return static_cast<uint8_t>(v * 255 / max);
}
inline uint16_t To16(uint32_t v, int bps) {
  if (bps == 16) return static_cast<uint16_t>(v);
  if (bps > 16) return static_cast<uint16_t>(v >> (bps - 16));
  if (bps > 8) return static_cast<uint16_t>(v << (16 - bps));
  return static_cast<uint16_t>(To8(v, bps) * 257);
}
// A float in 0..1 (clamped; NaN counts as 0) scaled to 8 bits.
inline uint8_t UnitTo8(float f) {
  if (!(f > 0)) return 0;
  return f >= 1 ? 255 : static_cast<uint8_t>(std::lround(f * 255));
}

// Turns decoded chunky rows into rows of the bitmap's pixel format.
class TRowConverter {
 public:
  TRowConverter(int photometric, int spp, int bps, int sampleFormat, bool le, TVLPixelFormat target,
                bool alpha, int extraKind, const std::vector<uint16_t>& colorMap, bool colorMap8, bool lookMolli,
                int compression, TIOParams* params)
      : fPh(photometric), fSpp(spp), fBps(bps), fVBps(std::min(bps, 32)), fFmt(sampleFormat),
        fFloat(FloatSamples(sampleFormat, bps)), fLE(le), fTarget(target), fAlpha(alpha), fExtraKind(extraKind),
        fMap(colorMap), fMap8(colorMap8), fMolli(lookMolli), fComp(compression), fParams(params) {
    fAlphaIndex = ColourSamples(photometric);
    if (fAlphaIndex >= spp) fAlpha = false;
  }

  // Whether the page's layout is one this converter writes.
  bool Supported() const {
    if (fTarget == vl1g) return fBps == 1 && (fPh == kPhotometricMinIsWhite || fPh == kPhotometricMinIsBlack);
    // Each kind of row writes only the pixel formats it knows the size of.
    const TVLPixelFormat t = fTarget;
    switch (fPh) {
      case kPhotometricMinIsWhite:
      case kPhotometricMinIsBlack:
      case kPhotometricMask:
        if (t != vl8g && t != vl16g && t != vl32f && t != vl24RGB) return false;
        if (fFloat != (t == vl32f)) return false;
        break;
      case kPhotometricPalette:
        if (t != vl8p && t != vl24RGB) return false;
        break;
      case kPhotometricRGB:
        if (t != vl24RGB && t != vl48RGB) return false;
        if (fSpp == 1 && t != vl24RGB) return false;
        break;
      case kPhotometricSeparated:
        if (t != vlCMYK && t != vl24RGB) return false;
        break;
      default:
        if (t != vl24RGB) return false;
    }
    // Integer samples of 1 to 32 bits and of 64 bits; IEEE floats of 16, 32
    // and 64 bits. Complex samples (formats 5 and 6) have no pixel meaning.
    const bool intOk = fFmt != kSampleFormatIEEEFP && fFmt != kSampleFormatComplexInt &&
                       fFmt != kSampleFormatComplexIEEEFP && ((fBps >= 1 && fBps <= 32) || fBps == 64);
    const bool anyOk = intOk || fFloat;
    switch (fPh) {
      case kPhotometricMinIsWhite:
      case kPhotometricMinIsBlack:
      case kPhotometricMask: return anyOk;
      case kPhotometricPalette: return intOk && fBps <= 16 && !fMap.empty();
      case kPhotometricRGB: return fSpp >= 3 ? anyOk : (fSpp == 1 && fBps == 16 && intOk);
      case kPhotometricSeparated: return fSpp >= 4 && anyOk;
      case kPhotometricCIELab: return fSpp >= 3 && fBps == 8;
      default: return false;
    }
  }

  // Converts n pixels starting at decoded pixel 0 of src; dst is the bitmap
  // row (at the first pixel to write), alpha the mask row or null.
  void Convert(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    if (fTarget == vl1g) return Bilevel(src, n, dst);
    switch (fPh) {
      case kPhotometricRGB: return fSpp == 1 ? RGB555(src, n, dst) : RGB(src, n, dst, alpha);
      case kPhotometricPalette: return Palette(src, n, dst);
      case kPhotometricSeparated: return CMYK(src, n, dst, alpha);
      case kPhotometricCIELab: return Lab(src, n, dst);
      default: return Grey(src, n, dst, alpha);
    }
  }

 private:
  // Sample s scaled to 8 bits, whatever its kind.
  uint8_t Sample8(const uint8_t* src, size_t s) const {
    return fFloat ? UnitTo8(GetFloat(src, s, fBps, fLE)) : To8(GetSample(src, s, fBps, fLE), fVBps);
  }

  void Bilevel(const uint8_t* src, int n, uint8_t* dst) {
    // The bitmap holds 1 for white. Uncompressed and LZW-class data follow the
    // photometric; the fax decoders already deliver 1 for white.
    const bool fax = FaxRows(fComp);
    bool invert = fax ? fPh == kPhotometricMinIsBlack : fPh == kPhotometricMinIsWhite;
    size_t bytes = (static_cast<size_t>(n) + 7) / 8;
    if (invert)
      for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
    else
      std::memcpy(dst, src, bytes);
  }

  void Grey(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    const bool white = fPh == kPhotometricMinIsWhite;
    const size_t spp = static_cast<size_t>(fSpp);
    if (fFloat) {
      // Float pages go to vl32f only; they are clamped or rescaled as a whole afterwards.
      for (int x = 0; x < n; ++x) {
        float f = GetFloat(src, x * spp, fBps, fLE);
        if (white) f = 1.0f - f;
        std::memcpy(dst + 4 * x, &f, 4);
        if (fAlpha && alpha) alpha[x] = Sample8(src, x * spp + fAlphaIndex);
      }
      return;
    }
    if (fBps == 8 && spp == 1 && fTarget == vl8g) {
      if (white)
        for (int x = 0; x < n; ++x) dst[x] = static_cast<uint8_t>(255 - src[x]);
      else
        std::memcpy(dst, src, static_cast<size_t>(n));
      return;
    }
    if (fBps == 8 && spp == 1 && fTarget == vl24RGB && !alpha) {
      for (int x = 0; x < n; ++x) {
        uint8_t v = white ? static_cast<uint8_t>(255 - src[x]) : src[x];
        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
      }
      return;
    }
    // Signed samples wider than a byte are shown with 0 at mid-grey.
    const bool offset = fFmt == kSampleFormatInt && !white && fVBps >= 16;
    const uint32_t half = fVBps >= 32 ? 0x80000000u : 1u << (fVBps - 1);
    const uint32_t mask = fVBps >= 32 ? 0xFFFFFFFFu : (1u << fVBps) - 1;
    for (int x = 0; x < n; ++x) {
      uint32_t raw = GetSample(src, x * spp, fBps, fLE);
      if (offset) raw = (raw + half) & mask;
      switch (fTarget) {
        case vl16g: {
          uint16_t v = To16(raw, fVBps);
          if (white) v = static_cast<uint16_t>(65535 - v);
          VLStore16(dst + 2 * x, v, true);
          break;
        }
        default: {
          uint8_t v = (fBps == 16 && fMolli) ? static_cast<uint8_t>(raw >> 4) : To8(raw, fVBps);
          if (white) v = static_cast<uint8_t>(255 - v);
          if (fTarget == vl8g) dst[x] = v;
          else dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
        }
      }
      if (fAlpha && alpha) alpha[x] = Sample8(src, x * spp + fAlphaIndex);
    }
  }

  void Palette(const uint8_t* src, int n, uint8_t* dst) {
    const size_t entries = fMap.size() / 3;
    // The fax decoders deliver 1 for white, which is index 0.
    const uint32_t flip = FaxRows(fComp) ? 1 : 0;
    for (int x = 0; x < n; ++x) {
      uint32_t i = GetSample(src, static_cast<size_t>(x) * fSpp, fBps, fLE) ^ flip;
      if (fTarget == vl8p) {
        dst[x] = static_cast<uint8_t>(i);
        continue;
      }
      if (i >= entries) i = 0;
      auto ch = [&](size_t plane) {
        uint16_t v = fMap[plane * entries + i];
        return static_cast<uint8_t>(fMap8 ? v : v >> 8);
      };
      dst[3 * x] = ch(2);
      dst[3 * x + 1] = ch(1);
      dst[3 * x + 2] = ch(0);
    }
  }

  void RGB(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    const size_t spp = static_cast<size_t>(fSpp);
    if (fBps == 8 && fTarget == vl24RGB) {
      if (spp == 3) {
        VLConvertColorRow(src, vlcmsRGB, dst, vlcmsBGR, n, fParams);
        return;
      }
      const bool unassoc = spp >= 5 && fExtraKind == kExtraSampleAssocAlpha;
      for (int x = 0; x < n; ++x) {
        const uint8_t* p = src + x * spp;
        uint8_t r = p[0], g = p[1], b = p[2];
        if (fAlpha && alpha) {
          uint8_t a = p[3];
          alpha[x] = a;
          if (unassoc) {
            double f = std::max(a / 255.0, 1.0 / 255.0);
            r = static_cast<uint8_t>(std::min(255.0, r / f));
            g = static_cast<uint8_t>(std::min(255.0, g / f));
            b = static_cast<uint8_t>(std::min(255.0, b / f));
          }
        }
        dst[3 * x] = b, dst[3 * x + 1] = g, dst[3 * x + 2] = r;
      }
      return;
    }
    for (int x = 0; x < n; ++x) {
      uint16_t c[3];
      for (int s = 0; s < 3; ++s) {
        if (fFloat) {
          // Linear light to a display curve.
          const float f = GetFloat(src, x * spp + s, fBps, fLE);
          double v = std::pow(std::max(0.0, static_cast<double>(f)), 256.0 / 563.0);
          if (!(v <= 1.0)) v = 1.0;
          c[s] = fTarget == vl48RGB ? static_cast<uint16_t>(v * 65535)
                                    : static_cast<uint16_t>(std::lround(v * 255) * 257);
        } else {
          c[s] = To16(GetSample(src, x * spp + s, fBps, fLE), fVBps);
        }
      }
      if (fTarget == vl48RGB) {
        for (int s = 0; s < 3; ++s) VLStore16(dst + 6 * x + 2 * s, c[s], true);
      } else {
        dst[3 * x] = static_cast<uint8_t>(c[2] >> 8);
        dst[3 * x + 1] = static_cast<uint8_t>(c[1] >> 8);
        dst[3 * x + 2] = static_cast<uint8_t>(c[0] >> 8);
      }
      if (fAlpha && alpha) alpha[x] = Sample8(src, x * spp + 3);
    }
  }

  void RGB555(const uint8_t* src, int n, uint8_t* dst) {
    for (int x = 0; x < n; ++x) {
      uint16_t v = VLLoad16(src + 2 * x, true);
      dst[3 * x + 2] = static_cast<uint8_t>(((v >> 10) & 31) * 8);
      dst[3 * x + 1] = static_cast<uint8_t>(((v >> 5) & 31) * 8);
      dst[3 * x] = static_cast<uint8_t>((v & 31) * 8);
    }
  }

  void CMYK(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    const size_t spp = static_cast<size_t>(fSpp);
    fTmp.resize(static_cast<size_t>(n) * 4);
    for (int x = 0; x < n; ++x) {
      for (int s = 0; s < 4; ++s) fTmp[4 * x + s] = static_cast<uint8_t>(255 - Sample8(src, x * spp + s));
      if (fAlpha && alpha) alpha[x] = Sample8(src, x * spp + 4);
    }
    if (fTarget == vlCMYK) std::memcpy(dst, fTmp.data(), fTmp.size());
    else VLConvertColorRow(fTmp.data(), vlcmsCMYK, dst, vlcmsBGR, n, fParams);
  }

  void Lab(const uint8_t* src, int n, uint8_t* dst) {
    const size_t spp = static_cast<size_t>(fSpp);
    fTmp.resize(static_cast<size_t>(n) * 3);
    for (int x = 0; x < n; ++x) std::memcpy(&fTmp[3 * x], src + x * spp, 3);
    VLConvertColorRow(fTmp.data(), vlcmsCIELab, dst, vlcmsBGR, n, fParams);
  }

  int fPh, fSpp, fBps;
  int fVBps;  // value bits GetSample returns
  int fFmt;
  bool fFloat;
  bool fLE;
  TVLPixelFormat fTarget;
  bool fAlpha;
  int fExtraKind;
  const std::vector<uint16_t>& fMap;
  bool fMap8, fMolli;
  int fComp;
  TIOParams* fParams;
  int fAlphaIndex = 1;
  std::vector<uint8_t> fTmp;
};

// Whether turning R,G,B into the bitmap's B,G,R is the plain exchange of
// red and blue: colour management off and the library's own conversion in use.
bool PlainColourConversion() {
  const TVLGlobalSettings& g = VLGlobalSettings();
  if (g.EnableCMS) return false;
  using TFn = void (*)(const void*, TVLCMSColorSpace, void*, TVLCMSColorSpace, int, TIOParams*);
  const TFn* fn = g.ConvertColorFunction.target<TFn>();
  return fn && *fn == &VLDefaultConvertColor;
}

// Refuses the page: the reason goes to the page's record (the first one
// given stands) and the caller's Aborting flag is set.
void Refuse(const TProgressRec& progress, TIOParams& params, const std::string& why) {
  if (params.TIFF_LoadError.empty()) params.TIFF_LoadError = why;
  progress.Abort();
}

std::optional<uint64_t> MulChecked(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// Bytes of the file from chunk i on, up to `want` (or its byte count, or the file's end).
uint64_t ChunkBytesInFile(const std::vector<int64_t>& offs, size_t i, int64_t want, int64_t base, int64_t size) {
  if (i >= offs.size()) return 0;
  int64_t pos = 0;
  if (offs[i] < 0 || __builtin_add_overflow(base, offs[i], &pos) || pos >= size) return 0;
  const int64_t left = size - pos;
  return static_cast<uint64_t>(want > 0 ? std::min(want, left) : left);
}

// The chunk tables of the page: tiles when it is tiled and has tile offsets, else strips.
const std::vector<int64_t>& ChunkOffsets(const TTIFFReaderContext& c, bool tiled) {
  return tiled && !c.TileOffsets.empty() ? c.TileOffsets : c.StripOffsets;
}
const std::vector<int64_t>& ChunkByteCounts(const TTIFFReaderContext& c, bool tiled) {
  return tiled && !c.TileOffsets.empty() ? c.TileByteCounts : c.StripByteCounts;
}

// Uncompressed: the chunks must hold the bytes the page declares. A page
// short of little is still read as far as it goes (damaged, or cut off);
// one whose data holds less than half of it, by more than a MiB, is refused.
std::string UncompressedShortfall(const TTIFFReaderContext& c, const std::vector<int64_t>& offs, int64_t base,
                                  int64_t size, uint64_t rowBytes, uint64_t planes, bool planar) {
  const uint64_t W = static_cast<uint64_t>(c.ImageWidth), H = static_cast<uint64_t>(c.ImageHeight);
  std::optional<uint64_t> need;
  if (c.PhotometricInterpretation == kPhotometricYCbCr && !planar && c.BitsPerSample == 8 && c.SamplesPerPixel == 3) {
    const uint64_t sh = static_cast<uint64_t>(std::max(c.YCbCrSubSampling[0], 1));
    const uint64_t sv = static_cast<uint64_t>(std::max(c.YCbCrSubSampling[1], 1));
    need = MulChecked((W + sh - 1) / sh * (sh * sv + 2), (H + sv - 1) / sv);
  } else {
    const auto perPlane = MulChecked(rowBytes, H);
    if (perPlane) need = MulChecked(*perPlane, planes);
  }
  if (!need) return "its size is out of range";
  const uint64_t chunks = std::max<uint64_t>(offs.size(), 1);
  const uint64_t perChunk = (*need + chunks - 1) / chunks;
  uint64_t have = 0;
  for (size_t i = 0; i < offs.size() && have < *need; ++i)
    have += ChunkBytesInFile(offs, i, static_cast<int64_t>(std::min<uint64_t>(perChunk, INT64_MAX)), base, size);
  if (have < *need && *need - have > (uint64_t(1) << 20) && have < *need / 2)
    return "its strips hold " + std::to_string(have) + " of the " + std::to_string(*need) + " bytes it declares";
  return {};
}

// Why the data the page points at cannot hold the page it declares, or
// nothing. Checked before anything is allocated, so that a file of a few
// bytes cannot make the reader allocate and decode gigabytes. The codec
// table gives each codec's largest plausible expansion.
std::string DataShortfall(const TTIFFReaderContext& c, TVLStream& s, int64_t base, bool tiled, bool oldJpeg) {
  const int64_t size = s.Size();
  const std::vector<int64_t>& offs = ChunkOffsets(c, tiled);
  const std::vector<int64_t>& cnts = ChunkByteCounts(c, tiled);
  const uint64_t W = static_cast<uint64_t>(c.ImageWidth), H = static_cast<uint64_t>(c.ImageHeight);
  const bool planar = c.PlanarConfiguration == kPlanarSeparate && c.SamplesPerPixel > 1;
  const uint64_t planes = planar ? static_cast<uint64_t>(c.SamplesPerPixel) : 1;
  const uint64_t samples = planar ? 1 : static_cast<uint64_t>(c.SamplesPerPixel);
  const uint64_t rowBytes = (W * samples * static_cast<uint64_t>(c.BitsPerSample) + 7) / 8;

  if (c.Compression == kCompressionNone && !oldJpeg)
    return UncompressedShortfall(c, offs, base, size, rowBytes, planes, planar);
  const TVLStripCodec* codec = VLFindStripCodec(oldJpeg ? static_cast<int>(kCompressionOldJPEG) : c.Compression);
  // Lossless old-style JPEG is refused by name later.
  if (codec == nullptr || (c.Compression == kCompressionOldJPEG && !oldJpeg)) return {};
  uint64_t have = 0;
  for (size_t i = 0; i < offs.size(); ++i) {
    have += ChunkBytesInFile(offs, i, i < cnts.size() ? cnts[i] : 0, base, size);
    if (have > (uint64_t(1) << 50)) break;
  }
  if (oldJpeg && c.JPEGInterchangeFormat > 0) {
    int64_t pos = 0;
    if (!__builtin_add_overflow(base, c.JPEGInterchangeFormat, &pos) && pos >= 0 && pos < size)
      have += static_cast<uint64_t>(c.JPEGInterchangeFormatLength > 0 ? std::min(c.JPEGInterchangeFormatLength, size - pos)
                                                                         : size - pos);
  }
  const std::string refused = std::string("its ") + codec->Name + " data (" + std::to_string(have) +
                              " bytes) cannot expand to the page it declares";
  if (codec->MaxPixelsPerByte > 0) {
    const auto pixels = MulChecked(W, H);
    return !pixels || *pixels / codec->MaxPixelsPerByte > have ? refused : std::string();
  }
  if (codec->MaxRowsPerByte > 0) return H / codec->MaxRowsPerByte > have + offs.size() ? refused : std::string();
  if (codec->MaxExpansion > 0) {
    const auto pageRaw = MulChecked(rowBytes * planes, H);
    return !pageRaw || *pageRaw / codec->MaxExpansion > have ? refused : std::string();
  }
  return {};
}

TIOTIFFCompression CompressionEnum(int code, int64_t t4) {
  switch (code) {
    case kCompressionNone: return ioTIFF_UNCOMPRESSED;
    case kCompressionCCITTRLE: return ioTIFF_CCITT1D;
    case kCompressionCCITTFax3: return (t4 & kT4Option2D) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case kCompressionCCITTFax4: return ioTIFF_G4FAX;
    case kCompressionLZW: return ioTIFF_LZW;
    case kCompressionOldJPEG: return ioTIFF_OLDJPEG;
    case kCompressionJPEG: return ioTIFF_JPEG;
    case kCompressionAdobeDeflate: return ioTIFF_DEFLATE;
    case kCompressionPackBits: return ioTIFF_PACKBITS;
    case kCompressionDeflate: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret PhotometricEnum(int code) {
  switch (code) {
    case kPhotometricMinIsBlack: return ioTIFF_BLACKISZERO;
    case kPhotometricRGB: return ioTIFF_RGB;
    case kPhotometricPalette: return ioTIFF_RGBPALETTE;
    case kPhotometricMask: return ioTIFF_TRANSPMASK;
    case kPhotometricSeparated: return ioTIFF_CMYK;
    case kPhotometricYCbCr: return ioTIFF_YCBCR;
    case kPhotometricCIELab: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

int ClampInt(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

// Rotates or flips the page into the top-left orientation.
void ApplyOrientation(TVLBitmap& bmp, int orientation) {
  if (orientation < kOrientationTopRight || orientation > kOrientationLeftBottom) return;
  auto flipH = [&] { bmp.Flip(vlfdHorizontal); };
  auto flipV = [&] { bmp.Flip(vlfdVertical); };
  if (orientation == kOrientationTopRight) return flipH();
  if (orientation == kOrientationBottomRight) return flipH(), flipV();
  if (orientation == kOrientationBottomLeft) return flipV();
  // The rest swap rows and columns: transpose, then flip as the tag says.
  const int w = bmp.Width(), h = bmp.Height();
  const TVLPixelFormat pf = bmp.PixelFormat();
  TVLBitmap t;
  if (!t.Allocate(h, w, pf, 0)) return;
  bmp.CopyPaletteTo(&t);
  if (pf == vl1g) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = bmp.GetScanline(y);
      std::vector<uint8_t> row(src, src + (w + 7) / 8);
      for (int x = 0; x < w; ++x)
        if (row[x >> 3] & (0x80 >> (x & 7))) t.GetScanline(x)[y >> 3] |= static_cast<uint8_t>(0x80 >> (y & 7));
    }
  } else {
    const int bpp = bmp.BitCount() / 8;
    std::vector<uint8_t> row(static_cast<size_t>(w) * bpp);
    for (int y = 0; y < h; ++y) {
      std::memcpy(row.data(), bmp.GetScanline(y), row.size());
      for (int x = 0; x < w; ++x) std::memcpy(t.GetScanline(x) + static_cast<size_t>(y) * bpp, &row[x * bpp], bpp);
    }
  }
  t.SetParamsEnabled(false);
  bmp.AssignImage(&t);
  if (orientation == kOrientationRightTop || orientation == kOrientationRightBottom) flipH();
  if (orientation == kOrientationRightBottom || orientation == kOrientationLeftBottom) flipV();
}

// --- layout -------------------------------------------------------------------

// What the page turns into, decided from its tags before anything is allocated.
struct TPageLayout {
  TVLPixelFormat Format = vl24RGB;
  bool SampleShapeOk = false;  // samples the strip and tile loop can take apart
  bool HasAlpha = false;
  bool FloatToColour = false;  // grey floats decoded to vl32f, then turned into colour
  bool OldJpeg = false;
  bool Tiled = false;
  bool Predicted = false;  // rows carry differences to undo
  bool YCbCr = false;      // subsampled YCbCr strips that are not JPEG
};

// The bitmap's pixel format for a page of these samples. Without the native
// format every page becomes colour (vl24RGB), except bilevel pages and grey
// floats, which are rescaled on the way.
TVLPixelFormat ChoosePixelFormat(int ph, int spp, int bps, bool isFloat, bool native) {
  const bool grey = ph == kPhotometricMinIsWhite || ph == kPhotometricMinIsBlack;
  if (spp == 1 && bps == 1 && ph != kPhotometricPalette) return vl1g;
  if (!native) return grey && isFloat ? vl32f : vl24RGB;
  if (ph == kPhotometricPalette && bps == 8 && spp == 1) return vl8p;
  if (grey && bps == 8 && spp == 1) return vl8g;
  if (grey && isFloat) return vl32f;
  if (grey && bps == 16) return vl16g;
  if (grey && bps == 12 && spp == 1) return vl16g;
  if (ph == kPhotometricSeparated && bps == 8 && spp >= 4) return vlCMYK;
  if (ph == kPhotometricSeparated && bps == 16 && spp == 4) return vlCMYK;
  if (ph == kPhotometricRGB && bps == 16 && spp == 3) return vl48RGB;
  if (ph == kPhotometricRGB && isFloat && spp == 3) return vl48RGB;
  return vl24RGB;
}

// Whether the page carries alpha to read: also any page whose first extra
// sample is alpha, so that no alpha is dropped.
bool PageHasAlpha(const TTIFFReaderContext& c) {
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample, ex = c.ExtraSamples, exn = c.ExtraSamplesCount;
  return (spp == 4 && ex == kExtraSampleUnassocAlpha) || (spp >= 4 && exn >= 1) || (spp == 2 && bps == 8) ||
         (spp >= 2 && ex == kExtraSampleAssocAlpha) || (spp == 4 && c.PhotometricInterpretation == kPhotometricRGB) ||
         (spp >= 2 && exn >= 1 && ex == kExtraSampleUnassocAlpha);
}

TPageLayout PlanPage(const TTIFFReaderContext& c, bool native) {
  TPageLayout l;
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample, ph = c.PhotometricInterpretation;
  l.SampleShapeOk = spp >= 1 && spp <= 64 && ((bps >= 1 && bps <= 32) || bps == 64);
  l.HasAlpha = !c.IgnoreAlpha && l.SampleShapeOk && PageHasAlpha(c);
  l.Format = ChoosePixelFormat(ph, spp, bps, FloatSamples(c.SampleFormat, bps), native);
  l.FloatToColour = l.Format == vl32f && !native;
  // Old-style JPEG: by its compression, or by an interchange stream on a page
  // whose compression says nothing else; lossless processes are not read as it.
  l.OldJpeg = (c.Compression == kCompressionOldJPEG ||
               (c.JPEGInterchangeFormat != 0 && c.Compression != kCompressionLZW && c.Compression != kCompressionJPEG)) &&
              c.JPEGProc <= kJPEGProcBaseline;
  l.Tiled = c.TileWidth > 0 && c.TileLength > 0;
  const TVLStripCodec* codec = VLFindStripCodec(c.Compression);
  l.Predicted = codec != nullptr && codec->TakesPredictor && c.Predictor != kPredictorNone;
  l.YCbCr = ph == kPhotometricYCbCr && c.Compression != kCompressionJPEG && c.Compression != kCompressionOldJPEG;
  return l;
}

// The page's kind of samples in words, for refusals.
std::string LayoutText(const TTIFFReaderContext& c) {
  static const char* const names[] = {"white-is-zero grey", "black-is-zero grey", "RGB", "palette", "mask",
                                      "CMYK", "YCbCr", "photometric 7", "CIE L*a*b*"};
  const int ph = c.PhotometricInterpretation, spp = c.SamplesPerPixel;
  const std::string kind = ph >= 0 && ph <= kPhotometricCIELab ? names[ph] : "photometric " + std::to_string(ph);
  const char* format = c.SampleFormat == kSampleFormatIEEEFP ? " floating point"
                       : c.SampleFormat == kSampleFormatInt  ? " signed"
                                                             : "";
  return kind + " with " + std::to_string(spp) + " sample" + (spp == 1 ? "" : "s") + " of " +
         std::to_string(c.BitsPerSample) + " bits" + format +
         (c.PlanarConfiguration == kPlanarSeparate && spp > 1 ? " in separate planes" : "");
}

// Why the decoders below cannot turn the page's layout into faithful pixels,
// or nothing.
std::string LayoutRefusal(const TTIFFReaderContext& c, const TPageLayout& l, TIOParams& params) {
  if (l.OldJpeg) return {};
  const int spp = c.SamplesPerPixel, bps = c.BitsPerSample, ph = c.PhotometricInterpretation;
  if (!l.SampleShapeOk) return LayoutText(c) + " is not supported";
  const TVLStripCodec* codec = VLFindStripCodec(c.Compression);
  if (codec == nullptr) return "compression " + std::to_string(c.Compression) + " is not supported";
  // Old-style JPEG that is not read as such above is lossless.
  if (c.Compression == kCompressionOldJPEG) return "lossless old-style JPEG is not supported";
  if (FaxRows(c.Compression) && (bps != 1 || spp != 1)) return "fax compression of " + LayoutText(c) + " is not supported";
  const bool jpeg = c.Compression == kCompressionJPEG;
  if (jpeg && bps != 8) return "JPEG data of " + std::to_string(bps) + " bits is not supported";
  if (l.Predicted) {
    const bool ok = (c.Predictor == kPredictorHorizontal && (bps == 8 || bps == 16 || bps == 32 || bps == 64)) ||
                    (c.Predictor == kPredictorFloatingPoint && c.SampleFormat == kSampleFormatIEEEFP && bps % 8 == 0);
    if (!ok) return "Predictor " + std::to_string(c.Predictor) + " with " + LayoutText(c) + " is not supported";
  }
  if (l.YCbCr) {
    if (!VLYCbCrValidSubsampling(c.YCbCrSubSampling[0], c.YCbCrSubSampling[1]) || bps != 8 || spp != 3 ||
        c.PlanarConfiguration == kPlanarSeparate)
      return "uncompressed " + LayoutText(c) + " is only read with 3 interleaved 8-bit samples";
  } else if (!jpeg) {
    const TRowConverter probe(ph, spp, bps, c.SampleFormat, c.LittleEndian, l.Format, false, 0, c.ColorMap,
                              c.ColorMapIs8Bit, false, c.Compression, &params);
    if (!probe.Supported())
      return ph == kPhotometricPalette && c.ColorMap.empty() ? "its colour map is missing"
                                                            : LayoutText(c) + " is not supported";
  }
  return {};
}

// Why a page of this layout is not decoded at all: data past the end of the
// file, a page too large, or a layout the decoders cannot turn into faithful
// pixels; nothing when it can be. Checked before any allocation.
std::string DecodeRefusal(const TTIFFReaderContext& c, const TPageLayout& l, TVLStream& s, int64_t base,
                          TIOParams& params) {
  if (const std::string shortfall = DataShortfall(c, s, base, l.Tiled, l.OldJpeg); !shortfall.empty()) return shortfall;
  const auto W = static_cast<uint64_t>(c.ImageWidth), H = static_cast<uint64_t>(c.ImageHeight);
  const uint64_t bmpRow = (W * VLBitsPerPixel(l.Format) + 31) / 32 * 4;
  const auto bmpBytes = MulChecked(bmpRow, H);
  if (!bmpBytes || *bmpBytes > c.Limits.MaxImageBytes) return "the page is too large to decode";
  if (l.HasAlpha && W * H > c.Limits.MaxImageBytes) return "the page is too large to decode";
  return LayoutRefusal(c, l, params);
}

// --- decoding -----------------------------------------------------------------

// Decodes the pixels of one page whose layout is planned and whose bitmap
// (and alpha mask) are allocated.
class TPageDecoder {
 public:
  // Band: rows are not placed in the bitmap but handed out a strip at a
  // time in file sample order (DecodeBandFor), for pages whose rows need no
  // conversion (TIFFOpenPageRows decides).
  TPageDecoder(TTIFFReaderContext& c, TVLBitmap& bmp, TVLBitmap* mask, const TPageLayout& layout, TVLStream& s,
               int64_t base, TProgressRec& p, TIOParams& params, bool band = false)
      : C(c), Bmp(bmp), Mask(mask), L(layout), S(s), Base(base), P(p), Params(params), W(c.ImageWidth),
        H(c.ImageHeight), PixelBytes(static_cast<size_t>(std::max(VLBitsPerPixel(layout.Format) / 8, 1))),
        Molli(c.Software.compare(0, 15, "Look@Molli v1.1") == 0), Band(band) {
    // Strip pages leave their pixels unfilled: every row is written by the
    // decoder, and rows no strip reaches are cleared at the end.
    if (!L.Tiled) RowDone.assign(static_cast<size_t>(H), 0);
    // 8-bit R,G,B rows with horizontal differences go into the page in one pass.
    PredictedBGR = C.Predictor == kPredictorHorizontal && L.Predicted && C.PlanarConfiguration != kPlanarSeparate &&
                   C.PhotometricInterpretation == kPhotometricRGB && C.SamplesPerPixel == 3 &&
                   C.BitsPerSample == 8 && L.Format == vl24RGB && !Mask && PlainColourConversion() && !Band;
  }

  // Band mode: decodes strip i into the band. False when the strip does not
  // give all its rows whole (damaged, refused, narrower than the page).
  bool DecodeBand(size_t i) {
    const int64_t rps = std::max<int64_t>(C.RowsPerStrip, 1);
    const int64_t y0 = static_cast<int64_t>(i) * rps;
    // As many strips as the strip loop finds: a page short of strips is the bitmap path's to blank.
    const bool planar = C.PlanarConfiguration == kPlanarSeparate && C.SamplesPerPixel > 1;
    const size_t strips = C.StripOffsets.size() / static_cast<size_t>(planar ? C.SamplesPerPixel : 1);
    if (y0 >= H || i >= strips) return false;
    const int64_t rows = std::min(rps, H - y0);
    if (!ChunkConv) MakeChunkConverter();
    BandCount = 0;
    return DecodeChunk(0, y0, W, rows, i) && !BandFailed && !P.IsAborting() && BandY0 == y0 && BandCount == rows &&
           (C.Report == nullptr || C.Report->Reason.empty());
  }
  // Band mode: the band that holds row y. JPEG strips give their rows a few
  // at a time (DecodeJpegBand); other strips are decoded whole.
  bool DecodeBandFor(int64_t y) {
    if (C.Compression == kCompressionJPEG) return DecodeJpegBand(y);
    return DecodeBand(static_cast<size_t>(y / std::max<int64_t>(C.RowsPerStrip, 1)));
  }
  // Row y of the band, or empty when the band does not hold it.
  std::span<const uint8_t> BandRow(int64_t y) const {
    if (y < BandY0 || y >= BandY0 + BandCount) return {};
    return std::span<const uint8_t>(BandRows + static_cast<size_t>(y - BandY0) * BandRowBytes, BandRowBytes);
  }

  void Run() {
    if (L.OldJpeg) DecodeOldJpeg();
    else if (L.SampleShapeOk) DecodeChunks();
  }

  // Rows no chunk reached are blank, and so are the bytes past the last
  // pixel of the others: strip pages in memory may get a block an earlier
  // page used (pages in a file start blank, and each row fetched costs I/O).
  void ClearRowsNotReached() {
    const size_t rowLen = static_cast<size_t>(Bmp.RowLen());
    const size_t used = Bmp.Location() == vlFile ? rowLen
                        : std::min(rowLen, static_cast<size_t>((W * VLBitsPerPixel(L.Format) + 7) / 8));
    for (size_t y = 0; y < RowDone.size(); ++y) {
      if (!RowDone[y]) std::memset(Bmp.GetScanline(static_cast<int>(y)), 0, rowLen);
      else if (used < rowLen) std::memset(Bmp.GetScanline(static_cast<int>(y)) + used, 0, rowLen - used);
    }
  }

 private:
  void Refuse(const std::string& why) { ::Refuse(P, Params, why); }

  // Reads up to Count bytes at Offset (0: to the end of the stream) into Buf,
  // never more than the stream holds. Buf only grows, so strips reuse it.
  template <class Buffer>
  std::span<uint8_t> ReadChunk(int64_t Offset, int64_t Count, Buffer& Buf) {
    const int64_t size = S.Size();
    const int64_t pos = Base + Offset;
    if (Offset < 0 || pos < 0 || pos >= size) return {};
    const int64_t avail = size - pos;
    int64_t n = Count <= 0 ? avail : std::min(Count, avail);
    const int64_t cap = static_cast<int64_t>(C.Limits.MaxStripBytes * 2 + 65536);
    n = std::min(n, cap);
    if (Buf.size() < static_cast<size_t>(n)) Buf.resize(static_cast<size_t>(n));
    S.Seek(pos, soBeginning);
    return std::span<uint8_t>(Buf.data(), S.Read(Buf.data(), static_cast<size_t>(n)));
  }
  std::vector<uint8_t> ReadChunk(int64_t Offset, int64_t Count) {
    std::vector<uint8_t> out;
    out.resize(ReadChunk(Offset, Count, out).size());
    return out;
  }
  // Stored bytes are read over, so their buffer is not cleared first.
  struct TReadBuffer {
    std::unique_ptr<uint8_t[]> Data;
    size_t Size = 0;
    size_t size() const { return Size; }
    uint8_t* data() const { return Data.get(); }
    void resize(size_t n) { Data.reset(new uint8_t[n]), Size = n; }
  };
  // Chunk i of the page's chunk table, as its byte count says.
  std::vector<uint8_t> ReadChunkAt(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts, size_t i) {
    return ReadChunk(offs[i], i < cnts.size() ? cnts[i] : 0);
  }

  std::unique_ptr<TRowConverter> MakeConverter(int ph, int spp, int bps) const {
    return std::make_unique<TRowConverter>(ph, spp, bps, C.SampleFormat, C.LittleEndian, L.Format, L.HasAlpha,
                                           C.ExtraSamplesVal[0], C.ColorMap, C.ColorMapIs8Bit, Molli, C.Compression,
                                           &Params);
  }

  void ReportProgress(int64_t y) {
    if (P.OnProgress) P.OnProgress(P.Sender, static_cast<int>(y * 100 / H));
  }

  // Places decoded rows (Wc pixels wide) at (x0, y0), clipped to the page.
  // Rows of predictedBGR pages still hold their differences.
  bool Place(TRowConverter& conv, const uint8_t* rows, size_t rowBytes, int64_t Wc, int64_t R, int64_t x0, int64_t y0);
  VLJpegColorHint JpegHint() const {
    const int ph = C.PhotometricInterpretation;
    return ph == kPhotometricRGB         ? vljhRGB
           : ph == kPhotometricSeparated ? vljhCMYK
           : ph == kPhotometricYCbCr     ? vljhYCbCr
                                         : vljhAuto;
  }
  // How the converter takes libjpeg's rows of that many components.
  static int JpegPhotometric(int comps) {
    return comps == 1 ? kPhotometricMinIsBlack : comps == 4 ? kPhotometricSeparated : kPhotometricRGB;
  }
  // Band mode, JPEG strips: the next rows of the strip that holds row y,
  // kJpegBandRows at a time from its open stream, so the band stays small
  // however tall the strip (one strip per page, as our writer stores JPEG).
  // False as DecodeBand is: the strip does not give all its rows whole.
  bool DecodeJpegBand(int64_t y);
  // One JPEG stream into the page at (x0, y0), at most maxRows rows; the rows decoded.
  int DecodeJpeg(std::span<const uint8_t> tables, std::span<const uint8_t> data, int64_t x0, int64_t y0,
                 int64_t maxRows, std::string& error, int& streamHeight);
  // A stream that breaks off in its second half leaves a usable page; one
  // that gives less is refused.
  bool CheckJpeg(int rows, int64_t maxRows, int64_t y0, const std::string& error) {
    if (!error.empty() && static_cast<int64_t>(rows) * 2 <= std::min(maxRows, H - y0))
      return Refuse("its JPEG data cannot be decoded: " + error), false;
    if (!error.empty()) C.NoteDamage("its JPEG data is damaged (" + error + ")", true);
    return !P.IsAborting();
  }
  bool PlaceJpeg(std::span<const uint8_t> tables, std::span<const uint8_t> data, int64_t x0, int64_t y0,
                 int64_t maxRows) {
    std::string error;
    int streamHeight = 0;
    const int rows = DecodeJpeg(tables, data, x0, y0, maxRows, error, streamHeight);
    return CheckJpeg(rows, maxRows, y0, error);
  }

  // Old-style JPEG comes in three shapes: an interchange stream that holds
  // the whole page or only its header (then the strips carry the coded
  // data, one stream across them), table tags from which every strip or
  // tile gets a header of its own, or strips that are streams themselves.
  void DecodeOldJpeg();
  void OldJpegInterchange(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts);
  void OldJpegFromTableTags(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts, int64_t cw,
                            int64_t chh, int64_t across, bool tiles);
  void OldJpegStripStreams(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts, int64_t cw,
                           int64_t chh, int64_t across);

  // The strip and tile loop, and the converter of its rows.
  void DecodeChunks();
  void MakeChunkConverter();
  // Decodes the chunk(s) of a block of Wc x R pixels at (x0, y0) and places them.
  bool DecodeChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index);
  bool DecodeYCbCrChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index);
  bool DecodeSampleChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index);
  // The codec table's decoder for rows of `wide` pixels; null when there is none.
  TVLStripDecoder* StripDecoder(size_t wide);
  // One chunk's stored bytes into Rows rows of RowBytes through the codec table.
  TVLStripResult DecodeStored(std::span<uint8_t> data, size_t rowBytes, size_t rows, uint8_t* out, size_t wide);
  // A whole-width strip decoded straight into the page's rows at y0, where
  // its rows are the page's (fax rows of a min-is-white page) and its codec
  // writes whole rows; false when it cannot, and nothing was written.
  bool DecodeIntoPage(std::span<uint8_t> data, size_t rowBytes, int64_t R, int64_t y0, size_t index);
  void NoteChunk(size_t i, TVLStripResult res) {
    if (res == TVLStripResult::Ok) return;
    const bool usable = res == TVLStripResult::Damaged;
    C.NoteDamage(std::string(L.Tiled ? "tile " : "strip ") + std::to_string(i + 1) +
                     (usable ? " is damaged" : " cannot be decoded"),
                 usable);
  }
  // Undoes the predictor on R rows of Wc pixels of `samples` samples.
  void UndoPredictor(uint8_t* rows, size_t rowBytes, int64_t Wc, int64_t R, int samples) const {
    if (!L.Predicted) return;
    const int bps = C.BitsPerSample;
    for (int64_t r = 0; r < R; ++r) {
      const std::span<uint8_t> row(rows + r * rowBytes, rowBytes);
      // Float pages are clamped or rescaled as a whole once decoded.
      if (C.Predictor == kPredictorHorizontal) VLUndoHorizontalPredictor(row, static_cast<int>(Wc), samples, bps, !C.LittleEndian);
      else VLUndoFloatPredictor(row, static_cast<int>(Wc), samples, bps / 8, !C.LittleEndian, false);
    }
  }
  // Puts the samples of plane p (R rows of Wc) into their places in the chunky rows.
  void InterleavePlane(const uint8_t* plane, uint64_t planeRow, uint8_t* chunky, uint64_t chunkyRow, int64_t Wc,
                       int64_t R, int p) const;

  TTIFFReaderContext& C;
  TVLBitmap& Bmp;
  TVLBitmap* Mask;
  const TPageLayout& L;
  TVLStream& S;
  int64_t Base;
  TProgressRec& P;
  TIOParams& Params;
  const int64_t W, H;
  const size_t PixelBytes;
  const bool Molli;
  bool PredictedBGR = false;
  std::vector<uint8_t> RowDone;  // strip pages: which rows a strip wrote
  std::vector<uint8_t> RowTmp, AlphaTmp;
  const TRowConverter* ChunkConv = nullptr;  // the converter of strip and tile rows (not of JPEG rows)
  std::unique_ptr<TRowConverter> ChunkConvOwned;
  std::vector<uint8_t> ChunkyBuf, PlaneBuf;
  TReadBuffer DataBuf;
  std::unique_ptr<TVLStripDecoder> Decoder;
  size_t DecoderWide = 0;
  // Band mode: the rows of the strip decoded last (in the stream's memory, a
  // read or decoding buffer, or JpegBand), valid until the next strip.
  const bool Band;
  bool BandFailed = false;
  const uint8_t* BandRows = nullptr;
  size_t BandRowBytes = 0;
  int64_t BandY0 = -1, BandCount = 0;
  std::vector<uint8_t> JpegBand, BandBuf;
  // Band mode, JPEG: the strip whose stream is open, its first row, the rows
  // it gives the page, and how many of them came.
  static constexpr int kJpegBandRows = 16;
  std::unique_ptr<TVLJpegRowReader> Jpeg;
  size_t JpegStrip = 0;
  int64_t JpegY0 = 0, JpegRows = 0, JpegDone = 0;
};

bool TPageDecoder::Place(TRowConverter& conv, const uint8_t* rows, size_t rowBytes, int64_t Wc, int64_t R, int64_t x0,
                         int64_t y0) {
  if (Band) {
    // Whole rows of file samples, as the band.
    if (x0 != 0 || Wc != W) return BandFailed = true, false;
    BandRows = rows, BandRowBytes = rowBytes, BandY0 = y0, BandCount = std::min(R, H - y0);
    // Bilevel rows are the bitmap's: 1 white, as the converter makes them.
    const bool invert = FaxRows(C.Compression) ? C.PhotometricInterpretation == kPhotometricMinIsBlack
                                               : C.PhotometricInterpretation == kPhotometricMinIsWhite;
    if (L.Format == vl1g && invert) {
      const size_t n = static_cast<size_t>(BandCount) * rowBytes;
      if (BandBuf.size() < n) BandBuf.resize(n);
      VLInvertBytes(std::span<const uint8_t>(rows, n), std::span<uint8_t>(BandBuf.data(), n));
      BandRows = BandBuf.data();
    }
    return true;
  }
  if (x0 >= W) return true;
  const int n = static_cast<int>(std::min(Wc, W - x0));
  const bool bitOffset = L.Format == vl1g && (x0 & 7) != 0;
  for (int64_t r = 0; r < R; ++r) {
    const int64_t y = y0 + r;
    if (y >= H) break;
    const uint8_t* src = rows + static_cast<size_t>(r) * rowBytes;
    uint8_t* aRow = nullptr;
    if (Mask) {
      AlphaTmp.resize(static_cast<size_t>(n));
      aRow = AlphaTmp.data();
    }
    uint8_t* dst = Bmp.GetScanline(static_cast<int>(y));
    if (bitOffset) {
      RowTmp.assign((static_cast<size_t>(n) + 7) / 8 + 1, 0);
      conv.Convert(src, n, RowTmp.data(), aRow);
      for (int x = 0; x < n; ++x) {
        const int64_t bx = x0 + x;
        const uint8_t bit = static_cast<uint8_t>(0x80 >> (bx & 7));
        if (RowTmp[x >> 3] & (0x80 >> (x & 7))) dst[bx >> 3] |= bit;
        else dst[bx >> 3] &= static_cast<uint8_t>(~bit);
      }
    } else {
      const size_t off = L.Format == vl1g ? static_cast<size_t>(x0 / 8) : static_cast<size_t>(x0) * PixelBytes;
      if (PredictedBGR && &conv == ChunkConv)
        VLUndoHorizontalPredictorToBGR(std::span<const uint8_t>(src, rowBytes),
                                       std::span<uint8_t>(dst + off, static_cast<size_t>(n) * 3), n);
      else
        conv.Convert(src, n, dst + off, aRow);
    }
    if (Mask) std::memcpy(Mask->GetScanline(static_cast<int>(y)) + x0, AlphaTmp.data(), static_cast<size_t>(n));
    if (!RowDone.empty()) RowDone[static_cast<size_t>(y)] = 1;
    if (x0 == 0) ReportProgress(y);
    if (P.IsAborting()) return false;
  }
  return true;
}

bool TPageDecoder::DecodeJpegBand(int64_t y) {
  const int64_t rps = std::max<int64_t>(C.RowsPerStrip, 1);
  const size_t i = static_cast<size_t>(y / rps);
  auto fail = [&] {
    Jpeg.reset();
    return BandFailed = true, false;
  };
  if (!Jpeg || JpegStrip != i) {
    // The same strips as DecodeBand reads, and the refusals of a page load.
    const int64_t y0 = static_cast<int64_t>(i) * rps;
    const bool planar = C.PlanarConfiguration == kPlanarSeparate && C.SamplesPerPixel > 1;
    const size_t strips = C.StripOffsets.size() / static_cast<size_t>(planar ? C.SamplesPerPixel : 1);
    if (y0 >= H || i >= strips || Mask) return fail();
    Jpeg = std::make_unique<TVLJpegRowReader>();
    const std::span<const uint8_t> data =
        ReadChunk(C.StripOffsets[i], i < C.StripByteCounts.size() ? C.StripByteCounts[i] : 0, DataBuf);
    if (!Jpeg->Open(C.JPEGTables, data, JpegHint(), C.Limits.MaxStripBytes)) return fail();
    const TVLJpegRowsInfo& info = Jpeg->Info();
    // Rows as libjpeg gives them (R,G,B or grey) are the band: the page's whole width only.
    const bool fits = info.Components == (L.Format == vl8g ? 1 : 3) && (L.Format == vl8g || L.Format == vl24RGB) &&
                      info.Width == W && MakeConverter(JpegPhotometric(info.Components), info.Components, 8)->Supported();
    if (!fits) return fail();
    JpegStrip = i, JpegY0 = y0, JpegRows = std::min(rps, H - y0), JpegDone = 0;
  }
  if (y < JpegY0 + JpegDone || P.IsAborting()) return fail();  // rows are asked for top down
  const int want = static_cast<int>(std::min<int64_t>(kJpegBandRows, JpegRows - JpegDone));
  const size_t rowBytes = Jpeg->RowBytes();
  if (JpegBand.size() < static_cast<size_t>(kJpegBandRows) * rowBytes) JpegBand.resize(kJpegBandRows * rowBytes);
  if (want <= 0 || Jpeg->Read(JpegBand.data(), rowBytes, want) != want || Jpeg->Failed() || Jpeg->Warned())
    return fail();
  BandRows = JpegBand.data(), BandRowBytes = rowBytes, BandY0 = JpegY0 + JpegDone, BandCount = want;
  JpegDone += want;
  if (JpegDone == JpegRows) {
    // The stream's rows below the strip are decoded and dropped, as a page
    // load does: damage there refuses the band too.
    std::vector<uint8_t> scratch(rowBytes);
    while (Jpeg->RowsRead() < Jpeg->Info().Height && Jpeg->Read(scratch.data(), rowBytes, 1) == 1) {
    }
    if (!Jpeg->Error().empty()) return fail();
  }
  return !BandFailed && (C.Report == nullptr || C.Report->Reason.empty());
}

int TPageDecoder::DecodeJpeg(std::span<const uint8_t> tables, std::span<const uint8_t> data, int64_t x0, int64_t y0,
                             int64_t maxRows, std::string& error, int& streamHeight) {
  const VLJpegColorHint hint = JpegHint();
  std::unique_ptr<TRowConverter> conv;
  std::vector<uint8_t> rowBuf;
  int jw = 0, comps = 0;
  bool direct = false, stopped = false;
  int64_t pending = -1;
  auto flush = [&] {
    if (pending >= 0 && !stopped && !direct) stopped = !Place(*conv, rowBuf.data(), rowBuf.size(), jw, 1, x0, y0 + pending);
    pending = -1;
  };
  auto begin = [&](const TVLJpegRowsInfo& info, bool& bgr) {
    jw = info.Width, comps = info.Components;
    streamHeight = info.Height;
    conv = MakeConverter(JpegPhotometric(comps), comps, 8);
    if (!conv->Supported()) return false;
    // Colour rows that fit the page are decoded straight into it as B,G,R.
    direct = L.Format == vl24RGB && comps == 3 && !Mask && x0 + jw <= W && !VLGlobalSettings().EnableCMS;
    bgr = direct;
    rowBuf.assign(static_cast<size_t>(jw) * comps, 0);
    return true;
  };
  auto row = [&](int y) -> uint8_t* {
    flush();
    if (stopped || y >= maxRows || y0 + y >= H) return nullptr;
    if (direct) {
      if (x0 == 0) ReportProgress(y0 + y);
      if (P.IsAborting()) return stopped = true, nullptr;
      return Bmp.GetScanline(static_cast<int>(y0 + y)) + x0 * 3;
    }
    pending = y;
    return rowBuf.data();
  };
  const int rows = VLJpegDecodeRows(tables, data, hint, C.Limits.MaxStripBytes, begin, row, error);
  if (rows == 0 && error.empty() && conv && !conv->Supported())
    error = "its JPEG data has " + std::to_string(comps) + " components";
  // Rows decoded straight into the page count once libjpeg delivered them.
  if (direct && !RowDone.empty())
    for (int64_t y = 0; y < std::min<int64_t>(rows, maxRows) && y0 + y < H; ++y) RowDone[static_cast<size_t>(y0 + y)] = 1;
  if (!error.empty() && pending >= 0 && rows <= pending) pending = -1;  // that row never decoded
  flush();
  // A stream narrower than the strip leaves the rest of its rows blank.
  if (!RowDone.empty() && jw > 0 && x0 + jw < W && PixelBytes * 8 == static_cast<size_t>(VLBitsPerPixel(L.Format)))
    for (int64_t y = 0; y < std::min<int64_t>(rows, maxRows) && y0 + y < H; ++y)
      std::memset(Bmp.GetScanline(static_cast<int>(y0 + y)) + (x0 + jw) * PixelBytes, 0,
                  static_cast<size_t>(W - x0 - jw) * PixelBytes);
  return rows;
}

void TPageDecoder::DecodeOldJpeg() {
  const bool tiles = L.Tiled && !C.TileOffsets.empty();
  const std::vector<int64_t>& offs = tiles ? C.TileOffsets : C.StripOffsets;
  const std::vector<int64_t>& cnts = tiles ? C.TileByteCounts : C.StripByteCounts;
  const int64_t cw = tiles ? C.TileWidth : W, chh = tiles ? C.TileLength : std::max<int64_t>(C.RowsPerStrip, 1);
  const int64_t across = std::max<int64_t>((W + cw - 1) / cw, 1);
  const bool haveTables = !C.JPEGQTables.empty() && C.JPEGQTables[0] > 0 && !C.JPEGDCTables.empty() &&
                          C.JPEGDCTables[0] > 0 && !C.JPEGACTables.empty() && C.JPEGACTables[0] > 0;
  if (C.JPEGInterchangeFormat > 0) OldJpegInterchange(offs, cnts);
  else if (haveTables) OldJpegFromTableTags(offs, cnts, cw, chh, across, tiles);
  else if (!offs.empty()) OldJpegStripStreams(offs, cnts, cw, chh, across);
  else Refuse("its old-style JPEG data has neither an interchange stream, tables nor strips");
}

void TPageDecoder::OldJpegInterchange(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts) {
  const std::vector<uint8_t> jif = ReadChunk(C.JPEGInterchangeFormat, C.JPEGInterchangeFormatLength);
  size_t rest = 0;
  int restart = 0;
  std::vector<uint8_t> data = VLJpegHeaderThroughScan(jif, &rest, &restart);
  // More than an end marker after the scan header: the stream holds the coded page.
  if (rest > 2 || offs.empty()) {
    PlaceJpeg({}, jif, 0, 0, H);
    return;
  }
  if (data.empty()) return Refuse("its JPEG interchange stream has no frame and scan header");
  // With a restart interval every strip starts one; writers that leave the
  // restart markers out of the strips get them put back.
  auto isRestart = [](const uint8_t* b) { return b[0] == 0xFF && b[1] >= 0xD0 && b[1] <= 0xD7; };
  int restarts = 0;
  bool endsInRestart = true;
  for (size_t i = 0; i < offs.size(); ++i) {
    const std::vector<uint8_t> c = ReadChunkAt(offs, cnts, i);
    if (restart > 0 && !endsInRestart && !(c.size() >= 2 && isRestart(c.data())))
      data.insert(data.end(), {0xFF, static_cast<uint8_t>(0xD0 + (restarts++ & 7))});
    for (size_t k = 0; k + 1 < c.size(); ++k)
      if (isRestart(&c[k])) ++restarts;
    endsInRestart = c.size() >= 2 && isRestart(&c[c.size() - 2]);
    data.insert(data.end(), c.begin(), c.end());
  }
  data.insert(data.end(), {0xFF, 0xD9});
  PlaceJpeg({}, data, 0, 0, H);
}

void TPageDecoder::OldJpegFromTableTags(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts, int64_t cw,
                                        int64_t chh, int64_t across, bool tiles) {
  auto table = [&](const std::vector<int64_t>& v, size_t i, int64_t n) {
    return i < v.size() && v[i] > 0 ? ReadChunk(v[i], n) : std::vector<uint8_t>();
  };
  TVLJpegTables t;
  const size_t comps = static_cast<size_t>(std::clamp(C.SamplesPerPixel, 1, 4));
  for (size_t i = 0; i < comps; ++i) {
    t.Quant.push_back(table(C.JPEGQTables, i, 64));
    std::vector<uint8_t> dc = table(C.JPEGDCTables, i, 16 + 256), ac = table(C.JPEGACTables, i, 16 + 256);
    t.DC.push_back(std::move(dc));
    t.AC.push_back(std::move(ac));
  }
  if (C.PhotometricInterpretation == kPhotometricYCbCr && comps == 3)
    t.LumaSampling = C.YCbCrSubSampling[0] * 16 + C.YCbCrSubSampling[1];
  for (size_t i = 0; i < offs.size() && !P.IsAborting(); ++i) {
    const int64_t x0 = static_cast<int64_t>(i % static_cast<size_t>(across)) * cw;
    const int64_t y0 = static_cast<int64_t>(i / static_cast<size_t>(across)) * chh;
    if (y0 >= H) break;
    const int64_t rows = tiles ? chh : std::min(chh, H - y0);
    std::vector<uint8_t> data = VLJpegStreamFromTables(t, static_cast<int>(cw), static_cast<int>(rows));
    if (data.empty()) {
      Refuse("its JPEG table tags are incomplete");
      break;
    }
    const std::vector<uint8_t> c = ReadChunkAt(offs, cnts, i);
    data.insert(data.end(), c.begin(), c.end());
    data.insert(data.end(), {0xFF, 0xD9});
    if (!PlaceJpeg({}, data, x0, y0, chh)) break;
  }
}

void TPageDecoder::OldJpegStripStreams(const std::vector<int64_t>& offs, const std::vector<int64_t>& cnts, int64_t cw,
                                       int64_t chh, int64_t across) {
  // The first may hold the whole page.
  std::string error;
  int streamHeight = 0;
  const std::vector<uint8_t> first = ReadChunk(offs[0], 0);
  const int rows = DecodeJpeg({}, first, 0, 0, H, error, streamHeight);
  if (streamHeight >= H || offs.size() == 1) {
    CheckJpeg(rows, H, 0, error);
    return;
  }
  for (size_t i = 0; i < offs.size() && !P.IsAborting(); ++i) {
    const int64_t x0 = static_cast<int64_t>(i % static_cast<size_t>(across)) * cw;
    const int64_t y0 = static_cast<int64_t>(i / static_cast<size_t>(across)) * chh;
    if (y0 >= H) break;
    if (!PlaceJpeg({}, ReadChunkAt(offs, cnts, i), x0, y0, chh)) break;
  }
}

void TPageDecoder::MakeChunkConverter() {
  ChunkConvOwned = MakeConverter(L.YCbCr ? static_cast<int>(kPhotometricRGB) : C.PhotometricInterpretation,
                                 C.SamplesPerPixel, C.BitsPerSample);
  ChunkConv = ChunkConvOwned.get();
}

void TPageDecoder::DecodeChunks() {
  MakeChunkConverter();
  if (L.Tiled) {
    const int64_t fullW = C.MainIFD.ReadInteger(kTagImageWidth, 0);
    const int64_t across = std::max<int64_t>((fullW + C.TileWidth - 1) / C.TileWidth, 1);
    const std::vector<int64_t>& offs = ChunkOffsets(C, true);
    if (Params.TIFF_GetTile >= 0) {
      if (static_cast<size_t>(Params.TIFF_GetTile) < offs.size())
        DecodeChunk(0, 0, C.TileWidth, C.TileLength, static_cast<size_t>(Params.TIFF_GetTile));
      return;
    }
    const int64_t down = (H + C.TileLength - 1) / C.TileLength;
    for (int64_t ty = 0; ty < down && !P.IsAborting(); ++ty)
      for (int64_t tx = 0; tx < across && !P.IsAborting(); ++tx) {
        const size_t idx = static_cast<size_t>(ty * across + tx);
        if (idx >= offs.size()) break;
        // Rows of a tile below the page are never decoded: a tile may claim any height.
        const int64_t rows = std::min(C.TileLength, H - ty * C.TileLength);
        if (!DecodeChunk(tx * C.TileWidth, ty * C.TileLength, C.TileWidth, rows, idx)) return;
      }
    return;
  }
  const int64_t rps = std::max<int64_t>(C.RowsPerStrip, 1);
  const bool planar = C.PlanarConfiguration == kPlanarSeparate && C.SamplesPerPixel > 1;
  const size_t strips = planar ? C.StripOffsets.size() / static_cast<size_t>(C.SamplesPerPixel) : C.StripOffsets.size();
  for (size_t i = 0; i < strips && !P.IsAborting(); ++i) {
    const int64_t y0 = static_cast<int64_t>(i) * rps;
    if (y0 >= H) break;
    if (!DecodeChunk(0, y0, W, std::min(rps, H - y0), i)) break;
  }
}

bool TPageDecoder::DecodeChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index) {
  if (C.Compression == kCompressionJPEG) {
    const std::vector<int64_t>& offs = ChunkOffsets(C, L.Tiled);
    if (index >= offs.size()) return true;
    const std::vector<int64_t>& cnts = ChunkByteCounts(C, L.Tiled);
    return PlaceJpeg(C.JPEGTables, ReadChunk(offs[index], index < cnts.size() ? cnts[index] : 0, DataBuf), x0, y0, R);
  }
  if (L.YCbCr) return DecodeYCbCrChunk(x0, y0, Wc, R, index);
  return DecodeSampleChunk(x0, y0, Wc, R, index);
}

TVLStripDecoder* TPageDecoder::StripDecoder(size_t wide) {
  if (!Decoder || DecoderWide != wide) {
    // The layout checks let only compressions with a strip decoder get here.
    const TVLStripCodec* codec = VLFindStripCodec(C.Compression);
    if (codec == nullptr || codec->MakeDecoder == nullptr) return nullptr;
    TVLStripFormat f;
    f.Compression = C.Compression;
    f.FillOrder = C.FillOrder;
    f.BitsPerSample = C.BitsPerSample;
    f.PixelsWide = wide;
    f.T4Options = static_cast<uint32_t>(C.T4Options);
    Decoder = codec->MakeDecoder(f);
    DecoderWide = wide;
  }
  return Decoder.get();
}

TVLStripResult TPageDecoder::DecodeStored(std::span<uint8_t> data, size_t rowBytes, size_t rows, uint8_t* out,
                                          size_t wide) {
  TVLStripDecoder* decoder = StripDecoder(wide);
  return decoder ? decoder->Decode(data, rowBytes, rows, out) : TVLStripResult::Damaged;
}

bool TPageDecoder::DecodeIntoPage(std::span<uint8_t> data, size_t rowBytes, int64_t R, int64_t y0, size_t index) {
  const int64_t rows = std::min(R, H - y0);
  if (rows <= 0 || Bmp.Location() == vlFile || Bmp.IsFragmented()) return false;
  uint8_t* first = Bmp.GetScanline(static_cast<int>(y0));
  const ptrdiff_t stride = H > 1 ? Bmp.GetScanline(1) - Bmp.GetScanline(0) : Bmp.RowLen();
  TVLStripDecoder* decoder = StripDecoder(static_cast<size_t>(W));
  TVLStripResult res = TVLStripResult::Ok;
  if (first == nullptr || decoder == nullptr ||
      !decoder->DecodeIntoRows(data, rowBytes, static_cast<size_t>(rows), first, stride, res))
    return false;
  NoteChunk(index, res);
  for (int64_t y = y0; y < y0 + rows; ++y) {
    RowDone[static_cast<size_t>(y)] = 1;
    ReportProgress(y);
    if (P.IsAborting()) return false;
  }
  return true;
}

bool TPageDecoder::DecodeYCbCrChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index) {
  const int subH = C.YCbCrSubSampling[0], subV = C.YCbCrSubSampling[1];
  const size_t unitRow = (static_cast<size_t>(Wc) + subH - 1) / subH * static_cast<size_t>(subH * subV + 2);
  const size_t unitRows = (static_cast<size_t>(R) + subV - 1) / subV;
  auto total = MulChecked(unitRow, unitRows);
  if (!total || *total > C.Limits.MaxStripBytes) return P.Abort(), false;
  const std::vector<int64_t>& offs = ChunkOffsets(C, L.Tiled);
  const std::vector<int64_t>& cnts = ChunkByteCounts(C, L.Tiled);
  if (index >= offs.size()) return true;
  int64_t cnt = index < cnts.size() ? cnts[index] : 0;
  if (C.Compression == kCompressionNone) cnt = std::max<int64_t>(cnt, static_cast<int64_t>(*total));
  std::vector<uint8_t> data = ReadChunk(offs[index], cnt);
  std::vector<uint8_t> units(*total, 0);
  const TVLStripResult res = DecodeStored(data, unitRow, unitRows, units.data(), static_cast<size_t>(Wc));
  NoteChunk(index, res);
  if (res == TVLStripResult::Failed) return P.Abort(), false;
  std::vector<uint8_t> bgr(static_cast<size_t>(Wc) * 3 * static_cast<size_t>(R));
  VLYCbCrStripToBGR(units, static_cast<int>(Wc), static_cast<int>(R), subH, subV, bgr.data(),
                    static_cast<size_t>(Wc) * 3, bgr.size());
  // B,G,R rows straight into the page.
  for (int64_t r = 0; r < R && y0 + r < H; ++r) {
    const int64_t n = std::min(Wc, W - x0);
    if (n <= 0) break;
    std::memcpy(Bmp.GetScanline(static_cast<int>(y0 + r)) + x0 * 3, bgr.data() + r * Wc * 3,
                static_cast<size_t>(n) * 3);
    if (!RowDone.empty()) RowDone[static_cast<size_t>(y0 + r)] = 1;
  }
  return !P.IsAborting();
}

void TPageDecoder::InterleavePlane(const uint8_t* plane, uint64_t planeRow, uint8_t* chunky, uint64_t chunkyRow,
                                   int64_t Wc, int64_t R, int p) const {
  const int spp = C.SamplesPerPixel, bps = C.BitsPerSample;
  for (int64_t r = 0; r < R; ++r) {
    const uint8_t* s = plane + r * planeRow;
    uint8_t* d = chunky + r * chunkyRow;
    if (bps % 8 == 0) {
      const size_t B = static_cast<size_t>(bps / 8);
      d += static_cast<size_t>(p) * B;
      for (int64_t x = 0; x < Wc; ++x) std::memcpy(d + x * spp * B, s + x * B, B);
    } else {
      for (int64_t x = 0; x < Wc; ++x) {
        const uint32_t v = GetSample(s, static_cast<size_t>(x), bps, true);
        PutPackedSample(d, static_cast<size_t>(x * spp + p), bps, v);
      }
    }
  }
}

bool TPageDecoder::DecodeSampleChunk(int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t index) {
  const int spp = C.SamplesPerPixel, bps = C.BitsPerSample;
  const bool planar = C.PlanarConfiguration == kPlanarSeparate && spp > 1;
  const int planes = planar ? std::min(spp, 10) : 1;
  const uint64_t planeRow = (static_cast<uint64_t>(Wc) * (planar ? 1 : spp) * bps + 7) / 8;
  const uint64_t chunkyRow = (static_cast<uint64_t>(Wc) * spp * bps + 7) / 8;
  auto planeBytes = MulChecked(planeRow, static_cast<uint64_t>(R));
  auto chunkyBytes = MulChecked(chunkyRow, static_cast<uint64_t>(R));
  if (!planeBytes || !chunkyBytes || *chunkyBytes > C.Limits.MaxStripBytes) return P.Abort(), false;
  // Buffers live across strips; a damaged strip may leave earlier bytes of this page in them.
  if (ChunkyBuf.size() < *chunkyBytes) ChunkyBuf.resize(static_cast<size_t>(*chunkyBytes));
  std::span<uint8_t> chunky(ChunkyBuf.data(), static_cast<size_t>(*chunkyBytes));
  const std::vector<int64_t>& offs = ChunkOffsets(C, L.Tiled);
  const std::vector<int64_t>& cnts = ChunkByteCounts(C, L.Tiled);
  // Whole uncompressed chunky strips are placed from where their bytes are
  // (the stream's memory, else the read buffer), converted on the way, with
  // no copy into the chunk buffer first.
  const bool asStored = C.Compression == kCompressionNone && !planar && !L.Predicted && !PredictedBGR &&
                        C.FillOrder != kFillOrderLSB2MSB;
  const bool intoPage = FaxRows(C.Compression) && L.Format == vl1g && C.PhotometricInterpretation == kPhotometricMinIsWhite &&
                        !planar && !L.Predicted && !L.Tiled && !Mask && x0 == 0 && Wc == W && !RowDone.empty();
  int64_t at = 0;
  if (asStored && index < offs.size() && offs[index] >= 0 && !__builtin_add_overflow(Base, offs[index], &at))
    if (const std::span<const uint8_t> v = S.View(at, static_cast<size_t>(*chunkyBytes)); !v.empty())
      return Place(*ChunkConvOwned, v.data(), static_cast<size_t>(chunkyRow), Wc, R, x0, y0);
  const size_t perPlane = planar ? offs.size() / static_cast<size_t>(spp) : offs.size();
  for (int p = 0; p < planes; ++p) {
    const size_t idx = index + static_cast<size_t>(p) * perPlane;
    if (idx >= offs.size()) continue;
    int64_t cnt = idx < cnts.size() ? cnts[idx] : 0;
    if (C.Compression == kCompressionNone) cnt = std::max<int64_t>(cnt, static_cast<int64_t>(*planeBytes));
    std::span<uint8_t> data = ReadChunk(offs[idx], cnt, DataBuf);
    if (asStored && data.size() >= *chunkyBytes)
      return Place(*ChunkConvOwned, data.data(), static_cast<size_t>(chunkyRow), Wc, R, x0, y0);
    // Fax rows of a min-is-white page are the page's rows as they stand.
    if (intoPage && DecodeIntoPage(data, static_cast<size_t>(chunkyRow), R, y0, idx)) return !P.IsAborting();
    if (intoPage && P.IsAborting()) return false;
    uint8_t* target = chunky.data();
    if (planar) {
      if (PlaneBuf.size() < *planeBytes) PlaneBuf.resize(static_cast<size_t>(*planeBytes));
      target = PlaneBuf.data();
    }
    // A short uncompressed strip ends in blank rows, not in what the buffer
    // held from an earlier strip (which whole strips no longer pass through).
    if (C.Compression == kCompressionNone && data.size() < *planeBytes)
      std::memset(target + data.size(), 0, static_cast<size_t>(*planeBytes) - data.size());
    const TVLStripResult res =
        DecodeStored(data, static_cast<size_t>(planeRow), static_cast<size_t>(R), target, static_cast<size_t>(Wc));
    NoteChunk(idx, res);
    if (res == TVLStripResult::Failed) return Refuse("its LZW data is damaged"), false;
    if (planar) {
      // Each plane carries its own differences.
      UndoPredictor(PlaneBuf.data(), static_cast<size_t>(planeRow), Wc, R, 1);
      InterleavePlane(PlaneBuf.data(), planeRow, chunky.data(), chunkyRow, Wc, R, p);
    }
  }
  if (!planar && !PredictedBGR) UndoPredictor(chunky.data(), static_cast<size_t>(chunkyRow), Wc, R, spp);
  return Place(*ChunkConvOwned, chunky.data(), static_cast<size_t>(chunkyRow), Wc, R, x0, y0);
}

}  // namespace

// --- the page -----------------------------------------------------------------

void TTIFFReaderContext::ReadStream(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount,
                                    const TTIFFReadOptions& Options, TProgressRec& Progress, TIOParams& Params) {
  TTIFFFileReader reader(Stream, Options);
  PageCount = reader.PageCount();
  reader.ReadPage(*this, Params.TIFF_ImageIndex(), Bitmap, Params, Progress, Options);
}

void TTIFFReaderContext::ReadPage(TVLBitmap* Bitmap, TVLStream& Stream, const TVLTIFFIFDReader& PageIFD,
                                  const TTIFFPageSource& Source, const TTIFFReadOptions& Options,
                                  TProgressRec& Progress, TIOParams& Params) {
  RefParams = &Params;
  IgnoreAlpha = Options.IgnoreAlpha;
  Limits = Options.Limits;
  LittleEndian = Source.LittleEndian;
  const int64_t base = Source.Base;
  SelectDirectories(Stream, PageIFD, base, Options.IsEXIFData, Params);
  ReadImageTags(Params);
  ReadEmbeddedBlocks(Stream, base, Params);
  ReadExifFields(Params);
  ReadGpsFields(Stream, Params);
  ReadMoreMetadata(Stream, base, Params);
  Params.AdjustGPSCoordinates();
  FillRecord(Source, Params);
  if (const std::string fault = DeclaredSizeFault(Options.IsExifThumb); !fault.empty())
    return Refuse(Progress, Params, fault);
  if (Options.ParamsOnly || !Bitmap) return;
  DecodePixels(*Bitmap, Stream, base, Options.IsExifThumb, Options.AlphaMask, Progress, Params);
}

void TTIFFReaderContext::SelectDirectories(TVLStream& Stream, const TVLTIFFIFDReader& PageIFD, int64_t Base,
                                           bool IsEXIFData, TIOParams& Params) {
  MainIFD = PageIFD;
  TVLTIFFIFDReader& ifd = MainIFD;
  if (Params.TIFF_SubIndex >= 0) {
    const int sub = ifd.FindTAG(kTagSubIFDs);
    if (sub >= 0) {
      const int64_t off = static_cast<int64_t>(ifd.GetItem(sub, Params.TIFF_SubIndex));
      if (off > 0) {
        TVLTIFFIFDReader subIfd = ifd;
        if (subIfd.LoadIFDAt(off)) ifd = subIfd;
      }
    }
  }
  if (ifd.FindTAG(kTagExifIFD) >= 0) {
    ExifIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, IsEXIFData ? Base : 0);
    if (ExifIFD.LoadIFDAt(ifd.ReadInteger(kTagExifIFD, 0))) Params.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    ExifIFD = ifd;
  }
}

void TTIFFReaderContext::ReadImageTags(const TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  TileWidth = ifd.ReadInteger(kTagTileWidth, -1);
  TileLength = ifd.ReadInteger(kTagTileLength, -1);
  const bool tiled = TileWidth > 0 && TileLength > 0;
  const int64_t fullWidth = ifd.ReadInteger(kTagImageWidth, 0), fullHeight = ifd.ReadInteger(kTagImageLength, 0);
  if (Params.TIFF_GetTile >= 0 && tiled) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  } else {
    ImageWidth = fullWidth;
    ImageHeight = fullHeight;
  }
  SamplesPerPixel = ClampInt(ifd.ReadInteger(kTagSamplesPerPixel, 1), 0, 65535);
  BitsDiffer = false;
  if (const int e = ifd.FindTAG(kTagBitsPerSample); e < 0) {
    BitsPerSample = 1;
  } else {
    const int64_t n = std::min<int64_t>(ifd.GetDataNum(e), 65535);
    const uint64_t firstBits = ifd.GetItem(e, 0);
    BitsPerSample = ClampInt(static_cast<int64_t>(ifd.GetItem(e, std::max<int64_t>(n - 1, 0))), 0, 65535);
    for (int64_t i = 1; i < n && !BitsDiffer; ++i) BitsDiffer = ifd.GetItem(e, i) != firstBits;
  }
  RowsPerStrip = ifd.ReadInteger(kTagRowsPerStrip, ImageHeight);
  if (RowsPerStrip <= 0 || RowsPerStrip == 0xFFFFFFFF || RowsPerStrip > fullHeight) RowsPerStrip = fullHeight;
  SampleFormat = ClampInt(ifd.ReadInteger(kTagSampleFormat, kSampleFormatUInt), 0, 65535);
  PhotometricInterpretation = ClampInt(ifd.ReadInteger(kTagPhotometric, kPhotometricRGB), 0, 65535);
  PlanarConfiguration = ClampInt(ifd.ReadInteger(kTagPlanarConfig, kPlanarContig), 0, 65535);
  Orientation = ClampInt(ifd.ReadInteger(kTagOrientation, kOrientationTopLeft), 0, 65535);
  Compression = ClampInt(ifd.ReadInteger(kTagCompression, kCompressionNone), 0, 65535);
  Predictor = ClampInt(ifd.ReadInteger(kTagPredictor, kPredictorNone), 0, 65535);
  T4Options = ifd.ReadInteger(kTagT4Options, 0);
  T6Options = ifd.ReadInteger(kTagT6Options, 0);
  FillOrder = ClampInt(ifd.ReadInteger(kTagFillOrder, kFillOrderMSB2LSB), 0, 65535);
  if (FillOrder != kFillOrderMSB2LSB && FillOrder != kFillOrderLSB2MSB) FillOrder = kFillOrderMSB2LSB;
  Software = ifd.ReadString(kTagSoftware, true);
  JPEGProc = ifd.ReadInteger(kTagJPEGProc, 0);
  JPEGInterchangeFormat = ifd.ReadInteger(kTagJPEGInterchangeFormat, 0);
  JPEGInterchangeFormatLength = ifd.ReadInteger(kTagJPEGInterchangeFormatLength, 0);
  ExtraSamples = ClampInt(ifd.ReadInteger(kTagExtraSamples, 0), 0, 65535);
  {
    const int e = ifd.FindTAG(kTagExtraSamples);
    ExtraSamplesCount = e >= 0 ? ClampInt(ifd.GetDataNum(e), 0, 65535) : 0;
    for (int i = 0; i < 10; ++i) ExtraSamplesVal[i] = e >= 0 ? ClampInt(ifd.GetItem(e, i), 0, 65535) : 0;
  }
  for (int k = 0; k < 2; ++k) {
    YCbCrSubSampling[k] = ClampInt(ifd.ReadInteger(kTagYCbCrSubSampling, 2, k), 0, 65535);
    if (YCbCrSubSampling[k] == 0) YCbCrSubSampling[k] = 2;
  }
  auto readArray = [&](int tag, std::vector<int64_t>& out) {
    out.clear();
    const int e = ifd.FindTAG(tag);
    if (e >= 0 && ifd.GetDataNum(e) > 0) ifd.ReadArrayIntegers(tag, out);
  };
  readArray(kTagStripOffsets, StripOffsets);
  readArray(kTagStripByteCounts, StripByteCounts);
  readArray(kTagTileOffsets, TileOffsets);
  readArray(kTagTileByteCounts, TileByteCounts);
  readArray(kTagJPEGQTables, JPEGQTables);
  readArray(kTagJPEGDCTables, JPEGDCTables);
  readArray(kTagJPEGACTables, JPEGACTables);
  // Without the tag a page of one colour sample is grey (black is zero), as
  // libtiff reads it; bilevel pages keep the fax convention below.
  if (ifd.FindTAG(kTagPhotometric) < 0 && !(SamplesPerPixel == 1 && BitsPerSample == 1) &&
      SamplesPerPixel - ExtraSamplesCount < 3)
    PhotometricInterpretation = kPhotometricMinIsBlack;
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && (Compression == kCompressionNone || FaxRows(Compression)) &&
      PhotometricInterpretation == kPhotometricRGB)
    PhotometricInterpretation = kPhotometricMinIsWhite;
  JPEGTables = ifd.ReadRawDataAsArrayOfByte(kTagJPEGTables);
  ColorMap.clear();
  if (BitsPerSample >= 1 && BitsPerSample <= 16) {
    const int e = ifd.FindTAG(kTagColorMap);
    const int64_t entries = int64_t(1) << BitsPerSample;
    if (e >= 0 && ifd.GetDataNum(e) >= 3 * entries) {
      ColorMap.resize(static_cast<size_t>(3 * entries));
      uint16_t top = 0;
      for (size_t i = 0; i < ColorMap.size(); ++i)
        top = std::max(top, ColorMap[i] = static_cast<uint16_t>(ifd.GetItem(e, static_cast<int64_t>(i))));
      ColorMapIs8Bit = top < 256;
    }
  }
}

void TTIFFReaderContext::FillRecord(const TTIFFPageSource& Source, TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  Params.BitsPerSample = BitsPerSample;
  Params.SamplesPerPixel = SamplesPerPixel;
  Params.SetWidth(static_cast<int>(std::min<int64_t>(ImageWidth, std::numeric_limits<int>::max())));
  Params.SetHeight(static_cast<int>(std::min<int64_t>(ImageHeight, std::numeric_limits<int>::max())));
  Params.SetOriginalWidth(Params.Width());
  Params.SetOriginalHeight(Params.Height());
  Params.TIFF_BigTIFF = Source.BigTIFF;
  Params.TIFF_ByteOrder = LittleEndian ? ioLittleEndian : ioBigEndian;
  Params.SetImageCount(Source.PageCount);
  Params.SetTIFF_Orientation(Orientation);
  Params.TIFF_Compression = CompressionEnum(Compression, T4Options);
  Params.TIFF_PhotometInterpret = PhotometricEnum(PhotometricInterpretation);
  Params.TIFF_PlanarConf = PlanarConfiguration;
  Params.TIFF_FillOrder = FillOrder;
  Params.TIFF_NewSubfileType = static_cast<int>(ifd.ReadInteger(kTagNewSubfileType, 0));
  Params.TIFF_DocumentName = ifd.ReadString(kTagDocumentName, true);
  Params.TIFF_ImageDescription = ifd.ReadString(kTagImageDescription, true);
  Params.TIFF_PageName = ifd.ReadString(kTagPageName, true);
  Params.TIFF_PageNumber = static_cast<int>(ifd.ReadInteger(kTagPageNumber, 0, 0));
  Params.TIFF_PageCount = static_cast<int>(ifd.ReadInteger(kTagPageNumber, 0, 1));
  {
    const bool cm = ifd.ReadInteger(kTagResolutionUnit, kResUnitInch) == kResUnitCentimeter;
    const double f = cm ? 2.54 : 1.0;
    double xr = ifd.ReadURational(kTagXResolution, 0, VLGlobalSettings().DefaultDpiX) * f;
    double yr = ifd.ReadURational(kTagYResolution, 0, VLGlobalSettings().DefaultDpiY) * f;
    if (!std::isfinite(xr) || xr > 1e9) xr = 0;
    if (!std::isfinite(yr) || yr > 1e9) yr = 0;
    Params.UpdateDpi(xr, yr);
    Params.SetEXIF_XResolution(xr);
    Params.SetEXIF_YResolution(yr);
    const double xp = ifd.ReadURational(kTagXPosition, 0, 0) * f, yp = ifd.ReadURational(kTagYPosition, 0, 0) * f;
    Params.TIFF_XPos = static_cast<int>(std::clamp(xp, -2e9, 2e9));
    Params.TIFF_YPos = static_cast<int>(std::clamp(yp, -2e9, 2e9));
  }
  if (!ColorMap.empty()) {
    const size_t n = ColorMap.size() / 3;
    const size_t count = std::min<size_t>(n, 256);
    Params.InitColorMap(static_cast<int>(count), nullptr);
    for (size_t i = 0; i < count; ++i)
      for (size_t c = 0; c < 3; ++c) {
        const uint16_t v = ColorMap[c * n + i];
        Params.MutableColorMap()[i * 3 + c] = static_cast<uint8_t>(ColorMapIs8Bit ? v : v >> 8);
      }
  }
}

std::string TTIFFReaderContext::DeclaredSizeFault(bool IsExifThumb) const {
  const TVLTIFFIFDReader& ifd = MainIFD;
  if (BitsDiffer) return "its samples differ in bits per sample";
  // A size stored in a signed type is taken as it is stored: -1 is no 65535.
  auto negative = [&](int tag) {
    const int e = ifd.FindTAG(tag);
    if (e < 0) return false;
    const uint64_t v = ifd.GetItem(e, 0);
    switch (ifd.GetDataType(e)) {
      case vlttSBYTE: return (v & 0x80) != 0;
      case vlttSSHORT: return (v & 0x8000) != 0;
      case vlttSLONG: return (v & 0x80000000u) != 0;
      case vlttSLONG8: return (v >> 63) != 0;
      default: return false;
    }
  };
  for (const int tag : {kTagImageWidth, kTagImageLength, kTagTileWidth, kTagTileLength})
    if (negative(tag))
      return tag == kTagImageWidth || tag == kTagTileWidth ? "its width is negative" : "its height is negative";
  if ((ImageWidth <= 0 || ImageHeight <= 0) && !IsExifThumb) return "it has no width or no height";
  return {};
}

namespace {

// Float pages: clamped to 0..1, or rescaled from their range when asked.
void NormalizeFloatPage(TVLBitmap& Bitmap, bool rescale) {
  const int W = Bitmap.Width(), H = Bitmap.Height();
  float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
  for (int y = 0; y < H; ++y) {
    const float* r = reinterpret_cast<const float*>(Bitmap.GetScanline(y));
    for (int x = 0; x < W; ++x)
      if (std::isfinite(r[x])) lo = std::min(lo, r[x]), hi = std::max(hi, r[x]);
  }
  if (rescale && hi > lo && (lo < 0 || hi > 1)) {
    for (int y = 0; y < H; ++y) {
      float* r = reinterpret_cast<float*>(Bitmap.GetScanline(y));
      for (int x = 0; x < W; ++x) r[x] = std::isfinite(r[x]) ? (r[x] - lo) / (hi - lo) : 0.0f;
    }
  } else {
    for (int y = 0; y < H; ++y) {
      float* r = reinterpret_cast<float*>(Bitmap.GetScanline(y));
      for (int x = 0; x < W; ++x) r[x] = std::isfinite(r[x]) ? std::clamp(r[x], 0.0f, 1.0f) : 0.0f;
    }
  }
}

// The palette of an 8-bit palette page from its colour map.
void SetPalette(TVLBitmap& Bitmap, const std::vector<uint16_t>& map, bool map8) {
  const size_t n = map.size() / 3;
  for (size_t i = 0; i < std::min<size_t>(n, 256); ++i) {
    auto ch = [&](size_t c) { return static_cast<uint8_t>(map8 ? map[c * n + i] : map[c * n + i] >> 8); };
    Bitmap.SetPalette(static_cast<int>(i), CreateRGB(ch(0), ch(1), ch(2)));
  }
}

}  // namespace

void TTIFFReaderContext::DecodePixels(TVLBitmap& Bitmap, TVLStream& Stream, int64_t Base, bool IsExifThumb,
                                      std::unique_ptr<TVLBitmap>* AlphaMask, TProgressRec& Progress,
                                      TIOParams& Params) {
  const int64_t W = ImageWidth, H = ImageHeight;
  auto refuse = [&](const std::string& why) { Refuse(Progress, Params, why); };
  if (W <= 0 || H <= 0 || W > 0x7FFFFFF0 || H > 0x7FFFFFF0) return refuse("its size is out of range");
  if (IsExifThumb && (W > 1024 || H > 1024)) return refuse("the thumbnail is larger than 1024 pixels");
  // Bilevel pages coded by anything but fax read 1 as black.
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && PhotometricInterpretation == kPhotometricRGB &&
      Compression >= kCompressionLZW) {
    PhotometricInterpretation = kPhotometricMinIsBlack;
    Params.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  TPageLayout layout = PlanPage(*this, Params.NativePixelFormat);
  const TVLPixelFormat pf = layout.Format;
  if (!layout.OldJpeg && !layout.Tiled && StripOffsets.empty()) return refuse("it has no strip offsets");
  if (const std::string why = DecodeRefusal(*this, layout, Stream, Base, Params); !why.empty()) return refuse(why);

  // Strip pages write or clear every byte of every row (ClearRowsNotReached).
  if (!Bitmap.Allocate(static_cast<int>(W), static_cast<int>(H), pf, layout.Tiled ? 0 : kVLNoFillReused))
    return refuse("there is not enough memory for it");
  if (pf == vl8p) SetPalette(Bitmap, ColorMap, ColorMapIs8Bit);
  TVLBitmap* mask = nullptr;
  if (layout.HasAlpha && AlphaMask) {
    if (!*AlphaMask) *AlphaMask = std::make_unique<TVLBitmap>();
    if (!(*AlphaMask)->Allocate(static_cast<int>(W), static_cast<int>(H), vl8g, 255)) {
      Bitmap.FreeImage();
      return refuse("there is not enough memory for its alpha channel");
    }
    mask = AlphaMask->get();
  } else {
    layout.HasAlpha = false;
    IgnoreAlpha = true;
  }

  TPageDecoder decoder(*this, Bitmap, mask, layout, Stream, Base, Progress, Params);
  decoder.Run();
  decoder.ClearRowsNotReached();
  if (Bitmap.PixelFormat() == vl32f && (Params.TIFF_Normalize32fImages || layout.FloatToColour))
    NormalizeFloatPage(Bitmap, Params.TIFF_Normalize32fImages);
  if (layout.FloatToColour) {
    try {
      Bitmap.SetPixelFormat(vl24RGB);
    } catch (...) {
      Progress.Abort();
    }
  }
  if (Params.TIFF_EnableAdjustOrientation && Orientation != kOrientationTopLeft) {
    ApplyOrientation(Bitmap, Orientation);
    if (mask) ApplyOrientation(*mask, Orientation);
    Orientation = kOrientationTopLeft;
  }
  HandOverColorProfile(Bitmap, Params);
}

namespace {

// The rows of a strip page, a strip at a time, for TIFFOpenPageRows.
class TStripRows final : public TTIFFRowSource {
 public:
  TStripRows(TVLStream& s, TIOParams& params) : fStream(s), fParams(params) { fProgress.Aborting = &fAborting; }

  // The page's record is read; false when its rows cannot come as they are.
  bool Open(TTIFFFileReader& reader, int index, const TTIFFReadOptions& options) {
    TTIFFReadOptions o = options;
    o.ParamsOnly = true;
    o.AlphaMask = nullptr;
    const TTIFFPageReport report = reader.ReadPage(C, index, nullptr, fParams, fProgress, o);
    if (fAborting || !report.Reason.empty() || !PlainColourConversion()) return false;
    const int64_t W = C.ImageWidth, H = C.ImageHeight;
    if (W <= 0 || H <= 0 || W > 0x7FFFFFF0 || H > 0x7FFFFFF0) return false;
    fLayout = PlanPage(C, fParams.NativePixelFormat);
    const TPageLayout& l = fLayout;
    if (l.OldJpeg || l.Tiled || l.YCbCr || l.HasAlpha || !l.SampleShapeOk || l.FloatToColour || C.StripOffsets.empty())
      return false;
    // 8-bit samples that are the bitmap's bytes in file order: R,G,B colour
    // (or JPEG colour, which libjpeg gives as R,G,B), black-is-zero grey;
    // and bilevel rows, which at most need inverting.
    const int ph = C.PhotometricInterpretation, spp = C.SamplesPerPixel;
    const bool jpeg = C.Compression == kCompressionJPEG;
    const bool colour = l.Format == vl24RGB && spp == 3 &&
                        (ph == kPhotometricRGB || (jpeg && ph == kPhotometricYCbCr));
    const bool grey = l.Format == vl8g && spp == 1 && ph == kPhotometricMinIsBlack;
    const bool bilevel = l.Format == vl1g && spp == 1 && C.BitsPerSample == 1 && !jpeg &&
                         (ph == kPhotometricMinIsWhite || ph == kPhotometricMinIsBlack);
    if (C.SampleFormat != kSampleFormatUInt || !(bilevel || ((colour || grey) && C.BitsPerSample == 8))) return false;
    if (fParams.TIFF_EnableAdjustOrientation && C.Orientation != kOrientationTopLeft) return false;
    const TVLStripCodec* codec = VLFindStripCodec(C.Compression);
    if (codec == nullptr || (!jpeg && codec->MakeDecoder == nullptr)) return false;
    // What the bitmap load would refuse goes that way, to be refused with its reason.
    if (!DecodeRefusal(C, l, fStream, reader.Source().Base, fParams).empty()) return false;
    C.Report = &fReport;
    fDecoder = std::make_unique<TPageDecoder>(C, fNoPixels, nullptr, fLayout, fStream, reader.Source().Base, fProgress,
                                              fParams, true);
    return true;
  }

  int Width() const override { return static_cast<int>(C.ImageWidth); }
  int Height() const override { return static_cast<int>(C.ImageHeight); }
  TVLPixelFormat PixelFormat() const override { return fLayout.Format; }
  bool Failed() const override { return fFailed; }
  std::span<const uint8_t> Row(int y) override {
    if (fFailed) return {};
    std::span<const uint8_t> r = fDecoder->BandRow(y);
    if (r.empty()) {
      if (!fDecoder->DecodeBandFor(y)) return fFailed = true, std::span<const uint8_t>();
      r = fDecoder->BandRow(y);
      if (r.empty()) fFailed = true;
    }
    return r;
  }

 private:
  TTIFFReaderContext C;
  TVLStream& fStream;
  TIOParams& fParams;
  bool fAborting = false;
  TProgressRec fProgress;
  TTIFFPageReport fReport;
  TPageLayout fLayout;
  TVLBitmap fNoPixels;
  bool fFailed = false;
  std::unique_ptr<TPageDecoder> fDecoder;
};

}  // namespace

std::unique_ptr<TTIFFRowSource> TIFFOpenPageRows(TTIFFFileReader& Reader, TVLStream& Stream, int Index,
                                                 TIOParams& Params, const TTIFFReadOptions& Options) {
  auto rows = std::make_unique<TStripRows>(Stream, Params);
  if (!rows->Open(Reader, Index, Options)) return nullptr;
  return rows;
}

void TTIFFReaderContext::NoteDamage(const std::string& what, bool usable) {
  // The first damage is reported, unless a failure follows: that is the reason.
  if (Report == nullptr || (!Report->Reason.empty() && (usable || !Report->Usable))) return;
  Report->Reason = what;
  Report->Usable = usable;
}

void TIFFFinishPageReport(TTIFFPageReport& Report, bool AbortedBefore, TProgressRec& Progress, const TIOParams& Params) {
  if (!AbortedBefore && Progress.IsAborting()) {
    // A failure is never usable, whatever damage was noted before it. A failed
    // strip or tile named by the decoding loop keeps its place and gets the
    // refusal's reason after it.
    const std::string& why = Params.TIFF_LoadError;
    if (Report.Reason.empty() || Report.Usable)
      Report.Reason = why;
    else if (!why.empty() && Report.Reason.find(why) == std::string::npos)
      Report.Reason += ": " + why;
    Report.Usable = false;
    if (Report.Reason.empty()) Report.Reason = "its data cannot be decoded";
  }
  Report.Status = Progress.IsAborting() ? TTIFFPageStatus::Failed
                  : Report.Reason.empty() ? TTIFFPageStatus::Ok
                                          : TTIFFPageStatus::Damaged;
}

void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFReadOptions& Options,
                  TProgressRec& Progress, TIOParams& Params, TTIFFPageReport* Report) {
  TTIFFFileReader reader(Stream, Options);
  PageCount = reader.PageCount();
  TTIFFPageReport report = reader.ReadPage(Params.TIFF_ImageIndex(), Bitmap, Params, Progress, Options);
  if (Report) *Report = std::move(report);
}

int TIFFCountPages(TVLStream& Stream) {
  const int64_t pos = Stream.Position();
  const int count = TTIFFFileReader(Stream).PageCount();
  Stream.Seek(pos, soBeginning);
  return count;
}

bool TIFFIsGreyPage(const TIOParams& Params) {
  const bool grey = Params.TIFF_PhotometInterpret == ioTIFF_BLACKISZERO || Params.TIFF_PhotometInterpret == ioTIFF_WHITEISZERO;
  return Params.BitsPerSample == 8 && Params.SamplesPerPixel == 1 && grey;
}

bool TIFFIsGreyPage(TVLStream& Stream) {
  const int64_t at = Stream.Position();
  Stream.Seek(0, soBeginning);
  TIOParams probe;
  bool failed = false;
  TProgressRec progress;
  progress.Aborting = &failed;
  int pages = 0;
  TIFFLoadPage(nullptr, Stream, pages, {.IgnoreAlpha = true, .ParamsOnly = true}, progress, probe);
  Stream.Seek(at, soBeginning);
  return !failed && TIFFIsGreyPage(probe);
}

bool TIFFIsTIFF(TVLStream& Stream) {
  const int64_t pos = Stream.Position();
  bool result = false;
  if (Stream.Size() - pos > 20) {
    bool le = true, big = false;
    int64_t first = 0;
    int dps = 4;
    if (ReadTIFFHeader(Stream, nullptr, le, first, dps, big)) {
      TVLTIFFIFDReader ifd(&Stream, le, big, pos);
      // The first directory where the header points, without a walk of the
      // chain; only a first directory that is empty needs the walk to find page 0.
      int count = 0;
      result = (ifd.LoadIFDAt(first) || ifd.ReadIFD(0, count, first)) && ifd.FindTAG(kTagImageWidth) >= 0 &&
               ifd.FindTAG(kTagImageLength) >= 0;
    }
  }
  Stream.Seek(pos, soBeginning);
  return result;
}
