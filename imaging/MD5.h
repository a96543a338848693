// MD5 message digest (RFC 1321), used to tell frames with equal pixels apart
// from others; not for anything that needs security.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class TVLMD5 {
 public:
  TVLMD5();
  void Update(std::span<const uint8_t> data);
  // The digest; the object is spent afterwards.
  std::array<uint8_t, 16> Final();
  // The digest as 32 lower-case hexadecimal digits.
  std::string FinalHex();

 private:
  void Block(const uint8_t* p);
  uint32_t fState[4];
  uint64_t fLength = 0;  // bytes
  uint8_t fBuffer[64] = {};
  size_t fUsed = 0;
};
