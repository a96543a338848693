/*
 * Recognises whole JPEG files and loads them into a bitmap with their parameters. A stream is
 * first read into memory and then takes the same path as a byte span: a signature test, a look for
 * the Adobe marker, and a row by row decode straight into the bitmap's scanlines. One walker over
 * the segments before the first scan serves both the Adobe test and the resolution lookup. Params
 * is filled only after every row has decoded, while a failure leaves the bitmap empty and a reason
 * in Error.
 */
#include "tiff/JPEGFile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiff/JPEGCodec.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFTags.h"

namespace {

constexpr uint8_t kSOI = 0xD8, kSOS = 0xDA, kEOI = 0xD9, kAPP0 = 0xE0, kAPP1 = 0xE1, kAPP14 = 0xEE;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Calls Seg(marker, payload) for each marker segment before the first scan;
// stops early when Seg returns false.
template <class F>
void ForEachSegment(std::span<const uint8_t> d, F&& Seg) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != kSOI) return;
  size_t p = 2;
  while (p + 4 <= d.size()) {
    if (d[p] != 0xFF) return;
    const uint8_t m = d[p + 1];
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    // Entropy-coded data follows the scan header, and it cannot be walked by segment lengths.
    if (m == kSOS || m == kEOI) return;
    // The length counts its own two bytes but not the marker: a length of 16 means 14 payload
    // bytes, and the next marker lies 18 bytes on. Below 2 it would be invalid, and a segment
    // running past the data ends the walk.
    const size_t len = Be16(&d[p + 2]);
    if (len < 2 || p + 2 + len > d.size()) return;
    if (!Seg(m, d.subspan(p + 4, len - 2))) return;
    p += 2 + len;
  }
}

bool StartsWith(std::span<const uint8_t> s, const char* tag, size_t n) {
  return s.size() >= n && std::memcmp(s.data(), tag, n) == 0;
}

// What follows the Exif tag is a small TIFF file of its own, so the TIFF directory reader handles
// it. Returns zeros when it cannot be read or when either axis has no positive value.
TVLJpegDensity ExifDensity(std::span<const uint8_t> tiff) {
  TVLMemoryStream s(tiff.data(), tiff.size());
  TVLTIFFIFDReader r;
  int64_t first = 0;
  int count = 0;
  if (!r.ReadHeader(s, true, first) || !r.ReadIFD(0, count, first)) return {};
  TVLJpegDensity d{r.ReadURational(kTagXResolution), r.ReadURational(kTagYResolution)};
  // Dots per centimetre become dots per inch: 100 turns into 254.
  if (r.ReadInteger(kTagResolutionUnit, kResUnitInch) == kResUnitCentimeter) d.DpiX *= 2.54, d.DpiY *= 2.54;
  if (d.DpiX <= 0 || d.DpiY <= 0) return {};
  return d;
}

bool HasAdobeMarker(std::span<const uint8_t> d) {
  bool adobe = false;
  ForEachSegment(d, [&](uint8_t m, std::span<const uint8_t> seg) {
    if (m == kAPP14 && StartsWith(seg, "Adobe", 5)) adobe = true;
    // Returning false ends the walk at the first Adobe segment.
    return !adobe;
  });
  return adobe;
}

}  // namespace

bool VLJpegIsJpegFile(std::span<const uint8_t> Data) {
  return Data.size() >= 4 && Data[0] == 0xFF && Data[1] == kSOI && Data[2] == 0xFF;
}

bool VLJpegIsJpegFile(TVLStream& Stream) {
  const int64_t pos = Stream.Position();
  uint8_t head[4] = {};
  // A stream with fewer than 4 bytes left gives a shorter span, which the test above refuses.
  const size_t n = Stream.Read(head, sizeof head);
  Stream.Seek(pos, soBeginning);
  return VLJpegIsJpegFile(std::span<const uint8_t>(head, n));
}

TVLJpegDensity VLJpegFileDensity(std::span<const uint8_t> Data) {
  TVLJpegDensity jfif, exif;
  ForEachSegment(Data, [&](uint8_t m, std::span<const uint8_t> seg) {
    // The payload holds 5 tag bytes, 2 version bytes, the unit at 7 and the two 16-bit densities
    // at 8 and 10, hence at least 12 bytes.
    if (m == kAPP0 && StartsWith(seg, "JFIF\0", 5) && seg.size() >= 12) {
      const int unit = seg[7];
      const double x = Be16(&seg[8]), y = Be16(&seg[10]);
      // Unit 0 gives only the aspect ratio, no resolution.
      if (unit == 1) jfif = {x, y};
      else if (unit == 2) jfif = {x * 2.54, y * 2.54};
    } else if (m == kAPP1 && StartsWith(seg, "Exif\0\0", 6) && exif.DpiX == 0) {
      exif = ExifDensity(seg.subspan(6));
    }
    return true;
  });
  if (jfif.DpiX > 0 && jfif.DpiY > 0) return jfif;
  return exif;
}

bool VLJpegLoadFile(std::span<const uint8_t> Data, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                    uint64_t MaxImageBytes) {
  Error.clear();
  Bitmap.Clear();
  if (!VLJpegIsJpegFile(Data)) {
    Error = "not a JPEG file";
    return false;
  }
  // Adobe's writers store four-ink pixels inverted, which is how vlCMYK keeps them.
  const bool adobe = HasAdobeMarker(Data);
  int comps = 0;
  bool allocated = false;
  auto begin = [&](const TVLJpegRowsInfo& info, bool& bgr) {
    // Recorded before anything can be refused, so that the checks after decoding can tell an
    // unsupported count from a failed allocation; 0 means no header got this far.
    comps = info.Components;
    if (comps != 1 && comps != 3 && comps != 4) return false;
    const TVLPixelFormat pf = comps == 1 ? vl8g : comps == 4 ? vlCMYK : vl24RGB;
    // Colour rows are requested as B,G,R, although the bitmap format is called vl24RGB.
    bgr = comps == 3;
    allocated = Bitmap.Allocate(info.Width, info.Height, pf);
    return allocated;
  };
  auto row = [&](int y) -> uint8_t* { return Bitmap.GetScanline(y); };
  // Where size_t has 32 bits, the default limit of 4294967296 would wrap to 0, so it is capped at
  // SIZE_MAX.
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(MaxImageBytes, SIZE_MAX));
  const int rows = VLJpegDecodeRows({}, Data, vljhAuto, limit, begin, row, Error);
  if (comps != 0 && comps != 1 && comps != 3 && comps != 4) Error = "unsupported JPEG components";
  else if (comps != 0 && !allocated && Error.empty()) Error = "no memory for the picture";
  // Any decoder message refuses the file, even if all rows arrived, because damaged data is
  // reported that way too.
  if (!Error.empty() || !allocated || rows < Bitmap.Height()) {
    if (Error.empty()) Error = "JPEG data ends early";
    Bitmap.Clear();
    return false;
  }
  Bitmap.FlushWorkingRow();
  if (comps == 4 && !adobe) {
    for (int y = 0; y < Bitmap.Height(); ++y) {
      uint8_t* p = Bitmap.GetScanline(y);
      // Without the Adobe marker the inks are taken as stored plainly and are flipped to the
      // inverted form: no ink, 0, becomes 255.
      for (int x = 0; x < Bitmap.Width() * 4; ++x) p[x] = static_cast<uint8_t>(255 - p[x]);
    }
    Bitmap.FlushWorkingRow();
  }
  Params.FileType = ioJPEG;
  Params.SetWidth(Bitmap.Width());
  Params.SetHeight(Bitmap.Height());
  Params.SetOriginalWidth(Bitmap.Width());
  Params.SetOriginalHeight(Bitmap.Height());
  Params.BitsPerSample = 8;
  Params.SamplesPerPixel = comps;
  Params.JPEG_ColorSpace = comps == 1 ? ioJPEG_GRAYLEV : comps == 4 ? ioJPEG_CMYK : ioJPEG_YCbCr;
  const TVLJpegDensity dpi = VLJpegFileDensity(Data);
  // Both values are 0 when the file states no resolution.
  Params.UpdateDpi(dpi.DpiX, dpi.DpiY);
  return true;
}

// The decoder needs the data in one piece, so the rest of the stream is buffered for the length of
// this call. Failures before decoding also clear Bitmap, giving callers the same result as a
// failed VLJpegLoadFile.
bool VLJpegLoadStream(TVLStream& Stream, TVLBitmap& Bitmap, TIOParams& Params, std::string& Error,
                      uint64_t MaxImageBytes) {
  const int64_t left = Stream.Size() - Stream.Position();
  if (left <= 0) {
    Error = "empty JPEG file";
    Bitmap.Clear();
    return false;
  }
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(left));
  } catch (const std::bad_alloc&) {
    Error = "no memory for the JPEG file";
    Bitmap.Clear();
    return false;
  }
  if (!Stream.ReadBuffer(data.data(), data.size())) {
    Error = "JPEG file cannot be read";
    Bitmap.Clear();
    return false;
  }
  return VLJpegLoadFile(data, Bitmap, Params, Error, MaxImageBytes);
}
