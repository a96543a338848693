/*
 * Keeps an image's parameter record consistent while loaders, savers and callers change it.
 * Resetting runs in a fixed order: the field groups are cleared first, then the global defaults
 * are written through the setters that mirror one value into several format groups, then size and
 * resolution are taken up. The resolution setters funnel into UpdateDpi, which keeps the integer
 * DPI and the EXIF values in step. Other methods derive encoding fields from a pixel format, copy
 * them between records, or tidy GPS positions in place. Optional blocks such as ICC profiles exist
 * only once asked for.
 */
#include "imaging/IOParams.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/Bitmap.h"
#include "imaging/GlobalSettings.h"

// The 132 bytes are the 128-byte header plus the 4-byte tag count. Testing the size first keeps
// the signature comparison at offset 36 inside the buffer.
bool TVLICC::IsValid() const { return Raw.size() >= 132 && std::memcmp(Raw.data() + 36, "acsp", 4) == 0; }

TIOOwnedStream& TIOOwnedStream::operator=(const TIOOwnedStream& other) {
  // Without this test, self-assignment would destroy the stream before it could be copied.
  if (this == &other) return *this;
  // The old stream goes first, so an empty source or a failed temporary file leaves this object
  // empty, not holding stale data.
  fStream.reset();
  TVLStream* src = other.fStream.get();
  if (!src) return *this;
  std::unique_ptr<TVLStream> copy;
  if (dynamic_cast<TVLMemoryStream*>(src))
    copy = std::make_unique<TVLMemoryStream>();
  else
    copy = TVLTempFileStream::Create("~vltemp");
  if (!copy) return *this;
  // The source is read through its own position, so that position is saved and put back. The copy
  // always starts at 0, wherever the source stood.
  const int64_t saved = src->Position();
  src->SetPosition(0);
  copy->CopyFrom(*src, src->Size());
  src->SetPosition(saved);
  copy->SetPosition(0);
  fStream = std::move(copy);
  return *this;
}

TIOParams::TIOParams(TVLBitmap* Owner) : fOwner(Owner) {
  // A bitmap's record keeps its resolution across resets; it starts from the
  // global defaults rather than from nothing.
  fDpiX = VLGlobalSettings().DefaultDpiX;
  fDpiY = VLGlobalSettings().DefaultDpiY;
  // Must come after the DPI is set: with an owner, the reset keeps the current DPI and does not
  // load a default.
  SetDefaultParams();
}

TIOParams::TIOParams(const TIOParams& other) = default;
TIOParams& TIOParams::operator=(const TIOParams& other) = default;
TIOParams::~TIOParams() = default;

void TIOParams::SetDefaultParams() {
  const TVLGlobalSettings& g = VLGlobalSettings();
  static_cast<TIOCommonFields&>(*this) = TIOCommonFields{};
  static_cast<TIOTIFFFields&>(*this) = TIOTIFFFields{};
  static_cast<TIOEXIFFields&>(*this) = TIOEXIFFields{};
  static_cast<TIOOtherFormatFields&>(*this) = TIOOtherFormatFields{};
  fColorMap.clear();
  fImageIndex = 0;
  fImageCount = 0;
  fOrientation = 1;
  // Zero marks the EXIF resolutions as unset, which makes the UpdateDpi call at the end refill
  // them from the DPI.
  fEXIF_XResolution = 0;
  fEXIF_YResolution = 0;
  fInputICC.reset();
  fOutputICC.reset();
  fDefaultICC.reset();
  fImagingAnnot.reset();
  fDICOMTags.reset();

  // These setters also write TIFF, JPEG and DICOM fields, so they must follow the group resets
  // above, which would wipe their values.
  SetEnableAdjustOrientation(g.DefaultEnableAdjustOrientation);
  SetImageQuality(g.DefaultJPEGQuality / 100.0);
  // Writes the size fields directly, not through SetWidth and SetHeight, so LoadToWidth and
  // LoadToHeight stay 0 after a reset.
  ReadOwnerSize();
  // A bitmap keeps its resolution; the EXIF copies are refreshed from it.
  if (fOwner.Bitmap)
    UpdateDpi(dpiCheckValidity);
  else
    UpdateDpi(dpiResetToDefault);
}

void TIOParams::UpdateDpi(double XRes, double YRes) {
  // Halves go to the even neighbour; out-of-range values saturate.
  auto toDpi = [](double v) {
    const double r = std::nearbyint(v);
    // Only the upper limit needs a check, because values of -1 or less never reach this
    // conversion.
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
  };
  // A NaN fails this comparison too, so it counts as "leave unchanged".
  const bool haveX = XRes > -1;
  const bool haveY = YRes > -1;
  if (haveX) fDpiX = toDpi(XRes);
  if (haveY) fDpiY = toDpi(YRes);
  if (fDpiX < 2) fDpiX = VLGlobalSettings().DefaultDpiX;
  if (fDpiY < 2) fDpiY = VLGlobalSettings().DefaultDpiY;
  // A given value replaces the EXIF one; otherwise EXIF is filled only when unset. UpdateDpi(72.5,
  // -1) gives DpiX 72 and EXIF X 72, and leaves a positive EXIF Y alone.
  if (haveX || fEXIF_XResolution <= 0) fEXIF_XResolution = fDpiX;
  if (haveY || fEXIF_YResolution <= 0) fEXIF_YResolution = fDpiY;
}

void TIOParams::SetEXIF_XResolution(double v) {
  UpdateDpi(std::trunc(v), -1);
  // Stored after UpdateDpi, which would overwrite it with the whole number: 300.7 gives DpiX 300
  // but keeps 300.7 here.
  fEXIF_XResolution = v;
}

void TIOParams::SetEXIF_YResolution(double v) {
  UpdateDpi(-1, std::trunc(v));
  fEXIF_YResolution = v;
}

bool TIOParams::InitColorMap(int Count, const uint8_t* Source) {
  // Cleared before the count is checked, so a refused count leaves the map empty. Source must
  // therefore not point into this record's own map. Without a Source, the entries are all black.
  fColorMap.clear();
  if (Count < 0 || Count > (1 << 24)) return false;
  fColorMap.assign(static_cast<size_t>(Count) * 3, 0);
  if (Source && Count > 0) std::memcpy(fColorMap.data(), Source, fColorMap.size());
  return true;
}

void TIOParams::SetImageCount(int v) {
  fImageCount = v;
  AVI_FrameCount = v;
  MEDIAFILE_FrameCount = v;
}

void TIOParams::SetEnableAdjustOrientation(bool v) {
  fEnableAdjustOrientation = v;
  TIFF_EnableAdjustOrientation = v;
  JPEG_EnableAdjustOrientation = v;
}

void TIOParams::SetImageQuality(double v) {
  fImageQuality = v;
  // Rounding matters because 0.29 * 100 falls just below 29 in floating point and would truncate
  // to 28. The limits on the next line keep the cast within int range.
  const double q = std::round(v * 100);
  const int quality = q > 1e6 ? 1000000 : q < -1e6 ? -1000000 : static_cast<int>(q);
  JPEG_Quality = quality;
  TIFF_JPEGQuality = quality;
  DICOM_JPEGQuality = quality;
}

void TIOParams::AssignCompressionInfo(const TIOParams& s, bool IncludePDFInfo) {
  BitsPerSample = s.BitsPerSample;
  SamplesPerPixel = s.SamplesPerPixel;
  TIFF_Compression = s.TIFF_Compression;
  TIFF_PhotometInterpret = s.TIFF_PhotometInterpret;
  TIFF_PlanarConf = s.TIFF_PlanarConf;
  fOrientation = s.fOrientation;
  TIFF_EnableAdjustOrientation = s.TIFF_EnableAdjustOrientation;
  TIFF_JPEGQuality = s.TIFF_JPEGQuality;
  TIFF_JPEGColorSpace = s.TIFF_JPEGColorSpace;
  TIFF_FillOrder = s.TIFF_FillOrder;
  TIFF_ZIPCompression = s.TIFF_ZIPCompression;
  TIFF_StripCount = s.TIFF_StripCount;
  TIFF_Normalize32fImages = s.TIFF_Normalize32fImages;
  GIF_Interlaced = s.GIF_Interlaced;
  GIF_FlagTranspColor = s.GIF_FlagTranspColor;
  GIF_TranspColor = s.GIF_TranspColor;
  JPEG_ColorSpace = s.JPEG_ColorSpace;
  JPEG_Quality = s.JPEG_Quality;
  JPEG_DCTMethod = s.JPEG_DCTMethod;
  JPEG_CromaSubsampling = s.JPEG_CromaSubsampling;
  JPEG_OptimalHuffman = s.JPEG_OptimalHuffman;
  JPEG_Smooth = s.JPEG_Smooth;
  JPEG_Progressive = s.JPEG_Progressive;
  J2000_ColorSpace = s.J2000_ColorSpace;
  J2000_Rate = s.J2000_Rate;
  J2000_Quality = s.J2000_Quality;
  PCX_Version = s.PCX_Version;
  PCX_Compression = s.PCX_Compression;
  BMP_Version = s.BMP_Version;
  BMP_Compression = s.BMP_Compression;
  BMP_HandleTransparency = s.BMP_HandleTransparency;
  ICO_Background = s.ICO_Background;
  ICO_Sizes = s.ICO_Sizes;
  PNG_Interlaced = s.PNG_Interlaced;
  PNG_Filter = s.PNG_Filter;
  PNG_Compression = s.PNG_Compression;
  TGA_Compressed = s.TGA_Compressed;
  TGA_GrayLevel = s.TGA_GrayLevel;
  PS_Compression = s.PS_Compression;
  PDF_Compression = s.PDF_Compression;
  // Only the page geometry is optional; PDF_Compression is copied either way.
  if (IncludePDFInfo) {
    PDF_PaperWidth = s.PDF_PaperWidth;
    PDF_PaperHeight = s.PDF_PaperHeight;
    PDF_PageMargin = s.PDF_PageMargin;
  }
  DICOM_Compression = s.DICOM_Compression;
  DICOM_JPEGQuality = s.DICOM_JPEGQuality;
  DICOM_J2000Rate = s.DICOM_J2000Rate;
  SVG_Width = s.SVG_Width;
  SVG_Height = s.SVG_Height;
  PSD_LargeDocumentFormat = s.PSD_LargeDocumentFormat;
  // Copied directly, since SetImageQuality would overwrite the separate JPEG qualities copied
  // above with one common value.
  fImageQuality = s.fImageQuality;
  Lossless = s.Lossless;
}

void TIOParams::UpdateBitDepth(TVLPixelFormat PixelFormat, TIOFileType OutputFileType) {
  struct Row {
    // Bits count per sample, not per pixel: vl24RGB is 8 bits by 3 samples.
    int bits, samples;
    TIOJPEGColorspace jpeg;
    TIOJ2000ColorSpace j2000;
    TIOTIFFPhotometInterpret photometric;
  };
  // Indexed by pixel format ordinal; row 0 (vlNull) changes nothing.
  static constexpr Row rows[kVLPixelFormatCount] = {
      {0, 0, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                 // vlNull
      {1, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},   // vl1g
      {8, 1, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGBPALETTE},          // vl8p
      {8, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},   // vl8g
      {16, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},  // vl16g
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                 // vl24RGB
      {32, 1, ioJPEG_GRAYLEV, ioJ2000_GRAYLEV, ioTIFF_BLACKISZERO},  // vl32f
      {8, 4, ioJPEG_CMYK, ioJ2000_RGB, ioTIFF_CMYK},                 // vlCMYK
      {16, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                // vl48RGB
      {8, 3, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_CIELAB},              // vlCIELab
      {8, 4, ioJPEG_YCbCr, ioJ2000_RGB, ioTIFF_RGB},                 // vl32RGB
  };
  const int index = static_cast<int>(PixelFormat) & 0x7F;
  if (index > 0 && index < kVLPixelFormatCount) {
    const Row& r = rows[index];
    BitsPerSample = r.bits;
    SamplesPerPixel = r.samples;
    JPEG_ColorSpace = r.jpeg;
    J2000_ColorSpace = r.j2000;
    TIFF_PhotometInterpret = r.photometric;
    if (PixelFormat == vl32RGB) BMP_HandleTransparency = true;
  }
  TIFF_JPEGColorSpace = JPEG_ColorSpace;
  // Caps depth for these two formats: vl48RGB goes from 16 x 3 to 8 x 3, vlCMYK from 8 x 4 to 8 x
  // 3, while vl1g stays 1 x 1.
  if (OutputFileType == ioGIF || OutputFileType == ioPCX) {
    BitsPerSample = std::min(BitsPerSample, 8);
    SamplesPerPixel = std::min(SamplesPerPixel, 3);
  }
}

void TIOParams::OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails) {
  // Both dimensions must fit. A 100 x 100 display allows thumbnails and half-size raw; 1920 x 1080
  // turns both off, even if they were set before.
  GetThumbnail = AllowThumbnails && DisplayWidth <= 120 && DisplayHeight <= 100;
  JPEG_Scale = ioJPEG_AUTOCALC;
  RAW_HalfSize = DisplayWidth <= 1400 && DisplayHeight <= 1400;
}

TVLICC& TIOParams::InputICCProfile() {
  // Mere access creates the profile and makes HasInputICCProfile true, so test that first when
  // only looking. The reference dies with the next SetDefaultParams. The accessors below work the
  // same way.
  if (!fInputICC) fInputICC.emplace();
  return *fInputICC;
}

TVLICC& TIOParams::OutputICCProfile() {
  if (!fOutputICC) fOutputICC.emplace();
  return *fOutputICC;
}

TVLICC& TIOParams::DefaultICCProfile() {
  if (!fDefaultICC) fDefaultICC.emplace();
  return *fDefaultICC;
}

std::vector<uint8_t>& TIOParams::ImagingAnnot() {
  if (!fImagingAnnot) fImagingAnnot.emplace();
  return *fImagingAnnot;
}

std::vector<std::pair<int, std::string>>& TIOParams::DICOM_Tags() {
  if (!fDICOMTags) fDICOMTags.emplace();
  return *fDICOMTags;
}

void TIOParams::ReadOwnerSize() {
  fWidth = fOwner.Bitmap ? fOwner.Bitmap->Width() : 0;
  fHeight = fOwner.Bitmap ? fOwner.Bitmap->Height() : 0;
}

namespace {

// One position as degrees, minutes, seconds; Negative and Positive are its
// two references ("S"/"N" or "W"/"E").
void NormaliseDMS(double& d, double& m, double& s, std::string& ref, const char* Negative, const char* Positive) {
  // All zeros counts as no position, so the reference is left untouched.
  if (d == 0 && m == 0 && s == 0) return;
  double total = d + m / 60 + s / 3600;
  if (!std::isfinite(total)) return;
  if (total < 0) {
    total = -total;
    // Any reference other than Negative, even an empty one, flips to Negative: -10 degrees with no
    // latitude reference becomes 10 "S".
    ref = ref == Negative ? Positive : Negative;
  }
  // Whole seconds to the micro-second keep 59.9999999 from showing as 60.
  const double secs = std::round(total * 3600 * 1e6) / 1e6;
  // Splitting after the rounding lets the carry run upwards: 10° 59' 59.9999999" rounds to 39600
  // seconds and gives 11° 0' 0". Fractions run down: 45.5° is 163800 seconds, giving 45° 30' 0".
  d = std::floor(secs / 3600);
  m = std::floor((secs - d * 3600) / 60);
  s = secs - d * 3600 - m * 60;
}

}  // namespace

void TIOParams::AdjustGPSCoordinates() {
  // Each position is handled on its own, so one that is zero or not finite stays as it is while
  // the others are still normalised.
  NormaliseDMS(EXIF_GPSLatitudeDegrees, EXIF_GPSLatitudeMinutes, EXIF_GPSLatitudeSeconds, EXIF_GPSLatitudeRef, "S", "N");
  NormaliseDMS(EXIF_GPSLongitudeDegrees, EXIF_GPSLongitudeMinutes, EXIF_GPSLongitudeSeconds, EXIF_GPSLongitudeRef, "W", "E");
  NormaliseDMS(EXIF_GPSDestLatitudeDegrees, EXIF_GPSDestLatitudeMinutes, EXIF_GPSDestLatitudeSeconds,
               EXIF_GPSDestLatitudeRef, "S", "N");
  NormaliseDMS(EXIF_GPSDestLongitudeDegrees, EXIF_GPSDestLongitudeMinutes, EXIF_GPSDestLongitudeSeconds,
               EXIF_GPSDestLongitudeRef, "W", "E");
}
