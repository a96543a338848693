// The reader's metadata beyond the image tags: embedded blocks (XMP, IPTC,
// annotations, Photoshop, ICC), the EXIF and GPS fields, the transfer
// function, the imaging annotations, the EXIF maker note and the
// interoperability directory.
#include <algorithm>
#include <cmath>
#include <span>

#include "imaging/GlobalSettings.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFTags.h"
#include "tiff/TIFFWriter.h"
#include "tiff/TagsHandler.h"

// Fills the page's record with what its directories hold besides the image tags, and hands the
// colour profile to the bitmap. The readers share MainIFD, ExifIFD and Params, so the directories
// must be selected and the image tags read before they run. GpsIFD and InteropIFD are loaded here,
// by the methods that need them. The IPTC block and the maker note are read from the stream
// directly, after a check that they lie inside it; other values come through the directory
// readers. An absent or unusable item is skipped or gets a default and does not fail the page.
void TTIFFReaderContext::ReadMoreMetadata(TVLStream& Stream, int64_t Base, TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  TransferFunction.clear();
  // The bit range keeps the shift below small and the table at no more than 3 x 65536 entries.
  if (const int e = ifd.FindTAG(kTagTransferFunction); e >= 0 && BitsPerSample >= 1 && BitsPerSample <= 16) {
    // One curve, or one per colour channel.
    const int64_t entries = int64_t(1) << BitsPerSample;
    const int64_t n = ifd.GetDataNum(e);
    // At 8 bits this accepts 256 or 768 entries; with any other count the function stays empty, so
    // users can rely on the size to tell one curve from three.
    if (n == entries || n == 3 * entries) {
      TransferFunction.resize(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) TransferFunction[static_cast<size_t>(i)] = static_cast<uint16_t>(ifd.GetItem(e, i));
    }
  }

  if (ifd.FindTAG(kTagWangAnnotation) >= 0) Params.ImagingAnnot() = ifd.ReadRawDataAsArrayOfByte(kTagWangAnnotation);

  // Without EXIF data the maker note and interoperability fields below are left as the caller had
  // them, not cleared.
  if (!Params.EXIF_HasEXIFData) return;
  const TVLTIFFIFDReader& ex = ExifIFD;
  Params.EXIF_MakerNote.Clear();
  const TVLMakerNotesHandling handling = VLGlobalSettings().EXIFMakerNotesHandling;
  if (const int e = ex.FindTAG(kTagMakerNote); e >= 0 && handling != vlmhDiscard) {
    const int64_t size = ex.GetDataLengthInBytes(e);
    const int64_t pos = ex.StreamBase + static_cast<int64_t>(ex.GetDataPos(e));
    // A maker note that fits the value field holds nothing worth keeping.
    if (size > 4 && pos >= 0 && size < Stream.Size() && pos <= Stream.Size() - size && Stream.SetPosition(pos)) {
      TVLTagsHandler note;
      // Raw-only handling takes the bytes without interpreting them; the other path also needs the
      // base and byte order to follow what is inside the note.
      if (handling == vlmhMaintainRawOnly)
        note.ReadFromStreamUnparse(Stream, size);
      else
        note.ReadFromStream(Stream, size, nullptr, false, Base, LittleEndian);
      Params.EXIF_MakerNote = note.ToMakerNote();
    }
  }

  Params.EXIF_InteropIndex.clear();
  Params.EXIF_InteropVersion.clear();
  if (ex.FindTAG(kTagInteropIFD) >= 0) {
    InteropIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, 0);
    if (InteropIFD.LoadIFDAt(ex.ReadInteger(kTagInteropIFD, 0))) {
      Params.EXIF_InteropIndex = InteropIFD.ReadString(kTagInteropIndex, true);
      // The version is four characters with no terminator, so it is copied item by item: 48, 49,
      // 48, 48 gives "0100". Any other count leaves it empty.
      if (const int v = InteropIFD.FindTAG(kTagInteropVersion); v >= 0 && InteropIFD.GetDataNum(v) == 4)
        for (int k = 0; k < 4; ++k) Params.EXIF_InteropVersion.push_back(static_cast<char>(InteropIFD.GetItem(v, k)));
    }
  }
}

void TTIFFReaderContext::HandOverColorProfile(TVLBitmap& Bitmap, TIOParams& Params) {
  // Clearing matters as much as assigning: a reused bitmap would otherwise keep an earlier page's
  // profile, and a profile already applied to the pixels would be applied again on display.
  if (!Params.HasInputICCProfile() || Params.InputICCProfile().IsApplied || !Params.InputICCProfile().IsValid()) {
    Bitmap.ColorProfile().Clear();
    return;
  }
  // Copied, not moved, so the page's record keeps its profile too.
  Bitmap.ColorProfile() = Params.InputICCProfile();
}

namespace {

// Clamps while still 64 bits wide, so a large value saturates instead of wrapping: with limits 0
// and 65535, 70000 gives 65535, not 4464.
int ClampInt(int64_t v, int lo, int hi) { return static_cast<int>(std::clamp<int64_t>(v, lo, hi)); }

// Element i of a rational tag, each; -1 for all when the tag is missing.
void ReadReals(const TVLTIFFIFDReader& r, int tag, std::span<double> out) {
  // The length of out decides how many elements are read. Each slot is written even when the tag
  // is missing, so no value of an earlier page survives.
  const bool present = r.FindTAG(tag) >= 0;
  for (size_t i = 0; i < out.size(); ++i) out[i] = present ? r.ReadRational(tag, static_cast<int64_t>(i), -1) : -1;
}

// The EXIF user comment: an 8-byte code naming its character set, then the text.
void ReadUserComment(const TVLTIFFIFDReader& ex, TIOParams& Params) {
  const int e = ex.FindTAG(kTagUserComment);
  // Fewer than 8 items cannot hold the code, and the upper bound of 1048576 limits what a false
  // count can make the next line allocate. Both comment fields then keep their former content.
  if (e < 0 || ex.GetDataNum(e) < 8 || ex.GetDataNum(e) >= (1 << 20)) return;
  const std::vector<uint8_t> b = ex.ReadRawDataAsArrayOfByte(kTagUserComment);
  if (b.size() < 8) return;
  Params.EXIF_UserCommentCode.assign(b.begin(), b.begin() + 8);
  // A prefix test on seven letters; the eighth byte of the code is not compared.
  const bool unicode = Params.EXIF_UserCommentCode.rfind("UNICODE", 0) == 0;
  Params.EXIF_UserComment.clear();
  if (unicode) {
    // Pairs are joined low byte first, so 41 00 (hex) becomes U+0041. A zero unit ends the text
    // and an odd last byte is dropped.
    for (size_t k = 8; k + 1 < b.size(); k += 2) {
      const char16_t c = static_cast<char16_t>(b[k] | (b[k + 1] << 8));
      if (c == 0) break;
      Params.EXIF_UserComment.push_back(c);
    }
  } else {
    // Each byte becomes the code unit of the same value, E9 (hex) giving U+00E9, with no code page
    // conversion.
    for (size_t k = 8; k < b.size() && b[k] != 0; ++k) Params.EXIF_UserComment.push_back(b[k]);
  }
}

}  // namespace

void TTIFFReaderContext::ReadEmbeddedBlocks(TVLStream& Stream, int64_t Base, TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  if (Params.GetMetaData) {
    const int e = ifd.FindTAG(kTagXMP);
    if (e >= 0 && (ifd.GetDataType(e) == vlttBYTE || ifd.GetDataType(e) == vlttUNDEFINED)) {
      const std::vector<uint8_t> xmp = ifd.ReadRawDataAsArrayOfByte(kTagXMP);
      Params.XMP_Info.assign(xmp.begin(), xmp.end());
    }
  }
  if (Params.GetMetaData) {
    // IPTC may be stored as BYTE, UNDEFINED or LONG: take all its bytes.
    const int e = ifd.FindTAG(kTagIPTC);
    if (e >= 0) {
      const int64_t n = ifd.GetDataLengthInBytes(e);
      const int64_t pos = Base + static_cast<int64_t>(ifd.GetDataPos(e));
      // Up to 4 bytes would sit in the directory entry itself, so GetDataPos is followed only for
      // longer data.
      if (n > 4 && pos >= 0 && n < Stream.Size() && pos <= Stream.Size() - n) {
        Params.IPTC_Info.resize(static_cast<size_t>(n));
        Stream.Seek(pos, soBeginning);
        // The second resize cuts the buffer to the bytes really read, so a short read leaves no
        // zero padding at the end.
        Params.IPTC_Info.resize(Stream.Read(Params.IPTC_Info.data(), Params.IPTC_Info.size()));
      }
    }
  }
  // The tag number is a global setting, so annotations are found only under the number in force
  // when the page is read.
  Params.VelloroAnnot = ifd.ReadRawDataAsArrayOfByte(VLGlobalSettings().ObjectsTIFFTag);
  if (const int e = ifd.FindTAG(kTagImageSourceData); e >= 0 && ifd.GetDataNum(e) > 0)
    Params.TIFF_PhotoshopImageSourceData.reset(ifd.ReadRawDataAsStream(kTagImageSourceData));
  Params.TIFF_PhotoshopImageResources = ifd.ReadRawDataAsArrayOfByte(kTagPhotoshop);
  std::vector<uint8_t> icc = ifd.ReadRawDataAsArrayOfByte(kTagICCProfile);
  if (!icc.empty()) {
    Params.InputICCProfile().Raw = std::move(icc);
    // HandOverColorProfile tests this flag; a true value left from an earlier page would keep the
    // new profile from the bitmap.
    Params.InputICCProfile().IsApplied = false;
  }
}

void TTIFFReaderContext::ReadExifFields(TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  Params.EXIF_ImageDescription = ifd.ReadString(kTagImageDescription, true);
  Params.EXIF_Make = ifd.ReadString(kTagMake, true);
  Params.EXIF_Model = ifd.ReadString(kTagModel, true);
  Params.EXIF_DateTime = ifd.ReadString(kTagDateTime, true);
  // Taken from the member, not the directory, so the image tags must have been read before this
  // call.
  Params.EXIF_Software = Software;
  Params.EXIF_Artist = ifd.ReadString(kTagArtist, true);
  Params.EXIF_Copyright = ifd.ReadString(kTagCopyright, true);
  Params.EXIF_ResolutionUnit = static_cast<int>(ifd.ReadInteger(kTagResolutionUnit, kResUnitInch));
  Params.EXIF_XPRating = static_cast<int>(ifd.ReadInteger(kTagXPRating, -1));
  Params.EXIF_XPTitle = ifd.ReadWideString(kTagXPTitle);
  Params.EXIF_XPComment = ifd.ReadWideString(kTagXPComment);
  Params.EXIF_XPAuthor = ifd.ReadWideString(kTagXPAuthor);
  Params.EXIF_XPKeywords = ifd.ReadWideString(kTagXPKeywords);
  Params.EXIF_XPSubject = ifd.ReadWideString(kTagXPSubject);
  ReadReals(ifd, kTagWhitePoint, Params.EXIF_WhitePoint);
  ReadReals(ifd, kTagPrimaryChromaticities, Params.EXIF_PrimaryChromaticities);
  ReadReals(ifd, kTagYCbCrCoefficients, Params.EXIF_YCbCrCoefficients);
  ReadReals(ifd, kTagReferenceBlackWhite, Params.EXIF_ReferenceBlackWhite);
  Params.EXIF_YCbCrPositioning = static_cast<int>(ifd.ReadInteger(kTagYCbCrPositioning, -1));
  // The fields above come from the main directory and are filled even for a page with no EXIF
  // directory; those below then stay untouched.
  if (ExifIFD.NumTags() <= 0) return;
  const TVLTIFFIFDReader& ex = ExifIFD;
  Params.EXIF_Tags.clear();
  for (int i = 0; i < ex.NumTags(); ++i) Params.EXIF_Tags.push_back(ex.GetTagNumber(i));
  // The fields of the EXIF table, each by its kind: rational, signed
  // rational, integers, a four-character version, or text.
  for (const TTIFFExifField& f : TIFFExifFields()) {
    const int e = ex.FindTAG(f.Tag);
    switch (f.Kind) {
      case 'R':
      case 'S': {
        const double v = e < 0 ? -1 : f.Kind == 'S' ? ex.ReadRational(f.Tag, 0, -1) : ex.ReadURational(f.Tag, 0, -1);
        // An infinite or undefined quotient becomes -1, the same value as a missing tag.
        Params.*f.Real = std::isfinite(v) ? v : -1;
        break;
      }
      case 'H':
      case 'L':
      case 'B':
        // A missing 'L' field reads 0, a missing 'H' or 'B' reads -1. Present values saturate:
        // 4294967295 is stored as 2147483647.
        Params.*f.Integer = e < 0 ? (f.Kind == 'L' ? 0 : -1) : ClampInt(ex.ReadInteger(f.Tag, -1), -1, 0x7FFFFFFF);
        break;
      case 'V': {
        std::string t;
        if (e >= 0 && ex.GetDataNum(e) == 4)
          for (int k = 0; k < 4; ++k) t.push_back(static_cast<char>(ex.GetItem(e, k)));
        Params.*f.Text = t;
        break;
      }
      default: Params.*f.Text = ex.ReadString(f.Tag, true);
    }
  }
  for (int k = 0; k < 2; ++k)
    Params.EXIF_ISOSpeedRatings[k] = ClampInt(ex.ReadInteger(kTagISOSpeedRatings, 0, k), 0, 65535);
  {
    const int e = ex.FindTAG(kTagSubjectArea);
    const int64_t n = e >= 0 ? ex.GetDataNum(e) : 0;
    // The tag may hold fewer than four numbers; slots past its count get -1. Two values 300, 200
    // give 300, 200, -1, -1, and as present values are clamped from 0 up, -1 marks only an unused
    // slot.
    for (int k = 0; k < 4; ++k)
      Params.EXIF_SubjectArea[k] = k < n ? ClampInt(ex.ReadInteger(kTagSubjectArea, -1, k), 0, 65535) : -1;
  }
  for (int k = 0; k < 2; ++k)
    Params.EXIF_SubjectLocation[k] =
        ex.FindTAG(kTagSubjectLocation) >= 0 ? ClampInt(ex.ReadInteger(kTagSubjectLocation, -1, k), 0, 65535) : -1;
  ReadReals(ex, kTagLensSpecification, Params.EXIF_LensSpecification);
  ReadUserComment(ex, Params);
}

void TTIFFReaderContext::ReadGpsFields(TVLStream& Stream, TIOParams& Params) {
  const TVLTIFFIFDReader& ifd = MainIFD;
  if (ifd.FindTAG(kTagGPSIFD) < 0) return;
  GpsIFD = TVLTIFFIFDReader(&Stream, LittleEndian, false, 0);
  // When the directory cannot be loaded, the GPS fields keep their former values.
  if (!GpsIFD.LoadIFDAt(ifd.ReadInteger(kTagGPSIFD, 0))) return;
  const TVLTIFFIFDReader& g = GpsIFD;
  auto text = [&](int tag) { return g.ReadString(tag, true); };
  // The default here is 0, not the -1 of the EXIF fields, so a missing number looks like a real
  // zero; the matching Ref text helps tell them apart.
  auto real = [&](int tag, int k = 0) {
    const double v = g.ReadURational(tag, k, 0);
    return std::isfinite(v) ? v : 0.0;
  };
  {
    const int e = g.FindTAG(kGPSTagVersionID);
    std::string v;
    for (int k = 0; e >= 0 && k < 4; ++k) v += (k ? "." : "") + std::to_string(g.GetItem(e, k) & 0xFF);
    Params.EXIF_GPSVersionID = v;
  }
  Params.EXIF_GPSLatitudeRef = text(kGPSTagLatitudeRef);
  // The tag's three rationals go to separate fields. They are read unsigned, so the hemisphere is
  // known only from the Ref text.
  Params.EXIF_GPSLatitudeDegrees = real(kGPSTagLatitude, 0), Params.EXIF_GPSLatitudeMinutes = real(kGPSTagLatitude, 1),
  Params.EXIF_GPSLatitudeSeconds = real(kGPSTagLatitude, 2);
  Params.EXIF_GPSLongitudeRef = text(kGPSTagLongitudeRef);
  Params.EXIF_GPSLongitudeDegrees = real(kGPSTagLongitude, 0),
  Params.EXIF_GPSLongitudeMinutes = real(kGPSTagLongitude, 1), Params.EXIF_GPSLongitudeSeconds = real(kGPSTagLongitude, 2);
  // Kept as text so that a missing reference (empty) differs from a stored 0 ("0").
  Params.EXIF_GPSAltitudeRef =
      g.FindTAG(kGPSTagAltitudeRef) >= 0 ? std::to_string(g.ReadInteger(kGPSTagAltitudeRef, 0) & 0xFF) : std::string();
  Params.EXIF_GPSAltitude = real(kGPSTagAltitude);
  // Guarded because real() would turn a missing time into 0:00:00, a valid midnight.
  if (g.FindTAG(kGPSTagTimeStamp) >= 0)
    Params.EXIF_GPSTimeStampHour = real(kGPSTagTimeStamp, 0), Params.EXIF_GPSTimeStampMinute = real(kGPSTagTimeStamp, 1),
    Params.EXIF_GPSTimeStampSecond = real(kGPSTagTimeStamp, 2);
  Params.EXIF_GPSSatellites = text(kGPSTagSatellites);
  Params.EXIF_GPSStatus = text(kGPSTagStatus);
  Params.EXIF_GPSMeasureMode = text(kGPSTagMeasureMode);
  Params.EXIF_GPSDOP = real(kGPSTagDOP);
  Params.EXIF_GPSSpeedRef = text(kGPSTagSpeedRef), Params.EXIF_GPSSpeed = real(kGPSTagSpeed);
  Params.EXIF_GPSTrackRef = text(kGPSTagTrackRef), Params.EXIF_GPSTrack = real(kGPSTagTrack);
  Params.EXIF_GPSImgDirectionRef = text(kGPSTagImgDirectionRef), Params.EXIF_GPSImgDirection = real(kGPSTagImgDirection);
  Params.EXIF_GPSMapDatum = text(kGPSTagMapDatum);
  Params.EXIF_GPSDestLatitudeRef = text(kGPSTagDestLatitudeRef);
  Params.EXIF_GPSDestLatitudeDegrees = real(kGPSTagDestLatitude, 0),
  Params.EXIF_GPSDestLatitudeMinutes = real(kGPSTagDestLatitude, 1),
  Params.EXIF_GPSDestLatitudeSeconds = real(kGPSTagDestLatitude, 2);
  Params.EXIF_GPSDestLongitudeRef = text(kGPSTagDestLongitudeRef);
  Params.EXIF_GPSDestLongitudeDegrees = real(kGPSTagDestLongitude, 0),
  Params.EXIF_GPSDestLongitudeMinutes = real(kGPSTagDestLongitude, 1),
  Params.EXIF_GPSDestLongitudeSeconds = real(kGPSTagDestLongitude, 2);
  Params.EXIF_GPSDestBearingRef = text(kGPSTagDestBearingRef), Params.EXIF_GPSDestBearing = real(kGPSTagDestBearing);
  Params.EXIF_GPSDestDistanceRef = text(kGPSTagDestDistanceRef), Params.EXIF_GPSDestDistance = real(kGPSTagDestDistance);
  Params.EXIF_GPSDateStamp = text(kGPSTagDateStamp);
}
