/*
 * Pins the exact text formatLogLine gives for one fixed time: fields padded with zeros, a closing
 * line feed added only when missing, inner line feeds left as they are.
 */
#include "shell/log.h"

#include "gtest/gtest.h"

namespace {

TEST(LogTest, FormatsOneLine) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  const struct {
    std::string message, line;
  } cases[] = {
      {"ciao", "2026/01/02 03:04:05 ciao\n"},
      {"ciao\n", "2026/01/02 03:04:05 ciao\n"},
      {"", "2026/01/02 03:04:05 \n"},
      {"uno\n  due\n\ntre", "2026/01/02 03:04:05 uno\n  due\n\ntre\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatLogLine(t, c.message), c.line);
}

}  // namespace
