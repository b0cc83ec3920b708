#pragma once

// The wall clock as the operator reads it, for status and log lines.

#include <chrono>
#include <string>

// The local time of day of `t`, now when not given, as "HH:MM". Any thread.
std::string localHourMinute(
    std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
