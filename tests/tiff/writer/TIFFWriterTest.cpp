// TIFFSavePage: what each pixel format and record writes, checked with
// libtiff (tiffinfo -D, tiffdump, its decoder) and read back by our reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "tests/tiff/reader/TiffTestUtil.h"
#include "imaging/GlobalSettings.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFWriter.h"

using namespace tifftest;

namespace {

// Tag values of one page of a file we wrote, read back through the container.
struct Tags {
  // Must stay declared before s: members are initialised in declaration order, and s is built from
  // this vector's data.
  std::vector<uint8_t> bytes;
  TVLMemoryStream s;
  // Given the address of s in the constructor, so a Tags object must not be copied or moved; the
  // copy's reader would still point at the old stream. The tests build each one in place.
  TVLTIFFIFDReader r;
  int pages = 0;
  // Stays false when the header or the directory cannot be read. Check it before trusting a tag's
  // absence, since Has then has no directory to look in.
  bool found = false;
  // Takes its own copy of the bytes, so a temporary such as the result of SaveToMemory may be
  // passed. The page index counts from zero.
  Tags(const std::vector<uint8_t>& b, int page) : bytes(b), s(bytes.data(), bytes.size()) {
    bool le = true, big = false;
    int64_t first = 0;
    int dps = 4;
    if (ReadTIFFHeader(s, nullptr, le, first, dps, big)) {
      // Replaces the default-made reader, because byte order and directory format are known only
      // once the header is read.
      r = TVLTIFFIFDReader(&s, le, big, 0);
      found = r.ReadIFD(page, pages, first);
    }
  }
  // Index picks one value of a tag that holds several: Get(279, -1, 3) is the byte count of the
  // fourth strip. The default of -1 keeps a missing tag from matching an expected value.
  int64_t Get(int tag, int64_t def = -1, int64_t index = 0) const { return r.ReadInteger(tag, def, index); }
  bool Has(int tag) const { return r.FindTAG(tag) >= 0; }
};

// Filled by position from kCases. The inputs end with comp; the four integers after it are raw tag
// values expected in the file.
struct SaveCase {
  const char* name;
  TVLPixelFormat pf;
  int bits, spp;
  TIOTIFFPhotometInterpret ph;
  TIOTIFFCompression comp;
  // Expected in the file.
  int code, photometric, samples, bitsTag;
  // False where the stored page cannot give back the source pixels exactly: JPEG, a reduction to
  // 256 colours, and L*a*b* steps. It selects the tolerances at the end of the test.
  bool lossless;
};

// Gives GoogleTest a readable name for a failing case.
std::ostream& operator<<(std::ostream& o, const SaveCase& c) { return o << c.name; }

class WriterMatrix : public testing::TestWithParam<SaveCase> {};

// Saves one page to a real file, then checks it in layers: the tags, the updated record, tiffinfo
// where it is installed, and last the pixels as decoded by libtiff and by our reader. The two
// decoders are compared with each other too, so a mistake shared by our writer and reader still
// shows.
TEST_P(WriterMatrix, WritesWhatLibTiffReadsCleanly) {
  const SaveCase& c = GetParam();
  // libtiff turns inks into colour by the plain formula; so do we here.
  struct KeepProfileSetting {
    bool old;
    // Runs on each way out, including a failed ASSERT and the early returns for float and L*a*b*,
    // so the changed global setting does not leak into later tests.
    ~KeepProfileSetting() { VLGlobalSettings().UseCMYKProfile = old; }
  } keep{VLGlobalSettings().UseCMYKProfile};
  // Set only after keep has taken the old value; the other way round, false would be restored.
  VLGlobalSettings().UseCMYKProfile = false;
  vltest::ScratchDir dir;
  const std::string path = dir.File("page.tif");
  auto bmp = TestPage(c.pf);
  TIOParams p;
  p.BitsPerSample = c.bits;
  p.SamplesPerPixel = c.spp;
  p.TIFF_PhotometInterpret = c.ph;
  p.TIFF_Compression = c.comp;
  // Different values for the two axes, so that swapped resolutions would show.
  p.SetDpiX(150);
  p.SetDpiY(75);
  {
    // The inner block destroys the stream before the file is opened again by its path.
    auto s = TVLFileStream::Open(path, vlfmCreate);
    ASSERT_TRUE(s);
    bool aborting = false;
    ASSERT_EQ(SavePage(*s, false, bmp.get(), p, aborting), 1);
    ASSERT_FALSE(aborting);
  }
  std::vector<uint8_t> bytes = ReadAll(path);
  vltest::WriteFuzzSeed("tiff_load_fuzzer", std::string("w_") + c.name, bytes);
  Tags t(bytes, 0);
  ASSERT_TRUE(t.found);
  // Tags by number: 259 is Compression, 262 PhotometricInterpretation, 277 SamplesPerPixel and 258
  // BitsPerSample.
  EXPECT_EQ(t.Get(259), c.code);
  EXPECT_EQ(t.Get(262), c.photometric);
  EXPECT_EQ(t.Get(277), c.samples);
  EXPECT_EQ(t.Get(258), c.bitsTag);
  // 282 and 283 are XResolution and YResolution, stored as rationals.
  EXPECT_EQ(t.r.ReadURational(282), 150);
  EXPECT_EQ(t.r.ReadURational(283), 75);
  // The record now describes the page.
  EXPECT_EQ(p.SamplesPerPixel, c.samples);
  EXPECT_EQ(p.BitsPerSample, c.bitsTag);

  // Machines without the tool skip this part and still run the rest. With -D tiffinfo also reads
  // the image data, so broken strips show as well as bad tags; its text is searched because a
  // warning need not change the exit code.
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(RunTool("tiffinfo -D '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  }
  if (c.pf == vl32f) return;  // libtiff's RGBA decoder takes no float pages
  // Independent decoder versus the source; and our reader versus the source.
  OraclePage o = LibTiffDecode(path);
  ASSERT_TRUE(o.ok);
  TVLBitmap back;
  TIOParams bp;
  int pages = 0;
  // LoadFile returns false for a page it has loaded, hence the inverted check here and in the
  // tests below.
  ASSERT_FALSE(LoadFile(path, back, bp, pages));
  EXPECT_EQ(pages, 1);
  if (c.ph == ioTIFF_CIELAB) {
    // libtiff renders L*a*b* through its own display model; compare with the source instead.
    int worst = 0;
    for (int y = 0; y < bmp->Height(); ++y)
      for (int x = 0; x < bmp->Width(); ++x) {
        // Takes the largest difference of a single channel over the whole page, not an average, so
        // one wrong pixel is enough to fail.
        TRGB a = back.GetPixels(x, y), b = bmp->GetPixels(x, y);
        worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
      }
    EXPECT_LE(worst, 24);  // 8-bit L*a*b* steps of saturated colours
    return;
  }
  // Lossless pages must match exactly, except inks and 16-bit samples: libtiff's decoder hands out
  // 8-bit RGB, and rounding on the way there may differ by one level.
  if (c.lossless) {
    EXPECT_LE(MaxDifference(*bmp, o), c.pf == vlCMYK || c.pf == vl16g || c.pf == vl48RGB ? 1 : 0);
  }
  // Both decoders of a lossy page agree closely.
  EXPECT_LE(MaxDifference(back, o), c.lossless ? 1 : 6);
}

// bilevel_g4 and bilevel_lzw take the same black-is-zero record, yet the fax page is stored with
// photometric 0 and the other with 1. Both Group 3 rows expect code 3, and ioTIFF_ZIP and
// ioTIFF_DEFLATE both expect 32946. A record that does not suit the bitmap is either followed, as
// in bilevel_default_record_is_rgb, or gives way to the format, as in grey8_default_record.
const SaveCase kCases[] = {
    {"bilevel_none", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 1, true},
    {"bilevel_g4", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 4, 0, 1, 1, true},
    {"bilevel_g3", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX1D, 3, 0, 1, 1, true},
    {"bilevel_g3_2d", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, 3, 0, 1, 1, true},
    {"bilevel_mh", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_CCITT1D, 2, 0, 1, 1, true},
    {"bilevel_lzw", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_LZW, 5, 1, 1, 1, true},
    {"bilevel_packbits", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS, 32773, 1, 1, 1, true},
    {"bilevel_deflate", vl1g, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_ZIP, 32946, 1, 1, 1, true},
    {"bilevel_default_record_is_rgb", vl1g, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, true},
    {"grey8_lzw", vl8g, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_LZW, 5, 1, 1, 8, true},
    {"grey8_default_record", vl8g, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 1, 1, 8, true},
    {"grey16_deflate", vl16g, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_DEFLATE, 32946, 1, 1, 16, true},
    {"grey16_packbits", vl16g, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_PACKBITS, 32773, 1, 1, 16, true},
    {"rgb_none", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, 1, 2, 3, 8, true},
    {"rgb_lzw_predictor", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_LZW, 5, 2, 3, 8, true},
    {"rgb_packbits", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_PACKBITS, 32773, 2, 3, 8, true},
    {"rgb_deflate", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_ZIP, 32946, 2, 3, 8, true},
    {"rgb_g4_falls_back", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_G4FAX, 1, 2, 3, 8, true},
    {"rgb_jpeg_ycbcr", vl24RGB, 8, 3, ioTIFF_RGB, ioTIFF_JPEG, 7, 6, 3, 8, false},
    {"rgb_to_palette_lzw", vl24RGB, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_LZW, 5, 3, 1, 8, false},
    {"rgb48_lzw", vl48RGB, 16, 3, ioTIFF_RGB, ioTIFF_LZW, 5, 2, 3, 16, true},
    {"palette8_none", vl8p, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, 1, 3, 1, 8, true},
    {"palette8_packbits", vl8p, 8, 3, ioTIFF_RGB, ioTIFF_PACKBITS, 32773, 3, 1, 8, true},
    {"cmyk_none", vlCMYK, 8, 4, ioTIFF_CMYK, ioTIFF_UNCOMPRESSED, 1, 5, 4, 8, true},
    {"cmyk_lzw", vlCMYK, 8, 4, ioTIFF_CMYK, ioTIFF_LZW, 5, 5, 4, 8, true},
    {"rgb_as_cielab", vl24RGB, 8, 3, ioTIFF_CIELAB, ioTIFF_LZW, 5, 8, 3, 8, false},
    {"float_none", vl32f, 32, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1, 1, 32, true},
};

INSTANTIATE_TEST_SUITE_P(Formats, WriterMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SaveCase>& i) { return std::string(i.param.name); });

// Saves one page into a new stream and returns its bytes. The writer updates p in place, so a
// record used again carries the layout of the earlier page. An abort is tolerated as long as the
// flag reports it, and the bytes returned are then whatever had been written so far.
std::vector<uint8_t> SaveToMemory(TVLBitmap& bmp, TIOParams& p, bool* abortingOut = nullptr) {
  TVLMemoryStream s;
  bool aborting = false;
  int n = SavePage(s, false, &bmp, p, aborting);
  if (abortingOut) *abortingOut = aborting;
  EXPECT_TRUE(n == 1 || aborting);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

TEST(TIFFWriter, BilevelRowsAreStoredAsIsOrInvertedForFax) {
  auto bmp = TestPage(vl1g);
  // The packed first eight pixels, to compare with the first byte of the stored strip.
  const uint8_t first = bmp->GetScanline(0)[0];
  for (bool fax : {false, true}) {
    SCOPED_TRACE(fax ? "G4" : "uncompressed");
    TIOParams p;
    p.BitsPerSample = 1, p.SamplesPerPixel = 1;
    p.TIFF_Compression = fax ? ioTIFF_G4FAX : ioTIFF_UNCOMPRESSED;
    // The reversed bit order is asked for only on the fax page, where the tag must repeat it.
    p.TIFF_FillOrder = fax ? 2 : 1;
    std::vector<uint8_t> bytes = SaveToMemory(*bmp, p);
    Tags t(bytes, 0);
    ASSERT_TRUE(t.found);
    if (!fax) {
      // 273 is StripOffsets. Without compression the strip's first byte is the row's first byte,
      // so it must equal the source unchanged.
      EXPECT_EQ(bytes[static_cast<size_t>(t.Get(273))], first);
      // 266 is FillOrder, which only fax pages carry.
      EXPECT_FALSE(t.Has(266));
      continue;
    }
    EXPECT_EQ(t.Get(266), 2);
    EXPECT_FALSE(t.Has(292));  // T4Options is a Group 3 tag
    // 293 is T6Options, the Group 4 counterpart of T4Options, and 327 is CleanFaxData; both are
    // written even though they are 0. 284, PlanarConfiguration, must be 1 for contiguous samples.
    EXPECT_EQ(t.Get(293), 0);
    EXPECT_EQ(t.Get(327), 0);
    EXPECT_EQ(t.Get(284), 1);
    TVLBitmap back;
    TIOParams bp;
    int pages = 0;
    ASSERT_FALSE(LoadBytes(bytes, back, bp, pages));
    ASSERT_EQ(back.PixelFormat(), vl1g);
    // The last byte of a row is left out because it may hold bits beyond the width: 37 pixels take
    // 5 bytes, of which 4 are compared. Equality with the source also shows that the reader undoes
    // the inversion made for fax.
    for (int y = 0; y < bmp->Height(); ++y)
      ASSERT_EQ(0, std::memcmp(back.GetScanline(y), bmp->GetScanline(y), (bmp->Width() + 7) / 8 - 1)) << y;
  }
}

TEST(TIFFWriter, PredictorOnlyOnEightBitRGB) {
  struct Case {
    TVLPixelFormat pf;
    int spp;
    TIOTIFFPhotometInterpret ph;
    bool predictor;
  };
  // The second case starts from the same 24-bit pixels as the first but stores palette indices, so
  // what decides is the stored layout and not the bitmap's format.
  for (const Case& c : {Case{vl24RGB, 3, ioTIFF_RGB, true}, Case{vl24RGB, 1, ioTIFF_RGBPALETTE, false},
                        Case{vl8g, 1, ioTIFF_BLACKISZERO, false}, Case{vl48RGB, 3, ioTIFF_RGB, false}}) {
    SCOPED_TRACE(int(c.pf));
    auto bmp = TestPage(c.pf);
    TIOParams p;
    p.SamplesPerPixel = c.spp;
    p.TIFF_PhotometInterpret = c.ph;
    p.TIFF_Compression = ioTIFF_LZW;
    std::vector<uint8_t> bytes = SaveToMemory(*bmp, p);
    Tags t(bytes, 0);
    // 317 is Predictor. It must be absent, not merely 1, for the other three cases.
    EXPECT_EQ(t.Has(317), c.predictor);
    TVLBitmap back;
    TIOParams bp;
    int pages = 0;
    ASSERT_FALSE(LoadBytes(bytes, back, bp, pages));
    // Only here can the bytes be compared directly: undoing the row differences must give back the
    // source exactly, while the palette page has been quantized.
    if (c.pf == vl24RGB && c.spp == 3) {
      for (int y = 0; y < bmp->Height(); ++y) ASSERT_EQ(0, std::memcmp(back.GetScanline(y), bmp->GetScanline(y), bmp->Width() * 3));
    }
  }
}

// Records whose sample layout no page rows can fill: colour rows without a
// palette once overran the row buffer and stored a wrong page; bilevel from a
// page that first became colour read a freed copy. Each now stores a page
// that libtiff decodes to the source pixels.
TEST(TIFFWriter, OddRecordsStillStoreThePixels) {
  struct Case {
    const char* name;
    TVLPixelFormat pf;
    int bits, spp;
    TIOTIFFPhotometInterpret ph;
    TIOTIFFCompression comp;
    int photometric, samples;  // in the file
  };
  // The first four records fit no layout of these rows and are stored as plain RGB: 4 bits with 2
  // samples becomes photometric 2 with 3 samples. The last two are proper bilevel records whose
  // bitmap must first be converted to one bit.
  const Case cases[] = {
      {"bilevel_as_grey_alpha", vl1g, 8, 2, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 2, 3},
      {"colour_four_bits_two_samples", vl24RGB, 4, 2, ioTIFF_BLACKISZERO, ioTIFF_LZW, 2, 3},
      {"colour_five_grey_samples", vl24RGB, 8, 5, ioTIFF_WHITEISZERO, ioTIFF_PACKBITS, 2, 3},
      {"colour_palette_no_samples", vl24RGB, 4, 0, ioTIFF_RGBPALETTE, ioTIFF_ZIP, 2, 3},
      {"lab_to_bilevel", vlCIELab, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, 0, 1},
      {"rgb32_to_bilevel", vl32RGB, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, 1, 1},
  };
  vltest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is drawn in a format that SetPixels can fill directly and converted further down
    // where the case asks for another.
    auto bmp = TestPage(c.pf == vl1g ? vl1g : vl24RGB);
    if (c.pf == vl1g || c.bits == 1) {
      // Black and white content, so that bilevel keeps every pixel.
      if (c.pf != vl1g)
        for (int y = 0; y < bmp->Height(); ++y)
          for (int x = 0; x < bmp->Width(); ++x)
            bmp->SetPixels(x, y, (x / 3 + y) % 4 ? CreateRGB(255, 255, 255) : CreateRGB(0, 0, 0));
    }
    // Copied before the conversion, so the stored page is compared with the pixels as drawn.
    TVLBitmap source(*bmp);
    if (c.pf != bmp->PixelFormat()) bmp->SetPixelFormat(c.pf);
    TIOParams p;
    p.BitsPerSample = c.bits, p.SamplesPerPixel = c.spp;
    p.TIFF_PhotometInterpret = c.ph;
    p.TIFF_Compression = c.comp;
    const std::vector<uint8_t> bytes = SaveToMemory(*bmp, p);
    Tags t(bytes, 0);
    ASSERT_TRUE(t.found);
    EXPECT_EQ(t.Get(262), c.photometric);
    EXPECT_EQ(t.Get(277), c.samples);
    const std::string path = dir.File(std::string(c.name) + ".tif");
    WriteAll(path, bytes);
    const OraclePage o = LibTiffDecode(path);
    ASSERT_TRUE(o.ok);
    // Pages that went through L*a*b* or 32-bit colour on the way may be one level off; the others
    // must match exactly.
    EXPECT_LE(MaxDifference(source, o), c.pf == vlCIELab || c.pf == vl32RGB ? 1 : 0);
  }
}

// Inks coded as JPEG in a colour space other than inks: the colours libtiff
// (new-style JPEG) and our reader decode are the page's, within what JPEG
// loses. Ink rows were once handed to the encoder as colour rows.
TEST(TIFFWriter, InksAsColourJPEGKeepTheirColours) {
  // Puts the global setting back on each way out of the test, a failed ASSERT included. With the
  // profile off, libtiff and our code both turn inks into colour by the plain formula and can be
  // compared.
  struct KeepProfileSetting {
    bool old;
    ~KeepProfileSetting() { VLGlobalSettings().UseCMYKProfile = old; }
  } keep{VLGlobalSettings().UseCMYKProfile};
  VLGlobalSettings().UseCMYKProfile = false;
  // Smooth inks: JPEG's colour subsampling blurs sharp edges beyond any bound.
  TVLBitmap page;
  ASSERT_TRUE(page.Allocate(53, 41, vlCMYK, 0));
  // Four interleaved bytes per pixel. The largest value is 52 + 40 + 90 = 182, so nothing wraps
  // round, and neighbouring pixels differ by just one level per ink.
  for (int y = 0; y < page.Height(); ++y)
    for (int x = 0; x < page.Width(); ++x)
      for (int c = 0; c < 4; ++c) page.GetScanline(y)[4 * x + c] = static_cast<uint8_t>(x + y + c * 30);
  vltest::ScratchDir dir;
  for (TIOTIFFCompression comp : {ioTIFF_JPEG, ioTIFF_OLDJPEG})
    for (TIOJPEGColorspace space : {ioJPEG_YCbCr, ioJPEG_RGB, ioJPEG_YCbCrK, ioJPEG_CMYK}) {
      SCOPED_TRACE(testing::Message() << "compression " << int(comp) << " space " << int(space));
      TIOParams p;
      p.BitsPerSample = 8, p.SamplesPerPixel = 4, p.TIFF_PhotometInterpret = ioTIFF_CMYK;
      p.TIFF_Compression = comp;
      p.TIFF_JPEGColorSpace = space;
      p.TIFF_JPEGQuality = 95;
      const std::vector<uint8_t> bytes = SaveToMemory(page, p);
      // The old-style pages are checked by our reader alone; the new-style ones go through libtiff
      // as well.
      if (comp == ioTIFF_JPEG) {
        const std::string path = dir.File("inks.tif");
        WriteAll(path, bytes);
        const OraclePage o = LibTiffDecode(path);
        ASSERT_TRUE(o.ok);
        EXPECT_LE(MaxDifference(page, o), 12);
      }
      TVLBitmap back;
      TIOParams bp;
      int pages = 0;
      ASSERT_FALSE(LoadBytes(bytes, back, bp, pages));
      int worst = 0;
      for (int y = 0; y < page.Height(); ++y)
        for (int x = 0; x < page.Width(); ++x) {
          // Both sides come out of GetPixels as RGB, so the comparison works whether the page was
          // loaded as inks or as colour.
          const TRGB a = back.GetPixels(x, y), b = page.GetPixels(x, y);
          worst = std::max({worst, std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
        }
      EXPECT_LE(worst, 12);
    }
}

// Tests the strip arithmetic alone first, then twice through the writer, where the tags and the
// decoded rows must agree with it.
TEST(TIFFWriter, StripLayout) {
  struct Case {
    // The arguments of TIFFStripLayout: bytes per row, rows, the strip count asked for (0 leaves
    // it to the function) and whether the page must be one strip.
    int64_t rowBytes, height;
    int stripCount;
    bool single;
    int64_t rows, strips;
  };
  // Rows per strip round down but never below one, and the strips round up so that no row is lost.
  // For 7650-byte rows, 524288 / 7650 gives 68 rows; 3300 rows then need 49 strips, the last
  // holding 3300 - 48 * 68 = 36.
  const Case cases[] = {
      {3000, 1000, 3, false, 333, 4},           // the remainder gets its own strip
      {7650, 3300, 0, false, 68, 49},           // about 512 KiB each
      {100, 10, 0, false, 10, 1},               // small pages are one strip
      {7650, 3300, 0, true, 3300, 1},           // JPEG and Deflate
      {1, 5, 10, false, 1, 5},                  // never more strips than rows
      {INT64_MAX / 2, 4, 0, false, 1, 4},       // no overflow
      // 122 strips of 65 rows leave 70 rows: two more strips, where one lost the last 5 rows.
      {8000, 8000, 0, false, 65, 124},
      {14880, 7016, 0, false, 35, 201},         // an A4 colour page at 600 dpi
      {10, 100, 30, false, 3, 34},              // a strip count that leaves more rows than a strip holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rowBytes << " x " << c.height);
    TTIFFStripLayout l = TIFFStripLayout(c.rowBytes, c.height, c.stripCount, c.single);
    EXPECT_EQ(l.RowsPerStrip, c.rows);
    EXPECT_EQ(l.Strips, c.strips);
  }
  // Through the writer: 1000 rows, TIFF_StripCount 3.
  auto bmp = TestPage(vl8g, 16, 1000);
  TIOParams p;
  p.TIFF_StripCount = 3;
  Tags t(SaveToMemory(*bmp, p), 0);
  // 278 is RowsPerStrip.
  EXPECT_EQ(t.Get(278), 333);
  EXPECT_EQ(t.r.GetDataNum(t.r.FindTAG(273)), 4);
  // 279 is StripByteCounts. Three strips hold 999 rows, so the fourth has one row of 16 one-byte
  // pixels, 16 bytes.
  EXPECT_EQ(t.Get(279, -1, 3), 16);

  // 100 rows in 30 strips: 3 rows each and 34 strips, every row written; libtiff reads them all.
  auto tall = TestPage(vl8g, 16, 100);
  TIOParams q;
  q.BitsPerSample = 8, q.SamplesPerPixel = 1, q.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
  q.TIFF_StripCount = 30;
  const std::vector<uint8_t> file = SaveToMemory(*tall, q);
  vltest::ScratchDir dir;
  WriteAll(dir.File("rows.tif"), file);
  const OraclePage o = LibTiffDecode(dir.File("rows.tif"));
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.h, 100u);
  // Covers the last row too, which sits alone in strip 34 after 33 strips of 3 rows.
  EXPECT_EQ(MaxDifference(*tall, o), 0);
}

TEST(TIFFWriter, PageNumberAndNamesFollowTheRecord) {
  auto bmp = TestPage(vl8g);
  TIOParams p;
  // With a default record, PageNumber (297) and DocumentName (269) are left out instead of being
  // written empty.
  Tags none(SaveToMemory(*bmp, p), 0);
  EXPECT_FALSE(none.Has(297));
  EXPECT_FALSE(none.Has(269));
  p.TIFF_PageNumber = 2, p.TIFF_PageCount = 5;
  p.TIFF_DocumentName = "Scan";
  p.TIFF_PageName = "Second page";
  p.TIFF_ImageDescription = "A description";
  Tags t(SaveToMemory(*bmp, p), 0);
  // PageNumber holds two values, the page's number and the page count, and both are stored as
  // given.
  EXPECT_EQ(t.Get(297, -1, 0), 2);
  EXPECT_EQ(t.Get(297, -1, 1), 5);
  // 269, 285 and 270 are DocumentName, PageName and ImageDescription.
  EXPECT_EQ(t.r.ReadString(269), "Scan");
  EXPECT_EQ(t.r.ReadString(285), "Second page");
  EXPECT_EQ(t.r.ReadString(270), "A description");
}

TEST(TIFFWriter, ChainsPagesAndInsertsBeforeAnIndex) {
  vltest::ScratchDir dir;
  const std::string path = dir.File("multi.tif");
  // One stream stays open for all four saves, so each of them finds the directory chain left by
  // the one before.
  auto s = TVLFileStream::Open(path, vlfmCreate);
  ASSERT_TRUE(s);
  // Three frames of different widths, saved as the multi-frame saver does.
  for (int i = 0; i < 3; ++i) {
    // The widths 10, 11 and 12 mark the pages, so the order can be read back later.
    auto bmp = TestPage(vl24RGB, 10 + i, 8);
    TIOParams p;
    p.SetTIFF_ImageIndex(i);
    p.TIFF_Compression = ioTIFF_LZW;
    bool aborting = false;
    // The save starts from the front of the stream, where the header leads to the existing chain.
    s->Seek(0, soBeginning);
    // The second argument is false only for the first page, which starts the file; the later ones
    // join it. The result counts all pages, so it grows from 1 to 3.
    EXPECT_EQ(SavePage(*s, i > 0, bmp.get(), p, aborting), i + 1);
    EXPECT_FALSE(aborting);
  }
  auto first = TestPage(vl8g, 99, 8);
  TIOParams p;
  p.SetTIFF_ImageIndex(0);
  bool aborting = false;
  // Index 0 puts the page in front of the three existing ones, making four.
  EXPECT_EQ(SavePage(*s, true, first.get(), p, aborting), 4);
  // Destroys the stream so that the file can be read by its path.
  s.reset();
  const int widths[] = {99, 10, 11, 12};
  for (int i = 0; i < 4; ++i) {
    TVLBitmap back;
    TIOParams bp;
    bp.SetTIFF_ImageIndex(i);
    int pages = 0;
    ASSERT_FALSE(LoadFile(path, back, bp, pages));
    EXPECT_EQ(pages, 4);
    EXPECT_EQ(back.Width(), widths[i]);
  }
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(RunTool("tiffinfo -D '" + path + "'", &out), 0);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
  }
  // libtiff counts directories from zero too, so 3 is the last page, the one 12 pixels wide.
  OraclePage o = LibTiffDecode(path, 3);
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.w, 12u);
}

// Fails every write after Budget bytes.
class ShortStream final : public TVLStream {
 public:
  explicit ShortStream(int64_t budget) : fBudget(budget) {}
  size_t Read(void* b, size_t n) override { return fMem.Read(b, n); }
  size_t Write(const void* b, size_t n) override {
    // A write is taken whole or refused whole. With a budget of 110, 20 bytes at position 100 are
    // refused, while rewriting earlier bytes still works because the test looks at the position
    // and not at a running total.
    if (fMem.Position() + static_cast<int64_t>(n) > fBudget) return 0;
    return fMem.Write(b, n);
  }
  int64_t Seek(int64_t o, TVLSeekOrigin org) override { return fMem.Seek(o, org); }
  int64_t Position() const override { return fMem.Position(); }
  int64_t Size() const override { return fMem.Size(); }
  bool SetSize(int64_t s) override { return fMem.SetSize(s); }
  // Public, as is the budget: the test reads the raw bytes here and lowers fBudget once the first
  // page is in.
  TVLMemoryStream fMem;
  int64_t fBudget;
};

TEST(TIFFWriter, OldStyleJPEGPointsIntoItsInterchangeStream) {
  auto bmp = TestPage(vl24RGB, 64, 48);
  TIOParams p;
  p.TIFF_Compression = ioTIFF_OLDJPEG;
  p.TIFF_JPEGQuality = 95;
  std::vector<uint8_t> bytes = SaveToMemory(*bmp, p);
  Tags t(bytes, 0);
  ASSERT_TRUE(t.found);
  EXPECT_EQ(t.Get(259), 6);
  // 512 is JPEGProc, where 1 means baseline. 513 and 514 give the offset and length of the whole
  // JPEG stream, and 273 the start of the strip inside it.
  EXPECT_EQ(t.Get(512), 1);
  const int64_t start = t.Get(513), length = t.Get(514), strip = t.Get(273);
  ASSERT_GT(length, 0);
  // FF D8 is the marker that opens a JPEG stream, and FF DA, checked next, the start of scan: the
  // strip begins at the coded data, after the tables.
  EXPECT_EQ(bytes[start], 0xFF);
  EXPECT_EQ(bytes[start + 1], 0xD8);
  EXPECT_EQ(bytes[strip], 0xFF);
  EXPECT_EQ(bytes[strip + 1], 0xDA);
  // Strip and stream must end at the same byte. With start 100, length 500 and a strip at 300, the
  // strip's byte count has to be 300.
  EXPECT_EQ(strip + t.Get(279), start + length);
  TVLBitmap back;
  TIOParams bp;
  int pages = 0;
  ASSERT_FALSE(LoadBytes(bytes, back, bp, pages));
  EXPECT_EQ(bp.TIFF_Compression, ioTIFF_OLDJPEG);
  // The same JPEG stream as a compression-7 page decodes to the same pixels.
  TIOParams p7;
  p7.TIFF_Compression = ioTIFF_JPEG;
  p7.TIFF_JPEGQuality = 95;
  TVLBitmap back7;
  TIOParams bp7;
  ASSERT_FALSE(LoadBytes(SaveToMemory(*bmp, p7), back7, bp7, pages));
  // Both pages were coded at quality 95 from the same bitmap, so the decoded 24-bit rows, 64 * 3
  // bytes each, must agree exactly and not just closely.
  for (int y = 0; y < 48; ++y) ASSERT_EQ(0, std::memcmp(back.GetScanline(y), back7.GetScanline(y), 64 * 3)) << y;
}

TEST(TIFFWriter, DirectoryOnlyPageCarriesTheMetadata) {
  TIOParams p;
  p.TIFF_ImageDescription = "only metadata";
  p.SetDpi(123);
  TVLMemoryStream s;
  bool aborting = false;
  // A null bitmap asks for a directory without an image, and it still counts as a page.
  EXPECT_EQ(SavePage(s, false, nullptr, p, aborting), 1);
  EXPECT_FALSE(aborting);
  Tags t(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), 0);
  ASSERT_TRUE(t.found);
  EXPECT_EQ(t.r.ReadString(270), "only metadata");
  EXPECT_EQ(t.r.ReadURational(282), 123);
  // 256 is ImageWidth, which would announce an image that is not there.
  EXPECT_FALSE(t.Has(256));
}

TEST(TIFFWriter, MetadataBlocksTravelWithThePage) {
  vltest::ScratchDir dir;
  const std::string path = dir.File("meta.tif");
  auto bmp = TestPage(vl8g, 16, 16);
  TIOParams p;
  p.XMP_Info = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  p.IPTC_Info = {0x1C, 2, 5, 0, 5, 'T', 'i', 't', 'l', 'e'};  // ten bytes: padded to LONGs
  p.TIFF_PhotoshopImageResources = {'8', 'B', 'I', 'M', 4, 4, 0, 0, 0, 0, 0, 0};
  p.VelloroAnnot = {1, 2, 3, 4, 5, 6, 7};
  // Just enough of a profile to be recognised: the length of 200 in the big-endian first four
  // bytes and the signature at offset 36, where an ICC header has it.
  std::vector<uint8_t> icc(200, 0);
  icc[3] = 200;
  std::memcpy(&icc[36], "acsp", 4);
  p.InputICCProfile().Raw = icc;
  auto source = std::make_unique<TVLMemoryStream>();
  source->Write("source data", 11);
  // Hands the stream over to the record; source is empty afterwards.
  p.TIFF_PhotoshopImageSourceData.reset(std::move(source));
  {
    auto s = TVLFileStream::Open(path, vlfmCreate);
    bool aborting = false;
    ASSERT_EQ(SavePage(*s, false, bmp.get(), p, aborting), 1);
  }
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(RunTool("tiffinfo -D '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  }
  TVLBitmap back;
  TIOParams bp;
  int pages = 0;
  ASSERT_FALSE(LoadFile(path, back, bp, pages));
  EXPECT_EQ(bp.XMP_Info, p.XMP_Info);
  // Ten bytes fill two and a half LONGs, so three are stored and 12 bytes come back. Only the
  // first ten are compared with the original.
  ASSERT_EQ(bp.IPTC_Info.size(), 12u);
  EXPECT_TRUE(std::equal(p.IPTC_Info.begin(), p.IPTC_Info.end(), bp.IPTC_Info.begin()));
  EXPECT_EQ(bp.TIFF_PhotoshopImageResources, p.TIFF_PhotoshopImageResources);
  // Seven bytes come back as seven: unlike the IPTC block, this one is not padded.
  EXPECT_EQ(bp.VelloroAnnot, p.VelloroAnnot);
  ASSERT_TRUE(bp.HasInputICCProfile());
  EXPECT_EQ(bp.InputICCProfile().Raw, icc);
  ASSERT_TRUE(bp.TIFF_PhotoshopImageSourceData);
  // The 11 characters of the text, without its terminating zero.
  EXPECT_EQ(bp.TIFF_PhotoshopImageSourceData.get()->Size(), 11);
}

TEST(TIFFWriter, ExifAndGpsSubDirectories) {
  vltest::ScratchDir dir;
  const std::string path = dir.File("exif.tif");
  auto bmp = TestPage(vl24RGB, 24, 16);
  TIOParams p;
  p.EXIF_HasEXIFData = true;
  p.EXIF_ImageDescription = "exif description";
  p.EXIF_Make = "Maker";
  p.EXIF_Model = "Model 7";
  p.SetEXIF_XResolution(240);
  p.SetEXIF_YResolution(120);
  p.EXIF_FNumber = 2.8;
  p.EXIF_ExposureTime = 0.004;
  // Negative, so it has to be stored as a signed rational.
  p.EXIF_ExposureBiasValue = -0.5;
  p.EXIF_Flash = 16;
  p.EXIF_ISOSpeedRatings = {200, 0};
  p.EXIF_ExifVersion = "0230";
  p.EXIF_DateTimeOriginal = "2024:01:02 03:04:05";
  // The character code is a field of exactly eight bytes; the explicit length keeps the zeros that
  // would otherwise end the string.
  p.EXIF_UserCommentCode = std::string("ASCII\0\0\0", 8);
  p.EXIF_UserComment = u"hello";
  p.EXIF_XPTitle = u"Title";
  p.EXIF_GPSVersionID = "2.2.0.0";
  p.EXIF_GPSLatitudeRef = "N";
  p.EXIF_GPSLatitudeDegrees = 48, p.EXIF_GPSLatitudeMinutes = 8, p.EXIF_GPSLatitudeSeconds = 30.5;
  p.EXIF_GPSDateStamp = "2024:01:02";
  {
    auto s = TVLFileStream::Open(path, vlfmCreate);
    bool aborting = false;
    ASSERT_EQ(SavePage(*s, false, bmp.get(), p, aborting), 1);
    ASSERT_FALSE(aborting);
  }
  vltest::WriteFuzzSeed("tiff_load_fuzzer", "w_exif", ReadAll(path));
  if (vltest::HaveTool("tiffinfo")) {
    std::string out;
    EXPECT_EQ(RunTool("tiffinfo -D '" + path + "'", &out), 0) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    // The only complaint allowed: libtiff does not know the Windows XP tags.
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Warning") != std::string::npos) {
        // 40091 is the tag of XPTitle, the one Windows XP field set above. Setting another one
        // would bring a warning with a different number.
        EXPECT_NE(line.find("Unknown field with tag 40091"), std::string::npos) << line;
      }
    }
  }
  {
    // libtiff reads the EXIF directory on its own.
    LibTiffQuiet quiet;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(t);
    toff_t exifOffset = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_EXIFIFD, &exifOffset));
    // Makes the EXIF directory libtiff's current one, so it has to come before the field is read.
    ASSERT_TRUE(TIFFReadEXIFDirectory(t, exifOffset));
    float fnumber = 0;  // libtiff hands EXIF rationals out as float
    ASSERT_TRUE(TIFFGetField(t, EXIFTAG_FNUMBER, &fnumber));
    EXPECT_NEAR(fnumber, 2.8, 1e-6);
    TIFFClose(t);
  }
  TVLBitmap back;
  TIOParams bp;
  int pages = 0;
  ASSERT_FALSE(LoadFile(path, back, bp, pages));
  EXPECT_TRUE(bp.EXIF_HasEXIFData);
  EXPECT_EQ(bp.EXIF_ImageDescription, "exif description");
  EXPECT_EQ(bp.EXIF_Make, "Maker");
  EXPECT_EQ(bp.EXIF_Model, "Model 7");
  // The resolution given through the EXIF setters returns as the page's own.
  EXPECT_EQ(bp.DpiX(), 240);
  EXPECT_EQ(bp.DpiY(), 120);
  // Fractions are stored as rationals, so they are compared with a small tolerance.
  EXPECT_NEAR(bp.EXIF_FNumber, 2.8, 1e-6);
  EXPECT_NEAR(bp.EXIF_ExposureTime, 0.004, 1e-9);
  EXPECT_NEAR(bp.EXIF_ExposureBiasValue, -0.5, 1e-9);
  EXPECT_EQ(bp.EXIF_Flash, 16);
  EXPECT_EQ(bp.EXIF_ISOSpeedRatings[0], 200);
  EXPECT_EQ(bp.EXIF_ExifVersion, "0230");
  EXPECT_EQ(bp.EXIF_DateTimeOriginal, "2024:01:02 03:04:05");
  EXPECT_EQ(bp.EXIF_UserComment, u"hello");
  EXPECT_EQ(bp.EXIF_XPTitle, u"Title");
  // Never set above: a field that was not written must load as -1, not as 0.
  EXPECT_EQ(bp.EXIF_MeteringMode, -1);
  EXPECT_EQ(bp.EXIF_GPSVersionID, "2.2.0.0");
  EXPECT_EQ(bp.EXIF_GPSLatitudeRef, "N");
  EXPECT_NEAR(bp.EXIF_GPSLatitudeSeconds, 30.5, 1e-9);
  EXPECT_EQ(bp.EXIF_GPSDateStamp, "2024:01:02");
  EXPECT_EQ(back.GetPixels(3, 3), bmp->GetPixels(3, 3));
}

TEST(TIFFWriter, FailuresLeaveTheFileAsItWas) {
  auto bmp = TestPage(vl24RGB, 200, 100);
  // A short write while appending, inside the strips (JPEG streams go to the
  // file while they are encoded) or the directory: the first page survives alone.
  struct TCut {
    TIOTIFFCompression compression;
    int64_t extra;
  };
  // The pixels take 200 * 3 * 100 = 60000 bytes, so the uncompressed cuts come at the very start,
  // half way, and 10 bytes short of what the pixels alone need.
  for (TCut cut : {TCut{ioTIFF_UNCOMPRESSED, 10}, TCut{ioTIFF_UNCOMPRESSED, 30000}, TCut{ioTIFF_UNCOMPRESSED, 59990},
                   TCut{ioTIFF_JPEG, 10}, TCut{ioTIFF_JPEG, 1500}}) {
    const int64_t extra = cut.extra;
    SCOPED_TRACE(testing::Message() << "compression " << int(cut.compression) << ", " << extra << " bytes");
    TIOParams p;
    // A budget of 1 GiB is out of reach for the first page, which must be saved whole.
    ShortStream s(1 << 30);
    bool aborting = false;
    ASSERT_EQ(SavePage(s, false, bmp.get(), p, aborting), 1);
    const int64_t size = s.Size();
    std::vector<uint8_t> before(s.fMem.Memory(), s.fMem.Memory() + size);
    s.fBudget = size + extra;
    TIOParams p2;
    p2.SetTIFF_ImageIndex(1);
    p2.TIFF_Compression = cut.compression;
    // The result is ignored here; the abort flag is what has to report the short write.
    SavePage(s, true, bmp.get(), p2, aborting);
    EXPECT_TRUE(aborting);
    std::vector<uint8_t> after(s.fMem.Memory(), s.fMem.Memory() + s.Size());
    // Bytes of the broken page may remain behind the first one, so only the old length is
    // compared.
    after.resize(before.size());
    EXPECT_EQ(after, before);  // the old bytes, links included, are untouched
    // Loads everything, leftovers included: the page count of 1 shows that no link leads to the
    // broken page.
    std::vector<uint8_t> all(s.fMem.Memory(), s.fMem.Memory() + s.Size());
    TVLBitmap back;
    TIOParams bp;
    int pages = 0;
    EXPECT_FALSE(LoadBytes(all, back, bp, pages));
    EXPECT_EQ(pages, 1);
  }
  // Insertion into something that is not a little-endian TIFF writes nothing.
  for (std::vector<uint8_t> head : {std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}, std::vector<uint8_t>{1, 2, 3}}) {
    TVLMemoryStream s;
    s.Write(head.data(), head.size());
    TIOParams p;
    bool aborting = false;
    EXPECT_EQ(SavePage(s, true, bmp.get(), p, aborting), 0);
    EXPECT_TRUE(aborting);
    EXPECT_EQ(s.Size(), static_cast<int64_t>(head.size()));
  }
  // An abort request from the progress handler stops the page.
  TVLMemoryStream s;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  // Sets the same flag that progress.Aborting points to, and only from 50 percent on, so the save
  // is already under way when it has to stop.
  progress.OnProgress = [&](void*, int per) {
    if (per >= 50) aborting = true;
  };
  TIOParams p;
  EXPECT_EQ(TIFFSavePage(s, false, bmp.get(), progress, p), 0);
  EXPECT_TRUE(aborting);
}

TEST(TIFFWriter, CallerBitmapIsNotChanged) {
  // Fax coding needs inverted rows from the first format and a conversion to one bit from the
  // second; neither may happen in the caller's bitmap.
  for (TVLPixelFormat pf : {vl1g, vl24RGB}) {
    auto bmp = TestPage(pf);
    TVLBitmap before(*bmp);
    TIOParams p;
    p.BitsPerSample = 1, p.SamplesPerPixel = 1;
    p.TIFF_Compression = ioTIFF_G4FAX;
    SaveToMemory(*bmp, p);
    ASSERT_EQ(bmp->PixelFormat(), pf);
    for (int y = 0; y < bmp->Height(); ++y)
      ASSERT_EQ(0, std::memcmp(bmp->GetScanline(y), before.GetScanline(y), static_cast<size_t>(bmp->RowLen())));
  }
}

TEST(TIFFWriter, AlphaIsWrittenAsAnExtraSample) {
  auto bmp = TestPage(vl24RGB, 20, 10);
  TVLBitmap* a = bmp->AlphaChannel();
  // The ramp ends at 19 * 12 = 228, so the channel is not entirely opaque and must be kept.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) a->GetScanline(y)[x] = uint8_t(x * 12);
  a->SyncFull();
  TIOParams p;
  Tags t(SaveToMemory(*bmp, p), 0);
  // Three colours and one extra sample. 338 is ExtraSamples, where 1 stands for associated alpha.
  EXPECT_EQ(t.Get(277), 4);
  EXPECT_EQ(t.Get(338), 1);
  // An entirely opaque channel is dropped instead.
  auto opaque = TestPage(vl24RGB, 20, 10);
  // Called only for its effect: it gives the bitmap a channel, which is left as it was made.
  opaque->AlphaChannel();
  TIOParams p2;
  Tags t2(SaveToMemory(*opaque, p2), 0);
  EXPECT_EQ(t2.Get(277), 3);
  // Here the save does change the caller's bitmap: the opaque channel is gone afterwards.
  EXPECT_FALSE(opaque->HasAlphaChannel());
}

// Appending behind a known chain end writes the same bytes as appending
// after a walk of the chain; an insertion in front keeps the end it knew.
// The buffers the chain end keeps from page to page change no byte either,
// as pages grow and shrink and change compression and Deflate effort.
TEST(TIFFWriterChainEnd, AppendsAsAWalkOfTheChainDoes) {
  struct Coding {
    TVLPixelFormat pf;
    TIOTIFFCompression compression;
    int effort;
    int width, height;
  };
  // Large and small pages alternate, as do formats, compressions and effort, so a kept buffer is
  // reused both with too much room and with too little.
  const Coding codings[] = {
      {vl24RGB, ioTIFF_ZIP, 1, 300, 200}, {vl8g, ioTIFF_ZIP, 1, 12, 6},   {vl24RGB, ioTIFF_ZIP, 2, 310, 210},
      {vl8g, ioTIFF_LZW, 1, 40, 30},      {vl8g, ioTIFF_ZIP, 0, 290, 190}, {vl24RGB, ioTIFF_UNCOMPRESSED, 1, 10, 6}};
  // Builds a whole file in the given order of insertion. One chain end lives through all its pages
  // or, without it, a null pointer makes the writer walk the chain each time.
  auto save = [&](bool withEnd, const std::vector<int>& order) {
    TVLMemoryStream s;
    TTIFFChainEnd end;
    for (size_t k = 0; k < order.size(); ++k) {
      // Wraps round for the eight-page order, so pages 6 and 7 use the first two codings again;
      // adding k to the width still makes those pages differ.
      const Coding& c = codings[k % std::size(codings)];
      auto page = TestPage(c.pf, c.width + static_cast<int>(k), c.height);
      TIOParams p;
      p.TIFF_Compression = c.compression;
      p.TIFF_ZIPCompression = c.effort;
      p.SetTIFF_ImageIndex(order[k]);
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      s.Seek(0, soBeginning);
      // The count must grow by one with each save, wherever the page goes in.
      EXPECT_EQ(TIFFSavePage(s, k > 0, page.get(), progress, p, withEnd ? &end : nullptr), static_cast<int>(k) + 1);
    }
    return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
  };
  // The second order mixes both ways: after two appends, index 0 inserts in front; 5 comes when
  // there are three pages and so lies past the end; 1 inserts again, and 9 appends behind the end
  // still known from before.
  for (const std::vector<int>& order :
       {std::vector<int>{0, 1, 2, 3}, std::vector<int>{0, 1, 0, 5, 1, 9}, std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}}) {
    SCOPED_TRACE(order.size());
    // Comparing whole files covers the offsets and links between pages as well as the pixels.
    EXPECT_EQ(save(true, order), save(false, order));
  }
}

}  // namespace
