// The alpha channel: lazy creation, validation, merging, replacement and the
// in-pixel form of vl32RGB.
#include <gtest/gtest.h>

#include "tests/imaging/bitmap/BitmapTestUtil.h"

namespace {

// Checks how a bitmap's transparency is created, stored, moved and dropped. Three calls need
// telling apart: AlphaChannelOpt only looks and may return null, AlphaChannel creates a fully
// opaque channel when there is none, and HasAlphaChannel(true) scans the channel and frees it if
// no pixel is transparent. The order of calls thus changes the result, because a plain read can
// create a channel and a validating query can remove it. Without a channel GetAlpha still answers
// 255, so callers need not ask first.
TEST(BitmapAlpha, ReadingTheChannelCreatesAnOpaqueOneThatValidationFrees) {
  TVLBitmap b(6, 4, vl24RGB, 0);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_FALSE(b.HasAlphaChannel());
  TVLBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->PixelFormat(), vl8g);
  EXPECT_EQ(a->Width(), 6);
  EXPECT_EQ(a->Height(), 4);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->AlphaChannel(), nullptr) << "an alpha channel has none of its own";
  EXPECT_EQ(b.GetAlpha(5, 3), 255);
  EXPECT_TRUE(b.HasAlphaChannel(false));
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST(BitmapAlpha, ValidationKeepsAChannelWithOneTransparentPixel) {
  TVLBitmap b(6, 4, vl24RGB, 0);
  // 254 is the smallest possible step away from opaque, so validation must compare exactly with
  // 255 and use no tolerance.
  b.SetAlpha(2, 3, 254);
  EXPECT_TRUE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.GetAlpha(2, 3), 254);
}

TEST(BitmapAlpha, AllocateCreatesTheChannelForAlphaBelowOpaqueOrClNone) {
  struct Case {
    const char* name;
    // Red sits in the low byte of the fill, so 0x102030 reads back as red 0x30, green 0x20, blue
    // 0x10. With clNone the result is alpha 0 over white, although 255 is passed as alpha.
    double fill;
    int alpha;
    bool hasAlpha;
    uint8_t alphaValue;
    TRGB pixel;
  } cases[] = {
      {"opaque", 0x102030, 255, false, 255, CreateRGB(0x30, 0x20, 0x10)},
      {"half", 0x102030, 128, true, 128, CreateRGB(0x30, 0x20, 0x10)},
      {"clNone", clNone, 255, true, 0, CreateRGB(255, 255, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TVLBitmap b;
    ASSERT_TRUE(b.Allocate(3, 3, vl24RGB, c.fill, c.alpha));
    EXPECT_EQ(b.AlphaChannelOpt() != nullptr, c.hasAlpha);
    EXPECT_EQ(b.GetAlpha(2, 2), c.alphaValue);
    EXPECT_EQ(b.GetPixels(1, 1), c.pixel);
  }
}

TEST(BitmapAlpha, AllocateDiscardsAnOldChannel) {
  // The last argument, alpha 10, gives the bitmap a channel from the start, so there is one to
  // discard.
  TVLBitmap b(3, 3, vl24RGB, 0, 10);
  ASSERT_TRUE(b.Allocate(5, 5, vl24RGB, 0));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
}

TEST(BitmapAlpha, MergeBlendsOverTheBackground) {
  // p = bg + ((p - bg) * (a * 1024)) >> 18 per channel.
  struct Case {
    // Opaque 200 over 0 gives 51000 / 256 = 199.2, so 199 and not 200. For 0 over 255 at alpha 128
    // the step is -127.5; the shift rounds it down to -128, which leaves 127. Where pixel and
    // background agree nothing changes.
    uint8_t p, a, bg, expected;
  } cases[] = {{200, 255, 0, 199}, {200, 0, 50, 50}, {200, 128, 0, 100}, {0, 128, 255, 127}, {100, 255, 100, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p " << int(c.p) << " a " << int(c.a) << " bg " << int(c.bg));
    TVLBitmap b(2, 1, vl24RGB, 0);
    b.SetPixel24RGB(0, 0, CreateRGB(c.p, c.p, c.p));
    b.SetAlpha(0, 0, c.a);
    // The background byte is copied into all three channels, so the grey result does not depend on
    // the channel order of TColor.
    b.RemoveAlphaChannel(true, static_cast<TColor>(c.bg | (c.bg << 8) | (c.bg << 16)));
    EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
    EXPECT_EQ(b.GetPixel24RGB(0, 0), CreateRGB(c.expected, c.expected, c.expected));
  }
}

TEST(BitmapAlpha, RemoveWithoutMergeKeepsPixels) {
  // Filled with alpha 0: even wholly transparent pixels keep their stored colour when the channel
  // is dropped without merging.
  TVLBitmap b(2, 2, vl24RGB, 0x404040, 0);
  b.RemoveAlphaChannel(false);
  EXPECT_EQ(b.GetPixel24RGB(1, 1), CreateRGB(0x40, 0x40, 0x40));
  EXPECT_FALSE(b.HasAlphaChannel());
}

TEST(BitmapAlpha, ReplaceAndDetachHandOwnershipOver) {
  TVLBitmap b(4, 4, vl24RGB, 0);
  auto channel = std::make_unique<TVLBitmap>(2, 2, vl8g, 33);  // smaller: adapted to the image
  b.ReplaceAlphaChannel(std::move(channel));
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 4);
  EXPECT_EQ(b.GetAlpha(1, 1), 33);
  // The caller now owns the channel and the bitmap has none. A second detach therefore returns
  // null unless it is told to create one, which then comes back opaque.
  auto detached = b.DetachAlphaChannel(false);
  ASSERT_NE(detached, nullptr);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(detached->GetPixel8(1, 1), 33);
  EXPECT_EQ(b.DetachAlphaChannel(false), nullptr);
  auto created = b.DetachAlphaChannel(true);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetPixel8(3, 3), 255);
}

TEST(BitmapAlpha, ResizingTheImageResizesTheChannel) {
  TVLBitmap b(4, 4, vl24RGB, 0);
  // Pixel (1, 1) lies inside both the old 4 x 4 and the new 9 x 2 area, so its alpha must survive
  // both steps.
  b.SetAlpha(1, 1, 7);
  b.SetWidth(9);
  b.SetHeight(2);
  ASSERT_NE(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.AlphaChannelOpt()->Width(), 9);
  EXPECT_EQ(b.AlphaChannelOpt()->Height(), 2);
  EXPECT_EQ(b.GetAlpha(1, 1), 7);
}

TEST(BitmapAlpha, InPixelAlphaOnlyForVl32RGBAndMovesBothWays) {
  TVLBitmap grey(2, 2, vl24RGB, 0);
  // Despite its name the bitmap is vl24RGB, which has no fourth byte to hold alpha; the request is
  // ignored without an error.
  grey.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(grey.AlphaLocation(), iaAlphaChannel);

  TVLBitmap b(3, 2, vl32RGB, 0);
  b.SetAlpha(2, 1, 40);
  // Moves the channel's values into the pixels' own alpha bytes and drops the channel. Pixels that
  // were never set receive 255.
  b.SetAlphaLocation(iaRGBA);
  EXPECT_EQ(b.AlphaLocation(), iaRGBA);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(b.GetPixel32RGB(2, 1).a, 40);
  EXPECT_EQ(b.GetPixel32RGB(0, 0).a, 255);
  // Leaving vl32RGB moves the alpha into the separate channel first.
  b.SetPixelFormat(vl24RGB);
  EXPECT_EQ(b.AlphaLocation(), iaAlphaChannel);
  EXPECT_EQ(b.GetAlpha(2, 1), 40);
  EXPECT_EQ(b.GetAlpha(0, 0), 255);
}

TEST(BitmapAlpha, SyncFullScansOnlyPixelBits) {
  TVLBitmap b(3, 2, vl1g, 1);
  EXPECT_TRUE(b.Full());
  b.SetPixel1g(2, 1, false);
  // Full is worked out anew from the pixels here; one cleared bit among six is enough to make it
  // false.
  b.SyncFull();
  EXPECT_FALSE(b.Full());
  b.SetPixel1g(2, 1, true);
  // Three pixels use three bits of byte 0, so byte 1 holds no pixel and clearing it must not
  // count.
  b.GetScanline(1)[1] = 0;  // padding has no meaning
  b.SyncFull();
  EXPECT_TRUE(b.Full());
}

}  // namespace
