#include "uplink/report_buffer.h"

#include <algorithm>
#include <utility>

namespace {

constexpr size_t kMaxPending = 400;

// Copies the view's texts into a Report whose strings may hold older ones:
// a report taking the place of the oldest reuses its storage.
void assignReport(Report& r, const ReportView& v) {
  r.Call.assign(v.Call.data(), v.Call.size());
  r.Grid.assign(v.Grid.data(), v.Grid.size());
  r.Band.assign(v.Band.data(), v.Band.size());
  r.FreqMHz = v.FreqMHz;
  r.SNR = v.SNR;
  r.CQ = v.CQ;
}

ReportView viewOf(const Report& r) {
  return {r.Call, r.Grid, r.Band, r.FreqMHz, r.SNR, r.CQ, static_cast<int8_t>(bandIndex(r.Band))};
}

void addPending(PendingReports& p, const ReportView& v) {
  if (p.Reports.size() < kMaxPending) {
    assignReport(p.Reports.emplace_back(), v);
    return;
  }
  assignReport(p.Reports[p.First], v);
  p.First = (p.First + 1) % kMaxPending;
}

// bufferReport, inlined into the decode path: most decodes end at the
// repeat filter, and a call more is a good part of what they cost.
[[gnu::always_inline]] inline bool bufferView(ReportState& st, const ReportView& report,
                                              MonoClock::time_point now) {
  if (!st.repLast.accept(report.Call, report.Band, now, report.BandIndex)) return false;
  std::lock_guard lock(st.repMu);
  addPending(st.repBuf, report);
  return true;
}

}  // namespace

ReportState::ReportState() { repBuf.Reports.reserve(kMaxPending); }

void feedDecodePacket(ReportState& st, uint64_t dialHz, const DecodeMessage& m,
                      MonoClock::time_point now) {
  if (!st.reportAll) return;
  if (auto report = parseReport(m, dialHz)) {
    bufferView(st, *report, now);
  }
}

bool bufferReport(ReportState& st, const ReportView& report, MonoClock::time_point now) {
  return bufferView(st, report, now);
}

bool bufferReport(ReportState& st, const Report& report, MonoClock::time_point now) {
  return bufferReport(st, viewOf(report), now);
}

void takePendingReports(ReportState& st, ReportList& batch) {
  std::lock_guard lock(st.repMu);
  PendingReports& p = st.repBuf;
  batch.swap(p.Reports);
  std::rotate(batch.begin(), batch.begin() + static_cast<ptrdiff_t>(p.First), batch.end());
  p.First = 0;
}
