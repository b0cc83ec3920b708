// The program with the outbox's pauses and expiry shortened, so that the
// end-to-end tests see retries in seconds. Built only for the tests; the
// installed program is src/main.cc with the real figures.

#include <chrono>

#include "shell/app.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  OutboxTimings t;
  t.FirstPause = 300ms;
  t.MaxPause = 1200ms;
  t.Expiry = 5s;
  return runTramello(argc, argv, t);
}
