// The outbox (retry_failed) through the built program: contacts whose
// upload failed, what becomes of them on disk, in the log and at the local
// HTTPS service, across stops and restarts. The copies run the test build
// whose pauses are 0.3 s doubling to 1.2 s and whose expiry is 5 s; the
// program itself keeps 1 min, 30 min and 7 days.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const char kKey[] = "SEGRETO-OUTBOX-42";
const char kBody[] =
    R"({"call":"K1ABC","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
    R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":""})";
const char kResent[] = R"(  -> inviato (reinvio) K1ABC: {"status":"ok"})";
const char kCounted[] = "[stato] K1ABC inviato — 1 QSO (HH:MM)";
// Longer than a few of the test build's pauses: a retry that should come
// has come, one that should not would have.
constexpr auto kSettle = 2500ms;

std::string contactDatagram() {
  QSOLoggedFields f;
  f.DxCall = "K1ABC";
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  auto bytes = qsoLoggedDatagram(f);
  return std::string(bytes.begin(), bytes.end());
}

int modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names of the files (not directories) in `dir`, sorted; empty when none.
Lines filesIn(const std::string& dir) {
  Lines out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One copy of the test build in its own directory, restartable.
class Copy {
 public:
  Copy() : app_(TRAMELLO_OUTBOX_QUICK_BIN) {}

  // Writes config.json with `extra` members and starts the copy; false when
  // its listening line does not come.
  bool start(const std::string& url, const std::string& extra) {
    app_.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                            R"("insecure_tls":true%s})",
                            url.c_str(), kKey, port_, extra.c_str()));
    ++starts_;
    process_ = app_.start();
    return waitForLog(listening(), starts_);
  }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait(10s);
  }
  std::optional<int> stop() {
    if (!process_) return 0;
    process_->signal(SIGTERM);
    return process_->wait(10s);
  }
  void sendContact() const { sendDatagram("127.0.0.1", port_, contactDatagram()); }

  // True once `text` appears `times` times in the log.
  bool waitForLog(const std::string& text, int times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::string log = app_.log();
      int n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= times) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // True once the latest run has logged `line` as lastRun() shows it.
  bool waitForLine(const std::string& line) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      Lines all = lastRun();
      if (std::find(all.begin(), all.end(), line) != all.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The messages of the latest run, without their date and time, the time
  // of day of a counting status line as HH:MM, and the outbox directory as
  // {outbox} and an entry's name as {entry}.
  Lines lastRun() const {
    static const std::regex hourMinute(R"( QSO \(\d\d:\d\d\)$)");
    static const std::regex entry(R"(\d{8}T\d{6}\.\d{3}Z-K1ABC\.json)");
    std::string log = app_.log();
    size_t at = log.rfind("=== Tramello (Linux) avviato ===");
    Lines out;
    if (at == std::string::npos) return out;
    std::istringstream in(log.substr(log.find('\n', at) + 1));
    for (std::string line; std::getline(in, line);) {
      line = line.substr(std::min<size_t>(20, line.size()));
      line = std::regex_replace(line, hourMinute, " QSO (HH:MM)");
      const std::string config = app_.dir() + "/config.json";
      for (size_t p = line.find(config); p != std::string::npos; p = line.find(config)) {
        line.replace(p, config.size(), "{config}");
      }
      for (size_t p = line.find(outbox()); p != std::string::npos; p = line.find(outbox())) {
        line.replace(p, outbox().size(), "{outbox}");
      }
      out.push_back(std::regex_replace(line, entry, "{entry}"));
    }
    return out;
  }
  // lastRun() from the listening line on, without it.
  Lines afterListening() const {
    Lines all = lastRun();
    auto it = std::find(all.begin(), all.end(), listening());
    return it == all.end() ? all : Lines(it + 1, all.end());
  }

  std::string outbox() const { return app_.dir() + "/outbox"; }
  std::string refused() const { return outbox() + "/rifiutati"; }
  const TramelloRun& app() const { return app_; }
  std::string listening() const {
    return format("[stato] In ascolto UDP :%d — logga un QSO in Sintavo per inviarlo", port_);
  }
  Lines settings(const std::string& url) const {
    return {"Server : " + url, "Rete Ondivia (report ricezione): true",
            format("UDP    : 127.0.0.1:%d", port_)};
  }

 private:
  TramelloRun app_;
  int port_ = freeUdpPort();
  int starts_ = 0;
  std::unique_ptr<Process> process_;
};

// The bodies of the contacts the service received.
Lines contactBodies(const LocalService& service) {
  Lines out;
  for (const auto& r : service.requests()) {
    if (r.Method == "POST" && r.Path == "/api/qso") out.push_back(r.Body);
  }
  return out;
}

Lines times(size_t n, const std::string& s) { return Lines(n, s); }

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OutboxE2ETest : public testing::Test {
 protected:
  Copy& copy() { return *copies_.emplace_back(std::make_unique<Copy>()); }

  // Every copy stops cleanly, and the key is in no output and no file.
  void TearDown() override {
    for (auto& c : copies_) {
      EXPECT_EQ(c->stop(), 0) << c->app().log();
      std::vector<std::string> texts = {c->app().log(), c->app().stdoutText(),
                                        c->app().stderrText()};
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(c->outbox(), ec)) {
        if (e.is_regular_file()) texts.push_back(readFile(e.path().string()));
      }
      for (const std::string& text : texts) EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
  }

  std::vector<std::unique_ptr<Copy>> copies_;
};

const char kOn[] = R"(,"retry_failed":true)";

TEST_F(OutboxE2ETest, EachKindOfFailureEndsWhereItShould) {
  struct Row {
    const char* name;
    std::vector<std::string> service;
    Lines whileRunning;  // after the listening line, once settled
    size_t tries;        // contacts received while running
    size_t waiting, refused;
    // After a restart, when `atRestart` is not empty: the lines after the
    // listening line, the contacts received in all, what is left on disk.
    Lines atRestart;
    size_t triesInAll = 0, waitingAtEnd = 0, refusedAtEnd = 0;
  };
  const std::string logged = "QSO loggato: K1ABC  FN42  14.074000 MHz  2023-02-24T12:00:00Z";
  const std::string failed = "[stato] Ultimo invio FALLITO: K1ABC";
  const std::string kept = "  -> conservato per un nuovo invio (1 in attesa)";
  const Row rows[] = {
      {"503, then the service is back: sent once more, once",
       {"--answer-first", "/api/qso=1:503:in manutenzione"},
       {logged, "  -> ERRORE invio: HTTP 503: in manutenzione", failed, kept, kResent, kCounted},
       2,
       0,
       0,
       {}},
      {"503 for ever: tried again until the expiry, then set aside",
       {"--answer", "/api/qso=503:in manutenzione"},
       {logged, "  -> ERRORE invio: HTTP 503: in manutenzione", failed, kept,
        "  -> non inviato in 7 giorni, spostato in {outbox}/rifiutati/{entry}: HTTP 503: in "
        "manutenzione"},
       0,
       0,
       1,
       {}},
      {"401: kept, not tried again while running, set aside after a second 401 at start",
       {"--answer", "/api/qso=401:chiave errata"},
       {logged, "  -> ERRORE invio: HTTP 401: chiave errata", failed, kept,
        "  -> chiave rifiutata: correggi api_key in {config} e riavvia; il contatto sara' "
        "inviato al riavvio"},
       1,
       1,
       0,
       {"  -> rifiutato di nuovo, spostato in {outbox}/rifiutati/{entry}: HTTP 401: chiave errata"},
       2,
       0,
       1},
      {"201: the service may have it: straight to the refused directory",
       {"--answer", "/api/qso=201:creato"},
       {logged, "  -> ERRORE invio: HTTP 201: creato", failed,
        "  -> rifiutato, conservato in {outbox}/rifiutati/{entry}"},
       1,
       0,
       1,
       {},
       1,
       0,
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalService service(row.service);
    Copy& c = copy();
    ASSERT_TRUE(c.start(service.url(), kOn)) << c.app().log();
    c.sendContact();
    ASSERT_TRUE(c.waitForLine(row.whileRunning.back())) << c.app().log();
    std::this_thread::sleep_for(kSettle);

    EXPECT_EQ(c.afterListening(), row.whileRunning);
    Lines bodies = contactBodies(service);
    if (row.tries) {
      EXPECT_EQ(bodies, times(row.tries, kBody));
    } else {
      EXPECT_GE(bodies.size(), 3u);
      EXPECT_EQ(bodies, times(bodies.size(), kBody));
    }
    EXPECT_EQ(filesIn(c.outbox()).size(), row.waiting);
    EXPECT_EQ(filesIn(c.refused()).size(), row.refused);
    EXPECT_EQ(modeOf(c.outbox()), 0700);
    for (const auto& dir : {c.outbox(), c.refused()}) {
      for (const auto& name : filesIn(dir)) EXPECT_EQ(modeOf(dir + "/" + name), 0600) << name;
    }
    if (row.triesInAll == 0) continue;

    ASSERT_EQ(c.stop(), 0);
    ASSERT_TRUE(c.start(service.url(), kOn)) << c.app().log();
    if (!row.atRestart.empty()) {
      ASSERT_TRUE(c.waitForLine(row.atRestart.back())) << c.app().log();
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(c.afterListening(), row.atRestart);
    EXPECT_EQ(contactBodies(service), times(row.triesInAll, kBody));
    EXPECT_EQ(filesIn(c.outbox()).size(), row.waitingAtEnd);
    EXPECT_EQ(filesIn(c.refused()).size(), row.refusedAtEnd);
  }
}

TEST_F(OutboxE2ETest, ContactKeptWithNoServiceArrivesAfterKillAndRestart) {
  const int servicePort = freeTcpPort();
  const std::string url = format("https://127.0.0.1:%d", servicePort);
  Copy& c = copy();
  ASSERT_TRUE(c.start(url, kOn)) << c.app().log();
  c.sendContact();
  ASSERT_TRUE(c.waitForLog("  -> conservato per un nuovo invio (1 in attesa)")) << c.app().log();
  c.kill();
  ASSERT_EQ(filesIn(c.outbox()).size(), 1u);

  LocalService service({}, servicePort);
  ASSERT_TRUE(c.start(url, kOn)) << c.app().log();
  ASSERT_TRUE(c.waitForLog("[stato] K1ABC inviato")) << c.app().log();
  std::this_thread::sleep_for(kSettle);

  EXPECT_EQ(c.lastRun(), (c.settings(url) +
                          Lines{"Outbox: 1 contatto in attesa di invio", "Autenticazione OK: ok",
                                "[stato] Connesso: " + url, c.listening(), kResent, kCounted}));
  EXPECT_EQ(contactBodies(service), Lines{kBody});
  EXPECT_EQ(filesIn(c.outbox()), Lines{});
  EXPECT_EQ(filesIn(c.refused()), Lines{});
}

TEST_F(OutboxE2ETest, FilesThatAreNotEntriesAreSetAside) {
  LocalService service;
  Copy& c = copy();
  fs::create_directory(c.outbox());
  // An entry written by hand in the documented format, and four that are
  // not, one with a name that would start a line of its own.
  const std::string entry = format(
      "{\n  \"version\": 1,\n  \"logged_at\": \"2023-02-24T12:00:00.000Z\",\n  \"tries\": 1,\n"
      "  \"last_failure\": \"HTTP 503: giu\",\n  \"refused_once\": false,\n  \"body\": \"%s\"\n}\n",
      std::regex_replace(kBody, std::regex("\""), "\\\"").c_str());
  const std::pair<const char*, std::string> files[] = {
      {"20230224T120000.000Z-K1ABC.json", entry},
      {"a\nHTTP.json", "{}"},
      {"rotto.json", entry.substr(0, entry.size() / 2)},
      {"senza-call.json", R"({"logged_at":"2023-02-24T12:00:00Z","body":"{\"grid\":\"FN42\"}"})"},
      {"vuoto.json", ""},
  };
  for (const auto& [name, text] : files) std::ofstream(c.outbox() + "/" + name) << text;

  ASSERT_TRUE(c.start(service.url(), kOn)) << c.app().log();
  ASSERT_TRUE(c.waitForLog("[stato] K1ABC inviato")) << c.app().log();
  std::this_thread::sleep_for(kSettle);

  const std::string aside =
      "ATTENZIONE: file non valido nell'outbox, spostato in {outbox}/rifiutati/";
  EXPECT_EQ(c.lastRun(),
            (c.settings(service.url()) +
             Lines{
                 aside + "a\\x0aHTTP.json: logged_at mancante",
                 aside + "rotto.json: JSON non valido",
                 aside + "senza-call.json: body non e' un contatto (un oggetto JSON con \"call\")",
                 aside + "vuoto.json: JSON non valido",
                 "Outbox: 1 contatto in attesa di invio",
                 "Autenticazione OK: ok",
                 "[stato] Connesso: " + service.url(),
                 c.listening(),
                 kResent,
                 kCounted,
             }));
  EXPECT_EQ(contactBodies(service), Lines{kBody});
  EXPECT_EQ(filesIn(c.outbox()), Lines{});
  EXPECT_EQ(filesIn(c.refused()),
            (Lines{"a\nHTTP.json", "rotto.json", "senza-call.json", "vuoto.json"}));
  EXPECT_EQ(readFile(c.refused() + "/rotto.json"), files[2].second);
}

TEST_F(OutboxE2ETest, WithRetryFailedOffOrAbsentNothingIsKeptOrSent) {
  for (const char* extra : {"", R"(,"retry_failed":false)"}) {
    SCOPED_TRACE(extra);
    LocalService service({"--answer", "/api/qso=503:in manutenzione"});
    Copy& c = copy();
    ASSERT_TRUE(c.start(service.url(), extra)) << c.app().log();
    c.sendContact();
    ASSERT_TRUE(c.waitForLog("  -> non conservato: ")) << c.app().log();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(c.afterListening(),
              (Lines{"QSO loggato: K1ABC  FN42  14.074000 MHz  2023-02-24T12:00:00Z",
                     "  -> ERRORE invio: HTTP 503: in manutenzione",
                     "[stato] Ultimo invio FALLITO: K1ABC",
                     "  -> non conservato: con \"retry_failed\": true in {config} verrebbe "
                     "inviato di nuovo"}));
    EXPECT_EQ(contactBodies(service), Lines{kBody});
    EXPECT_FALSE(fs::exists(c.outbox()));

    // Files left by an earlier run with the option on are named, not sent.
    ASSERT_EQ(c.stop(), 0);
    fs::create_directory(c.outbox());
    std::ofstream(c.outbox() + "/a.json") << "{}";
    std::ofstream(c.outbox() + "/b.json") << "x";
    ASSERT_TRUE(c.start(service.url(), extra)) << c.app().log();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(c.lastRun(), (c.settings(service.url()) +
                            Lines{"ATTENZIONE: 2 contatti in attesa in {outbox}, ma "
                                  "retry_failed e' false: non verranno inviati",
                                  "Autenticazione OK: ok", "[stato] Connesso: " + service.url(),
                                  c.listening()}));
    EXPECT_EQ(contactBodies(service), Lines{kBody});
    EXPECT_EQ(filesIn(c.outbox()), (Lines{"a.json", "b.json"}));
    EXPECT_FALSE(fs::exists(c.refused()));
  }
}

}  // namespace
