// Small in-memory images for the conversion and quantizer tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "imaging/GlobalSettings.h"
#include "imaging/PixelConversion.h"
#include "imaging/Quantizer.h"

namespace vltest {

// Rows of one format, tightly packed, top row first.
class TRowImage : public TVLQuantizerSource {
 public:
  // fBytes is sized from fRowBytes, so fRowBytes must stay declared before it: members are
  // initialised in declaration order. The palette has 256 entries, enough for any 8-bit index.
  TRowImage(int width, int height, TVLPixelFormat format)
      : fWidth(width), fHeight(height), fFormat(format), fRowBytes(VLRowBytes(format, width)),
        fBytes(fRowBytes * height, 0), fPalette(256) {}

  int Width() const override { return fWidth; }
  int Height() const override { return fHeight; }
  TVLPixelFormat PixelFormat() const override { return fFormat; }
  // No range check is made: y must lie in 0 to Height() - 1, and the pointer is valid only while
  // the image lives.
  const uint8_t* Row(int y) override { return fBytes.data() + fRowBytes * y; }
  std::span<const TRGB> Palette() const override { return fPalette; }

  uint8_t* MutableRow(int y) { return fBytes.data() + fRowBytes * y; }
  void Set(int x, int y, TRGB c) { VLSetPixelValue(fFormat, MutableRow(y), x, c); }
  TRGB Get(int x, int y) { return VLGetPixelValue(fFormat, Row(y), x, fPalette); }
  std::vector<TRGB>& MutablePalette() { return fPalette; }
  size_t RowBytes() const { return fRowBytes; }

 private:
  int fWidth, fHeight;
  TVLPixelFormat fFormat;
  size_t fRowBytes;
  std::vector<uint8_t> fBytes;
  std::vector<TRGB> fPalette;
};

// Converts a whole image through TVLRowConverter the way the bitmap does.
inline TRowImage ConvertImage(TRowImage& src, TVLPixelFormat dest, TVLConversionOptions options = {}) {
  // Replaces whatever palette the caller put in options.
  options.SourcePalette = src.Palette();
  TVLRowConverter conv(src.PixelFormat(), dest, src.Width(), options);
  // Statistics need the whole image, so this pass and the quantizer must be complete before the
  // first ConvertRow.
  if (conv.NeedsStatistics())
    for (int y = 0; y < src.Height(); ++y) conv.AddStatisticsRow(src.Row(y));
  if (conv.NeedsQuantizer()) conv.BuildQuantizer(src, 256);
  TRowImage out(src.Width(), src.Height(), dest);
  for (int y = 0; y < src.Height(); ++y) conv.ConvertRow(y, src.Row(y), out.MutableRow(y));
  // The target holds 256 entries, the limit given to BuildQuantizer, so the copy fits as long as
  // DestPalette() keeps to it.
  if (dest == vl8p) std::copy(conv.DestPalette().begin(), conv.DestPalette().end(), out.MutablePalette().begin());
  return out;
}

// Restores the settings a test changes.
class TSettingsGuard {
 public:
  // Copies all settings, so create the guard before the first change. The destructor also runs
  // when an ASSERT leaves the test early.
  TSettingsGuard() : fSaved(VLGlobalSettings()) {}
  ~TSettingsGuard() { VLGlobalSettings() = fSaved; }

 private:
  TVLGlobalSettings fSaved;
};

// Tests that pin the formula path of the CMYK rules.
class FormulaTest : public ::testing::Test {
 protected:
  // The member fGuard is constructed before SetUp runs, so it holds the unpinned value.
  void SetUp() override { VLGlobalSettings().UseCMYKProfile = false; }
  TSettingsGuard fGuard;
};

// The enum value is the index, without a range check, so the names must stay in the order of
// TVLPixelFormat.
inline const char* FormatName(TVLPixelFormat f) {
  static const char* names[] = {"vlNull", "vl1g",    "vl8p",   "vl8g",     "vl16g",  "vl24RGB",
                                "vl32f",  "vlCMYK", "vl48RGB", "vlCIELab", "vl32RGB"};
  return names[static_cast<int>(f)];
}

}  // namespace vltest
