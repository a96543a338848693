#include "acquire/TwainCapabilities.h"

#include "acquire/TwainParams.h"

// Not written yet: every operation fails cleanly.
std::string VLTW_CapabilityName(int) { return {}; }
const std::vector<TVLTWCapabilityName>& VLTW_CapabilityNames() {
  static const std::vector<TVLTWCapabilityName> none;
  return none;
}
bool GetCapability(TGrec&, TW_UINT16, TW_CAPABILITY&) { return false; }
bool GetOneBool(TGrec&, TW_UINT16, bool&) { return false; }
bool GetOneUINT16(TGrec&, TW_UINT16, int&) { return false; }
bool GetOneINT16(TGrec&, TW_UINT16, int&) { return false; }
bool GetOneINT32(TGrec&, TW_UINT16, int&) { return false; }
bool GetOneFIX32asDouble(TGrec&, TW_UINT16, double&) { return false; }
bool GetOneString(TGrec&, TW_UINT16, std::string&) { return false; }
bool GetUINT16asInteger(TGrec&, TW_UINT16, TVLIntegerList&) { return false; }
bool GetFix32asDouble(TGrec&, TW_UINT16, TVLDoubleList&) { return false; }
int GetCapabilityType(TGrec&, TW_UINT16) { return 65535; }
bool SetOneBoolCapability(TGrec&, TW_UINT16, bool) { return false; }
bool SetOneUINT16Capability(TGrec&, TW_UINT16, int) { return false; }
bool SetOneINT16Capability(TGrec&, TW_UINT16, int) { return false; }
bool SetOneINT32Capability(TGrec&, TW_UINT16, int) { return false; }
bool SetOneDoubleAsFIX32Capability(TGrec&, TW_UINT16, double) { return false; }
bool SetIntegerAsUINT16Capability(TGrec&, TW_UINT16, const TVLIntegerList&) { return false; }
bool SetDoubleAsFIX32Capability(TGrec&, TW_UINT16, const TVLDoubleList&) { return false; }
bool GetAcquireFrame(TGrec&, double&, double&, double&, double&) { return false; }
void SetAcquireFrame(TGrec&, double, double, double, double) {}
bool VLTW_SetCapabilities(TGrec&) { return false; }
bool VLTW_GetCapabilities(TVLTwainParams&, bool) { return false; }
bool VLTW_IsCapabilitySupported(TVLTwainParams&, int) { return false; }
bool VLTW_IterateParams(TVLTwainParams&, std::vector<std::string>& Dest, bool, int) {
  Dest.clear();
  return false;
}
