// The record naming one acquisition device and its printable identifier,
// the raw device string "Name||Location||API||DEV" that the application keeps
// in its source list and in the registry. The enumerations' ordinals are
// stored in the registry and must not change.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

enum class TVLAcquireApi : uint8_t { vlaTwain, vlaWIA, vlaDCIM, vlaNone };
using enum TVLAcquireApi;

enum class TVLAcquireDeviceType : uint8_t { vladUnknown, vladScanner, vladCamera, vladDrive, vladDevice };
using enum TVLAcquireDeviceType;

enum class TVLAcquireOrientation : uint8_t { vlaoPortrait, vlaoLandscape, vlaoRotate90, vlaoRotate180 };
using enum TVLAcquireOrientation;

enum class TVLAcquireRotation : uint8_t { vlarNone, vlar90CW, vlar180CW, vlar270CW };
using enum TVLAcquireRotation;

enum class TVLAcquirePixelType : uint8_t {
  vlapMonochrome,
  vlap8BitGrayScale,
  vlap16BitGrayScale,
  vlapFullColor,
  vlapFullColor16,
  vlapOther,
};
using enum TVLAcquirePixelType;

// A set of interfaces; as bits TWAIN = 1, WIA = 2, DCIM = 4.
class TVLAcquireApis {
 public:
  constexpr TVLAcquireApis() = default;
  constexpr TVLAcquireApis(std::initializer_list<TVLAcquireApi> l) {
    for (TVLAcquireApi a : l) Include(a);
  }
  // Only the three interface bits count.
  static constexpr TVLAcquireApis FromBits(int bits) {
    TVLAcquireApis s;
    s.fBits = static_cast<uint8_t>(bits & 7);
    return s;
  }
  static constexpr TVLAcquireApis All() { return FromBits(7); }
  constexpr int Bits() const { return fBits; }
  constexpr bool Empty() const { return fBits == 0; }
  constexpr bool Contains(TVLAcquireApi a) const { return (fBits & Bit(a)) != 0; }
  constexpr void Include(TVLAcquireApi a) { fBits = static_cast<uint8_t>(fBits | Bit(a)); }
  constexpr bool operator==(const TVLAcquireApis&) const = default;

 private:
  static constexpr uint8_t Bit(TVLAcquireApi a) {
    return a == vlaNone ? 0 : static_cast<uint8_t>(1u << static_cast<int>(a));
  }
  uint8_t fBits = 0;
};

// A plain value; the empty record is (vlaNone, -1, "", vladUnknown).
struct TVLAcquireSource {
  TVLAcquireApi Api = vlaNone;
  int32_t Location = -1;
  std::string Name;  // 8-bit text, as the device reports it
  TVLAcquireDeviceType DeviceType = vladUnknown;

  bool IsEmpty() const { return Api == vlaNone; }
  bool operator==(const TVLAcquireSource&) const = default;
};

// "Name||Location||API||DEV"; an interface or device kind outside the named
// ones writes "---".
std::string MakeRawDeviceStr(const TVLAcquireSource& Source);
// Parses a raw device string; an empty string gives the empty record, an
// unknown API code too. Malformed text raises EVLException
// "Invalid Raw Device String". The name ends at the first "||", so a name
// holding the separator does not survive a round trip.
TVLAcquireSource ParseRawDeviceStr(const std::string& s);
// Cheap shape test: at least 12 characters with both separators in place.
bool IsRawDeviceStr(const std::string& s);
