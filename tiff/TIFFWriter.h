// The TIFF image writer: encodes one bitmap with its TIOParams as one page of
// a classic little-endian TIFF.
//
// TIFFSavePage(Stream, Insert, Bitmap, Progress, Params):
//   Insert false  writes a new single-page TIFF at the stream's position
//                 (offsets are absolute, so the TIFF must start at 0);
//   Insert true   inserts the page into the TIFF the stream holds (positioned
//                 at 0) before page Params.TIFF_ImageIndex; an index at or
//                 past the page count appends.
// Returns the number of pages after the call, or 0 when an insertion was
// refused. Every failure (a stream that is not a little-endian TIFF, a short
// write, an abort request) sets Progress.Aborting; then no directory is
// linked, so the file keeps its previous pages. Params is updated to what was
// written (BitsPerSample, SamplesPerPixel, TIFF_PhotometInterpret,
// TIFF_Compression). The bitmap's pixels are never changed (an entirely
// opaque alpha channel is dropped). What a bitmap and its record are stored
// as (compression code, photometric, samples, palette) is decided by the
// layout negotiation of tiff/TIFFWriterLayout.h; the strips are coded by the
// encoders of the codec table (tiff/StripCodec.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "imaging/Bitmap.h"
#include "imaging/Defs.h"
#include "imaging/IOParams.h"
#include "imaging/Quantizer.h"
#include "imaging/Stream.h"

// The end of a TIFF being written page after page: where the last
// directory's link is and how many pages there are. Given to TIFFSavePage,
// it is kept up to date, and a page appended behind the last one then needs
// no walk of the chain (which made a document of n pages cost n squared
// directory reads). A new state (LinkPos -1) is filled by the first call.
// It also keeps the writer's and encoders' buffers from page to page of the
// save (made by the first call that needs them), so that a long save does
// not allocate and fault in fresh memory for every page.
struct TTIFFSaveScratch;
struct TTIFFChainEnd {
  int64_t LinkPos = -1;
  int Pages = 0;
  std::unique_ptr<TTIFFSaveScratch> Scratch;

  TTIFFChainEnd();
  ~TTIFFChainEnd();
  TTIFFChainEnd(TTIFFChainEnd&&) noexcept;
  TTIFFChainEnd& operator=(TTIFFChainEnd&&) noexcept;
};

int TIFFSavePage(TVLStream& Stream, bool Insert, TVLBitmap* Bitmap, TProgressRec& Progress, TIOParams& Params,
                 TTIFFChainEnd* ChainEnd = nullptr);

class TTIFFRowSource;
// Whether rows of PixelFormat, as a row source (tiff/TIFFRowSource.h) gives
// them, are stored for this record just as they are: the layout needs no
// conversion, palette, alpha, inversion or other colour model, only the
// codec, the predictor and the strips.
bool TIFFSavesRowsAsGiven(TVLPixelFormat PixelFormat, const TIOParams& Params);
// TIFFSavePage for the page whose rows a row source gives, without its
// bitmap: the same bytes TIFFSavePage writes for the bitmap those rows stand
// for. Only for pages TIFFSavesRowsAsGiven admits (others abort). A row the
// source refuses aborts the page and leaves the file unlinked.
int TIFFSavePageRows(TVLStream& Stream, bool Insert, TTIFFRowSource& Rows, TProgressRec& Progress, TIOParams& Params,
                     TTIFFChainEnd* ChainEnd = nullptr);

// Strip layout of a page: RowsPerStrip and the number of strips. Strips hold
// about 512 KiB of bitmap rows unless StripCount asks for a number; a last
// short strip takes the rows left over.
struct TTIFFStripLayout {
  int64_t RowsPerStrip = 0;
  int64_t Strips = 0;
};
TTIFFStripLayout TIFFStripLayout(int64_t RowBytes, int64_t Height, int StripCount, bool SingleStrip);

// The scalar EXIF fields of the record and the tags that carry them, shared
// by the writer and the reader. Kind: 'R' rational, 'S' signed rational,
// 'H' short, 'L' long, 'A' text, 'V' 4-byte version text, 'B' one undefined byte.
struct TTIFFExifField {
  int Tag;
  char Kind;
  double TIOParams::*Real = nullptr;
  int TIOParams::*Integer = nullptr;
  std::string TIOParams::*Text = nullptr;
};
std::span<const TTIFFExifField> TIFFExifFields();
