#pragma once

// The report flusher: a thread of its own that, every 30 s, takes the
// pending reception reports and uploads them in one request, outside any
// lock. A tick with nothing pending sends nothing.

#include <chrono>
#include <functional>
#include <memory>

#include "base/config.h"
#include "base/result.h"
#include "uplink/http_client.h"
#include "uplink/report_buffer.h"

// What the flusher tells its owner, on the flusher's thread; either may be
// empty. Nothing here logs, so the owner decides what to say.
struct FlusherHooks {
  // At every tick, before the pending reports are taken.
  std::function<void()> onTick;
  // After every upload, with what postReports returned.
  std::function<void(const Result<long>&)> onUpload;
};

// The flusher's timer, which keeps to the grid start + k * interval. Given
// the deadline of the tick just handled and the time its work ended, returns
// the next deadline: the next grid point, or, when grid points passed during
// the work, the last of them (already due, so it is taken at once; the ones
// before it are dropped). `interval` must be positive.
MonoClock::time_point nextFlushDeadline(MonoClock::time_point due, MonoClock::time_point now,
                                        std::chrono::milliseconds interval);

class ReportFlusher {
 public:
  struct Impl;
  explicit ReportFlusher(std::unique_ptr<Impl> impl);
  // Stops the thread at once when it is waiting for a tick; an upload in
  // progress is finished first (at most the client's time limit).
  ~ReportFlusher();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the flusher; the first tick comes one interval after the start,
// and `interval` must be positive. `st`, `client` and `cfg` are borrowed and
// must outlive the returned object. Call from the main thread, once.
std::unique_ptr<ReportFlusher> startDecodeFlusher(
    ReportState& st, HttpClient& client, const Config& cfg,
    std::chrono::milliseconds interval = std::chrono::seconds(30), FlusherHooks hooks = {});
