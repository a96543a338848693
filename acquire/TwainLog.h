// The optional TWAIN trace: one line per protocol step, call and failure, so
// that a misbehaving scanner driver can be diagnosed from a user's machine.
//
// The file name is process-wide (VLGlobalSettings().TwainLogFile; empty means
// off) and every line reopens the file for appending, so the log is complete
// up to the last step even when a driver takes the process down.
//
// The file is opened without following a symbolic link and created with mode
// 0600; an existing file that is not a regular file owned by this user is
// refused. Any failure to create, open or write it switches logging off: a
// diagnostic trace must never abort a scan half-way through the protocol.
#pragma once

#include <string>
#include <string_view>

// The log file name, empty while logging is off.
std::string VLTW_LogFile();

// Sets the log file. A non-empty name creates (or truncates) the file and
// writes the header line; an empty name switches logging off.
void VLTW_SetLogFile(const std::string& FileName);

// True while a log file is set.
bool VLTW_Logging();

// Writes "<date> <time> : <tag> : <message>" and CR LF. Nothing while off.
void VLTW_Log(std::string_view Tag, std::string_view Msg);

// Writes "Ok" for true and "FAILED!" for false under Tag.
void VLTW_LogOk(std::string_view Tag, bool Ok);

// printf-style formatting for log messages. Hexadecimal conversions in the
// log are upper-case: callers write "%X", "%.4X" and "%8X".
std::string VLTW_Format(const char* Fmt, ...) __attribute__((format(printf, 1, 2)));

// An address as at least eight upper-case hexadecimal digits.
std::string VLTW_FormatPtr(const void* P);

// "vltwainlog.txt" in the user's temporary directory, the name the
// application uses when the user asks for a log.
std::string VLTW_DefaultLogFileName();

// The header line written when a log file is set.
std::string VLTW_LogHeader();
