// The container's file-based insertion and whole-container I/O: thin layers
// over TVelloroMIO and the TIFF reader.
#include <cerrno>
#include <system_error>

#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"

namespace {

// A MIO working on this container, reporting through its progress event.
struct TTemporaryMIO {
  explicit TTemporaryMIO(TVLCustomMultiBitmap& mb) {
    mio.SetVLMBitmap(&mb);
    mio.SetOnProgress(mb.OnProgress());
    mio.SetAutoAdjustDPI(VLGlobalSettings().AutoAdjustDPI);
  }
  TVelloroMIO mio;
};

}  // namespace

namespace {

// Page `frame` of the image at the stream's position into bmp and params
// (format 0: by content, Hint settling ties); false when it cannot be read.
bool LoadPage(TVLStream& s, TIOFileType format, TIOFileType hint, int frame, TVLBitmap& bmp, TIOParams& params) {
  if (format == ioUnknown) format = VLFileFormatFromContent(s, hint);
  if (format != ioTIFF) return false;
  params.SetImageIndex(frame < 0 ? 0 : frame);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int pages = 0;
  std::unique_ptr<TVLBitmap> alpha;
  TIFFLoadPage(&bmp, s, pages, {.AlphaMask = &alpha}, progress, params);
  if (aborting || bmp.IsEmpty() || params.TIFF_Compression == ioTIFF_UNKNOWN) return false;
  if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
  params.FileType = ioTIFF;
  return true;
}

}  // namespace

bool TVLCustomMultiBitmap::InsertImage(int Idx, const std::string& FileName, int FrameIndex) {
  RequireStoredFrames();
  const int at = InsertPosition(Idx);
  InsertImage(at);
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  TVLBitmap bmp;
  TIOParams params;
  if (!s || !LoadPage(*s, ioUnknown, VLFileFormatFromName(FileName), FrameIndex, bmp, params)) return false;
  params.Filename = FileName;
  SetImage(at, &bmp);
  if (fParamsEnabled) Params(at)->Assign(params);
  SetImageFilename(at, FrameIndex < 0 ? FileName : FileName + "::" + std::to_string(FrameIndex));
  TakeEXIFDate(at, params);
  return true;
}

bool TVLCustomMultiBitmap::FillFrame(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat,
                                     const std::string& FileName) {
  if (fIsVirtual || !ValidIndex(idx)) return false;
  try {
    TVLBitmap bmp;
    TIOParams params;
    if (!LoadPage(Stream, FileFormat, VLFileFormatFromName(FileName), SourceImageIndex, bmp, params)) return false;
    params.Filename = FileName;
    SetImage(idx, &bmp);
    if (fParamsEnabled) Params(idx)->Assign(params);
    TVLImageInfo& info = *fImageInfo[static_cast<size_t>(idx)];
    if (params.OriginalWidth() > 0) info.ImageOriginalWidth = params.OriginalWidth();
    if (params.OriginalHeight() > 0) info.ImageOriginalHeight = params.OriginalHeight();
    if (info.Filename.empty() && !FileName.empty()) info.Filename = FileName;
    TakeEXIFDate(idx, params);
    return true;
  } catch (...) {
    // A source that cannot be read leaves the frame as it was.
    return false;
  }
}

bool TVLCustomMultiBitmap::SetImage(int idx, const std::string& FileName, int SourceImageIndex,
                                    TIOFileType FileFormat) {
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  return s && FillFrame(idx, *s, SourceImageIndex, FileFormat, FileName);
}

bool TVLCustomMultiBitmap::SetImage(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat) {
  return FillFrame(idx, Stream, SourceImageIndex, FileFormat, "");
}

bool TVLCustomMultiBitmap::InsertImage(int Idx, TVLStream& Stream, TIOFileType FileFormat) {
  RequireStoredFrames();
  const int at = InsertPosition(Idx);
  InsertImage(at);
  return SetImage(at, Stream, 0, FileFormat);
}

int TVLCustomMultiBitmap::AppendImage(TVLStream& Stream, TIOFileType FileFormat) {
  const int at = Count();
  if (InsertImage(at, Stream, FileFormat)) return at;
  DeleteImage(at);
  return -1;
}

bool TVLCustomMultiBitmap::InsertImage(int Idx, const void* Buffer, size_t BufferSize, TIOFileType FileType) {
  TVLMemoryStream s(Buffer, BufferSize);
  return InsertImage(Idx, s, FileType);
}

int TVLCustomMultiBitmap::AppendImage(const void* Buffer, size_t BufferSize, TIOFileType FileType) {
  TVLMemoryStream s(Buffer, BufferSize);
  return AppendImage(s, FileType);
}

bool TVLCustomMultiBitmap::GetImageToStream(int idx, TVLStream& Stream, TIOFileType FileType, TIOParams* Params_) {
  if (!ValidIndex(idx)) throw EVLException("Index out of bounds (" + std::to_string(idx) + ")");
  TVLBitmap bmp;
  CopyToVLBitmap(idx, bmp);  // "Bitmap is unavailable" without pixels
  if (FileType != ioTIFF) return false;
  TIOParams record;
  if (Params_ != nullptr) record.Assign(*Params_);
  else if (fParamsEnabled) record.Assign(*Params(idx));
  record.SetImageIndex(0);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIFFSavePage(Stream, false, &bmp, progress, record);
  return !aborting;
}

bool TVLCustomMultiBitmap::GetImageToFile(int idx, const std::string& FileName, TIOParams* Params_) {
  const TIOFileType type = VLFileFormatFromName(FileName);
  if (!ValidIndex(idx)) throw EVLException("Index out of bounds (" + std::to_string(idx) + ")");
  if (!HasPixels(idx)) CheckOnDemand(idx);
  if (!HasPixels(idx)) throw EVLException("Bitmap is unavailable");
  if (type != ioTIFF) return false;
  auto s = TVLFileStream::Open(FileName, vlfmCreate);
  if (!s) throw std::system_error(errno, std::generic_category(), "Cannot create \"" + FileName + "\"");
  return GetImageToStream(idx, *s, type, Params_);
}

bool TVLCustomMultiBitmap::InsertImage(int Idx, const std::string& FileName) { return InsertImage(Idx, FileName, -1); }

int TVLCustomMultiBitmap::AppendImage(const std::string& FileName) {
  const int at = Count();
  if (InsertImage(at, FileName)) return at;
  DeleteImage(at);
  return -1;
}

bool TVLCustomMultiBitmap::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  RequireStoredFrames();
  TTemporaryMIO t(*this);
  t.mio.LoadFromFile(FileName, bCheckUnknown);
  return !t.mio.Aborting();
}

bool TVLCustomMultiBitmap::LoadFromFile(const std::string& FileName, bool bCheckUnknown, bool OnDemand) {
  if (!OnDemand) return LoadFromFile(FileName, bCheckUnknown);
  RequireStoredFrames();
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) return false;
  const int pages = VLFileFormatFromContent(*s, VLFileFormatFromName(FileName)) == ioTIFF ? TIFFCountPages(*s) : 0;
  if (pages <= 0) return false;
  SetFrameLoader([](const std::string& name, int frame, TVLBitmap& bmp, TIOParams& params) {
    auto file = TVLFileStream::Open(name, vlfmRead);
    if (!file || !LoadPage(*file, ioUnknown, VLFileFormatFromName(name), frame, bmp, params)) return false;
    params.Filename = name;
    return true;
  });
  LockUpdate();
  for (int i = 0; i < pages; ++i) {
    const int at = Count();
    InsertImage(at);
    SetImageFilename(at, FileName + "::" + std::to_string(i));
  }
  UnlockUpdate();
  fFilename = FileName;
  return true;
}

bool TVLCustomMultiBitmap::LoadFromBuffer(const void* Buffer, size_t BufferSize) {
  TVLMemoryStream s(Buffer, BufferSize);
  return LoadFromStream(s);
}

bool TVLCustomMultiBitmap::LoadFromStream(TVLStream& Stream) {
  RequireStoredFrames();
  TTemporaryMIO t(*this);
  t.mio.LoadFromStreamTIFF(Stream);
  return !t.mio.Aborting();
}

bool TVLCustomMultiBitmap::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  TTemporaryMIO t(*this);
  t.mio.SaveToFile(FileName, ImageFormat, false);
  return !t.mio.Aborting();
}

bool TVLCustomMultiBitmap::SaveToStream(TVLStream& Stream, TIOFileType ImageFormat) {
  TTemporaryMIO t(*this);
  t.mio.SaveToStream(Stream, ImageFormat, false);
  return !t.mio.Aborting();
}
