// plentiscan-scan: scans a batch of pages from any acquisition device straight
// into one multi-page TIFF, on the same library path as the window: the
// unified acquisition parameters, the multi-frame acquisition driver and the
// document save.
//
// Exit status: 0 success (the page count on stdout), 2 bad usage or a value
// the device does not take, 3 no such device, 4 a device error (what was
// received before it is still written), 5 no pages, 6 the file could not be
// written, 7 stopped by a signal before any page arrived.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "acquire/AcquireParams.h"
#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "imaging/Stream.h"
#include "io/VelloroMIO.h"
#include "tiff/TIFFHandler.h"
#include "tools/ScanOptions.h"

namespace {

constexpr const char* kVersion = "plentiscan-scan 0.1";

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoDevice = 3,
  kExitDevice = 4,
  kExitNoPages = 5,
  kExitSave = 6,
  kExitStopped = 7,
};

// Set by SIGINT/SIGTERM; the scan stops at the next page boundary. A second
// signal stops the page in progress as well.
std::atomic<int> gSignals{0};

extern "C" void OnStopSignal(int) { gSignals.fetch_add(1); }

int Fail(int code, const std::string& message) {
  std::fprintf(stderr, "plentiscan-scan: %s\n", message.c_str());
  return code;
}

const char* kHelp =
    "usage: plentiscan-scan [OPTION]... -o OUT.tif\n"
    "Scans pages from a scanner, camera or picture folder into one multi-page TIFF.\n"
    "\n"
    "  --list                   print one raw device string per line and exit\n"
    "  --list-options           print the device's parameters and allowed values and exit\n"
    "  --device STR             the device: a raw device string from --list, or a name\n"
    "  --mode MODE              bw, gray, gray16, color or color48\n"
    "  --resolution DPI         horizontal and vertical resolution (or --xres, --yres)\n"
    "  --feeder, --no-feeder    scan from the document feeder, or from the flatbed\n"
    "  --duplex                 scan both sides (feeder only)\n"
    "  --frame L,T,R,B          scan area in inches from the top-left corner\n"
    "  --page-size NAME         letter, legal, a4, a5, a3, ... (see --list-page-sizes)\n"
    "  --count N                pages to scan, -1 for every page the device has\n"
    "  --show-dialog            show the device's own settings dialog\n"
    "  --device-settings FILE   hand the device the private settings saved in FILE (TWAIN)\n"
    "  -o, --output OUT.tif     the TIFF to write (replaced only by a complete new file)\n"
    "  --compression NAME       none, lzw, packbits, g3, g3-2d, g4, deflate, jpeg[:QUALITY] or auto\n"
    "                           (auto: Group 4 for black and white, LZW with predictor otherwise)\n"
    "  --append                 add the pages to OUT.tif if it exists\n"
    "  --progress               one line per page received\n"
    "  --help, --version\n"
    "\n"
    "Ctrl+C stops at the next page; the pages received so far are written.\n"
    "Exit status: 0 ok (the page count on stdout), 2 bad usage or unsupported value, 3 no such device,\n"
    "4 device error, 5 no pages, 6 the file could not be written, 7 stopped before any page.\n";

void SetupManager() {
  // The TWAIN manager and its sources sit next to the programs of this build
  // or installation, unless the environment's settings say otherwise.
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !VLGlobalSettings().TwainManagerPath.empty()) return;
  const std::filesystem::path local = exe.parent_path() / "libvltwaindsm.so";
  if (std::filesystem::exists(local, ec)) VLGlobalSettings().TwainManagerPath = local.string();
}

bool ReadSettingsFile(const std::string& file, std::vector<uint8_t>& out, std::string& error) {
  auto s = TVLFileStream::Open(file, vlfmRead);
  // Private settings are a few kilobytes; anything huge is not such a file.
  if (!s || s->Size() > (int64_t(1) << 20)) {
    error = "cannot read the device settings " + file;
    return false;
  }
  out.resize(static_cast<size_t>(s->Size()));
  if (!out.empty() && !s->ReadBuffer(out.data(), out.size())) {
    error = "cannot read the device settings " + file;
    return false;
  }
  return true;
}

// TWAIN lists the bit depths of the current pixel type only, so a 16-bit mode
// is looked for with its pixel type set on the device.
bool ModeSupported(TVLAcquireParams& ap, const ScanMode& m, bool restore) {
  if (ap.IsPixelTypeSupported(m.PixelType)) return true;
  TVLTwainParams* tw = ap.AttachedTwainParams();
  if (ap.SelectedSourceApi() != vlaTwain || !tw) return false;
  if (m.PixelType != vlap16BitGrayScale && m.PixelType != vlapFullColor16) return false;
  const TVLAcquirePixelType before = ap.PixelType();
  ap.SetPixelType(m.PixelType == vlap16BitGrayScale ? vlap8BitGrayScale : vlapFullColor);
  tw->Update();
  const bool ok = ap.IsPixelTypeSupported(m.PixelType);
  if (restore || !ok) {
    ap.SetPixelType(before);
    tw->Update();
  }
  return ok;
}

// The text of the device fault the last TWAIN acquisition left, or empty.
std::string DeviceFault(TVLAcquireParams& ap) {
  const TVLTwainParams* tw = ap.AttachedTwainParams();
  if (ap.SelectedSourceApi() != vlaTwain || !tw || tw->LastErrorStr.empty()) return {};
  // Jams, double feeds, a device gone offline, an open cover, damaged or
  // badly exposed documents, and failures of the device itself.
  switch (tw->LastConditionCode) {
    case TWCC_PAPERJAM: case TWCC_PAPERDOUBLEFEED: case TWCC_CHECKDEVICEONLINE: case TWCC_INTERLOCK:
    case TWCC_DAMAGEDCORNER: case TWCC_FOCUSERROR: case TWCC_DOCTOOLIGHT: case TWCC_DOCTOODARK:
    case TWCC_OPERATIONERROR:
      return tw->LastErrorStr;
    default:
      return {};
  }
}

int ListDevices(TVLAcquireParams& ap) {
  std::vector<std::string> lines;
  ap.FillListWithSources(lines, TVLAcquireApis::All(), false, true);
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return kExitOk;
}

int ListOptions(TVLAcquireParams& ap) {
  const TVLAcquireSource src = ap.SelectedSource();
  if (src.IsEmpty()) return Fail(kExitNoDevice, "no device is available");
  std::printf("device: %s\n", MakeRawDeviceStr(src).c_str());
  std::string modes;
  for (const ScanMode& m : ScanModes())
    if (ModeSupported(ap, m, true)) modes += (modes.empty() ? "" : ",") + std::string(m.Name);
  std::printf("modes: %s\n", modes.c_str());
  std::printf("resolution: %g x %g dpi\n", ap.XResolution(), ap.YResolution());
  std::printf("physical size: %.2f x %.2f inches\n", ap.PhysicalWidth(), ap.PhysicalHeight());
  std::printf("feeder: %s, loaded: %s, duplex: %s\n", ap.FeederEnabled() ? "on" : "off",
              ap.FeederLoaded() ? "yes" : "no", ap.DuplexSupported() ? "supported" : "not supported");
  if (src.Api == vlaTwain && ap.AttachedTwainParams()) {
    TVLTwainParams& tw = *ap.AttachedTwainParams();
    std::printf("xres values: %s\n", tw.XResolution().AsString().c_str());
    std::printf("yres values: %s\n", tw.YResolution().AsString().c_str());
    std::printf("page sizes: %s\n", tw.StandardSize().AsString().c_str());
    std::vector<std::string> caps;
    if (tw.IterateParams(caps, true))
      for (const std::string& c : caps) std::printf("  %s\n", c.c_str());
  }
  return kExitOk;
}

// Writes the scanned document to Out: alone, or behind the pages Out already
// holds. Appending keeps the old pages' bytes as they are.
bool SaveScanTo(TVelloroMIO& mio, const ScanOptions& o, std::string& error);

bool SaveScan(TVelloroMIO& mio, const ScanOptions& o, std::string& error) {
  try {
    return SaveScanTo(mio, o, error);
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
}

bool SaveScanTo(TVelloroMIO& mio, const ScanOptions& o, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!o.Append || !fs::exists(o.Output, ec)) {
    mio.SaveToFileTIFF(o.Output);
    if (mio.Aborting()) error = mio.LastError().empty() ? "cannot write " + o.Output : mio.LastError();
    return !mio.Aborting();
  }
  TVLMemoryStream scanned;
  mio.SaveToStreamTIFF(scanned);
  if (mio.Aborting()) {
    error = mio.LastError().empty() ? "cannot encode the scanned pages" : mio.LastError();
    return false;
  }
  try {
    TVLTIFFHandler doc;
    if (!doc.ReadFile(o.Output)) {
      error = o.Output + " is not a TIFF file";
      return false;
    }
    scanned.SetPosition(0);
    doc.InsertTIFFStream(scanned, doc.GetPagesCount());
    TVLMemoryStream result;
    doc.WriteStream(result);
    return CommitScanFile(o.Output, result, error);
  } catch (const EVLException& e) {
    // Another byte order cannot be merged as bytes: the old pages go through
    // the document like any other.
    TVelloroMIO all;
    if (!all.LoadFromFile(o.Output, true)) {
      error = "cannot append to " + o.Output + ": " + e.what();
      return false;
    }
    all.VLMBitmap()->AppendImage(*mio.VLMBitmap());
    all.SaveToFileTIFF(o.Output);
    if (all.Aborting()) error = all.LastError().empty() ? "cannot write " + o.Output : all.LastError();
    return !all.Aborting();
  }
}

int Scan(const ScanOptions& o) {
  TVelloroMIO mio;
  TVLAcquireParams& ap = *mio.AcquireParams();
  if (o.List) return ListDevices(ap);
  if (!o.Device.empty()) {
    bool found = false;
    try {
      found = ap.SetSourceByStr(o.Device);
    } catch (const EVLException& e) {
      return Fail(kExitNoDevice, "no such device " + o.Device + ": " + e.what());
    }
    if (!found) return Fail(kExitNoDevice, "no such device " + o.Device);
  }
  const TVLAcquireSource src = ap.SelectedSource();
  if (src.IsEmpty()) return Fail(kExitNoDevice, o.Device.empty() ? "no device is available" : "no such device " + o.Device);
  if (o.ListOptions) return ListOptions(ap);

  if (o.Mode) {
    if (!ModeSupported(ap, *o.Mode, false))
      return Fail(kExitUsage, "the device does not scan in mode " + std::string(o.Mode->Name));
    ap.SetPixelType(o.Mode->PixelType);
  }
  if (o.XRes) ap.SetXResolution(*o.XRes);
  if (o.YRes) ap.SetYResolution(*o.YRes);
  if (o.Feeder) ap.SetFeederEnabled(*o.Feeder);
  if (o.Duplex) {
    if (!ap.DuplexSupported()) return Fail(kExitUsage, "the device does not scan both sides");
    ap.SetFeederEnabled(true);
    ap.SetDuplexEnabled(true);
  }
  // A named page size is scanned as a frame of its size from the top-left
  // corner, which every device with a frame takes; "max" asks for the bed.
  std::optional<std::array<double, 4>> frame = o.Frame;
  if (o.PageSize && o.PageSize->WidthInches > 0) frame = {0, 0, o.PageSize->WidthInches, o.PageSize->HeightInches};
  if (o.PageSize && o.PageSize->WidthInches <= 0) {
    try {
      ap.SetStandardSize(o.PageSize->TwainSize);
    } catch (const std::exception& e) {
      return Fail(kExitUsage, "the device does not take page size " + std::string(o.PageSize->Name) + ": " + e.what());
    }
  }
  if (frame) {
    const double w = ap.PhysicalWidth(), h = ap.PhysicalHeight();
    if (w > 0 && h > 0 && ((*frame)[2] > w + 1e-6 || (*frame)[3] > h + 1e-6))
      return Fail(kExitUsage, "the frame is larger than the device's " + FormatInches(w) + " x " + FormatInches(h));
    for (int i = 0; i < 4; ++i) ap.SetAcquireFrame(i, (*frame)[size_t(i)]);
    ap.SetAcquireFrameEnabled(true);
  }
  if (o.Count) ap.SetAcquireCount(*o.Count);
  if (!o.DeviceSettings.empty()) {
    if (src.Api != vlaTwain || !ap.AttachedTwainParams())
      return Fail(kExitUsage, "--device-settings is for TWAIN devices");
    std::string error;
    if (!ReadSettingsFile(o.DeviceSettings, ap.AttachedTwainParams()->SourceSettings(), error))
      return Fail(kExitUsage, error);
  }
  ap.SetVisibleDialog(o.ShowDialog);

  // 16-bit scans stay 16-bit; the file gets what the device delivered.
  mio.SetNativePixelFormat(true);
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  // Pages go to the store's file as they arrive; memory stays flat however
  // long the batch.
  doc.ImageList().SetMaxImagesInMemory(1);
  int received = 0;
  mio.SetOnAfterAcquireBitmap([&](void*, int index) {
    ++received;
    if (o.Progress) {
      std::fprintf(stderr, "page %d received (%d x %d)\n", received, doc.ImageWidth(index), doc.ImageHeight(index));
      std::fflush(stderr);
    }
    if (gSignals.load() > 0) mio.SetAborting(true);  // stop at this page boundary
  });
  mio.SetOnProgress([&](void*, int) {
    if (gSignals.load() > 1) mio.SetAborting(true);
  });

  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const bool ok = mio.Acquire(true);
  const int pages = doc.Count();
  // A jam or an open cover ends a batch like its last page, with the pages
  // before it kept; the condition the device left tells it from a plain end.
  std::string deviceError = DeviceFault(ap);
  if (!ok && deviceError.empty() && gSignals.load() == 0 && pages > 0)
    deviceError = mio.LastError().empty() ? "the acquisition failed" : mio.LastError();
  if (pages == 0) {
    if (gSignals.load() > 0) return Fail(kExitStopped, "stopped before any page arrived");
    if (!deviceError.empty()) return Fail(kExitDevice, "device error: " + deviceError);
    const TVLTwainParams* tw = ap.AttachedTwainParams();
    const std::string why = !ok && tw && !tw->LastErrorStr.empty() ? " (" + tw->LastErrorStr + ")" : "";
    return Fail(kExitNoPages, "the device delivered no pages" + why);
  }
  // Signals during the save are held off: the file is written whole or not at all.
  sa.sa_handler = SIG_IGN;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  for (int i = 0; i < pages; ++i) ApplyCompression(o, *doc.Params(i), doc.ImagePixelFormat(i));
  std::string error;
  if (!SaveScan(mio, o, error)) return Fail(kExitSave, error);
  std::printf("%d\n", pages);
  if (!deviceError.empty())
    return Fail(kExitDevice, "device error after " + std::to_string(pages) + " pages (they were written): " + deviceError);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ScanOptions o;
  std::string error;
  if (!ParseScanOptions(args, o, error)) {
    std::fprintf(stderr, "plentiscan-scan: %s\ntry 'plentiscan-scan --help'\n", error.c_str());
    return kExitUsage;
  }
  if (o.Help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  if (o.Version) {
    std::printf("%s\n", kVersion);
    return kExitOk;
  }
  if (o.ListPageSizes) {
    for (const ScanPageSize& p : ScanPageSizes()) std::printf("%s\n", p.Name);
    return kExitOk;
  }
  SetupManager();
  try {
    return Scan(o);
  } catch (const std::exception& e) {
    return Fail(kExitDevice, e.what());
  }
}
