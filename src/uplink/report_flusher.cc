/*
 * Runs a thread that wakes at each deadline, swaps the pending reports into its own batch and
 * posts them. run loops over waitUntil, which sleeps on Cv until the deadline or a stop, and
 * nextFlushDeadline picks the following tick. The destructor sets Stop, wakes the thread and joins
 * it before Impl is freed.
 */
#include "uplink/report_flusher.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "base/task.h"
#include "uplink/service.h"

MonoClock::time_point nextFlushDeadline(MonoClock::time_point due, MonoClock::time_point now,
                                        std::chrono::milliseconds interval) {
  const auto next = due + interval;
  if (next > now) return next;
  // The division drops the remainder: with due at 30 s, an interval of 30 s and now at 95 s, next
  // is 60 s, 35 / 30 gives 1, and the result is 90 s.
  return next + (now - next) / interval * interval;
}

struct ReportFlusher::Impl {
  Impl(ReportState& st, HttpClient& client, const Config& cfg, std::chrono::milliseconds interval,
       FlusherHooks hooks)
      : State(st), Client(client), Cfg(cfg), Interval(interval), Hooks(std::move(hooks)) {}

  void run(MonoClock::time_point firstTick);
  // False once the thread is asked to stop, at once and without waiting
  // for the deadline.
  bool waitUntil(MonoClock::time_point deadline);

  ReportState& State;
  HttpClient& Client;
  const Config& Cfg;
  const std::chrono::milliseconds Interval;
  const FlusherHooks Hooks;

  std::mutex Mu;
  std::condition_variable Cv;
  bool Stop = false;  // guarded by Mu
  std::thread Thread;
};

void ReportFlusher::Impl::run(MonoClock::time_point firstTick) {
  // Handed to the buffer at each tick in exchange for the pending reports,
  // and cleared after the upload: its storage goes back and forth, so the
  // hand-off never allocates.
  ReportList batch;
  batch.reserve(400);
  for (auto due = firstTick; waitUntil(due);
       due = nextFlushDeadline(due, MonoClock::now(), Interval)) {
    if (Hooks.onTick) Hooks.onTick();
    takePendingReports(State, batch);
    if (batch.empty()) continue;
    auto sent = postReports(Client, Cfg, batch);
    if (Hooks.onUpload) Hooks.onUpload(sent);
    // Cleared whatever the upload returned, so a failed batch is not sent again.
    batch.clear();
  }
}

bool ReportFlusher::Impl::waitUntil(MonoClock::time_point deadline) {
  std::unique_lock lock(Mu);
  Cv.wait_until(lock, deadline, [this] { return Stop; });
  // Stop is looked at even when the deadline has passed, so an overdue tick is not taken after a
  // stop.
  return !Stop;
}

ReportFlusher::ReportFlusher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReportFlusher::~ReportFlusher() {
  if (!impl_) return;
  {
    // Setting Stop under Mu keeps it from changing between the waiter's check and its sleep, which
    // would lose the wake-up.
    std::lock_guard lock(impl_->Mu);
    impl_->Stop = true;
  }
  impl_->Cv.notify_one();
  if (impl_->Thread.joinable()) impl_->Thread.join();
}

std::unique_ptr<ReportFlusher> startDecodeFlusher(ReportState& st, HttpClient& client,
                                                  const Config& cfg,
                                                  std::chrono::milliseconds interval,
                                                  FlusherHooks hooks) {
  const auto firstTick = MonoClock::now() + interval;
  auto impl = std::make_unique<ReportFlusher::Impl>(st, client, cfg, interval, std::move(hooks));
  ReportFlusher::Impl* task = impl.get();
  // The thread keeps a bare pointer, which stays valid because moving the unique_ptr does not move
  // the Impl.
  task->Thread = startTask([task, firstTick] { task->run(firstTick); });
  return std::make_unique<ReportFlusher>(std::move(impl));
}
