// The built program's console: a standard output that nobody reads must
// not hold up contacts or the stop, and one that keeps up shows every line.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> contact(int i) {
  QSOLoggedFields q;
  q.DxCall = format("K%dAA", i);
  q.TimeOn = {2460000, 43200000, 1};
  return qsoLoggedDatagram(q);
}

size_t countLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Everything that can still be read from `fd` until its writers are gone.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A copy of the program whose standard output is a pipe of one page that
// nobody reads unless the test does. Its uploads fail at once: nothing
// listens on the server's port.
class ConsoleE2ETest : public E2ETest {
 protected:
  // Starts the copy on the pipe, full already when `filled`, and waits for
  // its listening line.
  void startOnPipe(bool filled) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    if (filled) {
      ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
      while (write(fds[1], "#", 1) == 1) {
      }
      ASSERT_EQ(fcntl(fds[1], F_SETFL, 0), 0);
    }
    ProcessOptions opts;
    opts.stdoutFd = fds[1];
    testing::AssertionResult listening = app_.startListening(unusedServiceURL(), {}, opts);
    close(fds[1]);
    ASSERT_TRUE(listening);
  }
  void TearDown() override {
    E2ETest::TearDown();
    if (readFd_ >= 0) close(readFd_);
  }

  TramelloRun& app_ = copy();
  int readFd_ = -1;
};

// Standard output is a pipe of one page that nobody reads. Contacts are all
// handled, the file gets every line and counts of the lines the console
// missed, both when the console takes lines again and at the stop, and
// SIGTERM still ends the process with status 0.
TEST_F(ConsoleE2ETest, StuckConsoleHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(startOnPipe(false));

  // About 80 KiB of lines: more than the pipe and the queue hold.
  constexpr int kContacts = 400;
  for (int i = 0; i < kContacts; ++i) {
    app_.send(contact(i));
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(app_.waitForLog(format("FALLITO: K%dAA\n", kContacts - 1), 60s));
  const std::string missed = " righe non scritte su standard output\n";
  EXPECT_EQ(app_.log().find(missed), std::string::npos) << "reported while still stuck";

  // The console takes lines again: the count goes to the file.
  std::string shown;
  std::thread reader([&] { shown = readToEnd(readFd_); });
  app_.send(contact(kContacts));
  EXPECT_TRUE(app_.waitForLog(missed));
  EXPECT_TRUE(app_.waitForLog(format("FALLITO: K%dAA\n", kContacts)));
  EXPECT_EQ(app_.stop(), 0);
  reader.join();

  const std::string text = app_.log();
  // Every contact was handled.
  size_t handled = 0;
  for (size_t at = 0; (at = text.find(" QSO loggato: ", at)) != std::string::npos; ++at) ++handled;
  EXPECT_EQ(handled, static_cast<size_t>(kContacts + 1));
  // The counts add up to the lines the console lacks, and it never got one.
  static const std::regex report(R"( ATTENZIONE: (\d+) righe non scritte su standard output\n)");
  long long reported = 0;
  size_t reports = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), report), end; it != end; ++it) {
    reported += std::stoll((*it)[1]);
    ++reports;
  }
  EXPECT_GE(reports, 1u);
  EXPECT_EQ(shown.find("righe non scritte"), std::string::npos);
  EXPECT_EQ(static_cast<long long>(countLines(text) - reports - countLines(shown)), reported);
  EXPECT_TRUE(shown.starts_with(text.substr(0, text.find('\n') + 1))) << shown.substr(0, 200);
}

// Stopped while the console is stuck: the banner is in the file, the
// console's count follows it, and the process does not wait for the reader.
TEST_F(ConsoleE2ETest, StopWithStuckConsole) {
  // Full before the program starts, so that its first line blocks.
  ASSERT_NO_FATAL_FAILURE(startOnPipe(true));
  EXPECT_EQ(app_.stop(), 0);
  const std::string text = app_.log();
  static const std::regex tail(
      R"( === Tramello chiuso ===\n(.*\n)*.* ATTENZIONE: \d+ righe non scritte su standard output\n$)");
  EXPECT_TRUE(std::regex_search(text, tail)) << text;
}

// A console that keeps up shows exactly what the file holds, and a correct
// set-up writes none of the warnings about the log.
TEST_F(ConsoleE2ETest, ConsoleThatKeepsUpShowsEveryLine) {
  ASSERT_TRUE(app_.startListening(unusedServiceURL()));
  app_.send(contact(1));
  ASSERT_TRUE(app_.waitForLog("FALLITO: K1AA\n"));
  EXPECT_EQ(app_.stop(), 0);
  const std::string text = app_.log();
  EXPECT_EQ(app_.stdoutText(), text);
  EXPECT_NE(text.find(" === Tramello chiuso ===\n"), std::string::npos) << text;
  for (const char* absent :
       {"non scritte", "impossibile scrivere", "impossibile aprire", "chiave sconosciuta"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
