#include "uplink/duplicate_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;

// Every decision against a plain map that keeps every key forever: keys
// swept away, slots shifted back and the table grown in between must
// change nothing. Many stations over simulated hours, some heard again at
// random, on random bands.
TEST(DuplicateFilter, DecidesLikeAMapThatForgetsNothing) {
  const char* bands[] = {"160m", "80m", "60m", "40m", "30m", "20m",
                         "17m",  "15m", "12m", "10m", "6m",  "2m"};
  std::mt19937 rng(7);
  DuplicateFilter filter;
  std::map<std::string, MonoClock::time_point> model;
  auto now = kStart;
  size_t mostKeys = 0;
  for (int i = 0; i < 200000; ++i) {
    now += std::chrono::milliseconds(rng() % 40);
    // Calls of 3 to 12 bytes from a pool small enough to repeat.
    uint32_t station = rng() % 30000;
    std::string call = "C" + std::to_string(station);
    call.resize(3 + station % 10, 'X');
    const char* band = bands[rng() % 12];
    const std::string key = call + "|" + band;
    auto it = model.find(key);
    const bool want = it == model.end() || now - it->second >= kReportWindow;
    if (want) model[key] = now;
    ASSERT_EQ(filter.accept(call, band, now), want) << key << " at step " << i;
    mostKeys = std::max(mostKeys, filter.size());
  }
  // About 4000 s simulated: the table held the last five minutes' keys and
  // a few not yet swept, never all that were ever heard.
  EXPECT_LT(mostKeys, model.size() / 2);
}

TEST(DuplicateFilter, CallsOfEveryLengthAreDistinctKeys) {
  DuplicateFilter filter;
  // A call and its prefixes, padded with what zeros would look like.
  const std::string calls[] = {"",
                               "K",
                               "K1",
                               "K1A",
                               "K1ABCDEF",
                               "K1ABCDEFG",
                               "K1ABCDEFGHIJ",
                               std::string("K1A\0", 4),
                               std::string("K1ABCDEF\0", 9)};
  for (const std::string& c : calls) EXPECT_TRUE(filter.accept(c, "20m", kStart)) << c.size();
  for (const std::string& c : calls) EXPECT_FALSE(filter.accept(c, "20m", kStart)) << c.size();
  for (const std::string& c : calls) EXPECT_TRUE(filter.accept(c, "2m", kStart)) << c.size();
}

}  // namespace
