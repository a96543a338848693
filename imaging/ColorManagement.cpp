#include "imaging/ColorManagement.h"

#include <lcms2.h>

#include <algorithm>
#include <array>

#include "imaging/GlobalSettings.h"

namespace {

struct ProfileCloser {
  void operator()(void* p) const {
    if (p != nullptr) cmsCloseProfile(static_cast<cmsHPROFILE>(p));
  }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

// Pixels per call into the colour engine; the 16-bit staging buffers live on
// the stack.
constexpr size_t kChunk = 512;

}  // namespace

void TVLCMYKColorTransform::TransformDeleter::operator()(void* t) const {
  if (t != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t));
}

TVLCMYKColorTransform::TVLCMYKColorTransform(const std::string& cmykProfilePath) {
  if (cmykProfilePath.empty()) return;
  ProfilePtr srgb(cmsCreate_sRGBProfile());
  ProfilePtr cmyk(cmsOpenProfileFromFile(cmykProfilePath.c_str(), "r"));
  if (!srgb || !cmyk) return;
  if (cmsGetColorSpace(static_cast<cmsHPROFILE>(cmyk.get())) != cmsSigCmykData) return;
  // No one-pixel cache: the transforms are shared by the whole process and
  // must stay safe to call from more than one thread.
  const cmsUInt32Number flags = cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_NOCACHE;
  fToCMYK.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(srgb.get()), TYPE_RGB_16,
                                   static_cast<cmsHPROFILE>(cmyk.get()), TYPE_CMYK_16, INTENT_PERCEPTUAL, flags));
  fToRGB.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(cmyk.get()), TYPE_CMYK_16,
                                  static_cast<cmsHPROFILE>(srgb.get()), TYPE_RGB_16, INTENT_PERCEPTUAL, flags));
  if (!fToCMYK || !fToRGB) {
    fToCMYK.reset();
    fToRGB.reset();
  }
}

TVLCMYKColorTransform::~TVLCMYKColorTransform() = default;

bool TVLCMYKColorTransform::RGBToCMYK(const TRGB* src, TCMYK* dst, size_t count) const {
  if (!Available()) return false;
  std::array<uint16_t, kChunk * 3> in;
  std::array<uint16_t, kChunk * 4> out;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kChunk, count - done);
    for (size_t i = 0; i < n; ++i) {
      const TRGB c = src[done + i];
      in[i * 3 + 0] = static_cast<uint16_t>(c.r * 257);
      in[i * 3 + 1] = static_cast<uint16_t>(c.g * 257);
      in[i * 3 + 2] = static_cast<uint16_t>(c.b * 257);
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(fToCMYK.get()), in.data(), out.data(),
                   static_cast<cmsUInt32Number>(n));
    for (size_t i = 0; i < n; ++i) {
      TCMYK& d = dst[done + i];
      d.c = static_cast<uint8_t>(255 - (out[i * 4 + 0] >> 8));
      d.m = static_cast<uint8_t>(255 - (out[i * 4 + 1] >> 8));
      d.y = static_cast<uint8_t>(255 - (out[i * 4 + 2] >> 8));
      d.k = static_cast<uint8_t>(255 - (out[i * 4 + 3] >> 8));
    }
    done += n;
  }
  return true;
}

bool TVLCMYKColorTransform::CMYKToRGB(const TCMYK* src, TRGB* dst, size_t count) const {
  if (!Available()) return false;
  std::array<uint16_t, kChunk * 4> in;
  std::array<uint16_t, kChunk * 3> out;
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kChunk, count - done);
    for (size_t i = 0; i < n; ++i) {
      const TCMYK c = src[done + i];
      in[i * 4 + 0] = static_cast<uint16_t>((255 - c.c) * 257);
      in[i * 4 + 1] = static_cast<uint16_t>((255 - c.m) * 257);
      in[i * 4 + 2] = static_cast<uint16_t>((255 - c.y) * 257);
      in[i * 4 + 3] = static_cast<uint16_t>((255 - c.k) * 257);
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(fToRGB.get()), in.data(), out.data(),
                   static_cast<cmsUInt32Number>(n));
    for (size_t i = 0; i < n; ++i) {
      TRGB& d = dst[done + i];
      d.r = static_cast<uint8_t>(out[i * 3 + 0] >> 8);
      d.g = static_cast<uint8_t>(out[i * 3 + 1] >> 8);
      d.b = static_cast<uint8_t>(out[i * 3 + 2] >> 8);
    }
    done += n;
  }
  return true;
}

const TVLCMYKColorTransform& VLCMYKColorTransform() {
  // Function-local static: built once, thread-safely, on first use.
  static const TVLCMYKColorTransform transforms(VLGlobalSettings().CMYKProfilePath);
  return transforms;
}
