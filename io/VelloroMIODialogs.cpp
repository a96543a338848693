// TVelloroMIO's file dialogs: the request is put together here, the dialog
// itself is whatever the global FileDialogFunction runs.
#include <algorithm>

#include "imaging/GlobalSettings.h"
#include "imaging/MultiBitmap.h"
#include "io/FileFormats.h"
#include "io/VelloroMIO.h"

std::string TVelloroMIO::ExecuteDialog(bool Save, const std::string& InitialDir, const std::string& InitialFileName,
                                       const std::string& Title, const std::string& Filter,
                                       TIOFileType DefaultFileType, TIOFileType LimitToFileType, int Options) {
  const TVLFileDialogFunction& run = VLGlobalSettings().FileDialogFunction;
  // With no function set, the result is the same empty string as for a dialog that gives no names.
  if (!run) return {};
  TVLFileDialogRequest r;
  r.Save = Save;
  r.Title = Title;
  r.InitialDir = InitialDir;
  r.InitialFileName = InitialFileName;
  // LimitToFileType counts only when the caller passes no filter text; a filter text is parsed as
  // it stands, without the limit.
  r.Filters = Filter.empty() ? VLLibraryDialogFilters(Save, LimitToFileType) : VLParseDialogFilter(Filter);
  // A negative index becomes 0, so the request starts at the first filter; an index of 2 stays 2.
  r.FilterIndex = std::max(0, VLDialogFilterIndexOf(r.Filters, DefaultFileType));
  // Each direction drops the option that belongs to the other one. The loop below tests r.Options,
  // not Options, so a save returns one name at most.
  r.Options = Save ? Options & ~vlfdMultiSelect : Options & ~vlfdOverwritePrompt;
  if (Save) {
    TVLCustomMultiBitmap* mb = TargetMultiBitmap();
    // Params(0) needs a first page, so a missing or empty container sends a null pointer instead.
    r.EncodingParams = mb != nullptr && mb->Count() > 0 ? mb->Params(0) : nullptr;
  }
  const std::vector<std::string> names = run(r);
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '|';
    out += n;
    // Without multi-select the first name ends the loop, even if more came back: the names a and b
    // give "a", and with multi-select "a|b".
    if (!(r.Options & vlfdMultiSelect)) break;
  }
  return out;
}

std::string TVelloroMIO::ExecuteOpenDialog(const std::string& InitialDir, const std::string& InitialFileName,
                                           const std::string& Title, const std::string& Filter,
                                           TIOFileType DefaultFileType, TIOFileType LimitToFileType, int Options) {
  return ExecuteDialog(false, InitialDir, InitialFileName, Title, Filter, DefaultFileType, LimitToFileType, Options);
}

std::string TVelloroMIO::ExecuteSaveDialog(const std::string& InitialDir, const std::string& InitialFileName,
                                           const std::string& Title, const std::string& Filter,
                                           TIOFileType DefaultFileType, TIOFileType LimitToFileType, int Options) {
  return ExecuteDialog(true, InitialDir, InitialFileName, Title, Filter, DefaultFileType, LimitToFileType, Options);
}
