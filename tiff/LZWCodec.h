// LZW of TIFF compression 5: the encoder the writer feeds row by row and the
// decoder the reader asks for rows, one strip at a time.
//
// Row interface
//   Encoder: construct once per page (or strip) on a sink; EncodeRow() each
//   row of the strip in order (rows of a strip form one LZW stream, so a
//   string may continue across rows); EndStrip() after the last row writes the
//   final code, end-of-information and padding and hands every byte to the
//   sink. The next EncodeRow() after EndStrip() starts a new strip. A short
//   write sets *aborting and makes the calls return false.
//
//   Decoder: construct once per strip on the strip's bytes (which must stay
//   alive and unchanged while the decoder is used), the page's FillOrder, the
//   row length in bytes and the number of rows of this strip; then call
//   DecodeRow() once per row in order. The whole strip is decoded on the first
//   request. Results:
//     vlrOk      - the row is complete;
//     vlrDamaged - the data (or an early end-of-information, or a code beyond
//                  the table) ended the strip before this row was complete:
//                  the bytes that were decoded are kept, the rest is zero;
//     vlrFailed  - a code that is not in the table right after a clear code,
//                  or a table that grows past 4096 entries: the caller sets
//                  Aborting. The row holds what was decoded before, then zeros.
//   A strip that starts with 0x00 followed by an odd byte is the old,
//   pre-TIFF-6 form (LSB-first codes, no early width change) and is decoded
//   as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tiff/CodecIO.h"

class TVLLZWEncoder {
 public:
  explicit TVLLZWEncoder(TVLCodecSink& sink, bool* aborting = nullptr);
  ~TVLLZWEncoder();
  TVLLZWEncoder(const TVLLZWEncoder&) = delete;
  TVLLZWEncoder& operator=(const TVLLZWEncoder&) = delete;

  bool EncodeRow(std::span<const uint8_t> row);
  bool EndStrip();

 private:
  void StartStrip();
  void ResetTable();
  void PutCode(uint32_t code);
  template <bool kJumps>
  void Encode(const uint8_t* p, const uint8_t* end);

  TVLCodecOutput fOut;
  uint8_t* fCursor;            // next free byte of fOut's block
  std::unique_ptr<uint32_t[]> fHash;  // open addressing: (byte << 12 | prefix) << 12 | code
  // Strings that repeat one byte, so that a run in the data is matched in one
  // step: per byte the longest such string in the table, its code, and the
  // codes of them all by length.
  struct TRuns {
    uint16_t longest[256];
    uint16_t last[256];
    uint16_t code[256][4096];  // read only up to longest[byte]
  };
  std::unique_ptr<TRuns> fRuns;
  // Per code, the eight bytes that last followed its string and the code
  // they led to, so that a match can take eight bytes in one step where the
  // data repeats (bilevel pages, whose strings are long). An entry holds only
  // for the table it was made in: fGeneration counts the tables.
  struct TJump {
    uint64_t bytes;
    uint32_t code;
    uint32_t generation;
  };
  std::unique_ptr<TJump[]> fJumps;  // one more than the codes: the last is written, never read
  uint32_t fGeneration = 0;
  // Whether the last row's strings averaged long enough for the jumps to pay:
  // on short strings (scans and their noise) looking for one costs more than
  // the jumps save.
  bool fLongStrings = false;
  uint64_t fAcc = 0;           // pending bits, the newest in the low end
  int fAccBits = 0;
  int fWidth = 9;              // current code width
  uint32_t fMaxCode = 511;     // largest code of the current width
  uint32_t fFreeCode = 258;    // next code to assign
  int32_t fPrefix = -1;        // code of the string matched so far; -1 before the first byte
  bool fInStrip = false;
};

class TVLLZWDecoder {
 public:
  TVLLZWDecoder(std::span<const uint8_t> strip, int fillOrder, size_t rowBytes, size_t rows);
  ~TVLLZWDecoder();
  TVLLZWDecoder(const TVLLZWDecoder&) = delete;
  TVLLZWDecoder& operator=(const TVLLZWDecoder&) = delete;

  TVLRowResult DecodeRow(std::span<uint8_t> row);
  // All rows of the strip at once, decoded straight into Out (rows x row
  // bytes; rows that do not fit are not decoded): what DecodeRow gives for
  // every row, without the copy. The result is the worst of the rows.
  TVLRowResult DecodeRows(std::span<uint8_t> out);
  // True for the pre-TIFF-6 form.
  bool OldStyle() const { return fOldStyle; }

 private:
  void DecodeStrip();

  std::span<const uint8_t> fStrip;
  std::vector<uint8_t> fReversed;  // the strip bit-reversed, for FillOrder 2
  size_t fRowBytes;
  size_t fRows;
  size_t fNextRow = 0;
  bool fOldStyle = false;
  bool fDecoded = false;
  std::unique_ptr<uint8_t[]> fOut;  // decoded bytes of the whole strip
  size_t fCapacity = 0;             // bytes of fOut that belong to rows
  size_t fProduced = 0;             // bytes decoded
  bool fFailed = false;             // decoding stopped on an error at fProduced
};
