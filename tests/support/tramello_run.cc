/*
 * Drives a private copy of the program through end-to-end tests: it writes the configuration,
 * starts and stops processes, and checks the log and other output. Two directories are kept apart,
 * dir_ for the copy with its configuration and log, and work_ for its working directory and output
 * files. Each question about the log reads the file afresh, and byte offsets from mark() separate
 * a later start from earlier ones. stop() and wait() note in endSeen_ that the test saw the end,
 * which endsCleanly() consults when E2ETest tears down.
 */
#include "support/tramello_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/result.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The port is released again before the URL is returned, so a connection to it is normally refused
// at once.
std::string unusedServiceURL() { return format("https://127.0.0.1:%d", freeTcpPort()); }

TramelloRun::TramelloRun(const std::string& binary) : port_(freeUdpPort()) {
  // The resolved path is what keyNowhere() compares directory entries against.
  dir_ = fs::canonical(exeDir_.path()).string();
  exe_ = dir_ + "/tramello";
  std::error_code ec;
  if (!fs::copy_file(binary, exe_, ec)) {
    ADD_FAILURE() << "cannot copy " << binary << ": " << ec.message();
  }
}

std::string TramelloRun::log() const { return readFile(logPath()); }
std::string TramelloRun::stdoutText() const { return readFile(work_.file("stdout")); }
std::string TramelloRun::stderrText() const { return readFile(work_.file("stderr")); }

void TramelloRun::writeConfig(const std::string& json, const std::string& name) const {
  std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << json;
  // Each name is kept once; keyNowhere() passes over these files, since they may hold the key on
  // purpose.
  if (std::find(configNames_.begin(), configNames_.end(), name) == configNames_.end()) {
    configNames_.push_back(name);
  }
}

void TramelloRun::configure(const std::string& serverURL, const ConfigMembers& members) const {
  ConfigMembers all = {{"server_url", "\"" + serverURL + "\""},
                       {"api_key", std::string("\"") + kTestKey + "\""},
                       {"udp_port", std::to_string(port_)},
                       {"insecure_tls", "true"}};
  for (const auto& member : members) {
    // An override replaces the value in place and keeps the member's position: {"udp_port", "0"}
    // still comes third. Other members are added at the end, and a name given twice takes its last
    // value.
    auto same = std::find_if(all.begin(), all.end(),
                             [&](const auto& m) { return m.first == member.first; });
    if (same == all.end()) {
      all.push_back(member);
    } else {
      same->second = member.second;
    }
  }
  std::string json;
  // The first member opens the object and later ones start with a comma, as in {"a":1,"b":2}.
  // Values go in as raw JSON, so strings must bring their own quotes.
  for (const auto& [name, value] : all)
    json += (json.empty() ? "{\"" : ",\"") + name + "\":" + value;
  writeConfig(json + "}");
}

Process& TramelloRun::start(std::vector<std::string> args, ProcessOptions opts) {
  opts.workDir = work_.path();
  // "/dev/null" is the default of ProcessOptions and is taken as "not set", so even a caller who
  // names it gets work_'s file.
  if (opts.stdoutPath == "/dev/null") opts.stdoutPath = work_.file("stdout");
  opts.stderrPath = work_.file("stderr");
  // The old process must be gone before the new one starts. With the assignment alone the new one
  // would be created first, and both would run for a moment with the same port and log.
  process_.reset();
  process_ = std::make_unique<Process>(exe_, std::move(args), opts);
  endSeen_ = false;
  return *process_;
}

std::unique_ptr<Process> TramelloRun::startAnother(std::vector<std::string> args,
                                                   ProcessOptions opts) const {
  opts.workDir = work_.path();
  opts.stdoutPath = work_.file("stdout");
  opts.stderrPath = work_.file("stderr");
  return std::make_unique<Process>(exe_, std::move(args), opts);
}

Process& TramelloRun::startFollowed(std::vector<std::string> args) {
  // The vector holds pointers, so the returned reference stays valid when later calls make it
  // grow.
  followed_.push_back(startAnother(std::move(args)));
  return *followed_.back();
}

testing::AssertionResult TramelloRun::startListening(const std::string& serverURL,
                                                     const ConfigMembers& members,
                                                     ProcessOptions opts) {
  configure(serverURL, members);
  // Taken before the start: the log may already hold the same listening line from an earlier
  // start, and that one must not satisfy the wait.
  const size_t from = mark();
  start({}, std::move(opts));
  return waitForLog(listening(), 30s, from);
}

std::optional<int> TramelloRun::run(std::vector<std::string> args) {
  start(std::move(args));
  std::optional<int> status = wait(20s);
  if (!status) kill();
  return status;
}

std::optional<int> TramelloRun::stop(int sig) {
  if (!process_) return std::nullopt;
  // Does nothing if the process has already ended; wait() then returns the status it ended with,
  // not one caused by `sig`.
  process_->signal(sig);
  return wait(10s);
}

std::optional<int> TramelloRun::wait(std::chrono::milliseconds limit) {
  if (!process_) return std::nullopt;
  std::optional<int> status = process_->wait(limit);
  // After a timeout endSeen_ stays false, so the tear-down still stops the process and judges its
  // end.
  if (status) endSeen_ = true;
  return status;
}

testing::AssertionResult TramelloRun::endsCleanly() {
  for (auto& p : followed_) {
    // A followed process that has already ended is not judged, whatever its status.
    if (!p->running()) continue;
    p->signal(SIGTERM);
    std::optional<int> status = p->wait(std::chrono::seconds(10));
    // An empty optional also differs from 0, so this covers both a bad status and a timeout. The
    // first failure returns at once; what still runs is then killed by the Process destructors.
    if (status != 0) {
      auto failure = testing::AssertionFailure();
      if (status) {
        failure << "a followed process ended with status " << *status << " on SIGTERM";
      } else {
        failure << "a followed process did not end within 10 s of SIGTERM";
      }
      return failure << "; log:\n" << log();
    }
  }
  if (!process_ || endSeen_) return testing::AssertionSuccess();
  // Asked before stop(), since afterwards an end by itself cannot be told from one on SIGTERM.
  // Ending by itself with status 0 still counts as success.
  const bool wasRunning = process_->running();
  std::optional<int> status = stop();
  if (status == 0) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure();
  if (!wasRunning) {
    failure << "the process ended by itself with status " << *status;
  } else if (status) {
    failure << "the process ended with status " << *status << " on SIGTERM";
  } else {
    failure << "the process did not end within 10 s of SIGTERM";
  }
  return failure << "; its log:\n" << log() << stderrText();
}

void TramelloRun::send(const std::string& bytes) const { sendDatagram("127.0.0.1", port_, bytes); }

void TramelloRun::send(const std::vector<uint8_t>& bytes) const {
  send(std::string(bytes.begin(), bytes.end()));
}

std::string TramelloRun::listening() const {
  return format("[stato] In ascolto UDP :%d — logga un QSO in Sintavo per inviarlo", port_);
}

testing::AssertionResult TramelloRun::waitForLog(const std::string& text,
                                                 std::chrono::milliseconds limit,
                                                 size_t from) const {
  return waitUntil(
      [&] {
        const std::string now = log();
        return from <= now.size() && now.find(text, from) != std::string::npos;
      },
      "\"" + text + "\" in the log", limit);
}

testing::AssertionResult TramelloRun::waitUntil(const std::function<bool()>& done,
                                                const std::string& what,
                                                std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so `done` runs at least once even with a limit of 0.
    if (done()) return testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  auto failure = testing::AssertionFailure()
                 << "no " << what << " within " << limit.count() << " ms; the log holds:\n"
                 << log();
  if (std::string err = stderrText(); !err.empty()) failure << "and standard error:\n" << err;
  return failure;
}

size_t TramelloRun::count(const std::string& text) const {
  const std::string now = log();
  size_t n = 0;
  // Moving on by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t at = now.find(text); at != std::string::npos; at = now.find(text, at + 1)) ++n;
  return n;
}

Lines TramelloRun::messages(size_t from) const {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex hourMinute(R"( QSO \(\d\d:\d\d\)$)");
  const std::string now = log();
  Lines out;
  // substr() would throw for an offset past the end.
  if (from >= now.size()) return out;
  std::istringstream in(now.substr(from));
  for (std::string line; std::getline(in, line);) {
    // match_continuous ties the match to the start of the line. The stamp is 10 characters of
    // date, a space, 8 of time and a space, hence substr(20). A line ending in " QSO (14:05)" then
    // ends in " QSO (HH:MM)", so tests can compare it at any time of day.
    if (std::regex_search(line, stamp, std::regex_constants::match_continuous)) {
      line = std::regex_replace(line.substr(20), hourMinute, " QSO (HH:MM)");
    }
    out.push_back(line);
  }
  return out;
}

Lines TramelloRun::messagesAfter(const std::string& text) const {
  const std::string now = log();
  // Finds the last occurrence, then skips to the end of its line, so that messages() starts on a
  // whole line. Without a line feed after it there is nothing to return yet.
  size_t at = now.rfind(text);
  if (at == std::string::npos) return {};
  at = now.find('\n', at);
  if (at == std::string::npos) return {};
  return messages(at + 1);
}

testing::AssertionResult TramelloRun::keyNowhere() const {
  std::vector<std::pair<std::string, std::string>> outputs = {{"standard output", stdoutText()},
                                                              {"standard error", stderrText()}};
  for (const std::string& root : {dir_, work_.path()}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      const std::string path = e.path().string();
      // config.json is passed over wherever it lies, the other configuration names only directly
      // beside the copy.
      const bool configFile =
          e.path().filename() == "config.json" ||
          (e.path().parent_path() == dir_ && std::find(configNames_.begin(), configNames_.end(),
                                                       e.path().filename()) != configNames_.end());
      // A link is read where it points, if that is here.
      if (!e.is_regular_file(ec) || e.is_symlink(ec) || path == exe_ || configFile) continue;
      // Both files are already in the list under their plain names.
      if (path == work_.file("stdout") || path == work_.file("stderr")) continue;
      outputs.emplace_back(path, readFile(path));
    }
  }
  for (const auto& [where, text] : outputs) {
    if (text.find(kTestKey) != std::string::npos) {
      return testing::AssertionFailure() << "the key is in " << where << ":\n" << text;
    }
  }
  return testing::AssertionSuccess();
}

void E2ETest::TearDown() {
  for (TramelloRun& run : runs_) {
    // Stopping comes first, so that what the program writes while shutting down is searched for
    // the key as well. EXPECT_TRUE lets the remaining checks and copies go on after a failure.
    EXPECT_TRUE(run.endsCleanly());
    EXPECT_TRUE(run.keyNowhere());
  }
}
