// Capability negotiation with an open source (state 4 or higher): reading
// and writing single values and value lists in every container type, the
// acquisition frame, the whole read sequence and the fixed send sequence,
// and the capability name table. Every operation logs under its own name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acquire/TwainTypes.h"
#include "imaging/ValueList.h"

// The capability's name from the table ("Icap_PixelType"), "$%.4X" for a
// code not in it.
std::string VLTW_CapabilityName(int Cap);
// The table in its order: (code, name).
struct TVLTWCapabilityName {
  TW_UINT16 Code;
  const char* Name;
};
const std::vector<TVLTWCapabilityName>& VLTW_CapabilityNames();

// MSG_GET of any container into Cap (Cap.Cap set from Id). The caller frees
// Cap.hContainer after a success.
bool GetCapability(TGrec& grec, TW_UINT16 Id, TW_CAPABILITY& Cap);

// Single values; false (value untouched) when the read fails or the
// container does not fit.
bool GetOneBool(TGrec& grec, TW_UINT16 Cap, bool& Value);
bool GetOneUINT16(TGrec& grec, TW_UINT16 Cap, int& Value);
bool GetOneINT16(TGrec& grec, TW_UINT16 Cap, int& Value);
bool GetOneINT32(TGrec& grec, TW_UINT16 Cap, int& Value);
bool GetOneFIX32asDouble(TGrec& grec, TW_UINT16 Cap, double& Value);
// The text of a one-value string capability.
bool GetOneString(TGrec& grec, TW_UINT16 Cap, std::string& Value);

// Lists (cleared first) from an array, enumeration, one value or range.
bool GetUINT16asInteger(TGrec& grec, TW_UINT16 Cap, TVLIntegerList& List);
bool GetFix32asDouble(TGrec& grec, TW_UINT16 Cap, TVLDoubleList& List);

// The item type of the capability's container; 65535 when unavailable.
int GetCapabilityType(TGrec& grec, TW_UINT16 Cap);

// Single-value writes: a support test (MSG_GET), then a one-value MSG_SET.
bool SetOneBoolCapability(TGrec& grec, TW_UINT16 Cap, bool Value);
bool SetOneUINT16Capability(TGrec& grec, TW_UINT16 Cap, int Value);
bool SetOneINT16Capability(TGrec& grec, TW_UINT16 Cap, int Value);
bool SetOneINT32Capability(TGrec& grec, TW_UINT16 Cap, int Value);
bool SetOneDoubleAsFIX32Capability(TGrec& grec, TW_UINT16 Cap, double Value);

// List writes: only what the list's change set holds (items as an
// enumeration, the current value as a one value, the range); true when
// nothing was sent, else the result of the last MSG_SET.
bool SetIntegerAsUINT16Capability(TGrec& grec, TW_UINT16 Cap, const TVLIntegerList& List);
bool SetDoubleAsFIX32Capability(TGrec& grec, TW_UINT16 Cap, const TVLDoubleList& List);

// DAT_IMAGELAYOUT; the frame in inches.
bool GetAcquireFrame(TGrec& grec, double& Left, double& Top, double& Right, double& Bottom);
void SetAcquireFrame(TGrec& grec, double Left, double Top, double Right, double Bottom);

// Whether a frame read from the source stands for the whole page: it starts
// at the origin and reaches the physical size (or has no right edge).
bool VLTW_FrameIsWholePage(double Left, double Top, double Right, double Bottom, double PhysicalWidth,
                           double PhysicalHeight);

// Sends the wanted values of grec.TWParams in the fixed order (state 4);
// may switch the session's transfer mode to native (or to file in
// compatibility mode) and sets BWToInvert.
bool VLTW_SetCapabilities(TGrec& grec);

// The whole read sequence on a short session of its own (behind
// GetFromScanner with SendFirst false and Update with SendFirst true).
bool VLTW_GetCapabilities(TVLTwainCapabilityCache& Params, bool SendFirst);

// Behind TVLTwainParams::IsCapabilitySupported and IterateParams.
bool VLTW_IsCapabilitySupported(TVLTwainCapabilityCache& Params, int Cap);
bool VLTW_IterateParams(TVLTwainCapabilityCache& Params, std::vector<std::string>& Dest, bool SkipUnavailable, int Capability);
