#include "tiff/TIFFFileReader.h"

#include "tiff/TIFFHeader.h"
#include "tiff/TIFFIFD.h"
#include "tiff/TIFFReader.h"

TTIFFFileReader::TTIFFFileReader(TVLStream& Stream) : fStream(Stream), fStart(Stream.Position()) {
  TVLTIFFIFDReader ifd;
  int64_t first = 0;
  fHeaderValid = ifd.ReadHeader(Stream, true, first);
  int count = 0;
  if (fHeaderValid) ifd.ReadIFD(-1, count, first, &fPages);
  fChainCut = ifd.ChainCut;
  Stream.Seek(fStart, soBeginning);
}

void TTIFFFileReader::LoadPage(TVLBitmap* Bitmap, int& PageCount, bool IgnoreAlpha,
                               std::unique_ptr<TVLBitmap>* AlphaMask, bool ParamsOnly, TProgressRec& Progress,
                               TIOParams& Params, TTIFFPageReport* Report) {
  fStream.Seek(fStart, soBeginning);
  const bool abortedBefore = Progress.IsAborting();
  TTIFFReaderContext ctx;
  if (Report) {
    *Report = TTIFFPageReport{};
    ctx.Report = Report;
  }
  // A stream without a valid header is refused by the full path, with its reason.
  if (fHeaderValid) ctx.KnownPages = &fPages;
  ctx.ReadStream(Bitmap, fStream, PageCount, nullptr, false, false, IgnoreAlpha, true, AlphaMask, ParamsOnly,
                 Progress, Params);
  if (Report) {
    Report->ChainCut = fChainCut;
    TIFFFinishPageReport(*Report, abortedBefore, Progress, Params);
  }
}
