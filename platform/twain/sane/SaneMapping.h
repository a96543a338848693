// How SANE's option vocabulary maps onto TWAIN: the mode and source names
// backends really use, number constraints, scale changes, device names and
// SANE status codes. Plain functions, so they are tested without a device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/twain/Twain.h"

enum class TVLSaneModeKind { Lineart, Halftone, Gray, Color, Other };
enum class TVLSaneSourceKind { Flatbed, Feeder, Duplex, Other };

// "Lineart", "Binary", "Black & White" are line art; "Gray", "Grayscale",
// "Grey" grey; "Color", "Colour", "24bit Color" colour; "Color Lineart" and
// other mixtures are neither.
TVLSaneModeKind VLSaneClassifyMode(const std::string& mode);
// "Flatbed", "Normal"; "ADF", "ADF Front", "Automatic Document Feeder";
// "ADF Duplex", "Duplex"; transparency units and "ADF Back" are other.
TVLSaneSourceKind VLSaneClassifySource(const std::string& source);

// A number constraint as SANE gives it, already in double form.
struct TVLSaneNumberConstraint {
  enum TKind { None, Range, List } Kind = None;
  double Min = 0, Max = 0, Quant = 0;
  std::vector<double> Items;
};
// The allowed value nearest to `value`: clamped and snapped to the quantum of
// a range, the closest item of a list, unchanged without a constraint.
// `exact` tells whether that is the value asked for.
double VLSaneNearestAllowed(const TVLSaneNumberConstraint& c, double value, bool& exact);

// Linear map of v from [fromMin, fromMax] onto [toMin, toMax]; the middle of
// one span lands on the middle of the other.
double VLSaneRescale(double v, double fromMin, double fromMax, double toMin, double toMax);

// TWAIN source names must be unique and fit 32 bytes: "vendor model" when it
// fits, else the model; devices that still share a name get their SANE
// device name appended (the name cut to make room), or " #n" when the
// device name is too long for that.
std::vector<std::string> VLSaneSourceNames(const std::vector<std::string>& vendors,
                                           const std::vector<std::string>& models,
                                           const std::vector<std::string>& deviceNames);

// The TWAIN condition for a SANE status that ended an operation.
TW_UINT16 VLSaneConditionCode(int saneStatus);
