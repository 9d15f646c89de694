// What the process sets up for itself before anything else runs: standard
// streams a service manager may have left closed, broken pipes that must
// not end the process, the socket library, the console's text encoding.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vardeen {

// Call once, first thing in main (before install_quit_signals). Never
// throws; what cannot be set up is left as the system gave it.
void prepare_process() noexcept;

// The program's arguments after its name, as UTF-8 texts (on Windows read
// from the wide-character command line, not from the code page's `argv`).
std::vector<std::string> command_line_words(int argc, char** argv);

// The value of the environment variable `name` as UTF-8; nothing when it is
// not set.
std::optional<std::string> environment_value(const char* name);

}  // namespace vardeen
