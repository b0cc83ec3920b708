#pragma once

// A copy of the built tramello in a directory of its own, where it looks for
// its config.json and writes its tramello.log, started from another working
// directory that receives its standard output and standard error. For
// end-to-end tests; use from one test thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

class TramelloRun {
 public:
  // Copies the built binary (or `binary`, such as TRAMELLO_QUICK_BIN) into
  // a fresh directory; fails the current test when the copy cannot be made.
  explicit TramelloRun(const char* binary = TRAMELLO_BIN);

  // The directory of the copy, with symbolic links resolved, and the copy.
  const std::string& dir() const { return dir_; }
  const std::string& exe() const { return exe_; }
  // The working directory that start() and run() start the copy from.
  const TempDir& work() const { return work_; }

  // tramello.log beside the copy, "" while there is none.
  std::string log() const;
  // What the copy wrote to work()/stdout and work()/stderr.
  std::string stdoutText() const;
  std::string stderrText() const;

  // Writes `json` as config.json beside the copy, replacing any earlier one.
  void writeConfig(const std::string& json) const;

  // Starts the copy with `args`. Its working directory is work(); standard
  // error goes to work()/stderr and standard output to work()/stdout unless
  // `opts` names another file. The Process kills it if it outlives the
  // returned object.
  std::unique_ptr<Process> start(std::vector<std::string> args = {},
                                 ProcessOptions opts = {}) const;
  // Runs the copy to its end and returns its exit status, or nullopt when it
  // is still running after 20 s (it is then killed).
  std::optional<int> run(std::vector<std::string> args = {}) const;

 private:
  TempDir exeDir_, work_;
  std::string dir_, exe_;
};
