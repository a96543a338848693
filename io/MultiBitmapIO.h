// TVLMultiBitmapIO: the document's file side. Loading pages into a container,
// writing one frame and the whole-container load and save go through the
// multi-frame I/O component and the TIFF reader, which sit above the image
// model; so they live here and work on a container they do not own:
//   TVLMultiBitmapIO(doc).LoadFromFile(name);
#pragma once

#include <string>

#include "imaging/MultiBitmap.h"

class TVLMultiBitmapIO {
 public:
  // MBitmap must outlive this object.
  explicit TVLMultiBitmapIO(TVLCustomMultiBitmap& MBitmap) : fMB(MBitmap) {}

  // The first image of the file (InsertImage with FrameIndex: that page,
  // the frame named FileName + "::" + FrameIndex); false when it cannot be
  // loaded, leaving the empty frame. AppendImage deletes it again and gives -1.
  bool InsertImage(int Idx, const std::string& FileName);
  bool InsertImage(int Idx, const std::string& FileName, int FrameIndex);
  int AppendImage(const std::string& FileName);
  // Fills an existing frame with page SourceImageIndex of a file or stream
  // (format 0: by content): the frame's record becomes the page's, its
  // original size the page's, its file name the source's when it had none.
  // False (the frame unchanged) when the page cannot be read, in virtual mode
  // or for an index outside the frames.
  bool SetImage(int idx, const std::string& FileName, int SourceImageIndex, TIOFileType FileFormat = ioUnknown);
  bool SetImage(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat = ioUnknown);
  // The first page of a stream or buffer in a new frame; the Append forms
  // take the frame away again and give -1 when it cannot be read.
  bool InsertImage(int Idx, TVLStream& Stream, TIOFileType FileFormat = ioUnknown);
  int AppendImage(TVLStream& Stream, TIOFileType FileFormat = ioUnknown);
  bool InsertImage(int Idx, const void* Buffer, size_t BufferSize, TIOFileType FileType = ioUnknown);
  int AppendImage(const void* Buffer, size_t BufferSize, TIOFileType FileType = ioUnknown);
  // One frame written on its own with its record (or Params when given): TIFF
  // only, other formats give false. "Index out of bounds (%d)" and "Bitmap is
  // unavailable" as for CopyToVLBitmap; a file that cannot be created throws.
  bool GetImageToFile(int idx, const std::string& FileName, TIOParams* Params = nullptr);
  bool GetImageToStream(int idx, TVLStream& Stream, TIOFileType FileType = ioTIFF, TIOParams* Params = nullptr);
  // Each runs a temporary TVelloroMIO on the container (with its OnProgress)
  // and returns the negation of its Aborting flag. Loads append behind the
  // last frame and honour the global AutoAdjustDPI setting.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown = false);
  // With OnDemand: a frame per page of the file, named FileName + "::" +
  // page, whose pixels are read on first use; false when it has no pages.
  bool LoadFromFile(const std::string& FileName, bool bCheckUnknown, bool OnDemand);
  bool LoadFromStream(TVLStream& Stream);
  bool LoadFromBuffer(const void* Buffer, size_t BufferSize);
  bool SaveToFile(const std::string& FileName, TIOFileType ImageFormat = ioUnknown);
  bool SaveToStream(TVLStream& Stream, TIOFileType ImageFormat = ioTIFF);

 private:
  bool FillFrame(int idx, TVLStream& Stream, int SourceImageIndex, TIOFileType FileFormat, const std::string& FileName);

  TVLCustomMultiBitmap& fMB;
};
