#pragma once

// Shutdown on SIGINT or SIGTERM.

#include <functional>

// Blocks SIGINT and SIGTERM in the calling thread (every task has them
// blocked from birth: startTask) and starts a detached task that waits for
// them; until then they have their default effect. On the first one that
// task tells systemd it is stopping, runs the stop hook, if any, then logs
// "=== Tramello chiuso ===" and ends the process with status 0 once the
// console has had at most a second for the queued lines: it does not wait
// for an upload in flight on another thread, runs no destructors, and no
// other line follows the banner (logLineAndExit). Call once, from the main
// thread.
void startSignalWatcher();

// Sets the hook that the watcher runs at a signal, before its banner: work
// of milliseconds that must end before the process does (never an upload).
// An empty one removes it; setting waits for a hook that runs. Any thread.
void setStopHook(std::function<void()> hook);
