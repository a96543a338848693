// The device parameters in the registry: nineteen string values "<Prefix><Name>"
// under one key of the per-user store, and the user's number format the
// device panel shows them in.
#pragma once

#include <QString>
#include <string>

#include "platform/Registry.h"

class TVLAcquireParams;

// The key the application keeps them under.
inline const char* const kVLAcquireRegistryKey = "Software\\Quenbry\\Plentiscan\\";

// Writes every value (text with a point as decimal separator, Booleans as
// "true"/"false", enumerations as ordinals). False when anything fails.
// Store: the registry file; empty: the user's own.
bool SaveAcquireParamsToRegistry(TVLAcquireParams& Params, const std::string& Key, const std::string& Prefix,
                                 TVLRegRootKey RootKey, const std::string& Store = {});
// Reads them back in the same order; a missing or empty value leaves its
// parameter alone, unparsable text takes the value's default. False at the
// first value that fails (of another type, a raw device string that does not
// parse, an assignment that raises); the values before it stay applied. A
// missing key reads nothing and succeeds.
bool LoadAcquireParamsFromRegistry(TVLAcquireParams& Params, const std::string& Key, const std::string& Prefix,
                                   TVLRegRootKey RootKey, const std::string& Store = {});

// A real number in the user's general format (shortest exact text, the
// user's decimal separator, no thousands separators).
QString VLFloatToStr(double v);
// The user's decimal separator only; no thousands separators, no blanks.
bool VLTryStrToFloat(const QString& s, double& v);
// As VLTryStrToFloat; raises EVLException "'text' is not a valid floating point value".
double VLStrToFloat(const QString& s);
