// station_memory: the report path's memory as stations come and go, over
// simulated hours. Makes one HTTPS request with the service's HttpClient
// first (so that libcurl and TLS hold what they hold in the service), then
// feeds Decode datagrams of STATIONS distinct stations (default 10^6)
// through the receive loop's dispatch on a simulated clock: every 15 s
// cycle 250 new stations and 250 of the last ten minutes heard again;
// every 30 s the flusher's work without the upload (take the batch, write
// its JSON). Prints the resident set at checkpoints:
//   stations=N simulated_h=H keys=K rss_kib=R hwm_kib=W
//
//   station_memory URL [--insecure] [STATIONS]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_inputs.h"
#include "bench_os.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "uplink/http_client.h"
#include "uplink/report_buffer.h"
#include "uplink/service.h"

namespace {

MonoClock::time_point simulatedNow = MonoClock::time_point() + std::chrono::hours(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: station_memory URL [--insecure] [STATIONS]\n", stderr);
    return 2;
  }
  int arg = 2;
  const bool insecure = argc > arg && std::strcmp(argv[arg], "--insecure") == 0;
  if (insecure) ++arg;
  const uint32_t stations = argc > arg ? static_cast<uint32_t>(std::atol(argv[arg])) : 1000000;
  const bool flood = argc > arg + 1 && std::strcmp(argv[arg + 1], "--flood") == 0;

  HttpClient client(insecure);
  const std::string url = std::string(argv[1]) + "/api/ping";
  HttpRequest ping;
  ping.Method = "GET";
  ping.URL = url;
  ping.APIKey = "bench";
  ping.ReadLimit = 1024;
  auto pong = client.send(ping);
  if (!pong) {
    std::fprintf(stderr, "station_memory: %s\n", pong.error().message().c_str());
    return 1;
  }

  ReportState st;
  RadioPrograms programs(std::chrono::minutes(2));
  DatagramHandlers handlers{.Reports = st,
                            .Programs = programs,
                            .OnContact = [](const QSO&, const Datagram&, const RadioProgram*) {}};
  auto feed = [&handlers](const std::vector<uint8_t>& d) {
    (void)dispatchDatagram(handlers, Datagram{.Bytes = d, .At = simulatedNow});
  };
  feed(statusFor());
  ReportList batch;
  if (flood) {
    auto show = [&st](const char* when) {
      const long rss = procStatusField("VmRSS");
      std::printf("%s: keys=%zu rss_kib=%ld hwm_kib=%ld\n", when, st.repLast.size(), rss,
                  procStatusField("VmHWM"));
      std::fflush(stdout);
      return rss;
    };
    const long startKib = show("start");
    // 10^6 in 14 s: one every 14 us, the flusher taking its batch every 30 s.
    const auto step = std::chrono::nanoseconds(14000000000LL / stations);
    for (uint32_t i = 0; i < stations; ++i) {
      // Made outside the filter's own memory measure: one at a time.
      feed(decodeFor(i, i));
      simulatedNow += step;
    }
    takePendingReports(st, batch);
    batch.clear();
    show("after the flood");
    const long peakKib = procStatusField("VmHWM");
    // The usual traffic of new stations and stations heard again.
    uint32_t next = stations;
    for (int cycle = 1; cycle <= 40; ++cycle) {
      for (uint32_t k = 0; k < 250; ++k, ++next) {
        feed(decodeFor(next, next));
        const uint32_t again = next - 1 - (next * 7919u) % 2000u;
        feed(decodeFor(again, again + 1));
      }
      simulatedNow += std::chrono::seconds(15);
      if (cycle % 2 == 0) {
        takePendingReports(st, batch);
        std::string body = reportsJson(batch);
        batch.clear();
      }
      if (cycle % 10 == 0) show(("+" + std::to_string(cycle * 15) + " s").c_str());
    }
    const long endKib = procStatusField("VmRSS");
    std::printf("flood: start_kib=%ld peak_kib=%ld end_kib=%ld ratio=%.2f\n", startKib, peakKib,
                endKib, static_cast<double>(endKib) / static_cast<double>(startKib));
    return 0;
  }
  constexpr uint32_t kNewPerCycle = 250;
  constexpr uint32_t kRecentCycles = 40;  // ten minutes of 15 s cycles
  const auto start = simulatedNow;
  uint32_t next = 0;
  uint32_t nextCheckpoint = 10000;
  for (uint64_t cycle = 0; next < stations; ++cycle) {
    for (uint32_t k = 0; k < kNewPerCycle && next < stations; ++k, ++next) {
      feed(decodeFor(next, next));
      // Someone heard in the last ten minutes, heard again.
      const uint32_t span = std::min(next + 1, kNewPerCycle * kRecentCycles);
      const uint32_t again = next - (next * 7919u) % span;
      feed(decodeFor(again, again + 1));
    }
    simulatedNow += std::chrono::seconds(15);
    if (cycle % 2 == 1) {
      takePendingReports(st, batch);
      std::string body = reportsJson(batch);
      batch.clear();
    }
    if (next >= nextCheckpoint || next == stations) {
      const size_t keys = st.repLast.size();
      const double hours =
          std::chrono::duration<double, std::ratio<3600>>(simulatedNow - start).count();
      std::printf("stations=%u simulated_h=%.2f keys=%zu rss_kib=%ld hwm_kib=%ld\n", next, hours,
                  keys, procStatusField("VmRSS"), procStatusField("VmHWM"));
      std::fflush(stdout);
      nextCheckpoint = next < 100000 ? nextCheckpoint * 10 : nextCheckpoint + 100000;
    }
  }
  return 0;
}
