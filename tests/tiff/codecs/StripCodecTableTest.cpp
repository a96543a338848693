// The codec table: every strip codec it names round-trips pages through its
// own encoder and decoder, strip by strip, as the writer and reader use them.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tiff/StripCodec.h"
#include "tiff/TIFFTags.h"

namespace {

// `bits` also decides the row layout: 1 packs eight pixels into a byte, 8 gives each pixel its
// own. `name` becomes the test's suffix, so no two rows may share it.
struct TCase {
  const char* name;
  int compression;
  uint32_t t4;
  int bits;
};

// Fills rows with 7-byte blocks that are 0xFF where (x / 7 + y / 3) is a multiple of 5. Row 0 thus
// has bytes 0 to 6 set, 7 to 34 clear and 35 to 41 set, and the pattern moves one block to the
// left every three rows. The generator's seed is fixed, so repeated runs encode the same page.
std::vector<uint8_t> MakeRows(int bits, size_t rowBytes, size_t rows) {
  std::vector<uint8_t> data(rowBytes * rows);
  std::mt19937 rng(7);
  for (size_t y = 0; y < rows; ++y)
    for (size_t x = 0; x < rowBytes; ++x) {
      // Runs and flat areas as on paper, with noise in between.
      uint8_t v = (x / 7 + y / 3) % 5 == 0 ? 0xFF : 0x00;
      // Rows 1, 5, 9 and so on turn into noise, which runs cannot shorten. Pages of 1 bit keep
      // their plain runs.
      if (bits == 8 && y % 4 == 1) v = static_cast<uint8_t>(rng());
      data[y * rowBytes + x] = v;
    }
  return data;
}

class StripCodecTable : public ::testing::TestWithParam<TCase> {};

TEST_P(StripCodecTable, RoundTripsStripByStrip) {
  const TCase& c = GetParam();
  const TVLStripCodec* codec = VLFindStripCodec(c.compression);
  ASSERT_NE(codec, nullptr);
  // A row can exist without a decoder, as the JPEG rows do, so both pointers are checked before
  // they are called.
  ASSERT_NE(codec->MakeDecoder, nullptr);
  ASSERT_NE(codec->MakeEncoder, nullptr);

  TVLStripFormat f;
  f.Compression = c.compression;
  f.T4Options = c.t4;
  f.BitsPerSample = c.bits;
  // 203 is not a multiple of 8 on purpose of the mask below: a 1-bit row takes (203 + 7) / 8 = 26
  // bytes, and its last byte holds 203 % 8 = 3 pixels, which makes the mask 0xFF << 5 = 0xE0.
  f.PixelsWide = 203;
  const size_t rowBytes = c.bits == 1 ? (f.PixelsWide + 7) / 8 : f.PixelsWide;
  const size_t rowsPerStrip = 17, strips = 3;
  std::vector<uint8_t> page = MakeRows(c.bits, rowBytes, rowsPerStrip * strips);
  // Bits past the row's last pixel are padding, which the comparison leaves out.
  const uint8_t lastMask = c.bits == 1 && f.PixelsWide % 8 ? static_cast<uint8_t>(0xFF << (8 - f.PixelsWide % 8)) : 0xFF;
  // Fax decoders give 1 for white where their encoders took 0 for white.
  const bool fax = c.compression >= kCompressionCCITTRLE && c.compression <= kCompressionCCITTFax4;

  TVLMemorySink sink;
  bool aborted = false;
  // One encoder serves all three strips and appends to one sink, so state wrongly carried from
  // strip to strip would damage the later ones.
  auto enc = codec->MakeEncoder(f, sink, &aborted);
  ASSERT_NE(enc, nullptr);
  std::vector<size_t> ends;
  for (size_t s = 0; s < strips; ++s) {
    for (size_t r = 0; r < rowsPerStrip; ++r)
      ASSERT_TRUE(enc->EncodeRow(std::span<const uint8_t>(page.data() + (s * rowsPerStrip + r) * rowBytes, rowBytes)));
    ASSERT_TRUE(enc->EndStrip());
    // Measured after EndStrip, so that anything the encoder writes there still counts as part of
    // this strip.
    ends.push_back(sink.Bytes().size());
  }
  EXPECT_FALSE(aborted);

  // The decoder is reused as well, and each call is handed just the bytes between two recorded
  // ends.
  auto dec = codec->MakeDecoder(f);
  ASSERT_NE(dec, nullptr);
  size_t begin = 0;
  for (size_t s = 0; s < strips; ++s) {
    std::vector<uint8_t> data(sink.Bytes().begin() + static_cast<std::ptrdiff_t>(begin),
                              sink.Bytes().begin() + static_cast<std::ptrdiff_t>(ends[s]));
    std::vector<uint8_t> out(rowBytes * rowsPerStrip, 0);
    EXPECT_EQ(dec->Decode(data, rowBytes, rowsPerStrip, out.data()), TVLStripResult::Ok) << "strip " << s;
    size_t wrong = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      // ~ works on a promoted int, so the cast brings the value back to a byte: ~0xFF becomes
      // 0x00.
      const uint8_t want = static_cast<uint8_t>(fax ? ~page[s * rowsPerStrip * rowBytes + i] : page[s * rowsPerStrip * rowBytes + i]);
      // Padding sits in the last byte of a row, so the other bytes are compared whole.
      const uint8_t mask = i % rowBytes == rowBytes - 1 ? lastMask : 0xFF;
      if ((out[i] & mask) != (want & mask)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << "strip " << s;
    begin = ends[s];
  }
}

// g3_1d and g3_2d share one compression number and differ in the T4 options alone.
INSTANTIATE_TEST_SUITE_P(Codecs, StripCodecTable,
                         ::testing::Values(TCase{"none", kCompressionNone, 0, 8}, TCase{"mh", kCompressionCCITTRLE, 0, 1},
                                           TCase{"g3_1d", kCompressionCCITTFax3, 0, 1},
                                           TCase{"g3_2d", kCompressionCCITTFax3, kT4Option2D, 1},
                                           TCase{"g4", kCompressionCCITTFax4, 0, 1}, TCase{"lzw", kCompressionLZW, 0, 8},
                                           TCase{"adobe_deflate", kCompressionAdobeDeflate, 0, 8},
                                           TCase{"deflate", kCompressionDeflate, 0, 8},
                                           TCase{"packbits", kCompressionPackBits, 0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StripCodecTableRows, JPEGIsPageLevelAndUnknownNumbersHaveNoRow) {
  for (int jpeg : {kCompressionOldJPEG, kCompressionJPEG}) {
    const TVLStripCodec* codec = VLFindStripCodec(jpeg);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->MakeDecoder, nullptr);
    EXPECT_TRUE(codec->SingleStrip);
  }
  for (int unknown : {0, 9, 32771, 34712, 65535}) EXPECT_EQ(VLFindStripCodec(unknown), nullptr) << unknown;
}

TEST(StripCodecTableRows, DamagedDataIsNotReportedAsOk) {
  // A strip cut in half decodes what it holds and says so.
  for (int comp : {kCompressionLZW, kCompressionDeflate, kCompressionNone}) {
    const TVLStripCodec* codec = VLFindStripCodec(comp);
    TVLStripFormat f;
    f.Compression = comp;
    f.PixelsWide = 64;
    TVLMemorySink sink;
    auto enc = codec->MakeEncoder(f, sink, nullptr);
    const std::vector<uint8_t> page = MakeRows(8, 64, 32);
    for (size_t r = 0; r < 32; ++r) enc->EncodeRow(std::span<const uint8_t>(page.data() + r * 64, 64));
    enc->EndStrip();
    // For the uncompressed case 64 * 32 = 2048 bytes are cut to 1024, which is 16 of the 32 rows
    // that Decode is asked for.
    std::vector<uint8_t> data(sink.Bytes().begin(), sink.Bytes().begin() + static_cast<std::ptrdiff_t>(sink.Bytes().size() / 2));
    std::vector<uint8_t> out(64 * 32, 0);
    EXPECT_NE(codec->MakeDecoder(f)->Decode(data, 64, 32, out.data()), TVLStripResult::Ok) << comp;
  }
}

}  // namespace
