// TTIFFFileReader: the pages of one TIFF stream, opened once.
// The header is read and the directory chain walked once, when the reader is
// made, and the start of every page's directory remembered; reading page i
// then reads that one directory instead of walking the chain from the file's
// start again, so a file of n pages costs n directory reads, not n squared.
// The directory read last is kept, so reading a page's record and then its
// pixels reads its directory once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/Bitmap.h"
#include "imaging/IOParams.h"
#include "imaging/Stream.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFReader.h"

class TTIFFFileReader {
 public:
  // The TIFF that starts at the stream's current position. Of Options only
  // SuppliedHeader and TranslateBase count here (offsets then count from
  // that position). The stream must outlive the reader and keep its content.
  explicit TTIFFFileReader(TVLStream& Stream, const TTIFFReadOptions& Options = {});

  // Pages of the chain (0 when the header is not valid).
  int PageCount() const { return fSource.PageCount; }
  // The chain led past the end of the stream: pages behind it are lost.
  bool ChainCut() const { return fChainCut; }
  // Why the file cannot be read at all; empty when its header is valid.
  const std::string& FileError() const { return fFileError; }
  // Where the pages' directories were found (the base of their offsets).
  const TTIFFPageSource& Source() const { return fSource; }

  // Reads page Index into Bitmap (null: the record only) and Params, whose
  // image index becomes Index. Failure sets Progress.Aborting and
  // Params.TIFF_LoadError; the report says ok, damaged or failed and why.
  // An index past the last page reads nothing and is no failure. Options
  // as TIFFLoadPage takes them; SuppliedHeader and TranslateBase are the
  // reader's own.
  TTIFFPageReport ReadPage(int Index, TVLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                           const TTIFFReadOptions& Options = {});
  // The same with the caller's context, whose tag values stay readable after.
  TTIFFPageReport ReadPage(TTIFFReaderContext& Context, int Index, TVLBitmap* Bitmap, TIOParams& Params,
                           TProgressRec& Progress, const TTIFFReadOptions& Options);

 private:
  // The directory of page Index, read once for consecutive reads of one page.
  const TVLTIFFIFDReader* PageDirectory(int Index);

  TVLStream& fStream;
  int64_t fStart;
  TTIFFPageSource fSource;
  bool fChainCut = false;
  std::string fFileError;
  std::vector<int64_t> fPages;
  int fCachedIndex = -1;
  TVLTIFFIFDReader fCached;
};
