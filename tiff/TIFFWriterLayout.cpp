/*
 * Works out how a page is stored from the pixel format and the page record alone, touching no
 * pixels. TIFFPlanRows picks the row format and corrects a copy of the record; the caller then
 * converts and quantizes. TIFFNegotiateLayout takes that plan with the palette result, lets
 * SettleRecord mend the record and ChooseCompression map the coding, then withdraws what the rows
 * cannot carry. Give both steps the same JPEG colour space, because the first chooses rows by it
 * and the second chooses the photometric.
 */
#include "tiff/TIFFWriterLayout.h"

#include <algorithm>

namespace {

bool IsGreyPh(TIOTIFFPhotometInterpret p) { return p == ioTIFF_WHITEISZERO || p == ioTIFF_BLACKISZERO; }
bool IsJPEG(TIOTIFFCompression c) { return c == ioTIFF_JPEG || c == ioTIFF_OLDJPEG; }

// The rules that follow a palette decision, in the order they apply: each
// mends what a record asks for that the rows cannot give.
void SettleRecord(TVLPixelFormat pf, TTIFFPalette palette, TTIFFLayoutRecord& r) {
  if (palette == TTIFFPalette::Grey) {
    r.Photometric = ioTIFF_BLACKISZERO;
  } else if (palette == TTIFFPalette::Colour) {
    r.Photometric = ioTIFF_RGBPALETTE;
    // Palette pages keep only the codings made for index rows.
    if (r.Compression != ioTIFF_LZW && r.Compression != ioTIFF_PACKBITS && r.Compression != ioTIFF_ZIP &&
        r.Compression != ioTIFF_DEFLATE)
      r.Compression = ioTIFF_UNCOMPRESSED;
    // The plan caps a palette at 256 colours even for a 16-bit request, so the indices fit in 8
    // bits.
    if (r.BitsPerSample == 16) r.BitsPerSample = 8;
  }
  if (r.Photometric == ioTIFF_RGBPALETTE && r.SamplesPerPixel > 1) r.Photometric = ioTIFF_RGB;
  // Depths above 8 bits survive here only for a single sample. This rule also resolves the 3
  // samples of 24 bits that TIFFPlanRows leaves for colour rows without a palette: they become 3
  // samples of 8 bits. 48-bit rows get their 16 bits back in the switch below.
  if (r.BitsPerSample > 8 && r.SamplesPerPixel != 1) {
    r.SamplesPerPixel = 3;
    r.BitsPerSample = 8;
    r.Photometric = ioTIFF_RGB;
  }
  if (IsGreyPh(r.Photometric) && r.BitsPerSample == 8 && r.SamplesPerPixel == 3) r.Photometric = ioTIFF_RGB;
  if (r.Photometric == ioTIFF_RGB && r.SamplesPerPixel == 1 && r.BitsPerSample == 1)
    r.Photometric = ioTIFF_BLACKISZERO;
  // Old-style JPEG loses YCbCr here too, but ApplyJPEGSpace later sets the photometric of both
  // JPEG codings from the JPEG colour space.
  if (r.Photometric == ioTIFF_YCBCR && r.Compression != ioTIFF_JPEG) r.Photometric = ioTIFF_RGB;
  // Alpha is not counted in the record at this stage; TIFFNegotiateLayout adds its sample from
  // RowsAlpha.
  if (r.Photometric == ioTIFF_RGB && r.SamplesPerPixel > 3) r.SamplesPerPixel = 3;
  // Colour rows that no palette was made for cannot be stored as one
  // grey or index sample (records asking for two or five samples, or a
  // depth the palette does not take): they are stored as colour.
  if (pf == vl24RGB && palette == TTIFFPalette::None && !IsJPEG(r.Compression) &&
      (IsGreyPh(r.Photometric) || r.Photometric == ioTIFF_RGBPALETTE)) {
    r.SamplesPerPixel = 3;
    r.BitsPerSample = 8;
    r.Photometric = ioTIFF_RGB;
  }
  // Formats whose rows carry their own sample layout write that layout.
  switch (pf) {
    // This switch must stay last, so that the row format overrides whatever the rules above
    // settled on.
    case vl48RGB: r.SamplesPerPixel = 3, r.BitsPerSample = 16, r.Photometric = ioTIFF_RGB; break;
    case vlCMYK: r.SamplesPerPixel = 4, r.BitsPerSample = 8, r.Photometric = ioTIFF_CMYK; break;
    case vl8p: r.SamplesPerPixel = 1, r.BitsPerSample = 8, r.Photometric = ioTIFF_RGBPALETTE; break;
    case vl8g:
    case vl16g:
    case vl32f:
      r.SamplesPerPixel = 1, r.BitsPerSample = VLBitsPerPixel(pf), r.Photometric = ioTIFF_BLACKISZERO;
      break;
    case vl1g: r.SamplesPerPixel = 1, r.BitsPerSample = 1; break;
    default: break;
  }
}

// The colour model JPEG stores for the record's JPEG colour space.
void ApplyJPEGSpace(TTIFFPageLayout& l) {
  switch (l.JPEGColorSpace) {
    case ioJPEG_RGB: l.Photometric = ioTIFF_RGB; break;
    case ioJPEG_GRAYLEV: l.Photometric = ioTIFF_BLACKISZERO; break;
    case ioJPEG_YCbCr: l.Photometric = ioTIFF_YCBCR; break;
    case ioJPEG_CMYK: l.Photometric = ioTIFF_CMYK; break;
    case ioJPEG_YCbCrK:
      // Photometric and JPEG colour space change together, so the page's tag agrees with what the
      // codec is told to store.
      l.Photometric = ioTIFF_RGB;
      l.JPEGColorSpace = ioJPEG_RGB;
      break;
  }
}

// The record's compression as a TIFF code, with what the coding implies.
void ChooseCompression(TTIFFPageLayout& l, TIOTIFFCompression c) {
  // Overwrites the photometric whatever the record asked for, which is why TIFFNegotiateLayout
  // saves it before calling and puts it back when the rows are not bilevel.
  auto fax = [&](int code, int t4) {
    l.Compression = code, l.T4Options = t4, l.Photometric = ioTIFF_WHITEISZERO, l.Fax = true;
  };
  switch (c) {
    case ioTIFF_CCITT1D: fax(kCompressionCCITTRLE, 0); break;
    case ioTIFF_G3FAX1D: fax(kCompressionCCITTFax3, 0); break;
    case ioTIFF_G3FAX2D: fax(kCompressionCCITTFax3, kT4Option2D); break;
    case ioTIFF_G4FAX: fax(kCompressionCCITTFax4, 0); break;
    // The predictor is provisional: TIFFNegotiateLayout removes it again unless the rows are 8-bit
    // RGB without alpha.
    case ioTIFF_LZW: l.Compression = kCompressionLZW, l.Predictor = kPredictorHorizontal; break;
    case ioTIFF_OLDJPEG: l.Compression = kCompressionOldJPEG, ApplyJPEGSpace(l); break;
    case ioTIFF_JPEG: l.Compression = kCompressionJPEG, ApplyJPEGSpace(l); break;
    case ioTIFF_PACKBITS: l.Compression = kCompressionPackBits; break;
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE: l.Compression = kCompressionDeflate; break;
    default: l.Compression = kCompressionNone; break;
  }
}

int ColourSamples(TVLPixelFormat pf, TIOTIFFPhotometInterpret ph) {
  // White-is-zero needs no test of its own: only a fax coding sets it, and fax is kept only for
  // vl1g rows.
  if (pf == vl1g || ph == ioTIFF_BLACKISZERO || ph == ioTIFF_RGBPALETTE) return 1;
  return ph == ioTIFF_CMYK ? 4 : 3;
}

int PhotometricTag(TVLPixelFormat pf, TIOTIFFPhotometInterpret ph) {
  if (pf == vl1g) return ph == ioTIFF_WHITEISZERO ? kPhotometricMinIsWhite : kPhotometricMinIsBlack;
  switch (ph) {
    case ioTIFF_BLACKISZERO: return kPhotometricMinIsBlack;
    case ioTIFF_RGBPALETTE: return kPhotometricPalette;
    case ioTIFF_CMYK: return kPhotometricSeparated;
    case ioTIFF_YCBCR: return kPhotometricYCbCr;
    case ioTIFF_CIELAB: return kPhotometricCIELab;
    default: return kPhotometricRGB;
  }
}

}  // namespace

TTIFFRowPlan TIFFPlanRows(TVLPixelFormat pf, bool Alpha, const TTIFFLayoutRecord& Record,
                          TIOJPEGColorspace JPEGColorSpace) {
  TTIFFLayoutRecord r = Record;
  // From here on these formats follow the rules for 24-bit colour, including the palette choice.
  if (pf == vlCIELab || pf == vl32RGB || pf == vlNull) pf = vl24RGB;
  if (r.Compression == ioTIFF_JPEG) {
    // Runs before the bilevel test, so a JPEG page asked for 1 bit becomes 8-bit instead.
    // Old-style JPEG is not adjusted here and can still be made bilevel, which is the case that
    // sets Via below.
    r.BitsPerSample = 8;
    if (r.SamplesPerPixel != 1 && r.SamplesPerPixel != 3) r.SamplesPerPixel = 3;
  }
  if ((pf == vl1g || pf == vl24RGB) && r.SamplesPerPixel == 1 && r.BitsPerSample == 1)
    r.Photometric = ioTIFF_BLACKISZERO;
  if (pf == vl24RGB && r.SamplesPerPixel <= 2 && r.BitsPerSample == 8) {
    if (!Alpha) {
      r.Photometric = ioTIFF_RGBPALETTE;
      r.SamplesPerPixel = 1;
    } else {
      // Grey with alpha has no palette: colour and alpha, uncompressed.
      r.Photometric = ioTIFF_RGB;
      // Four samples without a palette end as three 8-bit colour samples in SettleRecord; the
      // alpha sample then returns through RowsAlpha, giving 3 + 1 = 4 stored samples.
      r.SamplesPerPixel = 4;
      r.BitsPerSample = 8;
      r.Compression = ioTIFF_UNCOMPRESSED;
    }
  }
  TTIFFRowPlan plan;
  const bool bilevel = r.BitsPerSample == 1 && r.SamplesPerPixel == 1 && IsGreyPh(r.Photometric);
  const bool madeBilevel = bilevel && pf != vl1g;
  if (madeBilevel) pf = vl1g;
  else if (!bilevel && pf == vl1g) pf = vl24RGB;
  // JPEG takes 8-bit grey, colour or inks; ink rows only where it stores
  // inks (a grey JPEG space on inks stores inks too), else they go as colour.
  if (IsJPEG(r.Compression)) {
    const bool greyOut = JPEGColorSpace == ioJPEG_GRAYLEV;
    const bool inksOut = JPEGColorSpace == ioJPEG_CMYK || greyOut;
    if (!(pf == vl24RGB || (pf == vlCMYK && inksOut) || (pf == vl8g && greyOut))) {
      if (madeBilevel) plan.Via = vl1g;
      pf = vl24RGB;
    }
  }

  if (pf == vl24RGB) {
    const int spp = r.SamplesPerPixel, bits = r.BitsPerSample;
    const bool paletteOrGrey = spp == 1 && (bits <= 8 || bits == 16) &&
                               (bits > 1 || r.Photometric == ioTIFF_RGBPALETTE) && !IsJPEG(r.Compression);
    if (paletteOrGrey) {
      // The colour count follows the depth: 4 bits give 1 << 4 = 16 colours, while 8 and 16 bits
      // both give 256.
      plan.PaletteColours = std::min(1 << std::min(bits, 8), 256);
    } else if (spp == 1 || spp == 4) {
      // An intermediate record, not a storable one: 24 bits with 3 samples triggers the rule in
      // SettleRecord that rewrites it to RGB with 8 bits per sample.
      r.SamplesPerPixel = 3;
      r.BitsPerSample = 24;
      r.Photometric = ioTIFF_BLACKISZERO;
    }
  }
  plan.RowFormat = pf;
  plan.Record = r;
  return plan;
}

TTIFFPageLayout TIFFNegotiateLayout(const TTIFFRowPlan& Plan, TTIFFPalette Palette, bool RowsAlpha,
                                    TIOJPEGColorspace JPEGColorSpace, int FillOrder) {
  const TVLPixelFormat pf = Plan.RowFormat;
  TTIFFLayoutRecord r = Plan.Record;
  SettleRecord(pf, Palette, r);

  TTIFFPageLayout l;
  l.RowFormat = pf;
  l.Palette = Palette;
  l.JPEGColorSpace = JPEGColorSpace;
  switch (r.Photometric) {
    case ioTIFF_WHITEISZERO:
    // Both grey models are made as black-is-zero rows; white-is-zero comes back only when a fax
    // coding is chosen below.
    case ioTIFF_BLACKISZERO: l.Photometric = ioTIFF_BLACKISZERO; break;
    case ioTIFF_RGBPALETTE: l.Photometric = ioTIFF_RGBPALETTE; break;
    case ioTIFF_CMYK:
      l.Photometric = ioTIFF_CMYK;
      r.SamplesPerPixel = 4;
      break;
    case ioTIFF_CIELAB: l.Photometric = ioTIFF_CIELAB; break;
    default: l.Photometric = ioTIFF_RGB; break;
  }
  const TIOTIFFPhotometInterpret beforeFax = l.Photometric;
  ChooseCompression(l, r.Compression);
  l.FillOrder = FillOrder == kFillOrderLSB2MSB ? kFillOrderLSB2MSB : kFillOrderMSB2LSB;
  // Fax codes bilevel rows only; anything else is stored uncompressed.
  if (l.Fax && pf != vl1g) {
    l.Compression = kCompressionNone;
    l.T4Options = 0;
    l.Fax = false;
    l.Photometric = beforeFax;
  }
  const bool jpeg = l.Compression == kCompressionOldJPEG || l.Compression == kCompressionJPEG;
  // JPEG photometrics need rows the JPEG component can take.
  if (jpeg) {
    // TIFFPlanRows lets ink rows through for a grey JPEG space, so the photometric must follow the
    // rows and name inks.
    if (l.Photometric == ioTIFF_BLACKISZERO && pf == vlCMYK) l.Photometric = ioTIFF_CMYK;
    if (l.Photometric == ioTIFF_CMYK) r.SamplesPerPixel = 4;
    else if (l.Photometric == ioTIFF_BLACKISZERO) r.SamplesPerPixel = 1;
    else r.SamplesPerPixel = 3;
    r.BitsPerSample = 8;
  }
  // The predictor only pays on 8-bit colour rows.
  if (!(r.BitsPerSample == 8 && r.SamplesPerPixel == 3 && l.Photometric == ioTIFF_RGB && !RowsAlpha &&
        pf == vl24RGB))
    l.Predictor = kPredictorNone;
  // Must follow the fax fallback and the JPEG corrections, since both can change the photometric
  // that the count depends on.
  const int colourSamples = ColourSamples(pf, l.Photometric);
  // Alpha needs colour or ink rows and one of three codings. RGB with alpha is stored as 4 samples
  // under LZW but as 3 under Deflate.
  l.Alpha = RowsAlpha && (colourSamples == 3 || colourSamples == 4) &&
            (l.Compression == kCompressionNone || l.Compression == kCompressionLZW ||
             l.Compression == kCompressionPackBits);
  l.Record = r;

  // The stored samples.
  l.SamplesPerPixel = colourSamples + (l.Alpha ? 1 : 0);
  switch (pf) {
    case vl1g: l.BitsPerSample = 1; break;
    case vl8p:
    case vl8g: l.BitsPerSample = 8; break;
    case vl16g:
    case vl48RGB: l.BitsPerSample = 16; break;
    case vl32f: l.BitsPerSample = 32; break;
    default:
      // Only grey or index samples made from colour rows take the record's depth, for example 4
      // bits for 16 colours; other colour models here use 8.
      l.BitsPerSample =
          (l.Photometric == ioTIFF_BLACKISZERO || l.Photometric == ioTIFF_RGBPALETTE) ? r.BitsPerSample : 8;
  }
  if (jpeg) l.BitsPerSample = 8;
  l.PhotometricTag = PhotometricTag(pf, l.Photometric);

  // What the record says of the written page.
  l.Written = r;
  l.Written.BitsPerSample = l.BitsPerSample;
  l.Written.SamplesPerPixel = l.SamplesPerPixel;
  l.Written.Photometric =
      pf == vl1g && l.PhotometricTag == kPhotometricMinIsWhite ? ioTIFF_WHITEISZERO : l.Photometric;
  switch (l.Compression) {
    case kCompressionNone: l.Written.Compression = ioTIFF_UNCOMPRESSED; break;
    case kCompressionLZW: l.Written.Compression = ioTIFF_LZW; break;
    case kCompressionPackBits: l.Written.Compression = ioTIFF_PACKBITS; break;
    // Deflate, fax and JPEG codes keep the record's own value, because several record values share
    // one code: ZIP and DEFLATE both become kCompressionDeflate.
    default: break;
  }
  return l;
}
