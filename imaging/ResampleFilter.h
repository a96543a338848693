// Resampling filters of TVLBitmap::Resample and their kernels.
#pragma once

#include <cstdint>

// vlrfNone takes the nearest source pixel and keeps the pixel format; every
// other filter weighs the source pixels under its kernel.
enum class TVLResampleFilter : uint8_t {
  vlrfNone,
  vlrfBox,         // mean of the pixels the target pixel covers
  vlrfTriangle,    // linear interpolation
  vlrfHermite,     // cubic, no overshoot
  vlrfBell,        // quadratic
  vlrfBSpline,     // cubic B-spline, smooth and soft
  vlrfMitchell,    // cubic, B = C = 1/3
  vlrfCatmullRom,  // cubic, B = 0, C = 1/2 (the usual bicubic)
  vlrfLanczos3,    // windowed sinc, three lobes
};
using enum TVLResampleFilter;

// Half-width of the kernel in source pixels at scale 1 (0 for vlrfNone).
double VLResampleFilterSupport(TVLResampleFilter Filter);
// Kernel value at distance x (in source pixels at scale 1).
double VLResampleFilterWeight(TVLResampleFilter Filter, double x);
