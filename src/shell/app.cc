#include "shell/app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "protocol/qso_logged.h"
#include "shell/command_line.h"
#include "shell/config_file.h"
#include "contacts/contact_path.h"
#include "base/errno_error.h"
#include "base/exe_dir.h"
#include "base/file_io.h"
#include "stream/forwarding.h"
#include "log/log.h"
#include "contacts/outbox.h"
#include "stream/receive_loop.h"
#include "stream/setup_checks.h"
#include "log/systemd_notify.h"
#include "shell/check.h"
#include "shell/signal_watcher.h"
#include "shell/version.h"
#include "stream/udp_socket.h"
#include "uplink/http_client.h"
#include "uplink/report_buffer.h"
#include "uplink/report_flusher.h"
#include "uplink/service.h"

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// Values from the configuration and replies from the service are passed
// whole; the log escapes their control bytes.
void logSettings(const Config& cfg, bool reportAll) {
  logMessage("Server : " + cfg.ServerURL);
  logLine("Rete Ondivia (report ricezione): %s", flag(reportAll));
  logMessage("UDP    : " + cfg.UDPBind + format(":%lld", static_cast<long long>(cfg.UDPPort)));
}

// True for the key check's refusals that only a new key mends. ping gives
// its status only in its text ("HTTP %d: ...").
bool keyRefused(const Error& e) {
  const std::string& m = e.message();
  return m.starts_with("HTTP 401:") || m.starts_with("HTTP 403:");
}

void checkKey(HttpClient& client, const Config& cfg, const std::string& configPath) {
  auto pong = ping(client, cfg);
  if (!pong) {
    logMessage("ATTENZIONE: verifica chiave/server fallita: " + pong.error().message());
    if (keyRefused(pong.error())) {
      logMessage("  -> correggi api_key in " + escapeDatagramText(configPath) +
                 " e riavvia Tramello");
    }
    return;
  }
  logMessage("Autenticazione OK: " + *pong);
  setStatus("Connesso: " + cfg.ServerURL);
}

// The configuration, read and locked for this process; nullopt once the
// reason to stop is logged.
std::optional<Config> loadConfig(const std::string& path) {
  std::vector<std::string> warnings;
  auto loaded = loadOrCreateConfig(path, &warnings);
  for (const auto& w : warnings) logMessage(w);
  if (!loaded) {
    logMessage("config: " + loaded.error().message());
    return std::nullopt;
  }
  if (auto lock = lockConfigFile(path); !lock) {
    logMessage("ATTENZIONE: impossibile bloccare " + escapeDatagramText(path) + ": " +
               lock.error().message());
  } else if (*lock == ConfigLock::kTaken) {
    logMessage("config: " + escapeDatagramText(path) +
               " e' gia' usato da un altro Tramello in esecuzione");
    return std::nullopt;
  }
  return std::move(*loaded);
}

// The outbox of the configuration at `configPath` when retry_failed is on
// and it can be used; the contact path learns which.
std::unique_ptr<Outbox> openOutbox(ContactPath& contacts, const std::string& configPath,
                                   const OutboxTimings& timings) {
  const std::string dir = outboxDirFor(configPath);
  warnForeignOutbox(joinPath(exeDir(), "outbox"), dir);
  if (!contacts.Cfg.RetryFailed) {
    logLine("Outbox: spenta (retry_failed false): un invio fallito non sara' ripetuto");
    warnOutboxUnused(dir);
    return nullptr;
  }
  auto outbox = Outbox::open(dir, contacts.Client, contacts.Cfg, configPath, timings,
                             [&contacts](const std::string& call) { countSent(contacts, call); });
  if (!outbox) {
    logMessage("ATTENZIONE: outbox non usata: " + escapeDatagramText(dir) + ": " +
               outbox.error().message());
    contacts.OutboxUnused = true;
    return nullptr;
  }
  contacts.Kept = outbox->get();
  return std::move(*outbox);
}

// The socket, or nullopt once the reason to stop is logged.
std::optional<UdpSocket> openSocket(const Config& cfg) {
  auto sock = openUdpSocket(cfg.UDPBind, cfg.UDPPort);
  if (!sock) {
    logMessage("ERRORE apertura UDP " + cfg.UDPBind +
               format(":%lld: ", static_cast<long long>(cfg.UDPPort)) + sock.error().message());
    logLine("Verifica che la porta non sia gia' in uso (un altro logger/WSJT-X).");
    return std::nullopt;
  }
  return std::move(*sock);
}

// The flusher's hooks: at each tick, the group's joins again (`joinRound`)
// and the set-up checks; after each report upload, its outcome. The lines
// are logged here. Everything is borrowed for the flusher's life.
FlusherHooks checkHooks(const std::atomic<bool>& arrived, ArrivalCheck& arrival,
                        ProgramSilenceCheck& programs, ReportOutcomeCheck& outcomes,
                        std::function<void()> joinRound) {
  FlusherHooks hooks;
  hooks.onTick = [&arrived, &arrival, &programs, joinRound = std::move(joinRound)] {
    joinRound();
    const auto now = std::chrono::steady_clock::now();
    if (auto line = arrival.tick(arrived.load(std::memory_order_relaxed), now)) {
      logMessage(*line);
    }
    for (const std::string& line : programs.tick(now, std::chrono::system_clock::now())) {
      logMessage(line);
    }
  };
  hooks.onUpload = [&outcomes](const Result<long>& sent) {
    if (auto line = outcomes.upload(sent)) logMessage(*line);
  };
  return hooks;
}

}  // namespace

int runTramello(int argc, char** argv, const AppTimings& timings) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = parseCommandLine(args);
  if (cl.ExitStatus) {
    // Before the log exists: straight to standard output and error.
    (void)writeAll(1, cl.Stdout);
    (void)writeAll(2, cl.Stderr);
    return *cl.ExitStatus;
  }
  const std::string path =
      cl.ConfigPath.empty() ? joinPath(exeDir(), "config.json") : cl.ConfigPath;
  if (cl.Check) return runChecks(path);

  // The log lies beside its configuration, one per station.
  auto logFilePath = logPathFor(path);
  setupSystemdNotify();
  setStatusHook(notifyStatus);
  auto logFile = setupLog(logFilePath ? *logFilePath : "");
  // However start-up ends, the console gets its chance to show the last
  // lines (the first run's message among them).
  struct FinishLog {
    ~FinishLog() { finishLog(); }
  } finishLogAtReturn;
  logLine("=== Tramello (Linux) avviato ===");
  logMessage(std::string("Versione ") + tramelloVersion() + " — configurazione " +
             escapeDatagramText(path));
  if (!logFilePath) {
    logMessage("config: " + logFilePath.error().message());
    return 1;
  }
  if (!logFile) {
    logMessage("ATTENZIONE: impossibile aprire " + escapeDatagramText(logPath()) + ": " +
               logFile.error().message() + "; il log va solo su standard error");
  }

  auto loaded = loadConfig(path);
  if (!loaded) return 1;
  const Config cfg = std::move(*loaded);
  ReportState reports;
  reports.reportAll = cfg.ReportAll.value_or(true);
  HttpClient client(cfg.InsecureTLS);

  logSettings(cfg, reports.reportAll);
  ContactPath contacts{cfg, client, path};
  std::shared_ptr<Outbox> outbox = openOutbox(contacts, path, timings.OutboxRetries);
  // The count at a stop, read by the signal watcher, which may come while
  // this function returns: it holds the outbox only while it reads it.
  atStop([kept = std::weak_ptr<Outbox>(outbox)] {
    if (auto box = kept.lock()) logOutboxAtStop(box->waiting());
  });
  checkKey(client, cfg, path);
  auto sock = openSocket(cfg);
  if (!sock) return 1;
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
  notifySystemd("READY=1");
  // What the flusher's ticks find wrong in the set-up, logged here: the
  // receive loop only raises a flag.
  std::atomic<bool> arrived{false};
  ArrivalCheck arrival(escapeDatagramText(cfg.UDPBind), static_cast<long long>(cfg.UDPPort),
                       std::chrono::steady_clock::now(), timings.QuietWarning);
  ProgramSilenceCheck programs(timings.ProgramQuiet);
  ReportOutcomeCheck outcomes;
  auto flusher = startDecodeFlusher(
      reports, client, cfg, timings.FlushInterval,
      checkHooks(arrived, arrival, programs, outcomes, [&joinRound] { joinRound(false); }));
  if (outbox) outbox->start();
  // With forwarding, an upload must not hold up the stream: contacts go to
  // a task of their own. Without, a contact is uploaded on this thread.
  std::unique_ptr<ContactTask> contactTask;
  if (forwarder) contactTask = std::make_unique<ContactTask>(contacts);

  DatagramHandlers handlers{
      .Reports = reports,
      .OnContact =
          [&contacts, task = contactTask.get()](const QSO& qso, const Datagram&) {
            if (task) {
              task->add(qso);
            } else {
              handleContact(contacts, qso);
            }
          },
      .Arrived = &arrived,
      .Programs = &programs,
      .Forward = forwarder.get(),
      .Routes = forwarder ? &replyRoutes : nullptr,
  };
  receiveLoop(sock->Fd, handlers);
  // The reply task sends from the listening socket: it stops first.
  contactTask.reset();
  forwarder.reset();
  close(sock->Fd);
  // The loop died on a failed read: a failure, so that a supervisor starts
  // the service again. A signal never gets here: the watcher ends the
  // process.
  return 1;
}
