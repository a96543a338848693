// TTIFFFileReader: the pages of one TIFF stream, read one after another.
// The directory chain is walked once, when the reader is made, and the start
// of every page's directory remembered; loading page i then reads that one
// directory instead of walking the chain from the file's start again, so a
// file of n pages costs n directory reads, not n squared.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFReader.h"

class TTIFFFileReader {
 public:
  // The TIFF that starts at the stream's current position (its offsets count
  // from there). The stream must outlive the reader and keep its content.
  explicit TTIFFFileReader(TVLStream& Stream);

  // Pages of the chain (0 when the header is not valid).
  int PageCount() const { return static_cast<int>(fPages.size()); }

  // As TIFFLoadPage (offsets from the reader's start) for page
  // Params.TIFF_ImageIndex; PageCount receives the page count.
  // Report (may be null) says why the page failed or what of it is damaged.
  void LoadPage(TVLBitmap* Bitmap, int& PageCount, bool IgnoreAlpha, std::unique_ptr<TVLBitmap>* AlphaMask,
                bool ParamsOnly, TProgressRec& Progress, TIOParams& Params, TTIFFPageReport* Report = nullptr);
  // The chain led past the end of the stream: pages behind it are lost.
  bool ChainCut() const { return fChainCut; }

 private:
  TVLStream& fStream;
  int64_t fStart;
  bool fHeaderValid = false;
  bool fChainCut = false;
  std::vector<int64_t> fPages;
};
