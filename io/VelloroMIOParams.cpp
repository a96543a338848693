// TVelloroMIO's record-only reading: the TIOParams of every page of a file,
// taken from its directories without decoding (or reading) pixel data; and
// TIOMultiParams::Read, which runs it on a container of its own.
#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include "imaging/IOMultiParams.h"
#include "imaging/MultiBitmap.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"
#include "tiff/TIFFFileReader.h"
#include "tiff/TIFFReader.h"

// Shared by the ParamsFrom methods. It clears the abort flag and error text of the last run,
// settles the format, then has one reader fill a record per page and copies each into
// ParamsList(). On a failure part way, the records of the earlier pages stay in the list.
bool TVelloroMIO::ReadParams(TVLStream& Stream, TIOFileType Format, const std::string& FileName) {
  fAborting = false;
  fLastError.clear();
  TIOMultiParams* list = ParamsList();
  if (list == nullptr) {
    Fail("No container to read the records into");
    return false;
  }
  const int64_t start = Stream.Position();
  if (Format == ioUnknown) Format = VLFileFormatFromContent(Stream);
  if (Format != ioTIFF) {
    Fail(Format == ioUnknown ? "The file format is not recognised" : "Records can only be read from TIFF files");
    DoFinishWork();
    return false;
  }
  TProgressRec progress;
  progress.Aborting = &fAborting;
  // Probing the content may have moved the position, so reading restarts where the caller's stream
  // stood.
  Stream.Seek(start, soBeginning);
  TTIFFFileReader reader(Stream);  // one walk of the directory chain for all pages
  int n = 0;
  // The page count is known only after the first ReadPage, so page 0 is tried unconditionally and
  // n bounds the loop from then on.
  for (int i = 0; i == 0 || i < n; ++i) {
    TIOParams r;
    reader.ReadPage(i, nullptr, r, progress, {.ParamsOnly = true});
    n = reader.PageCount();
    if (fAborting || n == 0) {
      Fail(n == 0 ? "Not a readable TIFF file" : "The directory of page " + std::to_string(i + 1) + " cannot be read");
      return false;
    }
    // The list is sized here because the count has just become known and Params(0) is needed next.
    if (i == 0) list->Allocate(n);
    r.FileType = ioTIFF;
    r.Filename = FileName;
    list->Params(i)->Assign(r);
    // Reports the share done before this page: 0, 25, 50 and 75 for four pages.
    DoProgress(static_cast<int>(std::lround(i * (100.0 / n))));
  }
  DoFinishWork();
  return true;
}

bool TVelloroMIO::ParamsFromStream(TVLStream& Stream, TIOFileType Format) { return ReadParams(Stream, Format, ""); }

bool TVelloroMIO::ParamsFromBuffer(const void* Buffer, size_t BufferSize, TIOFileType Format) {
  TVLMemoryStream s(Buffer, BufferSize);
  return ReadParams(s, Format, "");
}

bool TVelloroMIO::ParamsFromFile(const std::string& FileName, TIOFileType Format) {
  // An error opening the file reaches the caller, as for a load.
  auto s = TVLFileStream::Open(FileName, vlfmRead);
  if (!s) throw std::system_error(errno, std::generic_category(), "Cannot open \"" + FileName + "\"");
  return ReadParams(*s, Format, FileName);
}

bool TVelloroMIO::ParamsFromFile(const std::string& FileName, bool bUseExtension) {
  // ioUnknown makes ReadParams judge by the content instead of the name.
  return ParamsFromFile(FileName, bUseExtension ? VLFileFormatFromName(FileName) : TIOFileType(ioUnknown));
}

bool TIOMultiParams::Read(const std::string& FileName, TIOFileType Format) {
  TVelloroMIO mio;
  const bool ok = mio.ParamsFromFile(FileName, Format);
  // mio owns its list, so the records are copied out before it goes, and after a failed read as
  // well.
  Assign(*mio.ParamsList());
  return ok;
}

bool TIOMultiParams::Read(TVLStream& Stream, TIOFileType Format) {
  TVelloroMIO mio;
  const bool ok = mio.ParamsFromStream(Stream, Format);
  Assign(*mio.ParamsList());
  return ok;
}
