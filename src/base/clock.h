#pragma once

// The one monotonic clock of the program: intervals, deadlines and the
// repeat window are measured on it, so that a step of the wall clock moves
// none of them.

#include <chrono>

using MonoClock = std::chrono::steady_clock;
