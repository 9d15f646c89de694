// Failure kinds shared by the whole server.
#pragma once

#include <stdexcept>
#include <string>

namespace vardeen {

// A failure whose message is meant for the administrator (usually Danish text
// from the system's own vocabulary). Routes turn it into a 500 JSON answer.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
};

// Bytes that do not form the structure they claim to: a truncated or
// corrupt directory record, descriptor, archive header or packet.
class MalformedError : public Error {
 public:
  explicit MalformedError(const std::string& msg) : Error(msg) {}
};

// Building an image's tree took longer than its time budget (entry.h).
class TreeTimeError : public MalformedError {
 public:
  explicit TreeTimeError(const std::string& msg) : MalformedError(msg) {}
};

// The trees of an image took more memory than their budget (entry.h).
class TreeSizeError : public MalformedError {
 public:
  explicit TreeSizeError(const std::string& msg) : MalformedError(msg) {}
};

// A read or write of a file or socket failed.
class IoError : public Error {
 public:
  explicit IoError(const std::string& msg) : Error(msg) {}
};

}  // namespace vardeen
