#pragma once

// The command line: -config with a path, -check, -version and -help.

#include <optional>
#include <string>
#include <vector>

struct CommandLine {
  std::string ConfigPath;         // "" when not given: the default path
  bool Check = false;             // -check: check the configuration, run nothing
  std::optional<int> ExitStatus;  // set when the program must stop at once
  std::string Stdout;             // what to write to standard output first
  std::string Stderr;             // what to write to standard error first
};

// Parses the arguments after the program name: "-config path" or
// "-config=path" and "-check", with one or two dashes, the last -config
// counting. Parsing stops at the first argument that is not an option, or
// after "--". -h and -help give the usage and status 0, -version gives
// "tramello <version>" on standard output and status 0; both end parsing
// where they stand. An unknown option, a missing value, a value given to
// -check or -version, or a malformed option give one error line, the usage
// and status 2.
CommandLine parseCommandLine(const std::vector<std::string>& args);
