#include "shell/app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/config.h"
#include "protocol/qso_logged.h"
#include "shell/command_line.h"
#include "shell/config.h"
#include "shell/errno_error.h"
#include "shell/exe_dir.h"
#include "shell/log.h"
#include "shell/receive_loop.h"
#include "shell/setup_checks.h"
#include "shell/signal_watcher.h"
#include "shell/udp_socket.h"
#include "uplink/http_client.h"
#include "uplink/report_buffer.h"
#include "uplink/report_flusher.h"
#include "uplink/service.h"

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

std::string localHourMinute() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return format("%02d:%02d", local.tm_hour, local.tm_min);
}

// What the receive loop works with; set during start-up, and from then on
// `cfg` and `client` are only read (the flusher shares them).
struct Uplink {
  const Config& cfg;
  HttpClient& client;
  std::atomic<int64_t> qsoCount{0};  // contacts uploaded since start; main thread
};

void forwardQSO(Uplink& up, const QSO& qso) {
  logLine("QSO loggato: %s  %s  %.6f MHz  %s", qso.Call.c_str(), qso.Grid.c_str(),
          static_cast<double>(qso.Freq) / 1e6, qso.Datetime.c_str());
  auto sent = postQSO(up.client, up.cfg, qso);
  if (!sent) {
    logLine("  -> ERRORE invio: %s", sent.error().message().c_str());
    setStatus("Ultimo invio FALLITO: " + qso.Call);
    return;
  }
  logLine("  -> inviato: %s", sent->c_str());
  int64_t n = up.qsoCount.fetch_add(1) + 1;
  setStatus(format("%s inviato — %lld QSO (%s)", qso.Call.c_str(), static_cast<long long>(n),
                   localHourMinute().c_str()));
}

void logSettings(const Config& cfg, bool reportAll) {
  logLine("Server : %s", cfg.ServerURL.c_str());
  logLine("Rete Ondivia (report ricezione): %s", flag(reportAll));
  logLine("UDP    : %s:%lld", cfg.UDPBind.c_str(), static_cast<long long>(cfg.UDPPort));
}

void checkKey(HttpClient& client, const Config& cfg) {
  auto pong = ping(client, cfg);
  if (!pong) {
    logLine("ATTENZIONE: verifica chiave/server fallita: %s", pong.error().message().c_str());
    return;
  }
  logLine("Autenticazione OK: %s", pong->c_str());
  setStatus("Connesso: " + cfg.ServerURL);
}

}  // namespace

int runTramello(int argc, char** argv, const AppTimings& timings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(args);
  if (cl.ExitStatus) {
    // Before the log exists: straight to standard error.
    std::string_view s = cl.Stderr;
    while (!s.empty()) {
      ssize_t n = write(2, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return *cl.ExitStatus;
  }

  setupLog();
  logLine("=== Tramello (Linux) avviato ===");

  std::string path = cl.ConfigPath.empty() ? joinPath(exeDir(), "config.json") : cl.ConfigPath;
  auto loaded = loadOrCreateConfig(path);
  if (!loaded) {
    logLine("config: %s", loaded.error().message().c_str());
    return 1;
  }
  const Config cfg = std::move(*loaded);
  ReportState reports;
  reports.reportAll = cfg.ReportAll.value_or(true);
  HttpClient client(cfg.InsecureTLS);

  logSettings(cfg, reports.reportAll);
  checkKey(client, cfg);

  auto sock = openUdpSocket(cfg.UDPBind, cfg.UDPPort);
  if (!sock) {
    logLine("ERRORE apertura UDP %s:%lld: %s", cfg.UDPBind.c_str(),
            static_cast<long long>(cfg.UDPPort), sock.error().message().c_str());
    logLine("Verifica che la porta non sia gia' in uso (un altro logger/WSJT-X).");
    return 1;
  }
  if (!sock->Group.empty() && sock->Joined == 0) {
    logLine(
        "ATTENZIONE: impossibile unirsi al gruppo multicast %s: i datagrammi arrivano solo mentre "
        "un altro programma vi e' unito",
        sock->Group.c_str());
  }

  // Until here SIGINT and SIGTERM kill the process outright; from here on
  // they end it through the watcher. The flusher starts after the watcher
  // so that it inherits the blocked signals.
  startSignalWatcher();
  setStatus(format("In ascolto UDP :%lld — logga un QSO in Sintavo per inviarlo",
                   static_cast<long long>(cfg.UDPPort)));
  // What the flusher's ticks find wrong in the set-up, logged here: the
  // receive loop only raises a flag.
  std::atomic<bool> arrived{false};
  ArrivalCheck arrival(cfg.UDPBind, static_cast<long long>(cfg.UDPPort),
                       std::chrono::steady_clock::now(), timings.quietWarning);
  ReportOutcomeCheck outcomes;
  FlusherHooks hooks;
  hooks.onTick = [&] {
    if (auto line = arrival.tick(arrived.load(std::memory_order_relaxed),
                                 std::chrono::steady_clock::now())) {
      logLine("%s", line->c_str());
    }
  };
  hooks.onUpload = [&](const Result<long>& sent) {
    if (auto line = outcomes.upload(sent)) logLine("%s", line->c_str());
  };
  auto flusher = startDecodeFlusher(reports, client, cfg, timings.flushInterval, std::move(hooks));

  Uplink up{cfg, client};
  receiveLoop(
      sock->Fd, reports, [&up](const QSO& qso) { forwardQSO(up, qso); }, &arrived);
  close(sock->Fd);
  return 0;
}
