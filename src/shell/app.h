#pragma once

#include <chrono>

#include "contacts/catchup.h"
#include "contacts/outbox_policy.h"

// The program's intervals. The installed program always runs with these
// values; only a test build of the library passes shorter ones, so that a
// test need not wait minutes.
struct AppTimings {
  std::chrono::milliseconds FlushInterval = std::chrono::seconds(30);
  // No datagram at all this long after the listening line is a warning.
  std::chrono::milliseconds QuietWarning = std::chrono::minutes(2);
  // A radio program that sent datagrams and then none for this long, without
  // a Close, is a warning.
  std::chrono::milliseconds ProgramQuiet = std::chrono::minutes(2);
  // The outbox's pauses and expiry, with retry_failed, and the spool's wall
  // clock.
  OutboxTimings OutboxRetries;
  // How long a record read from adif_log while listening waits for its
  // datagram before it is caught up.
  std::chrono::milliseconds CatchupDue = kCatchupDueDelay;
};

// The program: start-up, the receive loop and shutdown. Returns the exit
// status: 1 when the configuration or the socket cannot be set up or the
// receive loop dies on a failed read, 2 for a bad command line, 0 after the
// usage; a signal ends the process with 0 from the signal watcher.
int runTramello(int argc, char** argv, const AppTimings& timings = AppTimings{});
