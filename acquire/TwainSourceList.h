// The TWAIN source list and selection: enumerating the manager's sources,
// naming its default source and running its selection dialog, each a short
// session of its own; and the name matching behind selection by name.
#pragma once

#include <string>
#include <vector>

#include "acquire/TwainTypes.h"

// Enumerates the manager's sources into List (entries with an empty
// ProductName are left out). False when another TWAIN operation runs or the
// manager cannot be loaded or opened; List is then empty.
bool VLTW_GetSourceList(std::vector<TW_IDENTITY>& List, TVLTwainShared& Shared, TVLWindowHandle hwnd);

// ProductName of the manager's default source; empty without a manager or
// while another TWAIN operation runs.
std::string VLTW_GetDefaultSourceName(TVLTwainShared& Shared, TVLWindowHandle hwnd);

// Runs the manager's selection dialog. Name receives the chosen ProductName,
// the default source's when the user cancelled. False without a manager or
// when the user cancelled; raises "Twain device not found!" when the manager
// does not open and RaiseIfNoManager is set.
bool VLTW_SelectSource(std::string& Name, TVLTwainShared& Shared, TVLWindowHandle hwnd, bool RaiseIfNoManager);

// Name matching on a list of ProductNames.
// The first name equal to sName ignoring (ASCII) case, else -1.
int VLTW_IndexOfSourceName(const std::vector<std::string>& Names, const std::string& sName);
// The first name equal to sn (upper-cased, not trimmed) once trimmed and
// upper-cased; else the name sharing the longest prefix with it (earlier
// names win ties); else -1.
int VLTW_BestSourceMatch(const std::vector<std::string>& Names, const std::string& sn);
// The first name whose start, cut to the length of DefaultName, equals it
// ignoring case; 0 when none does, -1 for an empty list.
int VLTW_DefaultSourceIndex(const std::vector<std::string>& Names, const std::string& DefaultName);
