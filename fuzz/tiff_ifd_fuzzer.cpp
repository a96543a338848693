// Directory walking and every typed read over arbitrary bytes, plus the
// maker-note parser and the buffered reader over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/Stream.h"
#include "tiff/BufferedStreams.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TagsHandler.h"

namespace {

void ReadEverything(const TVLTIFFIFDReader& r) {
  volatile uint64_t sink = 0;
  std::vector<int64_t> array;
  for (int i = 0; i < r.NumTags(); ++i) {
    const int tag = r.GetTagNumber(i);
    sink = sink + r.GetDataNum(i) + r.GetDataType(i) + r.GetDataPos(i) + r.GetDataLengthInBytes(i);
    for (int64_t k : {int64_t{0}, int64_t{1}, int64_t{3}, r.GetDataNum(i) - 1, r.GetDataNum(i), int64_t{-1}})
      sink = sink + r.GetItem(i, k);
    sink = sink + static_cast<uint64_t>(r.ReadInteger(tag, 0, 1));
    // Fold the doubles in by their bits: converting a negative or huge value
    // to an unsigned integer is itself undefined.
    const double rational = r.ReadRational(tag, 0, 1) + r.ReadURational(tag, 1, 0);
    uint64_t bits = 0;
    std::memcpy(&bits, &rational, sizeof bits);
    sink = sink + bits;
    sink = sink + r.ReadString(tag, true).size() + r.ReadString(tag, false).size() + r.ReadWideString(tag).size();
    sink = sink + static_cast<uint64_t>(r.ReadArrayIntegers(tag, array));
    int64_t size = 0;
    auto raw = r.ReadRawData(tag, size);
    sink = sink + static_cast<uint64_t>(size) + r.ReadRawDataAsArrayOfByte(tag).size();
    // The temporary-file path is exercised by the tests; keep runs in memory.
    if (r.GetDataNum(i) < 1048576) {
      auto stream = r.ReadRawDataAsStream(tag);
      if (stream) sink = sink + static_cast<uint64_t>(stream->Size());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TVLMemoryStream stream(data, size);
  TVLTIFFIFDReader reader;
  int64_t first = 0;
  if (reader.ReadHeader(stream, false, first)) {
    for (int page = 0; page < 3; ++page) {
      int count = 0;
      if (!reader.ReadIFD(page, count, first)) break;
      ReadEverything(reader);
      // Pointer directories are read like any other.
      for (int tag : {kTagExifIFD, kTagGPSIFD, kTagInteropIFD}) {
        TVLTIFFIFDReader sub = reader;
        int subCount = 0;
        if (reader.FindTAG(tag) >= 0 && sub.ReadIFD(0, subCount, reader.ReadInteger(tag))) ReadEverything(sub);
      }
      if (page + 1 >= count) break;
    }
  }

  // The same bytes as a maker note in either byte order, written back out.
  for (bool le : {true, false}) {
    stream.SetPosition(0);
    TVLTagsHandler note;
    int entries = 0;
    if (note.ReadFromStream(stream, static_cast<int64_t>(size), [&](int64_t) { ++entries; }, false, 0, le)) {
      TVLTIFFIFDReader parsed(&note.Data());
      parsed.LoadIFDAt(0);
      ReadEverything(parsed);
      TVLMemoryStream out;
      note.WriteToStream(out, 0);
      TVLTagsHandler copy = note;
      (void)copy.TagCount();
    }
  }

  // Buffered reads in small random-ish steps.
  stream.SetPosition(size / 3);
  {
    TVLBufferedReadStream buffered(stream, true, 7);
    uint8_t buf[64];
    for (size_t i = 0; i < size && i < 64; ++i) {
      buffered.Seek(static_cast<int64_t>(data[i]) - 16, i & 1 ? soCurrent : soBeginning);
      buffered.Read(buf, (data[i] % sizeof buf) + 1);
    }
  }
  return 0;
}
