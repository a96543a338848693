// Telling the user something that needs an answer: the modal message boxes
// the back ends raise (an error with an OK button). The GUI registers a
// presenter; without one the text goes to standard error, so code below the
// GUI never needs a display.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum class TVLMessageKind : uint8_t { vlmkError, vlmkWarning, vlmkInformation };
using enum TVLMessageKind;

using TVLMessageBoxHook = std::function<void(const std::string& Text, TVLMessageKind Kind)>;

// Installs the presenter for the whole process (empty removes it).
void VLWinSetMessageBoxHook(TVLMessageBoxHook hook);
// Shows the text with an OK button and returns when the user has closed it.
void VLWinMessageBox(const std::string& Text, TVLMessageKind Kind = vlmkError);
