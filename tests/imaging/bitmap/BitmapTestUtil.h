// Helpers of the bitmap tests: scoped settings, deterministic row patterns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "platform/TempFile.h"
#include "tests/VLTestSupport.h"

namespace bmtest {

// Puts the temporary directory in a scratch folder and restores every
// setting and test hook the bitmap reads when the test ends.
class StorageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fSaved = VLGlobalSettings();
    VLGlobalSettings().TempPath = fScratch.Path().string();
  }
  void TearDown() override {
    VLBitmapAllocFailForTesting(false);
    VLTempFileFailForTesting(false);
    VLGlobalSettings() = fSaved;
  }
  vltest::ScratchDir fScratch;

 private:
  TVLGlobalSettings fSaved;
};

inline uint8_t PatternByte(int row, int64_t i, int seed = 0) {
  return static_cast<uint8_t>(row * 31 + i * 7 + seed * 13 + (row >> 8));
}

// Writes every byte of every row (padding included) from the pattern.
inline void WritePattern(TVLBitmap& b, int seed = 0) {
  for (int y = 0; y < b.Height(); ++y) {
    auto row = b.Scanline(y);
    for (size_t i = 0; i < row.size(); ++i) row[i] = PatternByte(y, static_cast<int64_t>(i), seed);
  }
  b.FlushWorkingRow();
}

// Checks the first `bytes` bytes of each row (all of RowLen when negative).
inline ::testing::AssertionResult HasPattern(TVLBitmap& b, int seed = 0, int64_t bytes = -1) {
  for (int y = 0; y < b.Height(); ++y) {
    auto row = b.Scanline(y);
    const size_t n = bytes < 0 ? row.size() : static_cast<size_t>(bytes);
    for (size_t i = 0; i < n; ++i)
      if (row[i] != PatternByte(y, static_cast<int64_t>(i), seed))
        return ::testing::AssertionFailure() << "row " << y << " byte " << i << " is " << int(row[i]) << ", expected "
                                             << int(PatternByte(y, static_cast<int64_t>(i), seed));
  }
  return ::testing::AssertionSuccess();
}

inline const char* LocationName(const TVLBitmap& b) {
  if (b.Location() == vlFile) return "file";
  if (b.Location() == vlTBitmap) return "tbitmap";
  return b.IsFragmented() ? "fragments" : "memory";
}

// Puts b in the requested storage ("memory", "fragments", "file") at allocation.
inline bool AllocateIn(TVLBitmap& b, const std::string& where, int w, int h, TVLPixelFormat f,
                       double fill = kVLNoFill) {
  b.SetMinFileSize(where == "file" ? 0 : int64_t(1) << 40);
  VLBitmapAllocFailForTesting(where == "fragments");
  bool ok = b.Allocate(w, h, f, fill);
  VLBitmapAllocFailForTesting(false);
  return ok && LocationName(b) == where;
}

// Pins the CMYK formulas for a test: the press profile gives other inks.
class FormulaCMYK {
 public:
  FormulaCMYK() : fSaved(VLGlobalSettings().UseCMYKProfile) { VLGlobalSettings().UseCMYKProfile = false; }
  ~FormulaCMYK() { VLGlobalSettings().UseCMYKProfile = fSaved; }
  FormulaCMYK(const FormulaCMYK&) = delete;
  FormulaCMYK& operator=(const FormulaCMYK&) = delete;

 private:
  bool fSaved;
};

}  // namespace bmtest
