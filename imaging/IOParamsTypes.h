// Enumerations of the image I/O parameter record, in stored ordinal order.
#pragma once

#include <cstdint>

// File type codes as registered in the format table.
using TIOFileType = int;
// The constants are plain int values, so a variable of this type can also hold a code that is not
// listed. The numbering has gaps, for example at 22, 23 and 30, so a loop over the range would
// meet values without a name.
enum : TIOFileType {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  ioDCX = 19,
  ioRAW = 20,
  ioBMPRAW = 21,
  ioPSD = 24,
  ioVLVect = 25,
  ioVLLayers = 26,
  ioVLVectAdv = 27,
  ioDICOM = 28,
  ioHDP = 29,
  ioSVG = 31,
  ioDDS = 32,
  ioHEIF = 33,
  ioWEBP = 34,
  ioOther = 99,
};

// The ordinal is not the code in the file. Ordinals 3 to 7 equal their codes, but ordinal 2 also
// stands for code 3, and ioTIFF_UNCOMPRESSED is 0 here and 1 in the file, so a cast cannot replace
// the mapping.
enum class TIOTIFFCompression : uint8_t {
  ioTIFF_UNCOMPRESSED,  // 1
  ioTIFF_CCITT1D,       // 2
  ioTIFF_G3FAX1D,       // 3
  ioTIFF_G3FAX2D,       // 3 with T4Options bit 0
  ioTIFF_G4FAX,         // 4
  ioTIFF_LZW,           // 5
  ioTIFF_OLDJPEG,       // 6
  ioTIFF_JPEG,          // 7
  ioTIFF_PACKBITS,      // 32773
  ioTIFF_ZIP,           // 32946
  ioTIFF_DEFLATE,       // read from 8, written as 32946
  ioTIFF_UNKNOWN,       // any other code; written as 1
};
using enum TIOTIFFCompression;

// Ordinals 0 to 6 equal the TIFF photometric codes; only ioTIFF_CIELAB differs, with ordinal 7,
// and needs its own case in both directions.
enum class TIOTIFFPhotometInterpret : uint8_t {
  ioTIFF_WHITEISZERO,
  ioTIFF_BLACKISZERO,
  ioTIFF_RGB,
  ioTIFF_RGBPALETTE,
  ioTIFF_TRANSPMASK,
  ioTIFF_CMYK,
  ioTIFF_YCBCR,
  ioTIFF_CIELAB,  // 8 in the file
};
using enum TIOTIFFPhotometInterpret;

enum class TIOJPEGColorspace : uint8_t { ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_YCbCr, ioJPEG_CMYK, ioJPEG_YCbCrK };
using enum TIOJPEGColorspace;

enum class TIOByteOrder : uint8_t { ioBigEndian, ioLittleEndian };
using enum TIOByteOrder;

enum class TVLDpiAction : uint8_t { dpiResetToDefault, dpiCheckValidity };
using enum TVLDpiAction;

// The remaining groups: kept, copied and reset with the record.
enum class TIOJPEGDCTMethod : uint8_t { ioJPEG_ISLOW, ioJPEG_IFAST, ioJPEG_FLOAT };
using enum TIOJPEGDCTMethod;
// The ordinals do not follow the strength of the subsampling, so they must not be compared by
// size.
enum class TIOJPEGCromaSubsampling : uint8_t { ioJPEG_MEDIUM, ioJPEG_HIGH, ioJPEG_NONE, ioJPEG_LOW };
using enum TIOJPEGCromaSubsampling;
// From ioJPEG_FULLSIZE on, the divisor is 1 << (ordinal - 1): ioJPEG_QUARTER is 3 and gives 4.
// ioJPEG_AUTOCALC, 0, has no divisor.
enum class TIOJPEGScale : uint8_t { ioJPEG_AUTOCALC, ioJPEG_FULLSIZE, ioJPEG_HALF, ioJPEG_QUARTER, ioJPEG_EIGHTH };
using enum TIOJPEGScale;
enum class TIOJ2000ColorSpace : uint8_t { ioJ2000_GRAYLEV, ioJ2000_RGB, ioJ2000_YCbCr };
using enum TIOJ2000ColorSpace;
enum class TIOGIFAction : uint8_t { ioGIF_None, ioGIF_DontRemove, ioGIF_DrawBackground, ioGIF_RestorePrev };
using enum TIOGIFAction;
enum class TIOBMPVersion : uint8_t { ioBMP_BM, ioBMP_BM3, ioBMP_BMOS2V1, ioBMP_BMOS2V2, ioBMP_BM5 };
using enum TIOBMPVersion;
enum class TIOBMPCompression : uint8_t { ioBMP_UNCOMPRESSED, ioBMP_RLE };
using enum TIOBMPCompression;
enum class TIOPCXCompression : uint8_t { ioPCX_UNCOMPRESSED, ioPCX_RLE };
using enum TIOPCXCompression;
// Ordinals 0 to 4 equal the PNG filter type bytes; ioPNG_FILTER_ALL is no such byte.
enum class TIOPNGFilter : uint8_t { ioPNG_FILTER_NONE, ioPNG_FILTER_SUB, ioPNG_FILTER_UP, ioPNG_FILTER_AVG, ioPNG_FILTER_PAETH, ioPNG_FILTER_ALL };
using enum TIOPNGFilter;
enum class TIODICOMCompression : uint8_t { iodicUncompressed, iodicRLE, iodicJPEG8Bit, iodicJPEG12Bit, iodicJPEGLossless, iodicJPEG2000 };
using enum TIODICOMCompression;
enum class TIOPSCompression : uint8_t { ioPS_RLE, ioPS_G4FAX, ioPS_G3FAX2D, ioPS_JPEG };
using enum TIOPSCompression;
// Not interchangeable with TIOPSCompression: JPEG is 4 here and 3 there.
enum class TIOPDFCompression : uint8_t { ioPDF_UNCOMPRESSED, ioPDF_RLE, ioPDF_G4FAX, ioPDF_G3FAX2D, ioPDF_JPEG, ioPDF_LZW };
using enum TIOPDFCompression;
