#pragma once

// The log: every message of the program is one line, behind the local date
// and time, written to standard output and appended to tramello.log beside
// the executable. Failed writes are not reported.

#include <ctime>
#include <string>
#include <string_view>

// Opens exeDir()/tramello.log for appending (created with mode 0644). When
// that fails, lines go to standard error alone, without a complaint.
// Closed standard descriptors are first pointed at /dev/null so that no
// file or socket of the program takes their place. Call once, from the
// main thread, before any other thread starts.
void setupLog();

// Formats a message printf-style and writes the line whole, first to
// standard output and then to the log file (the file gets it even when
// standard output fails). Lines never interleave. Any thread.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs one last line and ends the process with `status` at once (_exit),
// holding the log's lock so that no other thread writes after it. Any
// thread.
[[noreturn]] void logLineAndExit(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Logs "[stato] " followed by `s`. Any thread.
void setStatus(std::string_view s);

// One line as written: "YYYY/MM/DD HH:MM:SS ", the message, and a line
// feed unless the message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);
