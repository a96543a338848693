// Layout negotiation of the TIFF writer: from the bitmap's pixel format and
// the page record to what the page is stored as (compression code,
// photometric, bits and samples, predictor, fill order, inversion, palette).
// Pure functions of their inputs, so every combination is testable without
// pixels. It takes two steps because one fact of the pixels decides between
// them: whether the palette made for a colour page is all grey.
//
//   TTIFFRowPlan plan = TIFFPlanRows(format, alpha, record, jpegSpace);
//   (convert the bitmap to plan.RowFormat; quantize when plan.PaletteColours)
//   TTIFFPageLayout layout = TIFFNegotiateLayout(plan, palette, rowsAlpha, jpegSpace, fillOrder);
#pragma once

#include <cstdint>

#include "imaging/Defs.h"
#include "imaging/IOParamsTypes.h"
#include "tiff/TIFFTags.h"

// The fields of the page record that negotiation reads and settles.
struct TTIFFLayoutRecord {
  int BitsPerSample = 8;
  int SamplesPerPixel = 3;
  TIOTIFFPhotometInterpret Photometric = ioTIFF_RGB;
  TIOTIFFCompression Compression = ioTIFF_UNCOMPRESSED;
  bool operator==(const TTIFFLayoutRecord&) const = default;
};

// Step one: which rows the page is made from.
struct TTIFFRowPlan {
  // The bitmap is converted to this first. Formats the page rows cannot hold
  // (L*a*b*, 32-bit colour) always travel through 24-bit colour on the way.
  TVLPixelFormat RowFormat = vl24RGB;
  // vl1g: the rows are made bilevel before they become RowFormat (an
  // old-style JPEG page asked to be bilevel); vlNull: straight to RowFormat.
  TVLPixelFormat Via = vlNull;
  // More than 0: the colour rows become palette indices (or grey) of at most
  // this many colours.
  int PaletteColours = 0;
  TTIFFLayoutRecord Record;  // as settled so far
};

// Alpha: the bitmap has an alpha channel that is not entirely opaque.
TTIFFRowPlan TIFFPlanRows(TVLPixelFormat PixelFormat, bool Alpha, const TTIFFLayoutRecord& Record,
                          TIOJPEGColorspace JPEGColorSpace);

// What the quantizer made of a page the plan asked a palette for.
enum class TTIFFPalette : uint8_t { None, Grey, Colour };

// Step two: the stored page.
struct TTIFFPageLayout {
  TVLPixelFormat RowFormat = vl24RGB;
  TTIFFPalette Palette = TTIFFPalette::None;
  int Compression = kCompressionNone;
  int T4Options = 0;
  int FillOrder = kFillOrderMSB2LSB;
  int Predictor = kPredictorNone;
  // A CCITT coding: the bilevel rows are stored inverted (0 white) and the
  // page carries the fax tags.
  bool Fax = false;
  // The colour model the rows are made in; for JPEG what the codec stores.
  TIOTIFFPhotometInterpret Photometric = ioTIFF_RGB;
  int PhotometricTag = kPhotometricRGB;
  TIOJPEGColorspace JPEGColorSpace = ioJPEG_YCbCr;
  int BitsPerSample = 8;    // of each stored sample
  int SamplesPerPixel = 3;  // alpha included
  bool Alpha = false;       // one extra, associated alpha sample
  TTIFFLayoutRecord Record;   // the record once negotiated
  TTIFFLayoutRecord Written;  // the record once the page is written
};

// RowsAlpha: the converted rows' bitmap has an alpha channel that is not
// entirely opaque. Palette is None exactly when the plan asked for none.
TTIFFPageLayout TIFFNegotiateLayout(const TTIFFRowPlan& Plan, TTIFFPalette Palette, bool RowsAlpha,
                                    TIOJPEGColorspace JPEGColorSpace, int FillOrder);
