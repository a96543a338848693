// The container's file-based insertion and whole-container I/O: thin layers
// over TVelloroMIO and the TIFF reader.
#include <cerrno>
#include <system_error>

#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"
#include "tiff/TIFFReader.h"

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

bool TVLCustomMultiBitmap::InsertImage(int Idx, const std::string& FileName, int FrameIndex) {
  RequireStoredFrames();
  const int at = InsertPosition(Idx);
  InsertImage(at);
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s || VLFileFormatFromContent(*s, VLFileFormatFromName(FileName)) != ioTIFF) return false;
  TVLBitmap bmp;
  TIOParams params;
  params.SetImageIndex(FrameIndex < 0 ? 0 : FrameIndex);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  int pages = 0;
  std::unique_ptr<TVLBitmap> alpha;
  TIFFLoadPage(&bmp, *s, pages, nullptr, false, false, false, true, &alpha, false, progress, params);
  if (aborting || bmp.IsEmpty() || params.TIFF_Compression == ioTIFF_UNKNOWN) return false;
  if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
  params.FileType = ioTIFF;
  params.Filename = FileName;
  SetImage(at, &bmp);
  if (fParamsEnabled) Params(at)->Assign(params);
  SetImageFilename(at, FrameIndex < 0 ? FileName : FileName + "::" + std::to_string(FrameIndex));
  return true;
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
