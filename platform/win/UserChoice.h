// Asking the user to pick one item from a list (the data source manager's
// source selection). The GUI registers a chooser; without one, the default
// item is taken, so code below the GUI never needs a display.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Shows the items and returns the chosen index, or -1 when the user cancels.
using TVLChooseItemHook =
    std::function<int(const std::string& title, const std::vector<std::string>& items, int defaultIndex)>;

// Installs the chooser for the whole process (empty removes it).
void VLWinSetChooseItemHook(TVLChooseItemHook hook);
bool VLWinHasChooseItemHook();
// The chooser's answer (an index outside the list counts as a cancel), or
// defaultIndex when no chooser is installed.
int VLWinChooseItem(const std::string& title, const std::vector<std::string>& items, int defaultIndex);
