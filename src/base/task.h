#pragma once

// Every thread of the process starts here, born with SIGINT and SIGTERM
// blocked: those belong to the signal watcher (or to their default effect
// before it starts), and a thread must never take them, not even before it
// first runs. So no thread depends on the order in which the others start.

#include <functional>
#include <thread>

// Starts `body` on a new thread with SIGINT and SIGTERM blocked; the
// caller's own mask is left as it was. Any thread.
std::thread startTask(std::function<void()> body);
