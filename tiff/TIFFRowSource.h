// The rows of one page handed from the TIFF reader to the TIFF writer a band
// at a time, without a page bitmap between them: a page that is copied with
// no pixel changed (a join to another compression) then stays in cache.
//
// Rows are in file sample order (R,G,B for colour, one byte for a grey
// sample) and hold what the bitmap's rows of PixelFormat() would hold,
// apart from that order; bilevel rows are the bitmap's (1 white). They are
// asked for top down, each once.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/Defs.h"

class TTIFFRowSource {
 public:
  virtual ~TTIFFRowSource() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // The pixel format a load of the page into a bitmap gives.
  virtual TVLPixelFormat PixelFormat() const = 0;
  // Row y, valid until the next call; empty when the rows cannot be given
  // (damaged data): the caller then reads the page into a bitmap instead,
  // which reports the damage as it always does.
  virtual std::span<const uint8_t> Row(int y) = 0;
  // A row was refused: the rows given so far are not the whole page.
  virtual bool Failed() const = 0;
};
