// Pages per second and peak memory of TWAIN acquisitions from the virtual
// scanner through each transfer mechanism: 20 duplex letter sheets at
// 300 dpi. The peer is the scanner alone drawing the same pages into a
// buffer, so the ratio is what the protocol, the transfer and the page
// conversion cost on top of making the pixels. Peak memory is measured
// after 5 and after 20 sheets: it must not grow with the page count.
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "acquire/TwainAcquire.h"
#include "acquire/TwainParams.h"
#include "bench/BenchTwain.h"
#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"
#include "platform/twain/virtualscanner/VirtualImage.h"
#include "platform/twain/virtualscanner/VirtualScannerSettings.h"

namespace {

struct TRun {
  double Seconds = 0;
  int Pages = 0;
  int64_t PeakKiB = 0;
};

enum class TMech { Memory, Native, File };

TRun Acquire(TMech mech, int sheets, TW_UINT16 pixelType) {
  TVLTwainParams params(nullptr, true);
  if (!BenchSelectSource(params, "Plentiscan Virtual Scanner")) return {};
  TVLVirtualScannerSettings s;
  s.Sheets = sheets;
  s.PreferredBufferSize = 1 << 20;
  std::string block = s.Serialize();
  params.SourceSettings().assign(block.begin(), block.end());
  params.XResolution().SetCurrentValue(300);
  params.YResolution().SetCurrentValue(300);
  params.PixelType().SetCurrentValue(pixelType);
  params.SetFeederEnabled(true);
  params.SetDuplexEnabled(true);
  params.SetBufferedTransfer(mech == TMech::Memory);
  params.SetFileTransfer(mech == TMech::File);

  const TBenchAcquired got = BenchAcquire(params, false);
  return {got.Seconds, got.Pages, BenchPeakRssKiB()};
}

// The scanner alone: the same pages drawn row by row into one page buffer.
double DrawOnly(int sheets, TW_UINT16 pixelType) {
  TVLVirtualImageSpec spec;
  spec.PixelType = pixelType;
  spec.BitDepth = pixelType == TWPT_RGB ? 24 : pixelType == TWPT_GRAY ? 8 : 1;
  spec.XDpi = spec.YDpi = 300;
  spec.Width = spec.SheetWidth = 2550;
  spec.Height = spec.SheetHeight = 3300;
  const size_t row = spec.BytesPerRow();
  std::vector<uint8_t> page(row * spec.Height);
  TBenchTimer t;
  for (int p = 0; p < 2 * sheets; ++p) {
    TVLVirtualImage image(p + 1, p % 2 == 1, spec);
    for (int y = 0; y < spec.Height; ++y) image.ProduceRow(y, page.data() + row * y);
  }
  return t.Seconds();
}

}  // namespace

int main(int argc, char** argv) {
  // Our manager sits next to the application, in the build tree's app folder;
  // another one may be named on the command line.
  std::error_code ec;
  const auto here = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  VLGlobalSettings().TwainManagerPath = argc > 1 ? argv[1] : (here / ".." / "app" / "libvltwaindsm.so").string();
  struct TKind {
    const char* Name;
    TW_UINT16 PixelType;
  };
  const TKind kinds[] = {{"RGB 24", TWPT_RGB}, {"grey 8", TWPT_GRAY}, {"black and white", TWPT_BW}};
  for (const TKind& k : kinds) {
    const double peer = DrawOnly(20, k.PixelType);
    for (TMech m : {TMech::Memory, TMech::Native, TMech::File}) {
      const char* mech = m == TMech::Memory ? "memory" : m == TMech::Native ? "native" : "file";
      TRun few = Acquire(m, 5, k.PixelType);
      TRun all = Acquire(m, 20, k.PixelType);
      if (all.Pages != 40) {
        std::printf("%s %s: %d pages of 40 delivered\n", k.Name, mech, all.Pages);
        continue;
      }
      std::printf("%s %s: %.1f pages/s; peak RSS %.1f MiB after 10 pages, %.1f MiB after 40 (%s)\n", k.Name, mech,
                  all.Pages / all.Seconds, few.PeakKiB / 1024.0, all.PeakKiB / 1024.0,
                  all.PeakKiB <= few.PeakKiB + few.PeakKiB / 10 ? "does not grow" : "GROWS");
      BenchReport(std::string(k.Name) + " " + mech + " 40 pages vs drawing them", all.Seconds * 1000, peer * 1000,
                  "ms");
    }
  }
  return 0;
}
