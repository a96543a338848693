// The name matching behind selecting a TWAIN source by name, on the names of
// the source list (enumerating the manager's sources is the session's:
// TwainSession.h).
#pragma once

#include <string>
#include <vector>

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
