#pragma once

// The reception-report path on the main thread: reports from Decode
// messages, on their program's dial frequency, through the repeat filter,
// and the buffer of new reports (newest 400) that the flusher takes.
// Nothing on this path logs.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "protocol/status_decode.h"
#include "uplink/duplicate_filter.h"

// Reports waiting for the flusher, at most 400. Once full, a new report
// takes the place of the oldest, which First then moves past: the list
// is a ring whose oldest report is at First.
struct PendingReports {
  ReportList Reports;
  size_t First = 0;
};

// One per process. The main thread owns everything but repBuf, which it
// shares with the flusher under repMu; it must outlive the flusher.
struct ReportState {
  bool reportAll = true;    // set at start, read-only after
  DuplicateFilter repLast;  // main thread only
  std::mutex repMu;
  PendingReports repBuf;  // guarded by repMu

  ReportState();
};

// Main thread, for a Decode message heard at `now` from a program whose
// dial frequency is `dialHz` (that of its last valid Status, 0 when there
// was none): while reportAll, makes its report and buffers it.
void feedDecodePacket(ReportState& st, uint64_t dialHz, const DecodeMessage& m,
                      MonoClock::time_point now);

// Main thread. Buffers a copy of the report unless its call and band were
// accepted less than 300 s before `now`; keeps the newest 400. True when
// buffered. Takes repMu only for a report that is kept, so a repeat costs
// no lock and no allocation.
bool bufferReport(ReportState& st, const ReportView& report, MonoClock::time_point now);

// The flusher: moves every pending report, oldest first, into `batch`
// (which must be empty) and leaves the buffer empty, under repMu. The
// buffer takes over batch's storage, so that the hand-off never
// allocates.
void takePendingReports(ReportState& st, ReportList& batch);

// For tests and tools.

// bufferReport for a Report that owns its strings.
bool bufferReport(ReportState& st, const Report& report, MonoClock::time_point now);
