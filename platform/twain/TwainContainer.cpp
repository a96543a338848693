/*
 * Converts capability values between C++ numbers or strings and the packed blocks TWAIN exchanges.
 * Each maker follows one path: check the item type, get a locked block from MakeBlock, write the
 * fields at fixed byte offsets, and give the block away through Finish. VLTwainReadContainer goes
 * the other way and checks the block's size before it reads the fields. Numbers pass through
 * EncodeItem and DecodeItem, with double as the common form in between. No state is kept between
 * calls.
 */
#include "platform/twain/TwainContainer.h"

#include <cmath>
#include <cstring>

#include "platform/win/GlobalMemory.h"

TW_FIX32 VLTwainDoubleToFix32(double value) {
  TW_FIX32 out{0, 0};
  // Moves the value half a unit away from zero, so that the truncating cast below rounds: 0.25
  // gives 16384.5 and then 16384.
  double scaled = value >= 0 ? value * 65536.0 + 0.5 : value * 65536.0 - 0.5;
  // Has to come before the cast, since converting a double that does not fit into int32_t is
  // undefined. 32768 scales to 2147483648.5 and gives 0; infinities and NaN end here too.
  if (!std::isfinite(scaled) || scaled >= 2147483648.0 || scaled < -2147483648.0) return out;
  auto v = static_cast<int32_t>(scaled);  // truncates toward zero
  // The shift rounds down, which leaves a fraction that is never negative: -1.25 is -81920, giving
  // Whole -2 and Frac 49152, and -2 + 0.75 is -1.25 again.
  out.Whole = static_cast<TW_INT16>(v >> 16);
  out.Frac = static_cast<TW_UINT16>(static_cast<uint32_t>(v) & 0xFFFF);
  return out;
}

double VLTwainFix32ToDouble(TW_FIX32 value) { return value.Whole + value.Frac / 65536.0; }

// The 0 for an unknown type doubles as an error mark; VLTwainReadContainer must test it before
// dividing by the size.
size_t VLTwainItemSize(TW_UINT16 itemType) {
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    case TWTY_FRAME: return 16;
    case TWTY_STR32: return 34;
    case TWTY_STR64: return 66;
    case TWTY_STR128: return 130;
    case TWTY_STR255: return 256;
    default: return 0;
  }
}

bool VLTwainIsNumericType(TW_UINT16 t) { return t <= TWTY_FIX32; }
bool VLTwainIsStringType(TW_UINT16 t) { return t >= TWTY_STR32 && t <= TWTY_STR255; }

namespace {

// Copies the bytes out instead of casting the pointer, because items follow 2-byte packing and may
// be misaligned for their type. Types that are not numeric give 0, so callers check the type
// first.
double DecodeItem(TW_UINT16 type, const uint8_t* p) {
  switch (type) {
    case TWTY_INT8: return static_cast<int8_t>(p[0]);
    case TWTY_UINT8: return p[0];
    case TWTY_INT16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case TWTY_UINT16:
    case TWTY_BOOL: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case TWTY_INT32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case TWTY_UINT32: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case TWTY_FIX32: {
      TW_FIX32 v;
      std::memcpy(&v, p, 4);
      return VLTwainFix32ToDouble(v);
    }
    default: return 0;
  }
}

// Integers are rounded and wrapped to the item's width, as a C cast would.
void EncodeItem(TW_UINT16 type, double value, uint8_t* p) {
  // Handled ahead of the integer path, whose rounding would lose the fraction.
  if (type == TWTY_FIX32) {
    TW_FIX32 f = VLTwainDoubleToFix32(value);
    std::memcpy(p, &f, 4);
    return;
  }
  // The bound keeps llround within int64_t; larger values, infinities and NaN become 0.
  int64_t v = std::isfinite(value) && std::fabs(value) < 9.0e15 ? std::llround(value) : 0;
  // Reduced to 0 or 1 after rounding, so 2 is stored as 1 and 0.4 as 0.
  if (type == TWTY_BOOL) v = v != 0;
  auto u = static_cast<uint32_t>(static_cast<uint64_t>(v));
  // Writes only the item's own width: 300 as TWTY_UINT8 becomes 44. In the 4-byte slots of a
  // single value or a range the upper bytes keep the zeros of the new block, even for a negative
  // number.
  std::memcpy(p, &u, VLTwainItemSize(type));  // little-endian: the low bytes
}

// On success the block is still locked and still owned by the block argument, so an early return
// frees it; Finish ends both.
TW_HANDLE MakeBlock(size_t size, uint8_t*& out, TVLGlobalBlock& block) {
  block = TVLGlobalBlock::Allocate(size);
  out = block ? static_cast<uint8_t*>(VLGlobalLock(block.Get())) : nullptr;
  return out ? block.Get() : nullptr;
}

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Unlocks first, then gives up ownership. The returned handle is the caller's to free.
TW_HANDLE Finish(TVLGlobalBlock& block) {
  VLGlobalUnlock(block.Get());
  return block.Release();
}

}  // namespace

std::optional<TVLTwainContainer> VLTwainReadContainer(TW_UINT16 conType, TW_HANDLE container) {
  TVLGlobalLock lock(container);
  const uint8_t* p = lock.Bytes();
  const size_t size = lock.Size();
  if (p == nullptr || size < 2) return std::nullopt;
  TVLTwainContainer c;
  c.ConType = conType;
  c.ItemType = Get16(p);
  const size_t itemSize = VLTwainItemSize(c.ItemType);
  if (itemSize == 0) return std::nullopt;
  switch (conType) {
    case TWON_ONEVALUE: {
      if (VLTwainIsStringType(c.ItemType)) {
        // A string block may be shorter than its type's full field; the text is then taken from
        // the bytes that are there.
        size_t avail = size - 2 < itemSize ? size - 2 : itemSize;
        c.Text = VLTwainGetString(reinterpret_cast<const char*>(p + 2), avail);
        return c;
      }
      // Asks for the full 6 bytes even when the item is a single byte.
      if (!VLTwainIsNumericType(c.ItemType) || size < sizeof(TW_ONEVALUE)) return std::nullopt;
      c.Items.push_back(DecodeItem(c.ItemType, p + 2));
      return c;
    }
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      const size_t header = conType == TWON_ARRAY ? TWAIN_ARRAY_ITEMS_OFFSET : TWAIN_ENUMERATION_ITEMS_OFFSET;
      if (!VLTwainIsNumericType(c.ItemType) || size < header) return std::nullopt;
      const uint32_t count = Get32(p + 2);
      // Divides instead of multiplying, so a huge count cannot wrap around. A 14-byte array block
      // of TWTY_INT16 has room for (14 - 6) / 2 = 4 items, and a count of 5 is refused.
      if (count > (size - header) / itemSize) return std::nullopt;
      if (conType == TWON_ENUMERATION) {
        // Passed on as found, without comparison to the count; whoever uses an index must check
        // it, as SetValue does.
        c.CurrentIndex = Get32(p + 6);
        c.DefaultIndex = Get32(p + 10);
      }
      c.Items.reserve(count);
      for (uint32_t i = 0; i < count; ++i) c.Items.push_back(DecodeItem(c.ItemType, p + header + i * itemSize));
      return c;
    }
    case TWON_RANGE: {
      if (!VLTwainIsNumericType(c.ItemType) || size < sizeof(TW_RANGE)) return std::nullopt;
      c.MinValue = DecodeItem(c.ItemType, p + 2);
      c.MaxValue = DecodeItem(c.ItemType, p + 6);
      c.StepSize = DecodeItem(c.ItemType, p + 10);
      c.DefaultValue = DecodeItem(c.ItemType, p + 14);
      c.CurrentValue = DecodeItem(c.ItemType, p + 18);
      return c;
    }
    default: return std::nullopt;
  }
}

TW_HANDLE VLTwainMakeOneValue(TW_UINT16 itemType, double value) {
  if (!VLTwainIsNumericType(itemType)) return nullptr;
  TVLGlobalBlock block;
  uint8_t* p;
  if (!MakeBlock(sizeof(TW_ONEVALUE), p, block)) return nullptr;
  Put16(p, itemType);
  EncodeItem(itemType, value, p + 2);
  return Finish(block);
}

TW_HANDLE VLTwainMakeOneValueText(TW_UINT16 itemType, const std::string& text) {
  if (!VLTwainIsStringType(itemType)) return nullptr;
  const size_t cap = VLTwainItemSize(itemType);
  TVLGlobalBlock block;
  uint8_t* p;
  if (!MakeBlock(2 + cap, p, block)) return nullptr;
  Put16(p, itemType);
  VLTwainSetString(reinterpret_cast<char*>(p + 2), cap, text);
  return Finish(block);
}

TW_HANDLE VLTwainMakeArray(TW_UINT16 itemType, const std::vector<double>& items) {
  const size_t itemSize = VLTwainItemSize(itemType);
  // Limits the count so that the block size stays far below 32 bits: 16777215 items of 4 bytes are
  // about 64 MB.
  if (!VLTwainIsNumericType(itemType) || items.size() > 0xFFFFFF) return nullptr;
  TVLGlobalBlock block;
  uint8_t* p;
  if (!MakeBlock(TWAIN_ARRAY_ITEMS_OFFSET + items.size() * itemSize, p, block)) return nullptr;
  Put16(p, itemType);
  Put32(p + 2, static_cast<uint32_t>(items.size()));
  for (size_t i = 0; i < items.size(); ++i) EncodeItem(itemType, items[i], p + TWAIN_ARRAY_ITEMS_OFFSET + i * itemSize);
  return Finish(block);
}

TW_HANDLE VLTwainMakeEnumeration(TW_UINT16 itemType, const std::vector<double>& items, TW_UINT32 currentIndex,
                                 TW_UINT32 defaultIndex) {
  const size_t itemSize = VLTwainItemSize(itemType);
  if (!VLTwainIsNumericType(itemType) || items.size() > 0xFFFFFF) return nullptr;
  TVLGlobalBlock block;
  uint8_t* p;
  if (!MakeBlock(TWAIN_ENUMERATION_ITEMS_OFFSET + items.size() * itemSize, p, block)) return nullptr;
  Put16(p, itemType);
  Put32(p + 2, static_cast<uint32_t>(items.size()));
  Put32(p + 6, currentIndex);
  Put32(p + 10, defaultIndex);
  for (size_t i = 0; i < items.size(); ++i)
    EncodeItem(itemType, items[i], p + TWAIN_ENUMERATION_ITEMS_OFFSET + i * itemSize);
  return Finish(block);
}

TW_HANDLE VLTwainMakeRange(TW_UINT16 itemType, double minValue, double maxValue, double stepSize,
                           double defaultValue, double currentValue) {
  if (!VLTwainIsNumericType(itemType)) return nullptr;
  TVLGlobalBlock block;
  uint8_t* p;
  if (!MakeBlock(sizeof(TW_RANGE), p, block)) return nullptr;
  Put16(p, itemType);
  EncodeItem(itemType, minValue, p + 2);
  EncodeItem(itemType, maxValue, p + 6);
  EncodeItem(itemType, stepSize, p + 10);
  EncodeItem(itemType, defaultValue, p + 14);
  EncodeItem(itemType, currentValue, p + 18);
  return Finish(block);
}

void VLTwainSetString(char* field, size_t capacity, const std::string& text) {
  if (capacity == 0) return;
  std::memset(field, 0, capacity);
  // The last byte is left out of the copy, so the zero fill always terminates the text: a TW_STR32
  // field of 34 bytes takes up to 33 characters.
  std::memcpy(field, text.data(), text.size() < capacity - 1 ? text.size() : capacity - 1);
}

std::string VLTwainGetString(const char* field, size_t capacity) {
  const void* end = std::memchr(field, 0, capacity);
  // A field without a terminating zero is returned at its full capacity.
  return std::string(field, end ? static_cast<const char*>(end) - field : capacity);
}
