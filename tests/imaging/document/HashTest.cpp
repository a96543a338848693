// Frame hashes: the MD5 digest against the test suite of RFC 1321, and the
// container's ImageHash and IndexOf.
#include <gtest/gtest.h>

#include <string>

#include "imaging/Exception.h"
#include "imaging/MD5.h"
#include "imaging/MultiBitmap.h"
#include "tests/imaging/document/DocTestSupport.h"

namespace {

std::string Md5(const std::string& s, size_t chunk) {
  TVLMD5 md5;
  // Fed in pieces, so the carrying of partial blocks is exercised too.
  for (size_t i = 0; i < s.size(); i += chunk)
    md5.Update({reinterpret_cast<const uint8_t*>(s.data()) + i, std::min(chunk, s.size() - i)});
  return md5.FinalHex();
}

TEST(MD5, TestSuiteOfTheRFC) {
  const std::pair<std::string, std::string> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : suite)
    for (size_t chunk : {size_t(1), size_t(7), size_t(64), size_t(1000)}) EXPECT_EQ(Md5(text, chunk), digest) << text;
}

class FrameHash : public doctest::ScratchTempTest {};

TEST_F(FrameHash, EqualPixelsFindEachOtherAndAnEditChangesTheHash) {
  TVLMultiBitmap mb;
  TVLBitmap a(7, 3, vl24RGB, 0), b(7, 3, vl24RGB, 0);
  b.SetPixel24RGB(6, 2, TRGB{1, 2, 3});
  mb.AppendImage(&a);
  mb.AppendImage(&b);
  mb.AppendImage(&a);
  mb.AppendImage();  // no pixels
  const std::string h0 = mb.ImageHash(0);
  EXPECT_EQ(h0.size(), 32u);
  EXPECT_EQ(mb.ImageHash(2), h0);
  EXPECT_NE(mb.ImageHash(1), h0);
  EXPECT_EQ(mb.ImageHash(3), "");
  EXPECT_EQ(mb.ImageHash(9), "");
  std::string upper = h0;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(mb.IndexOf(upper), 0);
  EXPECT_EQ(mb.IndexOf(b), 1);
  EXPECT_EQ(mb.IndexOf(std::string("00")), -1);
  // Row padding is no part of the pixels: a 7-pixel row has a byte of it.
  TVLBitmap padded(a);
  padded.GetScanline(0)[21] = 0xEE;
  EXPECT_EQ(mb.IndexOf(padded), 0);
  // An edited frame gets a new hash.
  mb.Flip(1, vlfdHorizontal);
  EXPECT_NE(mb.ImageHash(1), mb.ImageHash(0));
  EXPECT_EQ(mb.IndexOf(b), -1);
  mb.DeleteImage(0);
  EXPECT_EQ(mb.IndexOf(a), 1);
}

TEST_F(FrameHash, DuplicatesAndBlankPagesAreRemoved) {
  TVLMultiBitmap mb;
  TVLBitmap white(40, 25, clWhite), text(40, 25, clWhite), speck(40, 25, clWhite), grey(40, 25, vl8g, 250);
  for (int x = 5; x < 30; ++x) text.SetPixel24RGB(x, 10, TRGB{0, 0, 0});  // 25 of 1000 pixels
  speck.SetPixel24RGB(3, 3, TRGB{0, 0, 0});                            // 1 of 1000
  mb.AppendImage(&text);   // 0
  mb.AppendImage(&white);  // 1 blank
  mb.AppendImage(&text);   // 2 duplicate of 0
  mb.AppendImage(&speck);  // 3 blank within 0.1 %
  mb.AppendImage();        // 4 no pixels: kept
  mb.AppendImage(&grey);   // 5 near-white grey: blank
  mb.AppendImage(&white);  // 6 duplicate of 1
  EXPECT_EQ(mb.RemoveDuplicates(), 2);
  ASSERT_EQ(mb.Count(), 5);
  EXPECT_EQ(mb.RemoveBlankPages(), 3);
  ASSERT_EQ(mb.Count(), 2);
  EXPECT_EQ(mb.IndexOf(text), 0);
  EXPECT_FALSE(mb.HasPixels(1));
  // A stricter tolerance keeps a page with a single mark.
  TVLMultiBitmap strict;
  strict.AppendImage(&speck);
  EXPECT_EQ(strict.RemoveBlankPages(0), 0);
  TVLMultiBitmap v;
  v.SetIsVirtual(true);
  EXPECT_THROW(v.RemoveDuplicates(), EVLException);
  EXPECT_THROW(v.RemoveBlankPages(), EVLException);
}

}  // namespace
