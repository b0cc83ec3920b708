#include "shell/app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "protocol/qso_logged.h"
#include "shell/command_line.h"
#include "shell/config_file.h"
#include "shell/errno_error.h"
#include "shell/exe_dir.h"
#include "shell/file_io.h"
#include "shell/forwarding.h"
#include "shell/log.h"
#include "shell/outbox.h"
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

// What a logged contact needs on its way to the service; set during
// start-up, and from then on Cfg and Client are only read (the flusher
// shares them).
struct ContactPath {
  const Config& Cfg;
  HttpClient& Client;
  // Contacts uploaded since start, new or sent again; the main thread and
  // the outbox's task add to it.
  std::atomic<int64_t> qsoCount{0};
  Outbox* Kept = nullptr;  // set at start when retry_failed; then read-only
};

// Counts a contact sent, new or kept, and says so in the status line.
void countSent(ContactPath& path, const std::string& call) {
  int64_t n = path.qsoCount.fetch_add(1) + 1;
  setStatus(escapeDatagramText(call) + format(" inviato — %lld QSO (%s)", static_cast<long long>(n),
                                              localHourMinute().c_str()));
}

// Texts from the datagram are escaped and every text is passed whole: a %s
// would stop at a NUL.
void uploadContact(ContactPath& path, const QSO& qso) {
  const std::string call = escapeDatagramText(qso.Call);
  logMessage("QSO loggato: " + call + "  " + escapeDatagramText(qso.Grid) +
             format("  %.6f MHz  ", static_cast<double>(qso.Freq) / 1e6) + qso.Datetime);
  const auto loggedAt = std::chrono::system_clock::now();
  std::string body = qsoJson(qso);
  QSOUpload sent = postQSO(path.Client, path.Cfg, body);
  if (sent.Kind != UploadKind::kAnswered || sent.Status != 200) {
    logMessage("  -> ERRORE invio: " + sent.Text);
    setStatus("Ultimo invio FALLITO: " + call);
    if (path.Kept) path.Kept->keep(qso.Call, std::move(body), loggedAt, sent);
    return;
  }
  logMessage("  -> inviato: " + sent.Text);
  countSent(path, qso.Call);
  if (path.Kept) path.Kept->serviceBack();
}

// Values from the configuration and replies from the service are passed
// whole; the log escapes their control bytes.
void logSettings(const Config& cfg, bool reportAll) {
  logMessage("Server : " + cfg.ServerURL);
  logLine("Rete Ondivia (report ricezione): %s", flag(reportAll));
  logMessage("UDP    : " + cfg.UDPBind + format(":%lld", static_cast<long long>(cfg.UDPPort)));
}

void checkKey(HttpClient& client, const Config& cfg) {
  auto pong = ping(client, cfg);
  if (!pong) {
    logMessage("ATTENZIONE: verifica chiave/server fallita: " + pong.error().message());
    return;
  }
  logMessage("Autenticazione OK: " + *pong);
  setStatus("Connesso: " + cfg.ServerURL);
}

}  // namespace

int runTramello(int argc, char** argv, const AppTimings& timings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(args);
  if (cl.ExitStatus) {
    // Before the log exists: straight to standard error.
    (void)writeAll(2, cl.Stderr);
    return *cl.ExitStatus;
  }

  auto logFile = setupLog();
  // However start-up ends, the console gets its chance to show the last
  // lines (the first run's message among them).
  struct FinishLog {
    ~FinishLog() { finishLog(); }
  } finishLogAtReturn;
  logLine("=== Tramello (Linux) avviato ===");
  if (!logFile) {
    logMessage("ATTENZIONE: impossibile aprire " + escapeDatagramText(logPath()) + ": " +
               logFile.error().message() + "; il log va solo su standard error");
  }

  std::string path = cl.ConfigPath.empty() ? joinPath(exeDir(), "config.json") : cl.ConfigPath;
  std::vector<std::string> configWarnings;
  auto loaded = loadOrCreateConfig(path, &configWarnings);
  for (const auto& w : configWarnings) logMessage(w);
  if (!loaded) {
    logMessage("config: " + loaded.error().message());
    return 1;
  }
  const Config cfg = std::move(*loaded);
  ReportState reports;
  reports.reportAll = cfg.ReportAll.value_or(true);
  HttpClient client(cfg.InsecureTLS);

  logSettings(cfg, reports.reportAll);
  ContactPath contacts{cfg, client};
  std::unique_ptr<Outbox> outbox;
  const std::string outboxDir = joinPath(exeDir(), "outbox");
  if (cfg.RetryFailed) {
    outbox = std::make_unique<Outbox>(
        outboxDir, client, cfg, timings.OutboxRetries,
        [&contacts](const std::string& call) { countSent(contacts, call); });
    contacts.Kept = outbox.get();
  } else {
    warnOutboxUnused(outboxDir);
  }
  checkKey(client, cfg);

  auto sock = openUdpSocket(cfg.UDPBind, cfg.UDPPort);
  if (!sock) {
    logMessage("ERRORE apertura UDP " + cfg.UDPBind +
               format(":%lld: ", static_cast<long long>(cfg.UDPPort)) + sock.error().message());
    logLine("Verifica che la porta non sia gia' in uso (un altro logger/WSJT-X).");
    return 1;
  }
  // A group's memberships: joined here, then looked at again at each of
  // the flusher's ticks, by that thread alone.
  GroupMemberships memberships;
  GroupJoinCheck groupLines(sock->Group);
  auto joinRound = [&](bool first) {
    if (sock->Group.empty()) return;
    for (const std::string& line :
         groupLines.round(joinGroupInterfaces(*sock, memberships), first)) {
      logMessage(line);
    }
  };
  joinRound(true);

  // forward_to is resolved once, here: a name that later moves is not
  // followed. A target that is where this socket listens would be a loop.
  std::vector<std::string> forwardWarnings;
  auto forwardTargets = resolveForwardTargets(cfg.ForwardTo, *sock, forwardWarnings);
  for (const auto& w : forwardWarnings) logMessage(w);
  if (!forwardTargets) {
    logMessage("config: " + forwardTargets.error().message());
    return 1;
  }
  ReplyRoutes replyRoutes;
  std::unique_ptr<Forwarder> forwarder;
  if (!forwardTargets->empty()) {
    forwarder = std::make_unique<Forwarder>(*forwardTargets, sock->Fd);
    if (forwarder->empty()) forwarder.reset();
  }

  // Until here SIGINT and SIGTERM kill the process outright; from here on
  // they end it through the watcher. The flusher starts after the watcher
  // so that it inherits the blocked signals.
  startSignalWatcher();
  if (forwarder) {
    std::string shown;
    for (const std::string& t : forwarder->targets()) {
      shown += (shown.empty() ? "" : ", ") + escapeDatagramText(t);
    }
    setStatus("Inoltro a: " + shown);
    // Born after the watcher, so with the signals blocked.
    forwarder->startReplies(replyRoutes);
  }
  setStatus(format("In ascolto UDP :%lld — logga un QSO in Sintavo per inviarlo",
                   static_cast<long long>(cfg.UDPPort)));
  // What the flusher's ticks find wrong in the set-up, logged here: the
  // receive loop only raises a flag.
  std::atomic<bool> arrived{false};
  ArrivalCheck arrival(escapeDatagramText(cfg.UDPBind), static_cast<long long>(cfg.UDPPort),
                       std::chrono::steady_clock::now(), timings.QuietWarning);
  ProgramSilenceCheck programs(timings.ProgramQuiet);
  ReportOutcomeCheck outcomes;
  FlusherHooks hooks;
  hooks.onTick = [&] {
    joinRound(false);
    const auto now = std::chrono::steady_clock::now();
    if (auto line = arrival.tick(arrived.load(std::memory_order_relaxed), now)) {
      logMessage(*line);
    }
    for (const std::string& line : programs.tick(now, std::chrono::system_clock::now())) {
      logMessage(line);
    }
  };
  hooks.onUpload = [&](const Result<long>& sent) {
    if (auto line = outcomes.upload(sent)) logMessage(*line);
  };
  auto flusher = startDecodeFlusher(reports, client, cfg, timings.FlushInterval, std::move(hooks));
  if (outbox) outbox->start();

  DatagramHandlers handlers{
      .Reports = reports,
      .OnContact = [&contacts](const QSO& qso, const Datagram&) { uploadContact(contacts, qso); },
      .Arrived = &arrived,
      .Programs = &programs,
      .Forward = forwarder.get(),
      .Routes = forwarder ? &replyRoutes : nullptr,
  };
  receiveLoop(sock->Fd, handlers);
  // The reply task sends from the listening socket: it stops first.
  forwarder.reset();
  close(sock->Fd);
  // The loop died on a failed read: a failure, so that a supervisor starts
  // the service again. A signal never gets here: the watcher ends the
  // process.
  return 1;
}
