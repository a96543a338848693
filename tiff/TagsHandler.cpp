/*
 * Translates camera maker notes between their many block layouts and one normalised form: a
 * little-endian directory whose offsets count from its own first byte. ReadFromStream recognises
 * the layout by signature, keeps the raw block in fUnparsed and builds fData; WriteToStream
 * rebuilds a block from fData in the remembered layout, byte order and offset base. fReader reads
 * out of fData, so Update must run after fData is refilled. TVLTagsHandlerRelocator uses the
 * parser only to find the entries it patches in a stream. TVLTIFTagsReader gives access to the
 * tags of a TIFF page or of a directory that a tag points to.
 */
#include "tiff/TagsHandler.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kMaxMakerNoteEntries = 256;
constexpr int64_t kMaxMakerNoteSize = 65001;  // written blocks stay below this

// Builds signature bytes one at a time because a string made from a literal would end at the first
// zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

bool StartsWith(const std::vector<uint8_t>& block, const std::string& sig) {
  return block.size() >= sig.size() && std::memcmp(block.data(), sig.data(), sig.size()) == 0;
}

}  // namespace

// The first matching signature wins. The index of an entry is saved in TVLMakerNote as its layout,
// so inserting or reordering entries changes what notes saved earlier refer to.
const std::vector<TVLMakerNoteLayout>& TVLTagsHandler::KnownLayouts() {
  // The number is the size of the header after the signature: 8 is an embedded TIFF header, 4 is
  // an offset to the directory, and 0 means the directory follows at once.
  static const std::vector<TVLMakerNoteLayout> layouts = {
      {std::string("SONY CAM ") + Bytes({0, 0, 0}), vlmbEnclosingFile, 0, vlmoEnclosing},
      {std::string("SONY DSC ") + Bytes({0, 0, 0}), vlmbEnclosingFile, 0, vlmoEnclosing},
      {std::string("Nikon") + Bytes({0, 2, 0x10, 0, 0}), vlmbEmbeddedHeader, 8, vlmoEmbedded},
      {std::string("QVC") + Bytes({0, 0, 0}), vlmbEnclosingFile, 0, vlmoBigEndian},
      {std::string("EPSON") + Bytes({0, 1, 0}), vlmbEnclosingFile, 0, vlmoEnclosing},
      {std::string("Nikon") + Bytes({0, 1, 0}), vlmbEnclosingFile, 0, vlmoEnclosing},
      {std::string("Panasonic") + Bytes({0, 0, 0}), vlmbEnclosingFile, 0, vlmoEnclosing},
      {std::string("FUJIFILM"), vlmbBlockStart, 4, vlmoLittleEndian},
      {std::string("LEICA") + Bytes({0, 0, 0}), vlmbBlockStart, 0, vlmoEnclosing},
      {std::string("OLYMP") + Bytes({0, 2, 0}), vlmbEXIFSegment, 0, vlmoEnclosing},
      {std::string("Nikon") + Bytes({0, 2, 0x11, 0, 0}), vlmbEmbeddedHeader, 8, vlmoEmbedded},
      {std::string("Nikon") + Bytes({0, 2, 0, 0, 0}), vlmbEmbeddedHeader, 8, vlmoEmbedded},
  };
  return layouts;
}

TVLTagsHandler::TVLTagsHandler() = default;

TVLTagsHandler::TVLTagsHandler(const TVLTagsHandler& other) { *this = other; }

TVLTagsHandler& TVLTagsHandler::operator=(const TVLTagsHandler& other) {
  // Without this test, assigning an object to itself would clear fData before copying from it.
  if (this == &other) return *this;
  fData.Clear();
  if (other.fData.Size() > 0) fData.WriteBuffer(other.fData.Memory(), static_cast<size_t>(other.fData.Size()));
  fData.SetPosition(0);
  fUnparsed = other.fUnparsed;
  fLayout = other.fLayout;
  fLayoutId = other.fLayoutId;
  fLittleEndian = other.fLittleEndian;
  // The reader is rebuilt rather than copied, because the other object's reader points at the
  // other object's buffer.
  Update();
  return *this;
}

void TVLTagsHandler::Clear() {
  fData.Clear();
  fReader.Clear();
  fUnparsed.clear();
  fLayout = {};
  fLayoutId = -1;
  fLittleEndian = true;
}

TVLTagsHandler::TVLTagsHandler(const TVLMakerNote& Note) {
  // Tags must already be in the normalised form; Raw is only carried along and is not parsed
  // again.
  if (!Note.Tags.empty()) fData.WriteBuffer(Note.Tags.data(), Note.Tags.size());
  fData.SetPosition(0);
  fUnparsed = Note.Raw;
  const auto& known = KnownLayouts();
  // An index outside the table is not looked up, so the note keeps the default layout, without a
  // signature.
  if (Note.Layout >= 0 && Note.Layout < static_cast<int>(known.size())) {
    fLayoutId = Note.Layout;
    fLayout = known[static_cast<size_t>(Note.Layout)];
  }
  fLittleEndian = Note.LittleEndian;
  Update();
}

// The counterpart of the constructor above. Only the layout's index is stored, and the constructor
// finds the signature and header again through KnownLayouts.
TVLMakerNote TVLTagsHandler::ToMakerNote() const {
  TVLMakerNote note;
  note.Raw = fUnparsed;
  if (fData.Size() > 0) note.Tags.assign(fData.Memory(), fData.Memory() + fData.Size());
  note.Layout = fLayoutId;
  note.LittleEndian = fLittleEndian;
  return note;
}

void TVLTagsHandler::Update() {
  // The directory starts at offset 0 because the normalised form has no TIFF header in front of
  // it.
  fReader = TVLTIFFIFDReader(&fData, true, false, 0);
  if (fData.Size() > 0) fReader.LoadIFDAt(0);
}

bool TVLTagsHandler::ReadFromStreamUnparse(TVLStream& Stream, int64_t Size) {
  Clear();
  const int64_t available = std::max<int64_t>(0, Stream.Size() - Stream.Position());
  Size = std::min(Size, available);
  if (Size <= 0) return false;
  fUnparsed.resize(static_cast<size_t>(Size));
  // The second resize cuts the buffer to the bytes really read, so a short read leaves no zero
  // padding that could pass for data.
  fUnparsed.resize(Stream.Read(fUnparsed.data(), fUnparsed.size()));
  return !fUnparsed.empty();
}

bool TVLTagsHandler::ReadFromStream(TVLStream& Stream, int64_t Size, const TVLTagsHandlerCallback& Callback,
                                    bool ClearOnFail, int64_t EXIFSegmentPos, bool LittleEndian) {
  Clear();
  if (Size <= 1) return false;
  // Taken before the read moves the stream; offsets relative to the enclosing file are turned into
  // block positions by subtracting it.
  const int64_t blockPos = Stream.Position();
  if (!ReadFromStreamUnparse(Stream, Size)) return false;
  const std::vector<uint8_t>& block = fUnparsed;
  const int64_t size = static_cast<int64_t>(block.size());

  auto fail = [&]() {
    // With ClearOnFail false the raw block stays in fUnparsed, so the caller can keep a note that
    // could not be parsed.
    if (ClearOnFail) Clear();
    return false;
  };

  fLayout = TVLMakerNoteLayout{};
  fLayoutId = -1;
  for (const TVLMakerNoteLayout& l : KnownLayouts())
    if (StartsWith(block, l.Signature)) {
      fLayout = l;
      // The subtraction works because KnownLayouts returns the same static table on each call.
      fLayoutId = static_cast<int>(&l - KnownLayouts().data());
      break;
    }
  const int64_t sigLen = static_cast<int64_t>(fLayout.Signature.size());
  switch (fLayout.ByteOrder) {
    case vlmoEnclosing: fLittleEndian = LittleEndian; break;
    case vlmoBigEndian: fLittleEndian = false; break;
    case vlmoLittleEndian: fLittleEndian = true; break;
    case vlmoEmbedded:
      if (size < sigLen + 8) return fail();
      if (block[sigLen] == 'I' && block[sigLen + 1] == 'I')
        fLittleEndian = true;
      else if (block[sigLen] == 'M' && block[sigLen + 1] == 'M')
        fLittleEndian = false;
      else
        return fail();
      break;
  }
  const bool le = fLittleEndian;

  int64_t dirStart = sigLen + fLayout.HeaderSize;
  if (fLayout.HeaderSize == 4) {
    if (size < sigLen + 4) return fail();
    // The four bytes hold the directory's offset from the block start: after the 8-byte FUJIFILM
    // signature, a value of 12 puts it right behind this field.
    dirStart = VLLoad32(block.data() + sigLen, le);
  }
  if (dirStart < 0 || dirStart > size - 2) return fail();
  const uint16_t count = VLLoad16(block.data() + dirStart, le);
  if (count > kMaxMakerNoteEntries || int64_t{count} * 12 > size) return fail();

  struct Parsed {
    TTIFFTAG tag;
    std::vector<uint8_t> data;  // out-of-line data, little-endian
  };
  std::vector<Parsed> entries;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t ep = dirStart + 2 + 12 * i;
    // A directory cut off by the block's end keeps the entries that fit whole; the normalised
    // count is taken from those, not from the stored count.
    if (ep + 12 > size) break;
    const uint8_t* p = block.data() + ep;
    // Reports the entry's absolute stream position, which Relocate collects to patch entries in
    // place.
    if (Callback) Callback(blockPos + ep);
    Parsed e;
    e.tag.IdTag = VLLoad16(p, le);
    e.tag.DataType = VLLoad16(p + 2, le);
    const uint32_t num = VLLoad32(p + 4, le);
    const int typeSize = TypeSize(e.tag.DataType);
    const uint64_t len = uint64_t{num} * static_cast<uint64_t>(typeSize);
    e.tag.DataNum = static_cast<int32_t>(num);
    if (len <= 4) {
      uint8_t field[4];
      std::memcpy(field, p + 8, 4);
      // Swapping by element keeps several small values in order. A big-endian short 5 is stored as
      // 00 05 00 00, becomes 05 00 00 00 and loads as 5.
      if (!le) VLSwapElements(field, e.tag.DataType, num);
      e.tag.DataPos = VLLoad32(field, true);
    } else {
      const int64_t offset = VLLoad32(p + 8, le);
      int64_t at = 0;
      // Turns the stored offset into a position in the block. With the block at 1000, a file
      // offset of 1040 gives 40; with a 10-byte signature and an embedded header, offset 8 gives
      // 18. WriteToStream applies the reverse.
      switch (fLayout.Base) {
        case vlmbEnclosingFile: at = offset - blockPos; break;
        case vlmbEmbeddedHeader: at = offset + sigLen; break;
        case vlmbBlockStart: at = offset; break;
        case vlmbEXIFSegment: at = offset - EXIFSegmentPos; break;
      }
      // The test of at against size comes first, so size - at cannot be negative when the length
      // is compared with it.
      if (at < 0 || at > size || static_cast<int64_t>(len) > size - at) {
        // Data outside the block cannot be kept with it.
        e.tag.DataNum = 0;
        e.tag.DataPos = 0;
      } else {
        e.data.assign(block.begin() + at, block.begin() + at + static_cast<int64_t>(len));
        if (!le) VLSwapElements(e.data.data(), e.tag.DataType, num);
      }
    }
    entries.push_back(std::move(e));
  }

  // Normalised form: count, entries, then the data, offsets relative to Data.
  std::vector<uint8_t> out(2 + 12 * entries.size());
  VLStore16(out.data(), static_cast<uint16_t>(entries.size()), true);
  for (size_t i = 0; i < entries.size(); ++i) {
    Parsed& e = entries[i];
    if (!e.data.empty()) {
      // Data starts at even offsets. Two entries take 2 + 24 = 26 bytes; 5 bytes of data at 26 end
      // at 31, so the next data goes to 32.
      if (out.size() & 1) out.push_back(0);
      e.tag.DataPos = static_cast<uint32_t>(out.size());
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // Taken only after the insert, because growing the vector can move its memory.
    uint8_t* p = out.data() + 2 + 12 * i;
    VLStore16(p, e.tag.IdTag, true);
    VLStore16(p + 2, e.tag.DataType, true);
    VLStore32(p + 4, static_cast<uint32_t>(e.tag.DataNum), true);
    VLStore32(p + 8, e.tag.DataPos, true);
  }
  fData.Clear();
  fData.WriteBuffer(out.data(), out.size());
  fData.SetPosition(0);
  Update();
  return true;
}

// Builds the whole block in memory and writes it in one call, so a block refused for its content
// or size leaves the stream untouched. Returns the bytes written, or 0 when nothing was stored.
int64_t TVLTagsHandler::WriteToStream(TVLStream& Stream, int64_t EXIFSegmentPos) {
  const uint8_t* data = fData.Memory();
  const int64_t dataSize = fData.Size();
  if (!data || dataSize < 2) return 0;
  const uint16_t count = VLLoad16(data, true);
  if (2 + int64_t{count} * 12 > dataSize) return 0;
  const bool le = fLittleEndian;
  const int64_t start = Stream.Position();
  const int64_t sigLen = static_cast<int64_t>(fLayout.Signature.size());

  std::vector<uint8_t> out(fLayout.Signature.begin(), fLayout.Signature.end());
  if (fLayout.HeaderSize == 8) {
    uint8_t h[8] = {static_cast<uint8_t>(le ? 'I' : 'M'), static_cast<uint8_t>(le ? 'I' : 'M')};
    VLStore16(h + 2, kTIFFMagic, le);
    // The offset counts from the embedded header itself, so 8 means directly behind it.
    VLStore32(h + 4, 8, le);
    out.insert(out.end(), h, h + 8);
  } else if (fLayout.HeaderSize == 4) {
    uint8_t h[4];
    VLStore32(h, static_cast<uint32_t>(sigLen + 4), le);
    out.insert(out.end(), h, h + 4);
  }
  const size_t dirStart = out.size();
  // The extra four zero bytes are the link to a next directory, which the normalised form leaves
  // out.
  out.resize(dirStart + 2 + 12 * size_t{count} + 4, 0);
  VLStore16(out.data() + dirStart, count, le);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* src = data + 2 + 12 * i;
    const uint16_t type = VLLoad16(src + 2, true);
    const uint32_t num = VLLoad32(src + 4, true);
    uint32_t value = VLLoad32(src + 8, true);
    const uint64_t len = uint64_t{num} * static_cast<uint64_t>(TypeSize(type));
    if (len <= 4) {
      uint8_t field[4];
      // Reverses the inline step of the reader. For big-endian output a short 5 goes from 05 00 00
      // 00 to 00 05 00 00, so the store below writes those same bytes.
      VLStore32(field, value, true);
      if (!le) VLSwapElements(field, type, num);
      value = VLLoad32(field, le);
    } else if (value > static_cast<uint64_t>(dataSize) || len > static_cast<uint64_t>(dataSize) - value) {
      return 0;
    } else {
      // Evenness is measured on the final stream position, not within the block, since the block
      // itself may start at an odd one.
      if ((start + static_cast<int64_t>(out.size())) & 1) out.push_back(0);
      const int64_t at = static_cast<int64_t>(out.size());
      out.insert(out.end(), data + value, data + value + len);
      if (!le) VLSwapElements(out.data() + at, type, num);
      int64_t rebased = at;
      switch (fLayout.Base) {
        case vlmbEnclosingFile: rebased = start + at; break;
        case vlmbEmbeddedHeader: rebased = at - sigLen; break;
        case vlmbBlockStart: rebased = at; break;
        case vlmbEXIFSegment: rebased = at + EXIFSegmentPos; break;
      }
      // The offset is computed anew for where the block now lies: data at 40 in a block written at
      // 2000 gets 2040 when offsets are relative to the file.
      value = static_cast<uint32_t>(rebased);
    }
    uint8_t* p = out.data() + dirStart + 2 + 12 * i;
    VLStore16(p, VLLoad16(src, true), le);
    VLStore16(p + 2, type, le);
    VLStore32(p + 4, num, le);
    VLStore32(p + 8, value, le);
    if (static_cast<int64_t>(out.size()) >= kMaxMakerNoteSize) return 0;
  }
  if (static_cast<int64_t>(out.size()) >= kMaxMakerNoteSize) return 0;
  const size_t written = Stream.Write(out.data(), out.size());
  if (written != out.size()) {
    // Puts the stream back at the block's start, so a short write reports 0 with the same position
    // as the refusals above.
    Stream.SetPosition(start);
    return 0;
  }
  return static_cast<int64_t>(written);
}

void TVLTagsHandlerRelocator::Relocate(TVLStream& Stream, int64_t Position, int64_t Size, bool LittleEndian,
                                       int64_t Base) {
  // The caller's position is restored at the end, whether or not the block could be parsed.
  const int64_t saved = Stream.Position();
  std::vector<int64_t> entryPositions;
  TVLTagsHandler block;
  const bool parsed = Stream.SetPosition(Position) &&
                      block.ReadFromStream(
                          Stream, Size, [&](int64_t p) { entryPositions.push_back(p); }, false, 0, LittleEndian);
  const TVLMakerNoteBase base = block.Layout().Base;
  // Only offsets counted from outside the block go stale when it moves; those relative to the
  // block or its embedded header move with it.
  if (parsed && (base == vlmbEnclosingFile || base == vlmbEXIFSegment)) {
    const bool le = block.LayoutLittleEndian();
    for (int64_t p : entryPositions) {
      uint8_t e[12];
      // The entry is read again from the stream because the parsed copy already holds normalised
      // offsets. An entry that cannot be read is skipped.
      if (!Stream.SetPosition(p) || !Stream.ReadBuffer(e, 12)) continue;
      const uint64_t len = uint64_t{VLLoad32(e + 4, le)} * static_cast<uint64_t>(TypeSize(VLLoad16(e + 2, le)));
      // Up to four bytes are stored in the entry itself, so that field is a value and must not be
      // shifted.
      if (len <= 4) continue;
      VLStore32(e + 8, static_cast<uint32_t>(VLLoad32(e + 8, le) + Base), le);
      if (Stream.SetPosition(p)) Stream.WriteBuffer(e, 12);
    }
  }
  Stream.SetPosition(saved);
}

// ------------------------------------------------------------ page view

bool TVLTIFTagsReader::Load(TVLStream& Stream, int ImageIndex) {
  // The header is read at the stream's current position, while directory offsets count from base
  // 0, so the stream should stand at the start of the TIFF.
  uint8_t h[8];
  if (!Stream.ReadBuffer(h, 8)) return false;
  const bool ii = h[0] == 'I' && h[1] == 'I';
  const bool mm = h[0] == 'M' && h[1] == 'M';
  if (!ii && !mm) return false;
  // This view reads classic directories only; a BigTIFF would be misread.
  if (VLLoad16(h + 2, ii) == kBigTIFFMagic) return false;
  fReader = TVLTIFFIFDReader(&Stream, ii, false, 0);
  return fReader.ReadIFD(ImageIndex, fImageCount, VLLoad32(h + 4, ii));
}

// Null means that the file could not be opened. The result of Load is not passed on, so a file it
// rejects still yields a view.
std::unique_ptr<TVLTIFTagsReader> TVLTIFTagsReader::CreateFromFile(const std::string& FileName, int ImageIndex) {
  std::shared_ptr<TVLStream> file = TVLFileStream::Open(FileName, vlfmRead);
  if (!file) return nullptr;
  std::unique_ptr<TVLTIFTagsReader> view(new TVLTIFTagsReader());
  // The reader holds only a plain pointer to the stream; this shared pointer keeps the file open
  // as long as the view lives.
  view->fOwned = file;
  view->Load(*file, ImageIndex);
  return view;
}

// The stream is borrowed, so the caller must keep it alive for as long as the view is used.
std::unique_ptr<TVLTIFTagsReader> TVLTIFTagsReader::CreateFromStream(TVLStream& Stream, int ImageIndex) {
  std::unique_ptr<TVLTIFTagsReader> view(new TVLTIFTagsReader());
  view->Load(Stream, ImageIndex);
  return view;
}

std::unique_ptr<TVLTIFTagsReader> TVLTIFTagsReader::CreateFromIFD(const TVLTIFTagsReader& Reader, int Tag) {
  std::unique_ptr<TVLTIFTagsReader> view(new TVLTIFTagsReader());
  // Sharing ownership lets this view outlive the one it came from when that view was opened from a
  // file.
  view->fOwned = Reader.fOwned;
  view->fReader = TVLTIFFIFDReader(Reader.fReader.Stream, Reader.fReader.LittleEndian, false, Reader.fReader.StreamBase);
  const int64_t offset = Reader.GetInteger(Tag);
  // A missing tag or an offset of 0 gives a view with no directory loaded, not null.
  if (Reader.TagExists(Tag) && offset > 0) view->fReader.ReadIFD(0, view->fImageCount, offset);
  return view;
}
