// Pixel format conversion speed of TVLBitmap on a letter page at 300 dpi
// (2550 x 3300, vl24RGB, in memory), in megapixels per second, against a
// plain copy of the same source bytes row by row.
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/ColorManagement.h"
#include "imaging/GlobalSettings.h"

namespace {

constexpr int kWidth = 2550, kHeight = 3300;
constexpr double kMegapixels = kWidth * double(kHeight) / 1e6;

// The page as one packed buffer: 7650 bytes a row with no padding between rows, blue first in each
// pixel. main copies these rows unchanged into the vl24RGB bitmap, so the byte order here has to
// match that format.
class TPage {
 public:
  TPage() : fBytes(static_cast<size_t>(kWidth) * 3 * kHeight) {
    // A scanned-looking page: light paper with noise, dark text bands and a
    // colour photo block.
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      uint8_t* row = MutableRow(y);
      for (int x = 0; x < kWidth; ++x) {
        // Unsigned arithmetic wraps at 32 bits, and the seed is fixed, so each run builds the same
        // page.
        seed = seed * 1664525u + 1013904223u;
        // The top four bits give 0 to 15. The brightest sum below is 235 + 15 = 250, so no channel
        // with noise wraps.
        const int noise = static_cast<int>(seed >> 28);
        uint8_t r, g, b;
        if (y > 400 && y < 1400 && x > 300 && x < 2200) {
          // Red rises from left to right, from 30 at x = 301 to 219 at x = 2199. Green and blue
          // wrap instead: at y = 401, 1203 & 255 gives 179.
          r = static_cast<uint8_t>((x * 255) / kWidth), g = static_cast<uint8_t>((y * 3) & 255);
          b = static_cast<uint8_t>((x + y) & 255);
        } else if ((y / 40) % 3 == 0 && (x / 9) % 4 != 0) {
          r = g = b = static_cast<uint8_t>(20 + noise);
        } else {
          r = static_cast<uint8_t>(235 + noise), g = static_cast<uint8_t>(232 + noise), b = static_cast<uint8_t>(225 + noise);
        }
        row[3 * x] = b, row[3 * x + 1] = g, row[3 * x + 2] = r;
      }
    }
  }
  const uint8_t* Row(int y) const { return fBytes.data() + static_cast<size_t>(y) * kWidth * 3; }
  uint8_t* MutableRow(int y) { return fBytes.data() + static_cast<size_t>(y) * kWidth * 3; }

 private:
  std::vector<uint8_t> fBytes;
};

double CopyRate(const TPage& page) {
  // One row serves as the target for the whole page, so the copy reads all of the source but keeps
  // writing to the same 7650 bytes.
  std::vector<uint8_t> dst(static_cast<size_t>(kWidth) * 3);
  TBenchTimer t;
  for (int rep = 0; rep < 3; ++rep)
    for (int y = 0; y < kHeight; ++y) std::memcpy(dst.data(), page.Row(y), dst.size());
  return 3 * kMegapixels / t.Seconds();
}

// Time of writing PixelFormat on copies of the page.
double ConvertRate(TVLBitmap& page, TVLPixelFormat dest, int reps = 1) {
  double seconds = 0;
  for (int rep = 0; rep < reps; ++rep) {
    // A new copy for each repetition, because SetPixelFormat changes the bitmap it is called on.
    // It is made before the timer starts, so only the conversion is counted.
    TVLBitmap work(page);
    TBenchTimer t;
    work.SetPixelFormat(dest);
    seconds += t.Seconds();
  }
  return reps * kMegapixels / seconds;
}

}  // namespace

int main() {
  TPage rows;
  const double copy = CopyRate(rows);
  TVLBitmap page(kWidth, kHeight, vl24RGB);
  for (int y = 0; y < kHeight; ++y) std::memcpy(page.GetScanline(y), rows.Row(y), static_cast<size_t>(kWidth) * 3);
  std::printf("page %d x %d vl24RGB; peer = row-by-row copy of the same bytes\n", kWidth, kHeight);
  BenchReport("vl24RGB -> vl8g", ConvertRate(page, vl8g, 3), copy, "MP/s");
  BenchReport("vl24RGB -> vl1g (threshold)", ConvertRate(page, vl1g, 3), copy, "MP/s");
  BenchReport("vl24RGB -> vl8p (quantizer)", ConvertRate(page, vl8p), copy, "MP/s");
  // Both CMYK rows make the same call and differ only in this setting, so it has to be in place
  // before ConvertRate runs.
  VLGlobalSettings().UseCMYKProfile = false;
  BenchReport("vl24RGB -> vlCMYK (formulas)", ConvertRate(page, vlCMYK), copy, "MP/s");
  VLGlobalSettings().UseCMYKProfile = true;
  if (VLCMYKColorTransform().Available())
    BenchReport("vl24RGB -> vlCMYK (LittleCMS)", ConvertRate(page, vlCMYK), copy, "MP/s");
  else
    std::printf("vl24RGB -> vlCMYK (LittleCMS): profile %s not available\n", VLGlobalSettings().CMYKProfilePath.c_str());
  return 0;
}
