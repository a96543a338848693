// Parsing and decoding of device-independent bitmaps.
#include <gtest/gtest.h>

#include "DIBTestSupport.h"
#include "imaging/DIBImport.h"
#include "imaging/Exception.h"
#include "tests/VLTestSupport.h"

using vltest::MakePackedDIB;
using vltest::TDIBSpec;

namespace {

// Decodes every row of a packed DIB into a vector of rows.
std::vector<std::vector<uint8_t>> Decode(const std::vector<uint8_t>& dib) {
  // The counter lives as long as the process, so DIBs from different tests get different seed
  // names: decoded-0, decoded-1 and so on.
  static int seed = 0;
  vltest::WriteFuzzSeed("dib_fuzzer", "decoded-" + std::to_string(seed++), dib);
  TVLDIBLayout l = VLParseDIB(dib.data(), dib.size());
  // The pixels start InfoBytes into the block, so only the remainder counts as pixel data. The
  // check must pass before any row is decoded.
  VLCheckDIBPixels(l, dib.size() - l.InfoBytes);
  std::vector<std::vector<uint8_t>> rows;
  // 1-bit rows are padded to four bytes: width 8 gives 39 / 32 * 4 = 4. Other formats decode to
  // three bytes per pixel without padding, so width 2 gives 6.
  const size_t bytes = l.Format == vl1g ? (static_cast<size_t>(l.Width) + 31) / 32 * 4 : static_cast<size_t>(l.Width) * 3;
  for (int y = 0; y < l.Height; ++y) {
    rows.emplace_back(bytes);
    // y counts from the top of the image, and the layout tells the decoder which stored row that
    // is.
    VLDecodeDIBRow(l, dib.data() + l.InfoBytes, y, rows.back().data(), bytes);
  }
  return rows;
}

TEST(DIBImport, BadHeadersAndBlocksAreRejectedClearly) {
  struct Bad {
    const char* name;
    TDIBSpec spec;
    size_t pixelBytes;
    const char* message;
  };
  TDIBSpec rle8;
  rle8.BitCount = 8, rle8.Compression = VL_BI_RLE8;
  TDIBSpec rle4;
  rle4.BitCount = 4, rle4.Compression = VL_BI_RLE4;
  TDIBSpec depth;
  depth.BitCount = 2;
  TDIBSpec fourcc;
  fourcc.Compression = 0x31313131;
  TDIBSpec table;
  table.BitCount = 8;  // 256 entries expected, none given
  TDIBSpec masks;
  masks.BitCount = 16, masks.Compression = VL_BI_BITFIELDS;  // no masks
  TDIBSpec huge;
  // At four bytes per pixel this comes to almost 2^64 bytes, more than a signed 64-bit size can
  // hold. The case lists no message, so any EVLException will do.
  huge.Width = 0x7FFFFFFF, huge.Height = 0x7FFFFFFF, huge.BitCount = 32;
  TDIBSpec zero;
  zero.Width = 0;
  const Bad cases[] = {
      {"RLE8", rle8, 64, "Run-length compressed DIBs are not supported"},
      {"RLE4", rle4, 64, "Run-length compressed DIBs are not supported"},
      {"2 bits", depth, 64, "Unsupported DIB bit depth"},
      {"unknown code", fourcc, 64, "Unsupported DIB compression"},
      {"colour table", table, 8, "DIB colour table incomplete"},
      {"masks", masks, 0, "DIB header too short"},
      {"overflow", huge, 0, nullptr},
      {"zero width", zero, 0, "Invalid DIB size"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.name);
    // For the colour table case the 8 bytes amount to two entries where 256 are expected.
    const std::vector<uint8_t> dib = MakePackedDIB(b.spec, std::vector<uint8_t>(b.pixelBytes, 0));
    try {
      // Both calls belong in the try block, because a case may be refused by the parser or by the
      // pixel check.
      TVLDIBLayout l = VLParseDIB(dib.data(), dib.size());
      VLCheckDIBPixels(l, dib.size() - l.InfoBytes);
      // Not fatal, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EVLException& e) {
      if (b.message) {
        EXPECT_STREQ(e.what(), b.message);
      }
    }
  }
  // A short pixel block.
  TDIBSpec ok;
  const std::vector<uint8_t> shortDib = MakePackedDIB(ok, std::vector<uint8_t>(23, 0));
  // Parsing succeeds although the pixels are short. Only the separate size check finds that, which
  // is why callers need both steps.
  TVLDIBLayout l = VLParseDIB(shortDib.data(), shortDib.size());
  EXPECT_THROW(VLCheckDIBPixels(l, shortDib.size() - l.InfoBytes), EVLException);
  // 39 is one byte less than the plain 40-byte header.
  EXPECT_THROW(VLParseDIB(shortDib.data(), 39), EVLException);

  // Found by fuzzing: a header a little longer than the plain one, with
  // bit-field masks that would lie past its end.
  TDIBSpec fields;
  fields.BitCount = 16, fields.Compression = VL_BI_BITFIELDS;
  std::vector<uint8_t> odd = MakePackedDIB(fields, std::vector<uint8_t>(4, 0));
  // The first byte is the low byte of the little-endian header size. 44 leaves four bytes after
  // the plain header, while three masks need twelve.
  odd[0] = 44;
  EXPECT_THROW(VLParseDIB(odd.data(), odd.size()), EVLException);
}

TEST(DIBImport, OneBitRowsAreCopiedBottomUpAndInvertedForAWhiteFirstEntry) {
  const std::vector<uint8_t> pixels = {0xF0, 0, 0, 0, 0x0F, 0, 0, 0};  // bottom row first
  for (bool whiteFirst : {false, true}) {
    SCOPED_TRACE(whiteFirst);
    TDIBSpec s;
    s.Width = 8, s.BitCount = 1;
    const TVLRGBQuad black{0, 0, 0, 0}, white{255, 255, 255, 0};
    s.ColorTable = whiteFirst ? std::vector<TVLRGBQuad>{white, black} : std::vector<TVLRGBQuad>{black, white};
    // Decode returns the top row first, so the second stored row, 0x0F, must arrive as rows[0].
    auto rows = Decode(MakePackedDIB(s, pixels));
    EXPECT_EQ(rows[0][0], whiteFirst ? 0xF0 : 0x0F);  // top row = last DIB row
    EXPECT_EQ(rows[1][0], whiteFirst ? 0x0F : 0xF0);
  }
}

TEST(DIBImport, DepthsDecodeToRGB) {
  struct DepthCase {
    const char* name;
    TDIBSpec spec;
    std::vector<uint8_t> bottomRow;  // one pixel wide rows, padded
    TRGB expected;
  };
  TDIBSpec pal8;
  // Three entries are used. Index 2 is stored blue first as 30, 20, 10 and so decodes to RGB (10,
  // 20, 30). An index past the table, such as 200, must give black.
  pal8.Width = 1, pal8.Height = 1, pal8.BitCount = 8, pal8.ClrUsed = 3;
  pal8.ColorTable = {{0, 0, 0, 0}, {0, 0, 0, 0}, {30, 20, 10, 0}};
  // Same table with two pixels per byte. The high half comes first, so 0x20 means index 2.
  TDIBSpec pal4 = pal8;
  pal4.BitCount = 4;
  TDIBSpec rgb555;
  rgb555.Width = 1, rgb555.Height = 1, rgb555.BitCount = 16;
  TDIBSpec rgb565 = rgb555;
  rgb565.Compression = VL_BI_BITFIELDS;
  rgb565.Masks = {0xF800, 0x07E0, 0x001F};
  TDIBSpec rgb24;
  rgb24.Width = 1, rgb24.Height = 1, rgb24.BitCount = 24;
  TDIBSpec rgb32 = rgb24;
  rgb32.BitCount = 32;
  TDIBSpec fields32 = rgb32;
  fields32.Compression = VL_BI_BITFIELDS;
  fields32.Masks = {0xFF0000, 0xFF00, 0xFF};
  // The 16-bit channels are shifted up, not stretched: 31 becomes 31 * 8 = 248, not 255. Green
  // gives 128 both ways, as 16 * 8 in 5-5-5 and 32 * 4 in 5-6-5. The fourth byte of a 32-bit
  // pixel, 99 here, must not show in the result.
  const DepthCase cases[] = {
      {"8-bit", pal8, {2, 0, 0, 0}, CreateRGB(10, 20, 30)},
      {"8-bit index past table", pal8, {200, 0, 0, 0}, CreateRGB(0, 0, 0)},
      {"4-bit", pal4, {0x20, 0, 0, 0}, CreateRGB(10, 20, 30)},
      // 5-5-5: red 31, green 16, blue 1.
      {"16-bit 555", rgb555, {0x01, 0x7E, 0, 0}, CreateRGB(248, 128, 8)},
      // 5-6-5: red 31, green 32, blue 1.
      {"16-bit 565", rgb565, {0x01, 0xFC, 0, 0}, CreateRGB(248, 128, 8)},
      {"24-bit", rgb24, {1, 2, 3, 0}, CreateRGB(3, 2, 1)},
      {"32-bit", rgb32, {1, 2, 3, 99}, CreateRGB(3, 2, 1)},
      {"32-bit bit-fields", fields32, {1, 2, 3, 99}, CreateRGB(3, 2, 1)},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = Decode(MakePackedDIB(c.spec, c.bottomRow));
    // The images are one pixel in size, so the first three decoded bytes, in red, green, blue
    // order, are the whole result.
    EXPECT_EQ((TRGB{rows[0][0], rows[0][1], rows[0][2]}), c.expected);
  }
}

TEST(DIBImport, RowOrderFollowsTheSignOfTheHeight) {
  TDIBSpec s;
  s.Width = 1, s.Height = 2;
  const std::vector<uint8_t> pixels = {1, 1, 1, 0, 2, 2, 2, 0};
  EXPECT_EQ(Decode(MakePackedDIB(s, pixels))[0][0], 2);  // bottom-up: last stored row on top
  // The same bytes now count as top-down. The layout must still report a height of 2, since Decode
  // loops up to it and would return no rows for -2.
  s.Height = -2;
  EXPECT_EQ(Decode(MakePackedDIB(s, pixels))[0][0], 1);
}

TEST(DIBImport, PackedAndPlanarYUV) {
  // Neutral chroma: the luma alone decides; studio black 16 and white 235.
  TDIBSpec yuy2;
  yuy2.Width = 2, yuy2.Height = 1, yuy2.BitCount = 16;
  yuy2.Compression = 0x32595559;  // "YUY2"
  // Luma and chroma alternate with luma first, so bytes 0 and 2 are the two pixels. rows[0][3] is
  // the red of the second one.
  auto rows = Decode(MakePackedDIB(yuy2, {16, 128, 235, 128}));
  EXPECT_EQ(rows[0][0], 0);
  EXPECT_EQ(rows[0][3], 255);
  TDIBSpec uyvy = yuy2;
  uyvy.Compression = 0x59565955;  // "UYVY"
  // Here chroma comes first, so the luma values are bytes 1 and 3: 235, then 16.
  rows = Decode(MakePackedDIB(uyvy, {128, 235, 128, 16}));
  EXPECT_EQ(rows[0][0], 255);
  EXPECT_EQ(rows[0][3], 0);
  TDIBSpec i420;
  i420.Width = 2, i420.Height = 2, i420.BitCount = 12;
  i420.Compression = 0x30323449;  // "I420"
  // Four luma bytes are followed by one byte for each chroma plane, 6 in all. The first luma row
  // must come out on top although the height is positive.
  rows = Decode(MakePackedDIB(i420, {235, 235, 16, 16, 128, 128}));
  EXPECT_EQ(rows[0][0], 255);
  EXPECT_EQ(rows[1][0], 0);
}

TEST(DIBImport, ResolutionFromPelsPerMetre) {
  // The exact products with 0.0254 are 299.9994, 96.012 and 599.9988, so the function has to round
  // to the nearest value. Cutting off would give 299 and 599.
  EXPECT_EQ(VLDpiFromPelsPerMeter(11811), 300);
  EXPECT_EQ(VLDpiFromPelsPerMeter(3780), 96);
  EXPECT_EQ(VLDpiFromPelsPerMeter(23622), 600);
}

}  // namespace
