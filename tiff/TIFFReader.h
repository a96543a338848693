// The TIFF image reader: decodes one page of a TIFF stream into a TVLBitmap
// and fills the page's TIOParams.
//
// A file is read through TTIFFFileReader (tiff/TIFFFileReader.h), opened once
// per file; TIFFLoadPage and TIFFCountPages are one-call forms of it.
// TIFFLoadPage(Bitmap, Stream, PageCount, Options, ...) reads page
// Params.TIFF_ImageIndex (optionally its sub-image TIFF_SubIndex or its
// single tile TIFF_GetTile). Failure is reported through Progress.Aborting,
// never by an exception: a bad header, differing bits per sample, a zero or
// oversized page, a failed allocation, planar tiles, an LZW error, missing
// strip offsets. A page index past the last page decodes nothing and is no
// error; PageCount tells.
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
#include "tiff/TIFFTags.h"

// Bounds on what one page may make the reader allocate.
struct TTIFFReaderLimits {
  uint64_t MaxImageBytes = uint64_t(4) << 30;  // decoded pixels of the page
  uint64_t MaxStripBytes = uint64_t(1) << 30;  // one decoded strip or tile
};

// How pages are read. The defaults are what a document load wants.
struct TTIFFReadOptions {
  // The header, already read by the caller (the stream then stands behind it).
  const TTIFFHeader* SuppliedHeader = nullptr;
  // The stream is an EXIF block: its EXIF directory's offsets count from the block's start.
  bool IsEXIFData = false;
  // The page is an EXIF thumbnail: it may lack a size, and is at most 1024 pixels a side.
  bool IsExifThumb = false;
  // The page's alpha samples are not read.
  bool IgnoreAlpha = false;
  // Offsets count from the stream's position when the file is opened, not from 0.
  bool TranslateBase = true;
  // Only the page's record is read, no pixels.
  bool ParamsOnly = false;
  // Receives an 8-bit mask of the page's alpha when the page has one and the
  // holder is empty; a mask the caller supplies is reallocated to the page
  // size. The caller moves it into the bitmap's alpha channel. Null: no mask.
  std::unique_ptr<TVLBitmap>* AlphaMask = nullptr;
  TTIFFReaderLimits Limits{};
};

// How one page fared.
enum class TTIFFPageStatus : uint8_t {
  Ok,       // read whole
  Damaged,  // some of its data was damaged, the rest decoded (rows not reached are blank): it may be kept
  Failed,   // refused (Progress.Aborting is set), for Reason
};

// How one page fared beyond the Aborting flag: why it failed, or that some of
// its data was damaged while the rest decoded so the page may still be kept.
// ChainCut: the directory chain ended past the end of the stream, so pages
// behind this point are missing.
struct TTIFFPageReport {
  TTIFFPageStatus Status = TTIFFPageStatus::Ok;
  std::string Reason;  // empty: nothing to report
  bool Usable = false; // damaged but decoded in part; only meaningful with a Reason and no Aborting
  bool ChainCut = false;
};

// Where the page's directory was found: what the open file knows of itself.
struct TTIFFPageSource {
  int64_t Base = 0;  // added to every offset
  bool LittleEndian = true;
  bool BigTIFF = false;
  int PageCount = 0;
};

// The state of reading one page: its tag values and directories. Made by
// TTIFFFileReader for each page; tests read the values it found.
class TTIFFReaderContext {
 public:
  TTIFFReaderLimits Limits;
  TTIFFPageReport* Report = nullptr;  // optional

  // Tag values of the page.
  int64_t ImageWidth = 0, ImageHeight = 0;
  int SamplesPerPixel = 1, BitsPerSample = 1;
  bool BitsDiffer = false;  // the samples' bits per sample differ
  int64_t RowsPerStrip = 0;
  int64_t TileWidth = -1, TileLength = -1;
  int PhotometricInterpretation = kPhotometricRGB, PlanarConfiguration = kPlanarContig,
      Orientation = kOrientationTopLeft, Compression = kCompressionNone, SampleFormat = kSampleFormatUInt;
  std::vector<int64_t> StripOffsets, StripByteCounts, TileOffsets, TileByteCounts;
  std::vector<uint16_t> ColorMap;  // 3 x 2^bits: all red, all green, all blue
  bool ColorMapIs8Bit = false;     // every entry below 256: stored as 8-bit values
  int Predictor = kPredictorNone;
  std::vector<uint16_t> TransferFunction;  // per channel 2^bits entries, all red, green, blue (or one curve)
  std::vector<uint8_t> JPEGTables;
  int64_t T4Options = 0, T6Options = 0;
  int FillOrder = kFillOrderMSB2LSB;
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

  // The one-page call with this context: opens the TIFF at the stream's
  // position and reads page Params.TIFF_ImageIndex (as TIFFLoadPage).
  void ReadStream(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFReadOptions& Options,
                  TProgressRec& Progress, TIOParams& Params);

  // Reads the page whose directory PageIFD holds (TTIFFFileReader found it).
  void ReadPage(TVLBitmap* Bitmap, TVLStream& Stream, const TVLTIFFIFDReader& PageIFD, const TTIFFPageSource& Source,
                const TTIFFReadOptions& Options, TProgressRec& Progress, TIOParams& Params);

  // Records why the page is damaged (usable) or fails: the first damage, or
  // the first failure, which outranks damage.
  void NoteDamage(const std::string& what, bool usable);

 private:
  // The page's own directory, or its sub-image's, and its EXIF directory.
  void SelectDirectories(TVLStream& Stream, const TVLTIFFIFDReader& PageIFD, int64_t Base, bool IsEXIFData,
                         TIOParams& Params);
  // The tag values above, from MainIFD.
  void ReadImageTags(const TIOParams& Params);
  // Embedded blocks (XMP, IPTC, annotations, Photoshop, ICC) and the EXIF
  // and GPS fields (tiff/TIFFReaderMetadata.cpp).
  void ReadEmbeddedBlocks(TVLStream& Stream, int64_t Base, TIOParams& Params);
  void ReadExifFields(TIOParams& Params);
  void ReadGpsFields(TVLStream& Stream, TIOParams& Params);
  // The transfer function, imaging annotations, maker note and
  // interoperability directory of the page (tiff/TIFFReaderMetadata.cpp).
  void ReadMoreMetadata(TVLStream& Stream, int64_t Base, TIOParams& Params);
  // The page's record from the tag values.
  void FillRecord(const TTIFFPageSource& Source, TIOParams& Params);
  // Why the declared page cannot be read at all, or nothing.
  std::string DeclaredSizeFault(bool IsExifThumb) const;
  void DecodePixels(TVLBitmap& Bitmap, TVLStream& Stream, int64_t Base, bool IsExifThumb,
                    std::unique_ptr<TVLBitmap>* AlphaMask, TProgressRec& Progress, TIOParams& Params);
  // The page's ICC profile becomes the bitmap's, unless the colour conversion applied it.
  static void HandOverColorProfile(TVLBitmap& Bitmap, TIOParams& Params);
};

// Reads one page; Report (may be null) says why it failed or what of it is
// damaged. Opens the file for this one page: for several pages of one file
// use TTIFFFileReader, which walks the directory chain once.
void TIFFLoadPage(TVLBitmap* Bitmap, TVLStream& Stream, int& PageCount, const TTIFFReadOptions& Options,
                  TProgressRec& Progress, TIOParams& Params, TTIFFPageReport* Report = nullptr);

class TTIFFFileReader;
class TTIFFRowSource;
// The rows of page Index, a strip at a time (tiff/TIFFRowSource.h), for a
// page whose decoded rows are the bitmap's rows in file sample order: 8-bit
// R,G,B colour, JPEG colour, and black-is-zero grey (with the native pixel
// format), in strips. Params gets the page's record as ReadPage fills it.
// Null for every other page and for one the bitmap load would refuse: read
// those with ReadPage, which gives their reasons. The stream and Params must
// outlive the rows.
std::unique_ptr<TTIFFRowSource> TIFFOpenPageRows(TTIFFFileReader& Reader, TVLStream& Stream, int Index,
                                                 TIOParams& Params, const TTIFFReadOptions& Options = {});

// Completes a report after a page load that Progress says failed (when it
// did not fail already before): the reason and that the page is not usable;
// sets the status from the outcome.
void TIFFFinishPageReport(TTIFFPageReport& Report, bool AbortedBefore, TProgressRec& Progress, const TIOParams& Params);

// Pages of the TIFF at the stream's position (0 when it is no TIFF). The
// stream position is restored.
int TIFFCountPages(TVLStream& Stream);

// Content test: more than 20 bytes, a valid header, a first directory with
// ImageWidth and ImageLength. The stream position is restored.
bool TIFFIsTIFF(TVLStream& Stream);

// 8-bit grey pages (black or white is zero, one sample): the pages the
// document keeps in their own format, which shows and saves as the colour
// page made of them did. The record form asks a page's record; the stream
// form the directory of the first page of the TIFF at the stream's start,
// restoring the stream's position.
bool TIFFIsGreyPage(const TIOParams& Params);
bool TIFFIsGreyPage(TVLStream& Stream);
