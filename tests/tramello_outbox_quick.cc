// tramello_outbox_quick: the program with the outbox's pauses and expiry
// shortened, so that the end-to-end tests see retries in seconds; every
// other interval is the program's own. Built only for the tests; the
// installed program is src/main.cc with the real figures.

#include <chrono>

#include "shell/app.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  AppTimings t;
  t.OutboxRetries.FirstPause = 300ms;
  t.OutboxRetries.MaxPause = 1200ms;
  t.OutboxRetries.Expiry = 5s;
  return runTramello(argc, argv, t);
}
