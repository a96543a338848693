// The transfer loops against a source whose every answer comes from the
// input: image information, buffer sizes, memory strips (descriptors and
// bytes), native images, return and condition codes, pending counts. Whatever
// it claims, no page may be read or written past a buffer, and the loops
// must end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "acquire/TwainParams.h"
#include "acquire/TwainSession.h"
#include "acquire/TwainTransfer.h"
#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "platform/twain/TwainContainer.h"
#include "platform/win/GlobalMemory.h"

namespace {

// A cursor over the fuzzer's input. Once the bytes run out U8 returns 0 without moving the
// pointer, so a short input still answers every question asked of it.
struct TInput {
  const uint8_t* p = nullptr;
  size_t n = 0;
  int calls = 0;

  uint8_t U8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
};
// Global because the source's entry point is a plain function with no context argument; each run
// assigns it afresh before anything reads from it.
TInput gIn;

// Success fills three of the eight slots and "transfer done" two, so random bytes carry most
// transfers past the first strip before a failure, cancel or check-status turns up.
TW_UINT16 Code(uint8_t v) {
  static constexpr TW_UINT16 kCodes[] = {TWRC_SUCCESS, TWRC_SUCCESS, TWRC_SUCCESS, TWRC_XFERDONE,
                                         TWRC_XFERDONE, TWRC_FAILURE, TWRC_CANCEL,  TWRC_CHECKSTATUS};
  return kCodes[v % 8];
}

// Stands in for the source manager's entry point. It answers by data type alone, and from the
// message only to tell a reset from an ordinary end of transfer.
TW_UINT16 ScriptedSource(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  // A source that never stops answering is cut off.
  if (++gIn.calls > 400 || gIn.n == 0) return TWRC_FAILURE;
  switch (dat) {
    case DAT_STATUS:
      static_cast<TW_STATUS*>(data)->ConditionCode = gIn.U8() % 32;
      return TWRC_SUCCESS;
    case DAT_IMAGEINFO: {
      auto* info = static_cast<TW_IMAGEINFO*>(data);
      static constexpr int16_t kDepths[] = {1, 8, 16, 24, 48, 0, 12, 32};
      info->XResolution = VLTwainDoubleToFix32(gIn.U16() % 1300);
      info->YResolution = VLTwainDoubleToFix32(gIn.U16() % 1300);
      // Gives -50 to 2049, so zero and negative sizes reach the loops as well as plausible ones.
      info->ImageWidth = static_cast<int32_t>(gIn.U16() % 2100) - 50;
      info->ImageLength = static_cast<int32_t>(gIn.U16() % 2100) - 50;
      info->SamplesPerPixel = static_cast<TW_INT16>(gIn.U8() % 5);
      info->BitsPerSample[0] = static_cast<TW_INT16>(gIn.U8() % 17);
      info->BitsPerPixel = kDepths[gIn.U8() % 8];
      const uint8_t odd = gIn.U8();
      // Both bits must be set, which one byte in four satisfies; the compression bits below work
      // the same way, so most images stay chunky and uncompressed.
      info->Planar = (odd & 0x30) == 0x30;
      info->PixelType = static_cast<TW_INT16>(odd % 4);
      info->Compression = (odd & 0xC0) == 0xC0 ? 4 : TWCP_NONE;
      return gIn.U8() % 16 == 0 ? TWRC_FAILURE : TWRC_SUCCESS;
    }
    case DAT_SETUPMEMXFER: {
      auto* setup = static_cast<TW_SETUPMEMXFER*>(data);
      setup->MinBufSize = 0;
      setup->Preferred = gIn.U32() % (1u << 18);
      setup->MaxBufSize = setup->Preferred;
      return TWRC_SUCCESS;
    }
    case DAT_IMAGEMEMXFER: {
      auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
      uint8_t* dest = nullptr;
      size_t size = 0;
      // The lock lasts to the end of this case, keeping dest valid through the copy when the
      // buffer came as a handle.
      TVLGlobalLock lock((x->Memory.Flags & TWMF_HANDLE) ? x->Memory.TheMem : nullptr);
      if (x->Memory.Flags & TWMF_HANDLE) {
        dest = lock.Bytes();
        size = lock.Size();
      } else {
        dest = static_cast<uint8_t*>(x->Memory.TheMem);
        size = x->Memory.Length;
      }
      x->Compression = gIn.U8() % 32 == 0 ? 2 : TWCP_NONE;
      x->BytesPerRow = gIn.U16();
      x->Columns = gIn.U16();
      x->Rows = gIn.U16() % 700;
      x->XOffset = gIn.U16() % 2200;
      x->YOffset = gIn.U16() % 2200;
      // May exceed the buffer by up to 63 bytes, a claim the receiving loop has to survive.
      x->BytesWritten = gIn.U32() % (static_cast<uint32_t>(size) + 64);
      // A few bytes of the picture; the rest of the buffer keeps what it had.
      const size_t fill = std::min<size_t>({size, gIn.n, 4096});
      if (dest != nullptr && fill > 0) {
        std::memcpy(dest, gIn.p, fill);
        gIn.p += fill;
        gIn.n -= fill;
      }
      return Code(gIn.U8());
    }
    case DAT_IMAGENATIVEXFER: {
      // std::min takes references, so gIn.n is compared after U16 has used up its two bytes and
      // take cannot exceed what is left.
      const size_t take = std::min<size_t>(gIn.n, gIn.U16());
      TW_HANDLE h = VLGlobalAlloc(VLGHND, take);
      if (h != nullptr && take > 0) {
        TVLGlobalLock lock(h);
        std::memcpy(lock.Get(), gIn.p, take);
      }
      gIn.p += take;
      gIn.n -= take;
      *static_cast<TW_HANDLE*>(data) = h;
      return TWRC_XFERDONE;
    }
    case DAT_PENDINGXFERS:
      // A reset answers 0; otherwise 0 to 2 more pages are announced, which keeps the multi-page
      // loop going.
      static_cast<TW_PENDINGXFERS*>(data)->Count = msg == MSG_RESET ? 0 : gIn.U8() % 3;
      return TWRC_SUCCESS;
    default: return TWRC_FAILURE;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gIn = TInput{data, size, 0};
  const uint8_t mode = gIn.U8();
  TVLTwainParams params;
  params.SetUseMemoryHandle((mode & 4) == 0);
  TGrec grec;
  grec.TWParams = &params;
  grec.DSM_Entry = ScriptedSource;
  // In TWAIN's state model 6 means a transfer is ready, so the loops start without a session being
  // opened.
  grec.nState = 6;
  grec.TransferMode = (mode & 1) ? tmNative : tmBuffered;
  grec.NativePixelFormat = (mode & 2) != 0;
  grec.BWToInvert = (mode & 8) != 0;
  TIOParams io;
  TVLBitmap single;
  grec.IOParams = &io;
  uint64_t sum = 0;
  grec.MultiCallBack = [&](TVLBitmap* bmp, TIOParams*&, int, int) {
    // Every row of a delivered page is readable to its end.
    for (int y = 0; y < bmp->Height(); ++y) {
      std::span<uint8_t> row = bmp->Scanline(y);
      sum += row.front() + row.back();
    }
  };
  if (mode & 16) {
    grec.gmulti = true;
    VLTW_XferReadyMulti(grec);
  } else {
    grec.fBitmap = &single;
    VLTW_XferReady(grec);
  }
  // Masked to 0, the value libFuzzer expects, whatever the rows summed to.
  return static_cast<int>(sum & 0);
}
