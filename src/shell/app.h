#pragma once

#include "shell/outbox.h"

// The program: start-up, the receive loop and shutdown. Returns the exit
// status: 1 when the configuration or the socket cannot be set up or the
// receive loop dies on a failed read, 2 for a bad command line, 0 after the
// usage; a signal ends the process with 0 from the signal watcher. The
// program keeps the outbox's default timings; only a test build of the same
// library passes others.
int runTramello(int argc, char** argv, const OutboxTimings& outboxTimings = {});
