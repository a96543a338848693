/*
 * Holds the pages of a classic TIFF as editable directories and reads, merges, changes and writes
 * them without decoding their image data. Reading copies long values, strips, tiles, tables and
 * sub-directories into slots of fBuffers, and entries keep the slot's index where the file had an
 * offset; writing lays the blocks out again and turns indexes back into offsets. Blocks and inline
 * values stay in the byte order that fLittleEndian names, which the pages therefore share.
 * Pictures pass through a TIFF in memory, so they take the same route as files.
 */
#include "tiff/TIFFHandler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "imaging/Exception.h"
#include "tiff/JPEGCodec.h"
#include "tiff/TIFFHeader.h"
#include "tiff/TIFFReader.h"
#include "tiff/TIFFTagInfo.h"
#include "tiff/TIFFWriter.h"

namespace {

// Sub-directories inside sub-directories (EXIF holds the interoperability
// directory); deeper nesting is no real file.
constexpr int kMaxSubDirDepth = 4;

// Values are kept as raw bytes in the file's order and are not swapped on merging, so one handler
// can hold a single byte order.
const char* const kMergeError = "BigEndian files cannot be merged with LittleEndian content";

[[noreturn]] void Refuse(const std::string& why) { throw EVLException(why); }

std::string PageText(int PageNo) { return "page " + std::to_string(PageNo); }

}  // namespace

// What one read of a file needs: the stream, the directories seen (loops)
// and the bytes copied so far (overlapping blocks must not multiply memory).
struct TVLTIFFHandler::ReadState {
  TVLStream& Stream;
  uint64_t Size;
  bool LittleEndian;
  std::unordered_set<uint32_t> Visited;
  uint64_t Copied = 0;
  uint64_t CopyLimit;

  // Size is declared before CopyLimit and so is initialised first, which the limit relies on. A
  // file of 1000 bytes may be copied up to 2 x 1000 + 1048576 = 1050576 bytes in all.
  ReadState(TVLStream& s, bool le) : Stream(s), Size(static_cast<uint64_t>(std::max<int64_t>(0, s.Size()))),
                                     LittleEndian(le), CopyLimit(Size * 2 + (1u << 20)) {}

  bool ReadAt(uint64_t Offset, void* Out, size_t Count) {
    // Subtracting after the first test cannot wrap, whereas Offset + Count could for large values.
    if (Offset > Size || Count > Size - Offset) return false;
    return Stream.SetPosition(static_cast<int64_t>(Offset)) && Stream.ReadBuffer(Out, Count);
  }
  // Bytes [Offset, Offset + Count) of the file as a new block's content.
  std::vector<uint8_t> Copy(uint64_t Offset, uint64_t Count, const std::string& What) {
    if (Offset > Size || Count > Size - Offset) Refuse(What + " lies outside the file");
    Copied += Count;
    // The sum is tested before the allocation, so many entries that point at the same large block
    // are refused before they use up memory.
    if (Copied > CopyLimit) Refuse("TIFF data blocks overlap: " + What + " would make the content far larger than the file");
    std::vector<uint8_t> bytes(static_cast<size_t>(Count));
    if (Count && !ReadAt(Offset, bytes.data(), bytes.size())) Refuse(What + " cannot be read");
    return bytes;
  }
};

struct TVLTIFFHandler::WriteState {
  TVLStream& Stream;
  bool LittleEndian;

  uint32_t Pos() const {
    // Positions go into the file as 32-bit offsets, so one past 4294967295 has to stop the writing
    // instead of being cut off.
    const int64_t p = Stream.Position();
    if (p < 0 || p > int64_t(std::numeric_limits<uint32_t>::max())) Refuse("TIFF file would exceed 4 GB");
    return static_cast<uint32_t>(p);
  }
  void Put(const void* Data, size_t Count) {
    if (Count && !Stream.WriteBuffer(Data, Count)) Refuse("Cannot write the TIFF data");
  }
  void Put16(uint16_t v) {
    uint8_t b[2];
    VLStore16(b, v, LittleEndian);
    Put(b, 2);
  }
  void Put32(uint32_t v) {
    uint8_t b[4];
    VLStore32(b, v, LittleEndian);
    Put(b, 4);
  }
  void Align() {
    if (Pos() & 1) {
      const uint8_t zero = 0;
      Put(&zero, 1);
    }
  }
  void Patch32(uint32_t At, uint32_t v) {
    const int64_t back = Stream.Position();
    if (!Stream.SetPosition(At)) Refuse("Cannot write the TIFF data");
    Put32(v);
    if (!Stream.SetPosition(back)) Refuse("Cannot write the TIFF data");
  }
};

TVLTIFFHandler::TVLTIFFHandler() = default;
TVLTIFFHandler::TVLTIFFHandler(const std::string& FileName) { ReadFile(FileName); }
TVLTIFFHandler::TVLTIFFHandler(TVLStream& Stream) { ReadStream(Stream); }
TVLTIFFHandler::~TVLTIFFHandler() = default;

void TVLTIFFHandler::Clear() {
  fPages.clear();
  fBuffers.clear();
  fVersion = kTIFFMagic;
  fLittleEndian = true;
}

// ---------------------------------------------------------------- reading

bool TVLTIFFHandler::ReadFile(const std::string& FileName) {
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) return false;
  return ReadStream(*s);
}

bool TVLTIFFHandler::ReadStream(TVLStream& Stream) {
  Clear();
  return InsertTIFFStream(Stream, 0);
}

bool TVLTIFFHandler::InsertTIFFFile(const std::string& FileName, int PageIndex) {
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) return false;
  return InsertTIFFStream(*s, PageIndex);
}

// Reads the whole chain into a local list and adds it to fPages in one step at the end. The header
// is read at the current position, but the offsets in it count from the beginning of the stream.
bool TVLTIFFHandler::InsertTIFFStream(TVLStream& Stream, int PageIndex) {
  if (PageIndex < 0 || PageIndex > GetPagesCount()) PageIndex = GetPagesCount();
  uint8_t head[8];
  const int64_t start = Stream.Position();
  if (start < 0 || !Stream.ReadBuffer(head, sizeof head)) return false;
  bool le;
  if (head[0] == 'I' && head[1] == 'I')
    le = true;
  else if (head[0] == 'M' && head[1] == 'M')
    le = false;
  else
    return false;
  const uint16_t version = VLLoad16(head + 2, le);
  if (version == kBigTIFFMagic) Refuse("BigTIFF unsupported by TVLTIFFHandler");
  if (!fPages.empty() && le != fLittleEndian) Refuse(kMergeError);
  const bool adopt = fPages.empty();
  const bool oldOrder = fLittleEndian;
  const uint16_t oldVersion = fVersion;
  // Set before any directory is read: SetEntryIndex stores block indexes in fLittleEndian order,
  // and IsOffsetTag asks fVersion which tags hold offsets.
  if (adopt) {
    fLittleEndian = le;
    fVersion = version;
  }
  // A refused file leaves the handler as it was: its blocks are dropped again.
  const size_t blocksBefore = fBuffers.size();
  try {
    ReadState rs(Stream, le);
    std::vector<Directory> pages;
    uint32_t offset = VLLoad32(head + 4, le);
    fLastProgress = -1;
    while (offset != 0) {
      if (offset < 8) Refuse("The directory of " + PageText(PageIndex + int(pages.size())) + " points into the header");
      if (offset >= rs.Size) break;  // a chain that runs past the end ends there
      if (rs.Visited.count(offset)) Refuse("The TIFF directory chain loops back to an earlier directory");
      uint8_t countBytes[2];
      if (!rs.ReadAt(offset, countBytes, 2)) break;
      const uint16_t n = VLLoad16(countBytes, le);
      pages.push_back(ReadDirectory(rs, offset, 0, PageIndex + int(pages.size())));
      if (rs.Size) ReportProgress(int(uint64_t(offset) * 100 / rs.Size));
      uint8_t next[4];
      // The next field follows the entries: a directory at 8 with 10 entries has it at 8 + 2 + 120
      // = 130. If it cannot be read, the pages found so far are kept.
      if (!rs.ReadAt(uint64_t(offset) + 2 + uint64_t(n) * 12, next, 4)) break;
      const uint32_t nextOffset = VLLoad32(next, le);
      // A directory that names itself as its successor ends the chain quietly; a link to another
      // one already read is refused at the top of the loop.
      if (nextOffset == offset) break;
      offset = nextOffset;
    }
    fPages.insert(fPages.begin() + PageIndex, std::make_move_iterator(pages.begin()),
                  std::make_move_iterator(pages.end()));
  } catch (...) {
    // Reading appends its blocks, so cutting the list back to its former length removes exactly
    // the ones this call made.
    fBuffers.resize(blocksBefore);
    if (adopt) {
      fLittleEndian = oldOrder;
      fVersion = oldVersion;
    }
    throw;
  }
  if (OnFinishWork) OnFinishWork();
  return true;
}

// Works in three passes: entries with their long values first, then the blocks that offset tags
// point to, then sub-directories, which come back here through ResolveSubDirectories. A directory
// cut off by the end of the file keeps the entries before the cut.
TVLTIFFHandler::Directory TVLTIFFHandler::ReadDirectory(ReadState& rs, uint32_t Offset, int Depth, int PageNo) {
  // Marked before its sub-directories are read, so one that points back at its own parent is
  // caught.
  rs.Visited.insert(Offset);
  Directory dir;
  uint8_t countBytes[2];
  if (!rs.ReadAt(Offset, countBytes, 2)) return dir;
  const uint16_t n = VLLoad16(countBytes, rs.LittleEndian);
  // The entry count is the file's claim, so the reservation is limited to what the remaining bytes
  // could hold.
  dir.reserve(std::min<size_t>(n, (rs.Size - Offset) / 12));
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t raw[12];
    if (!rs.ReadAt(uint64_t(Offset) + 2 + uint64_t(i) * 12, raw, 12)) break;  // truncated: keep what was read
    Entry e;
    e.Tag = VLLoad16(raw, rs.LittleEndian);
    e.Type = VLLoad16(raw + 2, rs.LittleEndian);
    e.Count = VLLoad32(raw + 4, rs.LittleEndian);
    std::memcpy(e.Value, raw + 8, 4);
    const int ts = TypeSize(e.Type);
    // A type we do not know has no known size, so its data could not be moved with it.
    if (ts == 0) continue;
    const uint64_t len = uint64_t(e.Count) * uint64_t(ts);
    // Up to four bytes sit in the entry itself, so two SHORTs stay inline. Three take 6 bytes; the
    // field is then an offset, which is replaced by the index of the copied block.
    if (len > 4) {
      const uint32_t at = VLLoad32(e.Value, rs.LittleEndian);
      SetEntryIndex(e, NewBlock(rs.Copy(at, len, "The data of tag " + std::to_string(e.Tag) + " of " + PageText(PageNo))));
    }
    dir.push_back(e);
  }
  // Waits until the entries are read, because the length tag that an offset tag needs may come
  // after it, as StripByteCounts (279) does after StripOffsets (273).
  ResolveOffsetTags(rs, dir, PageNo);
  // An old-style JPEG page that has its whole stream drops the strip view of it
  // and the separate tables, which the stream repeats.
  auto has = [&](int tag) { return std::any_of(dir.begin(), dir.end(), [tag](const Entry& x) { return x.Tag == tag; }); };
  const auto comp = std::find_if(dir.begin(), dir.end(), [](const Entry& x) { return x.Tag == kTagCompression; });
  const bool oldJPEG = comp != dir.end() && comp->Count >= 1 &&
                       ((comp->Type == vlttSHORT && VLLoad16(comp->Value, rs.LittleEndian) == kCompressionOldJPEG) ||
                        (comp->Type == vlttLONG && VLLoad32(comp->Value, rs.LittleEndian) == kCompressionOldJPEG));
  if (oldJPEG &&
      has(kTagStripOffsets) && has(kTagJPEGInterchangeFormat)) {
    // Walking backwards keeps the indexes still to be visited valid after an erase. FreeEntry has
    // to come first, as the entry holds the indexes of its blocks. WriteDirectory adds a strip
    // entry again for such pages.
    for (size_t i = dir.size(); i-- > 0;) {
      const int t = dir[i].Tag;
      if (t == kTagStripOffsets || (t >= kTagJPEGQTables && t <= kTagJPEGACTables)) {
        FreeEntry(dir[i]);
        dir.erase(dir.begin() + static_cast<ptrdiff_t>(i));
      }
    }
  }
  ResolveSubDirectories(rs, dir, Depth, PageNo);
  // Stable, so duplicates of a tag keep their file order and FindTag finds the first of them.
  std::stable_sort(dir.begin(), dir.end(), [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
  return dir;
}

// Elements of an entry still in its file form (inline or in a plain block).
static std::vector<uint64_t> FileElements(std::span<const uint8_t> Data, int Type, uint32_t Count, bool LittleEndian) {
  const int ts = TypeSize(Type);
  std::vector<uint64_t> out;
  if (ts == 0) return out;
  // The claimed count is cut to what the bytes hold, so decoding stays inside Data.
  const size_t n = std::min<size_t>(Count, Data.size() / static_cast<size_t>(ts));
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(VLDecodeElement(Data.data() + i * size_t(ts), Type, LittleEndian));
  return out;
}

// Replaces file offsets by block indexes: gathers the offsets and their lengths, copies each range
// into a block of its own and stores the indexes in the entry. Afterwards the type is LONG,
// whatever the file used.
void TVLTIFFHandler::ResolveOffsetTags(ReadState& rs, Directory& Dir, int PageNo) {
  for (Entry& e : Dir) {
    if (!IsOffsetTag(e.Tag)) continue;
    const std::string what = "The data of tag " + std::to_string(e.Tag) + " of " + PageText(PageNo);
    if (e.Type != vlttSHORT && e.Type != vlttLONG && e.Type != vlttIFD) Refuse(what + " has offsets of type " + std::to_string(e.Type));
    std::span<const uint8_t> data = uint64_t(e.Count) * TypeSize(e.Type) > 4
                                        ? std::span<const uint8_t>(fBuffers[EntryIndex(e)]->Bytes)
                                        : std::span<const uint8_t>(e.Value, 4);
    const std::vector<uint64_t> offsets = FileElements(data, e.Type, e.Count, rs.LittleEndian);
    std::vector<uint64_t> lengths;
    const int lengthTag = LengthTagOf(e.Tag);
    if (lengthTag) {
      const auto it = std::find_if(Dir.begin(), Dir.end(), [lengthTag](const Entry& x) { return x.Tag == lengthTag; });
      if (it == Dir.end()) Refuse(what + " has no length tag " + std::to_string(lengthTag));
      const std::span<const uint8_t> ld = uint64_t(it->Count) * TypeSize(it->Type) > 4
                                              ? std::span<const uint8_t>(fBuffers[EntryIndex(*it)]->Bytes)
                                              : std::span<const uint8_t>(it->Value, 4);
      lengths = FileElements(ld, it->Type, it->Count, rs.LittleEndian);
    } else {
      // Old-style JPEG tables carry no lengths: a quantisation table is 64
      // bytes, a Huffman table 16 counts and the values they count.
      for (uint64_t off : offsets) {
        if (e.Tag == kTagJPEGQTables) {
          lengths.push_back(64);
          continue;
        }
        uint8_t counts[16];
        if (!rs.ReadAt(off, counts, sizeof counts)) Refuse(what + " lies outside the file");
        // Starts from the 16 count bytes themselves; counts that add up to 12 make a table of 28
        // bytes.
        uint64_t sum = 16;
        for (uint8_t c : counts) sum += c;
        lengths.push_back(sum);
      }
    }
    if (lengths.size() < offsets.size()) Refuse(what + " has fewer lengths than offsets");
    std::vector<uint32_t> indexes;
    indexes.reserve(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i) indexes.push_back(NewBlock(rs.Copy(offsets[i], lengths[i], what)));
    // The list of file offsets has served. It must go before Type and Value change, because the
    // size test and EntryIndex still describe the old list. Two SHORT offsets were inline and had
    // no list to free, yet get one below, since indexes take four bytes each.
    if (uint64_t(e.Count) * TypeSize(e.Type) > 4) fBuffers[EntryIndex(e)].reset();
    e.Type = vlttLONG;
    SetEntryTargets(e, indexes);
  }
}

void TVLTIFFHandler::ResolveSubDirectories(ReadState& rs, Directory& Dir, int Depth, int PageNo) {
  for (Entry& e : Dir) {
    if (!IsSubDirTag(e.Tag)) continue;
    const std::string what = "The sub-directory " + std::to_string(e.Tag) + " of " + PageText(PageNo);
    if (e.Type != vlttLONG && e.Type != vlttIFD) Refuse(what + " has pointers of type " + std::to_string(e.Type));
    // Pages have depth 0, so sub-directories at depths 1 to 3 are read and one that would be at
    // depth 4 is refused, which bounds the recursion.
    if (Depth + 1 >= kMaxSubDirDepth) Refuse(what + " is nested too deeply");
    const bool inBlock = uint64_t(e.Count) * 4 > 4;
    const std::span<const uint8_t> data = inBlock ? std::span<const uint8_t>(fBuffers[EntryIndex(e)]->Bytes)
                                                  : std::span<const uint8_t>(e.Value, 4);
    const std::vector<uint64_t> offsets = FileElements(data, e.Type, e.Count, rs.LittleEndian);
    std::vector<uint32_t> indexes;
    for (uint64_t off : offsets) {
      if (off < 8) Refuse(what + " points into the header");
      if (off >= rs.Size) Refuse(what + " lies outside the file");
      // Visited also holds the pages of the main chain read so far, so a pointer to one of those
      // is refused as well.
      if (rs.Visited.count(static_cast<uint32_t>(off))) Refuse(what + " points back to a directory already read");
      indexes.push_back(NewSubBlock(ReadDirectory(rs, static_cast<uint32_t>(off), Depth + 1, PageNo)));
    }
    if (inBlock) fBuffers[EntryIndex(e)].reset();
    SetEntryTargets(e, indexes);
  }
}

// ---------------------------------------------------------------- writing

bool TVLTIFFHandler::WriteFile(const std::string& FileName, int Page) {
  auto s = TVLFileStream::Open(FileName, vlfmCreate);
  if (!s) return false;
  // WriteStream throws with a reason; here the reason is dropped and false returned, so callers
  // that want the message write to a stream themselves.
  try {
    WriteStream(*s, Page);
  } catch (const EVLException&) {
    return false;
  }
  return true;
}

// Writes at the current position, but the offsets count from the beginning of the stream. A Page
// outside the valid range, -1 for instance, means all pages.
void TVLTIFFHandler::WriteStream(TVLStream& Stream, int Page) {
  WriteState ws{Stream, fLittleEndian};
  const uint32_t start = ws.Pos();
  const uint8_t mark = fLittleEndian ? 'I' : 'M';
  ws.Put(&mark, 1);
  ws.Put(&mark, 1);
  ws.Put16(fVersion);
  ws.Put32(start + 8);
  std::vector<int> pages;
  if (Page < 0 || Page >= GetPagesCount()) {
    for (int i = 0; i < GetPagesCount(); ++i) pages.push_back(i);
  } else {
    pages.push_back(Page);
  }
  // The header's first-directory field, then each directory's next field, is
  // patched to the directory written after it; the last keeps 0.
  uint32_t linkField = start + 4;
  fLastProgress = -1;
  for (size_t i = 0; i < pages.size(); ++i) {
    uint32_t nextField = 0;
    const uint32_t pos = WriteDirectory(ws, fPages[static_cast<size_t>(pages[i])], nextField);
    // With start 0 and a first page of 10 entries, the field at 4 gets the directory position 8,
    // and the link moves to 8 + 2 + 120 = 130, where the second page's position will go.
    ws.Patch32(linkField, pos);
    linkField = nextField;
    ReportProgress(static_cast<int>(i * 100 / pages.size()));
  }
  // Without pages the provisional offset written with the header would point at nothing, so it
  // becomes 0.
  if (pages.empty()) ws.Patch32(linkField, 0);
  if (OnFinishWork) OnFinishWork();
}

// Reserves the directory's space, appends the data of its entries, and goes back to fill in the
// entries once their offsets are known. Nested directories are written in between by the same
// method. A copy is sorted, since editing can leave the tags in any order while TIFF wants them
// ascending.
uint32_t TVLTIFFHandler::WriteDirectory(WriteState& ws, const Directory& Dir, uint32_t& NextFieldPos) {
  Directory sorted = Dir;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
  auto has = [&](int tag) { return std::any_of(sorted.begin(), sorted.end(), [tag](const Entry& x) { return x.Tag == tag; }); };
  // ReadDirectory may have removed the strip entry of such a page. One that points into the
  // interchange stream is put back, and it counts towards n because the space is reserved before
  // the entry is made.
  const bool addStrip = has(kTagJPEGInterchangeFormat) && !has(kTagStripOffsets);
  const size_t n = sorted.size() + (addStrip ? 1 : 0);
  if (n > 0xFFFF) Refuse("A directory has more than 65535 entries");
  ws.Align();
  const uint32_t dirPos = ws.Pos();
  ws.Put16(static_cast<uint16_t>(n));
  // The last 4 zero bytes are the next field; they mark the end of the chain unless WriteStream
  // patches them.
  const std::vector<uint8_t> reserved(n * 12 + 4, 0);
  ws.Put(reserved.data(), reserved.size());
  Directory out;
  out.reserve(n);
  std::vector<Entry> extra;
  for (const Entry& e : sorted) {
    Entry o = e;
    WriteEntryData(ws, e, o, extra);
    out.push_back(o);
  }
  // WriteEntryData makes the extra entry for an interchange stream in any case; it is used just
  // when strip offsets are missing. The second sort is needed because tag 273 belongs before the
  // interchange tag 513 that produced it.
  if (addStrip) out.insert(out.end(), extra.begin(), extra.end());
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.Tag < b.Tag; });
  const int64_t end = ws.Stream.Position();
  if (!ws.Stream.SetPosition(dirPos + 2)) Refuse("Cannot write the TIFF data");
  for (const Entry& e : out) {
    ws.Put16(e.Tag);
    ws.Put16(e.Type);
    ws.Put32(e.Count);
    // Value already has the file's byte order, so it goes out unswapped while the numeric fields
    // are converted.
    ws.Put(e.Value, 4);
  }
  if (!ws.Stream.SetPosition(end)) Refuse("Cannot write the TIFF data");
  NextFieldPos = dirPos + 2 + static_cast<uint32_t>(n * 12);
  return dirPos;
}

void TVLTIFFHandler::WriteEntryData(WriteState& ws, const Entry& In, Entry& Out, std::vector<Entry>& Extra) {
  const bool offsets = IsOffsetTag(In.Tag), subdirs = IsSubDirTag(In.Tag);
  if (!offsets && !subdirs) {
    if (HoldsBlock(In)) {
      ws.Align();
      VLStore32(Out.Value, ws.Pos(), fLittleEndian);
      const std::span<const uint8_t> data = EntryData(In);
      ws.Put(data.data(), data.size());
    }
    return;
  }
  std::vector<uint32_t> positions;
  for (uint32_t idx : EntryTargets(In)) {
    const Block* b = idx < fBuffers.size() ? fBuffers[idx].get() : nullptr;
    // Freed slots stay in fBuffers as null, so a stale index is noticed here and stops the
    // writing.
    if (!b) Refuse("Tag " + std::to_string(In.Tag) + " refers to a data block that is gone");
    if (subdirs) {
      if (!b->Sub) Refuse("Tag " + std::to_string(In.Tag) + " does not hold a directory");
      uint32_t next = 0;
      positions.push_back(WriteDirectory(ws, *b->Sub, next));  // its next field stays 0
    } else {
      positions.push_back(ws.Pos());
      ws.Put(b->Bytes.data(), b->Bytes.size());
      if (In.Tag == kTagJPEGInterchangeFormat && Extra.empty()) {
        // The strip view of an interchange stream starts at its first scan.
        const auto& bytes = b->Bytes;
        // FF DA is the JPEG start-of-scan marker. Found at byte 600 of a stream written at 2000,
        // it gives a strip offset of 2600; if there is none, sos stays 0 and the strip begins with
        // the stream.
        size_t sos = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i)
          if (bytes[i] == 0xFF && bytes[i + 1] == 0xDA) {
            sos = i;
            break;
          }
        Entry strip;
        strip.Tag = kTagStripOffsets;
        strip.Type = vlttLONG;
        strip.Count = 1;
        VLStore32(strip.Value, positions.back() + static_cast<uint32_t>(sos), fLittleEndian);
        Extra.push_back(strip);
      }
    }
  }
  if (offsets) Out.Type = vlttLONG;
  Out.Count = static_cast<uint32_t>(positions.size());
  std::memset(Out.Value, 0, 4);
  // One position fits in the entry; three make a list of 12 bytes written after the data, with the
  // position of the list in the entry. With none, the value stays 0.
  if (positions.size() == 1) {
    VLStore32(Out.Value, positions[0], fLittleEndian);
  } else if (positions.size() > 1) {
    ws.Align();
    VLStore32(Out.Value, ws.Pos(), fLittleEndian);
    for (uint32_t p : positions) ws.Put32(p);
  }
}

// ---------------------------------------------------------------- images

bool TVLTIFFHandler::InsertPageAsFile(const std::string& FileName, int PageIndex) {
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) return false;
  return InsertPageAsStream(*s, PageIndex);
}

// Decides by the first bytes, FF D8 being the JPEG start marker, decodes the picture to a bitmap
// and lets InsertPageAsImage encode it again, so the page holds newly encoded data. Of a TIFF it
// takes the first page. Content that cannot be used throws instead of returning false.
bool TVLTIFFHandler::InsertPageAsStream(TVLStream& Stream, int PageIndex) {
  const int64_t start = Stream.Position();
  uint8_t magic[4] = {};
  if (start < 0 || !Stream.ReadBuffer(magic, 4)) Refuse("The picture is empty or cannot be read");
  Stream.SetPosition(start);
  TVLBitmap bmp;
  TIOParams params;
  if ((magic[0] == 'I' && magic[1] == 'I') || (magic[0] == 'M' && magic[1] == 'M')) {
    int pages = 0;
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    params.SetTIFF_ImageIndex(0);
    TIFFLoadPage(&bmp, Stream, pages, {.TranslateBase = false}, progress, params);
    if (aborting || bmp.Width() <= 0) Refuse("The picture cannot be decoded");
  } else if (magic[0] == 0xFF && magic[1] == 0xD8) {
    const int64_t size = Stream.Size() - start;
    if (size <= 0 || size > (int64_t(1) << 30)) Refuse("The JPEG picture is too large");
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!Stream.ReadBuffer(data.data(), data.size())) Refuse("The JPEG picture cannot be read");
    TVLJpegImage img;
    if (!VLJpegDecode({}, data, vljhAuto, size_t(1) << 31, img) || !img.Error.empty())
      Refuse("The JPEG picture cannot be decoded" + (img.Error.empty() ? std::string() : ": " + img.Error));
    if (img.Components != 1 && img.Components != 3) Refuse("The JPEG picture has an unsupported colour space");
    if (!bmp.Allocate(img.Width, img.Height, img.Components == 1 ? vl8g : vl24RGB)) Refuse("Bitmap is unavailable");
    const size_t rowBytes = size_t(img.Width) * size_t(img.Components);
    // Source rows are packed at rowBytes, while each destination row is asked of the bitmap, whose
    // rows may be spaced differently.
    for (int y = 0; y < img.Height; ++y) {
      uint8_t* dst = bmp.GetScanline(y);
      const uint8_t* src = img.Pixels.data() + size_t(y) * rowBytes;
      if (img.Components == 1) {
        std::memcpy(dst, src, rowBytes);
      } else {
        for (int x = 0; x < img.Width; ++x) {  // R,G,B to the bitmap's B,G,R
          dst[x * 3] = src[x * 3 + 2];
          dst[x * 3 + 1] = src[x * 3 + 1];
          dst[x * 3 + 2] = src[x * 3];
        }
      }
    }
    params.TIFF_Compression = ioTIFF_JPEG;
  } else {
    Refuse("Unsupported image format");
  }
  InsertPageAsImage(bmp, params, PageIndex);
  return true;
}

// The image is saved as a TIFF of its own in memory and then merged like a file. The stream has to
// be rewound in between, because InsertTIFFStream reads from the current position.
void TVLTIFFHandler::InsertPageAsImage(TVLBitmap& Image, TIOParams& Params, int PageIndex) {
  TVLMemoryStream mem;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIFFSavePage(mem, false, &Image, progress, Params);
  if (aborting) Refuse("The image cannot be encoded as TIFF");
  mem.SetPosition(0);
  if (!fPages.empty() && !fLittleEndian) Refuse(kMergeError);  // the writer writes little-endian pages
  InsertTIFFStream(mem, PageIndex);
}

void TVLTIFFHandler::GetPageBitmap(TVLBitmap& Dest, int Page) {
  // Called for its range check: WriteStream would take a page that does not exist as a request for
  // all pages, and the first would be decoded instead.
  PageDir(Page);
  TVLMemoryStream mem;
  WriteStream(mem, Page);
  mem.SetPosition(0);
  int pages = 0;
  bool aborting = false;
  TProgressRec progress;
  progress.Aborting = &aborting;
  TIOParams params;
  params.SetTIFF_ImageIndex(0);
  TIFFLoadPage(&Dest, mem, pages, {.TranslateBase = false}, progress, params);
  if (aborting) Refuse("The page cannot be decoded");
}

// ---------------------------------------------------------------- pages

const TVLTIFFHandler::Directory& TVLTIFFHandler::PageDir(int Page) const {
  if (Page < 0 || Page >= GetPagesCount()) Refuse("Page " + std::to_string(Page) + " does not exist");
  return fPages[static_cast<size_t>(Page)];
}
TVLTIFFHandler::Directory& TVLTIFFHandler::PageDir(int Page) {
  return const_cast<Directory&>(std::as_const(*this).PageDir(Page));
}

int TVLTIFFHandler::InsertPage(int PageIndex) {
  if (PageIndex < 0 || PageIndex > GetPagesCount()) PageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + PageIndex, Directory{});
  return PageIndex;
}

int TVLTIFFHandler::InsertPage(int PageIndex, const TVLTIFFHandler& Source, int SourcePage) {
  const Directory& src = Source.PageDir(SourcePage);
  if (&Source != this && !fPages.empty() && Source.fLittleEndian != fLittleEndian) Refuse(kMergeError);
  // An empty handler takes over the source's byte order before any entry is copied, since
  // SetEntryIndex writes indexes in that order.
  if (fPages.empty() && &Source != this) {
    fLittleEndian = Source.fLittleEndian;
    fVersion = Source.fVersion;
  }
  Directory copy;
  copy.reserve(src.size());
  // The copy is complete before fPages changes: with Source being this handler, the insertion
  // could move the directories and leave src dangling.
  for (const Entry& e : src) copy.push_back(CopyEntryFrom(Source, e));
  if (PageIndex < 0 || PageIndex > GetPagesCount()) PageIndex = GetPagesCount();
  fPages.insert(fPages.begin() + PageIndex, std::move(copy));
  return PageIndex;
}

void TVLTIFFHandler::DeletePage(int PageIndex) {
  // The freed slots become null but stay in the list, so block indexes held by other pages keep
  // their meaning.
  FreeDirectory(PageDir(PageIndex));
  fPages.erase(fPages.begin() + PageIndex);
}

void TVLTIFFHandler::ExchangePage(int Index1, int Index2) { std::swap(PageDir(Index1), PageDir(Index2)); }

void TVLTIFFHandler::MovePage(int CurIndex, int NewIndex) {
  PageDir(CurIndex);
  PageDir(NewIndex);
  // NewIndex counts after the removal: moving 0 to 2 in A, B, C leaves B, C and then gives B, C,
  // A. Both indexes were checked before, so a bad one cannot lose the page half way.
  Directory d = std::move(fPages[static_cast<size_t>(CurIndex)]);
  fPages.erase(fPages.begin() + CurIndex);
  fPages.insert(fPages.begin() + NewIndex, std::move(d));
}

// ---------------------------------------------------------------- tags

const TVLTIFFHandler::Entry& TVLTIFFHandler::EntryAt(int Page, int TagIndex) const {
  const Directory& d = PageDir(Page);
  if (TagIndex < 0 || TagIndex >= static_cast<int>(d.size()))
    Refuse("Tag index " + std::to_string(TagIndex) + " does not exist on page " + std::to_string(Page));
  return d[static_cast<size_t>(TagIndex)];
}

int TVLTIFFHandler::GetTagsCount(int Page) const { return static_cast<int>(PageDir(Page).size()); }
int TVLTIFFHandler::GetTagCode(int Page, int TagIndex) const { return EntryAt(Page, TagIndex).Tag; }
int TVLTIFFHandler::GetTagType(int Page, int TagIndex) const { return EntryAt(Page, TagIndex).Type; }
int TVLTIFFHandler::GetTagLength(int Page, int TagIndex) const {
  return static_cast<int>(std::min<uint32_t>(EntryAt(Page, TagIndex).Count, std::numeric_limits<int>::max()));
}
int64_t TVLTIFFHandler::GetTagLengthInBytes(int Page, int TagIndex) const {
  const Entry& e = EntryAt(Page, TagIndex);
  return int64_t(e.Count) * TypeSize(e.Type);
}

int TVLTIFFHandler::FindTag(int Page, int TagCode) const {
  const Directory& d = PageDir(Page);
  // Tag indexes are positions in the directory; SetValue and DeleteTag can shift them, so they
  // have to be looked up again after a change.
  for (size_t i = 0; i < d.size(); ++i)
    if (d[i].Tag == TagCode) return static_cast<int>(i);
  return -1;
}

void TVLTIFFHandler::DeleteTag(int Page, int TagIndex) {
  const Entry& e = EntryAt(Page, TagIndex);
  // The blocks go first, while e is still valid; the erase below invalidates the reference.
  FreeEntry(e);
  Directory& d = PageDir(Page);
  d.erase(d.begin() + TagIndex);
}

bool TVLTIFFHandler::ChangeTagCode(int Page, int TagIndex, int NewTagCode) {
  const Entry& e = EntryAt(Page, TagIndex);
  // For offset and sub-directory tags Value leads to blocks, for other tags it is plain data, so a
  // change across that line would give the stored bytes another meaning. The entry keeps its
  // place, and WriteDirectory sorts.
  if (IsOffsetTag(e.Tag) || IsSubDirTag(e.Tag) || IsOffsetTag(NewTagCode) || IsSubDirTag(NewTagCode)) return false;
  if (NewTagCode < 0 || NewTagCode > 0xFFFF) return false;
  PageDir(Page)[static_cast<size_t>(TagIndex)].Tag = static_cast<uint16_t>(NewTagCode);
  return true;
}

int64_t TVLTIFFHandler::GetInteger(int Page, int TagIndex, int ArrayIndex) const {
  const Entry& e = EntryAt(Page, TagIndex);
  if (ArrayIndex < 0 || uint32_t(ArrayIndex) >= e.Count) return 0;
  const int ts = TypeSize(e.Type);
  const std::span<const uint8_t> data = EntryData(e);
  // Guards against a block that is missing or shorter than Count says. Offset and sub-directory
  // entries with targets have no plain data, so they read as 0.
  if (size_t(ArrayIndex + 1) * size_t(ts) > data.size()) return 0;
  const uint8_t* p = data.data() + size_t(ArrayIndex) * size_t(ts);
  switch (e.Type) {
    case vlttBYTE: case vlttASCII: case vlttUNDEFINED: return p[0];
    case vlttSBYTE: return static_cast<int8_t>(p[0]);
    case vlttSHORT: return VLLoad16(p, fLittleEndian);
    case vlttSSHORT: return static_cast<int16_t>(VLLoad16(p, fLittleEndian));
    case vlttLONG: return VLLoad32(p, fLittleEndian);
    case vlttSLONG: return static_cast<int32_t>(VLLoad32(p, fLittleEndian));
    default: return 0;
  }
}

std::string TVLTIFFHandler::GetString(int Page, int TagIndex) const {
  const std::span<const uint8_t> data = EntryData(EntryAt(Page, TagIndex));
  // Trailing zero bytes are dropped, while zeros between the strings of a multi-part value stay.
  // The type is not checked, so any plain tag can be read as text.
  size_t n = data.size();
  while (n > 0 && data[n - 1] == 0) --n;
  return std::string(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
}

double TVLTIFFHandler::GetFloat(int Page, int TagIndex, int ArrayIndex) const {
  const Entry& e = EntryAt(Page, TagIndex);
  if (ArrayIndex < 0 || uint32_t(ArrayIndex) >= e.Count) return 0;
  const int ts = TypeSize(e.Type);
  const std::span<const uint8_t> data = EntryData(e);
  if (ts == 0 || size_t(ArrayIndex + 1) * size_t(ts) > data.size()) return 0;
  const uint8_t* p = data.data() + size_t(ArrayIndex) * size_t(ts);
  switch (e.Type) {
    case vlttRATIONAL: {
      const uint32_t num = VLLoad32(p, fLittleEndian), den = VLLoad32(p + 4, fLittleEndian);
      // A zero denominator counts as 1, so 300/0 reads as 300 and not as infinity.
      return double(num) / double(den ? den : 1);
    }
    case vlttSRATIONAL: {
      const int32_t num = static_cast<int32_t>(VLLoad32(p, fLittleEndian));
      const int32_t den = static_cast<int32_t>(VLLoad32(p + 4, fLittleEndian));
      return double(num) / double(den ? den : 1);
    }
    case vlttFLOAT: {
      const uint32_t bits = VLLoad32(p, fLittleEndian);
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case vlttDOUBLE: {
      const uint64_t bits = VLLoad64(p, fLittleEndian);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default: return 0;
  }
}

// Chooses the getter by the stored type; for ASCII the whole text is returned and ArrayIndex has
// no effect. A type without a getter, such as vlttIFD, gives monostate, which callers can tell
// from a real 0.
TVLTagValue TVLTIFFHandler::GetValue(int Page, int TagIndex, int ArrayIndex) const {
  switch (GetTagType(Page, TagIndex)) {
    case vlttASCII: return GetString(Page, TagIndex);
    case vlttRATIONAL: case vlttSRATIONAL: case vlttFLOAT: case vlttDOUBLE: return GetFloat(Page, TagIndex, ArrayIndex);
    case vlttBYTE: case vlttSBYTE: case vlttUNDEFINED: case vlttSHORT: case vlttSSHORT: case vlttLONG: case vlttSLONG:
      return GetInteger(Page, TagIndex, ArrayIndex);
    default: return std::monostate{};
  }
}

std::vector<uint8_t> TVLTIFFHandler::GetValueRAW(int Page, int TagIndex) const {
  const Entry& e = EntryAt(Page, TagIndex);
  if (!HoldsBlock(e)) {
    const size_t n = std::min<size_t>(4, size_t(e.Count) * size_t(TypeSize(e.Type)));
    return std::vector<uint8_t>(e.Value, e.Value + n);
  }
  // For these tags the result is the block indexes in the handler's byte order, not file offsets;
  // SaveTagToFile gets at the data itself.
  if (IsOffsetTag(e.Tag) || IsSubDirTag(e.Tag)) {
    std::vector<uint8_t> out(size_t(e.Count) * 4);
    const std::vector<uint32_t> t = EntryTargets(e);
    for (size_t i = 0; i < t.size(); ++i) VLStore32(out.data() + i * 4, t[i], fLittleEndian);
    return out;
  }
  const std::span<const uint8_t> d = EntryData(e);
  return std::vector<uint8_t>(d.begin(), d.end());
}

bool TVLTIFFHandler::SetValue(int Page, int TagCode, const TVLTagValue& Value, int TagType) {
  if (IsOffsetTag(TagCode) || IsSubDirTag(TagCode) || TagCode < 0 || TagCode > 0xFFFF) return false;
  const int ts = TypeSize(TagType);
  if (ts == 0) return false;
  const bool le = fLittleEndian;
  std::vector<uint8_t> bytes;
  auto asReal = [&]() -> double {
    if (auto* i = std::get_if<int64_t>(&Value)) return double(*i);
    if (auto* d = std::get_if<double>(&Value)) return *d;
    if (auto* s = std::get_if<std::string>(&Value)) return std::strtod(s->c_str(), nullptr);
    return 0;
  };
  auto asInt = [&]() -> int64_t {
    // Text is read up to the first character that does not belong to a number, so "12 dpi" gives
    // 12 and text without a number 0. Fractions are cut towards zero, -2.7 becoming -2.
    if (auto* i = std::get_if<int64_t>(&Value)) return *i;
    if (auto* d = std::get_if<double>(&Value)) return static_cast<int64_t>(std::trunc(*d));
    if (auto* s = std::get_if<std::string>(&Value)) return std::strtoll(s->c_str(), nullptr, 10);
    return 0;
  };
  switch (TagType) {
    case vlttASCII: {
      std::string text;
      if (auto* s = std::get_if<std::string>(&Value)) text = *s;
      else if (auto* i = std::get_if<int64_t>(&Value)) text = std::to_string(*i);
      else if (auto* d = std::get_if<double>(&Value)) text = std::to_string(*d);
      bytes.assign(text.begin(), text.end());
      // The closing zero belongs to the count, so "abc" is stored with a count of 4.
      bytes.push_back(0);
      break;
    }
    case vlttBYTE: case vlttSBYTE: case vlttUNDEFINED: bytes.push_back(static_cast<uint8_t>(asInt())); break;
    case vlttSHORT: case vlttSSHORT: bytes.resize(2); VLStore16(bytes.data(), static_cast<uint16_t>(asInt()), le); break;
    case vlttLONG: case vlttSLONG: bytes.resize(4); VLStore32(bytes.data(), static_cast<uint32_t>(asInt()), le); break;
    case vlttRATIONAL: case vlttSRATIONAL: {
      // Four decimals: value x 10000 over 10000, as the tag is shown in dialogs.
      const double v = asReal();
      // Keeps the scaled value within 32 signed bits, which limits these tags to about 214748.36.
      // The test for finite values is needed besides, as NaN would pass the comparison.
      if (!std::isfinite(v) || std::fabs(v) * 10000 > 2147483647.0) return false;
      if (TagType == vlttRATIONAL && v < 0) return false;
      // Further decimals are cut, not rounded: 0.12345 is stored as 1234/10000.
      const int64_t num = static_cast<int64_t>(std::trunc(v * 10000));
      bytes.resize(8);
      VLStore32(bytes.data(), static_cast<uint32_t>(num), le);
      VLStore32(bytes.data() + 4, 10000, le);
      break;
    }
    case vlttFLOAT: {
      const float f = static_cast<float>(asReal());
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      bytes.resize(4);
      VLStore32(bytes.data(), bits, le);
      break;
    }
    case vlttDOUBLE: {
      const double d = asReal();
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      bytes.resize(8);
      VLStore64(bytes.data(), bits, le);
      break;
    }
    default: return false;
  }
  const int count = TagType == vlttASCII ? static_cast<int>(bytes.size()) : 1;
  return SetValueRAW(Page, TagCode, TagType, count, bytes);
}

bool TVLTIFFHandler::SetValueRAW(int Page, int TagCode, int TagType, int Count, std::span<const uint8_t> Data) {
  if (IsOffsetTag(TagCode) || IsSubDirTag(TagCode) || TagCode < 0 || TagCode > 0xFFFF) return false;
  const int ts = TypeSize(TagType);
  if (ts == 0 || Count < 0 || Data.size() != size_t(Count) * size_t(ts)) return false;
  Directory& d = PageDir(Page);
  Entry e;
  e.Tag = static_cast<uint16_t>(TagCode);
  e.Type = static_cast<uint16_t>(TagType);
  e.Count = static_cast<uint32_t>(Count);
  // The new bytes are copied before ReplaceEntry frees the old entry's block, so Data may point
  // into that very block.
  if (Data.size() > 4)
    SetEntryIndex(e, NewBlock(std::vector<uint8_t>(Data.begin(), Data.end())));
  else
    std::copy(Data.begin(), Data.end(), e.Value);
  ReplaceEntry(d, e);
  return true;
}

void TVLTIFFHandler::CopyTag(int SourcePage, int SourceTagIndex, int DestPage, const TVLTIFFHandler* Source) {
  const TVLTIFFHandler& src = Source ? *Source : *this;
  const Entry& e = src.EntryAt(SourcePage, SourceTagIndex);
  // Checks the destination before any block is copied, so a bad page index throws without leaving
  // unused blocks in fBuffers.
  PageDir(DestPage);
  if (&src != this && src.fLittleEndian != fLittleEndian) Refuse(kMergeError);
  // The copy comes first, as ReplaceEntry may free and erase the source entry itself when a tag is
  // copied onto its own page.
  Entry copy = CopyEntryFrom(src, e);
  ReplaceEntry(PageDir(DestPage), copy);
}

// The content is gathered in memory and the file opened at the end, so an exception on the way
// leaves an existing file untouched.
bool TVLTIFFHandler::SaveTagToFile(int Page, int TagIndex, const std::string& FileName) const {
  const Entry& e = EntryAt(Page, TagIndex);
  TVLMemoryStream mem;
  if (IsOffsetTag(e.Tag)) {
    for (uint32_t idx : EntryTargets(e))
      if (idx < fBuffers.size() && fBuffers[idx]) mem.WriteBuffer(fBuffers[idx]->Bytes.data(), fBuffers[idx]->Bytes.size());
  } else if (IsSubDirTag(e.Tag)) {
    WriteState ws{mem, fLittleEndian};
    for (uint32_t idx : EntryTargets(e))
      if (idx < fBuffers.size() && fBuffers[idx] && fBuffers[idx]->Sub) {
        uint32_t next = 0;
        // WriteDirectory is not declared const but changes no member of the handler, just the
        // stream and its out parameters.
        const_cast<TVLTIFFHandler*>(this)->WriteDirectory(ws, *fBuffers[idx]->Sub, next);
      }
  } else {
    const std::span<const uint8_t> d = EntryData(e);
    mem.WriteBuffer(d.data(), d.size());
  }
  auto s = TVLFileStream::Open(FileName, vlfmCreate);
  if (!s) return false;
  return mem.Size() == 0 || s->WriteBuffer(mem.Memory(), static_cast<size_t>(mem.Size()));
}

std::vector<std::span<const uint8_t>> TVLTIFFHandler::PageDataBlocks(int Page, int OffsetTag) const {
  std::vector<std::span<const uint8_t>> out;
  const int i = FindTag(Page, OffsetTag);
  if (i < 0 || !IsOffsetTag(OffsetTag)) return out;
  // The spans view the blocks themselves, without a copy. They survive the adding of other blocks
  // but end when the tag, its page or the whole content is removed.
  for (uint32_t idx : EntryTargets(EntryAt(Page, i)))
    if (idx < fBuffers.size() && fBuffers[idx]) out.emplace_back(fBuffers[idx]->Bytes);
  return out;
}

// ---------------------------------------------------------------- entries and blocks

bool TVLTIFFHandler::IsOffsetTag(int Tag) const {
  switch (Tag) {
    case kTagStripOffsets: case kTagTileOffsets: case kTagJPEGInterchangeFormat:
    case kTagJPEGQTables: case kTagJPEGDCTables: case kTagJPEGACTables:
      return true;
    case kTagV444Offsets1: case kTagV444Offsets2:
      // In other versions these numbers are ordinary tags, whose values must not be followed as
      // offsets.
      return fVersion == kTIFFVersion444;
    default:
      return false;
  }
}

int TVLTIFFHandler::LengthTagOf(int Tag) const {
  switch (Tag) {
    case kTagStripOffsets: return kTagStripByteCounts;
    case kTagTileOffsets: return kTagTileByteCounts;
    case kTagJPEGInterchangeFormat: return kTagJPEGInterchangeFormatLength;
    case kTagV444Offsets1: return kTagV444Lengths1;
    case kTagV444Offsets2: return kTagV444Lengths2;
    default: return 0;  // old-style JPEG tables: their length is in their content
  }
}

bool TVLTIFFHandler::IsSubDirTag(int Tag) {
  return Tag == kTagExifIFD || Tag == kTagGPSIFD || Tag == kTagInteropIFD || Tag == kTagSubIFDs;
}

bool TVLTIFFHandler::HoldsBlock(const Entry& e) const {
  // One strip offset would fit in the entry's four bytes, yet Value is then the index of the
  // strip's block, so for these tags a single element already counts.
  if (IsOffsetTag(e.Tag) || IsSubDirTag(e.Tag)) return e.Count > 0;
  return uint64_t(e.Count) * uint64_t(TypeSize(e.Type)) > 4;
}

// Indexes are stored in fLittleEndian order like the file data around them, so changing
// fLittleEndian while entries exist would garble every index.
void TVLTIFFHandler::SetEntryIndex(Entry& e, uint32_t Index) const { VLStore32(e.Value, Index, fLittleEndian); }
uint32_t TVLTIFFHandler::EntryIndex(const Entry& e) const { return VLLoad32(e.Value, fLittleEndian); }

// Gives a view, not a copy: of an inline value it points into e, which must outlive it. For offset
// and sub-directory tags with targets it is empty, as Value is an index there and no data.
std::span<const uint8_t> TVLTIFFHandler::EntryData(const Entry& e) const {
  if (IsOffsetTag(e.Tag) || IsSubDirTag(e.Tag) || !HoldsBlock(e)) {
    const size_t n = std::min<size_t>(4, size_t(e.Count) * size_t(TypeSize(e.Type)));
    if (!HoldsBlock(e)) return {e.Value, n};
    return {};
  }
  const uint32_t idx = EntryIndex(e);
  if (idx >= fBuffers.size() || !fBuffers[idx]) return {};
  return fBuffers[idx]->Bytes;
}

std::vector<uint32_t> TVLTIFFHandler::EntryTargets(const Entry& e) const {
  std::vector<uint32_t> out;
  if (e.Count == 0) return out;
  // A single index sits in Value directly; several are in a list block that Value names.
  if (e.Count == 1) {
    out.push_back(EntryIndex(e));
    return out;
  }
  const uint32_t idx = EntryIndex(e);
  if (idx >= fBuffers.size() || !fBuffers[idx]) return out;
  const std::vector<uint8_t>& list = fBuffers[idx]->Bytes;
  for (size_t i = 0; i + 4 <= list.size() && out.size() < e.Count; i += 4) out.push_back(VLLoad32(list.data() + i, fLittleEndian));
  return out;
}

void TVLTIFFHandler::SetEntryTargets(Entry& e, const std::vector<uint32_t>& Indexes) {
  e.Count = static_cast<uint32_t>(Indexes.size());
  if (Indexes.size() == 1) {
    SetEntryIndex(e, Indexes[0]);
    return;
  }
  // Blocks 4, 5 and 6 become a list of 12 bytes in a new block, say 7; Value then holds 7 and
  // Count 3.
  std::vector<uint8_t> list(Indexes.size() * 4);
  for (size_t i = 0; i < Indexes.size(); ++i) VLStore32(list.data() + i * 4, Indexes[i], fLittleEndian);
  SetEntryIndex(e, NewBlock(std::move(list)));
}

uint32_t TVLTIFFHandler::NewBlock(std::vector<uint8_t> Bytes) {
  auto b = std::make_unique<Block>();
  b->Bytes = std::move(Bytes);
  // Appends and does not refill null slots, so an index is not given to another block while an
  // entry may still hold it.
  fBuffers.push_back(std::move(b));
  return static_cast<uint32_t>(fBuffers.size() - 1);
}

uint32_t TVLTIFFHandler::NewSubBlock(Directory Dir) {
  auto b = std::make_unique<Block>();
  b->Sub = std::make_unique<Directory>(std::move(Dir));
  fBuffers.push_back(std::move(b));
  return static_cast<uint32_t>(fBuffers.size() - 1);
}

// Releases two levels: the blocks the entry refers to, nested directories included, then the list
// of indexes. The entry still holds its old indexes afterwards, so callers must drop it at once.
void TVLTIFFHandler::FreeEntry(const Entry& e) {
  if (!HoldsBlock(e)) return;
  if (IsOffsetTag(e.Tag) || IsSubDirTag(e.Tag)) {
    for (uint32_t idx : EntryTargets(e)) {
      if (idx >= fBuffers.size() || !fBuffers[idx]) continue;
      if (fBuffers[idx]->Sub) FreeDirectory(*fBuffers[idx]->Sub);
      fBuffers[idx].reset();
    }
    // With one target, Value named the target itself, which is already freed; there is no list.
    if (e.Count == 1) return;
  }
  const uint32_t idx = EntryIndex(e);
  if (idx < fBuffers.size()) fBuffers[idx].reset();
}

void TVLTIFFHandler::FreeDirectory(const Directory& d) {
  for (const Entry& e : d) FreeEntry(e);
}

// Makes a deep copy: Source interprets the entry, this handler stores the new blocks. Both need
// the same byte order, which the callers ensure beforehand, because the bytes are not swapped.
TVLTIFFHandler::Entry TVLTIFFHandler::CopyEntryFrom(const TVLTIFFHandler& Source, const Entry& e) {
  Entry out = e;
  if (!Source.HoldsBlock(e)) return out;
  auto copyBlock = [&](uint32_t idx) -> uint32_t {
    const Block* b = idx < Source.fBuffers.size() ? Source.fBuffers[idx].get() : nullptr;
    // A missing block becomes an empty one, so the targets after it keep their positions in the
    // list.
    if (!b) return NewBlock({});
    if (b->Sub) {
      Directory sub;
      sub.reserve(b->Sub->size());
      // b stays valid although the recursion adds blocks, even with Source being this handler,
      // since fBuffers holds pointers and the blocks themselves do not move.
      for (const Entry& x : *b->Sub) sub.push_back(CopyEntryFrom(Source, x));
      return NewSubBlock(std::move(sub));
    }
    return NewBlock(b->Bytes);
  };
  if (Source.IsOffsetTag(e.Tag) || Source.IsSubDirTag(e.Tag)) {
    const std::vector<uint32_t> targets = Source.EntryTargets(e);
    std::vector<uint32_t> copies;
    copies.reserve(targets.size());
    for (uint32_t t : targets) copies.push_back(copyBlock(t));
    SetEntryTargets(out, copies);
    return out;
  }
  SetEntryIndex(out, copyBlock(Source.EntryIndex(e)));
  return out;
}

// Removes each entry with this tag, duplicates included, and appends the new one, so the directory
// may be out of order until it is written. e comes by value and so survives the erasing.
void TVLTIFFHandler::ReplaceEntry(Directory& Dir, Entry e) {
  for (size_t i = Dir.size(); i-- > 0;)
    if (Dir[i].Tag == e.Tag) {
      FreeEntry(Dir[i]);
      Dir.erase(Dir.begin() + static_cast<ptrdiff_t>(i));
    }
  Dir.push_back(e);
}

void TVLTIFFHandler::ReportProgress(int Percent) {
  // Repeats are dropped, so a file with thousands of directories does not call OnProgress for
  // each. Callers set fLastProgress to -1 beforehand to let a first 0 through.
  if (Percent == fLastProgress) return;
  fLastProgress = Percent;
  if (OnProgress) OnProgress(Percent);
}

std::string TVLTIFFHandler::GetTagDescription(int TagCode) {
  const TVLTIFFTagInfo* info = VLFindTIFFTagInfo(TagCode);
  return info ? std::string(info->Name) : "Unknown";
}
