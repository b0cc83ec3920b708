/*
 * Starts the local service binary as a child process and reads back the requests it logs. The
 * constructors choose a port, launch a Process and poll its standard output file until the ready
 * text appears. After that the test learns of requests only through the log file in dir_:
 * requests() parses the whole file anew on each call, and waitForRequests() repeats that until
 * enough have arrived.
 */
#include "support/local_service.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/result.h"

namespace {

const char* const kReady = "listening on ";

}  // namespace

LocalService::LocalService(std::vector<std::string> extraArgs)
    : LocalService(std::move(extraArgs), 0) {}

LocalService::LocalService(std::vector<std::string> extraArgs, int port)
    : plain_(std::find(extraArgs.begin(), extraArgs.end(), "--plain") != extraArgs.end()) {
  // The free port may be taken by someone else before the service binds
  // it; a few attempts make that race harmless.
  for (int attempt = 0; attempt < (port ? 1 : 5); ++attempt) {
    port_ = port ? port : freeTcpPort();
    // A file per attempt, since Process appends to it: the search below then sees only what this
    // attempt's process wrote.
    std::string out = dir_.file(format("stdout-%d", attempt));
    std::vector<std::string> args = {"--port", std::to_string(port_), "--log",
                                     dir_.file("requests.jsonl")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    ProcessOptions opts;
    opts.stdoutPath = out;
    opts.stderrPath = dir_.file(format("stderr-%d", attempt));
    process_ = std::make_unique<Process>(ONDIVIA_LOCAL_BIN, args, opts);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
      if (readFile(out).find(kReady) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Another port is tried only when the process has ended; one that still runs after 10 s
    // without the ready text is given up.
    if (process_->running()) break;
  }
  ADD_FAILURE() << "ondivia_local did not start: " << readFile(dir_.file("stderr-0"));
}

LocalService::~LocalService() {
  // If the service outlasts the 2 s, the Process destructor kills it. process_ is declared after
  // dir_, so that happens before the directory is removed.
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(2));
}

std::string LocalService::url() const {
  return format("%s://127.0.0.1:%d", plain_ ? "http" : "https", port_);
}

std::vector<RecordedRequest> LocalService::requests() const {
  std::vector<RecordedRequest> out;
  std::istringstream lines(readFile(dir_.file("requests.jsonl")));
  std::string line;
  while (std::getline(lines, line)) {
    // A line still being written has no line feed yet and is not read.
    if (lines.eof()) break;
    // With exceptions turned off, a malformed line yields a discarded value, which is skipped.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    RecordedRequest r;
    r.Method = j.value("method", "");
    r.Path = j.value("path", "");
    r.Target = j.value("target", "");
    r.Body = j.value("body", "");
    for (auto& [k, v] : j["headers"].items()) r.Headers[k] = v.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

bool LocalService::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (requests().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
