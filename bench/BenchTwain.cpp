/*
 * Picks a TWAIN source by name, returning before anything is selected if the lookup fails, and
 * times one acquisition whose pages go to a counting callback.
 */
#include "bench/BenchTwain.h"

#include <cstdio>

#include "acquire/TwainAcquire.h"
#include "bench/BenchUtil.h"
#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"

bool BenchSelectSource(TVLTwainParams& params, const char* name) {
  const int idx = params.SourceNameToIndex(name);
  if (idx < 0) {
    std::fprintf(stderr, "%s not found (manager: %s)\n", name, VLGlobalSettings().TwainManagerPath.c_str());
    return false;
  }
  params.SetSelectedSource(idx);
  params.SetVisibleDialog(false);
  return true;
}

TBenchAcquired BenchAcquire(TVLTwainParams& params, bool nativeFormat) {
  TBenchAcquired run;
  uint64_t checksum = 0;
  TIOParams io;
  auto onPage = [&](TVLBitmap* bmp, TIOParams*&, int, int) {
    ++run.Pages;
    // One byte from the middle of the page is enough to make the result depend on its pixels.
    checksum += bmp->GetScanline(bmp->Height() / 2)[bmp->RowLen() / 2];
  };
  // Done before the timer starts, so its cost stays out of Seconds.
  BenchResetPeakRss();
  TBenchTimer t;
  VLTW_Acquire(nullptr, true, &params, nullptr, nativeFormat, nullptr, &params.TwainShared, nullptr, &io, onPage);
  run.Seconds = t.Seconds();
  if (checksum == 0xFFFFFFFFFFFFFFFFull) std::printf("!");  // keeps the reads
  return run;
}
