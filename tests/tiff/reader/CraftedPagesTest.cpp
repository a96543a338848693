// Tiny crafted files that declare huge pages: each is refused with its
// reason before anything is allocated, or decoded within bounds. The
// reader's limits are set to 256 MiB here, so that a check that does not
// hold shows as a wrong outcome rather than as gigabytes taken; a watchdog
// only catches a hang.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "tests/VLTestSupport.h"
#include "tests/tiff/reader/TiffTestUtil.h"
#include "tiff/TIFFReader.h"

namespace {

struct Tag {
  uint16_t tag, type;
  uint32_t count, value;  // value: an inline value, or the offset of the data when kData
};
constexpr uint32_t kData = 0xFFFFFFFF;

// A classic little-endian TIFF of one directory (tags in the order given,
// which must be ascending) and its data behind it; strip or tile offsets
// given as kData point at the data.
std::vector<uint8_t> Build(const std::vector<Tag>& tags, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](uint32_t v) { f.push_back(uint8_t(v)), f.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  const uint32_t dataAt = 8 + 2 + 12 * static_cast<uint32_t>(tags.size()) + 4;
  put16(static_cast<uint32_t>(tags.size()));
  for (const Tag& t : tags) {
    put16(t.tag), put16(t.type), put32(t.count);
    const uint32_t v = t.value == kData ? dataAt : t.value;
    if (t.type == 3 || t.type == 8)
      put16(v & 0xFFFF), put16(0);
    else
      put32(v);
  }
  put32(0);
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// About 20 KiB of deflate data that inflates to 20 MiB of zeros.
std::vector<uint8_t> DeflatedZeros() {
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<uint8_t> zeros(1 << 20, 0), out(64 << 10);
  std::vector<uint8_t> result;
  for (int i = 0; i < 20; ++i) {
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = i == 19 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      result.insert(result.end(), out.data(), out.data() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return result;
}

struct Outcome {
  bool aborting = false;
  std::string reason;
  int width = 0, height = 0;
};

// The first page of the stream into bmp; the Aborting flag and the reason.
bool ReadFirstPage(TVLStream& s, const TTIFFReadOptions& options, TVLBitmap& bmp, std::string& reason) {
  TTIFFReaderContext ctx;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams p;
  int pages = 0;
  s.Seek(0, soBeginning);
  ctx.ReadStream(&bmp, s, pages, options, progress, p);
  reason = p.TIFF_LoadError;
  return aborting;
}

Outcome Load(const std::vector<uint8_t>& file) {
  TVLMemoryStream s(file.data(), file.size());
  TTIFFReadOptions options{.IgnoreAlpha = true};
  options.Limits.MaxImageBytes = options.Limits.MaxStripBytes = uint64_t(256) << 20;
  Outcome o;
  TVLBitmap bmp;
  o.aborting = ReadFirstPage(s, options, bmp, o.reason);
  o.width = bmp.Width(), o.height = bmp.Height();
  return o;
}

TEST(CraftedPages, HugeDeclaredPagesAreRefusedBeforeTheyAllocate) {
  const std::vector<uint8_t> fax = {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10};
  const std::vector<uint8_t> deflated = DeflatedZeros();
  struct Case {
    const char* name;  // what the file broke
    std::vector<uint8_t> file;
    const char* reason;  // empty: the page decodes
    int width, height;
  };
  const Case cases[] = {
      // 4.2 GB for -1 read as 65535.
      {"width -1 in a signed short",
       Build({{256, 8, 1, 0xFFFF}, {257, 3, 1, 65535}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
              {273, 4, 1, kData}, {277, 3, 1, 1}, {278, 3, 1, 65535}, {279, 4, 1, 16}},
             std::vector<uint8_t>(16, 0x80)),
       "its width is negative", 0, 0},
      // The same page in an unsigned type: its one strip holds 16 bytes of 4.2 GB.
      {"uncompressed strip far short of the page",
       Build({{256, 3, 1, 65535}, {257, 3, 1, 65535}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
              {273, 4, 1, kData}, {277, 3, 1, 1}, {278, 3, 1, 65535}, {279, 4, 1, 16}},
             std::vector<uint8_t>(16, 0x80)),
       "its strips hold 16 of the", 0, 0},
      // 240 MiB declared, 20 KiB of deflate data can give at most about 22 MiB.
      {"deflate bomb",
       Build({{256, 4, 1, 16000}, {257, 4, 1, 15700}, {258, 3, 1, 8}, {259, 3, 1, 8}, {262, 3, 1, 1},
              {273, 4, 1, kData}, {277, 3, 1, 1}, {278, 4, 1, 15700}, {279, 4, 1, static_cast<uint32_t>(deflated.size())}},
             deflated),
       "its deflate data", 0, 0},
      // 65535 fax rows need at least 65535 bits; there are 64.
      {"group 4 page of 65535 x 65535 in 8 bytes",
       Build({{256, 3, 1, 65535}, {257, 3, 1, 65535}, {258, 3, 1, 1}, {259, 3, 1, 4}, {262, 3, 1, 0},
              {273, 4, 1, kData}, {277, 3, 1, 1}, {278, 3, 1, 65535}, {279, 4, 1, 8}},
             fax),
       "its fax data", 0, 0},
      // A 16 x 16 page in one tile that claims 357 million rows: only the page's rows are decoded.
      {"tile 357 million rows tall",
       Build({{256, 3, 1, 16}, {257, 3, 1, 16}, {258, 3, 1, 1}, {259, 3, 1, 4}, {262, 3, 1, 0}, {277, 3, 1, 1},
              {322, 3, 1, 16}, {323, 4, 1, 357000000}, {324, 4, 1, kData}, {325, 4, 1, 8}},
             fax),
       "", 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seed = c.name;
    for (char& ch : seed)
      if (ch == ' ') ch = '_';
    vltest::WriteFuzzSeed("tiff_load_fuzzer", "crafted_" + seed, c.file);
    auto run = std::async(std::launch::async, [&] { return Load(c.file); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the load hangs";
    const Outcome o = run.get();
    if (*c.reason != '\0') {
      EXPECT_TRUE(o.aborting);
      EXPECT_NE(o.reason.find(c.reason), std::string::npos) << "reason: " << o.reason;
    } else {
      EXPECT_FALSE(o.aborting) << o.reason;
      EXPECT_EQ(o.width, c.width);
      EXPECT_EQ(o.height, c.height);
    }
  }
}


struct Pixels {
  bool aborting = false;
  std::string reason;
  std::vector<uint8_t> rows;
};

Pixels LoadPixels(TVLStream& s) {
  Pixels o;
  TVLBitmap bmp;
  o.aborting = ReadFirstPage(s, {.IgnoreAlpha = true}, bmp, o.reason);
  for (int y = 0; y < bmp.Height(); ++y)
    o.rows.insert(o.rows.end(), bmp.GetScanline(y), bmp.GetScanline(y) + bmp.Width() * 3);
  return o;
}

// Uncompressed strips go straight from the stream's memory, or from the read
// buffer, into the page: the page, its damage and its refusals are the same
// both ways, for sound files, files cut inside a strip and strips that lie
// past the end, and no byte past the end is touched (ASan).
TEST(CraftedPages, UncompressedStripsViewedReadAsReadOnesDo) {
  constexpr uint32_t W = 5, H = 7, kRows = 3, kStrips = 3, kRowBytes = W * 3;
  const uint32_t dataAt = 8 + 2 + 12 * 10 + 4;
  const uint32_t bpsAt = dataAt, offsAt = bpsAt + 8, stripsAt = offsAt + 4 * kStrips;
  struct Case {
    const char* name;
    uint32_t cutBy;        // bytes cut off the end of the file
    uint32_t lastOffset;   // 0: where the strip is; else the last strip's offset
  };
  const Case cases[] = {
      {"sound", 0, 0},
      {"cut in the last strip", 7, 0},
      {"cut in the middle strip", kRowBytes * 1 + 20, 0},
      {"last strip past the end", 0, 100000},
      {"last strip reaching past the end", 0, stripsAt + 2 * kRows * kRowBytes + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data = {8, 0, 8, 0, 8, 0, 0, 0};
    for (uint32_t i = 0; i < kStrips; ++i) {
      const uint32_t at = i == kStrips - 1 && c.lastOffset ? c.lastOffset : stripsAt + i * kRows * kRowBytes;
      for (int b = 0; b < 4; ++b) data.push_back(uint8_t(at >> (8 * b)));
    }
    for (uint32_t i = 0; i < H * kRowBytes; ++i) data.push_back(uint8_t(i * 7 + 3));
    std::vector<uint8_t> file = Build({{256, 4, 1, W},
                                       {257, 4, 1, H},
                                       {258, 3, 3, bpsAt},
                                       {259, 3, 1, 1},
                                       {262, 3, 1, 2},
                                       {273, 4, kStrips, offsAt},
                                       {277, 3, 1, 3},
                                       {278, 4, 1, kRows},
                                       {279, 4, kStrips, offsAt},  // counts do not matter uncompressed
                                       {284, 3, 1, 1}},
                                      data);
    file.resize(file.size() - c.cutBy);
    TVLMemoryStream memory(file.data(), file.size());
    const Pixels viewed = LoadPixels(memory);
    tifftest::ForwardingStream plain(memory);  // gives no views: every strip is read
    const Pixels read = LoadPixels(plain);
    EXPECT_EQ(viewed.aborting, read.aborting);
    EXPECT_EQ(viewed.reason, read.reason);
    EXPECT_EQ(viewed.rows, read.rows);
    if (c.cutBy == 0 && c.lastOffset == 0) {
      ASSERT_EQ(viewed.rows.size(), size_t{H} * kRowBytes);
      for (size_t i = 0; i < viewed.rows.size(); i += 3) {
        const uint8_t* rgb = file.data() + stripsAt + i;
        EXPECT_EQ(viewed.rows[i], rgb[2]);
        EXPECT_EQ(viewed.rows[i + 1], rgb[1]);
        EXPECT_EQ(viewed.rows[i + 2], rgb[0]);
      }
    }
    // Rows a cut strip no longer holds are blank, never bytes of an earlier
    // strip. (The middle strip keeps 25 of its 45 bytes: row 3 whole, row 4
    // in part; rows 5 and 6 are gone.)
    if (c.cutBy == kRowBytes * 1 + 20 && !read.aborting) {
      ASSERT_EQ(read.rows.size(), size_t{H} * kRowBytes);
      for (size_t i = 5 * kRowBytes; i < read.rows.size(); ++i) EXPECT_EQ(read.rows[i], 0) << "byte " << i;
    }
  }
}

}  // namespace
