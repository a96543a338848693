// The container's file-based insertion and whole-container I/O: thin layers
// over TVelloroMIO and the TIFF reader.
#include "io/MultiBitmapIO.h"

#include <cerrno>
#include <system_error>

#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFWriter.h"

namespace {

// A MIO working on this container, reporting through its progress event.
struct TTemporaryMIO {
  // The container must outlive this object, which works on it directly. The global DPI setting is
  // read each time one is made, so each load or save follows its current value.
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
  // A format given by the caller is taken as it is; the content is examined only for ioUnknown.
  if (format == ioUnknown) format = VLFileFormatFromContent(s, hint);
  if (format != ioTIFF) return false;
  // A negative frame means that none was asked for, and the first page is read.
  params.SetImageIndex(frame < 0 ? 0 : frame);
  bool aborting = false;
  TProgressRec progress;
  // The reader reports an abort through this pointer, so the flag has to live until the call
  // returns.
  progress.Aborting = &aborting;
  int pages = 0;
  std::unique_ptr<TVLBitmap> alpha;
  TIFFLoadPage(&bmp, s, pages, {.AlphaMask = &alpha}, progress, params);
  // A failed read can show as an abort, an empty bitmap or a compression still unknown. By then
  // bmp and params may have been changed, which is why the inserting and filling methods load into
  // local objects first.
  if (aborting || bmp.IsEmpty() || params.TIFF_Compression == ioTIFF_UNKNOWN) return false;
  // The reader delivers the alpha mask as a separate bitmap, whose ownership passes to bmp here.
  if (alpha) bmp.ReplaceAlphaChannel(std::move(alpha));
  params.FileType = ioTIFF;
  return true;
}

}  // namespace

// The frame is inserted before the file is opened, so a false result leaves an empty frame at that
// position. AppendImage depends on this when it deletes the frame after a failure.
bool TVLMultiBitmapIO::InsertImage(int Idx, const std::string& FileName, int FrameIndex) {
  fMB.RequireStoredFrames();
  const int at = fMB.InsertPosition(Idx);
  fMB.InsertImage(at);
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  TVLBitmap bmp;
  TIOParams params;
  if (!s || !LoadPage(*s, ioUnknown, VLFileFormatFromName(FileName), FrameIndex, bmp, params)) return false;
  params.Filename = FileName;
  fMB.SetImage(at, &bmp);
  if (fMB.ParamsEnabled()) fMB.Params(at)->Assign(params);
  // The page is kept in the name: frame 2 of "a.tif" is stored as "a.tif::2", while a negative
  // FrameIndex stores the plain name.
  fMB.SetImageFilename(at, FrameIndex < 0 ? FileName : FileName + "::" + std::to_string(FrameIndex));
  fMB.TakeEXIFDate(at, params);
  return true;
}

// The frame is not touched until the page has been read into local objects. Exceptions end as
// false here, whereas the insertion by file name lets them reach its caller.
bool TVLMultiBitmapIO::FillFrame(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat,
                                     const std::string& FileName) {
  if (fMB.IsVirtual() || fMB.ImageInfo(idx) == nullptr) return false;
  try {
    TVLBitmap bmp;
    TIOParams params;
    if (!LoadPage(Stream, FileFormat, VLFileFormatFromName(FileName), SourceImageIndex, bmp, params)) return false;
    params.Filename = FileName;
    fMB.SetImage(idx, &bmp);
    if (fMB.ParamsEnabled()) fMB.Params(idx)->Assign(params);
    TVLImageInfo& info = *fMB.ImageInfo(idx);
    // Sizes that are not positive count as unknown and leave the frame's recorded values alone.
    if (params.OriginalWidth() > 0) info.ImageOriginalWidth = params.OriginalWidth();
    if (params.OriginalHeight() > 0) info.ImageOriginalHeight = params.OriginalHeight();
    // A name the frame already has is kept; only an unnamed frame takes the source's name.
    if (info.Filename.empty() && !FileName.empty()) info.Filename = FileName;
    fMB.TakeEXIFDate(idx, params);
    return true;
  } catch (...) {
    // A source that cannot be read leaves the frame as it was.
    return false;
  }
}

bool TVLMultiBitmapIO::SetImage(int idx, const std::string& FileName, int SourceImageIndex,
                                    TIOFileType FileFormat) {
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  return s && FillFrame(idx, *s, SourceImageIndex, FileFormat, FileName);
}

// The empty name gives no format hint and leaves the frame's own file name unchanged.
bool TVLMultiBitmapIO::SetImage(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat) {
  return FillFrame(idx, Stream, SourceImageIndex, FileFormat, "");
}

// Reads page 0 of the stream. As with the insertion by file name, the new frame remains when
// reading fails.
bool TVLMultiBitmapIO::InsertImage(int Idx, TVLStream& Stream, TIOFileType FileFormat) {
  fMB.RequireStoredFrames();
  const int at = fMB.InsertPosition(Idx);
  fMB.InsertImage(at);
  return SetImage(at, Stream, 0, FileFormat);
}

int TVLMultiBitmapIO::AppendImage(TVLStream& Stream, TIOFileType FileFormat) {
  // Taken before the insertion, so it is the index of the new last frame and the one to delete on
  // failure, which brings the count back to what it was.
  const int at = fMB.Count();
  if (InsertImage(at, Stream, FileFormat)) return at;
  fMB.DeleteImage(at);
  return -1;
}

bool TVLMultiBitmapIO::InsertImage(int Idx, const void* Buffer, size_t BufferSize, TIOFileType FileType) {
  TVLMemoryStream s(Buffer, BufferSize);
  return InsertImage(Idx, s, FileType);
}

int TVLMultiBitmapIO::AppendImage(const void* Buffer, size_t BufferSize, TIOFileType FileType) {
  TVLMemoryStream s(Buffer, BufferSize);
  return AppendImage(s, FileType);
}

// A bad index or missing pixels throws, while a type other than TIFF or an aborted save returns
// false.
bool TVLMultiBitmapIO::GetImageToStream(int idx, TVLStream& Stream, TIOFileType FileType, TIOParams* Params_) {
  if (fMB.ImageInfo(idx) == nullptr) throw EVLException("Index out of bounds (" + std::to_string(idx) + ")");
  TVLBitmap bmp;
  fMB.CopyToVLBitmap(idx, bmp);  // "Bitmap is unavailable" without pixels
  if (FileType != ioTIFF) return false;
  TIOParams record;
  // The caller's parameters come first, then the frame's own if the container keeps them, else
  // defaults. Working on a copy keeps the index change below out of the source record.
  if (Params_ != nullptr) record.Assign(*Params_);
  else if (fMB.ParamsEnabled()) record.Assign(*fMB.Params(idx));
  // The stream receives a single page, so an index left from loading, such as page 5 of a larger
  // file, must not carry over.
  record.SetImageIndex(0);
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIFFSavePage(Stream, false, &bmp, progress, record);
  return !aborting;
}

// All checks run before the file is opened for creation, so a call refused for its index, pixels
// or type does not create a file.
bool TVLMultiBitmapIO::GetImageToFile(int idx, const std::string& FileName, TIOParams* Params_) {
  const TIOFileType type = VLFileFormatFromName(FileName);
  if (fMB.ImageInfo(idx) == nullptr) throw EVLException("Index out of bounds (" + std::to_string(idx) + ")");
  // A frame set up for loading on demand may have no pixels yet; it gets this one chance to load
  // before the second test throws.
  if (!fMB.HasPixels(idx)) fMB.CheckOnDemand(idx);
  if (!fMB.HasPixels(idx)) throw EVLException("Bitmap is unavailable");
  if (type != ioTIFF) return false;
  auto s = TVLFileStream::Open(FileName, vlfmCreate);
  if (!s) throw std::system_error(errno, std::generic_category(), "Cannot create \"" + FileName + "\"");
  return GetImageToStream(idx, *s, type, Params_);
}

// The -1 stands for no particular frame: the first page is read and the name is stored without a
// "::" suffix.
bool TVLMultiBitmapIO::InsertImage(int Idx, const std::string& FileName) { return InsertImage(Idx, FileName, -1); }

int TVLMultiBitmapIO::AppendImage(const std::string& FileName) {
  const int at = fMB.Count();
  if (InsertImage(at, FileName)) return at;
  fMB.DeleteImage(at);
  return -1;
}

bool TVLMultiBitmapIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown) {
  fMB.RequireStoredFrames();
  TTemporaryMIO t(fMB);
  t.mio.LoadFromFile(FileName, bCheckUnknown);
  return !t.mio.Aborting();
}

// With OnDemand no page is decoded here: the pages are counted, an empty frame is added for each,
// and the loader reads pixels later. The file must therefore stay readable under the same name.
bool TVLMultiBitmapIO::LoadFromFile(const std::string& FileName, bool bCheckUnknown, bool OnDemand) {
  if (!OnDemand) return LoadFromFile(FileName, bCheckUnknown);
  fMB.RequireStoredFrames();
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) return false;
  // The content test restores the stream position, so counting starts where the test did. Anything
  // but TIFF counts as 0 pages and is refused before the container changes.
  const int pages = VLFileFormatFromContent(*s, VLFileFormatFromName(FileName)) == ioTIFF ? TIFFCountPages(*s) : 0;
  if (pages <= 0) return false;
  // Captures nothing and opens the file anew on each call. The name is opened as given, so it has
  // to be the plain path without the "::" suffix.
  fMB.SetFrameLoader([](const std::string& name, int frame, TVLBitmap& bmp, TIOParams& params) {
    auto file = TVLFileStream::Open(name, vlfmRead);
    if (!file || !LoadPage(*file, ioUnknown, VLFileFormatFromName(name), frame, bmp, params)) return false;
    params.Filename = name;
    return true;
  });
  fMB.LockUpdate();
  for (int i = 0; i < pages; ++i) {
    // The count grows with each insertion, so pages are added after existing frames: with 2 frames
    // present, a 3-page file fills 2, 3 and 4, named "::0" to "::2".
    const int at = fMB.Count();
    fMB.InsertImage(at);
    fMB.SetImageFilename(at, FileName + "::" + std::to_string(i));
  }
  fMB.UnlockUpdate();
  fMB.SetFilename(FileName);
  return true;
}

bool TVLMultiBitmapIO::LoadFromBuffer(const void* Buffer, size_t BufferSize) {
  TVLMemoryStream s(Buffer, BufferSize);
  return LoadFromStream(s);
}

// Goes straight to the TIFF loader without testing the content for other formats.
bool TVLMultiBitmapIO::LoadFromStream(TVLStream& Stream) {
  fMB.RequireStoredFrames();
  TTemporaryMIO t(fMB);
  t.mio.LoadFromStreamTIFF(Stream);
  return !t.mio.Aborting();
}

// Unlike the loading methods, saving does not call RequireStoredFrames first. A false result means
// that the save was aborted.
bool TVLMultiBitmapIO::SaveToFile(const std::string& FileName, TIOFileType ImageFormat) {
  TTemporaryMIO t(fMB);
  t.mio.SaveToFile(FileName, ImageFormat, false);
  return !t.mio.Aborting();
}

bool TVLMultiBitmapIO::SaveToStream(TVLStream& Stream, TIOFileType ImageFormat) {
  TTemporaryMIO t(fMB);
  t.mio.SaveToStream(Stream, ImageFormat, false);
  return !t.mio.Aborting();
}
