#include "shell/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "shell/log.h"

void startSignalWatcher(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    logLine("=== Tramello chiuso ===");
    onStop();
    finishLog();
    _exit(0);
  }).detach();
}
