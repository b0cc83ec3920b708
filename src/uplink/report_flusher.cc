#include "uplink/report_flusher.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "uplink/service.h"

MonoClock::time_point nextFlushDeadline(MonoClock::time_point due, MonoClock::time_point now,
                                        std::chrono::milliseconds interval) {
  const auto next = due + interval;
  if (next > now) return next;
  return next + (now - next) / interval * interval;
}

struct ReportFlusher::Impl {
  Impl(ReportState& st, HttpClient& client, const Config& cfg, std::chrono::milliseconds interval,
       FlusherHooks hooks)
      : st(st), client(client), cfg(cfg), interval(interval), hooks(std::move(hooks)) {}

  void run(MonoClock::time_point firstTick);
  // False once the thread is asked to stop, at once and without waiting
  // for the deadline.
  bool waitUntil(MonoClock::time_point deadline);

  ReportState& st;
  HttpClient& client;
  const Config& cfg;
  const std::chrono::milliseconds interval;
  const FlusherHooks hooks;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

void ReportFlusher::Impl::run(MonoClock::time_point firstTick) {
  // Handed to the buffer at each tick in exchange for the pending reports,
  // and cleared after the upload: its storage goes back and forth, so the
  // hand-off never allocates.
  ReportList batch;
  batch.reserve(400);
  for (auto due = firstTick; waitUntil(due);
       due = nextFlushDeadline(due, MonoClock::now(), interval)) {
    if (hooks.onTick) hooks.onTick();
    takePendingReports(st, batch);
    if (batch.empty()) continue;
    auto sent = postReports(client, cfg, batch);
    if (hooks.onUpload) hooks.onUpload(sent);
    batch.clear();
  }
}

bool ReportFlusher::Impl::waitUntil(MonoClock::time_point deadline) {
  std::unique_lock lock(mu);
  cv.wait_until(lock, deadline, [this] { return stop; });
  return !stop;
}

ReportFlusher::ReportFlusher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReportFlusher::~ReportFlusher() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<ReportFlusher> startDecodeFlusher(ReportState& st, HttpClient& client,
                                                  const Config& cfg,
                                                  std::chrono::milliseconds interval,
                                                  FlusherHooks hooks) {
  const auto firstTick = MonoClock::now() + interval;
  auto impl = std::make_unique<ReportFlusher::Impl>(st, client, cfg, interval, std::move(hooks));
  ReportFlusher::Impl* task = impl.get();
  task->thread = std::thread([task, firstTick] { task->run(firstTick); });
  return std::make_unique<ReportFlusher>(std::move(impl));
}
