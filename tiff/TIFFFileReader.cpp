/*
 * Opens a TIFF by reading its header and walking the directory chain once, then serves single
 * pages from the offsets that walk collected. ReadPage gets the directory from PageDirectory,
 * which holds the last one loaded, and passes it with the page source to a TTIFFReaderContext for
 * decoding. A bad header is remembered at construction and reported by every later ReadPage.
 * Reading moves the position of the caller's stream.
 */
#include "tiff/TIFFFileReader.h"

#include "tiff/TIFFHeader.h"

TTIFFFileReader::TTIFFFileReader(TVLStream& Stream, const TTIFFReadOptions& Options)
    : fStream(Stream), fStart(Stream.Position()) {
  fSource.Base = Options.TranslateBase ? fStart : 0;
  int64_t first = 0;
  int dataPosSize = 4;
  if (!ReadTIFFHeader(Stream, Options.SuppliedHeader, fSource.LittleEndian, first, dataPosSize, fSource.BigTIFF)) {
    fFileError = "the TIFF header is not valid";
  } else {
    TVLTIFFIFDReader chain(&Stream, fSource.LittleEndian, fSource.BigTIFF, fSource.Base);
    chain.ReadIFD(-1, fSource.PageCount, first, &fPages);
    fChainCut = chain.ChainCut;
  }
  Stream.Seek(fStart, soBeginning);
}

const TVLTIFFIFDReader* TTIFFFileReader::PageDirectory(int Index) {
  if (Index < 0 || static_cast<size_t>(Index) >= fPages.size()) return nullptr;
  if (Index == fCachedIndex) return &fCached;
  // Dropped before fCached is overwritten, so that a failed load cannot leave the old index
  // standing for contents that are gone.
  fCachedIndex = -1;
  fCached = TVLTIFFIFDReader(&fStream, fSource.LittleEndian, fSource.BigTIFF, fSource.Base);
  if (!fCached.LoadIFDAt(fPages[static_cast<size_t>(Index)])) return nullptr;
  fCachedIndex = Index;
  return &fCached;
}

TTIFFPageReport TTIFFFileReader::ReadPage(int Index, TVLBitmap* Bitmap, TIOParams& Params, TProgressRec& Progress,
                                          const TTIFFReadOptions& Options) {
  TTIFFReaderContext context;
  return ReadPage(context, Index, Bitmap, Params, Progress, Options);
}

TTIFFPageReport TTIFFFileReader::ReadPage(TTIFFReaderContext& Context, int Index, TVLBitmap* Bitmap,
                                          TIOParams& Params, TProgressRec& Progress,
                                          const TTIFFReadOptions& Options) {
  TTIFFPageReport report;
  // Taken before anything runs, so the finishing step can tell an abort already pending from one
  // that came up with this page.
  const bool abortedBefore = Progress.IsAborting();
  Context.Report = &report;
  Params.SetTIFF_ImageIndex(Index);
  Params.TIFF_LoadError.clear();
  fStream.Seek(fStart, soBeginning);
  if (!fFileError.empty()) {
    Params.TIFF_LoadError = fFileError;
    Progress.Abort();
  } else if (const TVLTIFFIFDReader* ifd = PageDirectory(Index)) {
    Context.ReadPage(Bitmap, fStream, *ifd, fSource, Options, Progress, Params);
  }
  // The report is a local variable, so the pointer to it is withdrawn before the caller gets the
  // context back.
  Context.Report = nullptr;
  report.ChainCut = fChainCut;
  TIFFFinishPageReport(report, abortedBefore, Progress, Params);
  return report;
}
