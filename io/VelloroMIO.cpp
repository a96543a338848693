#include "io/VelloroMIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "io/FileFormats.h"
#include "io/ReplacementFile.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"

namespace {

[[noreturn]] void ThrowFileError(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// A view of a stream from `start` on, whose writes may not reach past
// `limit` bytes: a refused write is a short write, which the TIFF writer
// answers by leaving the pages before it linked and intact.
class TLimitedStream final : public TVLStream {
 public:
  TLimitedStream(TVLStream& inner, int64_t start, uint64_t limit) : fInner(inner), fStart(start), fLimit(limit) {}

  size_t Read(void* buffer, size_t count) override { return fInner.Read(buffer, count); }
  size_t Write(const void* buffer, size_t count) override {
    const int64_t pos = Position();
    if (pos < 0 || static_cast<uint64_t>(pos) + count > fLimit) {
      fHitLimit = true;
      return 0;
    }
    return fInner.Write(buffer, count);
  }
  int64_t Seek(int64_t offset, TVLSeekOrigin origin) override {
    const int64_t r = origin == soBeginning ? fInner.Seek(fStart + offset, soBeginning) : fInner.Seek(offset, origin);
    return r < 0 ? r : r - fStart;
  }
  int64_t Position() const override { return fInner.Position() - fStart; }
  int64_t Size() const override { return fInner.Size() - fStart; }
  bool SetSize(int64_t size) override {
    if (size < 0 || static_cast<uint64_t>(size) > fLimit) {
      fHitLimit = true;
      return false;
    }
    return fInner.SetSize(fStart + size);
  }
  bool HitLimit() const { return fHitLimit; }

 private:
  TVLStream& fInner;
  int64_t fStart;
  uint64_t fLimit;
  bool fHitLimit = false;
};

// ": reason" for a system error number, nothing when it is not known.
std::string SystemReason(int err) { return err != 0 ? std::string(": ") + std::strerror(err) : std::string(); }

bool IsWebAddress(const std::string& name) {
  const size_t colon = name.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
}

inline bool GetBit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
inline void SetBit(uint8_t* row, int x, bool v) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (x & 7));
  row[x >> 3] = v ? static_cast<uint8_t>(row[x >> 3] | mask) : static_cast<uint8_t>(row[x >> 3] & ~mask);
}

// Nearest-pixel stretch into a new bitmap of the same format, row by row.
void StretchNearest(TVLBitmap& src, TVLBitmap& dst, int w, int h) {
  dst.SetMinFileSize(src.MinFileSize());
  if (!dst.Allocate(w, h, src.PixelFormat(), 0)) throw EVLException("Not enough memory to resample the image");
  src.CopyPaletteTo(&dst);
  const int sw = src.Width(), sh = src.Height(), bpp = src.BitCount();
  const size_t b = static_cast<size_t>(std::max(1, bpp / 8));
  std::vector<int> xs(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) xs[static_cast<size_t>(x)] = std::min(sw - 1, static_cast<int>(int64_t(x) * sw / w));
  std::vector<uint8_t> in(static_cast<size_t>(src.RowLen())), out(static_cast<size_t>(dst.RowLen()), 0);
  int loaded = -1;
  for (int y = 0; y < h; ++y) {
    const int sy = std::min(sh - 1, static_cast<int>(int64_t(y) * sh / h));
    if (sy != loaded) std::memcpy(in.data(), src.GetScanline(loaded = sy), in.size());
    for (int x = 0; x < w; ++x) {
      const int sx = xs[static_cast<size_t>(x)];
      if (bpp == 1)
        SetBit(out.data(), x, GetBit(in.data(), sx));
      else
        std::memcpy(out.data() + x * b, in.data() + sx * b, b);
    }
    std::memcpy(dst.GetScanline(y), out.data(), out.size());
  }
  dst.FlushWorkingRow();
}

// Bilinear stretch of a vl24RGB bitmap.
void StretchBilinear(TVLBitmap& src, TVLBitmap& dst, int w, int h) {
  dst.SetMinFileSize(src.MinFileSize());
  if (!dst.Allocate(w, h, vl24RGB, 0)) throw EVLException("Not enough memory to resample the image");
  const int sw = src.Width(), sh = src.Height();
  std::vector<uint8_t> r0(static_cast<size_t>(src.RowLen())), r1(r0.size()), out(static_cast<size_t>(dst.RowLen()), 0);
  for (int y = 0; y < h; ++y) {
    const double fy = std::clamp((y + 0.5) * sh / h - 0.5, 0.0, sh - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, sh - 1);
    const double ty = fy - y0;
    std::memcpy(r0.data(), src.GetScanline(y0), r0.size());
    std::memcpy(r1.data(), src.GetScanline(y1), r1.size());
    for (int x = 0; x < w; ++x) {
      const double fx = std::clamp((x + 0.5) * sw / w - 0.5, 0.0, sw - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, sw - 1);
      const double tx = fx - x0;
      for (int c = 0; c < 3; ++c) {
        const double top = r0[x0 * 3 + c] * (1 - tx) + r0[x1 * 3 + c] * tx;
        const double bottom = r1[x0 * 3 + c] * (1 - tx) + r1[x1 * 3 + c] * tx;
        out[x * 3 + c] = static_cast<uint8_t>(std::lround(top * (1 - ty) + bottom * ty));
      }
    }
    std::memcpy(dst.GetScanline(y), out.data(), out.size());
  }
  dst.FlushWorkingRow();
}

}  // namespace

TVelloroMIO::TVelloroMIO() : fOwnMBitmap(std::make_unique<TVLMultiBitmap>()), fVLMBitmap(fOwnMBitmap.get()) {}

TVelloroMIO::~TVelloroMIO() {
  fOnAcquireClose = nullptr;  // the owner is going away with us
  TwainAcquireClose();
}

void TVelloroMIO::SetAttachedMView(TVLMIOViewLink* v) {
  fMView = v;
  if (v != nullptr && fOwnMBitmap) {
    fVLMBitmap = nullptr;
    fOwnMBitmap.reset();
  }
}

void TVelloroMIO::SetVLMBitmap(TVLCustomMultiBitmap* v) {
  if (v == fVLMBitmap) return;
  fVLMBitmap = v;
  if (fOwnMBitmap && v != fOwnMBitmap.get()) fOwnMBitmap.reset();
}

TVLCustomMultiBitmap* TVelloroMIO::TargetMultiBitmap() const {
  if (fMView != nullptr) return fMView->MIOMultiBitmap();
  return fVLMBitmap;
}

TIOParams* TVelloroMIO::Params(int idx) {
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  return mb != nullptr ? mb->Params(idx) : nullptr;
}

int TVelloroMIO::ParamsCount() {
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  return mb != nullptr ? mb->ParamsList().Count() : 0;
}

TIOMultiParams* TVelloroMIO::ParamsList() {
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  return mb != nullptr ? &mb->ParamsList() : nullptr;
}

void TVelloroMIO::DuplicateCompressionInfo(bool IncludePDFInfo) {
  if (TVLCustomMultiBitmap* mb = TargetMultiBitmap()) mb->DuplicateCompressionInfo(IncludePDFInfo);
}

void TVelloroMIO::Update() {
  if (fMView != nullptr) fMView->MIOUpdate();
}

void TVelloroMIO::DoProgress(int per) {
  if (fOnProgress) fOnProgress(this, per);
}

void TVelloroMIO::DoFinishWork() {
  DoProgress(100);
  if (fOnFinishWork) fOnFinishWork(this);
  fProgressTask = vltUnknown;
}

void TVelloroMIO::Fail(const std::string& reason) {
  fAborting = true;
  if (fLastError.empty()) fLastError = reason;
}

void TVelloroMIO::InsertFrame(TVLCustomMultiBitmap& mb, int idx) {
  if (fMView != nullptr)
    fMView->MIOInsertImage(idx);
  else
    mb.InsertImage(idx);
}

void TVelloroMIO::StoreFrame(TVLCustomMultiBitmap& mb, int idx, TVLBitmap& bmp) {
  if (fMView != nullptr)
    fMView->MIOSetImage(idx, bmp);
  else
    mb.SetImage(idx, &bmp);
}

void TVelloroMIO::AdjustDPI(TVLBitmap& Bitmap, TIOParams& Params) const {
  const int dx = Params.DpiX(), dy = Params.DpiY();
  if (dx == dy || dx < 1 || dy < 1 || Bitmap.Width() < 1 || Bitmap.Height() < 1 || Params.Width() < 1 ||
      Params.Height() < 1)
    return;
  int w = Params.Width(), h = Params.Height();
  if (h < w) {
    h = static_cast<int>(std::lround(static_cast<double>(h) / dy * dx));
    Params.UpdateDpi(dx, dx);
    Params.SetHeight(h);
  } else {
    w = static_cast<int>(std::lround(static_cast<double>(w) / dx * dy));
    Params.UpdateDpi(dy, dy);
    Params.SetWidth(w);
  }
  w = std::max(w, 1), h = std::max(h, 1);
  std::unique_ptr<TVLBitmap> alpha = Bitmap.DetachAlphaChannel();
  TVLBitmap resampled;
  if (fFilteredAdjustDPI) {
    Bitmap.SetPixelFormat(vl24RGB);
    StretchBilinear(Bitmap, resampled, w, h);
  } else {
    StretchNearest(Bitmap, resampled, w, h);
  }
  resampled.SwitchTo(Bitmap);
  if (alpha) {
    auto stretched = std::make_unique<TVLBitmap>();
    StretchNearest(*alpha, *stretched, w, h);
    Bitmap.ReplaceAlphaChannel(std::move(stretched));
  }
}

// --- loading -----------------------------------------------------------------------

bool TVelloroMIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fAborting = true;
  fLastError.clear();
  if (FileName.empty()) {
    fLastError = "No file name given";
    return false;
  }
  if (IsWebAddress(FileName)) {
    fLastError = "Loading from a web address is not supported";
    return false;
  }
  const TIOFileType byName = VLFileFormatFromName(FileName);
  bool ok = false;
  if (byName != ioUnknown) ok = LoadFromFile(FileName, byName);
  if (!ok && bCheckUnknown) {
    auto s = TVLFileStream::Open(FileName, vlfmRead);
    if (!s) ThrowFileError(errno, "Cannot open \"" + FileName + "\"");
    const TIOFileType byContent = VLFileFormatFromContent(*s, byName);
    s.reset();
    if (byContent != ioUnknown && byContent != byName) {
      fLastError.clear();
      ok = LoadFromFile(FileName, byContent);
    }
  }
  if (!ok) Fail("\"" + FileName + "\" is not in a format that can be loaded");
  return ok;
}

bool TVelloroMIO::LoadFromFile(const std::string& FileName, TIOFileType FileFormat) {
  fAborting = false;
  fLastError.clear();
  if (FileFormat == ioUnknown) {
    auto s = TVLFileStream::Open(FileName, vlfmRead);
    if (!s) ThrowFileError(errno, "Cannot open \"" + FileName + "\"");
    FileFormat = VLFileFormatFromContent(*s);
  }
  if (FileFormat == ioTIFF) return LoadFromFileTIFF(FileName);
  const TVLFileFormatInfo* f = VLFindFileFormat(FileFormat);
  Fail(f != nullptr ? "Loading " + f->FullName + " files is not supported" : "Unknown file format");
  DoFinishWork();
  return false;
}

bool TVelloroMIO::LoadFromFileTIFF(const std::string& FileName) {
  fAborting = false;
  fLastError.clear();
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) ThrowFileError(errno, "Cannot open \"" + FileName + "\"");
  fLoadingFileName = FileName;
  bool ok = false;
  try {
    ok = LoadFromStreamTIFF(*s);
  } catch (...) {
    fLoadingFileName.clear();
    throw;
  }
  s.reset();
  fLoadingFileName.clear();
  fLastFilename = FileName;
  if (TVLCustomMultiBitmap* mb = TargetMultiBitmap()) mb->SetFilename(FileName);
  return ok;
}

bool TVelloroMIO::LoadFromStreamTIFF(TVLStream& Stream) {
  fAborting = false;
  fLastError.clear();
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  if (mb == nullptr) return false;
  if (fMView != nullptr) fMView->MIOLockPaint();
  fProgressTask = vltLoading;
  TProgressRec readerProgress;  // no handler: progress is reported per page
  readerProgress.Aborting = &fAborting;
  const int64_t start = Stream.Position();
  int p = fMView != nullptr && fMView->MIOSelectedImage() >= 0 ? fMView->MIOSelectedImage() + 1 : mb->Count();
  int i = 0, n = 0;
  // One bitmap carries every page: the pages of a document are mostly of one
  // size, and the reader then decodes into memory that is already faulted in
  // instead of fresh memory per page. The store copies the pixels out.
  TVLBitmap bmp;
  try {
    do {
      InsertFrame(*mb, p);
      TIOParams& r = *mb->Params(p);
      std::unique_ptr<TVLBitmap> alpha;
      auto decode = [&] {
        Stream.Seek(start, soBeginning);
        r.SetImageIndex(i);
        r.NativePixelFormat = fNativePixelFormat;
        alpha.reset();
        TIFFLoadPage(&bmp, Stream, n, nullptr, false, false, false, true, &alpha, false, readerProgress, r);
      };
      // Only plain storage is carried over: no alpha channel, no palette entries.
      if (bmp.AlphaChannelOpt() != nullptr || bmp.PixelFormat() == vl8p) bmp.FreeImage(true);
      const bool reused = !bmp.IsEmpty();
      bmp.SetModified(false);
      decode();
      if (reused && !bmp.Modified()) {
        bmp.FreeImage(true);  // the reader gave this page no pixels: none of the page before either
      } else if (fAborting && reused && fAllowMalformedPages) {
        // Rows a damaged page never reached would show the page before: read it again into fresh storage.
        bmp.FreeImage(true);
        fAborting = false;
        decode();
      }
      if (r.TIFF_Compression == ioTIFF_UNKNOWN) {
        fAborting = true;
        fLastError = "Page " + std::to_string(i + 1) + " uses an unknown compression";
      }
      if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
      if (fAutoAdjustDPI && !fAborting) AdjustDPI(bmp, r);
      r.SetImageIndex(p);
      r.FileType = ioTIFF;
      r.Filename = fLoadingFileName;
      if (fAborting) {
        if (!fAllowMalformedPages) {
          mb->DeleteImage(p);
          Fail(n == 0 ? "Not a readable TIFF file" : "Page " + std::to_string(i + 1) + " is damaged");
          break;
        }
        fAborting = false;
        fLastError.clear();
      }
      if (n == 0) {
        mb->DeleteImage(p);
      } else {
        // A malformed page the reader could not decode at all stays an empty frame.
        if (!bmp.IsEmpty()) {
          StoreFrame(*mb, p, bmp);
          if (!mb->HasPixels(p)) {
            // The page was read but the frame store could not keep it (a full temporary folder).
            Fail("Page " + std::to_string(i + 1) + " cannot be kept in the temporary folder" +
                 SystemReason(mb->ImageList().ErrorCode()));
            mb->DeleteImage(p);
            break;
          }
        }
        if (fMView != nullptr)
          fMView->MIOImageLoaded(p);
        else if (mb->OnImageLoaded())
          mb->OnImageLoaded()(mb, p);
      }
      if (n > 0) DoProgress(static_cast<int>(std::lround(i * (100.0 / n))));
      // An abort requested from the progress handler ends the load.
      if (fAborting) {
        Fail("Loading was aborted");
        break;
      }
      ++p, ++i;
    } while (i < n);
    Update();
    mb->SetModified(false);
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  if (fMView != nullptr) fMView->MIOUnlockPaint();
  DoFinishWork();
  return !fAborting;
}

// --- saving ------------------------------------------------------------------------

void TVelloroMIO::SaveToFile(const std::string& FileName, TIOFileType FileFormat, bool SelectedOnly) {
  fLastError.clear();
  const bool blank = std::all_of(FileName.begin(), FileName.end(), [](char c) { return c == ' '; });
  if (blank) {
    Fail("No file name given");
    return;
  }
  if (FileFormat == ioUnknown) {
    FileFormat = VLFileFormatFromName(FileName);
    if (FileFormat == ioUnknown) {
      FileFormat = VLFileFormatFromName(fLastFilename);
      TVLCustomMultiBitmap* mb = TargetMultiBitmap();
      if (FileFormat == ioUnknown && mb != nullptr && mb->Count() > 0) FileFormat = mb->Params(0)->FileType;
      const TIOFileType multiPage[] = {ioTIFF, ioGIF, ioICO, ioAVI, ioPS, ioPDF, ioDCX, ioDICOM};
      if (std::find(std::begin(multiPage), std::end(multiPage), FileFormat) == std::end(multiPage)) FileFormat = ioTIFF;
    }
  }
  fAborting = false;
  if (FileFormat == ioTIFF) {
    SaveToFileTIFF(FileName, SelectedOnly);
    return;
  }
  const TVLFileFormatInfo* f = VLFindFileFormat(FileFormat);
  Fail(f != nullptr ? "Saving " + f->FullName + " files is not supported" : "Unknown file format");
}

void TVelloroMIO::SaveToStream(TVLStream& Stream, TIOFileType FileFormat, bool SelectedOnly) {
  fLastError.clear();
  fAborting = false;
  if (FileFormat == ioTIFF) {
    SaveToStreamTIFF(Stream, SelectedOnly);
    return;
  }
  const TVLFileFormatInfo* f = VLFindFileFormat(FileFormat);
  Fail(f != nullptr ? "Saving " + f->FullName + " files is not supported" : "Unknown file format");
}

void TVelloroMIO::SaveToFileTIFF(const std::string& FileName, bool SelectedOnly) {
  fAborting = false;
  fLastError.clear();
  TVLReplacementFile file(FileName);
  SaveToStreamTIFF(file.Stream(), SelectedOnly);
  if (fAborting) return;  // the old file stays as it was
  std::string error;
  if (!file.Commit(error)) {
    Fail(error);
    return;
  }
  if (TVLCustomMultiBitmap* mb = TargetMultiBitmap()) mb->SetFilename(FileName);
}

void TVelloroMIO::SaveToStreamTIFF(TVLStream& Stream, bool SelectedOnly) {
  fAborting = false;
  fLastError.clear();
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  if (mb == nullptr) return;
  const bool selection = SelectedOnly && fMView != nullptr;
  const int count = selection ? fMView->MIOSelectedCount() : mb->Count();
  if (count <= 0) return;
  fProgressTask = vltSaving;
  TProgressRec writerProgress;
  writerProgress.Aborting = &fAborting;
  TVLBitmap scratch;  // one for all pages
  TLimitedStream out(Stream, Stream.Position(), fTIFFSizeLimit);
  // Copying a frame out leaves it loaded in the store's cache; while saving
  // keep that to one frame, so that a long document is streamed through
  // memory rather than gathered in it.
  struct TCacheLimit {
    TVLCustomMultiBitmap& mb;
    int saved;
    ~TCacheLimit() { mb.SetImageCacheSize(saved); }
  } cacheLimit{*mb, mb->ImageCacheSize()};
  mb->SetImageCacheSize(1);
  try {
    for (int k = 0; k < count && !fAborting; ++k) {
      const int f = selection ? fMView->MIOSelectedFrame(k) : k;
      out.Seek(0, soBeginning);
      if (!mb->CopyToVLBitmap(f, scratch)) {
        Fail("Frame " + std::to_string(f + 1) + " cannot be read" + SystemReason(mb->ImageList().ErrorCode()));
        break;
      }
      TIOParams& r = *mb->Params(f);
      r.SetImageIndex(k);
      scratch.SetDefaultDitherMethod(fDefaultDitherMethod);
      if (VLGlobalSettings().AutoSetBitDepth) r.UpdateBitDepth(scratch.PixelFormat(), ioTIFF);
      const int pages = TIFFSavePage(out, k > 0, &scratch, writerProgress, r);
      if (out.HitLimit()) {
        fLastError.clear();
        Fail("The document needs more than " + std::to_string(fTIFFSizeLimit >> 20) +
             " MiB, more than a TIFF file can address");
        break;
      }
      if (fAborting || pages <= 0) {
        Fail("Page " + std::to_string(k + 1) + " cannot be written" + SystemReason(Stream.ErrorCode()));
        break;
      }
      DoProgress(static_cast<int>(std::lround(k * (100.0 / count))));
      if (fAborting) Fail("Saving was aborted");
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  DoFinishWork();
}
