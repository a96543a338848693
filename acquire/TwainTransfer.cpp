/*
 * Moves pages from a TWAIN source into bitmaps, by native handle, memory strips or file. A page
 * loop builds one TImageXfer per page, asks for the image information first, because that may
 * change the mode and prepares the bitmap, and then runs the transfer. The session record grec
 * carries the shared state: rc is the last result, nState the TWAIN state, and fAborting stops the
 * page loop. When the source leaves the size open, memory strips are stored and copied after the
 * last one. The loops then end the transfer, and the multi-page one hands each usable page to a
 * callback.
 */
#include "acquire/TwainTransfer.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "acquire/TwainCapabilities.h"
#include "acquire/TwainFileImage.h"
#include "acquire/TwainLog.h"
#include "acquire/TwainCapabilityCache.h"
#include "acquire/TwainSession.h"
#include "imaging/Bitmap.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/IOParams.h"
#include "platform/twain/TwainContainer.h"
#include "platform/win/GlobalMemory.h"

// File transfer wins when both flags are set; native is the fallback when neither is.
TVLTransferMode VLTW_ChooseTransferMode(const TVLTwainCapabilityCache& Params) {
  if (Params.FileTransfer()) return tmFile;
  return Params.BufferedTransfer() ? tmBuffered : tmNative;
}

namespace {

constexpr TW_UINT32 kDontCare32 = TWON_DONTCARE32;

// Halves to even, as the resolution is rounded everywhere in the library.
int RoundDpi(TW_FIX32 v) { return static_cast<int>(std::lrint(VLTwainFix32ToDouble(v))); }

// A buffer kept while the image length is unknown: its descriptor and its
// bytes, copied once the final size is known.
struct TStoredBuffer {
  // Its Memory member still names the transfer buffer, which later strips overwrite; the pixels to
  // copy are in Bytes.
  TW_IMAGEMEMXFER Desc;
  std::vector<uint8_t> Bytes;
};

// The transfer buffer handed to the source.
struct TXferBuffer {
  TVLGlobalBlock Block;
  TW_UINT32 Size = 0;
  void* Pointer = nullptr;  // locked address in pointer mode

  ~TXferBuffer() { Free(); }
  // The lock has to be released before Block.Reset gives up the handle. The members are cleared so
  // that the destructor can follow an explicit Free without unlocking twice.
  void Free() {
    if (Pointer != nullptr) VLGlobalUnlock(Block.Get());
    Pointer = nullptr;
    Block.Reset();
    Size = 0;
  }
};

// One image of a transfer: what the source said about it and where it goes.
class TImageXfer {
 public:
  // The received rectangle starts over with each page. A single acquisition writes into the
  // session's bitmap if there is one; in a multi-page run bmp stays null until ImageInfo or the
  // transfer creates a bitmap in owned.
  TImageXfer(TGrec& grec, bool multi)
      : grec(grec), multi(multi), tag(multi ? "VLTW_XferReadyMulti" : "VLTW_XferReady") {
    grec.ReceivedRect = TVLReceivedRect{};
    if (!multi) bmp = grec.fBitmap;
  }

  bool ImageInfo();
  // The transfer by the session's mode. A failure inside it (a bitmap that
  // cannot be written, say) ends the page instead of leaving the source
  // enabled behind an exception.
  void Transfer(const char* bufferedText) {
    try {
      switch (grec.TransferMode) {
        case tmNative: Native(); break;
        case tmBuffered:
          VLTW_Log(tag, bufferedText);
          raw = true;
          Memory();
          break;
        case tmFile: File(); break;
      }
    } catch (const std::exception& e) {
      Refuse(e.what());
    }
  }
  void Native();
  void Memory();
  void File();
  void FixBitmapSize();
  // Ends the page without delivering it: the reason goes to the log and the
  // page loop stops; every page delivered before stays delivered.
  void Refuse(const std::string& reason) {
    VLTW_Log(tag, "Page refused: " + reason);
    refused = true;
    grec.fAborting = true;
  }
  bool HasImage() const { return bmp != nullptr && !bmp->IsEmpty(); }

  TGrec& grec;
  const bool multi;
  const char* const tag;
  TW_IMAGEINFO info{};
  // Set while the source reports a negative width or length, which is how TWAIN says that the size
  // is not known yet.
  bool delayed = false;
  bool refused = false;
  bool raw = false;       // pixels copied as the source sent them (no header to describe them)
  bool finished = false;  // a buffered transfer reached TWRC_XFERDONE
  // Borrowed: either the session's bitmap or the one in owned. Whoever resets owned must clear
  // this too.
  TVLBitmap* bmp = nullptr;
  std::unique_ptr<TVLBitmap> owned;
  std::string caption;

 private:
  bool AllocXFerBuffer(TXferBuffer& buf, TW_UINT32 requested, TW_UINT32 preferred, TW_IMAGEMEMXFER& xfer);
  void PresetXfer(const TXferBuffer& buf, TW_IMAGEMEMXFER& xfer) const;
  // Checks a strip against the bytes it came in; false refuses the page.
  bool CheckStrip(const TW_IMAGEMEMXFER& x, size_t available);
  // Whitens rows [from, to) of the bitmap: rows no strip covers stay white,
  // so a page never shows memory it did not receive.
  void Whiten(uint64_t from, uint64_t to);
  void CopyBuffer(const TW_IMAGEMEMXFER& x, const uint8_t* src, size_t srcSize, const void* srcHandle);
  void Progress(const TW_IMAGEMEMXFER& x, int& lastPercent);
  bool Convert(TW_HANDLE dib);
  // A native or file transfer that did not end in TWRC_XFERDONE.
  void NotDone();
  int BitsPerPixel() const { return info.BitsPerPixel; }

  uint64_t fWhiteTo = 0;  // rows above this are white or received
};

void TImageXfer::Whiten(uint64_t from, uint64_t to) {
  // A range that starts at or past its end does nothing, so the callers need not test whether any
  // rows are left to whiten.
  to = std::min<uint64_t>(to, static_cast<uint64_t>(bmp->Height()));
  // White as the source's one-bit data has it: inverted with the page later.
  const uint8_t white = bmp->PixelFormat() == vl1g && grec.BWToInvert ? 0x00 : 0xFF;
  for (uint64_t y = from; y < to; ++y) {
    std::span<uint8_t> row = bmp->Scanline(static_cast<int>(y));
    std::memset(row.data(), white, row.size());
  }
}

// Describes the page from the source's image information. Depths other than 1 to 8, 16, 24 and 48
// leave the sample fields as they were, while resolution and size are written in any case.
void WriteImageParams(TIOParams& p, const TW_IMAGEINFO& info, bool native) {
  const int bpp = info.BitsPerPixel;
  if (bpp >= 1 && bpp <= 8) {
    p.BitsPerSample = bpp;
    p.SamplesPerPixel = 1;
  } else if (bpp == 24) {
    p.BitsPerSample = 8;
    p.SamplesPerPixel = 3;
  } else if (bpp == 16) {
    // Without native formats CopyBuffer spreads a 16-bit grey strip over three 8-bit channels, so
    // the page is described as 3 samples of 8 bits.
    p.BitsPerSample = native ? 16 : 8;
    p.SamplesPerPixel = native ? 1 : 3;
  } else if (bpp == 48) {
    // The page as delivered: 16-bit samples kept, or reduced to 8 bits.
    p.BitsPerSample = native ? 16 : 8;
    p.SamplesPerPixel = 3;
  }
  p.SetDpiX(RoundDpi(info.XResolution));
  p.SetDpiY(RoundDpi(info.YResolution));
  p.SetWidth(info.ImageWidth);
  p.SetOriginalWidth(info.ImageWidth);
  p.SetHeight(info.ImageLength);
  p.SetOriginalHeight(info.ImageLength);
  p.FreeColorMap();
}

// Asks the source for the image information, settles the transfer mode and prepares the bitmap. It
// runs before the transfer, and once more after it when the size was delayed. On each way to
// false, exceptions included, the pending transfers have already been ended, so callers only mark
// the page as aborted.
bool TImageXfer::ImageInfo() {
  const std::string itag = std::string(tag) + ".ImageInfo";
  VLTW_Log(itag, "begin");
  try {
    // Read into a local, so that info keeps its former content when the call fails.
    TW_IMAGEINFO got{};
    if (!VLTW_DS(grec, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &got)) {
      VLTW_AbortAllPendingXfers(grec);
      VLTW_Log(itag, "Not available!");
      return false;
    }
    info = got;
    // Cleared here so that the second call, after a delayed transfer, can tell whether the size is
    // known by now.
    delayed = false;
    // CopyBuffer handles uncompressed rows of black and white, grey or RGB pixels, not palettes,
    // planes or compressed data. Such images are taken as a DIB instead. The new mode is stored in
    // grec, not just for this object.
    if (grec.TransferMode != tmFile &&
        (info.PixelType > TWPT_RGB || info.Planar != 0 || info.Compression != TWCP_NONE))
      grec.TransferMode = tmNative;
    // In a multi-page run the page loop does this itself, after the page's callback.
    if (!multi && grec.IOParams != nullptr) WriteImageParams(*grec.IOParams, info, grec.NativePixelFormat);
    if (info.ImageWidth >= 0 && info.ImageLength >= 0) {
      if (info.ImageWidth == 0 || info.ImageLength == 0) {
        VLTW_Log(itag, "Empty image");
        VLTW_AbortAllPendingXfers(grec);
        return false;
      }
      if (multi && !owned) {
        owned = std::make_unique<TVLBitmap>();
        bmp = owned.get();
      } else if (bmp == nullptr) {
        owned = std::make_unique<TVLBitmap>();  // a single acquisition without a destination
        bmp = owned.get();
      }
      // Native and file pages are sized by what they bring; only memory
      // buffers are copied into a bitmap made from this information.
      if (grec.TransferMode == tmBuffered) {
        TVLPixelFormat format;
        const int bpp = info.BitsPerPixel;
        if (grec.NativePixelFormat) {
          switch (bpp) {
            case 1: format = vl1g; break;
            case 8: format = vl8g; break;
            case 16: format = vl16g; break;
            case 24: format = vl24RGB; break;
            case 48: format = vl48RGB; break;
            default: format = vlNull; break;
          }
        } else {
          // One bit per pixel is a one-bit page whatever the samples claim: rows
          // of another width would not fit it.
          format = bpp == 1 ? vl1g : (bpp == 8 && grec.KeepGrey) ? vl8g
                                   : (bpp == 8 || bpp == 16 || bpp == 24 || bpp == 48) ? vl24RGB
                                                                                         : vlNull;
        }
        if (format == vlNull) {
          VLTW_Log(itag, VLTW_Format("Unsupported BitsPerPixel=%d", bpp));
          VLTW_AbortAllPendingXfers(grec);
          return false;
        }
        // A bitmap that already has this size and format is used again, so its rows may hold older
        // pixels until a strip or Whiten replaces them.
        if (bmp->Width() != info.ImageWidth || bmp->Height() != info.ImageLength || bmp->PixelFormat() != format) {
          if (!bmp->Allocate(info.ImageWidth, info.ImageLength, format)) {
            VLTW_Log(itag, "No memory for the image");
            VLTW_AbortAllPendingXfers(grec);
            return false;
          }
        }
        fWhiteTo = 0;  // rows are made white as the strips pass them
      }
    } else {
      // No bitmap is made here, as there is no size for it; Memory stores its strips in this case
      // and Native asks again after the transfer.
      delayed = true;
    }
    VLTW_Log(itag, "end");
    return true;
  } catch (const std::exception&) {
    VLTW_Log(itag, "Exception!");
    VLTW_AbortAllPendingXfers(grec);
    VLTW_Log(itag, "end");
    return false;
  }
}

// ---------------------------------------------------------------------------
// Native transfer

void TImageXfer::NotDone() {
  // A cancelled image counts as state 7, so the multi-page loop still sends MSG_ENDXFER for it;
  // after a failure the state is 6 and that call is skipped. Other codes leave fAborting alone,
  // which lets the multi-page loop try the next image.
  switch (grec.rc) {
    case TWRC_CANCEL:
      VLTW_Log(tag, "TWRC_CANCEL");
      grec.breakModalLoop = true;
      grec.nState = 7;
      grec.fAborting = true;
      break;
    case TWRC_FAILURE:
      VLTW_Log(tag, "TWRC_FAILURE");
      grec.nState = 6;
      grec.fAborting = true;
      break;
    default: grec.nState = 6; break;
  }
}

bool TImageXfer::Convert(TW_HANDLE dib) {
  TVLGlobalLock lock(dib);
  if (lock.Get() == nullptr) {
    Refuse("the source handed over no image");
    return false;
  }
  // Still null when even now the source has given no size; the DIB brings its own.
  if (bmp == nullptr) {
    owned = std::make_unique<TVLBitmap>();
    bmp = owned.get();
  }
  // Caught here to put a clearer reason in the log; other exception types go up to Transfer, which
  // refuses the page as well.
  try {
    VLTW_ReadDIB(lock.Get(), lock.Size(), *bmp, grec.KeepGrey);
  } catch (const EVLException& e) {
    Refuse(std::string("the native image cannot be read: ") + e.what());
    return false;
  }
  return true;
}

void TImageXfer::Native() {
  VLTW_Log(tag, "Native transfer mode");
  TW_HANDLE handle = nullptr;
  VLTW_DS(grec, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
  switch (grec.rc) {
    case TWRC_XFERDONE: {
      VLTW_Log(tag, "TWRC_XFERDONE");
      // After TWRC_XFERDONE the application owns the handle. The block takes it over, so it is
      // released on every way out, a refused page included.
      TVLGlobalBlock block(handle);
      // A failed second look has already ended the pending transfers.
      const bool infoOk = !delayed || ImageInfo();
      if (!infoOk) {
        refused = true;
        grec.fAborting = true;
        break;
      }
      // Set before converting: even if the DIB cannot be read, the transfer took place and the
      // multi-page loop has to end it with MSG_ENDXFER.
      grec.nState = 7;
      if (Convert(block.Get())) grec.transferDone = true;
      break;
    }
    default: NotDone(); break;
  }
}

// ---------------------------------------------------------------------------
// Buffered memory transfer

void TImageXfer::PresetXfer(const TXferBuffer& buf, TW_IMAGEMEMXFER& xfer) const {
  // Called before each strip, because the source writes its answer into the same descriptor. If it
  // left all these fields unfilled, CheckStrip would refuse the strip, since that many rows can
  // never match BytesWritten; values left over from the previous strip would pass for new ones.
  xfer.Compression = TWON_DONTCARE16;
  xfer.BytesPerRow = xfer.Columns = xfer.Rows = xfer.XOffset = xfer.YOffset = xfer.BytesWritten = kDontCare32;
  xfer.Memory.Length = buf.Size;
  // This has to be the same test as in AllocXFerBuffer, which locks the block and sets buf.Pointer
  // only when handles are not used. Without parameters, handles are the default.
  if (grec.TWParams == nullptr || grec.TWParams->UseMemoryHandle()) {
    xfer.Memory.Flags = TWMF_APPOWNS | TWMF_HANDLE;
    xfer.Memory.TheMem = buf.Block.Get();
  } else {
    xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    xfer.Memory.TheMem = buf.Pointer;
  }
}

// Replaces the buffer by one of the larger of the two sizes: 65536 requested and 32768 preferred
// give 65536. On success xfer already describes the new buffer; on failure buf is empty.
bool TImageXfer::AllocXFerBuffer(TXferBuffer& buf, TW_UINT32 requested, TW_UINT32 preferred, TW_IMAGEMEMXFER& xfer) {
  constexpr const char* kTag = "AllocXFerBuffer";
  buf.Free();
  TW_UINT32 actual = std::max(requested, preferred);
  VLTW_Log(kTag, VLTW_Format("bufsize = %u, actual = %u", requested, actual));
  buf.Block = TVLGlobalBlock::Allocate(actual);
  if (!buf.Block && actual != requested && requested != 0) {
    // A preferred size beyond what memory allows: the plain request may still fit.
    actual = requested;
    buf.Block = TVLGlobalBlock::Allocate(actual);
  }
  if (!buf.Block) return false;
  buf.Size = actual;
  const bool handles = grec.TWParams == nullptr || grec.TWParams->UseMemoryHandle();
  // In pointer mode the block stays locked until Free, as the address handed to the source has to
  // hold from one call to the next.
  if (!handles) {
    buf.Pointer = VLGlobalLock(buf.Block.Get());
    if (buf.Pointer == nullptr) {
      buf.Free();
      return false;
    }
  }
  PresetXfer(buf, xfer);
  VLTW_Log(kTag, VLTW_FormatPtr(xfer.Memory.TheMem));
  return true;
}

// Bytes the first `columns` pixels of a row take.
uint64_t RowBytes(uint64_t columns, int bpp) { return (columns * static_cast<uint64_t>(bpp) + 7) / 8; }

bool TImageXfer::CheckStrip(const TW_IMAGEMEMXFER& x, size_t available) {
  // Without rows there is nothing to measure. Memory refuses such a buffer when it comes with
  // TWRC_SUCCESS, but accepts it with TWRC_XFERDONE as the end of the image.
  if (x.Rows == 0) return true;
  // TWON_DONTCARE16 is the value PresetXfer wrote, so finding it means that the source did not
  // state a compression.
  if (x.Compression != TWCP_NONE && x.Compression != TWON_DONTCARE16) {
    Refuse(VLTW_Format("compressed strip (Compression=%u)", x.Compression));
    return false;
  }
  const uint64_t need = RowBytes(x.Columns, BitsPerPixel());
  if (x.BytesPerRow < need) {
    Refuse(VLTW_Format("a row of %u bytes cannot hold %u columns", x.BytesPerRow, x.Columns));
    return false;
  }
  // The last row needs only its pixels, not its padding: 3 rows of 101 one-bit pixels with 16
  // bytes per row need 2 * 16 + 13 = 45 bytes. As need is at most BytesPerRow here, the sum stays
  // below 2^64 even for the largest 32-bit values.
  const uint64_t strip = static_cast<uint64_t>(x.Rows - 1) * x.BytesPerRow + need;
  if (x.BytesWritten < strip || x.BytesWritten > available) {
    Refuse(VLTW_Format("short memory strip: %u rows need %llu bytes, %u written in a buffer of %zu", x.Rows,
                       static_cast<unsigned long long>(strip), x.BytesWritten, available));
    return false;
  }
  return true;
}

// Copies one strip to its place in the bitmap, converting the pixels to the bitmap's format. The
// strip is checked again although Memory has done so: a stored strip comes with its own byte
// count, and the second ImageInfo may have changed the bits per pixel since then.
void TImageXfer::CopyBuffer(const TW_IMAGEMEMXFER& x, const uint8_t* src, size_t srcSize, const void* srcHandle) {
  constexpr const char* kTag = "CopyBuffer";
  const int bpp = BitsPerPixel();
  if (refused || !CheckStrip(x, srcSize)) return;
  // The rows written must be rows of the bitmap's format.
  const TVLPixelFormat f = bmp->PixelFormat();
  const bool wide = bpp == 8 || bpp == 16 || bpp == 24 || bpp == 48;
  const bool fits = grec.NativePixelFormat
                        ? (bpp == 1 && f == vl1g) || (bpp == 8 && f == vl8g) || (bpp == 16 && f == vl16g) ||
                              (bpp == 24 && f == vl24RGB) || (bpp == 48 && f == vl48RGB)
                        : (bpp == 1 && f == vl1g) || (bpp == 8 && f == vl8g && grec.KeepGrey) || (wide && f == vl24RGB);
  if (!fits) {
    Refuse(VLTW_Format("strips of %d bits per pixel do not fit the image", bpp));
    return;
  }
  VLTW_Log(kTag, VLTW_Format("Comp=%d BytesPerRow=%u Cols=%u Rows=%u XOff=%u YOff=%u BytesWrt=%u BitsPerPx=%u",
                             static_cast<int16_t>(x.Compression), x.BytesPerRow, x.Columns, x.Rows, x.XOffset,
                             x.YOffset, x.BytesWritten, static_cast<unsigned>(bpp)));
  try {
    const uint64_t width = static_cast<uint64_t>(bmp->Width()), height = static_cast<uint64_t>(bmp->Height());
    // Held in 64 bits so that offset plus count cannot wrap. With a height of 3300, a strip of 20
    // rows at YOffset 3290 would end at 3310, so 10 rows remain.
    uint64_t rows = x.Rows, cols = x.Columns;
    if (x.YOffset >= height) rows = 0;
    else if (x.YOffset + rows > height) rows = height - x.YOffset;
    if (x.XOffset >= width) cols = 0;
    else if (x.XOffset + cols > width) cols = width - x.XOffset;
    if (rows < x.Rows || cols < x.Columns)
      VLTW_Log(kTag, VLTW_Format("%llu rows and %llu columns outside the image dropped",
                                 static_cast<unsigned long long>(x.Rows - rows),
                                 static_cast<unsigned long long>(x.Columns - cols)));
    VLTW_Log(kTag, VLTW_Format("SrcH=%s SrcPtr=%s NativPxFrmt=%u DestPixFrmt=%u DestSize:%ux%u colrowCount:%ux%u",
                               VLTW_FormatPtr(srcHandle).c_str(), VLTW_FormatPtr(src).c_str(),
                               static_cast<unsigned>(grec.NativePixelFormat),
                               static_cast<unsigned>(bmp->PixelFormat()), bmp->Width(), bmp->Height(),
                               static_cast<unsigned>(cols), static_cast<unsigned>(rows)));
    // Has to return before the rectangle is updated: a strip wholly outside the image must not
    // widen it, and a count of zero would make the "- 1" below wrong.
    if (rows == 0 || cols == 0) {
      VLTW_Log(kTag, "Ok");
      return;
    }
    // Rows this strip skips, and those it covers only in part, start white.
    if (x.YOffset > fWhiteTo) Whiten(fWhiteTo, x.YOffset);
    // Starting no higher than fWhiteTo keeps tiles side by side from wiping each other. In a 2000
    // pixel wide image, a left tile of 1000 columns whitens rows 0 to 99 and sets fWhiteTo to 100;
    // the right tile for the same rows then whitens from 100 to 100, which is nothing.
    if (x.XOffset != 0 || cols != width) Whiten(std::max<uint64_t>(fWhiteTo, x.YOffset), x.YOffset + rows);
    fWhiteTo = std::max<uint64_t>(fWhiteTo, x.YOffset + rows);
    TVLReceivedRect& rr = grec.ReceivedRect;
    // Right and Bottom hold the last column and row received, not the ones after: 2480 columns
    // from XOffset 0 give a Right of 2479.
    rr.Left = std::min<int32_t>(rr.Left, static_cast<int32_t>(x.XOffset));
    rr.Top = std::min<int32_t>(rr.Top, static_cast<int32_t>(x.YOffset));
    rr.Right = std::max<int32_t>(rr.Right, static_cast<int32_t>(x.XOffset + cols - 1));
    rr.Bottom = std::max<int32_t>(rr.Bottom, static_cast<int32_t>(x.YOffset + rows - 1));

    const bool native = grec.NativePixelFormat;
    const size_t n = static_cast<size_t>(cols), xo = x.XOffset;
    for (uint64_t r = 0; r < rows; ++r) {
      // Steps by the source's row length, which may include padding beyond the pixels.
      const uint8_t* s = src + r * x.BytesPerRow;
      uint8_t* d = bmp->GetScanline(static_cast<int>(x.YOffset + r));
      switch (bpp) {
        case 1:
          // When the strip starts on a byte boundary, whole bytes can be copied. Otherwise the
          // pixels go over bit by bit: with xo = 3, source bit 0x80 of byte 0 lands on bit 0x10 of
          // the first target byte.
          if (xo % 8 == 0) {
            uint8_t* dd = d + xo / 8;
            std::memcpy(dd, s, n / 8);
            if (n % 8 != 0) {
              // Selects the leading n % 8 bits, so that pixels to the right, perhaps from another
              // tile, survive. For n = 13 one byte is copied whole and 0xFF00 >> 5, cut to a byte,
              // gives 0xF8 for the other five pixels.
              const uint8_t mask = static_cast<uint8_t>(0xFF00 >> (n % 8));
              dd[n / 8] = static_cast<uint8_t>((dd[n / 8] & ~mask) | (s[n / 8] & mask));
            }
          } else {
            for (size_t i = 0; i < n; ++i) {
              const size_t di = xo + i;
              const uint8_t bit = static_cast<uint8_t>(0x80 >> (di % 8));
              if (s[i / 8] & (0x80 >> (i % 8)))
                d[di / 8] |= bit;
              else
                d[di / 8] &= static_cast<uint8_t>(~bit);
            }
          }
          if (xo + n == width && width % 8 != 0) {
            // The bits past the last pixel would otherwise keep whatever the
            // memory held, and a saved page would differ from scan to scan.
            const uint8_t keep = static_cast<uint8_t>(0xFF00 >> (width % 8));
            d[width / 8] = static_cast<uint8_t>(d[width / 8] & keep);
          }
          break;
        case 8:
          if (native || f == vl8g) {
            std::memcpy(d + xo, s, n);
          } else {
            auto* p = reinterpret_cast<TRGB*>(d) + xo;
            for (size_t i = 0; i < n; ++i) p[i] = TRGB{s[i], s[i], s[i]};
          }
          break;
        case 16:
          if (native) {
            std::memcpy(d + 2 * xo, s, 2 * n);
          } else {
            auto* p = reinterpret_cast<TRGB*>(d) + xo;
            for (size_t i = 0; i < n; ++i) {
              uint16_t v;
              // Copied rather than read through a cast pointer, as a strip row may start at an odd
              // address. The high byte becomes the grey level: 0xABCD gives 0xAB.
              std::memcpy(&v, s + 2 * i, 2);
              const uint8_t h = static_cast<uint8_t>(v >> 8);
              p[i] = TRGB{h, h, h};
            }
          }
          break;
        case 24: {
          auto* p = reinterpret_cast<TRGB*>(d) + xo;
          // The source sends red, green, blue, while TRGB is filled in the opposite order, so the
          // third byte goes first.
          for (size_t i = 0; i < n; ++i) p[i] = TRGB{s[3 * i + 2], s[3 * i + 1], s[3 * i]};
          break;
        }
        case 48:
          if (native) {
            // The native 48-bit row takes the samples in the order they arrive; only the reduction
            // to 8 bits below reverses them.
            std::memcpy(d + 6 * xo, s, 6 * n);
          } else {
            auto* p = reinterpret_cast<TRGB*>(d) + xo;
            for (size_t i = 0; i < n; ++i) {
              uint16_t rgb[3];
              std::memcpy(rgb, s + 6 * i, 6);
              p[i] = TRGB{static_cast<uint8_t>(rgb[2] >> 8), static_cast<uint8_t>(rgb[1] >> 8),
                          static_cast<uint8_t>(rgb[0] >> 8)};
            }
          }
          break;
        default: break;
      }
    }
  } catch (const std::exception& e) {
    VLTW_Log(kTag, std::string("Exception : \"") + e.what() + "\"");
    // Logged here under its own tag, then passed on so that Transfer refuses the page.
    throw;
  }
  VLTW_Log(kTag, "Ok");
}

void TImageXfer::Progress(const TW_IMAGEMEMXFER& x, int& lastPercent) {
  TProgressRec* p = grec.Progress;
  if (p == nullptr) return;
  if (p->OnProgress) {
    // per1 is the percentage one row stands for. With 2000 rows it is 0.05, so a strip of 100 rows
    // at YOffset 900 reports 50. A multi-page run reports only changed values, a single
    // acquisition reports after each strip.
    const int percent = static_cast<int>((static_cast<double>(x.YOffset) + x.Rows) * p->per1);
    if (!multi || percent != lastPercent) p->OnProgress(p->Sender, percent);
    lastPercent = percent;
  }
}

// Fetches strips until the source reports the end, fails or is cancelled, or the page is refused.
// Strips of a known size go straight into the bitmap; those of an unknown size wait in stored
// until the closing ImageInfo has made one.
void TImageXfer::Memory() {
  std::vector<TStoredBuffer> stored;
  TProgressRec* progress = grec.Progress;
  if (!multi && progress != nullptr && info.ImageLength > 0) progress->per1 = 100.0 / info.ImageLength;

  TW_SETUPMEMXFER setup{};
  // The outcome is only logged. If Preferred is still zero, the configured buffer size is used
  // alone and the retry with the preferred size is off.
  const bool setupOk = VLTW_DS(grec, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
  VLTW_Log(tag, setupOk ? "DAT_SETUPMEMXFER Ok" : "DAT_SETUPMEMXFER FAILED!");

  TXferBuffer buf;
  TW_IMAGEMEMXFER xfer{};
  const auto requested = static_cast<TW_UINT32>(VLGlobalSettings().TwainTransferBufferSize);
  if (!AllocXFerBuffer(buf, requested, setup.Preferred, xfer)) {
    Refuse("no memory for the transfer buffer");
    return;
  }
  if (multi) {
    if (progress != nullptr && info.ImageWidth >= 0 && info.ImageLength > 0) progress->per1 = 100.0 / info.ImageLength;
    grec.ReceivedRect = TVLReceivedRect{};
  }
  bool haveBase = false, reallocated = false;
  TW_UINT32 base = 0;
  int lastPercent = -1;
  // A source that never finishes its image is stopped: well beyond any page
  // it announced, or beyond what storing an unknown length may take.
  uint64_t rowsReceived = 0, bytesStored = 0;
  // A page of 3300 rows may bring 4 * 3300 + 65536 = 78736, which leaves room for tiles that count
  // the same rows more than once. While the size is unknown, only the 4 GiB limit on stored bytes
  // applies.
  const uint64_t rowLimit = 4 * static_cast<uint64_t>(std::max(0, info.ImageLength)) + 65536;
  constexpr uint64_t kStoredLimit = uint64_t(4) << 30;

  for (;;) {
    PresetXfer(buf, xfer);
    VLTW_DS(grec, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
    TW_UINT16 rc = static_cast<TW_UINT16>(grec.rc);
    if (multi)
      VLTW_Log(tag, VLTW_Format("rc = %u", rc));
    else
      VLTW_Log(tag, rc == TWRC_SUCCESS || rc == TWRC_XFERDONE ? "DAT_IMAGEMEMXFER Ok"
                                                              : "DAT_IMAGEMEMXFER FAILED! (image terminated?)");
    if (rc == TWRC_FAILURE && !grec.driverException) {
      const TW_UINT16 cc = VLTW_GetConditionCode(grec);
      if (multi) VLTW_Log(tag, VLTW_Format("condCode = %u", cc));
      // A bad value here is taken as an unwelcome buffer size, so the strip is asked for again
      // with exactly the preferred size. The reallocated flag allows this once; a source that
      // keeps answering the same would otherwise hold the loop forever.
      if (cc == TWCC_BADVALUE && buf.Size != setup.Preferred && !reallocated && setup.Preferred != 0) {
        if (multi) VLTW_Log(tag, "try to realloc");
        reallocated = true;
        buf.Free();
        if (!AllocXFerBuffer(buf, setup.Preferred, setup.Preferred, xfer)) {
          Refuse("no memory for the transfer buffer");
          return;
        }
        continue;
      }
      // Handled as a cancel rather than a failure: the state becomes 7, so the image is still
      // ended with MSG_ENDXFER, and the progress object is not told to abort.
      if (multi && (cc == TWCC_PAPERJAM || cc == TWCC_PAPERDOUBLEFEED || cc == TWCC_NOMEDIA)) {
        VLTW_Log(tag, "Cancelling");
        rc = TWRC_CANCEL;
      }
    }
    if (multi && (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) && xfer.Rows != 0) {
      if (!haveBase) {
        // Offsets are counted from the first strip that has rows. If that one reports YOffset 120,
        // it lands on row 0 and a strip at 248 on row 128.
        base = xfer.YOffset;
        haveBase = true;
      }
      xfer.YOffset -= base;  // a strip above the first wraps far below the image and is dropped
    }
    if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) {
      VLTW_Log(tag, rc == TWRC_SUCCESS ? "TWRC_SUCCESS begin" : "TWRC_XFERDONE begin");
      // The source's state is 7 from its first buffer on.
      grec.nState = 7;
      if (rc == TWRC_SUCCESS && (xfer.Rows == 0 || xfer.BytesWritten == 0)) {
        // Nothing would ever end a source that keeps sending empty buffers.
        Refuse("empty memory strip");
        break;
      }
      // In pointer mode this is a second lock on the same block. Windows counts locks, so
      // releasing this one leaves the source's address valid.
      TVLGlobalLock lock(buf.Block.Get());
      if (lock.Get() == nullptr) {
        Refuse("the transfer buffer was lost");
        break;
      }
      // The block may turn out larger than was asked for, but the source was told only buf.Size,
      // so the smaller value is the limit.
      const size_t available = std::min<size_t>(lock.Size(), buf.Size);
      if (!CheckStrip(xfer, available)) break;
      rowsReceived += xfer.Rows;
      bytesStored += delayed ? xfer.BytesWritten : 0;
      if ((!delayed && rowsReceived > rowLimit) || bytesStored > kStoredLimit) {
        Refuse("the source does not end its image");
        break;
      }
      if (xfer.Rows != 0) {
        if (delayed) {
          const size_t n = xfer.BytesWritten;
          stored.push_back({xfer, std::vector<uint8_t>(lock.Bytes(), lock.Bytes() + n)});
        } else {
          CopyBuffer(xfer, lock.Bytes(), available, buf.Block.Get());
          if (refused) break;
        }
      }
      if (rc == TWRC_XFERDONE) {
        finished = true;
        if (!multi) {
          if (grec.IOParams != nullptr) grec.IOParams->Filename.clear();
        } else if (!GetOneString(grec, CAP_CAPTION, caption)) {
          caption.clear();
        }
        grec.nState = 7;
        if (delayed) {
          if (multi) VLTW_Log(tag, "Get image info");
          // The source should know the size by now. This call clears delayed if so, and in
          // buffered mode allocates the bitmap that the stored strips need.
          if (ImageInfo()) {
            if (delayed || !HasImage()) {
              Refuse("the image size is still unknown after the transfer");
            } else {
              // Replayed in order of arrival, so where strips overlap the later one wins, as in a
              // direct copy. Once a strip is refused, CopyBuffer returns at once for the rest.
              for (size_t i = 0; i < stored.size(); ++i) {
                if (multi) VLTW_Log(tag, VLTW_Format("Copy buffer %d", static_cast<int>(i)));
                CopyBuffer(stored[i].Desc, stored[i].Bytes.data(), stored[i].Bytes.size(), nullptr);
              }
            }
          } else {
            refused = true;  // the pending images are already discarded
            grec.fAborting = true;
          }
          // Ends the image at this point when its size was delayed. The state then drops to 6 or
          // 5, which keeps the multi-page loop from sending MSG_ENDXFER a second time.
          if (grec.nState == 7 && VLTW_DS(grec, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &grec.pendingXfers))
            grec.nState = grec.pendingXfers.Count != 0 ? 6 : 5;
        }
        // Covers a page that ended early: with 3300 rows announced and strips down to row 2999,
        // rows 3000 to 3299 become white.
        if (HasImage()) Whiten(fWhiteTo, static_cast<uint64_t>(bmp->Height()));
        if (!refused) grec.transferDone = true;
        // The multi-page loop calls this itself, after it has inverted the page.
        if (!multi) FixBitmapSize();
        break;
      }
      VLTW_Log(tag, "TWRC_SUCCESS or TWRC_XFERDONE end");
      Progress(xfer, lastPercent);
    } else if (rc == TWRC_FAILURE) {
      VLTW_Log(tag, "TWRC_FAILURE");
      grec.nState = 6;
      grec.fAborting = true;
      if (multi && progress != nullptr) progress->Abort();
      break;
    } else if (rc == TWRC_CANCEL) {
      VLTW_Log(tag, "TWRC_CANCEL");
      grec.breakModalLoop = true;
      grec.nState = 7;
      grec.fAborting = true;
      break;
    } else {
      Progress(xfer, lastPercent);
    }
    // Only a single acquisition looks for an abort between strips; a multi-page run looks at the
    // start of each page.
    if (!multi && progress != nullptr && progress->IsAborting()) {
      grec.nState = 7;
      grec.fAborting = true;
      break;
    }
  }
}

void TImageXfer::FixBitmapSize() {
  if (!HasImage() || !VLTW_Option(vltcCropBufferedTransferImage)) return;
  const TVLReceivedRect& r = grec.ReceivedRect;
  // CopyBuffer only lowers Left and Top and raises Right and Bottom, so a value still at one of
  // these ends leaves no area to crop to.
  if (r.Left == 2147483647 || r.Top == 2147483647 || r.Right == 0 || r.Bottom == 0) return;
  VLTW_Log("FixBitmapSize", VLTW_Format("%u %u %u %u", static_cast<unsigned>(r.Left), static_cast<unsigned>(r.Top),
                                        static_cast<unsigned>(r.Right), static_cast<unsigned>(r.Bottom)));
  bmp->Crop(TRect{r.Left, r.Top, r.Right, r.Bottom}, clWhite);
}

// ---------------------------------------------------------------------------
// File transfer

void TImageXfer::File() {
  VLTW_Log(tag, "File transfer mode");
  TW_SETUPFILEXFER setup{};
  VLTW_DS(grec, DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, &setup);
  std::string error;
  // The source writes into a file we made ourselves in a folder only we can
  // enter; it is removed when this ends, whatever the outcome.
  auto file = TVLTwainTransferFile::Create(VLGlobalSettings().TempDirectory(), error);
  if (!file) {
    Refuse(error);
    return;
  }
  // setup.FileName is a TWAIN string of fixed length. A shortened path would send the source to a
  // different file from the one created here.
  if (file->FileName().size() > 254) {
    Refuse("the temporary folder's name is too long for a file transfer");
    return;
  }
  VLTwainSetString(setup.FileName, file->FileName());
  // The preceding MSG_GET brought the source's current format, which is kept if it is one of these
  // four; otherwise BMP is requested.
  if (setup.Format != TWFF_TIFF && setup.Format != TWFF_BMP && setup.Format != TWFF_JFIF && setup.Format != TWFF_PNG)
    setup.Format = TWFF_BMP;
  setup.VRefNum = 0;
  VLTW_DS(grec, DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);

  VLTW_DS(grec, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
  switch (grec.rc) {
    case TWRC_XFERDONE: {
      VLTW_Log(tag, "TWRC_XFERDONE");
      if (bmp == nullptr) {
        owned = std::make_unique<TVLBitmap>();
        bmp = owned.get();
      }
      // A multi-page run passes no parameters, since its loop fills the shared ones from the image
      // information after the callback.
      bool ok = VLTW_LoadTransferFile(file->FileName(), *bmp, multi ? nullptr : grec.IOParams, error, grec.KeepGrey);
      file.reset();
      // Set whether or not the file could be read, because the source has finished this transfer
      // and it still has to be ended.
      grec.nState = 7;
      if (ok)
        grec.transferDone = true;
      else
        Refuse(error);
      break;
    }
    default: NotDone(); break;
  }
}

// Flips whole bytes, so any bits past the last pixel of a row change along with the page.
void InvertBits(TVLBitmap& bmp) {
  for (int y = 0; y < bmp.Height(); ++y)
    for (uint8_t& b : bmp.Scanline(y)) b = static_cast<uint8_t>(~b);
}

}  // namespace

void VLTW_InvertBilevel(TVLBitmap& Bitmap) {
  if (Bitmap.PixelFormat() == vl1g && !Bitmap.IsEmpty()) InvertBits(Bitmap);
}

// ---------------------------------------------------------------------------
// The page loops

void VLTW_XferReady(TGrec& grec) {
  constexpr const char* kTag = "VLTW_XferReady";
  VLTW_Log(kTag, "begin");
  TImageXfer x(grec, false);
  if (!x.ImageInfo()) {
    grec.fAborting = true;
    VLTW_Log(kTag, "ABORTED, image info not available!");
    return;
  }
  if (x.delayed) VLTW_Log(kTag, "DelayImageInfo = True");
  x.Transfer("buffered transfer mode");
  // A page that came as raw buffers is inverted once the acquisition ends.
  grec.rawImage = x.raw;
  grec.breakModalLoop = true;
  // One page is all that is wanted here, so further pages the source has ready are discarded.
  VLTW_AbortAllPendingXfers(grec);
  VLTW_Log(kTag, "end");
}

void VLTW_XferReadyMulti(TGrec& grec) {
  constexpr const char* kTag = "VLTW_XferReadyMulti";
  VLTW_Log(kTag, "begin");
  std::string caption;
  // One turn per page. The loop goes on only while the state is 6, meaning that the source has
  // another image ready; a page that set fAborting is noticed at the start of the next turn.
  for (;;) {
    VLTW_Log(kTag, "Getting another image");
    if (grec.Progress != nullptr && grec.Progress->IsAborting()) {
      VLTW_Log(kTag, "Ending : Aborting = true!");
      // The source still holds the pending pages: reset them, then we are in 5.
      VLTW_AbortAllPendingXfers(grec);
      // Takes the minimum because ending the transfers may already have brought the state below 5,
      // and it must not be raised again.
      grec.nState = std::min(grec.nState, 5);
      return;
    }
    TImageXfer x(grec, true);
    if (grec.fAborting || !x.ImageInfo()) {
      VLTW_Log(kTag, "Ending : ABORTED, image info not available!");
      VLTW_AbortAllPendingXfers(grec);
      grec.nState = std::min(grec.nState, 5);
      grec.fAborting = true;
      return;
    }
    if (x.delayed) VLTW_Log(kTag, "DelayImageInfo = True");
    x.Transfer("Buffered transfer mode");
    if (x.finished) caption = x.caption;
    // Only raw data can carry the inverted flavour: DIB and file pages
    // describe their own black and white.
    if (x.raw && x.HasImage() && x.bmp->PixelFormat() == vl1g && grec.BWToInvert) InvertBits(*x.bmp);
    if (x.raw) x.FixBitmapSize();
    const int dpiX = RoundDpi(x.info.XResolution), dpiY = RoundDpi(x.info.YResolution);
    TIOParams* params = grec.IOParams;
    // The bitmap is only lent to the callback: it is destroyed right after, so whatever is to
    // outlive the call has to be taken out during it. An exception from the callback ends the run
    // instead of leaving the source enabled.
    if (!grec.fAborting && x.HasImage() && grec.MultiCallBack) {
      try {
        grec.MultiCallBack(x.bmp, params, dpiX, dpiY);
      } catch (const std::exception& e) {
        VLTW_Log(kTag, std::string("Exception : \"") + e.what() + "\"");
        grec.fAborting = true;
      }
    }
    // Read after the callback, so that a stop requested while it ran takes effect before another
    // page is fetched.
    if (grec.extAborting != nullptr && *grec.extAborting) grec.fAborting = true;
    x.owned.reset();
    x.bmp = nullptr;
    if (params != nullptr) {
      WriteImageParams(*params, x.info, grec.NativePixelFormat);
      params->Filename = caption;
    }
    // State 7 means that this image has not been ended yet. A remaining count of 2 gives state 6
    // and another turn, and so does TWAIN's -1 for an unknown number; 0 gives 5. If the call
    // fails, the state stays 7 and the run ends below.
    if (grec.nState == 7 && VLTW_DS(grec, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &grec.pendingXfers))
      grec.nState = grec.pendingXfers.Count != 0 ? 6 : 5;
    if (grec.nState != 6) {
      grec.breakModalLoop = true;
      VLTW_AbortAllPendingXfers(grec);
      VLTW_Log(kTag, "end");
      return;
    }
  }
}
