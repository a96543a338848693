// TVLTagsHandler: a block of TIFF tags held apart from any file, as devices
// store them in the EXIF maker note. The block is identified by its leading
// signature (which says where its offsets are counted from and in which byte
// order it is), parsed into a normalised little-endian classic directory in
// Data (count, entries, then every entry's out-of-line data, offsets relative
// to Data) and written back in the device's own layout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFIFD.h"

// Where a maker-note layout counts its data offsets from.
enum class TVLMakerNoteBase : uint8_t {
  vlmbEnclosingFile,   // positions in the enclosing stream
  vlmbEmbeddedHeader,  // the TIFF header that follows the signature
  vlmbBlockStart,      // the first byte of the block
  vlmbEXIFSegment,     // the EXIF segment (EXIFSegmentPos)
};
using enum TVLMakerNoteBase;

enum class TVLMakerNoteByteOrder : uint8_t { vlmoEnclosing, vlmoEmbedded, vlmoBigEndian, vlmoLittleEndian };
using enum TVLMakerNoteByteOrder;

struct TVLMakerNoteLayout {
  std::string Signature;  // bytes; empty for the default layout
  TVLMakerNoteBase Base = vlmbEnclosingFile;
  int HeaderSize = 0;  // after the signature: 8 for an embedded TIFF header, 4 for a directory offset
  TVLMakerNoteByteOrder ByteOrder = vlmoEnclosing;
};

// Told the stream position of every parsed entry.
using TVLTagsHandlerCallback = std::function<void(int64_t EntryPosition)>;

// Typed reads of the tags of one directory, for the two tag views below;
// TOwner hands over its directory reader through IFDReader().
template <class TOwner>
class TVLTagReads {
 public:
  int64_t GetInteger(int Tag) const { return R().ReadInteger(Tag, 0, 0); }
  int64_t GetIntegerIndexed(int Tag, int Index) const { return R().ReadInteger(Tag, 0, Index); }
  double GetRational(int Tag, double Default) const { return R().ReadRational(Tag, 0, Default); }
  double GetRationalIndexed(int Tag, int Index, double Default) const { return R().ReadRational(Tag, Index, Default); }
  std::string GetString(int Tag) const { return R().ReadString(Tag, true); }
  std::string GetMiniString(int Tag) const { return R().ReadString(Tag, false); }
  std::vector<uint8_t> GetRawData(int Tag) const { return R().ReadRawDataAsArrayOfByte(Tag); }
  int64_t GetIntegerArray(int Tag, std::vector<int64_t>& Array) const { return R().ReadArrayIntegers(Tag, Array); }
  bool TagExists(int Tag) const { return R().FindTAG(Tag) >= 0; }
  int64_t TagLength(int Tag) const { return R().GetDataLengthInBytes(R().FindTAG(Tag)); }

 private:
  const TVLTIFFIFDReader& R() const { return static_cast<const TOwner&>(*this).IFDReader(); }
};

class TVLTagsHandler : public TVLTagReads<TVLTagsHandler> {
 public:
  TVLTagsHandler();
  TVLTagsHandler(const TVLTagsHandler& other);
  TVLTagsHandler& operator=(const TVLTagsHandler& other);
  // The note a page record carries, parsed again (its layout and byte order
  // kept), and back: the reader and writer convert at the record.
  explicit TVLTagsHandler(const TVLMakerNote& Note);
  TVLMakerNote ToMakerNote() const;

  // Parses Size bytes at the stream's position. Blocks of 1 byte or less are
  // ignored. True when the directory was parsed; otherwise the raw bytes stay
  // in UnparsedData (and are dropped too when ClearOnFail).
  bool ReadFromStream(TVLStream& Stream, int64_t Size, const TVLTagsHandlerCallback& Callback, bool ClearOnFail,
                      int64_t EXIFSegmentPos, bool LittleEndian);
  // Keeps the raw bytes only.
  bool ReadFromStreamUnparse(TVLStream& Stream, int64_t Size);
  // Writes the block in its layout at the stream's position; returns the bytes
  // written, or 0 (position restored) when it would be 65,001 bytes or more.
  int64_t WriteToStream(TVLStream& Stream, int64_t EXIFSegmentPos);

  void Assign(const TVLTagsHandler& Source) { *this = Source; }
  void Clear();
  // Reloads the entries from Data.
  void Update();

  int GetDataType(int Tag) const { return fReader.GetDataType(fReader.FindTAG(Tag)); }
  int TagCount() const { return fReader.NumTags(); }

  TVLMemoryStream& Data() { return fData; }
  const TVLMemoryStream& Data() const { return fData; }
  const std::vector<uint8_t>& UnparsedData() const { return fUnparsed; }
  int64_t UnparsedDataLength() const { return static_cast<int64_t>(fUnparsed.size()); }
  const TVLMakerNoteLayout& Layout() const { return fLayout; }
  // Byte order of the block as parsed (the layout's, or the enclosing file's).
  bool LayoutLittleEndian() const { return fLittleEndian; }

  // The known device layouts, first match wins.
  static const std::vector<TVLMakerNoteLayout>& KnownLayouts();

 private:
  friend class TVLTagReads<TVLTagsHandler>;
  const TVLTIFFIFDReader& IFDReader() const { return fReader; }

  TVLMemoryStream fData;
  TVLTIFFIFDReader fReader{&fData};
  std::vector<uint8_t> fUnparsed;
  TVLMakerNoteLayout fLayout;
  int fLayoutId = -1;  // index of fLayout in KnownLayouts, -1 for the default
  bool fLittleEndian = true;
};

// Moves the out-of-line offsets of a maker note, written at Position of
// Stream, by Base, for layouts whose offsets count from the enclosing file.
class TVLTagsHandlerRelocator {
 public:
  static void Relocate(TVLStream& Stream, int64_t Position, int64_t Size, bool LittleEndian, int64_t Base);
};

// Read-only view of one page's directory (classic files only).
class TVLTIFTagsReader : public TVLTagReads<TVLTIFTagsReader> {
 public:
  static std::unique_ptr<TVLTIFTagsReader> CreateFromFile(const std::string& FileName, int ImageIndex);
  // Stream is not owned and must outlive the view.
  static std::unique_ptr<TVLTIFTagsReader> CreateFromStream(TVLStream& Stream, int ImageIndex);
  // The directory a pointer tag of Reader names (for example the EXIF directory).
  static std::unique_ptr<TVLTIFTagsReader> CreateFromIFD(const TVLTIFTagsReader& Reader, int Tag);

  int ImageCount() const { return fImageCount; }
  bool Loaded() const { return fReader.NumTags() > 0; }

  const TVLTIFFIFDReader& IFDReader() const { return fReader; }

 private:
  TVLTIFTagsReader() = default;
  bool Load(TVLStream& Stream, int ImageIndex);
  std::shared_ptr<TVLStream> fOwned;  // the file, shared with views made from this one
  TVLTIFFIFDReader fReader;
  int fImageCount = 0;
};
