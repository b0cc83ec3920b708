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

// A flood of invented calls: beyond the cap the key accepted longest ago
// makes room, and its station may be reported again early; the keys that
// stay keep their five minutes; once the flood's window has passed the
// table gives its room back.
TEST(DuplicateFilter, CapsAFloodAndGivesTheRoomBack) {
  const size_t cap = DuplicateFilter::kMaxKeys;
  const std::string newest = "F" + std::to_string(cap + 999);
  enum Kind { Accept, Flood };  // Flood: cap + 1000 calls F0, F1, ...
  const struct {
    std::chrono::milliseconds at;
    Kind kind;
    std::string call;
    bool accepted;
    size_t size;      // keys held after the step
    size_t capacity;  // at most this room after the step
  } steps[] = {
      {0s, Accept, "K1ABC", true, 1, 256},        {10s, Flood, "", true, cap, 2 * cap},
      {20s, Accept, newest, false, cap, 2 * cap},  // the newest stays
      {20s, Accept, "K1ABC", true, cap, 2 * cap},  // the oldest made room: again early
      {20s, Accept, "W9XYZ", true, cap, 2 * cap}, {319999ms, Accept, "K1ABC", false, cap, 2 * cap},
      {320s, Accept, "K1ABC", true, 1, 256},  // the flood has passed: room given back
      {320s, Accept, "W9XYZ", true, 2, 256},      {320s, Accept, newest, true, 3, 256},
  };
  DuplicateFilter filter;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.call + " at " + std::to_string(s.at.count()));
    const auto now = kStart + s.at;
    if (s.kind == Flood) {
      for (size_t i = 0; i < cap + 1000; ++i) {
        ASSERT_TRUE(filter.accept("F" + std::to_string(i), "20m", now)) << i;
        ASSERT_LE(filter.size(), cap);
      }
    } else {
      EXPECT_EQ(filter.accept(s.call, "20m", now), s.accepted);
    }
    EXPECT_EQ(filter.size(), s.size);
    EXPECT_LE(filter.capacity(), s.capacity);
  }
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
