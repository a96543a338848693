// Decoding of the pages devices deliver, from small hand-made buffers: the
// palette rules of one-bit pages, native and expanded palettes, top-down
// rows, file headers, lying headers and broken JPEG streams; and the data
// callback's handling of odd messages.
#include <gtest/gtest.h>

#include <cstring>

#include "acquire/WiaDataCallBack.h"
#include "acquire/WiaPageDecoder.h"
#include "platform/DibHeaders.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "tiff/JPEGCodec.h"
#include "tests/VLTestSupport.h"

namespace {

// A memory bitmap: header, colour table and rows (given top row first,
// stored bottom-up unless topDown).
std::vector<uint8_t> MemoryBitmap(int w, int h, int bits, const std::vector<TVLRGBQuad>& table,
                                  const std::vector<std::vector<uint8_t>>& rowsTopFirst, bool topDown = false,
                                  int32_t ppm = 5906) {
  TVLBitmapInfoHeader hd;
  hd.biWidth = w;
  // A negative height is how the format marks rows stored top first.
  hd.biHeight = topDown ? -h : h;
  hd.biBitCount = static_cast<uint16_t>(bits);
  hd.biClrUsed = static_cast<uint32_t>(table.size());
  // The default of 5906 pixels per metre is 5906 * 0.0254, about 150 dpi.
  hd.biXPelsPerMeter = hd.biYPelsPerMeter = ppm;
  std::vector<uint8_t> out(sizeof hd);
  std::memcpy(out.data(), &hd, sizeof hd);
  // Table entries are stored blue, green, red and a reserved zero byte.
  for (const TVLRGBQuad& q : table) out.insert(out.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed, 0});
  // Rows are rounded up to whole groups of 32 bits. Three 8-bit pixels are 24 bits: (24 + 31) / 32
  // = 1 group, so 4 bytes.
  const size_t stride = ((static_cast<size_t>(w) * bits + 31) / 32) * 4;
  for (int i = 0; i < h; ++i) {
    // Bottom-up storage takes the rows in reverse: with h = 2 the first one written is row 1.
    std::vector<uint8_t> row = rowsTopFirst[static_cast<size_t>(topDown ? i : h - 1 - i)];
    // Fills the row with zeros up to the stride, so callers give only the bytes that hold pixels.
    row.resize(stride, 0);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// The members run blue, green, red, which is why kRed has its 255 in third place.
constexpr TVLRGBQuad kBlack{0, 0, 0, 0}, kWhite{255, 255, 255, 0}, kRed{0, 0, 255, 0}, kBlue{255, 0, 0, 0};

// Checks colours and stored bits separately: the colours follow the page's palette, while in the
// one-bit result a set bit must mean white, even if the palette says the opposite.
TEST(WiaBmpDecodeTest, OneBitPagesSetBitsAreWhiteWhateverThePaletteOrder) {
  // Left pixel index 1, right pixel index 0.
  const std::vector<std::vector<uint8_t>> rows{{0x80}, {0x80}};
  struct TCase {
    const char* Name;
    std::vector<TVLRGBQuad> Table;
    TVLPixelFormat Format;
    TRGB Left, Right;
  };
  // Only a pure black and white pair stays one-bit; other tables expand to 24 bits. The left pixel
  // has index 1, so the red and blue table makes it blue. In the one-entry table index 1 has no
  // colour and reads as black.
  const TCase cases[] = {
      {"black, white", {kBlack, kWhite}, vl1g, CreateRGB(255, 255, 255), CreateRGB(0, 0, 0)},
      {"white, black", {kWhite, kBlack}, vl1g, CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)},
      {"red, blue", {kRed, kBlue}, vl24RGB, CreateRGB(0, 0, 255), CreateRGB(255, 0, 0)},
      {"one entry", {kWhite}, vl24RGB, CreateRGB(0, 0, 0), CreateRGB(255, 255, 255)},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto data = MemoryBitmap(2, 2, 1, c.Table, rows);
    // The seed is the page behind one leading byte: 0 for a memory bitmap here, 1 for a BMP file
    // and 2 for a JPEG stream in the tests below.
    std::vector<uint8_t> seed{0};
    seed.insert(seed.end(), data.begin(), data.end());
    // c refers into the array, so the pointer difference is the case's index and the seeds are
    // named onebit-0 to onebit-3. Looping over copies would break this.
    vltest::WriteFuzzSeed("wia_page_fuzzer", std::string("onebit-") + std::to_string(&c - cases), seed);
    TVLBitmap b;
    TIOParams p;
    std::string error;
    // The true says that the data starts at the info header, with no file header before it.
    ASSERT_TRUE(VLWiaDecodeBMP(data, true, b, p, error)) << error;
    EXPECT_EQ(b.PixelFormat(), c.Format);
    EXPECT_EQ(b.GetPixels(0, 1), c.Left);
    EXPECT_EQ(b.GetPixels(1, 1), c.Right);
    if (c.Format == vl1g) {
      // With the white and black table, index 1 is black, so the set bit of the page must arrive
      // cleared: the decoder has to invert the bits.
      EXPECT_EQ(b.GetPixel1g(0, 0), c.Left.r == 255) << "a set bit is white";
    }
    EXPECT_EQ(p.BitsPerSample, c.Format == vl1g ? 1 : 8);
    EXPECT_EQ(p.DpiX(), 150) << "from the pixels per metre";
  }
}

TEST(WiaBmpDecodeTest, PalettedPagesExpandUnlessTheNativeFormatIsAsked) {
  // Entry i is the grey level i, so an index in the rows is also the expected brightness.
  std::vector<TVLRGBQuad> grey(256);
  for (int i = 0; i < 256; ++i) grey[static_cast<size_t>(i)] = TVLRGBQuad{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  const auto eight = MemoryBitmap(3, 2, 8, grey, {{0, 128, 255}, {10, 20, 30}});
  // Two pixels share a byte, the left one in the upper half: 0x12 0x00 gives the indexes 1, 2 and
  // 0, so red, blue and black.
  const auto four = MemoryBitmap(3, 1, 4, {kBlack, kRed, kBlue}, {{0x12, 0x00}});
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "expanded");
    TVLBitmap b;
    TIOParams p;
    // An input to the decoder, set before the call; the same record then serves both pages.
    p.NativePixelFormat = native;
    std::string error;
    ASSERT_TRUE(VLWiaDecodeBMP(eight, true, b, p, error)) << error;
    EXPECT_EQ(b.PixelFormat(), native ? vl8p : vl24RGB);
    // GetPixels looks the colour up in the palette, so the same values are expected whether the
    // page was expanded or not.
    EXPECT_EQ(b.GetPixels(1, 0), CreateRGB(128, 128, 128));
    EXPECT_EQ(b.GetPixels(2, 1), CreateRGB(30, 30, 30));
    // Decodes into the bitmap that still holds the 8-bit page, which must be replaced completely.
    ASSERT_TRUE(VLWiaDecodeBMP(four, true, b, p, error)) << error;
    EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(255, 0, 0));
    EXPECT_EQ(b.GetPixels(1, 0), CreateRGB(0, 0, 255));
    EXPECT_EQ(b.GetPixels(2, 0), CreateRGB(0, 0, 0));
  }
}

TEST(WiaBmpDecodeTest, DirectColourPagesArriveAsRgb) {
  struct TCase {
    int Bits;
    std::vector<uint8_t> Row;  // one pixel
    TRGB Expected;
  };
  // The 16-bit pixel is stored low byte first: 0x00, 0x7C is 0x7C00, so red is 31 and the others
  // 0. The five bits are shifted and not stretched, 31 * 8 = 248, hence not 255.
  const TCase cases[] = {
      {16, {0x00, 0x7C}, CreateRGB(248, 0, 0)},           // 5-5-5: red at full
      {24, {10, 20, 30}, CreateRGB(30, 20, 10)},          // B, G, R
      {32, {10, 20, 30, 99}, CreateRGB(30, 20, 10)},      // the fourth byte is no alpha
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Bits);
    // The empty table leaves the colour count at 0, and the pixels follow the header directly.
    const auto data = MemoryBitmap(1, 1, c.Bits, {}, {c.Row});
    TVLBitmap b;
    TIOParams p;
    std::string error;
    ASSERT_TRUE(VLWiaDecodeBMP(data, true, b, p, error)) << error;
    EXPECT_EQ(b.PixelFormat(), vl24RGB);
    EXPECT_EQ(b.GetPixels(0, 0), c.Expected);
    EXPECT_EQ(p.SamplesPerPixel, 3);
  }
}

TEST(WiaBmpDecodeTest, TopDownRowsAndFileHeadersAreHonoured) {
  const std::vector<std::vector<uint8_t>> rows{{0, 0, 255}, {255, 0, 0}};  // top red, bottom blue (B,G,R)
  // The rows are stored in the order given, and the negative height has to say so; ignoring it
  // would swap red and blue.
  const auto topDown = MemoryBitmap(1, 2, 24, {}, rows, true);
  TVLBitmap b;
  TIOParams p;
  std::string error;
  ASSERT_TRUE(VLWiaDecodeBMP(topDown, true, b, p, error)) << error;
  EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(b.GetPixels(0, 1), CreateRGB(0, 0, 255));

  // The same page as a file: pixels where the file header says.
  const auto dib = MemoryBitmap(1, 2, 24, {}, rows);
  TVLBitmapFileHeader fh;
  // Deliberately not the offset that follows from the header sizes, so a decoder that works out
  // the position itself would read the wrong bytes.
  fh.bfOffBits = sizeof fh + sizeof(TVLBitmapInfoHeader) + 4;  // four spare bytes before the pixels
  std::vector<uint8_t> file(sizeof fh);
  std::memcpy(file.data(), &fh, sizeof fh);
  file.insert(file.end(), dib.begin(), dib.begin() + sizeof(TVLBitmapInfoHeader));
  // Filler that would show up as grey in the pixels if the offset were ignored.
  file.insert(file.end(), 4, 0xEE);
  file.insert(file.end(), dib.begin() + sizeof(TVLBitmapInfoHeader), dib.end());
  ASSERT_TRUE(VLWiaDecodeBMP(file, false, b, p, error)) << error;
  std::vector<uint8_t> seed{1};
  seed.insert(seed.end(), file.begin(), file.end());
  vltest::WriteFuzzSeed("wia_page_fuzzer", "bmp-file", seed);
  EXPECT_EQ(b.GetPixels(0, 0), CreateRGB(255, 0, 0));
  EXPECT_EQ(p.FileType, ioBMP);
  // Read as a memory bitmap, the file's first bytes would have to be an info header, and they are
  // not.
  EXPECT_FALSE(VLWiaDecodeBMP(file, true, b, p, error)) << "a file is not a memory bitmap";
}

TEST(WiaBmpDecodeTest, HeadersThatLieAreRefusedBeforeAnyPixelIsRead) {
  // Four rows of 12 bytes need no padding, so the page holds exactly 48 pixel bytes and a single
  // missing byte matters.
  const auto good = MemoryBitmap(4, 4, 24, {}, std::vector<std::vector<uint8_t>>(4, std::vector<uint8_t>(12, 7)));
  // Builds one variant of the good page. The edit gets the header and the data; the header is
  // written back afterwards, so an edit must change h and not the header bytes in d, and must
  // leave d at least a header long.
  auto patch = [&](auto edit) {
    auto d = good;
    TVLBitmapInfoHeader h;
    std::memcpy(&h, d.data(), sizeof h);
    edit(h, d);
    std::memcpy(d.data(), &h, sizeof h);
    return d;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
    bool Headerless;
  };
  // Each case breaks one thing. A height of 400 asks for 400 * 12 = 4800 bytes where 48 were sent;
  // the cut page has 47. The flag tells whether the data is to be read without a file header.
  const TCase cases[] = {
      {"more rows than sent", patch([](auto& h, auto&) { h.biHeight = 400; }), true},
      {"wider than sent", patch([](auto& h, auto&) { h.biWidth = 1 << 20; }), true},
      {"cut short", patch([](auto&, auto& d) { d.resize(d.size() - 1); }), true},
      {"header size past the data", patch([](auto& h, auto&) { h.biSize = 4000; }), true},
      {"colour table past the data", patch([](auto& h, auto&) { h.biClrUsed = 100000; }), true},
      {"run-length coded", patch([](auto& h, auto&) { h.biCompression = VL_BI_RLE8; }), true},
      {"only part of a header", std::vector<uint8_t>(good.begin(), good.begin() + 20), true},
      {"file header only", std::vector<uint8_t>{'B', 'M', 0, 0}, false},
      {"pixel offset past the end", [&] {
         std::vector<uint8_t> f(14, 0);
         // The pixel offset is stored at byte 10, low byte first, so this reads as 65535, far past
         // the end.
         f[0] = 'B', f[1] = 'M', f[10] = 0xFF, f[11] = 0xFF;
         f.insert(f.end(), good.begin(), good.end());
         return f;
       }(), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Filled beforehand with a size that no case has, to show that a refusal writes nothing into
    // the caller's bitmap.
    TVLBitmap b(3, 3, vl24RGB, 0);
    TIOParams p;
    std::string error;
    EXPECT_FALSE(VLWiaDecodeBMP(c.Data, c.Headerless, b, p, error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(b.Width(), 3) << "the bitmap is left as it was";
  }
}

TEST(WiaJpegDecodeTest, WholeStreamsDecodeBrokenOnesAreRefused) {
  TVLVirtualImageSpec s;
  s.PixelType = TWPT_GRAY;
  s.BitDepth = 8;
  // 170 by 220 pixels at 20 dpi make a sheet of 8.5 by 11 inches.
  s.Width = s.SheetWidth = 170;
  s.Height = s.SheetHeight = 220;
  s.XDpi = s.YDpi = 20;
  TVLVirtualImage image(1, false, s);
  std::vector<uint8_t> jpeg;
  ASSERT_TRUE(VLVirtualEncodeJFIF(image, jpeg));
  std::vector<uint8_t> seed{2};
  seed.insert(seed.end(), jpeg.begin(), jpeg.end());
  vltest::WriteFuzzSeed("wia_page_fuzzer", "grey-jfif", seed);
  for (bool native : {false, true}) {
    TVLBitmap b;
    TIOParams p;
    p.NativePixelFormat = native;
    std::string error;
    ASSERT_TRUE(VLWiaDecodeJPEG(jpeg, b, p, error)) << error;
    // Grey stays grey only on request; otherwise it is widened to three channels.
    EXPECT_EQ(b.PixelFormat(), native ? vl8g : vl24RGB);
    EXPECT_EQ(b.Width(), 170);
    EXPECT_EQ(p.DpiX(), 20);
    EXPECT_EQ(p.FileType, ioJPEG);
  }
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Data;
  };
  // The half stream still starts correctly, so it is refused for the picture data it lacks and not
  // for its first bytes. The others fail at the start or have nothing to read.
  const TCase cases[] = {
      {"cut in half", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
      {"only the start marker", std::vector<uint8_t>{0xFF, 0xD8}},
      {"not JPEG", std::vector<uint8_t>(100, 0x42)},
      {"empty", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TVLBitmap b(3, 3, vl24RGB, 0);
    TIOParams p;
    std::string error;
    EXPECT_FALSE(VLWiaDecodeJPEG(c.Data, b, p, error));
    EXPECT_FALSE(error.empty());
    // The width from before the call shows that a partly decoded picture does not reach the
    // caller.
    EXPECT_EQ(b.Width(), 3);
  }
}

// Grey and colour pages show what libjpeg decodes, channel for channel and
// row for row, whether grey is widened to colour or kept.
TEST(WiaJpegDecodeTest, PagesHoldTheDecodedPixels) {
  for (TW_UINT16 type : {TW_UINT16(TWPT_GRAY), TW_UINT16(TWPT_RGB)}) {
    TVLVirtualImageSpec s;
    s.PixelType = type;
    s.BitDepth = type == TWPT_GRAY ? 8 : 24;
    // Neither side is a multiple of 8: 171 = 21 * 8 + 3 and 93 = 11 * 8 + 5. The partly filled
    // blocks at the right and bottom edges are therefore compared too.
    s.Width = s.SheetWidth = 171;
    s.Height = s.SheetHeight = 93;
    TVLVirtualImage image(2, true, s);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(VLVirtualEncodeJFIF(image, jpeg));
    TVLJpegImage ref;
    // The reference comes from the codec directly, so the comparison tests how the page decoder
    // copies pixels and not the loss of JPEG coding.
    ASSERT_TRUE(VLJpegDecode({}, jpeg, vljhAuto, size_t(1) << 30, ref));
    ASSERT_TRUE(ref.Error.empty());
    for (bool native : {false, true}) {
      SCOPED_TRACE(testing::Message() << (type == TWPT_GRAY ? "grey" : "colour") << (native ? " native" : ""));
      TVLBitmap b;
      TIOParams p;
      p.NativePixelFormat = native;
      std::string error;
      ASSERT_TRUE(VLWiaDecodeJPEG(jpeg, b, p, error)) << error;
      ASSERT_EQ(b.Width(), ref.Width);
      ASSERT_EQ(b.Height(), ref.Height);
      EXPECT_EQ(p.SamplesPerPixel, b.PixelFormat() == vl8g ? 1 : 3);
      int differ = 0;
      for (int y = 0; y < b.Height(); ++y)
        for (int x = 0; x < b.Width(); ++x) {
          // The reference rows follow each other without padding. For x = 2, y = 1 in colour the
          // offset is (171 + 2) * 3 = 519.
          const uint8_t* q = ref.Pixels.data() + (size_t(y) * size_t(ref.Width) + size_t(x)) * size_t(ref.Components);
          // TRGB is filled blue first while the reference holds red first, so the channels are
          // turned round; grey repeats its one sample.
          const TRGB want = ref.Components == 1 ? TRGB{q[0], q[0], q[0]} : TRGB{q[2], q[1], q[0]};
          const TRGB got = b.GetPixels(x, y);
          // Counts differing pixels, so a fault gives one number and not a message for each of 171
          // * 93 = 15903 pixels.
          differ += got.r != want.r || got.g != want.g || got.b != want.b;
        }
      EXPECT_EQ(differ, 0);
    }
  }
}

TEST(WiaDataCallBackTest, OddMessagesAndRefusedPagesStopTheTransfer) {
  std::vector<size_t> pages;
  TWiaDataCallBack cb;
  // Records the size of each page, accepts the first and refuses the second, since the size after
  // adding is then 2.
  cb.OnGetPage = [&](const TVLWiaDataCallbackHeader&, const uint8_t*, size_t n) {
    pages.push_back(n);
    return pages.size() < 2;
  };
  cb.OnProgress = [](int) { return true; };
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A header shorter than its record is not read.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA_HEADER, 0, 0, 0, 8, 0, 8, bytes), VLWIA_S_OK);
  // The short header is skipped without ending the transfer: the call still answered VLWIA_S_OK,
  // and the data after it is taken.
  EXPECT_FALSE(cb.headerValid);
  // The stated offset of 999 does not place the bytes; bands are appended in the order they
  // arrive.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA, 0, 10, 999, 8, 0, 8, bytes), VLWIA_S_OK);
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA, 0, 20, 0, 3, 0, 3, bytes), VLWIA_S_OK);
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_STATUS, 0, 30, 0, 0, 0, 0, nullptr), VLWIA_S_OK);
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_NEW_PAGE, 0, 40, 0, 0, 0, 0, nullptr), VLWIA_S_OK);
  // The new-page message closes the page: 8 + 3 = 11 bytes. The status message in between added
  // nothing.
  EXPECT_EQ(pages, (std::vector<size_t>{11}));
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_NEW_PAGE, 0, 40, 0, 0, 0, 0, nullptr), VLWIA_S_OK) << "no empty pages";
  // Starts the second page, which no new-page message will close.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA, 0, 50, 0, 8, 0, 8, bytes), VLWIA_S_OK);
  // The page handler's refusal wins over a progress handler that would go on.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_TERMINATION, 0, 100, 0, 0, 0, 0, nullptr), VLWIA_S_FALSE);
  // The termination message handed over the page still being collected, so the last page needs no
  // closing message of its own.
  EXPECT_EQ(pages.size(), 2u);
  // A stated length of 8 with no data behind it is refused, and the pointer must not be read.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA, 0, 50, 0, 8, 0, 8, nullptr), VLWIA_S_FALSE);
  // A negative length is refused too; taken as an unsigned size it would be enormous.
  EXPECT_EQ(cb.BandedDataCallback(VLIT_MSG_DATA, 0, 50, 0, -1, 0, 8, bytes), VLWIA_S_FALSE);
  EXPECT_FALSE(cb.Error.empty());
}

}  // namespace
