/*
 * Reads device-independent bitmaps, both RGB depths and some YUV layouts, one row at a time.
 * VLParseDIB comes first: it checks the header, picks the target pixel format, copies the colour
 * table and works out how many pixel bytes the layout needs. VLCheckDIBPixels then compares that
 * with the buffer at hand, and VLDecodeDIBRow depends on this check because it does not test its
 * reads against the buffer size. Size and row addresses both come from RowBytesOf, so a change to
 * the stride rule belongs there.
 */
#include "imaging/DIBImport.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "imaging/Exception.h"

namespace {

// The first character goes in the lowest byte, so YUY2 gives 0x32595559. It is constexpr because
// YUVKind uses the results as case labels.
constexpr uint32_t FourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// YUV layouts read here: packed 4:2:2 in three byte orders and planar 4:2:0.
enum class TYUVKind { None, YUYV, YVYU, UYVY, I420, YV12 };

// Codes that share a return are two names for one byte order. A zero code gives None, which is how
// RGB layouts are recognised.
TYUVKind YUVKind(uint32_t code) {
  switch (code) {
    case FourCC('Y', 'U', 'Y', '2'):
    case FourCC('Y', 'U', 'N', 'V'):
      return TYUVKind::YUYV;
    case FourCC('Y', 'V', 'Y', 'U'):
      return TYUVKind::YVYU;
    case FourCC('U', 'Y', 'V', 'Y'):
    case FourCC('U', 'Y', 'N', 'V'):
      return TYUVKind::UYVY;
    case FourCC('I', '4', '2', '0'):
    case FourCC('I', 'Y', 'U', 'V'):
      return TYUVKind::I420;
    case FourCC('Y', 'V', '1', '2'):
      return TYUVKind::YV12;
    default:
      return TYUVKind::None;
  }
}

// Copies the bytes because the address may not be aligned for a 32-bit read.
uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

[[noreturn]] void Fail(const char* message) { throw EVLException(message); }

// a * b + c without overflow, else the import fails.
size_t CheckedMulAdd(size_t a, size_t b, size_t c = 0) {
  // Dividing the limit instead of multiplying keeps the test itself from overflowing, and b is
  // tested first so that nothing is divided by zero.
  if (b != 0 && a > (SIZE_MAX - c) / b) Fail("DIB too large");
  return a * b + c;
}

inline uint8_t Clamp255(double v) {
  // Written as a negation so that NaN also ends up as 0. The final cast truncates, so callers add
  // 0.5 to round.
  if (!(v > 0)) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v);
}

// ITU-R BT.601 studio-swing YUV to RGB.
inline TRGB YUVToRGB(int y, int u, int v) {
  // Luma 16 is black and 235 is white: 1.164 * 219 + 0.5 is about 255.4, stored as 255. Chroma of
  // 128 adds nothing and gives grey.
  const double c = 1.164 * (y - 16), d = u - 128.0, e = v - 128.0;
  return CreateRGB(Clamp255(c + 1.596 * e + 0.5), Clamp255(c - 0.813 * e - 0.391 * d + 0.5),
                   Clamp255(c + 2.018 * d + 0.5));
}

// A 16-bit channel through its mask, scaled to 8 bits.
inline uint8_t MaskedChannel(uint32_t pixel, uint32_t mask) {
  // A zero mask has no lowest set bit, and the shift count would be 32, which is undefined. For
  // mask 0x3E0 and pixel 0x200 the shift is 5, the value 16 and the width 5 bits, so the result is
  // 16 << 3 = 128.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask >> shift);
  uint32_t v = (pixel & mask) >> shift;
  return static_cast<uint8_t>(bits >= 8 ? v >> (bits - 8) : v << (8 - bits));
}

size_t RowBytesOf(const TVLDIBLayout& l) {
  switch (YUVKind(l.FourCC)) {
    case TYUVKind::YUYV:
    case TYUVKind::YVYU:
    case TYUVKind::UYVY:
      // Two pixels share four bytes, and an odd last pixel still takes a whole group: width 5
      // needs 3 groups, 12 bytes.
      return (CheckedMulAdd((static_cast<size_t>(l.Width) + 1) / 2, 4) + 3) & ~size_t{3};
    case TYUVKind::I420:
    case TYUVKind::YV12:
      return static_cast<size_t>(l.Width);  // luma plane; chroma planes follow
    case TYUVKind::None:
      break;
  }
  // Rows are padded to 32 bits: 5 pixels of 24 bits are 120 bits, which round up to 4 words, 16
  // bytes.
  return CheckedMulAdd(CheckedMulAdd(static_cast<size_t>(l.Width), static_cast<size_t>(l.BitCount), 31) / 32, 4);
}

}  // namespace

// There are 2.54 centimetres to the inch: 3780 pixels per metre give 96.012, rounded to 96.
int VLDpiFromPelsPerMeter(int32_t ppm) { return static_cast<int>(std::lround(ppm / 100.0 * 2.54)); }

TVLDIBLayout VLParseDIB(const void* info, size_t infoSize) {
  if (info == nullptr || infoSize < sizeof(TVLBitmapInfoHeader)) Fail("DIB header too short");
  TVLBitmapInfoHeader h;
  std::memcpy(&h, info, sizeof h);
  // Longer headers are accepted, as they begin with the same fields.
  if (h.biSize < sizeof(TVLBitmapInfoHeader) || h.biSize > infoSize) Fail("Unsupported DIB header");
  // INT32_MIN is refused because the negation below would overflow.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) Fail("Invalid DIB size");
  const auto* bytes = static_cast<const uint8_t*>(info);

  TVLDIBLayout l;
  l.Width = h.biWidth;
  l.Height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  l.TopDown = h.biHeight < 0;
  l.BitCount = h.biBitCount;
  l.Compression = h.biCompression;
  l.XPelsPerMeter = h.biXPelsPerMeter;
  l.YPelsPerMeter = h.biYPelsPerMeter;
  size_t offset = h.biSize;

  if (h.biCompression == VL_BI_RLE8 || h.biCompression == VL_BI_RLE4)
    Fail("Run-length compressed DIBs are not supported");
  // With the run-length codes gone, a value above VL_BI_BITFIELDS can only be taken as a
  // four-character YUV code.
  if (h.biCompression > VL_BI_BITFIELDS) {
    if (YUVKind(h.biCompression) == TYUVKind::None) Fail("Unsupported DIB compression");
    l.FourCC = h.biCompression;
    l.Format = vl24RGB;
  } else {
    switch (h.biBitCount) {
      case 1:
        l.Format = vl1g;
        break;
      case 4:
      case 8:
      case 24:
        l.Format = vl24RGB;
        break;
      case 16:
      case 32:
        l.Format = vl24RGB;
        if (h.biCompression == VL_BI_BITFIELDS) {
          // Masks follow a plain header; newer headers carry them inside.
          constexpr size_t kMasksEnd = sizeof(TVLBitmapInfoHeader) + 12;
          if (h.biSize < kMasksEnd) {
            if (h.biSize != sizeof(TVLBitmapInfoHeader)) Fail("Unsupported DIB header");
            if (infoSize < kMasksEnd) Fail("DIB header too short");
            // The three masks sit between header and colour table, so the table starts after them.
            offset = kMasksEnd;
          }
          // One position serves both cases, since longer headers hold the masks right where a
          // plain header ends.
          for (int i = 0; i < 3; ++i) l.Masks[i] = Load32(bytes + sizeof(TVLBitmapInfoHeader) + 4 * i);
        } else {
          l.Masks[0] = 0x7C00, l.Masks[1] = 0x3E0, l.Masks[2] = 0x1F;
        }
        break;
      default:
        Fail("Unsupported DIB bit depth");
    }
    if (h.biCompression == VL_BI_BITFIELDS && h.biBitCount == 24) Fail("Unsupported DIB compression");
  }

  // The colour table: biClrUsed entries, or the full table of small depths.
  size_t entries = h.biClrUsed;
  // Zero means a full table at depths up to 8: 256 entries at 8 bits, 2 at 1 bit.
  if (entries == 0 && l.FourCC == 0 && h.biBitCount <= 8) entries = size_t{1} << h.biBitCount;
  // The offset is already known to lie within infoSize, so the subtraction cannot wrap.
  if (entries > (infoSize - offset) / 4) Fail("DIB colour table incomplete");
  // Pixel indices have at most 8 bits, so later entries are not kept, but the offset below still
  // steps over all of them.
  const size_t used = std::min<size_t>(entries, 256);
  l.ColorTable.resize(used);
  for (size_t i = 0; i < used; ++i) {
    const uint8_t* q = bytes + offset + 4 * i;
    // Entries are four bytes long. The first three are taken in stored order and the fourth is
    // dropped.
    l.ColorTable[i] = TRGB{q[0], q[1], q[2]};
  }
  offset += entries * 4;
  l.InfoBytes = offset;

  const size_t rowBytes = RowBytesOf(l);
  l.PixelBytes = CheckedMulAdd(rowBytes, static_cast<size_t>(l.Height));
  const TYUVKind yuv = YUVKind(l.FourCC);
  if (yuv == TYUVKind::I420 || yuv == TYUVKind::YV12) {
    const size_t chroma = CheckedMulAdd((static_cast<size_t>(l.Width) + 1) / 2, (static_cast<size_t>(l.Height) + 1) / 2);
    // Two chroma planes follow the luma: a 5 by 3 image needs 15 bytes of luma and twice 3 * 2 of
    // chroma, 27 in all.
    l.PixelBytes = CheckedMulAdd(chroma, 2, l.PixelBytes);
  }
  return l;
}

void VLCheckDIBPixels(const TVLDIBLayout& layout, size_t pixelSize) {
  if (pixelSize < layout.PixelBytes) Fail("DIB pixel data incomplete");
}

// Here y counts from the top of the image and must lie in 0..Height-1. Colour rows need three
// bytes a pixel in dst; dstBytes limits only the 1-bit copy.
void VLDecodeDIBRow(const TVLDIBLayout& l, const uint8_t* pixels, int y, uint8_t* dst, size_t dstBytes) {
  const size_t rowBytes = RowBytesOf(l);
  const int w = l.Width;
  const TYUVKind yuv = YUVKind(l.FourCC);
  if (yuv != TYUVKind::None) {
    // YUV surfaces are stored top row first.
    TRGB* out = reinterpret_cast<TRGB*>(dst);
    if (yuv == TYUVKind::I420 || yuv == TYUVKind::YV12) {
      const size_t cw = (static_cast<size_t>(w) + 1) / 2, ch = (static_cast<size_t>(l.Height) + 1) / 2;
      const uint8_t* Y = pixels + rowBytes * static_cast<size_t>(y);
      // Two image rows share a chroma row, hence y / 2. Adding one plane size then reaches the
      // same row in the second plane, and I420 and YV12 differ only in which plane is U.
      const uint8_t* first = pixels + rowBytes * static_cast<size_t>(l.Height) + cw * (static_cast<size_t>(y) / 2);
      const uint8_t* second = first + cw * ch;
      const uint8_t* U = yuv == TYUVKind::I420 ? first : second;
      const uint8_t* V = yuv == TYUVKind::I420 ? second : first;
      for (int x = 0; x < w; ++x) out[x] = YUVToRGB(Y[x], U[x / 2], V[x / 2]);
      return;
    }
    const uint8_t* row = pixels + rowBytes * static_cast<size_t>(y);
    for (int x = 0; x < w; ++x) {
      // Pixels 2 and 3 both use the group at byte 4, sharing its U and V; the low bit of x picks
      // the luma.
      const uint8_t* q = row + (x / 2) * 4;
      int Y, U, V;
      switch (yuv) {
        case TYUVKind::YUYV: Y = q[(x & 1) * 2], U = q[1], V = q[3]; break;
        case TYUVKind::YVYU: Y = q[(x & 1) * 2], V = q[1], U = q[3]; break;
        default: Y = q[1 + (x & 1) * 2], U = q[0], V = q[2]; break;
      }
      out[x] = YUVToRGB(Y, U, V);
    }
    return;
  }

  // RGB layouts: bottom-up unless the height was negative.
  const int stored = l.TopDown ? y : l.Height - 1 - y;
  // In a bottom-up image of height 10, row 0 is stored last, at index 9.
  const uint8_t* row = pixels + rowBytes * static_cast<size_t>(stored);
  if (l.BitCount == 1) {
    std::memcpy(dst, row, std::min(rowBytes, dstBytes));
    // Callers store a set bit as white; a table that starts with white means
    // the DIB's set bits are black.
    if (!l.ColorTable.empty() && l.ColorTable[0].r == 255)
      for (size_t i = 0; i < std::min(rowBytes, dstBytes); ++i) dst[i] = static_cast<uint8_t>(~dst[i]);
    return;
  }
  TRGB* out = reinterpret_cast<TRGB*>(dst);
  const size_t n = l.ColorTable.size();
  switch (l.BitCount) {
    case 4:
      for (int x = 0; x < w; ++x) {
        // The left pixel of each pair is in the high four bits. An index past the end of a short
        // table gives a default TRGB instead of reading beyond it.
        const size_t i = (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0F;
        out[x] = i < n ? l.ColorTable[i] : TRGB{};
      }
      break;
    case 8:
      for (int x = 0; x < w; ++x) out[x] = row[x] < n ? l.ColorTable[row[x]] : TRGB{};
      break;
    case 16:
      for (int x = 0; x < w; ++x) {
        const uint32_t p = static_cast<uint32_t>(row[2 * x] | (row[2 * x + 1] << 8));
        out[x] = CreateRGB(MaskedChannel(p, l.Masks[0]), MaskedChannel(p, l.Masks[1]), MaskedChannel(p, l.Masks[2]));
      }
      break;
    case 24:
      // The stored bytes are already in TRGB order; copying w * 3 bytes leaves out the row
      // padding.
      std::memcpy(dst, row, static_cast<size_t>(w) * 3);
      break;
    case 32:
      for (int x = 0; x < w; ++x) out[x] = TRGB{row[4 * x], row[4 * x + 1], row[4 * x + 2]};
      break;
    default:
      break;
  }
}
