#include "shell/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/systemd_notify.h"

namespace {

// Made once and never destroyed: the watcher may run the hooks while the
// main thread runs the destructors of exit().
struct StopHooks {
  std::mutex Mu;
  std::vector<std::function<void()>> Hooks;  // guarded by Mu
};

StopHooks& stopHooks() {
  static StopHooks* h = new StopHooks;
  return *h;
}

}  // namespace

void atStop(std::function<void()> hook) {
  StopHooks& h = stopHooks();
  std::lock_guard lock(h.Mu);
  h.Hooks.push_back(std::move(hook));
}

void startSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    notifySystemd("STOPPING=1");
    {
      StopHooks& h = stopHooks();
      std::lock_guard lock(h.Mu);
      for (const auto& hook : h.Hooks) hook();
    }
    // The receive loop may be blocked in a read or an upload: the process
    // ends around it, and the socket closes with it.
    logLineAndExit(0, "=== Tramello chiuso ===");
  }).detach();
}
