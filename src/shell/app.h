#pragma once

#include <chrono>

// The program's intervals. The installed program always runs with these
// values; only a test build of the library passes shorter ones, so that a
// test need not wait minutes.
struct AppTimings {
  std::chrono::milliseconds flushInterval = std::chrono::seconds(30);
  // No datagram at all this long after the listening line is a warning.
  std::chrono::milliseconds quietWarning = std::chrono::minutes(2);
};

// The program: start-up, the receive loop and shutdown. Returns the exit
// status (0, 1 or 2); a signal ends the process from the signal watcher.
int runTramello(int argc, char** argv, const AppTimings& timings = AppTimings{});
