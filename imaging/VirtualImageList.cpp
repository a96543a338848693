/*
 * Keeps many images in one backing stream, a temporary file or memory, and loads just some of them
 * into buffers. TVLImageRegions hands out byte ranges of the stream; each image record holds its
 * range, its geometry and, while loaded, its buffer. Pixels come in through StoreInto or the Add
 * methods, go out to the stream when Unload writes a buffer back, and return through Load.
 * GetBitmap gives out counted copies that ReleaseBitmap stores again. Public methods call each
 * other while holding fLock, so the lock must be re-entrant.
 */
#include "imaging/VirtualImageList.h"

// ---------------------------------------------------------------------------
// Region reservation

void TVLImageRegions::MergeNeighbours() {
  // The list is in freeing order, not sorted: only list neighbours that touch merge.
  for (size_t i = 0; i + 1 < fFreeBlocks.size();) {
    // The index stays put after a merge, so a chain collapses in one pass: {0,10}, {10,5}, {15,5}
    // becomes {0,20}. The same ranges listed as {10,5}, {0,10} stay apart, because only the end of
    // the earlier entry is compared with the start of the later one.
    if (fFreeBlocks[i].Pos + fFreeBlocks[i].Size == fFreeBlocks[i + 1].Pos) {
      fFreeBlocks[i].Size += fFreeBlocks[i + 1].Size;
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      ++i;
    }
  }
}

// Takes the first free block that is large enough, in freeing order, and otherwise appends at
// fInsPos, calling grow when the end passes fSize. Returns nothing for zero bytes, on overflow or
// when grow refuses.
std::optional<uint64_t> TVLImageRegions::Reserve(uint64_t n, const std::function<bool(uint64_t)>& grow) {
  if (n == 0) return std::nullopt;
  MergeNeighbours();
  for (size_t i = 0; i < fFreeBlocks.size(); ++i) {
    TFreeBlock& block = fFreeBlocks[i];
    if (block.Size < n) continue;
    const uint64_t pos = block.Pos;
    if (block.Size == n) {
      fFreeBlocks.erase(fFreeBlocks.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      // The front of the block is handed out and the rest stays free: from {100,50} a request for
      // 20 returns 100 and leaves {120,30}.
      block.Pos += n;
      block.Size -= n;
    }
    return pos;
  }

  uint64_t end = 0;
  if (__builtin_add_overflow(fInsPos, n, &end)) return std::nullopt;
  // The step is at least n after the next test. With a step of 100 and a last size of 0, an image
  // of 250 makes it 250; a following one of 300 makes it 300 + 250 = 550, and another 300 leaves
  // it there.
  uint64_t step = fAllocationBlock;
  // Large images widen the growth step, so a run of them resizes the stream rarely.
  if (n > step && __builtin_add_overflow(n, fLastVImageSize, &step)) return std::nullopt;
  uint64_t size = fSize;
  if (end > size) {
    if (__builtin_add_overflow(size, step, &size)) return std::nullopt;
    if (end > size) size = end;
    // The new size is passed on but not yet recorded, so a refusal leaves fSize, fInsPos and the
    // step as they were.
    if (!grow(size)) return std::nullopt;
    // Gaps freed before a growth are forgotten; later reservations go behind fInsPos until new
    // blocks are freed or Reset starts again at 0.
    fFreeBlocks.clear();
  }
  const uint64_t pos = fInsPos;
  fAllocationBlock = step;
  fLastVImageSize = n;
  fSize = size;
  fInsPos = end;
  return pos;
}

void TVLImageRegions::Free(uint64_t pos, uint64_t size) {
  if (size > 0) fFreeBlocks.push_back({pos, size});
}

// Changes the recorded size alone; the caller has to resize the stream to match.
bool TVLImageRegions::AddToAllocatedSize(uint64_t bytes) {
  uint64_t size = 0;
  if (__builtin_add_overflow(fSize, bytes, &size)) return false;
  fSize = size;
  return true;
}

// The growth step keeps the width it has reached, so the recorded size after a reset is the
// current step, not the initial one.
void TVLImageRegions::Reset() {
  fSize = fAllocationBlock;
  fInsPos = 0;
  fFreeBlocks.clear();
}

// ---------------------------------------------------------------------------
// The store

#include <algorithm>
#include <cstring>
#include <new>

#include "imaging/Bitmap.h"
#include "imaging/Stream.h"

// One stored image. Its address is the handle callers hold, so the record is changed in place when
// the image moves to another region.
struct TVLVirtualImage {
  uint64_t Pos = 0;
  uint64_t Size = 0;
  std::unique_ptr<uint8_t[]> Loaded;  // null when not loaded
  // Set while fBmpToRelease has an entry for this image; GetBitmap and ReleaseBitmap keep the two
  // in step.
  bool CheckedOut = false;
  bool HasAlpha = false;
  // Tells how the buffer was loaded. With the vldWrite bit Unload writes it back to the stream;
  // without it the buffer is simply dropped.
  TVLDataAccess Access = vldWrite;
  int Width = 0;
  int Height = 0;
  int BitCount = 0;
  TVLPixelFormat PixelFormat = vlNull;
  int32_t Identifier = 0;
};

// A bitmap given out by GetBitmap, at most one per image. It has its own pixels, so unloading the
// image's buffer does not disturb it. Count is the number of GetBitmap calls not yet released.
struct TVLVirtualImageList::TCheckedOut {
  TVLVirtualImage* Image = nullptr;
  std::unique_ptr<TVLBitmap> Bitmap;
  int Count = 0;
};

namespace {

// Room for 256 entries is kept whatever the bitmap's palette length, so the stored size depends on
// geometry and format alone.
constexpr uint64_t kPaletteBytes = 256 * sizeof(TRGB);
// Rows travel to and from the stream in runs of about this size.
constexpr size_t kRunBytes = 1 << 20;

// Where the parts of a stored image lie, relative to its position.
struct TLayout {
  uint64_t RowLen = 0;       // one pixel row
  uint64_t PaletteAt = 0;    // vl8p only
  uint64_t AlphaFullAt = 0;  // with alpha: the Full byte, then the alpha rows
  uint64_t AlphaRowLen = 0;
  uint64_t Total = 0;
  bool HasPalette = false;
  bool HasAlpha = false;
};

// Places pixel rows first, then the palette, then the alpha part, with rows padded to 4 bytes. For
// 10 x 4 pixels at 24 bits a row is (240 + 31) / 32 * 4 = 32 bytes and the rows take 128. With
// alpha, the Full byte is at 128, an alpha row takes 12 bytes and the total is 128 + 1 + 48 = 177.
// Returns nothing for empty geometry, a format without bits, or overflow.
std::optional<TLayout> MakeLayout(int w, int h, TVLPixelFormat f, bool alpha) {
  const int bits = VLBitsPerPixel(f);
  if (w <= 0 || h <= 0 || bits <= 0) return std::nullopt;
  TLayout l;
  uint64_t rowBits = 0, rows = 0, total = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(w), static_cast<uint64_t>(bits), &rowBits)) return std::nullopt;
  l.RowLen = (rowBits + 31) / 32 * 4;
  if (__builtin_mul_overflow(l.RowLen, static_cast<uint64_t>(h), &rows)) return std::nullopt;
  total = rows;
  l.HasPalette = f == vl8p;
  if (l.HasPalette) {
    l.PaletteAt = total;
    total += kPaletteBytes;
  }
  l.HasAlpha = alpha;
  if (alpha) {
    l.AlphaFullAt = total;
    l.AlphaRowLen = (static_cast<uint64_t>(w) + 3) / 4 * 4;
    uint64_t alphaRows = 0;
    if (__builtin_mul_overflow(l.AlphaRowLen, static_cast<uint64_t>(h), &alphaRows) ||
        __builtin_add_overflow(total, 1 + alphaRows, &total))
      return std::nullopt;
  }
  if (total < rows) return std::nullopt;  // palette addition wrapped
  l.Total = total;
  return l;
}

// Recomputes the layout from the record, so the geometry fields and PixelFormat must describe the
// stored bytes before this is called.
std::optional<TLayout> LayoutOf(const TVLVirtualImage& image) {
  return MakeLayout(image.Width, image.Height, image.PixelFormat, image.HasAlpha);
}

bool BitmapHasAlpha(TVLBitmap& bitmap) { return bitmap.AlphaChannelOpt() != nullptr; }

// Sets a bitmap's access for the length of a copy, so that a file-located
// source does not write rows back and a destination does not read them in.
class TAccessScope {
 public:
  // The old access is read in the initializer list, before the body replaces it, and the
  // destructor puts it back on every return path.
  TAccessScope(TVLBitmap& bitmap, TVLDataAccess access) : fBitmap(bitmap), fOld(bitmap.Access()) {
    bitmap.SetAccess(access);
  }
  ~TAccessScope() { fBitmap.SetAccess(fOld); }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

 private:
  TVLBitmap& fBitmap;
  TVLDataAccess fOld;
};

// Writes consecutive pieces to the stream from a start position. Pieces that
// stay valid (memory-located rows) and follow each other in memory go out as
// one write; others are gathered in a small staging buffer.
class TRunWriter {
 public:
  TRunWriter(TVLStream& stream, uint64_t pos) : fStream(stream), fPos(pos) {}

  // A stable piece is remembered by pointer and must stay valid until the flush; other pieces, and
  // rows that need padding, are copied at once, so their memory may be reused after the call.
  void Add(const uint8_t* p, size_t n, size_t zeros, bool stable) {
    if (!fOk) return;
    if (stable && zeros == 0) {
      // Staged bytes belong before this piece in the stream, so they have to go out first. The
      // mirror case below flushes a direct run before staging, which is why the two never hold
      // data together.
      if (!fStage.empty()) Flush();
      // A run grows only while the next piece starts exactly where it ends in memory, and stops
      // taking pieces once it has reached 2^30 bytes.
      if (fDirect != nullptr && fDirect + fDirectLen == p && fDirectLen < (size_t{1} << 30)) {
        fDirectLen += n;
        return;
      }
      Flush();
      fDirect = p;
      fDirectLen = n;
      return;
    }
    if (fDirect != nullptr) Flush();
    fStage.insert(fStage.end(), p, p + n);
    fStage.insert(fStage.end(), zeros, uint8_t{0});
    if (fStage.size() >= kRunBytes) Flush();
  }

  // Must be called after the last Add: up to then the tail may still be waiting, and an earlier
  // failure has not been reported.
  bool Finish() {
    Flush();
    return fOk;
  }

 private:
  void Flush() {
    const uint8_t* p = fDirect != nullptr ? fDirect : fStage.data();
    const size_t n = fDirect != nullptr ? fDirectLen : fStage.size();
    if (fOk && n > 0) {
      // Seeks before each write, so the result does not depend on where the stream was left. After
      // one failure fOk stays false and nothing more is written.
      fOk = fStream.Seek(static_cast<int64_t>(fPos), soBeginning) == static_cast<int64_t>(fPos) &&
            fStream.WriteBuffer(p, n);
      fPos += n;
    }
    fDirect = nullptr;
    fDirectLen = 0;
    fStage.clear();
  }

  TVLStream& fStream;
  uint64_t fPos;
  bool fOk = true;
  const uint8_t* fDirect = nullptr;
  size_t fDirectLen = 0;
  std::vector<uint8_t> fStage;
};

// Visits the stored rows of a bitmap (and of its alpha channel) bottom row
// first, as the layout keeps them: fn(row pointer, bytes to take, zero bytes to pad).
template <typename Fn>
void ForEachStoredRow(TVLBitmap& bitmap, uint64_t storedRowLen, Fn&& fn) {
  // The bitmap's row length can differ from the stored one. A 10-byte row stored as 12 gives 10
  // bytes and 2 zeros; a 16-byte row stored as 12 gives its first 12 bytes and no padding.
  const uint64_t have = static_cast<uint64_t>(bitmap.RowLen());
  const size_t take = static_cast<size_t>(std::min(have, storedRowLen));
  const size_t pad = static_cast<size_t>(storedRowLen - take);
  for (int r = bitmap.Height() - 1; r >= 0; --r) fn(bitmap.GetScanline(r), take, pad);
}

// Turns a name into the number kept in the record. Comparison is by bytes, so upper and lower case
// differ, and the name itself is not stored.
int32_t IdentifierHash(const std::string& value) {
  if (value.empty()) return 0;
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : value) {
    h ^= c;
    h *= 16777619u;
  }
  return h == 0 ? 1 : static_cast<int32_t>(h);  // 0 means "no identifier"
}

}  // namespace

TVLVirtualImageList::TVLVirtualImageList(const std::string& Descriptor, bool UseDisk)
    : fDescriptor(Descriptor), fUseDisk(UseDisk) {
  // There is no stream yet, so this takes the branch of Reallocate that creates one.
  Reallocate();
}

// Buffers are dropped without being written back, since the stream goes too. The lists of plain
// pointers are emptied before the records they point to.
TVLVirtualImageList::~TVLVirtualImageList() {
  std::lock_guard lock(fLock);
  fBmpToRelease.clear();
  fToDiscardList.clear();
  fImageInfo.clear();
  fKnown.clear();
  fStream.reset();  // removes the temporary file
}

// Works from its arguments alone and therefore takes no lock. The result includes palette, Full
// byte and alpha rows.
std::optional<uint64_t> TVLVirtualImageList::ImageByteSize(int Width, int Height, TVLPixelFormat PixelFormat,
                                                           bool HasAlpha) {
  auto l = MakeLayout(Width, Height, PixelFormat, HasAlpha);
  if (!l) return std::nullopt;
  return l->Total;
}

// Looks the pointer up by address without following it, so callers can pass a handle they are
// unsure of. The public methods go through this before they read a record.
TVLVirtualImage* TVLVirtualImageList::Known(TVLVirtualImage* entry) const {
  return entry != nullptr && fKnown.count(entry) != 0 ? entry : nullptr;
}

// --- backing stream --------------------------------------------------------

void TVLVirtualImageList::Reallocate() {
  fRegions.DiscardFreeBlocks();
  // With a stream in place the images are kept: loaded ones are written back where needed and the
  // stream is resized to the recorded size. Without one, all records are dropped and a new stream
  // is made.
  if (fStream) {
    // Walks a copy, because Unload removes entries from fToDiscardList or moves them to its end.
    for (auto* image : std::vector<TVLVirtualImage*>(fToDiscardList)) Unload(*image);
    fStream->SetSize(static_cast<int64_t>(fRegions.AllocatedSize()));
    return;
  }
  fBmpToRelease.clear();
  fToDiscardList.clear();
  fImagesInMemory = 0;
  fLoadedBytes = 0;
  fImageInfo.clear();
  fKnown.clear();
  fRegions.Reset();
  const auto size = static_cast<int64_t>(fRegions.AllocatedSize());
  if (fUseDisk) {
    auto file = TVLTempFileStream::Create(fDescriptor);
    // A file that cannot be given its starting size counts as no file, and the memory stream below
    // is tried instead.
    if (file && file->SetSize(size)) {
      fStream = std::move(file);
      fBackingStatus = vlbsDisk;
      return;
    }
  }
  // Without a temporary file the store still works, from memory.
  auto memory = std::make_unique<TVLMemoryStream>();
  if (memory->SetSize(size)) {
    fStream = std::move(memory);
    fBackingStatus = fUseDisk ? vlbsMemoryFallback : vlbsMemory;
  } else {
    // fStream stays null here; Load, GrowStream and WriteBitmapToStream test for that and return
    // false.
    fBackingStatus = vlbsNone;
  }
}

int TVLVirtualImageList::ErrorCode() const { return fStream ? fStream->ErrorCode() : 0; }

// Called back by the region reservation, which records the new size only after this succeeds.
// Loaded images are unloaded first, so a pointer from GetImageBits does not survive a growth. The
// upper bound is there because stream sizes are signed.
bool TVLVirtualImageList::GrowStream(uint64_t newSize) {
  if (!fStream || newSize > static_cast<uint64_t>(INT64_MAX)) return false;
  fRegions.DiscardFreeBlocks();
  for (auto* image : std::vector<TVLVirtualImage*>(fToDiscardList)) Unload(*image);
  return fStream->SetSize(static_cast<int64_t>(newSize));
}

// --- loading ---------------------------------------------------------------

bool TVLVirtualImageList::AllocateBuffer(TVLVirtualImage& image, std::unique_ptr<uint8_t[]>& recycled,
                                         uint64_t recycledSize) {
  if (image.Size > SIZE_MAX) return false;
  // fLoadedBytes is the sum of the sizes of loaded images; the optional limit makes an allocation
  // fail before memory really runs out.
  if (fBufferLimitForTesting != 0 && fLoadedBytes + image.Size > fBufferLimitForTesting) return false;
  // A buffer is reused only at exactly the same size. It still has the other image's bytes, which
  // Load then overwrites by reading or zeroing.
  if (recycled && recycledSize == image.Size)
    image.Loaded = std::move(recycled);
  else
    image.Loaded.reset(new (std::nothrow) uint8_t[static_cast<size_t>(image.Size)]);
  if (!image.Loaded) return false;
  fLoadedBytes += image.Size;
  return true;
}

// Keeps fToDiscardList in order of use, oldest in front, with each loaded image in it once. Load
// evicts from the front.
void TVLVirtualImageList::Touch(TVLVirtualImage& image) {
  auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &image);
  if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  fToDiscardList.push_back(&image);
}

// Returns true when no buffer is left, including when there was none. On success the byte sum, the
// image count and the discard list are updated together. With keep, the buffer passes to the
// caller instead of being freed.
bool TVLVirtualImageList::Unload(TVLVirtualImage& image, std::unique_ptr<uint8_t[]>* keep) {
  if (!image.Loaded) return true;
  if ((image.Access & vldWrite) != 0) {
    const bool written = fStream && fStream->Seek(static_cast<int64_t>(image.Pos), soBeginning) >= 0 &&
                         fStream->WriteBuffer(image.Loaded.get(), static_cast<size_t>(image.Size));
    if (!written) {
      // The buffer holds the only copy of the pixels: keep it loaded.
      Touch(image);
      return false;
    }
  }
  if (keep != nullptr)
    *keep = std::move(image.Loaded);
  else
    image.Loaded.reset();
  fLoadedBytes -= image.Size;
  auto it = std::find(fToDiscardList.begin(), fToDiscardList.end(), &image);
  if (it != fToDiscardList.end()) fToDiscardList.erase(it);
  --fImagesInMemory;
  return true;
}

// Makes sure the image has a buffer with exactly this access, evicting older images if needed. On
// failure the image may still have its former buffer, when that could not be written back.
bool TVLVirtualImageList::Load(TVLVirtualImage& image, TVLDataAccess access) {
  // A different access forces a round trip: a buffer filled under vldWrite and now wanted for
  // vldRead is written to the stream and read again.
  if (image.Loaded && image.Access != access && !Unload(image)) return false;
  if (image.Loaded) {
    Touch(image);
    return true;
  }
  if (!fStream) return false;
  // Each image is tried at most once, so images that cannot be written back
  // do not loop. A buffer given up by an image of the same size is reused:
  // equal pages are the common case, and fresh memory costs page faults.
  std::unique_ptr<uint8_t[]> recycled;
  uint64_t recycledSize = 0;
  // The first buffer given up is kept for reuse and later ones are freed. A victim that cannot be
  // written moves to the end of the list, so the next call meets another image.
  auto evict = [&]() {
    TVLVirtualImage& victim = *fToDiscardList.front();
    const uint64_t size = victim.Size;
    if (Unload(victim, recycled ? nullptr : &recycled) && recycled && recycledSize == 0) recycledSize = size;
  };
  // The limit is tested before the new image is counted, so one more than fMaxImagesInMemory can
  // be loaded; with a limit of 0 one image still gets its buffer. The image itself is not in the
  // list here and cannot be its own victim.
  size_t tries = fToDiscardList.size();
  while (fImagesInMemory > fMaxImagesInMemory && tries-- > 0) evict();
  tries = fToDiscardList.size();
  while (!AllocateBuffer(image, recycled, recycledSize)) {
    if (recycled) {  // not the right size: give the memory back before trying again
      recycled.reset();
      recycledSize = 0;
      continue;
    }
    // Past the count limit, eviction goes on for want of memory until the allocation succeeds or
    // each listed image has had its turn.
    if (tries-- == 0 || fToDiscardList.empty()) return false;
    evict();
  }
  if ((access & vldRead) != 0) {
    const bool read = fStream->Seek(static_cast<int64_t>(image.Pos), soBeginning) >= 0 &&
                      fStream->ReadBuffer(image.Loaded.get(), static_cast<size_t>(image.Size));
    if (!read) {
      // The image is not yet in the discard list or the count, so only the buffer and its bytes
      // have to be taken back.
      image.Loaded.reset();
      fLoadedBytes -= image.Size;
      return false;
    }
  } else {
    // Without reading, the buffer would hold arbitrary or recycled bytes, and Unload would write
    // them out if nobody filled it.
    std::memset(image.Loaded.get(), 0, static_cast<size_t>(image.Size));
  }
  image.Access = access;
  fToDiscardList.push_back(&image);
  ++fImagesInMemory;
  return true;
}

// --- reservation -----------------------------------------------------------

TVLVirtualImage* TVLVirtualImageList::Reserve(TVLVirtualImage* entry, int Width, int Height,
                                              TVLPixelFormat PixelFormat, bool HasAlpha, bool MapNow) {
  auto layout = MakeLayout(Width, Height, PixelFormat, HasAlpha);
  if (!layout) return nullptr;
  // Growing can unload other images, so this comes before the record is touched; if it fails, an
  // existing entry keeps its old region and geometry.
  auto pos = fRegions.Reserve(layout->Total, [this](uint64_t size) { return GrowStream(size); });
  if (!pos) return nullptr;
  std::unique_ptr<TVLVirtualImage> fresh;
  // A given entry is moved to the new region and keeps its address. It must be unloaded
  // beforehand, because Unload uses Pos and Size to write the buffer and to correct fLoadedBytes.
  TVLVirtualImage* image = entry;
  if (image == nullptr) {
    fresh = std::make_unique<TVLVirtualImage>();
    image = fresh.get();
  }
  image->Pos = *pos;
  image->Size = layout->Total;
  image->Width = Width;
  image->Height = Height;
  image->BitCount = VLBitsPerPixel(PixelFormat);
  image->PixelFormat = PixelFormat;
  image->HasAlpha = HasAlpha;
  image->Access = vldWrite;
  if (fresh) {
    fKnown.insert(image);
    fImageInfo.push_back(std::move(fresh));
  }
  // A failed load does not undo the reservation. Callers that have pixels to store check Loaded
  // and write to the stream instead.
  if (MapNow) Load(*image, vldWrite);
  return image;
}

// --- copies between bitmaps and the layout -------------------------------

bool TVLVirtualImageList::WriteBitmapToStream(const TVLVirtualImage& image, TVLBitmap& bitmap) {
  // Stores the bitmap directly in the image's region. The image must have no buffer at this point,
  // or a later Unload could overwrite these pixels with older ones.
  auto l = LayoutOf(image);
  if (!l || !fStream) return false;
  TAccessScope access(bitmap, vldRead);
  // Rows of a bitmap that is not in memory may share one working buffer, so just memory-located
  // rows are passed on by pointer.
  const bool stable = bitmap.Location() == vlMemory;
  TRunWriter out(*fStream, image.Pos);
  ForEachStoredRow(bitmap, l->RowLen,
                   [&](const uint8_t* row, size_t take, size_t pad) { out.Add(row, take, pad, stable); });
  if (l->HasPalette) {
    std::vector<TRGB> palette(256);
    if (const TRGB* p = bitmap.GetPaletteBuffer())
      std::copy_n(p, std::min(256, bitmap.PaletteLength()), palette.begin());
    // The palette vector ends with this block, before Finish runs, so it is passed as not stable
    // and gets copied; the Full byte below is treated alike.
    out.Add(reinterpret_cast<const uint8_t*>(palette.data()), kPaletteBytes, 0, false);
  }
  if (l->HasAlpha) {
    // Relies on the image's HasAlpha having been taken from, or compared with, this same bitmap;
    // otherwise the pointer could be null.
    TVLBitmap& alpha = *bitmap.AlphaChannelOpt();
    TAccessScope alphaAccess(alpha, vldRead);
    const uint8_t full = alpha.Full() ? 1 : 0;
    out.Add(&full, 1, 0, false);
    const bool alphaStable = alpha.Location() == vlMemory;
    ForEachStoredRow(alpha, l->AlphaRowLen,
                     [&](const uint8_t* row, size_t take, size_t pad) { out.Add(row, take, pad, alphaStable); });
  }
  return out.Finish();
}

// Fills the loaded buffer in the layout's order. The buffer must have been loaded with the
// vldWrite bit for the new pixels to reach the stream.
void TVLVirtualImageList::BitmapToBuffer(TVLBitmap& bitmap, TVLVirtualImage& image) {
  auto l = LayoutOf(image);
  if (!l || !image.Loaded) return;
  TAccessScope access(bitmap, vldRead);
  uint8_t* p = image.Loaded.get();
  // p is captured by reference and moves on with each row, so the same lambda serves the alpha
  // rows once p has been set behind the palette and the Full byte.
  auto put = [&p](const uint8_t* row, size_t take, size_t pad) {
    std::memcpy(p, row, take);
    std::memset(p + take, 0, pad);
    p += take + pad;
  };
  ForEachStoredRow(bitmap, l->RowLen, put);
  if (l->HasPalette) {
    uint8_t* pal = image.Loaded.get() + l->PaletteAt;
    std::memset(pal, 0, kPaletteBytes);
    if (const TRGB* src = bitmap.GetPaletteBuffer())
      std::memcpy(pal, src, static_cast<size_t>(std::min(256, bitmap.PaletteLength())) * sizeof(TRGB));
  }
  if (l->HasAlpha) {
    TVLBitmap& alpha = *bitmap.AlphaChannelOpt();
    TAccessScope alphaAccess(alpha, vldRead);
    p = image.Loaded.get() + l->AlphaFullAt;
    *p++ = alpha.Full() ? 1 : 0;
    ForEachStoredRow(alpha, l->AlphaRowLen, put);
  }
}

// Gives the bitmap the image's geometry and copies the buffer into it. A false result can come
// after the bitmap has been reallocated, so its former content is not kept.
bool TVLVirtualImageList::BufferToBitmap(const TVLVirtualImage& image, TVLBitmap& bitmap) {
  auto l = LayoutOf(image);
  if (!l || !image.Loaded) return false;
  if (!bitmap.Allocate(image.Width, image.Height, image.PixelFormat)) return false;
  auto fill = [](TVLBitmap& dst, const uint8_t* src, uint64_t storedRowLen) {
    TAccessScope access(dst, vldWrite);
    const size_t take = static_cast<size_t>(std::min<uint64_t>(storedRowLen, static_cast<uint64_t>(dst.RowLen())));
    // The source advances by the stored row length even when fewer bytes are copied, which keeps
    // it at the start of a stored row.
    for (int r = dst.Height() - 1; r >= 0; --r, src += storedRowLen) std::memcpy(dst.GetScanline(r), src, take);
    // Runs while the access is still vldWrite; the scope object restores the old access
    // afterwards.
    dst.FlushWorkingRow();
  };
  fill(bitmap, image.Loaded.get(), l->RowLen);
  if (l->HasPalette) {
    if (TRGB* pal = bitmap.GetPaletteBuffer())
      std::memcpy(pal, image.Loaded.get() + l->PaletteAt,
                  static_cast<size_t>(std::min(256, bitmap.PaletteLength())) * sizeof(TRGB));
  }
  if (l->HasAlpha) {
    TVLBitmap* alpha = bitmap.AlphaChannel();
    // fill goes by the height of its target, so a taller alpha channel would read beyond the
    // stored rows.
    if (alpha == nullptr || alpha->Width() != image.Width || alpha->Height() != image.Height) return false;
    fill(*alpha, image.Loaded.get() + l->AlphaFullAt + 1, l->AlphaRowLen);
    alpha->SetFull(image.Loaded[static_cast<size_t>(l->AlphaFullAt)] != 0);
  } else if (bitmap.AlphaChannelOpt() != nullptr) {
    // A reused bitmap may bring an alpha channel from earlier content, which does not belong to
    // this image.
    bitmap.RemoveAlphaChannel(false);
  }
  return true;
}

// Writes a bitmap into an existing image, moving the image to a new region
// when the bitmap's geometry needs another size. Without memory for a buffer
// the pixels go straight to the stream, so an edit is not lost for want of it.
bool TVLVirtualImageList::StoreInto(TVLVirtualImage& image, TVLBitmap& bitmap) {
  const bool alpha = BitmapHasAlpha(bitmap);
  const TVLPixelFormat f = bitmap.PixelFormat();
  auto layout = MakeLayout(bitmap.Width(), bitmap.Height(), f, alpha);
  if (!layout) return false;
  // A format change with the same bit count can still add or drop the palette.
  const bool sameGeometry = bitmap.Width() == image.Width && bitmap.Height() == image.Height &&
                            bitmap.BitCount() == image.BitCount && alpha == image.HasAlpha &&
                            layout->Total == image.Size;
  if (sameGeometry) {
    // Asking for both bits lets repeated stores keep the same buffer, and the write bit makes
    // Unload save it later.
    if (Load(image, vldRead | vldWrite)) {
      // Set before the copy, because LayoutOf takes the presence of the palette from PixelFormat.
      image.PixelFormat = f;
      BitmapToBuffer(bitmap, image);
      return true;
    }
    // The old buffer could not be written back and is still in place. Writing the bitmap to the
    // stream now would be undone when that buffer goes out later.
    if (image.Loaded) return false;
    const TVLPixelFormat before = image.PixelFormat;
    image.PixelFormat = f;
    if (WriteBitmapToStream(image, bitmap)) return true;
    image.PixelFormat = before;
    return false;
  }
  // Has to happen while Pos and Size still describe the old region, since the buffer is written
  // there.
  if (!Unload(image)) return false;
  TVLVirtualImage old;
  old.Pos = image.Pos;
  old.Size = image.Size;
  old.HasAlpha = image.HasAlpha;
  old.Width = image.Width;
  old.Height = image.Height;
  old.BitCount = image.BitCount;
  old.PixelFormat = image.PixelFormat;
  // The old region is left behind; it is not reused before the stream grows.
  if (Reserve(&image, bitmap.Width(), bitmap.Height(), f, alpha, true) != nullptr) {
    if (image.Loaded) {
      BitmapToBuffer(bitmap, image);
      return true;
    }
    // The image has moved but got no buffer, so the pixels go directly to its new region.
    if (WriteBitmapToStream(image, bitmap)) return true;
  }
  // The old region has not been overwritten, so restoring the record makes the former image
  // readable again.
  image.Pos = old.Pos;
  image.Size = old.Size;
  image.HasAlpha = old.HasAlpha;
  image.Width = old.Width;
  image.Height = old.Height;
  image.BitCount = old.BitCount;
  image.PixelFormat = old.PixelFormat;
  return false;
}

// --- adding ----------------------------------------------------------------

TVLVirtualImage* TVLVirtualImageList::AddVLBitmapNoMap(TVLBitmap& bitmap) {
  // Leaves the image unloaded: the pixels go to the stream now, and a buffer is made when somebody
  // first asks for it.
  std::lock_guard lock(fLock);
  TVLVirtualImage* image =
      Reserve(nullptr, bitmap.Width(), bitmap.Height(), bitmap.PixelFormat(), BitmapHasAlpha(bitmap), false);
  if (image == nullptr) return nullptr;
  if (!WriteBitmapToStream(*image, bitmap)) {
    // Nothing half-written stays behind as an image.
    Delete(image);
    return nullptr;
  }
  return image;
}

// Keeps the image loaded if there is memory. Its region is then written when the buffer is
// unloaded, not during this call.
TVLVirtualImage* TVLVirtualImageList::AddVLBitmap(TVLBitmap& bitmap) {
  std::lock_guard lock(fLock);
  TVLVirtualImage* image =
      Reserve(nullptr, bitmap.Width(), bitmap.Height(), bitmap.PixelFormat(), BitmapHasAlpha(bitmap), true);
  if (image == nullptr) return nullptr;
  if (image->Loaded) {
    BitmapToBuffer(bitmap, *image);
  } else if (!WriteBitmapToStream(*image, bitmap)) {  // no memory for a buffer: straight to the stream
    Delete(image);
    return nullptr;
  }
  return image;
}

TVLVirtualImage* TVLVirtualImageList::AddBlankImage(int Width, int Height, int Bitcount, TVLPixelFormat PixelFormat,
                                                    bool HasAlpha, bool MapNow) {
  std::lock_guard lock(fLock);
  // The bit count is redundant with the format and serves as a check; a mismatch adds nothing.
  if (Bitcount != VLBitsPerPixel(PixelFormat)) return nullptr;
  // With MapNow the image gets a zeroed buffer that is written out on unloading; otherwise the
  // region is only reserved.
  return Reserve(nullptr, Width, Height, PixelFormat, HasAlpha, MapNow);
}

// --- check-out -------------------------------------------------------------

TVLVirtualImageList::TCheckedOut* TVLVirtualImageList::FindCheckedOut(const TVLVirtualImage* entry) {
  for (auto& c : fBmpToRelease)
    if (c->Image == entry) return c.get();
  return nullptr;
}

TVLVirtualImageList::TCheckedOut* TVLVirtualImageList::FindCheckedOut(const TVLBitmap* bitmap) {
  for (auto& c : fBmpToRelease)
    if (c->Bitmap.get() == bitmap) return c.get();
  return nullptr;
}

// Destroys the bitmap with its entry, so pointers handed out by GetBitmap end here.
void TVLVirtualImageList::DropCheckedOut(const TVLVirtualImage* entry) {
  std::erase_if(fBmpToRelease, [entry](const std::unique_ptr<TCheckedOut>& c) { return c->Image == entry; });
}

// Each successful call needs one release. While the bitmap is out, further calls return the same
// object, so its holders see each other's edits.
TVLBitmap* TVLVirtualImageList::GetBitmap(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  TVLVirtualImage* image = Known(entry);
  if (image == nullptr) return nullptr;
  if (TCheckedOut* c = FindCheckedOut(image)) {
    ++c->Count;
    return c->Bitmap.get();
  }
  if (!Load(*image, vldRead)) return nullptr;
  auto bitmap = std::make_unique<TVLBitmap>();
  if (!BufferToBitmap(*image, *bitmap)) return nullptr;
  bitmap->SetModified(false);
  auto c = std::make_unique<TCheckedOut>();
  c->Image = image;
  c->Bitmap = std::move(bitmap);
  c->Count = 1;
  // Taken before the entry moves into the list; the bitmap's own address does not change with the
  // move.
  TVLBitmap* result = c->Bitmap.get();
  fBmpToRelease.push_back(std::move(c));
  image->CheckedOut = true;
  return result;
}

void TVLVirtualImageList::ReleaseBitmap(TVLBitmap* bitmap, bool changed) {
  std::lock_guard lock(fLock);
  TCheckedOut* c = bitmap != nullptr ? FindCheckedOut(bitmap) : nullptr;
  if (c == nullptr) return;
  --c->Count;
  // Stores on each release that reports a change, even while other holders remain, and goes by the
  // argument rather than by the bitmap's modified flag.
  if (changed) StoreInto(*c->Image, *c->Bitmap);
  if (c->Count <= 0) {
    // The flag is cleared first because dropping the entry destroys c.
    c->Image->CheckedOut = false;
    DropCheckedOut(c->Image);
  }
}

void TVLVirtualImageList::ReleaseBitmapByImage(TVLVirtualImage* entry, bool changed) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return;
  if (TCheckedOut* c = FindCheckedOut(entry)) ReleaseBitmap(c->Bitmap.get(), changed);
}

bool TVLVirtualImageList::IsCheckedOut(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  return Known(entry) != nullptr && entry->CheckedOut;
}

// Does not raise the count, so the result must not be released and lasts only as long as the other
// holders keep it.
TVLBitmap* TVLVirtualImageList::CheckedOutBitmap(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return nullptr;
  TCheckedOut* c = FindCheckedOut(entry);
  return c != nullptr ? c->Bitmap.get() : nullptr;
}

// --- copies ----------------------------------------------------------------

bool TVLVirtualImageList::CopyToVLBitmap(TVLVirtualImage* entry, TVLBitmap& bitmap) {
  std::lock_guard lock(fLock);
  TVLVirtualImage* image = Known(entry);
  if (image == nullptr) return false;
  // The checked-out bitmap can have edits that are not stored yet, so it is preferred to the
  // stored pixels. Copying it onto itself is skipped.
  if (TCheckedOut* c = FindCheckedOut(image)) {
    if (c->Bitmap.get() != &bitmap) bitmap.AssignEx(c->Bitmap.get(), false);
    return true;
  }
  if (!Load(*image, vldRead)) return false;
  return BufferToBitmap(*image, bitmap);
}

bool TVLVirtualImageList::CopyFromVLBitmap(TVLVirtualImage* entry, TVLBitmap& bitmap) {
  std::lock_guard lock(fLock);
  TVLVirtualImage* image = Known(entry);
  if (image == nullptr) return false;
  return StoreInto(*image, bitmap);
}

// --- deleting and space ----------------------------------------------------

void TVLVirtualImageList::Delete(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  TVLVirtualImage* image = Known(entry);
  if (image == nullptr) return;
  fRegions.Free(image->Pos, image->Size);
  DropCheckedOut(image);
  if (image->Loaded) {  // dropped, not written back: the region is free now
    image->Access = vldRead;
    Unload(*image);
  }
  // Removed from the lookup set before the record is destroyed, so no known address outlives its
  // record.
  fKnown.erase(image);
  std::erase_if(fImageInfo, [image](const std::unique_ptr<TVLVirtualImage>& e) { return e.get() == image; });
  // With the last image gone, positions start again at 0 and the stream is cut back to the current
  // growth step.
  if (fImageInfo.empty()) {
    fRegions.Reset();
    Reallocate();
  }
}

// Enlarges the stream ahead of a series of images so that adding them does not resize it each
// time. Invalid or overflowing requests are ignored.
void TVLVirtualImageList::PrepareSpaceFor(int Width, int Height, int Bitcount, int ImageCount) {
  std::lock_guard lock(fLock);
  if (Width <= 0 || Height <= 0 || Bitcount <= 0 || ImageCount <= 0) return;
  // Same row rule as the layout, without palette or alpha: 100 x 50 at 8 bits gives rows of 100
  // bytes, 5000 per image and 15000 for three.
  const uint64_t rowLen = (static_cast<uint64_t>(Width) * static_cast<uint64_t>(Bitcount) + 31) / 32 * 4;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(rowLen, static_cast<uint64_t>(Height), &bytes) ||
      __builtin_mul_overflow(bytes, static_cast<uint64_t>(ImageCount), &bytes) ||
      bytes > static_cast<uint64_t>(INT64_MAX) - fRegions.AllocatedSize())
    return;
  const uint64_t old = fRegions.AllocatedSize();
  fRegions.AddToAllocatedSize(bytes);
  if (!fStream) return;
  // The recorded size was raised first; if the stream cannot follow, both are set back to the old
  // value.
  if (!GrowStream(fRegions.AllocatedSize())) {
    fRegions.RestoreAllocatedSize(old);
    fStream->SetSize(static_cast<int64_t>(old));
  }
}

// --- queries ---------------------------------------------------------------

int TVLVirtualImageList::GetImageWidth(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return 0;
  // Geometry comes from the checked-out bitmap when there is one, since its holder may have
  // changed it before storing. The height, bit count and pixel format queries do the same.
  if (TCheckedOut* c = FindCheckedOut(entry)) return c->Bitmap->Width();
  return entry->Width;
}

int TVLVirtualImageList::GetImageHeight(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return 0;
  if (TCheckedOut* c = FindCheckedOut(entry)) return c->Bitmap->Height();
  return entry->Height;
}

int TVLVirtualImageList::GetImageBitCount(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return 0;
  if (TCheckedOut* c = FindCheckedOut(entry)) return c->Bitmap->BitCount();
  return entry->BitCount;
}

TVLPixelFormat TVLVirtualImageList::GetImagePixelFormat(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return vlNull;
  if (TCheckedOut* c = FindCheckedOut(entry)) return c->Bitmap->PixelFormat();
  return entry->PixelFormat;
}

// The position changes when StoreInto moves the image to another region, so it should be asked for
// again after a store. Unknown images give -1.
int64_t TVLVirtualImageList::GetImageFilePos(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  return Known(entry) != nullptr ? static_cast<int64_t>(entry->Pos) : -1;
}

int64_t TVLVirtualImageList::GetImageByteSize(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  return Known(entry) != nullptr ? static_cast<int64_t>(entry->Size) : -1;
}

int TVLVirtualImageList::ImageCount() {
  std::lock_guard lock(fLock);
  return static_cast<int>(fImageInfo.size());
}

// Indexes follow the order of adding and move down when an earlier image is deleted.
int TVLVirtualImageList::FindImageIndex(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  for (size_t i = 0; i < fImageInfo.size(); ++i)
    if (fImageInfo[i].get() == entry) return static_cast<int>(i);
  return -1;
}

TVLVirtualImage* TVLVirtualImageList::GetImageFromIndex(int index) {
  std::lock_guard lock(fLock);
  if (index < 0 || index >= static_cast<int>(fImageInfo.size())) return nullptr;
  return fImageInfo[static_cast<size_t>(index)].get();
}

// The rows are in stored order, bottom row first. The pointer belongs to the image and ends when
// its buffer is unloaded, which a later load of another image or a growth of the stream can cause.
const uint8_t* TVLVirtualImageList::GetImageBits(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr || !Load(*entry, vldRead)) return nullptr;
  return entry->Loaded.get();
}

const TRGB* TVLVirtualImageList::GetImagePalette(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return nullptr;
  auto l = LayoutOf(*entry);
  if (!l || !l->HasPalette || !Load(*entry, vldRead)) return nullptr;
  // Points into the same buffer as GetImageBits and lasts just as long. Entries beyond the
  // bitmap's own palette are zero when it was stored from a shorter one.
  return reinterpret_cast<const TRGB*>(entry->Loaded.get() + l->PaletteAt);
}

const uint8_t* TVLVirtualImageList::GetAlphaBits(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  if (Known(entry) == nullptr) return nullptr;
  auto l = LayoutOf(*entry);
  if (!l || !l->HasAlpha || !Load(*entry, vldRead)) return nullptr;
  // Skips the Full byte that stands before the alpha rows.
  return entry->Loaded.get() + l->AlphaFullAt + 1;
}

// An empty name clears the identifier, because its hash is 0.
void TVLVirtualImageList::SetImageIdentifier(TVLVirtualImage* entry, const std::string& Value) {
  std::lock_guard lock(fLock);
  if (Known(entry) != nullptr) entry->Identifier = IdentifierHash(Value);
}

TVLVirtualImage* TVLVirtualImageList::GetImageByIdentifier(const std::string& Value) {
  std::lock_guard lock(fLock);
  const int32_t id = IdentifierHash(Value);
  if (id == 0) return nullptr;
  // Compares hashes and returns the first match in order of adding, so that image wins when
  // several carry the same identifier.
  for (auto& e : fImageInfo)
    if (e->Identifier == id) return e.get();
  return nullptr;
}

// Nothing is unloaded here; the new limit takes effect at the next load that needs a buffer.
// Negative values count as 0.
void TVLVirtualImageList::SetMaxImagesInMemory(int v) {
  std::lock_guard lock(fLock);
  fMaxImagesInMemory = std::max(0, v);
}

int TVLVirtualImageList::ImagesInMemory() {
  std::lock_guard lock(fLock);
  return fImagesInMemory;
}

bool TVLVirtualImageList::IsImageLoaded(TVLVirtualImage* entry) {
  std::lock_guard lock(fLock);
  return Known(entry) != nullptr && entry->Loaded != nullptr;
}

TVLBackingStatus TVLVirtualImageList::BackingStatus() {
  std::lock_guard lock(fLock);
  return fBackingStatus;
}

uint64_t TVLVirtualImageList::AllocatedSize() {
  std::lock_guard lock(fLock);
  return fRegions.AllocatedSize();
}

uint64_t TVLVirtualImageList::UsedSize() {
  std::lock_guard lock(fLock);
  return fRegions.UsedEnd();
}

uint64_t TVLVirtualImageList::AllocationBlock() {
  std::lock_guard lock(fLock);
  return fRegions.AllocationBlock();
}

std::vector<TVLImageRegions::TFreeBlock> TVLVirtualImageList::FreeBlocks() {
  std::lock_guard lock(fLock);
  return fRegions.FreeBlocks();
}

// Asks the stream itself, unlike AllocatedSize, which returns the recorded figure. A negative
// answer is reported as 0.
uint64_t TVLVirtualImageList::StreamSize() {
  std::lock_guard lock(fLock);
  return fStream ? static_cast<uint64_t>(std::max<int64_t>(0, fStream->Size())) : 0;
}

// Zero switches the limit off. Buffers already loaded stay, even above the new limit, until
// something unloads them.
void TVLVirtualImageList::SetBufferLimitForTesting(uint64_t bytes) {
  std::lock_guard lock(fLock);
  fBufferLimitForTesting = bytes;
}
