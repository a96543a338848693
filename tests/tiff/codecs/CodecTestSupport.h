// Test pages for the strip codecs, and helpers that encode and decode them
// with our codecs strip by strip.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"
#include "tiff/LZWCodec.h"
#include "tiff/PackBitsCodec.h"

namespace codectest {

// One page of raw rows as a TIFF stores them.
struct TPage {
  std::string name;
  int width = 0;
  int height = 0;
  int samples = 1;
  int bits = 8;
  int sampleFormat = 1;  // 3: IEEE float
  std::vector<uint8_t> data;

  size_t RowBytes() const { return (static_cast<size_t>(width) * samples * bits + 7) / 8; }
  std::span<const uint8_t> Row(int y) const { return {data.data() + y * RowBytes(), RowBytes()}; }
  std::span<uint8_t> Row(int y) { return {data.data() + y * RowBytes(), RowBytes()}; }
};

inline TPage MakePage(std::string name, int w, int h, int samples, int bits) {
  TPage p;
  p.name = std::move(name);
  p.width = w;
  p.height = h;
  p.samples = samples;
  p.bits = bits;
  p.data.assign(p.RowBytes() * h, 0);
  return p;
}

inline void SetBit(TPage& p, int x, int y, bool black) {
  uint8_t& b = p.data[y * p.RowBytes() + x / 8];
  const uint8_t m = static_cast<uint8_t>(0x80 >> (x & 7));
  b = black ? (b | m) : (b & ~m);
}

// A printed page: lines of word-like clusters of strokes, with margins.
inline TPage TextPage(int w, int h, uint32_t seed = 1) {
  TPage p = MakePage("text", w, h, 1, 1);
  std::mt19937 rng(seed);
  const int line = 28, glyph = 14;
  for (int top = h / 12; top + line < h - h / 12; top += line + 12) {
    int x = w / 10;
    while (x < w - w / 10) {
      const int wordLen = 2 + static_cast<int>(rng() % 8);
      for (int g = 0; g < wordLen && x + glyph < w - w / 10; ++g, x += glyph + 2) {
        const uint32_t shape = rng();
        for (int s = 0; s < 4; ++s) {
          if (!((shape >> s) & 1)) continue;
          const bool vertical = (shape >> (8 + s)) & 1;
          const int ox = x + static_cast<int>((shape >> (12 + 2 * s)) % glyph);
          for (int k = 0; k < line - 6; ++k)
            for (int t = 0; t < 3; ++t) {
              const int px = vertical ? ox + t : x + k * glyph / line;
              const int py = vertical ? top + k : top + 6 + s * 5 + t;
              if (px >= 0 && px < w && py < h) SetBit(p, px, py, true);
            }
        }
      }
      x += glyph * 2;
    }
  }
  return p;
}

// Rows of random runs of every length from 0 up past the longest make-up
// code, in both colours, plus rows that stress single-pixel runs.
inline TPage RunsPage(int w, int h, uint32_t seed = 2) {
  TPage p = MakePage("runs", w, h, 1, 1);
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y) {
    const int kind = y % 6;
    int x = 0;
    bool black = (rng() & 1) != 0;
    while (x < w) {
      int run;
      switch (kind) {
        case 0: run = 1; break;                                     // alternating pixels
        case 1: run = 1 + static_cast<int>(rng() % 64); break;      // terminating codes
        case 2: run = 64 + static_cast<int>(rng() % 2600); break;   // make-up codes, all colours
        case 3: run = 2500 + static_cast<int>(rng() % 3000); break; // beyond 2560
        case 4: run = 1 + static_cast<int>(rng() % 6); break;       // dense, vertical modes
        default: run = y % 12 == 5 ? w : 1 + static_cast<int>(rng() % 300);
      }
      for (int i = 0; i < run && x < w; ++i, ++x) SetBit(p, x, y, black);
      black = !black;
    }
  }
  return p;
}

inline TPage SolidBilevel(int w, int h, bool black) {
  TPage p = MakePage(black ? "black" : "white", w, h, 1, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) SetBit(p, x, y, black);
  return p;
}

// Continuous-tone content: gradients, noise, flat areas and dark text-like blocks.
inline TPage TonePage(int w, int h, int samples, int bits, uint32_t seed = 3) {
  TPage p = MakePage(samples == 1 ? "grey" : (samples == 3 ? "rgb" : "multi"), w, h, samples, bits);
  p.name += std::to_string(bits);
  std::mt19937 rng(seed);
  const int bytes = bits / 8;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int s = 0; s < samples; ++s) {
        uint32_t v;
        const bool flat = (y / 40 + x / 60) % 3 == 0;
        const bool ink = ((x / 7) % 5 == 1) && ((y / 9) % 4 == 1);
        if (ink) {
          v = 20 + rng() % 8;
        } else if (flat) {
          v = 240;
        } else {
          v = static_cast<uint32_t>((x * (s + 1) + y * 2) % 256 + rng() % 4) & 0xFF;
        }
        uint8_t* at = p.data.data() + y * p.RowBytes() + (static_cast<size_t>(x) * samples + s) * bytes;
        if (bytes == 1) {
          at[0] = static_cast<uint8_t>(v);
        } else {
          const uint16_t wv = static_cast<uint16_t>(v * 257 + rng() % 16);
          at[0] = static_cast<uint8_t>(wv);  // little-endian words: our pages are in host order
          at[1] = static_cast<uint8_t>(wv >> 8);
        }
      }
  return p;
}

// 32-bit float grey samples in 0..1.
inline TPage FloatPage(int w, int h, uint32_t seed = 4) {
  TPage p = MakePage("float", w, h, 1, 32);
  p.sampleFormat = 3;
  std::mt19937 rng(seed);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float f = static_cast<float>((x + 2 * y) % 500) / 500.0f + static_cast<float>(rng() % 100) / 1e5f;
      if (f > 1.0f) f = 1.0f;
      std::memcpy(p.data.data() + y * p.RowBytes() + x * 4, &f, 4);
    }
  return p;
}

// ---------------------------------------------------------------------------
// Our codecs over whole pages, strip by strip.

enum class TCodec { LZW, PackBits, MH, G3_1D, G3_2D, G4 };

inline const char* CodecName(TCodec c) {
  switch (c) {
    case TCodec::LZW: return "lzw";
    case TCodec::PackBits: return "packbits";
    case TCodec::MH: return "mh";
    case TCodec::G3_1D: return "g3";
    case TCodec::G3_2D: return "g3_2d";
    case TCodec::G4: return "g4";
  }
  return "?";
}
inline bool IsFax(TCodec c) { return c != TCodec::LZW && c != TCodec::PackBits; }
inline TVLFaxCoding FaxCoding(TCodec c) {
  switch (c) {
    case TCodec::MH: return vlfMH;
    case TCodec::G3_1D: return vlfG3_1D;
    case TCodec::G3_2D: return vlfG3_2D;
    default: return vlfG4;
  }
}

// Encodes rows [y0, y0 + rows) of a page as one strip. Fax pages are taken
// with 1 = black and given to the encoder as is (it wants 0 = white).
inline std::vector<uint8_t> EncodeStrip(const TPage& page, TCodec codec, int y0, int rows, int fillOrder = 1,
                                        bool alignEOL = false) {
  TVLMemorySink sink;
  if (codec == TCodec::LZW) {
    TVLLZWEncoder enc(sink);
    for (int y = y0; y < y0 + rows; ++y) enc.EncodeRow(page.Row(y));
    enc.EndStrip();
  } else if (codec == TCodec::PackBits) {
    TVLPackBitsEncoder enc(sink);
    for (int y = y0; y < y0 + rows; ++y) enc.EncodeRow(page.Row(y));
  } else {
    TVLCCITTEncoder enc(sink, FaxCoding(codec), page.width, fillOrder, nullptr, alignEOL);
    for (int y = y0; y < y0 + rows; ++y) enc.EncodeRow(page.Row(y));
    enc.EndStrip();
  }
  return sink.Bytes();
}

// Decodes one strip into rows in the page's own sense (fax: 1 = black).
// `clean` is cleared when any row does not come back vlrOk.
inline std::vector<uint8_t> DecodeStrip(std::span<const uint8_t> strip, TCodec codec, const TPage& geometry,
                                        int rows, int fillOrder, bool* clean = nullptr) {
  const size_t rb = geometry.RowBytes();
  std::vector<uint8_t> out(rb * rows, 0);
  auto note = [&](TVLRowResult r) {
    if (clean && r != vlrOk) *clean = false;
  };
  if (codec == TCodec::LZW) {
    TVLLZWDecoder dec(strip, fillOrder, rb, rows);
    for (int y = 0; y < rows; ++y) note(dec.DecodeRow({out.data() + y * rb, rb}));
  } else if (codec == TCodec::PackBits) {
    TVLPackBitsDecoder dec(strip, fillOrder);
    for (int y = 0; y < rows; ++y) note(dec.DecodeRow({out.data() + y * rb, rb}));
  } else {
    TVLCCITTDecoder dec(strip, FaxCoding(codec), geometry.width, fillOrder);
    for (int y = 0; y < rows; ++y) {
      std::span<uint8_t> row{out.data() + y * rb, rb};
      note(dec.DecodeRow(row));
      for (auto& b : row) b = static_cast<uint8_t>(~b);
      if (geometry.width & 7) row[rb - 1] &= static_cast<uint8_t>(0xFF << (8 - (geometry.width & 7)));
    }
  }
  return out;
}

// Input of the decode fuzzers: options (bit 7: FillOrder 2; bits 0-1: fax
// coding), row width (pixels for fax, bytes otherwise; 16 bits, little-endian),
// row count, then the strip.
inline std::vector<uint8_t> FuzzInput(uint8_t options, int width, int rows, std::span<const uint8_t> strip) {
  std::vector<uint8_t> in = {options, static_cast<uint8_t>(width), static_cast<uint8_t>(width >> 8),
                             static_cast<uint8_t>(rows)};
  in.insert(in.end(), strip.begin(), strip.begin() + std::min<size_t>(strip.size(), 60000));
  return in;
}

// Index of the first differing byte, or -1.
inline long FirstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

}  // namespace codectest
