// TVLBitmap: the in-memory raster image of the library, and TVLBaseBitmap, the
// interface that format readers and writers program against.
//
// Rows are addressed top row first (row 0 is the top). Pixel bytes live in
// one of three places, chosen by size at allocation:
//   - contiguous memory, 64-byte aligned, laid out like a bottom-up DIB;
//   - memory fragments (several blocks of whole rows) when one block cannot
//     be had;
//   - a delete-on-close temporary file, fetched one row at a time.
// A bitmap is not thread-safe; in the file location even reading a row
// changes state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "imaging/Defs.h"
#include "imaging/FileBuffer.h"
#include "imaging/IOParams.h"
#include "imaging/ResampleFilter.h"
#include "platform/DibHeaders.h"

class TVLBitmap;
class TVLDibbitmap;
struct TVLDIBLayout;

using TVLNotifyEvent = std::function<void(TVLBitmap* Sender)>;

enum class TVLFlipDirection : uint8_t { vlfdHorizontal, vlfdVertical };
using enum TVLFlipDirection;
enum class TVLHorizontalAlign : uint8_t { vlhaLeft, vlhaCenter, vlhaRight };
using enum TVLHorizontalAlign;
enum class TVLVerticalAlign : uint8_t { vlvaTop, vlvaCenter, vlvaBottom };
using enum TVLVerticalAlign;

// FillValue of Allocate meaning "leave the bytes as allocated".
constexpr double kVLNoFill = -1;
// The same, for callers that write every row themselves: the memory may be a
// block an earlier bitmap of the same size released, still holding its bytes,
// which saves faulting in and clearing fresh pages for every page of a file.
constexpr double kVLNoFillReused = -2;

class TVLBaseBitmap {
 public:
  virtual ~TVLBaseBitmap() = default;

  // Whether a file-located row is read in when fetched and written back when released.
  TVLDataAccess Access() const { return fAccess; }
  void SetAccess(TVLDataAccess access) { fAccess = access; }

  virtual uint8_t* GetScanline(int Row) = 0;
  virtual int BitCount() const = 0;
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual void SetWidth(int value) = 0;
  virtual void SetHeight(int value) = 0;
  virtual TVLPixelFormat PixelFormat() const = 0;
  virtual int64_t RowLen() const = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  virtual TRGB GetPalette(int index) const = 0;
  virtual void SetPalette(int index, TRGB value) = 0;
  virtual int PaletteLength() const = 0;
  virtual int PaletteUsed() const = 0;
  virtual void SetPaletteUsed(int value) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue = kVLNoFill,
                        int Alpha = 255) = 0;
  virtual bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) = 0;
  virtual void Assign(TVLBaseBitmap* Source) = 0;
  virtual void AssignImage(TVLBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TVLBaseBitmap* Dest) const = 0;

 private:
  TVLDataAccess fAccess = kVLAccessReadWrite;
};

namespace vlbitmap_detail {
// One block of pixel memory, released the way it was obtained.
class TVLMemoryBlock {
 public:
  TVLMemoryBlock() = default;
  // Empty block on failure.
  // With takeSpare, a large block may come from those released before.
  static TVLMemoryBlock Allocate(size_t size, TVLMemoryAllocator allocator, bool takeSpare = false);
  // Memory that stays the caller's: releasing the block leaves it alone.
  static TVLMemoryBlock Borrow(uint8_t* data, size_t size);
  ~TVLMemoryBlock() { Release(); }
  TVLMemoryBlock(TVLMemoryBlock&& other) noexcept { *this = std::move(other); }
  TVLMemoryBlock& operator=(TVLMemoryBlock&& other) noexcept;
  TVLMemoryBlock(const TVLMemoryBlock&) = delete;
  TVLMemoryBlock& operator=(const TVLMemoryBlock&) = delete;

  uint8_t* Data() const { return fData; }
  size_t Size() const { return fSize; }
  bool Empty() const { return fData == nullptr; }
  void Release();

 private:
  static TVLMemoryBlock MapBlock(size_t size, bool takeSpare);

  uint8_t* fData = nullptr;
  size_t fSize = 0;  // for a mapped block, the length of the mapping
  bool fMapped = false;  // from the system (mmap) rather than the run-time heap
  bool fBorrowed = false;  // somebody else's memory: never freed here
};
}  // namespace vlbitmap_detail

// Test hooks: make contiguous pixel allocations fail, and fragment
// allocations larger than FragmentLimit bytes fail (0: all of them), so that
// the fragment and file fallbacks can be exercised without exhausting memory.
void VLBitmapAllocFailForTesting(bool FailContiguous, uint64_t FragmentLimit = UINT64_MAX);

class TVLBitmap : public TVLBaseBitmap {
 public:
  TVLBitmap();
  TVLBitmap(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue = kVLNoFill,
            int Alpha = 255);
  TVLBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255);
  explicit TVLBitmap(TVLBitmap& Source);              // copy of another bitmap
  TVLBitmap(TVLBitmap& Source, const TRect& Rect);    // copy of a rectangle, edges inclusive
  ~TVLBitmap() override;
  TVLBitmap& operator=(const TVLBitmap&) = delete;

  // Virtual constructor: a new empty bitmap of the same class.
  virtual std::unique_ptr<TVLBitmap> Create() const { return std::make_unique<TVLBitmap>(); }

  // --- geometry -----------------------------------------------------------
  int Width() const override { return fS.Width; }
  int Height() const override { return fS.Height; }
  // Resizing keeps the overlapping content; new pixels are not initialised.
  // Throws EVLException when the new storage cannot be had (the image is kept).
  void SetWidth(int value) override;
  void SetHeight(int value) override;
  int BitCount() const override { return fS.BitCount; }
  int ChannelCount() const { return fS.ChannelCount; }
  int64_t RowLen() const override { return fS.RowLen; }
  int BitAlignment() const { return fS.BitAlignment; }
  // A positive multiple of 8; re-lays an existing image out row by row.
  void SetBitAlignment(int value);
  TVLBitmapOrigin Origin() const { return fS.Origin; }
  TVLPixelFormat PixelFormat() const override { return fS.PixelFormat; }
  // Converts the pixels row by row; the current format does nothing.
  // Throws EVLException for conversions not available (the image is kept).
  void SetPixelFormat(TVLPixelFormat value);
  bool IsEmpty() const;

  // --- storage ------------------------------------------------------------
  bool Allocate(int ImageWidth, int ImageHeight, TVLPixelFormat ImagePixelFormat, double FillValue = kVLNoFill,
                int Alpha = 255) override;
  bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override;
  void FreeImage(bool FreeAlpha = true);
  void Clear() { FreeImage(true); }

  TVLLocation Location() const { return fS.Location; }
  // Moves the pixels to the other location (the size rule still decides
  // between memory and file). vlTBitmap holds one block of top-down rows, the
  // layout of a QImage, so that the views paint it without a copy (RowsTopDown());
  // it takes vl1g, vl8p, vl8g, vl24RGB and vl32RGB (vl16g is held as vl8g). Throws EVLException when that storage cannot
  // be had; the image stays where it was.
  void SetLocation(TVLLocation value);
  bool IsFragmented() const { return !fS.Fragments.empty(); }
  // First byte of row 0 when the rows lie top-down in one block (each RowLen
  // bytes after the one before); null otherwise.
  const uint8_t* RowsTopDown() const {
    return fS.Memory != nullptr && fS.Origin == vlboTOPLEFT ? fS.Memory : nullptr;
  }
  int FragmentsCount() const { return static_cast<int>(fS.Fragments.size()); }
  int RowsPerFragment() const { return fS.RowsPerFragment; }
  int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(int64_t value) { fMinFileSize = value; }
  TVLMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  void SetMemoryAllocator(TVLMemoryAllocator value);  // frees the current image
  // Name of the temporary file of the file location, empty elsewhere.
  std::string TempFileName() const { return fS.MemMap ? fS.MemMap->FileName() : std::string(); }

  // --- rows ---------------------------------------------------------------
  // Pointer to the row's first byte, null for a row outside the image. In the
  // file location the pointer is valid until the next GetScanline call on
  // this bitmap (which writes the row back when Access contains vldWrite).
  uint8_t* GetScanline(int Row) override;
  std::span<uint8_t> Scanline(int Row);
  // Like GetScanline, but in the file location valid until FreeRow(Row).
  virtual uint8_t* GetRow(int Row);
  virtual void FreeRow(int Row);
  // Pointer to pixel Col of the row; formats of at least 8 bits.
  virtual uint8_t* GetSegment(int Row, int Col, int SegWidth);
  // Writes back the file location's working row, so the file holds every byte.
  void FlushWorkingRow();

  // --- palette ------------------------------------------------------------
  TRGB* GetPaletteBuffer() override { return fS.Palette.empty() ? nullptr : fS.Palette.data(); }
  TRGB GetPalette(int index) const override;
  void SetPalette(int index, TRGB value) override;
  int PaletteLength() const override { return static_cast<int>(fS.Palette.size()); }
  int PaletteUsed() const override { return fS.PaletteUsed; }
  void SetPaletteUsed(int value) override { fS.PaletteUsed = value; }
  bool IsPaletteNull() const { return fS.Palette.empty(); }
  void CopyPaletteTo(TVLBaseBitmap* Dest) const override;

  // --- pixels -------------------------------------------------------------
  // Any format as RGB; SetPixels on vl8p does nothing (write the index).
  TRGB GetPixels(int x, int y);
  void SetPixels(int x, int y, TRGB value);
  bool GetPixel1g(int x, int y);
  void SetPixel1g(int x, int y, bool value);
  uint8_t GetPixel8(int x, int y);  // vl8p and vl8g
  void SetPixel8(int x, int y, uint8_t value);
  uint16_t GetPixel16g(int x, int y);
  void SetPixel16g(int x, int y, uint16_t value);
  float GetPixel32f(int x, int y);
  void SetPixel32f(int x, int y, float value);
  TRGB GetPixel24RGB(int x, int y) { return *PPixel24RGB(x, y); }
  void SetPixel24RGB(int x, int y, TRGB value) { *PPixel24RGB(x, y) = value; }
  TRGBA GetPixel32RGB(int x, int y) { return *PPixel32RGB(x, y); }
  void SetPixel32RGB(int x, int y, TRGBA value) { *PPixel32RGB(x, y) = value; }
  TRGB48 GetPixel48RGB(int x, int y) { return *PPixel48RGB(x, y); }
  void SetPixel48RGB(int x, int y, TRGB48 value) { *PPixel48RGB(x, y) = value; }
  TCMYK GetPixelCMYK(int x, int y);
  void SetPixelCMYK(int x, int y, TCMYK value);
  TCIELab GetPixelCIELab(int x, int y);
  void SetPixelCIELab(int x, int y, TCIELab value);
  TRGB* PPixel24RGB(int x, int y) { return reinterpret_cast<TRGB*>(GetScanline(y) + x * 3); }
  TRGBA* PPixel32RGB(int x, int y) { return reinterpret_cast<TRGBA*>(GetScanline(y) + x * 4); }
  TRGB48* PPixel48RGB(int x, int y) { return reinterpret_cast<TRGB48*>(GetScanline(y) + x * 6); }
  // The alpha byte: from the alpha channel (255 when there is none), or the
  // fourth byte of vl32RGB pixels under iaRGBA.
  uint8_t GetAlpha(int x, int y);
  void SetAlpha(int x, int y, uint8_t value);

  // --- alpha channel ------------------------------------------------------
  // Creates the channel (filled with 255) when there is none.
  TVLBitmap* AlphaChannel();
  TVLBitmap* AlphaChannelOpt() const { return fS.AlphaChannel.get(); }
  // With Validate, a fully opaque channel is freed first.
  bool HasAlphaChannel(bool Validate = false);
  // With Merge, vl24RGB pixels are first blended over BackgroundColor.
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = clWhite);
  // Takes ownership; a channel of another size or format is adapted.
  void ReplaceAlphaChannel(std::unique_ptr<TVLBitmap> Value);
  // Hands the channel to the caller (null when there is none and not asked to create).
  std::unique_ptr<TVLBitmap> DetachAlphaChannel(bool CreateIfNotExists = false);
  bool IsAlpha() const { return fIsAlpha; }
  bool Full() const { return fS.Full; }
  void SetFull(bool value) { fS.Full = value; }
  // Recomputes Full: every pixel byte is 255.
  void SyncFull();
  TVLAlphaLocation AlphaLocation() const;
  // iaRGBA is valid with vl32RGB only; moving between the two carries the values.
  void SetAlphaLocation(TVLAlphaLocation value);

  // --- parameters ---------------------------------------------------------
  TIOParams& Params();
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  void SetParamsEnabled(bool value);

  // --- colour profile -------------------------------------------------------
  // The ICC profile of the pixels (empty: none); copied with the image.
  TVLICC& ColorProfile() { return fColorProfile; }
  const TVLICC& ColorProfile() const { return fColorProfile; }
  bool HasColorProfile() const { return !fColorProfile.Raw.empty(); }

  // --- copying and exchange -----------------------------------------------
  // Accepts TVLBitmap and TVLDibbitmap sources; any other non-null source throws.
  void Assign(TVLBaseBitmap* Source) override { AssignEx(Source, true); }
  void AssignEx(TVLBaseBitmap* Source, bool AssignParams);
  // Pixels, palette only; keeps this bitmap's alpha channel and parameters.
  void AssignImage(TVLBaseBitmap* Source) override;
  // Hands the whole storage to Target (without copying pixels) and becomes empty.
  void SwitchTo(TVLBitmap& Target);
  void Swap(TVLBitmap& Target);
  void CopyRectTo(TVLBitmap& Dest, int SrcX, int SrcY, int DstX, int DstY, int RectWidth, int RectHeight,
                  bool CopyAlpha = false);
  // Rows of SrcRowLen bytes (0: this bitmap's own row length for the format).
  bool CopyFromMemory(const void* SrcBuffer, int SrcWidth, int SrcHeight, TVLPixelFormat SrcPixelFormat,
                      TVLBitmapOrigin SrcOrigin, int64_t SrcRowLen = 0);
  // Uses caller-owned memory as the storage; it is never freed here. With
  // DoFreeImage false the alpha channel is kept.
  void EncapsulateMemory(void* mem, int bmpWidth, int bmpHeight, TVLPixelFormat bmpPixelFormat, bool DoFreeImage,
                         TVLBitmapOrigin Origin);
  // The same with the rows in caller-owned fragments of rowsPerFragment rows
  // each (top-down, the last may be short); null or too few fragments leave
  // an empty image.
  void EncapsulateFragmentedMemory(int fragmentsCount, int rowsPerFragment, void* const* fragments, int bmpWidth,
                                   int bmpHeight, TVLPixelFormat bmpPixelFormat, bool DoFreeImage);
  bool IsEncapsulated() const { return fS.EncapsulatedFromMemory; }
  // Imports a packed DIB (header, colour table, pixels) / a header and a pixel block.
  // Bad or unsupported DIBs (run-length compression among them) throw
  // EVLException before the image is touched. Both forms know the sizes of
  // what they read: BitmapInfo is the header with its masks and colour table.
  void CopyFromDIB(const void* PackedDIB, size_t Size);
  void CopyFromDIB(const void* BitmapInfo, size_t InfoSize, const void* Pixels, size_t PixelsSize);

  // A TVLDibbitmap: 1-bit -> vl1g, 8-bit -> vl8g, 24-bit -> vl24RGB, rows copied.
  void CopyFromTDibBitmap(TVLDibbitmap& Source);
  // The rectangle (the whole image by default) into Dest: vl1g as 1-bit,
  // everything else as 24-bit colour by the pixel value rules. False when
  // the rectangle is empty or Dest cannot be allocated.
  bool CopyToTDibBitmap(TVLDibbitmap& Dest, int x = 0, int y = 0, int w = -1, int h = -1);
  // A new packed DIB in a global memory block (header, colour table,
  // bottom-up rows), stamped with the attached record's resolution or the
  // global default. vl1g, vl8p, vl8g, vl24RGB and vl32RGB keep their depth;
  // vl16g becomes 8-bit grey and the other formats 24-bit colour. Null for
  // an empty image or when the block cannot be had; the caller frees it.
  void* CreateDIB();

  // --- geometry and fill --------------------------------------------------
  // vl1g: set when trunc(Value) != 0; vl8p/vl8g/vl16g: trunc(Value); vl32f:
  // Value; the colour formats: trunc(Value) as a colour (red in the low byte).
  void Fill(double Value);
  void FillRect(int x1, int y1, int x2, int y2, double Value);  // edges inclusive, clipped
  // Keeps Rect (edges inclusive); parts outside the image get FillColor unless clNone.
  void Crop(const TRect& Rect, TColor FillColor = clNone);
  // Changes the canvas size; negative sizes throw "Invalid size".
  void Resize(int NewWidth, int NewHeight, double BackgroundValue = 0, int FillAlpha = 255,
              TVLHorizontalAlign HorizAlign = vlhaLeft, TVLVerticalAlign VertAlign = vlvaTop);
  void Flip(TVLFlipDirection Dir);
  // Scales the image (and its alpha channel) to NewWidth x NewHeight. A side
  // of 0 or less follows the other by the image's proportions (both: "Invalid
  // size"); MaintainAspectRatio fits the image inside the size instead;
  // ShrinkOnly leaves an image alone that would grow on either side. Any
  // filter but vlrfNone turns vl1g into vl8g and vl8p into vl24RGB first.
  void Resample(int NewWidth, int NewHeight, TVLResampleFilter FilterType = vlrfNone, bool MaintainAspectRatio = false,
                bool ShrinkOnly = false);
  bool IsGrayScale(int Tolerance = 0);

  // --- conversion settings ------------------------------------------------
  TVLDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TVLDitherMethod value) { fDefaultDitherMethod = value; }
  // Display window for vl8g/vl16g (equal values: none).
  double BlackValue() const { return fBlackValue; }
  void SetBlackValue(double value) { fBlackValue = value; }
  double WhiteValue() const { return fWhiteValue; }
  void SetWhiteValue(double value) { fWhiteValue = value; }

  // --- change tracking ----------------------------------------------------
  void Changed();
  bool Modified() const { return fModified; }
  void SetModified(bool value);
  bool ModifiedUpdateLayer() const { return fModifiedUpdateLayer; }
  void SetModifiedUpdateLayer(bool value) { fModifiedUpdateLayer = value; }
  const TVLNotifyEvent& OnChanged() const { return fOnChanged; }
  void SetOnChanged(TVLNotifyEvent value) { fOnChanged = std::move(value); }

 private:
  // Everything SwitchTo hands over and Swap exchanges.
  struct TStorage {
    TVLLocation Location = vlFile;
    TVLBitmapOrigin Origin = vlboBOTTOMLEFT;
    int Width = 0, Height = 0;
    int BitCount = 0, ChannelCount = 0;
    int64_t RowLen = 0;
    TVLPixelFormat PixelFormat = vlNull;
    int BitAlignment = 32;
    bool Full = false;
    TVLAlphaLocation AlphaLocation = iaAlphaChannel;
    // contiguous memory
    vlbitmap_detail::TVLMemoryBlock RealMemory;  // what was allocated
    uint8_t* Memory = nullptr;                   // 64-byte aligned start, or encapsulated memory
    bool EncapsulatedFromMemory = false;
    // fragments
    std::vector<vlbitmap_detail::TVLMemoryBlock> Fragments;
    int RowsPerFragment = 0;
    // file
    std::unique_ptr<TVLFileBuffer> MemMap;
    uint8_t* WorkingMap = nullptr;
    int WorkingRow = -1;
    std::vector<std::pair<int, uint8_t*>> ScanlinesToUnMap;  // GetRow rows not yet released
    // palette and alpha
    std::vector<TRGB> Palette;
    int PaletteUsed = 256;
    std::unique_ptr<TVLBitmap> AlphaChannel;
  };

  explicit TVLBitmap(bool isAlpha);
  void Init();
  void ReleaseStorage();  // pixels only; location, alignment and alpha stay
  bool AllocateStorage(int w, int h, TVLPixelFormat f);
  bool AllocateMemory(uint64_t size);
  bool AllocateFragments(uint64_t size);
  bool AllocateFile(uint64_t size);
  void SetGeometry(int w, int h, TVLPixelFormat f, int64_t rowLen);  // size fields and palette
  bool AllocatePlatformBitmap(int w, int h, TVLPixelFormat f, int64_t rowLen, uint64_t size);
  void ResizeKeeping(int newWidth, int newHeight);  // pixels and alpha channel
  void BuildCopy(TVLBitmap& out, int w, int h, TVLLocation location, int alignment);
  void CommitCopy(TVLBitmap& out, std::unique_ptr<TVLBitmap> alpha);
  void CopyRowsFrom(TVLBitmap& src);
  void DropFileRows();
  void AlphaToChannel();  // iaRGBA -> separate channel
  void ResampleTo(TVLBitmap& dst, int w, int h, TVLResampleFilter FilterType);  // dst allocated at w x h
  void ImportDIB(const TVLDIBLayout& layout, const uint8_t* pixels);
  std::unique_ptr<TVLBitmap> NewAlpha(int fill);

  TStorage fS;
  bool fIsAlpha = false;
  int64_t fMinFileSize = 0;
  TVLMemoryAllocator fMemoryAllocator = vlmaAuto;
  bool fFullReallocate = true;
  bool fTakeSpare = false;  // the allocation in progress may take a released block (kVLNoFillReused)
  TVLDitherMethod fDefaultDitherMethod = vlThreshold;
  double fBlackValue = 0, fWhiteValue = 0;
  std::unique_ptr<TIOParams> fIOParams;
  TVLICC fColorProfile;
  TVLNotifyEvent fOnChanged;
  bool fModified = false;
  bool fModifiedUpdateLayer = false;
};
