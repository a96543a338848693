// The reader's metadata beyond the image tags: the transfer function, the
// imaging annotations, the EXIF maker note and the interoperability directory.
#include "imaging/GlobalSettings.h"
#include "tiff/TIFFReader.h"
#include "tiff/TagsHandler.h"

void TTIFFReaderContext::ReadMoreMetadata(TVLStream& Stream, int64_t Base, TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  TransferFunction.clear();
  if (const int e = ifd.FindTAG(301); e >= 0 && BitsPerSample >= 1 && BitsPerSample <= 16) {
    // One curve, or one per colour channel.
    const int64_t entries = int64_t(1) << BitsPerSample;
    const int64_t n = ifd.GetDataNum(e);
    if (n == entries || n == 3 * entries) {
      TransferFunction.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) TransferFunction[static_cast<size_t>(i)] = static_cast<uint16_t>(ifd.GetItem(e, i));
    }
  }

  if (ifd.FindTAG(32932) >= 0) Params.ImagingAnnot() = ifd.ReadRawDataAsArrayOfByte(32932);

  if (!Params.EXIF_HasEXIFData) return;
  const TVLTIFFIFDReader& ex = ExifIFD;
  Params.EXIF_MakerNote.Clear();
  const TVLMakerNotesHandling handling = VLGlobalSettings().EXIFMakerNotesHandling;
  if (const int e = ex.FindTAG(37500); e >= 0 && handling != vlmhDiscard) {
    const int64_t size = ex.GetDataLengthInBytes(e);
    const int64_t pos = ex.StreamBase + static_cast<int64_t>(ex.GetDataPos(e));
    // A maker note that fits the value field holds nothing worth keeping.
    if (size > 4 && pos >= 0 && size < Stream.Size() && pos <= Stream.Size() - size && Stream.SetPosition(pos)) {
      TVLTagsHandler note;
      if (handling == vlmhMaintainRawOnly)
        note.ReadFromStreamUnparse(Stream, size);
      else
        note.ReadFromStream(Stream, size, nullptr, false, Base, LittleEndian);
      Params.EXIF_MakerNote = note.ToMakerNote();
    }
  }

  Params.EXIF_InteropIndex.clear();
  Params.EXIF_InteropVersion.clear();
  if (ex.FindTAG(40965) >= 0) {
    InteropIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, 0);
    if (InteropIFD.LoadIFDAt(ex.ReadInteger(40965, 0))) {
      Params.EXIF_InteropIndex = InteropIFD.ReadString(1, true);
      if (const int v = InteropIFD.FindTAG(2); v >= 0 && InteropIFD.GetDataNum(v) == 4)
        for (int k = 0; k < 4; ++k) Params.EXIF_InteropVersion.push_back(static_cast<char>(InteropIFD.GetItem(v, k)));
    }
  }
}

void TTIFFReaderContext::HandOverColorProfile(TVLBitmap& Bitmap, TIOParams& Params) {
  if (!Params.HasInputICCProfile() || Params.InputICCProfile().IsApplied || !Params.InputICCProfile().IsValid()) {
    Bitmap.ColorProfile().Clear();
    return;
  }
  Bitmap.ColorProfile() = Params.InputICCProfile();
}
