/*
 * Compares and joins call signs held as plain text; only the letters A to Z are folded,
 * independent of the locale.
 */
#include "base/station_calls.h"

#include <algorithm>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isStationCall(const std::vector<std::string>& calls, std::string_view call) {
  return std::any_of(calls.begin(), calls.end(), [call](const std::string& c) {
    // With both ends given, calls of different length are unequal, so a prefix never matches.
    return std::equal(c.begin(), c.end(), call.begin(), call.end(),
                      [](char a, char b) { return lower(a) == lower(b); });
  });
}

std::string joinCalls(const std::vector<std::string>& calls) {
  std::string out;
  for (const std::string& c : calls) out += (out.empty() ? "" : ", ") + c;
  return out;
}
