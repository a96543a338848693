/*
 * Loads TIFF directories into entry lists, turns their values into integers, reals, text or raw
 * bytes, and builds classic little-endian directories for output. On the reading side ReadHeader
 * must run first, since it sets the stream, base, byte order and entry width that ReadIFD and
 * LoadIFDAt use to fill the entry list searched by the lookups. When writing, values too big for
 * an entry go to the stream at once while the entries wait in memory, so WriteIFD comes last.
 * Failed writes only raise Aborting. RelocateIFD shifts offsets already written.
 */
#include "tiff/TIFFIFD.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "tiff/TagsHandler.h"

namespace {

// ReadRawDataAsStream keeps data below this many bytes in memory and puts the rest in a temporary
// file.
constexpr int64_t kRawInMemoryLimit = 1048576;

// Saturates, so that a huge count compares as too large in the size checks instead of wrapping
// round to a small number.
uint64_t SatMul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

int64_t ToInt64Sat(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// Absolute position base + offset (+ extra), or -1 when not representable.
int64_t AbsPos(int64_t base, uint64_t offset, uint64_t extra = 0) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(offset, extra, &sum) || sum > static_cast<uint64_t>(INT64_MAX)) return -1;
  int64_t pos = 0;
  if (__builtin_add_overflow(base, static_cast<int64_t>(sum), &pos) || pos < 0) return -1;
  return pos;
}

}  // namespace

// ------------------------------------------------------------------- reader

bool TVLTIFFIFDReader::ReadHeader(TVLStream& stream, bool TranslateOffsets, int64_t& FirstOffset) {
  // The pointer is kept for every later read, so the stream must outlive its use here. The base is
  // taken before the header is read, because a TIFF embedded in a larger stream counts its offsets
  // from its own first byte.
  Stream = &stream;
  StreamBase = TranslateOffsets ? stream.Position() : 0;
  return ReadTIFFHeader(stream, nullptr, LittleEndian, FirstOffset, DataPosSize, IsBigTIFF);
}

// The caller has already checked that bytes holds count whole entries in the width that IsBigTIFF
// selects.
bool TVLTIFFIFDReader::ParseEntries(const uint8_t* bytes, uint64_t count) {
  const size_t entrySize = IsBigTIFF ? 20 : 12;
  const size_t fieldSize = IsBigTIFF ? 8 : 4;
  fEntries.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const uint8_t* p = bytes + i * entrySize;
    Entry& e = fEntries[i];
    e.Tag = VLLoad16(p, LittleEndian);
    e.Type = VLLoad16(p + 2, LittleEndian);
    e.Count = IsBigTIFF ? VLLoad64(p + 4, LittleEndian) : VLLoad32(p + 4, LittleEndian);
    const uint8_t* field = p + (IsBigTIFF ? 12 : 8);
    std::memcpy(e.Field, field, fieldSize);
    // Two SHORTs (4 bytes) sit in a classic field, three (6 bytes) do not, though they would in a
    // BigTIFF's 8. An unknown type has size 0 and so counts as inline, which keeps its field from
    // being followed as an offset.
    e.Inline = SatMul(e.Count, static_cast<uint64_t>(TypeSize(e.Type))) <= fieldSize;
    if (!e.Inline) e.Offset = IsBigTIFF ? VLLoad64(field, LittleEndian) : VLLoad32(field, LittleEndian);
  }
  return !fEntries.empty();
}

// Loads one directory by its offset and ignores the link behind it, which suits sub-directories.
// The old entries are dropped first, so a failure leaves the list empty.
bool TVLTIFFIFDReader::LoadIFDAt(int64_t Offset) {
  Clear();
  if (!Stream) return false;
  const int64_t size = Stream->Size();
  const int64_t pos = AbsPos(StreamBase, static_cast<uint64_t>(std::max<int64_t>(Offset, 0)));
  if (Offset < 0 || pos < 0 || pos >= size || !Stream->SetPosition(pos)) return false;
  uint8_t b[8];
  const size_t countSize = IsBigTIFF ? 8 : 2;
  if (!Stream->ReadBuffer(b, countSize)) return false;
  const uint64_t count = IsBigTIFF ? VLLoad64(b, LittleEndian) : VLLoad16(b, LittleEndian);
  const uint64_t bytes = SatMul(count, IsBigTIFF ? 20 : 12);
  // The count comes from the stream, so it is held against the bytes that remain before it sizes
  // the buffer.
  if (count == 0 || bytes > static_cast<uint64_t>(size - Stream->Position())) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  if (!Stream->ReadBuffer(raw.data(), raw.size())) return false;
  return ParseEntries(raw.data(), count);
}

// Walks the whole chain even after the wanted directory is loaded, because ImageCount and
// PageOffsets must cover all pages. ChainCut tells a chain broken by the end of the stream from
// one that ended normally. The result says only whether directory ImageIndex was loaded.
bool TVLTIFFIFDReader::ReadIFD(int ImageIndex, int& ImageCount, int64_t Offset, std::vector<int64_t>* PageOffsets) {
  Clear();
  ImageCount = 0;
  ChainCut = false;
  if (PageOffsets != nullptr) PageOffsets->clear();
  if (!Stream) return false;
  const int64_t size = Stream->Size();
  const size_t countSize = IsBigTIFF ? 8 : 2;
  const size_t linkSize = IsBigTIFF ? 8 : 4;
  const uint64_t entrySize = IsBigTIFF ? 20 : 12;
  std::unordered_set<int64_t> visited;
  // Offsets already met. A link back to one of them would otherwise keep the walk going forever,
  // and the size of the set also caps the number of directories.
  visited.insert(Offset);
  uint8_t b[8];

  // The link to the next directory; -1 when the stream ends before it.
  auto readLink = [&]() -> int64_t {
    if (Stream->Position() >= size || !Stream->ReadBuffer(b, linkSize)) return -1;
    if (!IsBigTIFF) return VLLoad32(b, LittleEndian);
    const uint64_t v = VLLoad64(b, LittleEndian);
    return v > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v);
  };

  bool loaded = false;
  int64_t current = Offset;
  for (;;) {
    const int64_t pos = AbsPos(StreamBase, static_cast<uint64_t>(std::max<int64_t>(current, 0)));
    if (current < 0 || pos < 0 || !Stream->SetPosition(pos)) break;
    // Stays 0 when the position is at or past the end or the read fails. The branch for empty
    // directories then finds no link either and ends the walk.
    int64_t count = 0;
    if (pos < size && Stream->ReadBuffer(b, countSize))
      count = IsBigTIFF ? static_cast<int64_t>(VLLoad64(b, LittleEndian)) : VLLoad16(b, LittleEndian);

    if (count <= 0) {
      // An empty directory is passed over, not counted. A link into the
      // header (including 0, the chain's end) stops the walk here too.
      const int64_t next = readLink();
      if (next < 8 || next == current || visited.contains(next) || visited.size() >= kVLMaxVisitedIFDs) break;
      visited.insert(next);
      current = next;
      continue;
    }

    const uint64_t bytes = SatMul(static_cast<uint64_t>(count), entrySize);
    // A directory whose entries run past the end cannot be complete: the chain ends before it.
    if (bytes > static_cast<uint64_t>(size - Stream->Position())) {
      ChainCut = true;
      break;
    }
    // ImageCount is raised only at the foot of the loop, so here it is still the index of this
    // directory. Reading and skipping both leave the stream just behind the entries, where
    // readLink expects it.
    if (ImageCount == ImageIndex) {
      std::vector<uint8_t> raw(static_cast<size_t>(bytes));
      if (!Stream->ReadBuffer(raw.data(), raw.size())) break;
      loaded = ParseEntries(raw.data(), static_cast<uint64_t>(count));
    } else if (!Stream->SetPosition(Stream->Position() + static_cast<int64_t>(bytes))) {
      break;
    }

    int64_t next = readLink();
    // A directory without a readable link is not counted and gets no page offset, but entries just
    // loaded from it stay and the result is still true.
    if (next < 0) {
      ChainCut = true;
      break;
    }
    if (PageOffsets != nullptr) PageOffsets->push_back(current);
    // A repeated link is turned into a normal end of chain: the pages found so far count and
    // ChainCut stays unset.
    if (visited.contains(next) || visited.size() >= kVLMaxVisitedIFDs)
      next = 0;
    else
      visited.insert(next);
    const int64_t nextPos = AbsPos(StreamBase, static_cast<uint64_t>(next));
    // A link of 8 or more that leads outside the stream marks the chain as cut. It must be tested
    // before the next line turns that link into 0, which would hide the difference.
    if (next >= 8 && (nextPos < 0 || nextPos >= size)) ChainCut = true;
    if (next < 8 || nextPos < 0 || nextPos >= size) next = 0;
    ++ImageCount;
    if (next == 0) break;
    current = next;
  }
  return loaded;
}

// The pointer goes into the entry list and is good only until entries are loaded again.
const TVLTIFFIFDReader::Entry* TVLTIFFIFDReader::Find(int Tag) const {
  const int i = FindTAG(Tag);
  return i < 0 ? nullptr : &fEntries[static_cast<size_t>(i)];
}

// Searches from the front without relying on sorted codes. When a code occurs twice, the first
// entry wins.
int TVLTIFFIFDReader::FindTAG(int Tag) const {
  for (size_t i = 0; i < fEntries.size(); ++i)
    if (fEntries[i].Tag == Tag) return static_cast<int>(i);
  return -1;
}

int TVLTIFFIFDReader::GetTagNumber(int Index) const {
  return Index >= 0 && Index < NumTags() ? fEntries[static_cast<size_t>(Index)].Tag : -1;
}

int64_t TVLTIFFIFDReader::GetDataNum(int Index) const {
  return Index >= 0 && Index < NumTags() ? ToInt64Sat(fEntries[static_cast<size_t>(Index)].Count) : 0;
}

int TVLTIFFIFDReader::GetDataType(int Index) const {
  return Index >= 0 && Index < NumTags() ? fEntries[static_cast<size_t>(Index)].Type : 0;
}

// For inline data this is the field's bytes read as a little-endian number whatever the byte order
// of the stream, so it is a value only after the caller has dealt with the type. For other data it
// is the stored offset, without StreamBase.
uint64_t TVLTIFFIFDReader::GetDataPos(int Index) const {
  if (Index < 0 || Index >= NumTags()) return 0;
  const Entry& e = fEntries[static_cast<size_t>(Index)];
  return e.Inline ? VLLoad64(e.Field, true) : e.Offset;
}

int64_t TVLTIFFIFDReader::GetDataLengthInBytes(int Index) const {
  if (Index < 0 || Index >= NumTags()) return 0;
  const Entry& e = fEntries[static_cast<size_t>(Index)];
  return ToInt64Sat(SatMul(e.Count, static_cast<uint64_t>(TypeSize(e.Type))));
}

// Copies count bytes starting at byte from of the entry's data, inline or in the stream. Whatever
// cannot be read is left as zeros and no error is reported, so callers get a full buffer from
// damaged data too. Reading from the stream moves its position.
void TVLTIFFIFDReader::ReadEntryBytes(const Entry& e, uint64_t from, uint8_t* out, size_t count) const {
  // A zero count may come with an empty vector's null data pointer.
  if (count == 0) return;
  std::memset(out, 0, count);
  if (e.Inline) {
    const size_t field = IsBigTIFF ? 8 : 4;
    if (from < field) std::memcpy(out, e.Field + from, std::min<size_t>(count, field - static_cast<size_t>(from)));
    return;
  }
  if (!Stream) return;
  const int64_t pos = AbsPos(StreamBase, e.Offset, from);
  const int64_t size = Stream->Size();
  if (pos < 0 || pos >= size || !Stream->SetPosition(pos)) return;
  Stream->Read(out, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size - pos)));
}

// Reads one element straight from the stream, so long arrays are cheaper through
// ReadArrayIntegers. An index past the count, an unknown type or a failed read gives 0.
uint64_t TVLTIFFIFDReader::GetItem(int Index, int64_t DataIndex) const {
  if (Index < 0 || Index >= NumTags() || DataIndex < 0) return 0;
  const Entry& e = fEntries[static_cast<size_t>(Index)];
  const int size = TypeSize(e.Type);
  if (size == 0 || static_cast<uint64_t>(DataIndex) >= e.Count) return 0;
  uint8_t b[8];
  const uint64_t from = SatMul(static_cast<uint64_t>(DataIndex), static_cast<uint64_t>(size));
  if (e.Inline) {
    // Stays inside the field: the index is below the count, and an inline entry's count times size
    // is at most the field size.
    std::memcpy(b, e.Field + from, static_cast<size_t>(size));
  } else {
    const int64_t pos = AbsPos(StreamBase, e.Offset, from);
    // The element must lie wholly inside the stream, hence the size taken off the end.
    if (!Stream || pos < 0 || pos > Stream->Size() - size || !Stream->SetPosition(pos) ||
        !Stream->ReadBuffer(b, static_cast<size_t>(size)))
      return 0;
  }
  return VLDecodeElement(b, e.Type, LittleEndian);
}

// Default is returned only when the tag is absent; an index past the count gives 0. Rationals are
// cut towards zero, so 7/2 gives 3.
int64_t TVLTIFFIFDReader::ReadInteger(int Tag, int64_t Default, int64_t Index) const {
  const int i = FindTAG(Tag);
  if (i < 0) return Default;
  const int type = GetDataType(i);
  if (type == vlttRATIONAL) return static_cast<int64_t>(std::trunc(ReadURational(Tag, Index, static_cast<double>(Default))));
  if (type == vlttSRATIONAL) return static_cast<int64_t>(std::trunc(ReadRational(Tag, Index, static_cast<double>(Default))));
  return static_cast<int64_t>(GetItem(i, Index));
}

double TVLTIFFIFDReader::ReadRational(int Tag, int64_t Index, double Default) const {
  const int i = FindTAG(Tag);
  if (i < 0) return Default;
  const uint64_t v = GetItem(i, Index);
  const auto num = static_cast<int32_t>(static_cast<uint32_t>(v));
  auto den = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
  // A zero denominator counts as 1, so 5/0 reads as 5. The same rule lets a SHORT or LONG be read
  // here: its decoded value has an empty high half, and the low half is returned over 1.
  if (den == 0) den = 1;
  return static_cast<double>(num) / den;
}

// The unsigned counterpart of ReadRational: a numerator of 0xFFFFFFFF is 4294967295 here and -1
// there.
double TVLTIFFIFDReader::ReadURational(int Tag, int64_t Index, double Default) const {
  const int i = FindTAG(Tag);
  if (i < 0) return Default;
  const uint64_t v = GetItem(i, Index);
  const auto num = static_cast<uint32_t>(v);
  auto den = static_cast<uint32_t>(v >> 32);
  if (den == 0) den = 1;
  return static_cast<double>(num) / den;
}

// Fetches all bytes in one read and decodes them afterwards. Array is emptied first, so it holds
// nothing when the tag is missing or its size is implausible. Data cut off by the end of the
// stream decodes as zeros.
int64_t TVLTIFFIFDReader::ReadArrayIntegers(int Tag, std::vector<int64_t>& Array) const {
  Array.clear();
  const Entry* e = Find(Tag);
  if (!e || !Stream) return 0;
  const int size = TypeSize(e->Type);
  const uint64_t bytes = SatMul(e->Count, static_cast<uint64_t>(size));
  // The count decides the allocation, so it must describe data the stream can hold.
  if (size == 0 || bytes > static_cast<uint64_t>(Stream->Size()) + 8) return 0;
  std::vector<uint8_t> raw(static_cast<size_t>(bytes));
  ReadEntryBytes(*e, 0, raw.data(), raw.size());
  Array.resize(static_cast<size_t>(e->Count));
  for (size_t k = 0; k < Array.size(); ++k)
    Array[k] = static_cast<int64_t>(VLDecodeElement(raw.data() + k * static_cast<size_t>(size), e->Type, LittleEndian));
  return static_cast<int64_t>(Array.size());
}

// The count is taken as the number of characters. One-byte types are read in one go; for wider
// types each element gives one character, its low byte.
std::string TVLTIFFIFDReader::ReadString(int Tag, bool TruncAtZero) const {
  const int i = FindTAG(Tag);
  if (i < 0 || !Stream) return {};
  const Entry& e = fEntries[static_cast<size_t>(i)];
  // Refuses a count that the stream could not hold before it sizes the text.
  if (e.Count >= static_cast<uint64_t>(Stream->Size())) return {};
  std::string text(static_cast<size_t>(e.Count), '\0');
  if (TypeSize(e.Type) == 1) {
    ReadEntryBytes(e, 0, reinterpret_cast<uint8_t*>(text.data()), text.size());
  } else {
    for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>(GetItem(i, static_cast<int64_t>(k)));
  }
  if (TruncAtZero) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
  }
  return text;
}

// The count is in bytes and includes a two-byte terminator, which is not returned. The characters
// are little-endian pairs even in a big-endian TIFF.
std::u16string TVLTIFFIFDReader::ReadWideString(int Tag) const {
  const int i = FindTAG(Tag);
  if (i < 0 || !Stream) return {};
  const Entry& e = fEntries[static_cast<size_t>(i)];
  if (e.Count >= static_cast<uint64_t>(Stream->Size()) || e.Count < 2) return {};
  // A count of 10 gives (10 - 2) / 2 = 4 characters and so 8 bytes to read. Counts below 2 were
  // refused above, as the subtraction would wrap.
  std::u16string text(static_cast<size_t>((e.Count - 2) / 2), u'\0');
  std::vector<uint8_t> raw(text.size() * 2);
  if (TypeSize(e.Type) == 1) {
    ReadEntryBytes(e, 0, raw.data(), raw.size());
  } else {
    for (size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<uint8_t>(GetItem(i, static_cast<int64_t>(k)));
  }
  for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
  return text;
}

// Size is the entry's count, taken as a number of bytes whatever the type. A missing tag gives
// null and Size 0, while a present tag with count 0 gives a non-null pointer and Size 0.
std::unique_ptr<uint8_t[]> TVLTIFFIFDReader::ReadRawData(int Tag, int64_t& Size) const {
  Size = 0;
  const Entry* e = Find(Tag);
  if (!e || !Stream || e->Count >= static_cast<uint64_t>(Stream->Size())) return nullptr;
  Size = static_cast<int64_t>(e->Count);
  auto data = std::make_unique<uint8_t[]>(static_cast<size_t>(Size));
  ReadEntryBytes(*e, 0, data.get(), static_cast<size_t>(Size));
  return data;
}

std::vector<uint8_t> TVLTIFFIFDReader::ReadRawDataAsArrayOfByte(int Tag) const {
  const Entry* e = Find(Tag);
  if (!e || !Stream || e->Count >= static_cast<uint64_t>(Stream->Size())) return {};
  std::vector<uint8_t> data(static_cast<size_t>(e->Count));
  ReadEntryBytes(*e, 0, data.data(), data.size());
  return data;
}

std::unique_ptr<TVLStream> TVLTIFFIFDReader::ReadRawDataAsStream(int Tag) const {
  const Entry* e = Find(Tag);
  if (!e || !Stream || e->Count >= static_cast<uint64_t>(Stream->Size())) return nullptr;
  const auto count = static_cast<int64_t>(e->Count);
  std::unique_ptr<TVLStream> out;
  if (count < kRawInMemoryLimit)
    out = std::make_unique<TVLMemoryStream>();
  else
    out = TVLTempFileStream::Create("~vltrea");
  if (!out) return nullptr;
  std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(count, 1 << 16)));
  // Copies at most 65536 bytes a round, so 150000 bytes take rounds of 65536, 65536 and 18928. A
  // count of 0 skips the loop and yields an empty stream.
  for (int64_t done = 0; done < count;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(chunk.size())));
    ReadEntryBytes(*e, static_cast<uint64_t>(done), chunk.data(), n);
    if (!out->WriteBuffer(chunk.data(), n)) return nullptr;
    done += static_cast<int64_t>(n);
  }
  // Rewound so that the caller reads from the first byte.
  out->SetPosition(0);
  return out;
}

// ------------------------------------------------------------------- writer

namespace {
// No filter lets every tag through, whereas an empty one lets none through.
bool Passes(const TVLTagFilter* filter, int tag) {
  return !filter || std::find(filter->begin(), filter->end(), tag) != filter->end();
}

// Packs up to four bytes so that WriteIFD, which stores the number little-endian, puts them back
// in their original order: "AB" becomes 0x4241 and is written as 41 42 00 00.
uint32_t PackBytes(const uint8_t* p, size_t n) {
  uint8_t field[4] = {};
  std::memcpy(field, p, std::min<size_t>(n, 4));
  return VLLoad32(field, true);
}

void Put(TVLStream& s, const void* p, size_t n, bool& Aborting) {
  if (n && !s.WriteBuffer(p, n)) Aborting = true;
}
}  // namespace

// TIFF wants offsets on even positions, so an odd position gets one zero byte of padding.
int64_t AlignWord(TVLStream& Stream, bool& Aborting) {
  if (Stream.Position() & 1) {
    const uint8_t zero = 0;
    if (!Stream.WriteBuffer(&zero, 1)) Aborting = true;
  }
  return Stream.Position();
}

// Must be called directly before the data is written, since the position it returns becomes the
// entry's offset.
uint32_t TVLTIFFIFDWriter::DataStart(TVLStream& Stream, bool& Aborting) {
  const int64_t pos = AlignWord(Stream, Aborting);
  // Classic offsets are 32 bits; data beyond them would leave a wrong offset in the file.
  if (pos > static_cast<int64_t>(UINT32_MAX)) {
    Aborting = true;
    return 0;
  }
  return static_cast<uint32_t>(pos);
}

// Nothing reaches the stream here. DataPos is the value itself when the data fits in four bytes,
// otherwise an offset from DataStart; the caller decides which, and the type and count must agree
// with it.
void TVLTIFFIFDWriter::AddTag(int Tag, int Type, uint32_t DataPos, int32_t Count) {
  fItems.push_back(TTIFFTAG{static_cast<uint16_t>(Tag), static_cast<uint16_t>(Type), Count, DataPos});
}

void TVLTIFFIFDWriter::WriteSingleLong(int Tag, uint32_t Value) { AddTag(Tag, vlttLONG, Value, 1); }

void TVLTIFFIFDWriter::WriteSingleShort(int Tag, uint16_t Value, const TVLTagFilter* Filter) {
  if (Passes(Filter, Tag)) AddTag(Tag, vlttSHORT, Value, 1);
}

void TVLTIFFIFDWriter::WriteSingleByte(int Tag, uint8_t Value) { AddTag(Tag, vlttBYTE, Value, 1); }

void TVLTIFFIFDWriter::WriteSingleUndefined(int Tag, uint8_t Value, const TVLTagFilter* Filter) {
  if (Passes(Filter, Tag)) AddTag(Tag, vlttUNDEFINED, Value, 1);
}

void TVLTIFFIFDWriter::WriteMiniString(int Tag, std::string_view Text) {
  // A count above 4 would announce an offset that is not there.
  const size_t n = std::min<size_t>(Text.size(), 4);
  AddTag(Tag, vlttASCII, PackBytes(reinterpret_cast<const uint8_t*>(Text.data()), n), static_cast<int32_t>(n));
}

void TVLTIFFIFDWriter::WriteMiniByteString(int Tag, std::string_view Text) {
  const size_t n = std::min<size_t>(Text.size(), 4);
  AddTag(Tag, vlttBYTE, PackBytes(reinterpret_cast<const uint8_t*>(Text.data()), n), static_cast<int32_t>(n));
}

void TVLTIFFIFDWriter::WriteString(TVLStream& Stream, int Tag, bool& Aborting, std::string_view Text) {
  if (Text.empty()) return;
  if (Text.size() <= 4) {
    WriteMiniString(Tag, Text);
    return;
  }
  // Keeps the count, which is the length plus the terminating zero, within 31 bits.
  if (Text.size() >= static_cast<size_t>(INT32_MAX)) {
    Aborting = true;
    return;
  }
  const uint32_t pos = DataStart(Stream, Aborting);
  Put(Stream, Text.data(), Text.size(), Aborting);
  const char zero = 0;
  Put(Stream, &zero, 1, Aborting);
  // The count includes the zero just written, so "Hello" is announced as 6.
  AddTag(Tag, vlttASCII, pos, static_cast<int32_t>(Text.size() + 1));
}

void TVLTIFFIFDWriter::WriteWideString(TVLStream& Stream, int Tag, bool& Aborting, std::u16string_view Text) {
  if (Text.empty()) return;
  if (Text.size() >= static_cast<size_t>(INT32_MAX / 2 - 1)) {
    Aborting = true;
    return;
  }
  // Counts bytes, with two for the terminator, as ReadWideString expects. The limit above keeps
  // this within 31 bits.
  const auto count = static_cast<int32_t>(2 * Text.size() + 2);
  // One character and its terminator are exactly 4 bytes and must go in the value field. The upper
  // half of the number is zero and serves as the terminator.
  if (Text.size() == 1) {
    AddTag(Tag, vlttBYTE, Text[0], count);
    return;
  }
  std::vector<uint8_t> bytes(2 * Text.size() + 2, 0);
  for (size_t i = 0; i < Text.size(); ++i) VLStore16(bytes.data() + 2 * i, Text[i], true);
  const uint32_t pos = DataStart(Stream, Aborting);
  Put(Stream, bytes.data(), bytes.size(), Aborting);
  AddTag(Tag, vlttBYTE, pos, count);
}

void TVLTIFFIFDWriter::WriteSingleRational(TVLStream& Stream, int Tag, const TVLTagFilter* Filter, bool& Aborting,
                                           double Value) {
  if (!Passes(Filter, Tag)) return;
  const double one[1] = {Value};
  WriteMultiRational(Stream, Tag, Aborting, one);
}

// A rational takes 8 bytes, so even a single one is stored outside the entry.
void TVLTIFFIFDWriter::WriteMultiRational(TVLStream& Stream, int Tag, bool& Aborting, std::span<const double> Values) {
  if (Values.empty()) return;
  std::vector<uint8_t> bytes(Values.size() * 8);
  for (size_t i = 0; i < Values.size(); ++i) {
    const TVLRational r = FloatToRational(Values[i]);
    VLStore32(bytes.data() + 8 * i, static_cast<uint32_t>(r.Numerator), true);
    VLStore32(bytes.data() + 8 * i + 4, static_cast<uint32_t>(r.Denominator), true);
  }
  const uint32_t pos = DataStart(Stream, Aborting);
  Put(Stream, bytes.data(), bytes.size(), Aborting);
  AddTag(Tag, vlttRATIONAL, pos, static_cast<int32_t>(Values.size()));
}

void TVLTIFFIFDWriter::WriteMultiShort(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint16_t> Values) {
  if (Values.empty()) return;
  const auto count = static_cast<int32_t>(Values.size());
  if (Values.size() == 1) {
    AddTag(Tag, vlttSHORT, Values[0], 1);
  } else if (Values.size() == 2) {
    // The first value takes the low half, which is written first: 8 and 16 give 0x00100008, stored
    // as 08 00 10 00.
    AddTag(Tag, vlttSHORT, Values[0] | (static_cast<uint32_t>(Values[1]) << 16), 2);
  } else {
    std::vector<uint8_t> bytes(Values.size() * 2);
    for (size_t i = 0; i < Values.size(); ++i) VLStore16(bytes.data() + 2 * i, Values[i], true);
    const uint32_t pos = DataStart(Stream, Aborting);
    Put(Stream, bytes.data(), bytes.size(), Aborting);
    AddTag(Tag, vlttSHORT, pos, count);
  }
}

void TVLTIFFIFDWriter::WriteMultiLongEx(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint32_t> Values) {
  if (Values.empty()) return;
  if (Values.size() == 1) {
    // One value must sit in the value field, where every reader looks for it.
    AddTag(Tag, vlttLONG, Values[0], 1);
    return;
  }
  std::vector<uint8_t> bytes(Values.size() * 4);
  for (size_t i = 0; i < Values.size(); ++i) VLStore32(bytes.data() + 4 * i, Values[i], true);
  const uint32_t pos = DataStart(Stream, Aborting);
  Put(Stream, bytes.data(), bytes.size(), Aborting);
  AddTag(Tag, vlttLONG, pos, static_cast<int32_t>(Values.size()));
}

void TVLTIFFIFDWriter::WriteArrayOfByte(TVLStream& Stream, int Tag, bool& Aborting, std::span<const uint8_t> Bytes,
                                        int Type) {
  if (Bytes.empty()) return;
  if (Bytes.size() > static_cast<size_t>(INT32_MAX)) {
    Aborting = true;
    return;
  }
  // Data of four bytes or fewer belongs in the value field.
  if (Bytes.size() <= 4) {
    AddTag(Tag, Type, PackBytes(Bytes.data(), Bytes.size()), static_cast<int32_t>(Bytes.size()));
    return;
  }
  const uint32_t pos = DataStart(Stream, Aborting);
  Put(Stream, Bytes.data(), Bytes.size(), Aborting);
  AddTag(Tag, Type, pos, static_cast<int32_t>(Bytes.size()));
}

// Copies the whole of Source, from its start and whatever its current position. A null or empty
// Source adds no tag.
void TVLTIFFIFDWriter::WriteStream(TVLStream& Stream, int Tag, bool& Aborting, TVLStream* Source, int Type) {
  if (!Source) return;
  const int64_t size = Source->Size();
  if (size <= 0) return;
  if (size > INT32_MAX) {
    Aborting = true;
    return;
  }
  Source->SetPosition(0);
  if (size <= 4) {
    uint8_t b[4] = {};
    if (!Source->ReadBuffer(b, static_cast<size_t>(size))) Aborting = true;
    AddTag(Tag, Type, PackBytes(b, 4), static_cast<int32_t>(size));
    return;
  }
  const uint32_t pos = DataStart(Stream, Aborting);
  // A short copy leaves the data incomplete under a count that promises all of it, so it raises
  // Aborting.
  if (Stream.CopyFrom(*Source, size) != size) Aborting = true;
  AddTag(Tag, Type, pos, static_cast<int32_t>(size));
}

// TIFF requires entries in ascending order of code. The sort is not stable, so entries sharing a
// code may change places.
void TVLTIFFIFDWriter::ReorderTags() {
  std::sort(fItems.begin(), fItems.end(), [](const TTIFFTAG& a, const TTIFFTAG& b) { return a.IdTag < b.IdTag; });
}

// Returns where the directory begins, which the header or the preceding directory's link has to
// point to. NextIFD of 0 ends the chain.
int64_t TVLTIFFIFDWriter::WriteIFD(TVLStream& Stream, bool& Aborting, uint32_t NextIFD) {
  const int64_t pos = AlignWord(Stream, Aborting);
  ReorderTags();
  // Two bytes of count, 12 for each entry and 4 for the link: ten tags take 126 bytes.
  std::vector<uint8_t> bytes(2 + 12 * fItems.size() + 4);
  VLStore16(bytes.data(), static_cast<uint16_t>(std::min<size_t>(fItems.size(), 0xFFFF)), true);
  for (size_t i = 0; i < fItems.size(); ++i) {
    uint8_t* p = bytes.data() + 2 + 12 * i;
    VLStore16(p, fItems[i].IdTag, true);
    VLStore16(p + 2, fItems[i].DataType, true);
    VLStore32(p + 4, static_cast<uint32_t>(fItems[i].DataNum), true);
    VLStore32(p + 8, fItems[i].DataPos, true);
  }
  VLStore32(bytes.data() + bytes.size() - 4, NextIFD, true);
  Put(Stream, bytes.data(), bytes.size(), Aborting);
  return pos;
}

// --------------------------------------------------------- FloatToRational

TVLRational FloatToRational(double Value, double Tolerance) {
  // Finds a fraction by continued-fraction expansion, after the values that need no search or
  // would not fit 32 bits have been dealt with. NaN becomes 0/1, and the sign is carried by the
  // numerator.
  constexpr double kMax31 = 2147483647.0;
  if (std::isnan(Value)) return {0, 1};
  const int32_t sign = Value < 0 ? -1 : 1;
  const double x = std::fabs(Value);
  // Catches infinity as well, before the whole-number test below would take it.
  if (x > 1e19) return {sign * 999999999, 1};
  if (x == std::trunc(x)) {
    // Whole numbers beyond 31 bits saturate rather than wrap.
    if (x > kMax31) return {sign * INT32_MAX, 1};
    return {static_cast<int32_t>(sign * static_cast<int64_t>(x)), 1};
  }
  // Too small for the search, so the value is replaced by the fixed fraction 1/999999999 with its
  // sign.
  if (x < 1e-19) return {sign, 999999999};
  if (std::trunc(x) > kMax31) return {sign * INT32_MAX, 1};

  // Starts from the whole part over 1. For 0.75 the search goes 0/1, then 1/1 (1/0.75 has whole
  // part 1), then 3/4 (1/0.333 has whole part 3, and 3 * 1 + 1 = 4).
  double p = std::trunc(x);
  double q = 1;
  double qBefore = 0;  // q(-1)
  double remainder = x - p;
  for (int step = 0; step < 64; ++step) {
    if (std::fabs(x - p / q) < Tolerance || remainder == 0) break;
    const double inverted = 1.0 / remainder;
    const double a = std::trunc(inverted);
    remainder = inverted - a;
    const double qNext = a * q + qBefore;
    // Takes the nearest numerator for the new denominator directly from x, so only the
    // denominators need the value from two steps back.
    const double pNext = std::round(x * qNext);
    if (qNext > kMax31 || pNext > kMax31) break;  // keep the previous convergent
    qBefore = q;
    q = qNext;
    p = pNext;
    if (remainder == 0) break;  // exact: keep this one
  }
  return {static_cast<int32_t>(sign * static_cast<int64_t>(p)), static_cast<int32_t>(q)};
}

// -------------------------------------------------------------- RelocateIFD

namespace {

// Adds Base to the offsets in the directory at IFDPosition of Stream, so 200 with Base 1000
// becomes 1200. Source holds the data and sub-directories at their unshifted offsets. The entries
// are changed in memory and written back in one go, and the position of Stream is restored on
// every way out.
void RelocateAt(TVLStream& Stream, TVLStream& Source, bool LittleEndian, int64_t Base, int64_t IFDPosition, int depth) {
  // Sub-directories nest three deep at most (page, EXIF, interoperability).
  if (depth > 4 || IFDPosition < 0) return;
  const int64_t saved = Stream.Position();
  uint8_t b[2];
  if (!Stream.SetPosition(IFDPosition) || !Stream.ReadBuffer(b, 2)) {
    Stream.SetPosition(saved);
    return;
  }
  const uint16_t count = VLLoad16(b, LittleEndian);
  std::vector<uint8_t> raw(12u * count);
  if (!Stream.ReadBuffer(raw.data(), raw.size())) {
    Stream.SetPosition(saved);
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = raw.data() + 12 * i;
    const uint16_t tag = VLLoad16(p, LittleEndian);
    const uint16_t type = VLLoad16(p + 2, LittleEndian);
    const uint32_t num = VLLoad32(p + 4, LittleEndian);
    const uint32_t value = VLLoad32(p + 8, LittleEndian);
    // Values that fit are data, not offsets, and must stay as they are. Unknown types have size 0
    // and are left alone too.
    const bool fits = SatMul(num, static_cast<uint64_t>(TypeSize(type))) <= 4;
    if (tag == kTagMakerNote) {
      if (fits) continue;
      // The block is passed on with its unshifted offset, since that is where it lies in Source.
      TVLTagsHandlerRelocator::Relocate(Source, value, num, LittleEndian, Base);
    } else if (fits) {
      // The three directory pointers are the exception: their single LONG fits, yet it is an
      // offset. The directory it leads to is handled first, at its unshifted place in Source, and
      // then the pointer itself moves.
      if (tag != kTagExifIFD && tag != kTagGPSIFD && tag != kTagInteropIFD) continue;
      RelocateAt(Source, Source, LittleEndian, Base, value, depth + 1);
    }
    VLStore32(p + 8, static_cast<uint32_t>(value + Base), LittleEndian);
  }
  // Starts behind the count and covers the entries alone, so the count and the link to the next
  // directory keep their stored values.
  if (Stream.SetPosition(IFDPosition + 2)) Stream.WriteBuffer(raw.data(), raw.size());
  Stream.SetPosition(saved);
}

}  // namespace

void RelocateIFD(TVLStream& Stream, TVLStream& Source, bool LittleEndian, int64_t Base, int64_t IFDPosition) {
  RelocateAt(Stream, Source, LittleEndian, Base, IFDPosition, 0);
}
