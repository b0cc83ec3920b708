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

#include "base/clock.h"
#include "base/config.h"
#include "base/errno_error.h"
#include "base/exe_dir.h"
#include "base/file_io.h"
#include "base/station_calls.h"
#include "contacts/catchup.h"
#include "contacts/spool.h"
#include "log/log.h"
#include "log/systemd_notify.h"
#include "protocol/qso_logged.h"
#include "shell/check.h"
#include "shell/command_line.h"
#include "shell/config_file.h"
#include "shell/other_stations.h"
#include "shell/signal_watcher.h"
#include "shell/version.h"
#include "stream/forwarding.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "stream/setup_checks.h"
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

void checkKey(HttpClient& client, const Config& cfg, const std::string& configPath) {
  ServiceAnswer pong = ping(client, cfg);
  if (!pong.ok()) {
    logMessage("ATTENZIONE: verifica chiave/server fallita: " + pong.Text);
    if (pong.keyRefused()) {
      logMessage("  -> " + correctSetting("api_key", configPath) + " e riavvia Tramello");
    }
    return;
  }
  logMessage("Autenticazione OK: " + pong.Text);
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

// The flusher's hooks: at each tick, the group's joins again (`joinRound`)
// and the set-up checks; after each report upload, its outcome. The lines
// are logged here. Everything is borrowed for the flusher's life.
FlusherHooks checkHooks(const std::atomic<bool>& arrived, ArrivalCheck& arrival,
                        RadioPrograms& programs, ReportOutcomeCheck& outcomes,
                        std::function<void()> joinRound) {
  FlusherHooks hooks;
  hooks.onTick = [&arrived, &arrival, &programs, joinRound = std::move(joinRound)] {
    joinRound();
    const auto now = MonoClock::now();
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

// The listening socket, closed when it goes.
struct ListeningSocket : UdpSocket {
  ListeningSocket() = default;
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;
  ~ListeningSocket() {
    if (Fd >= 0) close(Fd);
  }
  void take(UdpSocket s) { UdpSocket::operator=(std::move(s)); }
};

// What the program owns once its configuration is read. The start-up steps
// below open it member by member, in the order of declaration, and the
// language destroys it in reverse: each task stops before what it uses
// goes (the flusher before the socket whose group it joins, the reply task
// before the listening socket it sends from, the spool's tasks before the
// client).
struct Station {
  Station(Config cfg, std::string configPath, const AppTimings& timings)
      : Cfg(std::move(cfg)),
        ConfigPath(std::move(configPath)),
        Timings(timings),
        Client(Cfg.InsecureTLS) {
    Reports.reportAll = Cfg.ReportAll.value_or(true);
  }
  // A signal from here on ends the process without the spool.
  ~Station() { setStopHook({}); }

  const Config Cfg;
  const std::string ConfigPath;
  const AppTimings Timings;
  ReportState Reports;
  HttpClient Client;
  // With adif_log: the logs followed, their folder locked, and the ledger
  // the spool's settles write; it outlives the spool's tasks.
  std::unique_ptr<Catchup> CatchUp;
  CatchupHooks CatchUpHooks;
  // Every contact from the moment it is handed over until it ends; its
  // outbox, when there is one, locked for this process.
  std::unique_ptr<Spool> Contacts;
  std::vector<ResolvedTarget> Targets;  // forward_to, checked with the configuration
  ListeningSocket Sock;
  // A group's memberships: joined at start, then looked at again at each
  // of the flusher's ticks, by that thread alone.
  GroupMemberships Memberships;
  std::optional<GroupJoinCheck> GroupLines;
  // Every radio program heard: the receive loop writes it, the flusher's
  // ticks and the reply task read it, so it outlives both.
  RadioPrograms Programs{Timings.ProgramQuiet};
  std::unique_ptr<Forwarder> Forward;  // with forward_to: the reply task
  // What the flusher's ticks find wrong in the set-up, logged there: the
  // receive loop only raises a flag.
  std::atomic<bool> Arrived{false};
  std::optional<ArrivalCheck> Arrival;
  ReportOutcomeCheck Outcomes;
  std::unique_ptr<ReportFlusher> Flusher;
};

// With station_call, the call of the station that made `qso` when it is
// none of ours: its My call, or without one its radio program's DE call
// once that is another station's. Checked only as a contact is received.
std::optional<std::string> otherStation(const Config& cfg, const QSO& qso,
                                        const RadioProgram* program) {
  if (!cfg.StationCall) return std::nullopt;
  if (qso.MyCall) {
    if (isStationCall(*cfg.StationCall, *qso.MyCall)) return std::nullopt;
    return qso.MyCall;
  }
  if (program && program->OtherStation) return program->DeCall;
  return std::nullopt;
}

// The start-up steps, in their order; each returns false once the reason
// to stop is logged.

// forward_to resolved once, here, and checked with the configuration
// before any request: a name that later moves is not followed.
bool checkForwardTo(Station& st) {
  std::vector<std::string> warnings;
  auto targets =
      resolveForwardTargets(st.Cfg.ForwardTo, st.Cfg.UDPBind, st.Cfg.UDPPort, warnings);
  for (const auto& w : warnings) logMessage(w);
  if (!targets) {
    logMessage("config: " + invalidConfig(configFileName(st.ConfigPath), targets.error()).message());
    return false;
  }
  for (const auto& w : otherStationWarnings(st.ConfigPath, *targets)) logMessage(w);
  st.Targets = std::move(*targets);
  return true;
}

bool tellSettings(Station& st) {
  logSettings(st.Cfg, st.Reports.reportAll);
  return true;
}

// The contact spool, its outbox locked before the key check.
bool openSpool(Station& st) {
  st.Contacts = Spool::open(st.Cfg, st.Client, st.ConfigPath, st.Timings.OutboxRetries);
  return st.Contacts != nullptr;
}

// One catch-up from the radio programs' logs, with its lines: at start,
// then at each of the flusher's ticks.
void catchUpRound(Station& st, bool atStart) {
  if (!st.CatchUp) return;
  for (const std::string& line : st.CatchUp->tick(MonoClock::now(), atStart, st.CatchUpHooks)) {
    logMessage(line);
  }
}

// With adif_log: the catch-up folder opened and locked, the spool told to
// write the ledger, and what the logs gained while nobody listened handed
// to the spool, which uploads it once the socket is listened on. A folder
// that cannot be used is a warning: datagrams go on as usual.
bool openCatchUp(Station& st) {
  if (!st.Cfg.AdifLog) return true;
  auto opened =
      Catchup::open(st.ConfigPath, *st.Cfg.AdifLog, entryTimeNow(), st.Timings.CatchupDue);
  if (!opened) {
    logMessage("ATTENZIONE: recupero dal log non attivo: " +
               escapeDatagramText(opened.error().message()));
    return true;
  }
  st.CatchUp = std::move(*opened);
  st.Contacts->followLedger(st.CatchUp->ledger());
  st.CatchUpHooks.Handled = [&st](const QSO& q) {
    return st.CatchUp->ledger().has(contactKeyOf(q)) || st.Contacts->holds(q);
  };
  // A record is checked like a datagram, its STATION_CALLSIGN in place of
  // My call; refused, it enters the ledger like any other end.
  st.CatchUpHooks.Hand = [&st](const CaughtUp& c) {
    QSO q = c.Contact.Qso;
    if (!c.Contact.StationCall.empty()) q.MyCall = c.Contact.StationCall;
    st.Contacts->add(q, Origin::kCatchUp, otherStation(st.Cfg, q, nullptr));
  };
  catchUpRound(st, /*atStart=*/true);
  return true;
}

// A failed check is a warning: the program goes on.
bool checkKey(Station& st) {
  checkKey(st.Client, st.Cfg, st.ConfigPath);
  return true;
}

bool openSocket(Station& st) {
  const Config& cfg = st.Cfg;
  auto sock = openUdpSocket(cfg.UDPBind, cfg.UDPPort);
  if (!sock) {
    logMessage("ERRORE apertura UDP " + cfg.UDPBind +
               format(":%lld: ", static_cast<long long>(cfg.UDPPort)) + sock.error().message());
    logLine("Verifica che la porta non sia gia' in uso (un altro logger/WSJT-X).");
    return false;
  }
  st.Sock.take(std::move(*sock));
  st.GroupLines.emplace(st.Sock.Group);
  return true;
}

// One round of the group's joins, with its lines: at start, then at each
// of the flusher's ticks.
void joinRound(Station& st, bool first) {
  if (st.Sock.Group.empty()) return;
  for (const std::string& line :
       st.GroupLines->round(joinGroupInterfaces(st.Sock, st.Memberships), first)) {
    logMessage(line);
  }
}

bool joinGroup(Station& st) {
  joinRound(st, true);
  return true;
}

// forward_to is resolved once, here: a name that later moves is not
// followed. A target that is where this socket listens would be a loop.
bool openForwarding(Station& st) {
  if (!st.Targets.empty()) {
    st.Forward = std::make_unique<Forwarder>(st.Targets, st.Sock.Fd);
    if (st.Forward->empty()) st.Forward.reset();
  }
  return true;
}

// Until here SIGINT and SIGTERM kill the process outright; from here on
// they end it through the watcher. Then the tasks, each born with them
// blocked (startTask).
bool startTasks(Station& st) {
  startSignalWatcher();
  if (st.Forward) {
    std::string shown;
    for (const std::string& t : st.Forward->targets()) {
      shown += (shown.empty() ? "" : ", ") + escapeDatagramText(t);
    }
    setStatus("Inoltro a: " + shown);
    st.Forward->startReplies(st.Programs);
  }
  setStatus(format("In ascolto UDP :%lld — logga un QSO in Sintavo per inviarlo",
                   static_cast<long long>(st.Cfg.UDPPort)));
  notifySystemd("READY=1");
  st.Arrival.emplace(escapeDatagramText(st.Cfg.UDPBind), static_cast<long long>(st.Cfg.UDPPort),
                     MonoClock::now(), st.Timings.QuietWarning);
  st.Flusher =
      startDecodeFlusher(st.Reports, st.Client, st.Cfg, st.Timings.FlushInterval,
                         checkHooks(st.Arrived, *st.Arrival, st.Programs, st.Outcomes, [&st] {
                           joinRound(st, false);
                           catchUpRound(st, /*atStart=*/false);
                         }));
  // With forwarding, neither a disk nor an upload may hold up the stream:
  // contacts are handed over in memory. Without, the main thread keeps and
  // uploads each one.
  st.Contacts->start(/*handOver=*/st.Forward != nullptr, /*catchUp=*/st.CatchUp != nullptr);
  setStopHook([&st] { st.Contacts->stopForExit(); });
  return true;
}

constexpr bool (*kStartSteps[])(Station&) = {
    checkForwardTo, tellSettings, openSpool,      openCatchUp, checkKey,
    openSocket,     joinGroup,    openForwarding, startTasks,
};

// The log for the program's life: opened with the banner, and however the
// program ends, the console gets its chance to show the last lines (the
// first run's message among them).
struct LogSession {
  // `logFile` empty: standard error only. `configPath` is only shown.
  LogSession(const std::string& logFile, const std::string& configPath) {
    setupSystemdNotify();
    setStatusHook(notifyStatus);
    auto file = setupLog(logFile);
    logLine("=== Tramello (Linux) avviato ===");
    logMessage(std::string("Versione ") + tramelloVersion() + " — configurazione " +
               escapeDatagramText(configPath));
    if (!file) {
      logMessage("ATTENZIONE: impossibile aprire " + escapeDatagramText(logPath()) + ": " +
                 file.error().message() + "; il log va solo su standard error");
    }
  }
  ~LogSession() { finishLog(); }
  LogSession(const LogSession&) = delete;
  LogSession& operator=(const LogSession&) = delete;
};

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
  LogSession log(logFilePath ? *logFilePath : "", path);
  if (!logFilePath) {
    logMessage("config: " + logFilePath.error().message());
    return 1;
  }
  auto cfg = loadConfig(path);
  if (!cfg) return 1;

  Station st(std::move(*cfg), path, timings);
  if (st.Cfg.StationCall) st.Programs.setStationCalls(*st.Cfg.StationCall);
  for (auto step : kStartSteps) {
    if (!step(st)) return 1;
  }
  DatagramHandlers handlers{
      .Reports = st.Reports,
      .Programs = st.Programs,
      .OnContact =
          [&st](const QSO& qso, const Datagram&, const RadioProgram* program) {
            st.Contacts->add(qso, Origin::kDatagram, otherStation(st.Cfg, qso, program));
          },
      .Arrived = &st.Arrived,
      .Forward = st.Forward.get(),
  };
  receiveLoop(st.Sock.Fd, handlers);
  // The loop died on a failed read: a failure, so that a supervisor starts
  // the service again; the station stops its tasks as it goes. A signal
  // never gets here: the watcher ends the process.
  return 1;
}
