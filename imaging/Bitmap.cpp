/*
 * Keeps an image's pixels in one memory block, in several fragments or in a temporary file, and
 * lets pixel code reach them a row at a time through GetScanline, which hides the difference.
 * AllocateStorage sets the geometry and picks the store by size, falling back to another when one
 * fails. Changes of size, format, location or alignment build a second bitmap and move its storage
 * in with SwitchTo. In a file only one working row is mapped, so a pointer from GetScanline dies
 * at the next call on that bitmap. Transparency is either the fourth byte of 32-bit pixels or a
 * separate 8-bit bitmap that must match the image's size.
 */
#include "imaging/Bitmap.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "imaging/DIBImport.h"
#include "imaging/DibBitmap.h"
#include "imaging/Exception.h"
#include "imaging/GlobalSettings.h"
#include "imaging/PixelConversion.h"
#include "imaging/Quantizer.h"
#include "platform/SystemMemory.h"

namespace {

// Test switches, set through VLBitmapAllocFailForTesting. The first makes AllocateMemory refuse,
// the second makes AllocateFragments refuse any fragment above the limit.
std::atomic<bool> gFailContiguous{false};
std::atomic<uint64_t> gFragmentLimit{UINT64_MAX};

constexpr uint64_t kFragmentMinSize = 0xA00000;  // 10 MiB: smaller fragments are not worth it
// The automatic allocator uses the heap up to this size and the kernel above it; a request of
// exactly 1 MiB (0x100000) is already mapped.
constexpr uint64_t kSystemBlockThreshold = 0xFFFFF;
constexpr size_t kSmallPage = 4096;
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kHugeBlockMin = 2 * kHugePage;  // at least one whole huge page inside
constexpr uint64_t kFileCopyBlock = 1 << 20;
// Beyond the user address space no allocation can succeed; don't spend time trying.
constexpr uint64_t kMaxAddressable = uint64_t(1) << 47;
constexpr int64_t kDefaultMinFileSize = 0x2000000;  // 32 MiB when memory size is unknown

const char* const kAllocFailed = "Cannot allocate the image";

// Sets the access of a bitmap for the duration of a copy, so that no useless
// reads or write-backs happen.
class TAccessScope {
 public:
  // fOld is initialised before the body sets the new access, so it holds the access to go back to.
  TAccessScope(TVLBaseBitmap& bitmap, TVLDataAccess access) : fBitmap(bitmap), fOld(bitmap.Access()) {
    bitmap.SetAccess(access);
  }
  // Runs on exceptions too. Code that maps file rows flushes the last one before this point, so
  // that it is unmapped under the access it was mapped with.
  ~TAccessScope() { fBitmap.SetAccess(fOld); }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

 private:
  TVLBaseBitmap& fBitmap;
  TVLDataAccess fOld;
};

// trunc() into a range, without undefined behaviour for huge values or NaN.
int64_t TruncClamped(double v, int64_t lo, int64_t hi) {
  if (!(v == v)) return lo;  // NaN
  if (v <= static_cast<double>(lo)) return lo;
  // A double cannot hold every 64-bit bound exactly; returning hi from here on keeps the cast
  // below in range.
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

uint8_t ClampByte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }

// Bytes in a row, rounded up to the alignment, which is given in bits and must be a multiple of 8.
// Ten 24-bit pixels at 32-bit alignment: 240 + 31 = 271, divided by 32 is 8 units, times 4 is 32
// bytes. The product is taken in 64 bits because a wide image would overflow an int.
int64_t ComputeRowLen(int width, int bitsPerPixel, int alignment) {
  return (static_cast<int64_t>(width) * bitsPerPixel + alignment - 1) / alignment * (alignment / 8);
}

// These helpers go through memcpy because a row in a caller's memory need not be aligned for the
// type.
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
float LoadF32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
void StoreF32(uint8_t* p, float v) { std::memcpy(p, &v, 4); }

// The leftmost pixel is the highest bit. Pixel 10 is in byte 1 under the mask 0x80 >> 2 = 0x20.
bool GetBit(const uint8_t* row, int x) { return (row[x >> 3] & (0x80 >> (x & 7))) != 0; }
void SetBit(uint8_t* row, int x, bool v) {
  if (v)
    row[x >> 3] = static_cast<uint8_t>(row[x >> 3] | (0x80 >> (x & 7)));
  else
    row[x >> 3] = static_cast<uint8_t>(row[x >> 3] & ~(0x80 >> (x & 7)));
}

// Pixel value rules and conversions live in imaging/PixelConversion.h.

// Mapped blocks released lately, kept for the next bitmap of the same size
// whose caller writes every row (kVLNoFillReused): the pages of a file are
// mostly of one size, and a fresh block costs a fault and a cleared page for
// every 4 KiB (or 2 MiB) of it. A few blocks of at most kSpareBytes in all.
class TSpareBlocks {
 public:
  // A block of exactly `length` bytes, or null.
  uint8_t* Take(size_t length) {
    std::lock_guard<std::mutex> lock(fLock);
    // Only an exact length matches; MapBlock rounds its lengths to whole small pages so that equal
    // images ask for equal blocks.
    for (TBlock& b : fBlocks)
      if (b.Data != nullptr && b.Length == length) {
        fBytes -= length;
        // A null Data marks the slot as empty; the old Length and Age stay behind and are not
        // looked at until Give fills the slot again.
        return std::exchange(b.Data, nullptr);
      }
    return nullptr;
  }
  // Keeps the block, or unmaps it when it does not fit; the oldest goes first.
  void Give(uint8_t* data, size_t length) {
    // A block above the whole budget could never fit. Turning it away here also guarantees that
    // the loop below ends, since any other block fits once the rest are gone.
    if (length > kSpareBytes) {
      ::munmap(data, length);
      return;
    }
    std::lock_guard<std::mutex> lock(fLock);
    // Each pass either stores the block or drops the oldest one. With 20 and 8 MiB held, a block
    // of 10 would make 38, so if the 20 is the oldest it goes, and the next pass stores the 10 for
    // a total of 18.
    for (;;) {
      TBlock* oldest = nullptr;
      TBlock* empty = nullptr;
      for (TBlock& b : fBlocks) {
        if (b.Data == nullptr) empty = empty ? empty : &b;
        else if (!oldest || b.Age < oldest->Age) oldest = &b;
      }
      // When this test fails, either all slots are taken or fBytes is above zero. Both mean a
      // block is held, so oldest is not null below.
      if (empty && fBytes + length <= kSpareBytes) {
        *empty = {data, length, ++fAge};
        fBytes += length;
        return;
      }
      ::munmap(oldest->Data, oldest->Length);
      fBytes -= oldest->Length;
      oldest->Data = nullptr;
    }
  }

 private:
  static constexpr size_t kSpareBytes = size_t(32) << 20;
  struct TBlock {
    uint8_t* Data = nullptr;
    size_t Length = 0;
    uint64_t Age = 0;
  };
  std::mutex fLock;
  std::array<TBlock, 4> fBlocks{};
  // The sum of Length over the occupied slots; Take and Give change it under the lock together
  // with the slot.
  size_t fBytes = 0;
  // Grows by one with each block kept, so the smallest Age is the oldest block.
  uint64_t fAge = 0;
};

// Never destroyed: bitmaps in static storage may release blocks at exit.
TSpareBlocks& SpareBlocks() {
  static TSpareBlocks* spares = new TSpareBlocks;
  return *spares;
}

}  // namespace

// The settings hold for the whole process until the next call. Allocation in a temporary file is
// not affected, which lets a test steer AllocateStorage into each of its fallbacks.
void VLBitmapAllocFailForTesting(bool FailContiguous, uint64_t FragmentLimit) {
  gFailContiguous = FailContiguous;
  gFragmentLimit = FragmentLimit;
}

namespace vlbitmap_detail {

// Returns an empty block on failure and for a size of zero. The contents are not defined: heap
// memory is uninitialised, and with takeSpare a mapped block may still hold the pixels of an
// earlier image.
TVLMemoryBlock TVLMemoryBlock::Allocate(size_t size, TVLMemoryAllocator allocator, bool takeSpare) {
  TVLMemoryBlock block;
  if (size == 0) return block;
  bool system = allocator == vlmaSystem || (allocator == vlmaAuto && size > kSystemBlockThreshold);
  if (!system) {
    if (void* p = std::malloc(size)) {
      block.fData = static_cast<uint8_t*>(p);
      block.fSize = size;
      return block;
    }
    // This allocator means the heap and nothing else, so its failure is final; the automatic one
    // goes on to try a mapping.
    if (allocator == vlmaVCL) return block;
  }
  return MapBlock(size, takeSpare);
}

// Large blocks come straight from the kernel. A fresh page image faulted in
// 4 KiB at a time costs a quarter of decoding into it, so the block starts on
// a huge-page boundary and asks for huge pages: one fault per 2 MiB. The tail
// past the last whole huge page stays in small pages, so nothing is wasted.
// The hint may be refused; the block is sound without it.
TVLMemoryBlock TVLMemoryBlock::MapBlock(size_t size, bool takeSpare) {
  TVLMemoryBlock block;
  const bool huge = size >= kHugeBlockMin;
  // Every mapping is kept at whole small pages, so equal requests match.
  const size_t kept = (size + kSmallPage - 1) / kSmallPage * kSmallPage;
  // Rounding up wraps to a small number for sizes near the top of the range, which would yield a
  // block far too short.
  if (kept < size) return block;
  if (takeSpare)
    if (uint8_t* spare = SpareBlocks().Take(kept)) {
      block.fData = spare;
      // The size kept is that of the mapping, not of the request, because Release hands it on for
      // unmapping and for matching later requests.
      block.fSize = kept;
      block.fMapped = true;
      return block;
    }
  size_t length = kept;
  // One huge page more than needed leaves room to move the start up to a 2 MiB boundary.
  if (huge && __builtin_add_overflow(kept, kHugePage, &length)) return block;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return block;
  auto* start = static_cast<uint8_t*>(p);
  if (huge) {
    const auto addr = reinterpret_cast<uintptr_t>(start);
    // For a mapping that starts at 5 MiB the head is 1 MiB: the block then starts at 6 MiB, and
    // the head and the 1 MiB left over at the end are unmapped.
    const size_t head = (kHugePage - addr % kHugePage) % kHugePage;  // a multiple of the small page
    if (head > 0) ::munmap(start, head);
    if (length - head > kept) ::munmap(start + head + kept, length - head - kept);
    start += head;
    length = kept;
    ::madvise(start, length, MADV_HUGEPAGE);
  }
  block.fData = start;
  block.fSize = length;
  block.fMapped = true;
  return block;
}

// Frees the block held, then takes over the other's and leaves it empty, so the memory has a
// single owner. The address does not change, which pointers into the block such as fS.Memory rely
// on.
TVLMemoryBlock& TVLMemoryBlock::operator=(TVLMemoryBlock&& other) noexcept {
  if (this != &other) {
    Release();
    fData = std::exchange(other.fData, nullptr);
    fSize = std::exchange(other.fSize, 0);
    fMapped = std::exchange(other.fMapped, false);
    fBorrowed = std::exchange(other.fBorrowed, false);
  }
  return *this;
}

// Wraps memory that belongs to the caller. The mark makes Release forget it instead of freeing it,
// so it must outlive its use here.
TVLMemoryBlock TVLMemoryBlock::Borrow(uint8_t* data, size_t size) {
  TVLMemoryBlock b;
  b.fData = data;
  b.fSize = size;
  b.fBorrowed = true;
  return b;
}

// Mapped blocks go to the spare list rather than straight back to the kernel. Calling this on an
// empty block does nothing.
void TVLMemoryBlock::Release() {
  if (fData == nullptr) return;
  // Borrowed memory stays the caller's.
  if (!fBorrowed && fMapped)
    SpareBlocks().Give(fData, fSize);
  else if (!fBorrowed)
    std::free(fData);
  fData = nullptr;
  fSize = 0;
  fMapped = false;
  fBorrowed = false;
}

}  // namespace vlbitmap_detail

// ---------------------------------------------------------------------------
// Construction

TVLBitmap::TVLBitmap() { Init(); }

// Marks the bitmap as another image's alpha channel, for which AlphaChannel returns null, so that
// channels do not nest.
TVLBitmap::TVLBitmap(bool isAlpha) : fIsAlpha(isAlpha) { Init(); }

// The result of Allocate is not passed on: after a failure the bitmap is simply empty. Allocate
// reports a change, so the modified flag is cleared again for a new image.
TVLBitmap::TVLBitmap(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue, int Alpha) {
  Init();
  Allocate(ImageWidth, ImageHeight, ImagePixelFormat, FillValue, Alpha);
  fModified = false;
}

TVLBitmap::TVLBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  Init();
  Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

// The source is not const because reading rows of a file image moves its working row.
TVLBitmap::TVLBitmap(TVLBitmap& Source) : TVLBaseBitmap() {
  Init();
  Assign(&Source);
  fModified = false;
}

// Copies the whole source first and crops the copy, so for a moment both sizes are held. Parts of
// Rect outside the source are not filled.
TVLBitmap::TVLBitmap(TVLBitmap& Source, const TRect& Rect) {
  Init();
  Assign(&Source);
  Crop(Rect, clNone);
  fModified = false;
}

// Mapped rows are given up while the file buffer they come from still exists.
TVLBitmap::~TVLBitmap() { DropFileRows(); }

void TVLBitmap::Init() {
  int64_t def = VLGlobalSettings().DefMinFileSize;
  // fMinFileSize is the size above which an image moves to a temporary file. A negative setting
  // derives it from physical memory divided by 1.1: with 16 GiB installed, images over about 14.5
  // GiB go to a file.
  if (def >= 0) {
    fMinFileSize = def;
  } else {
    uint64_t phys = VLTotalPhysicalMemory();
    fMinFileSize = phys > 0 ? static_cast<int64_t>(static_cast<double>(phys) / 1.1) : kDefaultMinFileSize;
  }
  fS.MemMap = std::make_unique<TVLFileBuffer>("IMG");
}

bool TVLBitmap::IsEmpty() const { return fS.Width == 0 || fS.Height == 0 || fS.RowLen == 0 || fS.BitCount == 0; }

// ---------------------------------------------------------------------------
// Storage

void TVLBitmap::DropFileRows() {
  // Gives up the working row and each row handed out by GetRow, so all those pointers are dead
  // afterwards.
  if (fS.MemMap) {
    if (fS.WorkingMap) fS.MemMap->Discard(fS.WorkingMap);
    for (auto& r : fS.ScanlinesToUnMap) fS.MemMap->Discard(r.second);
  }
  fS.WorkingMap = nullptr;
  fS.WorkingRow = -1;
  fS.ScanlinesToUnMap.clear();
}

// Forgets the pixels and geometry but keeps what describes the next image: location, alignment,
// pixel format, alpha location and PaletteUsed. The alpha channel is left to the caller. Memory
// taken in by EncapsulateMemory is only forgotten, since RealMemory is empty then.
void TVLBitmap::ReleaseStorage() {
  DropFileRows();
  if (fS.MemMap) fS.MemMap->DeAllocate();
  fS.RealMemory.Release();
  fS.Memory = nullptr;
  fS.EncapsulatedFromMemory = false;
  fS.Fragments.clear();
  fS.RowsPerFragment = 0;
  fS.Width = fS.Height = fS.BitCount = fS.ChannelCount = 0;
  fS.RowLen = 0;
  fS.Palette.clear();
  fS.Full = false;
  // Callers that want another row order have to set it after AllocateStorage, which passes through
  // here.
  fS.Origin = vlboBOTTOMLEFT;
}

void TVLBitmap::FreeImage(bool FreeAlpha) {
  ReleaseStorage();
  if (FreeAlpha) fS.AlphaChannel.reset();
}

bool TVLBitmap::AllocateMemory(uint64_t size) {
  if (gFailContiguous || size > kMaxAddressable) return false;
  // The 128 extra bytes cover the shift to a 64-byte boundary. A block at an address ending 16
  // past such a boundary starts its pixels 48 bytes in.
  auto block = vlbitmap_detail::TVLMemoryBlock::Allocate(size + 128, fMemoryAllocator, fTakeSpare);
  if (block.Empty()) return false;
  auto addr = reinterpret_cast<uintptr_t>(block.Data());
  fS.Memory = block.Data() + ((64 - addr % 64) % 64);
  // fS.Memory stays valid because moving a block moves ownership and not bytes.
  fS.RealMemory = std::move(block);
  return true;
}

// Tries 4, 8, 16 and more fragments until all of them can be had. SetGeometry must have run, since
// the height and row length come from fS.
bool TVLBitmap::AllocateFragments(uint64_t size) {
  if (size > kMaxAddressable) return false;
  const int64_t h = fS.Height;
  const uint64_t rowLen = static_cast<uint64_t>(fS.RowLen);
  for (int64_t count = 4;; count *= 2) {
    int64_t n = std::min(count, h);
    // Rounded up, so the last fragment may be shorter and fewer may suffice: 10 rows in 4 parts
    // give 3 rows each, stored as 3, 3, 3 and 1.
    int64_t rows = (h + n - 1) / n;
    uint64_t fragSize = static_cast<uint64_t>(rows) * rowLen;
    // Four fragments are tried whatever their size; only finer splits are held to the minimum.
    if (fragSize < kFragmentMinSize && count > 4) return false;
    std::vector<vlbitmap_detail::TVLMemoryBlock> frags;
    bool ok = true;
    for (int64_t first = 0; first < h; first += rows) {
      uint64_t bytes = static_cast<uint64_t>(std::min(rows, h - first)) * rowLen;
      auto block = bytes > gFragmentLimit ? vlbitmap_detail::TVLMemoryBlock()
                                          : vlbitmap_detail::TVLMemoryBlock::Allocate(bytes, vlmaSystem);
      if (block.Empty()) {
        ok = false;
        // Leaving the loop drops frags, which returns the fragments already obtained before the
        // finer split is tried.
        break;
      }
      frags.push_back(std::move(block));
    }
    if (ok) {
      fS.Fragments = std::move(frags);
      fS.RowsPerFragment = static_cast<int>(rows);
      return true;
    }
    // With one row per fragment there is nothing left to split.
    if (n >= h) return false;
  }
}

bool TVLBitmap::AllocateFile(uint64_t size) {
  if (!fS.MemMap) fS.MemMap = std::make_unique<TVLFileBuffer>("IMG");
  return fS.MemMap->AllocateFile(size);
}

// A palette image gets a fresh palette of 256 default entries here, so a palette to be kept must
// be copied in after allocation.
void TVLBitmap::SetGeometry(int w, int h, TVLPixelFormat f, int64_t rowLen) {
  fS.Width = w;
  fS.Height = h;
  fS.BitCount = VLBitsPerPixel(f);
  fS.ChannelCount = VLChannelCount(f);
  fS.RowLen = rowLen;
  if (f == vl8p) fS.Palette.assign(256, TRGB{});
}

// Replaces the storage with uninitialised storage of the given size and leaves the alpha channel
// alone. On failure it returns false and the bitmap is empty, though PixelFormat already has the
// new value.
bool TVLBitmap::AllocateStorage(int w, int h, TVLPixelFormat f) {
  ReleaseStorage();
  // The platform bitmap holds 16-bit grey as 8-bit grey.
  if (fS.Location == vlTBitmap && f == vl16g) f = vl8g;
  fS.PixelFormat = f;
  if (w <= 0 || h <= 0 || f == vlNull) return false;
  const int64_t rowLen = ComputeRowLen(w, VLBitsPerPixel(f), fS.BitAlignment);
  int64_t size = 0;
  // Checks the total in 64 bits; a wrapped size would pass as a small allocation.
  if (__builtin_mul_overflow(rowLen, static_cast<int64_t>(h), &size)) return false;
  if (fS.Location == vlTBitmap) return AllocatePlatformBitmap(w, h, f, rowLen, static_cast<uint64_t>(size));
  SetGeometry(w, h, f, rowLen);

  // The size overrules the location asked for, in both directions. At a limit of 32 MiB, 5000 x
  // 7000 pixels of 24 bits take 15000 x 7000 = 105,000,000 bytes and go to a file even if memory
  // was requested.
  if (fS.Location == vlFile && size <= fMinFileSize) fS.Location = vlMemory;
  if (fS.Location == vlMemory && size > fMinFileSize) fS.Location = vlFile;

  const auto usize = static_cast<uint64_t>(size);
  bool ok = false, triedFile = false;
  if (fS.Location == vlFile) {
    ok = AllocateFile(usize);
    triedFile = true;
    if (!ok) fS.Location = vlMemory;
  }
  if (!ok) {
    // One block is preferred; fragments are used only when the global setting allows them.
    ok = AllocateMemory(usize) || (VLGlobalSettings().AutoFragmentBitmap && AllocateFragments(usize));
    // The file is the last resort, and not a second time if it has already failed above.
    if (!ok && VLGlobalSettings().AutoLocateOnDisk && !triedFile) {
      fS.Location = vlFile;
      ok = AllocateFile(usize);
    }
  }
  if (!ok) {
    // Clears the geometry, so that IsEmpty is true and GetScanline returns null instead of
    // computing addresses without storage.
    ReleaseStorage();
    return false;
  }
  return true;
}

// The platform bitmap of this system is the layout a QImage has: one block
// of top-down rows, so the views can paint it without a copy. It holds what a
// platform image can: 1-bit, 8-bit indexed or grey, 24- and 32-bit colour.
bool TVLBitmap::AllocatePlatformBitmap(int w, int h, TVLPixelFormat f, int64_t rowLen, uint64_t size) {
  // 16-bit grey was turned into 8-bit grey by AllocateStorage before it gets here; other formats
  // are refused, not converted.
  if (f != vl1g && f != vl8p && f != vl8g && f != vl24RGB && f != vl32RGB) return false;
  // There is no fallback to a file or fragments for this location, so an image larger than
  // physical memory is refused. A total of zero means the amount is unknown and the check is
  // skipped.
  if (const uint64_t physical = VLTotalPhysicalMemory(); physical != 0 && size > physical) return false;
  SetGeometry(w, h, f, rowLen);
  if (!AllocateMemory(size)) {
    ReleaseStorage();
    return false;
  }
  // Set after allocation succeeded. GetScanline then puts row 0 at the start of the block.
  fS.Origin = vlboTOPLEFT;
  return true;
}

// Makes an 8-bit channel of this image's size, filled with one value, under the same storage
// limits. It returns null on failure and does not attach the channel.
std::unique_ptr<TVLBitmap> TVLBitmap::NewAlpha(int fill) {
  std::unique_ptr<TVLBitmap> a(new TVLBitmap(true));
  a->fMinFileSize = fMinFileSize;
  a->fMemoryAllocator = fMemoryAllocator;
  a->fS.Location = fS.Location == vlTBitmap ? vlMemory : fS.Location;
  if (!a->AllocateStorage(fS.Width, fS.Height, vl8g)) return nullptr;
  a->Fill(fill);
  return a;
}

bool TVLBitmap::Allocate(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue,
                         int Alpha) {
  const bool noFill = FillValue == kVLNoFill || FillValue == kVLNoFillReused;
  // Same size and format with nothing to fill: the storage, its old contents and any alpha channel
  // stay as they are. fFullReallocate switches this shortcut off for one call.
  if (!fFullReallocate && !IsEmpty() && ImageWidth == fS.Width && ImageHeight == fS.Height &&
      ImagePixelFormat == fS.PixelFormat && noFill && Alpha >= 255) {
    Changed();
    return true;
  }
  fFullReallocate = false;
  fS.AlphaChannel.reset();
  fTakeSpare = FillValue == kVLNoFillReused;
  bool ok = AllocateStorage(ImageWidth, ImageHeight, ImagePixelFormat);
  // Reset at once so that later allocations, whose callers may not write every row, do not receive
  // old pixels.
  fTakeSpare = false;
  if (ok) {
    int alpha = std::clamp(Alpha, 0, 255);
    // clNone asks for a white and fully transparent image; white is 1.0 in the floating-point
    // format.
    if (FillValue == clNone) {
      Fill(ImagePixelFormat == vl32f ? 1.0 : clWhite);
      alpha = 0;
    } else if (!noFill) {
      Fill(FillValue);
    }
    // No channel is made for full opacity, since GetAlpha reads an absent one as 255.
    if (alpha < 255) {
      if (AlphaLocation() == iaRGBA) {
        for (int y = 0; y < fS.Height; ++y) {
          uint8_t* row = GetScanline(y);
          for (int x = 0; x < fS.Width; ++x) row[4 * x + 3] = static_cast<uint8_t>(alpha);
        }
      } else {
        fS.AlphaChannel = NewAlpha(alpha);
        if (!fS.AlphaChannel) {
          // A half-made image is not kept: without its transparency the whole allocation counts as
          // failed.
          FreeImage(true);
          ok = false;
        }
      }
    }
  }
  Changed();
  return ok;
}

bool TVLBitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  return Allocate(ImageWidth, ImageHeight, vl24RGB, static_cast<double>(FillColor), Alpha);
}

// Changing the allocator throws the image away instead of moving it, so it belongs before the
// image is filled.
void TVLBitmap::SetMemoryAllocator(TVLMemoryAllocator value) {
  if (value == fMemoryAllocator) return;
  FreeImage(true);
  fMemoryAllocator = value;
}

// Copies the rows both images have, and of each row the bytes both have. Formats must agree, and
// src must be another bitmap, since both row pointers are in use at once.
void TVLBitmap::CopyRowsFrom(TVLBitmap& src) {
  // A row of src still mapped is handed back first, so that the block copy below reads the file
  // with that row in it.
  src.FlushWorkingRow();
  TAccessScope srcAccess(src, vldRead);
  TAccessScope dstAccess(*this, vldWrite);
  const int64_t bytes = std::min(src.fS.RowLen, fS.RowLen);
  const int h = std::min(src.fS.Height, fS.Height);
  // File blocks are copied by position, which is right only when row length, row order and height
  // all agree.
  if (fS.Location == vlFile && src.fS.Location == vlFile && src.fS.RowLen == fS.RowLen &&
      src.fS.Origin == fS.Origin && src.fS.Height == fS.Height && src.fS.MemMap->IsAllocated()) {
    // Both in files: copy the file contents block-wise instead of row by row.
    DropFileRows();
    std::vector<uint8_t> block(kFileCopyBlock);
    const uint64_t total = fS.MemMap->Size();
    for (uint64_t pos = 0; pos < total; pos += kFileCopyBlock) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kFileCopyBlock, total - pos));
      if (!src.fS.MemMap->Read(pos, block.data(), n)) throw EVLException("Cannot read the temporary file");
      if (!fS.MemMap->Write(pos, block.data(), n)) throw EVLException("Cannot write the temporary file");
    }
    return;
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src.GetScanline(y);
    std::memcpy(GetScanline(y), s, static_cast<size_t>(bytes));
  }
  // Unmaps the last row while the write access is still set; the scopes restore the old access
  // only on return.
  FlushWorkingRow();
}

// Builds into out a copy of this image's pixels with another size, location
// or row alignment, keeping the overlapping rows and bytes. This bitmap is
// not touched, so a failure (thrown) loses nothing.
void TVLBitmap::BuildCopy(TVLBitmap& out, int w, int h, TVLLocation location, int alignment) {
  out.fIsAlpha = fIsAlpha;
  out.fMinFileSize = fMinFileSize;
  out.fMemoryAllocator = fMemoryAllocator;
  out.fS.Location = location;
  out.fS.BitAlignment = alignment;
  out.fS.AlphaLocation = fS.AlphaLocation;
  out.fS.PaletteUsed = fS.PaletteUsed;
  // AllocateStorage may move the copy elsewhere than asked, because the size decides between
  // memory and file. The copy owns its pixels even when this image borrows them.
  if (!out.AllocateStorage(w, h, fS.PixelFormat)) throw EVLException(kAllocFailed);
  out.CopyRowsFrom(*this);
  // Has to follow the allocation, which replaces the palette by default entries.
  if (!fS.Palette.empty()) out.fS.Palette = fS.Palette;
}

// Replaces the storage by out's, keeping the alpha channel given.
void TVLBitmap::CommitCopy(TVLBitmap& out, std::unique_ptr<TVLBitmap> alpha) {
  // SwitchTo frees this image together with its alpha channel, which is why callers hand the
  // channel over in a parameter and it is attached only afterwards.
  out.SwitchTo(*this);
  fS.AlphaChannel = std::move(alpha);
}

// Cuts or extends at the right and bottom edges; added pixels are not written. A size of zero or
// less frees the image.
void TVLBitmap::ResizeKeeping(int newWidth, int newHeight) {
  if (IsEmpty()) return;
  if (newWidth <= 0 || newHeight <= 0) {
    FreeImage(true);
    Changed();
    return;
  }
  TVLBitmap image;
  BuildCopy(image, newWidth, newHeight, fS.Location, fS.BitAlignment);
  std::unique_ptr<TVLBitmap> alpha;
  if (fS.AlphaChannel) {
    // Both copies exist before either is committed, so a failure here leaves image and channel as
    // they were.
    alpha.reset(new TVLBitmap(true));
    fS.AlphaChannel->BuildCopy(*alpha, newWidth, newHeight, fS.AlphaChannel->fS.Location,
                               fS.AlphaChannel->fS.BitAlignment);
  }
  CommitCopy(image, std::move(alpha));
  Changed();
}

void TVLBitmap::SetWidth(int value) {
  if (value == fS.Width) return;
  if (IsEmpty()) {
    if (value > 0 && fS.Height > 0 && fS.PixelFormat != vlNull) Allocate(value, fS.Height, fS.PixelFormat);
    return;
  }
  ResizeKeeping(value, fS.Height);
}

void TVLBitmap::SetHeight(int value) {
  if (value == fS.Height) return;
  if (IsEmpty()) {
    if (value > 0 && fS.Width > 0 && fS.PixelFormat != vlNull) Allocate(fS.Width, value, fS.PixelFormat);
    return;
  }
  ResizeKeeping(fS.Width, value);
}

void TVLBitmap::SetBitAlignment(int value) {
  // ComputeRowLen counts in alignment / 8 bytes, so only whole bytes are possible.
  if (value <= 0 || value % 8 != 0) throw EVLException("Invalid bit alignment");
  if (value == fS.BitAlignment) return;
  if (IsEmpty()) {
    fS.BitAlignment = value;
    return;
  }
  TVLBitmap image;
  BuildCopy(image, fS.Width, fS.Height, fS.Location, value);
  // The pixels do not change, so the result of the last opacity scan is still true. The move of
  // the alpha channel in the next line reaches CommitCopy before the old storage is freed.
  image.fS.Full = fS.Full;
  CommitCopy(image, std::move(fS.AlphaChannel));
}

// On an empty bitmap this is only a wish for the next allocation. With pixels present they are
// copied over, and the final location still depends on their size.
void TVLBitmap::SetLocation(TVLLocation value) {
  if (value == fS.Location) return;
  if (IsEmpty()) {
    fS.Location = value;
    return;
  }
  TVLBitmap image;
  BuildCopy(image, fS.Width, fS.Height, value, fS.BitAlignment);
  image.fS.Full = fS.Full;
  CommitCopy(image, std::move(fS.AlphaChannel));
}

// ---------------------------------------------------------------------------
// Rows

uint8_t* TVLBitmap::GetScanline(int Row) {
  if (Row < 0 || Row >= fS.Height) return nullptr;
  // Row 0 is the top of the picture; e is the row's place in fragments and in the file, while one
  // memory block holds the rows in the opposite order. At height 4 and bottom-left origin, row 0
  // has e = 0 and is the last row in memory; at top-left origin e = 3 and it is the first.
  const int64_t e = fS.Origin == vlboTOPLEFT ? fS.Height - 1 - Row : Row;
  // With 3 rows per fragment, e = 7 is row 1 of fragment 2.
  if (!fS.Fragments.empty())
    return fS.Fragments[static_cast<size_t>(e / fS.RowsPerFragment)].Data() + (e % fS.RowsPerFragment) * fS.RowLen;
  if (fS.Memory) return fS.Memory + (fS.Height - 1 - e) * fS.RowLen;
  if (fS.MemMap && fS.MemMap->IsAllocated()) {
    // Unmapping the previous row here is what ends the life of the pointer returned by the last
    // call. Code that needs two rows of one image copies the first or uses GetRow.
    if (fS.WorkingMap) {
      uint8_t* previous = std::exchange(fS.WorkingMap, nullptr);
      fS.WorkingRow = -1;
      fS.MemMap->UnMap(previous);
    }
    fS.WorkingMap = fS.MemMap->Map(static_cast<uint64_t>(e * fS.RowLen), static_cast<size_t>(fS.RowLen), Access());
    fS.WorkingRow = Row;
    return fS.WorkingMap;
  }
  return nullptr;
}

// The span covers the whole row with its padding, and is empty for a row outside the image.
std::span<uint8_t> TVLBitmap::Scanline(int Row) {
  uint8_t* p = GetScanline(Row);
  return p ? std::span<uint8_t>(p, static_cast<size_t>(fS.RowLen)) : std::span<uint8_t>();
}

// Hands back the last row written. Without it that row would stay mapped until the next
// GetScanline or until the storage is dropped.
void TVLBitmap::FlushWorkingRow() {
  if (fS.WorkingMap) {
    uint8_t* p = std::exchange(fS.WorkingMap, nullptr);
    fS.WorkingRow = -1;
    fS.MemMap->UnMap(p);
  }
}

uint8_t* TVLBitmap::GetRow(int Row) {
  // Only file images need bookkeeping; elsewhere row pointers stay valid as long as the storage
  // does.
  if (fS.Location != vlFile || !fS.MemMap || !fS.MemMap->IsAllocated()) return GetScanline(Row);
  if (Row < 0 || Row >= fS.Height) return nullptr;
  // A second request returns the same pointer. Requests are not counted, so one FreeRow ends them
  // all.
  for (auto& r : fS.ScanlinesToUnMap)
    if (r.first == Row) return r.second;
  const int64_t e = fS.Origin == vlboTOPLEFT ? fS.Height - 1 - Row : Row;
  uint8_t* p = fS.MemMap->Map(static_cast<uint64_t>(e * fS.RowLen), static_cast<size_t>(fS.RowLen), Access());
  // Remembered apart from the working row, so GetScanline calls do not disturb it. It stays mapped
  // until FreeRow or until the storage goes.
  fS.ScanlinesToUnMap.emplace_back(Row, p);
  return p;
}

// Rows not obtained through GetRow, and rows of images in memory, are ignored.
void TVLBitmap::FreeRow(int Row) {
  for (auto it = fS.ScanlinesToUnMap.begin(); it != fS.ScanlinesToUnMap.end(); ++it) {
    if (it->first == Row) {
      // Read before the erase, which destroys the entry the iterator points to.
      uint8_t* p = it->second;
      fS.ScanlinesToUnMap.erase(it);
      fS.MemMap->UnMap(p);
      return;
    }
  }
}

uint8_t* TVLBitmap::GetSegment(int Row, int Col, int /*SegWidth*/) {
  uint8_t* p = GetScanline(Row);
  // For one-bit images this is the byte that contains the column: column 10 gives byte 1, and the
  // caller still has to find the bit.
  return p ? p + static_cast<int64_t>(Col) * fS.BitCount / 8 : nullptr;
}

// ---------------------------------------------------------------------------
// Palette

TRGB TVLBitmap::GetPalette(int index) const {
  // An index outside the palette reads as the default colour, and SetPalette ignores one, so
  // images without a palette need no check by the caller.
  return index >= 0 && index < PaletteLength() ? fS.Palette[static_cast<size_t>(index)] : TRGB{};
}

void TVLBitmap::SetPalette(int index, TRGB value) {
  if (index >= 0 && index < PaletteLength()) fS.Palette[static_cast<size_t>(index)] = value;
}

// Copies the colours and their count but not the pixels. Other kinds of bitmap, and this one
// itself, are passed over silently.
void TVLBitmap::CopyPaletteTo(TVLBaseBitmap* Dest) const {
  auto* d = dynamic_cast<TVLBitmap*>(Dest);
  if (!d || d == this) return;
  d->fS.Palette = fS.Palette;
  d->fS.PaletteUsed = fS.PaletteUsed;
}

// ---------------------------------------------------------------------------
// Pixels

TRGB TVLBitmap::GetPixels(int x, int y) { return VLGetPixelValue(fS.PixelFormat, GetScanline(y), x, fS.Palette); }

void TVLBitmap::SetPixels(int x, int y, TRGB value) { VLSetPixelValue(fS.PixelFormat, GetScanline(y), x, value); }

// The accessors from here on check neither coordinates nor format. The caller must stay inside the
// image and use the accessor that fits the format, because GetScanline gives null for a row
// outside.
bool TVLBitmap::GetPixel1g(int x, int y) { return GetBit(GetScanline(y), x); }
void TVLBitmap::SetPixel1g(int x, int y, bool value) { SetBit(GetScanline(y), x, value); }
uint8_t TVLBitmap::GetPixel8(int x, int y) { return GetScanline(y)[x]; }
void TVLBitmap::SetPixel8(int x, int y, uint8_t value) { GetScanline(y)[x] = value; }
// The offset is widened to 64 bits before it is added, as in the accessors that follow.
uint16_t TVLBitmap::GetPixel16g(int x, int y) { return LoadU16(GetScanline(y) + 2 * static_cast<int64_t>(x)); }
void TVLBitmap::SetPixel16g(int x, int y, uint16_t value) {
  StoreU16(GetScanline(y) + 2 * static_cast<int64_t>(x), value);
}
float TVLBitmap::GetPixel32f(int x, int y) { return LoadF32(GetScanline(y) + 4 * static_cast<int64_t>(x)); }
void TVLBitmap::SetPixel32f(int x, int y, float value) { StoreF32(GetScanline(y) + 4 * static_cast<int64_t>(x), value); }
TCMYK TVLBitmap::GetPixelCMYK(int x, int y) {
  TCMYK v;
  std::memcpy(&v, GetScanline(y) + 4 * static_cast<int64_t>(x), 4);
  return v;
}
void TVLBitmap::SetPixelCMYK(int x, int y, TCMYK value) {
  std::memcpy(GetScanline(y) + 4 * static_cast<int64_t>(x), &value, 4);
}
TCIELab TVLBitmap::GetPixelCIELab(int x, int y) {
  TCIELab v;
  std::memcpy(&v, GetScanline(y) + 3 * static_cast<int64_t>(x), 3);
  return v;
}
void TVLBitmap::SetPixelCIELab(int x, int y, TCIELab value) {
  std::memcpy(GetScanline(y) + 3 * static_cast<int64_t>(x), &value, 3);
}

uint8_t TVLBitmap::GetAlpha(int x, int y) {
  // Bytes 0 to 2 of a 32-bit pixel are the colour, byte 3 the opacity.
  if (AlphaLocation() == iaRGBA) return GetScanline(y)[4 * static_cast<int64_t>(x) + 3];
  return fS.AlphaChannel ? fS.AlphaChannel->GetPixel8(x, y) : 255;
}

void TVLBitmap::SetAlpha(int x, int y, uint8_t value) {
  if (AlphaLocation() == iaRGBA) {
    GetScanline(y)[4 * static_cast<int64_t>(x) + 3] = value;
    return;
  }
  // Creates the channel if there is none, even to store 255. An alpha bitmap and an empty image
  // give null, and the value is dropped.
  TVLBitmap* a = AlphaChannel();
  if (!a) return;
  a->SetPixel8(x, y, value);
  // Full is only withdrawn here. Whether the channel has become opaque again takes a scan by
  // SyncFull.
  if (value != 255) a->fS.Full = false;
}

// ---------------------------------------------------------------------------
// Alpha channel

TVLBitmap* TVLBitmap::AlphaChannel() {
  if (fIsAlpha || IsEmpty()) return nullptr;
  if (!fS.AlphaChannel) {
    // Starts fully opaque, so merely asking for the channel does not change how the image looks.
    fS.AlphaChannel = NewAlpha(255);
    if (!fS.AlphaChannel) throw EVLException("Cannot allocate the alpha channel");
  }
  return fS.AlphaChannel.get();
}

bool TVLBitmap::HasAlphaChannel(bool Validate) {
  if (AlphaLocation() == iaRGBA) return true;
  // Validate scans the channel and removes it when every value is 255, since an absent channel
  // means the same. Opacity kept inside the pixels is reported without being looked at.
  if (Validate && fS.AlphaChannel) {
    fS.AlphaChannel->SyncFull();
    if (fS.AlphaChannel->Full()) fS.AlphaChannel.reset();
  }
  return fS.AlphaChannel != nullptr;
}

void TVLBitmap::RemoveAlphaChannel(bool Merge, TColor BackgroundColor) {
  if (AlphaLocation() == iaRGBA) AlphaToChannel();
  if (!fS.AlphaChannel) return;
  // Blending is done for 24-bit colour only; in other formats the channel is dropped and the
  // colours stay.
  if (Merge && fS.PixelFormat == vl24RGB) {
    const TRGB bg = TColor2TRGB(BackgroundColor);
    // In the byte order of the pixels: blue, green, red.
    const int bgc[3] = {bg.b, bg.g, bg.r};
    std::vector<uint8_t> alphaRow(static_cast<size_t>(fS.Width));
    for (int y = 0; y < fS.Height; ++y) {
      std::memcpy(alphaRow.data(), fS.AlphaChannel->GetScanline(y), alphaRow.size());
      uint8_t* row = GetScanline(y);
      for (int x = 0; x < fS.Width; ++x) {
        const int a = alphaRow[static_cast<size_t>(x)] * 1024;
        for (int c = 0; c < 3; ++c) {
          int p = row[3 * x + c];
          // Times 1024 and then shifted by 18 is a division by 256. Pixel 200 over background 100
          // at alpha 128: 100 * 131072 >> 18 = 50, which gives 150.
          row[3 * x + c] = ClampByte(bgc[c] + (((p - bgc[c]) * a) >> 18));
        }
      }
    }
  }
  fS.AlphaChannel.reset();
  Changed();
}

void TVLBitmap::ReplaceAlphaChannel(std::unique_ptr<TVLBitmap> Value) {
  if (fIsAlpha) return;
  // The fourth bytes stop counting as opacity but are not cleared.
  if (AlphaLocation() == iaRGBA) fS.AlphaLocation = iaAlphaChannel;
  if (Value) {
    // The new channel is brought into the form the other methods rely on: marked as alpha, without
    // a channel of its own, 8-bit grey and of the image's size. Passing null removes the channel.
    Value->fIsAlpha = true;
    Value->fS.AlphaChannel.reset();
    if (Value->PixelFormat() != vl8g) Value->SetPixelFormat(vl8g);
    if (Value->Width() != fS.Width || Value->Height() != fS.Height) Value->ResizeKeeping(fS.Width, fS.Height);
  }
  fS.AlphaChannel = std::move(Value);
  Changed();
}

std::unique_ptr<TVLBitmap> TVLBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (AlphaLocation() == iaRGBA) AlphaToChannel();
  if (!fS.AlphaChannel && CreateIfNotExists) AlphaChannel();
  auto a = std::move(fS.AlphaChannel);
  // Without the mark the caller gets an ordinary bitmap, which may have an alpha channel itself.
  if (a) a->fIsAlpha = false;
  return a;
}

// Full means every pixel bit is set. The row's padding is left out, because it may hold anything.
void TVLBitmap::SyncFull() {
  bool full = !IsEmpty();
  const int64_t bits = static_cast<int64_t>(fS.Width) * fS.BitCount;
  const size_t wholeBytes = static_cast<size_t>(bits / 8);
  const int restBits = static_cast<int>(bits % 8);
  // Ten one-bit pixels are one whole byte and 2 bits; 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0
  // covers just those two.
  const uint8_t restMask = static_cast<uint8_t>(0xFF00 >> restBits);
  for (int y = 0; full && y < fS.Height; ++y) {
    const uint8_t* row = GetScanline(y);
    for (size_t i = 0; i < wholeBytes; ++i)
      if (row[i] != 255) {
        full = false;
        break;
      }
    if (full && restBits != 0 && (row[wholeBytes] & restMask) != restMask) full = false;
  }
  fS.Full = full;
}

TVLAlphaLocation TVLBitmap::AlphaLocation() const {
  // The stored setting counts for 32-bit colour only; other formats have no fourth byte to keep
  // opacity in.
  return fS.PixelFormat == vl32RGB ? fS.AlphaLocation : iaAlphaChannel;
}

void TVLBitmap::AlphaToChannel() {
  if (fS.PixelFormat != vl32RGB || fS.AlphaLocation != iaRGBA) return;
  fS.AlphaLocation = iaAlphaChannel;
  if (IsEmpty()) return;
  auto a = NewAlpha(255);
  if (!a) throw EVLException("Cannot allocate the alpha channel");
  std::vector<uint8_t> values(static_cast<size_t>(fS.Width));
  for (int y = 0; y < fS.Height; ++y) {
    const uint8_t* row = GetScanline(y);
    for (int x = 0; x < fS.Width; ++x) values[static_cast<size_t>(x)] = row[4 * x + 3];
    std::memcpy(a->GetScanline(y), values.data(), values.size());
  }
  // The values came straight from the pixels, so the channel's Full flag has to be worked out from
  // them.
  a->SyncFull();
  fS.AlphaChannel = std::move(a);
}

void TVLBitmap::SetAlphaLocation(TVLAlphaLocation value) {
  if (fS.PixelFormat != vl32RGB || value == fS.AlphaLocation) return;
  if (value == iaAlphaChannel) {
    AlphaToChannel();
    return;
  }
  // Stays at 255 for each row when there is no channel, which writes opaque pixels over whatever
  // the fourth bytes held.
  std::vector<uint8_t> values(static_cast<size_t>(fS.Width), 255);
  for (int y = 0; y < fS.Height; ++y) {
    if (fS.AlphaChannel) std::memcpy(values.data(), fS.AlphaChannel->GetScanline(y), values.size());
    uint8_t* row = GetScanline(y);
    for (int x = 0; x < fS.Width; ++x) row[4 * x + 3] = values[static_cast<size_t>(x)];
  }
  // The channel goes only after its last row has been written into the pixels.
  fS.AlphaChannel.reset();
  fS.AlphaLocation = iaRGBA;
}

// ---------------------------------------------------------------------------
// Parameters and change tracking

TIOParams& TVLBitmap::Params() {
  // Created on first use, so merely calling this enables the parameters.
  if (!fIOParams) fIOParams = std::make_unique<TIOParams>(this);
  return *fIOParams;
}

void TVLBitmap::SetParamsEnabled(bool value) {
  // Switching off destroys the parameters with their values; switching on again starts from new
  // ones.
  if (!value)
    fIOParams.reset();
  else
    Params();
}

void TVLBitmap::Changed() {
  // Both flags are set before the callback runs, and it runs inside the call that made the change.
  fModified = true;
  fModifiedUpdateLayer = true;
  if (fOnChanged) fOnChanged(this);
}

void TVLBitmap::SetModified(bool value) {
  // Setting true also notifies the listener, while false just clears the one flag.
  if (value)
    Changed();
  else
    fModified = false;
}

// ---------------------------------------------------------------------------
// Copying and exchange

void TVLBitmap::AssignEx(TVLBaseBitmap* Source, bool AssignParams) {
  if (!Source) return;
  auto* src = dynamic_cast<TVLBitmap*>(Source);
  // Such a source has its own copying routine; parameters, colour profile and the settings below
  // are not taken from it.
  if (auto* dib = dynamic_cast<TVLDibbitmap*>(Source)) {
    FreeImage(true);
    CopyFromTDibBitmap(*dib);
    fFullReallocate = true;
    return;
  }
  if (!src) throw EVLException("Unsupported source image");
  if (src == this) return;
  // The old image is freed before the new storage is requested, so a failure leaves this bitmap
  // empty.
  FreeImage(true);
  fS.BitAlignment = src->fS.BitAlignment;
  fS.PixelFormat = src->fS.PixelFormat;
  if (!src->IsEmpty()) {
    if (!AllocateStorage(src->fS.Width, src->fS.Height, src->fS.PixelFormat)) throw EVLException(kAllocFailed);
    // AllocateStorage has reset the row order. It must be set before the rows are written, and
    // equal orders allow the block copy between files.
    fS.Origin = src->fS.Origin;
    CopyRowsFrom(*src);
    fS.Palette = src->fS.Palette;
    if (src->fS.AlphaChannel) {
      // The copy of the channel gets this image's limits and location, not the source's.
      std::unique_ptr<TVLBitmap> a(new TVLBitmap(true));
      a->fMinFileSize = fMinFileSize;
      a->fS.Location = fS.Location;
      a->Assign(src->fS.AlphaChannel.get());
      fS.AlphaChannel = std::move(a);
    }
  }
  fS.PaletteUsed = src->fS.PaletteUsed;
  fS.Full = src->fS.Full;
  fS.AlphaLocation = src->fS.AlphaLocation;
  fDefaultDitherMethod = src->fDefaultDitherMethod;
  fBlackValue = src->fBlackValue;
  fWhiteValue = src->fWhiteValue;
  fColorProfile = src->fColorProfile;
  if (AssignParams && src->ParamsEnabled()) Params().Assign(src->Params());
  // The next Allocate builds new storage even if size and format already match.
  fFullReallocate = true;
  Changed();
}

void TVLBitmap::AssignImage(TVLBaseBitmap* Source) {
  auto* src = dynamic_cast<TVLBitmap*>(Source);
  if (!Source) return;
  if (!src) throw EVLException("Unsupported source image");
  if (src == this || src->IsEmpty()) return;
  // The image keeps its own transparency and does not take the source's; only pixels, palette and
  // colour profile are replaced.
  auto alpha = std::move(fS.AlphaChannel);
  ReleaseStorage();
  fS.BitAlignment = src->fS.BitAlignment;
  if (!AllocateStorage(src->fS.Width, src->fS.Height, src->fS.PixelFormat)) throw EVLException(kAllocFailed);
  fS.Origin = src->fS.Origin;
  CopyRowsFrom(*src);
  fS.Palette = src->fS.Palette;
  fS.PaletteUsed = src->fS.PaletteUsed;
  fS.Full = src->fS.Full;
  fColorProfile = src->fColorProfile;
  // A kept alpha channel must still cover the image.
  if (alpha && (alpha->Width() != fS.Width || alpha->Height() != fS.Height))
    alpha->ResizeKeeping(fS.Width, fS.Height);
  fS.AlphaChannel = std::move(alpha);
  Changed();
}

// Hands the pixels, palette, alpha channel and file over without copying, and frees what Target
// held. This bitmap ends up empty but keeps its location and alignment. Members outside fS, such
// as the limits and black and white values, stay with their objects.
void TVLBitmap::SwitchTo(TVLBitmap& Target) {
  if (&Target == this) return;
  Target.FreeImage(true);
  Target.fS = std::move(fS);
  const TVLLocation location = Target.fS.Location;
  const int alignment = Target.fS.BitAlignment;
  // A fresh state clears the plain pointers and sizes, which a move leaves as they were and which
  // now describe Target's memory.
  fS = TStorage{};
  fS.Location = location;
  fS.BitAlignment = alignment;
  fS.MemMap = std::make_unique<TVLFileBuffer>("IMG");
}

// Exchanges only the storage, in constant time, and notifies nobody.
void TVLBitmap::Swap(TVLBitmap& Target) {
  if (&Target != this) std::swap(fS, Target.fS);
}

void TVLBitmap::CopyRectTo(TVLBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth, int RectHeight,
                           bool CopyAlpha) {
  // Clip to both images, in 64 bits so that no coordinate can overflow.
  int64_t sx = SrcX, sy = SrcY, dx = DstX, dy = DstY, w = RectWidth, h = RectHeight;
  // A start 5 pixels left of the source with width 20 and target 0 becomes width 15, source 0,
  // target 5, so the picture keeps its place. The target is clipped second because this step may
  // have moved it.
  if (sx < 0) w += sx, dx -= sx, sx = 0;
  if (sy < 0) h += sy, dy -= sy, sy = 0;
  if (dx < 0) w += dx, sx -= dx, dx = 0;
  if (dy < 0) h += dy, sy -= dy, dy = 0;
  w = std::min({w, fS.Width - sx, Dest.fS.Width - dx});
  h = std::min({h, fS.Height - sy, Dest.fS.Height - dy});
  // The minimum turns negative when a start lies beyond an edge, so this also catches rectangles
  // wholly outside.
  if (w <= 0 || h <= 0) return;
  const TVLPixelFormat sf = fS.PixelFormat, df = Dest.fS.PixelFormat;
  // Colours cannot be written into a palette index.
  if (sf != df && df == vl8p) throw EVLException("Unsupported conversion");

  FlushWorkingRow();
  const size_t rowBytes = static_cast<size_t>(fS.RowLen);
  // Each source row is copied out first: when both images are one, the next GetScanline may unmap
  // it, and overlapping columns would be overwritten before they are read.
  std::vector<uint8_t> buffer(rowBytes);
  // Rows moving down within one image are copied from the bottom up.
  const bool reverse = &Dest == this && dy > sy;
  for (int64_t i = 0; i < h; ++i) {
    const int64_t r = reverse ? h - 1 - i : i;
    std::memcpy(buffer.data(), GetScanline(static_cast<int>(sy + r)), rowBytes);
    uint8_t* d = Dest.GetScanline(static_cast<int>(dy + r));
    if (sf != df) {
      for (int64_t x = 0; x < w; ++x)
        VLSetPixelValue(df, d, static_cast<int>(dx + x),
                        VLGetPixelValue(sf, buffer.data(), static_cast<int>(sx + x), fS.Palette));
    } else if (sf == vl1g) {
      // Bit by bit, since source and target columns need not start at the same bit of a byte.
      for (int64_t x = 0; x < w; ++x)
        SetBit(d, static_cast<int>(dx + x), GetBit(buffer.data(), static_cast<int>(sx + x)));
    } else {
      const int64_t bpp = fS.BitCount / 8;
      std::memcpy(d + dx * bpp, buffer.data() + sx * bpp, static_cast<size_t>(w * bpp));
    }
  }
  Dest.FlushWorkingRow();

  // The clipped coordinates are used for the opacity as well. A source without a channel counts as
  // opaque, so an existing target channel is set to 255 there instead of keeping old values.
  if (CopyAlpha && !Dest.fIsAlpha) {
    if (fS.AlphaChannel)
      fS.AlphaChannel->CopyRectTo(*Dest.AlphaChannel(), static_cast<int>(sx), static_cast<int>(sy),
                                  static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(w),
                                  static_cast<int>(h));
    else if (Dest.fS.AlphaChannel)
      Dest.fS.AlphaChannel->FillRect(static_cast<int>(dx), static_cast<int>(dy), static_cast<int>(dx + w - 1),
                                     static_cast<int>(dy + h - 1), 255);
  }
  Dest.fS.Full = false;
  Dest.Changed();
}

bool TVLBitmap::CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight, TVLPixelFormat SrcPixelFormat,
                               TVLBitmapOrigin SrcOrigin, int64_t SrcRowLen) {
  // The buffer's length is not passed, so the caller must supply SrcHeight rows of the stated
  // length. A row length of 0 means the one this image uses.
  if (!SrcBuffer || SrcRowLen < 0) return false;
  fFullReallocate = true;
  if (!Allocate(SrcWidth, SrcHeight, SrcPixelFormat)) return false;
  const int64_t srcRowLen = SrcRowLen == 0 ? fS.RowLen : SrcRowLen;
  const size_t bytes = static_cast<size_t>(std::min(srcRowLen, fS.RowLen));
  const auto* base = static_cast<const uint8_t*>(SrcBuffer);
  TAccessScope access(*this, vldWrite);
  for (int y = 0; y < fS.Height; ++y) {
    // In a bottom-up buffer the top row comes last: at height 4, row 0 is read from source row 3.
    const int64_t srcRow = SrcOrigin == vlboBOTTOMLEFT ? fS.Height - 1 - y : y;
    uint8_t* d = GetScanline(y);
    std::memcpy(d, base + srcRow * srcRowLen, bytes);
    // A source row shorter than ours leaves a tail that would otherwise keep undefined bytes.
    if (bytes < static_cast<size_t>(fS.RowLen)) std::memset(d + bytes, 0, static_cast<size_t>(fS.RowLen) - bytes);
  }
  FlushWorkingRow();
  Changed();
  return true;
}

// Uses the caller's memory in place. It is not freed here and must live until this bitmap lets go
// of it. An alpha channel of the same size survives unless DoFreeImage is set.
void TVLBitmap::EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TVLPixelFormat bmpPixelFormat,
                                  bool DoFreeImage, TVLBitmapOrigin Origin) {
  auto alpha = std::move(fS.AlphaChannel);
  if (DoFreeImage) alpha.reset();
  ReleaseStorage();
  fS.PixelFormat = bmpPixelFormat;
  if (!mem || bmpWidth <= 0 || bmpHeight <= 0 || bmpPixelFormat == vlNull) {
    Changed();
    return;
  }
  fS.Width = bmpWidth;
  fS.Height = bmpHeight;
  fS.BitCount = VLBitsPerPixel(bmpPixelFormat);
  fS.ChannelCount = VLChannelCount(bmpPixelFormat);
  // The caller's rows must be padded to this length, which follows from the current alignment, so
  // the alignment has to be set beforehand.
  fS.RowLen = ComputeRowLen(bmpWidth, fS.BitCount, fS.BitAlignment);
  fS.Memory = static_cast<uint8_t*>(mem);
  fS.EncapsulatedFromMemory = true;
  fS.Location = vlMemory;
  fS.Origin = Origin;
  // The palette starts with default entries; the caller has to fill in the colours afterwards.
  if (bmpPixelFormat == vl8p) fS.Palette.assign(256, TRGB{});
  if (alpha && alpha->Width() == bmpWidth && alpha->Height() == bmpHeight) fS.AlphaChannel = std::move(alpha);
  Changed();
}

void TVLBitmap::EncapsulateFragmentedMemory(int fragmentsCount, int rowsPerFragment, void* const* fragments,
                                            int bmpWidth, int bmpHeight, TVLPixelFormat bmpPixelFormat,
                                            bool DoFreeImage) {
  auto alpha = std::move(fS.AlphaChannel);
  if (DoFreeImage) alpha.reset();
  ReleaseStorage();
  fS.PixelFormat = bmpPixelFormat;
  // The fragments together must hold every row. The product is taken in 64 bits so that large
  // counts cannot wrap and pass the test.
  const bool covered = fragments != nullptr && fragmentsCount > 0 && rowsPerFragment > 0 && bmpHeight > 0 &&
                       static_cast<int64_t>(fragmentsCount) * rowsPerFragment >= bmpHeight;
  if (!covered || bmpWidth <= 0 || bmpPixelFormat == vlNull ||
      std::any_of(fragments, fragments + fragmentsCount, [](void* f) { return f == nullptr; })) {
    Changed();
    return;
  }
  SetGeometry(bmpWidth, bmpHeight, bmpPixelFormat, ComputeRowLen(bmpWidth, VLBitsPerPixel(bmpPixelFormat), fS.BitAlignment));
  // Row 0 is at the start of the first fragment and rows follow downwards. The last fragment may
  // hold fewer rows, because no row past the height is reached.
  const size_t bytes = static_cast<size_t>(rowsPerFragment) * static_cast<size_t>(fS.RowLen);
  for (int i = 0; i < fragmentsCount; ++i)
    fS.Fragments.push_back(vlbitmap_detail::TVLMemoryBlock::Borrow(static_cast<uint8_t*>(fragments[i]), bytes));
  fS.RowsPerFragment = rowsPerFragment;
  fS.EncapsulatedFromMemory = true;
  fS.Location = vlMemory;
  if (alpha && alpha->Width() == bmpWidth && alpha->Height() == bmpHeight) fS.AlphaChannel = std::move(alpha);
  Changed();
}

void TVLBitmap::CopyFromDIB(const void* PackedDIB, size_t Size) {
  // Everything is checked before the image is touched.
  const TVLDIBLayout layout = VLParseDIB(PackedDIB, Size);
  VLCheckDIBPixels(layout, Size - layout.InfoBytes);
  ImportDIB(layout, static_cast<const uint8_t*>(PackedDIB) + layout.InfoBytes);
}

// For a header and pixels that lie in separate blocks; both are checked against their own size
// before the image changes.
void TVLBitmap::CopyFromDIB(const void* BitmapInfo, size_t InfoSize, const void* Pixels, size_t PixelsSize) {
  const TVLDIBLayout layout = VLParseDIB(BitmapInfo, InfoSize);
  if (Pixels == nullptr) throw EVLException("DIB pixel data incomplete");
  VLCheckDIBPixels(layout, PixelsSize);
  ImportDIB(layout, static_cast<const uint8_t*>(Pixels));
}

void TVLBitmap::ImportDIB(const TVLDIBLayout& layout, const uint8_t* pixels) {
  // The resolution is stored only if parameters already exist, and a header without a positive
  // value leaves the old one standing.
  if (ParamsEnabled()) {
    if (layout.XPelsPerMeter > 0) Params().SetDpiX(VLDpiFromPelsPerMeter(layout.XPelsPerMeter));
    if (layout.YPelsPerMeter > 0) Params().SetDpiY(VLDpiFromPelsPerMeter(layout.YPelsPerMeter));
  }
  if (!Allocate(layout.Width, layout.Height, layout.Format)) throw EVLException(kAllocFailed);
  {
    // The inner block ends the write access before Changed runs, so a listener finds the bitmap
    // with its usual access.
    TAccessScope access(*this, vldWrite);
    const size_t rowLen = static_cast<size_t>(fS.RowLen);
    for (int y = 0; y < fS.Height; ++y) VLDecodeDIBRow(layout, pixels, y, GetScanline(y), rowLen);
    FlushWorkingRow();
  }
  Changed();
}

// ---------------------------------------------------------------------------
// Format conversion

void TVLBitmap::SetPixelFormat(TVLPixelFormat value) {
  if (fS.Location == vlTBitmap && value == vl16g) value = vl8g;  // what the platform bitmap holds
  if (value == fS.PixelFormat) return;
  if (IsEmpty()) {
    fS.PixelFormat = value;
    return;
  }
  const TVLPixelFormat from = fS.PixelFormat;
  if (value == vlNull) throw EVLException("Unsupported conversion");
  // Opacity inside the pixels has no place in the new format, so it is moved to a channel, which
  // is independent of the format.
  if (from == vl32RGB) AlphaToChannel();

  TVLBitmap old;
  // Taken out first, or SwitchTo would move it into old along with the pixels.
  auto alpha = std::move(fS.AlphaChannel);
  SwitchTo(old);
  fS.Location = old.fS.Location;
  fS.BitAlignment = old.fS.BitAlignment;
  fS.PaletteUsed = old.fS.PaletteUsed;
  // Puts the original pixels back. The channel follows after, because SwitchTo frees the target's
  // channel.
  auto restore = [&]() {
    old.SwitchTo(*this);
    fS.AlphaChannel = std::move(alpha);
  };
  if (!AllocateStorage(old.fS.Width, old.fS.Height, value)) {
    restore();
    throw EVLException(kAllocFailed);
  }
  try {
    TVLConversionOptions options;
    options.DitherMethod = fDefaultDitherMethod;
    options.BlackValue = fBlackValue;
    options.WhiteValue = fWhiteValue;
    // Taken from old, since allocating the new storage has reset this image's palette.
    options.SourcePalette = old.fS.Palette;
    TVLRowConverter conv(from, value, fS.Width, options);
    old.FlushWorkingRow();
    TAccessScope srcAccess(old, vldRead);
    TAccessScope dstAccess(*this, vldWrite);
    // Passes over the whole image come first, row by row like the conversion.
    if (conv.NeedsStatistics())
      for (int y = 0; y < fS.Height; ++y) conv.AddStatisticsRow(old.GetScanline(y));
    // The quantizer chooses its colours from the whole image before any row is converted;
    // PaletteUsed is passed on to it.
    if (conv.NeedsQuantizer()) {
      TVLBitmapQuantizerSource rows(old);
      conv.BuildQuantizer(rows, fS.PaletteUsed);
    }
    for (int y = 0; y < fS.Height; ++y) conv.ConvertRow(y, old.GetScanline(y), GetScanline(y));
    FlushWorkingRow();
    // The palette is copied only after conversion, into the 256 entries that SetGeometry made.
    if (value == vl8p) std::copy(conv.DestPalette().begin(), conv.DestPalette().end(), fS.Palette.begin());
  } catch (...) {
    // The access scopes have already unwound here, so old is moved back with its normal access.
    restore();
    throw;
  }
  fS.AlphaChannel = std::move(alpha);
  Changed();
}

// ---------------------------------------------------------------------------
// Fill and geometry

void TVLBitmap::Fill(double Value) {
  // One row is prepared and copied to all others. What Value means depends on the format: a bit, a
  // palette index, a grey level, a float, or else a TColor.
  if (IsEmpty()) return;
  const size_t rowLen = static_cast<size_t>(fS.RowLen);
  std::vector<uint8_t> pattern(rowLen, 0);
  const int w = fS.Width;
  const int64_t iv = TruncClamped(Value, std::numeric_limits<int64_t>::min() / 2, std::numeric_limits<int64_t>::max() / 2);
  switch (fS.PixelFormat) {
    case vl1g: std::fill(pattern.begin(), pattern.end(), iv != 0 ? 0xFF : 0x00); break;
    case vl8p:
    // Only the low byte counts: 300 is stored as 44. A palette image receives an index, not a
    // colour.
    case vl8g: std::fill(pattern.begin(), pattern.begin() + w, static_cast<uint8_t>(iv)); break;
    case vl16g:
      for (int x = 0; x < w; ++x) StoreU16(pattern.data() + 2 * x, static_cast<uint16_t>(iv));
      break;
    case vl32f:
      for (int x = 0; x < w; ++x) StoreF32(pattern.data() + 4 * x, static_cast<float>(Value));
      break;
    default: {
      const TRGB c = TColor2TRGB(static_cast<TColor>(iv));
      for (int x = 0; x < w; ++x) VLSetPixelValue(fS.PixelFormat, pattern.data(), x, c);
      break;
    }
  }
  TAccessScope access(*this, vldWrite);
  for (int y = 0; y < fS.Height; ++y) std::memcpy(GetScanline(y), pattern.data(), rowLen);
  FlushWorkingRow();
  // Full from the pattern: every pixel byte 255.
  const size_t used = static_cast<size_t>((static_cast<int64_t>(w) * fS.BitCount + 7) / 8);
  fS.Full = std::all_of(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(used),
                        [](uint8_t b) { return b == 255; });
  Changed();
}

void TVLBitmap::FillRect(int x1, int y1, int x2, int y2, double Value) {
  if (IsEmpty()) return;
  x1 = std::max(x1, 0), y1 = std::max(y1, 0);
  // The right and bottom edges belong to the rectangle: x1 = 2 and x2 = 4 fill three columns.
  x2 = std::min(x2, fS.Width - 1), y2 = std::min(y2, fS.Height - 1);
  if (x2 < x1 || y2 < y1) return;
  // One pixel of the value, through Fill of a 1 x 1 image of this format.
  TVLBitmap one;
  one.fS.Location = vlMemory;
  if (!one.AllocateStorage(1, 1, fS.PixelFormat)) throw EVLException(kAllocFailed);
  // Going through Fill gives Value the same meaning in a rectangle as in a whole image, whatever
  // the format.
  one.Fill(Value);
  const uint8_t* px = one.GetScanline(0);
  const int bytes = fS.BitCount / 8;
  for (int y = y1; y <= y2; ++y) {
    uint8_t* row = GetScanline(y);
    for (int x = x1; x <= x2; ++x) {
      if (fS.PixelFormat == vl1g)
        SetBit(row, x, GetBit(px, 0));
      else
        std::memcpy(row + static_cast<int64_t>(x) * bytes, px, static_cast<size_t>(bytes));
    }
  }
  FlushWorkingRow();
  // A rectangle of full pixels says nothing about the rest, so Full can be lost here but not
  // gained.
  if (!one.Full()) fS.Full = false;
  Changed();
}

void TVLBitmap::Crop(const TRect& Rect, TColor FillColor) {
  if (IsEmpty()) return;
  // Both edges are inclusive, so Left 10 and Right 19 give 10 columns. An inverted rectangle
  // leaves the image alone, and one reaching outside makes it larger.
  if (Rect.Right < Rect.Left || Rect.Bottom < Rect.Top) return;
  if (Rect.Left == 0 && Rect.Top == 0 && Rect.Right == fS.Width - 1 && Rect.Bottom == fS.Height - 1) return;
  // Widened before subtracting, since a far negative Left would overflow an int.
  const int64_t nw = static_cast<int64_t>(Rect.Right) - Rect.Left + 1;
  const int64_t nh = static_cast<int64_t>(Rect.Bottom) - Rect.Top + 1;
  if (nw > std::numeric_limits<int>::max() || nh > std::numeric_limits<int>::max()) throw EVLException("Invalid size");

  TVLBitmap dst;
  dst.fMinFileSize = fMinFileSize;
  dst.fMemoryAllocator = fMemoryAllocator;
  dst.fS.Location = fS.Location;
  dst.fS.BitAlignment = fS.BitAlignment;
  if (!dst.AllocateStorage(static_cast<int>(nw), static_cast<int>(nh), fS.PixelFormat)) throw EVLException(kAllocFailed);
  // With clNone the area outside the source is not written at all.
  if (FillColor != clNone) dst.Fill(FillColor);
  CopyRectTo(dst, Rect.Left, Rect.Top, 0, 0, static_cast<int>(nw), static_cast<int>(nh));
  dst.fS.Palette = fS.Palette;
  dst.fS.PaletteUsed = fS.PaletteUsed;
  dst.fS.AlphaLocation = fS.AlphaLocation;
  auto alpha = std::move(fS.AlphaChannel);
  // The channel is cropped by the same rectangle. clWhite cut to a byte is 255, so the added area
  // is opaque.
  if (alpha) alpha->Crop(Rect, FillColor == clNone ? clNone : clWhite);
  dst.fS.AlphaChannel = std::move(alpha);
  dst.SwitchTo(*this);
  Changed();
}

void TVLBitmap::Resize(int NewWidth, int NewHeight, double BackgroundValue, int FillAlpha,
                       TVLHorizontalAlign HorizAlign, TVLVerticalAlign VertAlign) {
  // Changes the canvas without scaling: the old image is placed by the alignment and cut off or
  // surrounded by background.
  if (NewWidth < 0 || NewHeight < 0) throw EVLException("Invalid size");
  if (IsEmpty() || (NewWidth == fS.Width && NewHeight == fS.Height)) return;
  if (NewWidth == 0 || NewHeight == 0) {
    FreeImage(true);
    Changed();
    return;
  }
  const bool none = BackgroundValue == clNone;
  // clNone makes the added area white and transparent, whatever FillAlpha says.
  if (none) FillAlpha = 0;
  FillAlpha = std::clamp(FillAlpha, 0, 255);
  auto offset = [](int oldSize, int newSize, int align) {
    // For 100 pixels on 151 the centred offset is 25. On 60 it is -20, which CopyRectTo clips to
    // the middle of the image; aligned to the far edge it is -40.
    return align == 0 ? 0 : align == 1 ? (newSize - oldSize) / 2 : newSize - oldSize;
  };
  const int dx = offset(fS.Width, NewWidth, static_cast<int>(HorizAlign));
  const int dy = offset(fS.Height, NewHeight, static_cast<int>(VertAlign));

  TVLBitmap dst;
  dst.fMinFileSize = fMinFileSize;
  dst.fMemoryAllocator = fMemoryAllocator;
  dst.fS.Location = fS.Location;
  dst.fS.BitAlignment = fS.BitAlignment;
  if (!dst.AllocateStorage(NewWidth, NewHeight, fS.PixelFormat)) throw EVLException(kAllocFailed);
  dst.Fill(none ? (fS.PixelFormat == vl32f ? 1.0 : clWhite) : BackgroundValue);
  CopyRectTo(dst, 0, 0, dx, dy, fS.Width, fS.Height);
  dst.fS.Palette = fS.Palette;
  dst.fS.PaletteUsed = fS.PaletteUsed;
  dst.fS.AlphaLocation = fS.AlphaLocation;
  // A channel is needed if there was one or if the new area is to be transparent. The old image's
  // part is then opaque unless its own channel says otherwise.
  if (fS.AlphaChannel || FillAlpha < 255) {
    dst.fS.AlphaChannel = dst.NewAlpha(FillAlpha);
    if (!dst.fS.AlphaChannel) throw EVLException("Cannot allocate the alpha channel");
    if (fS.AlphaChannel)
      fS.AlphaChannel->CopyRectTo(*dst.fS.AlphaChannel, 0, 0, dx, dy, fS.Width, fS.Height);
    else
      dst.fS.AlphaChannel->FillRect(dx, dy, dx + fS.Width - 1, dy + fS.Height - 1, 255);
  }
  // The old image is untouched until here, so the exceptions above lose nothing.
  dst.SwitchTo(*this);
  Changed();
}

void TVLBitmap::Flip(TVLFlipDirection Dir) {
  if (IsEmpty()) return;
  const size_t rowLen = static_cast<size_t>(fS.RowLen);
  // Two buffers, because in a file the pointer to the top row dies when the bottom row is fetched.
  std::vector<uint8_t> a(rowLen), b(rowLen);
  if (Dir == vlfdVertical) {
    // Works inwards from both ends; in an odd height the middle row stays where it is.
    for (int top = 0, bottom = fS.Height - 1; top < bottom; ++top, --bottom) {
      std::memcpy(a.data(), GetScanline(top), rowLen);
      std::memcpy(b.data(), GetScanline(bottom), rowLen);
      std::memcpy(GetScanline(bottom), a.data(), rowLen);
      std::memcpy(GetScanline(top), b.data(), rowLen);
    }
  } else {
    const int w = fS.Width;
    const int bytes = fS.BitCount / 8;
    for (int y = 0; y < fS.Height; ++y) {
      uint8_t* row = GetScanline(y);
      // Pixels are read from the copy, as the row itself is overwritten from the left: at width 5,
      // pixel 0 takes pixel 4 and pixel 4 must still find the old pixel 0.
      std::memcpy(a.data(), row, rowLen);
      for (int x = 0; x < w; ++x) {
        if (fS.PixelFormat == vl1g)
          SetBit(row, x, GetBit(a.data(), w - 1 - x));
        else
          std::memcpy(row + static_cast<int64_t>(x) * bytes, a.data() + static_cast<int64_t>(w - 1 - x) * bytes,
                      static_cast<size_t>(bytes));
      }
    }
  }
  FlushWorkingRow();
  // The opacity has to turn with the picture, or it would cover the wrong pixels.
  if (fS.AlphaChannel) fS.AlphaChannel->Flip(Dir);
  Changed();
}

bool TVLBitmap::IsGrayScale(int Tolerance) {
  // Red and green are each compared with blue, so they may differ from one another by twice the
  // tolerance: at 5, red 110, blue 105 and green 100 still count as grey.
  auto grey = [Tolerance](int r, int g, int b) { return std::abs(r - b) <= Tolerance && std::abs(b - g) <= Tolerance; };
  switch (fS.PixelFormat) {
    case vl8p: {
      // Colours past PaletteUsed are not considered, and the clamp keeps a count above the
      // palette's length from reading beyond it.
      const int n = std::clamp(fS.PaletteUsed, 0, PaletteLength());
      for (int i = 0; i < n; ++i)
        if (!grey(fS.Palette[static_cast<size_t>(i)].r, fS.Palette[static_cast<size_t>(i)].g,
                  fS.Palette[static_cast<size_t>(i)].b))
          return false;
      return true;
    }
    case vl24RGB:
    case vl32RGB:
    case vl48RGB:
      for (int y = 0; y < fS.Height; ++y) {
        const uint8_t* row = GetScanline(y);
        for (int x = 0; x < fS.Width; ++x) {
          bool ok;
          if (fS.PixelFormat == vl48RGB) {
            const uint8_t* p = row + 6 * static_cast<int64_t>(x);
            // The tolerance is in units of the stored value, so at 16 bits the same number is a
            // far finer limit than at 8.
            ok = grey(LoadU16(p), LoadU16(p + 2), LoadU16(p + 4));
          } else {
            const uint8_t* p = row + static_cast<int64_t>(x) * (fS.BitCount / 8);
            ok = grey(p[2], p[1], p[0]);
          }
          if (!ok) return false;
        }
      }
      return true;
    // All other formats are reported as grey without reading a pixel.
    default: return true;
  }
}
