// The built program's console: a standard output that nobody reads must
// not hold up contacts or the stop, and one that keeps up shows every line.

#include <fcntl.h>
#include <signal.h>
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

std::string listening(int port) {
  return format("[stato] In ascolto UDP :%d — logga un QSO in Sintavo per inviarlo\n", port);
}

// A configuration whose uploads fail at once: nothing listens on the
// server's port.
void writeConfig(const TramelloRun& app, int udpPort) {
  app.writeConfig(format(R"({"server_url":"https://127.0.0.1:%d","api_key":"k","udp_port":%d})",
                         freeTcpPort(), udpPort));
}

std::string contact(int i) {
  QSOLoggedFields q;
  q.DxCall = format("K%dAA", i);
  q.TimeOn = {2460000, 43200000, 1};
  auto bytes = qsoLoggedDatagram(q);
  return std::string(bytes.begin(), bytes.end());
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
// nobody reads unless the test does.
class ConsoleE2ETest : public testing::Test {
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
    writeConfig(app_, port_);
    ProcessOptions opts;
    opts.stdoutFd = fds[1];
    process_ = app_.start({}, opts);
    close(fds[1]);
    ASSERT_TRUE(waitForText(logFile_, listening(port_), 20s)) << app_.log();
  }
  void TearDown() override {
    if (readFd_ >= 0) close(readFd_);
  }

  TramelloRun app_;
  const std::string logFile_ = app_.dir() + "/tramello.log";
  const int port_ = freeUdpPort();
  int readFd_ = -1;
  std::unique_ptr<Process> process_;
};

// Standard output is a pipe of one page that nobody reads. Contacts are all
// handled, the file gets every line and counts of the lines the console
// missed, both when the console takes lines again and at the stop, and
// SIGTERM still ends the process with status 0.
TEST_F(ConsoleE2ETest, StuckConsoleHoldsNothingUp) {
  ASSERT_NO_FATAL_FAILURE(startOnPipe(false));
  TramelloRun& app = app_;
  const std::string& logFile = logFile_;
  const int port = port_;

  // About 80 KiB of lines: more than the pipe and the queue hold.
  constexpr int kContacts = 400;
  for (int i = 0; i < kContacts; ++i) {
    sendDatagram("127.0.0.1", port, contact(i));
    if (i % 50 == 49) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(waitForText(logFile, format("FALLITO: K%dAA\n", kContacts - 1), 60s)) << app.log();
  const std::string missed = " righe non scritte su standard output\n";
  EXPECT_EQ(app.log().find(missed), std::string::npos) << "reported while still stuck";

  // The console takes lines again: the count goes to the file.
  std::string shown;
  std::thread reader([&] { shown = readToEnd(readFd_); });
  sendDatagram("127.0.0.1", port, contact(kContacts));
  EXPECT_TRUE(waitForText(logFile, missed, 20s)) << app.log();
  EXPECT_TRUE(waitForText(logFile, format("FALLITO: K%dAA\n", kContacts), 20s));
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait(10s), 0);
  reader.join();

  const std::string text = app.log();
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
  process_->signal(SIGTERM);
  EXPECT_EQ(process_->wait(10s), 0);
  const std::string text = app_.log();
  static const std::regex tail(
      R"( === Tramello chiuso ===\n(.*\n)*.* ATTENZIONE: \d+ righe non scritte su standard output\n$)");
  EXPECT_TRUE(std::regex_search(text, tail)) << text;
}

// A console that keeps up shows exactly what the file holds, and a correct
// set-up writes none of the warnings about the log.
TEST_F(ConsoleE2ETest, ConsoleThatKeepsUpShowsEveryLine) {
  TramelloRun& app = app_;
  const int port = port_;
  writeConfig(app, port);
  auto p = app.start();
  ASSERT_TRUE(waitForText(app.dir() + "/tramello.log", listening(port), 20s)) << app.log();
  sendDatagram("127.0.0.1", port, contact(1));
  ASSERT_TRUE(waitForText(app.dir() + "/tramello.log", "FALLITO: K1AA\n", 20s)) << app.log();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  const std::string text = app.log();
  EXPECT_EQ(app.stdoutText(), text);
  EXPECT_NE(text.find(" === Tramello chiuso ===\n"), std::string::npos) << text;
  for (const char* absent :
       {"non scritte", "impossibile scrivere", "impossibile aprire", "chiave sconosciuta"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

}  // namespace
