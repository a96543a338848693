// TVLTIFFHandler: the structure of a whole TIFF file held in memory, so that
// pages can be inserted, deleted, exchanged and moved and tags read, added,
// changed and deleted, then written out as a new TIFF without decoding or
// re-encoding any pixel data.
//
// Model. Each page (and each EXIF, GPS, interoperability or SubIFD
// sub-directory) is a list of 12-byte entries kept in the content's byte
// order. Data that does not fit in an entry's value field lives in a block
// owned by the handler, and the value field holds the block's index. Strips,
// tiles and JPEG interchange streams are blocks too: their offset tags hold
// block indexes (one in the value field, several in an index block), so
// they are carried byte for byte and get fresh offsets when written.
//
// Errors. Structural faults of a file being read (a directory chain that
// loops, data blocks outside the file, a sub-directory pointer into the
// header, blocks that would add up to far more than the file) are raised as
// EVLException with a message that says which; so are the merge and BigTIFF
// refusals. A missing file makes the file variants return false, and so
// does a stream that is not a TIFF at all. A directory that ends early keeps
// the entries read before the damage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFTags.h"

// A tag value as GetValue gives it and SetValue takes it: nothing, an
// integer, a real or a text.
using TVLTagValue = std::variant<std::monostate, int64_t, double, std::string>;

class TVLTIFFHandler {
 public:
  TVLTIFFHandler();
  // Reads the file or stream at once (see ReadFile / ReadStream).
  explicit TVLTIFFHandler(const std::string& FileName);
  explicit TVLTIFFHandler(TVLStream& Stream);
  ~TVLTIFFHandler();
  TVLTIFFHandler(const TVLTIFFHandler&) = delete;
  TVLTIFFHandler& operator=(const TVLTIFFHandler&) = delete;
  TVLTIFFHandler(TVLTIFFHandler&&) = default;
  TVLTIFFHandler& operator=(TVLTIFFHandler&&) = default;

  void Clear();

  // Clear, then read every page. False for a missing file or a stream that is
  // not a TIFF.
  bool ReadFile(const std::string& FileName);
  bool ReadStream(TVLStream& Stream);
  // Reads every page of another TIFF and inserts them from PageIndex on (an
  // index out of range appends).
  bool InsertTIFFFile(const std::string& FileName, int PageIndex);
  bool InsertTIFFStream(TVLStream& Stream, int PageIndex);

  // Decodes a picture the library reads (the first page of a TIFF, or a JPEG
  // file, which is then kept as a JPEG-compressed page), encodes it as a TIFF
  // page in memory and inserts it. False when the file is missing; an
  // unreadable picture raises.
  bool InsertPageAsFile(const std::string& FileName, int PageIndex);
  bool InsertPageAsStream(TVLStream& Stream, int PageIndex);
  // Encodes Image with Params (its compression and the rest) and inserts it.
  void InsertPageAsImage(TVLBitmap& Image, TIOParams& Params, int PageIndex);

  // Page -1 (or out of range) writes every page, otherwise only that page.
  // WriteFile creates or truncates the file; false when it cannot be created
  // or written.
  bool WriteFile(const std::string& FileName, int Page = -1);
  void WriteStream(TVLStream& Stream, int Page = -1);
  // Writes the page into memory and decodes it into Dest.
  void GetPageBitmap(TVLBitmap& Dest, int Page);

  // Pages. InsertPage adds an empty page (appended when the index is out of
  // range) and returns the index it took.
  int InsertPage(int PageIndex);
  // Copies every tag of SourcePage of Source (which may be this handler).
  int InsertPage(int PageIndex, const TVLTIFFHandler& Source, int SourcePage);
  void DeletePage(int PageIndex);
  void ExchangePage(int Index1, int Index2);
  void MovePage(int CurIndex, int NewIndex);
  int GetPagesCount() const { return static_cast<int>(fPages.size()); }
  int PageCount() const { return GetPagesCount(); }

  // Tags of a page, in the page's order (sorted by code after a read).
  int GetTagsCount(int Page) const;
  int GetTagCode(int Page, int TagIndex) const;
  int GetTagType(int Page, int TagIndex) const;
  int GetTagLength(int Page, int TagIndex) const;  // the count
  int64_t GetTagLengthInBytes(int Page, int TagIndex) const;
  int FindTag(int Page, int TagCode) const;  // index or -1
  void DeleteTag(int Page, int TagIndex);
  // False for offset and sub-directory tags, whose meaning rests on the code.
  bool ChangeTagCode(int Page, int TagIndex, int NewTagCode);

  // Element ArrayIndex as an integer: BYTE, ASCII, UNDEFINED, SBYTE, SHORT,
  // SSHORT, LONG, SLONG; other types and indexes past the count give 0.
  int64_t GetInteger(int Page, int TagIndex, int ArrayIndex = 0) const;
  // The bytes up to the last non-zero one.
  std::string GetString(int Page, int TagIndex) const;
  // RATIONAL, SRATIONAL (a zero denominator counts as 1), FLOAT, DOUBLE; else 0.
  double GetFloat(int Page, int TagIndex, int ArrayIndex = 0) const;
  // By type: ASCII a text, the real types a real, the integer types an integer.
  TVLTagValue GetValue(int Page, int TagIndex, int ArrayIndex = 0) const;
  // The tag's bytes as stored (content byte order); block indexes for
  // offset and sub-directory tags.
  std::vector<uint8_t> GetValueRAW(int Page, int TagIndex) const;

  // Replaces any entry of TagCode by one of count 1 (ASCII: the text and its
  // terminating zero) holding Value converted to TagType. Rationals keep
  // four decimals. Offset and sub-directory codes are refused (false).
  bool SetValue(int Page, int TagCode, const TVLTagValue& Value, int TagType);
  // Replaces any entry of TagCode by Count elements of TagType taken from
  // Data (content byte order); Data must hold exactly Count elements.
  bool SetValueRAW(int Page, int TagCode, int TagType, int Count, std::span<const uint8_t> Data);
  // Copies tag SourceTagIndex of SourcePage of Source (null: this handler)
  // into DestPage, replacing any entry of the same code there.
  void CopyTag(int SourcePage, int SourceTagIndex, int DestPage, const TVLTIFFHandler* Source = nullptr);
  // Writes the tag's data: for offset tags the blocks one after the other,
  // for sub-directory tags the directory; false when the file cannot be written.
  bool SaveTagToFile(int Page, int TagIndex, const std::string& FileName) const;

  // The name of a tag code, or "Unknown".
  static std::string GetTagDescription(int TagCode);

  uint16_t Version() const { return fVersion; }
  void SetVersion(uint16_t v) { fVersion = v; }
  bool LittleEndian() const { return fLittleEndian; }

  std::function<void(int Percent)> OnProgress;
  std::function<void()> OnFinishWork;

  // Page data blocks of a page, in the order of its offset tag (strips or
  // tiles); for tests and tools that compare pixel data without decoding.
  std::vector<std::span<const uint8_t>> PageDataBlocks(int Page, int OffsetTag) const;

 private:
  struct Entry {
    uint16_t Tag = 0;
    uint16_t Type = 0;
    uint32_t Count = 0;
    uint8_t Value[4] = {};  // content byte order: inline data, or a block index
  };
  using Directory = std::vector<Entry>;
  struct Block {
    std::vector<uint8_t> Bytes;
    std::unique_ptr<Directory> Sub;  // set when the block is a sub-directory
  };
  struct ReadState;
  struct WriteState;

  void ReadChain(TVLStream& Stream, int PageIndex);
  Directory ReadDirectory(ReadState& rs, uint32_t Offset, int Depth, int PageNo);
  void ResolveOffsetTags(ReadState& rs, Directory& Dir, int PageNo);
  void ResolveSubDirectories(ReadState& rs, Directory& Dir, int Depth, int PageNo);

  uint32_t WriteDirectory(WriteState& ws, const Directory& Dir, uint32_t& NextFieldPos);
  void WriteEntryData(WriteState& ws, const Entry& In, Entry& Out, std::vector<Entry>& Extra);

  const Directory& PageDir(int Page) const;
  Directory& PageDir(int Page);
  const Entry& EntryAt(int Page, int TagIndex) const;
  // Bytes of an entry's data (inline or its block); empty for offset and sub-directory entries' targets.
  std::span<const uint8_t> EntryData(const Entry& e) const;
  // Block indexes an offset or sub-directory entry points at.
  std::vector<uint32_t> EntryTargets(const Entry& e) const;
  // Points an offset or sub-directory entry at these blocks (the count follows).
  void SetEntryTargets(Entry& e, const std::vector<uint32_t>& Indexes);
  uint32_t NewBlock(std::vector<uint8_t> Bytes);
  uint32_t NewSubBlock(Directory Dir);
  void FreeEntry(const Entry& e);
  void FreeDirectory(const Directory& d);
  // Deep copy of an entry of Source (its blocks copied into this handler).
  Entry CopyEntryFrom(const TVLTIFFHandler& Source, const Entry& e);
  void SetEntryIndex(Entry& e, uint32_t Index) const;
  uint32_t EntryIndex(const Entry& e) const;
  bool IsOffsetTag(int Tag) const;
  int LengthTagOf(int Tag) const;
  static bool IsSubDirTag(int Tag);
  // Whether the value field of the entry holds a block index.
  bool HoldsBlock(const Entry& e) const;
  void ReplaceEntry(Directory& Dir, Entry e);
  void ReportProgress(int Percent);

  std::vector<Directory> fPages;
  std::vector<std::unique_ptr<Block>> fBuffers;
  uint16_t fVersion = kTIFFMagic;
  bool fLittleEndian = true;
  int fLastProgress = -1;
};
