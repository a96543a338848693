/*
 * Turns an argument list into a ScanOptions and supplies later steps that work from it or on its
 * result: choosing a page's TIFF codec and putting the finished file in place. Parsing is one pass
 * in which each option writes straight into the result, so a failure leaves it partly filled.
 * Checks between options wait until the pass is over, which makes them independent of argument
 * order. Failures come back as false with the reason in Error; nothing is printed here.
 */
#include "tools/ScanOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "io/ReplacementFile.h"

namespace {

// The unknown-mode message in ParseScanOptions spells these names out again, so a new mode must be
// added there too.
constexpr ScanMode kModes[] = {
    {"bw", vlapMonochrome}, {"gray", vlap8BitGrayScale}, {"gray16", vlap16BitGrayScale},
    {"color", vlapFullColor}, {"color48", vlapFullColor16},
};

// TWAIN supported-size codes with the sizes they stand for, in inches.
constexpr ScanPageSize kPageSizes[] = {
    {"letter", 3, 8.5, 11},          {"legal", 4, 8.5, 14},          {"ledger", 9, 11, 17},
    {"executive", 10, 7.25, 10.5},   {"statement", 52, 5.5, 8.5},    {"businesscard", 53, 3.5, 2},
    {"a3", 11, 297 / 25.4, 420 / 25.4}, {"a4", 1, 210 / 25.4, 297 / 25.4}, {"a5", 5, 148 / 25.4, 210 / 25.4},
    {"a6", 13, 105 / 25.4, 148 / 25.4}, {"b4", 6, 250 / 25.4, 353 / 25.4}, {"b5", 29, 176 / 25.4, 250 / 25.4},
    {"jis-b4", 38, 257 / 25.4, 364 / 25.4}, {"jis-b5", 2, 182 / 25.4, 257 / 25.4},
    {"c4", 14, 229 / 25.4, 324 / 25.4}, {"c5", 15, 162 / 25.4, 229 / 25.4}, {"c6", 16, 114 / 25.4, 162 / 25.4},
    {"max", 54, 0, 0},
};

// strtod stops at the first character it cannot use, so *end must be the terminator: "8.5in"
// fails. Overflow shows in errno, and isfinite turns down "inf" and "nan". v is overwritten even
// on failure.
bool ParseDouble(const std::string& s, double& v) {
  char* end = nullptr;
  errno = 0;
  v = std::strtod(s.c_str(), &end);
  return !s.empty() && *end == '\0' && errno == 0 && std::isfinite(v);
}

// The limit of one billion either way keeps the cast to int exact where long is wider. Unlike in
// ParseDouble, v is written only on success.
bool ParseInt(const std::string& s, int& v) {
  char* end = nullptr;
  errno = 0;
  const long l = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || l < -1000000000 || l > 1000000000) return false;
  v = static_cast<int>(l);
  return true;
}

bool ParseResolution(const std::string& s, double& v) { return ParseDouble(s, v) && v > 0 && v <= 100000; }

}  // namespace

std::span<const ScanMode> ScanModes() { return kModes; }
std::span<const ScanPageSize> ScanPageSizes() { return kPageSizes; }

bool ParseScanOptions(const std::vector<std::string>& Args, ScanOptions& Out, std::string& Error) {
  // Fetches the argument after option i and moves i onto it, so the loop does not read it as an
  // option. It is taken as it stands, even when it starts with dashes.
  auto value = [&](size_t& i, std::string& v) {
    if (i + 1 >= Args.size()) {
      Error = Args[i] + " needs a value";
      return false;
    }
    v = Args[++i];
    return true;
  };
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    std::string v;
    if (a == "--help" || a == "-h") {
      Out.Help = true;
    } else if (a == "--version") {
      Out.Version = true;
    } else if (a == "--list") {
      Out.List = true;
    } else if (a == "--list-options") {
      Out.ListOptions = true;
    } else if (a == "--list-page-sizes") {
      Out.ListPageSizes = true;
    } else if (a == "--device") {
      if (!value(i, Out.Device)) return false;
    } else if (a == "--device-settings") {
      if (!value(i, Out.DeviceSettings)) return false;
    } else if (a == "--mode") {
      if (!value(i, v)) return false;
      // Emptied first, so that an unknown name is noticed even after an earlier valid --mode.
      Out.Mode.reset();
      for (const ScanMode& m : kModes)
        if (v == m.Name) Out.Mode = m;
      if (!Out.Mode) {
        Error = "unknown mode " + v + " (bw, gray, gray16, color, color48)";
        return false;
      }
    } else if (a == "--resolution" || a == "--xres" || a == "--yres") {
      double d;
      if (!value(i, v)) return false;
      if (!ParseResolution(v, d)) {
        Error = "bad resolution " + v;
        return false;
      }
      // --resolution passes both tests and sets both axes: "--resolution 300 --yres 150" ends as
      // 300 by 150.
      if (a != "--yres") Out.XRes = d;
      if (a != "--xres") Out.YRes = d;
    } else if (a == "--feeder" || a == "--no-feeder") {
      Out.Feeder = a == "--feeder";
    } else if (a == "--duplex") {
      Out.Duplex = true;
    } else if (a == "--frame") {
      if (!value(i, v)) return false;
      std::array<double, 4> f{};
      size_t start = 0;
      int n = 0;
      for (; n < 4; ++n) {
        const size_t comma = v.find(',', start);
        const std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!ParseDouble(part, f[size_t(n)]) || f[size_t(n)] < 0) break;
        // No comma follows the last part. n is stepped by hand because break skips the loop's
        // increment, so "0,0,8.5,11" ends with n at 4.
        if (comma == std::string::npos) {
          ++n;
          break;
        }
        start = comma + 1;
      }
      if (n != 4 || v.find(',', start) != std::string::npos || f[2] <= f[0] || f[3] <= f[1]) {
        Error = "bad frame " + v + " (left,top,right,bottom in inches, right above left, bottom above top)";
        return false;
      }
      Out.Frame = f;
    } else if (a == "--page-size") {
      if (!value(i, v)) return false;
      Out.PageSize.reset();
      for (const ScanPageSize& p : kPageSizes)
        if (v == p.Name) Out.PageSize = p;
      if (!Out.PageSize) {
        Error = "unknown page size " + v + " (see --list-page-sizes)";
        return false;
      }
    } else if (a == "--count") {
      int n;
      if (!value(i, v)) return false;
      if (!ParseInt(v, n) || n == 0 || n < -1) {
        Error = "bad page count " + v + " (a number of pages, or -1 for all)";
        return false;
      }
      Out.Count = n;
    } else if (a == "--show-dialog") {
      Out.ShowDialog = true;
    } else if (a == "-o" || a == "--output") {
      if (!value(i, Out.Output)) return false;
    } else if (a == "--compression") {
      if (!value(i, v)) return false;
      const size_t colon = v.find(':');
      const std::string name = v.substr(0, colon);
      static const std::pair<const char*, ScanCompression> kNames[] = {
          {"none", ScanCompression::None},   {"lzw", ScanCompression::LZW},   {"packbits", ScanCompression::PackBits},
          {"g3", ScanCompression::G3},       {"g3-2d", ScanCompression::G3_2D}, {"g4", ScanCompression::G4},
          {"deflate", ScanCompression::Deflate}, {"jpeg", ScanCompression::JPEG}, {"auto", ScanCompression::Auto}};
      // Out.Compression already holds a valid value, so it cannot show that no name matched.
      bool known = false;
      for (const auto& [n, c] : kNames)
        if (name == n) Out.Compression = c, known = true;
      if (!known) {
        Error = "unknown compression " + v;
        return false;
      }
      if (colon != std::string::npos) {
        int q;
        // Only jpeg takes a suffix: "jpeg:85" sets 85, while "lzw:5", "jpeg:" and "jpeg:0" fail.
        // Plain "jpeg" leaves the quality as it was.
        if (Out.Compression != ScanCompression::JPEG || !ParseInt(v.substr(colon + 1), q) || q < 1 || q > 100) {
          Error = "bad compression " + v + " (jpeg:QUALITY takes a quality from 1 to 100)";
          return false;
        }
        Out.JPEGQuality = q;
      }
    } else if (a == "--append") {
      Out.Append = true;
    } else if (a == "--progress") {
      Out.Progress = true;
    } else {
      Error = "unknown option " + a;
      return false;
    }
  }
  // Requests for information need no output file and skip the conflict checks, but a bad argument
  // anywhere on the line has already failed.
  if (Out.Help || Out.Version || Out.List || Out.ListOptions || Out.ListPageSizes) return true;
  if (Out.Output.empty()) {
    Error = "no output file (-o OUT.tif)";
    return false;
  }
  if (Out.Frame && Out.PageSize) {
    Error = "--frame and --page-size exclude each other";
    return false;
  }
  // Feeder is optional, and an unset one does not equal false: --duplex alone passes, and only an
  // explicit --no-feeder conflicts.
  if (Out.Duplex && Out.Feeder == false) {
    Error = "--duplex needs the feeder";
    return false;
  }
  return true;
}

// Keep returns before Params is touched, JPEG quality included; no --compression name selects it.
// Every other choice stores the quality too, whatever the codec.
void ApplyCompression(const ScanOptions& Options, TIOParams& Params, TVLPixelFormat Format) {
  const bool bilevel = Format == vl1g;
  TIOTIFFCompression c = ioTIFF_UNCOMPRESSED;
  switch (Options.Compression) {
    case ScanCompression::Keep: return;
    case ScanCompression::None: c = ioTIFF_UNCOMPRESSED; break;
    case ScanCompression::LZW: c = ioTIFF_LZW; break;
    case ScanCompression::PackBits: c = ioTIFF_PACKBITS; break;
    case ScanCompression::G3: c = ioTIFF_G3FAX1D; break;
    case ScanCompression::G3_2D: c = ioTIFF_G3FAX2D; break;
    case ScanCompression::G4: c = ioTIFF_G4FAX; break;
    case ScanCompression::Deflate: c = ioTIFF_ZIP; break;
    case ScanCompression::JPEG: c = ioTIFF_JPEG; break;
    case ScanCompression::Auto: c = bilevel ? ioTIFF_G4FAX : ioTIFF_LZW; break;
  }
  Params.TIFF_Compression = c;
  Params.TIFF_JPEGQuality = Options.JPEGQuality;
}

// Rounds to two places: 210 / 25.4 gives 8.27".
std::string FormatInches(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f\"", v);
  return buf;
}

// The new content counts only once Commit succeeds, and a failed write returns before reaching it.
// Empty content skips WriteBuffer but is still committed. Exceptions are turned into Error text,
// so callers have one failure path.
bool CommitScanFile(const std::string& Target, TVLMemoryStream& Content, std::string& Error) {
  try {
    TVLReplacementFile file(Target);
    if (Content.Size() > 0 && !file.Stream().WriteBuffer(Content.Memory(), static_cast<size_t>(Content.Size()))) {
      Error = "cannot write " + Target;
      return false;
    }
    return file.Commit(Error);
  } catch (const std::exception& e) {
    Error = e.what();
    return false;
  }
}
