// TIOParams: the record of everything that travels with one image between a
// file or device and the in-memory bitmap: its file, geometry, bit depth,
// resolution, colour map, page index and one group of fields per format.
// Loaders fill it, savers read it.
//
// Fields without side effects are public data, grouped in the structs below
// (which SetDefaultParams resets as a whole). Fields that are kept equal to
// others are accessors:
//   ImageIndex  = TIFF_ImageIndex = GIF_ImageIndex = ICO_ImageIndex = CUR_ImageIndex
//   ImageCount  = TIFF_ImageCount = GIF_ImageCount (also written to AVI/MEDIAFILE frame counts)
//   TIFF_Orientation = EXIF_Orientation
//   DpiX/DpiY with EXIF_XResolution/EXIF_YResolution (UpdateDpi)
//   Width/Height set LoadToWidth/LoadToHeight; ImageQuality sets the JPEG qualities;
//   EnableAdjustOrientation sets the TIFF and JPEG flags.
// Copying (constructor, assignment or Assign) is a deep copy; the owner is
// not copied: a copy has none, an assigned record keeps its own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imaging/Defs.h"
#include "imaging/IOParamsTypes.h"
#include "imaging/Stream.h"

class TVLBitmap;

// An ICC profile as raw bytes, with whether it was already applied to the pixels.
class TVLICC {
 public:
  std::vector<uint8_t> Raw;
  bool IsApplied = false;
  // A profile has at least its 128-byte header and the "acsp" signature.
  bool IsValid() const;
  void Clear() {
    Raw.clear();
    IsApplied = false;
  }
};

// The EXIF maker note as the record carries it: only bytes, so that the image
// model need not know TIFF. The TIFF side (TVLTagsHandler) parses and writes
// it; these four fields are all it needs to write the note back as it read it.
struct TVLMakerNote {
  std::vector<uint8_t> Raw;   // the block as read from the file
  std::vector<uint8_t> Tags;  // the parsed directory, normalised; empty when not parsed
  int Layout = -1;            // which known device layout; -1 for none
  bool LittleEndian = true;   // byte order of the block as parsed
  void Clear() { *this = TVLMakerNote{}; }
};

// A stream owned by the record; copies are deep (memory stays memory, any
// other stream becomes a temporary file).
class TIOOwnedStream {
 public:
  TIOOwnedStream() = default;
  TIOOwnedStream(const TIOOwnedStream& other) { *this = other; }
  TIOOwnedStream& operator=(const TIOOwnedStream& other);
  TVLStream* get() const { return fStream.get(); }
  void reset(std::unique_ptr<TVLStream> s = nullptr) { fStream = std::move(s); }
  explicit operator bool() const { return fStream != nullptr; }

 private:
  std::unique_ptr<TVLStream> fStream;
};

struct TVLJPEGMarker {
  uint8_t Type = 0;
  std::vector<uint8_t> Data;
};

struct TIOCommonFields {
  std::string Filename;
  TIOFileType FileType = ioUnknown;
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  int LoadToWidth = 0;
  int LoadToHeight = 0;
  bool AutoScaleImport = false;
  bool GetThumbnail = false;
  bool GetMetaData = true;
  bool IsResource = false;
  bool NativePixelFormat = false;
  bool Lossless = false;
  std::map<std::string, std::string> Dict;
  std::vector<uint8_t> IPTC_Info;  // standard IPTC record buffer
  std::string XMP_Info;
  std::vector<uint8_t> VelloroAnnot;  // annotation objects buffer
};

struct TIOTIFFFields {
  TIOTIFFCompression TIFF_Compression = ioTIFF_UNCOMPRESSED;
  int TIFF_SubIndex = -1;
  TIOTIFFPhotometInterpret TIFF_PhotometInterpret = ioTIFF_RGB;
  int TIFF_PlanarConf = 1;
  int TIFF_NewSubfileType = 0;
  int TIFF_XPos = 0;
  int TIFF_YPos = 0;
  int TIFF_GetTile = -1;
  std::string TIFF_DocumentName;
  std::string TIFF_ImageDescription;
  std::string TIFF_PageName;
  int TIFF_PageNumber = -1;
  int TIFF_PageCount = -1;
  bool TIFF_EnableAdjustOrientation = false;
  int TIFF_JPEGQuality = 80;
  TIOJPEGColorspace TIFF_JPEGColorSpace = ioJPEG_YCbCr;
  int TIFF_FillOrder = 1;
  int TIFF_ZIPCompression = 1;
  int TIFF_StripCount = 0;
  TIOByteOrder TIFF_ByteOrder = ioLittleEndian;
  bool TIFF_BigTIFF = false;
  bool TIFF_Normalize32fImages = true;
  std::vector<uint8_t> TIFF_PhotoshopImageResources;
  TIOOwnedStream TIFF_PhotoshopImageSourceData;
  // Why the reader refused the page it was asked for; empty when it did not.
  std::string TIFF_LoadError;
};

// EXIF, GPS and Windows fields as the TIFF reader and writer use them.
// Numbers read -1 when absent; rationals are held as doubles.
struct TIOEXIFFields {
  bool EXIF_HasEXIFData = false;
  std::string EXIF_ImageDescription;
  std::string EXIF_Make;
  std::string EXIF_Model;
  int EXIF_ResolutionUnit = 2;
  std::string EXIF_Software;
  std::string EXIF_Artist;
  std::string EXIF_DateTime;
  std::array<double, 2> EXIF_WhitePoint{-1, -1};
  std::array<double, 6> EXIF_PrimaryChromaticities{-1, -1, -1, -1, -1, -1};
  std::array<double, 3> EXIF_YCbCrCoefficients{-1, -1, -1};
  int EXIF_YCbCrPositioning = 0;
  std::array<double, 6> EXIF_ReferenceBlackWhite{-1, -1, -1, -1, -1, -1};
  std::string EXIF_Copyright;
  int EXIF_XPRating = -1;
  std::u16string EXIF_XPTitle;
  std::u16string EXIF_XPComment;
  std::u16string EXIF_XPAuthor;
  std::u16string EXIF_XPKeywords;
  std::u16string EXIF_XPSubject;

  // EXIF sub-directory.
  double EXIF_ExposureTime = -1;
  double EXIF_FNumber = -1;
  int EXIF_ExposureProgram = -1;
  std::string EXIF_SpectralSensitivity;
  std::array<int, 2> EXIF_ISOSpeedRatings{0, 0};
  int EXIF_SensitivityType = -1;
  std::string EXIF_ExifVersion;  // 4 characters, "0230"
  std::string EXIF_DateTimeOriginal;
  std::string EXIF_DateTimeDigitized;
  double EXIF_CompressedBitsPerPixel = -1;
  double EXIF_ShutterSpeedValue = -1;
  double EXIF_ApertureValue = -1;
  double EXIF_BrightnessValue = -1;
  double EXIF_ExposureBiasValue = -1;
  double EXIF_MaxApertureValue = -1;
  double EXIF_SubjectDistance = -1;
  int EXIF_MeteringMode = -1;
  int EXIF_LightSource = -1;
  int EXIF_Flash = -1;
  double EXIF_FocalLength = -1;
  std::array<int, 4> EXIF_SubjectArea{-1, -1, -1, -1};
  std::u16string EXIF_UserComment;
  std::string EXIF_UserCommentCode;  // 8-byte character-code prefix
  std::string EXIF_SubsecTime;
  std::string EXIF_SubsecTimeOriginal;
  std::string EXIF_SubsecTimeDigitized;
  std::string EXIF_FlashPixVersion;  // 4 characters, "0100"
  int EXIF_ColorSpace = -1;
  int EXIF_ExifImageWidth = 0;
  int EXIF_ExifImageHeight = 0;
  std::string EXIF_RelatedSoundFile;
  double EXIF_FlashEnergy = -1;
  double EXIF_FocalPlaneXResolution = -1;
  double EXIF_FocalPlaneYResolution = -1;
  int EXIF_FocalPlaneResolutionUnit = -1;
  std::array<int, 2> EXIF_SubjectLocation{-1, -1};
  double EXIF_ExposureIndex = -1;
  int EXIF_SensingMethod = -1;
  int EXIF_FileSource = -1;
  int EXIF_SceneType = -1;
  int EXIF_CustomRendered = -1;
  int EXIF_ExposureMode = -1;
  int EXIF_WhiteBalance = -1;
  double EXIF_DigitalZoomRatio = -1;
  int EXIF_FocalLengthIn35mmFilm = -1;
  int EXIF_SceneCaptureType = -1;
  int EXIF_GainControl = -1;
  int EXIF_Contrast = -1;
  int EXIF_Saturation = -1;
  int EXIF_Sharpness = -1;
  int EXIF_SubjectDistanceRange = -1;
  std::string EXIF_ImageUniqueID;
  std::string EXIF_CameraOwnerName;
  std::string EXIF_BodySerialNumber;
  std::array<double, 4> EXIF_LensSpecification{-1, -1, -1, -1};
  std::string EXIF_LensMake;
  std::string EXIF_LensModel;
  std::string EXIF_LensSerialNumber;
  double EXIF_Gamma = -1;
  std::string EXIF_InteropIndex;
  std::string EXIF_InteropVersion;
  TVLMakerNote EXIF_MakerNote;
  std::vector<int> EXIF_Tags;  // EXIF tag numbers present when the image was read

  // GPS sub-directory.
  std::string EXIF_GPSVersionID;  // dotted, "2.2.0.0"
  std::string EXIF_GPSLatitudeRef;
  double EXIF_GPSLatitudeDegrees = 0, EXIF_GPSLatitudeMinutes = 0, EXIF_GPSLatitudeSeconds = 0;
  std::string EXIF_GPSLongitudeRef;
  double EXIF_GPSLongitudeDegrees = 0, EXIF_GPSLongitudeMinutes = 0, EXIF_GPSLongitudeSeconds = 0;
  std::string EXIF_GPSAltitudeRef;
  double EXIF_GPSAltitude = 0;
  double EXIF_GPSTimeStampHour = -1, EXIF_GPSTimeStampMinute = -1, EXIF_GPSTimeStampSecond = -1;
  std::string EXIF_GPSSatellites;
  std::string EXIF_GPSStatus;
  std::string EXIF_GPSMeasureMode;
  double EXIF_GPSDOP = 0;
  std::string EXIF_GPSSpeedRef;
  double EXIF_GPSSpeed = 0;
  std::string EXIF_GPSTrackRef;
  double EXIF_GPSTrack = 0;
  std::string EXIF_GPSImgDirectionRef;
  double EXIF_GPSImgDirection = 0;
  std::string EXIF_GPSMapDatum;
  std::string EXIF_GPSDestLatitudeRef;
  double EXIF_GPSDestLatitudeDegrees = 0, EXIF_GPSDestLatitudeMinutes = 0, EXIF_GPSDestLatitudeSeconds = 0;
  std::string EXIF_GPSDestLongitudeRef;
  double EXIF_GPSDestLongitudeDegrees = 0, EXIF_GPSDestLongitudeMinutes = 0, EXIF_GPSDestLongitudeSeconds = 0;
  std::string EXIF_GPSDestBearingRef;
  double EXIF_GPSDestBearing = 0;
  std::string EXIF_GPSDestDistanceRef;
  double EXIF_GPSDestDistance = 0;
  std::string EXIF_GPSDateStamp;
};

// Formats this system does not read or write: kept and copied only.
struct TIOOtherFormatFields {
  // GIF
  std::string GIF_Version = "GIF89a";
  int GIF_XPos = 0, GIF_YPos = 0;
  int GIF_DelayTime = 0;
  bool GIF_FlagTranspColor = false;
  TRGB GIF_TranspColor{};
  bool GIF_Interlaced = false;
  int GIF_WinWidth = 0, GIF_WinHeight = 0;
  TRGB GIF_Background{};
  int GIF_Ratio = 0;
  std::vector<std::string> GIF_Comments;
  TIOGIFAction GIF_Action = ioGIF_DrawBackground;
  // JPEG
  TIOJPEGColorspace JPEG_ColorSpace = ioJPEG_YCbCr;
  int JPEG_Quality = 80;
  TIOJPEGDCTMethod JPEG_DCTMethod = ioJPEG_ISLOW;
  TIOJPEGCromaSubsampling JPEG_CromaSubsampling = ioJPEG_HIGH;
  bool JPEG_OptimalHuffman = false;
  int JPEG_Smooth = 0;
  bool JPEG_Progressive = false;
  TIOJPEGScale JPEG_Scale = ioJPEG_FULLSIZE;
  std::vector<TVLJPEGMarker> JPEG_MarkerList;
  bool JPEG_EnableAdjustOrientation = false;
  int JPEG_OriginalWidth = 0, JPEG_OriginalHeight = 0;
  // JPEG 2000
  TIOJ2000ColorSpace J2000_ColorSpace = ioJ2000_RGB;
  double J2000_Rate = 0.95;
  int J2000_Quality = 100;
  // BMP, PCX, ICO, CUR
  TIOBMPVersion BMP_Version = ioBMP_BM3;
  TIOBMPCompression BMP_Compression = ioBMP_UNCOMPRESSED;
  bool BMP_HandleTransparency = false;
  int PCX_Version = 5;
  TIOPCXCompression PCX_Compression = ioPCX_RLE;
  TRGB ICO_Background{255, 255, 255};
  std::vector<int> ICO_Sizes;
  int CUR_XHotSpot = 0, CUR_YHotSpot = 0;
  TRGB CUR_Background{255, 255, 255};
  // PNG
  bool PNG_Interlaced = false;
  TRGB PNG_Background{};
  TIOPNGFilter PNG_Filter = ioPNG_FILTER_PAETH;
  int PNG_Compression = 5;
  std::vector<std::string> PNG_TextKeys, PNG_TextValues, PNG_Chunks;
  // Portable pixmaps
  std::vector<std::string> PXM_Comments;
  // DICOM
  double DICOM_WindowCenter = -1, DICOM_WindowWidth = -1;
  double DICOM_RescaleIntercept = 0, DICOM_RescaleSlope = 1;
  int DICOM_Range = 0;
  TIODICOMCompression DICOM_Compression = iodicUncompressed;
  int DICOM_JPEGQuality = 80;
  double DICOM_J2000Rate = 0.07;
  // PSD, HDP, TGA
  bool PSD_LargeDocumentFormat = false;
  bool PSD_LoadLayers = false;
  double HDP_ImageQuality = 0.9;
  bool HDP_Lossless = false;
  int TGA_XPos = 0, TGA_YPos = 0;
  bool TGA_Compressed = true;
  std::string TGA_Descriptor, TGA_Author, TGA_ImageName;
  TRGB TGA_Background{};
  double TGA_AspectRatio = 1, TGA_Gamma = 2.2;
  bool TGA_GrayLevel = false;
  // Video and media files
  int AVI_FrameCount = 0, AVI_FrameDelayTime = 0;
  int MEDIAFILE_FrameCount = 0, MEDIAFILE_FrameDelayTime = 0;
  // PostScript and PDF page setup
  int PS_PaperWidth = 595, PS_PaperHeight = 842;
  TIOPSCompression PS_Compression = ioPS_G4FAX;
  std::string PS_Title = "No Title";
  int PDF_PaperWidth = 595, PDF_PaperHeight = 842;
  double PDF_PageMargin = 0;
  TIOPDFCompression PDF_Compression = ioPDF_G4FAX;
  std::string PDF_Title, PDF_Author, PDF_Subject, PDF_Keywords, PDF_Creator, PDF_Producer;
  // Camera raw and raw bitmaps
  bool RAW_HalfSize = false;
  double RAW_Gamma = 0.6, RAW_Bright = 1;
  bool RAW_AutoAdjustColors = false;
  bool RAW_GetExifThumbnail = false;
  int BMPRAW_RowAlign = 8, BMPRAW_HeaderSize = 0, BMPRAW_Planes = 1;
  // SVG, layered files, platform codecs
  int SVG_Width = 0, SVG_Height = 0;
  bool LYR_LoadLayers = true;
  std::string WIC_CodecName;
};

class TIOParams : public TIOCommonFields, public TIOTIFFFields, public TIOEXIFFields, public TIOOtherFormatFields {
 public:
  // Owner: the bitmap the record is attached to, or null.
  explicit TIOParams(TVLBitmap* Owner = nullptr);
  TIOParams(const TIOParams& other);
  TIOParams& operator=(const TIOParams& other);
  ~TIOParams();

  std::unique_ptr<TIOParams> Clone() const { return std::make_unique<TIOParams>(*this); }
  TVLBitmap* VLBitmap() const { return fOwner.Bitmap; }

  void SetDefaultParams();
  void Assign(const TIOParams& Source) { *this = Source; }
  // Copies what decides how an image is encoded.
  void AssignCompressionInfo(const TIOParams& Source, bool IncludePDFInfo);
  void UpdateBitDepth(TVLPixelFormat PixelFormat, TIOFileType OutputFileType);
  void OptimizeLoadingParams(int DisplayWidth, int DisplayHeight, bool AllowThumbnails);

  // Size; defaults to the owner's.
  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  void SetWidth(int v) { fWidth = LoadToWidth = v; }
  void SetHeight(int v) { fHeight = LoadToHeight = v; }
  int OriginalWidth() const { return JPEG_OriginalWidth; }
  int OriginalHeight() const { return JPEG_OriginalHeight; }
  void SetOriginalWidth(int v) { JPEG_OriginalWidth = v; }
  void SetOriginalHeight(int v) { JPEG_OriginalHeight = v; }

  // Resolution. -1 leaves a value unchanged; results below 2 become the global defaults.
  int DpiX() const { return fDpiX; }
  int DpiY() const { return fDpiY; }
  int Dpi() const { return fDpiX; }
  void SetDpiX(int v) { UpdateDpi(v, -1); }
  void SetDpiY(int v) { UpdateDpi(-1, v); }
  void SetDpi(int v) { UpdateDpi(v, v); }
  void UpdateDpi(double XRes, double YRes);
  void UpdateDpi(TVLDpiAction Action) { Action == dpiResetToDefault ? UpdateDpi(0, 0) : UpdateDpi(-1, -1); }
  double EXIF_XResolution() const { return fEXIF_XResolution; }
  double EXIF_YResolution() const { return fEXIF_YResolution; }
  void SetEXIF_XResolution(double v);
  void SetEXIF_YResolution(double v);

  // Colour map: ColorMapCount packed R,G,B entries, null when empty.
  const uint8_t* ColorMap() const { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  uint8_t* MutableColorMap() { return fColorMap.empty() ? nullptr : fColorMap.data(); }
  int ColorMapCount() const { return static_cast<int>(fColorMap.size() / 3); }
  // Frees the old map and allocates Count entries, copied from Source when
  // given (Count x 3 bytes). False for a count below 0 or above 2^24.
  bool InitColorMap(int Count, const uint8_t* Source = nullptr);
  void FreeColorMap() { fColorMap.clear(); }

  // Page index and count, kept equal across the format groups.
  int ImageIndex() const { return fImageIndex; }
  void SetImageIndex(int v) { fImageIndex = v; }
  int TIFF_ImageIndex() const { return fImageIndex; }
  void SetTIFF_ImageIndex(int v) { fImageIndex = v; }
  int GIF_ImageIndex() const { return fImageIndex; }
  void SetGIF_ImageIndex(int v) { fImageIndex = v; }
  int ICO_ImageIndex() const { return fImageIndex; }
  void SetICO_ImageIndex(int v) { fImageIndex = v; }
  int CUR_ImageIndex() const { return fImageIndex; }
  void SetCUR_ImageIndex(int v) { fImageIndex = v; }
  int ImageCount() const { return fImageCount; }
  void SetImageCount(int v);
  int TIFF_ImageCount() const { return fImageCount; }
  void SetTIFF_ImageCount(int v) { SetImageCount(v); }
  int GIF_ImageCount() const { return fImageCount; }
  void SetGIF_ImageCount(int v) { SetImageCount(v); }

  int TIFF_Orientation() const { return fOrientation; }
  void SetTIFF_Orientation(int v) { fOrientation = v; }
  int EXIF_Orientation() const { return fOrientation; }
  void SetEXIF_Orientation(int v) { fOrientation = v; }

  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool v);
  double ImageQuality() const { return fImageQuality; }
  void SetImageQuality(double v);

  // Created on first access, freed by SetDefaultParams.
  // Brings every GPS position (latitude, longitude and their destinations) to
  // whole degrees, whole minutes and seconds below 60, carrying fractions
  // down; a negative position becomes positive with the opposite reference.
  void AdjustGPSCoordinates();
  TVLICC& InputICCProfile();
  TVLICC& OutputICCProfile();
  TVLICC& DefaultICCProfile();
  bool HasInputICCProfile() const { return fInputICC.has_value(); }
  bool HasOutputICCProfile() const { return fOutputICC.has_value(); }
  bool HasDefaultICCProfile() const { return fDefaultICC.has_value(); }
  std::vector<uint8_t>& ImagingAnnot();  // standard annotation buffer
  bool HasImagingAnnot() const { return fImagingAnnot.has_value(); }
  std::vector<std::pair<int, std::string>>& DICOM_Tags();
  bool HasDICOM_Tags() const { return fDICOMTags.has_value(); }

 private:
  // Not copied with the record: a copy starts unowned, an assigned record keeps its owner.
  struct OwnerRef {
    TVLBitmap* Bitmap = nullptr;
    OwnerRef() = default;
    explicit OwnerRef(TVLBitmap* b) : Bitmap(b) {}
    OwnerRef(const OwnerRef&) {}
    OwnerRef& operator=(const OwnerRef&) { return *this; }
  };
  void ReadOwnerSize();

  OwnerRef fOwner;
  int fWidth = 0, fHeight = 0;
  int fDpiX = 300, fDpiY = 300;
  double fEXIF_XResolution = 0, fEXIF_YResolution = 0;
  std::vector<uint8_t> fColorMap;
  int fImageIndex = 0, fImageCount = 0;
  int fOrientation = 1;
  bool fEnableAdjustOrientation = false;
  double fImageQuality = 0.8;
  std::optional<TVLICC> fInputICC, fOutputICC, fDefaultICC;
  std::optional<std::vector<uint8_t>> fImagingAnnot;
  std::optional<std::vector<std::pair<int, std::string>>> fDICOMTags;
};
