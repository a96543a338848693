// The numbers of TIFF: tags, field types and the values of the fields whose
// values are codes (compression, photometric interpretation, planar
// configuration, predictor, sample format, fill order, orientation,
// resolution unit, extra samples, subfile type, T4 options). Baseline and
// extension tags after TIFF 6.0, the EXIF private directory after EXIF 2.3,
// GPS tags (their own numbering, from 0) and the private tags we keep.
//
// The reader, writer, page editor and tools name numbers only through here,
// so one literal never means two things a few lines apart.
#pragma once
#include <cstdint>
#include <string_view>

// --- tags --------------------------------------------------------------------
enum TVLTIFFTag : int {
  // Baseline and extensions.
  kTagNewSubfileType = 254,
  kTagSubfileType = 255,
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagBitsPerSample = 258,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagThresholding = 263,
  kTagCellWidth = 264,
  kTagCellLength = 265,
  kTagFillOrder = 266,
  kTagDocumentName = 269,
  kTagImageDescription = 270,
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagSamplesPerPixel = 277,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagMinSampleValue = 280,
  kTagMaxSampleValue = 281,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagPlanarConfig = 284,
  kTagPageName = 285,
  kTagXPosition = 286,
  kTagYPosition = 287,
  kTagFreeOffsets = 288,
  kTagFreeByteCounts = 289,
  kTagGrayResponseUnit = 290,
  kTagGrayResponseCurve = 291,
  kTagT4Options = 292,
  kTagT6Options = 293,
  kTagResolutionUnit = 296,
  kTagPageNumber = 297,
  kTagColorResponseUnit = 300,
  kTagTransferFunction = 301,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagArtist = 315,
  kTagHostComputer = 316,
  kTagPredictor = 317,
  kTagWhitePoint = 318,
  kTagPrimaryChromaticities = 319,
  kTagColorMap = 320,
  kTagHalftoneHints = 321,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagBadFaxLines = 326,
  kTagCleanFaxData = 327,
  kTagConsecutiveBadFaxLines = 328,
  kTagSubIFDs = 330,
  kTagInkSet = 332,
  kTagInkNames = 333,
  kTagNumberOfInks = 334,
  kTagDotRange = 336,
  kTagTargetPrinter = 337,
  kTagExtraSamples = 338,
  kTagSampleFormat = 339,
  kTagSMinSampleValue = 340,
  kTagSMaxSampleValue = 341,
  kTagTransferRange = 342,
  kTagJPEGTables = 347,
  kTagJPEGProc = 512,
  kTagJPEGInterchangeFormat = 513,
  kTagJPEGInterchangeFormatLength = 514,
  kTagJPEGRestartInterval = 515,
  kTagJPEGLosslessPredictors = 517,
  kTagJPEGPointTransforms = 518,
  kTagJPEGQTables = 519,
  kTagJPEGDCTables = 520,
  kTagJPEGACTables = 521,
  kTagYCbCrCoefficients = 529,
  kTagYCbCrSubSampling = 530,
  kTagYCbCrPositioning = 531,
  kTagReferenceBlackWhite = 532,
  kTagXMP = 700,
  // Private tags of others that pages carry and we keep.
  kTagImageID = 32781,  // OPI
  kTagWangAnnotation = 32932,
  kTagCopyright = 33432,
  kTagIPTC = 33723,
  kTagPhotoshop = 34377,
  kTagExifIFD = 34665,
  kTagICCProfile = 34675,
  kTagGPSIFD = 34853,
  kTagInteropIFD = 40965,
  kTagEPStandardID = 37398,
  kTagDNGVersion = 50706,
  // Offset/length pairs that only version-444 files carry as data blocks.
  kTagV444Offsets1 = 48320,
  kTagV444Lengths1 = 48321,
  kTagV444Offsets2 = 48322,
  kTagV444Lengths2 = 48323,
  // Microsoft's Unicode texts (Windows Explorer's fields): UCS-2 in BYTE arrays.
  kTagXPTitle = 40091,
  kTagXPComment = 40092,
  kTagXPAuthor = 40093,
  kTagXPKeywords = 40094,
  kTagXPSubject = 40095,

  // EXIF private directory.
  kTagExposureTime = 33434,
  kTagFNumber = 33437,
  kTagExposureProgram = 34850,
  kTagSpectralSensitivity = 34852,
  kTagISOSpeedRatings = 34855,
  kTagOECF = 34856,
  kTagExifVersion = 36864,
  kTagDateTimeOriginal = 36867,
  kTagDateTimeDigitized = 36868,
  kTagComponentsConfiguration = 37121,
  kTagCompressedBitsPerPixel = 37122,
  kTagShutterSpeedValue = 37377,
  kTagApertureValue = 37378,
  kTagBrightnessValue = 37379,
  kTagExposureBiasValue = 37380,
  kTagMaxApertureValue = 37381,
  kTagSubjectDistance = 37382,
  kTagMeteringMode = 37383,
  kTagLightSource = 37384,
  kTagFlash = 37385,
  kTagFocalLength = 37386,
  kTagSubjectArea = 37396,
  kTagMakerNote = 37500,
  kTagUserComment = 37510,
  kTagSubSecTime = 37520,
  kTagSubSecTimeOriginal = 37521,
  kTagSubSecTimeDigitized = 37522,
  kTagImageNumber = 37393,
  kTagFlashpixVersion = 40960,
  kTagColorSpace = 40961,
  kTagPixelXDimension = 40962,
  kTagPixelYDimension = 40963,
  kTagRelatedSoundFile = 40964,
  kTagFlashEnergy = 41483,
  kTagSpatialFrequencyResponse = 41484,
  kTagFocalPlaneXResolution = 41486,
  kTagFocalPlaneYResolution = 41487,
  kTagFocalPlaneResolutionUnit = 41488,
  kTagSubjectLocation = 41492,
  kTagExposureIndex = 41493,
  kTagSensingMethod = 41495,
  kTagFileSource = 41728,
  kTagSceneType = 41729,
  kTagCFAPattern = 41730,
  kTagCustomRendered = 41985,
  kTagExposureMode = 41986,
  kTagWhiteBalance = 41987,
  kTagDigitalZoomRatio = 41988,
  kTagFocalLengthIn35mmFilm = 41989,
  kTagSceneCaptureType = 41990,
  kTagGainControl = 41991,
  kTagContrast = 41992,
  kTagSaturation = 41993,
  kTagSharpness = 41994,
  kTagDeviceSettingDescription = 41995,
  kTagSubjectDistanceRange = 41996,
  kTagImageUniqueID = 42016,
  kTagCameraOwnerName = 42032,
  kTagBodySerialNumber = 42033,
  kTagLensSpecification = 42034,
  kTagLensMake = 42035,
  kTagLensModel = 42036,
  kTagLensSerialNumber = 42037,
  kTagGamma = 42240,

  // Interoperability directory.
  kTagInteropIndex = 1,
  kTagInteropVersion = 2,

  // Kept with the page by the reader and writer.
  kTagXPRating = 18246,         // Microsoft's rating, 0 to 5 stars
  kTagImageSourceData = 37724,  // Photoshop's layers
  kTagSensitivityType = 34864,  // EXIF: which of the ISO speed values is given
};

// GPS directory: numbered from 0 in a space of its own.
enum TVLGPSTag : int {
  kGPSTagVersionID = 0,
  kGPSTagLatitudeRef = 1,
  kGPSTagLatitude = 2,
  kGPSTagLongitudeRef = 3,
  kGPSTagLongitude = 4,
  kGPSTagAltitudeRef = 5,
  kGPSTagAltitude = 6,
  kGPSTagTimeStamp = 7,
  kGPSTagSatellites = 8,
  kGPSTagStatus = 9,
  kGPSTagMeasureMode = 10,
  kGPSTagDOP = 11,
  kGPSTagSpeedRef = 12,
  kGPSTagSpeed = 13,
  kGPSTagTrackRef = 14,
  kGPSTagTrack = 15,
  kGPSTagImgDirectionRef = 16,
  kGPSTagImgDirection = 17,
  kGPSTagMapDatum = 18,
  kGPSTagDestLatitudeRef = 19,
  kGPSTagDestLatitude = 20,
  kGPSTagDestLongitudeRef = 21,
  kGPSTagDestLongitude = 22,
  kGPSTagDestBearingRef = 23,
  kGPSTagDestBearing = 24,
  kGPSTagDestDistanceRef = 25,
  kGPSTagDestDistance = 26,
  kGPSTagProcessingMethod = 27,
  kGPSTagAreaInformation = 28,
  kGPSTagDateStamp = 29,
  kGPSTagDifferential = 30,
};

// --- values of the coded fields ---------------------------------------------
enum TVLTIFFCompression : int {
  kCompressionNone = 1,
  kCompressionCCITTRLE = 2,  // modified Huffman, one row a code block
  kCompressionCCITTFax3 = 3,
  kCompressionCCITTFax4 = 4,
  kCompressionLZW = 5,
  kCompressionOldJPEG = 6,
  kCompressionJPEG = 7,
  kCompressionAdobeDeflate = 8,
  kCompressionPackBits = 32773,
  kCompressionDeflate = 32946,  // the older private code for the same Deflate data
};

enum TVLTIFFPhotometric : int {
  kPhotometricMinIsWhite = 0,
  kPhotometricMinIsBlack = 1,
  kPhotometricRGB = 2,
  kPhotometricPalette = 3,
  kPhotometricMask = 4,
  kPhotometricSeparated = 5,  // inks, CMYK unless InkSet says otherwise
  kPhotometricYCbCr = 6,
  kPhotometricCIELab = 8,
  kPhotometricICCLab = 9,
  kPhotometricITULab = 10,
};

enum TVLTIFFPlanarConfig : int {
  kPlanarContig = 1,
  kPlanarSeparate = 2,
};

enum TVLTIFFPredictor : int {
  kPredictorNone = 1,
  kPredictorHorizontal = 2,
  kPredictorFloatingPoint = 3,
};

enum TVLTIFFSampleFormat : int {
  kSampleFormatUInt = 1,
  kSampleFormatInt = 2,
  kSampleFormatIEEEFP = 3,
  kSampleFormatVoid = 4,
  kSampleFormatComplexInt = 5,
  kSampleFormatComplexIEEEFP = 6,
};

enum TVLTIFFFillOrder : int {
  kFillOrderMSB2LSB = 1,
  kFillOrderLSB2MSB = 2,
};

enum TVLTIFFOrientation : int {
  kOrientationTopLeft = 1,
  kOrientationTopRight = 2,
  kOrientationBottomRight = 3,
  kOrientationBottomLeft = 4,
  kOrientationLeftTop = 5,
  kOrientationRightTop = 6,
  kOrientationRightBottom = 7,
  kOrientationLeftBottom = 8,
};

enum TVLTIFFResolutionUnit : int {
  kResUnitNone = 1,
  kResUnitInch = 2,
  kResUnitCentimeter = 3,
};

enum TVLTIFFExtraSample : int {
  kExtraSampleUnspecified = 0,
  kExtraSampleAssocAlpha = 1,
  kExtraSampleUnassocAlpha = 2,
};

enum TVLTIFFInkSet : int {
  kInkSetCMYK = 1,
  kInkSetNotCMYK = 2,
};

// NewSubfileType bits.
enum : int {
  kSubfileReducedImage = 1,
  kSubfilePage = 2,
  kSubfileMask = 4,
};

// T4Options bits.
enum : int {
  kT4Option2D = 1,
  kT4OptionUncompressed = 2,
  kT4OptionFillBits = 4,
};

// JPEGProc of old-style JPEG pages.
enum : int {
  kJPEGProcBaseline = 1,
  kJPEGProcLossless = 14,
};

// --- field types of directory entries ---------------------------------------
enum : uint16_t {
  vlttBYTE = 1,
  vlttASCII = 2,
  vlttSHORT = 3,
  vlttLONG = 4,
  vlttRATIONAL = 5,
  vlttSBYTE = 6,
  vlttUNDEFINED = 7,
  vlttSSHORT = 8,
  vlttSLONG = 9,
  vlttSRATIONAL = 10,
  vlttFLOAT = 11,
  vlttDOUBLE = 12,
  vlttIFD = 13,
  vlttLONG8 = 16,  // BigTIFF
  vlttSLONG8 = 17,
  vlttIFD8 = 18,
  // Two unnamed one-byte types some writers emit; sized so their data moves with them.
  vlttOneByte14 = 14,
  vlttOneByte15 = 15,
};

// --- the file ----------------------------------------------------------------
enum : int {
  kTIFFMagic = 42,
  kBigTIFFMagic = 43,
  // The version of files whose V444 offset/length tags point at data blocks.
  kTIFFVersion444 = 444,
};
