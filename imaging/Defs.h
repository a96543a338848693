// Shared enumerations, pixel records and small helper types of the imaging
// library. Everything here is a plain value type.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>

// Pixel formats, in stored ordinal order (0..10).
enum class TVLPixelFormat : uint8_t {
  vlNull = 0,
  vl1g,
  vl8p,
  vl8g,
  vl16g,
  vl24RGB,
  vl32f,
  vlCMYK,
  vl48RGB,
  vlCIELab,
  vl32RGB,
};
using enum TVLPixelFormat;

constexpr int kVLPixelFormatCount = 11;

// Bits per pixel and channel count, indexed by the pixel format ordinal.
constexpr std::array<int, kVLPixelFormatCount> kVLBitsPerPixel = {0, 1, 8, 8, 16, 24, 32, 32, 48, 24, 32};
constexpr std::array<int, kVLPixelFormatCount> kVLChannelCount = {0, 1, 1, 1, 1, 3, 1, 4, 3, 3, 4};

constexpr int VLBitsPerPixel(TVLPixelFormat f) { return kVLBitsPerPixel[static_cast<int>(f)]; }
constexpr int VLChannelCount(TVLPixelFormat f) { return kVLChannelCount[static_cast<int>(f)]; }

// A set of pixel formats (Delphi "set of TVLPixelFormat").
class TVLPixelFormats {
 public:
  constexpr TVLPixelFormats() = default;
  constexpr TVLPixelFormats(std::initializer_list<TVLPixelFormat> l) {
    for (auto f : l) bits_ |= Bit(f);
  }
  constexpr bool Contains(TVLPixelFormat f) const { return (bits_ & Bit(f)) != 0; }
  constexpr void Include(TVLPixelFormat f) { bits_ |= Bit(f); }
  constexpr void Exclude(TVLPixelFormat f) { bits_ &= static_cast<uint16_t>(~Bit(f)); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TVLPixelFormats&) const = default;

 private:
  static constexpr uint16_t Bit(TVLPixelFormat f) { return static_cast<uint16_t>(1u << static_cast<int>(f)); }
  uint16_t bits_ = 0;
};

enum class TVLLocation : uint8_t { vlMemory, vlFile, vlTBitmap };
using enum TVLLocation;

enum class TVLAlphaLocation : uint8_t { iaAlphaChannel, iaRGBA };
using enum TVLAlphaLocation;

enum class TVLMemoryAllocator : uint8_t { vlmaVCL, vlmaSystem, vlmaAuto };
using enum TVLMemoryAllocator;

enum class TVLBitmapOrigin : uint8_t { vlboBOTTOMLEFT, vlboTOPLEFT };
using enum TVLBitmapOrigin;

enum class TVLDitherMethod : uint8_t { vlOrdered, vlThreshold, vlDithering };
using enum TVLDitherMethod;

// Access to file-located rows: read in when fetched, written back when released.
enum TVLDataAccessFlag : uint8_t { vldRead = 1, vldWrite = 2 };
using TVLDataAccess = uint8_t;  // a set of TVLDataAccessFlag
constexpr TVLDataAccess kVLAccessReadWrite = vldRead | vldWrite;

// Pixel records. Layouts are the in-memory pixel layouts and must stay packed.
#pragma pack(push, 1)
struct TRGB {  // bytes blue, green, red
  uint8_t b = 0, g = 0, r = 0;
  constexpr bool operator==(const TRGB&) const = default;
};
struct TRGBA {  // bytes blue, green, red, alpha
  uint8_t b = 0, g = 0, r = 0, a = 0;
  constexpr bool operator==(const TRGBA&) const = default;
};
struct TRGB48 {  // words red, green, blue (reverse of TRGB)
  uint16_t r = 0, g = 0, b = 0;
  constexpr bool operator==(const TRGB48&) const = default;
};
struct TCMYK {  // bytes c, m, y, k, each stored inverted (255 = no ink)
  uint8_t c = 0, m = 0, y = 0, k = 0;
  constexpr bool operator==(const TCMYK&) const = default;
};
struct TCIELab {  // l unsigned, a and b signed
  uint8_t l = 0;
  int8_t a = 0, b = 0;
  constexpr bool operator==(const TCIELab&) const = default;
};
#pragma pack(pop)
static_assert(sizeof(TRGB) == 3 && sizeof(TRGBA) == 4 && sizeof(TRGB48) == 6 && sizeof(TCMYK) == 4 &&
              sizeof(TCIELab) == 3);

constexpr TRGB CreateRGB(uint8_t r, uint8_t g, uint8_t b) { return TRGB{b, g, r}; }

// Colour values as the library passes them around: red in the low byte.
using TColor = int32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clBlack = 0x000000;
// The system's window background colour (a system colour reference, resolved when drawn).
constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
constexpr TRGB TColor2TRGB(TColor c) {
  return TRGB{static_cast<uint8_t>((c >> 16) & 0xFF), static_cast<uint8_t>((c >> 8) & 0xFF),
              static_cast<uint8_t>(c & 0xFF)};
}
constexpr TColor TRGB2TColor(TRGB c) { return c.r | (c.g << 8) | (c.b << 16); }

// Progress reporting, handed from the components to the back ends and codecs.
// The sender is an opaque pointer to whatever component reports.
using TVLProgressEvent = std::function<void(void* Sender, int per)>;

struct TProgressRec {
  TVLProgressEvent OnProgress;
  void* Sender = nullptr;
  int64_t val = 0;
  int64_t tot = 0;
  double per1 = 0;
  double per2 = 0;
  bool* Aborting = nullptr;  // the caller's abort flag: polled by the worker, set by it on failure

  bool IsAborting() const { return Aborting != nullptr && *Aborting; }
  void Abort() const {
    if (Aborting) *Aborting = true;
  }
};

// Rectangle with inclusive or exclusive edges as each operation says.
struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};
