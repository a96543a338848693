// The library's one exception class. Its texts are fixed English strings.
#pragma once

#include <stdexcept>
#include <string>

class EVLException : public std::runtime_error {
 public:
  explicit EVLException(const std::string& message) : std::runtime_error(message) {}
};
