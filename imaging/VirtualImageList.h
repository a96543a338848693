// TVLVirtualImageList: the pixel store of the multi-frame container.
//
// Every stored image occupies one contiguous region of a single growing
// backing stream (a delete-on-close temporary file, or memory); a few images
// are loaded into memory buffers on demand, least recently used first out,
// and an image becomes a TVLBitmap only while a caller has it checked out.
// So the number of frames is bounded by disk space, not by memory.
//
// Byte layout of one stored image, contiguous from its position:
//   1. the pixel rows, bottom row first, each ((Width x bits + 31) / 32) x 4 bytes;
//   2. vl8p only: the palette, 256 TRGB entries (768 bytes);
//   3. with an alpha channel: one byte holding its Full flag, then the alpha
//      rows, bottom row first, each ((Width + 3) / 4) x 4 bytes.
// A loaded copy is a buffer of exactly this size and layout.
//
// Entries are opaque handles (TVLVirtualImage*). Every operation validates the
// handle it is given, so a stale or foreign one is ignored rather than used.
// Every operation holds one re-entrant lock for its whole duration; bitmaps
// handed out by GetBitmap are not covered by it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "imaging/Defs.h"

class TVLBitmap;
class TVLStream;
struct TVLVirtualImage;  // one stored image; opaque to callers

// First-fit region reservation over the backing stream, with the free list of
// regions given back by deletions and the growth steps of the stream.
class TVLImageRegions {
 public:
  static constexpr uint64_t kInitialAllocationBlock = 0x40000;  // 256 KiB

  struct TFreeBlock {
    uint64_t Pos = 0;
    uint64_t Size = 0;
    bool operator==(const TFreeBlock&) const = default;
  };

  // Reserves n bytes and returns their position. Reuses the first free region
  // large enough (after merging list neighbours that touch); otherwise places
  // the region at the end of the used part, growing the allocated size by one
  // growth step when needed. A growth calls grow(newAllocatedSize), which must
  // resize the backing stream; when it answers false, or the sizes would
  // overflow, nothing changes and nullopt is returned. A growth empties the
  // free list.
  std::optional<uint64_t> Reserve(uint64_t n, const std::function<bool(uint64_t)>& grow);

  // Appends a region to the free list (regions are kept in freeing order).
  void Free(uint64_t pos, uint64_t size);
  void DiscardFreeBlocks() { fFreeBlocks.clear(); }
  // Adds bytes to the allocated size; false (unchanged) on overflow.
  bool AddToAllocatedSize(uint64_t bytes);
  // Takes back a size change whose stream resize failed (never below the used part).
  void RestoreAllocatedSize(uint64_t size) { fSize = size < fInsPos ? fInsPos : size; }
  // No image left: one growth step allocated, nothing used, no free regions.
  void Reset();

  uint64_t AllocatedSize() const { return fSize; }
  uint64_t UsedEnd() const { return fInsPos; }
  uint64_t AllocationBlock() const { return fAllocationBlock; }
  const std::vector<TFreeBlock>& FreeBlocks() const { return fFreeBlocks; }

 private:
  void MergeNeighbours();

  uint64_t fAllocationBlock = kInitialAllocationBlock;
  uint64_t fSize = kInitialAllocationBlock;
  uint64_t fInsPos = 0;
  uint64_t fLastVImageSize = 0;
  std::vector<TFreeBlock> fFreeBlocks;
};

// Where the store keeps its backing stream.
enum class TVLBackingStatus : uint8_t {
  vlbsDisk,            // delete-on-close temporary file, as asked
  vlbsMemory,          // memory stream, as asked
  vlbsMemoryFallback,  // a temporary file was asked for but could not be created
  vlbsNone,            // not even memory could be had: nothing can be stored
};
using enum TVLBackingStatus;

class TVLVirtualImageList {
 public:
  TVLVirtualImageList(const std::string& Descriptor, bool UseDisk);
  ~TVLVirtualImageList();
  TVLVirtualImageList(const TVLVirtualImageList&) = delete;
  TVLVirtualImageList& operator=(const TVLVirtualImageList&) = delete;

  // Byte size of a stored image of that geometry; nullopt for an impossible
  // one (no pixels, or a size that does not fit 64 bits).
  static std::optional<uint64_t> ImageByteSize(int Width, int Height, TVLPixelFormat PixelFormat, bool HasAlpha);

  // Stores a copy of the bitmap, writing it straight to the backing stream
  // (the image is not loaded afterwards). Null when the bitmap is empty or no
  // region could be reserved or written.
  TVLVirtualImage* AddVLBitmapNoMap(TVLBitmap& bitmap);
  // Stores a copy through a loaded buffer (the image stays loaded).
  TVLVirtualImage* AddVLBitmap(TVLBitmap& bitmap);
  // Reserves an image of the given geometry; with MapNow it is loaded for
  // writing at once. Its pixels are undefined until written.
  TVLVirtualImage* AddBlankImage(int Width, int Height, int Bitcount, TVLPixelFormat PixelFormat, bool HasAlpha,
                                 bool MapNow);

  // Checks the image out as a bitmap owned by the store; checking it out
  // again returns the same bitmap with its count incremented. Null when the
  // image cannot be loaded (or the entry is unknown).
  TVLBitmap* GetBitmap(TVLVirtualImage* entry);
  // Returns a checked-out bitmap; with changed its pixels are written back
  // first (moving the image to a new region when its geometry changed). The
  // bitmap is freed with its last release. Unknown bitmaps are ignored.
  void ReleaseBitmap(TVLBitmap* bitmap, bool changed);
  void ReleaseBitmapByImage(TVLVirtualImage* entry, bool changed);
  bool IsCheckedOut(TVLVirtualImage* entry);
  // The checked-out bitmap of the image without counting a check-out; null when none.
  TVLBitmap* CheckedOutBitmap(TVLVirtualImage* entry);

  // Fills the caller's bitmap from the image (with unsaved edits of a
  // checked-out bitmap); false, bitmap untouched, when it cannot be loaded.
  bool CopyToVLBitmap(TVLVirtualImage* entry, TVLBitmap& bitmap);
  // Replaces the stored image with the caller's bitmap; false when the
  // pixels could not be stored (the old image is then kept).
  bool CopyFromVLBitmap(TVLVirtualImage* entry, TVLBitmap& bitmap);

  void Delete(TVLVirtualImage* entry);

  // Grows the backing stream at once for ImageCount images of that geometry.
  void PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount);

  // Queries; the geometry ones answer from the checked-out bitmap while the
  // image is checked out. Unknown entries answer 0 / vlNull / -1 / null.
  int GetImageWidth(TVLVirtualImage* entry);
  int GetImageHeight(TVLVirtualImage* entry);
  int GetImageBitCount(TVLVirtualImage* entry);
  TVLPixelFormat GetImagePixelFormat(TVLVirtualImage* entry);
  int64_t GetImageFilePos(TVLVirtualImage* entry);
  int64_t GetImageByteSize(TVLVirtualImage* entry);
  int ImageCount();
  int FindImageIndex(TVLVirtualImage* entry);
  TVLVirtualImage* GetImageFromIndex(int index);
  // Pointers into the image's loaded copy (loaded for reading), valid until
  // the next operation on the store; null when not loadable or absent.
  const uint8_t* GetImageBits(TVLVirtualImage* entry);
  const TRGB* GetImagePalette(TVLVirtualImage* entry);
  const uint8_t* GetAlphaBits(TVLVirtualImage* entry);
  // Identifier: a hash of Value (0, meaning none, for an empty string).
  void SetImageIdentifier(TVLVirtualImage* entry, const std::string& Value);
  TVLVirtualImage* GetImageByIdentifier(const std::string& Value);

  int MaxImagesInMemory() const { return fMaxImagesInMemory; }
  void SetMaxImagesInMemory(int v);
  int ImagesInMemory();
  bool IsImageLoaded(TVLVirtualImage* entry);

  TVLBackingStatus BackingStatus();
  // Why the backing file last refused a write or a resize (an errno value), 0 when unknown.
  int ErrorCode() const;
  bool UseDisk() const { return fUseDisk; }
  const std::string& Descriptor() const { return fDescriptor; }
  uint64_t AllocatedSize();
  uint64_t UsedSize();
  uint64_t AllocationBlock();
  std::vector<TVLImageRegions::TFreeBlock> FreeBlocks();
  // Size of the backing stream itself (0 without one).
  uint64_t StreamSize();

  // Test hook: loaded buffers fail to allocate once their total would exceed
  // this many bytes (0 = no limit), as if memory were exhausted.
  void SetBufferLimitForTesting(uint64_t bytes);

 private:
  struct TCheckedOut;

  TVLVirtualImage* Known(TVLVirtualImage* entry) const;
  TVLVirtualImage* Reserve(TVLVirtualImage* entry, int Width, int Height, TVLPixelFormat PixelFormat,
                           bool HasAlpha, bool MapNow);
  bool GrowStream(uint64_t newSize);
  void Reallocate();
  bool Load(TVLVirtualImage& image, TVLDataAccess access);
  bool Unload(TVLVirtualImage& image, std::unique_ptr<uint8_t[]>* keep = nullptr);
  bool AllocateBuffer(TVLVirtualImage& image, std::unique_ptr<uint8_t[]>& recycled, uint64_t recycledSize);
  void Touch(TVLVirtualImage& image);
  bool WriteBitmapToStream(const TVLVirtualImage& image, TVLBitmap& bitmap);
  void BitmapToBuffer(TVLBitmap& bitmap, TVLVirtualImage& image);
  bool BufferToBitmap(const TVLVirtualImage& image, TVLBitmap& bitmap);
  bool StoreInto(TVLVirtualImage& image, TVLBitmap& bitmap);
  TCheckedOut* FindCheckedOut(const TVLVirtualImage* entry);
  TCheckedOut* FindCheckedOut(const TVLBitmap* bitmap);
  void DropCheckedOut(const TVLVirtualImage* entry);

  std::recursive_mutex fLock;
  std::string fDescriptor;
  bool fUseDisk;
  TVLBackingStatus fBackingStatus = vlbsNone;
  std::unique_ptr<TVLStream> fStream;
  TVLImageRegions fRegions;
  std::vector<std::unique_ptr<TVLVirtualImage>> fImageInfo;  // in the order added
  std::unordered_set<const TVLVirtualImage*> fKnown;
  std::vector<TVLVirtualImage*> fToDiscardList;  // loaded, least recently used first
  std::vector<std::unique_ptr<TCheckedOut>> fBmpToRelease;
  int fMaxImagesInMemory = 10;
  int fImagesInMemory = 0;
  uint64_t fLoadedBytes = 0;
  uint64_t fBufferLimitForTesting = 0;
};
