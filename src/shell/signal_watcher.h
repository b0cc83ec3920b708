#pragma once

// Shutdown on SIGINT or SIGTERM.

#include <functional>

// Blocks SIGINT and SIGTERM in the calling thread, so in every thread it
// starts from now on, and starts a detached thread that waits for them.
// On the first one that thread logs "=== Tramello chiuso ===", calls
// `onStop`, gives the console at most a second (finishLog) and ends the
// process with status 0, without running destructors under the other
// threads. Call once, from the main thread,
// before any other thread of the program starts.
void startSignalWatcher(std::function<void()> onStop);
