// Old-style JPEG pages (compression 6) in the shapes writers left them:
// table tags only, an interchange stream holding the whole page, one holding
// only the header with the coded data in the strips, and strips that are
// streams of their own; in one strip and in several. The streams are made
// with libjpeg here, the files laid out by hand, and each page is compared
// with libtiff's decoding (where libtiff reads the shape) and with the
// picture that was encoded, within JPEG's usual error.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <cstdio>
#include <functional>
#include <map>

#include "TiffTestUtil.h"
#include "tests/VLTestSupport.h"

namespace {

using namespace tifftest;

constexpr int kW = 45, kH = 40;

uint8_t Source(int x, int y, int c) {
  // Smooth shapes that JPEG keeps well, different in every channel.
  const int v = c == 0 ? x * 5 + y * 2 : c == 1 ? 200 - y * 4 + x : (x - 22) * (x - 22) / 4 + y * 3;
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// A baseline stream of w x h pixels of `comps` samples in `space`; fill(y,
// row) gives row y. The first component is sampled `sampling` times.
std::vector<uint8_t> Compress(int w, int h, int comps, J_COLOR_SPACE space, int sampling, int restartRows,
                              const std::function<void(int, uint8_t*)>& fill) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = comps;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = sampling;
  if (restartRows) c.restart_in_rows = restartRows;
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * static_cast<size_t>(comps));
  while (c.next_scanline < c.image_height) {
    fill(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(mem, mem + size);
  free(mem);
  return out;
}

// A YCbCr stream of rows [y0, y0 + h) of the picture, w columns from x0.
std::vector<uint8_t> Encode(int y0, int h, int sampling, int restartRows = 0, int x0 = 0, int w = kW) {
  return Compress(w, h, 3, JCS_RGB, sampling, restartRows, [&](int y, uint8_t* row) {
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) row[x * 3 + k] = Source(x0 + x, y0 + y, k);
  });
}

// The parts of a stream: tables by number, and where its coded data starts.
struct TParsed {
  std::map<int, std::vector<uint8_t>> quant, dc, ac;  // 64 bytes; 16 counts and the symbols
  size_t dataStart = 0;                                // after the scan header
};

TParsed Parse(const std::vector<uint8_t>& s) {
  TParsed p;
  size_t i = 2;
  while (i + 4 <= s.size()) {
    const uint8_t m = s[i + 1];
    const size_t len = (size_t{s[i + 2]} << 8) | s[i + 3];
    const uint8_t* d = &s[i + 4];
    if (m == 0xDB) {
      for (size_t k = 0; k + 65 <= len - 2; k += 65) p.quant[d[k] & 15].assign(d + k + 1, d + k + 65);
    } else if (m == 0xC4) {
      for (size_t k = 0; k < len - 2;) {
        size_t n = 0;
        for (int j = 0; j < 16; ++j) n += d[k + 1 + j];
        (d[k] >> 4 ? p.ac : p.dc)[d[k] & 15].assign(d + k + 1, d + k + 17 + n);
        k += 17 + n;
      }
    }
    i += 2 + len;
    if (m == 0xDA) {
      p.dataStart = i;
      break;
    }
  }
  return p;
}

// A little-endian file laid out by hand: data blocks first, then the directory.
struct THandFile {
  std::vector<uint8_t> b{'I', 'I', 42, 0, 0, 0, 0, 0};
  std::map<uint16_t, std::pair<uint16_t, std::vector<uint32_t>>> tags;
  uint32_t Add(const std::vector<uint8_t>& d) {
    if (b.size() & 1) b.push_back(0);
    const uint32_t at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), d.begin(), d.end());
    return at;
  }
  void Tag(uint16_t tag, uint16_t type, std::vector<uint32_t> v) { tags[tag] = {type, std::move(v)}; }
  std::vector<uint8_t> Finish() {
    if (b.size() & 1) b.push_back(0);
    std::vector<uint8_t> out = b;
    const uint32_t ifd = static_cast<uint32_t>(out.size());
    VLStore32(&out[4], ifd, true);
    out.resize(out.size() + 2 + 12 * tags.size() + 4, 0);
    VLStore16(&out[ifd], static_cast<uint16_t>(tags.size()), true);
    size_t k = 0;
    for (auto& [tag, tv] : tags) {
      uint8_t* e = &out[ifd + 2 + 12 * k++];
      const size_t size = tv.first == 3 ? 2 : 4;
      VLStore16(e, tag, true);
      VLStore16(e + 2, tv.first, true);
      VLStore32(e + 4, static_cast<uint32_t>(tv.second.size()), true);
      std::vector<uint8_t> data;
      for (uint32_t v : tv.second) {
        uint8_t w[4];
        if (size == 2) VLStore16(w, static_cast<uint16_t>(v), true); else VLStore32(w, v, true);
        data.insert(data.end(), w, w + size);
      }
      if (data.size() <= 4) {
        std::copy(data.begin(), data.end(), e + 8);
      } else {
        if (out.size() & 1) out.push_back(0);
        const uint32_t at = static_cast<uint32_t>(out.size());
        e = nullptr;
        out.insert(out.end(), data.begin(), data.end());
        VLStore32(&out[ifd + 2 + 12 * (k - 1) + 8], at, true);
      }
    }
    return out;
  }
};

void PageTags(THandFile& f, int rowsPerStrip, int sub) {
  f.Tag(256, 3, {kW});
  f.Tag(257, 3, {kH});
  f.Tag(258, 3, {8, 8, 8});
  f.Tag(259, 3, {6});
  f.Tag(262, 3, {6});
  f.Tag(277, 3, {3});
  f.Tag(278, 3, {static_cast<uint32_t>(rowsPerStrip)});
  f.Tag(512, 3, {1});
  f.Tag(530, 3, {static_cast<uint32_t>(sub), static_cast<uint32_t>(sub)});
}

// Table tags only: every strip (or tile, when tile > 0) its own coded rows.
std::vector<uint8_t> TablesOnly(int rowsPerStrip, int sub, int tile = 0) {
  THandFile f;
  std::vector<uint32_t> offs, counts;
  TParsed tables;
  auto add = [&](const std::vector<uint8_t>& s) {
    tables = Parse(s);
    const std::vector<uint8_t> coded(s.begin() + static_cast<ptrdiff_t>(tables.dataStart), s.end() - 2);
    offs.push_back(f.Add(coded));
    counts.push_back(static_cast<uint32_t>(coded.size()));
  };
  if (tile > 0) {
    for (int y0 = 0; y0 < kH; y0 += tile)
      for (int x0 = 0; x0 < kW; x0 += tile) add(Encode(y0, tile, sub, 0, x0, tile));
  } else {
    for (int y0 = 0; y0 < kH; y0 += rowsPerStrip) add(Encode(y0, std::min(rowsPerStrip, kH - y0), sub));
  }
  // libjpeg's tables: quantization 0 for luma, 1 for chroma; Huffman the same.
  const int use[3] = {0, 1, 1};
  std::vector<uint32_t> q, dc, ac;
  for (int c : use) {
    q.push_back(f.Add(tables.quant.at(c)));
    dc.push_back(f.Add(tables.dc.at(c)));
    ac.push_back(f.Add(tables.ac.at(c)));
  }
  PageTags(f, rowsPerStrip, sub);
  if (tile > 0) {
    f.tags.erase(278);
    f.Tag(322, 3, {static_cast<uint32_t>(tile)});
    f.Tag(323, 3, {static_cast<uint32_t>(tile)});
    f.Tag(324, 4, offs);
    f.Tag(325, 4, counts);
  } else {
    f.Tag(273, 4, offs);
    f.Tag(279, 4, counts);
  }
  f.Tag(519, 4, q);
  f.Tag(520, 4, dc);
  f.Tag(521, 4, ac);
  return f.Finish();
}

// One stream of the page with a restart at every strip; the interchange
// stream is all of it or only its header, the strips its coded segments.
std::vector<uint8_t> Interchange(int rowsPerStrip, bool headerOnly, bool stripsAreStreams = false,
                                 bool keepRestarts = true, bool lengthsLeftOut = false) {
  THandFile f;
  std::vector<uint32_t> offs, counts;
  if (stripsAreStreams) {
    for (int y0 = 0; y0 < kH; y0 += rowsPerStrip) {
      const std::vector<uint8_t> s = Encode(y0, std::min(rowsPerStrip, kH - y0), 1);
      offs.push_back(f.Add(s));
      counts.push_back(static_cast<uint32_t>(s.size()));
    }
  } else {
    const std::vector<uint8_t> s = Encode(0, kH, 1, rowsPerStrip / 8);
    const TParsed p = Parse(s);
    // Strips end after their restart marker; the last before the end marker.
    std::vector<size_t> cuts = {p.dataStart};
    for (size_t i = p.dataStart; i + 1 < s.size() - 2; ++i)
      if (s[i] == 0xFF && s[i + 1] >= 0xD0 && s[i + 1] <= 0xD7) cuts.push_back(i + 2);
    cuts.push_back(s.size() - 2);
    const uint32_t at = f.Add(headerOnly ? std::vector<uint8_t>(s.begin(), s.begin() + static_cast<ptrdiff_t>(p.dataStart)) : s);
    if (headerOnly) {
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const size_t end = cuts[k + 1] - (keepRestarts || k + 2 == cuts.size() ? 0 : 2);
        offs.push_back(f.Add(std::vector<uint8_t>(s.begin() + static_cast<ptrdiff_t>(cuts[k]), s.begin() + static_cast<ptrdiff_t>(end))));
        counts.push_back(static_cast<uint32_t>(end - cuts[k]));
      }
      f.Tag(514, 4, {static_cast<uint32_t>(p.dataStart)});
    } else {
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        offs.push_back(at + static_cast<uint32_t>(cuts[k]));
        counts.push_back(static_cast<uint32_t>(cuts[k + 1] - cuts[k]));
      }
      f.Tag(514, 4, {static_cast<uint32_t>(s.size())});
    }
    f.Tag(513, 4, {at});
  }
  PageTags(f, rowsPerStrip, 1);
  f.Tag(273, 4, offs);
  f.Tag(279, 4, counts);
  if (lengthsLeftOut) f.tags.erase(514), f.tags.erase(279);
  return f.Finish();
}

struct TDiff {
  int worst = 0;
  double mean = 0;
};

TDiff AgainstSource(TVLBitmap& bmp) {
  TDiff d;
  long total = 0;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const TRGB c = bmp.GetPixels(x, y);
      const int e[3] = {std::abs(c.r - Source(x, y, 0)), std::abs(c.g - Source(x, y, 1)), std::abs(c.b - Source(x, y, 2))};
      for (int v : e) d.worst = std::max(d.worst, v), total += v;
    }
  d.mean = static_cast<double>(total) / (kW * kH * 3);
  return d;
}

}  // namespace

TEST(OldJpeg, EveryShapeDecodesEveryStrip) {
  struct TCase {
    const char* name;
    std::vector<uint8_t> file;
    bool libtiffReads;  // a shape libtiff decodes, so its pixels are compared too
  };
  const TCase cases[] = {
      {"tables, one strip", TablesOnly(kH, 1), true},
      {"tables, strips of 16 rows", TablesOnly(16, 1), true},
      {"tables, strips of 8 rows", TablesOnly(8, 1), true},
      {"tables, 2x2 subsampled, strips of 16 rows", TablesOnly(16, 2), true},
      // libtiff's RGBA reading of old-style JPEG tiles is far from the picture
      // encoded in them; only the picture is compared.
      {"tables, tiles of 16 x 16", TablesOnly(0, 1, 16), false},
      {"interchange stream of the whole page, one strip", Interchange(kH, false), true},
      {"interchange stream of the whole page, strips of 16 rows", Interchange(16, false), true},
      {"interchange stream without its length or byte counts", Interchange(16, false, false, true, true), true},
      // libtiff puts a restart marker between strips itself, so it reads the
      // strips only when their data leaves the markers out.
      {"interchange header, strips of 16 rows without their restart markers", Interchange(16, true, false, false), true},
      {"interchange header, strips of 16 rows with their restart markers", Interchange(16, true), false},
      {"strips that are streams", Interchange(16, false, true), false},
  };
  vltest::ScratchDir dir;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("oj.tif");
    WriteAll(path, c.file);
    vltest::WriteFuzzSeed("tiff_load_fuzzer", std::string("ojpeg-") + c.name, c.file);
    for (bool native : {false, true}) {
      TVLBitmap bmp;
      TIOParams p;
      p.NativePixelFormat = native;
      int pages = 0;
      if (LoadBytes(c.file, bmp, p, pages)) {
        ADD_FAILURE() << "refused: " << p.TIFF_LoadError;
        continue;
      }
      EXPECT_EQ(p.TIFF_Compression, ioTIFF_OLDJPEG);
      if (bmp.Width() != kW || bmp.Height() != kH) {
        ADD_FAILURE() << "decoded as " << bmp.Width() << " x " << bmp.Height();
        continue;
      }
      const TDiff d = AgainstSource(bmp);
      EXPECT_LE(d.worst, 40);
      EXPECT_LE(d.mean, 3.0);
      // Each strip's rows are its own, not the first strip's again.
      EXPECT_LE(std::abs(bmp.GetPixels(20, kH - 2).g - Source(20, kH - 2, 1)), 24);
      if (c.libtiffReads) {
        const OraclePage o = LibTiffDecode(path);
        EXPECT_TRUE(o.ok) << "libtiff does not read this shape";
        EXPECT_LE(MaxDifference(bmp, o), 24);
      }
    }
  }
}

// A JPEG page (compression 7) whose stream has components its page cannot
// take (two; colour on a page tagged grey) is refused, not left black.
TEST(Jpeg, StreamThePageCannotTakeIsRefused) {
  auto encode = [](int comps, J_COLOR_SPACE space) {
    return Compress(16, 8, comps, space, 1, 0, [&](int, uint8_t* row) { std::fill_n(row, 16 * comps, 90); });
  };
  struct TCase {
    const char* name;
    std::vector<uint8_t> stream;
    uint32_t spp;
  };
  const TCase cases[] = {{"two components", encode(2, JCS_UNKNOWN), 2}, {"colour on grey", encode(3, JCS_RGB), 1}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THandFile f;
    const uint32_t at = f.Add(c.stream);
    f.Tag(256, 3, {16});
    f.Tag(257, 3, {8});
    f.Tag(258, 3, std::vector<uint32_t>(c.spp, 8));
    f.Tag(259, 3, {7});
    f.Tag(262, 3, {1});
    f.Tag(273, 4, {at});
    f.Tag(277, 3, {c.spp});
    f.Tag(278, 3, {8});
    f.Tag(279, 4, {static_cast<uint32_t>(c.stream.size())});
    const std::vector<uint8_t> file = f.Finish();
    TVLBitmap bmp;
    TIOParams p;
    p.NativePixelFormat = true;
    int pages = 0;
    EXPECT_TRUE(LoadBytes(file, bmp, p, pages));
    EXPECT_FALSE(p.TIFF_LoadError.empty());
  }
}
