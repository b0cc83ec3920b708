/*
 * Hands the command line to runTramello and returns its result.
 */
#include "shell/app.h"

int main(int argc, char** argv) { return runTramello(argc, argv); }
