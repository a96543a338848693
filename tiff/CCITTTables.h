// The run-length and mode codes of ITU-T T.4 (tables 1, 2 and 3, and the
// two-dimensional mode codes of section 4.2), for the fax encoders, and the
// lookup tables the decoders index with the next bits of the data.
#pragma once

#include <array>
#include <cstdint>

struct TVLFaxCode {
  uint16_t bits = 0;  // the code, right-aligned
  uint8_t length = 0;
};

// Per colour: entries 0 to 63 are the terminating codes of runs 0 to 63,
// entries 64 to 103 the make-up codes of runs 64, 128, ..., 2560 (those from
// 1792 on are the same for both colours).
constexpr int kVLFaxCodeCount = 104;
extern const std::array<TVLFaxCode, kVLFaxCodeCount> kVLFaxWhiteCodes;
extern const std::array<TVLFaxCode, kVLFaxCodeCount> kVLFaxBlackCodes;

constexpr TVLFaxCode kVLFaxEOL{0x001, 12};
constexpr TVLFaxCode kVLFaxPass{0x1, 4};
constexpr TVLFaxCode kVLFaxHorizontal{0x1, 3};
// Vertical modes by a1 - b1 + 3: VL3, VL2, VL1, V0, VR1, VR2, VR3.
constexpr std::array<TVLFaxCode, 7> kVLFaxVertical = {{
    {0x02, 7}, {0x02, 6}, {0x2, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7}}};

// Decoding lookup: what the next bits of the data start with.
enum TVLFaxEntryKind : uint8_t {
  vlfkInvalid = 0,  // no code of this colour starts so (or 8 or more leading zeros)
  vlfkTerminating,  // a run of `run` pixels that ends with a change of colour
  vlfkMakeup,       // `run` more pixels of the same colour
};
struct TVLFaxRunEntry {
  uint16_t run = 0;
  uint8_t length = 0;
  uint8_t kind = vlfkInvalid;
};
constexpr int kVLFaxWhiteLookupBits = 12;  // longest white code
constexpr int kVLFaxBlackLookupBits = 13;  // longest black code
extern const std::array<TVLFaxRunEntry, 1 << kVLFaxWhiteLookupBits> kVLFaxWhiteLookup;
extern const std::array<TVLFaxRunEntry, 1 << kVLFaxBlackLookupBits> kVLFaxBlackLookup;

// Two-dimensional mode codes by the next 7 bits.
enum TVLFaxMode : uint8_t {
  vlfmInvalid = 0,
  vlfmPass,
  vlfmHorizontal,
  vlfmVertical,   // `offset` is a1 - b1
  vlfmExtension,  // 0000001 followed by three bits naming the extension
  vlfmZeros,      // seven zeros: an EOL, fill, or garbage
};
struct TVLFaxModeEntry {
  uint8_t mode = vlfmInvalid;
  uint8_t length = 0;
  int8_t offset = 0;
  uint8_t unused = 0;  // four bytes make the lookup one scaled load
};
extern const std::array<TVLFaxModeEntry, 128> kVLFaxModeLookup;
