// TWAIN acquisitions for the benchmarks: a source picked by name with its
// dialog off, and a timed run into page bitmaps.
#pragma once

#include "acquire/TwainParams.h"

// Selects the source named `name` and hides its dialog; false, with a line
// on standard error, when the manager does not list it.
bool BenchSelectSource(TVLTwainParams& params, const char* name);

struct TBenchAcquired {
  double Seconds = 0;
  int Pages = 0;
};

// One acquisition with the negotiated parameters; every page is read, so
// that none of the work can be left out. Resets the peak memory first.
TBenchAcquired BenchAcquire(TVLTwainParams& params, bool nativeFormat);
