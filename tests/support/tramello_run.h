#pragma once

// A copy of the built tramello in a directory of its own, where it looks for
// its config.json and writes its tramello.log, started from another working
// directory that receives its standard output and standard error; and
// E2ETest, the fixture that hands a test its copies and checks them all at
// the test's end. For end-to-end tests; use from one test thread.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

using Lines = std::vector<std::string>;

// The api_key of the configurations that configure() writes: recognisable,
// so that the tear-down can tell that no output holds it.
inline constexpr char kTestKey[] = "SEGRETO-123";

// A server_url on loopback where nothing listens: the key check and every
// upload fail at once.
std::string unusedServiceURL();

// Members of config.json, each a name and its value as JSON text, in the
// order written: {{"report_all", "false"}, {"udp_bind", "\"239.255.0.1\""}}.
using ConfigMembers = std::vector<std::pair<std::string, std::string>>;

class TramelloRun {
 public:
  // Copies the built binary (or `binary`, such as TRAMELLO_QUICK_BIN) into
  // a fresh directory and picks a free UDP port; fails the current test
  // when the copy cannot be made.
  explicit TramelloRun(const std::string& binary = TRAMELLO_BIN);
  TramelloRun(const TramelloRun&) = delete;
  TramelloRun& operator=(const TramelloRun&) = delete;

  // The directory of the copy, with symbolic links resolved, and the copy.
  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }
  // The working directory that start() and run() start the copy from.
  const TempDir& work() const { return work_; }
  std::string logPath() const { return dir_ + "/tramello.log"; }
  // The udp_port that configure() writes; free when the run was made.
  int port() const { return port_; }

  // tramello.log beside the copy, "" while there is none.
  std::string log() const;
  // What the copy wrote to work()/stdout and work()/stderr.
  std::string stdoutText() const;
  std::string stderrText() const;

  // Writes `json` as config.json, or as the configuration file `name`,
  // beside the copy, replacing any earlier one.
  void writeConfig(const std::string& json, const std::string& name = "config.json") const;
  // Writes config.json with server_url `serverURL` (the text of a JSON
  // string, written as it is), api_key kTestKey, udp_port port() and
  // insecure_tls true (the local service's certificate is self-signed),
  // then `members`; a member named there replaces the one above instead.
  void configure(const std::string& serverURL, const ConfigMembers& members = {}) const;

  // Starts the copy with `args`, killing a process of an earlier start that
  // still runs. Its working directory is work(); standard error goes to
  // work()/stderr and standard output to work()/stdout unless `opts` names
  // another file. Its end is the test's to see, through stop(), kill() or
  // wait(); otherwise E2ETest's tear-down stops it and wants status 0.
  Process& start(std::vector<std::string> args = {}, ProcessOptions opts = {});
  // One more process of the copy, as start() makes it, but owned by the
  // caller and not followed by the tear-down: for tests that run several
  // configurations of one copy at once. Its output files are work()'s.
  std::unique_ptr<Process> startAnother(std::vector<std::string> args = {},
                                        ProcessOptions opts = {}) const;
  // One more process of the copy, as startAnother() makes it, that the
  // tear-down follows like the one of start(): still running at the end,
  // it is stopped with SIGTERM and must end with status 0.
  Process& startFollowed(std::vector<std::string> args = {});
  // configure(serverURL, members), start({}, opts), and then the wait for
  // this start's listening line; a failure shows the log.
  testing::AssertionResult startListening(const std::string& serverURL,
                                          const ConfigMembers& members = {},
                                          ProcessOptions opts = {});
  // Runs the copy to its end and returns its exit status, or nullopt when it
  // is still running after 20 s (it is then killed).
  std::optional<int> run(std::vector<std::string> args = {});

  // The process of the latest start; start() must have been called.
  Process& process() { return *process_; }
  bool running() { return process_ && process_->running(); }
  // Sends `sig` and returns the exit status once the process has ended,
  // nullopt when it was never started or does not end within 10 s.
  std::optional<int> stop(int sig = SIGTERM);
  // SIGKILL, and the wait for the end.
  void kill() { stop(SIGKILL); }
  // The exit status once the process has ended by itself within `limit`,
  // otherwise nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Success when no process was started or the test has seen the latest
  // one end; otherwise the result of stopping it now, which wants status 0.
  // The same for each process of startFollowed() still running.
  testing::AssertionResult endsCleanly();

  // One datagram to 127.0.0.1:port().
  void send(const std::string& bytes) const;
  void send(const std::vector<uint8_t>& bytes) const;

  // The line that says the copy listens on port(), without its date and time.
  std::string listening() const;
  // Success once the log holds `text` at or after byte `from`; a failure
  // that shows the log and standard error when `limit` passes first.
  testing::AssertionResult waitForLog(const std::string& text,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20),
                                      size_t from = 0) const;
  // Success once `done` returns true; a failure naming `what` and showing the
  // log when `limit` passes first.
  testing::AssertionResult waitUntil(
      const std::function<bool()>& done, const std::string& what,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // How many times the log holds `text`.
  size_t count(const std::string& text) const;

  // A mark in the log: its length now. What is logged later lies past it.
  size_t mark() const { return log().size(); }
  // The messages of the log's lines from byte `from` on: each line without
  // its date and time (a line without them is kept whole), and the local
  // time of day that ends a counting status line as "(HH:MM)".
  Lines messages(size_t from = 0) const;
  // messages() after the last line that holds `text`; none when no line does.
  Lines messagesAfter(const std::string& text) const;

  // Success when kTestKey is in none of the log, standard output, standard
  // error and the other files beside the copy or in its working directory
  // (the configuration files written aside, which hold it); otherwise a
  // failure that names
  // where it is.
  testing::AssertionResult keyNowhere() const;

 private:
  TempDir exeDir_, work_;
  std::string dir_, exe_;
  int port_;
  std::unique_ptr<Process> process_;
  bool endSeen_ = false;
  std::vector<std::unique_ptr<Process>> followed_;
  mutable std::vector<std::string> configNames_{"config.json"};  // written by writeConfig
};

// A test of the built program. Copies come from copy(); once the test is
// over, a process whose end the test did not see is stopped with SIGTERM and
// must end with status 0, and no copy may have written kTestKey anywhere.
class E2ETest : public testing::Test {
 protected:
  // A new copy of `binary`, alive until the test's end.
  TramelloRun& copy(const std::string& binary = TRAMELLO_BIN) { return runs_.emplace_back(binary); }
  void TearDown() override;

 private:
  std::list<TramelloRun> runs_;
};
