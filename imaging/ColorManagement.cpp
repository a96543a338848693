/*
 * Converts pixels between colour spaces through LittleCMS by two routes. One keeps a fixed pair of
 * transforms between sRGB and a CMYK profile and feeds them pixels in chunks, widened to 16 bits
 * in stack buffers. The other takes a profile pair with every row, translates the row colour
 * spaces into LittleCMS layouts, gets a transform from a mutex-guarded cache and runs it directly
 * on the caller's buffers. Both routes look for the transform before touching the destination and
 * return false when there is none.
 */
#include "imaging/ColorManagement.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "imaging/GlobalSettings.h"

namespace {

// Closes a profile when its ProfilePtr leaves scope, so the early returns below leak nothing.
// LittleCMS does not need the profiles once a transform is made, so they may close before it is
// used.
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

// Defined here so that the header can hold the handles as plain void pointers without including
// lcms2.h.
void TVLCMYKColorTransform::TransformDeleter::operator()(void* t) const {
  if (t != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t));
}

TVLCMYKColorTransform::TVLCMYKColorTransform(const std::string& cmykProfilePath) {
  // Each early return leaves both handles null, which is the state Available() reports as false.
  if (cmykProfilePath.empty()) return;
  ProfilePtr srgb(cmsCreate_sRGBProfile());
  ProfilePtr cmyk(cmsOpenProfileFromFile(cmykProfilePath.c_str(), "r"));
  if (!srgb || !cmyk) return;
  // The transforms below read and write four ink channels, so a profile of another colour space
  // cannot serve.
  if (cmsGetColorSpace(static_cast<cmsHPROFILE>(cmyk.get())) != cmsSigCmykData) return;
  // No one-pixel cache: the transforms are shared by the whole process and
  // must stay safe to call from more than one thread.
  const cmsUInt32Number flags = cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_NOCACHE;
  fToCMYK.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(srgb.get()), TYPE_RGB_16,
                                   static_cast<cmsHPROFILE>(cmyk.get()), TYPE_CMYK_16, INTENT_PERCEPTUAL, flags));
  fToRGB.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(cmyk.get()), TYPE_CMYK_16,
                                  static_cast<cmsHPROFILE>(srgb.get()), TYPE_RGB_16, INTENT_PERCEPTUAL, flags));
  // All or nothing: if one direction fails the other is dropped too, so the object never holds
  // half a pair.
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
  // Works through the row in chunks: 1000 pixels go as 512 and then 488. A count of zero skips the
  // loop and still returns true.
  for (size_t done = 0; done < count;) {
    const size_t n = std::min(kChunk, count - done);
    for (size_t i = 0; i < n; ++i) {
      const TRGB c = src[done + i];
      // Multiplying by 257 repeats the byte in both halves, so 0 stays 0, 128 becomes 0x8080 and
      // 255 becomes exactly 65535.
      in[i * 3 + 0] = static_cast<uint16_t>(c.r * 257);
      in[i * 3 + 1] = static_cast<uint16_t>(c.g * 257);
      in[i * 3 + 2] = static_cast<uint16_t>(c.b * 257);
    }
    cmsDoTransform(static_cast<cmsHTRANSFORM>(fToCMYK.get()), in.data(), out.data(),
                   static_cast<cmsUInt32Number>(n));
    for (size_t i = 0; i < n; ++i) {
      TCMYK& d = dst[done + i];
      // The engine returns ink amounts, while TCMYK stores their inverse: a result of 0x8080 has
      // the high byte 128 and is stored as 127.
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
      // Inverts before widening: a stored 255 enters as 0, no ink, and a stored 0 as 65535, full
      // ink.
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

// The profile path is read only at the first call. Changing the setting later has no effect, and a
// profile that failed to load stays unavailable for the rest of the process.
const TVLCMYKColorTransform& VLCMYKColorTransform() {
  // Function-local static: built once, thread-safely, on first use.
  static const TVLCMYKColorTransform transforms(VLGlobalSettings().CMYKProfilePath);
  return transforms;
}

// ---------------------------------------------------------------------------
// Transforms between the profiles a record carries

namespace {

// One row layout in LittleCMS terms: type is the packed pixel format passed to cmsCreateTransform,
// and space is the colour space that the input profile has to declare.
struct TICCLayout {
  cmsUInt32Number type = 0;
  cmsColorSpaceSignature space = cmsSigRgbData;
};

// The LittleCMS layout of each row colour space; CIE L*a*b* rows hold signed
// bytes, which have no LittleCMS form.
bool LayoutOf(TVLCMSColorSpace cs, TICCLayout& out) {
  switch (cs) {
    case vlcmsRGB: out = {TYPE_RGB_8, cmsSigRgbData}; return true;
    case vlcmsBGR: out = {TYPE_BGR_8, cmsSigRgbData}; return true;
    case vlcmsCMYK: out = {TYPE_CMYK_8_REV, cmsSigCmykData}; return true;  // 255 = no ink
    case vlcmsCMYK6:
      // Six bytes a pixel: four CMYK channels, then two extra bytes that take no part in the
      // conversion.
      out = {COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(1) | EXTRA_SH(2), cmsSigCmykData};
      return true;
    case vlcmsGray8: out = {TYPE_GRAY_8, cmsSigGrayData}; return true;
    case vlcmsGray16: out = {TYPE_GRAY_16, cmsSigGrayData}; return true;
    case vlcmsRGB48: out = {TYPE_RGB_16, cmsSigRgbData}; return true;
    // The same channels as vlcmsRGB48 with the two bytes of each sample swapped.
    case vlcmsRGB48_SE: out = {TYPE_RGB_16_SE, cmsSigRgbData}; return true;
    case vlcmsYCBCR: out = {TYPE_YCbCr_8, cmsSigYCbCrData}; return true;
    case vlcmsCIELab: return false;
  }
  return false;
}

// A cheap identity for a profile: its size, its header (which carries the
// size, date and profile ID) and a sparse sample of the rest. Hashing all of
// a megabyte profile for every row would cost more than the transform.
uint64_t ProfileKey(const std::vector<uint8_t>& p) {
  uint64_t h = 1469598103934665603ull ^ p.size();
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  const size_t head = std::min<size_t>(p.size(), 128);
  for (size_t i = 0; i < head; ++i) mix(p[i]);
  // Past the header one byte in 997 is mixed in: a 3000-byte profile adds the bytes at 128, 1125
  // and 2122.
  for (size_t i = head; i < p.size(); i += 997) mix(p[i]);
  return h;
}

// Keeps a few recent transforms with the keys they were made from. The cache owns the handles it
// returns, so callers must not delete them.
class TICCTransformCache {
 public:
  // The transform for the pair, made on first use; null when none can be made.
  cmsHTRANSFORM Get(const std::vector<uint8_t>& in, const TICCLayout& inLayout, const std::vector<uint8_t>& out,
                    const TICCLayout& outLayout) {
    // The keys are computed before the lock is taken, so hashing does not hold up other threads.
    const uint64_t inKey = ProfileKey(in), outKey = ProfileKey(out);
    std::lock_guard<std::mutex> lock(fMutex);
    for (Entry& e : fEntries)
      if (e.inKey == inKey && e.outKey == outKey && e.inType == inLayout.type && e.outType == outLayout.type)
        return e.transform.get();
    Entry e{inKey, outKey, inLayout.type, outLayout.type, nullptr};
    ProfilePtr pin(cmsOpenProfileFromMem(in.data(), static_cast<cmsUInt32Number>(in.size())));
    ProfilePtr pout(cmsOpenProfileFromMem(out.data(), static_cast<cmsUInt32Number>(out.size())));
    // A profile that does not open, or an input profile of another colour space, leaves the
    // transform null. The entry is stored all the same.
    if (pin && pout && cmsGetColorSpace(static_cast<cmsHPROFILE>(pin.get())) == inLayout.space)
      e.transform.reset(cmsCreateTransform(static_cast<cmsHPROFILE>(pin.get()), inLayout.type,
                                           static_cast<cmsHPROFILE>(pout.get()), outLayout.type, INTENT_PERCEPTUAL,
                                           cmsFLAGS_NOCACHE));
    // Failures are remembered too, so a bad profile is not parsed per row.
    if (fEntries.size() >= kEntries) fEntries.erase(fEntries.begin());
    // When the cache is full the entry made first makes room, however recently it was used.
    fEntries.push_back(std::move(e));
    return fEntries.back().transform.get();
  }

 private:
  struct Deleter {
    void operator()(void* t) const {
      if (t != nullptr) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t));
    }
  };
  struct Entry {
    uint64_t inKey, outKey;
    cmsUInt32Number inType, outType;
    std::unique_ptr<void, Deleter> transform;
  };
  static constexpr size_t kEntries = 4;
  std::mutex fMutex;
  std::vector<Entry> fEntries;
};

}  // namespace

bool VLTransformRowICC(const std::vector<uint8_t>& inputProfile, TVLCMSColorSpace inputColorSpace, const void* src,
                       const std::vector<uint8_t>& outputProfile, TVLCMSColorSpace outputColorSpace, void* dst,
                       int count) {
  TICCLayout inLayout, outLayout;
  // The count is tested before its cast to unsigned below, where a negative value would become a
  // huge one.
  if (count <= 0 || !LayoutOf(inputColorSpace, inLayout) || !LayoutOf(outputColorSpace, outLayout)) return false;
  if (inputProfile.empty() || outputProfile.empty()) return false;
  static TICCTransformCache cache;
  cmsHTRANSFORM t = cache.Get(inputProfile, inLayout, outputProfile, outLayout);
  if (t == nullptr) return false;
  cmsDoTransform(t, src, dst, static_cast<cmsUInt32Number>(count));
  return true;
}
