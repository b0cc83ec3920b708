// The outbox (retry_failed) through the built program: contacts whose
// upload failed, what becomes of them on disk, in the log and at the local
// HTTPS service, across stops and restarts. The copies run the test build
// whose pauses are 0.3 s doubling to 1.2 s and whose expiry is 5 s; the
// program itself keeps 1 min, 30 min and 7 days.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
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

const char kBody[] =
    R"({"call":"K1ABC","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
    R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":""})";
const char kResent[] = R"(  -> inviato (reinvio) K1ABC: {"status":"ok"})";
const char kCounted[] = "[stato] K1ABC inviato — 1 QSO (HH:MM)";
// Longer than a few of the test build's pauses: a retry that should come
// has come, one that should not would have.
constexpr auto kSettle = 2500ms;

std::vector<uint8_t> contactDatagram() {
  QSOLoggedFields f;
  f.DxCall = "K1ABC";
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  return qsoLoggedDatagram(f);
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

std::string outboxOf(const TramelloRun& c) { return c.dir() + "/outbox"; }
std::string refusedOf(const TramelloRun& c) { return outboxOf(c) + "/rifiutati"; }

// The messages of the latest run after its version line (OperatorE2ETest
// checks it), without their date and time, the time of
// day of a counting status line as HH:MM, the configuration's path as
// {config}, the outbox directory as {outbox} and an entry's name as {entry}.
Lines lastRun(const TramelloRun& c) {
  static const std::regex entry(R"(\d{8}T\d{6}\.\d{3}Z-K1ABC\.json)");
  const std::string outbox = outboxOf(c);
  Lines out;
  const std::string config = c.dir() + "/config.json";
  for (std::string line : c.messagesAfter(" — configurazione ")) {
    for (size_t p = line.find(config); p != std::string::npos; p = line.find(config)) {
      line.replace(p, config.size(), "{config}");
    }
    for (size_t p = line.find(outbox); p != std::string::npos; p = line.find(outbox)) {
      line.replace(p, outbox.size(), "{outbox}");
    }
    out.push_back(std::regex_replace(line, entry, "{entry}"));
  }
  return out;
}

// lastRun() from the listening line on, without it.
Lines afterListening(const TramelloRun& c) {
  Lines all = lastRun(c);
  auto it = std::find(all.begin(), all.end(), c.listening());
  return it == all.end() ? all : Lines(it + 1, all.end());
}

// Success once the latest run has logged `line` as lastRun() shows it.
testing::AssertionResult waitForLine(const TramelloRun& c, const std::string& line) {
  return c.waitUntil(
      [&] {
        Lines all = lastRun(c);
        return std::find(all.begin(), all.end(), line) != all.end();
      },
      "line \"" + line + "\"");
}

Lines settings(const TramelloRun& c, const std::string& url) {
  return {"Server : " + url, "Rete Ondivia (report ricezione): true",
          format("UDP    : 127.0.0.1:%d", c.port())};
}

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

// Every copy runs the test build, restartable within a test.
class OutboxE2ETest : public E2ETest {
 protected:
  TramelloRun& copy() { return E2ETest::copy(TRAMELLO_OUTBOX_QUICK_BIN); }
};

const ConfigMembers kOn = {{"retry_failed", "true"}};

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
    TramelloRun& c = copy();
    ASSERT_TRUE(c.startListening(service.url(), kOn));
    c.send(contactDatagram());
    ASSERT_TRUE(waitForLine(c, row.whileRunning.back()));
    std::this_thread::sleep_for(kSettle);

    EXPECT_EQ(afterListening(c), row.whileRunning);
    Lines bodies = contactBodies(service);
    if (row.tries) {
      EXPECT_EQ(bodies, times(row.tries, kBody));
    } else {
      EXPECT_GE(bodies.size(), 3u);
      EXPECT_EQ(bodies, times(bodies.size(), kBody));
    }
    EXPECT_EQ(filesIn(outboxOf(c)).size(), row.waiting);
    EXPECT_EQ(filesIn(refusedOf(c)).size(), row.refused);
    EXPECT_EQ(modeOf(outboxOf(c)), 0700);
    for (const auto& dir : {outboxOf(c), refusedOf(c)}) {
      for (const auto& name : filesIn(dir)) EXPECT_EQ(modeOf(dir + "/" + name), 0600) << name;
    }
    if (row.triesInAll == 0) continue;

    ASSERT_EQ(c.stop(), 0);
    ASSERT_TRUE(c.startListening(service.url(), kOn));
    if (!row.atRestart.empty()) {
      ASSERT_TRUE(waitForLine(c, row.atRestart.back()));
    }
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(afterListening(c), row.atRestart);
    EXPECT_EQ(contactBodies(service), times(row.triesInAll, kBody));
    EXPECT_EQ(filesIn(outboxOf(c)).size(), row.waitingAtEnd);
    EXPECT_EQ(filesIn(refusedOf(c)).size(), row.refusedAtEnd);
  }
}

TEST_F(OutboxE2ETest, ContactKeptWithNoServiceArrivesAfterKillAndRestart) {
  const int servicePort = freeTcpPort();
  const std::string url = format("https://127.0.0.1:%d", servicePort);
  TramelloRun& c = copy();
  ASSERT_TRUE(c.startListening(url, kOn));
  c.send(contactDatagram());
  ASSERT_TRUE(c.waitForLog("  -> conservato per un nuovo invio (1 in attesa)"));
  c.kill();
  ASSERT_EQ(filesIn(outboxOf(c)).size(), 1u);

  LocalService service({}, servicePort);
  ASSERT_TRUE(c.startListening(url, kOn));
  ASSERT_TRUE(c.waitForLog("[stato] K1ABC inviato"));
  std::this_thread::sleep_for(kSettle);

  EXPECT_EQ(lastRun(c), (settings(c, url) +
                         Lines{"Outbox: {outbox} (1 in attesa)", "Autenticazione OK: ok",
                               "[stato] Connesso: " + url, c.listening(), kResent, kCounted}));
  EXPECT_EQ(contactBodies(service), Lines{kBody});
  EXPECT_EQ(filesIn(outboxOf(c)), Lines{});
  EXPECT_EQ(filesIn(refusedOf(c)), Lines{});
}

TEST_F(OutboxE2ETest, FilesThatAreNotEntriesAreSetAside) {
  LocalService service;
  TramelloRun& c = copy();
  fs::create_directory(outboxOf(c));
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
  for (const auto& [name, text] : files) std::ofstream(outboxOf(c) + "/" + name) << text;

  ASSERT_TRUE(c.startListening(service.url(), kOn));
  ASSERT_TRUE(c.waitForLog("[stato] K1ABC inviato"));
  std::this_thread::sleep_for(kSettle);

  const std::string aside =
      "ATTENZIONE: file non valido nell'outbox, spostato in {outbox}/rifiutati/";
  EXPECT_EQ(lastRun(c),
            (settings(c, service.url()) +
             Lines{
                 aside + "a\\x0aHTTP.json: logged_at mancante",
                 aside + "rotto.json: JSON non valido",
                 aside + "senza-call.json: body non e' un contatto (un oggetto JSON con \"call\")",
                 aside + "vuoto.json: JSON non valido",
                 "Outbox: {outbox} (1 in attesa)",
                 "Autenticazione OK: ok",
                 "[stato] Connesso: " + service.url(),
                 c.listening(),
                 kResent,
                 kCounted,
             }));
  EXPECT_EQ(contactBodies(service), Lines{kBody});
  EXPECT_EQ(filesIn(outboxOf(c)), Lines{});
  EXPECT_EQ(filesIn(refusedOf(c)),
            (Lines{"a\nHTTP.json", "rotto.json", "senza-call.json", "vuoto.json"}));
  EXPECT_EQ(readFile(refusedOf(c) + "/rotto.json"), files[2].second);
}

TEST_F(OutboxE2ETest, WithRetryFailedOffOrAbsentNothingIsKeptOrSent) {
  for (const ConfigMembers& extra : {ConfigMembers{}, ConfigMembers{{"retry_failed", "false"}}}) {
    SCOPED_TRACE(extra.empty() ? "retry_failed absent" : "retry_failed false");
    LocalService service({"--answer", "/api/qso=503:in manutenzione"});
    TramelloRun& c = copy();
    ASSERT_TRUE(c.startListening(service.url(), extra));
    c.send(contactDatagram());
    ASSERT_TRUE(c.waitForLog("  -> non conservato: "));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(afterListening(c),
              (Lines{"QSO loggato: K1ABC  FN42  14.074000 MHz  2023-02-24T12:00:00Z",
                     "  -> ERRORE invio: HTTP 503: in manutenzione",
                     "[stato] Ultimo invio FALLITO: K1ABC",
                     "  -> non conservato: con \"retry_failed\": true in {config} verrebbe "
                     "inviato di nuovo"}));
    EXPECT_EQ(contactBodies(service), Lines{kBody});
    EXPECT_FALSE(fs::exists(outboxOf(c)));

    // Files left by an earlier run with the option on are named, not sent.
    ASSERT_EQ(c.stop(), 0);
    fs::create_directory(outboxOf(c));
    std::ofstream(outboxOf(c) + "/a.json") << "{}";
    std::ofstream(outboxOf(c) + "/b.json") << "x";
    ASSERT_TRUE(c.startListening(service.url(), extra));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(lastRun(c), (settings(c, service.url()) +
                           Lines{"Outbox: spenta (retry_failed false): un invio fallito non "
                                 "sara' ripetuto",
                                 "ATTENZIONE: 2 contatti in attesa in {outbox}, ma "
                                 "retry_failed e' false: non verranno inviati",
                                 "Autenticazione OK: ok", "[stato] Connesso: " + service.url(),
                                 c.listening()}));
    EXPECT_EQ(contactBodies(service), Lines{kBody});
    EXPECT_EQ(filesIn(outboxOf(c)), (Lines{"a.json", "b.json"}));
    EXPECT_FALSE(fs::exists(refusedOf(c)));
  }
}

}  // namespace
