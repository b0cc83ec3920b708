// Time per hot path. Wall time is noisy on a shared machine; the instruction
// counts of bench/instructions.sh are the figures to compare, and these
// times show the same paths in nanoseconds.

#include <benchmark/benchmark.h>

#include <vector>

#include "bench_inputs.h"
#include "protocol/qso_logged.h"
#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "uplink/report_buffer.h"
#include "uplink/service.h"

namespace {

constexpr uint32_t kRecentStations = 64;
// New stations are drawn from this many; the state starts afresh when they
// run out, outside the timing.
constexpr uint32_t kNewStations = 1 << 16;

const MonoClock::time_point kNow = MonoClock::time_point() + std::chrono::hours(1);

// The receive loop's work for one datagram, less the read.
// No contact reaches it: the handlers carry only the report state.
void feed(DatagramHandlers& h, const std::vector<uint8_t>& d) {
  benchmark::DoNotOptimize(dispatchDatagram(h, Datagram{.Bytes = d, .At = kNow}));
}

DatagramHandlers handlersFor(ReportState& st) {
  // The table of radio programs, as the program has it; one program sends
  // every datagram here.
  static RadioPrograms programs(std::chrono::minutes(2));
  return DatagramHandlers{.Reports = st,
                          .Programs = programs,
                          .OnContact = [](const QSO&, const Datagram&, const RadioProgram*) {}};
}

std::vector<std::vector<uint8_t>> decodes(uint32_t n) {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(decodeFor(i, i));
  return out;
}

void BM_DecodeNewStation(benchmark::State& state) {
  const auto datagrams = decodes(kNewStations);
  auto st = std::make_unique<ReportState>();
  auto h = std::make_unique<DatagramHandlers>(handlersFor(*st));
  feed(*h, statusFor());
  size_t i = 0;
  for (auto _ : state) {
    if (i == datagrams.size()) {
      state.PauseTiming();
      st = std::make_unique<ReportState>();
      h = std::make_unique<DatagramHandlers>(handlersFor(*st));
      feed(*h, statusFor());
      i = 0;
      state.ResumeTiming();
    }
    feed(*h, datagrams[i++]);
  }
}
BENCHMARK(BM_DecodeNewStation);

void BM_DecodeDuplicate(benchmark::State& state) {
  const auto datagrams = decodes(kRecentStations);
  ReportState st;
  DatagramHandlers h = handlersFor(st);
  feed(h, statusFor());
  for (const auto& d : datagrams) feed(h, d);
  size_t i = 0;
  for (auto _ : state) {
    feed(h, datagrams[i]);
    i = (i + 1) % datagrams.size();
  }
}
BENCHMARK(BM_DecodeDuplicate);

void BM_PeekType(benchmark::State& state) {
  const auto datagrams = decodes(kRecentStations);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peekType(datagrams[i]));
    i = (i + 1) % datagrams.size();
  }
}
BENCHMARK(BM_PeekType);

void BM_ParseReport(benchmark::State& state) {
  const auto datagrams = decodes(kRecentStations);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseReport(datagrams[i], kBenchDialHz));
    i = (i + 1) % datagrams.size();
  }
}
BENCHMARK(BM_ParseReport);

void BM_ParseQSOLogged(benchmark::State& state) {
  const auto datagram = qsoFor(1);
  for (auto _ : state) benchmark::DoNotOptimize(parseQSOLogged(datagram));
}
BENCHMARK(BM_ParseQSOLogged);

void BM_QsoJson(benchmark::State& state) {
  const QSO qso = *parseQSOLogged(qsoFor(1));
  for (auto _ : state) benchmark::DoNotOptimize(qsoJson(qso));
}
BENCHMARK(BM_QsoJson);

void BM_ReportsJson400(benchmark::State& state) {
  ReportList batch;
  for (uint32_t i = 0; i < 400; ++i) batch.push_back(*parseReport(decodeFor(i, i), kBenchDialHz));
  for (auto _ : state) benchmark::DoNotOptimize(reportsJson(batch));
  state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_ReportsJson400);

}  // namespace

BENCHMARK_MAIN();
