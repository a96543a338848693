// The SANE source's trace: one line per device failure, with SANE's own text,
// so a user's report shows what the backend said. Lines go to the file named
// by PLENTISCAN_SANE_LOG (opened for appending, never through a symbolic
// link, created 0600) and the last line is kept for the status text a TWAIN
// application may ask for.
#pragma once

#include <string>
#include <string_view>

void VLSaneLog(std::string_view line);
// The last line logged in this process.
std::string VLSaneLastLogLine();
