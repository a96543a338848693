// What the library's open and save dialogs are asked, and the hook that runs
// them. The library itself shows no windows: the views install a dialog
// through TVLGlobalSettings::FileDialogFunction.
#pragma once

#include <functional>
#include <string>
#include <vector>

class TIOParams;

// One entry of a file dialog's filter: display text and its patterns.
struct TVLDialogFilter {
  std::string Text;
  std::string Patterns;  // "*.tif;*.tiff"
};

enum TVLFileDialogOption : int {
  vlfdMultiSelect = 1,      // several files may be chosen (open)
  vlfdOverwritePrompt = 2,  // ask before an existing file is replaced (save)
};

struct TVLFileDialogRequest {
  bool Save = false;
  std::string Title;
  std::string InitialDir;
  std::string InitialFileName;
  std::vector<TVLDialogFilter> Filters;
  int FilterIndex = 0;  // selected when the dialog opens
  int Options = 0;      // TVLFileDialogOption bits
  // Save: the record whose encoding the dialog's options edit (frame 0's); may be null.
  TIOParams* EncodingParams = nullptr;
};

// The names chosen; none when the dialog was cancelled.
using TVLFileDialogFunction = std::function<std::vector<std::string>(const TVLFileDialogRequest&)>;
