// Image file directories: TVLTIFFIFDReader finds one directory of a chain and
// reads typed values from it; TVLTIFFIFDWriter collects the entries of one
// directory while their data is streamed out and then emits it. Also the
// helpers of the written layout: AlignWord, FloatToRational, RelocateIFD.
//
// Every read is bounded by the stream: offsets and counts beyond its end give
// the documented default (0, empty, null), never a read past a buffer or an
// allocation larger than the stream. Reads move the stream's position.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/Stream.h"
#include "tiff/TIFFHeader.h"

// Most directories one chain walk visits; a longer chain ends there.
constexpr size_t kVLMaxVisitedIFDs = 262144;

class TVLTIFFIFDReader {
 public:
  TVLTIFFIFDReader() = default;
  explicit TVLTIFFIFDReader(TVLStream* stream, bool littleEndian = true, bool isBigTIFF = false, int64_t streamBase = 0)
      : LittleEndian(littleEndian), Stream(stream), StreamBase(streamBase), IsBigTIFF(isBigTIFF),
        DataPosSize(isBigTIFF ? 8 : 4) {}

  // Reads the header at the stream's current position and sets up byte order,
  // BigTIFF and base (that position when TranslateOffsets, else 0).
  bool ReadHeader(TVLStream& stream, bool TranslateOffsets, int64_t& FirstOffset);

  // Walks the chain from Offset, counts its pages into ImageCount and loads the
  // directory of page ImageIndex; true when that page was found. PageOffsets,
  // when given, receives the offset of every page's directory in chain order.
  bool ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset, std::vector<int64_t>* PageOffsets = nullptr);
  // Loads the one directory at Offset without following any chain.
  bool LoadIFDAt(int64_t Offset);

  int NumTags() const { return static_cast<int>(fEntries.size()); }
  int FindTAG(int Tag) const;
  int GetTagNumber(int Index) const;
  // Counts are unsigned in the file; a BigTIFF count beyond INT64_MAX reads as INT64_MAX.
  int64_t GetDataNum(int Index) const;
  int GetDataType(int Index) const;
  // The value field: the data offset, or the inline bytes in file order read as a little-endian number.
  uint64_t GetDataPos(int Index) const;
  // Count x type size, saturated at INT64_MAX.
  int64_t GetDataLengthInBytes(int Index) const;
  // Element DataIndex of entry Index as a 64-bit pattern (signed types not
  // sign-extended); 0 past the count or outside the stream.
  uint64_t GetItem(int Index, int64_t DataIndex) const;

  int64_t ReadInteger(int Tag, int64_t Default = 0, int64_t Index = 0) const;
  double ReadRational(int Tag, int64_t Index = 0, double Default = 0) const;
  double ReadURational(int Tag, int64_t Index = 0, double Default = 0) const;
  // Fills Array with every element; returns the count (0 when absent or larger than the stream).
  int64_t ReadArrayIntegers(int Tag, std::vector<int64_t>& Array) const;
  std::string ReadString(int Tag, bool TruncAtZero = true) const;
  std::u16string ReadWideString(int Tag) const;
  // Count bytes of raw content; null (Size 0) when absent or not smaller than the stream.
  std::unique_ptr<uint8_t[]> ReadRawData(int Tag, int64_t& Size) const;
  std::vector<uint8_t> ReadRawDataAsArrayOfByte(int Tag) const;
  // A new stream at position 0 holding the raw content: memory below 1 MiB,
  // else a temporary file "~vltrea-...". Null when refused.
  std::unique_ptr<TVLStream> ReadRawDataAsStream(int Tag) const;

  void Assign(const TVLTIFFIFDReader& Source) { *this = Source; }
  void Clear() { fEntries.clear(); }

  bool LittleEndian = true;
  TVLStream* Stream = nullptr;  // not owned
  int64_t StreamBase = 0;       // added to every offset
  bool IsBigTIFF = false;
  int DataPosSize = 4;
  // Set by ReadIFD when the chain ends at a link or directory that lies past
  // the end of the stream: the file was cut short and pages behind it are lost.
  bool ChainCut = false;

 private:
  struct Entry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint64_t Count = 0;
    uint8_t Field[8] = {};  // value field as stored, file byte order
    uint64_t Offset = 0;    // decoded offset when the data does not fit in Field
    bool Inline = false;
  };
  bool ParseEntries(const uint8_t* bytes, uint64_t count);
  // Reads `count` bytes of entry data starting at element byte `from`; bytes
  // outside the stream read as 0.
  void ReadEntryBytes(const Entry& e, uint64_t from, uint8_t* out, size_t count) const;
  const Entry* Find(int Tag) const;

  std::vector<Entry> fEntries;
};

using TVLTagFilter = std::vector<int>;

class TVLTIFFIFDWriter {
 public:
  void AddTag(int Tag, int Type, uint32_t DataPos, int32_t Count);
  void WriteSingleLong(int Tag, uint32_t Value);
  void WriteSingleShort(int Tag, uint16_t Value, const TVLTagFilter* Filter = nullptr);
  void WriteSingleByte(int Tag, uint8_t Value);
  void WriteSingleUndefined(int Tag, uint8_t Value, const TVLTagFilter* Filter = nullptr);
  // For texts of at most 4 bytes, held in the value field.
  void WriteMiniString(int Tag, std::string_view Text);
  void WriteMiniByteString(int Tag, std::string_view Text);

  // The data-writing forms: data at the next even position of Stream, the
  // entry pointing there. A short write sets Aborting and writing goes on.
  void WriteString(TVLStream& Stream, int Tag, bool& Aborting, std::string_view Text);
  void WriteWideString(TVLStream& Stream, int Tag, bool& Aborting, std::u16string_view Text);
  void WriteSingleRational(TVLStream& Stream, int Tag, const TVLTagFilter* Filter, bool& Aborting, double Value);
  void WriteMultiRational(TVLStream& Stream, int Tag, bool& Aborting, std::span<const double> Values);
  void WriteMultiShort(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint16_t> Values);
  void WriteMultiLongEx(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint32_t> Values);
  void WriteArrayOfByte(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint8_t> Bytes,
                        int Type = vlttBYTE);
  // Copies all of Source (from position 0); nothing when Source is null.
  void WriteStream(TVLStream& Stream, int Tag, bool& Aborting, TVLStream* Source, int Type = vlttUNDEFINED);

  void ReorderTags();
  const TTIFFTAG& GetTag(int Index) const { return fItems.at(static_cast<size_t>(Index)); }
  int Count() const { return static_cast<int>(fItems.size()); }
  const std::vector<TTIFFTAG>& Items() const { return fItems; }
  void Clear() { fItems.clear(); }

  // Emits the directory at the next even position: count, entries sorted by
  // tag, next-directory link. Returns the directory's position.
  int64_t WriteIFD(TVLStream& Stream, bool& Aborting, uint32_t NextIFD = 0);

 private:
  // Position for the next datum (even), or sets Aborting when it cannot be a
  // classic 32-bit offset.
  uint32_t DataStart(TVLStream& Stream, bool& Aborting);
  std::vector<TTIFFTAG> fItems;
};

// When the stream position is odd writes one zero byte; returns the (even) position.
int64_t AlignWord(TVLStream& Stream, bool& Aborting);

struct TVLRational {
  int32_t Numerator = 0;
  int32_t Denominator = 1;
};
TVLRational FloatToRational(double Value, double Tolerance = 5e-9);

// Relocates a directory written at IFDPosition of Stream whose tag data sits
// in Source (offsets relative to Source) and is about to be appended to
// Stream at Base: out-of-line offsets, sub-directories and the maker note's
// own offsets move by Base. Stream's position is restored.
void RelocateIFD(TVLStream& Stream, TVLStream& Source, bool LittleEndian, int64_t Base, int64_t IFDPosition);
