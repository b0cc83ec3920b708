#pragma once

// Shutdown on SIGINT or SIGTERM.

#include <functional>

// Blocks SIGINT and SIGTERM in the calling thread, so in every thread it
// starts from now on, and starts a detached thread that waits for them.
// On the first one that thread tells systemd STOPPING=1, runs the stop
// hooks (atStop) in the order they were added, logs "=== Tramello chiuso
// ===" and ends the process with status 0 once the console has had at most
// a second for the queued lines: it does not wait for an upload in flight
// on another thread, runs no destructors, and no other line follows the
// banner (logLineAndExit). Call once, from the main thread, before any
// other thread of the program starts.
void startSignalWatcher();

// Adds `hook` to what the watcher runs at a stop, before the banner: it
// logs a stop line from state it reads without waiting for an upload (the
// outbox's count of contacts waiting). A hook must stay valid for the rest
// of the process. Any thread.
void atStop(std::function<void()> hook);
