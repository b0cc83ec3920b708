#pragma once

// The station's own calls (station_call), as the contacts and the radio
// programs' table compare them with the calls a radio program sends.

#include <string>
#include <string_view>
#include <vector>

// True when `call` is one of `calls`, letters compared without regard to
// case. Any thread.
bool isStationCall(const std::vector<std::string>& calls, std::string_view call);

// The calls joined by ", ", as written, for a line (escape it there).
std::string joinCalls(const std::vector<std::string>& calls);
