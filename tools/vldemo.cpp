// Bitmap demo: allocates a letter page at 300 dpi in a few pixel formats and
// prints the geometry and the storage location of each.
#include <cstdio>

#include "imaging/Bitmap.h"

namespace {
const char* FormatName(TVLPixelFormat f) {
  static const char* const names[] = {"vlNull", "vl1g",    "vl8p",    "vl8g",     "vl16g",  "vl24RGB",
                                      "vl32f",  "vlCMYK", "vl48RGB", "vlCIELab", "vl32RGB"};
  return names[static_cast<int>(f)];
}
const char* LocationName(const TVLBitmap& b) {
  switch (b.Location()) {
    case vlMemory: return b.IsFragmented() ? "memory (fragments)" : "memory";
    case vlFile: return "temporary file";
    case vlTBitmap: return "platform bitmap";
  }
  return "?";
}
}  // namespace

int main() {
  const int width = 2550, height = 3300;  // 8.5 x 11 inches at 300 dpi
  std::printf("Letter page %d x %d pixels at 300 dpi\n", width, height);
  std::printf("%-8s %10s %14s  %s\n", "format", "row bytes", "image bytes", "location");
  for (TVLPixelFormat f : {vl1g, vl8g, vl16g, vl24RGB, vl32RGB, vl48RGB}) {
    TVLBitmap page;
    if (!page.Allocate(width, height, f, 255)) {
      std::printf("%-8s allocation failed\n", FormatName(f));
      return 1;
    }
    std::printf("%-8s %10lld %14lld  %s\n", FormatName(f), static_cast<long long>(page.RowLen()),
                static_cast<long long>(page.RowLen()) * page.Height(), LocationName(page));
  }
  // The same page with a small memory limit lands in a temporary file.
  TVLBitmap onDisk;
  onDisk.SetMinFileSize(1 << 20);
  onDisk.Allocate(width, height, vl24RGB, 0);
  std::printf("vl24RGB with a 1 MiB memory limit: %s\n", LocationName(onDisk));
  return 0;
}
