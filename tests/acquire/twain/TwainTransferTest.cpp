// Pages through the three transfer mechanisms and the feeder's page loop,
// against the virtual scanner, checked pixel for pixel against the picture
// the scanner sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "tests/acquire/twain/TwainAcquireFixture.h"
#include "acquire/TwainFileImage.h"
#include "acquire/TwainSession.h"
#include "imaging/Exception.h"
#include "platform/DibHeaders.h"

namespace {

using vltest::DeliveredPage;
using vltest::MarkerOf;
using vltest::ReferenceRow;

// The transfer mechanism a test asks for. The parameters have no such enum: Choose turns the value
// into two flags, and Native is the state with both of them off.
enum class Mech { Native, Memory, File };

const char* Name(Mech m) { return m == Mech::Native ? "native" : m == Mech::Memory ? "memory" : "file"; }

class TwainTransferTest : public vltest::TwainAcquireTest {
 protected:
  // Resolution, pixel type, bit depth and mechanism for the next acquisition.
  void Choose(Mech m, int pixelType, int bitDepth, double dpi = 100) {
    // Both flags are written on every call, so a mechanism chosen by an earlier case in the same
    // test cannot linger. For Native both become false.
    Params->SetFileTransfer(m == Mech::File);
    Params->SetBufferedTransfer(m == Mech::Memory);
    Params->XResolution().SetCurrentValue(dpi);
    Params->YResolution().SetCurrentValue(dpi);
    Params->PixelType().SetCurrentValue(pixelType);
    // A depth of 0 means no request: the bit depth setting is then left as it stands.
    if (bitDepth != 0) {
      Params->BitDepth().Clear();
      Params->BitDepth().SetCurrentValue(bitDepth);
    }
    Params->SetFeederEnabled(true);  // the cache now mirrors the source, whose feeder starts off
    // Remembered for Spec, which must compute the reference picture at the resolution the scan
    // used.
    fDpi = dpi;
  }

  // The image the scanner sends for a page of the default letter frame.
  TVLVirtualImageSpec Spec(int pixelType, int bitDepth) const {
    // Call Choose first, since the size comes from its resolution: 8.5 by 11 inches gives 850 x
    // 1100 at 100 dpi and 2550 x 3300 at 300 dpi. Sheet and image are made equal, so the picture
    // fills the page.
    TVLVirtualImageSpec s;
    s.PixelType = static_cast<TW_UINT16>(pixelType);
    s.BitDepth = bitDepth;
    s.XDpi = s.YDpi = fDpi;
    s.Width = s.SheetWidth = static_cast<int>(std::lround(8.5 * fDpi));
    s.Height = s.SheetHeight = static_cast<int>(std::lround(11 * fDpi));
    return s;
  }

  double fDpi = 100;
};

// Compares a delivered page with the rows the scanner produced, in the
// format the buffered copy makes of them.
void ExpectSamePicture(TVLBitmap& got, TVLVirtualImage& ref, bool nativeFormat, int firstRow = 0) {
  // Only the width is asserted here. The rows compared are those the delivered page has, so a page
  // cut short still passes and callers check the height themselves. A failed ASSERT leaves just
  // this helper, not the calling test.
  const TVLVirtualImageSpec& s = ref.Spec();
  ASSERT_EQ(got.Width(), s.Width);
  int mismatches = 0;
  // Both loops stop at the third mismatch, so a wholly wrong page reports three pixels instead of
  // nearly a million.
  for (int y = 0; y < got.Height() && mismatches < 3; ++y) {
    std::vector<uint8_t> want = ReferenceRow(ref, y + firstRow);
    const uint8_t* row = got.GetScanline(y);
    for (int x = 0; x < s.Width && mismatches < 3; ++x) {
      bool same;
      switch (s.BitDepth) {
        // The leftmost pixel is the highest bit of its byte: x = 10 is read from byte 1, shifted
        // right by 5. Comparing single bits leaves the unused bits at the end of a row out of the
        // test.
        case 1: same = ((row[x / 8] >> (7 - x % 8)) & 1) == ((want[x / 8] >> (7 - x % 8)) & 1); break;
        case 8:
          // Grey kept as grey has one byte per pixel. Otherwise the copy widens it to colour, and
          // all three bytes must repeat the same level.
          same = nativeFormat ? row[x] == want[x]
                              : row[3 * x] == want[x] && row[3 * x + 1] == want[x] && row[3 * x + 2] == want[x];
          break;
        case 16: {
          // Samples are copied out with memcpy because the rows are byte buffers, and reading them
          // through a 16-bit pointer would break the aliasing rules.
          uint16_t v;
          std::memcpy(&v, &want[2 * x], 2);
          if (nativeFormat) {
            uint16_t g;
            std::memcpy(&g, row + 2 * x, 2);
            same = g == v;
          } else {
            // Reduction to 8 bits keeps the high byte without rounding: 0x12FF becomes 0x12, not
            // 0x13.
            same = row[3 * x] == (v >> 8) && row[3 * x + 1] == (v >> 8) && row[3 * x + 2] == (v >> 8);
          }
          break;
        }
        case 48: {
          uint16_t rgb[3];
          std::memcpy(rgb, &want[6 * x], 6);
          // In native format the six bytes of a pixel stay exactly as sent, in R, G, B order,
          // unlike the 24-bit case, which is swapped.
          if (nativeFormat)
            same = std::memcmp(row + 6 * x, rgb, 6) == 0;
          else  // the high bytes, in B, G, R order
            same = row[3 * x] == (rgb[2] >> 8) && row[3 * x + 1] == (rgb[1] >> 8) && row[3 * x + 2] == (rgb[0] >> 8);
          break;
        }
        case 24:  // R, G, B from the source is B, G, R in memory
          same = row[3 * x] == want[3 * x + 2] && row[3 * x + 1] == want[3 * x + 1] && row[3 * x + 2] == want[3 * x];
          break;
        // A depth without a rule counts as different, so a new table row cannot pass without being
        // compared.
        default: same = false;
      }
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Mechanisms

struct MechCase {
  Mech M;
  int PixelType, BitDepth;
  // NativeFormat and KeepGrey are handed to AcquirePages, while PixelType and BitDepth are what
  // the source is asked for. Expected is the format of the delivered bitmap and may differ from
  // the scan: 16-bit grey arrives as vl24RGB unless the native format is requested.
  bool NativeFormat;
  TVLPixelFormat Expected;
  bool KeepGrey;
};

TEST_F(TwainTransferTest, ThreeDuplexSheetsGiveSixPagesInOrderThroughEveryMechanism) {
  const MechCase cases[] = {
      {Mech::Memory, TWPT_RGB, 24, false, vl24RGB, false},
      {Mech::Memory, TWPT_GRAY, 8, false, vl24RGB, false},
      {Mech::Memory, TWPT_GRAY, 8, true, vl8g, false},
      {Mech::Memory, TWPT_GRAY, 16, false, vl24RGB, false},
      {Mech::Memory, TWPT_GRAY, 16, true, vl16g, false},
      {Mech::Memory, TWPT_BW, 1, false, vl1g, false},
      {Mech::Memory, TWPT_RGB, 48, false, vl24RGB, false},
      {Mech::Memory, TWPT_RGB, 48, true, vl48RGB, false},
      {Mech::Native, TWPT_RGB, 24, false, vl24RGB, false},
      {Mech::Native, TWPT_BW, 1, false, vl1g, false},
      {Mech::File, TWPT_RGB, 24, false, vl24RGB, false},
      {Mech::File, TWPT_BW, 1, false, vl1g, false},
      // A document keeps 8-bit grey as grey; deeper grey still comes as colour.
      {Mech::Memory, TWPT_GRAY, 8, false, vl8g, true},
      {Mech::Memory, TWPT_GRAY, 16, false, vl24RGB, true},
      {Mech::Native, TWPT_GRAY, 8, false, vl24RGB, false},
      {Mech::Native, TWPT_GRAY, 8, false, vl8g, true},
      {Mech::Native, TWPT_BW, 1, false, vl1g, true},
      {Mech::File, TWPT_GRAY, 8, false, vl24RGB, false},
      {Mech::File, TWPT_GRAY, 8, false, vl8g, true},
      {Mech::File, TWPT_BW, 1, false, vl1g, true},
  };
  for (const MechCase& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.M) << " type " << c.PixelType << " depth " << c.BitDepth
                                    << (c.NativeFormat ? " native format" : "") << (c.KeepGrey ? " grey kept" : ""));
    // All cases share one fixture, so pages left from the previous case would turn the expected 6
    // into 12.
    Pages.clear();
    TVLVirtualScannerSettings s;
    s.Sheets = 3;
    Configure(s);
    Choose(c.M, c.PixelType, c.BitDepth);
    // Two sides on each of the 3 sheets make the 6 pages expected below.
    Params->SetDuplexEnabled(true);
    ASSERT_TRUE(AcquirePages(c.NativeFormat, c.KeepGrey));
    ASSERT_EQ(Pages.size(), 6u);
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(testing::Message() << "page " << i + 1);
      TVLBitmap& bmp = *Pages[static_cast<size_t>(i)].Bitmap;
      EXPECT_EQ(bmp.PixelFormat(), c.Expected);
      EXPECT_EQ(bmp.Width(), 850);
      EXPECT_EQ(bmp.Height(), 1100);
      EXPECT_EQ(Pages[static_cast<size_t>(i)].DpiX, 100);
      auto marker = MarkerOf(bmp, 100);
      ASSERT_TRUE(marker);
      EXPECT_EQ(marker->PageNumber, i + 1);
      // Front and back alternate, so odd indexes are backs: index 3 is page 4, the back of the
      // second sheet.
      EXPECT_EQ(marker->Back, i % 2 == 1);
    }
    // Pixel for pixel where the pixels are the scanner's own (JPEG files are not).
    TVLVirtualImage ref(6, true, Spec(c.PixelType, c.BitDepth));
    // The last page is compared, the back of sheet three. A vl8g result has one byte per pixel
    // even when the native format was not requested, so it needs the native comparison too.
    ExpectSamePicture(*Pages[5].Bitmap, ref, c.NativeFormat || c.Expected == vl8g);
    ExpectInOrder({{"VLTW_XferReadyMulti", "begin"}, {"VLTW_XferReadyMulti", "end"}});
    // Each page is ended with MSG_ENDXFER; nothing is left to reset after the sixth.
    int endXfers = 0, resets = 0;
    // rfind with position 0 tests for a prefix, so whatever follows the message number in the log
    // line does not matter.
    for (const auto& e : Log()) {
      endXfers += e.first == "VLTW_DS" && e.second.rfind("DSM_Entry(       1    5  701 ", 0) == 0;
      resets += e.first == "VLTW_DS" && e.second.rfind("DSM_Entry(       1    5  707 ", 0) == 0;
    }
    EXPECT_EQ(endXfers, 6);
    EXPECT_EQ(resets, 0);
    // The counts above cover the whole log, so it has to be emptied before the next case.
    ClearLog();
  }
}

TEST_F(TwainTransferTest, PageParametersAndCaptionFollowEachPage) {
  TVLVirtualScannerSettings s;
  s.Sheets = 2;
  Configure(s);
  // At 150 dpi the letter frame is 8.5 * 150 = 1275 by 11 * 150 = 1650 pixels, the size checked
  // below. Duplex is not requested here, so both captions say front.
  Choose(Mech::Memory, TWPT_GRAY, 8, 150);
  ASSERT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const TIOParams& p = *Pages[static_cast<size_t>(i)].Params;
    EXPECT_EQ(p.DpiX(), 150);
    EXPECT_EQ(p.Width(), 1275);
    EXPECT_EQ(p.Height(), 1650);
    EXPECT_EQ(p.BitsPerSample, 8);
    EXPECT_EQ(p.SamplesPerPixel, 1);
    EXPECT_EQ(p.Filename, "Page " + std::to_string(i + 1) + " front");
  }
}

// ---------------------------------------------------------------------------
// Memory strips

TEST_F(TwainTransferTest, StripsFromYOffset100LandAtTheirRows) {
  TVLVirtualScannerSettings s;
  s.Sheets = 1;
  s.FirstStripYOffset = 100;
  // A row of 2550 one-bit pixels takes 2550 / 8 = 318.75, rounded up to 319 bytes, so 64 rows make
  // the 20416 bytes seen in the log lines.
  s.PreferredBufferSize = 64 * 319;  // 64 one-bit rows of 2550 pixels
  Configure(s);
  Choose(Mech::Memory, TWPT_BW, 1, 300);
  // The transfer buffer is the larger of this setting and the source's preferred size, so both
  // must be small to get strips of 64 rows.
  VLGlobalSettings().TwainTransferBufferSize = 64 * 319;
  TVLVirtualImage ref(1, false, Spec(TWPT_BW, 1));

  // Several pages: the first strip's offset is the base.
  ASSERT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 1u);
  EXPECT_EQ(Pages[0].Bitmap->Height(), 3300);
  ExpectSamePicture(*Pages[0].Bitmap, ref, false);
  ExpectInOrder({{"CopyBuffer", "Comp=0 BytesPerRow=319 Cols=2550 Rows=64 XOff=0 YOff=0 BytesWrt=20416 BitsPerPx=1"},
                 {"CopyBuffer", "Comp=0 BytesPerRow=319 Cols=2550 Rows=64 XOff=0 YOff=64 BytesWrt=20416 BitsPerPx=1"}});

  // One page: offsets as sent, the rows past the image dropped, the page cut to what arrived.
  TVLBitmap single;
  TIOParams io;
  // Here the page goes straight into one bitmap instead of through the page keeper. Picture row 0
  // lands at row 100 of a 3300-row image, so the last 100 rows fall outside. Cutting the empty top
  // away leaves 3300 - 100 = 3200 rows that again start at picture row 0.
  ASSERT_TRUE(VLTW_Acquire(&single, false, Params.get(), nullptr, false, nullptr, &Params->TwainShared, nullptr, &io,
                           nullptr));
  EXPECT_EQ(single.Width(), 2550);
  EXPECT_EQ(single.Height(), 3200);
  ExpectSamePicture(single, ref, false);
  ExpectInOrder({{"CopyBuffer", "Comp=0 BytesPerRow=319 Cols=2550 Rows=64 XOff=0 YOff=100 BytesWrt=20416 BitsPerPx=1"},
                 {"CopyBuffer", "Comp=0 BytesPerRow=319 Cols=2550 Rows=64 XOff=0 YOff=164 BytesWrt=20416 BitsPerPx=1"},
                 {"FixBitmapSize", "0 100 2549 3299"}});
}

TEST_F(TwainTransferTest, UnknownLengthStripsAreKeptUntilTheLengthIsKnown) {
  TVLVirtualScannerSettings s;
  s.Sheets = 2;
  s.UnknownLength = true;
  Configure(s);
  Choose(Mech::Memory, TWPT_RGB, 24);
  ASSERT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 2u);
  TVLVirtualImage ref(2, false, Spec(TWPT_RGB, 24));
  EXPECT_EQ(Pages[1].Bitmap->Height(), 1100);
  ExpectSamePicture(*Pages[1].Bitmap, ref, false);
  // The order matters: the strips can be copied only once the image info has given the height, so
  // both copies must be logged after it.
  ExpectInOrder({{"VLTW_XferReadyMulti", "DelayImageInfo = True"},
                 {"VLTW_XferReadyMulti", "Get image info"},
                 {"VLTW_XferReadyMulti", "Copy buffer 0"},
                 {"VLTW_XferReadyMulti", "Copy buffer 1"}});
}

TEST_F(TwainTransferTest, BufferIsTheLargerOfTheRequestAndThePreferredSize) {
  struct Case {
    TW_UINT32 Preferred;
    const char* Line;
  };
  // The request stays at 1048576 in both cases. A preferred size of 65536 loses to it, and 4194304
  // wins.
  for (Case c : {Case{65536, "bufsize = 1048576, actual = 1048576"},
                 Case{4194304, "bufsize = 1048576, actual = 4194304"}}) {
    SCOPED_TRACE(c.Preferred);
    TVLVirtualScannerSettings s;
    s.Sheets = 1;
    s.PreferredBufferSize = c.Preferred;
    Configure(s);
    Choose(Mech::Memory, TWPT_GRAY, 8);
    ASSERT_TRUE(AcquirePages());
    EXPECT_TRUE(LogHas("AllocXFerBuffer", c.Line));
  }
}

TEST_F(TwainTransferTest, TooSmallABufferIsReallocatedOnceAtThePreferredSize) {
  TVLVirtualScannerSettings s;
  s.Sheets = 1;
  s.MinBufferSize = 200000;
  s.PreferredBufferSize = 262144;
  Configure(s);
  Choose(Mech::Memory, TWPT_GRAY, 8);
  // The request of 4096 is below the source's minimum of 200000, but the larger of 4096 and 262144
  // is allocated, which already meets that minimum.
  VLGlobalSettings().TwainTransferBufferSize = 4096;
  ASSERT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 1u);
  ExpectInOrder({{"AllocXFerBuffer", "bufsize = 4096, actual = 262144"}});
  // The source's preferred size beats the request: no failing call, no reallocation.
  EXPECT_FALSE(LogHas("VLTW_XferReadyMulti", "try to realloc"));
}

// ---------------------------------------------------------------------------
// The page loop ends

TEST_F(TwainTransferTest, AJamOnTheSecondSheetKeepsTheFirstSheetsPages) {
  TVLVirtualScannerSettings s;
  s.Sheets = 4;
  s.JamAfterSheet = 1;
  Configure(s);
  Choose(Mech::Memory, TWPT_GRAY, 8);
  Params->SetDuplexEnabled(true);
  // A jam is not a failed acquisition: the call still returns true, and the two sides of the first
  // sheet have been delivered.
  EXPECT_TRUE(AcquirePages());
  ASSERT_EQ(Pages.size(), 2u);
  EXPECT_EQ(MarkerOf(*Pages[1].Bitmap, 100)->PageNumber, 2);
  ExpectInOrder({{"VLTW_XferReadyMulti", "condCode = 20"}, {"VLTW_XferReadyMulti", "Cancelling"},
                 {"VLTW_XferReadyMulti", "TWRC_CANCEL"}});
  // The source was put back in order: the next acquisition scans again.
  s.JamAfterSheet = 0;
  s.Sheets = 1;
  Configure(s);
  Pages.clear();
  EXPECT_TRUE(AcquirePages());
  // Duplex is still on from the first run, so the single sheet gives two pages.
  EXPECT_EQ(Pages.size(), 2u);
}

TEST_F(TwainTransferTest, AnAbortAfterPageTwoOfFiveKeepsTwoPages) {
  for (Mech m : {Mech::Memory, Mech::Native, Mech::File}) {
    SCOPED_TRACE(Name(m));
    Pages.clear();
    // The flag and the page list belong to the fixture and outlive an iteration. Left set, the
    // flag would carry the abort of one mechanism into the next.
    Aborting = false;
    TVLVirtualScannerSettings s;
    s.Sheets = 5;
    Configure(s);
    Choose(m, TWPT_GRAY, 8);
    OnPage = [this](int n) {
      // The flag is raised while page 2 is being delivered, so that page is kept and the loop ends
      // before page 3.
      if (n == 2) Aborting = true;
    };
    EXPECT_TRUE(AcquirePages());
    EXPECT_EQ(Pages.size(), 2u);
    EXPECT_TRUE(LogHas("VLTW_XferReadyMulti", "Ending : ABORTED"));
    EXPECT_FALSE(TVLInsideTwain::IsInsideTwain());
  }
  // And the source is usable again.
  OnPage = nullptr;
  Aborting = false;
  Pages.clear();
  EXPECT_TRUE(AcquirePages());
  EXPECT_EQ(Pages.size(), 5u);
}

TEST_F(TwainTransferTest, ProgressAbortStopsBeforeTheNextPage) {
  TVLVirtualScannerSettings s;
  s.Sheets = 3;
  Configure(s);
  Choose(Mech::Memory, TWPT_GRAY, 8);
  // An 8-bit page of 850 x 1100 is 935000 bytes, a little over 14 buffers of this size, which
  // gives the progress callback several steps to report.
  VLGlobalSettings().TwainTransferBufferSize = 65536;  // about fifteen strips a page
  bool abort = false;
  std::vector<int> percents;
  TProgressRec progress;
  // The record holds a pointer, so a change to the local variable during the call is seen by the
  // acquisition. The variable must outlive the call.
  progress.Aborting = &abort;
  progress.OnProgress = [&](void*, int per) { percents.push_back(per); };
  OnPage = [&](int) { abort = true; };
  EXPECT_TRUE(VLTW_Acquire(nullptr, true, Params.get(), nullptr, false, nullptr, &Params->TwainShared, &progress,
                           &SessionParams, Keeper()));
  EXPECT_EQ(Pages.size(), 1u);
  EXPECT_TRUE(LogHas("VLTW_XferReadyMulti", "Ending : Aborting = true!"));
  ASSERT_FALSE(percents.empty());
  // Repeated percentages are allowed, but a value may not fall below the one before it.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LE(percents.back(), 100);
}

// ---------------------------------------------------------------------------
// File transfers

TEST_F(TwainTransferTest, FileFormatsTheSourceProposes) {
  struct Case {
    TW_UINT16 Proposed;
    bool Exact;  // BMP and TIFF carry the scanner's pixels; JPEG does not
  };
  // A proposal of TWFF_FPX must still yield the exact pixels, so the page may not pass through
  // JPEG on the way.
  for (Case c : {Case{TWFF_JFIF, false}, Case{TWFF_FPX, true}, Case{TWFF_TIFF, true}}) {
    SCOPED_TRACE(c.Proposed);
    Pages.clear();
    TVLVirtualScannerSettings s;
    s.Sheets = 1;
    s.FileFormat = c.Proposed;
    Configure(s);
    Choose(Mech::File, TWPT_RGB, 24);
    ASSERT_TRUE(AcquirePages());
    ASSERT_EQ(Pages.size(), 1u);
    TVLBitmap& bmp = *Pages[0].Bitmap;
    ASSERT_EQ(bmp.Height(), 1100);
    TVLVirtualImage ref(1, false, Spec(TWPT_RGB, 24));
    std::vector<uint8_t> want = ReferenceRow(ref, 700);
    int differing = 0, far = 0;
    for (int x = 0; x < bmp.Width(); ++x) {
      TRGB p = bmp.GetPixels(x, 700);
      // One row and its red channel serve as the sample. Any difference is counted, and those
      // above 48 are counted separately as more than compression noise.
      int d = std::abs(p.r - want[3 * x]);
      differing += d != 0;
      far += d > 48;
    }
    if (c.Exact)
      EXPECT_EQ(differing, 0);
    else
      EXPECT_GT(differing, 0);  // decoded from JPEG, so the source kept JFIF
    // With 850 pixels in the row the limit is 850 / 20 = 42, so at most 41 pixels may be far off.
    EXPECT_LT(far, bmp.Width() / 20);
  }
  // Nothing is left behind in the temporary folder.
  EXPECT_TRUE(std::filesystem::is_empty(fTemp.Path()));
}

}  // namespace

namespace {

// A packed 8-bit DIB of W x H with the given colour table; pixel (x, y) of
// the picture holds index (x * 7 + y * 3) % `indices`.
std::vector<uint8_t> IndexedDIB(int w, int h, const std::vector<TRGB>& table, int indices, bool topDown) {
  TVLBitmapInfoHeader hd;
  hd.biWidth = w;
  // A negative height marks a DIB whose first stored row is the top one. A positive height means
  // the rows are stored from the bottom up.
  hd.biHeight = topDown ? -h : h;
  hd.biBitCount = 8;
  hd.biClrUsed = static_cast<uint32_t>(table.size());
  hd.biXPelsPerMeter = hd.biYPelsPerMeter = 3937;  // 100 dpi
  std::vector<uint8_t> dib(sizeof hd);
  std::memcpy(dib.data(), &hd, sizeof hd);
  // Colour table entries are four bytes each, in B, G, R order with a zero last byte.
  for (const TRGB& c : table) dib.insert(dib.end(), {c.b, c.g, c.r, 0});
  // DIB rows are padded to a multiple of 4 bytes: a width of 37 takes 40 bytes, and a width of 40
  // needs no padding.
  const size_t stride = (static_cast<size_t>(w) + 3) & ~size_t{3};
  for (int r = 0; r < h; ++r) {
    // y is the row in the picture, not in storage: bottom-up with 9 rows, the first stored row is
    // y = 8. Both orders therefore describe the same picture.
    const int y = topDown ? r : h - 1 - r;
    std::vector<uint8_t> row(stride, 0xEE);  // padding that must not show
    for (int x = 0; x < w; ++x) row[size_t(x)] = static_cast<uint8_t>((x * 7 + y * 3) % indices);
    dib.insert(dib.end(), row.begin(), row.end());
  }
  return dib;
}

}  // namespace

// An 8-bit native page with a grey table comes as grey of the levels the
// colour import shows; other tables, and pages not asked to keep grey, as
// the colour import makes them.
TEST(TwainDIBTest, GreyTablesGiveGreyPagesOfTheSameLevels) {
  std::vector<TRGB> ramp(256), inverted(256), tinted(256);
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    ramp[size_t(i)] = TRGB{v, v, v};
    inverted[size_t(i)] = TRGB{uint8_t(255 - v), uint8_t(255 - v), uint8_t(255 - v)};
    // Halving one component makes the entries unequal, for example 200, 200, 100, so this table is
    // not grey and must stay colour.
    tinted[size_t(i)] = TRGB{v, v, uint8_t(v / 2)};
  }
  const std::vector<TRGB> shortRamp(ramp.begin(), ramp.begin() + 40);
  struct Case {
    const char* name;
    const std::vector<TRGB>* table;
    // The number of different indices may exceed the table. With 60 indices and 40 entries, pixel
    // (20, 8) holds (140 + 24) % 60 = 44, which has no entry.
    int indices, width;
    bool topDown, keep;
    TVLPixelFormat expected;
  };
  const Case cases[] = {
      {"ramp", &ramp, 256, 37, false, true, vl8g},
      {"ramp, top-down", &ramp, 256, 40, true, true, vl8g},
      {"inverted ramp", &inverted, 256, 13, false, true, vl8g},
      {"short table, indices past it", &shortRamp, 60, 21, false, true, vl8g},
      {"tinted table", &tinted, 256, 37, false, true, vl24RGB},
      {"ramp, grey not kept", &ramp, 256, 37, false, false, vl24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> dib = IndexedDIB(c.width, 9, *c.table, c.indices, c.topDown);
    // The plain colour import is the reference: whatever levels it shows, the grey page must show
    // too, including for indices past the table.
    TVLBitmap colour, got;
    colour.CopyFromDIB(dib.data(), dib.size());
    got.SetParamsEnabled(true);
    VLTW_ReadDIB(dib.data(), dib.size(), got, c.keep);
    ASSERT_EQ(got.PixelFormat(), c.expected);
    ASSERT_EQ(got.Width(), colour.Width());
    ASSERT_EQ(got.Height(), colour.Height());
    EXPECT_EQ(got.Params().DpiX(), 100);
    int differ = 0;
    for (int y = 0; y < got.Height(); ++y)
      for (int x = 0; x < got.Width(); ++x) {
        const TRGB p = got.GetPixels(x, y), q = colour.GetPixels(x, y);
        differ += p.r != q.r || p.g != q.g || p.b != q.b;
      }
    EXPECT_EQ(differ, 0);
  }
  // A DIB that cannot be read is refused before the page is touched.
  std::vector<uint8_t> cut = IndexedDIB(37, 9, ramp, 256, false);
  // Rows of 37 pixels take 40 bytes, 3 of them padding. Removing 5 bytes therefore cuts into real
  // pixels of the last stored row.
  cut.resize(cut.size() - 5);
  // The 3 x 3 size differs from the DIB's 37 x 9, so an unchanged width shows that the page was
  // not resized before the exception.
  TVLBitmap page(3, 3, vl8g, 0);
  EXPECT_THROW(VLTW_ReadDIB(cut.data(), cut.size(), page, true), EVLException);
  EXPECT_EQ(page.Width(), 3);
}
