// Strip codecs against libtiff on a 2550 x 3300 (letter, 300 dpi) page: a
// bilevel text page, an 8-bit grey scan and a 24-bit colour scan, all made
// here. Both sides code the same rows in the same strips (512 KiB of rows, as
// our writer lays them out); libtiff runs on an in-memory file through
// TIFFClientOpen. Speeds are MB/s of unpacked rows; ours and libtiff run in
// turn, round after round, and the ratio is the median of the rounds' ratios
// (our speed over libtiff's, higher is better).
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"
#include "tiff/LZWCodec.h"
#include "tiff/PackBitsCodec.h"
#include "tiff/Predictor.h"

namespace {

constexpr int kWidth = 2550;
constexpr int kHeight = 3300;
int gRuns = 9;  // rounds; BENCH_RUNS overrides

// One uncompressed test page, its rows packed from top to bottom. bgr stays empty except on the
// colour page, where main fills it.
struct TPage {
  const char* name;
  int samples, bits;
  std::vector<uint8_t> data;
  std::vector<uint8_t> bgr;  // colour pages in our bitmaps' order, which our writer encodes from
  // Rounded up to whole bytes: a row of 2550 pixels takes 319 bytes at 1 bit, 2550 in grey and
  // 7650 in colour.
  size_t RowBytes() const { return (static_cast<size_t>(kWidth) * samples * bits + 7) / 8; }
  const uint8_t* Row(int y) const { return data.data() + y * RowBytes(); }
  // Whole rows within 524288 bytes, at least one: 1643 bilevel, 205 grey or 68 colour rows, hence
  // 3, 17 or 49 strips with a shorter last one.
  int RowsPerStrip() const { return std::max<int>(1, static_cast<int>(524288 / RowBytes())); }
};

TPage BilevelPage(const std::vector<uint8_t>& ink) {
  TPage p{"bilevel text", 1, 1, {}, {}};
  p.data.assign(p.RowBytes() * kHeight, 0);
  // Packs 1 = ink with the leftmost pixel in the highest bit. The last byte of a row holds 6
  // pixels (2550 % 8) and its two low bits stay 0, which the comparison in Measure counts on.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (ink[static_cast<size_t>(y) * kWidth + x]) p.data[y * p.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x & 7));
  return p;
}

// A scan of the same page: paper with slight noise, soft-edged ink, and a
// photograph in the lower half.
TPage ScanPage(const std::vector<uint8_t>& ink, int samples) {
  TPage p{samples == 1 ? "grey 8-bit scan" : "colour 24-bit scan", samples, 8, {}, {}};
  p.data.assign(p.RowBytes() * kHeight, 0);
  // Fixed seed and one draw per pixel in either branch, so the grey and the colour page get the
  // same noise.
  std::mt19937 rng(99);
  const int photoTop = 1900, photoBottom = 2800, photoLeft = 500, photoRight = 2050;
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = p.data.data() + y * p.RowBytes();
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t r = rng();
      double v[3];
      if (y >= photoTop && y < photoBottom && x >= photoLeft && x < photoRight) {
        const double u = (x - photoLeft) / 1550.0, w = (y - photoTop) / 900.0;
        v[0] = 128 + 90 * std::sin(u * 7 + w * 3) * std::cos(w * 5);
        v[1] = 110 + 80 * std::cos(u * 4 - w * 6);
        v[2] = 90 + 70 * std::sin(u * 11 + 1) * std::sin(w * 9);
        // The remainder becomes an int before 4 is taken off, or small values would wrap; the
        // noise runs from -4 to 4.
        for (double& c : v) c += static_cast<int>(r % 9) - 4;
      } else {
        int n = 0;  // ink around the pixel, for a soft edge
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            if (yy >= 0 && yy < kHeight && xx >= 0 && xx < kWidth) n += ink[static_cast<size_t>(yy) * kWidth + xx];
          }
        const double paper = 236 + static_cast<int>(r % 5) - 2;
        // n runs from 0 to 9: with paper at 236, no ink leaves 236, three inked pixels of the nine
        // give about 167, and all nine give 28.
        const double level = paper - (paper - 28) * n / 9.0;
        v[0] = level;
        // Heading ink ends above row 389 and the next line's starts at 449, so row 420 parts them.
        // Solid heading ink comes out as 28, -26 and 64, which the clamp below turns into 28, 0
        // and 64.
        v[1] = level - (y < 420 ? n * 6 : 0);  // the heading is printed in a dark blue
        v[2] = level + (y < 420 ? n * 4 : 0);
      }
      for (int s = 0; s < samples; ++s) row[x * samples + s] = static_cast<uint8_t>(std::clamp(v[s], 0.0, 255.0));
    }
  }
  return p;
}

// ---------------------------------------------------------------------------
// libtiff on memory

struct TMemFile {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // A position at or past the end leaves 0 bytes to read instead of wrapping below zero.
  const size_t k = std::min(static_cast<size_t>(n), f->bytes.size() - std::min(f->pos, f->bytes.size()));
  std::memcpy(buf, f->bytes.data() + f->pos, k);
  f->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t MemWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<TMemFile*>(h);
  // Grows the file as needed; resize fills a gap left by a seek past the end with zeros.
  if (f->pos + n > f->bytes.size()) f->bytes.resize(f->pos + n);
  std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(n));
  f->pos += static_cast<size_t>(n);
  return n;
}
// off is unsigned, so a step back arrives as a wrapped value and the addition wraps again: size
// 100 with -8 gives 92. A position past the end is accepted.
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<TMemFile*>(h);
  if (whence == SEEK_SET) f->pos = off;
  if (whence == SEEK_CUR) f->pos += off;
  if (whence == SEEK_END) f->pos = f->bytes.size() + off;
  return f->pos;
}
// Nothing to release: the bytes belong to the TMemFile and must survive TIFFClose, since the
// decoder opens them again.
int MemClose(thandle_t) { return 0; }
toff_t MemSize(thandle_t h) { return static_cast<TMemFile*>(h)->bytes.size(); }
int MemMap(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<TMemFile*>(h);
  *base = f->bytes.data();
  *size = f->bytes.size();
  return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

// Rewinds first, for a file that was just written. f must outlive the returned handle, which keeps
// its address.
TIFF* OpenMem(TMemFile& f, const char* mode) {
  f.pos = 0;
  return TIFFClientOpen("mem", mode, &f, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
}

struct TLibTiffCoding {
  int compression;
  int predictor = 1;
  uint32_t group3 = 0;
};

// Encodes every strip of the page; returns the compressed bytes of the strips.
size_t LibTiffEncode(const TPage& p, const TLibTiffCoding& c, TMemFile& f) {
  f.bytes.clear();
  // Room for the raw page plus 1 MiB. clear keeps the storage, so later rounds write into memory
  // already obtained.
  f.bytes.reserve(p.data.size() + (1 << 20));
  TIFF* t = OpenMem(f, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, p.samples);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Bilevel pages hold 1 for ink, which is what MINISWHITE says.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
               p.bits == 1 ? PHOTOMETRIC_MINISWHITE : (p.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  // Compression comes first: the predictor and Group 3 tags belong to the codec, and libtiff knows
  // them only once it is chosen.
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.RowsPerStrip());
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  if (c.compression == COMPRESSION_CCITTFAX3) TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, c.group3);
  std::vector<uint8_t> strip;
  size_t total = 0;
  const int rps = p.RowsPerStrip();
  for (int y0 = 0, s = 0; y0 < kHeight; y0 += rps, ++s) {
    const int rows = std::min(rps, kHeight - y0);
    strip.assign(p.Row(y0), p.Row(y0) + rows * p.RowBytes());  // libtiff may change the buffer
    TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), strip.data(), static_cast<tmsize_t>(strip.size()));
  }
  // Read before TIFFClose, which frees the array. Only strip data is summed, without header and
  // directory, so the total compares with TOurStrips::Total.
  uint64_t* counts = nullptr;
  TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts);
  for (uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) total += counts[s];
  TIFFClose(t);
  return total;
}

void LibTiffDecode(TMemFile& f, std::vector<uint8_t>& out) {
  TIFF* t = OpenMem(f, "rm");  // no memory mapping: read strips the ordinary way
  const uint32_t n = TIFFNumberOfStrips(t);
  const tmsize_t stripSize = TIFFStripSize(t);
  // Sized for full strips although the last may be shorter: colour gives 49 x 68 = 3332 rows, and
  // Measure cuts off the surplus. The -1 below asks for the whole strip.
  out.resize(static_cast<size_t>(stripSize) * n);
  for (uint32_t s = 0; s < n; ++s) TIFFReadEncodedStrip(t, s, out.data() + s * stripSize, -1);
  TIFFClose(t);
}

// ---------------------------------------------------------------------------
// Ours

enum class TOurs { LZW, LZWPredictor, PackBits, G3_2D, G4 };

struct TOurStrips {
  std::vector<std::vector<uint8_t>> strips;
  size_t Total() const {
    size_t n = 0;
    for (const auto& s : strips) n += s.size();
    return n;
  }
};

void OursEncode(const TPage& p, TOurs codec, TOurStrips& out) {
  out.strips.clear();
  const int rps = p.RowsPerStrip();
  std::vector<uint8_t> row(p.RowBytes());
  for (int y0 = 0; y0 < kHeight; y0 += rps) {
    // A new sink and encoder for each strip, so that every strip can be decoded without the ones
    // before it.
    TVLMemorySink sink;
    sink.Bytes().reserve(p.RowBytes() * rps / 2);
    const int rows = std::min(rps, kHeight - y0);
    switch (codec) {
      case TOurs::LZW:
      case TOurs::LZWPredictor: {
        TVLLZWEncoder enc(sink);
        for (int y = y0; y < y0 + rows; ++y) {
          if (codec == TOurs::LZWPredictor && p.samples == 3) {
            // As our writer does: red-blue swap and differences in one pass
            // from the bitmap's row.
            VLApplyHorizontalPredictorFromBGR({p.bgr.data() + y * p.RowBytes(), p.RowBytes()}, row, kWidth);
            enc.EncodeRow(row);
          } else if (codec == TOurs::LZWPredictor) {
            // The predictor works in place and the page is const, so a copy is changed; the
            // copying is part of the measured time.
            std::memcpy(row.data(), p.Row(y), row.size());
            VLApplyHorizontalPredictor(row, kWidth, p.samples, 8);
            enc.EncodeRow(row);
          } else {
            enc.EncodeRow({p.Row(y), p.RowBytes()});
          }
        }
        // Must come before the sink's bytes are moved out below, so that the strip is complete.
        enc.EndStrip();
        break;
      }
      case TOurs::PackBits: {
        TVLPackBitsEncoder enc(sink);
        for (int y = y0; y < y0 + rows; ++y) enc.EncodeRow({p.Row(y), p.RowBytes()});
        break;
      }
      case TOurs::G3_2D:
      case TOurs::G4: {
        TVLCCITTEncoder enc(sink, codec == TOurs::G4 ? vlfG4 : vlfG3_2D, kWidth);
        for (int y = y0; y < y0 + rows; ++y) enc.EncodeRow({p.Row(y), p.RowBytes()});
        enc.EndStrip();
        break;
      }
    }
    out.strips.push_back(std::move(sink.Bytes()));
  }
}

void OursDecode(const TPage& p, TOurs codec, const TOurStrips& in, std::vector<uint8_t>& out) {
  const int rps = p.RowsPerStrip();
  const size_t rb = p.RowBytes();
  out.resize(rb * kHeight);
  for (size_t s = 0; s < in.strips.size(); ++s) {
    // Strips are full except perhaps the last, so the index gives the first row: grey strip 16
    // begins at row 3280 and has 20 rows.
    const int y0 = static_cast<int>(s) * rps;
    const int rows = std::min(rps, kHeight - y0);
    uint8_t* dst = out.data() + y0 * rb;
    switch (codec) {
      case TOurs::LZW:
      case TOurs::LZWPredictor: {
        TVLLZWDecoder dec(in.strips[s], 1, rb, static_cast<size_t>(rows));
        for (int y = 0; y < rows; ++y) {
          std::span<uint8_t> row(dst + y * rb, rb);
          dec.DecodeRow(row);
          if (codec == TOurs::LZWPredictor) VLUndoHorizontalPredictor(row, kWidth, p.samples, 8);
        }
        break;
      }
      case TOurs::PackBits: {
        TVLPackBitsDecoder dec(in.strips[s], 1);
        for (int y = 0; y < rows; ++y) dec.DecodeRow({dst + y * rb, rb});
        break;
      }
      case TOurs::G3_2D:
      case TOurs::G4: {
        TVLCCITTDecoder dec(in.strips[s], codec == TOurs::G4 ? vlfG4 : vlfG3_2D, kWidth);
        for (int y = 0; y < rows; ++y) dec.DecodeRow({dst + y * rb, rb});
        break;
      }
    }
  }
}

// Runs ours and the peer in turn, once per round, and returns both rates in
// MB/s per round.
TBenchPairs Interleaved(double mb, const std::function<void()>& ours, const std::function<void()>& peer) {
  TBenchPairs pairs;
  // Taking turns spreads slow phases of the machine over both sides. The peak is read after our
  // time has been taken and before the peer's timer starts, so it counts for neither.
  for (int i = 0; i < gRuns; ++i) {
    TBenchTimer to;
    ours();
    const double o = to.Seconds();
    pairs.NotePeak(BenchPeakRssKiB());
    TBenchTimer tp;
    peer();
    pairs.Add(mb / o, mb / tp.Seconds());
  }
  return pairs;
}

struct TRow {
  std::string name;
  TBenchPairs pairs;
  size_t ourSize, peerSize;
  bool agree;
  // Above 1 means ours was faster: 300 against 200 MB/s gives 1.5. Dividing the two medians could
  // give another figure.
  double Ratio() const {
    std::vector<double> r;
    for (size_t i = 0; i < pairs.Ours.size(); ++i) r.push_back(pairs.Ours[i] / pairs.Peer[i]);
    return BenchMedian(r);
  }
};

void Measure(const TPage& p, TOurs codec, const TLibTiffCoding& lib, const char* label, std::vector<TRow>& table,
             const std::string& only) {
  // Skips a page that main left empty and any test whose label and page name lack the filter: "G4
  // bilevel" selects one test, while "LZW" also takes the predictor run.
  if (p.data.empty() || (!only.empty() && (std::string(label) + " " + p.name).find(only) == std::string::npos)) return;
  const double mb = static_cast<double>(p.data.size()) / 1e6;
  TOurStrips ours;
  TMemFile file;
  size_t peerSize = 0;
  // The last round's output stays in ours and file and is what the decoding rounds read, so
  // encoding must come first.
  const TBenchPairs enc = Interleaved(mb, [&] { OursEncode(p, codec, ours); }, [&] { peerSize = LibTiffEncode(p, lib, file); });
  std::vector<uint8_t> ourRows, peerRows;
  const TBenchPairs dec = Interleaved(mb, [&] { OursDecode(p, codec, ours, ourRows); }, [&] { LibTiffDecode(file, peerRows); });
  // libtiff's fax rows say 1 = black; ours say 1 = white.
  if (codec == TOurs::G3_2D || codec == TOurs::G4) {
    const size_t rb = p.RowBytes();
    // Inverts each byte, but keeps only the top 6 bits of a row's last one (mask 0xFC), because
    // inverting would set the two padding bits that are 0 in the page.
    for (size_t i = 0; i < ourRows.size(); ++i)
      ourRows[i] = static_cast<uint8_t>(i % rb == rb - 1 ? ~ourRows[i] & (0xFF << (8 - kWidth % 8)) : ~ourRows[i]);
  }
  peerRows.resize(p.data.size());
  // Each side is compared with the source page, not just with the other, and the one verdict
  // serves both table rows.
  const bool agree = ourRows == p.data && peerRows == p.data;
  const std::string name = std::string(label) + " (" + p.name + ")";
  table.push_back({name + " encode", enc, ours.Total(), peerSize, agree});
  table.push_back({name + " decode", dec, ours.Total(), peerSize, agree});
}

}  // namespace

// An optional argument limits the run to the codecs whose label contains it
// (for profiling one codec).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  TIFFSetWarningHandler(nullptr);
  BenchResetPeakRss();
  const std::vector<uint8_t> ink = BenchInkMask(kWidth, kHeight, 2024);
  const TPage bilevel = BilevelPage(ink);
  // Text that is not a number becomes 0 and thus one round.
  if (const char* runs = std::getenv("BENCH_RUNS")) gRuns = std::max(1, std::atoi(runs));
  // The scans take a while to make; skip them when the filter leaves them out.
  const bool scans = only.empty() || only.find("bilevel") == std::string::npos;
  const TPage grey = scans ? ScanPage(ink, 1) : TPage{"grey 8-bit scan", 1, 8, {}, {}};
  TPage colour = scans ? ScanPage(ink, 3) : TPage{"colour 24-bit scan", 3, 8, {}, {}};
  colour.bgr = colour.data;
  // Swaps the first and third byte of each pixel; the predictor path of OursEncode reads this
  // copy.
  for (size_t i = 0; i + 2 < colour.bgr.size(); i += 3) std::swap(colour.bgr[i], colour.bgr[i + 2]);
  // Bits past the width are padding: keep them white so both sides agree.
  std::vector<TRow> table;
  Measure(bilevel, TOurs::G4, {COMPRESSION_CCITTFAX4}, "G4", table, only);
  Measure(bilevel, TOurs::G3_2D, {COMPRESSION_CCITTFAX3, 1, GROUP3OPT_2DENCODING}, "G3 2D", table, only);
  Measure(grey, TOurs::LZW, {COMPRESSION_LZW}, "LZW", table, only);
  Measure(colour, TOurs::LZW, {COMPRESSION_LZW}, "LZW", table, only);
  Measure(colour, TOurs::LZWPredictor, {COMPRESSION_LZW, 2}, "LZW predictor 2", table, only);
  Measure(bilevel, TOurs::LZW, {COMPRESSION_LZW}, "LZW", table, only);
  Measure(grey, TOurs::PackBits, {COMPRESSION_PACKBITS}, "PackBits", table, only);
  Measure(bilevel, TOurs::PackBits, {COMPRESSION_PACKBITS}, "PackBits", table, only);

  std::printf("%-48s %10s %10s %7s %11s %11s %s\n", "codec (page) direction", "ours MB/s", "libtiff", "ratio",
              "ours bytes", "libtiff", "pixels");
  for (const auto& r : table)
    std::printf("%-48s %10.0f %10.0f %7.2f %11zu %11zu %s\n", r.name.c_str(), BenchMedian(r.pairs.Ours),
                BenchMedian(r.pairs.Peer), r.Ratio(), r.ourSize, r.peerSize, r.agree ? "agree" : "DIFFER");
  // higherIsBetter is left at false, so the ratio printed is ours / peer, and for these rates
  // above 1 favours our side.
  for (const auto& r : table) BenchReportPairs(r.name, r.pairs, "MB/s");
  return 0;
}
