/*
 * Blocks both signals in the caller before creating the thread, which inherits that mask, then
 * restores the caller's.
 */
#include "base/task.h"

#include <pthread.h>
#include <signal.h>

std::thread startTask(std::function<void()> body) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}
