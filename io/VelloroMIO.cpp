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
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFRowSource.h"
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
  int ErrorCode() const override { return fInner.ErrorCode(); }

 private:
  TVLStream& fInner;
  int64_t fStart;
  uint64_t fLimit;
  bool fHitLimit = false;
};

// ": reason" for a system error number, nothing when it is not known.
std::string SystemReason(int err) { return err != 0 ? std::string(": ") + std::strerror(err) : std::string(); }

// A page of 16-bit grey or 16-bit RGB samples without extra channels.
bool DeepPage(const TIOParams& r) {
  const bool grey = r.TIFF_PhotometInterpret == ioTIFF_BLACKISZERO || r.TIFF_PhotometInterpret == ioTIFF_WHITEISZERO;
  return r.BitsPerSample == 16 &&
         ((r.SamplesPerPixel == 1 && grey) || (r.SamplesPerPixel == 3 && r.TIFF_PhotometInterpret == ioTIFF_RGB));
}

// A page of 8-bit grey samples without extra channels: kept as grey, it
// takes a third of the store and saves back to the same bytes.
bool IsWebAddress(const std::string& name) {
  const size_t colon = name.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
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

// The file pages stream to between BeginStreamTIFF and EndStreamTIFF.
struct TVelloroMIO::TStreamOut {
  TStreamOut(const std::string& name, uint64_t limit) : File(name), Out(File.Stream(), File.Stream().Position(), limit) {}
  TVLReplacementFile File;
  TLimitedStream Out;
  std::function<void(TIOParams&)> Adjust;
  TVLBitmap Scratch;  // the pages' bitmap, kept from file to file
  TTIFFChainEnd ChainEnd;  // appends without a walk of the chain; the writer's buffers
  int Written = 0;
  bool Failed = false;
};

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
  if (fStreamOut) {
    WriteStreamedPage(*mb.Params(idx), &bmp);
    return;
  }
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
  // The alpha channel is resampled along with the image.
  if (fFilteredAdjustDPI) {
    Bitmap.SetPixelFormat(vl24RGB);
    Bitmap.Resample(w, h, VLGlobalSettings().DefaultResampleFilter);
  } else {
    Bitmap.Resample(w, h, vlrfNone);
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
  fPageProblems.clear();
  TVLCustomMultiBitmap* mb = TargetMultiBitmap();
  if (mb == nullptr) return false;
  if (fMView != nullptr) fMView->MIOLockPaint();
  fProgressTask = vltLoading;
  TProgressRec readerProgress;  // no handler: progress is reported per page
  readerProgress.Aborting = &fAborting;
  const int64_t start = Stream.Position();
  TTIFFFileReader reader(Stream);  // one walk of the directory chain for all pages
  int p = fMView != nullptr && fMView->MIOSelectedImage() >= 0 ? fMView->MIOSelectedImage() + 1 : mb->Count();
  int i = 0, n = 0, loaded = 0;
  bool chainCut = false;
  // One bitmap carries every page: the pages of a document are mostly of one
  // size, and the reader then decodes into memory that is already faulted in
  // instead of fresh memory per page. The store copies the pixels out.
  TVLBitmap ownBmp;
  // Streamed pages share one bitmap across files as well: one input file per page is the common join.
  TVLBitmap& bmp = fStreamOut ? fStreamOut->Scratch : ownBmp;
  // The frame is shown or handed on as loaded.
  auto announce = [&](int frame) {
    if (fMView != nullptr)
      fMView->MIOImageLoaded(frame);
    else if (mb->OnImageLoaded())
      mb->OnImageLoaded()(mb, frame);
  };
  // Progress, an abort the progress handler asked for, and the next page; false ends the load.
  auto advance = [&](bool dropped) {
    if (n > 0) DoProgress(static_cast<int>(std::lround(i * (100.0 / n))));
    if (fAborting) {
      Fail("Loading was aborted");
      return false;
    }
    if (!dropped) ++p;
    ++i;
    return true;
  };
  try {
    do {
      InsertFrame(*mb, p);
      TIOParams& r = *mb->Params(p);
      std::unique_ptr<TVLBitmap> alpha;
      TTIFFPageReport report;
      bool native = fNativePixelFormat;
      if (!native) {
        // 16-bit grey and 48-bit colour stay as deep as the file holds them:
        // a page nobody edits must not lose depth through open and save.
        // The page's directory alone tells (the chain is not walked again).
        TIOParams probe;
        bool probeFailed = false;
        TProgressRec probeProgress;
        probeProgress.Aborting = &probeFailed;
        reader.ReadPage(i, nullptr, probe, probeProgress, {.ParamsOnly = true});
        n = reader.PageCount();
        native = !probeFailed && (DeepPage(probe) || TIFFIsGreyPage(probe));
      }
      if (StreamPageRows(reader, Stream, start, i, p, native, r)) {
        // Written straight from the reader's rows, as StoreFrame would have.
        n = reader.PageCount();
        chainCut = chainCut || reader.ChainCut();
        announce(p);
        ++loaded;
        if (!advance(false)) break;
        continue;
      }
      auto decode = [&] {
        Stream.Seek(start, soBeginning);
        r.NativePixelFormat = native;
        alpha.reset();
        report = reader.ReadPage(i, &bmp, r, readerProgress, {.AlphaMask = &alpha});
        n = reader.PageCount();
      };
      // Only plain storage is carried over: no alpha channel, no palette entries.
      if (bmp.AlphaChannelOpt() != nullptr || bmp.PixelFormat() == vl8p) bmp.FreeImage(true);
      const bool reused = !bmp.IsEmpty();
      bmp.SetModified(false);
      decode();
      if (reused && !bmp.Modified()) {
        bmp.FreeImage(true);  // the reader gave this page no pixels: none of the page before either
      } else if (reused && (fAborting ? fAllowMalformedPages : !report.Reason.empty())) {
        // Rows a damaged page never reached would show the page before: read it again into fresh storage.
        bmp.FreeImage(true);
        fAborting = false;
        decode();
      }
      chainCut = chainCut || report.ChainCut;
      if (r.TIFF_Compression == ioTIFF_UNKNOWN) {
        fAborting = true;
        report.Reason = "it uses an unknown compression";
        report.Usable = false;
      }
      if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
      if (fAutoAdjustDPI && !fAborting) AdjustDPI(bmp, r);
      r.SetImageIndex(p);
      r.FileType = ioTIFF;
      r.Filename = fLoadingFileName;
      bool dropped = false;
      if (fAborting) {
        if (n > 0) fPageProblems.push_back({i + 1, report.Reason, fAllowMalformedPages});
        if (fAllowMalformedPages) {
          fAborting = false;
        } else if (fSkipUnreadablePages && n > 0) {
          mb->DeleteImage(p);
          fAborting = false;
          dropped = true;
        } else {
          mb->DeleteImage(p);
          Fail(n == 0 ? "Not a readable TIFF file" : "Page " + std::to_string(i + 1) + " is damaged: " + report.Reason);
          break;
        }
      } else if (!report.Reason.empty() && n > 0) {
        fPageProblems.push_back({i + 1, report.Reason, true});
      }
      if (dropped) {
        // Its frame is gone; the next page takes its place.
      } else if (n == 0) {
        mb->DeleteImage(p);
      } else {
        // A malformed page the reader could not decode at all stays an empty frame.
        if (!bmp.IsEmpty()) {
          StoreFrame(*mb, p, bmp);
          if (!fStreamOut && !mb->HasPixels(p)) {
            // The page was read but the frame store could not keep it (a full temporary folder).
            Fail("Page " + std::to_string(i + 1) + " cannot be kept in the temporary folder" +
                 SystemReason(mb->ImageList().ErrorCode()));
            mb->DeleteImage(p);
            break;
          }
        }
        announce(p);
        ++loaded;
      }
      if (!advance(dropped)) break;
    } while (i < n);
    if (chainCut) {
      // The chain led past the end of the file: whatever followed is lost.
      fPageProblems.push_back({0, "the file ends early: pages after page " + std::to_string(n) + " are missing", false});
    }
    if (fSkipUnreadablePages && !fAborting && loaded == 0 && !fPageProblems.empty())
      Fail("No page of the file can be read");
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


bool TVelloroMIO::BeginStreamTIFF(const std::string& FileName, std::function<void(TIOParams&)> Adjust) {
  fAborting = false;
  fLastError.clear();
  fStreamOut.reset();
  try {
    fStreamOut = std::make_unique<TStreamOut>(FileName, fTIFFSizeLimit);
  } catch (const std::exception& e) {
    Fail(e.what());
    return false;
  }
  fStreamOut->Adjust = std::move(Adjust);
  return true;
}

// The disk takes each saved page while the next one is made; the commit's
// fsync then waits for the last one only.
static void StartWriteback(TVLStream& Stream) {
  if (auto* file = dynamic_cast<TVLFileStream*>(&Stream)) file->StartWriteback();
}

// The body of a save's loop for one frame, with the page the load decoded.
bool TVelloroMIO::WriteStreamedPage(TIOParams& r, TVLBitmap* page, TTIFFRowSource* rows) {
  TStreamOut& s = *fStreamOut;
  if (s.Failed) return true;
  const int k = s.Written;
  if (s.Adjust) s.Adjust(r);
  const int index = r.ImageIndex();
  TProgressRec writerProgress;
  writerProgress.Aborting = &fAborting;
  s.Out.Seek(0, soBeginning);
  r.SetImageIndex(k);
  if (page) page->SetDefaultDitherMethod(fDefaultDitherMethod);
  const TVLPixelFormat pf = page ? page->PixelFormat() : rows->PixelFormat();
  if (VLGlobalSettings().AutoSetBitDepth) r.UpdateBitDepth(pf, ioTIFF);
  if (rows && !TIFFSavesRowsAsGiven(pf, r)) return false;  // StreamPageRows restores the record
  const int64_t sizeBefore = s.Out.Size();
  const int pages = rows ? TIFFSavePageRows(s.Out, k > 0, *rows, writerProgress, r, &s.ChainEnd)
                         : TIFFSavePage(s.Out, k > 0, page, writerProgress, r, &s.ChainEnd);
  if (rows && rows->Failed()) {
    // The rows broke off (damaged data): the page goes through its bitmap,
    // which reports the damage as ever; what was written of it goes.
    fAborting = false;
    if (!s.Out.SetSize(sizeBefore)) {
      Fail("Page " + std::to_string(k + 1) + " cannot be written" + SystemReason(s.Out.ErrorCode()));
      s.Failed = true;
      return true;
    }
    return false;  // StreamPageRows restores the record
  }
  r.SetImageIndex(index);
  if (s.Out.HitLimit()) {
    fLastError.clear();
    Fail("The document needs more than " + std::to_string(fTIFFSizeLimit >> 20) +
         " MiB, more than a TIFF file can address");
  } else if (fAborting || pages <= 0) {
    Fail("Page " + std::to_string(k + 1) + " cannot be written" + SystemReason(s.Out.ErrorCode()));
  }
  s.Failed = fAborting;
  ++s.Written;
  StartWriteback(s.File.Stream());
  return true;
}

bool TVelloroMIO::StreamPageRows(TTIFFFileReader& reader, TVLStream& Stream, int64_t start, int i, int p,
                                 bool native, TIOParams& r) {
  if (!fStreamOut || fStreamOut->Failed || fMView != nullptr || fAborting) return false;
  const TIOParams before = r;
  Stream.Seek(start, soBeginning);
  r.NativePixelFormat = native;
  std::unique_ptr<TTIFFRowSource> rows = TIFFOpenPageRows(reader, Stream, i, r);
  // Pages the load changes (a resampled resolution) take the bitmap.
  if (!rows || r.TIFF_Compression == ioTIFF_UNKNOWN || (fAutoAdjustDPI && r.DpiX() != r.DpiY())) {
    r = before;
    return false;
  }
  r.SetImageIndex(p);
  r.FileType = ioTIFF;
  r.Filename = fLoadingFileName;
  if (WriteStreamedPage(r, nullptr, rows.get())) return true;
  r = before;
  return false;
}

bool TVelloroMIO::EndStreamTIFF() {
  if (!fStreamOut) return false;
  std::unique_ptr<TStreamOut> s = std::move(fStreamOut);
  // A failed or aborted load since the start counts as well: its pages would be missing.
  if (s->Failed || fAborting || s->Written == 0) {
    if (!s->Failed && !fAborting) Fail("No page to write");
    fAborting = true;
    return false;  // the new file is removed, the old one stays
  }
  std::string error;
  if (!s->File.Commit(error)) {
    Fail(error);
    return false;
  }
  return true;
}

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
  TTIFFChainEnd chainEnd;  // pages go behind the last one without walking the chain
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
      const TVLPixelFormat held = scratch.PixelFormat();
      if (VLGlobalSettings().AutoSetBitDepth)
        r.UpdateBitDepth(held, ioTIFF);
      else if (r.BitsPerSample == 16 && held != vl16g && held != vl48RGB)
        r.UpdateBitDepth(held, ioTIFF);  // an edit left 8-bit data: a 16-bit page would claim depth it lacks
      const int pages = TIFFSavePage(out, k > 0, &scratch, writerProgress, r, &chainEnd);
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
      StartWriteback(Stream);
      DoProgress(static_cast<int>(std::lround(k * (100.0 / count))));
      if (fAborting) Fail("Saving was aborted");
    }
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  DoFinishWork();
}
