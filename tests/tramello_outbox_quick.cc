// tramello_outbox_quick: the program with the outbox's pauses and expiry
// shortened, so that the end-to-end tests see retries in seconds; every
// other interval is the program's own. Built only for the tests; the
// installed program is src/main.cc with the real figures.
//
// With TRAMELLO_TEST_WALL_STEP naming a file, the spool's wall clock runs
// that file's number of seconds (a sign allowed) ahead of the system's, read
// anew at each look at the clock: a test steps the clock by writing it.

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "shell/app.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  AppTimings t;
  t.OutboxRetries.FirstPause = 300ms;
  t.OutboxRetries.MaxPause = 1200ms;
  t.OutboxRetries.Expiry = 5s;
  if (const char* step = std::getenv("TRAMELLO_TEST_WALL_STEP")) {
    t.OutboxRetries.WallClock = [file = std::string(step)] {
      long long seconds = 0;
      std::ifstream(file) >> seconds;
      return entryTimeNow() + std::chrono::seconds(seconds);
    };
  }
  return runTramello(argc, argv, t);
}
