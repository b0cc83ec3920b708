#pragma once

// The command line: one option, -config with a path.

#include <optional>
#include <string>
#include <vector>

struct CommandLine {
  std::string ConfigPath;         // "" when not given: the default path
  std::optional<int> ExitStatus;  // set when the program must stop at once
  std::string Stderr;             // what to write to standard error first
};

// Parses the arguments after the program name: "-config path" or
// "-config=path" with one or two dashes, the last one counting. Parsing
// stops at the first argument that is not an option, or after "--".
// -h and -help give the usage and status 0; an unknown option, a missing
// value or a malformed option give one error line, the usage and status 2.
CommandLine parseCommandLine(const std::vector<std::string>& args);
