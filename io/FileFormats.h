// The library-wide table of file formats, the extension list that chooses a
// format from a file name, and the filters of the main window's open and save
// dialogs.
//
// Only TIFF has a reader, a writer and a content test in this system; the
// other entries exist so that names and types resolve as users expect, and
// loading or saving them is refused by the I/O component.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/FileDialogRequest.h"
#include "imaging/IOParamsTypes.h"

class TVLStream;

struct TVLFileFormatInfo {
  TIOFileType FileType = ioUnknown;
  std::string FullName;
  std::string Extensions;  // without dots, separated by ';' ("TIFF;TIF;FAX;G3F;G3N")
  // Content test (position restored) and page count; empty when the format has none.
  std::function<bool(TVLStream&)> TryFile;
  std::function<int(TVLStream&)> PageCount;
  bool CanRead = false;
  bool CanWrite = false;
};

// The table, in registry order.
const std::vector<TVLFileFormatInfo>& VLFileFormats();
// Null when no entry has that type.
const TVLFileFormatInfo* VLFindFileFormat(TIOFileType FileType);
// By extension, ignoring case and a leading dot; null when none has it.
const TVLFileFormatInfo* VLFindFileFormatByExtension(std::string_view Extension);

// The extension of a name without its dot ("" when it has none).
std::string VLExtractFileExt(std::string_view FileName);

// The format the load and save operations choose for a name: the first entry
// of their extension list whose pattern matches (ignoring case), else the
// table's entry for the extension; ioUnknown when neither knows it. "*.AVI"
// is in the list only when AllowVideo is set.
TIOFileType VLFileFormatFromName(std::string_view FileName, bool AllowVideo = false);

// The extension list itself, in the order it is checked: (format, "*.EXT;*.EXT").
struct TVLFormatPatterns {
  TIOFileType FileType;
  std::string Patterns;
};
std::vector<TVLFormatPatterns> VLLoadSaveExtensionList(bool AllowVideo = false);

// The format recognised from the content at the stream's position (which is
// restored); Hint (the extension's format) settles ties. Only TIFF is known.
TIOFileType VLFileFormatFromContent(TVLStream& Stream, TIOFileType Hint = ioUnknown);

// The main window's open dialog (the first entry is selected when it opens).
const std::vector<TVLDialogFilter>& VLOpenDialogFilters();
// The main window's save dialog (the first entry, JPEG, is selected when it opens).
const std::vector<TVLDialogFilter>& VLSaveDialogFilters();

// The filter of the library's own dialogs: the lists above (open or save),
// followed by "Other Windows Images" for the extensions of the platform's
// image codecs when there are any. With LimitToFileType, only the entries
// whose patterns name an extension of that format (one made from the format
// table when none does).
std::vector<TVLDialogFilter> VLLibraryDialogFilters(bool Save, TIOFileType LimitToFileType = ioUnknown);
// "Text|Patterns|Text|Patterns"; a trailing text without patterns is dropped.
std::vector<TVLDialogFilter> VLParseDialogFilter(std::string_view Filter);
// Index of the first entry naming an extension of the format; -1 when none does.
int VLDialogFilterIndexOf(const std::vector<TVLDialogFilter>& Filters, TIOFileType FileType);
