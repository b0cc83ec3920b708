#include "uplink/report_buffer.h"

#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>

#include "protocol/reader.h"
#include "uplink/json_writer.h"

namespace {

constexpr uint32_t kStatusType = 1;
constexpr uint32_t kDecodeType = 2;
constexpr auto kReportWindow = std::chrono::seconds(300);
constexpr size_t kMaxPending = 400;

}  // namespace

void feedDecodePacket(ReportState& st, std::span<const uint8_t> datagram) {
  // Only the main task touches the dial frequency, so no ordering with
  // other memory is needed.
  switch (peekType(datagram)) {
    case kStatusType:
      if (auto hz = parseStatus(datagram)) st.currentDialHz.store(*hz, std::memory_order_relaxed);
      break;
    case kDecodeType:
      if (!st.reportAll) break;
      if (auto report =
              parseReportView(datagram, st.currentDialHz.load(std::memory_order_relaxed))) {
        bufferReport(st, *report);
      }
      break;
  }
}

namespace {

void appendReport(ReportList& list, const Report& report) { list.push_back(report); }
void appendReport(ReportList& list, const ReportView& report) { list.push_back(toReport(report)); }

// R is a Report or a ReportView: both have Call and Band as text.
template <class R>
void bufferReportOf(ReportState& st, const R& report) {
  // Most decodes are duplicates, so the key is formed on the stack and
  // looked up as a view: a duplicate allocates nothing. Parsed calls are at
  // most 12 bytes; only a longer key from elsewhere goes to the heap.
  char small[48];
  std::string large;
  std::string_view key;
  const size_t callSize = report.Call.size();
  const size_t size = callSize + 1 + report.Band.size();
  if (size <= sizeof small) {
    std::memcpy(small, report.Call.data(), callSize);
    small[callSize] = '|';
    std::memcpy(small + callSize + 1, report.Band.data(), report.Band.size());
    key = std::string_view(small, size);
  } else {
    large.append(report.Call).append(1, '|').append(report.Band);
    key = large;
  }

  std::lock_guard lock(st.repMu);
  // Read under the lock, so that the times seen here and by the pruning
  // flusher follow the order in which each takes the lock.
  const auto now = st.now();
  auto it = st.repLast.find(key);
  if (it == st.repLast.end()) {
    st.repLast.emplace(std::string(key), now);
  } else if (now - it->second < kReportWindow) {
    return;
  } else {
    it->second = now;
  }
  appendReport(st.repBuf, report);
  if (st.repBuf.size() > kMaxPending) st.repBuf.pop_front();
}

}  // namespace

void bufferReport(ReportState& st, const Report& report) { bufferReportOf(st, report); }
void bufferReport(ReportState& st, const ReportView& report) { bufferReportOf(st, report); }

void pruneReportKeys(ReportState& st) {
  std::lock_guard lock(st.repMu);
  const auto now = st.now();
  std::erase_if(st.repLast,
                [now](const auto& entry) { return now - entry.second >= kReportWindow; });
}

std::string reportsJson(const ReportList& reports) {
  JsonWriter w;
  w.reserve(16 + reports.size() * 96);
  w.beginObject();
  w.key("reports");
  w.beginArray();
  for (const Report& r : reports) {
    w.beginObject();
    w.key("call");
    w.string(r.Call);
    w.key("grid");
    w.string(r.Grid);
    w.key("band");
    w.string(r.Band);
    w.key("freqMHz");
    w.number(r.FreqMHz);
    w.key("snr");
    w.integer(r.SNR);
    w.key("cq");
    w.boolean(r.CQ);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take();
}

void postReports(HttpClient& client, const Config& cfg, const ReportList& reports) {
  const std::string body = reportsJson(reports);
  const std::string url = cfg.ServerURL + "/api/reports";
  // Reports are a side channel: a batch the service does not take is lost,
  // so neither the status nor a failure is of any use here.
  (void)client.send({.Method = "POST",
                     .URL = url,
                     .APIKey = cfg.APIKey,
                     .HasBody = true,
                     .Body = body,
                     .ReadLimit = 0});
}

MonoClock::time_point nextFlushDeadline(MonoClock::time_point due, MonoClock::time_point now,
                                        std::chrono::milliseconds interval) {
  const auto next = due + interval;
  if (next > now) return next;
  return next + (now - next) / interval * interval;
}

struct DecodeFlusher::Impl {
  Impl(ReportState& st, HttpClient& client, const Config& cfg, std::chrono::milliseconds interval)
      : st(st), client(client), cfg(cfg), interval(interval) {}

  void run(MonoClock::time_point firstTick);
  // False once the task is asked to stop, at once and without waiting for
  // the deadline.
  bool waitUntil(MonoClock::time_point deadline);

  ReportState& st;
  HttpClient& client;
  const Config& cfg;
  const std::chrono::milliseconds interval;

  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // guarded by mu
  std::thread thread;
};

void DecodeFlusher::Impl::run(MonoClock::time_point firstTick) {
  // Swapped with the buffer at each tick and cleared after the upload, so
  // that the swap under repMu never allocates.
  ReportList batch;
  for (auto due = firstTick; waitUntil(due);
       due = nextFlushDeadline(due, MonoClock::now(), interval)) {
    pruneReportKeys(st);
    {
      std::lock_guard lock(st.repMu);
      if (st.repBuf.empty()) continue;
      batch.swap(st.repBuf);
    }
    postReports(client, cfg, batch);
    batch.clear();
  }
}

bool DecodeFlusher::Impl::waitUntil(MonoClock::time_point deadline) {
  std::unique_lock lock(mu);
  cv.wait_until(lock, deadline, [this] { return stop; });
  return !stop;
}

DecodeFlusher::DecodeFlusher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DecodeFlusher::~DecodeFlusher() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::unique_ptr<DecodeFlusher> startDecodeFlusher(ReportState& st, HttpClient& client,
                                                  const Config& cfg,
                                                  std::chrono::milliseconds interval) {
  const auto firstTick = MonoClock::now() + interval;
  auto impl = std::make_unique<DecodeFlusher::Impl>(st, client, cfg, interval);
  DecodeFlusher::Impl* task = impl.get();
  task->thread = std::thread([task, firstTick] { task->run(firstTick); });
  return std::make_unique<DecodeFlusher>(std::move(impl));
}
