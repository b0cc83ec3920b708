#pragma once

// The reception-report path: the dial frequency from Status messages,
// reports from Decode messages, de-duplicated per call and band for five
// minutes, buffered (newest 400) and uploaded in batches by the flusher.
// Nothing on this path logs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/config.h"
#include "protocol/status_decode.h"
#include "uplink/http_client.h"

using MonoClock = std::chrono::steady_clock;

struct ReportState {
  bool reportAll = true;                    // set at start, read-only after
  std::atomic<uint64_t> currentDialHz{0};   // main task only, atomic
  std::mutex repMu;
  std::vector<Report> repBuf;               // guarded by repMu; oldest first
  std::unordered_map<std::string, MonoClock::time_point> repLast;  // guarded by repMu
  MonoClock::time_point (*now)() = MonoClock::now;  // tests inject a clock
};

// Main task, for every datagram: keeps the dial frequency of a Status
// message and buffers the report of a Decode message while reportAll.
void feedDecodePacket(ReportState& st, std::span<const uint8_t> datagram);

// Buffers a report unless its call and band were accepted less than 300 s
// ago; keeps the newest 400.
void bufferReport(ReportState& st, const Report& report);

// {"reports":[...]} with each report's six keys.
std::string reportsJson(const std::vector<Report>& reports);

// POST one batch to ServerURL + "/api/reports"; every failure is silent and
// the answer is not read.
void postReports(HttpClient& client, const Config& cfg, const std::vector<Report>& reports);

// The flusher task: every `interval` on the monotonic clock it takes the
// whole buffer under repMu and uploads it outside the lock. Destroying the
// returned object stops the task at once.
class DecodeFlusher {
 public:
  struct Impl;
  explicit DecodeFlusher(std::unique_ptr<Impl> impl);
  ~DecodeFlusher();  // stops the task without waiting for the next tick

 private:
  std::unique_ptr<Impl> impl_;
};
std::unique_ptr<DecodeFlusher> startDecodeFlusher(
    ReportState& st, HttpClient& client, const Config& cfg,
    std::chrono::milliseconds interval = std::chrono::seconds(30));
