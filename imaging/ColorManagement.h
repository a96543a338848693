// CMYK <-> RGB through ICC colour transforms (LittleCMS 2): the standard
// sRGB profile on the RGB side, a press profile read from a file on the CMYK
// side. Colours pass as 16-bit channels: an 8-bit value v enters as v * 257,
// a stored CMYK byte b (255 = no ink) as its ink amount (255 - b) * 257, and
// each result channel is its high byte, inverted again for CMYK results.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Defs.h"
#include "imaging/GlobalSettings.h"

class TVLCMYKColorTransform {
 public:
  // Builds both directions from the profile; when the profile cannot be read,
  // is not a CMYK profile or a transform cannot be made, Available() is false.
  explicit TVLCMYKColorTransform(const std::string& cmykProfilePath);
  ~TVLCMYKColorTransform();
  TVLCMYKColorTransform(const TVLCMYKColorTransform&) = delete;
  TVLCMYKColorTransform& operator=(const TVLCMYKColorTransform&) = delete;

  bool Available() const { return fToCMYK != nullptr && fToRGB != nullptr; }

  // Return false (and write nothing) when the transform is not available;
  // the caller then applies the formulas.
  bool RGBToCMYK(const TRGB* src, TCMYK* dst, size_t count) const;
  bool CMYKToRGB(const TCMYK* src, TRGB* dst, size_t count) const;

 private:
  struct TransformDeleter {
    void operator()(void* t) const;
  };
  std::unique_ptr<void, TransformDeleter> fToCMYK;
  std::unique_ptr<void, TransformDeleter> fToRGB;
};

// The process-wide transforms, made at first use from the CMYK profile named
// by VLGlobalSettings().CMYKProfilePath and kept for the life of the process
// (building them reads a large profile, so it happens once).
const TVLCMYKColorTransform& VLCMYKColorTransform();

// Transforms `count` pixels of a row from one ICC profile to another (both
// given as raw profile bytes), the rows laid out as the colour spaces say.
// Returns false, writing nothing, when the input profile does not describe
// the input colour space, a layout has no ICC form, or no transform can be
// made; the caller then converts by its own rules. Transforms are kept for
// the profiles last used, since the TIFF codec calls this once per row.
bool VLTransformRowICC(const std::vector<uint8_t>& inputProfile, TVLCMSColorSpace inputColorSpace, const void* src,
                       const std::vector<uint8_t>& outputProfile, TVLCMSColorSpace outputColorSpace, void* dst,
                       int count);
