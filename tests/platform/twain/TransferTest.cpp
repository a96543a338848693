// Images through every transfer mechanism, feeder batches in simplex and
// duplex, a paper jam, the awkward drivers the transfer code is written for,
// and the files of a file transfer read back with libtiff and libjpeg.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <tiffio.h>
#include <fstream>
#include <iterator>

#include "tests/VLTestSupport.h"
#include "tests/platform/twain/TwainTestApp.h"

using namespace twaintest;

namespace {

// Fixture that starts a test in state 4, with the manager and the virtual scanner open. The app
// member is destroyed after TearDown has run, so a test may stop in a higher state and leave the
// climb down to the destructor of TTestApp.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.Loaded());
    // Taken before the manager and the source open, so blocks they still hold at TearDown count as
    // leaks too. A failed ASSERT in SetUp keeps the test body from running.
    fBlocks = VLGlobalLiveBlockCount();
    ASSERT_TRUE(app.OpenVirtualScanner());
  }
  // Runs while app still exists and usually with the source still open. A test therefore has to
  // release its own buffers and containers before its body ends, which the block wrappers do by
  // scope.
  void TearDown() override { EXPECT_EQ(VLGlobalLiveBlockCount(), fBlocks) << "global memory handles leaked"; }

  // Small pages keep the feeder batches fast.
  void Configure(TW_UINT16 pixelType, int bitDepth, double dpi, TW_UINT16 mech) {
    ConfigureImage(app, pixelType, bitDepth, dpi, mech);
  }
  // Moves from state 4 to state 6. NextSourceEvent takes a single message from the queue, so
  // MSG_XFERREADY has to be the first one waiting after the enable.
  void EnableAndWaitForReady(bool showUI = false) {
    ASSERT_EQ(app.Enable(showUI), TWRC_SUCCESS);
    ASSERT_EQ(app.NextSourceEvent(), MSG_XFERREADY);
  }
  TTestApp app;
  size_t fBlocks = 0;
};

// One memory transfer of a letter page at 50 dpi gives exactly the pixels of
// the generated page seen through the default frame.
TEST_F(TransferTest, MemoryTransferDeliversTheGeneratedPage) {
  Configure(TWPT_RGB, 24, 50, TWSX_MEMORY);
  EnableAndWaitForReady();
  TPage page;
  ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  // Letter is 8.5 by 11 inches, so 50 dpi gives 425 by 550 pixels.
  EXPECT_EQ(page.Width, 425);
  EXPECT_EQ(page.Height, 550);
  EXPECT_EQ(+page.Info.SamplesPerPixel, 3);
  EXPECT_EQ(+page.Info.BitsPerSample[0], 8);
  // A row takes 425 * 3 = 1275 bytes and the page 701,250, more than ten times the 65,536 bytes of
  // the buffer, so several strips must arrive.
  EXPECT_GT(page.Strips.size(), 1u) << "a 64 KiB buffer holds part of the page";
  TVLVirtualImageSpec spec;
  // The sheet is as large as the image, so the reference has no offset or crop to account for.
  spec.Width = spec.SheetWidth = 425;
  spec.Height = spec.SheetHeight = 550;
  spec.XDpi = spec.YDpi = 50;
  TVLVirtualImage expected(1, false, spec);
  std::vector<uint8_t> row(425 * 3);
  for (int y = 0; y < 550; ++y) {
    expected.ProduceRow(y, row.data());
    // Compared row by row so that a failure names the first wrong row instead of reporting two
    // unequal pages.
    ASSERT_TRUE(std::equal(row.begin(), row.end(), page.Pixels.begin() + y * page.BytesPerRow)) << "row " << y;
  }
  // With nothing pending the source has left the transfer states for state 5, which is what makes
  // the Disable below legal.
  EXPECT_EQ(EndTransfer(app), 0) << "the flatbed scans one page";
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS) << "back in state 5";
  EXPECT_TRUE(app.CloseSource());
  EXPECT_TRUE(app.CloseManager());
}

struct TMechanismCase {
  const char* Name;
  TW_UINT16 PixelType;
  int BitDepth;
  TW_UINT16 Mech;
  TW_UINT16 FileFormat;  // for TWSX_FILE
};

// Joins the fixture with the case table, so that each case gets a fresh application, manager and
// source.
class MechanismTest : public TransferTest, public ::testing::WithParamInterface<TMechanismCase> {};

// Reads a TIFF into the same layout a memory transfer gives. If the file can't be opened the page
// stays empty, and the caller's size checks fail on its zero width. Info is left for the caller to
// fill.
TPage ReadTiff(const std::string& path) {
  TPage page;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return page;
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, spp = 1;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  // The defaulted getter answers 1 when the file carries no samples tag, as a bilevel or grey file
  // may.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  page.Width = static_cast<int>(w);
  page.Height = static_cast<int>(h);
  page.BitsPerPixel = bps * spp;
  // MINISWHITE means a zero sample is white, which is the meaning of the Vanilla flag; GreyAt
  // needs it to read one-bit pixels the right way round.
  page.Vanilla = photometric == PHOTOMETRIC_MINISWHITE;
  // The scanline size is packed without padding beyond the last byte: 510 one-bit pixels give 64
  // bytes, as in AdoptInfo, so the pixel vectors can be compared directly.
  page.BytesPerRow = static_cast<size_t>(TIFFScanlineSize(tif));
  page.Pixels.resize(page.BytesPerRow * h);
  // Rows are read in ascending order because compressed strips can't in general be entered at an
  // arbitrary row.
  for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(tif, page.Pixels.data() + y * page.BytesPerRow, y);
  TIFFClose(tif);
  return page;
}

// Mgr must stay the first member: libjpeg hands back a pointer to it, and the error handler casts
// that pointer to the whole struct to reach Jump.
struct TJpegErr {
  jpeg_error_mgr Mgr;
  std::jmp_buf Jump;
};

// Decodes a JPEG file into page, top row first. On false the page may be partly filled, so its
// contents count only after true.
bool ReadJpeg(const std::string& path, TPage& page) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  jpeg_decompress_struct cinfo;
  TJpegErr err;
  cinfo.err = jpeg_std_error(&err.Mgr);
  // The standard error_exit ends the process, which would take the whole test run with it. This
  // one jumps back to the setjmp below, so a broken file becomes a false result.
  err.Mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<TJpegErr*>(c->err)->Jump, 1); };
  // Has to come before the first libjpeg call that can fail. It returns 0 on the direct pass and 1
  // after a longjmp, when the decoder and the file are released here.
  if (setjmp(err.Jump)) {
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  page.Width = static_cast<int>(cinfo.output_width);
  page.Height = static_cast<int>(cinfo.output_height);
  // Samples are 8 bits each, so one component gives 8 bits per pixel and three give 24.
  page.BitsPerPixel = 8 * cinfo.output_components;
  page.BytesPerRow = static_cast<size_t>(page.Width) * cinfo.output_components;
  page.Pixels.resize(page.BytesPerRow * page.Height);
  // jpeg_read_scanlines advances output_scanline itself, which moves both the row pointer and the
  // loop condition on.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = page.Pixels.data() + cinfo.output_scanline * page.BytesPerRow;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(f);
  return true;
}

// Every mechanism walks states 4 to 7 and back and delivers the same picture
// as a memory transfer of the same page at the depth the mechanism carries.
TEST_P(MechanismTest, DeliversThePageThroughTheMechanism) {
  const TMechanismCase c = GetParam();
  vltest::ScratchDir dir;
  // The extension names no format; the branch that reads the file back goes by the case's
  // FileFormat.
  const std::string file = dir.File("scan.img");
  Configure(c.PixelType, c.BitDepth, 60, c.Mech);
  if (c.Mech == TWSX_FILE) {
    TW_SETUPFILEXFER setup{};
    // The proposal is fetched first so that the fields this test doesn't change go back to the
    // source as it gave them.
    ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
    EXPECT_EQ(+setup.Format, TWFF_BMP) << "the default proposal";
    VLTwainSetString(setup.FileName, file);
    setup.Format = c.FileFormat;
    ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  }
  EnableAndWaitForReady();
  TPage got;
  TW_IMAGEINFO info{};
  // Read in state 6, before the transfer, so the checks below hold the delivered image against
  // what was announced for it.
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  if (c.Mech == TWSX_NATIVE) {
    ASSERT_EQ(TransferNative(app, got), TWRC_XFERDONE);
  } else if (c.Mech == TWSX_MEMORY) {
    ASSERT_EQ(TransferMemory(app, got, 0, false), TWRC_XFERDONE) << "pointer buffers";
  } else {
    ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
    if (c.FileFormat == TWFF_TIFF) {
      got = ReadTiff(file);
    } else if (c.FileFormat == TWFF_JFIF) {
      ASSERT_TRUE(ReadJpeg(file, got));
    } else {
      std::ifstream in(file, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A BMP file starts with a 14-byte file header whose first byte is 'B'. What follows is a
      // packed DIB, the same form a native transfer hands over, so DecodeDib serves both.
      ASSERT_GT(bytes.size(), 14u);
      ASSERT_EQ(bytes[0], 'B');
      ASSERT_TRUE(DecodeDib(bytes.data() + 14, bytes.size() - 14, got));
    }
  }
  // The file readers don't fill Info, and Marker needs its resolution. Width, Height and
  // BitsPerPixel stay as decoded, so the comparisons with info below are real ones.
  got.Info = info;
  EXPECT_EQ(got.Width, +info.ImageWidth);
  EXPECT_EQ(got.Height, +info.ImageLength);
  EXPECT_EQ(got.BitsPerPixel, +info.BitsPerPixel) << "the information describes what is delivered";
  auto marker = got.Marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->PageNumber, 1);
  EXPECT_FALSE(marker->Back);
  EXPECT_EQ(EndTransfer(app), 0);
  ASSERT_EQ(app.Disable(), TWRC_SUCCESS);

  // The reference: the same page through memory at the delivered depth.
  if (c.FileFormat == TWFF_JFIF && c.Mech == TWSX_FILE) return;  // lossy
  // Capabilities are negotiated in state 4, hence the Disable before this. Pixel type and
  // resolution stay from Configure; the mechanism and the depth are what change.
  ASSERT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(ICAP_BITDEPTH, TWTY_UINT16, info.BitsPerPixel), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TPage ref;
  ASSERT_EQ(TransferMemory(app, ref), TWRC_XFERDONE);
  EXPECT_EQ(EndTransfer(app), 0);
  // Equal row lengths are required first, because the vectors are compared as flat bytes.
  ASSERT_EQ(ref.BytesPerRow, got.BytesPerRow);
  EXPECT_TRUE(ref.Pixels == got.Pixels) << "pixels differ from the memory transfer";
}

// FileFormat is 0 where no file is written and isn't looked at there. The names become test name
// suffixes, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, MechanismTest,
    ::testing::Values(TMechanismCase{"NativeBW", TWPT_BW, 1, TWSX_NATIVE, 0},
                      TMechanismCase{"NativeGrey16", TWPT_GRAY, 16, TWSX_NATIVE, 0},
                      TMechanismCase{"NativeRGB", TWPT_RGB, 24, TWSX_NATIVE, 0},
                      TMechanismCase{"MemoryGrey16", TWPT_GRAY, 16, TWSX_MEMORY, 0},
                      TMechanismCase{"MemoryRGB48", TWPT_RGB, 48, TWSX_MEMORY, 0},
                      TMechanismCase{"FileBmpRGB", TWPT_RGB, 24, TWSX_FILE, TWFF_BMP},
                      TMechanismCase{"FileTiffBW", TWPT_BW, 1, TWSX_FILE, TWFF_TIFF},
                      TMechanismCase{"FileTiffRGB48", TWPT_RGB, 48, TWSX_FILE, TWFF_TIFF},
                      TMechanismCase{"FileJfifGrey", TWPT_GRAY, 8, TWSX_FILE, TWFF_JFIF},
                      TMechanismCase{"FileJfifRGB", TWPT_RGB, 24, TWSX_FILE, TWFF_JFIF}),
    [](const auto& info) { return std::string(info.param.Name); });

// Acquires every pending page through memory; the markers in delivery order.
std::vector<std::pair<int, bool>> AcquireBatch(TTestApp& app, TW_UINT16& lastRc, TW_UINT16& lastCc) {
  std::vector<std::pair<int, bool>> got;
  int pending = -1;
  do {
    TPage page;
    lastRc = TransferMemory(app, page);
    if (lastRc != TWRC_XFERDONE) {
      // Asked before MSG_ENDXFER, since the condition belongs to the latest failed call and the
      // next triplet may replace it.
      lastCc = app.DSCondition();
      pending = EndTransfer(app);
      break;
    }
    auto m = page.Marker();
    got.emplace_back(m ? m->PageNumber : -1, m ? m->Back : false);
    pending = EndTransfer(app);
  } while (pending > 0);
  EXPECT_EQ(pending, 0);
  return got;
}

class FeederTest : public TransferTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FeederTest, FiveSheetsGiveEveryPageInOrder) {
  const bool duplex = GetParam();
  Configure(TWPT_GRAY, 8, 50, TWSX_MEMORY);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  ASSERT_EQ(app.SetCap(CAP_DUPLEXENABLED, TWTY_BOOL, duplex), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TW_PENDINGXFERS p{};
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
  // Five sheets give five images in simplex and ten in duplex, and the full count is known before
  // the first transfer.
  EXPECT_EQ(+p.Count, duplex ? 10 : 5);
  TW_UINT16 rc = 0, cc = 0;
  auto pages = AcquireBatch(app, rc, cc);
  std::vector<std::pair<int, bool>> expected;
  // In duplex the numbers run over sides: sheet 1 is page 1 in front and page 2 on the back, so
  // even numbers are backs. In simplex pages 1 to 5 are all fronts.
  for (int n = 1; n <= (duplex ? 10 : 5); ++n) expected.emplace_back(n, duplex && n % 2 == 0);
  EXPECT_EQ(pages, expected);
  EXPECT_EQ(rc, TWRC_XFERDONE);
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS) << "the batch ends in state 5";
}

INSTANTIATE_TEST_SUITE_P(Sides, FeederTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Duplex" : "Simplex"; });

TEST_F(TransferTest, PaperJamAfterSheetThreeKeepsTheFirstPages) {
  TVLVirtualScannerSettings s;
  s.JamAfterSheet = 3;
  ASSERT_TRUE(app.SetSettings(s));
  Configure(TWPT_GRAY, 8, 50, TWSX_MEMORY);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TW_UINT16 rc = 0, cc = 0;
  auto pages = AcquireBatch(app, rc, cc);
  // Three sheets are delivered and the fourth transfer fails. AcquireBatch also checks that ending
  // the failed one leaves nothing pending.
  EXPECT_EQ(pages, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, false}}));
  EXPECT_EQ(rc, TWRC_FAILURE);
  EXPECT_EQ(cc, TWCC_PAPERJAM);
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS);
}

TEST_F(TransferTest, TransferCountLimitsTheBatch) {
  Configure(TWPT_BW, 1, 50, TWSX_MEMORY);
  ASSERT_EQ(app.SetCap(CAP_FEEDERENABLED, TWTY_BOOL, 1), TWRC_SUCCESS);
  // The feeder would give five pages. The limit of 2 must also show in the pending count, which
  // AcquireBatch expects to be 0 after the second page.
  ASSERT_EQ(app.SetCap(CAP_XFERCOUNT, TWTY_INT16, 2), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TW_UINT16 rc = 0, cc = 0;
  EXPECT_EQ(AcquireBatch(app, rc, cc).size(), 2u);
}

TEST_F(TransferTest, UnknownLengthIsKnownAfterTheTransfer) {
  TVLVirtualScannerSettings s;
  s.UnknownLength = true;
  s.FirstStripYOffset = 100;
  s.PreferredBufferSize = 4096;
  ASSERT_TRUE(app.SetSettings(s));
  Configure(TWPT_BW, 1, 300, TWSX_MEMORY);
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(+setup.Preferred, 4096u);
  // 8.5 inches at 300 dpi are 2550 pixels, and (2550 + 7) / 8 = 319 bytes hold one row of them.
  EXPECT_EQ(+setup.MinBufSize, (2550u + 7) / 8) << "one row";
  EnableAndWaitForReady();
  TW_IMAGEINFO info{};
  ASSERT_EQ(app.DS(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // The length stands at -1 until the transfer is done; TransferMemory then asks for the
  // information again and lays out the rows.
  EXPECT_EQ(+info.ImageLength, -1);
  EXPECT_EQ(+info.ImageWidth, 2550);
  TPage page;
  ASSERT_EQ(TransferMemory(app, page), TWRC_XFERDONE);
  EXPECT_EQ(page.Height, 3300) << "the length after TWRC_XFERDONE";
  ASSERT_FALSE(page.Strips.empty());
  // The raw offsets start at 100 as set above. TransferMemory subtracts the first one, so the page
  // itself still starts at row 0 and the marker can be read.
  EXPECT_EQ(+page.Strips.front().YOffset, 100u);
  // A second strip exists because 4096 bytes hold at most 12 whole rows of 319 bytes, out of 3300.
  EXPECT_EQ(+page.Strips[1].YOffset, 100u + page.Strips.front().Rows);
  auto marker = page.Marker();
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->PageNumber, 1);
}

TEST_F(TransferTest, VanillaDriverInvertsOneBitData) {
  Configure(TWPT_BW, 1, 50, TWSX_MEMORY);
  EnableAndWaitForReady();
  TPage chocolate;
  ASSERT_EQ(TransferMemory(app, chocolate), TWRC_XFERDONE);
  EndTransfer(app);
  // Back to state 4 for the new settings. The capabilities aren't set again, so the second scan
  // runs with the first one's type, depth and resolution.
  ASSERT_EQ(app.Disable(), TWRC_SUCCESS);
  TVLVirtualScannerSettings s;
  s.VanillaBW = true;
  ASSERT_TRUE(app.SetSettings(s));
  EnableAndWaitForReady();
  TPage vanilla;
  ASSERT_EQ(TransferMemory(app, vanilla), TWRC_XFERDONE);
  EndTransfer(app);
  ASSERT_EQ(vanilla.Pixels.size(), chocolate.Pixels.size());
  // 425 pixels fill 53 bytes and one bit of a 54th. The loop compares the 53 full bytes of each
  // row, since padding need not be inverted.
  for (size_t i = 0; i < vanilla.Pixels.size(); i += vanilla.BytesPerRow)
    for (size_t b = 0; b < vanilla.BytesPerRow - 1; ++b)  // the last byte has padding bits
      ASSERT_EQ(vanilla.Pixels[i + b], static_cast<uint8_t>(~chocolate.Pixels[i + b])) << i;
  // The information gives TPage no hint of the polarity, so the flag is set by hand; with it
  // GreyAt reads a 0 bit as white and the marker is found again.
  vanilla.Vanilla = true;
  EXPECT_TRUE(vanilla.Marker());
}

TEST_F(TransferTest, BuffersBelowTheMinimumAreRefusedAndBadBuffersToo) {
  TVLVirtualScannerSettings s;
  s.MinBufferSize = 2u << 20;
  s.PreferredBufferSize = 2u << 20;
  ASSERT_TRUE(app.SetSettings(s));
  Configure(TWPT_GRAY, 8, 50, TWSX_MEMORY);
  EnableAndWaitForReady();
  TVLGlobalBlock small = TVLGlobalBlock::Allocate(1u << 20);
  struct TCase {
    const char* What;
    TW_UINT32 Flags, Length;
    TW_MEMREF Mem;
  };
  // Each case breaks one rule. The last three claim 4 MiB, above the 2 MiB minimum, so the length
  // alone can't be what refuses them.
  for (TCase c : {TCase{"below the minimum", TWMF_APPOWNS | TWMF_HANDLE, 1u << 20, small.Get()},
                  TCase{"longer than its block", TWMF_APPOWNS | TWMF_HANDLE, 4u << 20, small.Get()},
                  TCase{"no memory", TWMF_APPOWNS | TWMF_POINTER, 4u << 20, nullptr},
                  TCase{"neither pointer nor handle", TWMF_APPOWNS, 4u << 20, small.Get()}}) {
    SCOPED_TRACE(c.What);
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{c.Flags, c.Length, c.Mem};
    EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(app.DSCondition(), TWCC_BADVALUE);
  }
  // The refused calls must have left the source in state 6 with the image untouched, or this
  // transfer couldn't deliver it.
  TPage page;
  EXPECT_EQ(TransferMemory(app, page), TWRC_XFERDONE) << "the preferred size works";
  // The last strip has been taken but MSG_ENDXFER not sent, so the source is in state 7, where no
  // new transfer may start. The destructor of TTestApp ends it.
  TW_HANDLE h = nullptr;
  EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_FAILURE) << "after the image is done";
  EXPECT_EQ(app.DSCondition(), TWCC_SEQERROR);
}

TEST_F(TransferTest, FailureMidPageLeavesAResettableSource) {
  TVLVirtualScannerSettings s;
  s.FailMidPage = 1;
  ASSERT_TRUE(app.SetSettings(s));
  Configure(TWPT_GRAY, 8, 100, TWSX_MEMORY);
  EnableAndWaitForReady();
  TPage page;
  EXPECT_EQ(TransferMemory(app, page), TWRC_FAILURE);
  EXPECT_EQ(app.DSCondition(), TWCC_BUMMER);
  ASSERT_FALSE(page.Strips.empty()) << "half of the page arrived";
  TW_PENDINGXFERS p{};
  // Sent without MSG_ENDXFER before it: the reset alone must drop the broken page and whatever is
  // pending, so that Disable is allowed.
  EXPECT_EQ(app.DS(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
  EXPECT_EQ(+p.Count, 0);
  EXPECT_EQ(app.Disable(), TWRC_SUCCESS);

  // FailMidPage still applies, so the native transfer breaks too. It must hand over no handle, as
  // the application frees one only after TWRC_XFERDONE.
  ASSERT_EQ(app.SetCap(ICAP_XFERMECH, TWTY_UINT16, TWSX_NATIVE), TWRC_SUCCESS);
  EnableAndWaitForReady();
  TW_HANDLE h = nullptr;
  EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_FAILURE);
  EXPECT_EQ(h, nullptr);
}

TEST_F(TransferTest, FileTransferNeedsItsSetupAndAWritableFile) {
  TVLVirtualScannerSettings s;
  s.FileFormat = TWFF_FPX;  // a proposal the application has to replace
  ASSERT_TRUE(app.SetSettings(s));
  Configure(TWPT_GRAY, 8, 50, TWSX_FILE);
  TW_SETUPFILEXFER setup{};
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_EQ(+setup.Format, TWFF_FPX);
  EnableAndWaitForReady();
  // Enabling succeeds without a MSG_SET; the missing setup shows only when the transfer is asked
  // for.
  EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE) << "no file named";
  EXPECT_EQ(app.DSCondition(), TWCC_SEQERROR);
  // The directory doesn't exist, so the file can't be created. The setup itself is accepted, and
  // the error comes from the transfer.
  VLTwainSetString(setup.FileName, "/nonexistent-dir/scan.bmp");
  setup.Format = TWFF_BMP;
  ASSERT_EQ(app.DS(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS) << "allowed in state 6";
  EXPECT_EQ(app.DS(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(app.DSCondition(), TWCC_FILEWRITEERROR);
}

}  // namespace
