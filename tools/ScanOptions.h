// The command line of plentiscan-scan: its options, the scan modes and page
// sizes it names, and the compression it gives each page.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "acquire/AcquireSource.h"
#include "imaging/Defs.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"

struct ScanMode {
  const char* Name;
  TVLAcquirePixelType PixelType;
};
std::span<const ScanMode> ScanModes();

// A page size by name, as its TWAIN supported-size code, with its size.
struct ScanPageSize {
  const char* Name;
  int TwainSize;
  double WidthInches, HeightInches;
};
std::span<const ScanPageSize> ScanPageSizes();

enum class ScanCompression { Keep, None, LZW, PackBits, G3, G3_2D, G4, Deflate, JPEG, Auto };

struct ScanOptions {
  bool Help = false, Version = false, List = false, ListOptions = false, ListPageSizes = false;
  std::string Device;
  std::string DeviceSettings;  // a file holding the device's private settings (TWAIN custom data)
  std::optional<ScanMode> Mode;
  std::optional<double> XRes, YRes;
  std::optional<bool> Feeder;
  bool Duplex = false;
  std::optional<std::array<double, 4>> Frame;  // left, top, right, bottom in inches
  std::optional<ScanPageSize> PageSize;
  std::optional<int> Count;
  bool ShowDialog = false;
  std::string Output;
  ScanCompression Compression = ScanCompression::Auto;
  int JPEGQuality = 80;
  bool Append = false;
  bool Progress = false;
};

// False with a one-line reason for a bad command line.
bool ParseScanOptions(const std::vector<std::string>& Args, ScanOptions& Out, std::string& Error);

// Sets the page's compression from the options; Auto gives Group 4 to
// bilevel pages and LZW with the horizontal predictor to the others. Pages
// that cannot take a bilevel-only codec fall back as the writer decides.
void ApplyCompression(const ScanOptions& Options, TIOParams& Params, TVLPixelFormat Format);

std::string FormatInches(double v);

// Puts Content in Target's place as one complete new file; false with the
// reason when that fails (Target is then as it was).
bool CommitScanFile(const std::string& Target, TVLMemoryStream& Content, std::string& Error);
