#pragma once

// The reception-report path: the dial frequency from Status messages,
// reports from Decode messages, de-duplicated per call and band for five
// minutes, buffered (newest 400) and uploaded in batches by the flusher.
// Nothing on this path logs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/config.h"
#include "protocol/status_decode.h"
#include "uplink/http_client.h"

using MonoClock = std::chrono::steady_clock;

// Pending reports, oldest first. A deque, so that dropping the oldest of a
// full buffer costs the same as an append.
using ReportList = std::deque<Report>;

// Hashes a key given as any text, so that looking a key up needs no
// std::string of it. Deliberately not noexcept: the map then keeps each
// key's hash beside it and never hashes a stored key again.
struct ReportKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// One per process, shared by the main task and the flusher; it must outlive
// the flusher.
struct ReportState {
  bool reportAll = true;                   // set at start, read-only after
  std::atomic<uint64_t> currentDialHz{0};  // main task only, atomic
  std::mutex repMu;
  ReportList repBuf;  // guarded by repMu; oldest first, at most 400
  // Guarded by repMu: "Call|Band" -> when a report with that key was last
  // accepted. Keys 300 s old or older are forgotten at each flusher tick.
  std::unordered_map<std::string, MonoClock::time_point, ReportKeyHash, std::equal_to<>> repLast;
  MonoClock::time_point (*now)() = MonoClock::now;  // tests inject a clock
};

// Main task, for every datagram: keeps the dial frequency of a Status
// message and buffers the report of a Decode message while reportAll.
// Anything else, cut short or not the protocol's, is ignored.
void feedDecodePacket(ReportState& st, std::span<const uint8_t> datagram);

// Main task. Buffers a copy of the report unless its call and band were
// accepted less than 300 s ago by st.now(); keeps the newest 400. Takes
// repMu.
void bufferReport(ReportState& st, const Report& report);
// The same for a report still in views; the Report is built only when it
// is kept, so a duplicate costs no copy of its texts.
void bufferReport(ReportState& st, const ReportView& report);

// Forgets the keys accepted 300 s or more ago, which can no longer drop a
// report, so that repLast holds only the stations of the last five minutes.
// Takes repMu; the flusher calls it at every tick.
void pruneReportKeys(ReportState& st);

// {"reports":[...]} with each report's six keys, compact, in list order.
std::string reportsJson(const ReportList& reports);

// POSTs one batch to ServerURL + "/api/reports". Every failure is silent and
// the answer is not read: a lost batch is not retried.
void postReports(HttpClient& client, const Config& cfg, const ReportList& reports);

// The flusher's timer, which keeps to the grid start + k * interval. Given
// the deadline of the tick just handled and the time its work ended, returns
// the next deadline: the next grid point, or, when grid points passed during
// the work, the last of them (already due, so it is taken at once; the ones
// before it are dropped). `interval` must be positive.
MonoClock::time_point nextFlushDeadline(MonoClock::time_point due, MonoClock::time_point now,
                                        std::chrono::milliseconds interval);

// The flusher task, on its own thread: every `interval` on the monotonic
// clock it prunes repLast and, when reports are pending, takes the whole
// buffer under repMu and uploads it outside the lock.
class DecodeFlusher {
 public:
  struct Impl;
  explicit DecodeFlusher(std::unique_ptr<Impl> impl);
  // Stops the task at once when it is waiting for a tick; an upload in
  // progress is finished first (at most the client's time limit).
  ~DecodeFlusher();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the flusher; the first tick comes one interval after the start,
// and `interval` must be positive. `st`, `client` and `cfg` are borrowed and
// must outlive the returned object. Call from the main task, once.
std::unique_ptr<DecodeFlusher> startDecodeFlusher(
    ReportState& st, HttpClient& client, const Config& cfg,
    std::chrono::milliseconds interval = std::chrono::seconds(30));
