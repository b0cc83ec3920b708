#include "shell/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include "base/task.h"
#include "log/log.h"

void startSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  startTask([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // The receive loop may be blocked in a read or an upload: the process
    // ends around it, and the socket closes with it.
    logLineAndExit(0, "=== Tramello chiuso ===");
  }).detach();
}
