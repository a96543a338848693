// Resample: every filter against a direct two-dimensional evaluation of its
// kernel, hand-worked fixtures, formats, sizes and storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// The kernels as published, written out here independently of the library.
double RefKernel(TVLResampleFilter f, double x) {
  // The kernels are symmetric, so the distance is enough. Only the box looks at the sign, because
  // its half-open range must count a sample on the border between two pixels once.
  const double a = std::fabs(x);
  // A cubic family with two parameters; three of the filters below are the same formula with
  // different B and C. At distance 0 it gives (6 - 2B) / 6, so 2/3 for B = 1 and 1 for B = 0.
  auto bc = [a](double B, double C) {
    if (a < 1) return ((12 - 9 * B - 6 * C) * a * a * a + (-18 + 12 * B + 6 * C) * a * a + (6 - 2 * B)) / 6;
    if (a < 2) return ((-B - 6 * C) * a * a * a + (6 * B + 30 * C) * a * a + (-12 * B - 48 * C) * a + (8 * B + 24 * C)) / 6;
    return 0.0;
  };
  // The guard supplies the limit value 1 where the quotient would be 0 / 0.
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
  switch (f) {
    case vlrfBox: return x >= -0.5 && x < 0.5 ? 1 : 0;
    case vlrfTriangle: return std::max(0.0, 1 - a);
    case vlrfHermite: return a < 1 ? 2 * a * a * a - 3 * a * a + 1 : 0;
    case vlrfBell: return a < 0.5 ? 0.75 - a * a : a < 1.5 ? (a - 1.5) * (a - 1.5) / 2 : 0;
    case vlrfBSpline: return bc(1, 0);
    case vlrfMitchell: return bc(1.0 / 3, 1.0 / 3);
    case vlrfCatmullRom: return bc(0, 0.5);
    case vlrfLanczos3: return a < 3 ? sinc(a) * sinc(a / 3) : 0;
    // A filter without a kernel must not reach Reference, where the weights would sum to 0 and the
    // division would have no valid result.
    default: return 0;
  }
}

// Output pixel (x, y) of channel c as the normalised sum over every source
// pixel, the kernel widened by the reduction factor when shrinking.
double Reference(TVLBitmap& src, TVLResampleFilter f, int w, int h, int x, int y, int c) {
  // Source pixels per output pixel: going from 13 to 5 gives 2.6.
  const double sx = double(src.Width()) / w, sy = double(src.Height()) / h;
  // Never below 1, so enlarging keeps the kernel at its natural width.
  const double fx = std::max(1.0, sx), fy = std::max(1.0, sy);
  // The output pixel's centre in source coordinates. For 13 to 5, pixel 0 is centred at 0.5 x 2.6
  // = 1.3.
  const double cx = (x + 0.5) * sx, cy = (y + 0.5) * sy;
  double sum = 0, weights = 0;
  for (int j = 0; j < src.Height(); ++j)
    for (int i = 0; i < src.Width(); ++i) {
      const double k = RefKernel(f, (i + 0.5 - cx) / fx) * RefKernel(f, (j + 0.5 - cy) / fy);
      // The index assumes three one-byte samples per pixel, so the source must be a 24-bit image.
      sum += k * src.GetScanline(j)[i * 3 + c];
      weights += k;
    }
  // Dividing by the weights makes up for the part of the kernel that hangs over the edge. The
  // clamp is needed because Mitchell, Catmull-Rom and Lanczos have negative lobes and can
  // overshoot.
  return std::clamp(sum / weights, 0.0, 255.0);
}

TVLBitmap Textured(int w, int h) {
  // Each channel gets its own pattern: a wrapping ramp, a product of the coordinates, and a
  // checkerboard of 250 and 5 whose hard steps provoke overshoot.
  TVLBitmap b(w, h, vl24RGB, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      b.SetPixel24RGB(x, y, TRGB{static_cast<uint8_t>((x * 37 + y * 11) % 256), static_cast<uint8_t>((x * y * 23) % 256),
                                 static_cast<uint8_t>(x % 2 == y % 2 ? 250 : 5)});
  return TVLBitmap(b);
}

// vlrfNone is absent because it picks the nearest pixel and has no kernel to evaluate.
const TVLResampleFilter kFilters[] = {vlrfBox,    vlrfTriangle, vlrfHermite,    vlrfBell,    vlrfBSpline,
                                      vlrfMitchell, vlrfCatmullRom, vlrfLanczos3};

TEST(BitmapResample, EveryFilterMatchesTheDirectEvaluationOfItsKernel) {
  // The sizes shrink both ways, enlarge both ways, shrink one while enlarging the other, and leave
  // the height alone.
  struct Size {
    int sw, sh, w, h;
  } sizes[] = {{13, 11, 5, 4}, {5, 4, 12, 9}, {9, 6, 4, 13}, {7, 7, 3, 7}};
  for (TVLResampleFilter f : kFilters)
    for (const Size& s : sizes) {
      SCOPED_TRACE(::testing::Message() << "filter " << int(f) << " " << s.sw << "x" << s.sh << " -> " << s.w << "x"
                                        << s.h);
      TVLBitmap src = Textured(s.sw, s.sh);
      // Resample works in place, so it runs on a copy and src stays intact for the reference.
      TVLBitmap out(src);
      out.Resample(s.w, s.h, f);
      ASSERT_EQ(out.Width(), s.w);
      ASSERT_EQ(out.Height(), s.h);
      ASSERT_EQ(out.PixelFormat(), vl24RGB);
      // Keeping only the largest difference gives one failure per case instead of one per sample.
      int worst = 0;
      for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x)
          for (int c = 0; c < 3; ++c) {
            const double want = Reference(src, f, s.w, s.h, x, y, c);
            worst = std::max(worst, std::abs(out.GetScanline(y)[x * 3 + c] - static_cast<int>(std::lround(want))));
          }
      EXPECT_LE(worst, 1);
    }
}

TEST(BitmapResample, HandWorkedFixtures) {
  // Enlarging {0, 100} to four puts output 1 at 0.75, so it takes 3/4 of 0 and 1/4 of 100, which
  // is 25. Shrinking by 2, the middle output weighs its four pixels 0.25, 0.75, 0.75, 0.25: 135 /
  // 2 = 67.5, rounded to 68. The first has weights 0.75, 0.75, 0.25, so 22.5 / 1.75 = 12.9,
  // rounded to 13.
  struct Case {
    TVLResampleFilter f;
    std::vector<uint8_t> in;
    int w;
    std::vector<uint8_t> out;
  } cases[] = {
      {vlrfBox, {10, 30, 50, 70}, 2, {20, 60}},             // means of pairs
      {vlrfTriangle, {0, 100}, 4, {0, 25, 75, 100}},        // linear between pixel centres, held at the edges
      {vlrfNone, {1, 2, 3}, 6, {1, 1, 2, 2, 3, 3}},         // nearest doubles
      {vlrfNone, {1, 2, 3, 4, 5, 6}, 3, {2, 4, 6}},         // nearest of each pixel's centre
      {vlrfTriangle, {0, 0, 90, 90, 0, 0}, 3, {13, 68, 13}}, // shrinking by 2 widens the kernel to four pixels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "filter " << int(c.f));
    TVLBitmap b(static_cast<int>(c.in.size()), 1, vl8g, 0);
    for (size_t i = 0; i < c.in.size(); ++i) b.SetPixel8(static_cast<int>(i), 0, c.in[i]);
    b.Resample(c.w, 1, c.f);
    ASSERT_EQ(b.Width(), c.w);
    // Only the pixels are copied; the row itself may be longer through padding, for example 4
    // bytes for 2 pixels.
    std::vector<uint8_t> got(b.GetScanline(0), b.GetScanline(0) + c.w);
    EXPECT_EQ(got, c.out);
  }
}

// Channels differ, so a sample put into the wrong channel shows.
TEST(BitmapResample, EachFormatKeepsItsSamplesApart) {
  for (TVLResampleFilter f : {vlrfNone, vlrfLanczos3, vlrfBSpline}) {
    // The pixels are given as raw bytes in storage order, so {0x34, 0xF2} is the 16-bit value
    // 0xF234. A uniform image must come through normalised weights unchanged, whatever the filter.
    struct Case {
      TVLPixelFormat f;
      std::vector<uint8_t> pixel;
    } cases[] = {
        {vl8g, {77}},
        {vl16g, {0x34, 0xF2}},
        {vl24RGB, {10, 200, 77}},
        {vl32RGB, {10, 200, 77, 128}},
        {vlCMYK, {1, 99, 180, 255}},
        {vl48RGB, {0x01, 0xF0, 0x80, 0x02, 0xFF, 0x10}},
        {vlCIELab, {200, 0xCE, 0x32}},  // a = -50, b = 50
        {vl32f, {0, 0, 0xC0, 0x3F}},    // 1.5: float grey is not clamped
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "filter " << int(f) << " format " << int(c.f));
      TVLBitmap b(7, 5, c.f, 0);
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) std::memcpy(b.GetScanline(y) + x * c.pixel.size(), c.pixel.data(), c.pixel.size());
      // The width grows while the height shrinks, so both directions are exercised in one call.
      b.Resample(11, 3, f);
      ASSERT_EQ(b.PixelFormat(), c.f);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x)
          if (c.f == vl32f)
            ASSERT_NEAR(b.GetPixel32f(x, y), 1.5f, 1e-5f) << "pixel " << x << "," << y;
          else
            ASSERT_EQ(0, std::memcmp(b.GetScanline(y) + x * c.pixel.size(), c.pixel.data(), c.pixel.size()))
              << "pixel " << x << "," << y;
    }
  }
}

TEST(BitmapResample, BilevelAndPalettePagesBecomeGreyAndColourUnderAFilter) {
  TVLBitmap bw(8, 2, vl1g, 0);
  for (int x = 0; x < 8; x += 2) bw.SetPixel1g(x, 0, true), bw.SetPixel1g(x, 1, true);
  TVLBitmap nearest(bw);
  nearest.Resample(16, 4, vlrfNone);
  EXPECT_EQ(nearest.PixelFormat(), vl1g);
  EXPECT_EQ(nearest.GetScanline(3)[0], 0xCC);  // each pixel doubled: 1100 1100
  // Each output pixel averages a 2 x 2 block with two white pixels: 510 / 4 = 127.5, hence the
  // tolerance of 1.
  bw.Resample(4, 1, vlrfBox);
  ASSERT_EQ(bw.PixelFormat(), vl8g);
  for (int x = 0; x < 4; ++x) EXPECT_NEAR(bw.GetPixel8(x, 0), 128, 1);  // half white

  TVLBitmap pal(4, 1, vl8p, 0);
  // TRGB lists blue first, so this entry is pure red.
  pal.SetPalette(1, TRGB{0, 0, 200});
  pal.SetPixel8(2, 0, 1), pal.SetPixel8(3, 0, 1);
  TVLBitmap indexed(pal);
  // The output centres fall on source pixels 1 and 3, so the indices come out as 0 and 1.
  indexed.Resample(2, 1, vlrfNone);
  EXPECT_EQ(indexed.PixelFormat(), vl8p);
  EXPECT_EQ(indexed.GetPixel8(1, 0), 1);
  EXPECT_EQ(indexed.GetPalette(1).r, 200);
  // Averaging indices would mix unrelated colours, so the result has to be in RGB.
  pal.Resample(2, 1, vlrfBox);
  ASSERT_EQ(pal.PixelFormat(), vl24RGB);
  EXPECT_EQ(pal.GetPixel24RGB(1, 0).r, 200);
  EXPECT_EQ(pal.GetPixel24RGB(0, 0).r, 0);
}

TEST(BitmapResample, SizeRules) {
  // With the aspect kept, the smaller scale wins: 400 x 100 allows 4 across but 2 down, giving 200
  // x 100. For 1 x 1 the height works out at 0.5 and must still be 1.
  struct Case {
    int w, h;
    bool keepAspect, shrinkOnly;
    int wantW, wantH;
  } cases[] = {
      {50, 0, false, false, 50, 25},    // height follows the width
      {-1, 10, false, false, 20, 10},   // width follows the height
      {30, 30, true, false, 30, 15},    // fits inside the box
      {400, 100, true, false, 200, 100},
      {30, 30, false, false, 30, 30},   // proportions not kept
      {200, 40, false, true, 100, 50},  // would grow in width: left alone
      {60, 40, false, true, 60, 40},    // shrinks: done
      {100, 50, false, false, 100, 50}, // same size
      {1, 1, true, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " aspect " << c.keepAspect << " shrink " << c.shrinkOnly);
    TVLBitmap b(100, 50, vl8g, 9);
    // Cleared so that the check below sees only what Resample does.
    b.SetModified(false);
    b.Resample(c.w, c.h, vlrfTriangle, c.keepAspect, c.shrinkOnly);
    EXPECT_EQ(b.Width(), c.wantW);
    EXPECT_EQ(b.Height(), c.wantH);
    EXPECT_EQ(b.Modified(), c.wantW != 100 || c.wantH != 50);
  }
  TVLBitmap b(100, 50, vl8g, 9);
  // With neither side positive there is nothing to derive the other from.
  EXPECT_THROW(b.Resample(0, -3), EVLException);
  EXPECT_EQ(b.Width(), 100);
  TVLBitmap empty;
  EXPECT_NO_THROW(empty.Resample(10, 10, vlrfLanczos3));
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(BitmapResample, AlphaChannelFollowsTheImage) {
  TVLBitmap b(4, 2, clWhite);
  b.AlphaChannel()->Fill(0);
  b.AlphaChannel()->SetPixel8(0, 0, 255), b.AlphaChannel()->SetPixel8(1, 0, 255);
  b.Resample(2, 1, vlrfBox);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 2);
  EXPECT_EQ(b.AlphaChannelOpt()->Height(), 1);
  EXPECT_EQ(b.GetAlpha(0, 0), 128);  // (255 + 255 + 0 + 0) / 4
  EXPECT_EQ(b.GetAlpha(1, 0), 0);
}

class BitmapResampleStorage : public bmtest::StorageFixture {};

TEST_F(BitmapResampleStorage, FileLocatedImageGivesTheSameRowsAsAMemoryImage) {
  TVLBitmap mem = Textured(40, 30);
  // One filter picks pixels and the other weighs them, so both ways of reading file rows are
  // covered.
  for (TVLResampleFilter f : {vlrfNone, vlrfMitchell}) {
    TVLBitmap a(mem), b;
    ASSERT_TRUE(bmtest::AllocateIn(b, "file", 40, 30, vl24RGB));
    for (int y = 0; y < 30; ++y) std::memcpy(b.GetScanline(y), mem.GetScanline(y), static_cast<size_t>(mem.RowLen()));
    // The last row written is still only in the working row; earlier ones were written back as the
    // next was fetched.
    b.FlushWorkingRow();
    a.Resample(17, 61, f);
    b.Resample(17, 61, f);
    EXPECT_EQ(b.Location(), vlFile);
    std::vector<uint8_t> ra(static_cast<size_t>(a.RowLen()));
    for (int y = 0; y < 61; ++y) {
      std::memcpy(ra.data(), a.GetScanline(y), ra.size());
      // Only the 51 pixel bytes are compared; the rest of the 52-byte row is padding.
      ASSERT_EQ(0, std::memcmp(ra.data(), b.GetScanline(y), static_cast<size_t>(17 * 3))) << "row " << y;
    }
  }
}

}  // namespace
