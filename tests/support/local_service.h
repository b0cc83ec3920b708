#pragma once

// The local HTTPS service (tools/ondivia_local) as a test fixture: started
// on a free loopback port with a self-signed certificate, every request it
// receives recorded to a log that the test reads back. Stopped by its PID
// when the LocalService goes away. Use from one test thread.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

struct RecordedRequest {
  std::string Method, Path, Body;
  // The request line's target as received, query included.
  std::string Target;
  std::map<std::string, std::string> Headers;  // header names as received
};

class LocalService {
 public:
  // `extraArgs` are passed to the service after --port and --log, e.g.
  // {"--answer", "/api/ping=401:nope"} or {"--plain"}. Returns once the
  // service listens; a service that does not start fails the current test.
  explicit LocalService(std::vector<std::string> extraArgs = {});
  // The same on `port`, for a service that comes up where a client already
  // looks for it; fails the current test when that port is taken.
  LocalService(std::vector<std::string> extraArgs, int port);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT" ("http://" when started with --plain).
  std::string url() const;
  // Every request recorded so far, oldest first.
  std::vector<RecordedRequest> requests() const;
  // True once at least n requests are recorded, false after `limit`.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit) const;

 private:
  TempDir dir_;
  int port_ = 0;
  bool plain_ = false;
  std::unique_ptr<Process> process_;
};
