#include "shell/app.h"

int runTramello(int, char**) { return 0; }
