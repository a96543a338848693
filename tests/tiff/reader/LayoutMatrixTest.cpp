// Every layout of a generated matrix (bits 1 to 64, each sample format,
// interleaved and separate planes, strips and tiles, both byte orders, plain
// and compressed with the predictors) is written by libtiff, decoded by
// libtiff into samples and by our reader into a page. Each page must either
// hold exactly the pixels those samples stand for, or be refused with a
// reason: never a different page reported as read.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "TiffTestUtil.h"
#include "imaging/PixelConversion.h"
#include "tests/VLTestSupport.h"

namespace {

using namespace tifftest;

// The values are the codes of the SampleFormat tag itself, since WriteAndDecode hands the field to
// libtiff unchanged; they must not be renumbered.
enum TKind { kUint = 1, kInt = 2, kFloat = 3 };

// One cell of the matrix. The same record drives the writer, the sample generator and the expected
// pixels, so a new field has to be honoured in all three. The defaults describe a plain 8-bit
// grey, little-endian page in strips, and Matrix sets only what differs.
struct TMatrixLayout {
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t spp = 1, bps = 8, format = kUint;
  bool alpha = false;  // the last sample is unassociated alpha
  bool planar = false, tiled = false, bigEndian = false;
  uint16_t compression = COMPRESSION_NONE, predictor = 1;
  // Only the tag is left out of the file: photometric keeps its value and Expected still uses it,
  // so an untagged page is held to the min-is-black reading.
  bool noPhotometricTag = false;

  std::string Name() const {
    // at() throws for a photometric that is not listed, so a new shape in Matrix needs an entry
    // here too.
    static const std::map<int, std::string> ph = {{0, "miniswhite"}, {1, "minisblack"}, {2, "rgb"},
                                                  {3, "palette"},    {5, "cmyk"}};
    // Gives for instance "rgb-4x8u-alpha-planar-tiles-be-deflate-pred2". The name labels failures
    // and refusals and becomes part of the fuzz seed's name.
    return ph.at(photometric) + (noPhotometricTag ? "(untagged)" : "") + "-" + std::to_string(spp) + "x" +
           std::to_string(bps) + (format == kFloat ? "f" : format == kInt ? "s" : "u") + (alpha ? "-alpha" : "") +
           (planar ? "-planar" : "") + (tiled ? "-tiles" : "-strips") + (bigEndian ? "-be" : "-le") +
           (compression == COMPRESSION_ADOBE_DEFLATE ? "-deflate"
            : compression == COMPRESSION_LZW         ? "-lzw"
            : compression == COMPRESSION_PACKBITS    ? "-packbits"
                                                     : "") +
           (predictor > 1 ? "-pred" + std::to_string(predictor) : "");
  }
};

// Chosen so that nothing divides evenly: 13 rows make strips of 5, 5 and 3, and 19 columns need
// two tiles across, the second with only 3 columns inside the page. A 1-bit row ends inside its
// third byte. TIFF wants tile sides that are multiples of 16.
constexpr uint32_t kW = 19, kH = 13, kRowsPerStrip = 5, kTile = 16;

// Scrambles the bits without keeping state, so the writer and the later checks get the same value
// for the same input, in whatever order they ask. Each step can be undone, so different inputs
// never collide before the result is cut down.
uint64_t Mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ull;
  return v ^ (v >> 33);
}

// Half precision from a float in its normal range (the test's own values).
uint16_t ToHalf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  const uint32_t sign = (b >> 16) & 0x8000;
  // Moves the exponent from a bias of 127 to one of 15: 1.0f has 127 stored, which gives 15 and
  // the half 0x3C00.
  const int e = static_cast<int>((b >> 23) & 255) - 127 + 15;
  // Anything below 2^-14 becomes a signed zero instead of a subnormal half.
  if (f == 0 || e <= 0) return static_cast<uint16_t>(sign);
  // The mantissa is cut, not rounded. That costs the test nothing, because the expected pixels are
  // worked out from the half that was stored and not from the float before it.
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(e) << 10) | ((b >> 13) & 1023));
}
float FromHalf(uint16_t h) {
  // Through the bits of a float: exponent rebased, mantissa widened.
  const uint32_t sign = (h & 0x8000u) << 16, e = (h >> 10) & 31, m = h & 1023;
  // With a zero exponent the value is m / 2^24, and zero keeps its sign.
  if (e == 0) return (sign ? -1.0f : 1.0f) * static_cast<float>(m) / 16777216.0f;
  const uint32_t b = sign | ((e - 15 + 127) << 23) | (m << 13);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The stored bits of sample s of pixel (x, y).
uint64_t SampleBits(const TMatrixLayout& l, uint32_t x, uint32_t y, uint32_t s) {
  // Sample, column, row and depth sit in separate bit ranges (from bits 0, 20, 40 and 56), so each
  // sample of a page gets its own input. Compression, byte order and tiling are left out on
  // purpose of the mix: layouts of one depth and format carry the same samples.
  const uint64_t r = Mix((uint64_t{y} << 40) ^ (uint64_t{x} << 20) ^ s ^ (uint64_t{l.bps} << 56));
  if (l.format == kFloat) {
    // Mostly inside 0..1, some outside, so that clamping shows.
    const double v = static_cast<double>(r % 100000) / 100000.0 * 1.5 - 0.25;
    // The range -0.25 to 1.25 stays well inside what ToHalf can express.
    if (l.bps == 16) return ToHalf(static_cast<float>(v));
    if (l.bps == 32) {
      float f = static_cast<float>(v);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      return b;
    }
    uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
  }
  // Shifting a 64-bit one by 64 is undefined, so the full depth skips the mask.
  return l.bps == 64 ? r : r & ((uint64_t{1} << l.bps) - 1);
}

// Packs samples of `bps` bits into a row as libtiff takes them: whole-byte
// depths in host order, the others most significant bit first.
void PutSample(uint8_t* row, size_t i, int bps, uint64_t v) {
  // Writes the low byte first, which is host order only on a little-endian machine; TakeSample
  // makes the same assumption.
  if (bps % 8 == 0) {
    for (int k = 0; k < bps / 8; ++k) row[i * (bps / 8) + k] = static_cast<uint8_t>(v >> (8 * k));
    return;
  }
  // Bits are only ever set, never cleared, so the row must be zeroed beforehand. With 10-bit
  // samples, sample 1 starts at bit 10, which is mask 0x20 of byte 1.
  for (int b = bps - 1; b >= 0; --b) {
    const uint64_t bit = i * static_cast<unsigned>(bps) + static_cast<unsigned>(bps - 1 - b);
    if ((v >> b) & 1) row[bit >> 3] |= static_cast<uint8_t>(0x80 >> (bit & 7));
  }
}
uint64_t TakeSample(const uint8_t* row, size_t i, int bps) {
  uint64_t v = 0;
  if (bps % 8 == 0) {
    for (int k = 0; k < bps / 8; ++k) v |= uint64_t{row[i * (bps / 8) + k]} << (8 * k);
    return v;
  }
  // Undoes PutSample: the first bit met is the most significant and is pushed up by the ones after
  // it.
  for (int b = 0; b < bps; ++b) {
    const uint64_t bit = i * static_cast<unsigned>(bps) + static_cast<unsigned>(b);
    v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
  }
  return v;
}

// The samples of the page as libtiff decodes them: [y][x][s].
using TSamples = std::vector<uint64_t>;

// Returns false when opening, writing or reading fails; decoded may then be unset or partly filled
// and must not be used.
bool WriteAndDecode(const std::string& path, const TMatrixLayout& l, TSamples& decoded) {
  LibTiffQuiet quiet;
  // The mode letter fixes the byte order of the file only. The buffers stay in host order both
  // ways, and libtiff swaps where needed.
  TIFF* t = TIFFOpen(path.c_str(), l.bigEndian ? "wb" : "wl");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kW);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kH);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.format);
  if (!l.noPhotometricTag) TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  // Has to come before the predictor: libtiff knows that tag only once a codec that supports it
  // has been chosen.
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  if (l.predictor > 1) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
  if (l.alpha) {
    const uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  std::vector<uint16_t> map[3];
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    const size_t n = size_t{1} << l.bps;
    for (int c = 0; c < 3; ++c) {
      map[c].resize(n);
      // The palette check in the test computes these entries again with the same formula instead
      // of reading them back, so the two must change together.
      for (size_t i = 0; i < n; ++i) map[c][i] = static_cast<uint16_t>(Mix(i * 3 + c));
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  const uint32_t cw = l.tiled ? kTile : kW, chh = l.tiled ? kTile : kRowsPerStrip;
  if (l.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, kTile);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  }
  // With separate planes each chunk holds one sample per pixel and the outer loop runs once per
  // sample; interleaved, there is a single pass and a chunk holds all of them.
  const uint32_t planes = l.planar ? l.spp : 1, perChunk = l.planar ? 1 : l.spp;
  // Rows are padded to whole bytes: 19 one-bit pixels take 3 bytes.
  const size_t rowBytes = (static_cast<size_t>(cw) * perChunk * l.bps + 7) / 8;
  bool ok = true;
  for (uint32_t p = 0; p < planes && ok; ++p)
    for (uint32_t y0 = 0; y0 < kH && ok; y0 += chh)
      for (uint32_t x0 = 0; x0 < kW && ok; x0 += cw) {
        // The last strip is short, 13 - 10 = 3 rows, while tiles are stored at full size even
        // where they hang over the edge. The size must be exact, because success is judged by
        // libtiff handling that many bytes.
        const uint32_t rows = l.tiled ? kTile : std::min(kRowsPerStrip, kH - y0);
        std::vector<uint8_t> buf(rowBytes * rows, 0);
        for (uint32_t r = 0; r < rows; ++r)
          for (uint32_t x = 0; x < cw; ++x)
            for (uint32_t s = 0; s < perChunk; ++s) {
              const uint32_t px = x0 + x, py = y0 + r, ss = l.planar ? p : s;
              // Tile pixels outside the page are left at zero; they are padding and are not
              // compared.
              if (px < kW && py < kH) PutSample(&buf[r * rowBytes], x * perChunk + s, l.bps, SampleBits(l, px, py, ss));
            }
        const tmsize_t n = static_cast<tmsize_t>(buf.size());
        // A short write clears ok, which ends all three loops but still reaches the close below.
        ok = l.tiled ? TIFFWriteEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, static_cast<uint16_t>(p)), buf.data(), n) == n
                     : TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y0, static_cast<uint16_t>(p)), buf.data(), n) == n;
      }
  // Closing writes the directory, so the file is complete only after this and can then be opened
  // for reading.
  TIFFClose(t);
  if (!ok) return false;

  t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  decoded.assign(static_cast<size_t>(kW) * kH * l.spp, 0);
  for (uint32_t p = 0; p < planes && ok; ++p)
    for (uint32_t y0 = 0; y0 < kH && ok; y0 += chh)
      for (uint32_t x0 = 0; x0 < kW && ok; x0 += cw) {
        const uint32_t rows = l.tiled ? kTile : std::min(kRowsPerStrip, kH - y0);
        std::vector<uint8_t> buf(rowBytes * rows, 0);
        const tmsize_t n = static_cast<tmsize_t>(buf.size());
        // The chunks are walked exactly as they were written; a chunk that gives fewer bytes than
        // expected fails the layout.
        ok = l.tiled ? TIFFReadEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, static_cast<uint16_t>(p)), buf.data(), n) == n
                     : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, static_cast<uint16_t>(p)), buf.data(), n) == n;
        for (uint32_t r = 0; r < rows && ok; ++r)
          for (uint32_t x = 0; x < cw; ++x)
            for (uint32_t s = 0; s < perChunk; ++s) {
              const uint32_t px = x0 + x, py = y0 + r, ss = l.planar ? p : s;
              if (px < kW && py < kH)
                decoded[(static_cast<size_t>(py) * kW + px) * l.spp + ss] = TakeSample(&buf[r * rowBytes], x * perChunk + s, l.bps);
            }
      }
  TIFFClose(t);
  return ok;
}

// What a sample stands for, scaled to 8 and 16 bits and as a float.
uint8_t Top8(uint64_t v, int bps) {
  // Deep samples keep their top byte; shallow ones are stretched to the full range, so a 4-bit 9
  // becomes 9 * 255 / 15 = 153.
  if (bps >= 8) return static_cast<uint8_t>(v >> (bps - 8));
  return static_cast<uint8_t>(v * 255 / ((1u << bps) - 1));
}
uint16_t Top16(uint64_t v, int bps) {
  if (bps >= 16) return static_cast<uint16_t>(v >> (bps - 16));
  // Depths of 9 to 15 bits are shifted up with zeros below, so the largest 12-bit value gives
  // 0xFFF0 and not 0xFFFF.
  if (bps > 8) return static_cast<uint16_t>(v << (16 - bps));
  // Multiplying by 257 repeats the byte, which takes 255 to 65535.
  return static_cast<uint16_t>(Top8(v, bps) * 257);
}
float AsFloat(uint64_t v, int bps) {
  if (bps == 16) return FromHalf(static_cast<uint16_t>(v));
  if (bps == 32) {
    const uint32_t b = static_cast<uint32_t>(v);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  double d;
  std::memcpy(&d, &v, 8);
  // Doubles are narrowed to float, the widest float a page is compared in here.
  return static_cast<float>(d);
}
// Clamps first, then rounds to nearest: 0.5 gives 127.5 and so 128.
uint8_t Unit8(float f) { return f <= 0 ? 0 : f >= 1 ? 255 : static_cast<uint8_t>(std::lround(f * 255)); }

// The pixel our page must hold at (x, y), as the bytes of its format.
std::vector<uint8_t> Expected(const TMatrixLayout& l, const TSamples& smp, uint32_t x, uint32_t y, TVLPixelFormat pf) {
  // Uses the same [y][x][s] order as WriteAndDecode fills in.
  const uint64_t* s = &smp[(static_cast<size_t>(y) * kW + x) * l.spp];
  const int b = l.bps;
  const bool fl = l.format == kFloat;
  const bool white = l.photometric == PHOTOMETRIC_MINISWHITE;
  auto grey8 = [&] {
    uint64_t v = s[0];
    // Signed grey of 16 bits and more is moved up by half its range, so that the lowest value is
    // black: at 16 bits 0x8000 wraps to 0 and 0 becomes 0x8000. Signed 8-bit samples and
    // white-is-zero pages are taken by their raw bits.
    if (l.format == kInt && b >= 16 && !white) v = (v + (uint64_t{1} << (b - 1))) & (b == 64 ? ~0ull : (uint64_t{1} << b) - 1);
    const uint8_t g = Top8(v, b);
    return white ? static_cast<uint8_t>(255 - g) : g;
  };
  // Colour channels get no shift for signed samples; their raw bits count as unsigned.
  auto channel8 = [&](int k) { return fl ? Unit8(AsFloat(s[k], b)) : Top8(s[k], b); };
  std::vector<uint8_t> out;
  switch (pf) {
    // A set bit means white in the page, so white-is-zero samples are turned round. The result is
    // one byte of 0 or 1, as the test extracts it.
    case vl1g: out = {static_cast<uint8_t>(white ? s[0] == 0 : s[0] == 1)}; break;
    case vl8g: out = {grey8()}; break;
    case vl8p: out = {static_cast<uint8_t>(s[0])}; break;
    case vl16g: {
      uint64_t v = s[0];
      // The same signed rule as in grey8, applied before the depth is reduced.
      if (l.format == kInt && b >= 16 && !white) v = (v + (uint64_t{1} << (b - 1))) & (b == 64 ? ~0ull : (uint64_t{1} << b) - 1);
      uint16_t g = Top16(v, b);
      if (white) g = static_cast<uint16_t>(65535 - g);
      out = {static_cast<uint8_t>(g), static_cast<uint8_t>(g >> 8)};
      break;
    }
    case vl32f: {
      float f = AsFloat(s[0], b);
      // Not clamped: a stored 1.25 is expected as -0.25.
      if (white) f = 1 - f;
      out.resize(4);
      std::memcpy(out.data(), &f, 4);
      break;
    }
    case vlCMYK:
      // The page keeps ink inverted, so a sample of 0 (no ink) is expected as 255.
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(255 - channel8(k)));
      break;
    case vl48RGB:
      for (int k = 0; k < 3; ++k) {
        uint16_t v;
        if (fl) {
          // Float colour is taken as linear light, clamped to 0..1 and raised to 256/563, about
          // 1/2.2. Here the result is cut to 16 bits, while the 24-bit case below rounds: 0.25
          // becomes about 0.532 and there 136.
          const double g = std::min(1.0, std::pow(std::max(0.0, static_cast<double>(AsFloat(s[k], b))), 256.0 / 563.0));
          v = static_cast<uint16_t>(g * 65535);
        } else {
          v = Top16(s[k], b);
        }
        out.push_back(static_cast<uint8_t>(v)), out.push_back(static_cast<uint8_t>(v >> 8));
      }
      break;
    default: {  // vl24RGB: B, G, R
      if (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE) {
        const uint8_t g = grey8();
        out = {g, g, g};
      } else if (l.photometric == PHOTOMETRIC_PALETTE) {
        out = {0, 0, 0};  // filled in by the caller from the colour map
      } else if (l.photometric == PHOTOMETRIC_SEPARATED) {
        uint8_t cmyk[4];
        for (int k = 0; k < 4; ++k) cmyk[k] = static_cast<uint8_t>(255 - channel8(k));
        out.resize(3);
        TIOParams p;
        // The expected colour comes from the library's own conversion, fed with inverted ink as in
        // the vlCMYK case. This checks that the right samples reach it, not the colours it makes.
        VLConvertColorRow(cmyk, vlcmsCMYK, out.data(), vlcmsBGR, 1, &p);
      } else {
        uint8_t c[3];
        for (int k = 0; k < 3; ++k) {
          if (fl) {
            const double g = std::min(1.0, std::pow(std::max(0.0, static_cast<double>(AsFloat(s[k], b))), 256.0 / 563.0));
            c[k] = static_cast<uint8_t>(std::lround(g * 255));
          } else {
            c[k] = Top8(s[k], b);
          }
        }
        out = {c[2], c[1], c[0]};
      }
    }
  }
  return out;
}

// Layouts the reader refuses, and why: integer samples wider than 32 bits
// other than 64 have no use we know of.
bool MayBeRefused(const TMatrixLayout& l) { return l.bps > 32 && l.bps < 64; }

std::string Hex(const std::vector<uint8_t>& b) {
  std::string t;
  char h[4];
  for (uint8_t v : b) std::snprintf(h, sizeof h, "%02x", v), t += h;
  return t;
}

// Builds the product of shapes, depths, planes, chunking, byte order and compression, 3008
// layouts, then 256 grey ones and 3 untagged ones: 3267 in all.
std::vector<TMatrixLayout> Matrix() {
  struct TShape {
    uint16_t photometric, spp;
    bool alpha;
  };
  const TShape shapes[] = {{PHOTOMETRIC_MINISBLACK, 1, false}, {PHOTOMETRIC_MINISWHITE, 1, false},
                           {PHOTOMETRIC_MINISBLACK, 2, true},  {PHOTOMETRIC_RGB, 3, false},
                           {PHOTOMETRIC_RGB, 4, true},         {PHOTOMETRIC_SEPARATED, 4, false},
                           {PHOTOMETRIC_PALETTE, 1, false}};
  struct TDepth {
    uint16_t bps, format;
  };
  const TDepth depths[] = {{1, kUint},  {2, kUint},  {4, kUint},  {8, kUint},  {10, kUint}, {12, kUint},
                           {14, kUint}, {16, kUint}, {24, kUint}, {32, kUint}, {64, kUint}, {8, kInt},
                           {16, kInt},  {24, kInt},  {32, kInt},  {16, kFloat}, {32, kFloat}, {64, kFloat}};
  std::vector<TMatrixLayout> all;
  for (const TShape& sh : shapes)
    for (const TDepth& d : depths) {
      // A palette index has to be an unsigned integer, and the colour map needs 2^bps entries per
      // channel, so depths stop at 16.
      if (sh.photometric == PHOTOMETRIC_PALETTE && (d.format != kUint || d.bps > 16)) continue;
      for (bool planar : {false, true}) {
        // With one sample per pixel, separate planes would lay the data out just as interleaved
        // ones do.
        if (planar && sh.spp == 1) continue;
        for (bool tiled : {false, true})
          for (bool be : {false, true})
            for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE, COMPRESSION_LZW,
                                         COMPRESSION_PACKBITS}) {
              TMatrixLayout l;
              l.photometric = sh.photometric, l.spp = sh.spp, l.alpha = sh.alpha;
              l.bps = d.bps, l.format = d.format;
              l.planar = planar, l.tiled = tiled, l.bigEndian = be;
              l.compression = compression;
              // Deflate pages carry the predictor that fits their samples.
              if (compression == COMPRESSION_ADOBE_DEFLATE) {
                // Predictor 3 is the floating-point one, predictor 2 the difference between
                // neighbours. The latter is limited to 8, 16, 32 and 64 bits; 24-bit and part-byte
                // samples go without.
                if (d.format == kFloat) l.predictor = 3;
                else if (d.bps % 8 == 0 && d.bps != 24) l.predictor = 2;
              }
              all.push_back(l);
            }
      }
    }
  // Grey pages at every depth from 1 to 64 bits.
  for (uint16_t bps = 1; bps <= 64; ++bps)
    for (bool be : {false, true})
      for (uint16_t compression : {COMPRESSION_NONE, COMPRESSION_LZW}) {
        TMatrixLayout l;
        // The odd depths, and those from 33 to 63 bits that MayBeRefused lets through, occur only
        // in this loop. Some other depths repeat layouts from above, which is harmless as each
        // file has its own number.
        l.bps = bps, l.bigEndian = be, l.compression = compression;
        all.push_back(l);
      }
  // Float and grey pages that leave PhotometricInterpretation out.
  for (uint16_t bps : {8, 16, 32}) {
    TMatrixLayout l;
    l.bps = bps;
    l.format = bps == 32 ? kFloat : kUint;
    l.noPhotometricTag = true;
    all.push_back(l);
  }
  return all;
}


}  // namespace

// For each layout the file is written once and read twice by our reader, in its native pixel
// format and without it. Both pages are compared with samples that have first been checked against
// the generator.
TEST(LayoutMatrix, EveryPageEqualsLibTiffsSamplesOrIsRefused) {
  vltest::ScratchDir dir;
  const std::vector<TMatrixLayout> matrix = Matrix();
  std::set<std::string> refused;
  int compared = 0, files = 0, libtiffDisagrees = 0;
  for (const TMatrixLayout& l : matrix) {
    SCOPED_TRACE(l.Name());
    const std::string path = dir.File("m" + std::to_string(files++) + ".tif");
    TSamples samples;
    if (!WriteAndDecode(path, l, samples)) {
      ADD_FAILURE() << "libtiff could not write and read the layout";
      continue;
    }
    // libtiff must read back what it was given; one kind of file it reads
    // otherwise: big-endian float pages with the float predictor, whose byte
    // planes its writer forms from the values in the file's order and its
    // reader as if they were in the host's. Those are held to the values written.
    TSamples written(samples.size());
    for (uint32_t y = 0; y < kH; ++y)
      for (uint32_t x = 0; x < kW; ++x)
        for (uint32_t k = 0; k < l.spp; ++k) written[(static_cast<size_t>(y) * kW + x) * l.spp + k] = SampleBits(l, x, y, k);
    if (samples != written) {
      EXPECT_TRUE(l.bigEndian && l.predictor == 3) << "libtiff reads back other samples than it wrote";
      // From here on samples holds the values written, so the checks below need not know about the
      // exception.
      samples = written;
      ++libtiffDisagrees;
    }
    const std::vector<uint8_t> bytes = ReadAll(path);
    // Keeps every 61st file as a seed. As 61 shares no factor with the 16 combinations of
    // chunking, byte order and compression, the seeds move through all of them.
    if (files % 61 == 0) vltest::WriteFuzzSeed("tiff_load_fuzzer", "matrix-" + l.Name(), bytes);
    for (bool native : {true, false}) {
      TVLBitmap bmp;
      TIOParams p;
      p.NativePixelFormat = native;
      // Expected takes float samples as stored, with no rescaling to the page's own range.
      p.TIFF_Normalize32fImages = false;
      int pages = 0;
      TVLMemoryStream s(bytes.data(), bytes.size());
      // Declared inside the loop so that each read starts with a clear flag; the progress record
      // only points at it.
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      std::unique_ptr<TVLBitmap> alpha;
      TIFFLoadPage(&bmp, s, pages, {.AlphaMask = &alpha}, progress, p);
      // A refusal needs a reason and is accepted only for the depths MayBeRefused names. The
      // continue goes on to the other pixel format, not to the next layout.
      if (aborting) {
        EXPECT_FALSE(p.TIFF_LoadError.empty()) << "refused without a reason";
        if (!MayBeRefused(l)) ADD_FAILURE() << "refused: " << p.TIFF_LoadError;
        refused.insert(l.Name() + ": " + p.TIFF_LoadError);
        continue;
      }
      EXPECT_TRUE(p.TIFF_LoadError.empty()) << p.TIFF_LoadError;
      ASSERT_EQ(bmp.Width(), static_cast<int>(kW));
      ASSERT_EQ(bmp.Height(), static_cast<int>(kH));
      const TVLPixelFormat pf = bmp.PixelFormat();
      const int bytesPer = pf == vl1g ? 1 : VLBitsPerPixel(pf) / 8;
      // Pages turned into colour from floats: as our own float page turned into colour.
      std::unique_ptr<TVLBitmap> viaFloat;
      // Expected cannot serve here, as its grey branch would take the bits of a float for an
      // integer. The wanted page is built as vl32f and converted by the bitmap class instead.
      if (!native && l.format == kFloat && (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE)) {
        ASSERT_EQ(pf, vl24RGB);
        viaFloat = std::make_unique<TVLBitmap>();
        ASSERT_TRUE(viaFloat->Allocate(static_cast<int>(kW), static_cast<int>(kH), vl32f, 0));
        for (uint32_t y = 0; y < kH; ++y)
          for (uint32_t x = 0; x < kW; ++x)
          {
            float f;
            // The temporary vector lives until the end of the statement, so its data may be copied
            // from directly.
            std::memcpy(&f, Expected(l, samples, x, y, vl32f).data(), 4);
            // Infinities and NaN become 0, and only finite values are clamped.
            f = std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f;  // the range colour pages are made from
            std::memcpy(viaFloat->GetScanline(static_cast<int>(y)) + 4 * x, &f, 4);
          }
        viaFloat->SetPixelFormat(vl24RGB);
      }
      // Stops after three mismatches per page, so that one broken layout does not flood the log.
      int bad = 0;
      for (uint32_t y = 0; y < kH && bad < 3; ++y)
        for (uint32_t x = 0; x < kW && bad < 3; ++x) {
          std::vector<uint8_t> want = Expected(l, samples, x, y, pf);
          if (viaFloat) want.assign(viaFloat->GetScanline(static_cast<int>(y)) + 3 * x, viaFloat->GetScanline(static_cast<int>(y)) + 3 * x + 3);
          if (pf == vl24RGB && l.photometric == PHOTOMETRIC_PALETTE) {
            const uint64_t i = samples[(static_cast<size_t>(y) * kW + x) * l.spp];
            // The colour map has 16-bit entries, of which the page keeps the high byte. Channel c
            // goes to 2 - c because the page stores B, G, R.
            for (int c = 0; c < 3; ++c) want[2 - c] = static_cast<uint8_t>(static_cast<uint16_t>(Mix(i * 3 + c)) >> 8);
          }
          std::vector<uint8_t> got;
          const uint8_t* row = bmp.GetScanline(static_cast<int>(y));
          // The leftmost pixel is the highest bit: x = 10 is read from byte 1, shifted down by 5.
          if (pf == vl1g) got = {static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1)};
          else got.assign(row + x * bytesPer, row + (x + 1) * bytesPer);
          if (got != want) {
            ++bad;
            ADD_FAILURE() << (native ? "native " : "") << "pixel " << x << "," << y << " is " << Hex(got) << " not "
                          << Hex(want);
          }
          if (l.alpha && alpha) {
            const uint64_t a = samples[(static_cast<size_t>(y) * kW + x) * l.spp + l.spp - 1];
            // Alpha is the last sample of the pixel and is scaled linearly, without the gamma that
            // float colour gets.
            const uint8_t wantA = l.format == kFloat ? Unit8(AsFloat(a, l.bps)) : Top8(a, l.bps);
            if (alpha->GetScanline(static_cast<int>(y))[x] != wantA) {
              ++bad;
              ADD_FAILURE() << "alpha at " << x << "," << y << " differs";
            }
          }
        }
      // The comparison above is skipped when there is no mask, so a missing one has to be caught
      // separately.
      if (l.alpha) {
        EXPECT_NE(alpha, nullptr) << "the alpha samples were dropped";
      }
      ++compared;
    }
  }
  // Guards against passing with nothing compared, for instance if every layout were refused.
  EXPECT_GT(compared, 0);
  // refused is a set, so a layout turned down for the same reason in both pixel formats counts
  // once, while compared counts each page read.
  std::printf("%d layouts, %d pages compared, %zu refused, %d held to the samples written\n", files, compared,
              refused.size(), libtiffDisagrees);
}
