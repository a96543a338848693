#include "tiff/TIFFWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "imaging/PixelConversion.h"
#include "tiff/CCITTCodec.h"
#include "tiff/CodecIO.h"
#include "tiff/DeflateCodec.h"
#include "tiff/JPEGCodec.h"
#include "tiff/LZWCodec.h"
#include "tiff/PackBitsCodec.h"
#include "tiff/Predictor.h"
#include "tiff/TIFFHeader.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFTags.h"

TTIFFStripLayout TIFFStripLayout(int64_t RowBytes, int64_t Height, int StripCount, bool SingleStrip) {
  TTIFFStripLayout l;
  if (Height <= 0) return l;
  int64_t strips = 1;
  if (!SingleStrip) {
    if (StripCount > 0) {
      strips = std::min<int64_t>(StripCount, Height);
    } else {
      // Saturating: a page whose bytes overflow still gets one strip per row at most.
      const int64_t perStrip = 524288;
      strips = RowBytes > 0 && Height > std::numeric_limits<int64_t>::max() / RowBytes
                   ? Height
                   : std::max<int64_t>(1, RowBytes * Height / perStrip);
      strips = std::min(strips, Height);
    }
  }
  l.RowsPerStrip = Height / strips;
  // As many strips as the rows need: adding a single one for the rows left
  // over lost rows whenever more were left than a strip holds.
  l.Strips = (Height + l.RowsPerStrip - 1) / l.RowsPerStrip;
  return l;
}

namespace {

// Collects the encoders' bytes and writes them to the stream in large blocks.
class TStreamSink final : public TVLCodecSink {
 public:
  explicit TStreamSink(TVLStream& s) : fS(s) { fBuf.reserve(kBlock); }
  bool Write(const uint8_t* data, size_t n) override {
    fCount += n;
    if (fBuf.size() + n > kBlock && !Flush()) return false;
    if (n >= kBlock) {
      if (!fS.WriteBuffer(data, n)) return fFailed = true, false;
      return true;
    }
    fBuf.insert(fBuf.end(), data, data + n);
    return !fFailed;
  }
  bool Flush() {
    if (!fBuf.empty() && !fS.WriteBuffer(fBuf.data(), fBuf.size())) fFailed = true;
    fBuf.clear();
    return !fFailed;
  }
  uint64_t Count() const { return fCount; }
  void ResetCount() { fCount = 0; }
  bool Failed() const { return fFailed; }

 private:
  static constexpr size_t kBlock = 1 << 20;
  TVLStream& fS;
  std::vector<uint8_t> fBuf;
  uint64_t fCount = 0;
  bool fFailed = false;
};

bool IsGreyPh(TIOTIFFPhotometInterpret p) { return p == ioTIFF_WHITEISZERO || p == ioTIFF_BLACKISZERO; }

// A converted copy of the caller's bitmap; the caller's pixels stay as they are.
std::unique_ptr<TVLBitmap> ConvertedCopy(TVLBitmap& src, TVLPixelFormat pf) {
  auto copy = std::make_unique<TVLBitmap>(src);
  copy->SetPixelFormat(pf);
  return copy;
}

// Two-colour bitmaps become 1-bit colour for colour: the lighter colour white.
std::unique_ptr<TVLBitmap> TwoColourBilevel(TVLBitmap& src) {
  if (src.PixelFormat() != vl24RGB) return nullptr;
  const int w = src.Width(), h = src.Height();
  TRGB c[2];
  int n = 0;
  for (int y = 0; y < h; ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(src.GetScanline(y));
    for (int x = 0; x < w; ++x) {
      if ((n > 0 && row[x] == c[0]) || (n > 1 && row[x] == c[1])) continue;
      if (n == 2) return nullptr;
      c[n++] = row[x];
    }
  }
  if (n != 2) return nullptr;
  auto lum = [](TRGB v) { return v.r * 21 + v.g * 71 + v.b * 8; };
  const TRGB white = lum(c[0]) >= lum(c[1]) ? c[0] : c[1];
  auto out = std::make_unique<TVLBitmap>();
  if (!out->Allocate(w, h, vl1g, 0)) return nullptr;
  std::vector<uint8_t> bits(static_cast<size_t>(w + 7) / 8);
  for (int y = 0; y < h; ++y) {
    const TRGB* row = reinterpret_cast<const TRGB*>(src.GetScanline(y));
    std::fill(bits.begin(), bits.end(), 0);
    for (int x = 0; x < w; ++x)
      if (row[x] == white) bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    std::memcpy(out->GetScanline(y), bits.data(), bits.size());
  }
  return out;
}

// Walks the chain of the TIFF at Start. Finds the link to patch for inserting
// before page Index (or after the last page) and counts the pages.
bool FindInsertionLink(TVLStream& s, int64_t Start, int Index, int64_t& LinkPos, uint32_t& OldLink, int& Pages) {
  uint8_t head[4];
  s.Seek(Start, soBeginning);
  if (!s.ReadBuffer(head, 4) || head[0] != 'I' || head[1] != 'I') return false;
  int64_t linkPos = Start + 4;
  const int64_t size = s.Size();
  std::unordered_set<int64_t> seen;
  for (int i = 0;; ++i) {
    uint8_t b[4];
    s.Seek(linkPos, soBeginning);
    if (!s.ReadBuffer(b, 4)) return false;
    const uint32_t v = VLLoad32(b, true);
    // A link into the header, past the end or back to a visited directory ends the chain.
    const bool end = v == 0 || v < 8 || static_cast<int64_t>(v) + 2 > size ||
                     seen.count(static_cast<int64_t>(v)) != 0 ||
                     seen.size() >= kVLMaxVisitedIFDs;
    if (i == Index || end) {
      LinkPos = linkPos;
      OldLink = end ? 0 : v;
      Pages = end ? i + 1 : -1;
      if (!end) {
        // Still count the pages after the insertion point.
        int total = i;
        int64_t p = v;
        while (true) {
          seen.insert(p);
          uint8_t c[2];
          s.Seek(p, soBeginning);
          if (!s.ReadBuffer(c, 2)) break;
          ++total;
          s.Seek(p + 2 + 12 * static_cast<int64_t>(VLLoad16(c, true)), soBeginning);
          if (!s.ReadBuffer(b, 4)) break;
          const uint32_t n = VLLoad32(b, true);
          if (n == 0 || n < 8 || static_cast<int64_t>(n) + 2 > size ||
              seen.count(static_cast<int64_t>(n)) != 0 ||
              seen.size() >= kVLMaxVisitedIFDs)
            break;
          p = n;
        }
        Pages = total + 1;
      }
      return true;
    }
    seen.insert(v);
    uint8_t c[2];
    s.Seek(v, soBeginning);
    if (!s.ReadBuffer(c, 2)) return false;
    linkPos = static_cast<int64_t>(v) + 2 + 12 * static_cast<int64_t>(VLLoad16(c, true));
  }
}

}  // namespace


std::span<const TTIFFExifField> TIFFExifFields() {
  using P = TIOParams;
  static const TTIFFExifField fields[] = {
      {kTagExposureTime, 'R', &P::EXIF_ExposureTime},
      {kTagFNumber, 'R', &P::EXIF_FNumber},
      {kTagExposureProgram, 'H', nullptr, &P::EXIF_ExposureProgram},
      {kTagSpectralSensitivity, 'A', nullptr, nullptr, &P::EXIF_SpectralSensitivity},
      {kTagSensitivityType, 'H', nullptr, &P::EXIF_SensitivityType},
      {kTagExifVersion, 'V', nullptr, nullptr, &P::EXIF_ExifVersion},
      {kTagDateTimeOriginal, 'A', nullptr, nullptr, &P::EXIF_DateTimeOriginal},
      {kTagDateTimeDigitized, 'A', nullptr, nullptr, &P::EXIF_DateTimeDigitized},
      {kTagCompressedBitsPerPixel, 'R', &P::EXIF_CompressedBitsPerPixel},
      {kTagShutterSpeedValue, 'S', &P::EXIF_ShutterSpeedValue},
      {kTagApertureValue, 'R', &P::EXIF_ApertureValue},
      {kTagBrightnessValue, 'S', &P::EXIF_BrightnessValue},
      {kTagExposureBiasValue, 'S', &P::EXIF_ExposureBiasValue},
      {kTagMaxApertureValue, 'R', &P::EXIF_MaxApertureValue},
      {kTagSubjectDistance, 'R', &P::EXIF_SubjectDistance},
      {kTagMeteringMode, 'H', nullptr, &P::EXIF_MeteringMode},
      {kTagLightSource, 'H', nullptr, &P::EXIF_LightSource},
      {kTagFlash, 'H', nullptr, &P::EXIF_Flash},
      {kTagFocalLength, 'R', &P::EXIF_FocalLength},
      {kTagSubSecTime, 'A', nullptr, nullptr, &P::EXIF_SubsecTime},
      {kTagSubSecTimeOriginal, 'A', nullptr, nullptr, &P::EXIF_SubsecTimeOriginal},
      {kTagSubSecTimeDigitized, 'A', nullptr, nullptr, &P::EXIF_SubsecTimeDigitized},
      {kTagFlashpixVersion, 'V', nullptr, nullptr, &P::EXIF_FlashPixVersion},
      {kTagColorSpace, 'H', nullptr, &P::EXIF_ColorSpace},
      {kTagPixelXDimension, 'L', nullptr, &P::EXIF_ExifImageWidth},
      {kTagPixelYDimension, 'L', nullptr, &P::EXIF_ExifImageHeight},
      {kTagRelatedSoundFile, 'A', nullptr, nullptr, &P::EXIF_RelatedSoundFile},
      {kTagFlashEnergy, 'R', &P::EXIF_FlashEnergy},
      {kTagFocalPlaneXResolution, 'R', &P::EXIF_FocalPlaneXResolution},
      {kTagFocalPlaneYResolution, 'R', &P::EXIF_FocalPlaneYResolution},
      {kTagFocalPlaneResolutionUnit, 'H', nullptr, &P::EXIF_FocalPlaneResolutionUnit},
      {kTagExposureIndex, 'R', &P::EXIF_ExposureIndex},
      {kTagSensingMethod, 'H', nullptr, &P::EXIF_SensingMethod},
      {kTagFileSource, 'B', nullptr, &P::EXIF_FileSource},
      {kTagSceneType, 'B', nullptr, &P::EXIF_SceneType},
      {kTagCustomRendered, 'H', nullptr, &P::EXIF_CustomRendered},
      {kTagExposureMode, 'H', nullptr, &P::EXIF_ExposureMode},
      {kTagWhiteBalance, 'H', nullptr, &P::EXIF_WhiteBalance},
      {kTagDigitalZoomRatio, 'R', &P::EXIF_DigitalZoomRatio},
      {kTagFocalLengthIn35mmFilm, 'H', nullptr, &P::EXIF_FocalLengthIn35mmFilm},
      {kTagSceneCaptureType, 'H', nullptr, &P::EXIF_SceneCaptureType},
      {kTagGainControl, 'H', nullptr, &P::EXIF_GainControl},
      {kTagContrast, 'H', nullptr, &P::EXIF_Contrast},
      {kTagSaturation, 'H', nullptr, &P::EXIF_Saturation},
      {kTagSharpness, 'H', nullptr, &P::EXIF_Sharpness},
      {kTagSubjectDistanceRange, 'H', nullptr, &P::EXIF_SubjectDistanceRange},
      {kTagImageUniqueID, 'A', nullptr, nullptr, &P::EXIF_ImageUniqueID},
      {kTagCameraOwnerName, 'A', nullptr, nullptr, &P::EXIF_CameraOwnerName},
      {kTagBodySerialNumber, 'A', nullptr, nullptr, &P::EXIF_BodySerialNumber},
      {kTagLensMake, 'A', nullptr, nullptr, &P::EXIF_LensMake},
      {kTagLensModel, 'A', nullptr, nullptr, &P::EXIF_LensModel},
      {kTagLensSerialNumber, 'A', nullptr, nullptr, &P::EXIF_LensSerialNumber},
      {kTagGamma, 'R', &P::EXIF_Gamma},
  };
  return fields;
}

namespace {

// Writes one signed rational (SRATIONAL) out of line.
void WriteSRational(TVLTIFFIFDWriter& w, TVLStream& s, int tag, double v, bool& werr) {
  const TVLRational r = FloatToRational(v);
  uint8_t b[8];
  VLStore32(b, static_cast<uint32_t>(r.Numerator), true);
  VLStore32(b + 4, static_cast<uint32_t>(r.Denominator), true);
  const int64_t at = AlignWord(s, werr);
  if (at > 0xFFFFFFFFLL || !s.WriteBuffer(b, 8)) werr = true;
  else w.AddTag(tag, vlttSRATIONAL, static_cast<uint32_t>(at), 1);
}

bool Listed(const TIOParams& P, int tag) {
  return std::find(P.EXIF_Tags.begin(), P.EXIF_Tags.end(), tag) != P.EXIF_Tags.end();
}

// Builds a sub-directory in a side stream and appends it at an even position
// of Stream, relocated to where it lands. Returns its position, 0 when empty.
uint32_t AppendSubIFD(TVLStream& Stream, TVLTIFFIFDWriter& w, TVLMemoryStream& side, bool& werr) {
  if (w.Count() == 0) return 0;
  const int64_t dirInSide = w.WriteIFD(side, werr, 0);
  if (dirInSide == 0 && Stream.Position() == 0) {
    // Position 0 would read as "no directory": start two bytes in.
    const uint8_t pad[2] = {0, 0};
    if (!Stream.WriteBuffer(pad, 2)) return werr = true, 0;
  }
  const int64_t at = AlignWord(Stream, werr);
  if (werr || at > 0xFFFFFFFFLL - side.Size()) return werr = true, 0;
  // Relocated before it is copied, so that what it points into inside the
  // side stream (a nested directory, a maker note) moves along.
  RelocateIFD(side, side, true, at, dirInSide);
  if (!Stream.WriteBuffer(side.Memory(), static_cast<size_t>(side.Size()))) return werr = true, 0;
  return static_cast<uint32_t>(at + dirInSide);
}

// The maker note of the EXIF directory, as the global handling says.
void WriteMakerNote(TVLTIFFIFDWriter& ex, TVLMemoryStream& side, TIOParams& P, bool& werr) {
  const TVLMakerNotesHandling handling = VLGlobalSettings().EXIFMakerNotesHandling;
  TVLTagsHandler& note = P.EXIF_MakerNote;
  if (handling == vlmhDiscard) return;
  const bool parsed = note.Data().Size() >= 12;
  if (handling == vlmhDecodeOrMaintainRaw && parsed) {
    // Re-serialised in its layout; the offsets inside are relocated with the directory.
    const int64_t at = AlignWord(side, werr);
    const int64_t n = note.WriteToStream(side, 0);
    if (n > 0 && at <= 0xFFFFFFFFLL) {
      ex.AddTag(kTagMakerNote, vlttUNDEFINED, static_cast<uint32_t>(at), static_cast<int32_t>(n));
      return;
    }
  }
  if (note.UnparsedDataLength() > 4) ex.WriteArrayOfByte(side, kTagMakerNote, werr, note.UnparsedData(), vlttUNDEFINED);
}

// The interoperability sub-directory of the EXIF directory, when it has anything.
void WriteInterop(TVLTIFFIFDWriter& ex, TVLMemoryStream& side, const TIOParams& P, bool& werr) {
  TVLMemoryStream iside;
  TVLTIFFIFDWriter io;
  io.WriteString(iside, kTagInteropIndex, werr, P.EXIF_InteropIndex);
  if (P.EXIF_InteropVersion.size() == 4) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(P.EXIF_InteropVersion[static_cast<size_t>(i)])) << (8 * i);
    io.AddTag(kTagInteropVersion, vlttUNDEFINED, v, 4);
  }
  const uint32_t at = AppendSubIFD(side, io, iside, werr);
  if (at) ex.AddTag(kTagInteropIFD, vlttLONG, at, 1);
}

// The EXIF set of the page directory and its EXIF and GPS sub-directories.
void WriteExif(TVLStream& D, TVLTIFFIFDWriter& ifd, TIOParams& P, bool& werr) {
  ifd.WriteString(D, kTagImageDescription, werr, P.EXIF_ImageDescription);
  if (P.EXIF_XResolution() != 0) ifd.WriteSingleRational(D, kTagXResolution, nullptr, werr, P.EXIF_XResolution());
  if (P.EXIF_YResolution() != 0) ifd.WriteSingleRational(D, kTagYResolution, nullptr, werr, P.EXIF_YResolution());
  ifd.WriteSingleShort(kTagOrientation, static_cast<uint16_t>(P.TIFF_Orientation()));
  ifd.WriteSingleShort(kTagResolutionUnit, 2);
  ifd.WriteString(D, kTagSoftware, werr, P.EXIF_Software);
  if (P.EXIF_XPRating >= 0) ifd.WriteSingleShort(kTagXPRating, static_cast<uint16_t>(P.EXIF_XPRating));
  ifd.WriteWideString(D, kTagXPTitle, werr, P.EXIF_XPTitle);
  ifd.WriteWideString(D, kTagXPComment, werr, P.EXIF_XPComment);
  ifd.WriteWideString(D, kTagXPAuthor, werr, P.EXIF_XPAuthor);
  ifd.WriteWideString(D, kTagXPKeywords, werr, P.EXIF_XPKeywords);
  ifd.WriteWideString(D, kTagXPSubject, werr, P.EXIF_XPSubject);
  ifd.WriteString(D, kTagArtist, werr, P.EXIF_Artist);
  ifd.WriteString(D, kTagMake, werr, P.EXIF_Make);
  ifd.WriteString(D, kTagModel, werr, P.EXIF_Model);
  ifd.WriteString(D, kTagDateTime, werr, P.EXIF_DateTime);
  auto anySet = [](std::span<const double> v) { return std::any_of(v.begin(), v.end(), [](double d) { return d != -1; }); };
  if (anySet(P.EXIF_WhitePoint)) ifd.WriteMultiRational(D, kTagWhitePoint, werr, P.EXIF_WhitePoint);
  if (P.EXIF_YCbCrPositioning != 0) ifd.WriteSingleShort(kTagYCbCrPositioning, static_cast<uint16_t>(P.EXIF_YCbCrPositioning));
  if (anySet(P.EXIF_PrimaryChromaticities)) ifd.WriteMultiRational(D, kTagPrimaryChromaticities, werr, P.EXIF_PrimaryChromaticities);
  if (anySet(P.EXIF_YCbCrCoefficients)) ifd.WriteMultiRational(D, kTagYCbCrCoefficients, werr, P.EXIF_YCbCrCoefficients);
  if (anySet(P.EXIF_ReferenceBlackWhite)) ifd.WriteMultiRational(D, kTagReferenceBlackWhite, werr, P.EXIF_ReferenceBlackWhite);
  ifd.WriteString(D, kTagCopyright, werr, P.EXIF_Copyright);

  // EXIF sub-directory.
  TVLMemoryStream side;
  TVLTIFFIFDWriter ex;
  for (const TTIFFExifField& f : TIFFExifFields()) {
    const bool listed = Listed(P, f.Tag);
    switch (f.Kind) {
      case 'R':
        if (P.*f.Real != -1 || listed) ex.WriteSingleRational(side, f.Tag, nullptr, werr, std::max(P.*f.Real, 0.0));
        break;
      case 'S':
        if (P.*f.Real != -1 || listed) WriteSRational(ex, side, f.Tag, P.*f.Real, werr);
        break;
      case 'H':
        if (P.*f.Integer != -1 || listed) ex.WriteSingleShort(f.Tag, static_cast<uint16_t>(P.*f.Integer));
        break;
      case 'L':
        if (P.*f.Integer > 0) ex.WriteSingleLong(f.Tag, static_cast<uint32_t>(P.*f.Integer));
        break;
      case 'B':
        if (P.*f.Integer != -1 || listed) ex.WriteSingleUndefined(f.Tag, static_cast<uint8_t>(P.*f.Integer));
        break;
      case 'V':
        if ((P.*f.Text).size() == 4) {
          // Four characters held in the value field as UNDEFINED.
          const std::string& t = P.*f.Text;
          uint32_t v = 0;
          for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(t[i])) << (8 * i);
          ex.AddTag(f.Tag, vlttUNDEFINED, v, 4);
        }
        break;
      default:
        ex.WriteString(side, f.Tag, werr, P.*f.Text);
    }
  }
  {
    std::vector<uint16_t> iso;
    for (int v : P.EXIF_ISOSpeedRatings)
      if (v > 0) iso.push_back(static_cast<uint16_t>(v));
    if (!iso.empty()) ex.WriteMultiShort(side, kTagISOSpeedRatings, werr, iso);
    std::vector<uint16_t> area;
    for (int v : P.EXIF_SubjectArea)
      if (v >= 0) area.push_back(static_cast<uint16_t>(v));
    if (area.size() >= 2) ex.WriteMultiShort(side, kTagSubjectArea, werr, area);
    if (P.EXIF_SubjectLocation[0] >= 0 && P.EXIF_SubjectLocation[1] >= 0) {
      const uint16_t loc[2] = {static_cast<uint16_t>(P.EXIF_SubjectLocation[0]), static_cast<uint16_t>(P.EXIF_SubjectLocation[1])};
      ex.WriteMultiShort(side, kTagSubjectLocation, werr, loc);
    }
    if (anySet(P.EXIF_LensSpecification)) ex.WriteMultiRational(side, kTagLensSpecification, werr, P.EXIF_LensSpecification);
    if (!P.EXIF_UserComment.empty()) {
      // An 8-byte character code, then the text (UTF-16 for the Unicode code).
      std::string code = P.EXIF_UserCommentCode;
      const bool unicode = code.rfind("UNICODE", 0) == 0;
      if (code.empty()) code = "ASCII";
      code.resize(8, '\0');
      std::vector<uint8_t> bytes(code.begin(), code.end());
      for (char16_t c : P.EXIF_UserComment) {
        if (unicode) bytes.push_back(static_cast<uint8_t>(c)), bytes.push_back(static_cast<uint8_t>(c >> 8));
        else bytes.push_back(static_cast<uint8_t>(c));
      }
      ex.WriteArrayOfByte(side, kTagUserComment, werr, bytes, vlttUNDEFINED);
    }
  }
  WriteMakerNote(ex, side, P, werr);
  WriteInterop(ex, side, P, werr);
  const uint32_t exifAt = AppendSubIFD(D, ex, side, werr);
  if (exifAt) ifd.AddTag(kTagExifIFD, vlttLONG, exifAt, 1);

  // GPS sub-directory: each reference and its value only when the reference is set.
  TVLMemoryStream gside;
  TVLTIFFIFDWriter gps;
  // GPS references are one letter and its terminating zero, held in the value field.
  auto writeRef = [&](int tag, const std::string& ref) {
    gps.AddTag(tag, vlttASCII, static_cast<uint8_t>(ref[0]), 2);
  };
  auto dms = [&](int refTag, const std::string& ref, int tag, double d, double m, double sec) {
    if (ref.empty()) return;
    writeRef(refTag, ref);
    const double v[3] = {d, m, sec};
    gps.WriteMultiRational(gside, tag, werr, v);
  };
  if (!P.EXIF_GPSVersionID.empty()) {
    uint8_t v[4] = {0, 0, 0, 0};
    int part = 0, value = 0;
    for (char c : P.EXIF_GPSVersionID + ".") {
      if (c == '.') {
        if (part < 4) v[part++] = static_cast<uint8_t>(value);
        value = 0;
      } else if (c >= '0' && c <= '9') {
        value = std::min(value * 10 + (c - '0'), 255);
      }
    }
    gps.WriteMiniByteString(kGPSTagVersionID, std::string(reinterpret_cast<char*>(v), 4));
  }
  dms(kGPSTagLatitudeRef, P.EXIF_GPSLatitudeRef, kGPSTagLatitude, P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes, P.EXIF_GPSLatitudeSeconds);
  dms(kGPSTagLongitudeRef, P.EXIF_GPSLongitudeRef, kGPSTagLongitude, P.EXIF_GPSLongitudeDegrees, P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds);
  if (!P.EXIF_GPSAltitudeRef.empty()) {
    gps.WriteSingleByte(kGPSTagAltitudeRef, static_cast<uint8_t>(P.EXIF_GPSAltitudeRef[0] == '1' ? 1 : 0));
    gps.WriteSingleRational(gside, kGPSTagAltitude, nullptr, werr, P.EXIF_GPSAltitude);
  }
  if (P.EXIF_GPSTimeStampHour >= 0) {
    const double t[3] = {P.EXIF_GPSTimeStampHour, std::max(P.EXIF_GPSTimeStampMinute, 0.0),
                         std::max(P.EXIF_GPSTimeStampSecond, 0.0)};
    gps.WriteMultiRational(gside, kGPSTagTimeStamp, werr, t);
  }
  gps.WriteString(gside, kGPSTagSatellites, werr, P.EXIF_GPSSatellites);
  gps.WriteString(gside, kGPSTagStatus, werr, P.EXIF_GPSStatus);
  gps.WriteString(gside, kGPSTagMeasureMode, werr, P.EXIF_GPSMeasureMode);
  auto refValue = [&](int refTag, const std::string& ref, int tag, double v) {
    if (ref.empty()) return;
    writeRef(refTag, ref);
    gps.WriteSingleRational(gside, tag, nullptr, werr, v);
  };
  if (!P.EXIF_GPSMeasureMode.empty()) gps.WriteSingleRational(gside, kGPSTagDOP, nullptr, werr, P.EXIF_GPSDOP);
  refValue(kGPSTagSpeedRef, P.EXIF_GPSSpeedRef, kGPSTagSpeed, P.EXIF_GPSSpeed);
  refValue(kGPSTagTrackRef, P.EXIF_GPSTrackRef, kGPSTagTrack, P.EXIF_GPSTrack);
  refValue(kGPSTagImgDirectionRef, P.EXIF_GPSImgDirectionRef, kGPSTagImgDirection, P.EXIF_GPSImgDirection);
  gps.WriteString(gside, kGPSTagMapDatum, werr, P.EXIF_GPSMapDatum);
  dms(kGPSTagDestLatitudeRef, P.EXIF_GPSDestLatitudeRef, kGPSTagDestLatitude, P.EXIF_GPSDestLatitudeDegrees, P.EXIF_GPSDestLatitudeMinutes,
      P.EXIF_GPSDestLatitudeSeconds);
  dms(kGPSTagDestLongitudeRef, P.EXIF_GPSDestLongitudeRef, kGPSTagDestLongitude, P.EXIF_GPSDestLongitudeDegrees, P.EXIF_GPSDestLongitudeMinutes,
      P.EXIF_GPSDestLongitudeSeconds);
  refValue(kGPSTagDestBearingRef, P.EXIF_GPSDestBearingRef, kGPSTagDestBearing, P.EXIF_GPSDestBearing);
  refValue(kGPSTagDestDistanceRef, P.EXIF_GPSDestDistanceRef, kGPSTagDestDistance, P.EXIF_GPSDestDistance);
  gps.WriteString(gside, kGPSTagDateStamp, werr, P.EXIF_GPSDateStamp);
  const uint32_t gpsAt = AppendSubIFD(D, gps, gside, werr);
  if (gpsAt) ifd.AddTag(kTagGPSIFD, vlttLONG, gpsAt, 1);
}

}  // namespace

int TIFFSavePage(TVLStream& Stream, bool Insert, TVLBitmap* Bitmap, TProgressRec& Progress, TIOParams& Params,
                 TTIFFChainEnd* ChainEnd) {
  TTIFFWriterContext ctx;
  ctx.RefParams = &Params;
  TIOParams& P = Params;
  bool werr = false;  // short writes of the directory helpers
  std::unique_ptr<TVLBitmap> copy;
  TVLBitmap* W = Bitmap;
  bool invert = false;

  if (Bitmap && Bitmap->Width() > 0 && Bitmap->Height() > 0) {
    TVLPixelFormat pf = Bitmap->PixelFormat();
    const bool alpha = Bitmap->HasAlphaChannel(true);
    try {
      // Formats the page rows cannot hold directly travel as 24-bit colour.
      if (pf == vlCIELab || pf == vl32RGB || pf == vlNull) {
        copy = ConvertedCopy(*Bitmap, vl24RGB);
        W = copy.get();
        pf = vl24RGB;
      }
      if (P.TIFF_Compression == ioTIFF_JPEG) {
        P.BitsPerSample = 8;
        if (P.SamplesPerPixel != 1 && P.SamplesPerPixel != 3) P.SamplesPerPixel = 3;
      }
      if ((pf == vl1g || pf == vl24RGB) && P.SamplesPerPixel == 1 && P.BitsPerSample == 1)
        P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
      if (pf == vl24RGB && P.SamplesPerPixel <= 2 && P.BitsPerSample == 8) {
        if (!alpha) {
          P.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
          P.SamplesPerPixel = 1;
        } else {
          P.TIFF_PhotometInterpret = ioTIFF_RGB;
          P.SamplesPerPixel = 4;
          P.BitsPerSample = 8;
          P.TIFF_Compression = ioTIFF_UNCOMPRESSED;
        }
      }
      const bool bilevel = P.BitsPerSample == 1 && P.SamplesPerPixel == 1 && IsGreyPh(P.TIFF_PhotometInterpret);
      if (bilevel && pf != vl1g) {
        // W may be the copy made above: it stays alive until its successor exists.
        std::unique_ptr<TVLBitmap> bilevelCopy = pf == vl24RGB ? TwoColourBilevel(*W) : nullptr;
        if (!bilevelCopy) bilevelCopy = ConvertedCopy(*W, vl1g);
        copy = std::move(bilevelCopy);
        W = copy.get();
        pf = vl1g;
      } else if (!bilevel && pf == vl1g) {
        copy = ConvertedCopy(*W, vl24RGB);
        W = copy.get();
        pf = vl24RGB;
      }
      // JPEG takes 8-bit grey, colour or inks.
      if (P.TIFF_Compression == ioTIFF_JPEG || P.TIFF_Compression == ioTIFF_OLDJPEG) {
        const bool greyOut = P.TIFF_JPEGColorSpace == ioJPEG_GRAYLEV;
        if (!(pf == vl24RGB || pf == vlCMYK || (pf == vl8g && greyOut))) {
          copy = ConvertedCopy(*W, vl24RGB);
          W = copy.get();
          pf = vl24RGB;
        }
      }
    } catch (...) {
      Progress.Abort();
      return 0;
    }

    if (pf == vl24RGB) {
      const int spp = P.SamplesPerPixel, bits = P.BitsPerSample;
      const bool paletteOrGrey = spp == 1 && (bits <= 8 || bits == 16) &&
                                 (bits > 1 || P.TIFF_PhotometInterpret == ioTIFF_RGBPALETTE) &&
                                 P.TIFF_Compression != ioTIFF_JPEG && P.TIFF_Compression != ioTIFF_OLDJPEG;
      if (paletteOrGrey) {
        const int colours = std::min(1 << std::min(bits, 8), 256);
        std::vector<TRGB> map(256);
        ctx.qt = std::make_unique<TVLQuantizer>(*W, std::span<TRGB>(map), colours, false);
        if (ctx.qt->GrayScale()) {
          P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
        } else {
          P.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
          if (P.TIFF_Compression != ioTIFF_LZW && P.TIFF_Compression != ioTIFF_PACKBITS &&
              P.TIFF_Compression != ioTIFF_ZIP && P.TIFF_Compression != ioTIFF_DEFLATE)
            P.TIFF_Compression = ioTIFF_UNCOMPRESSED;
          if (P.BitsPerSample == 16) P.BitsPerSample = 8;
          P.InitColorMap(colours, reinterpret_cast<const uint8_t*>(map.data()));
          // The record's map is R,G,B; the quantizer's entries are B,G,R.
          uint8_t* cm = P.MutableColorMap();
          for (int i = 0; i < colours && cm; ++i) {
            cm[3 * i] = map[i].r, cm[3 * i + 1] = map[i].g, cm[3 * i + 2] = map[i].b;
          }
        }
      } else if (spp == 1 || spp == 4) {
        P.SamplesPerPixel = 3;
        P.BitsPerSample = 24;
        P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
      }
    }
    if (P.TIFF_PhotometInterpret == ioTIFF_RGBPALETTE && P.SamplesPerPixel > 1) P.TIFF_PhotometInterpret = ioTIFF_RGB;
    if (P.BitsPerSample > 8 && P.SamplesPerPixel != 1) {
      P.SamplesPerPixel = 3;
      P.BitsPerSample = 8;
      P.TIFF_PhotometInterpret = ioTIFF_RGB;
    }
    if (IsGreyPh(P.TIFF_PhotometInterpret) && P.BitsPerSample == 8 && P.SamplesPerPixel == 3)
      P.TIFF_PhotometInterpret = ioTIFF_RGB;
    if (P.TIFF_PhotometInterpret == ioTIFF_RGB && P.SamplesPerPixel == 1 && P.BitsPerSample == 1)
      P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
    if (P.TIFF_PhotometInterpret == ioTIFF_YCBCR && P.TIFF_Compression != ioTIFF_JPEG)
      P.TIFF_PhotometInterpret = ioTIFF_RGB;
    if (P.TIFF_PhotometInterpret == ioTIFF_RGB && P.SamplesPerPixel > 3) P.SamplesPerPixel = 3;
    // Colour rows that no palette was made for cannot be stored as one
    // grey or index sample (records asking for two or five samples, or a
    // depth the palette does not take): they are stored as colour.
    if (pf == vl24RGB && !ctx.qt && P.TIFF_Compression != ioTIFF_JPEG && P.TIFF_Compression != ioTIFF_OLDJPEG &&
        (IsGreyPh(P.TIFF_PhotometInterpret) || P.TIFF_PhotometInterpret == ioTIFF_RGBPALETTE)) {
      P.SamplesPerPixel = 3;
      P.BitsPerSample = 8;
      P.TIFF_PhotometInterpret = ioTIFF_RGB;
    }
    // Formats whose rows carry their own sample layout write that layout.
    switch (pf) {
      case vl48RGB:
        P.SamplesPerPixel = 3, P.BitsPerSample = 16, P.TIFF_PhotometInterpret = ioTIFF_RGB;
        break;
      case vlCMYK:
        P.SamplesPerPixel = 4, P.BitsPerSample = 8, P.TIFF_PhotometInterpret = ioTIFF_CMYK;
        break;
      case vl8p:
        P.SamplesPerPixel = 1, P.BitsPerSample = 8, P.TIFF_PhotometInterpret = ioTIFF_RGBPALETTE;
        break;
      case vl8g:
      case vl16g:
      case vl32f:
        P.SamplesPerPixel = 1, P.BitsPerSample = VLBitsPerPixel(pf), P.TIFF_PhotometInterpret = ioTIFF_BLACKISZERO;
        break;
      case vl1g:
        P.SamplesPerPixel = 1, P.BitsPerSample = 1;
        break;
      default:
        break;
    }

    // Writer context.
    switch (P.TIFF_PhotometInterpret) {
      case ioTIFF_WHITEISZERO:
      case ioTIFF_BLACKISZERO: ctx.Photomet = ioTIFF_BLACKISZERO; break;
      case ioTIFF_RGBPALETTE: ctx.Photomet = ioTIFF_RGBPALETTE; break;
      case ioTIFF_CMYK:
        ctx.Photomet = ioTIFF_CMYK;
        P.SamplesPerPixel = 4;
        break;
      case ioTIFF_CIELAB: ctx.Photomet = ioTIFF_CIELAB; break;
      default: ctx.Photomet = ioTIFF_RGB; break;
    }
    auto jpegSettings = [&] {
      ctx.jpegquality = P.TIFF_JPEGQuality;
      ctx.jpegcolorspace = P.TIFF_JPEGColorSpace;
      switch (ctx.jpegcolorspace) {
        case ioJPEG_RGB: ctx.Photomet = ioTIFF_RGB; break;
        case ioJPEG_GRAYLEV: ctx.Photomet = ioTIFF_BLACKISZERO; break;
        case ioJPEG_YCbCr: ctx.Photomet = ioTIFF_YCBCR; break;
        case ioJPEG_CMYK: ctx.Photomet = ioTIFF_CMYK; break;
        case ioJPEG_YCbCrK:
          ctx.Photomet = ioTIFF_RGB;
          ctx.jpegcolorspace = ioJPEG_RGB;
          break;
      }
    };
    const TIOTIFFPhotometInterpret photometBeforeFax = ctx.Photomet;
    switch (P.TIFF_Compression) {
      case ioTIFF_CCITT1D: ctx.Compression = 2, ctx.Photomet = ioTIFF_WHITEISZERO, invert = true; break;
      case ioTIFF_G3FAX1D: ctx.Compression = 3, ctx.T4Options = 0, ctx.Photomet = ioTIFF_WHITEISZERO, invert = true; break;
      case ioTIFF_G3FAX2D: ctx.Compression = 3, ctx.T4Options = 1, ctx.Photomet = ioTIFF_WHITEISZERO, invert = true; break;
      case ioTIFF_G4FAX: ctx.Compression = 4, ctx.Photomet = ioTIFF_WHITEISZERO, invert = true; break;
      case ioTIFF_LZW: ctx.Compression = 5, ctx.Predictor = 2; break;
      case ioTIFF_OLDJPEG: ctx.Compression = 6, jpegSettings(); break;
      case ioTIFF_JPEG: ctx.Compression = 7, jpegSettings(); break;
      case ioTIFF_PACKBITS: ctx.Compression = 32773; break;
      case ioTIFF_ZIP:
      case ioTIFF_DEFLATE: ctx.Compression = 32946; break;
      default: ctx.Compression = 1; break;
    }
    ctx.FillOrder = P.TIFF_FillOrder == 2 ? 2 : 1;
    if (ctx.Compression >= 2 && ctx.Compression <= 4 && pf != vl1g) {
      ctx.Compression = 1;
      invert = false;
      ctx.Photomet = photometBeforeFax;
    }
    // JPEG photometrics need rows the JPEG component can take.
    if (ctx.Compression == 6 || ctx.Compression == 7) {
      if (ctx.Photomet == ioTIFF_BLACKISZERO && pf == vlCMYK) ctx.Photomet = ioTIFF_CMYK;
      if (ctx.Photomet == ioTIFF_CMYK) P.SamplesPerPixel = 4;
      else if (ctx.Photomet == ioTIFF_BLACKISZERO) P.SamplesPerPixel = 1;
      else P.SamplesPerPixel = 3;
      P.BitsPerSample = 8;
    }
    ctx.BitsPerSample = P.BitsPerSample;
    ctx.hasalpha = W->HasAlphaChannel(false) && !W->AlphaChannelOpt()->Full();
    if (!(P.BitsPerSample == 8 && P.SamplesPerPixel == 3 && ctx.Photomet == ioTIFF_RGB && !ctx.hasalpha && pf == vl24RGB))
      ctx.Predictor = 1;
    const int colourSamples = pf == vl1g ? 1
                              : (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE) ? 1
                              : ctx.Photomet == ioTIFF_CMYK ? 4
                                                              : 3;
    ctx.hasalpha = ctx.hasalpha && (colourSamples == 3 || colourSamples == 4) &&
                   (ctx.Compression == 1 || ctx.Compression == 5 || ctx.Compression == 32773);
  }

  // --- header or insertion point -------------------------------------------
  const int64_t S = Stream.Position();
  int result = 1;
  int64_t linkPos = -1;
  uint32_t oldLink = 0;
  const bool appendAtKnownEnd =
      Insert && ChainEnd != nullptr && ChainEnd->LinkPos >= 0 && P.TIFF_ImageIndex() >= ChainEnd->Pages;
  if (appendAtKnownEnd) {
    linkPos = ChainEnd->LinkPos;
    result = ChainEnd->Pages + 1;
    Stream.Seek(0, soEnd);
  } else if (Insert) {
    int pages = 0;
    if (!FindInsertionLink(Stream, S, P.TIFF_ImageIndex(), linkPos, oldLink, pages)) {
      Progress.Abort();
      return 0;
    }
    result = pages;
    Stream.Seek(0, soEnd);
  } else {
    const uint8_t zeros[8] = {};
    if (!Stream.WriteBuffer(zeros, 8)) {
      Progress.Abort();
      return 0;
    }
  }
  // Directory-only pages keep their tag data apart and append it behind the directory.
  std::unique_ptr<TVLMemoryStream> side;
  if (!W && !Insert) side = std::make_unique<TVLMemoryStream>();
  TVLStream& D = side ? static_cast<TVLStream&>(*side) : Stream;

  TVLTIFFIFDWriter ifd;
  // Description and resolution, or the EXIF set.
  if (P.EXIF_HasEXIFData) {
    WriteExif(D, ifd, P, werr);
  } else {
    ifd.WriteString(D, kTagImageDescription, werr, P.TIFF_ImageDescription);
    ifd.WriteSingleRational(D, kTagXResolution, nullptr, werr, P.DpiX());
    ifd.WriteSingleRational(D, kTagYResolution, nullptr, werr, P.DpiY());
    ifd.WriteSingleShort(kTagResolutionUnit, 2);
  }

  if (W && W->Width() > 0 && W->Height() > 0) {
    const TVLPixelFormat pf = W->PixelFormat();
    const int width = W->Width(), height = W->Height();
    const int bits = P.BitsPerSample;
    int spp;
    if (pf == vl1g) spp = 1;
    else if (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE) spp = 1;
    else if (ctx.Photomet == ioTIFF_CMYK) spp = 4;
    else spp = 3;
    if (ctx.hasalpha) ++spp;
    int bitsPerSample;
    switch (pf) {
      case vl1g: bitsPerSample = 1; break;
      case vl8p:
      case vl8g: bitsPerSample = 8; break;
      case vl16g: bitsPerSample = 16; break;
      case vl32f: bitsPerSample = 32; break;
      case vl48RGB: bitsPerSample = 16; break;
      default:
        bitsPerSample = (ctx.Photomet == ioTIFF_BLACKISZERO || ctx.Photomet == ioTIFF_RGBPALETTE) ? bits : 8;
    }
    if (ctx.Compression == 6 || ctx.Compression == 7) bitsPerSample = 8;
    const uint64_t rowBytes64 =
        pf == vl1g ? (static_cast<uint64_t>(width) + 7) / 8
                   : (static_cast<uint64_t>(width) * static_cast<uint64_t>(spp) * static_cast<uint64_t>(bitsPerSample) + 7) / 8;
    if (rowBytes64 > (uint64_t(1) << 31)) {
      Progress.Abort();
      return 0;
    }
    const size_t R = static_cast<size_t>(rowBytes64);
    const bool jpeg = ctx.Compression == 6 || ctx.Compression == 7;
    const TTIFFStripLayout layout =
        TIFFStripLayout(static_cast<int64_t>(W->RowLen()), height, P.TIFF_StripCount, jpeg || ctx.Compression == 32946);
    std::vector<uint32_t> offsets, counts;
    if (auto* ms = dynamic_cast<TVLMemoryStream*>(&Stream))
      ms->SetCapacity(Stream.Position() + static_cast<int64_t>(R) * (height + 1));

    const TVLDataAccess oldAccess = W->Access();
    W->SetAccess(vldRead);
    std::vector<uint8_t> row(R + 8), tmp;
    TVLBitmap* alphaCh = ctx.hasalpha ? W->AlphaChannelOpt() : nullptr;
    const bool quantized = ctx.qt && pf == vl24RGB;

    // Produces row y of the page in row[] (R bytes); false when the caller asked to stop.
    auto makeRow = [&](int y) {
      const uint8_t* src = W->GetScanline(y);
      const uint8_t* a = alphaCh ? alphaCh->GetScanline(y) : nullptr;
      uint8_t* out = row.data();
      // Only packed sub-byte samples need a clean row; every other path writes all R bytes.
      if (quantized && bits < 8) std::memset(out, 0, R);
      switch (pf) {
        case vl1g: {
          const size_t n = (static_cast<size_t>(width) + 7) / 8;
          if (invert)
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~src[i]);
          else
            std::memcpy(out, src, n);
          break;
        }
        case vl8p:
        case vl8g: std::memcpy(out, src, static_cast<size_t>(width)); break;
        case vl16g: std::memcpy(out, src, static_cast<size_t>(width) * 2); break;
        case vl32f: std::memcpy(out, src, static_cast<size_t>(width) * 4); break;
        case vl48RGB: {
          std::memcpy(out, src, static_cast<size_t>(width) * 6);
          break;
        }
        case vlCMYK: {
          const int s = ctx.hasalpha ? 5 : 4;
          for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 4; ++c) out[x * s + c] = static_cast<uint8_t>(255 - src[4 * x + c]);
            if (ctx.hasalpha) out[x * s + 4] = a[x];
          }
          break;
        }
        default: {  // vl24RGB
          const TRGB* px = reinterpret_cast<const TRGB*>(src);
          if (ctx.Photomet == ioTIFF_CMYK) {
            tmp.resize(static_cast<size_t>(width) * 4);
            VLConvertColorRow(src, vlcmsBGR, tmp.data(), vlcmsCMYK, width, &P);
            const int s = ctx.hasalpha ? 5 : 4;
            for (int x = 0; x < width; ++x) {
              for (int c = 0; c < 4; ++c) out[x * s + c] = static_cast<uint8_t>(255 - tmp[4 * x + c]);
              if (ctx.hasalpha) out[x * s + 4] = a[x];
            }
          } else if (ctx.Photomet == ioTIFF_CIELAB) {
            VLConvertColorRow(src, vlcmsBGR, out, vlcmsCIELab, width, &P);
          } else if (quantized) {
            for (int x = 0; x < width; ++x) {
              const int idx = std::max(ctx.qt->GetRGBIndex(px[x]), 0);
              if (bits == 8) out[x] = static_cast<uint8_t>(idx);
              else if (bits == 16) VLStore16(out + 2 * x, static_cast<uint16_t>(idx * 257), true);
              else {
                const size_t bit = static_cast<size_t>(x) * bits;
                for (int b = 0; b < bits; ++b)
                  if (idx & (1 << (bits - 1 - b))) out[(bit + b) >> 3] |= static_cast<uint8_t>(0x80 >> ((bit + b) & 7));
              }
            }
          } else if (ctx.hasalpha) {
            for (int x = 0; x < width; ++x) {
              out[x * 4] = px[x].r, out[x * 4 + 1] = px[x].g, out[x * 4 + 2] = px[x].b;
              out[x * 4 + 3] = a[x];
            }
          } else if (ctx.Predictor == 2) {
            const size_t n = static_cast<size_t>(width) * 3;
            VLApplyHorizontalPredictorFromBGR(std::span<const uint8_t>(src, n), std::span<uint8_t>(out, n), width);
          } else {
            const size_t n = static_cast<size_t>(width) * 3;
            VLSwapRedBlue(std::span<const uint8_t>(src, n), std::span<uint8_t>(out, n), width);
          }
        }
      }
      if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>(int64_t(y) * 100 / height));
      return !Progress.IsAborting();
    };

    TStreamSink sink(Stream);
    bool stopped = false;
    auto stripStart = [&]() -> bool {
      const int64_t pos = Stream.Position();
      if (pos < 0 || pos > 0xFFFFFFFFLL) return false;  // classic offsets are 32-bit
      offsets.push_back(static_cast<uint32_t>(pos));
      sink.ResetCount();
      return true;
    };
    auto stripEnd = [&]() -> bool {
      if (!sink.Flush() || sink.Count() > 0xFFFFFFFFull) return false;
      counts.push_back(static_cast<uint32_t>(sink.Count()));
      return true;
    };
    std::vector<uint8_t> jpegStream;
    size_t sos = 0;
    if (jpeg) {
      VLJpegSpace in = vljsRGB, outSpace = vljsYCbCr;
      switch (ctx.Photomet) {
        case ioTIFF_BLACKISZERO:
          in = pf == vl8g ? vljsGray : vljsRGB;
          outSpace = vljsGray;
          break;
        case ioTIFF_CMYK: in = outSpace = vljsCMYK; break;
        case ioTIFF_RGB: outSpace = vljsRGB; break;
        default: break;
      }
      // The bitmap's B,G,R rows go to libjpeg as they are.
      if (in == vljsRGB && pf == vl24RGB) in = vljsBGR;
      const size_t inRow = static_cast<size_t>(width) * (in == vljsGray ? 1 : in == vljsCMYK ? 4 : 3);
      std::vector<uint8_t> jrow(inRow);
      std::string err;
      auto rows = [&](int y) -> std::span<const uint8_t> {
        const uint8_t* src = W->GetScanline(y);
        if (in == vljsBGR) {
          if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>(int64_t(y) * 100 / height));
          if (Progress.IsAborting()) return {};
          return std::span<const uint8_t>(src, inRow);
        }
        if (in == vljsGray) {
          std::memcpy(jrow.data(), src, inRow);
        } else if (in == vljsCMYK) {
          if (pf == vlCMYK) {
            for (size_t i = 0; i < inRow; ++i) jrow[i] = static_cast<uint8_t>(255 - src[i]);
          } else {
            VLConvertColorRow(src, vlcmsBGR, jrow.data(), vlcmsCMYK, width, &P);
            for (auto& b : jrow) b = static_cast<uint8_t>(255 - b);
          }
        } else {
          const TRGB* px = reinterpret_cast<const TRGB*>(src);
          for (int x = 0; x < width; ++x) jrow[3 * x] = px[x].r, jrow[3 * x + 1] = px[x].g, jrow[3 * x + 2] = px[x].b;
        }
        if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>(int64_t(y) * 100 / height));
        if (Progress.IsAborting()) return {};
        return jrow;
      };
      if (ctx.Compression == 7) {
        // The stream is the page's one strip: it goes to the file as libjpeg produces it.
        AlignWord(Stream, werr);
        const int64_t pos = Stream.Position();
        stopped = werr || !stripStart() ||
                  !VLJpegEncodeTo(width, height, in, outSpace, ctx.jpegquality, rows,
                                  [&](std::span<const uint8_t> bytes) { return sink.Write(bytes.data(), bytes.size()); },
                                  err) ||
                  !stripEnd() || static_cast<uint64_t>(pos) + counts.back() > 0xFFFFFFFFull;
      } else if (!VLJpegEncode(width, height, in, outSpace, ctx.jpegquality, rows, jpegStream, err)) {
        stopped = true;
      }
      if (!stopped && ctx.Compression == 6) {
        for (size_t i = 2; i + 1 < jpegStream.size(); ++i)
          if (jpegStream[i] == 0xFF && jpegStream[i + 1] == 0xDA) {
            sos = i;
            break;
          }
      }
      if (!stopped && ctx.Compression == 6) {
        AlignWord(Stream, werr);
        const int64_t pos = Stream.Position();
        if (pos > 0xFFFFFFFFLL - static_cast<int64_t>(jpegStream.size()) || !Stream.WriteBuffer(jpegStream.data(), jpegStream.size())) {
          stopped = true;
        } else {
          offsets.push_back(static_cast<uint32_t>(pos + sos));
          counts.push_back(static_cast<uint32_t>(jpegStream.size() - sos));
          ifd.WriteSingleShort(kTagJPEGProc, 1);
          ifd.WriteSingleLong(kTagJPEGInterchangeFormat, static_cast<uint32_t>(pos));
          ifd.WriteSingleLong(kTagJPEGInterchangeFormatLength, static_cast<uint32_t>(jpegStream.size()));
          const uint16_t sub[2] = {2, 2};
          ifd.WriteMultiShort(Stream, kTagYCbCrSubSampling, werr, sub);
        }
      }
    } else {
      std::unique_ptr<TVLLZWEncoder> lzw;
      std::unique_ptr<TVLCCITTEncoder> fax;
      std::unique_ptr<TVLDeflateEncoder> zip;
      std::vector<uint8_t> packed;
      bool* abortFlag = &werr;
      if (ctx.Compression == 5) lzw = std::make_unique<TVLLZWEncoder>(sink, abortFlag);
      if (ctx.Compression == 32946) zip = std::make_unique<TVLDeflateEncoder>(P.TIFF_ZIPCompression);
      if (ctx.Compression >= 2 && ctx.Compression <= 4) {
        TVLFaxCoding coding = ctx.Compression == 2 ? vlfMH : ctx.Compression == 4 ? vlfG4 : ctx.T4Options & 1 ? vlfG3_2D : vlfG3_1D;
        // Fax data wants 0 for white: the page rows are already inverted.
        fax = std::make_unique<TVLCCITTEncoder>(sink, coding, width, ctx.FillOrder, abortFlag);
      }
      int y = 0;
      for (int64_t s = 0; s < layout.Strips && !stopped; ++s) {
        if (!stripStart()) {
          stopped = true;
          break;
        }
        const int rows = static_cast<int>(std::min<int64_t>(layout.RowsPerStrip, height - y));
        for (int r = 0; r < rows && !stopped; ++r, ++y) {
          // The encoders take the rows of the fax page with 1 meaning black.
          if (!makeRow(y)) {
            stopped = true;
            break;
          }
          const std::span<const uint8_t> rs(row.data(), R);
          bool ok = true;
          switch (ctx.Compression) {
            case 5: ok = lzw->EncodeRow(rs); break;
            case 32773:
              packed.clear();
              VLPackBitsEncodeRow(rs, packed);
              ok = sink.Write(packed.data(), packed.size());
              break;
            case 32946:
              packed.clear();
              ok = zip->Write(rs, packed) && sink.Write(packed.data(), packed.size());
              break;
            case 2:
            case 3:
            case 4: ok = fax->EncodeRow(rs); break;
            default: ok = sink.Write(rs.data(), rs.size()); break;
          }
          if (!ok || werr || sink.Failed()) stopped = true;
        }
        if (stopped) break;
        bool ok = true;
        if (lzw) ok = lzw->EndStrip();
        if (fax) ok = fax->EndStrip();
        if (zip) {
          packed.clear();
          ok = zip->Finish(packed) && sink.Write(packed.data(), packed.size());
        }
        if (!ok || werr || !stripEnd()) stopped = true;
      }
    }
    W->SetAccess(oldAccess);
    if (stopped || werr || Progress.IsAborting()) {
      Progress.Abort();
      return Insert ? 0 : 0;
    }

    // Image tags.
    ifd.WriteSingleLong(kTagNewSubfileType, static_cast<uint32_t>(P.TIFF_NewSubfileType));
    ifd.WriteSingleLong(kTagImageWidth, static_cast<uint32_t>(width));
    ifd.WriteSingleLong(kTagImageLength, static_cast<uint32_t>(height));
    {
      std::vector<uint16_t> bps(static_cast<size_t>(spp), static_cast<uint16_t>(bitsPerSample));
      ifd.WriteMultiShort(Stream, kTagBitsPerSample, werr, bps);
    }
    ifd.WriteSingleShort(kTagCompression, static_cast<uint16_t>(ctx.Compression));
    uint16_t ph;
    if (pf == vl1g) {
      ph = ctx.Photomet == ioTIFF_WHITEISZERO ? 0 : 1;
    } else {
      switch (ctx.Photomet) {
        case ioTIFF_BLACKISZERO: ph = 1; break;
        case ioTIFF_RGBPALETTE: ph = 3; break;
        case ioTIFF_CMYK: ph = 5; break;
        case ioTIFF_YCBCR: ph = 6; break;
        case ioTIFF_CIELAB: ph = 8; break;
        default: ph = 2;
      }
    }
    ifd.WriteSingleShort(kTagPhotometric, ph);
    const bool faxCode = ctx.Compression >= 2 && ctx.Compression <= 4;
    if (faxCode) ifd.WriteSingleShort(kTagFillOrder, static_cast<uint16_t>(ctx.FillOrder));
    ifd.WriteString(Stream, kTagDocumentName, werr, P.TIFF_DocumentName);
    if (offsets.size() == 1) ifd.WriteSingleLong(kTagStripOffsets, offsets[0]);
    else ifd.WriteMultiLongEx(Stream, kTagStripOffsets, werr, offsets);
    ifd.WriteSingleShort(kTagSamplesPerPixel, static_cast<uint16_t>(spp));
    ifd.WriteSingleLong(kTagRowsPerStrip, static_cast<uint32_t>(jpeg || ctx.Compression == 32946 ? height : layout.RowsPerStrip));
    if (counts.size() == 1) ifd.WriteSingleLong(kTagStripByteCounts, counts[0]);
    else ifd.WriteMultiLongEx(Stream, kTagStripByteCounts, werr, counts);
    if (faxCode) ifd.WriteSingleShort(kTagPlanarConfig, 1);
    ifd.WriteString(Stream, kTagPageName, werr, P.TIFF_PageName);
    if (P.TIFF_XPos != 0) ifd.WriteSingleRational(Stream, kTagXPosition, nullptr, werr, P.TIFF_XPos);
    if (P.TIFF_YPos != 0) ifd.WriteSingleRational(Stream, kTagYPosition, nullptr, werr, P.TIFF_YPos);
    // T4Options belongs to Group 3 pages and T6Options to Group 4 pages only;
    // either on the other kind is an unknown tag to other readers.
    if (ctx.Compression == 3) ifd.WriteSingleLong(kTagT4Options, static_cast<uint32_t>(ctx.T4Options));
    if (ctx.Compression == 4) ifd.WriteSingleLong(kTagT6Options, 0);
    if (P.TIFF_PageNumber >= 0 || P.TIFF_PageCount >= 0) {
      const uint16_t pn[2] = {static_cast<uint16_t>(std::max(P.TIFF_PageNumber, 0)),
                              static_cast<uint16_t>(std::max(P.TIFF_PageCount, 0))};
      ifd.WriteMultiShort(Stream, kTagPageNumber, werr, pn);
    }
    if (ctx.Predictor == 2 && ctx.Compression == 5) ifd.WriteSingleShort(kTagPredictor, 2);
    if (ph == 3) {
      // ColorMap holds 2^bits entries per channel.
      const size_t entries = size_t(1) << bitsPerSample;
      std::vector<uint16_t> cm(3 * entries, 0);
      for (size_t i = 0; i < std::min<size_t>(entries, 256); ++i) {
        TRGB c{};
        if (pf == vl8p) c = W->GetPalette(static_cast<int>(i));
        else if (i < static_cast<size_t>(P.ColorMapCount())) c = CreateRGB(P.ColorMap()[3 * i], P.ColorMap()[3 * i + 1], P.ColorMap()[3 * i + 2]);
        cm[i] = static_cast<uint16_t>(c.r * 257);
        cm[entries + i] = static_cast<uint16_t>(c.g * 257);
        cm[2 * entries + i] = static_cast<uint16_t>(c.b * 257);
      }
      ifd.WriteMultiShort(Stream, kTagColorMap, werr, cm);
    }
    if (faxCode) ifd.WriteSingleShort(kTagCleanFaxData, 0);
    if (ctx.hasalpha) ifd.WriteSingleShort(kTagExtraSamples, 1);
    if (pf == vl32f) ifd.WriteSingleShort(kTagSampleFormat, 3);
    if (!P.XMP_Info.empty())
      ifd.WriteArrayOfByte(Stream, kTagXMP, werr,
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(P.XMP_Info.data()), P.XMP_Info.size()));
    if (!P.IPTC_Info.empty()) {
      // IPTC travels as LONGs: the buffer padded to a multiple of four bytes.
      std::vector<uint8_t> iptc = P.IPTC_Info;
      iptc.resize((iptc.size() + 3) / 4 * 4, 0);
      const int64_t at = AlignWord(Stream, werr);
      if (at > 0xFFFFFFFFLL || !Stream.WriteBuffer(iptc.data(), iptc.size())) werr = true;
      else ifd.AddTag(kTagIPTC, vlttLONG, static_cast<uint32_t>(at), static_cast<int32_t>(iptc.size() / 4));
    }
    if (P.HasImagingAnnot()) ifd.WriteArrayOfByte(Stream, kTagWangAnnotation, werr, P.ImagingAnnot());
    ifd.WriteArrayOfByte(Stream, VLGlobalSettings().ObjectsTIFFTag, werr, P.VelloroAnnot);
    ifd.WriteArrayOfByte(Stream, kTagPhotoshop, werr, P.TIFF_PhotoshopImageResources);
    if (P.HasInputICCProfile() && P.InputICCProfile().IsValid() && !P.InputICCProfile().IsApplied)
      ifd.WriteArrayOfByte(Stream, kTagICCProfile, werr, P.InputICCProfile().Raw, vlttUNDEFINED);
    if (P.TIFF_PhotoshopImageSourceData) ifd.WriteStream(Stream, kTagImageSourceData, werr, P.TIFF_PhotoshopImageSourceData.get());

    P.BitsPerSample = bitsPerSample;
    P.SamplesPerPixel = spp;
    P.TIFF_PhotometInterpret = pf == vl1g && ph == 0 ? ioTIFF_WHITEISZERO : ctx.Photomet;
    switch (ctx.Compression) {
      case 1: P.TIFF_Compression = ioTIFF_UNCOMPRESSED; break;
      case 5: P.TIFF_Compression = ioTIFF_LZW; break;
      case 32773: P.TIFF_Compression = ioTIFF_PACKBITS; break;
      default: break;
    }
  }

  // --- directory and link ---------------------------------------------------
  if (werr) {
    Progress.Abort();
    return 0;
  }
  const int64_t dirPos = AlignWord(Stream, werr);
  if (dirPos > 0xFFFFFFFFLL) {
    Progress.Abort();
    return 0;
  }
  uint8_t link[4];
  VLStore32(link, static_cast<uint32_t>(dirPos), true);
  int64_t newLinkPos = -1;
  if (Insert) {
    Stream.Seek(dirPos, soBeginning);
    ifd.WriteIFD(Stream, werr, oldLink);
    if (werr) return Progress.Abort(), 0;
    const int64_t end = Stream.Position();
    newLinkPos = end - 4;
    Stream.Seek(linkPos, soBeginning);
    if (!Stream.WriteBuffer(link, 4)) werr = true;
    Stream.Seek(end, soBeginning);
  } else {
    Stream.Seek(dirPos, soBeginning);
    const int64_t at = ifd.WriteIFD(Stream, werr, 0);
    newLinkPos = Stream.Position() - 4;
    if (side && !werr) {
      const int64_t base = at + 2 + 12 * static_cast<int64_t>(ifd.Count()) + 4;
      RelocateIFD(Stream, *side, true, base, at);
      Stream.Seek(base, soBeginning);
      if (!Stream.WriteBuffer(side->Memory(), static_cast<size_t>(side->Size()))) werr = true;
    }
    const int64_t end = Stream.Position();
    Stream.Seek(S, soBeginning);
    const uint8_t head[4] = {'I', 'I', kTIFFMagic, 0};
    if (!Stream.WriteBuffer(head, 4) || !Stream.WriteBuffer(link, 4)) werr = true;
    Stream.Seek(end, soBeginning);
  }
  if (werr) {
    Progress.Abort();
    return 0;
  }
  // Only a page that became the last one moves the end; an insertion in
  // front of a page leaves it where it was.
  if (ChainEnd != nullptr && (!Insert || appendAtKnownEnd || oldLink == 0)) {
    ChainEnd->LinkPos = newLinkPos;
    ChainEnd->Pages = result;
  } else if (ChainEnd != nullptr) {
    ChainEnd->Pages = result;
  }
  return result;
}
