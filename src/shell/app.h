#pragma once

// The program: start-up, the receive loop and shutdown. Returns the exit
// status (0, 1 or 2); a signal ends the process from the signal watcher.
int runTramello(int argc, char** argv);
