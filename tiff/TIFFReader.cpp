#include "tiff/TIFFReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tiff/CodecIO.h"
#include "tiff/DeflateCodec.h"
#include "tiff/JPEGCodec.h"
#include "tiff/LZWCodec.h"
#include "tiff/Predictor.h"
#include "tiff/TIFFWriter.h"
#include "tiff/YCbCr.h"

#include "tiff/PackBitsCodec.h"
#include "imaging/PixelConversion.h"
#include "tiff/CCITTCodec.h"

namespace {

enum : int {
  kPhWhiteIsZero = 0,
  kPhBlackIsZero = 1,
  kPhRGB = 2,
  kPhPalette = 3,
  kPhMask = 4,
  kPhCMYK = 5,
  kPhYCbCr = 6,
  kPhCIELab = 8,
};

// Samples that carry colour for a photometric; the next one (if any) may be alpha.
int ColourSamples(int photometric) {
  switch (photometric) {
    case kPhRGB:
    case kPhYCbCr:
    case kPhCIELab: return 3;
    case kPhCMYK: return 4;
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
  return sampleFormat == 3 && (bps == 16 || bps == 32 || bps == 64);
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
    if (fTarget == vl1g) return fBps == 1 && (fPh == kPhWhiteIsZero || fPh == kPhBlackIsZero);
    // Each kind of row writes only the pixel formats it knows the size of.
    const TVLPixelFormat t = fTarget;
    switch (fPh) {
      case kPhWhiteIsZero:
      case kPhBlackIsZero:
      case kPhMask:
        if (t != vl8g && t != vl16g && t != vl32f && t != vl24RGB) return false;
        if (fFloat != (t == vl32f)) return false;
        break;
      case kPhPalette:
        if (t != vl8p && t != vl24RGB) return false;
        break;
      case kPhRGB:
        if (t != vl24RGB && t != vl48RGB) return false;
        if (fSpp == 1 && t != vl24RGB) return false;
        break;
      case kPhCMYK:
        if (t != vlCMYK && t != vl24RGB) return false;
        break;
      default:
        if (t != vl24RGB) return false;
    }
    // Integer samples of 1 to 32 bits and of 64 bits; IEEE floats of 16, 32
    // and 64 bits. Complex samples (formats 5 and 6) have no pixel meaning.
    const bool intOk = fFmt != 3 && fFmt != 5 && fFmt != 6 && ((fBps >= 1 && fBps <= 32) || fBps == 64);
    const bool anyOk = intOk || fFloat;
    switch (fPh) {
      case kPhWhiteIsZero:
      case kPhBlackIsZero:
      case kPhMask: return anyOk;
      case kPhPalette: return intOk && fBps <= 16 && !fMap.empty();
      case kPhRGB: return fSpp >= 3 ? anyOk : (fSpp == 1 && fBps == 16 && intOk);
      case kPhCMYK: return fSpp >= 4 && anyOk;
      case kPhCIELab: return fSpp >= 3 && fBps == 8;
      default: return false;
    }
  }

  // Converts n pixels starting at decoded pixel 0 of src; dst is the bitmap
  // row (at the first pixel to write), alpha the mask row or null.
  void Convert(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    if (fTarget == vl1g) return Bilevel(src, n, dst);
    switch (fPh) {
      case kPhRGB: return fSpp == 1 ? RGB555(src, n, dst) : RGB(src, n, dst, alpha);
      case kPhPalette: return Palette(src, n, dst);
      case kPhCMYK: return CMYK(src, n, dst, alpha);
      case kPhCIELab: return Lab(src, n, dst);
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
    bool fax = fComp >= 2 && fComp <= 4;
    bool invert = fax ? fPh == kPhBlackIsZero : fPh == kPhWhiteIsZero;
    size_t bytes = (static_cast<size_t>(n) + 7) / 8;
    if (invert)
      for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(~src[i]);
    else
      std::memcpy(dst, src, bytes);
  }

  void Grey(const uint8_t* src, int n, uint8_t* dst, uint8_t* alpha) {
    const bool white = fPh == kPhWhiteIsZero;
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
    const bool offset = fFmt == 2 && !white && fVBps >= 16;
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
    const uint32_t flip = fComp >= 2 && fComp <= 4 ? 1 : 0;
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
      const bool unassoc = spp >= 5 && fExtraKind == 1;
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

// Row-level outcome of decoding one chunk.
enum class TChunkResult { Ok, Damaged, Failed };

std::optional<uint64_t> MulChecked(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::nullopt;
  return a * b;
}

// Most decoded bytes one compressed byte can give, per codec: a PackBits run
// of two bytes gives 128; an LZW code of at least 9 bits stands for at most
// a table's longest string (under 4096 bytes); deflate gives at most 1032
// to 1. Fax rows take at least one bit each, JPEG 8 x 8 blocks at least two
// bits (taken as pixels per byte, with room to spare for subsampling).
constexpr uint64_t kPackBitsRatio = 64, kLZWRatio = 4096, kDeflateRatio = 1100;
constexpr uint64_t kFaxRowsPerByte = 8, kJpegPixelsPerByte = 1024;

// Why the data the page points at cannot hold the page it declares, or
// nothing. Checked before anything is allocated, so that a file of a few
// bytes cannot make the reader allocate and decode gigabytes.
std::string DataShortfall(const TTIFFReaderContext& c, TVLStream& s, int64_t base, bool tiled, bool oldJpeg) {
  const int64_t size = s.Size();
  const std::vector<int64_t>& offs = tiled && !c.TileOffsets.empty() ? c.TileOffsets : c.StripOffsets;
  const std::vector<int64_t>& cnts = tiled && !c.TileOffsets.empty() ? c.TileByteCounts : c.StripByteCounts;
  // Bytes of the file from chunk i on, up to `want` (or its byte count, or the file's end).
  auto inFile = [&](size_t i, int64_t want) -> uint64_t {
    if (i >= offs.size()) return 0;
    int64_t pos = 0;
    if (offs[i] < 0 || __builtin_add_overflow(base, offs[i], &pos) || pos >= size) return 0;
    const int64_t left = size - pos;
    return static_cast<uint64_t>(want > 0 ? std::min(want, left) : left);
  };
  const uint64_t W = static_cast<uint64_t>(c.ImageWidth), H = static_cast<uint64_t>(c.ImageHeight);
  const bool planar = c.PlanarConfiguration == 2 && c.SamplesPerPixel > 1;
  const uint64_t planes = planar ? static_cast<uint64_t>(c.SamplesPerPixel) : 1;
  const uint64_t samples = planar ? 1 : static_cast<uint64_t>(c.SamplesPerPixel);
  auto rowBytes = [&](uint64_t w) { return (w * samples * static_cast<uint64_t>(c.BitsPerSample) + 7) / 8; };

  if (c.Compression == 1 && !oldJpeg) {
    // Uncompressed: the chunks must hold the bytes the page declares. A page
    // short of little is still read as far as it goes (damaged, or cut off);
    // one whose data holds less than half of it, by more than a MiB, is refused.
    std::optional<uint64_t> need;
    if (c.PhotometricInterpretation == 6 && !planar && c.BitsPerSample == 8 && c.SamplesPerPixel == 3) {
      const uint64_t sh = static_cast<uint64_t>(std::max(c.YCbCrSubSampling[0], 1));
      const uint64_t sv = static_cast<uint64_t>(std::max(c.YCbCrSubSampling[1], 1));
      need = MulChecked((W + sh - 1) / sh * (sh * sv + 2), (H + sv - 1) / sv);
    } else {
      const auto perPlane = MulChecked(rowBytes(W), H);
      if (perPlane) need = MulChecked(*perPlane, planes);
    }
    if (!need) return "its size is out of range";
    const uint64_t chunks = std::max<uint64_t>(offs.size(), 1);
    const uint64_t perChunk = (*need + chunks - 1) / chunks;
    uint64_t have = 0;
    for (size_t i = 0; i < offs.size() && have < *need; ++i)
      have += inFile(i, static_cast<int64_t>(std::min<uint64_t>(perChunk, INT64_MAX)));
    if (have < *need && *need - have > (uint64_t(1) << 20) && have < *need / 2)
      return "its strips hold " + std::to_string(have) + " of the " + std::to_string(*need) + " bytes it declares";
    return {};
  }
  uint64_t have = 0;
  for (size_t i = 0; i < offs.size(); ++i) {
    have += inFile(i, i < cnts.size() ? cnts[i] : 0);
    if (have > (uint64_t(1) << 50)) break;
  }
  if (oldJpeg && c.JPEGInterchangeFormat > 0) {
    int64_t pos = 0;
    if (!__builtin_add_overflow(base, c.JPEGInterchangeFormat, &pos) && pos >= 0 && pos < size)
      have += static_cast<uint64_t>(c.JPEGInterchangeFormatLength > 0 ? std::min(c.JPEGInterchangeFormatLength, size - pos)
                                                                         : size - pos);
  }
  const auto pageRaw = MulChecked(rowBytes(W) * planes, H);
  auto refused = [&](const char* codec) {
    return std::string("its ") + codec + " data (" + std::to_string(have) +
           " bytes) cannot expand to the page it declares";
  };
  if (oldJpeg || c.Compression == 7) {
    const auto pixels = MulChecked(W, H);
    if (!pixels || *pixels / kJpegPixelsPerByte > have) return refused("JPEG");
    return {};
  }
  switch (c.Compression) {
    case 2: case 3: case 4:
      if (H / kFaxRowsPerByte > have + offs.size()) return refused("fax");
      return {};
    case 5: if (!pageRaw || *pageRaw / kLZWRatio > have) return refused("LZW"); return {};
    case 8: case 32946: if (!pageRaw || *pageRaw / kDeflateRatio > have) return refused("deflate"); return {};
    case 32773: if (!pageRaw || *pageRaw / kPackBitsRatio > have) return refused("PackBits"); return {};
    default: return {};
  }
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

class TPageDecoder {
 public:
  TPageDecoder(TTIFFReaderContext& c, TVLStream& s, int64_t base, TProgressRec& p, TIOParams& params)
      : C(c), S(s), Base(base), P(p), Params(params) {}

  // Reads up to Count bytes at Offset (0: to the end of the stream) into Buf,
  // never more than the stream holds. Buf only grows, so strips reuse it.
  std::span<uint8_t> ReadChunk(int64_t Offset, int64_t Count, std::vector<uint8_t>& Buf) {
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

  // Decodes Rows rows of RowBytes bytes from Data into Out (zeroed).
  TChunkResult Decode(std::span<uint8_t> Data, size_t RowBytes, size_t Rows, uint8_t* Out) {
    const size_t total = RowBytes * Rows;
    switch (C.Compression) {
      case 1: {
        if (C.FillOrder == 2 && C.BitsPerSample <= 8)
          for (auto& b : Data) b = kVLBitReverse[b];
        if (!Data.empty()) std::memcpy(Out, Data.data(), std::min(total, Data.size()));
        return Data.size() >= total ? TChunkResult::Ok : TChunkResult::Damaged;
      }
      case 5: {
        TVLLZWDecoder dec(Data, C.FillOrder, RowBytes, Rows);
        switch (dec.DecodeRows(std::span<uint8_t>(Out, total))) {
          case vlrOk: return TChunkResult::Ok;
          case vlrFailed: return TChunkResult::Failed;
          default: return TChunkResult::Damaged;
        }
      }
      case 8:
      case 32946: {
        TVLInflateResult r = VLInflateStrip(Data, std::span<uint8_t>(Out, total));
        return r.Ok && r.Produced == total ? TChunkResult::Ok : TChunkResult::Damaged;
      }
      case 32773: {
        TVLPackBitsDecoder dec(Data, C.FillOrder);
        TChunkResult res = TChunkResult::Ok;
        for (size_t r = 0; r < Rows; ++r)
          if (dec.DecodeRow(std::span<uint8_t>(Out + r * RowBytes, RowBytes)) != vlrOk) res = TChunkResult::Damaged;
        return res;
      }
      case 2:
      case 3:
      case 4: {
        TVLFaxCoding coding;
        if (C.BitsPerSample != 1 || PixelsWide == 0 || PixelsWide > 0x7FFFFFF0 ||
            !VLFaxCodingOf(C.Compression, static_cast<uint32_t>(C.T4Options), coding))
          return TChunkResult::Damaged;
        TVLCCITTDecoder dec(Data, coding, static_cast<int>(PixelsWide), C.FillOrder);
        TChunkResult res = TChunkResult::Ok;
        for (size_t r = 0; r < Rows; ++r)
          if (dec.DecodeRow(std::span<uint8_t>(Out + r * RowBytes, RowBytes)) != vlrOk) res = TChunkResult::Damaged;
        return res;
      }
      default: return TChunkResult::Damaged;
    }
  }


  TTIFFReaderContext& C;
  TVLStream& S;
  int64_t Base;
  TProgressRec& P;
  TIOParams& Params;
  size_t PixelsWide = 0;  // width of the decoded rows (strip or tile)
};



}  // namespace

namespace {

TIOTIFFCompression CompressionEnum(int code, int64_t t4) {
  switch (code) {
    case 1: return ioTIFF_UNCOMPRESSED;
    case 2: return ioTIFF_CCITT1D;
    case 3: return (t4 & 1) ? ioTIFF_G3FAX2D : ioTIFF_G3FAX1D;
    case 4: return ioTIFF_G4FAX;
    case 5: return ioTIFF_LZW;
    case 6: return ioTIFF_OLDJPEG;
    case 7: return ioTIFF_JPEG;
    case 8: return ioTIFF_DEFLATE;
    case 32773: return ioTIFF_PACKBITS;
    case 32946: return ioTIFF_ZIP;
    default: return ioTIFF_UNKNOWN;
  }
}

TIOTIFFPhotometInterpret PhotometricEnum(int code) {
  switch (code) {
    case 1: return ioTIFF_BLACKISZERO;
    case 2: return ioTIFF_RGB;
    case 3: return ioTIFF_RGBPALETTE;
    case 4: return ioTIFF_TRANSPMASK;
    case 5: return ioTIFF_CMYK;
    case 6: return ioTIFF_YCBCR;
    case 8: return ioTIFF_CIELAB;
    default: return ioTIFF_WHITEISZERO;
  }
}

int ClampInt(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

// Rotates or flips the page into orientation 1 (TIFF values 2 to 8).
void ApplyOrientation(TVLBitmap& bmp, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  auto flipH = [&] { bmp.Flip(vlfdHorizontal); };
  auto flipV = [&] { bmp.Flip(vlfdVertical); };
  if (orientation == 2) return flipH();
  if (orientation == 3) return flipH(), flipV();
  if (orientation == 4) return flipV();
  // 5 to 8 swap rows and columns: transpose, then flip as the tag says.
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
  if (orientation == 6 || orientation == 7) flipH();
  if (orientation == 7 || orientation == 8) flipV();
  (void)flipV;
}

}  // namespace

void TTIFFReaderContext::ReadStream(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount,
                                    const TTIFFHeader* SuppliedHeader, bool IsEXIFData, bool IsExifThumb,
                                    bool IgnoreAlphaArg, bool TranslateBase, std::unique_ptr<TVLBitmap>* AlphaMask,
                                    bool ParamsOnly, TProgressRec& Progress, TIOParams& Params) {
  PageCount = 0;
  RefParams = &Params;
  IgnoreAlpha = IgnoreAlphaArg;
  Params.TIFF_LoadError.clear();
  const int64_t base = TranslateBase ? Stream.Position() : 0;
  int64_t first = 0;
  int dataPosSize = 4;
  bool big = false;
  if (!ReadTIFFHeader(Stream, SuppliedHeader, LittleEndian, first, dataPosSize, big)) {
    Refuse(Progress, Params, "the TIFF header is not valid");
    return;
  }
  MainIFD = TVLTIFFIFDReader(&Stream, LittleEndian, big, base);
  if (KnownPages != nullptr) {
    PageCount = static_cast<int>(KnownPages->size());
    const int index = Params.TIFF_ImageIndex();
    if (index < 0 || index >= PageCount || !MainIFD.LoadIFDAt((*KnownPages)[static_cast<size_t>(index)])) return;
  } else if (!MainIFD.ReadIFD(Params.TIFF_ImageIndex(), PageCount, first)) {
    return;
  }
  TVLTIFFIFDReader& ifd = MainIFD;

  if (Params.TIFF_SubIndex >= 0) {
    int sub = ifd.FindTAG(330);
    if (sub >= 0) {
      int64_t off = static_cast<int64_t>(ifd.GetItem(sub, Params.TIFF_SubIndex));
      if (off > 0) {
        TVLTIFFIFDReader subIfd = ifd;
        if (subIfd.LoadIFDAt(off)) ifd = subIfd;
      }
    }
  }
  if (ifd.FindTAG(34665) >= 0) {
    ExifIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, IsEXIFData ? base : 0);
    if (ExifIFD.LoadIFDAt(ifd.ReadInteger(34665, 0))) Params.EXIF_HasEXIFData = true;
  } else if (IsEXIFData) {
    ExifIFD = ifd;
  }

  // Raw tag content; missing and empty tags give nothing.
  auto rawBytesOf = [](const TVLTIFFIFDReader& r, int tag) { return r.ReadRawDataAsArrayOfByte(tag); };
  auto rawBytes = [&](int tag) { return rawBytesOf(ifd, tag); };

  // --- tag values ---------------------------------------------------------
  TileWidth = ifd.ReadInteger(322, -1);
  TileLength = ifd.ReadInteger(323, -1);
  const bool tiled = TileWidth > 0 && TileLength > 0;
  const int64_t fullWidth = ifd.ReadInteger(256, 0), fullHeight = ifd.ReadInteger(257, 0);
  if (Params.TIFF_GetTile >= 0 && tiled) {
    ImageWidth = TileWidth;
    ImageHeight = TileLength;
  } else {
    ImageWidth = fullWidth;
    ImageHeight = fullHeight;
  }
  SamplesPerPixel = ClampInt(ifd.ReadInteger(277, 1), 0, 65535);
  bool bitsDiffer = false;
  {
    int e = ifd.FindTAG(258);
    if (e < 0) {
      BitsPerSample = 1;
    } else {
      int64_t n = std::min<int64_t>(ifd.GetDataNum(e), 65535);
      uint64_t firstBits = ifd.GetItem(e, 0);
      BitsPerSample = ClampInt(static_cast<int64_t>(ifd.GetItem(e, std::max<int64_t>(n - 1, 0))), 0, 65535);
      for (int64_t i = 1; i < n && !bitsDiffer; ++i) bitsDiffer = ifd.GetItem(e, i) != firstBits;
    }
  }
  RowsPerStrip = ifd.ReadInteger(278, ImageHeight);
  if (RowsPerStrip <= 0 || RowsPerStrip == 0xFFFFFFFF || RowsPerStrip > fullHeight) RowsPerStrip = fullHeight;
  SampleFormat = ClampInt(ifd.ReadInteger(339, 1), 0, 65535);
  PhotometricInterpretation = ClampInt(ifd.ReadInteger(262, 2), 0, 65535);
  PlanarConfiguration = ClampInt(ifd.ReadInteger(284, 1), 0, 65535);
  Orientation = ClampInt(ifd.ReadInteger(274, 1), 0, 65535);
  Compression = ClampInt(ifd.ReadInteger(259, 1), 0, 65535);
  Predictor = ClampInt(ifd.ReadInteger(317, 1), 0, 65535);
  T4Options = ifd.ReadInteger(292, 0);
  T6Options = ifd.ReadInteger(293, 0);
  FillOrder = ClampInt(ifd.ReadInteger(266, 1), 0, 65535);
  if (FillOrder != 1 && FillOrder != 2) FillOrder = 1;
  Software = ifd.ReadString(305, true);
  JPEGProc = ifd.ReadInteger(512, 0);
  JPEGInterchangeFormat = ifd.ReadInteger(513, 0);
  JPEGInterchangeFormatLength = ifd.ReadInteger(514, 0);
  ExtraSamples = ClampInt(ifd.ReadInteger(338, 0), 0, 65535);
  {
    int e = ifd.FindTAG(338);
    ExtraSamplesCount = e >= 0 ? ClampInt(ifd.GetDataNum(e), 0, 65535) : 0;
    for (int i = 0; i < 10; ++i) ExtraSamplesVal[i] = e >= 0 ? ClampInt(ifd.GetItem(e, i), 0, 65535) : 0;
  }
  YCbCrSubSampling[0] = ClampInt(ifd.ReadInteger(530, 2, 0), 0, 65535);
  YCbCrSubSampling[1] = ClampInt(ifd.ReadInteger(530, 2, 1), 0, 65535);
  for (int& v : YCbCrSubSampling)
    if (v == 0) v = 2;
  auto readArray = [&](int tag, std::vector<int64_t>& out) {
    out.clear();
    const int e = ifd.FindTAG(tag);
    if (e >= 0 && ifd.GetDataNum(e) > 0) ifd.ReadArrayIntegers(tag, out);
  };
  readArray(273, StripOffsets);
  readArray(279, StripByteCounts);
  readArray(324, TileOffsets);
  readArray(325, TileByteCounts);
  readArray(519, JPEGQTables);
  readArray(520, JPEGDCTables);
  readArray(521, JPEGACTables);
  // Without the tag a page of one colour sample is grey (black is zero), as
  // libtiff reads it; bilevel pages keep the fax convention below.
  if (ifd.FindTAG(262) < 0 && !(SamplesPerPixel == 1 && BitsPerSample == 1) &&
      SamplesPerPixel - ExtraSamplesCount < 3)
    PhotometricInterpretation = kPhBlackIsZero;
  if (SamplesPerPixel == 1 && BitsPerSample == 1 && Compression >= 1 && Compression <= 4 &&
      PhotometricInterpretation == kPhRGB)
    PhotometricInterpretation = kPhWhiteIsZero;
  JPEGTables = rawBytes(347);
  if (BitsPerSample >= 1 && BitsPerSample <= 16) {
    int e = ifd.FindTAG(320);
    const int64_t entries = int64_t(1) << BitsPerSample;
    if (e >= 0 && ifd.GetDataNum(e) >= 3 * entries) {
      ColorMap.resize(static_cast<size_t>(3 * entries));
      uint16_t top = 0;
      for (size_t i = 0; i < ColorMap.size(); ++i) top = std::max(top, ColorMap[i] = static_cast<uint16_t>(ifd.GetItem(e, static_cast<int64_t>(i))));
      ColorMapIs8Bit = top < 256;
    }
  }

  // --- metadata -------------------------------------------------------------
  if (Params.GetMetaData) {
    int e = ifd.FindTAG(700);
    if (e >= 0 && (ifd.GetDataType(e) == vlttBYTE || ifd.GetDataType(e) == vlttUNDEFINED)) {
      std::vector<uint8_t> xmp = rawBytes(700);
      Params.XMP_Info.assign(xmp.begin(), xmp.end());
    }
  }
  if (Params.GetMetaData) {
    // IPTC may be stored as BYTE, UNDEFINED or LONG: take all its bytes.
    int e = ifd.FindTAG(33723);
    if (e >= 0) {
      const int64_t n = ifd.GetDataLengthInBytes(e);
      const int64_t pos = base + static_cast<int64_t>(ifd.GetDataPos(e));
      if (n > 4 && pos >= 0 && n < Stream.Size() && pos <= Stream.Size() - n) {
        Params.IPTC_Info.resize(static_cast<size_t>(n));
        Stream.Seek(pos, soBeginning);
        Params.IPTC_Info.resize(Stream.Read(Params.IPTC_Info.data(), Params.IPTC_Info.size()));
      }
    }
  }
  Params.VelloroAnnot = rawBytes(VLGlobalSettings().ObjectsTIFFTag);
  {
    const int e = ifd.FindTAG(37724);
    if (e >= 0 && ifd.GetDataNum(e) > 0) Params.TIFF_PhotoshopImageSourceData.reset(ifd.ReadRawDataAsStream(37724));
  }
  Params.TIFF_PhotoshopImageResources = rawBytes(34377);
  {
    std::vector<uint8_t> icc = rawBytes(34675);
    if (!icc.empty()) {
      Params.InputICCProfile().Raw = std::move(icc);
      Params.InputICCProfile().IsApplied = false;
    }
  }

  // --- EXIF and GPS ---------------------------------------------------------
  Params.EXIF_ImageDescription = ifd.ReadString(270, true);
  Params.EXIF_Make = ifd.ReadString(271, true);
  Params.EXIF_Model = ifd.ReadString(272, true);
  Params.EXIF_DateTime = ifd.ReadString(306, true);
  Params.EXIF_Software = Software;
  Params.EXIF_Artist = ifd.ReadString(315, true);
  Params.EXIF_Copyright = ifd.ReadString(33432, true);
  Params.EXIF_ResolutionUnit = static_cast<int>(ifd.ReadInteger(296, 2));
  Params.EXIF_XPRating = static_cast<int>(ifd.ReadInteger(18246, -1));
  Params.EXIF_XPTitle = ifd.ReadWideString(40091);
  Params.EXIF_XPComment = ifd.ReadWideString(40092);
  Params.EXIF_XPAuthor = ifd.ReadWideString(40093);
  Params.EXIF_XPKeywords = ifd.ReadWideString(40094);
  Params.EXIF_XPSubject = ifd.ReadWideString(40095);
  auto reals = [&](const TVLTIFFIFDReader& r, int tag, std::span<double> out) {
    const bool present = r.FindTAG(tag) >= 0;
    for (size_t i = 0; i < out.size(); ++i) out[i] = present ? r.ReadRational(tag, static_cast<int64_t>(i), -1) : -1;
  };
  reals(ifd, 318, Params.EXIF_WhitePoint);
  reals(ifd, 319, Params.EXIF_PrimaryChromaticities);
  reals(ifd, 529, Params.EXIF_YCbCrCoefficients);
  reals(ifd, 532, Params.EXIF_ReferenceBlackWhite);
  Params.EXIF_YCbCrPositioning = static_cast<int>(ifd.ReadInteger(531, -1));
  if (ExifIFD.NumTags() > 0) {
    const TVLTIFFIFDReader& ex = ExifIFD;
    Params.EXIF_Tags.clear();
    for (int i = 0; i < ex.NumTags(); ++i) Params.EXIF_Tags.push_back(ex.GetTagNumber(i));
    for (const TTIFFExifField& f : TIFFExifFields()) {
      const int e = ex.FindTAG(f.Tag);
      switch (f.Kind) {
        case 'R':
        case 'S': {
          double v = e < 0 ? -1 : f.Kind == 'S' ? ex.ReadRational(f.Tag, 0, -1) : ex.ReadURational(f.Tag, 0, -1);
          Params.*f.Real = std::isfinite(v) ? v : -1;
          break;
        }
        case 'H':
        case 'L':
        case 'B': Params.*f.Integer = e < 0 ? (f.Kind == 'L' ? 0 : -1) : ClampInt(ex.ReadInteger(f.Tag, -1), -1, 0x7FFFFFFF); break;
        case 'V': {
          std::string t;
          if (e >= 0 && ex.GetDataNum(e) == 4)
            for (int k = 0; k < 4; ++k) t.push_back(static_cast<char>(ex.GetItem(e, k)));
          Params.*f.Text = t;
          break;
        }
        default: Params.*f.Text = ex.ReadString(f.Tag, true);
      }
    }
    for (int k = 0; k < 2; ++k) Params.EXIF_ISOSpeedRatings[k] = ClampInt(ex.ReadInteger(34855, 0, k), 0, 65535);
    {
      const int e = ex.FindTAG(37396);
      const int64_t n = e >= 0 ? ex.GetDataNum(e) : 0;
      for (int k = 0; k < 4; ++k) Params.EXIF_SubjectArea[k] = k < n ? ClampInt(ex.ReadInteger(37396, -1, k), 0, 65535) : -1;
    }
    for (int k = 0; k < 2; ++k)
      Params.EXIF_SubjectLocation[k] = ex.FindTAG(41492) >= 0 ? ClampInt(ex.ReadInteger(41492, -1, k), 0, 65535) : -1;
    reals(ex, 42034, Params.EXIF_LensSpecification);
    {
      const int e = ex.FindTAG(37510);
      if (e >= 0 && ex.GetDataNum(e) >= 8 && ex.GetDataNum(e) < (1 << 20)) {
        std::vector<uint8_t> b = rawBytesOf(ex, 37510);
        if (b.size() >= 8) {
          Params.EXIF_UserCommentCode.assign(b.begin(), b.begin() + 8);
          const bool unicode = Params.EXIF_UserCommentCode.rfind("UNICODE", 0) == 0;
          Params.EXIF_UserComment.clear();
          if (unicode) {
            for (size_t k = 8; k + 1 < b.size(); k += 2) {
              const char16_t c = static_cast<char16_t>(b[k] | (b[k + 1] << 8));
              if (c == 0) break;
              Params.EXIF_UserComment.push_back(c);
            }
          } else {
            for (size_t k = 8; k < b.size() && b[k] != 0; ++k) Params.EXIF_UserComment.push_back(b[k]);
          }
        }
      }
    }
  }
  if (ifd.FindTAG(34853) >= 0) {
    GpsIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, 0);
    if (GpsIFD.LoadIFDAt(ifd.ReadInteger(34853, 0))) {
      const TVLTIFFIFDReader& g = GpsIFD;
      auto text = [&](int tag) { return g.ReadString(tag, true); };
      auto real = [&](int tag, int k = 0) {
        const double v = g.ReadURational(tag, k, 0);
        return std::isfinite(v) ? v : 0.0;
      };
      {
        const int e = g.FindTAG(0);
        std::string v;
        for (int k = 0; e >= 0 && k < 4; ++k) v += (k ? "." : "") + std::to_string(g.GetItem(e, k) & 0xFF);
        Params.EXIF_GPSVersionID = v;
      }
      Params.EXIF_GPSLatitudeRef = text(1);
      Params.EXIF_GPSLatitudeDegrees = real(2, 0), Params.EXIF_GPSLatitudeMinutes = real(2, 1), Params.EXIF_GPSLatitudeSeconds = real(2, 2);
      Params.EXIF_GPSLongitudeRef = text(3);
      Params.EXIF_GPSLongitudeDegrees = real(4, 0), Params.EXIF_GPSLongitudeMinutes = real(4, 1), Params.EXIF_GPSLongitudeSeconds = real(4, 2);
      Params.EXIF_GPSAltitudeRef = g.FindTAG(5) >= 0 ? std::to_string(g.ReadInteger(5, 0) & 0xFF) : std::string();
      Params.EXIF_GPSAltitude = real(6);
      if (g.FindTAG(7) >= 0)
        Params.EXIF_GPSTimeStampHour = real(7, 0), Params.EXIF_GPSTimeStampMinute = real(7, 1), Params.EXIF_GPSTimeStampSecond = real(7, 2);
      Params.EXIF_GPSSatellites = text(8);
      Params.EXIF_GPSStatus = text(9);
      Params.EXIF_GPSMeasureMode = text(10);
      Params.EXIF_GPSDOP = real(11);
      Params.EXIF_GPSSpeedRef = text(12), Params.EXIF_GPSSpeed = real(13);
      Params.EXIF_GPSTrackRef = text(14), Params.EXIF_GPSTrack = real(15);
      Params.EXIF_GPSImgDirectionRef = text(16), Params.EXIF_GPSImgDirection = real(17);
      Params.EXIF_GPSMapDatum = text(18);
      Params.EXIF_GPSDestLatitudeRef = text(19);
      Params.EXIF_GPSDestLatitudeDegrees = real(20, 0), Params.EXIF_GPSDestLatitudeMinutes = real(20, 1), Params.EXIF_GPSDestLatitudeSeconds = real(20, 2);
      Params.EXIF_GPSDestLongitudeRef = text(21);
      Params.EXIF_GPSDestLongitudeDegrees = real(22, 0), Params.EXIF_GPSDestLongitudeMinutes = real(22, 1), Params.EXIF_GPSDestLongitudeSeconds = real(22, 2);
      Params.EXIF_GPSDestBearingRef = text(23), Params.EXIF_GPSDestBearing = real(24);
      Params.EXIF_GPSDestDistanceRef = text(25), Params.EXIF_GPSDestDistance = real(26);
      Params.EXIF_GPSDateStamp = text(29);
    }
  }

  ReadMoreMetadata(Stream, base, Params);
  Params.AdjustGPSCoordinates();

  // --- the record -----------------------------------------------------------
  Params.BitsPerSample = BitsPerSample;
  Params.SamplesPerPixel = SamplesPerPixel;
  Params.SetWidth(static_cast<int>(std::min<int64_t>(ImageWidth, std::numeric_limits<int>::max())));
  Params.SetHeight(static_cast<int>(std::min<int64_t>(ImageHeight, std::numeric_limits<int>::max())));
  Params.SetOriginalWidth(Params.Width());
  Params.SetOriginalHeight(Params.Height());
  Params.TIFF_BigTIFF = big;
  Params.TIFF_ByteOrder = LittleEndian ? ioLittleEndian : ioBigEndian;
  Params.SetImageCount(PageCount);
  Params.SetTIFF_Orientation(Orientation);
  Params.TIFF_Compression = CompressionEnum(Compression, T4Options);
  Params.TIFF_PhotometInterpret = PhotometricEnum(PhotometricInterpretation);
  Params.TIFF_PlanarConf = PlanarConfiguration;
  Params.TIFF_FillOrder = FillOrder;
  Params.TIFF_NewSubfileType = static_cast<int>(ifd.ReadInteger(254, 0));
  Params.TIFF_DocumentName = ifd.ReadString(269, true);
  Params.TIFF_ImageDescription = ifd.ReadString(270, true);
  Params.TIFF_PageName = ifd.ReadString(285, true);
  Params.TIFF_PageNumber = static_cast<int>(ifd.ReadInteger(297, 0, 0));
  Params.TIFF_PageCount = static_cast<int>(ifd.ReadInteger(297, 0, 1));
  {
    const bool cm = ifd.ReadInteger(296, 2) == 3;
    const double f = cm ? 2.54 : 1.0;
    double xr = ifd.ReadURational(282, 0, VLGlobalSettings().DefaultDpiX) * f;
    double yr = ifd.ReadURational(283, 0, VLGlobalSettings().DefaultDpiY) * f;
    if (!std::isfinite(xr) || xr > 1e9) xr = 0;
    if (!std::isfinite(yr) || yr > 1e9) yr = 0;
    Params.UpdateDpi(xr, yr);
    Params.SetEXIF_XResolution(xr);
    Params.SetEXIF_YResolution(yr);
    double xp = ifd.ReadURational(286, 0, 0) * f, yp = ifd.ReadURational(287, 0, 0) * f;
    Params.TIFF_XPos = static_cast<int>(std::clamp(xp, -2e9, 2e9));
    Params.TIFF_YPos = static_cast<int>(std::clamp(yp, -2e9, 2e9));
  }
  if (!ColorMap.empty()) {
    const size_t n = ColorMap.size() / 3;
    const size_t count = std::min<size_t>(n, 256);
    Params.InitColorMap(static_cast<int>(count), nullptr);
    for (size_t i = 0; i < count; ++i)
      for (size_t c = 0; c < 3; ++c) {
        uint16_t v = ColorMap[c * n + i];
        Params.MutableColorMap()[i * 3 + c] = static_cast<uint8_t>(ColorMapIs8Bit ? v : v >> 8);
      }
  }

  if (bitsDiffer) {
    Refuse(Progress, Params, "its samples differ in bits per sample");
    return;
  }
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
  for (int tag : {256, 257, 322, 323})
    if (negative(tag)) {
      Refuse(Progress, Params, tag == 256 || tag == 322 ? "its width is negative" : "its height is negative");
      return;
    }
  if ((ImageWidth <= 0 || ImageHeight <= 0) && !IsExifThumb) {
    Refuse(Progress, Params, "it has no width or no height");
    return;
  }
  if (ParamsOnly || !Bitmap) return;
  DecodePixels(*Bitmap, Stream, base, IsExifThumb, AlphaMask, Progress, Params);
}

void TTIFFReaderContext::DecodePixels(TVLBitmap& Bitmap, TVLStream& Stream, int64_t Base, bool IsExifThumb,
                                      std::unique_ptr<TVLBitmap>* AlphaMask, TProgressRec& Progress,
                                      TIOParams& Params) {
  const int64_t W = ImageWidth, H = ImageHeight;
  auto refuse = [&](const std::string& why) { Refuse(Progress, Params, why); };
  if (W <= 0 || H <= 0 || W > 0x7FFFFFF0 || H > 0x7FFFFFF0) return refuse("its size is out of range");
  if (IsExifThumb && (W > 1024 || H > 1024)) return refuse("the thumbnail is larger than 1024 pixels");
  const int spp = SamplesPerPixel, bps = BitsPerSample;
  const bool sampleShapeOk = spp >= 1 && spp <= 64 && ((bps >= 1 && bps <= 32) || bps == 64);

  // Alpha.
  bool hasAlpha = false;
  if (!IgnoreAlpha && sampleShapeOk) {
    // Also any page whose first extra sample is alpha, so that no alpha is dropped.
    hasAlpha = (spp == 4 && ExtraSamples == 2) || (spp >= 4 && ExtraSamplesCount >= 1) || (spp == 2 && bps == 8) ||
               (spp >= 2 && ExtraSamples == 1) || (spp == 4 && PhotometricInterpretation == kPhRGB) ||
               (spp >= 2 && ExtraSamplesCount >= 1 && ExtraSamples == 2);
  }

  if (spp == 1 && bps == 1 && PhotometricInterpretation == kPhRGB && Compression >= 5) {
    PhotometricInterpretation = kPhBlackIsZero;
    Params.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  }
  const int ph = PhotometricInterpretation;
  const bool grey = ph == kPhWhiteIsZero || ph == kPhBlackIsZero;
  const bool isFloat = FloatSamples(SampleFormat, bps);
  TVLPixelFormat pf = vl24RGB;
  if (spp == 1 && bps == 1 && ph != kPhPalette) {
    pf = vl1g;
  } else if (!Params.NativePixelFormat) {
    if (grey && isFloat) pf = vl32f;  // rescaled and turned into colour afterwards
  } else if (ph == kPhPalette && bps == 8 && spp == 1) {
    pf = vl8p;
  } else if (grey && bps == 8 && spp == 1) {
    pf = vl8g;
  } else if (grey && isFloat) {
    pf = vl32f;
  } else if (grey && bps == 16) {
    pf = vl16g;
  } else if (grey && bps == 12 && spp == 1) {
    pf = vl16g;
  } else if (ph == kPhCMYK && bps == 8 && spp >= 4) {
    pf = vlCMYK;
  } else if (ph == kPhCMYK && bps == 16 && spp == 4) {
    pf = vlCMYK;
  } else if (ph == kPhRGB && bps == 16 && spp == 3) {
    pf = vl48RGB;
  } else if (ph == kPhRGB && isFloat && spp == 3) {
    pf = vl48RGB;
  }
  const bool floatToColour = pf == vl32f && !Params.NativePixelFormat;

  const bool oldJpeg = (Compression == 6 || (JPEGInterchangeFormat != 0 && Compression != 5 && Compression != 7)) &&
                       JPEGProc < 2;
  const bool tiled = TileWidth > 0 && TileLength > 0;
  if (!oldJpeg && !tiled && StripOffsets.empty()) return refuse("it has no strip offsets");
  if (const std::string shortfall = DataShortfall(*this, Stream, Base, tiled, oldJpeg); !shortfall.empty())
    return refuse(shortfall);

  // Size checks before any allocation.
  const uint64_t bmpRow = (static_cast<uint64_t>(W) * VLBitsPerPixel(pf) + 31) / 32 * 4;
  auto bmpBytes = MulChecked(bmpRow, static_cast<uint64_t>(H));
  if (!bmpBytes || *bmpBytes > Limits.MaxImageBytes) return refuse("the page is too large to decode");
  if (hasAlpha && static_cast<uint64_t>(W) * static_cast<uint64_t>(H) > Limits.MaxImageBytes)
    return refuse("the page is too large to decode");

  // Layouts the decoders below cannot turn into faithful pixels are refused
  // here, before anything is allocated.
  auto layoutText = [&] {
    static const char* const names[] = {"white-is-zero grey", "black-is-zero grey", "RGB", "palette", "mask",
                                        "CMYK", "YCbCr", "photometric 7", "CIE L*a*b*"};
    const std::string kind = ph >= 0 && ph <= 8 ? names[ph] : "photometric " + std::to_string(ph);
    const char* format = SampleFormat == 3 ? " floating point" : SampleFormat == 2 ? " signed" : "";
    return kind + " with " + std::to_string(spp) + " sample" + (spp == 1 ? "" : "s") + " of " + std::to_string(bps) +
           " bits" + format + (PlanarConfiguration == 2 && spp > 1 ? " in separate planes" : "");
  };
  const bool predicted = (Compression == 5 || Compression == 8 || Compression == 32946) && Predictor != 1;
  const bool ycbcr = ph == kPhYCbCr && Compression != 7 && Compression != 6;
  if (!oldJpeg) {
    if (!sampleShapeOk) return refuse(layoutText() + " is not supported");
    switch (Compression) {
      case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32773: case 32946: break;
      case 6: return refuse("lossless old-style JPEG is not supported");
      default: return refuse("compression " + std::to_string(Compression) + " is not supported");
    }
    if (Compression >= 2 && Compression <= 4 && (bps != 1 || spp != 1))
      return refuse("fax compression of " + layoutText() + " is not supported");
    if (Compression == 7 && bps != 8) return refuse("JPEG data of " + std::to_string(bps) + " bits is not supported");
    if (predicted) {
      const bool ok = (Predictor == 2 && (bps == 8 || bps == 16 || bps == 32 || bps == 64)) ||
                      (Predictor == 3 && SampleFormat == 3 && bps % 8 == 0);
      if (!ok) return refuse("Predictor " + std::to_string(Predictor) + " with " + layoutText() + " is not supported");
    }
    if (ycbcr) {
      if (!VLYCbCrValidSubsampling(YCbCrSubSampling[0], YCbCrSubSampling[1]) || bps != 8 || spp != 3 ||
          PlanarConfiguration == 2)
        return refuse("uncompressed " + layoutText() + " is only read with 3 interleaved 8-bit samples");
    } else if (Compression != 7) {
      const TRowConverter probe(ph, spp, bps, SampleFormat, LittleEndian, pf, false, 0, ColorMap, ColorMapIs8Bit,
                                false, Compression, &Params);
      if (!probe.Supported())
        return refuse(ph == kPhPalette && ColorMap.empty() ? "its colour map is missing"
                                                           : layoutText() + " is not supported");
    }
  }
  // Strip pages leave their pixels unfilled: every row is written by the
  // decoder, and rows no strip reaches are cleared at the end.
  if (!Bitmap.Allocate(static_cast<int>(W), static_cast<int>(H), pf, tiled ? 0 : kVLNoFill))
    return refuse("there is not enough memory for it");
  std::vector<uint8_t> rowDone(tiled ? 0 : static_cast<size_t>(H), 0);
  if (pf == vl8p) {
    const size_t n = ColorMap.size() / 3;
    for (size_t i = 0; i < std::min<size_t>(n, 256); ++i) {
      auto ch = [&](size_t c) { return static_cast<uint8_t>(ColorMapIs8Bit ? ColorMap[c * n + i] : ColorMap[c * n + i] >> 8); };
      Bitmap.SetPalette(static_cast<int>(i), CreateRGB(ch(0), ch(1), ch(2)));
    }
  }
  TVLBitmap* mask = nullptr;
  if (hasAlpha && AlphaMask) {
    if (!*AlphaMask) *AlphaMask = std::make_unique<TVLBitmap>();
    if (!(*AlphaMask)->Allocate(static_cast<int>(W), static_cast<int>(H), vl8g, 255)) {
      Bitmap.FreeImage();
      return refuse("there is not enough memory for its alpha channel");
    }
    mask = AlphaMask->get();
  } else {
    hasAlpha = false;
    IgnoreAlpha = true;
  }

  TPageDecoder dec(*this, Stream, Base, Progress, Params);
  const bool molli = Software.compare(0, 15, "Look@Molli v1.1") == 0;
  std::vector<uint8_t> rowTmp, alphaTmp;
  const size_t pixelBytes = static_cast<size_t>(std::max(VLBitsPerPixel(pf) / 8, 1));

  // 8-bit R,G,B rows with horizontal differences go into the page in one pass.
  const bool predictedBGR = Predictor == 2 && (Compression == 5 || Compression == 8 || Compression == 32946) &&
                            PlanarConfiguration != 2 && PhotometricInterpretation == kPhRGB && spp == 3 && bps == 8 &&
                            pf == vl24RGB && !mask && PlainColourConversion();
  const TRowConverter* chunkConv = nullptr;  // the converter of strip and tile rows (not of JPEG rows)

  // Places decoded rows (Wc pixels wide) at (x0, y0), clipped to the page.
  // Rows of predictedBGR pages still hold their differences.
  auto place = [&](TRowConverter& conv, const uint8_t* rows, size_t rowBytes, int64_t Wc, int64_t R, int64_t x0,
                   int64_t y0) -> bool {
    if (x0 >= W) return true;
    const int n = static_cast<int>(std::min(Wc, W - x0));
    const bool bitOffset = pf == vl1g && (x0 & 7) != 0;
    for (int64_t r = 0; r < R; ++r) {
      const int64_t y = y0 + r;
      if (y >= H) break;
      const uint8_t* src = rows + static_cast<size_t>(r) * rowBytes;
      uint8_t* aRow = nullptr;
      if (mask) {
        alphaTmp.resize(static_cast<size_t>(n));
        aRow = alphaTmp.data();
      }
      if (bitOffset) {
        rowTmp.assign((static_cast<size_t>(n) + 7) / 8 + 1, 0);
        conv.Convert(src, n, rowTmp.data(), aRow);
        uint8_t* dst = Bitmap.GetScanline(static_cast<int>(y));
        for (int x = 0; x < n; ++x) {
          const int64_t bx = x0 + x;
          const uint8_t bit = static_cast<uint8_t>(0x80 >> (bx & 7));
          if (rowTmp[x >> 3] & (0x80 >> (x & 7))) dst[bx >> 3] |= bit;
          else dst[bx >> 3] &= static_cast<uint8_t>(~bit);
        }
      } else {
        uint8_t* dst = Bitmap.GetScanline(static_cast<int>(y));
        const size_t off = pf == vl1g ? static_cast<size_t>(x0 / 8) : static_cast<size_t>(x0) * pixelBytes;
        if (predictedBGR && &conv == chunkConv)
          VLUndoHorizontalPredictorToBGR(std::span<const uint8_t>(src, rowBytes),
                                         std::span<uint8_t>(dst + off, static_cast<size_t>(n) * 3), n);
        else
          conv.Convert(src, n, dst + off, aRow);
      }
      if (mask) std::memcpy(mask->GetScanline(static_cast<int>(y)) + x0, alphaTmp.data(), static_cast<size_t>(n));
      if (!rowDone.empty()) rowDone[static_cast<size_t>(y)] = 1;
      if (x0 == 0 && Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>(y * 100 / H));
      if (Progress.IsAborting()) return false;
    }
    return true;
  };

  const int extraKind = ExtraSamplesVal[0];
  auto makeConverter = [&](int phx, int sppx, int bpsx) {
    return std::make_unique<TRowConverter>(phx, sppx, bpsx, SampleFormat, LittleEndian, pf, hasAlpha, extraKind,
                                           ColorMap, ColorMapIs8Bit, molli, Compression, &Params);
  };

  // One JPEG stream into the page at (x0, y0), at most MaxRows rows. Colour
  // rows that fit the page are decoded straight into it as B,G,R.
  auto decodeJpeg = [&](std::span<const uint8_t> tables, std::span<const uint8_t> data, int64_t x0, int64_t y0,
                        int64_t maxRows, std::string& error, int& streamHeight) -> int {
    VLJpegColorHint hint = ph == kPhRGB ? vljhRGB : ph == kPhCMYK ? vljhCMYK : ph == kPhYCbCr ? vljhYCbCr : vljhAuto;
    std::unique_ptr<TRowConverter> conv;
    std::vector<uint8_t> rowBuf;
    int jw = 0, comps = 0;
    bool direct = false, stopped = false;
    int64_t pending = -1;
    auto flush = [&] {
      if (pending >= 0 && !stopped && !direct)
        stopped = !place(*conv, rowBuf.data(), rowBuf.size(), jw, 1, x0, y0 + pending);
      pending = -1;
    };
    auto begin = [&](const TVLJpegRowsInfo& info, bool& bgr) {
      jw = info.Width, comps = info.Components;
      streamHeight = info.Height;
      const int phx = comps == 1 ? kPhBlackIsZero : comps == 4 ? kPhCMYK : kPhRGB;
      conv = makeConverter(phx, comps, 8);
      if (!conv->Supported()) return false;
      direct = pf == vl24RGB && comps == 3 && !mask && x0 + jw <= W && !VLGlobalSettings().EnableCMS;
      bgr = direct;
      rowBuf.assign(static_cast<size_t>(jw) * comps, 0);
      return true;
    };
    auto row = [&](int y) -> uint8_t* {
      flush();
      if (stopped || y >= maxRows || y0 + y >= H) return nullptr;
      if (direct) {
        if (x0 == 0 && Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>((y0 + y) * 100 / H));
        if (Progress.IsAborting()) return stopped = true, nullptr;
        return Bitmap.GetScanline(static_cast<int>(y0 + y)) + x0 * 3;
      }
      pending = y;
      return rowBuf.data();
    };
    const int rows = VLJpegDecodeRows(tables, data, hint, Limits.MaxStripBytes, begin, row, error);
    if (rows == 0 && error.empty() && conv && !conv->Supported())
      error = "its JPEG data has " + std::to_string(comps) + " components";
    // Rows decoded straight into the page count once libjpeg delivered them.
    if (direct && !rowDone.empty())
      for (int64_t y = 0; y < std::min<int64_t>(rows, maxRows) && y0 + y < H; ++y) rowDone[static_cast<size_t>(y0 + y)] = 1;
    if (!error.empty() && pending >= 0 && rows <= pending) pending = -1;  // that row never decoded
    flush();
    return rows;
  };
  // A stream that breaks off in its second half leaves a usable page; one
  // that gives less is refused.
  auto checkJpeg = [&](int rows, int64_t maxRows, int64_t y0, const std::string& error) -> bool {
    if (!error.empty() && static_cast<int64_t>(rows) * 2 <= std::min(maxRows, H - y0))
      return refuse("its JPEG data cannot be decoded: " + error), false;
    if (!error.empty()) NoteDamage("its JPEG data is damaged (" + error + ")", true);
    return !Progress.IsAborting();
  };
  auto placeJpeg = [&](std::span<const uint8_t> tables, std::span<const uint8_t> data, int64_t x0, int64_t y0,
                       int64_t maxRows) -> bool {
    std::string error;
    int streamHeight = 0;
    const int rows = decodeJpeg(tables, data, x0, y0, maxRows, error, streamHeight);
    return checkJpeg(rows, maxRows, y0, error);
  };

  if (oldJpeg) {
    // Old-style JPEG comes in three shapes: an interchange stream that holds
    // the whole page or only its header (then the strips carry the coded
    // data, one stream across them), table tags from which every strip or
    // tile gets a header of its own, or strips that are streams themselves.
    const bool ojTiles = tiled && !TileOffsets.empty();
    const std::vector<int64_t>& offs = ojTiles ? TileOffsets : StripOffsets;
    const std::vector<int64_t>& cnts = ojTiles ? TileByteCounts : StripByteCounts;
    const int64_t cw = ojTiles ? TileWidth : W, chh = ojTiles ? TileLength : std::max<int64_t>(RowsPerStrip, 1);
    const int64_t across = std::max<int64_t>((W + cw - 1) / cw, 1);
    auto chunk = [&](size_t i) { return dec.ReadChunk(offs[i], i < cnts.size() ? cnts[i] : 0); };
    const bool haveTables = !JPEGQTables.empty() && JPEGQTables[0] > 0 && !JPEGDCTables.empty() &&
                            JPEGDCTables[0] > 0 && !JPEGACTables.empty() && JPEGACTables[0] > 0;
    if (JPEGInterchangeFormat > 0) {
      const std::vector<uint8_t> jif = dec.ReadChunk(JPEGInterchangeFormat, JPEGInterchangeFormatLength);
      size_t rest = 0;
      int restart = 0;
      std::vector<uint8_t> data = VLJpegHeaderThroughScan(jif, &rest, &restart);
      // More than an end marker after the scan header: the stream holds the coded page.
      if (rest > 2 || offs.empty()) {
        placeJpeg({}, jif, 0, 0, H);
      } else {
        if (data.empty()) {
          refuse("its JPEG interchange stream has no frame and scan header");
        } else {
          // With a restart interval every strip starts one; writers that
          // leave the restart markers out of the strips get them put back.
          auto isRestart = [](const uint8_t* b) { return b[0] == 0xFF && b[1] >= 0xD0 && b[1] <= 0xD7; };
          int restarts = 0;
          bool endsInRestart = true;
          for (size_t i = 0; i < offs.size(); ++i) {
            const std::vector<uint8_t> c = chunk(i);
            if (restart > 0 && !endsInRestart && !(c.size() >= 2 && isRestart(c.data())))
              data.insert(data.end(), {0xFF, static_cast<uint8_t>(0xD0 + (restarts++ & 7))});
            for (size_t k = 0; k + 1 < c.size(); ++k)
              if (isRestart(&c[k])) ++restarts;
            endsInRestart = c.size() >= 2 && isRestart(&c[c.size() - 2]);
            data.insert(data.end(), c.begin(), c.end());
          }
          data.insert(data.end(), {0xFF, 0xD9});
          placeJpeg({}, data, 0, 0, H);
        }
      }
    } else if (haveTables) {
      auto table = [&](const std::vector<int64_t>& v, size_t i, int64_t n) {
        return i < v.size() && v[i] > 0 ? dec.ReadChunk(v[i], n) : std::vector<uint8_t>();
      };
      TVLJpegTables t;
      const size_t comps = static_cast<size_t>(std::clamp(spp, 1, 4));
      for (size_t i = 0; i < comps; ++i) {
        t.Quant.push_back(table(JPEGQTables, i, 64));
        std::vector<uint8_t> dc = table(JPEGDCTables, i, 16 + 256), ac = table(JPEGACTables, i, 16 + 256);
        t.DC.push_back(std::move(dc));
        t.AC.push_back(std::move(ac));
      }
      if (ph == kPhYCbCr && comps == 3) t.LumaSampling = YCbCrSubSampling[0] * 16 + YCbCrSubSampling[1];
      for (size_t i = 0; i < offs.size() && !Progress.IsAborting(); ++i) {
        const int64_t x0 = static_cast<int64_t>(i % static_cast<size_t>(across)) * cw;
        const int64_t y0 = static_cast<int64_t>(i / static_cast<size_t>(across)) * chh;
        if (y0 >= H) break;
        const int64_t rows = ojTiles ? chh : std::min(chh, H - y0);
        std::vector<uint8_t> data = VLJpegStreamFromTables(t, static_cast<int>(cw), static_cast<int>(rows));
        if (data.empty()) {
          refuse("its JPEG table tags are incomplete");
          break;
        }
        const std::vector<uint8_t> c = chunk(i);
        data.insert(data.end(), c.begin(), c.end());
        data.insert(data.end(), {0xFF, 0xD9});
        if (!placeJpeg({}, data, x0, y0, chh)) break;
      }
    } else if (!offs.empty()) {
      // Strips that are streams: the first may hold the whole page.
      std::string error;
      int streamHeight = 0;
      const std::vector<uint8_t> first = dec.ReadChunk(offs[0], 0);
      const int rows = decodeJpeg({}, first, 0, 0, H, error, streamHeight);
      if (streamHeight >= H || offs.size() == 1) {
        checkJpeg(rows, H, 0, error);
      } else {
        for (size_t i = 0; i < offs.size() && !Progress.IsAborting(); ++i) {
          const int64_t x0 = static_cast<int64_t>(i % static_cast<size_t>(across)) * cw;
          const int64_t y0 = static_cast<int64_t>(i / static_cast<size_t>(across)) * chh;
          if (y0 >= H) break;
          if (!placeJpeg({}, chunk(i), x0, y0, chh)) break;
        }
      }
    } else {
      refuse("its old-style JPEG data has neither an interchange stream, tables nor strips");
    }
  } else if (sampleShapeOk) {
    const int subH = YCbCrSubSampling[0], subV = YCbCrSubSampling[1];
    {  // strips and tiles
      const bool planar = PlanarConfiguration == 2 && spp > 1;
      const int planes = planar ? std::min(spp, 10) : 1;
      auto conv = makeConverter(ycbcr ? kPhRGB : ph, spp, bps);
      chunkConv = conv.get();
      const bool jpeg = Compression == 7;
      std::vector<uint8_t> chunkyBuf, planeBuf, dataBuf;
      auto noteChunk = [&](size_t i, TChunkResult res) {
        if (res == TChunkResult::Ok) return;
        const bool usable = res == TChunkResult::Damaged;
        NoteDamage(std::string(tiled ? "tile " : "strip ") + std::to_string(i + 1) +
                       (usable ? " is damaged" : " cannot be decoded"),
                   usable);
      };
      // Undoes the predictor on R rows of Wc pixels of `samples` samples.
      auto undoPredictor = [&](uint8_t* rows, size_t rowBytes, int64_t Wc, int64_t R, int samples) {
        if (!predicted) return;
        for (int64_t r = 0; r < R; ++r) {
          const std::span<uint8_t> row(rows + r * rowBytes, rowBytes);
          // Float pages are clamped or rescaled as a whole once decoded.
          if (Predictor == 2) VLUndoHorizontalPredictor(row, static_cast<int>(Wc), samples, bps, !LittleEndian);
          else VLUndoFloatPredictor(row, static_cast<int>(Wc), samples, bps / 8, !LittleEndian, false);
        }
      };
      auto decodeChunk = [&](int64_t x0, int64_t y0, int64_t Wc, int64_t R, size_t chunkIndex) -> bool {
        // Decodes chunk(s) for a block of Wc x R pixels and places them.
        if (jpeg) {
          const std::vector<int64_t>& offs = tiled && !TileOffsets.empty() ? TileOffsets : StripOffsets;
          const std::vector<int64_t>& cnts = tiled && !TileOffsets.empty() ? TileByteCounts : StripByteCounts;
          if (chunkIndex >= offs.size()) return true;
          std::vector<uint8_t> data = dec.ReadChunk(offs[chunkIndex], chunkIndex < cnts.size() ? cnts[chunkIndex] : 0);
          return placeJpeg(JPEGTables, data, x0, y0, R);
        }
        if (ycbcr) {
          const size_t unitRow = (static_cast<size_t>(Wc) + subH - 1) / subH * static_cast<size_t>(subH * subV + 2);
          const size_t unitRows = (static_cast<size_t>(R) + subV - 1) / subV;
          auto total = MulChecked(unitRow, unitRows);
          if (!total || *total > Limits.MaxStripBytes) return Progress.Abort(), false;
          const std::vector<int64_t>& offs = tiled && !TileOffsets.empty() ? TileOffsets : StripOffsets;
          const std::vector<int64_t>& cnts = tiled && !TileOffsets.empty() ? TileByteCounts : StripByteCounts;
          if (chunkIndex >= offs.size()) return true;
          int64_t cnt = chunkIndex < cnts.size() ? cnts[chunkIndex] : 0;
          if (Compression == 1) cnt = std::max<int64_t>(cnt, static_cast<int64_t>(*total));
          std::vector<uint8_t> data = dec.ReadChunk(offs[chunkIndex], cnt);
          std::vector<uint8_t> units(*total, 0);
          const TChunkResult res = dec.Decode(data, unitRow, unitRows, units.data());
          noteChunk(chunkIndex, res);
          if (res == TChunkResult::Failed) return Progress.Abort(), false;
          std::vector<uint8_t> bgr(static_cast<size_t>(Wc) * 3 * static_cast<size_t>(R));
          VLYCbCrStripToBGR(units, static_cast<int>(Wc), static_cast<int>(R), subH, subV, bgr.data(),
                            static_cast<size_t>(Wc) * 3, bgr.size());
          // B,G,R rows straight into the page.
          for (int64_t r = 0; r < R && y0 + r < H; ++r) {
            const int64_t n = std::min(Wc, W - x0);
            if (n <= 0) break;
            std::memcpy(Bitmap.GetScanline(static_cast<int>(y0 + r)) + x0 * 3, bgr.data() + r * Wc * 3,
                        static_cast<size_t>(n) * 3);
            if (!rowDone.empty()) rowDone[static_cast<size_t>(y0 + r)] = 1;
          }
          return !Progress.IsAborting();
        }
        const uint64_t planeRow = (static_cast<uint64_t>(Wc) * (planar ? 1 : spp) * bps + 7) / 8;
        const uint64_t chunkyRow = (static_cast<uint64_t>(Wc) * spp * bps + 7) / 8;
        auto planeBytes = MulChecked(planeRow, static_cast<uint64_t>(R));
        auto chunkyBytes = MulChecked(chunkyRow, static_cast<uint64_t>(R));
        if (!planeBytes || !chunkyBytes || *chunkyBytes > Limits.MaxStripBytes) return Progress.Abort(), false;
        // Buffers live across strips; a damaged strip may leave earlier bytes of this page in them.
        if (chunkyBuf.size() < *chunkyBytes) chunkyBuf.resize(static_cast<size_t>(*chunkyBytes));
        std::span<uint8_t> chunky(chunkyBuf.data(), static_cast<size_t>(*chunkyBytes));
        const std::vector<int64_t>& offs = tiled && !TileOffsets.empty() ? TileOffsets : StripOffsets;
        const std::vector<int64_t>& cnts = tiled && !TileOffsets.empty() ? TileByteCounts : StripByteCounts;
        const size_t perPlane = planar ? offs.size() / static_cast<size_t>(spp) : offs.size();
        for (int p = 0; p < planes; ++p) {
          const size_t idx = chunkIndex + static_cast<size_t>(p) * perPlane;
          if (idx >= offs.size()) continue;
          int64_t cnt = idx < cnts.size() ? cnts[idx] : 0;
          if (Compression == 1) cnt = std::max<int64_t>(cnt, static_cast<int64_t>(*planeBytes));
          std::span<uint8_t> data = dec.ReadChunk(offs[idx], cnt, dataBuf);
          uint8_t* target = chunky.data();
          if (planar) {
            if (planeBuf.size() < *planeBytes) planeBuf.resize(static_cast<size_t>(*planeBytes));
            target = planeBuf.data();
          }
          dec.PixelsWide = static_cast<size_t>(Wc);
          const TChunkResult res = dec.Decode(data, static_cast<size_t>(planeRow), static_cast<size_t>(R), target);
          noteChunk(idx, res);
          if (res == TChunkResult::Failed) return refuse("its LZW data is damaged"), false;
          if (planar) {
            // Each plane carries its own differences.
            undoPredictor(planeBuf.data(), static_cast<size_t>(planeRow), Wc, R, 1);
            for (int64_t r = 0; r < R; ++r) {
              const uint8_t* s = planeBuf.data() + r * planeRow;
              uint8_t* d = chunky.data() + r * chunkyRow;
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
        }
        if (!planar && !predictedBGR) undoPredictor(chunky.data(), static_cast<size_t>(chunkyRow), Wc, R, spp);
        return place(*conv, chunky.data(), static_cast<size_t>(chunkyRow), Wc, R, x0, y0);
      };

      if (tiled) {
        const int64_t fullW = MainIFD.ReadInteger(256, 0);
        const int64_t across = std::max<int64_t>((fullW + TileWidth - 1) / TileWidth, 1);
        const std::vector<int64_t>& offs = !TileOffsets.empty() ? TileOffsets : StripOffsets;
        if (Params.TIFF_GetTile >= 0) {
          if (static_cast<size_t>(Params.TIFF_GetTile) < offs.size())
            decodeChunk(0, 0, TileWidth, TileLength, static_cast<size_t>(Params.TIFF_GetTile));
        } else {
          const int64_t down = (H + TileLength - 1) / TileLength;
          for (int64_t ty = 0; ty < down && !Progress.IsAborting(); ++ty)
            for (int64_t tx = 0; tx < across && !Progress.IsAborting(); ++tx) {
              const size_t idx = static_cast<size_t>(ty * across + tx);
              if (idx >= offs.size()) break;
              // Rows of a tile below the page are never decoded: a tile may claim any height.
              const int64_t rows = std::min(TileLength, H - ty * TileLength);
              if (!decodeChunk(tx * TileWidth, ty * TileLength, TileWidth, rows, idx)) break;
            }
        }
      } else {
        const int64_t rps = std::max<int64_t>(RowsPerStrip, 1);
        const size_t strips = planar ? StripOffsets.size() / static_cast<size_t>(spp) : StripOffsets.size();
        for (size_t i = 0; i < strips && !Progress.IsAborting(); ++i) {
          const int64_t y0 = static_cast<int64_t>(i) * rps;
          if (y0 >= H) break;
          if (!decodeChunk(0, y0, W, std::min(rps, H - y0), i)) break;
        }
      }
    }
  }

  for (size_t y = 0; y < rowDone.size(); ++y)
    if (!rowDone[y]) std::memset(Bitmap.GetScanline(static_cast<int>(y)), 0, static_cast<size_t>(Bitmap.RowLen()));
  if (Bitmap.PixelFormat() == vl32f && (Params.TIFF_Normalize32fImages || floatToColour)) {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (int y = 0; y < H; ++y) {
      const float* r = reinterpret_cast<const float*>(Bitmap.GetScanline(y));
      for (int x = 0; x < W; ++x)
        if (std::isfinite(r[x])) lo = std::min(lo, r[x]), hi = std::max(hi, r[x]);
    }
    if (Params.TIFF_Normalize32fImages && hi > lo && (lo < 0 || hi > 1)) {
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
  if (floatToColour) {
    try {
      Bitmap.SetPixelFormat(vl24RGB);
    } catch (...) {
      Progress.Abort();
    }
  }
  if (Params.TIFF_EnableAdjustOrientation && Orientation != 1) {
    ApplyOrientation(Bitmap, Orientation);
    if (mask) ApplyOrientation(*mask, Orientation);
    Orientation = 1;
  }
  HandOverColorProfile(Bitmap, Params);
}

void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFHeader* SuppliedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                  std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params) {
  TTIFFReaderContext ctx;
  ctx.ReadStream(Bitmap, Stream, PageCount, SuppliedHeader, IsEXIFData, IsExifThumb, IgnoreAlpha, TranslateBase,
                 AlphaMask, ParamsOnly, Progress, Params);
}

void TTIFFReaderContext::NoteDamage(const std::string& what, bool usable) {
  // The first damage is reported, unless a failure follows: that is the reason.
  if (Report == nullptr || (!Report->Reason.empty() && (usable || !Report->Usable))) return;
  Report->Reason = what;
  Report->Usable = usable;
}

void TIFFFinishPageReport(TTIFFPageReport& Report, bool AbortedBefore, TProgressRec& Progress, const TIOParams& Params) {
  if (AbortedBefore || !Progress.IsAborting()) return;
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

void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFHeader* SuppliedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                  std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params,
                  TTIFFPageReport& Report) {
  Report = TTIFFPageReport{};
  const bool abortedBefore = Progress.IsAborting();
  TTIFFReaderContext ctx;
  ctx.Report = &Report;
  ctx.ReadStream(Bitmap, Stream, PageCount, SuppliedHeader, IsEXIFData, IsExifThumb, IgnoreAlpha, TranslateBase,
                 AlphaMask, ParamsOnly, Progress, Params);
  Report.ChainCut = ctx.MainIFD.ChainCut;
  TIFFFinishPageReport(Report, abortedBefore, Progress, Params);
}

int TIFFCountPages(TVLStream& Stream) {
  TIOParams params;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int count = 0;
  const int64_t pos = Stream.Position();
  TIFFLoadPage(nullptr, Stream, count, nullptr, false, false, true, true, nullptr, true, progress, params);
  Stream.Seek(pos, soBeginning);
  return count;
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
      int count = 0;
      result = ifd.ReadIFD(0, count, first) && ifd.FindTAG(256) >= 0 && ifd.FindTAG(257) >= 0;
    }
  }
  Stream.Seek(pos, soBeginning);
  return result;
}
