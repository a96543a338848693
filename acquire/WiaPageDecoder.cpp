/*
 * Turns the bytes of one received page, BMP or JPEG, into pixels in the caller's bitmap and then
 * describes them in the caller's parameter record. The BMP path parses and bounds the headers,
 * picks a pixel format from the colour table, allocates and fills row by row; the JPEG path
 * decodes into a local bitmap and hands it over at the end. Params is both input and output:
 * NativePixelFormat is read while the format is chosen, and the results are written only once the
 * pixels are complete. A refusal returns false with its reason in Error.
 */
#include "acquire/WiaPageDecoder.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "imaging/DIBImport.h"
#include "imaging/Exception.h"
#include "tiff/JPEGFile.h"

namespace {

bool IsBlack(const TRGB& c) { return c.r == 0 && c.g == 0 && c.b == 0; }
bool IsWhite(const TRGB& c) { return c.r == 255 && c.g == 255 && c.b == 255; }

// The JFIF density in dots per inch; 0 when the stream states none. Only the
// JFIF density: a camera's EXIF resolution (72 dpi, mostly) does not replace
// the item's.
void JfifDensity(std::span<const uint8_t> d, double& dpiX, double& dpiY) {
  dpiX = dpiY = 0;
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return;
  size_t at = 2;
  // Only the markers before the first frame can be APP0.
  while (at + 4 <= d.size() && d[at] == 0xFF) {
    const uint8_t marker = d[at + 1];
    const size_t len = static_cast<size_t>(d[at + 2]) << 8 | d[at + 3];
    // The length counts its own two bytes, so 2 is the smallest valid value and the segment ends
    // at at + 2 + len. A 16-byte APP0 at offset 2 ends at 20, where the next marker is expected.
    if (len < 2 || at + 2 + len > d.size()) return;
    const uint8_t* seg = d.data() + at + 4;
    // A length of 16 leaves 14 payload bytes, which keeps the reads up to seg[11] inside the
    // segment.
    if (marker == 0xE0 && len >= 16 && std::memcmp(seg, "JFIF\0", 5) == 0) {
      const int units = seg[7];
      const double x = seg[8] << 8 | seg[9], y = seg[10] << 8 | seg[11];
      // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 per centimetre gives 299.72
      // dpi. Other units state only an aspect ratio, so the scale of 0 reports no density.
      const double scale = units == 1 ? 1.0 : units == 2 ? 2.54 : 0.0;
      dpiX = x * scale;
      dpiY = y * scale;
      return;
    }
    // A frame header ends the search. C4, C8 and CC lie in the same range but are not frame
    // headers, so they are stepped over like other segments.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return;
    at += 2 + len;
  }
}

}  // namespace

bool VLWiaDecodeBMP(std::span<const uint8_t> Data, bool Headerless, TVLBitmap& Bitmap, TIOParams& Params,
                    std::string& Error) {
  try {
    const uint8_t* info = Data.data();
    size_t infoSize = Data.size();
    size_t pixelsAt = 0;  // from the start of Data; 0: right behind the colour table
    if (!Headerless) {
      TVLBitmapFileHeader fh;
      if (Data.size() < sizeof fh) throw EVLException("BMP file header too short");
      std::memcpy(&fh, Data.data(), sizeof fh);
      if (fh.bfType != 0x4D42) throw EVLException("Not a BMP file");
      info += sizeof fh;
      infoSize -= sizeof fh;
      pixelsAt = fh.bfOffBits;
    }
    const TVLDIBLayout layout = VLParseDIB(info, infoSize);
    // Counted from the start of Data, so the file header is included when there is one: 14 + 40 +
    // 256 * 4 = 1078 for a plain 8-bit file with a full table.
    const size_t infoEnd = static_cast<size_t>(info - Data.data()) + layout.InfoBytes;
    if (pixelsAt == 0) pixelsAt = infoEnd;
    // The upper bound also keeps the subtraction two lines below from wrapping around.
    if (pixelsAt < infoEnd || pixelsAt > Data.size()) throw EVLException("BMP pixel offset outside the file");
    const uint8_t* pixels = Data.data() + pixelsAt;
    // This has to come before the row loops, because they index the source without bounds checks
    // of their own.
    VLCheckDIBPixels(layout, Data.size() - pixelsAt);

    // Decide the page's format from its colour table.
    const std::vector<TRGB>& table = layout.ColorTable;
    TVLPixelFormat format = vl24RGB;
    bool expandBits = false;
    if (layout.BitCount == 1 && layout.FourCC == 0) {
      const bool bw = table.size() >= 2 && ((IsBlack(table[0]) && IsWhite(table[1])) ||
                                            (IsWhite(table[0]) && IsBlack(table[1])));
      if (bw)
        format = vl1g;
      else
        expandBits = true;
    } else if ((layout.BitCount == 4 || layout.BitCount == 8) && layout.FourCC == 0 && Params.NativePixelFormat) {
      format = vl8p;
    }

    if (!Bitmap.Allocate(layout.Width, layout.Height, format)) throw EVLException("Not enough memory for the page");
    // Stored rows are padded to 32 bits: 10 pixels of 24 bits are 240 bits, which take 8 words or
    // 32 bytes.
    const size_t rowBytes = ((static_cast<size_t>(layout.Width) * layout.BitCount + 31) / 32) * 4;
    for (int y = 0; y < layout.Height; ++y) {
      uint8_t* dst = Bitmap.GetScanline(y);
      const size_t dstBytes = static_cast<size_t>(Bitmap.RowLen());
      // Bottom-up pages store the last row first: with 100 rows, y = 0 reads stored row 99.
      const int stored = layout.TopDown ? y : layout.Height - 1 - y;
      const uint8_t* src = pixels + rowBytes * static_cast<size_t>(stored);
      if (expandBits) {
        TRGB* out = reinterpret_cast<TRGB*>(dst);
        for (int x = 0; x < layout.Width; ++x) {
          // The leftmost pixel is the highest bit, so x = 10 is bit 5 of byte 1. The table may
          // hold fewer than two colours, hence the check on the index.
          const size_t i = (src[x / 8] >> (7 - (x & 7))) & 1;
          out[x] = i < table.size() ? table[i] : TRGB{};
        }
      } else if (format == vl8p) {
        // Indices are copied unchanged and get their colours from the palette set below. In 4-bit
        // rows the even pixel is the high half of the byte.
        for (int x = 0; x < layout.Width; ++x)
          dst[x] = layout.BitCount == 8 ? src[x] : static_cast<uint8_t>((src[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F);
      } else {
        VLDecodeDIBRow(layout, pixels, y, dst, dstBytes);
      }
    }
    Bitmap.FlushWorkingRow();
    if (format == vl8p)
      for (size_t i = 0; i < table.size(); ++i) Bitmap.SetPalette(static_cast<int>(i), table[i]);
    Bitmap.Changed();

    Params.FileType = ioBMP;
    Params.SetWidth(layout.Width);
    Params.SetHeight(layout.Height);
    // The depth of the source is recorded, so a 4-bit page reports 4 although vl8p gives each
    // pixel a byte.
    Params.BitsPerSample = format == vl1g ? 1 : format == vl8p ? layout.BitCount : 8;
    Params.SamplesPerPixel = format == vl24RGB ? 3 : 1;
    if (layout.XPelsPerMeter > 0) Params.SetDpiX(VLDpiFromPelsPerMeter(layout.XPelsPerMeter));
    if (layout.YPelsPerMeter > 0) Params.SetDpiY(VLDpiFromPelsPerMeter(layout.YPelsPerMeter));
    return true;
  } catch (const EVLException& e) {
    Error = e.what();
    return false;
  }
}

bool VLWiaDecodeJPEG(std::span<const uint8_t> Data, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                     size_t MaxImageBytes) {
  // Into a bitmap of its own, so a stream that breaks off leaves the page
  // bitmap as it was; the record of its own keeps the file reader's default
  // resolution from replacing the item's.
  TVLBitmap page;
  TIOParams read;
  if (!VLJpegLoadFile(Data, page, read, Error, MaxImageBytes)) return false;
  if (page.PixelFormat() == vlCMYK) {
    Error = "JPEG pages of four inks are not supported";
    return false;
  }
  try {
    // Grey is widened before the hand-over, so a failed conversion still leaves the caller's
    // bitmap untouched.
    if (page.PixelFormat() == vl8g && !Params.NativePixelFormat) page.SetPixelFormat(vl24RGB);
  } catch (const EVLException& e) {
    Error = e.what();
    return false;
  }
  page.SwitchTo(Bitmap);
  Bitmap.Changed();

  Params.FileType = ioJPEG;
  Params.SetWidth(Bitmap.Width());
  Params.SetHeight(Bitmap.Height());
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = Bitmap.PixelFormat() == vl8g ? 1 : 3;
  double dpiX, dpiY;
  JfifDensity(Data, dpiX, dpiY);
  // Both axes must be stated; otherwise the resolution already in Params stays.
  if (dpiX > 0 && dpiY > 0) Params.UpdateDpi(dpiX, dpiY);
  return true;
}
