#pragma once

// The log: every message of the program is one line, behind the local date
// and time, appended to the log file of the configuration in use (beside
// it, logPathFor) and shown on standard output. The file is written at
// once; the console is fed through a bounded queue and never makes a caller
// wait.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

// The log file of the configuration file at `configPath`, beside it, the
// path taken as given: "tramello.log" for "config.json", "NAME.log" for
// "NAME.json", "FILE.log" for any other name FILE. A configuration named
// "tramello.json" is refused, since its log would be config.json's: the
// error reads "il nome tramello.json e' riservato: ...". Any thread.
Result<std::string> logPathFor(const std::string& configPath);

// Opens `path` for appending (created with mode 0644) and starts the
// console's writer thread; an empty `path` opens no file, and the lines go
// to standard output alone. When the file cannot be opened the lines go to
// standard error alone, and the reason is returned so that the caller can
// say so. Closed standard descriptors are first pointed at /dev/null so
// that no file or socket of the program takes their place, and SIGXFSZ is
// ignored so that a file size limit fails a write instead of killing the
// process. Call once, from the main thread, before any other thread starts.
Result<void> setupLog(const std::string& path);

// The path of the log file; set by setupLog. Any thread.
const std::string& logPath();

// Writes `message` as one line: to the log file at once, then into the
// console's queue. Bytes below 0x20 other than tab and line feed, and 0x7F,
// are written as \xHH, so that no text can end a journal record early.
// A failed write to the file costs the line there alone; the first failure
// after start or after a success is told on the console. Lines never
// interleave. Any thread.
void logMessage(std::string_view message);

// Formats a message printf-style and logs it with logMessage. A %s stops at
// the first NUL, so texts from outside go through logMessage whole.
void logLine(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs one last line, gives the console at most a second to show what is
// queued (finishLog) and ends the process with `status` (_exit). No other
// thread's line follows it; only the count of lines the console missed may,
// in the file. Any thread.
[[noreturn]] void logLineAndExit(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Logs "[stato] " followed by `s`, and hands the message, as the log
// writes it, to the status hook when one is set. Any thread.
void setStatus(std::string_view s);

// Called with each status message after "[stato] " once the line is
// written (systemd's STATUS=), escaped as the log writes it and a line
// feed too, so that the message stays one assignment. Set once, at
// start, before any other thread starts; the hook must not log.
void setStatusHook(void (*hook)(std::string_view message));

// Gives the console at most `limit` to take the queued lines, then writes
// to the log file alone how many lines it missed, if any. Called when the
// process ends; lines logged afterwards still go to both. Any thread.
void finishLog(std::chrono::milliseconds limit = std::chrono::seconds(1));

// One line as written: "YYYY/MM/DD HH:MM:SS ", the message, and a line
// feed unless the message already ends with one.
std::string formatLogLine(const std::tm& local, std::string_view message);

// `text` with every byte below 0x20 except tab and line feed, and 0x7F,
// written as \xHH (two lower-case hex digits); the form of every logged
// message.
std::string escapeControlBytes(std::string_view text);

// `text` from a datagram (or a name from the configuration) for a log line:
// every byte below 0x20, tab and line feed included, and 0x7F as \xHH, so
// that a sender cannot write a line of its own. Other bytes are kept.
std::string escapeDatagramText(std::string_view text);

// The one advice for a setting the service refused: "correggi <setting> in
// <configPath>", the path escaped like a datagram's text. Pure.
std::string correctSetting(std::string_view setting, std::string_view configPath);
