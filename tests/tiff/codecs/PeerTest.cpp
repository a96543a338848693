// Our codecs against libtiff: we decode the strips its tools write, and it
// decodes the strips we write; pixels must agree bit for bit both ways.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "CodecTestSupport.h"
#include "LibTiffOracle.h"
#include "tests/VLTestSupport.h"
#include "imaging/Stream.h"
#include "tiff/DeflateCodec.h"
#include "tiff/Predictor.h"
#include "tiff/TIFFWriter.h"

using namespace codectest;

namespace {

// Builds a test page by its table name. The map holds functions, not pages, so a page is generated
// only when asked for; an unknown name makes at() throw.
TPage NamedPage(const std::string& name) {
  static const std::map<std::string, std::function<TPage()>> pages = {
      {"grey8", [] { return TonePage(640, 300, 1, 8); }},
      {"rgb8", [] { return TonePage(500, 200, 3, 8); }},
      {"rgba8", [] { return TonePage(300, 100, 4, 8); }},
      {"grey16", [] { return TonePage(300, 150, 1, 16); }},
      {"rgb16", [] { return TonePage(200, 100, 3, 16); }},
      {"float", [] { return FloatPage(256, 100); }},
      {"text", [] { return TextPage(1728, 400); }},
      {"runs", [] { return RunsPage(6000, 60); }},
      {"black", [] { return SolidBilevel(1731, 10, true); }},
      {"narrow", [] { return RunsPage(13, 30); }},
  };
  TPage p = pages.at(name)();
  // The table name replaces the generator's own, because LibTiffFile names its files after it and
  // two pages from the same generator must stay apart.
  p.name = name;
  return p;
}

// Maps a file's compression tag to our codec. On false, codec is left unassigned, so callers must
// check the result before using it.
bool CodecOf(const TTiffStrips& s, TCodec& codec) {
  switch (s.compression) {
    case COMPRESSION_LZW: codec = TCodec::LZW; return true;
    case COMPRESSION_PACKBITS: codec = TCodec::PackBits; return true;
    case COMPRESSION_CCITTRLE: codec = TCodec::MH; return true;
    // Both Group 3 forms share one compression tag; bit 0 of the T4 options tells two-dimensional
    // coding from one-dimensional.
    case COMPRESSION_CCITTFAX3: codec = (s.t4Options & 1) ? TCodec::G3_2D : TCodec::G3_1D; return true;
    case COMPRESSION_CCITTFAX4: codec = TCodec::G4; return true;
    default: return false;
  }
}

// Values wider than a byte from the file's order into the host's, as libtiff returns them.
void ToHostOrder(std::vector<uint8_t>& rows, int bits, bool bigEndian) {
  // Reversing is right for a big-endian file on a little-endian host. It is its own inverse, so
  // the encoding test also uses it to go from host order to file order. With 16 bits, 00 FF
  // becomes FF 00; 8-bit and bilevel rows have no byte order and return unchanged.
  if (!bigEndian || (bits != 16 && bits != 32)) return;
  const size_t n = static_cast<size_t>(bits / 8);
  for (size_t i = 0; i + n <= rows.size(); i += n) std::reverse(rows.begin() + i, rows.begin() + i + n);
}

// Wraps our strips into a file and hands back libtiff's decoding of them, one
// strip after the other; false when libtiff cannot.
bool DecodedByLibTiff(const std::string& file, const TPage& page, const TTiffLayout& l,
                      const std::vector<std::vector<uint8_t>>& strips, std::vector<uint8_t>& all) {
  TTiffStrips s;
  // The order matters: the file must be written before it is read back. On failure the caller's
  // buffer keeps its old content.
  if (!WriteRawStrips(file, page, l, strips) || !ReadStrips(file, s)) return false;
  all.clear();
  for (const auto& d : s.decoded) all.insert(all.end(), d.begin(), d.end());
  return true;
}

// Fixture for the tests against libtiff's tools. Without tiffcp, the skip in SetUp keeps each test
// body from running. LibTiffFile makes the files that libtiff encodes, and everything is written
// into the scratch directory.
class Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QuietLibTiff(); }
  void SetUp() override {
    if (!vltest::HaveTool("tiffcp")) GTEST_SKIP() << "tiffcp (libtiff-tools) is not installed";
  }

  // A file of the page made by libtiff: tiffcp with the given options, or,
  // for Modified Huffman, which tiffcp cannot write, the library itself.
  std::string LibTiffFile(const TPage& page, const std::string& options) {
    // The plain input has one name per page and is rewritten on each use, while the counter gives
    // every output a name of its own.
    const std::string plain = fDir.File(page.name + ".tif");
    const std::string out = fDir.File("peer" + std::to_string(fFiles++) + ".tif");
    // "mh" is a marker of this test, not a tiffcp option, and must not reach the command line
    // below.
    if (options == "mh") {
      TIFF* t = TIFFOpen(out.c_str(), "w");
      if (!t) return {};
      TTiffLayout l;
      l.compression = COMPRESSION_CCITTRLE;
      l.rowsPerStrip = 64;
      SetPageTags(t, page, l);
      bool ok = true;
      // The step of 64 must equal l.rowsPerStrip, since s is the strip number handed to libtiff.
      // The last strip takes what is left: 400 rows give six strips of 64 and one of 16.
      for (int y0 = 0, s = 0; y0 < page.height && ok; y0 += 64, ++s) {
        const int rows = std::min(64, page.height - y0);
        // TIFFWriteEncodedStrip takes a non-const buffer, so it gets a copy and the page stays
        // intact for the comparison.
        std::vector<uint8_t> copy(page.data.begin() + y0 * page.RowBytes(),
                                  page.data.begin() + (y0 + rows) * page.RowBytes());
        // libtiff returns a negative count on error; that ends the loop, but the handle is still
        // closed before the result is returned.
        ok = TIFFWriteEncodedStrip(t, static_cast<uint32_t>(s), copy.data(), static_cast<tmsize_t>(copy.size())) >= 0;
      }
      TIFFClose(t);
      return ok ? out : std::string();
    }
    // An empty name means failure here and after the tiffcp call, and the tests assert that they
    // got one.
    if (!WriteUncompressed(plain, page)) return {};
    if (!RunTool("tiffcp " + options + " " + plain + " " + out)) return {};
    return out;
  }

  // A python3 that has Pillow, or empty: the first on PATH may be a private
  // one without it.
  static std::string PythonWithPillow() {
    // A candidate counts only if it can import PIL, so a python3 without Pillow falls through to
    // the next path.
    for (const char* p : {"python3", "/usr/bin/python3"})
      if (RunTool(std::string(p) + " -c 'import PIL'")) return p;
    return {};
  }

  vltest::ScratchDir fDir;
  int fFiles = 0;
};

}  // namespace

// For each case libtiff writes the file, ReadStrips returns both its raw strips and libtiff's own
// decoding of them, and our decoder works from the raw bytes. The two results are then compared
// strip by strip, so a failure names the strip and row.
TEST_F(Peer, WeDecodeWhatLibTiffEncoded) {
  struct TCase {
    const char* page;
    // Either tiffcp's arguments or the word "mh". In them -r sets the rows per strip, :2 and :3
    // choose the horizontal and the float predictor, -B asks for a big-endian file, and -f lsb2msb
    // for fill order 2.
    const char* options;
  };
  const TCase cases[] = {
      {"grey8", "-c lzw -r 37"},        {"rgb8", "-c lzw"},
      {"text", "-c lzw -r 100"},        {"grey16", "-c lzw"},
      {"grey8", "-c lzw:2 -r 50"},      {"rgb8", "-c lzw:2"},
      {"rgba8", "-c lzw:2"},            {"grey16", "-c lzw:2"},
      {"grey16", "-B -c lzw:2"},        {"rgb16", "-B -c lzw:2"},
      // In big-endian files libtiff forms the byte planes from values already
      // in the file's order, so their planes come least significant first.
      {"float", "-c lzw:3"},            {"float", "-B -c lzw:3"},
      {"grey8", "-f lsb2msb -c lzw"},   {"grey8", "-c packbits -r 20"},
      {"rgb8", "-c packbits"},          {"text", "-c packbits"},
      {"grey8", "-f lsb2msb -c packbits"},
      {"text", "mh"},                   {"runs", "mh"},
      {"text", "-c g3"},                {"text", "-c g3:fill -r 90"},
      {"text", "-c g3:2d"},             {"text", "-c g3:2d:fill"},
      {"text", "-c g4 -r 64"},          {"runs", "-c g3"},
      {"runs", "-c g3:2d"},             {"runs", "-c g4"},
      {"runs", "-f lsb2msb -c g4"},     {"runs", "-f lsb2msb -c g3:2d:fill"},
      {"black", "-c g4"},               {"black", "-c g3:2d"},
      {"narrow", "-c g4"},              {"narrow", "-c g3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.options);
    const TPage page = NamedPage(c.page);
    const std::string file = LibTiffFile(page, c.options);
    ASSERT_FALSE(file.empty()) << "libtiff could not write the fixture";
    TTiffStrips s;
    ASSERT_TRUE(ReadStrips(file, s));
    TCodec codec;
    ASSERT_TRUE(CodecOf(s, codec)) << "compression " << s.compression;
    for (size_t i = 0; i < s.raw.size(); ++i) {
      // The last strip may be shorter: grey8 has 300 rows, so with -r 37 eight strips cover 296
      // and the ninth holds 4.
      const int rows = s.StripRows(i);
      bool clean = true;
      std::vector<uint8_t> ours = DecodeStrip(s.raw[i], codec, page, rows, s.fillOrder, &clean);
      EXPECT_TRUE(clean) << "strip " << i;
      for (int y = 0; y < rows; ++y) {
        // The predictor starts afresh on each row, so it is undone on one row at a time. The span
        // points into ours, which therefore changes in place.
        std::span<uint8_t> row(ours.data() + y * page.RowBytes(), page.RowBytes());
        // This has to happen before any swap to host order, because the differences were formed on
        // values in the file's byte order; bigEndian tells the routine how to read them.
        if (s.predictor == 2) VLUndoHorizontalPredictor(row, page.width, page.samples, page.bits, s.bigEndian);
        if (s.predictor == 3) VLUndoFloatPredictor(row, page.width, page.samples, page.bits / 8, s.bigEndian);
      }
      // libtiff hands back float predictor rows in the file's order, other rows in the host's.
      if (s.predictor != 3) ToHostOrder(ours, page.bits, s.bigEndian);
      const long diff = FirstDifference(ours, s.decoded[i]);
      // The row counts from the top of this strip, not of the page. With 640-byte rows, a
      // difference at byte 1300 is in row 2. The cast keeps the division signed, as
      // FirstDifference returns -1 for equal data.
      EXPECT_EQ(diff, -1) << "strip " << i << ", row " << diff / static_cast<long>(page.RowBytes());
      const std::string seed = std::string(c.page) + "-" + std::to_string(s.compression) + "-" + std::to_string(i);
      const int options = s.fillOrder == 2 ? 0x80 : 0;
      // Every fax strip becomes a seed, but only the first strip of the other codecs does. The fax
      // options byte joins the coding to the 0x80 flag for fill order 2.
      if (IsFax(codec)) {
        vltest::WriteFuzzSeed("ccitt_decode_fuzzer", seed,
                              FuzzInput(static_cast<uint8_t>(options | static_cast<int>(FaxCoding(codec))), page.width,
                                        std::min(rows, 255), s.raw[i]));
      } else if (i == 0) {
        vltest::WriteFuzzSeed(codec == TCodec::LZW ? "lzw_decode_fuzzer" : "packbits_decode_fuzzer", seed,
                              FuzzInput(static_cast<uint8_t>(options), static_cast<int>(page.RowBytes() % 65536),
                                        std::min(rows, 255), s.raw[i]));
      }
    }
  }
}

// The reverse direction: the page is put into file order, predicted, encoded strip by strip and
// wrapped into a TIFF whose tags must describe exactly those steps, since libtiff has nothing else
// to go by when it decodes.
TEST_F(Peer, LibTiffDecodesWhatWeEncoded) {
  const bool haveTiffcmp = vltest::HaveTool("tiffcmp");
  struct TCase {
    const char* page;
    TCodec codec;
    // 0 puts the whole page into one strip.
    int rowsPerStrip;
    int fillOrder;
    bool alignEOL;
    // The value of the TIFF tag: 1 is no predictor, 2 horizontal differencing, 3 the float
    // predictor.
    int predictor;
    bool bigEndian = false;
  };
  const TCase cases[] = {
      {"grey8", TCodec::LZW, 37, 1, false, 1},     {"rgb8", TCodec::LZW, 0, 1, false, 2},
      {"grey16", TCodec::LZW, 0, 1, false, 2},     {"rgb16", TCodec::LZW, 40, 1, false, 2},
      {"text", TCodec::LZW, 0, 1, false, 1},       {"grey8", TCodec::PackBits, 20, 1, false, 1},
      {"rgb8", TCodec::PackBits, 0, 1, false, 1},  {"text", TCodec::MH, 50, 1, false, 1},
      {"runs", TCodec::MH, 0, 2, false, 1},        {"text", TCodec::G3_1D, 0, 1, false, 1},
      {"text", TCodec::G3_1D, 128, 1, true, 1},    {"text", TCodec::G3_2D, 64, 1, false, 1},
      {"runs", TCodec::G3_2D, 0, 2, true, 1},      {"text", TCodec::G4, 100, 1, false, 1},
      {"runs", TCodec::G4, 0, 1, false, 1},        {"runs", TCodec::G4, 25, 2, false, 1},
      {"black", TCodec::G4, 0, 1, false, 1},       {"narrow", TCodec::G3_2D, 7, 1, false, 1},
      {"float", TCodec::LZW, 30, 1, false, 3},     {"float", TCodec::LZW, 0, 1, false, 3, true},
      {"rgb16", TCodec::LZW, 0, 1, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + CodecName(c.codec) + " rows " + std::to_string(c.rowsPerStrip) +
                 " fill order " + std::to_string(c.fillOrder) + (c.alignEOL ? " aligned" : "") + " predictor " +
                 std::to_string(c.predictor) + (c.bigEndian ? " big-endian" : ""));
    const TPage page = NamedPage(c.page);
    // Only this copy is swapped and predicted; page keeps the host-order pixels that the result is
    // compared with.
    TPage coded = page;
    // Rows as a file of that byte order stores them, then predicted.
    if (c.bigEndian) ToHostOrder(coded.data, page.bits, true);
    // Each row is predicted by itself and in place, before the page is cut into strips, so the cut
    // does not affect the differences.
    for (int y = 0; y < page.height; ++y) {
      if (c.predictor == 2)
        VLApplyHorizontalPredictor(coded.Row(y), page.width, page.samples, page.bits, c.bigEndian);
      if (c.predictor == 3) VLApplyFloatPredictor(coded.Row(y), page.width, page.samples, page.bits / 8, c.bigEndian);
    }
    TTiffLayout l;
    l.bigEndian = c.bigEndian;
    l.rowsPerStrip = c.rowsPerStrip > 0 ? c.rowsPerStrip : page.height;
    l.fillOrder = c.fillOrder;
    l.predictor = c.predictor;
    switch (c.codec) {
      case TCodec::LZW: l.compression = COMPRESSION_LZW; break;
      case TCodec::PackBits: l.compression = COMPRESSION_PACKBITS; break;
      case TCodec::MH: l.compression = COMPRESSION_CCITTRLE; break;
      case TCodec::G3_1D: l.compression = COMPRESSION_CCITTFAX3; break;
      // The compression tag alone would announce one-dimensional coding; this option bit is what
      // tells libtiff that the rows are two-dimensional.
      case TCodec::G3_2D: l.compression = COMPRESSION_CCITTFAX3; l.t4Options = GROUP3OPT_2DENCODING; break;
      case TCodec::G4: l.compression = COMPRESSION_CCITTFAX4; break;
    }
    // Or-ing keeps the two-dimensional bit set above, which the aligned G3_2D case needs as well.
    if (c.alignEOL) l.t4Options |= GROUP3OPT_FILLBITS;
    std::vector<std::vector<uint8_t>> strips;
    // The last strip is cut to the rows left: 400 rows at 128 per strip give 128, 128, 128 and 16.
    for (int y0 = 0; y0 < page.height; y0 += l.rowsPerStrip)
      strips.push_back(EncodeStrip(coded, c.codec, y0, std::min(l.rowsPerStrip, page.height - y0), c.fillOrder,
                                   c.alignEOL));
    const std::string ours = fDir.File("ours.tif");
    std::vector<uint8_t> all;
    // page only supplies what the tags need; the pixels libtiff returns come from our strips.
    ASSERT_TRUE(DecodedByLibTiff(ours, page, l, strips, all)) << "libtiff failed to decode our strips";
    // Float predictor rows come back in the file's order (see above).
    std::vector<uint8_t> expected = page.data;
    // The expected pixels go the other way here, from host to file order. For the little-endian
    // float case the call changes nothing.
    if (c.predictor == 3) ToHostOrder(expected, page.bits, c.bigEndian);
    const long diff = FirstDifference(all, expected);
    // Here the strips are already joined, so the row counts from the top of the page.
    EXPECT_EQ(diff, -1) << "row " << diff / static_cast<long>(page.RowBytes());

    // A second check through separate programs: tiffcp unpacks our file, and tiffcmp compares that
    // with a plain copy of the page. It is optional, so the test still runs where only tiffcp is
    // installed.
    if (haveTiffcmp) {
      // tiffcmp, libtiff's own comparison tool, against the uncompressed page.
      const std::string plain = fDir.File("plain.tif"), decoded = fDir.File("decoded.tif");
      ASSERT_TRUE(WriteUncompressed(plain, page));
      ASSERT_TRUE(RunTool("tiffcp -c none " + ours + " " + decoded));
      EXPECT_TRUE(RunTool("tiffcmp " + plain + " " + decoded)) << "tiffcmp reports a difference";
    }
  }
}

// Our LZW output is never larger than libtiff's for the same rows.
TEST_F(Peer, LZWIsNoLargerThanLibTiffs) {
  for (const char* name : {"grey8", "rgb8", "text", "grey16"}) {
    SCOPED_TRACE(name);
    const TPage page = NamedPage(name);
    const std::string file = LibTiffFile(page, "-c lzw");
    ASSERT_FALSE(file.empty());
    TTiffStrips s;
    ASSERT_TRUE(ReadStrips(file, s));
    size_t theirs = 0;
    for (const auto& r : s.raw) theirs += r.size();
    size_t ours = 0;
    // Our encoder gets the same row split as libtiff's file, because each LZW strip starts with an
    // empty table and a different split would skew the totals. Only the sums are compared, so a
    // single strip may be larger.
    for (size_t i = 0; i < s.raw.size(); ++i)
      ours += EncodeStrip(page, TCodec::LZW, static_cast<int>(i) * s.rowsPerStrip, s.StripRows(i)).size();
    EXPECT_LE(ours, theirs);
  }
}

// Our Deflate strips, at every effort, with and without the predictor and in
// one strip or several: libtiff and Pillow (a reader most users' scripts go
// through) both decode them to the page's pixels.
TEST_F(Peer, LibTiffAndPillowDecodeOurDeflateStrips) {
  const std::string python = PythonWithPillow();
  struct TCase {
    const char* page;
    int effort, predictor, rowsPerStrip;
  };
  const TCase cases[] = {
      {"grey8", 0, 1, 0}, {"grey8", 1, 1, 0}, {"grey8", 2, 1, 0}, {"grey8", 1, 2, 37},
      {"rgb8", 1, 2, 0},  {"rgb8", 2, 1, 64}, {"rgb8", 0, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " effort " + std::to_string(c.effort) + " predictor " +
                 std::to_string(c.predictor) + " rows " + std::to_string(c.rowsPerStrip));
    const TPage page = NamedPage(c.page);
    TTiffLayout l;
    l.compression = COMPRESSION_ADOBE_DEFLATE;
    l.rowsPerStrip = c.rowsPerStrip > 0 ? c.rowsPerStrip : page.height;
    l.predictor = c.predictor;
    std::vector<std::vector<uint8_t>> strips;
    // One encoder makes all strips of a case, so this also tests that it starts cleanly again
    // after each Finish.
    TVLDeflateEncoder enc(c.effort);
    for (int y0 = 0; y0 < page.height; y0 += l.rowsPerStrip) {
      std::vector<uint8_t> strip, row;
      for (int y = y0; y < std::min(page.height, y0 + l.rowsPerStrip); ++y) {
        // The predictor works in place, so the row is copied first and page stays usable for the
        // comparisons below.
        row.assign(page.Row(y).begin(), page.Row(y).end());
        if (c.predictor == 2) VLApplyHorizontalPredictor(row, page.width, page.samples, 8);
        ASSERT_TRUE(enc.Write(row, strip));
      }
      // Finish must come before the strip is moved away, as it completes the compressed data;
      // without it the strip would lack its end.
      ASSERT_TRUE(enc.Finish(strip));
      strips.push_back(std::move(strip));
    }
    const std::string ours = fDir.File("ours.tif");
    std::vector<uint8_t> all;
    ASSERT_TRUE(DecodedByLibTiff(ours, page, l, strips, all)) << "libtiff failed to decode our strips";
    EXPECT_EQ(FirstDifference(all, page.data), -1) << "libtiff";
    // Without Pillow the libtiff half still runs for every remaining case.
    if (python.empty()) continue;
    const std::string pixels = fDir.File("pillow.raw");
    // tobytes() gives the bare pixels row by row, R,G,B for colour, which is the layout of
    // page.data.
    ASSERT_TRUE(RunTool(python + " -c 'import sys; from PIL import Image; open(sys.argv[2], \"wb\").write(Image.open(sys.argv[1]).tobytes())' " +
                        ours + " " + pixels))
        << "Pillow failed to decode our strips";
    std::ifstream in(pixels, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(FirstDifference(got, page.data), -1) << "Pillow";
  }
  // A note instead of a skip, because the libtiff checks have run and their result should count.
  if (python.empty()) std::printf("Pillow is not installed (python3-pil): only libtiff read the Deflate strips\n");
}

// A save of many Deflate pages through the writer, where the pages share one
// compressor and its buffers while they change size, samples and effort:
// libtiff and Pillow read every page back to its pixels.
TEST_F(Peer, LibTiffAndPillowReadEveryPageOfADeflateSave) {
  const std::string python = PythonWithPillow();
  struct TCase {
    const char* page;
    int effort;
  };
  // Neighbouring cases switch between 640 x 300 grey and 500 x 200 colour and also change the
  // effort, so state left over from one page would show in the next.
  const TCase cases[] = {{"grey8", 1}, {"rgb8", 1}, {"grey8", 0}, {"rgb8", 2}, {"grey8", 2}, {"rgb8", 0}};
  // The source pages are kept until after the save, for both readers to be compared with.
  std::vector<TPage> pages;
  const std::string file = fDir.File("saved.tif");
  {
    // The stream lives in its own scope, so it is gone before libtiff opens the file by name.
    auto out = TVLFileStream::Open(file, vlfmCreate);
    ASSERT_TRUE(out);
    // The same object goes to every TIFFSavePage call, so it must be declared outside the loop.
    TTIFFChainEnd end;
    for (size_t k = 0; k < std::size(cases); ++k) {
      const TPage page = NamedPage(cases[k].page);
      TVLBitmap bmp;
      ASSERT_TRUE(bmp.Allocate(page.width, page.height, page.samples == 1 ? vl8g : vl24RGB));
      for (int y = 0; y < page.height; ++y) {
        const std::span<const uint8_t> src = page.Row(y);
        uint8_t* dst = bmp.GetScanline(y);
        if (page.samples == 1) std::copy(src.begin(), src.end(), dst);
        else
          for (int x = 0; x < page.width; ++x)  // the bitmap's rows are B,G,R
            for (int c = 0; c < 3; ++c) dst[3 * x + c] = src[3 * x + 2 - c];
      }
      TIOParams p;
      p.TIFF_Compression = ioTIFF_ZIP;
      p.TIFF_ZIPCompression = cases[k].effort;
      p.SetTIFF_ImageIndex(static_cast<int>(k));
      // progress holds a pointer to this flag, so the flag has to outlive the save.
      bool aborting = false;
      TProgressRec progress;
      progress.Aborting = &aborting;
      // Each save starts with the stream at the beginning, also when a page is being added to
      // those already there.
      out->Seek(0, soBeginning);
      // The second argument is false for the first page only. The expected result is the number of
      // pages so far: 1 for k = 0, 6 for the last.
      ASSERT_EQ(TIFFSavePage(*out, k > 0, &bmp, progress, p, &end), static_cast<int>(k) + 1);
      pages.push_back(page);
    }
  }
  TIFF* t = TIFFOpen(file.c_str(), "r");
  ASSERT_NE(t, nullptr);
  for (size_t k = 0; k < pages.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "page " << k << " " << pages[k].name << " effort " << cases[k].effort);
    // Directories count from 0, in the order the pages were saved.
    ASSERT_EQ(TIFFSetDirectory(t, static_cast<tdir_t>(k)), 1);
    uint16_t compression = 0;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    // Deflate has two tag values in use, and either one is accepted.
    EXPECT_TRUE(compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ADOBE_DEFLATE);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
    // Checked before any row is read: a wrong width or sample count would otherwise show up as
    // confusing pixel differences.
    ASSERT_EQ(row.size(), pages[k].RowBytes());
    // Rows are read from the top down, as libtiff decodes compressed strips in sequence.
    for (int y = 0; y < pages[k].height; ++y) {
      ASSERT_EQ(TIFFReadScanline(t, row.data(), static_cast<uint32_t>(y), 0), 1) << "row " << y;
      ASSERT_EQ(FirstDifference(row, pages[k].Row(y)), -1) << "libtiff, row " << y;
    }
  }
  TIFFClose(t);
  // The libtiff half has passed by now; the skip ends the test here and makes the unchecked half
  // visible in the report.
  if (python.empty()) GTEST_SKIP() << "Pillow is not installed (python3-pil): only libtiff read the pages";
  const std::string pixels = fDir.File("pillow");
  // The script contains real line breaks because Python does not allow a for statement after a
  // semicolon. It writes one file per page, pillow0, pillow1 and so on, which the loop below reads
  // by the same index.
  ASSERT_TRUE(RunTool(python + " -c 'import sys; from PIL import Image, ImageSequence\n"
                                "for k, f in enumerate(ImageSequence.Iterator(Image.open(sys.argv[1]))):\n"
                                "  open(sys.argv[2] + str(k), \"wb\").write(f.tobytes())' " +
                      file + " " + pixels))
      << "Pillow failed to read the pages";
  for (size_t k = 0; k < pages.size(); ++k) {
    std::ifstream in(pixels + std::to_string(k), std::ios::binary);
    const std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(FirstDifference(got, pages[k].data), -1) << "Pillow, page " << k;
  }
}
