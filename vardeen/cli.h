// The command line: what the program accepts, its help and its errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app.h"

namespace vardeen {

// What the command line asks for: the options to start with, or an early
// end with a text for standard output (--help, --version; status 0) or for
// the error output (a command-line error; status 2).
struct CommandLine {
  std::optional<Args> args;  // set when the program is to start
  int status = 0;            // exit status when it is not
  std::string out;           // text for standard output
  std::string err;           // text for the error output
};

// Parses the arguments after the program name. An option given twice takes
// its last value; "--name=value" is the same as "--name value", also with
// an empty value. `default_data` is used when --data is absent.
CommandLine parse_command_line(const std::vector<std::string>& argv, const std::string& default_data);

// The usage line shown by --help and before every command-line error.
extern const char* const USAGE;

}  // namespace vardeen
