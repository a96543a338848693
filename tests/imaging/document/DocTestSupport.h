// Test images with reproducible content, and comparisons that name the
// first difference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "platform/TempFile.h"
#include "tests/VLTestSupport.h"

namespace doctest {

// Temporary files of the store go to a scratch directory of the test, and a
// forced temporary-file failure never leaks into the next test.
class ScratchTempTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fOldTemp = VLGlobalSettings().TempPath;
    VLGlobalSettings().TempPath = fDir.Path().string();
  }
  void TearDown() override {
    VLTempFileFailForTesting(false);
    VLGlobalSettings().TempPath = fOldTemp;
  }
  std::string StoreFilePrefix() const { return fDir.Path().string() + "/ILIST-"; }

  vltest::ScratchDir fDir;
  std::string fOldTemp;
};

inline uint32_t NextRandom(uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

// Every byte of every row (padding too), the palette of vl8p and the alpha
// rows get pseudo-random values from seed. With onDisk the pixels live in the
// bitmap's temporary file.
inline std::unique_ptr<TVLBitmap> MakeImage(int w, int h, TVLPixelFormat f, bool alpha, uint32_t seed,
                                            bool onDisk = false) {
  auto b = std::make_unique<TVLBitmap>();
  if (onDisk) b->SetMinFileSize(1);
  EXPECT_TRUE(b->Allocate(w, h, f)) << w << "x" << h;
  uint32_t s = seed;
  for (int r = 0; r < h; ++r) {
    uint8_t* row = b->GetScanline(r);
    for (int64_t i = 0; i < b->RowLen(); ++i) row[i] = static_cast<uint8_t>(NextRandom(s));
  }
  b->FlushWorkingRow();
  if (f == vl8p)
    for (int i = 0; i < 256; ++i)
      b->SetPalette(i, CreateRGB(static_cast<uint8_t>(NextRandom(s)), static_cast<uint8_t>(i), 7));
  if (alpha) {
    TVLBitmap* a = b->AlphaChannel();
    for (int r = 0; r < h; ++r) {
      uint8_t* row = a->GetScanline(r);
      for (int64_t i = 0; i < a->RowLen(); ++i) row[i] = static_cast<uint8_t>(NextRandom(s));
    }
    a->FlushWorkingRow();
    a->SetFull(false);
  }
  b->SetModified(false);
  return b;
}

inline std::vector<uint8_t> RowBytes(TVLBitmap& b, int r) {
  const uint8_t* p = b.GetScanline(r);
  return std::vector<uint8_t>(p, p + b.RowLen());
}

// Empty string when equal, else the first difference.
inline std::string Difference(TVLBitmap& a, TVLBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelFormat() != b.PixelFormat())
    return "geometry " + std::to_string(a.Width()) + "x" + std::to_string(a.Height()) + " vs " +
           std::to_string(b.Width()) + "x" + std::to_string(b.Height());
  for (int r = 0; r < a.Height(); ++r)
    if (RowBytes(a, r) != RowBytes(b, r)) return "row " + std::to_string(r);
  if (a.PixelFormat() == vl8p)
    for (int i = 0; i < 256; ++i)
      if (!(a.GetPalette(i) == b.GetPalette(i))) return "palette entry " + std::to_string(i);
  TVLBitmap* aa = a.AlphaChannelOpt();
  TVLBitmap* ba = b.AlphaChannelOpt();
  if ((aa == nullptr) != (ba == nullptr)) return "alpha presence";
  if (aa != nullptr) {
    if (aa->Full() != ba->Full()) return "alpha Full flag";
    for (int r = 0; r < a.Height(); ++r)
      if (RowBytes(*aa, r) != RowBytes(*ba, r)) return "alpha row " + std::to_string(r);
  }
  return {};
}

// Open descriptors of this process whose target contains the text.
inline int OpenFilesMatching(const std::string& text) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = std::filesystem::read_symlink(e.path(), lec);
    if (!lec && target.string().find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace doctest
