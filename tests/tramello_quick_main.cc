// tramello_quick: the program built from the same library for the
// end-to-end tests that would otherwise wait minutes: the flusher ticks
// every 500 ms, and the quiet-socket warning and a radio program's silence
// come after 2 s, and a record read from adif_log while listening is due
// after 3 s. Never installed; the installed program has no way to
// shorten any of them.

#include "shell/app.h"

int main(int argc, char** argv) {
  AppTimings quick;
  quick.FlushInterval = std::chrono::milliseconds(500);
  quick.QuietWarning = std::chrono::seconds(2);
  quick.ProgramQuiet = std::chrono::seconds(2);
  quick.CatchupDue = std::chrono::seconds(3);
  return runTramello(argc, argv, quick);
}
