/*
 * Formats a time point as local hours and minutes; localtime_r fills a caller's own struct.
 */
#include "base/local_time.h"

#include <ctime>

#include "base/result.h"

std::string localHourMinute(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return format("%02d:%02d", local.tm_hour, local.tm_min);
}
