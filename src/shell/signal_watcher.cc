#include "shell/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

#include "base/task.h"
#include "log/log.h"
#include "log/systemd_notify.h"

namespace {

std::mutex hookMu;
std::function<void()> stopHook;  // guarded by hookMu

}  // namespace

void setStopHook(std::function<void()> hook) {
  std::lock_guard lock(hookMu);
  stopHook = std::move(hook);
}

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
    notifySystemd("STOPPING=1");
    {
      std::lock_guard lock(hookMu);
      if (stopHook) stopHook();
    }
    // The receive loop may be blocked in a read or an upload: the process
    // ends around it, and the socket closes with it.
    logLineAndExit(0, "=== Tramello chiuso ===");
  }).detach();
}
