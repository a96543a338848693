// TIFFLoadPage against libtiff: a corpus of layouts written by libtiff (and
// re-packed by tiffcp) must decode to libtiff's own pixels; hostile files
// must fail through Aborting without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "imaging/GlobalSettings.h"
#include "tests/tiff/reader/TiffTestUtil.h"

using namespace tifftest;

namespace {

// Turns the CMYK profile off for the lifetime of the object and puts the earlier setting back in
// the destructor. The member initializer runs before the constructor's body, so old holds the
// value from before the change. A failed ASSERT returns from the test early, and the destructor
// still restores the setting for the tests that follow.
struct KeepProfileSetting {
  bool old = VLGlobalSettings().UseCMYKProfile;
  KeepProfileSetting() { VLGlobalSettings().UseCMYKProfile = false; }  // libtiff uses the plain ink formula
  ~KeepProfileSetting() { VLGlobalSettings().UseCMYKProfile = old; }
};

// One layout for libtiff to write, with the largest MaxDifference against libtiff's own decoding
// that still passes.
struct ReadCase {
  Layout l;
  int tolerance;
};

// Sets the fields in which the cases differ most and leaves the rest of Layout at its defaults.
// The name does double duty as a file name and a gtest parameter name, so corpus names must be
// unique and made of letters, digits and underscores.
Layout L(std::string name, uint16_t spp, uint16_t bps, uint16_t ph, uint16_t comp = COMPRESSION_NONE) {
  Layout l;
  l.name = std::move(name);
  l.spp = spp, l.bps = bps, l.photometric = ph, l.compression = comp;
  return l;
}
// Takes the layout by value, so a shared base such as rgb stays unchanged while the copy is edited
// and returned.
Layout With(Layout l, const std::function<void(Layout&)>& f) {
  f(l);
  return l;
}

// Builds the parameter list for the suite below. It runs while gtest sets up its tests, outside
// any test body, so it only describes layouts and touches no files or settings.
std::vector<ReadCase> Corpus() {
  std::vector<ReadCase> v;
  // The default tolerance of 1 leaves room for rounding. JPEG and YCbCr cases pass 3, because the
  // inverse transform and the colour conversion may round differently in two decoders.
  auto add = [&](Layout l, int tol = 1) { v.push_back({std::move(l), tol}); };
  const Layout rgb = L("rgb8", 3, 8, PHOTOMETRIC_RGB);
  add(rgb);
  add(With(L("rgb8_lzw_pred", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW), [](Layout& l) { l.predictor = 2; }));
  add(L("rgb8_deflate", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE));
  add(With(L("rgb8_deflate8_pred", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_DEFLATE), [](Layout& l) { l.predictor = 2; }));
  add(L("rgb8_packbits", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_PACKBITS));
  // Copies of rgb arrive with the name rgb8, so each of them has to set its own; gtest rejects a
  // suite with duplicate parameter names.
  add(With(rgb, [](Layout& l) { l.name = "rgb8_bigendian"; l.bigEndian = true; }));
  add(With(rgb, [](Layout& l) { l.name = "rgb8_bigtiff"; l.bigTIFF = true; }));
  add(With(rgb, [](Layout& l) { l.name = "rgb8_bigtiff_be"; l.bigTIFF = true; l.bigEndian = true; }));
  add(With(rgb, [](Layout& l) { l.name = "rgb8_planar"; l.planar = PLANARCONFIG_SEPARATE; }));
  add(With(L("rgb8_planar_lzw", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW), [](Layout& l) { l.planar = PLANARCONFIG_SEPARATE; l.predictor = 2; }));
  add(With(rgb, [](Layout& l) { l.name = "rgb8_tiles"; l.tileW = 16, l.tileH = 16; }));
  add(With(L("rgb8_tiles_lzw", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW), [](Layout& l) { l.tileW = 32, l.tileH = 16; }));
  add(With(L("rgb8_tiles_deflate_be", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE), [](Layout& l) { l.tileW = 16, l.tileH = 32; l.bigEndian = true; }));
  // libtiff premultiplies unassociated alpha on decoding, so the fixtures carry associated alpha.
  add(With(L("rgba8", 4, 8, PHOTOMETRIC_RGB), [](Layout& l) { l.extra = EXTRASAMPLE_ASSOCALPHA; }));
  add(L("rgb16", 3, 16, PHOTOMETRIC_RGB));
  add(With(L("rgb16_be_lzw_pred", 3, 16, PHOTOMETRIC_RGB, COMPRESSION_LZW), [](Layout& l) { l.bigEndian = true; l.predictor = 2; }));
  add(L("grey8", 1, 8, PHOTOMETRIC_MINISBLACK));
  add(L("grey8_white", 1, 8, PHOTOMETRIC_MINISWHITE));
  add(L("grey8_lzw", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW));
  add(With(L("grey8_tiles_packbits", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_PACKBITS), [](Layout& l) { l.tileW = 16, l.tileH = 16; }));
  add(L("grey4", 1, 4, PHOTOMETRIC_MINISBLACK));
  add(L("grey2", 1, 2, PHOTOMETRIC_MINISBLACK));
  add(L("grey16", 1, 16, PHOTOMETRIC_MINISBLACK));
  add(With(L("grey16_be", 1, 16, PHOTOMETRIC_MINISWHITE), [](Layout& l) { l.bigEndian = true; }));
  add(With(L("grey8_alpha", 2, 8, PHOTOMETRIC_MINISBLACK), [](Layout& l) { l.extra = EXTRASAMPLE_ASSOCALPHA; }));
  add(L("bilevel_white", 1, 1, PHOTOMETRIC_MINISWHITE));
  add(L("bilevel_black", 1, 1, PHOTOMETRIC_MINISBLACK));
  add(L("bilevel_g4", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4));
  add(L("bilevel_g3", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX3));
  add(L("bilevel_mh", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTRLE));
  add(L("bilevel_g4_black", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_CCITTFAX4));
  // The same fax coding with the bits of every byte stored in reverse order, so a code byte 0x80
  // stands in the file as 0x01 and has to be turned round before decoding.
  add(With(L("bilevel_g4_fill2", 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4), [](Layout& l) { l.fillOrder = FILLORDER_LSB2MSB; }));
  add(L("bilevel_lzw", 1, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW));
  add(With(L("bilevel_tiles", 1, 1, PHOTOMETRIC_MINISBLACK), [](Layout& l) { l.tileW = 16, l.tileH = 16; }));
  add(L("palette8", 1, 8, PHOTOMETRIC_PALETTE));
  add(L("palette4_lzw", 1, 4, PHOTOMETRIC_PALETTE, COMPRESSION_LZW));
  add(L("palette1", 1, 1, PHOTOMETRIC_PALETTE));
  add(L("palette1_g4", 1, 1, PHOTOMETRIC_PALETTE, COMPRESSION_CCITTFAX4));
  add(L("cmyk8", 4, 8, PHOTOMETRIC_SEPARATED));
  add(With(L("cmyk8_planar", 4, 8, PHOTOMETRIC_SEPARATED), [](Layout& l) { l.planar = PLANARCONFIG_SEPARATE; }));
  // A JPEG strip other than the last has to hold whole rows of coded blocks. 16 rows suit both
  // plain 8-row blocks and the 16-row units of vertically subsampled colour.
  add(With(L("rgb_jpeg_ycbcr", 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG), [](Layout& l) { l.rowsPerStrip = 16; }), 3);
  add(With(L("rgb_jpeg_rgb", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG), [](Layout& l) { l.rowsPerStrip = 16; }), 3);
  add(With(L("grey_jpeg", 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_JPEG), [](Layout& l) { l.rowsPerStrip = 16; }), 3);
  add(With(L("ycbcr_jpeg_tiles", 3, 8, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG), [](Layout& l) { l.tileW = 16, l.tileH = 16; }), 3);
  add(With(L("ycbcr_raw_2x1", 3, 8, PHOTOMETRIC_YCBCR), [](Layout& l) { l.subH = 2, l.subV = 1; }), 3);
  // Raw subsampled data is stored in blocks of subH x subV pixels sharing one Cb and one Cr. 36 x
  // 22 divides evenly for 2x2 (18 x 11 blocks) and for 4x2 (9 x 11), so no block hangs over the
  // edge.
  add(With(L("ycbcr_raw_2x2", 3, 8, PHOTOMETRIC_YCBCR), [](Layout& l) { l.subH = 2, l.subV = 2; l.w = 36; l.h = 22; }), 3);
  add(With(L("ycbcr_raw_4x2", 3, 8, PHOTOMETRIC_YCBCR), [](Layout& l) { l.subH = 4, l.subV = 2; l.w = 36; l.h = 22; }), 3);
  return v;
}

// gtest finds this by argument-dependent lookup and prints the case's name on failure; without it
// the parameter would be shown as a dump of its bytes.
void PrintTo(const ReadCase& c, std::ostream* o) { *o << c.l.name; }

// The fixture holds no state: the settings guard and the scratch directory live in the test body,
// so every case starts afresh.
class ReaderCorpus : public testing::TestWithParam<ReadCase> {};

// Writes the layout with libtiff, takes libtiff's decoding once as the reference, then loads the
// same file twice, as 24-bit and in its native pixel format. Both bitmaps must match the one
// reference, and the record must report the properties of the file, not those of the bitmap it was
// converted to.
TEST_P(ReaderCorpus, DecodesLikeLibTiff) {
  const ReadCase& c = GetParam();
  KeepProfileSetting keep;
  vltest::ScratchDir dir;
  const std::string path = dir.File(c.l.name + ".tif");
  ASSERT_TRUE(WriteWithLibTiff(path, c.l)) << "libtiff refused the fixture";
  vltest::WriteFuzzSeed("tiff_load_fuzzer", "r_" + c.l.name, ReadAll(path));
  OraclePage o = LibTiffDecode(path);
  ASSERT_TRUE(o.ok);
  for (bool native : {false, true}) {
    SCOPED_TRACE(native ? "native pixel format" : "24-bit");
    TVLBitmap bmp;
    TIOParams p;
    p.NativePixelFormat = native;
    int pages = 0;
    std::unique_ptr<TVLBitmap> alpha;
    ASSERT_FALSE(LoadFile(path, bmp, p, pages, &alpha));
    EXPECT_EQ(pages, 1);
    EXPECT_EQ(p.BitsPerSample, c.l.bps);
    EXPECT_EQ(p.SamplesPerPixel, c.l.spp);
    // The two resolutions differ, so a reader that swapped the axes would fail here.
    EXPECT_EQ(p.DpiX(), 200);
    EXPECT_EQ(p.DpiY(), 100);
    EXPECT_EQ(p.TIFF_ByteOrder, c.l.bigEndian ? ioBigEndian : ioLittleEndian);
    EXPECT_EQ(p.TIFF_BigTIFF, c.l.bigTIFF);
    EXPECT_LE(MaxDifference(bmp, o), c.tolerance);
    // Alpha comes back as a separate bitmap with one byte per pixel. Row 3, column 5 is sampled in
    // both, which is index 3 * w + 5 in the reference, and must match exactly since alpha needs no
    // colour conversion.
    if (c.l.extra) {
      ASSERT_TRUE(alpha);
      uint32_t px = o.rgba[3 * o.w + 5];
      EXPECT_EQ(alpha->GetScanline(3)[5], TIFFGetA(px));
    }
  }
}

// The generator makes the layout name the last part of the test name, so a single case can be run
// with a filter such as LibTiffWritten/ReaderCorpus.DecodesLikeLibTiff/rgb8_lzw.
INSTANTIATE_TEST_SUITE_P(LibTiffWritten, ReaderCorpus, testing::ValuesIn(Corpus()),
                         [](const testing::TestParamInfo<ReadCase>& i) { return i.param.l.name; });

// With no process-wide conversion function set, colour rows go through the
// library's own conversion instead of being left unwritten.
TEST(TIFFReader, ColourPagesDecodeWithoutAConversionFunction) {
  KeepProfileSetting keep;
  // Clears the process-wide function while the object lives and restores it on every way out of
  // the test, a failed ASSERT included. Leaving it null would change how later tests in the same
  // process convert colour.
  struct KeepFunction {
    TVLConvertColorFunction old = VLGlobalSettings().ConvertColorFunction;
    KeepFunction() { VLGlobalSettings().ConvertColorFunction = nullptr; }
    ~KeepFunction() { VLGlobalSettings().ConvertColorFunction = old; }
  } none;
  vltest::ScratchDir dir;
  for (const Layout& l : {L("rgb8", 3, 8, PHOTOMETRIC_RGB), L("rgb8_lzw", 3, 8, PHOTOMETRIC_RGB, COMPRESSION_LZW),
                          L("cmyk8", 4, 8, PHOTOMETRIC_SEPARATED)}) {
    SCOPED_TRACE(l.name);
    const std::string path = dir.File(l.name + ".tif");
    ASSERT_TRUE(WriteWithLibTiff(path, l));
    TVLBitmap bmp;
    TIOParams p;
    int pages = 0;
    ASSERT_FALSE(LoadFile(path, bmp, p, pages));
    EXPECT_LE(MaxDifference(bmp, LibTiffDecode(path)), 1);
  }
}

// Files that tiffcp re-packs from a plain source, one option set each.
TEST(TIFFReader, ReadsWhatTiffcpWrites) {
  // The skip returns from the whole test, so the tiff2bw check at its end is left out as well.
  if (!vltest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp is not installed";
  KeepProfileSetting keep;
  vltest::ScratchDir dir;
  Layout src = L("src", 3, 8, PHOTOMETRIC_RGB);
  // The size is no multiple of the 32 x 16 tiles or the 7-row strips used below: 70 = 2 * 32 + 6
  // and 45 = 2 * 16 + 13 leave partial tiles at the right and bottom, and 45 = 6 * 7 + 3 leaves a
  // short last strip. Two pages make the reader follow the directory link in each re-packed file.
  src.w = 70, src.h = 45, src.pages = 2;
  const std::string in = dir.File("src.tif");
  ASSERT_TRUE(WriteWithLibTiff(in, src));
  const char* options[] = {"-c none", "-c lzw:2", "-c zip", "-c packbits", "-c jpeg:90 -r 16", "-B", "-L -c lzw",
                           "-8", "-8 -B -c zip", "-t -w 32 -l 16", "-p separate", "-p separate -c zip", "-r 7 -c lzw"};
  int n = 0;
  for (const char* opt : options) {
    SCOPED_TRACE(opt);
    const std::string out = dir.File("cp" + std::to_string(n++) + ".tif");
    ASSERT_EQ(RunTool(std::string("tiffcp ") + opt + " '" + in + "' '" + out + "'"), 0);
    for (int page = 0; page < 2; ++page) {
      OraclePage o = LibTiffDecode(out, page);
      ASSERT_TRUE(o.ok);
      TVLBitmap bmp;
      TIOParams p;
      p.SetTIFF_ImageIndex(page);
      int pages = 0;
      ASSERT_FALSE(LoadFile(out, bmp, p, pages));
      // The count is that of the whole file, whichever page was asked for.
      EXPECT_EQ(pages, 2);
      // Only the JPEG option loses data on the way to pixels; every other packing has to give
      // libtiff's pixels exactly.
      EXPECT_LE(MaxDifference(bmp, o), std::strstr(opt, "jpeg") ? 3 : 0);
    }
  }
  // Grey and fax pages from the tools that make them.
  if (vltest::HaveTool("tiff2bw")) {
    // The tool check is nested, so a machine with tiffcp but without tiff2bw still runs everything
    // above.
    const std::string bw = dir.File("bw.tif");
    ASSERT_EQ(RunTool("tiff2bw '" + in + "' '" + bw + "'"), 0);
    TVLBitmap bmp;
    TIOParams p;
    int pages = 0;
    ASSERT_FALSE(LoadFile(bw, bmp, p, pages));
    EXPECT_LE(MaxDifference(bmp, LibTiffDecode(bw)), 0);
  }
}

// A page of a TIFF as our writer makes it, for the edge cases below.
std::vector<uint8_t> OurPage(TVLBitmap& bmp, TIOParams p) {
  TVLMemoryStream s;
  bool aborting = false;
  // Passing false starts a new file instead of appending a page, so the page's directory is the
  // first one, which is where PatchTag looks.
  SavePage(s, false, &bmp, p, aborting);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// Rewrites a value of the first directory of a little-endian file in place.
void PatchTag(std::vector<uint8_t>& f, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
  // Bytes 4 to 7 of a classic header hold the offset of the first directory. That starts with a
  // 16-bit entry count, followed by 12-byte entries of tag (2), type (2), count (4) and value or
  // offset (4). With the directory at 200, entry 3 begins at 200 + 2 + 36 = 238.
  uint32_t dir = VLLoad32(&f[4], true);
  uint16_t n = VLLoad16(&f[dir], true);
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t* e = &f[dir + 2 + 12 * i];
    if (VLLoad16(e, true) == tag) {
      VLStore16(e + 2, type, true);
      VLStore32(e + 4, count, true);
      // Storing the value as 32 little-endian bits also serves 16-bit types: a single short lands
      // in the first two bytes, and two shorts can be packed as a | (b << 16). Longer values need
      // an offset here, and the caller must append the data first, since this function never
      // changes the file's size.
      VLStore32(e + 8, value, true);
      return;
    }
  }
  // The entry must already exist, as nothing is inserted. A missing tag marks the test as failed
  // but lets it run on with the file unchanged.
  ADD_FAILURE() << "tag " << tag << " not in the page";
}

// Each block writes a page with our own writer, changes one tag in the finished bytes and checks
// how the reader interprets the result. Patching gives tag combinations without asking the writer
// to produce them.
TEST(TIFFReader, EdgeCasesOfTheRecord) {
  auto bmp = TestPage(vl1g, 40, 12);
  TIOParams w;
  w.BitsPerSample = 1, w.SamplesPerPixel = 1, w.TIFF_Compression = ioTIFF_G4FAX;
  std::vector<uint8_t> g4 = OurPage(*bmp, w);
  // Photometric 0 and 1 of the same fax data give inverted bitmaps.
  TVLBitmap a, b;
  TIOParams pa, pb;
  int pages = 0;
  ASSERT_FALSE(LoadBytes(g4, a, pa, pages));
  std::vector<uint8_t> g4black = g4;
  PatchTag(g4black, 262, 3, 1, 1);
  ASSERT_FALSE(LoadBytes(g4black, b, pb, pages));
  ASSERT_EQ(a.PixelFormat(), vl1g);
  EXPECT_EQ(a.GetScanline(0)[0], bmp->GetScanline(0)[0]);
  // The cast is needed because ~ promotes its operand to int: ~0xF0 is 0xFFFFFF0F, and only its
  // low byte 0x0F can equal a scanline byte.
  EXPECT_EQ(b.GetScanline(0)[0], uint8_t(~bmp->GetScanline(0)[0]));

  // An uncompressed 1-bit page without a photometric tag is white-is-zero.
  TIOParams wu;
  wu.BitsPerSample = 1, wu.SamplesPerPixel = 1;
  std::vector<uint8_t> raw = OurPage(*bmp, wu);
  PatchTag(raw, 262, 3, 1, 2);  // photometric 2 is what a missing tag reads as
  TVLBitmap c;
  TIOParams pc;
  ASSERT_FALSE(LoadBytes(raw, c, pc, pages));
  EXPECT_EQ(c.GetScanline(0)[0], uint8_t(~bmp->GetScanline(0)[0]));

  // 118 pixels per centimetre.
  auto grey = TestPage(vl8g, 8, 8);
  std::vector<uint8_t> cm = OurPage(*grey, TIOParams());
  // Tag 296 is the resolution unit, and 3 means centimetres.
  PatchTag(cm, 296, 3, 1, 3);
  {
    // The horizontal resolution (282) is a rational of eight bytes, too long for the entry's value
    // field, so the entry holds an offset to a numerator and a denominator. PatchTag would
    // overwrite that offset; the loop follows it instead and stores 118 / 1.
    uint32_t dir = VLLoad32(&cm[4], true);
    uint16_t n = VLLoad16(&cm[dir], true);
    for (uint16_t i = 0; i < n; ++i) {
      uint8_t* e = &cm[dir + 2 + 12 * i];
      if (VLLoad16(e, true) == 282) {
        uint32_t off = VLLoad32(e + 8, true);
        VLStore32(&cm[off], 118, true), VLStore32(&cm[off + 4], 1, true);
      }
    }
  }
  TVLBitmap d;
  TIOParams pd;
  ASSERT_FALSE(LoadBytes(cm, d, pd, pages));
  // 118 per centimetre * 2.54 = 299.72 per inch. The record keeps the fraction, while DpiX drops
  // it and gives 299, not a rounded 300.
  EXPECT_NEAR(pd.EXIF_XResolution(), 299.72, 1e-9);
  EXPECT_EQ(pd.DpiX(), 299);

  // RowsPerStrip 0 means the whole page.
  std::vector<uint8_t> rps0 = OurPage(*grey, TIOParams());
  PatchTag(rps0, 278, 4, 1, 0);
  TVLBitmap e;
  TIOParams pe;
  ASSERT_FALSE(LoadBytes(rps0, e, pe, pages));
  // (7, 7) is the last pixel of the 8 x 8 page, so it matches only if the strip was taken to reach
  // the bottom row.
  EXPECT_EQ(e.GetPixels(7, 7), grey->GetPixels(7, 7));
}

// Asking for page 5 of a three-page file is not an error: the load does not abort and still
// reports the count, while the bitmap and the record passed in keep what they held. The 5 x 5
// bitmap filled with 77 and the document name are there to reveal any write.
TEST(TIFFReader, PageIndexPastTheEndLeavesEverythingAlone) {
  TVLMemoryStream s;
  auto bmp = TestPage(vl24RGB, 9, 9);
  for (int i = 0; i < 3; ++i) {
    TIOParams p;
    p.SetTIFF_ImageIndex(i);
    bool aborting = false;
    SavePage(s, i > 0, bmp.get(), p, aborting);
  }
  TVLBitmap target(5, 5, vl8g, 77);
  TIOParams p;
  p.SetTIFF_ImageIndex(5);
  p.TIFF_DocumentName = "untouched";
  std::vector<uint8_t> bytes(s.Memory(), s.Memory() + s.Size());
  int pages = 0;
  EXPECT_FALSE(LoadBytes(bytes, target, p, pages));
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(target.Width(), 5);
  EXPECT_EQ(target.GetPixel8(2, 2), 77);
  EXPECT_EQ(p.TIFF_DocumentName, "untouched");
  TVLMemoryStream view(bytes.data(), bytes.size());
  EXPECT_EQ(TIFFCountPages(view), 3);
  // Counting walks the directories but must leave the stream at its starting position, so that the
  // check on the next line, or a load, can begin from the same place.
  EXPECT_EQ(view.Position(), 0);
  EXPECT_TRUE(TIFFIsTIFF(view));
}

TEST(TIFFReader, SingleTileAndSubImage) {
  vltest::ScratchDir dir;
  Layout l = L("tiles", 3, 8, PHOTOMETRIC_RGB);
  l.w = 40, l.h = 40, l.tileW = 16, l.tileH = 16;
  const std::string path = dir.File("t.tif");
  ASSERT_TRUE(WriteWithLibTiff(path, l));
  TVLBitmap tile;
  TIOParams p;
  // Tiles are numbered from 0, row by row. 40 pixels need 3 tiles of 16 across, so tile 4 = 1 * 3
  // + 1 starts at pixel (16, 16) of the page.
  p.TIFF_GetTile = 4;  // second tile row, second column
  int pages = 0;
  ASSERT_FALSE(LoadFile(path, tile, p, pages));
  ASSERT_EQ(tile.Width(), 16);
  ASSERT_EQ(tile.Height(), 16);
  OraclePage o = LibTiffDecode(path);
  // Pixel (2, 3) of the tile is pixel (18, 19) of the page, found in the reference at 19 * w + 18.
  uint32_t px = o.rgba[(16 + 3) * o.w + 16 + 2];
  EXPECT_EQ(tile.GetPixels(2, 3), CreateRGB(uint8_t(TIFFGetR(px)), uint8_t(TIFFGetG(px)), uint8_t(TIFFGetB(px))));
}

TEST(TIFFReader, FloatGreyPagesWithEachPredictor) {
  vltest::ScratchDir dir;
  struct Case {
    uint16_t compression, predictor;
    bool bigEndian;
  };
  // Predictor 3 splits the bytes of a row's floats into planes, most significant first, and
  // differences the bytes, so its layout does not follow the file's byte order. Predictor 2
  // differences whole 32-bit words, so big-endian words must be put into host order before they
  // are summed. The cases keep these two paths apart.
  for (Case c : {Case{COMPRESSION_NONE, 0, false}, Case{COMPRESSION_ADOBE_DEFLATE, 3, false},
                 Case{COMPRESSION_ADOBE_DEFLATE, 3, true}, Case{COMPRESSION_LZW, 3, false}, Case{COMPRESSION_ADOBE_DEFLATE, 2, true}}) {
    SCOPED_TRACE(testing::Message() << c.compression << " predictor " << c.predictor << (c.bigEndian ? " MM" : " II"));
    Layout l = L("f", 1, 32, PHOTOMETRIC_MINISBLACK, c.compression);
    l.sampleFormat = SAMPLEFORMAT_IEEEFP;
    l.predictor = c.predictor;
    l.bigEndian = c.bigEndian;
    const std::string path = dir.File("f.tif");
    ASSERT_TRUE(WriteWithLibTiff(path, l));
    vltest::WriteFuzzSeed("tiff_load_fuzzer", "r_float" + std::to_string(c.predictor), ReadAll(path));
    TVLBitmap bmp;
    TIOParams p;
    p.NativePixelFormat = true;
    int pages = 0;
    ASSERT_FALSE(LoadFile(path, bmp, p, pages));
    ASSERT_EQ(bmp.PixelFormat(), vl32f);
    // The expected value is computed from the fixture's sample formula, not taken from libtiff's
    // decoding. The remainder is 0 to 999, so dividing by 999 gives floats from 0 to 1; a sample
    // of 1500 becomes 500 / 999, about 0.5005.
    for (uint32_t y = 0; y < l.h; ++y)
      for (uint32_t x = 0; x < l.w; ++x)
        ASSERT_FLOAT_EQ(bmp.GetPixel32f(int(x), int(y)), float(SampleValue(l, x, y, 0) % 1000) / 999.0f) << x << "," << y;
  }
}

// Float pages that tiffcp re-packs with the floating-point predictor, in both
// byte orders, decode to the values of the plain source.
TEST(TIFFReader, ReadsFloatPredictorPagesTiffcpWrites) {
  if (!vltest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp is not installed";
  vltest::ScratchDir dir;
  Layout l = L("f", 1, 32, PHOTOMETRIC_MINISBLACK);
  l.sampleFormat = SAMPLEFORMAT_IEEEFP;
  const std::string in = dir.File("plain.tif");
  ASSERT_TRUE(WriteWithLibTiff(in, l));
  int n = 0;
  // The number after the colon is the predictor, and -B asks for big-endian output. The last
  // option set cuts the page into strips of 5 rows, so the decoder has to start anew several times
  // within a page.
  for (const char* opt : {"-c lzw:3", "-c zip:3", "-B -c lzw:3", "-B -c zip:3", "-B -c zip:3 -r 5"}) {
    SCOPED_TRACE(opt);
    const std::string out = dir.File("cp" + std::to_string(n++) + ".tif");
    ASSERT_EQ(RunTool(std::string("tiffcp ") + opt + " '" + in + "' '" + out + "'"), 0);
    TVLBitmap bmp;
    TIOParams p;
    p.NativePixelFormat = true;
    int pages = 0;
    ASSERT_FALSE(LoadFile(out, bmp, p, pages));
    ASSERT_EQ(bmp.PixelFormat(), vl32f);
    for (uint32_t y = 0; y < l.h; ++y)
      for (uint32_t x = 0; x < l.w; ++x)
        ASSERT_FLOAT_EQ(bmp.GetPixel32f(int(x), int(y)), float(SampleValue(l, x, y, 0) % 1000) / 999.0f) << x << "," << y;
  }
}

// Orientations 1 to 4 keep width and height and can be compared with libtiff directly. 5 to 8 swap
// them, so the test takes the stored pixels as a reference and works out itself where each must
// appear.
TEST(TIFFReader, OrientationIsAppliedOnRequest) {
  vltest::ScratchDir dir;
  for (uint16_t orientation = 1; orientation <= 8; ++orientation)
    for (TVLPixelFormat pf : {vl24RGB, vl1g}) {
      SCOPED_TRACE(testing::Message() << "orientation " << orientation << (pf == vl1g ? " bilevel" : " colour"));
      Layout l = pf == vl1g ? L("o", 1, 1, PHOTOMETRIC_MINISBLACK) : L("o", 3, 8, PHOTOMETRIC_RGB);
      l.orientation = orientation;
      const std::string path = dir.File("o.tif");
      ASSERT_TRUE(WriteWithLibTiff(path, l));
      TVLBitmap bmp;
      TIOParams p;
      p.TIFF_EnableAdjustOrientation = true;
      int pages = 0;
      ASSERT_FALSE(LoadFile(path, bmp, p, pages));
      // The record still gives the orientation stored in the file, even though the bitmap has
      // already been turned.
      EXPECT_EQ(p.TIFF_Orientation(), orientation);
      if (orientation <= 4) {
        EXPECT_EQ(MaxDifference(bmp, LibTiffDecode(path)), 0);  // libtiff turns flipped pages upright
        continue;
      }
      // Rows and columns swap: stored pixel (c, r) shows at the TIFF 6.0 position.
      l.orientation = 1;
      // The file is written again with orientation 1 so that libtiff returns the pixels as stored.
      // bmp was loaded from the earlier contents, so the order of these steps matters.
      ASSERT_TRUE(WriteWithLibTiff(path, l));
      OraclePage o = LibTiffDecode(path);
      ASSERT_EQ(static_cast<uint32_t>(bmp.Width()), o.h);
      ASSERT_EQ(static_cast<uint32_t>(bmp.Height()), o.w);
      for (uint32_t r = 0; r < o.h; ++r)
        for (uint32_t c = 0; c < o.w; ++c) {
          // Stored rows become columns, counted from the left for 5 and 8 and from the right for 6
          // and 7; stored columns become rows, from the top for 5 and 6 and from the bottom for 7
          // and 8. With w = 4 and h = 3, stored pixel (0, 0) shows at (2, 0) for orientation 6 and
          // at (0, 3) for 8.
          int x = orientation == 5 || orientation == 8 ? int(r) : int(o.h - 1 - r);
          int y = orientation == 5 || orientation == 6 ? int(c) : int(o.w - 1 - c);
          ASSERT_EQ(bmp.GetPixels(x, y).r, TIFFGetR(o.rgba[r * o.w + c])) << c << "," << r;
        }
    }
}

// Directory shapes other writers leave that libtiff reads: BitsPerSample
// with more (equal) values than samples, and an empty directory behind the
// last page, whose link may point anywhere.
TEST(TIFFReader, DirectoryShapesOtherWritersLeave) {
  auto grey = TestPage(vl8g, 21, 9);
  const std::vector<uint8_t> page = OurPage(*grey, TIOParams());
  // The link to the next directory follows the last entry: 2 bytes of count and 12 per entry after
  // the directory's start. A directory at 200 with 12 entries has its link at 346.
  auto linkOfPage0 = [](const std::vector<uint8_t>& f) {
    const uint32_t dir = VLLoad32(&f[4], true);
    return dir + 2 + 12 * VLLoad16(&f[dir], true);
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
  };
  // Appends a directory made of these bytes and links page 0 to it.
  auto emptyDirectory = [&](std::vector<uint8_t> bytes) {
    // The bytes are captured by copy, because the returned function is stored in a Case and runs
    // after emptyDirectory's own parameter is gone.
    return [linkOfPage0, bytes](std::vector<uint8_t>& f) {
      const uint32_t at = static_cast<uint32_t>(f.size());
      f.insert(f.end(), bytes.begin(), bytes.end());
      VLStore32(&f[linkOfPage0(f)], at, true);
    };
  };
  // Links are little-endian, so 8, 0, 0, 0 points just behind the file header and F0 FF FF 7F is
  // 0x7FFFFFF0. The two-byte directory ends the file right after its zero count, with no link to
  // read at all.
  const Case cases[] = {
      {"bits 8,8,8 for one sample", [](auto& f) {
         // Three shorts take six bytes and do not fit the entry's four-byte field, so they go to
         // the end of the file. The offset is taken before the insertion, while the size still
         // marks where they will start.
         const uint32_t at = static_cast<uint32_t>(f.size());
         f.insert(f.end(), {8, 0, 8, 0, 8, 0});
         PatchTag(f, 258, 3, 3, at);
       }},
      {"bits 8,8 for one sample, in the value field", [](auto& f) { PatchTag(f, 258, 3, 2, 8 | (8 << 16)); }},
      // The empty directory's entry count (0), then its link, if any.
      {"empty directory, link 0", emptyDirectory({0, 0, 0, 0, 0, 0})},
      {"empty directory, link into the pixels", emptyDirectory({0, 0, 8, 0, 0, 0})},
      {"empty directory, link past the end", emptyDirectory({0, 0, 0xF0, 0xFF, 0xFF, 0x7F})},
      {"empty directory at the very end", emptyDirectory({0, 0})},
  };
  vltest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = page;
    c.patch(f);
    const std::string path = dir.File("shape.tif");
    WriteAll(path, f);
    TVLMemoryStream s(f.data(), f.size());
    // The appended directory has no entries and so must not count as a page.
    EXPECT_EQ(TIFFCountPages(s), 1);
    // Every counted page gives its parameters, and page 0 its pixels.
    TVLBitmap bmp;
    TIOParams p;
    int pages = 0;
    ASSERT_FALSE(LoadBytes(f, bmp, p, pages)) << p.TIFF_LoadError;
    EXPECT_EQ(MaxDifference(bmp, LibTiffDecode(path)), 0);
  }
}

// Damages valid files in one way each and states whether the load must abort or keep what it could
// read. Separate uncompressed, Deflate, JPEG and LZW pages let the damage reach each decoder
// behind an otherwise valid directory.
TEST(TIFFReader, HostileFilesFailCleanly) {
  auto grey = TestPage(vl8g, 32, 16);
  const std::vector<uint8_t> good = OurPage(*grey, TIOParams());
  TIOParams dz;
  dz.TIFF_Compression = ioTIFF_ZIP;
  const std::vector<uint8_t> deflate = OurPage(*grey, dz);
  auto rgb = TestPage(vl24RGB, 32, 16);
  TIOParams j;
  j.TIFF_Compression = ioTIFF_JPEG;
  const std::vector<uint8_t> jpeg = OurPage(*rgb, j);
  TIOParams l;
  l.TIFF_Compression = ioTIFF_LZW;
  const std::vector<uint8_t> lzw = OurPage(*rgb, l);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::function<void(std::vector<uint8_t>&)> patch;
    bool aborts;
  };
  // Finds the strip data through the library's own directory reader. The patches call it before
  // they overwrite any bytes, while the directory is still intact.
  auto stripOffsetOf = [](const std::vector<uint8_t>& f) {
    TVLMemoryStream s(f.data(), f.size());
    TVLTIFFIFDReader r(&s, true, false, 0);
    int n = 0;
    r.ReadIFD(0, n, VLLoad32(&f[4], true));
    return static_cast<uint32_t>(r.ReadInteger(273));
  };
  std::vector<Case> cases = {
      {"bits 8,8,16", good, [](auto& f) {
         // Unequal depths must be refused, whereas surplus but equal ones (8, 8, 8 for one sample)
         // are accepted in DirectoryShapesOtherWritersLeave.
         f.insert(f.end(), {8, 0, 8, 0, 16, 0});
         PatchTag(f, 258, 3, 3, static_cast<uint32_t>(f.size() - 6));
       }, true},
      {"width overflows", good, [](auto& f) { PatchTag(f, 256, 4, 1, 0xFFFFFFFF); }, true},
      {"huge page", good, [](auto& f) { PatchTag(f, 256, 4, 1, 0x7FFFFFF0); PatchTag(f, 257, 4, 1, 0x7FFFFFF0); }, true},
      {"zero width", good, [](auto& f) { PatchTag(f, 256, 4, 1, 0); }, true},
      {"strip past the end", good, [](auto& f) { PatchTag(f, 273, 4, 1, 0x7FFFFFF0); }, false},
      {"byte count past the end", good, [](auto& f) { PatchTag(f, 279, 4, 1, 0x7FFFFFF0); }, false},
      {"fewer strips than rows", good, [](auto& f) { PatchTag(f, 278, 4, 1, 4); }, false},
      {"no strip offsets", good, [](auto& f) { PatchTag(f, 273, 4, 0, 0); }, true},
      {"bits 64", good, [](auto& f) { PatchTag(f, 258, 3, 1, 64); }, false},
      {"ycbcr subsampling 8", good, [](auto& f) {
         PatchTag(f, 262, 3, 1, 6);
         PatchTag(f, 277, 3, 1, 3);
         // PatchTag cannot add an entry, so the one for tag 254 is reused: it first gets two
         // shorts, 8 and 1, and is then renamed to 530. The rename has to come last, since
         // PatchTag finds the entry by its old number. Writing at dir + 2 relies on 254 being the
         // directory's first entry.
         PatchTag(f, 254, 3, 2, 8 | (1 << 16));
         f[f.size() - 1] = f[f.size() - 1];
         uint32_t dir = VLLoad32(&f[4], true);
         VLStore16(&f[dir + 2], 530, true);  // NewSubfileType becomes YCbCrSubSampling 8, 1
       }, true},
      {"truncated deflate", deflate, [&](auto& f) {
         uint32_t off = stripOffsetOf(f);
         std::fill(f.begin() + off + 6, f.begin() + off + 20, 0xAB);
       }, false},
      {"jpeg libjpeg rejects", jpeg, [&](auto& f) {
         // The first two bytes, the start-of-image marker, are kept, so the data still begins like
         // a JPEG stream and the failure comes from what follows.
         uint32_t off = stripOffsetOf(f);
         for (size_t i = off + 2; i < off + 200 && i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
       }, true},
      {"lzw garbage", lzw, [&](auto& f) {
         uint32_t off = stripOffsetOf(f);
         // TIFF's LZW codes start at 9 bits, highest bit first. 0x80 and the top bit of 0x7F give
         // 100000000, the clear code 256; the other seven bits and two from the next 0xFF give
         // 511, far beyond a table that has just been cleared.
         f[off] = 0x80, f[off + 1] = 0x7F;  // clear code, then a code past the table
         for (size_t i = off + 2; i < off + 60; ++i) f[i] = 0xFF;
       }, true},
      {"tag count huge", good, [](auto& f) { PatchTag(f, 279, 4, 0x40000000, 8); }, false},
      {"palette without map", good, [](auto& f) { PatchTag(f, 262, 3, 1, 3); }, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = c.file;
    c.patch(f);
    vltest::WriteFuzzSeed("tiff_load_fuzzer", std::string("h_") + c.name, f);
    for (bool native : {false, true}) {
      TVLBitmap bmp;
      TIOParams p;
      p.NativePixelFormat = native;
      int pages = 0;
      EXPECT_EQ(LoadBytes(f, bmp, p, pages), c.aborts);
      // A refused page says why; a page read as far as it goes says nothing.
      EXPECT_EQ(p.TIFF_LoadError.empty(), !c.aborts) << p.TIFF_LoadError;
    }
  }
  // Truncated files at every length read without harm.
  for (size_t n = 0; n < lzw.size(); n += 37) {
    // Each prefix is copied into a vector of exactly that length, so a memory checker can notice a
    // read past the cut. Lengths go up in steps of 37 from an empty file, and the result is not
    // compared, because the point is that the call returns.
    std::vector<uint8_t> cut(lzw.begin(), lzw.begin() + n);
    TVLBitmap bmp;
    TIOParams p;
    int pages = 0;
    LoadBytes(cut, bmp, p, pages);
  }
}

// A page read into memory an earlier page of its size released (the reader
// takes such blocks) is the page read into fresh memory, byte for byte: rows
// no strip reached, the part of the rows a narrow JPEG stream leaves, and the
// bytes past the last pixel of every row are blank, not the earlier page's.
// Fax rows of a min-is-white page are decoded straight into the page.
TEST(TIFFReader, PagesInReleasedMemoryShowNoneOfItsBytes) {
  struct Case {
    const char* name;
    TVLPixelFormat format;
    int width, height;
    TIOTIFFCompression compression;
    int patchedWidth, patchedRowsPerStrip;  // 0: as written
  };
  // 8230 bilevel pixels fill 1028 bytes and 6 bits of another, leaving spare bits and padding. The
  // second page claims 600 rows for its single strip, so rows 600 to 1099 get no data. The third
  // claims a width of 1030 over a stream of 1000, which leaves 30 pixels per row uncovered.
  const Case cases[] = {
      {"G4, row padding", vl1g, 8230, 1100, ioTIFF_G4FAX, 0, 0},
      {"Deflate, rows past the only strip", vl8g, 1030, 1100, ioTIFF_ZIP, 0, 600},
      {"JPEG stream narrower than the page", vl24RGB, 1000, 400, ioTIFF_JPEG, 1030, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = TestPage(c.format, c.width, c.height);
    TIOParams w;
    w.BitsPerSample = c.format == vl1g ? 1 : 8, w.SamplesPerPixel = c.format == vl24RGB ? 3 : 1;
    w.TIFF_Compression = c.compression;
    std::vector<uint8_t> file = OurPage(*source, w);
    const int width = c.patchedWidth ? c.patchedWidth : c.width;
    if (c.patchedWidth) PatchTag(file, 256, 4, 1, static_cast<uint32_t>(c.patchedWidth));
    if (c.patchedRowsPerStrip) {
      // The page's one strip says it holds fewer rows than the page has.
      PatchTag(file, 278, 4, 1, static_cast<uint32_t>(c.patchedRowsPerStrip));
    }
    TIOParams p;
    int pages = 0;
    TVLBitmap fresh;
    LoadBytes(file, fresh, p, pages);
    ASSERT_EQ(fresh.Width(), width);
    const uint8_t* released = nullptr;
    {
      // Same width, height and format as the loaded page, so its block has the same size. The fill
      // is non-zero to make leftover bytes visible, and the inner scope releases the block just
      // before the second load. fresh stays alive, so its own block cannot be the one handed out
      // again.
      TVLBitmap earlier(width, c.height, fresh.PixelFormat());
      for (int y = 0; y < c.height; ++y) std::memset(earlier.GetScanline(y), 0xA5, static_cast<size_t>(earlier.RowLen()));
      released = earlier.GetScanline(0);
    }
    TVLBitmap again;
    LoadBytes(file, again, p, pages);
    // Without this check the second load might get untouched memory, and the comparisons below
    // would pass without testing anything. The old pointer is only compared, never read through.
    ASSERT_EQ(again.GetScanline(0), released) << "the page did not get the released block";
    // Bytes that hold pixels, rounded up: (8230 + 7) / 8 = 1029 for the bilevel page and 1030 * 3
    // = 3090 for the colour one. What lies between this and RowLen is padding and must be zero.
    const size_t used = (static_cast<size_t>(width) * VLBitsPerPixel(fresh.PixelFormat()) + 7) / 8;
    for (int y = 0; y < c.height; ++y) {
      const uint8_t* a = fresh.GetScanline(y);
      const uint8_t* b = again.GetScanline(y);
      ASSERT_EQ(std::memcmp(a, b, static_cast<size_t>(fresh.RowLen())), 0) << "row " << y;
      for (size_t i = used; i < static_cast<size_t>(fresh.RowLen()); ++i) ASSERT_EQ(b[i], 0) << "row " << y;
    }
    if (c.format == vl1g) {
      // Compares the 1028 whole bytes of each row with the source and leaves out the last byte,
      // which is only partly pixels.
      for (int y = 0; y < c.height; ++y)
        ASSERT_EQ(std::memcmp(again.GetScanline(y), source->GetScanline(y), static_cast<size_t>(c.width) / 8), 0)
            << "row " << y;
    }
    if (c.patchedRowsPerStrip) {
      for (int y = c.patchedRowsPerStrip; y < c.height; ++y)
        ASSERT_EQ(std::count(again.GetScanline(y), again.GetScanline(y) + used, 0), static_cast<long>(used)) << "row " << y;
    }
    if (c.patchedWidth) {
      for (int y = 0; y < c.height; ++y) {
        const uint8_t* row = again.GetScanline(y);
        // The uncovered part runs from byte 3000 to byte 3090 of each row, and all 90 bytes must
        // be zero.
        ASSERT_EQ(std::count(row + c.width * 3, row + used, 0), static_cast<long>(used - c.width * 3)) << "row " << y;
      }
    }
  }
}

}  // namespace
