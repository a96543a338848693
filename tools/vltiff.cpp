// vltiff: inspect TIFF files and move pages between TIFF and PNM with the
// library's own reader and writer.
//
//   vltiff info FILE
//   vltiff topnm FILE PAGE OUT
//   vltiff frompnm IN OUT [--compression none|lzw|packbits|g3|g3-2d|g4|deflate|jpeg] [--append]
//   vltiff join OUT IN... [--compression NAME]
//   vltiff edit IN OUT [--rotate PAGE]... [--sharpen PAGE]... [--undo]
//   vltiff pages FILE OUT ...   and   vltiff tag FILE OUT ...   (see VltiffPages.h)
//
// join and edit work on a whole document as the application does: every
// page of every input loaded into one multi-frame container, edits through
// the processing component with an undo step saved before each, and the
// document saved as one TIFF (an existing OUT is replaced only by a complete
// new file). Pages are counted from 0.
//
// Failures print one line to stderr and exit with status 1. SIGINT, SIGTERM
// and SIGHUP stop a load or save at the next page; the output is then left
// as it was (no partial file) and the tool ends by that signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/PixelConversion.h"
#include "imaging/Stream.h"
#include "io/ReplacementFile.h"
#include "io/VelloroMIO.h"
#include "platform/StopSignals.h"
#include "proc/VelloroProc.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFRowSource.h"
#include "tiff/TIFFTags.h"
#include "tiff/TIFFWriter.h"
#include "tools/VltiffPages.h"

namespace {

// The stop signal received, 0 while none: polled between pages.
volatile sig_atomic_t gStopSignal = 0;

extern "C" void OnStopSignal(int sig) { gStopSignal = sig; }

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
}

// Ends the tool by the stop signal it received, as if it had not been caught.
[[noreturn]] void EndBySignal() {
  const int sig = gStopSignal;
  std::fprintf(stderr, "vltiff: stopped by signal %d\n", sig);
  signal(sig, SIG_DFL);
  raise(sig);
  std::_Exit(128 + sig);
}

// ": reason" for a system error number, empty for none.
std::string Reason(int err) { return err != 0 ? std::string(": ") + std::strerror(err) : std::string(); }

int Fail(const std::string& message) {
  std::fprintf(stderr, "vltiff: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: vltiff info FILE\n"
               "       vltiff topnm FILE PAGE OUT\n"
               "       vltiff frompnm IN OUT [--compression none|lzw|packbits|g3|g3-2d|g4|deflate|jpeg] [--append]\n"
               "       vltiff join OUT IN... [--compression NAME]\n"
               "       vltiff edit IN OUT [--rotate PAGE]... [--sharpen PAGE]... [--undo]\n"
               "       vltiff pages FILE OUT (--delete N... | --move FROM TO | --swap A B | --extract N... |\n"
               "                              --insert N OTHER.tif[:PAGE])...\n"
               "       vltiff tag FILE OUT [--page N] (--set TAG VALUE | --delete TAG)...\n");
  return 1;
}

// The page's photometric as the TIFF code it stands for.
int PhotometricCode(TIOTIFFPhotometInterpret p) {
  switch (p) {
    case ioTIFF_WHITEISZERO: return kPhotometricMinIsWhite;
    case ioTIFF_BLACKISZERO: return kPhotometricMinIsBlack;
    case ioTIFF_RGB: return kPhotometricRGB;
    case ioTIFF_RGBPALETTE: return kPhotometricPalette;
    case ioTIFF_TRANSPMASK: return kPhotometricMask;
    case ioTIFF_CMYK: return kPhotometricSeparated;
    case ioTIFF_YCBCR: return kPhotometricYCbCr;
    case ioTIFF_CIELAB: return kPhotometricCIELab;
  }
  return 0;
}

int CompressionCode(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_UNCOMPRESSED: return kCompressionNone;
    case ioTIFF_CCITT1D: return kCompressionCCITTRLE;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D: return kCompressionCCITTFax3;
    case ioTIFF_G4FAX: return kCompressionCCITTFax4;
    case ioTIFF_LZW: return kCompressionLZW;
    case ioTIFF_OLDJPEG: return kCompressionOldJPEG;
    case ioTIFF_JPEG: return kCompressionJPEG;
    case ioTIFF_DEFLATE: return kCompressionAdobeDeflate;
    case ioTIFF_PACKBITS: return kCompressionPackBits;
    case ioTIFF_ZIP: return kCompressionDeflate;
    default: return 0;
  }
}

struct Loaded {
  bool aborting = false;
  int pages = 0;
  std::string reason;  // the reader's: why the page failed, or what of it is damaged
};

Loaded Load(TTIFFFileReader& reader, int page, TVLBitmap* bmp, TIOParams& p, bool paramsOnly) {
  Loaded r;
  TProgressRec progress;
  progress.Aborting = &r.aborting;
  p.NativePixelFormat = true;
  r.reason = reader.ReadPage(page, bmp, p, progress, {.IgnoreAlpha = true, .ParamsOnly = paramsOnly}).Reason;
  r.pages = reader.PageCount();
  return r;
}

// The resolution as stored, rounded: the record's whole dpi is cut off
// (118.11 pixels per centimetre would print as 299).
int Dpi(double stored, int whole) {
  return stored > 0 && stored < 1e9 ? static_cast<int>(std::nearbyint(stored)) : whole;
}

int Info(const std::string& file) {
  auto s = TVLFileStream::Open(file, vlfmRead);
  if (!s) return Fail("cannot open " + file);
  if (!TIFFIsTIFF(*s)) return Fail(file + " is not a TIFF file");
  s->Seek(0, soBeginning);
  TTIFFFileReader reader(*s);  // the chain is walked once, not once per page
  TIOParams first;
  Loaded l = Load(reader, 0, nullptr, first, true);
  if (l.aborting || l.pages == 0) return Fail(file + " is damaged: its first page cannot be read");
  // Every page is checked before anything is printed.
  std::string lines = std::to_string(l.pages) + "\n";
  for (int i = 0; i < l.pages; ++i) {
    TIOParams p;
    Loaded li = Load(reader, i, nullptr, p, true);
    if (li.aborting) return Fail(file + ": page " + std::to_string(i) + " cannot be read: " + li.reason);
    char line[160];
    std::snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d\n", p.Width(), p.Height(), p.BitsPerSample,
                  p.SamplesPerPixel, PhotometricCode(p.TIFF_PhotometInterpret), CompressionCode(p.TIFF_Compression),
                  Dpi(p.EXIF_XResolution(), p.DpiX()), Dpi(p.EXIF_YResolution(), p.DpiY()));
    lines += line;
  }
  std::fputs(lines.c_str(), stdout);
  return 0;
}

// A PNM file being written: beside its target, in large writes, and put in
// the target's place only by Commit, so a page refused part way leaves the
// old file (or none) as it was. An exported page can be made again from its
// TIFF file, so Commit does not wait for the disk. A target that exists and
// is no regular file (a pipe, /dev/stdout) is written as it comes.
class TPnmOut {
 public:
  // Throws std::system_error when the file cannot be made.
  TPnmOut(const std::string& target, const char* magic, int w, int h, int maxval) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      fFd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
      if (fFd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open \"" + target + "\"");
    } else {
      fFile = std::make_unique<TVLReplacementFile>(target);
    }
    fBuffer.reserve(kBuffer);
    char head[64];
    const int n = maxval > 0 ? std::snprintf(head, sizeof head, "%s\n%d %d\n%d\n", magic, w, h, maxval)
                             : std::snprintf(head, sizeof head, "%s\n%d %d\n", magic, w, h);
    Put(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head), static_cast<size_t>(n)));
  }
  ~TPnmOut() {
    if (fFd >= 0) ::close(fFd);
  }
  TPnmOut(const TPnmOut&) = delete;
  TPnmOut& operator=(const TPnmOut&) = delete;
  void Put(std::span<const uint8_t> data) {
    if (fBuffer.size() + data.size() > kBuffer) Flush();
    if (data.size() > kBuffer) {
      Write(data);
      return;
    }
    fBuffer.insert(fBuffer.end(), data.begin(), data.end());
  }
  // A bilevel row of w pixels whose 1 is white: PBM's 1 is black, and the
  // bits past the last pixel are 0.
  void PutBilevel(const uint8_t* row, int w) {
    const size_t n = (static_cast<size_t>(w) + 7) / 8;
    fBits.resize(n);
    for (size_t i = 0; i < n; ++i) fBits[i] = static_cast<uint8_t>(~row[i]);
    if (w % 8) fBits[n - 1] &= static_cast<uint8_t>(0xFF << (8 - w % 8));
    Put(fBits);
  }
  bool Ok() const { return fOk; }
  bool Commit(std::string& error) {
    Flush();
    return fOk && (!fFile || fFile->Commit(error, false));
  }

 private:
  void Write(std::span<const uint8_t> data) {
    if (!fOk || data.empty()) return;
    if (fFile) {
      fOk = fFile->Stream().WriteBuffer(data.data(), data.size());
      return;
    }
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::write(fFd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fOk = false;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
  void Flush() {
    Write(fBuffer);
    fBuffer.clear();
  }
  static constexpr size_t kBuffer = size_t(1) << 20;  // a write per row made two system calls a colour row
  std::unique_ptr<TVLReplacementFile> fFile;
  int fFd = -1;
  std::vector<uint8_t> fBuffer, fBits;
  bool fOk = true;
};

int PnmCommit(TPnmOut& pnm, const std::string& out) {
  std::string error;
  if (!pnm.Commit(error)) return Fail("cannot write " + out + (error.empty() ? "" : ": " + error));
  return 0;
}

// The page's rows straight from its strips into the PNM file, for pages
// whose rows the reader gives as they are: -1 when the page needs its bitmap
// instead (the bitmap path then says why a page is refused), else the status.
int RowsToPnm(TTIFFFileReader& reader, TVLStream& s, int page, const std::string& out) {
  TIOParams p;
  p.NativePixelFormat = true;
  std::unique_ptr<TTIFFRowSource> rows = TIFFOpenPageRows(reader, s, page, p, {.IgnoreAlpha = true});
  if (!rows || p.TIFF_Compression == ioTIFF_UNKNOWN) return -1;
  const int w = rows->Width(), h = rows->Height();
  const TVLPixelFormat pf = rows->PixelFormat();
  std::unique_ptr<TPnmOut> pnm;
  try {
    pnm = std::make_unique<TPnmOut>(out, pf == vl1g ? "P4" : pf == vl8g ? "P5" : "P6", w, h, pf == vl1g ? 0 : 255);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot create ") + out + ": " + e.what());
  }
  const size_t n = static_cast<size_t>(w) * (pf == vl8g ? 1 : 3);
  for (int y = 0; y < h && pnm->Ok(); ++y) {
    const std::span<const uint8_t> row = rows->Row(y);
    if (row.empty()) return -1;  // damaged: the file is dropped
    if (pf == vl1g)
      pnm->PutBilevel(row.data(), w);
    else
      pnm->Put(row.first(n));
  }
  return PnmCommit(*pnm, out);
}

int ToPnm(const std::string& file, const std::string& pageText, const std::string& out) {
  char* end = nullptr;
  long page = std::strtol(pageText.c_str(), &end, 10);
  if (pageText.empty() || *end != '\0' || page < 0 || page > 1000000) return Fail("bad page number " + pageText);
  auto s = TVLFileStream::Open(file, vlfmRead);
  if (!s) return Fail("cannot open " + file);
  if (!TIFFIsTIFF(*s)) return Fail(file + " is not a TIFF file");
  s->Seek(0, soBeginning);
  TTIFFFileReader reader(*s);
  if (const int status = RowsToPnm(reader, *s, static_cast<int>(page), out); status >= 0) return status;
  TVLBitmap bmp;
  TIOParams p;
  Loaded l = Load(reader, static_cast<int>(page), &bmp, p, false);
  if (static_cast<int>(page) >= l.pages) return Fail(file + " has no page " + pageText);
  if (l.aborting || bmp.Width() <= 0)
    return Fail(file + ": page " + pageText + " cannot be decoded" + (l.reason.empty() ? "" : ": " + l.reason));
  if (p.TIFF_Compression == ioTIFF_UNKNOWN) return Fail(file + ": page " + pageText + " uses an unknown compression");
  const int w = bmp.Width(), h = bmp.Height();
  const TVLPixelFormat pf = bmp.PixelFormat();
  const bool grey = pf == vl8g || pf == vl16g, wide = pf == vl16g || pf == vl48RGB;
  std::unique_ptr<TPnmOut> pnm;
  try {
    pnm = std::make_unique<TPnmOut>(out, pf == vl1g ? "P4" : grey ? "P5" : "P6", w, h,
                                    pf == vl1g ? 0 : wide ? 65535 : 255);
  } catch (const std::exception& e) {
    return Fail(std::string("cannot create ") + out + ": " + e.what());
  }
  std::vector<uint8_t> row(static_cast<size_t>(w) * (grey ? 1 : 3) * (wide ? 2 : 1));
  for (int y = 0; y < h && pnm->Ok(); ++y) {
    const uint8_t* src = bmp.GetScanline(y);
    if (pf == vl1g) {
      pnm->PutBilevel(src, w);
      continue;
    }
    if (wide) {
      // 16-bit samples go out most significant byte first.
      for (size_t i = 0; i < row.size() / 2; ++i) {
        uint16_t v;
        std::memcpy(&v, src + 2 * i, 2);
        row[2 * i] = static_cast<uint8_t>(v >> 8), row[2 * i + 1] = static_cast<uint8_t>(v);
      }
    } else if (pf == vl8g) {
      std::memcpy(row.data(), src, row.size());
    } else if (pf == vl24RGB) {
      // Colour pages, the common case, go by rows instead of by pixels.
      VLSwapRedBlue(std::span<const uint8_t>(src, row.size()), row, w);
    } else {
      for (int x = 0; x < w; ++x) {
        TRGB c = bmp.GetPixels(x, y);
        row[3 * x] = c.r, row[3 * x + 1] = c.g, row[3 * x + 2] = c.b;
      }
    }
    pnm->Put(row);
  }
  return PnmCommit(*pnm, out);
}

// Minimal PNM reader: P4, P5 and P6, 8 or 16 bits.
class TPnm {
 public:
  bool Read(const std::string& file, std::string& error) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) return error = "cannot open " + file, false;
    fF = f.get();
    if (std::fgetc(fF) != 'P') return error = file + " is not a PNM file", false;
    fKind = std::fgetc(fF);
    if (fKind != '4' && fKind != '5' && fKind != '6') return error = file + " is not a P4, P5 or P6 file", false;
    long w = Number(), h = Number(), maxv = fKind == '4' ? 1 : Number();
    if (w <= 0 || h <= 0 || w > 1000000 || h > 1000000 || maxv <= 0 || maxv > 65535)
      return error = file + " has a bad PNM header", false;
    Width = static_cast<int>(w), Height = static_cast<int>(h), Max = static_cast<int>(maxv);
    const int comps = fKind == '6' ? 3 : 1;
    const TVLPixelFormat pf = fKind == '4' ? vl1g : fKind == '5' ? (Max > 255 ? vl16g : vl8g) : (Max > 255 ? vl48RGB : vl24RGB);
    if (!Bitmap.Allocate(Width, Height, pf, 0)) return error = file + " is too large", false;
    const size_t bytes = fKind == '4' ? (static_cast<size_t>(Width) + 7) / 8
                                      : static_cast<size_t>(Width) * comps * (Max > 255 ? 2 : 1);
    std::vector<uint8_t> row(bytes);
    for (int y = 0; y < Height; ++y) {
      if (std::fread(row.data(), 1, bytes, fF) != bytes) return error = file + " is truncated", false;
      uint8_t* dst = Bitmap.GetScanline(y);
      switch (pf) {
        case vl1g:
          for (size_t i = 0; i < bytes; ++i) dst[i] = static_cast<uint8_t>(~row[i]);
          break;
        case vl8g: std::memcpy(dst, row.data(), bytes); break;
        case vl16g:
        case vl48RGB:
          for (size_t i = 0; i < bytes / 2; ++i) {
            uint16_t v = static_cast<uint16_t>((row[2 * i] << 8) | row[2 * i + 1]);
            if (Max != 65535) v = static_cast<uint16_t>(static_cast<uint32_t>(v) * 65535 / Max);
            std::memcpy(dst + 2 * i, &v, 2);
          }
          break;
        default:
          if (Max == 255) {
            VLSwapRedBlue(row, std::span<uint8_t>(dst, bytes), Width);
            break;
          }
          for (int x = 0; x < Width; ++x) {
            auto scale = [&](uint8_t v) { return static_cast<uint8_t>(Max == 255 ? v : v * 255 / Max); };
            dst[3 * x] = scale(row[3 * x + 2]), dst[3 * x + 1] = scale(row[3 * x + 1]), dst[3 * x + 2] = scale(row[3 * x]);
          }
      }
    }
    return true;
  }

  int Width = 0, Height = 0, Max = 255;
  TVLBitmap Bitmap;

 private:
  long Number() {
    int c = std::fgetc(fF);
    while (c != EOF && (std::isspace(c) || c == '#')) {
      if (c == '#')
        while (c != EOF && c != '\n') c = std::fgetc(fF);
      c = std::fgetc(fF);
    }
    long v = 0;
    bool any = false;
    while (c != EOF && std::isdigit(c)) {
      v = v * 10 + (c - '0');
      if (v > 100000000) return -1;
      any = true;
      c = std::fgetc(fF);
    }
    return any ? v : -1;  // the one whitespace byte after the number is consumed
  }
  std::FILE* fF = nullptr;
  int fKind = 0;
};

// The compressions the tool accepts by name.
bool CompressionByName(const std::string& name, TIOTIFFCompression& comp) {
  static const std::map<std::string, TIOTIFFCompression> names = {
      {"none", ioTIFF_UNCOMPRESSED}, {"lzw", ioTIFF_LZW}, {"packbits", ioTIFF_PACKBITS}, {"g3", ioTIFF_G3FAX1D},
      {"g3-2d", ioTIFF_G3FAX2D},     {"g4", ioTIFF_G4FAX}, {"deflate", ioTIFF_ZIP},       {"jpeg", ioTIFF_JPEG}};
  auto it = names.find(name);
  if (it == names.end()) return false;
  comp = it->second;
  return true;
}


int FromPnm(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string in = args[0], out = args[1];
  bool append = false;
  TIOTIFFCompression comp = ioTIFF_UNCOMPRESSED;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--append") {
      append = true;
    } else if (args[i] == "--compression" && i + 1 < args.size()) {
      if (!CompressionByName(args[++i], comp)) return Fail("unknown compression " + args[i]);
    } else {
      return Usage();
    }
  }
  TPnm pnm;
  std::string error;
  if (!pnm.Read(in, error)) return Fail(error);
  // The record an acquisition would give this page.
  TIOParams p;
  switch (pnm.Bitmap.PixelFormat()) {
    case vl1g: p.BitsPerSample = 1, p.SamplesPerPixel = 1, p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO; break;
    case vl8g: p.BitsPerSample = 8, p.SamplesPerPixel = 1, p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO; break;
    case vl16g: p.BitsPerSample = 16, p.SamplesPerPixel = 1, p.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO; break;
    case vl48RGB: p.BitsPerSample = 16, p.SamplesPerPixel = 3, p.TIFF_PhotometInterpret = ioTIFF_RGB; break;
    default: p.BitsPerSample = 8, p.SamplesPerPixel = 3, p.TIFF_PhotometInterpret = ioTIFF_RGB; break;
  }
  p.TIFF_Compression = comp;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  if (!append) {
    // A new file appears complete or not at all.
    TVLReplacementFile file(out);
    const int pages = TIFFSavePage(file.Stream(), false, &pnm.Bitmap, progress, p);
    if (aborting || pages == 0) return Fail("cannot write " + out + Reason(file.Stream().ErrorCode()));
    if (gStopSignal != 0) EndBySignal();
    std::string reason;
    if (!file.Commit(reason)) return Fail(reason);
    return 0;
  }
  auto s = TVLFileStream::Open(out, vlfmReadWrite);
  if (!s) return Fail("cannot open " + out + " for appending" + Reason(errno));
  if (!TIFFIsTIFF(*s)) return Fail(out + " is not a TIFF file");
  uint8_t head[4] = {0, 0, 0, 0};
  s->Seek(0, soBeginning);
  if (!s->ReadBuffer(head, 4) || head[0] != 'I' || head[1] != 'I' || head[2] != 42 || head[3] != 0)
    return Fail("cannot append to " + out + ": only classic little-endian TIFF files take new pages");
  s->Seek(0, soBeginning);
  p.SetTIFF_ImageIndex(TIFFCountPages(*s));
  const int64_t oldSize = s->Size();
  int pages = 0;
  {
    // The page goes in whole: the old pages stay linked until its directory is written.
    TVLStopSignalsHeld held;
    s->Seek(0, soBeginning);
    pages = TIFFSavePage(*s, true, &pnm.Bitmap, progress, p);
    if (aborting || pages == 0) {
      const int err = s->ErrorCode();
      // What a failed append wrote is cut off again; the last link is patched only on success.
      s->SetSize(oldSize);
      return Fail("cannot append to " + out + Reason(err));
    }
  }
  if (gStopSignal != 0) EndBySignal();
  return 0;
}

// Loads a file into the document as the application's Open does (appended at the end).
bool LoadInto(TVelloroMIO& mio, const std::string& file, std::string& error) {
  const bool loaded = mio.LoadFromFile(file, true);
  if (gStopSignal != 0) EndBySignal();
  if (loaded) return true;
  error = "cannot load " + file + (mio.LastError().empty() ? "" : ": " + mio.LastError());
  return false;
}

// A stop signal ends the load or save at the next page.
void StopOnSignal(TVelloroMIO& mio) {
  mio.SetOnProgress([&mio](void*, int) {
    if (gStopSignal != 0) mio.SetAborting(true);
  });
}

int SaveDocument(TVelloroMIO& mio, const std::string& out) {
  mio.SaveToFileTIFF(out);
  if (gStopSignal != 0) EndBySignal();
  if (mio.Aborting()) return Fail("cannot save " + out + (mio.LastError().empty() ? "" : ": " + mio.LastError()));
  return 0;
}

int Join(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool setCompression = false;
  TIOTIFFCompression comp = ioTIFF_UNCOMPRESSED;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--compression" && i + 1 < args.size()) {
      if (!CompressionByName(args[++i], comp)) return Fail("unknown compression " + args[i]);
      setCompression = true;
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() < 2) return Usage();
  // No page is edited: each page goes from its input straight to the output,
  // without the document's pixel store.
  TVelloroMIO mio;
  StopOnSignal(mio);
  std::string error;
  // Pages that cannot take the compression fall back as the writer decides.
  if (!mio.BeginStreamTIFF(files[0], [&](TIOParams& r) {
        if (setCompression) r.TIFF_Compression = comp;
      }))
    return Fail("cannot save " + files[0] + (mio.LastError().empty() ? "" : ": " + mio.LastError()));
  for (size_t i = 1; i < files.size(); ++i) {
    if (!LoadInto(mio, files[i], error)) {
      mio.EndStreamTIFF();  // leaves the old output as it was
      return Fail(error);
    }
  }
  if (!mio.EndStreamTIFF())
    return Fail("cannot save " + files[0] + (mio.LastError().empty() ? "" : ": " + mio.LastError()));
  return 0;
}

int Edit(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  struct Step {
    enum { Rotate, Sharpen, Undo } kind;
    int page;
  };
  std::vector<Step> steps;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--undo") {
      steps.push_back({Step::Undo, -1});
    } else if ((args[i] == "--rotate" || args[i] == "--sharpen") && i + 1 < args.size()) {
      const std::string& text = args[i + 1];
      char* end = nullptr;
      const long page = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0' || page < 0 || page > 1000000) return Fail("bad page number " + text);
      steps.push_back({args[i] == "--rotate" ? Step::Rotate : Step::Sharpen, static_cast<int>(page)});
      ++i;
    } else {
      return Usage();
    }
  }
  TVelloroMIO mio;
  StopOnSignal(mio);
  std::string error;
  if (!LoadInto(mio, args[0], error)) return Fail(error);
  TVLCustomMultiBitmap& doc = *mio.VLMBitmap();
  TVLMultiBitmapProcLink link(doc);
  TVelloroProc proc;
  link.AttachProc(proc);
  // As the main window sets its processing component up.
  proc.SetAutoUndo(false);
  proc.SetUndoLimit(25);
  for (const Step& s : steps) {
    if (gStopSignal != 0) EndBySignal();  // nothing written yet
    if (s.kind == Step::Undo) {
      if (!proc.CanUndo()) return Fail("nothing to undo");
      proc.Undo(true);
      continue;
    }
    if (s.page >= doc.Count()) return Fail(args[0] + " has no page " + std::to_string(s.page));
    link.SetSelectedImage(s.page);
    const bool rotate = s.kind == Step::Rotate;
    proc.SaveUndo((rotate ? "Rotate " : "Sharpen ") + std::to_string(proc.UndoCount()), vluImage, false, 0, nullptr);
    if (rotate)
      proc.Rotate(90, vlrFast, -1);
    else
      proc.Sharpen(10, 4);
  }
  return SaveDocument(mio, args[1]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  CatchStopSignals();
  try {
    const std::string cmd = args[0];
    args.erase(args.begin());
    if (cmd == "info" && args.size() == 1) return Info(args[0]);
    if (cmd == "topnm" && args.size() == 3) return ToPnm(args[0], args[1], args[2]);
    if (cmd == "frompnm") return FromPnm(args);
    if (cmd == "join") return Join(args);
    if (cmd == "edit") return Edit(args);
    if (cmd == "pages") return VltiffPagesCommand(args);
    if (cmd == "tag") return VltiffTagCommand(args);
    return Usage();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}
