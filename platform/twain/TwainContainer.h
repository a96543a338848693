// Capability containers in global memory blocks, FIX32 numbers and TWAIN
// strings: the encoding rules both sides of a capability negotiation share.
// Reading checks every count against the block's real size, so a short or
// hostile container is refused instead of being read past its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"

// FIX32: value = Whole + Frac / 65536. Writing rounds half away from zero; a
// value outside the representable range gives 0.
TW_FIX32 VLTwainDoubleToFix32(double value);
double VLTwainFix32ToDouble(TW_FIX32 value);

// Bytes one item of the type takes in an array or enumeration; 0 for an unknown type.
size_t VLTwainItemSize(TW_UINT16 itemType);
bool VLTwainIsNumericType(TW_UINT16 itemType);  // the integer types, TWTY_BOOL and TWTY_FIX32
bool VLTwainIsStringType(TW_UINT16 itemType);   // TWTY_STR32 .. TWTY_STR255

// A decoded container. Numbers of every numeric type are held as doubles.
struct TVLTwainContainer {
  TW_UINT16 ConType = 0;
  TW_UINT16 ItemType = 0;
  std::vector<double> Items;  // TWON_ONEVALUE: one item; TWON_ARRAY, TWON_ENUMERATION: all
  std::string Text;           // TWON_ONEVALUE of a string type
  TW_UINT32 CurrentIndex = 0, DefaultIndex = 0;  // TWON_ENUMERATION
  double MinValue = 0, MaxValue = 0, StepSize = 0, DefaultValue = 0, CurrentValue = 0;  // TWON_RANGE
};

// Decodes the block as a container of type conType; nullopt when the handle is
// invalid, the type unknown or the block too short for what it announces.
std::optional<TVLTwainContainer> VLTwainReadContainer(TW_UINT16 conType, TW_HANDLE container);

// New zero-filled blocks laid out as TWAIN defines them; null when the item
// type does not fit the container or memory is short. The receiver frees them.
TW_HANDLE VLTwainMakeOneValue(TW_UINT16 itemType, double value);
TW_HANDLE VLTwainMakeOneValueText(TW_UINT16 itemType, const std::string& text);
TW_HANDLE VLTwainMakeArray(TW_UINT16 itemType, const std::vector<double>& items);
TW_HANDLE VLTwainMakeEnumeration(TW_UINT16 itemType, const std::vector<double>& items, TW_UINT32 currentIndex,
                                 TW_UINT32 defaultIndex);
TW_HANDLE VLTwainMakeRange(TW_UINT16 itemType, double minValue, double maxValue, double stepSize,
                           double defaultValue, double currentValue);

// Copies at most capacity-1 characters and zero-fills the rest of the field.
void VLTwainSetString(char* field, size_t capacity, const std::string& text);
// The text up to the first zero, never past capacity.
std::string VLTwainGetString(const char* field, size_t capacity);
template <size_t N>
void VLTwainSetString(char (&field)[N], const std::string& text) {
  VLTwainSetString(field, N, text);
}
template <size_t N>
std::string VLTwainGetString(const char (&field)[N]) {
  return VLTwainGetString(field, N);
}
