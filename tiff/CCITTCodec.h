// The bilevel fax codecs of TIFF: Modified Huffman (compression 2), Group 3
// one- and two-dimensional (compression 3, bit 0 of T4Options) and Group 4
// (compression 4), after ITU-T T.4 and T.6.
//
// Pixel sense: the encoder takes rows in which a 0 bit is white; the decoder
// produces rows in which a 1 bit is white. Rows are packed most significant
// bit first, ceil(width / 8) bytes; bits past the width are ignored on input
// and white on output.
//
// Row interface
//   Encoder: construct once per page on a sink with the coding, the width and
//   the FillOrder; EncodeRow() each row of a strip in order; EndStrip() after
//   the last row of every strip writes the strip's trailer (Group 3: one EOL;
//   Group 4: EOL EOL), pads the last byte with zeros and hands every byte to
//   the sink. Each strip starts afresh (Group 3 2D: first row one-dimensional;
//   Group 4: reference row all white). With alignEOL every EOL is preceded by
//   zero fill bits so that it ends on a byte boundary (T4Options bit 2). A
//   short write sets *aborting and makes the calls return false.
//
//   Decoder: construct once per strip on the strip's bytes (copied, so they
//   need not outlive the call), the coding, the width and the FillOrder;
//   DecodeRow() once per row in order. Decoding never fails: unknown bit
//   patterns are skipped one bit at a time, data that runs out ends the row as
//   an EOL would (the rest of the row takes the colour of the run in
//   progress), and runs past the row's end are clipped. Such rows come back
//   complete but marked vlrDamaged; clean rows are vlrOk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tiff/CodecIO.h"

enum class TVLFaxCoding : uint8_t {
  vlfMH,    // compression 2: rows of runs, each starting on a byte boundary
  vlfG3_1D, // compression 3, T4Options bit 0 clear: EOL before every row
  vlfG3_2D, // compression 3, T4Options bit 0 set: EOL and a tag bit before every row
  vlfG4,    // compression 4: every row against the one above
};
using enum TVLFaxCoding;

// The coding of a page from its Compression and T4Options; false for other compressions.
bool VLFaxCodingOf(int compression, uint32_t t4Options, TVLFaxCoding& coding);

class TVLCCITTEncoder {
 public:
  TVLCCITTEncoder(TVLCodecSink& sink, TVLFaxCoding coding, int width, int fillOrder = 1,
                  bool* aborting = nullptr, bool alignEOL = false);
  TVLCCITTEncoder(const TVLCCITTEncoder&) = delete;
  TVLCCITTEncoder& operator=(const TVLCCITTEncoder&) = delete;

  bool EncodeRow(std::span<const uint8_t> row);
  bool EndStrip();

 private:
  void PutBits(uint32_t bits, int length);
  void PutRun(int run, bool black);
  void PutEOL();
  void PadToByte();
  void CodeRuns(const int* changes);
  void Code2D(const int* changes, const int* reference);

  TVLCodecOutput fOut;
  uint8_t* fCursor;
  uint64_t fAcc = 0;  // pending bits, the newest in the low end
  int fAccBits = 0;
  TVLFaxCoding fCoding;
  int fWidth;
  bool fAlignEOL;
  bool fFirstRow = true;
  std::vector<uint8_t> fRow;      // the row, masked past the width, with room for word loads
  std::vector<int> fChanges;      // changing elements of the row, then sentinels
  std::vector<int> fReference;    // the same for the row above
};

class TVLCCITTDecoder {
 public:
  TVLCCITTDecoder(std::span<const uint8_t> strip, TVLFaxCoding coding, int width, int fillOrder = 1);

  TVLRowResult DecodeRow(std::span<uint8_t> row);
  // Bits of the strip consumed so far.
  size_t BitPosition() const { return fPos; }

 private:
  std::vector<uint8_t> fData;  // the strip, bit-reversed for FillOrder 2, plus zero padding
  size_t fBits;                // bits of real data
  size_t fPos = 0;
  TVLFaxCoding fCoding;
  int fWidth;
  std::vector<int> fChanges;    // changing elements of the row being decoded, then sentinels
  std::vector<int> fReference;  // the same for the row above
  std::vector<uint64_t> fMarks;  // one bit per pixel, for writing out busy rows
  int fRefCount = 0;
};
