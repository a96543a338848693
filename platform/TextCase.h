// Case folding of device names, file names and extensions, one byte at a
// time as the C library's tables say.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

inline std::string VLLowerCase(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline std::string VLUpperCase(std::string_view text) {
  std::string s(text);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
