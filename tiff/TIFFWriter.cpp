// The page writer: negotiates the layout (TIFFWriterLayout), makes the
// stored rows, codes them strip by strip through the codec table, writes the
// directory with the record's metadata and links it into the chain.
#include "tiff/TIFFWriter.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include "imaging/GlobalSettings.h"
#include "imaging/PixelConversion.h"
#include "tiff/CodecIO.h"
#include "tiff/JPEGCodec.h"
#include "tiff/Predictor.h"
#include "tiff/StripCodec.h"
#include "tiff/TIFFHeader.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFRowSource.h"
#include "tiff/TIFFTags.h"
#include "tiff/TIFFWriterLayout.h"
#include "tiff/TagsHandler.h"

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

// What a save keeps from page to page.
struct TTIFFSaveScratch {
  std::vector<uint8_t> SinkBlock;               // the stream sink's block
  std::unique_ptr<TVLEncoderScratch> Encoder;  // the encoder's compressor and buffers
};

TTIFFChainEnd::TTIFFChainEnd() = default;
TTIFFChainEnd::~TTIFFChainEnd() = default;
TTIFFChainEnd::TTIFFChainEnd(TTIFFChainEnd&&) noexcept = default;
TTIFFChainEnd& TTIFFChainEnd::operator=(TTIFFChainEnd&&) noexcept = default;

namespace {

// Collects the encoders' bytes and writes them to the stream in large blocks,
// in a block borrowed from the save's scratch and given back at the end.
class TStreamSink final : public TVLCodecSink {
 public:
  TStreamSink(TVLStream& s, std::vector<uint8_t>& block) : fS(s), fHome(block) {
    fBuf.swap(block);
    fBuf.clear();
    fBuf.reserve(kBlock);
  }
  ~TStreamSink() override { fHome.swap(fBuf); }
  TStreamSink(const TStreamSink&) = delete;
  TStreamSink& operator=(const TStreamSink&) = delete;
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
  std::vector<uint8_t>& fHome;
  std::vector<uint8_t> fBuf;
  uint64_t fCount = 0;
  bool fFailed = false;
};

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
  if (handling == vlmhDiscard) return;
  TVLTagsHandler note(P.EXIF_MakerNote);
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

// Four characters held in the value field as UNDEFINED.
void AddVersion(TVLTIFFIFDWriter& w, int tag, const std::string& t) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(t[static_cast<size_t>(i)])) << (8 * i);
  w.AddTag(tag, vlttUNDEFINED, v, 4);
}

// The interoperability sub-directory of the EXIF directory, when it has anything.
void WriteInterop(TVLTIFFIFDWriter& ex, TVLMemoryStream& side, const TIOParams& P, bool& werr) {
  TVLMemoryStream iside;
  TVLTIFFIFDWriter io;
  io.WriteString(iside, kTagInteropIndex, werr, P.EXIF_InteropIndex);
  if (P.EXIF_InteropVersion.size() == 4) AddVersion(io, kTagInteropVersion, P.EXIF_InteropVersion);
  const uint32_t at = AppendSubIFD(side, io, iside, werr);
  if (at) ex.AddTag(kTagInteropIFD, vlttLONG, at, 1);
}

bool AnySet(std::span<const double> v) {
  return std::any_of(v.begin(), v.end(), [](double d) { return d != -1; });
}

// The EXIF fields that live in the page directory itself.
void WriteExifPageFields(TVLStream& D, TVLTIFFIFDWriter& ifd, const TIOParams& P, bool& werr) {
  ifd.WriteString(D, kTagImageDescription, werr, P.EXIF_ImageDescription);
  if (P.EXIF_XResolution() != 0) ifd.WriteSingleRational(D, kTagXResolution, nullptr, werr, P.EXIF_XResolution());
  if (P.EXIF_YResolution() != 0) ifd.WriteSingleRational(D, kTagYResolution, nullptr, werr, P.EXIF_YResolution());
  ifd.WriteSingleShort(kTagOrientation, static_cast<uint16_t>(P.TIFF_Orientation()));
  ifd.WriteSingleShort(kTagResolutionUnit, kResUnitInch);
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
  if (AnySet(P.EXIF_WhitePoint)) ifd.WriteMultiRational(D, kTagWhitePoint, werr, P.EXIF_WhitePoint);
  if (P.EXIF_YCbCrPositioning != 0) ifd.WriteSingleShort(kTagYCbCrPositioning, static_cast<uint16_t>(P.EXIF_YCbCrPositioning));
  if (AnySet(P.EXIF_PrimaryChromaticities)) ifd.WriteMultiRational(D, kTagPrimaryChromaticities, werr, P.EXIF_PrimaryChromaticities);
  if (AnySet(P.EXIF_YCbCrCoefficients)) ifd.WriteMultiRational(D, kTagYCbCrCoefficients, werr, P.EXIF_YCbCrCoefficients);
  if (AnySet(P.EXIF_ReferenceBlackWhite)) ifd.WriteMultiRational(D, kTagReferenceBlackWhite, werr, P.EXIF_ReferenceBlackWhite);
  ifd.WriteString(D, kTagCopyright, werr, P.EXIF_Copyright);
}

// The scalar fields of the EXIF table: a field is written when set, or when
// the page it was read from had it.
void WriteExifScalars(TVLTIFFIFDWriter& ex, TVLMemoryStream& side, const TIOParams& P, bool& werr) {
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
        if ((P.*f.Text).size() == 4) AddVersion(ex, f.Tag, P.*f.Text);
        break;
      default:
        ex.WriteString(side, f.Tag, werr, P.*f.Text);
    }
  }
}

// The EXIF fields of several values, and the user comment.
void WriteExifArrays(TVLTIFFIFDWriter& ex, TVLMemoryStream& side, const TIOParams& P, bool& werr) {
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
  if (AnySet(P.EXIF_LensSpecification)) ex.WriteMultiRational(side, kTagLensSpecification, werr, P.EXIF_LensSpecification);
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

// The GPS directory's version: the dotted text as four bytes.
std::string GPSVersionBytes(const std::string& dotted) {
  uint8_t v[4] = {0, 0, 0, 0};
  int part = 0, value = 0;
  for (char c : dotted + ".") {
    if (c == '.') {
      if (part < 4) v[part++] = static_cast<uint8_t>(value);
      value = 0;
    } else if (c >= '0' && c <= '9') {
      value = std::min(value * 10 + (c - '0'), 255);
    }
  }
  return std::string(reinterpret_cast<char*>(v), 4);
}

// The GPS sub-directory: each reference and its value only when the reference is set.
void WriteGPS(TVLTIFFIFDWriter& gps, TVLMemoryStream& gside, const TIOParams& P, bool& werr) {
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
  auto refValue = [&](int refTag, const std::string& ref, int tag, double v) {
    if (ref.empty()) return;
    writeRef(refTag, ref);
    gps.WriteSingleRational(gside, tag, nullptr, werr, v);
  };
  if (!P.EXIF_GPSVersionID.empty()) gps.WriteMiniByteString(kGPSTagVersionID, GPSVersionBytes(P.EXIF_GPSVersionID));
  dms(kGPSTagLatitudeRef, P.EXIF_GPSLatitudeRef, kGPSTagLatitude, P.EXIF_GPSLatitudeDegrees, P.EXIF_GPSLatitudeMinutes,
      P.EXIF_GPSLatitudeSeconds);
  dms(kGPSTagLongitudeRef, P.EXIF_GPSLongitudeRef, kGPSTagLongitude, P.EXIF_GPSLongitudeDegrees,
      P.EXIF_GPSLongitudeMinutes, P.EXIF_GPSLongitudeSeconds);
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
  if (!P.EXIF_GPSMeasureMode.empty()) gps.WriteSingleRational(gside, kGPSTagDOP, nullptr, werr, P.EXIF_GPSDOP);
  refValue(kGPSTagSpeedRef, P.EXIF_GPSSpeedRef, kGPSTagSpeed, P.EXIF_GPSSpeed);
  refValue(kGPSTagTrackRef, P.EXIF_GPSTrackRef, kGPSTagTrack, P.EXIF_GPSTrack);
  refValue(kGPSTagImgDirectionRef, P.EXIF_GPSImgDirectionRef, kGPSTagImgDirection, P.EXIF_GPSImgDirection);
  gps.WriteString(gside, kGPSTagMapDatum, werr, P.EXIF_GPSMapDatum);
  dms(kGPSTagDestLatitudeRef, P.EXIF_GPSDestLatitudeRef, kGPSTagDestLatitude, P.EXIF_GPSDestLatitudeDegrees,
      P.EXIF_GPSDestLatitudeMinutes, P.EXIF_GPSDestLatitudeSeconds);
  dms(kGPSTagDestLongitudeRef, P.EXIF_GPSDestLongitudeRef, kGPSTagDestLongitude, P.EXIF_GPSDestLongitudeDegrees,
      P.EXIF_GPSDestLongitudeMinutes, P.EXIF_GPSDestLongitudeSeconds);
  refValue(kGPSTagDestBearingRef, P.EXIF_GPSDestBearingRef, kGPSTagDestBearing, P.EXIF_GPSDestBearing);
  refValue(kGPSTagDestDistanceRef, P.EXIF_GPSDestDistanceRef, kGPSTagDestDistance, P.EXIF_GPSDestDistance);
  gps.WriteString(gside, kGPSTagDateStamp, werr, P.EXIF_GPSDateStamp);
}

// The EXIF set of the page directory and its EXIF and GPS sub-directories.
void WriteExif(TVLStream& D, TVLTIFFIFDWriter& ifd, TIOParams& P, bool& werr) {
  WriteExifPageFields(D, ifd, P, werr);

  TVLMemoryStream side;
  TVLTIFFIFDWriter ex;
  WriteExifScalars(ex, side, P, werr);
  WriteExifArrays(ex, side, P, werr);
  WriteMakerNote(ex, side, P, werr);
  WriteInterop(ex, side, P, werr);
  const uint32_t exifAt = AppendSubIFD(D, ex, side, werr);
  if (exifAt) ifd.AddTag(kTagExifIFD, vlttLONG, exifAt, 1);

  TVLMemoryStream gside;
  TVLTIFFIFDWriter gps;
  WriteGPS(gps, gside, P, werr);
  const uint32_t gpsAt = AppendSubIFD(D, gps, gside, werr);
  if (gpsAt) ifd.AddTag(kTagGPSIFD, vlttLONG, gpsAt, 1);
}

// Description and resolution, or the EXIF set.
void WriteDescription(TVLStream& D, TVLTIFFIFDWriter& ifd, TIOParams& P, bool& werr) {
  if (P.EXIF_HasEXIFData) {
    WriteExif(D, ifd, P, werr);
    return;
  }
  ifd.WriteString(D, kTagImageDescription, werr, P.TIFF_ImageDescription);
  ifd.WriteSingleRational(D, kTagXResolution, nullptr, werr, P.DpiX());
  ifd.WriteSingleRational(D, kTagYResolution, nullptr, werr, P.DpiY());
  ifd.WriteSingleShort(kTagResolutionUnit, kResUnitInch);
}

// --- the rows of the page ----------------------------------------------------

// The bitmap the page rows are made from, the layout negotiated for it and
// the palette quantizer of palette and quantized grey pages.
struct TPageSource {
  std::unique_ptr<TVLBitmap> Copy;  // a converted copy, when the bitmap's format does not serve
  TVLBitmap* Rows = nullptr;
  std::unique_ptr<TVLQuantizer> Quantizer;
  TTIFFPageLayout Layout;
};

// Where the stored rows are made from: the (converted) bitmap, or a row
// source whose rows already are in file sample order.
struct TPageRows {
  TVLBitmap* Bitmap = nullptr;
  TTIFFRowSource* Source = nullptr;
  int Width = 0, Height = 0;
  int64_t RowLen = 0;  // of the bitmap the rows stand for
  const uint8_t* Row(int y) {
    if (!Source) return Bitmap->GetScanline(y);
    const std::span<const uint8_t> r = Source->Row(y);
    return r.empty() ? nullptr : r.data();
  }
};

TPageRows BitmapRows(TVLBitmap& W) { return {&W, nullptr, W.Width(), W.Height(), W.RowLen()}; }

// One conversion step; the caller's pixels stay as they are.
void ConvertStep(TVLPixelFormat target, TPageSource& src) {
  const TVLPixelFormat pf = src.Rows->PixelFormat();
  if (pf == target) return;
  // Rows may be a copy made before: it stays alive until its successor exists.
  std::unique_ptr<TVLBitmap> next = target == vl1g && pf == vl24RGB ? TwoColourBilevel(*src.Rows) : nullptr;
  if (!next) next = ConvertedCopy(*src.Rows, target);
  src.Copy = std::move(next);
  src.Rows = src.Copy.get();
}

// The bitmap in the format the plan asks for.
void ConvertRows(TVLBitmap& Bitmap, const TTIFFRowPlan& plan, TPageSource& src) {
  src.Rows = &Bitmap;
  const TVLPixelFormat pf = Bitmap.PixelFormat();
  if (pf == vlCIELab || pf == vl32RGB || pf == vlNull) ConvertStep(vl24RGB, src);
  if (plan.Via != vlNull) ConvertStep(plan.Via, src);
  ConvertStep(plan.RowFormat, src);
}

// Negotiates the layout and prepares the rows: conversion, palette. False
// when a conversion failed.
bool PreparePage(TVLBitmap& Bitmap, TIOParams& P, TPageSource& src) {
  const bool alpha = Bitmap.HasAlphaChannel(true);
  const TTIFFLayoutRecord request{P.BitsPerSample, P.SamplesPerPixel, P.TIFF_PhotometInterpret, P.TIFF_Compression};
  const TTIFFRowPlan plan = TIFFPlanRows(Bitmap.PixelFormat(), alpha, request, P.TIFF_JPEGColorSpace);
  try {
    ConvertRows(Bitmap, plan, src);
  } catch (...) {
    return false;
  }
  TTIFFPalette palette = TTIFFPalette::None;
  std::vector<TRGB> map(256);
  if (plan.PaletteColours > 0) {
    src.Quantizer = std::make_unique<TVLQuantizer>(*src.Rows, std::span<TRGB>(map), plan.PaletteColours, false);
    palette = src.Quantizer->GrayScale() ? TTIFFPalette::Grey : TTIFFPalette::Colour;
  }
  TVLBitmap& W = *src.Rows;
  const bool rowsAlpha = W.HasAlphaChannel(false) && !W.AlphaChannelOpt()->Full();
  src.Layout = TIFFNegotiateLayout(plan, palette, rowsAlpha, P.TIFF_JPEGColorSpace, P.TIFF_FillOrder);
  const TTIFFLayoutRecord& r = src.Layout.Record;
  P.BitsPerSample = r.BitsPerSample;
  P.SamplesPerPixel = r.SamplesPerPixel;
  P.TIFF_PhotometInterpret = r.Photometric;
  P.TIFF_Compression = r.Compression;
  if (palette == TTIFFPalette::Colour) {
    const int colours = plan.PaletteColours;
    P.InitColorMap(colours, reinterpret_cast<const uint8_t*>(map.data()));
    // The record's map is R,G,B; the quantizer's entries are B,G,R.
    uint8_t* cm = P.MutableColorMap();
    for (int i = 0; i < colours && cm; ++i) {
      cm[3 * i] = map[i].r, cm[3 * i + 1] = map[i].g, cm[3 * i + 2] = map[i].b;
    }
  }
  return true;
}

// Bytes of one stored row.
uint64_t StoredRowBytes(const TTIFFPageLayout& l, int width) {
  if (l.RowFormat == vl1g) return (static_cast<uint64_t>(width) + 7) / 8;
  return (static_cast<uint64_t>(width) * static_cast<uint64_t>(l.SamplesPerPixel) *
              static_cast<uint64_t>(l.BitsPerSample) + 7) / 8;
}

// Reports row y; false when the caller asked to stop.
bool ReportRow(TProgressRec& Progress, int y, int height) {
  if (Progress.OnProgress) Progress.OnProgress(Progress.Sender, static_cast<int>(int64_t(y) * 100 / height));
  return !Progress.IsAborting();
}

// Makes the stored rows from the bitmap's rows: sample order, inversion of
// fax rows, inks, palette indices, alpha and the predictor.
class TRowMaker {
 public:
  TRowMaker(TPageRows& rows, const TTIFFPageLayout& layout, const TVLQuantizer* qt, TIOParams& P, size_t rowBytes)
      : fW(rows), fL(layout), fQt(qt), fP(P), fRowBytes(rowBytes), fWidth(rows.Width),
        fAlpha(layout.Alpha && rows.Bitmap ? rows.Bitmap->AlphaChannelOpt() : nullptr), fRow(rowBytes + 8) {}

  // Row y as stored; empty when the row source refused it.
  std::span<const uint8_t> Make(int y) {
    const uint8_t* src = fW.Row(y);
    if (!src) return {};
    // Bilevel rows of a source are the bitmap's (1 white): the fax inversion below applies.
    if (fW.Source && fL.RowFormat != vl1g) return FileOrder(src);
    const uint8_t* a = fAlpha ? fAlpha->GetScanline(y) : nullptr;
    uint8_t* out = fRow.data();
    const size_t w = static_cast<size_t>(fWidth);
    switch (fL.RowFormat) {
      case vl1g: {
        const size_t n = (w + 7) / 8;
        if (fL.Fax)
          VLInvertBytes(std::span<const uint8_t>(src, n), std::span<uint8_t>(out, n));
        else
          std::memcpy(out, src, n);
        break;
      }
      case vl8p:
      case vl8g: std::memcpy(out, src, w); break;
      case vl16g: std::memcpy(out, src, w * 2); break;
      case vl32f: std::memcpy(out, src, w * 4); break;
      case vl48RGB: std::memcpy(out, src, w * 6); break;
      case vlCMYK: Inks(src, a, out); break;
      default: Colour(src, a, out);
    }
    return std::span<const uint8_t>(out, fRowBytes);
  }

 private:
  // Rows of a row source are stored as they come (TIFFSavesRowsAsGiven
  // admits no other layout); only differencing touches them.
  std::span<const uint8_t> FileOrder(const uint8_t* src) {
    if (fL.Predictor != kPredictorHorizontal) return std::span<const uint8_t>(src, fRowBytes);
    std::memcpy(fRow.data(), src, fRowBytes);
    VLApplyHorizontalPredictor(std::span<uint8_t>(fRow.data(), fRowBytes), fWidth, fL.SamplesPerPixel,
                               fL.BitsPerSample);
    return std::span<const uint8_t>(fRow.data(), fRowBytes);
  }

  // Our inks count up from white; stored inks count up from none.
  void Inks(const uint8_t* inks, const uint8_t* a, uint8_t* out) const {
    const int s = a ? 5 : 4;
    for (int x = 0; x < fWidth; ++x) {
      for (int c = 0; c < 4; ++c) out[x * s + c] = static_cast<uint8_t>(255 - inks[4 * x + c]);
      if (a) out[x * s + 4] = a[x];
    }
  }

  void Indices(const TRGB* px, uint8_t* out) const {
    const int bits = fL.BitsPerSample;
    // Only packed sub-byte samples need a clean row; every other path writes all bytes.
    if (bits < 8) std::memset(out, 0, fRowBytes);
    for (int x = 0; x < fWidth; ++x) {
      const int idx = std::max(fQt->GetRGBIndex(px[x]), 0);
      if (bits == 8) out[x] = static_cast<uint8_t>(idx);
      else if (bits == 16) VLStore16(out + 2 * x, static_cast<uint16_t>(idx * 257), true);
      else {
        const size_t bit = static_cast<size_t>(x) * bits;
        for (int b = 0; b < bits; ++b)
          if (idx & (1 << (bits - 1 - b))) out[(bit + b) >> 3] |= static_cast<uint8_t>(0x80 >> ((bit + b) & 7));
      }
    }
  }

  // 24-bit colour rows (B,G,R) to what the layout stores.
  void Colour(const uint8_t* src, const uint8_t* a, uint8_t* out) {
    const TRGB* px = reinterpret_cast<const TRGB*>(src);
    const size_t n = static_cast<size_t>(fWidth) * 3;
    if (fL.Photometric == ioTIFF_CMYK) {
      fInks.resize(static_cast<size_t>(fWidth) * 4);
      VLConvertColorRow(src, vlcmsBGR, fInks.data(), vlcmsCMYK, fWidth, &fP);
      Inks(fInks.data(), a, out);
    } else if (fL.Photometric == ioTIFF_CIELAB) {
      VLConvertColorRow(src, vlcmsBGR, out, vlcmsCIELab, fWidth, &fP);
    } else if (fL.Palette != TTIFFPalette::None) {
      Indices(px, out);
    } else if (a) {
      for (int x = 0; x < fWidth; ++x) {
        out[x * 4] = px[x].r, out[x * 4 + 1] = px[x].g, out[x * 4 + 2] = px[x].b;
        out[x * 4 + 3] = a[x];
      }
    } else if (fL.Predictor == kPredictorHorizontal) {
      VLApplyHorizontalPredictorFromBGR(std::span<const uint8_t>(src, n), std::span<uint8_t>(out, n), fWidth);
    } else {
      VLSwapRedBlue(std::span<const uint8_t>(src, n), std::span<uint8_t>(out, n), fWidth);
    }
  }

  TPageRows& fW;
  const TTIFFPageLayout& fL;
  const TVLQuantizer* fQt;
  TIOParams& fP;
  const size_t fRowBytes;
  const int fWidth;
  TVLBitmap* fAlpha;
  std::vector<uint8_t> fRow, fInks;
};

// --- pixel data --------------------------------------------------------------

// Where the page's strips went.
struct TStripTable {
  std::vector<uint32_t> Offsets, Counts;
};

// Strip bookkeeping over the sink: classic offsets and counts are 32-bit.
bool StripStart(TVLStream& Stream, TStreamSink& sink, TStripTable& strips) {
  const int64_t pos = Stream.Position();
  if (pos < 0 || pos > 0xFFFFFFFFLL) return false;
  strips.Offsets.push_back(static_cast<uint32_t>(pos));
  sink.ResetCount();
  return true;
}
bool StripEnd(TStreamSink& sink, TStripTable& strips) {
  if (!sink.Flush() || sink.Count() > 0xFFFFFFFFull) return false;
  strips.Counts.push_back(static_cast<uint32_t>(sink.Count()));
  return true;
}

// Feeds the JPEG encoder the rows in a colour space it takes.
class TJPEGRows {
 public:
  TJPEGRows(TPageRows& rows, const TTIFFPageLayout& l, TIOParams& P, TProgressRec& Progress)
      : fW(rows), fP(P), fProgress(Progress), fWidth(rows.Width), fHeight(rows.Height) {
    const TVLPixelFormat pf = l.RowFormat;
    switch (l.Photometric) {
      case ioTIFF_BLACKISZERO:
        In = pf == vl8g ? vljsGray : vljsRGB;
        Out = vljsGray;
        break;
      case ioTIFF_CMYK: In = Out = vljsCMYK; break;
      case ioTIFF_RGB: Out = vljsRGB; break;
      default: break;
    }
    // The bitmap's B,G,R rows go to libjpeg as they are; a row source's
    // R,G,B rows as well.
    if (In == vljsRGB && pf == vl24RGB && !rows.Source) In = vljsBGR;
    fInRow = static_cast<size_t>(fWidth) * (In == vljsGray ? 1 : In == vljsCMYK ? 4 : 3);
    fRow.resize(fInRow);
    fInks = pf == vlCMYK;
  }

  // Row y, or an empty span when the caller asked to stop.
  std::span<const uint8_t> operator()(int y) {
    const uint8_t* src = fW.Row(y);
    if (!src) return {};
    std::span<const uint8_t> row = fRow;
    if (In == vljsBGR || (fW.Source && In != vljsCMYK)) {
      row = std::span<const uint8_t>(src, fInRow);
    } else if (In == vljsGray) {
      std::memcpy(fRow.data(), src, fInRow);
    } else if (In == vljsCMYK) {
      if (fInks) {
        for (size_t i = 0; i < fInRow; ++i) fRow[i] = static_cast<uint8_t>(255 - src[i]);
      } else {
        VLConvertColorRow(src, vlcmsBGR, fRow.data(), vlcmsCMYK, fWidth, &fP);
        for (auto& b : fRow) b = static_cast<uint8_t>(255 - b);
      }
    } else {
      const TRGB* px = reinterpret_cast<const TRGB*>(src);
      for (int x = 0; x < fWidth; ++x) fRow[3 * x] = px[x].r, fRow[3 * x + 1] = px[x].g, fRow[3 * x + 2] = px[x].b;
    }
    if (!ReportRow(fProgress, y, fHeight)) return {};
    return row;
  }

  VLJpegSpace In = vljsRGB, Out = vljsYCbCr;

 private:
  TPageRows& fW;
  TIOParams& fP;
  TProgressRec& fProgress;
  const int fWidth, fHeight;
  size_t fInRow = 0;
  bool fInks = false;
  std::vector<uint8_t> fRow;
};

// Old-style JPEG: one interchange stream whose scan is the page's strip,
// with its tables found through JPEGInterchangeFormat.
bool WriteOldJPEG(TVLStream& Stream, TJPEGRows& rows, int width, int height, int quality, TVLTIFFIFDWriter& ifd,
                  TStripTable& strips, bool& werr) {
  std::vector<uint8_t> jpeg;
  std::string err;
  if (!VLJpegEncode(width, height, rows.In, rows.Out, quality, rows, jpeg, err)) return false;
  size_t sos = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {  // start of scan
      sos = i;
      break;
    }
  AlignWord(Stream, werr);
  const int64_t pos = Stream.Position();
  if (pos > 0xFFFFFFFFLL - static_cast<int64_t>(jpeg.size()) || !Stream.WriteBuffer(jpeg.data(), jpeg.size()))
    return false;
  strips.Offsets.push_back(static_cast<uint32_t>(pos + sos));
  strips.Counts.push_back(static_cast<uint32_t>(jpeg.size() - sos));
  ifd.WriteSingleShort(kTagJPEGProc, kJPEGProcBaseline);
  ifd.WriteSingleLong(kTagJPEGInterchangeFormat, static_cast<uint32_t>(pos));
  ifd.WriteSingleLong(kTagJPEGInterchangeFormatLength, static_cast<uint32_t>(jpeg.size()));
  const uint16_t sub[2] = {2, 2};
  ifd.WriteMultiShort(Stream, kTagYCbCrSubSampling, werr, sub);
  return true;
}

// A JPEG page: one JPEG stream, the page's one strip.
bool WriteJPEGPage(TVLStream& Stream, TStreamSink& sink, TPageRows& W, const TTIFFPageLayout& l, TIOParams& P,
                   TProgressRec& Progress, TVLTIFFIFDWriter& ifd, TStripTable& strips, bool& werr) {
  const int width = W.Width, height = W.Height;
  TJPEGRows rows(W, l, P, Progress);
  if (l.Compression == kCompressionOldJPEG)
    return WriteOldJPEG(Stream, rows, width, height, P.TIFF_JPEGQuality, ifd, strips, werr);
  // The stream goes to the file as libjpeg produces it.
  AlignWord(Stream, werr);
  const int64_t pos = Stream.Position();
  std::string err;
  return !werr && StripStart(Stream, sink, strips) &&
         VLJpegEncodeTo(width, height, rows.In, rows.Out, P.TIFF_JPEGQuality, rows,
                        [&](std::span<const uint8_t> bytes) { return sink.Write(bytes.data(), bytes.size()); }, err) &&
         StripEnd(sink, strips) && static_cast<uint64_t>(pos) + strips.Counts.back() <= 0xFFFFFFFFull;
}

// The strip loop: rows through the codec table's encoder, strip after strip.
bool WriteStrips(TVLStream& Stream, TStreamSink& sink, const TVLStripCodec& codec, TPageRows& W,
                 const TTIFFPageLayout& l, const TVLQuantizer* qt, TIOParams& P, size_t rowBytes,
                 const TTIFFStripLayout& layout, TProgressRec& Progress, TStripTable& strips, bool& werr,
                 TTIFFSaveScratch& scratch) {
  const int width = W.Width, height = W.Height;
  TVLStripFormat format;
  format.Compression = l.Compression;
  format.FillOrder = l.FillOrder;
  format.BitsPerSample = l.BitsPerSample;
  format.PixelsWide = static_cast<size_t>(width);
  format.T4Options = static_cast<uint32_t>(l.T4Options);
  format.ZIPCompression = P.TIFF_ZIPCompression;
  format.Scratch = &scratch.Encoder;
  format.StripBytes = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(layout.RowsPerStrip);
  std::unique_ptr<TVLStripEncoder> encoder = codec.MakeEncoder(format, sink, &werr);
  if (!encoder) return false;
  TRowMaker rows(W, l, qt, P, rowBytes);
  int y = 0;
  for (int64_t s = 0; s < layout.Strips; ++s) {
    if (!StripStart(Stream, sink, strips)) return false;
    const int n = static_cast<int>(std::min<int64_t>(layout.RowsPerStrip, height - y));
    for (int r = 0; r < n; ++r, ++y) {
      const std::span<const uint8_t> row = rows.Make(y);
      if (row.empty() || !ReportRow(Progress, y, height)) return false;
      if (!encoder->EncodeRow(row) || werr || sink.Failed()) return false;
    }
    if (!encoder->EndStrip() || werr || !StripEnd(sink, strips)) return false;
  }
  return true;
}

// --- the page directory ------------------------------------------------------

void WriteColorMap(TVLStream& Stream, TVLTIFFIFDWriter& ifd, TPageRows& W, const TTIFFPageLayout& l,
                   const TIOParams& P, bool& werr) {
  // ColorMap holds 2^bits entries per channel.
  const size_t entries = size_t(1) << l.BitsPerSample;
  std::vector<uint16_t> cm(3 * entries, 0);
  for (size_t i = 0; i < std::min<size_t>(entries, 256); ++i) {
    TRGB c{};
    if (l.RowFormat == vl8p && W.Bitmap) c = W.Bitmap->GetPalette(static_cast<int>(i));
    else if (i < static_cast<size_t>(P.ColorMapCount())) c = CreateRGB(P.ColorMap()[3 * i], P.ColorMap()[3 * i + 1], P.ColorMap()[3 * i + 2]);
    cm[i] = static_cast<uint16_t>(c.r * 257);
    cm[entries + i] = static_cast<uint16_t>(c.g * 257);
    cm[2 * entries + i] = static_cast<uint16_t>(c.b * 257);
  }
  ifd.WriteMultiShort(Stream, kTagColorMap, werr, cm);
}

// The tags that describe the stored image.
void WriteImageTags(TVLStream& Stream, TVLTIFFIFDWriter& ifd, TPageRows& W, const TTIFFPageLayout& l,
                    const TIOParams& P, int64_t rowsPerStrip, const TStripTable& strips, bool& werr) {
  ifd.WriteSingleLong(kTagNewSubfileType, static_cast<uint32_t>(P.TIFF_NewSubfileType));
  ifd.WriteSingleLong(kTagImageWidth, static_cast<uint32_t>(W.Width));
  ifd.WriteSingleLong(kTagImageLength, static_cast<uint32_t>(W.Height));
  {
    std::vector<uint16_t> bps(static_cast<size_t>(l.SamplesPerPixel), static_cast<uint16_t>(l.BitsPerSample));
    ifd.WriteMultiShort(Stream, kTagBitsPerSample, werr, bps);
  }
  ifd.WriteSingleShort(kTagCompression, static_cast<uint16_t>(l.Compression));
  ifd.WriteSingleShort(kTagPhotometric, static_cast<uint16_t>(l.PhotometricTag));
  if (l.Fax) ifd.WriteSingleShort(kTagFillOrder, static_cast<uint16_t>(l.FillOrder));
  ifd.WriteString(Stream, kTagDocumentName, werr, P.TIFF_DocumentName);
  if (strips.Offsets.size() == 1) ifd.WriteSingleLong(kTagStripOffsets, strips.Offsets[0]);
  else ifd.WriteMultiLongEx(Stream, kTagStripOffsets, werr, strips.Offsets);
  ifd.WriteSingleShort(kTagSamplesPerPixel, static_cast<uint16_t>(l.SamplesPerPixel));
  ifd.WriteSingleLong(kTagRowsPerStrip, static_cast<uint32_t>(rowsPerStrip));
  if (strips.Counts.size() == 1) ifd.WriteSingleLong(kTagStripByteCounts, strips.Counts[0]);
  else ifd.WriteMultiLongEx(Stream, kTagStripByteCounts, werr, strips.Counts);
  if (l.Fax) ifd.WriteSingleShort(kTagPlanarConfig, kPlanarContig);
  ifd.WriteString(Stream, kTagPageName, werr, P.TIFF_PageName);
  if (P.TIFF_XPos != 0) ifd.WriteSingleRational(Stream, kTagXPosition, nullptr, werr, P.TIFF_XPos);
  if (P.TIFF_YPos != 0) ifd.WriteSingleRational(Stream, kTagYPosition, nullptr, werr, P.TIFF_YPos);
  // T4Options belongs to Group 3 pages and T6Options to Group 4 pages only;
  // either on the other kind is an unknown tag to other readers.
  if (l.Compression == kCompressionCCITTFax3) ifd.WriteSingleLong(kTagT4Options, static_cast<uint32_t>(l.T4Options));
  if (l.Compression == kCompressionCCITTFax4) ifd.WriteSingleLong(kTagT6Options, 0);  // no options
  if (P.TIFF_PageNumber >= 0 || P.TIFF_PageCount >= 0) {
    const uint16_t pn[2] = {static_cast<uint16_t>(std::max(P.TIFF_PageNumber, 0)),
                            static_cast<uint16_t>(std::max(P.TIFF_PageCount, 0))};
    ifd.WriteMultiShort(Stream, kTagPageNumber, werr, pn);
  }
  if (l.Predictor == kPredictorHorizontal) ifd.WriteSingleShort(kTagPredictor, kPredictorHorizontal);
  if (l.PhotometricTag == kPhotometricPalette) WriteColorMap(Stream, ifd, W, l, P, werr);
  if (l.Fax) ifd.WriteSingleShort(kTagCleanFaxData, 0);  // every row clean
  if (l.Alpha) ifd.WriteSingleShort(kTagExtraSamples, kExtraSampleAssocAlpha);
  if (l.RowFormat == vl32f) ifd.WriteSingleShort(kTagSampleFormat, kSampleFormatIEEEFP);
}

// The page's metadata blocks: XMP, IPTC, annotations, Photoshop's, the profile.
void WriteMetadataBlocks(TVLStream& Stream, TVLTIFFIFDWriter& ifd, TIOParams& P, bool& werr) {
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
}

// Pixel data, image tags and metadata of a page with pixels. False when the
// page cannot be written or the caller asked to stop.
bool WriteImage(TVLStream& Stream, TPageSource& src, TPageRows& W, TIOParams& P, TProgressRec& Progress,
                TVLTIFFIFDWriter& ifd, bool& werr, TTIFFSaveScratch& scratch) {
  const TTIFFPageLayout& l = src.Layout;
  const int height = W.Height;
  const uint64_t rowBytes = StoredRowBytes(l, W.Width);
  if (rowBytes > (uint64_t(1) << 31)) return false;
  const TVLStripCodec* codec = VLFindStripCodec(l.Compression);
  if (!codec) return false;
  const TTIFFStripLayout layout =
      TIFFStripLayout(W.RowLen, height, P.TIFF_StripCount, codec->SingleStrip);
  if (auto* ms = dynamic_cast<TVLMemoryStream*>(&Stream))
    ms->SetCapacity(Stream.Position() + static_cast<int64_t>(rowBytes) * (height + 1));

  TStripTable strips;
  TStreamSink sink(Stream, scratch.SinkBlock);
  const TVLDataAccess oldAccess = W.Bitmap ? W.Bitmap->Access() : TVLDataAccess{vldRead};
  if (W.Bitmap) W.Bitmap->SetAccess(vldRead);
  // Codecs without a strip encoder code whole pages (JPEG).
  const bool written = codec->MakeEncoder
                           ? WriteStrips(Stream, sink, *codec, W, l, src.Quantizer.get(), P,
                                         static_cast<size_t>(rowBytes), layout, Progress, strips, werr, scratch)
                           : WriteJPEGPage(Stream, sink, W, l, P, Progress, ifd, strips, werr);
  if (W.Bitmap) W.Bitmap->SetAccess(oldAccess);
  if (!written || werr || Progress.IsAborting()) return false;

  WriteImageTags(Stream, ifd, W, l, P, codec->SingleStrip ? height : layout.RowsPerStrip, strips, werr);
  WriteMetadataBlocks(Stream, ifd, P, werr);
  P.BitsPerSample = l.Written.BitsPerSample;
  P.SamplesPerPixel = l.Written.SamplesPerPixel;
  P.TIFF_PhotometInterpret = l.Written.Photometric;
  P.TIFF_Compression = l.Written.Compression;
  return true;
}

// --- header, insertion point and link ----------------------------------------

// Where the new directory is linked from.
struct TPageLink {
  int64_t Start = 0;     // of the TIFF in the stream
  int64_t LinkPos = -1;  // the link to patch when inserting
  uint32_t OldLink = 0;  // what it pointed to: the new directory's successor
  int Pages = 1;         // the file's pages once this one is in
  bool AtKnownEnd = false;
};

// Writes a new file's header space, or finds where an insertion goes; the
// stream is then where the page's data starts.
bool StartPage(TVLStream& Stream, bool Insert, int Index, const TTIFFChainEnd* ChainEnd, TPageLink& link) {
  link.Start = Stream.Position();
  link.AtKnownEnd = Insert && ChainEnd != nullptr && ChainEnd->LinkPos >= 0 && Index >= ChainEnd->Pages;
  if (link.AtKnownEnd) {
    link.LinkPos = ChainEnd->LinkPos;
    link.Pages = ChainEnd->Pages + 1;
    Stream.Seek(0, soEnd);
    return true;
  }
  if (Insert) {
    if (!FindInsertionLink(Stream, link.Start, Index, link.LinkPos, link.OldLink, link.Pages)) return false;
    Stream.Seek(0, soEnd);
    return true;
  }
  const uint8_t zeros[8] = {};
  return Stream.WriteBuffer(zeros, 8);
}

// Writes the directory and links it in: behind the header of a new file, or
// into the chain at the insertion point. A directory-only page of a new file
// brings its tag data along in Side.
bool LinkDirectory(TVLStream& Stream, bool Insert, TVLTIFFIFDWriter& ifd, TVLMemoryStream* Side,
                   const TPageLink& link, int64_t& NewLinkPos, bool& werr) {
  const int64_t dirPos = AlignWord(Stream, werr);
  if (dirPos > 0xFFFFFFFFLL) return false;
  uint8_t pointer[4];
  VLStore32(pointer, static_cast<uint32_t>(dirPos), true);
  Stream.Seek(dirPos, soBeginning);
  if (Insert) {
    ifd.WriteIFD(Stream, werr, link.OldLink);
    if (werr) return false;
    const int64_t end = Stream.Position();
    NewLinkPos = end - 4;
    Stream.Seek(link.LinkPos, soBeginning);
    if (!Stream.WriteBuffer(pointer, 4)) werr = true;
    Stream.Seek(end, soBeginning);
    return !werr;
  }
  const int64_t at = ifd.WriteIFD(Stream, werr, 0);
  NewLinkPos = Stream.Position() - 4;
  if (Side && !werr) {
    const int64_t base = at + 2 + 12 * static_cast<int64_t>(ifd.Count()) + 4;
    RelocateIFD(Stream, *Side, true, base, at);
    Stream.Seek(base, soBeginning);
    if (!Stream.WriteBuffer(Side->Memory(), static_cast<size_t>(Side->Size()))) werr = true;
  }
  const int64_t end = Stream.Position();
  Stream.Seek(link.Start, soBeginning);
  const uint8_t head[4] = {'I', 'I', kTIFFMagic, 0};
  if (!Stream.WriteBuffer(head, 4) || !Stream.WriteBuffer(pointer, 4)) werr = true;
  Stream.Seek(end, soBeginning);
  return !werr;
}

// The page once its layout is negotiated: rows (null: no pixels), the
// directory and the link.
int SavePage(TVLStream& Stream, bool Insert, bool DirectoryOnly, TPageSource& src, TPageRows* rows,
             TProgressRec& Progress, TIOParams& P, TTIFFChainEnd* ChainEnd) {
  bool werr = false;  // short writes of the directory helpers
  TPageLink link;
  if (!StartPage(Stream, Insert, P.TIFF_ImageIndex(), ChainEnd, link)) return Progress.Abort(), 0;
  // Directory-only pages keep their tag data apart and append it behind the directory.
  std::unique_ptr<TVLMemoryStream> side;
  if (DirectoryOnly && !Insert) side = std::make_unique<TVLMemoryStream>();
  TVLStream& D = side ? static_cast<TVLStream&>(*side) : Stream;

  TVLTIFFIFDWriter ifd;
  WriteDescription(D, ifd, P, werr);
  // A save of many pages keeps its buffers in the chain end; a lone page has its own.
  TTIFFSaveScratch ownScratch;
  TTIFFSaveScratch* scratch = &ownScratch;
  if (ChainEnd != nullptr) {
    if (!ChainEnd->Scratch) ChainEnd->Scratch = std::make_unique<TTIFFSaveScratch>();
    scratch = ChainEnd->Scratch.get();
  }
  if (rows && !WriteImage(Stream, src, *rows, P, Progress, ifd, werr, *scratch)) return Progress.Abort(), 0;
  int64_t newLinkPos = -1;
  if (werr || !LinkDirectory(Stream, Insert, ifd, side.get(), link, newLinkPos, werr)) return Progress.Abort(), 0;

  // Only a page that became the last one moves the end; an insertion in
  // front of a page leaves it where it was.
  if (ChainEnd != nullptr) {
    if (!Insert || link.AtKnownEnd || link.OldLink == 0) ChainEnd->LinkPos = newLinkPos;
    ChainEnd->Pages = link.Pages;
  }
  return link.Pages;
}

}  // namespace

int TIFFSavePage(TVLStream& Stream, bool Insert, TVLBitmap* Bitmap, TProgressRec& Progress, TIOParams& Params,
                 TTIFFChainEnd* ChainEnd) {
  const bool hasPixels = Bitmap && Bitmap->Width() > 0 && Bitmap->Height() > 0;
  TPageSource src;
  if (hasPixels && !PreparePage(*Bitmap, Params, src)) return Progress.Abort(), 0;
  TPageRows rows;
  if (hasPixels) rows = BitmapRows(*src.Rows);
  return SavePage(Stream, Insert, Bitmap == nullptr, src, hasPixels ? &rows : nullptr, Progress, Params, ChainEnd);
}

namespace {

// The layout of rows of PixelFormat (no alpha) for the record, when the rows
// are stored as they are: no conversion, palette, inversion or other colour
// model, and for colour R,G,B in file order.
bool RowsAsGivenLayout(TVLPixelFormat PixelFormat, const TIOParams& P, TTIFFRowPlan& plan, TTIFFPageLayout& l) {
  if (PixelFormat != vl24RGB && PixelFormat != vl8g && PixelFormat != vl1g) return false;
  const TTIFFLayoutRecord request{P.BitsPerSample, P.SamplesPerPixel, P.TIFF_PhotometInterpret, P.TIFF_Compression};
  plan = TIFFPlanRows(PixelFormat, false, request, P.TIFF_JPEGColorSpace);
  if (plan.RowFormat != PixelFormat || plan.Via != vlNull || plan.PaletteColours > 0) return false;
  l = TIFFNegotiateLayout(plan, TTIFFPalette::None, false, P.TIFF_JPEGColorSpace, P.TIFF_FillOrder);
  if (l.RowFormat != PixelFormat || l.Palette != TTIFFPalette::None || l.Alpha) return false;
  const TVLStripCodec* codec = VLFindStripCodec(l.Compression);
  if (!codec) return false;
  if (l.Photometric == ioTIFF_CMYK || l.Photometric == ioTIFF_CIELAB) return false;
  // Grey JPEG rows go in as grey only where the page is stored grey.
  if (PixelFormat == vl8g && !codec->MakeEncoder) return l.Photometric == ioTIFF_BLACKISZERO;
  if (PixelFormat == vl1g) return codec->MakeEncoder != nullptr;
  // Differencing of stored rows exists for 8-bit samples here.
  return l.Predictor != kPredictorHorizontal || l.BitsPerSample == 8;
}

}  // namespace

bool TIFFSavesRowsAsGiven(TVLPixelFormat PixelFormat, const TIOParams& Params) {
  TTIFFRowPlan plan;
  TTIFFPageLayout layout;
  return RowsAsGivenLayout(PixelFormat, Params, plan, layout);
}

int TIFFSavePageRows(TVLStream& Stream, bool Insert, TTIFFRowSource& Rows, TProgressRec& Progress, TIOParams& Params,
                     TTIFFChainEnd* ChainEnd) {
  TPageSource src;
  TTIFFRowPlan plan;
  if (Rows.Width() <= 0 || Rows.Height() <= 0 || !RowsAsGivenLayout(Rows.PixelFormat(), Params, plan, src.Layout))
    return Progress.Abort(), 0;
  const TTIFFLayoutRecord& r = src.Layout.Record;
  Params.BitsPerSample = r.BitsPerSample;
  Params.SamplesPerPixel = r.SamplesPerPixel;
  Params.TIFF_PhotometInterpret = r.Photometric;
  Params.TIFF_Compression = r.Compression;
  const int width = Rows.Width();
  TPageRows rows{nullptr, &Rows, width, Rows.Height(), (static_cast<int64_t>(width) * VLBitsPerPixel(Rows.PixelFormat()) + 31) / 32 * 4};
  return SavePage(Stream, Insert, false, src, &rows, Progress, Params, ChainEnd);
}
