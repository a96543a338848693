// Layout negotiation: what a page of each pixel format is stored as for the
// record it comes with. The table states the outcomes; a second pass writes
// every row of it and checks the file's tags say the same.
#include <gtest/gtest.h>

#include "tests/tiff/reader/TiffTestUtil.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFTags.h"
#include "tiff/TIFFWriterLayout.h"

using namespace tifftest;

namespace {

// Checks in two passes how a page's pixel format and its record become a stored TIFF page. The
// rows of kLayouts hold inputs and expected outcome. The first pass runs TIFFPlanRows, hands its
// plan to TIFFNegotiateLayout and compares the results in memory; the second saves a real bitmap
// with the same inputs and reads the tags back from the stream. The palette kind is given to the
// first pass, but in the second it has to come out of the pixels, so PageFor paints a page that
// leads to it. Both passes share one table, so a new row is checked both ways.
constexpr auto kNone = TTIFFPalette::None;
constexpr auto kGrey = TTIFFPalette::Grey;
constexpr auto kColour = TTIFFPalette::Colour;

// Filled by position in kLayouts, so the field order is part of the table: two swapped integers
// would still compile. The first source line of a row ends with palette, the second starts with
// the stored row format.
struct LayoutCase {
  const char* name;
  // The bitmap and its record.
  TVLPixelFormat pf;
  // Goes to the planner and the negotiation, and makes PageFor give the bitmap an alpha ramp.
  bool alpha;
  // What the record asks for, which may disagree with the bitmap: bilevel_with_colour_record pairs
  // a vl1g page with 8 bits and 3 samples and is stored as 24-bit colour.
  int bits, spp;
  TIOTIFFPhotometInterpret ph;
  TIOTIFFCompression comp;
  TIOJPEGColorspace jpeg;
  int fillOrder;
  TTIFFPalette palette;  // what the quantizer finds, where the plan asks for a palette
  // The stored page.
  TVLPixelFormat rows;
  // The size of the palette the plan asks for comes first, and is 0 for palette_bitmap too,
  // although that page is stored with photometric 3. The others are raw tag values; samples counts
  // an alpha sample as well, so colour with alpha is 4 and inks with alpha 5. Predictor 1 means
  // none, 2 horizontal differencing.
  int colours, code, photometric, bitsPerSample, samples, predictor;
  // Kept apart from the input alpha because a page can lose it: rgb_alpha_deflate_drops_alpha goes
  // in with alpha and is stored with 3 samples.
  bool extraAlpha, fax;
  // The record's own value after the save. The tag alone could not tell ioTIFF_ZIP from
  // ioTIFF_DEFLATE, as both are stored as 32946, and a compression that does not fit the page has
  // to come back as ioTIFF_UNCOMPRESSED.
  TIOTIFFCompression written;
};

// Lets GoogleTest print a failing parameter by its name instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& o, const LayoutCase& c) { return o << c.name; }

// The rows that are not JPEG carry it as well, and it leaves no trace in them: rgb_lzw_predictor
// still expects photometric 2, where rgb_jpeg_ycbcr expects 6.
constexpr TIOJPEGColorspace kYCC = ioJPEG_YCbCr;

// Neighbouring rows often differ in one input to show what decides the outcome. With a 16-bit,
// one-sample record, rgb_sixteen_bit_grey keeps 16 bits and photometric 1, while
// rgb_sixteen_bit_palette_is_eight asks for a palette and drops to 8 bits and photometric 3.
// Likewise grey8_jpeg_grey stays one sample, but the YCbCr colour space turns the same page into
// three. Names become test names, so they must be unique and use only letters, digits and
// underscores.
const LayoutCase kLayouts[] = {
    // Bilevel pages: fax codes, inverted rows, MinIsWhite.
    {"bilevel_g4", vl1g, false, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, kYCC, 1, kNone,
     vl1g, 0, 4, 0, 1, 1, 1, false, true, ioTIFF_G4FAX},
    {"bilevel_g3_2d_fill2", vl1g, false, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G3FAX2D, kYCC, 2, kNone,
     vl1g, 0, 3, 0, 1, 1, 1, false, true, ioTIFF_G3FAX2D},
    {"bilevel_mh", vl1g, false, 1, 1, ioTIFF_WHITEISZERO, ioTIFF_CCITT1D, kYCC, 1, kNone,
     vl1g, 0, 2, 0, 1, 1, 1, false, true, ioTIFF_CCITT1D},
    {"bilevel_lzw_no_predictor", vl1g, false, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_LZW, kYCC, 1, kNone,
     vl1g, 0, 5, 1, 1, 1, 1, false, false, ioTIFF_LZW},
    {"bilevel_with_colour_record", vl1g, false, 8, 3, ioTIFF_RGB, ioTIFF_UNCOMPRESSED, kYCC, 1, kNone,
     vl24RGB, 0, 1, 2, 8, 3, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"bilevel_grey_alpha_record", vl1g, false, 8, 2, ioTIFF_BLACKISZERO, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 2, 8, 3, 2, false, false, ioTIFF_LZW},
    {"colour_to_bilevel_g4", vl24RGB, false, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, kYCC, 1, kNone,
     vl1g, 0, 4, 0, 1, 1, 1, false, true, ioTIFF_G4FAX},
    // Colour pages.
    {"rgb_lzw_predictor", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 2, 8, 3, 2, false, false, ioTIFF_LZW},
    {"rgb_alpha_lzw", vl24RGB, true, 8, 3, ioTIFF_RGB, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 2, 8, 4, 1, true, false, ioTIFF_LZW},
    {"rgb_alpha_deflate_drops_alpha", vl24RGB, true, 8, 3, ioTIFF_RGB, ioTIFF_ZIP, kYCC, 1, kNone,
     vl24RGB, 0, 32946, 2, 8, 3, 1, false, false, ioTIFF_ZIP},
    {"rgb_g4_falls_back", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_G4FAX, kYCC, 1, kNone,
     vl24RGB, 0, 1, 2, 8, 3, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"rgb_deflate_code", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_DEFLATE, kYCC, 1, kNone,
     vl24RGB, 0, 32946, 2, 8, 3, 1, false, false, ioTIFF_DEFLATE},
    {"rgb_unknown_is_uncompressed", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_UNKNOWN, kYCC, 1, kNone,
     vl24RGB, 0, 1, 2, 8, 3, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"rgb_grey_alpha_record", vl24RGB, true, 8, 2, ioTIFF_BLACKISZERO, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 1, 2, 8, 4, 1, true, false, ioTIFF_UNCOMPRESSED},
    {"rgb_cielab", vl24RGB, false, 8, 3, ioTIFF_CIELAB, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 8, 8, 3, 1, false, false, ioTIFF_LZW},
    {"lab_bitmap_travels_as_colour", vlCIELab, false, 8, 3, ioTIFF_RGB, ioTIFF_PACKBITS, kYCC, 1, kNone,
     vl24RGB, 0, 32773, 2, 8, 3, 1, false, false, ioTIFF_PACKBITS},
    {"rgb_as_inks", vl24RGB, false, 8, 3, ioTIFF_CMYK, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 5, 8, 4, 1, false, false, ioTIFF_LZW},
    {"rgb_four_sample_record_stays_rgb", vl24RGB, false, 8, 4, ioTIFF_CMYK, ioTIFF_LZW, kYCC, 1, kNone,
     vl24RGB, 0, 5, 2, 8, 3, 2, false, false, ioTIFF_LZW},
    // Palettes: quantized colour or grey.
    {"rgb_palette_lzw", vl24RGB, false, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_LZW, kYCC, 1, kColour,
     vl24RGB, 256, 5, 3, 8, 1, 1, false, false, ioTIFF_LZW},
    {"rgb_palette_g4_is_uncompressed", vl24RGB, false, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_G4FAX, kYCC, 1, kColour,
     vl24RGB, 256, 1, 3, 8, 1, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"rgb_palette_found_grey", vl24RGB, false, 8, 1, ioTIFF_RGBPALETTE, ioTIFF_PACKBITS, kYCC, 1, kGrey,
     vl24RGB, 256, 32773, 1, 8, 1, 1, false, false, ioTIFF_PACKBITS},
    {"rgb_four_bit_palette", vl24RGB, false, 4, 1, ioTIFF_RGBPALETTE, ioTIFF_UNCOMPRESSED, kYCC, 1, kColour,
     vl24RGB, 16, 1, 3, 4, 1, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"rgb_sixteen_bit_grey", vl24RGB, false, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_ZIP, kYCC, 1, kGrey,
     vl24RGB, 256, 32946, 1, 16, 1, 1, false, false, ioTIFF_ZIP},
    {"rgb_sixteen_bit_palette_is_eight", vl24RGB, false, 16, 1, ioTIFF_RGBPALETTE, ioTIFF_LZW, kYCC, 1, kColour,
     vl24RGB, 256, 5, 3, 8, 1, 1, false, false, ioTIFF_LZW},
    {"palette_bitmap", vl8p, false, 8, 3, ioTIFF_RGB, ioTIFF_PACKBITS, kYCC, 1, kNone,
     vl8p, 0, 32773, 3, 8, 1, 1, false, false, ioTIFF_PACKBITS},
    // Formats with their own sample layout.
    {"grey8_default_record", vl8g, false, 8, 3, ioTIFF_RGB, ioTIFF_LZW, kYCC, 1, kNone,
     vl8g, 0, 5, 1, 8, 1, 1, false, false, ioTIFF_LZW},
    {"grey8_g4_falls_back", vl8g, false, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_G4FAX, kYCC, 1, kNone,
     vl8g, 0, 1, 1, 8, 1, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"grey16_deflate", vl16g, false, 16, 1, ioTIFF_BLACKISZERO, ioTIFF_ZIP, kYCC, 1, kNone,
     vl16g, 0, 32946, 1, 16, 1, 1, false, false, ioTIFF_ZIP},
    {"float", vl32f, false, 32, 1, ioTIFF_BLACKISZERO, ioTIFF_UNCOMPRESSED, kYCC, 1, kNone,
     vl32f, 0, 1, 1, 32, 1, 1, false, false, ioTIFF_UNCOMPRESSED},
    {"rgb48_lzw_no_predictor", vl48RGB, false, 16, 3, ioTIFF_RGB, ioTIFF_LZW, kYCC, 1, kNone,
     vl48RGB, 0, 5, 2, 16, 3, 1, false, false, ioTIFF_LZW},
    {"cmyk_alpha_packbits", vlCMYK, true, 8, 4, ioTIFF_CMYK, ioTIFF_PACKBITS, kYCC, 1, kNone,
     vlCMYK, 0, 32773, 5, 8, 5, 1, true, false, ioTIFF_PACKBITS},
    // JPEG.
    {"rgb_jpeg_ycbcr", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_JPEG, kYCC, 1, kNone,
     vl24RGB, 0, 7, 6, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"rgb_jpeg_rgb", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_JPEG, ioJPEG_RGB, 1, kNone,
     vl24RGB, 0, 7, 2, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"rgb_jpeg_ycbcrk_is_rgb", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_JPEG, ioJPEG_YCbCrK, 1, kNone,
     vl24RGB, 0, 7, 2, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"rgb_old_jpeg", vl24RGB, false, 8, 3, ioTIFF_RGB, ioTIFF_OLDJPEG, kYCC, 1, kNone,
     vl24RGB, 0, 6, 6, 8, 3, 1, false, false, ioTIFF_OLDJPEG},
    {"grey8_jpeg_grey", vl8g, false, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_JPEG, ioJPEG_GRAYLEV, 1, kNone,
     vl8g, 0, 7, 1, 8, 1, 1, false, false, ioTIFF_JPEG},
    {"grey8_jpeg_colour", vl8g, false, 8, 1, ioTIFF_BLACKISZERO, ioTIFF_JPEG, kYCC, 1, kNone,
     vl24RGB, 0, 7, 6, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"bilevel_jpeg_is_colour", vl1g, false, 1, 1, ioTIFF_BLACKISZERO, ioTIFF_JPEG, kYCC, 1, kNone,
     vl24RGB, 0, 7, 6, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"cmyk_jpeg_ycbcr_goes_as_colour", vlCMYK, false, 8, 4, ioTIFF_CMYK, ioTIFF_JPEG, kYCC, 1, kNone,
     vl24RGB, 0, 7, 6, 8, 3, 1, false, false, ioTIFF_JPEG},
    {"cmyk_jpeg_cmyk", vlCMYK, false, 8, 4, ioTIFF_CMYK, ioTIFF_OLDJPEG, ioJPEG_CMYK, 1, kNone,
     vlCMYK, 0, 6, 5, 8, 4, 1, false, false, ioTIFF_OLDJPEG},
    {"cmyk_jpeg_grey_keeps_inks", vlCMYK, false, 8, 4, ioTIFF_CMYK, ioTIFF_JPEG, ioJPEG_GRAYLEV, 1, kNone,
     vlCMYK, 0, 7, 5, 8, 4, 1, false, false, ioTIFF_JPEG},
};

TTIFFRowPlan Plan(const LayoutCase& c) {
  return TIFFPlanRows(c.pf, c.alpha, TTIFFLayoutRecord{c.bits, c.spp, c.ph, c.comp}, c.jpeg);
}

// Carries no state; it only ties both tests to the one instantiation at the end, which runs each
// of them for each row of the table.
class LayoutTable : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, Negotiates) {
  const LayoutCase& c = GetParam();
  const TTIFFRowPlan plan = Plan(c);
  EXPECT_EQ(plan.RowFormat, c.rows);
  EXPECT_EQ(plan.PaletteColours, c.colours);
  // No pixels are quantized here: the case supplies the kind of palette, and only where the plan
  // asked for one. For rgb_palette_found_grey that is 256 colours and Grey, which must give
  // photometric 1 instead of 3.
  const TTIFFPageLayout l =
      TIFFNegotiateLayout(plan, plan.PaletteColours ? c.palette : kNone, c.alpha, c.jpeg, c.fillOrder);
  EXPECT_EQ(l.Compression, c.code);
  EXPECT_EQ(l.PhotometricTag, c.photometric);
  EXPECT_EQ(l.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(l.SamplesPerPixel, c.samples);
  EXPECT_EQ(l.Predictor, c.predictor);
  EXPECT_EQ(l.Alpha, c.extraAlpha);
  EXPECT_EQ(l.Fax, c.fax);
  // Outside fax the value is compared with itself and so left open; the second pass checks that
  // such files have no FillOrder tag.
  EXPECT_EQ(l.FillOrder, c.fax ? c.fillOrder : l.FillOrder);
  // One- and two-dimensional Group 3 share compression code 3, so only this option bit tells them
  // apart.
  if (c.comp == ioTIFF_G3FAX2D) {
    EXPECT_EQ(l.T4Options, kT4Option2D);
  }
  // The record then describes the written page.
  EXPECT_EQ(l.Written.BitsPerSample, c.bitsPerSample);
  EXPECT_EQ(l.Written.SamplesPerPixel, c.samples);
  EXPECT_EQ(l.Written.Compression, c.written);
  // Fax pages are stored white-is-zero, and the record must say so even when it came in as
  // ioTIFF_BLACKISZERO, as it does for bilevel_g4.
  if (c.fax) {
    EXPECT_EQ(l.Written.Photometric, ioTIFF_WHITEISZERO);
  }
}

// A page whose pixels make the quantizer find what the case says.
std::unique_ptr<TVLBitmap> PageFor(const LayoutCase& c) {
  // An L*a*b* page is made as 24-bit colour and converted further down, after the painting, which
  // handles only 24-bit pages.
  const TVLPixelFormat made = c.pf == vlCIELab ? vl24RGB : c.pf;
  // A width of 31 is no multiple of 8, so packed bilevel rows end inside a byte.
  auto bmp = TestPage(made, 31, 17);
  if (c.palette == kGrey || c.bits == 1) {
    for (int y = 0; y < bmp->Height(); ++y)
      for (int x = 0; x < bmp->Width(); ++x) {
        // For one-bit records a diagonal pattern of pure black and white, black where x + y
        // divides by 3. Otherwise a ramp from 0 to 30 * 8 = 240, which fits a byte; equal channels
        // leave the quantizer nothing but greys.
        const uint8_t v = c.bits == 1 ? ((x + y) % 3 ? 255 : 0) : static_cast<uint8_t>(x * 8);
        if (made == vl24RGB) bmp->SetPixels(x, y, CreateRGB(v, v, v));
      }
  }
  if (c.pf == vlCIELab) bmp->SetPixelFormat(vlCIELab);
  // The ramp ends at 240, so the channel is never entirely opaque; the writer drops a channel that
  // is.
  if (c.alpha)
    for (int y = 0; y < bmp->Height(); ++y)
      for (int x = 0; x < bmp->Width(); ++x) bmp->SetAlpha(x, y, static_cast<uint8_t>(x * 8));
  return bmp;
}

TEST_P(LayoutTable, IsWhatTheWriterWrites) {
  const LayoutCase& c = GetParam();
  auto bmp = PageFor(c);
  TIOParams p;
  p.BitsPerSample = c.bits, p.SamplesPerPixel = c.spp;
  p.TIFF_PhotometInterpret = c.ph;
  p.TIFF_Compression = c.comp;
  p.TIFF_JPEGColorSpace = c.jpeg;
  p.TIFF_FillOrder = c.fillOrder;
  TVLMemoryStream s;
  bool aborting = false;
  // The return value is the number of pages in the file after the save, here the one just written.
  ASSERT_EQ(SavePage(s, false, bmp.get(), p, aborting), 1);
  TVLMemoryStream in(s.Memory(), static_cast<size_t>(s.Size()));
  bool le = true, big = false;
  int64_t first = 0;
  int dps = 4, pages = 0;
  // Comes before the directory reader is made, which needs the byte order and the big flag found
  // here; first then locates the directory.
  ASSERT_TRUE(ReadTIFFHeader(in, nullptr, le, first, dps, big));
  TVLTIFFIFDReader r(&in, le, big, 0);
  ASSERT_TRUE(r.ReadIFD(0, pages, first));
  // The default of -1 makes a missing tag fail instead of passing for a real value.
  EXPECT_EQ(r.ReadInteger(kTagCompression, -1), c.code);
  EXPECT_EQ(r.ReadInteger(kTagPhotometric, -1), c.photometric);
  EXPECT_EQ(r.ReadInteger(kTagBitsPerSample, -1), c.bitsPerSample);
  EXPECT_EQ(r.ReadInteger(kTagSamplesPerPixel, -1), c.samples);
  // The tag may be left out when there is no predictor, so its absence counts as kPredictorNone,
  // which equals the table's 1.
  EXPECT_EQ(r.ReadInteger(kTagPredictor, kPredictorNone), c.predictor);
  EXPECT_EQ(r.FindTAG(kTagExtraSamples) >= 0, c.extraAlpha);
  // For pages that are not fax, -1 on both sides means the tag must be absent.
  EXPECT_EQ(r.ReadInteger(kTagFillOrder, -1), c.fax ? c.fillOrder : -1);
  // The save rewrites the caller's record, so p now holds the compression really used.
  EXPECT_EQ(p.TIFF_Compression, c.written);
  if (c.photometric == kPhotometricPalette) {
    EXPECT_GE(r.FindTAG(kTagColorMap), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, LayoutTable, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

}  // namespace
