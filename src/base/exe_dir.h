#pragma once

// Where the running executable lies, for the files kept beside it.

#include <string>

// The directory of the executable file as /proc/self/exe names it, symbolic
// links resolved, or "." when it cannot be determined. Safe on any thread.
std::string exeDir();

// `dir` and `name` joined with one slash.
std::string joinPath(const std::string& dir, const std::string& name);
