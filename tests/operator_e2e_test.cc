// What the operator of an unattended box reads through the built program:
// -version, -check, the version and outbox lines at start and stop, one log
// per configuration, and the notifications a Type=notify unit gets.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "shell/version.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class OperatorE2ETest : public E2ETest {};

// The key of a second configuration beside config.json.
const char kOtherKey[] = "ALTRA-CHIAVE-456";

std::vector<uint8_t> contactDatagram() {
  QSOLoggedFields f;
  f.DxCall = "K1ABC";
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  return qsoLoggedDatagram(f);
}

// Every name in `dir` and below it, sorted.
Lines tree(const std::string& dir) {
  Lines out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Lines linesOf(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The outbox of config.json beside the copy, as the program makes it.
std::string makeOutbox(const TramelloRun& app) {
  const std::string dir = app.dir() + "/outbox";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  return dir;
}

TEST_F(OperatorE2ETest, VersionIsPrintedBeforeAnythingIsOpened) {
  TramelloRun& app = copy();
  for (const auto& args : {Lines{"-version"}, Lines{"--version", "-config", "/nonexistent/x"},
                           Lines{"-config", "a.json", "-version", "-bad"}}) {
    const size_t before = app.stdoutText().size();
    EXPECT_EQ(app.run(args), 0);
    EXPECT_EQ(app.stdoutText().substr(before), std::string("tramello ") + tramelloVersion() + "\n");
    EXPECT_EQ(app.stderrText(), "");
  }
  EXPECT_EQ(tree(app.dir()), Lines{"tramello"});
  // The version names the build: a release, or a commit after it.
  EXPECT_TRUE(std::string(tramelloVersion()).starts_with("0.")) << tramelloVersion();
}

// A good configuration: every line "ok", one ping at the service, and not
// one file more or less beside the copy.
TEST_F(OperatorE2ETest, CheckOfAGoodConfigurationPingsOnceAndChangesNothing) {
  LocalService service;
  TramelloRun& app = copy();
  // A log not there yet is normal; the catch-up folder is not made.
  app.configure(service.url(), {{"retry_failed", "true"},
                                {"adif_log", "\"" + app.work().file("wsjtx_log.adi") + "\""}});
  makeOutbox(app);
  const Lines before = tree(app.dir());
  EXPECT_EQ(app.run({"-check"}), 0) << app.stdoutText();
  const Lines lines = linesOf(app.stdoutText());
  EXPECT_EQ(lines.size(), 8u) << app.stdoutText();
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(": ok"), std::string::npos) << line;
  }
  EXPECT_EQ(lines.front(), "config: ok");
  EXPECT_EQ(lines.back(), "chiave: ok");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].Path, "/api/ping");
  EXPECT_EQ(tree(app.dir()), before);
  EXPECT_TRUE(app.keyNowhere());
}

// Each kind of mistake fails the check on the line that names it.
TEST_F(OperatorE2ETest, CheckNamesEachMistake) {
  LocalService service;
  LocalService refusing({"--answer", "/api/ping=401:chiave sconosciuta"});
  struct Case {
    const char* what;
    std::function<void(TramelloRun&)> setUp;
    std::string line;  // the start of the line that names the fault
  };
  const Case cases[] = {
      {"no configuration", [](TramelloRun&) {}, "config: impossibile leggere "},
      {"not JSON", [](TramelloRun& a) { a.writeConfig("{\"server_url\": "); },
       "config: config.json non valido: "},
      {"a key that names no setting",
       [&](TramelloRun& a) {
         a.configure(service.url(), {{"retry_fialed", "true"}});
       },
       "config: ATTENZIONE: chiave sconosciuta nella configurazione: retry_fialed"},
      {"udp_bind that does not resolve",
       [&](TramelloRun& a) {
         a.configure(service.url(), {{"udp_bind", "\"nessuno.invalid\""}});
       },
       "udp_bind: ERRORE apertura UDP nessuno.invalid:"},
      {"forward_to back to itself",
       [&](TramelloRun& a) {
         a.configure(service.url(), {{"forward_to", format("[\"127.0.0.1:%d\"]", a.port())}});
       },
       "forward_to: config: config.json non valido: forward_to: 127.0.0.1:"},
      {"an outbox others may write",
       [&](TramelloRun& a) {
         a.configure(service.url(), {{"retry_failed", "true"}});
         fs::permissions(makeOutbox(a), fs::perms::all, fs::perm_options::replace);
       },
       "outbox: ATTENZIONE: outbox non usata: "},
      {"a key the service refuses", [&](TramelloRun& a) { a.configure(refusing.url()); },
       "chiave: ATTENZIONE: verifica chiave/server fallita: HTTP 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TramelloRun& app = copy();
    c.setUp(app);
    const Lines before = tree(app.dir());
    EXPECT_EQ(app.run({"-check"}), 1);
    const Lines lines = linesOf(app.stdoutText());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(c.line); }),
              1)
        << app.stdoutText();
    // Nothing made: no template, no log, no outbox.
    EXPECT_EQ(tree(app.dir()), before);
  }
}

// A missing outbox is reported and left missing: the start makes it.
TEST_F(OperatorE2ETest, CheckReportsAMissingOutboxWithoutMakingIt) {
  LocalService service;
  TramelloRun& app = copy();
  app.configure(service.url(), {{"retry_failed", "true"}});
  EXPECT_EQ(app.run({"-check"}), 0);
  const Lines lines = linesOf(app.stdoutText());
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "outbox: ok (" + app.dir() + "/outbox non esiste ancora: sara' creata all'avvio)"),
      lines.end())
      << app.stdoutText();
  EXPECT_FALSE(fs::exists(app.dir() + "/outbox"));
}

// With the same configuration running, its lock is taken: that is the
// service itself, and the check holds; the running one goes on.
TEST_F(OperatorE2ETest, CheckHoldsWhileTheSameConfigurationRuns) {
  LocalService service;
  TramelloRun& app = copy();
  makeOutbox(app);
  ASSERT_TRUE(app.startListening(service.url(), {{"retry_failed", "true"}}));
  const size_t mark = app.mark();
  auto check = app.startAnother({"-check"});
  EXPECT_EQ(check->wait(20s), 0);
  const Lines lines = linesOf(app.stdoutText());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "blocco config: ok (in uso dal Tramello in esecuzione)"),
            lines.end())
      << app.stdoutText();
  EXPECT_EQ(app.messages(mark), Lines{});
  EXPECT_TRUE(app.process().running());
}

// The lines after the banner name the version and the configuration, and
// say where failed contacts are kept or that they are not; at a stop, how
// many still wait.
TEST_F(OperatorE2ETest, StartAndStopSayTheVersionAndTheOutbox) {
  LocalService service({"--answer", "/api/qso=503:in manutenzione"});
  const std::string version = std::string("Versione ") + tramelloVersion() + " — configurazione ";
  {
    SCOPED_TRACE("outbox off");
    TramelloRun& app = copy();
    ASSERT_TRUE(app.startListening(service.url()));
    const Lines run = app.messagesAfter("=== Tramello (Linux) avviato ===");
    ASSERT_GE(run.size(), 2u);
    EXPECT_EQ(run[0], version + app.dir() + "/config.json");
    EXPECT_NE(std::find(run.begin(), run.end(),
                        "Outbox: spenta (retry_failed false): un invio fallito non sara' ripetuto"),
              run.end());
    EXPECT_EQ(app.stop(), 0);
    const Lines end = app.messages();
    EXPECT_EQ(end.back(), "=== Tramello chiuso ===");
    EXPECT_EQ(std::count_if(end.begin(), end.end(),
                            [](const std::string& l) { return l.starts_with("Outbox: "); }),
              1);
  }
  {
    SCOPED_TRACE("outbox on, a contact waiting at the stop");
    TramelloRun& app = copy();
    ASSERT_TRUE(app.startListening(service.url(), {{"retry_failed", "true"}}));
    EXPECT_EQ(app.count("Outbox: " + app.dir() + "/outbox (0 in attesa)"), 1u) << app.log();
    app.send(contactDatagram());
    ASSERT_TRUE(app.waitForLog("  -> conservato per un nuovo invio"));
    EXPECT_EQ(app.stop(), 0);
    const Lines end = app.messages();
    ASSERT_GE(end.size(), 2u);
    EXPECT_EQ(end[end.size() - 2], "Outbox: 1 contatto in attesa, sara' inviato al prossimo avvio");
    EXPECT_EQ(end.back(), "=== Tramello chiuso ===");
    // The next start says how many wait, and where.
    ASSERT_TRUE(app.startListening(service.url(), {{"retry_failed", "true"}}));
    EXPECT_EQ(app.count("Outbox: " + app.dir() + "/outbox (1 in attesa)"), 1u) << app.log();
  }
}

// Two configurations in one folder: two logs, each with its own lines.
// tramello.json would write config.json's log and is refused.
TEST_F(OperatorE2ETest, EachConfigurationWritesItsOwnLog) {
  LocalService service;
  TramelloRun& app = copy();
  app.configure(service.url());
  const int other = freeUdpPort();
  std::ofstream(app.dir() + "/k1abc.json")
      << format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,"insecure_tls":true})",
                service.url().c_str(), kOtherKey, other);
  auto a = app.startAnother({});
  auto b = app.startAnother({"-config", app.dir() + "/k1abc.json"});
  ASSERT_TRUE(app.waitForLog(app.listening()));
  ASSERT_TRUE(app.waitUntil(
      [&] {
        return readFile(app.dir() + "/k1abc.log").find(format(":%d —", other)) != std::string::npos;
      },
      "k1abc.log's listening line"));
  a->signal(SIGTERM);
  b->signal(SIGTERM);
  EXPECT_EQ(a->wait(10s), 0);
  EXPECT_EQ(b->wait(10s), 0);
  const std::string own = app.log(), theirs = readFile(app.dir() + "/k1abc.log");
  EXPECT_NE(own.find("configurazione " + app.dir() + "/config.json"), std::string::npos);
  EXPECT_EQ(own.find("k1abc"), std::string::npos) << own;
  EXPECT_NE(theirs.find("configurazione " + app.dir() + "/k1abc.json"), std::string::npos);
  EXPECT_EQ(theirs.find("config.json"), std::string::npos) << theirs;

  fs::copy_file(app.dir() + "/k1abc.json", app.dir() + "/tramello.json");
  const size_t mark = app.mark();
  EXPECT_EQ(app.run({"-config", app.dir() + "/tramello.json"}), 1);
  EXPECT_EQ(app.mark(), mark);
  EXPECT_NE(app.stdoutText().find("config: il nome tramello.json e' riservato"), std::string::npos)
      << app.stdoutText();
  EXPECT_EQ(app.stdoutText().find(kOtherKey), std::string::npos);
  EXPECT_EQ(theirs.find(kOtherKey), std::string::npos);
}

// A socket of the test's own in place of systemd's: the program's
// datagrams, in the order sent.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Every datagram received until `last` is among them or `limit` passes.
  Lines until(const std::string& last, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::find(got_.begin(), got_.end(), last) == got_.end() &&
           std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 0) got_.emplace_back(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  Lines got_;
};

TEST_F(OperatorE2ETest, NotifiesReadyEachStatusAndTheStop) {
  LocalService service;
  TramelloRun& app = copy();
  NotifySocket systemd(app.work().file("notify"));
  ASSERT_TRUE(systemd.bound());
  ProcessOptions opts;
  opts.extraEnv = {"NOTIFY_SOCKET=" + app.work().file("notify")};
  ASSERT_TRUE(app.startListening(service.url(), {}, opts));
  Lines got = systemd.until("READY=1");
  // Every status line of the log, in order, and READY=1 once it listens.
  Lines statuses;
  for (const std::string& m : app.messages()) {
    if (m.starts_with("[stato] ")) statuses.push_back("STATUS=" + m.substr(8));
  }
  Lines expected = statuses;
  expected.push_back("READY=1");
  EXPECT_EQ(got, expected);
  EXPECT_EQ(statuses.back(), "STATUS=" + app.listening().substr(8));

  app.send(contactDatagram());
  ASSERT_TRUE(app.waitForLog("[stato] K1ABC inviato"));
  EXPECT_EQ(app.stop(), 0);
  got = systemd.until("STOPPING=1");
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got[got.size() - 2].starts_with("STATUS=K1ABC inviato — 1 QSO ("))
      << got[got.size() - 2];
  EXPECT_EQ(got.back(), "STOPPING=1");
}

// Without NOTIFY_SOCKET (a run by hand) the program runs as before: this
// is every other end-to-end test.

// The output of `cmd` and its exit status.
std::pair<std::string, int> shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {"", -1};
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Under a real systemd, as a transient unit of Type=notify: the start
// returns once the program listens, and systemctl shows its last status.
// Needs a machine whose PID 1 is systemd, and root.
TEST_F(OperatorE2ETest, RealSystemdWaitsForReadyAndShowsTheStatus) {
  if (access("/run/systemd/system", F_OK) != 0) {
    GTEST_SKIP() << "PID 1 is not systemd here (no /run/systemd/system): the datagrams are "
                    "checked against a socket of the test's own instead";
  }
  if (geteuid() != 0) GTEST_SKIP() << "starting a transient systemd unit needs root";
  LocalService service;
  TramelloRun& app = copy();
  app.configure(service.url());
  const std::string unit = format("tramello-test-%d", static_cast<int>(getpid()));
  auto started = shell("systemd-run --quiet --unit=" + unit +
                       " -p Type=notify -p TimeoutStartSec=30 " + app.exe());
  ASSERT_EQ(started.second, 0) << started.first;
  // READY=1 comes after the listening line.
  EXPECT_NE(app.log().find(app.listening()), std::string::npos) << app.log();
  auto status = shell("systemctl show -p StatusText --value " + unit);
  EXPECT_EQ(status.first, app.listening().substr(8) + "\n");
  std::cout << shell("systemctl status --no-pager " + unit).first;
  EXPECT_EQ(shell("systemctl stop " + unit).second, 0);
  EXPECT_EQ(app.messages().back(), "=== Tramello chiuso ===");
}

}  // namespace
