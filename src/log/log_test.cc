/*
 * Checks the log's text functions against tables, and ConsoleWriter against a real pipe small
 * enough to fill. Two tests call fill() so that the writer blocks in its first write, then
 * startReading() to let it go on. Each pipe test keeps its writer in an inner block, whose end
 * joins the writer thread before the write end is closed and the output compared.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "log/console_writer.h"

namespace {

TEST(LogTest, FormatsOneLine) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from zero, so January is 0.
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

TEST(LogTest, EscapesControlBytes) {
  // The two forms differ on tab and line feed alone: in the third case the tab stays in `logged`
  // and becomes \x09 in `datagram`. The text with a NUL passes its length, 7, or the string would
  // end at "ok".
  const struct {
    std::string text, logged, datagram;
  } cases[] = {
      {"K1ABC è <ok>", "K1ABC è <ok>", "K1ABC è <ok>"},
      {std::string("ok\0tail", 7), "ok\\x00tail", "ok\\x00tail"},
      {"a\tb\nc\r\x1b\x7f\x1f ", "a\tb\nc\\x0d\\x1b\\x7f\\x1f ",
       "a\\x09b\\x0ac\\x0d\\x1b\\x7f\\x1f "},
      {"\xff\xfe\x80", "\xff\xfe\x80", "\xff\xfe\x80"},  // not UTF-8: kept
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControlBytes(c.text), c.logged);
    EXPECT_EQ(escapeDatagramText(c.text), c.datagram);
  }
}

// The console: a pipe of one page, which the test fills beforehand so that
// the writer blocks, and reads to its end in a thread of its own.
class ConsoleWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds_[1], F_SETPIPE_SZ, 4096), 0);
  }
  void TearDown() override {
    if (reader_.joinable()) {
      // The reader stops at end of file, so the write end must close before the join. After
      // shownAfterClose() the thread is no longer joinable and neither is done twice.
      close(fds_[1]);
      reader_.join();
    }
    close(fds_[0]);
  }
  void fill() {
    // Non-blocking only while filling: the loop ends at the write that finds no room, but the
    // writer under test must block there.
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    while (write(fds_[1], "#", 1) == 1) {
    }
    fcntl(fds_[1], F_SETFL, 0);
  }
  void startReading() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> lock(mu_);
        shown_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // What the reader got, without the filling, once every writer is gone.
  std::string shownAfterClose() {
    close(fds_[1]);
    reader_.join();
    size_t start = shown_.find_first_not_of('#');
    return start == std::string::npos ? "" : shown_.substr(start);
  }
  int fds_[2];
  std::thread reader_;
  std::mutex mu_;
  std::string shown_;  // guarded by mu_
};

const std::string kLine = std::string(99, 'x') + "\n";

TEST_F(ConsoleWriterTest, StuckConsoleNeverBlocksAPush) {
  fill();
  std::atomic<int> reports{0};
  {
    ConsoleWriter w(fds_[1], 1000, [&](int64_t) { ++reports; });
    // One line in flight, ten in the queue, the rest dropped.
    for (int i = 0; i < 100; ++i) w.push(kLine);
    EXPECT_EQ(w.drain(std::chrono::milliseconds(100)), 100);
    EXPECT_EQ(reports, 0);
    // The destructor waits for the blocked write, which needs a reader to finish.
    startReading();
  }
  // Only the line that was in flight.
  std::string shown = shownAfterClose();
  // Empty if drain() cleared the queue before the writer took a line.
  EXPECT_TRUE(shown == "" || shown == kLine) << shown.size();
  EXPECT_EQ(reports, 0);
}

TEST_F(ConsoleWriterTest, DropsAreToldOnceTheConsoleTakesLinesAgain) {
  fill();
  std::atomic<int64_t> reported{0};
  std::atomic<int> reports{0};
  {
    ConsoleWriter w(fds_[1], 1000, [&](int64_t n) {
      reported += n;
      ++reports;
    });
    for (int i = 0; i < 100; ++i) w.push(kLine);
    startReading();
    EXPECT_EQ(w.drain(std::chrono::seconds(20)), 0);
  }
  std::string shown = shownAfterClose();
  EXPECT_EQ(reports, 1);
  // 89 or 90: ten lines of 100 bytes fit in 1000, and an eleventh gets in if the writer takes one
  // before the pushes end.
  EXPECT_GT(reported, 80);
  EXPECT_EQ(shown.size() % kLine.size(), 0u);
  EXPECT_EQ(static_cast<int64_t>(shown.size() / kLine.size()) + reported, 100);
}

TEST_F(ConsoleWriterTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  startReading();
  {
    ConsoleWriter w(fds_[1], 64 * 1024, [](int64_t) { ADD_FAILURE() << "nothing is dropped"; });
    std::vector<std::thread> threads;
    for (char c : std::string("abcd")) {
      threads.emplace_back([&w, c] {
        for (int i = 0; i < 50; ++i) w.push(std::string(1, c) + std::to_string(100 + i) + "\n");
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(w.drain(std::chrono::seconds(20)), 0);
  }
  close(fds_[1]);
  reader_.join();
  std::string next = "abcd";
  std::vector<int> count(4, 0);
  // Four threads, 50 lines each, 5 bytes a line (a letter, 100 to 149, a line feed): 1000 bytes,
  // far below the capacity.
  ASSERT_EQ(shown_.size(), 4u * 50 * 5);
  for (size_t at = 0; at < shown_.size(); at += 5) {
    int t = shown_[at] - 'a';
    ASSERT_TRUE(t >= 0 && t < 4) << shown_.substr(at, 5);
    // Threads may mix, but each one's numbers must rise by one: the third line starting with b is
    // b102.
    EXPECT_EQ(shown_.substr(at, 5), shown_.substr(at, 1) + std::to_string(100 + count[t]++) + "\n");
  }
}

}  // namespace
