// JPEG strips and tiles of TIFF pages (compressions 6 and 7), over libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tiff/JPEGCodecC.h"

struct TVLJpegImage {
  int Width = 0;
  int Height = 0;
  int Components = 0;  // 1 grey, 3 R,G,B, 4 inks
  int RowsDecoded = 0;
  std::vector<uint8_t> Pixels;  // Width x Components bytes per row, rows packed
  std::string Error;            // empty when the whole stream decoded
};

// Decodes one JPEG stream, preceded by the table-only stream Tables when it
// is not empty. Images whose decoded size exceeds MaxBytes are refused
// before any pixel is decoded. Returns false when nothing usable came out
// (Out.RowsDecoded tells how far a failing stream got).
bool VLJpegDecode(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                  size_t MaxBytes, TVLJpegImage& Out);

struct TVLJpegRowsInfo {
  int Width = 0, Height = 0, Components = 0;
};

// One JPEG stream read a few rows at a time, for callers that keep only a
// band of the image. Data (and Tables) must outlive the reader.
class TVLJpegRowReader {
 public:
  TVLJpegRowReader();
  ~TVLJpegRowReader();
  TVLJpegRowReader(const TVLJpegRowReader&) = delete;
  TVLJpegRowReader& operator=(const TVLJpegRowReader&) = delete;

  // Reads the headers; false, with Error() saying why, when the stream cannot
  // be read or decodes to more than MaxBytes.
  bool Open(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint, size_t MaxBytes);
  const TVLJpegRowsInfo& Info() const { return fInfo; }
  size_t RowBytes() const { return static_cast<size_t>(fInfo.Width) * static_cast<size_t>(fInfo.Components); }
  // B,G,R instead of R,G,B, before the first read; false when the stream is not colour.
  bool SetBGR();
  // Up to Count rows, Stride bytes apart; fewer when the stream ends or fails.
  int Read(uint8_t* Out, size_t Stride, int Count);
  int RowsRead() const { return fRows; }
  bool Failed() const { return fFailed; }
  // Data the decoder worked around so far (damaged or short).
  bool Warned() const;
  // Empty while the stream decodes clean; once reading stopped, also says
  // whether it gave every row and gave them undamaged.
  std::string Error() const;

 private:
  struct TCloser {
    void operator()(VLJpegDecoder* d) const { vljpeg_decoder_close(d); }
  };
  std::unique_ptr<VLJpegDecoder, TCloser> fDecoder;
  TVLJpegRowsInfo fInfo;
  int fRows = 0;
  bool fFailed = false;
  std::string fError;
};

// Decodes one JPEG stream row by row. Begin sees the size first and may refuse
// it (return false) or ask for B,G,R instead of R,G,B (set BGR); Row(y) then
// gives the destination of row y (Width x Components bytes) or null to drop
// it. Returns the rows decoded; Error is empty when the stream was whole.
int VLJpegDecodeRows(std::span<const uint8_t> Tables, std::span<const uint8_t> Data, VLJpegColorHint Hint,
                     size_t MaxBytes, const std::function<bool(const TVLJpegRowsInfo&, bool& BGR)>& Begin,
                     const std::function<uint8_t*(int Y)>& Row, std::string& Error);

// Row supplier for the encoder: row Y as Width x components bytes, or an
// empty span to stop.
using TVLJpegRowFunc = std::function<std::span<const uint8_t>(int Y)>;

// Encodes one baseline JPEG stream; Quality 1..100.
bool VLJpegEncode(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                  const TVLJpegRowFunc& Rows, std::vector<uint8_t>& Out, std::string& Error);

// Takes the next bytes of the stream; false stops the encoding with an error.
using TVLJpegSinkFunc = std::function<bool(std::span<const uint8_t> Bytes)>;

// Encodes the same stream, handing it to Sink in blocks as it is produced.
bool VLJpegEncodeTo(int Width, int Height, VLJpegSpace InSpace, VLJpegSpace OutSpace, int Quality,
                    const TVLJpegRowFunc& Rows, const TVLJpegSinkFunc& Sink, std::string& Error);

// The table tags of an old-style JPEG page, per component: the 64 bytes of
// its quantization table (zigzag order) and its DC and AC Huffman tables (16
// counts, then the symbols). Tables may run past their end; only what the
// counts name is used.
struct TVLJpegTables {
  std::vector<std::vector<uint8_t>> Quant, DC, AC;
  int LumaSampling = 0x11;  // sampling factors of the first component (YCbCr pages)
};

// The header of a baseline stream of Width x Height pixels built from the
// tables, up to and including its scan header; the coded data and an EOI
// complete it. Empty when a table is missing or short.
std::vector<uint8_t> VLJpegStreamFromTables(const TVLJpegTables& Tables, int Width, int Height);

// The markers of a stream up to and including its scan header; empty when
// the stream has no scan header. Rest receives the bytes after it, Restart
// the restart interval the header sets (0 for none).
std::vector<uint8_t> VLJpegHeaderThroughScan(std::span<const uint8_t> Stream, size_t* Rest = nullptr,
                                             int* Restart = nullptr);
