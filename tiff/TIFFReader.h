// The TIFF image reader: decodes one page of a TIFF stream into a TVLBitmap
// and fills the page's TIOParams.
//
// TIFFLoadPage(Bitmap, Stream, PageCount, ...) reads page Params.TIFF_ImageIndex
// (optionally its sub-image TIFF_SubIndex or its single tile TIFF_GetTile).
// Failure is reported through Progress.Aborting, never by an exception: a bad
// header, differing bits per sample, a zero or oversized page, a failed
// allocation, planar tiles, an LZW error, missing strip offsets. A page index
// past the last page decodes nothing and is no error; PageCount tells.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFHeader.h"
#include "tiff/TIFFIFD.h"

// Bounds on what one page may make the reader allocate.
struct TTIFFReaderLimits {
  uint64_t MaxImageBytes = uint64_t(4) << 30;  // decoded pixels of the page
  uint64_t MaxStripBytes = uint64_t(1) << 30;  // one decoded strip or tile
};

// How one page fared beyond the Aborting flag: why it failed, or that some of
// its data was damaged while the rest decoded (rows not reached are blank) so
// the page may still be kept. ChainCut: the directory chain ended past the
// end of the stream, so pages behind this point are missing.
struct TTIFFPageReport {
  std::string Reason;  // empty: nothing to report
  bool Usable = false; // damaged but decoded in part; only meaningful with a Reason and no Aborting
  bool ChainCut = false;
};

class TTIFFReaderContext {
 public:
  TTIFFReaderLimits Limits;
  TTIFFPageReport* Report = nullptr;  // optional

  // Tag values of the page.
  int64_t ImageWidth = 0, ImageHeight = 0;
  int SamplesPerPixel = 1, BitsPerSample = 1;
  int64_t RowsPerStrip = 0;
  int64_t TileWidth = -1, TileLength = -1;
  int PhotometricInterpretation = 2, PlanarConfiguration = 1, Orientation = 1, Compression = 1, SampleFormat = 1;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<uint16_t> ColorMap;  // 3 x 2^bits: all red, all green, all blue
  bool ColorMapIs8Bit = false;     // every entry below 256: stored as 8-bit values
  int Predictor = 1;
  std::vector<uint16_t> TransferFunction;  // 301: per channel 2^bits entries, all red, green, blue (or one curve)
  std::vector<uint8_t> JPEGTables;
  int64_t T4Options = 0, T6Options = 0;
  int FillOrder = 1;
  std::string Software;
  int YCbCrSubSampling[2] = {2, 2};
  int64_t JPEGProc = 0, JPEGInterchangeFormat = 0, JPEGInterchangeFormatLength = 0;
  std::vector<int64_t> JPEGQTables, JPEGDCTables, JPEGACTables;  // offsets of each component's tables
  bool LittleEndian = true;
  TIOParams* RefParams = nullptr;
  bool IgnoreAlpha = false;
  int ExtraSamples = 0, ExtraSamplesCount = 0;
  int ExtraSamplesVal[10] = {};
  TVLTIFFIFDReader MainIFD, ExifIFD, GpsIFD, InteropIFD;
  // Where each page's directory starts, when a walk of the chain already
  // found them (TTIFFFileReader): the page is then read without a new walk.
  const std::vector<int64_t>* KnownPages = nullptr;

  void ReadStream(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFHeader* SuppliedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlphaArg, bool TranslateBase,
                  std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params);

 private:
  void DecodePixels(TVLBitmap& Bitmap, TVLStream& Stream, int64_t Base, bool IsExifThumb,
                    std::unique_ptr<TVLBitmap>* AlphaMask, TProgressRec& Progress, TIOParams& Params);
  // The transfer function, imaging annotations, maker note and
  // interoperability directory of the page (tiff/TIFFReaderMetadata.cpp).
  void ReadMoreMetadata(TVLStream& Stream, int64_t Base, TIOParams& Params);
  // The page's ICC profile becomes the bitmap's, unless the colour conversion applied it.
  static void HandOverColorProfile(TVLBitmap& Bitmap, TIOParams& Params);
  // Records why the page is damaged (usable) or fails: the first damage, or
  // the first failure, which outranks damage.
  void NoteDamage(const std::string& what, bool usable);
};

// AlphaMask (may be null): receives an 8-bit mask of the page's alpha when
// the page has one and the caller passed an empty holder; a mask the caller
// supplies is reallocated to the page size. The caller moves it into the
// bitmap's alpha channel.
void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFHeader* SuppliedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                  std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params);

// The same, telling why a page failed or what of it is damaged.
void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFHeader* SuppliedHeader,
                  bool IsEXIFData, bool IsExifThumb, bool IgnoreAlpha, bool TranslateBase,
                  std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress, TIOParams& Params,
                  TTIFFPageReport& Report);

// Completes a report after a page load that Progress says failed (when it
// did not fail already before): the reason and that the page is not usable.
void TIFFFinishPageReport(TTIFFPageReport& Report, bool AbortedBefore, TProgressRec& Progress, const TIOParams& Params);

// Pages of the TIFF at the stream's position (0 when it is no TIFF).
int TIFFCountPages(TVLStream& Stream);

// Content test: more than 20 bytes, a valid header, a first directory with
// ImageWidth and ImageLength. The stream position is restored.
bool TIFFIsTIFF(TVLStream& Stream);
