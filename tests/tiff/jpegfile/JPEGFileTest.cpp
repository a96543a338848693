/*
 * Checks reading JPEG files into bitmaps: pixels, resolution, refusal of damaged input and
 * recognition by content. The pictures are made in memory by the project's own encoder, so the
 * tests need no sample files. Helpers then patch or replace the header bytes of such a picture to
 * state a resolution in different ways. Each load fills a bitmap, a parameter object and an error
 * text, and the tests compare these with what was encoded.
 */
#include "tiff/JPEGFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "tests/VLTestSupport.h"
#include "tiff/JPEGCodec.h"

namespace {

// A W x H picture of four solid quarters: red, green, blue, white (R,G,B rows).
std::vector<uint8_t> EncodeQuarters(int W, int H, bool Grey) {
  const int comps = Grey ? 1 : 3;
  std::vector<uint8_t> row(static_cast<size_t>(W) * comps), out;
  std::string err;
  // Every call refills the same buffer, so the span it returns is good only until the next call.
  auto rows = [&](int y) {
    for (int x = 0; x < W; ++x) {
      // The lower half adds 2 and the right half adds 1. In a 32 x 16 picture the pixel 29,13 gets
      // 2 + 1 = 3, which is white.
      const int q = (y >= H / 2) * 2 + (x >= W / 2);
      static const uint8_t rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
      // The grey quarters become 0, 80, 160 and 240, the largest still within a byte.
      if (Grey) row[x] = static_cast<uint8_t>(q * 80);
      else std::copy(rgb[q], rgb[q] + 3, &row[static_cast<size_t>(x) * 3]);
    }
    return std::span<const uint8_t>(row);
  };
  EXPECT_TRUE(VLJpegEncode(W, H, Grey ? vljsGray : vljsRGB, Grey ? vljsGray : vljsYCbCr, 95, rows, out, err)) << err;
  return out;
}

// Sets the density of the JFIF header our encoder writes right after SOI.
void SetJfifDensity(std::vector<uint8_t>& jpg, uint8_t unit, uint16_t x, uint16_t y) {
  // The fixed positions below hold only if the JFIF segment comes directly after the 2-byte SOI,
  // so that is checked first. The unit is at byte 13, followed by the X and Y densities with the
  // high byte first.
  ASSERT_EQ(jpg[3], 0xE0);
  ASSERT_EQ(std::string(reinterpret_cast<char*>(&jpg[6]), 4), "JFIF");
  jpg[13] = unit;
  jpg[14] = static_cast<uint8_t>(x >> 8), jpg[15] = static_cast<uint8_t>(x);
  jpg[16] = static_cast<uint8_t>(y >> 8), jpg[17] = static_cast<uint8_t>(y);
}

// Replaces the JFIF header by an EXIF one whose first directory states
// XResolution, YResolution (rationals) and ResolutionUnit, as cameras write.
std::vector<uint8_t> WithExifOnly(const std::vector<uint8_t>& jpg, uint32_t xres, uint32_t yres, uint16_t unit) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
  auto u16 = [&](uint16_t v) { t.push_back(v & 0xFF), t.push_back(v >> 8); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) t.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  // Where the rationals start, counted from the II of the TIFF header and not from the segment: 8
  // + 2 + 36 + 4 = 50. XResolution is there and YResolution 8 bytes later, at 58.
  const uint32_t data = 8 + 2 + 3 * 12 + 4;
  u16(282), u16(5), u32(1), u32(data);
  u16(283), u16(5), u32(1), u32(data + 8);
  // A SHORT sits in the first two bytes of the 4-byte field, and writing it as a little-endian
  // 32-bit number puts it there.
  u16(296), u16(3), u32(1), u32(unit);
  u32(0);
  u32(xres), u32(1), u32(yres), u32(1);
  std::vector<uint8_t> seg = {'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), t.begin(), t.end());
  // A JPEG segment length includes its own two bytes but not the marker.
  const size_t len = seg.size() + 2;
  std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  out.insert(out.end(), seg.begin(), seg.end());
  const size_t app0 = 2 + 2 + ((jpg[4] << 8) | jpg[5]);  // skip SOI and the JFIF segment
  out.insert(out.end(), jpg.begin() + static_cast<long>(app0), jpg.end());
  return out;
}

TEST(JpegFile, ColourQuartersLandAsBGRInTheirPlaces) {
  const auto jpg = EncodeQuarters(32, 16, false);
  TVLBitmap bmp;
  TIOParams p;
  std::string err;
  ASSERT_TRUE(VLJpegLoadFile(jpg, bmp, p, err)) << err;
  EXPECT_EQ(bmp.PixelFormat(), vl24RGB);
  EXPECT_EQ(bmp.Width(), 32);
  EXPECT_EQ(bmp.Height(), 16);
  // The points lie well inside their quarters, away from the borders where JPEG smears colours.
  // The tolerance covers the remaining loss.
  struct Case { int x, y; int r, g, b; } cases[] = {{2, 2, 255, 0, 0}, {29, 2, 0, 255, 0}, {2, 13, 0, 0, 255},
                                                  {29, 13, 255, 255, 255}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.x << "," << c.y);
    const TRGB px = bmp.GetPixel24RGB(c.x, c.y);
    EXPECT_NEAR(px.r, c.r, 12);
    EXPECT_NEAR(px.g, c.g, 12);
    EXPECT_NEAR(px.b, c.b, 12);
  }
  EXPECT_EQ(p.FileType, ioJPEG);
  EXPECT_EQ(p.Width(), 32);
  EXPECT_EQ(p.Height(), 16);
  EXPECT_EQ(p.SamplesPerPixel, 3);
  EXPECT_EQ(p.BitsPerSample, 8);
}

TEST(JpegFile, GreyDecodesTo8BitGrey) {
  const auto jpg = EncodeQuarters(16, 16, true);
  TVLBitmap bmp;
  TIOParams p;
  std::string err;
  ASSERT_TRUE(VLJpegLoadFile(jpg, bmp, p, err)) << err;
  EXPECT_EQ(bmp.PixelFormat(), vl8g);
  EXPECT_NEAR(bmp.GetPixel8(3, 3), 0, 6);
  EXPECT_NEAR(bmp.GetPixel8(12, 12), 240, 6);
  EXPECT_EQ(p.SamplesPerPixel, 1);
  EXPECT_EQ(p.JPEG_ColorSpace, ioJPEG_GRAYLEV);
}

TEST(JpegFile, ResolutionFromJfifThenExifThenDefault) {
  const auto base = EncodeQuarters(16, 16, false);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int dpiX, dpiY;
  };
  auto jfif = [&](uint8_t unit, uint16_t x, uint16_t y) {
    auto j = base;
    SetJfifDensity(j, unit, x, y);
    return j;
  };
  const int defX = VLGlobalSettings().DefaultDpiX, defY = VLGlobalSettings().DefaultDpiY;
  // Densities per centimetre are multiplied by 2.54 and rounded: 118 gives 299.72, so 300, and 40
  // gives 101.6, so 102. A JFIF unit of 0 states only a pixel aspect, and a resolution of zero is
  // no use, so both fall back to the defaults.
  const Case cases[] = {
      {"jfif dots per inch", jfif(1, 150, 200), 150, 200},
      {"jfif dots per cm", jfif(2, 118, 118), 300, 300},
      {"jfif aspect only", jfif(0, 1, 1), defX, defY},
      {"exif inches", WithExifOnly(base, 72, 96, 2), 72, 96},
      {"exif centimetres", WithExifOnly(base, 40, 40, 3), 102, 102},
      {"exif zero resolution", WithExifOnly(base, 0, 0, 2), defX, defY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vltest::WriteFuzzSeed("jpeg_file_fuzzer", c.name, c.file);
    TVLBitmap bmp;
    TIOParams p;
    std::string err;
    ASSERT_TRUE(VLJpegLoadFile(c.file, bmp, p, err)) << err;
    EXPECT_EQ(p.DpiX(), c.dpiX);
    EXPECT_EQ(p.DpiY(), c.dpiY);
  }
}

TEST(JpegFile, DamagedFilesAreRefusedWithAReason) {
  const auto good = EncodeQuarters(64, 64, false);
  auto cut = good;
  cut.resize(good.size() / 2);
  auto noise = good;
  // Starts in the middle to leave the headers intact, and spares the last two bytes, so the end
  // marker is still there.
  for (size_t i = noise.size() / 2; i < noise.size() - 2; i += 7) noise[i] = 0xFF;  // stray markers in the scan
  const std::vector<uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  const std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 40);
  struct Case {
    const char* name;
    const std::vector<uint8_t>* file;
    // The picture decodes to 64 * 64 * 3 = 12288 bytes, and the last case allows one less.
    uint64_t limit;
  } cases[] = {{"cut in half", &cut, 1u << 30},     {"damaged scan", &noise, 1u << 30},
               {"not a jpeg", &text, 1u << 30},     {"headers only", &headerOnly, 1u << 30},
               {"over the pixel limit", &good, 64 * 64 * 3 - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TVLBitmap bmp;
    TIOParams p;
    std::string err;
    EXPECT_FALSE(VLJpegLoadFile(*c.file, bmp, p, err, c.limit));
    EXPECT_FALSE(err.empty());
    // Decoding may fail after some rows are done, but the caller must not be left with part of a
    // picture.
    EXPECT_TRUE(bmp.IsEmpty());
  }
}

TEST(JpegFile, ContentTestAndStreamForm) {
  const auto jpg = EncodeQuarters(8, 8, false);
  EXPECT_TRUE(VLJpegIsJpegFile(jpg));
  const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  EXPECT_FALSE(VLJpegIsJpegFile(tiff));
  // Two bytes hold just the SOI marker, which is too little to count as a JPEG.
  EXPECT_FALSE(VLJpegIsJpegFile(std::span<const uint8_t>(jpg.data(), 2)));

  TVLMemoryStream s;
  s.Write("xx", 2);  // the picture starts at the stream's position
  s.Write(jpg.data(), jpg.size());
  s.SetPosition(2);
  EXPECT_TRUE(VLJpegIsJpegFile(s));
  // The content test must put the position back, because the load below starts from there.
  EXPECT_EQ(s.Position(), 2);
  TVLBitmap bmp;
  TIOParams p;
  std::string err;
  ASSERT_TRUE(VLJpegLoadStream(s, bmp, p, err)) << err;
  EXPECT_EQ(bmp.Width(), 8);
}

}  // namespace
