/*
 * Wraps the C-style vljpeg functions for decoding and encoding, and assembles or cuts JPEG headers
 * at byte level. Decoding either fills a whole image or goes through a row reader, which the
 * callback-driven variant also uses; in each case the size is checked against the caller's byte
 * limit before pixels are read. Encoding pulls rows and pushes bytes through two trampolines that
 * keep C++ exceptions out of the C code. Damage is reported as text beside the rows that could be
 * saved, so a caller has to look at both the result and the error.
 */
#include "tiff/JPEGCodec.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {
// libjpeg's working memory beyond the pixel rows; progressive streams keep
// all coefficients, so allow a multiple of the decoded size.
constexpr long kMinJpegMemory = 64L << 20;

struct DecoderCloser {
  void operator()(VLJpegDecoder* d) const { vljpeg_decoder_close(d); }
};

// Lives on the stack of VLJpegEncodeTo and only points at the caller's function, so it is valid
// for that one call.
struct EncodeCtx {
  const TVLJpegRowFunc* rows;
  size_t rowBytes;
};

// Hands out the caller's own memory without a copy, so a row must outlive the callback that
// returned it. Null tells the encoder that there is no row.
const uint8_t* RowTrampoline(void* ctx, int y) {
  auto* c = static_cast<EncodeCtx*>(ctx);
  try {
    std::span<const uint8_t> r = (*c->rows)(y);
    // The encoder is given only a pointer, so a short row would be read past its end. A longer one
    // is accepted and its excess ignored.
    if (r.size() < c->rowBytes) return nullptr;
    return r.data();
  } catch (...) {
    return nullptr;  // nothing may unwind through libjpeg
  }
}
int SinkTrampoline(void* ctx, const uint8_t* data, size_t len) {
  try {
    return (*static_cast<const TVLJpegSinkFunc*>(ctx))(std::span<const uint8_t>(data, len)) ? 1 : 0;
  } catch (...) {
    return 0;  // nothing may unwind through libjpeg
  }
}
}  // namespace

// True can come with Error set: the image is then partial or damaged, and RowsDecoded tells how
// many rows arrived.
bool VLJpegDecode(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                  size_t MaxBytes, TVLJpegImage& Out) {
  Out = TVLJpegImage{};
  char err[256] = {0};
  // The cap at a quarter of long's maximum keeps the tripling on the next line from overflowing. A
  // limit of 10 MiB triples to 30 and is raised to the 64 MiB minimum; 100 MiB gives 300.
  size_t limit = std::min<size_t>(MaxBytes, static_cast<size_t>(std::numeric_limits<long>::max() / 4));
  long memory = std::max<long>(kMinJpegMemory, static_cast<long>(limit) * 3);
  std::unique_ptr<VLJpegDecoder, DecoderCloser> d(vljpeg_decoder_open(
      Tables.empty() ? nullptr : Tables.data(), Tables.size(), Data.data(), Data.size(), Hint, memory, err, sizeof err));
  if (!d) {
    Out.Error = err[0] ? err : "JPEG stream cannot be read";
    return false;
  }
  int w = 0, h = 0, c = 0;
  vljpeg_decoder_info(d.get(), &w, &h, &c);
  if (w <= 0 || h <= 0) {
    Out.Error = "JPEG stream has no size";
    return false;
  }
  size_t rowBytes = static_cast<size_t>(w) * static_cast<size_t>(c);
  // Dividing avoids a product that could overflow. With 3000 bytes per row and 2000 rows, a limit
  // of 6,000,000 just passes and one byte less fails. The check must precede the allocation, since
  // the size comes from the stream.
  if (rowBytes > limit / static_cast<size_t>(h)) {
    Out.Error = "JPEG image is larger than the page allows";
    return false;
  }
  Out.Width = w;
  Out.Height = h;
  Out.Components = c;
  // Rows the decoder never reaches stay zero.
  Out.Pixels.assign(rowBytes * static_cast<size_t>(h), 0);
  long r = vljpeg_decoder_read(d.get(), Out.Pixels.data(), rowBytes, h);
  if (r < 0) {
    // A negative result carries the row count as -(rows + 1), so that failure before the first row
    // differs from zero rows: -1 means none, -6 means five.
    Out.RowsDecoded = static_cast<int>(-(r + 1));
    Out.Error = vljpeg_decoder_error(d.get());
    if (Out.Error.empty()) Out.Error = "JPEG data is damaged";
    return Out.RowsDecoded > 0;
  }
  Out.RowsDecoded = static_cast<int>(r);
  if (Out.RowsDecoded < h) Out.Error = "JPEG data ends early";
  else if (vljpeg_decoder_warnings(d.get()) > 0) Out.Error = "JPEG data is damaged";
  return true;
}

TVLJpegRowReader::TVLJpegRowReader() = default;
TVLJpegRowReader::~TVLJpegRowReader() = default;

bool TVLJpegRowReader::Open(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                            size_t MaxBytes) {
  char err[256] = {0};
  size_t limit = std::min<size_t>(MaxBytes, static_cast<size_t>(std::numeric_limits<long>::max() / 4));
  // Unlike VLJpegDecode, this counts at most 1 GiB of the limit, so the decoder's allowance ends
  // at 3 GiB.
  long memory = std::max<long>(kMinJpegMemory, static_cast<long>(std::min<size_t>(limit, 1u << 30)) * 3);
  fDecoder.reset(vljpeg_decoder_open(Tables.empty() ? nullptr : Tables.data(), Tables.size(), Data.data(), Data.size(),
                                     Hint, memory, err, sizeof err));
  // Set before the checks, so that each early return leaves a reader whose Read gives 0 and whose
  // Error gives the reason. Only passing them all clears it.
  fFailed = true;
  if (!fDecoder) {
    fError = err[0] ? err : "JPEG stream cannot be read";
    return false;
  }
  vljpeg_decoder_info(fDecoder.get(), &fInfo.Width, &fInfo.Height, &fInfo.Components);
  if (fInfo.Width <= 0 || fInfo.Height <= 0) {
    fError = "JPEG stream has no size";
    return false;
  }
  if (RowBytes() > limit / static_cast<size_t>(fInfo.Height)) {
    fError = "JPEG image is larger than the page allows";
    return false;
  }
  fFailed = false;
  return true;
}

// Refused once rows have been read, as the channel order would otherwise change within the image.
bool TVLJpegRowReader::SetBGR() { return fDecoder && fRows == 0 && vljpeg_decoder_set_bgr(fDecoder.get()); }

// Returns the rows delivered, also when decoding fails on the way: asked for 16 with a result of
// -6, it returns 5, adds them to fRows and sets fFailed, so the next call returns 0. Out needs
// room for Count rows of Stride bytes.
int TVLJpegRowReader::Read(uint8_t* Out, size_t Stride, int Count) {
  if (fFailed || Count <= 0) return 0;
  const long r = vljpeg_decoder_read(fDecoder.get(), Out, Stride, Count);
  if (r >= 0) return fRows += static_cast<int>(r), static_cast<int>(r);
  fFailed = true;
  fError = vljpeg_decoder_error(fDecoder.get());
  if (fError.empty()) fError = "JPEG data is damaged";
  const int done = static_cast<int>(-(r + 1));
  fRows += done;
  return done;
}

bool TVLJpegRowReader::Warned() const { return fDecoder && vljpeg_decoder_warnings(fDecoder.get()) > 0; }

// Meaningful after the last read: a reader stopped halfway by its caller also reports that the
// data ends early. A hard failure goes before missing rows, and those before warnings.
std::string TVLJpegRowReader::Error() const {
  if (fFailed) return fError;
  if (fRows < fInfo.Height) return "JPEG data ends early";
  if (Warned()) return "JPEG data is damaged";
  return {};
}

// Begin sees the size before any row is decoded and may stop by returning false, which gives 0
// rows and an empty Error. Row is asked for a destination before each row is decoded, so its last
// call may be for a row that never arrives.
int VLJpegDecodeRows(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                     size_t MaxBytes, const std::function<bool(const TVLJpegRowsInfo&, bool& BGR)>& Begin,
                     const std::function<uint8_t*(int Y)>& Row, std::string& Error) {
  Error.clear();
  TVLJpegRowReader reader;
  if (!reader.Open(Tables, Data, Hint, MaxBytes)) {
    Error = reader.Error();
    return 0;
  }
  bool bgr = false;
  if (!Begin(reader.Info(), bgr)) return 0;
  if (bgr) reader.SetBGR();
  const size_t rowBytes = reader.RowBytes();
  // Takes the rows for which Row returns null; they still have to be decoded to reach the ones
  // below.
  std::vector<uint8_t> scratch(rowBytes);
  while (reader.RowsRead() < reader.Info().Height && !reader.Failed()) {
    uint8_t* dst = Row(reader.RowsRead());
    // Without this break, a read that yields nothing but does not fail would repeat forever.
    if (reader.Read(dst ? dst : scratch.data(), rowBytes, 1) == 0) break;
  }
  Error = reader.Error();
  return reader.RowsRead();
}

// When this fails, Sink may already have taken part of the stream. An exception from either
// callback arrives here only as a failed encode.
bool VLJpegEncodeTo(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                    const TVLJpegRowFunc& Rows, const TVLJpegSinkFunc& Sink, std::string& Error) {
  int comps = InSpace == vljsGray ? 1 : InSpace == vljsCMYK ? 4 : 3;
  EncodeCtx ctx{&Rows, static_cast<size_t>(Width > 0 ? Width : 0) * static_cast<size_t>(comps)};
  char err[256] = {0};
  if (vljpeg_encode_to(Width, Height, InSpace, OutSpace, Quality, RowTrampoline, &ctx, SinkTrampoline,
                       const_cast<TVLJpegSinkFunc*>(&Sink), err, sizeof err) != 0) {
    Error = err[0] ? err : "JPEG encoding failed";
    return false;
  }
  return true;
}

bool VLJpegEncode(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                  const TVLJpegRowFunc& Rows, std::vector<uint8_t>& Out, std::string& Error) {
  Out.clear();
  return VLJpegEncodeTo(
      Width, Height, InSpace, OutSpace, Quality, Rows,
      [&Out](std::span<const uint8_t> bytes) {
        Out.insert(Out.end(), bytes.begin(), bytes.end());
        return true;
      },
      Error);
}

namespace {

// The length field counts its own two bytes but not the marker: the 14-byte JFIF payload is
// written with length 16. It has 16 bits, so a payload may hold at most 65533 bytes.
void PutSegment(std::vector<uint8_t>& out, uint8_t marker, std::span<const uint8_t> payload) {
  const size_t len = payload.size() + 2;
  out.insert(out.end(), {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

// Builds a stream that ends with the scan header, where the entropy-coded data would begin. The
// number of quantisation tables, at most 4, is also the number of components, and component i uses
// tables i throughout. Missing or short tables, or a size beyond the 16-bit frame fields, give an
// empty result.
std::vector<uint8_t> VLJpegStreamFromTables(const TVLJpegTables& Tables, int Width, int Height) {
  const size_t n = std::min<size_t>(Tables.Quant.size(), 4);
  if (n == 0 || Tables.DC.size() < n || Tables.AC.size() < n || Width <= 0 || Height <= 0 || Width > 65535 ||
      Height > 65535)
    return {};
  std::vector<uint8_t> out = {0xFF, 0xD8};
  const uint8_t jfif[] = {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0};
  PutSegment(out, 0xE0, jfif);
  for (size_t i = 0; i < n; ++i) {
    if (Tables.Quant[i].size() < 64) return {};
    std::vector<uint8_t> q = {static_cast<uint8_t>(i)};
    // The values are copied in the order given, so they must already be in the zigzag order of a
    // DQT segment.
    q.insert(q.end(), Tables.Quant[i].begin(), Tables.Quant[i].begin() + 64);
    PutSegment(out, 0xDB, q);
  }
  // Height comes before width. Only the first component gets LumaSampling; the others are 1x1.
  std::vector<uint8_t> sof = {8, static_cast<uint8_t>(Height >> 8), static_cast<uint8_t>(Height),
                              static_cast<uint8_t>(Width >> 8), static_cast<uint8_t>(Width), static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i)
    sof.insert(sof.end(), {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i == 0 ? Tables.LumaSampling : 0x11),
                           static_cast<uint8_t>(i)});
  PutSegment(out, 0xC0, sof);
  for (int cls = 0; cls < 2; ++cls)
    for (size_t i = 0; i < n; ++i) {
      // A table is 16 counts, one per code length, then the symbols. Counts adding up to 12 need
      // 28 bytes, and bytes after them are left out.
      const std::vector<uint8_t>& t = cls == 0 ? Tables.DC[i] : Tables.AC[i];
      if (t.size() < 16) return {};
      size_t symbols = 0;
      for (int k = 0; k < 16; ++k) symbols += t[static_cast<size_t>(k)];
      if (symbols > 256 || t.size() < 16 + symbols) return {};
      // Class in the high four bits, table number in the low: AC table 1 is 0x11.
      std::vector<uint8_t> h = {static_cast<uint8_t>(cls * 16 + static_cast<int>(i))};
      h.insert(h.end(), t.begin(), t.begin() + static_cast<ptrdiff_t>(16 + symbols));
      PutSegment(out, 0xC4, h);
    }
  std::vector<uint8_t> sos = {static_cast<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) sos.insert(sos.end(), {static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i * 16 + i)});
  sos.insert(sos.end(), {0, 63, 0});
  PutSegment(out, 0xDA, sos);
  return out;
}

// Walks the segments and copies everything up to the end of the first scan header; Rest then
// counts the bytes after it. A malformed stream, or one without a scan, returns empty and leaves
// Rest untouched, though Restart may already be set.
std::vector<uint8_t> VLJpegHeaderThroughScan(std::span<const uint8_t> Stream, size_t* Rest, int* Restart) {
  if (Restart) *Restart = 0;
  size_t p = 0;
  const size_t n = Stream.size();
  while (p + 1 < n) {
    if (Stream[p] != 0xFF) return {};
    const uint8_t m = Stream[p + 1];
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    // These markers stand alone, with no length field to skip by.
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      p += 2;
      continue;
    }
    if (m == 0xD9 || p + 3 >= n) return {};
    const size_t len = (size_t{Stream[p + 2]} << 8) | Stream[p + 3];
    // The length includes its own two bytes, so the segment ends at p + 2 + len. This check also
    // covers the restart interval read below: FF DD 00 04 00 08 has length 4, gives interval 8 and
    // moves p by 6.
    if (len < 2 || p + 2 + len > n) return {};
    if (m == 0xDD && len >= 4 && Restart) *Restart = (Stream[p + 4] << 8) | Stream[p + 5];
    p += 2 + len;
    if (m == 0xDA) {
      if (Rest) *Rest = n - p;
      return std::vector<uint8_t>(Stream.begin(), Stream.begin() + static_cast<ptrdiff_t>(p));
    }
  }
  return {};
}
