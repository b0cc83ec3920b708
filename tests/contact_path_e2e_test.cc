// A logged contact's way to the service through the built program, with
// retry_failed: which outbox it is kept in, that one configuration serves
// one process, that it is on disk before its first upload, and that a
// stop or a kill at any moment neither loses it nor sends it twice. The
// copies run the test build whose pauses are 0.3 s doubling to 1.2 s and
// whose expiry is 5 s.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

// Station A's key is the fixture's, so that its tear-down looks for it.
const char* const kKeyA = kTestKey;
const char kKeyB[] = "CHIAVE-STAZIONE-B-2";
const char kBody[] =
    R"({"call":"K1ABC","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
    R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":""})";
const char kLogged[] = "QSO loggato: K1ABC  FN42  14.074000 MHz  2023-02-24T12:00:00Z";

std::string contactDatagram() {
  QSOLoggedFields f;
  f.DxCall = "K1ABC";
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  auto bytes = qsoLoggedDatagram(f);
  return std::string(bytes.begin(), bytes.end());
}

// Names of the files (not directories) in `dir`, sorted; empty when none.
Lines filesIn(const std::string& dir) {
  Lines out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory(ec) || e.is_symlink(ec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The messages of the log, without their date and time, after the version
// line that follows the last start banner (OperatorE2ETest checks it).
Lines lastRun(const std::string& log) {
  size_t at = log.rfind(" — configurazione ");
  Lines out;
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(log.find('\n', at) + 1));
  for (std::string line; std::getline(in, line);) {
    out.push_back(line.substr(std::min<size_t>(20, line.size())));
  }
  return out;
}

// The contacts the service received, each with the key it came with.
struct Received {
  std::string Body, Key;
  bool operator==(const Received&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << r.Key << " " << r.Body;
}
std::vector<Received> contactsAt(const LocalService& service) {
  std::vector<Received> out;
  for (const auto& r : service.requests()) {
    if (r.Method != "POST" || r.Path != "/api/qso") continue;
    Received got{r.Body, ""};
    for (const auto& [name, value] : r.Headers) {
      if (strcasecmp(name.c_str(), "X-API-Key") == 0) got.Key = value;
    }
    out.push_back(got);
  }
  return out;
}

// One station: a copy of the test build in its own directory, with any
// number of configuration files beside it, each started on its own port.
// The copy is the fixture's, which follows every process started here.
class Station {
 public:
  explicit Station(TramelloRun& app) : app_(app) {}

  // Writes the configuration `file` beside the copy.
  void configure(const std::string& file, const std::string& url, const std::string& key, int port,
                 const std::string& extra = R"(,"retry_failed":true)") const {
    app_.writeConfig(
        format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,"insecure_tls":true%s})",
               url.c_str(), key.c_str(), port, extra.c_str()),
        file);
  }
  // Starts the copy with `-config file`, or with no option for "". log()
  // reads that configuration's log from now on.
  Process* start(const std::string& file = "") {
    logFile_ = file.empty() || file == "config.json" ? "tramello.log"
                                                     : file.substr(0, file.rfind('.')) + ".log";
    return &app_.startFollowed(file.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{"-config", path(file)});
  }
  // True once `text` appears `times` times in the log.
  bool waitForLog(const std::string& text, int times = 1) const {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (count(log(), text) < times) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool waitListening(int port, int times = 1) const { return waitForLog(listening(port), times); }
  static std::string listening(int port) {
    return format("[stato] In ascolto UDP :%d — logga un QSO in Sintavo per inviarlo", port);
  }

  std::string path(const std::string& name) const { return app_.dir() + "/" + name; }
  // Makes config.json's outbox, as the program would (owner only), for a
  // test to plant files in; returns its path.
  std::string madeOutbox() const {
    const std::string dir = path("outbox");
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    return dir;
  }
  // The log of the configuration started last.
  std::string log() const { return readFile(path(logFile_)); }
  const TramelloRun& app() const { return app_; }

 private:
  TramelloRun& app_;
  std::string logFile_ = "tramello.log";
};

// Stops `p` with SIGTERM and expects the status of a clean stop.
void stop(Process*& p) {
  if (!p) return;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10s), 0);
  p = nullptr;
}

// The shared fixture's tear-down checks that no process was left running
// or ended on SIGTERM with another status than 0, and that station A's key
// appears nowhere but in the configuration files.
class ContactPathE2ETest : public E2ETest {
 protected:
  Station station() { return Station(copy(TRAMELLO_OUTBOX_QUICK_BIN)); }
};

// Two configurations in one directory, each with its key: a contact kept
// by the one is sent by that one alone, with its key.
TEST_F(ContactPathE2ETest, EachConfigurationSendsOnlyItsOwnContactsWithItsOwnKey) {
  Station st = station();
  const int portA = freeUdpPort(), portB = freeUdpPort();
  Process *a = nullptr, *b = nullptr;
  {
    LocalService down({"--answer", "/api/qso=503:in manutenzione"});
    st.configure("config.json", down.url(), kKeyA, portA);
    a = st.start();
    ASSERT_TRUE(st.waitListening(portA)) << st.log();
    sendDatagram("127.0.0.1", portA, contactDatagram());
    ASSERT_TRUE(st.waitForLog("  -> conservato per un nuovo invio (1 in attesa)")) << st.log();
    stop(a);
  }
  ASSERT_EQ(filesIn(st.path("outbox")).size(), 1u);

  LocalService up;
  st.configure("config.json", up.url(), kKeyA, portA);
  st.configure("b.json", up.url(), kKeyB, portB);
  b = st.start("b.json");
  ASSERT_TRUE(st.waitListening(portB)) << st.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lastRun(st.log()),
            (Lines{"Server : " + up.url(), "Rete Ondivia (report ricezione): true",
                   format("UDP    : 127.0.0.1:%d", portB),
                   "ATTENZIONE: 1 contatto in attesa in " + st.path("outbox") +
                       ", che appartiene a un'altra configurazione: avvia Tramello con quella "
                       "per inviarlo",
                   "Outbox: " + st.path("b.outbox") + " (0 in attesa)", "Autenticazione OK: ok",
                   "[stato] Connesso: " + up.url(), Station::listening(portB)}));
  EXPECT_EQ(contactsAt(up), std::vector<Received>{});
  EXPECT_TRUE(fs::is_directory(st.path("b.outbox")));

  // B keeps running while A starts: two configurations, two processes.
  a = st.start();
  ASSERT_TRUE(st.waitListening(portA, 2)) << st.log();
  ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato")) << st.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(contactsAt(up), (std::vector<Received>{{kBody, kKeyA}}));
  EXPECT_EQ(filesIn(st.path("outbox")), Lines{});
  stop(a);
  stop(b);
  EXPECT_EQ(st.log().find(kKeyA), std::string::npos);
  EXPECT_EQ(st.log().find(kKeyB), std::string::npos);
}

// A second start on a configuration in use, by its path or through a link
// to it, stops at once; a copy of the file is another configuration.
TEST_F(ContactPathE2ETest, SecondStartOnTheSameConfigurationStops) {
  LocalService service;
  Station st = station();
  const int port = freeUdpPort();
  st.configure("config.json", service.url(), kKeyA, port, "");
  auto first = st.start();
  ASSERT_TRUE(st.waitListening(port)) << st.log();
  ASSERT_EQ(symlink("config.json", st.path("link.json").c_str()), 0);

  for (const std::string& file : {std::string(""), std::string("link.json")}) {
    SCOPED_TRACE(file);
    const std::string used = st.path(file.empty() ? "config.json" : file);
    auto second = st.start(file);
    EXPECT_EQ(second->wait(10s), 1);
    EXPECT_EQ(lastRun(st.log()),
              Lines{"config: " + used + " e' gia' usato da un altro Tramello in esecuzione"});
  }

  const int other = freeUdpPort();
  st.configure("copia.json", service.url(), kKeyA, other, "");
  auto copy = st.start("copia.json");
  EXPECT_TRUE(st.waitListening(other)) << st.log();
  stop(copy);
  stop(first);
}

// An entry as a file of the outbox holds it, for `call` logged at `at`.
std::string entryText(const std::string& call, const std::string& at) {
  std::string body = kBody;
  body.replace(body.find("K1ABC"), 5, call);
  std::string quoted;
  for (char c : body) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return format(R"({"version":1,"logged_at":"%s","call":"%s","tries":1,"body":"%s"})", at.c_str(),
                call.c_str(), quoted.c_str());
}

std::string bodyFor(const std::string& call) {
  std::string body = kBody;
  return body.replace(body.find("K1ABC"), 5, call);
}

void plant(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), 0600);
}

// A stop or a kill while the first upload waits for the service: the
// contact was on disk before its line, and arrives once after a restart.
TEST_F(ContactPathE2ETest, ContactInItsFirstUploadAtAStopArrivesOnceAfterRestart) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    Station st = station();
    const int port = freeUdpPort();
    {
      // Reads the upload and never answers: the first upload is in flight.
      LocalService stalled({"--hang", "/api/qso"});
      st.configure("config.json", stalled.url(), kKeyA, port);
      auto p = st.start();
      ASSERT_TRUE(st.waitListening(port)) << st.log();
      sendDatagram("127.0.0.1", port, contactDatagram());
      ASSERT_TRUE(stalled.waitForRequests(2, 10s)) << st.log();
      EXPECT_EQ(filesIn(st.path("outbox")).size(), 1u);
      p->signal(sig);
      EXPECT_EQ(p->wait(10s), sig == SIGTERM ? 0 : 128 + SIGKILL);
      Lines run = lastRun(st.log());
      auto logged = std::find(run.begin(), run.end(), kLogged);
      ASSERT_NE(logged, run.end()) << st.log();
      // Nothing after the contact's line but, on SIGTERM, the count of
      // contacts waiting, the one in flight among them, and the stop banner.
      if (sig == SIGTERM) {
        EXPECT_EQ(Lines(logged + 1, run.end()),
                  (Lines{"Outbox: 1 contatto in attesa, sara' inviato al prossimo avvio",
                         "=== Tramello chiuso ==="}));
      } else {
        EXPECT_EQ(run.end() - logged, 1) << st.log();
      }
    }
    ASSERT_EQ(filesIn(st.path("outbox")).size(), 1u);

    LocalService up;
    st.configure("config.json", up.url(), kKeyA, port);
    auto p = st.start();
    ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato")) << st.log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(contactsAt(up), (std::vector<Received>{{kBody, kKeyA}}));
    EXPECT_EQ(filesIn(st.path("outbox")), Lines{});
    Lines run = lastRun(st.log());
    EXPECT_NE(std::find(run.begin(), run.end(), "Outbox: " + st.path("outbox") + " (1 in attesa)"),
              run.end());
    EXPECT_NE(std::find(run.begin(), run.end(), R"(  -> inviato (reinvio) K1ABC: {"status":"ok"})"),
              run.end());
    stop(p);
  }
}

// Contacts written ahead and sent at once leave nothing behind and take no
// retry: each arrives once.
TEST_F(ContactPathE2ETest, ContactsSentAtOnceArriveOnceAndLeaveNoFile) {
  LocalService up;
  Station st = station();
  const int port = freeUdpPort();
  st.configure("config.json", up.url(), kKeyA, port);
  auto p = st.start();
  ASSERT_TRUE(st.waitListening(port)) << st.log();
  for (int i = 0; i < 3; ++i) sendDatagram("127.0.0.1", port, contactDatagram());
  ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato — 3 QSO")) << st.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(contactsAt(up).size(), 3u);
  EXPECT_EQ(filesIn(st.path("outbox")), Lines{});
  EXPECT_EQ(count(st.log(), "conservato"), 0);
  stop(p);
}

// What a stop in the middle of a write left: a whole entry waiting nowhere
// else is sent once, the copy of a waiting one is removed, a piece is set
// aside.
TEST_F(ContactPathE2ETest, TemporaryFilesLeftByAStopAreSentOnceOrSetAside) {
  LocalService up;
  Station st = station();
  const int port = freeUdpPort();
  st.configure("config.json", up.url(), kKeyA, port);
  const std::string outbox = st.madeOutbox();
  const std::string whole = entryText("K1ABC", "2023-02-24T12:00:00.000Z");
  const std::string waiting = entryText("K2XYZ", "2023-02-24T12:01:00.000Z");
  plant(outbox + "/.tmp-7-0", whole);
  plant(outbox + "/20230224T120100.000Z-K2XYZ.json", waiting);
  plant(outbox + "/.tmp-7-1", waiting);
  plant(outbox + "/.tmp-7-2", whole.substr(0, whole.size() / 2));

  auto p = st.start();
  ASSERT_TRUE(st.waitForLog("[stato] K2XYZ inviato")) << st.log();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(contactsAt(up),
            (std::vector<Received>{{bodyFor("K1ABC"), kKeyA}, {bodyFor("K2XYZ"), kKeyA}}));
  EXPECT_EQ(filesIn(outbox), Lines{});
  EXPECT_EQ(filesIn(outbox + "/rifiutati"), Lines{".tmp-7-2"});
  Lines run = lastRun(st.log());
  EXPECT_EQ(Lines(run.begin() + 3, run.begin() + 5),
            (Lines{"ATTENZIONE: file non valido nell'outbox, spostato in " + outbox +
                       "/rifiutati/.tmp-7-2: scrittura interrotta",
                   "Outbox: " + outbox + " (2 in attesa)"}));
  stop(p);
}

// A date past 2262 is no overflow: the contact is sent like any other, with
// one line about the clock; a year with a sign is set aside.
TEST_F(ContactPathE2ETest, ContactDatedInTheFutureIsSentAndABadYearIsSetAside) {
  LocalService up;
  Station st = station();
  const int port = freeUdpPort();
  st.configure("config.json", up.url(), kKeyA, port);
  const std::string outbox = st.madeOutbox();
  plant(outbox + "/futuro.json", entryText("K1ABC", "2999-02-24T12:00:00Z"));
  plant(outbox + "/antico.json", entryText("K2XYZ", "-026-02-24T12:00:00Z"));

  auto p = st.start();
  ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato")) << st.log();
  std::this_thread::sleep_for(1500ms);
  Lines run = lastRun(st.log());
  ASSERT_FALSE(run.empty());
  EXPECT_TRUE(run.back().starts_with("[stato] K1ABC inviato — 1 QSO (")) << run.back();
  run.pop_back();
  EXPECT_EQ(run, (Lines{"Server : " + up.url(), "Rete Ondivia (report ricezione): true",
                        format("UDP    : 127.0.0.1:%d", port),
                        "ATTENZIONE: file non valido nell'outbox, spostato in " + outbox +
                            "/rifiutati/antico.json: logged_at non valido",
                        "Outbox: " + outbox + " (1 in attesa)", "Autenticazione OK: ok",
                        "[stato] Connesso: " + up.url(), Station::listening(port),
                        "ATTENZIONE: l'orologio sembra indietro: 1 contatto dell'outbox e' datato "
                        "nel futuro",
                        R"(  -> inviato (reinvio) K1ABC: {"status":"ok"})"}));
  EXPECT_EQ(contactsAt(up), (std::vector<Received>{{bodyFor("K1ABC"), kKeyA}}));
  EXPECT_EQ(filesIn(outbox), Lines{});
  stop(p);
}

// An outbox planted as a link, one with rifiutati/ planted as a link, an
// entry that is a link, and an outbox others may write: nothing is read,
// sent, unlinked or moved through them.
TEST_F(ContactPathE2ETest, NothingIsUsedThroughALinkOrAForeignWritableOutbox) {
  struct Row {
    const char* name;
    // Sets up `outbox` beside `elsewhere`, a directory with an entry.
    void (*setUp)(const std::string& outbox, const std::string& elsewhere);
    Lines atStart;  // lines between the settings and the key check
    bool outboxUsed;
  };
  const Row rows[] = {
      {"outbox a link",
       [](const std::string& outbox, const std::string& elsewhere) {
         fs::create_directory_symlink(elsewhere, outbox);
       },
       {"ATTENZIONE: outbox non usata: {outbox}: e' un collegamento simbolico"},
       false},
      {"outbox writable by the group",
       [](const std::string& outbox, const std::string& elsewhere) {
         fs::create_directory(outbox);
         fs::permissions(outbox, fs::perms::owner_all | fs::perms::group_all,
                         fs::perm_options::replace);
         fs::copy_file(elsewhere + "/20230224T120000.000Z-K2XYZ.json",
                       outbox + "/20230224T120000.000Z-K2XYZ.json");
       },
       {"ATTENZIONE: outbox non usata: {outbox}: scrivibile dal gruppo o da altri"},
       false},
      {"rifiutati a link, an entry a link",
       [](const std::string& outbox, const std::string& elsewhere) {
         fs::create_directory(outbox);
         fs::permissions(outbox, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, outbox + "/rifiutati");
         fs::create_symlink(elsewhere + "/20230224T120000.000Z-K2XYZ.json",
                            outbox + "/collegato.json");
       },
       {"ATTENZIONE: impossibile spostare in {outbox}/rifiutati: e' un collegamento simbolico"},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LocalService down({"--answer", "/api/qso=503:in manutenzione"});
    Station st = station();
    const int port = freeUdpPort();
    st.configure("config.json", down.url(), kKeyA, port);
    const std::string outbox = st.path("outbox"), elsewhere = st.path("altrove");
    fs::create_directory(elsewhere);
    plant(elsewhere + "/20230224T120000.000Z-K2XYZ.json",
          entryText("K2XYZ", "2023-02-24T12:00:00.000Z"));
    row.setUp(outbox, elsewhere);

    auto p = st.start();
    ASSERT_TRUE(st.waitListening(port)) << st.log();
    sendDatagram("127.0.0.1", port, contactDatagram());
    ASSERT_TRUE(st.waitForLog("[stato] Ultimo invio FALLITO: K1ABC")) << st.log();
    std::this_thread::sleep_for(1500ms);
    stop(p);

    Lines run = lastRun(st.log());
    for (std::string& line : run) {
      for (size_t at = line.find(outbox); at != std::string::npos; at = line.find(outbox)) {
        line.replace(at, outbox.size(), "{outbox}");
      }
    }
    ASSERT_GE(run.size(), 3 + row.atStart.size());
    EXPECT_EQ(Lines(run.begin() + 3, run.begin() + 3 + row.atStart.size()), row.atStart);
    auto failed = std::find(run.begin(), run.end(), "[stato] Ultimo invio FALLITO: K1ABC");
    ASSERT_NE(failed, run.end());
    EXPECT_EQ(*(failed + 1), row.outboxUsed ? "  -> conservato per un nuovo invio (1 in attesa)"
                                            : "  -> non conservato: outbox non usata");
    // Only the new contact went out, and only from the real outbox.
    for (const Received& r : contactsAt(down)) EXPECT_EQ(r.Body, kBody);
    EXPECT_EQ(filesIn(elsewhere), Lines{"20230224T120000.000Z-K2XYZ.json"});
    EXPECT_EQ(readFile(elsewhere + "/20230224T120000.000Z-K2XYZ.json"),
              entryText("K2XYZ", "2023-02-24T12:00:00.000Z"));
  }
}

// Refusals that the operator can mend are kept until the next start and
// say what to mend; a redirect loop is kept so too, not retried every
// round (each try sends the body 11 times).
TEST_F(ContactPathE2ETest, RefusalsTheOperatorCanMendSayWhatToDo) {
  const struct {
    const char* name;
    std::vector<std::string> service;
    Lines atStart;       // after the settings, before the listening line
    Lines afterFailure;  // after "[stato] Ultimo invio FALLITO: K1ABC"
    size_t uploads;      // POSTs of the contact while running
  } rows[] = {
      {"401, also at the key check",
       {"--answer", "/api/qso=401:chiave errata", "--answer", "/api/ping=401:chiave errata"},
       {"ATTENZIONE: verifica chiave/server fallita: HTTP 401: chiave errata",
        "  -> correggi api_key in {config} e riavvia Tramello"},
       {"  -> conservato per un nuovo invio (1 in attesa)",
        "  -> chiave rifiutata: correggi api_key in {config} e riavvia; il contatto sara' "
        "inviato al riavvio"},
       1},
      {"404",
       {"--answer", "/api/qso=404:non trovato"},
       {"Autenticazione OK: ok", "[stato] Connesso: {url}"},
       {"  -> conservato per un nuovo invio (1 in attesa)",
        "  -> indirizzo rifiutato: correggi server_url in {config} e riavvia; il contatto "
        "sara' inviato al riavvio"},
       1},
      {"a redirect loop",
       {"--redirect", "/api/qso=307:/api/qso"},
       {"Autenticazione OK: ok", "[stato] Connesso: {url}"},
       {"  -> conservato per un nuovo invio (1 in attesa)"},
       11},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LocalService service(row.service);
    Station st = station();
    const int port = freeUdpPort();
    st.configure("config.json", service.url(), kKeyA, port);
    auto p = st.start();
    ASSERT_TRUE(st.waitListening(port)) << st.log();
    sendDatagram("127.0.0.1", port, contactDatagram());
    ASSERT_TRUE(st.waitForLog("  -> conservato per un nuovo invio")) << st.log();
    std::this_thread::sleep_for(1500ms);  // rounds of the test build would have come
    stop(p);

    Lines run = lastRun(st.log());
    const std::string config = st.path("config.json");
    for (std::string& line : run) {
      if (size_t at = line.find(config); at != std::string::npos) {
        line.replace(at, config.size(), "{config}");
      }
      if (size_t at = line.find(service.url()); at != std::string::npos) {
        line.replace(at, service.url().size(), "{url}");
      }
    }
    ASSERT_GE(run.size(), 4 + row.atStart.size());
    EXPECT_EQ(run[3], "Outbox: " + st.path("outbox") + " (0 in attesa)");
    EXPECT_EQ(Lines(run.begin() + 4, run.begin() + 4 + row.atStart.size()), row.atStart);
    auto failed = std::find(run.begin(), run.end(), "[stato] Ultimo invio FALLITO: K1ABC");
    ASSERT_NE(failed, run.end());
    // Then only the stop: the contact still waiting, and the banner.
    ASSERT_GE(run.end() - failed, 3);
    EXPECT_EQ(Lines(failed + 1, run.end() - 2), row.afterFailure);
    EXPECT_EQ(run.end()[-2], "Outbox: 1 contatto in attesa, sara' inviato al prossimo avvio");
    EXPECT_EQ(contactsAt(service).size(), row.uploads);
    EXPECT_EQ(filesIn(st.path("outbox")).size(), 1u);
  }
}

// A retry and a first upload under way at once, each 1.5 s long: each
// contact goes out once, in the hands of one thread.
TEST_F(ContactPathE2ETest, ARetryAndAFirstUploadOverlapAndEachGoesOutOnce) {
  LocalService slow({"--delay", "/api/qso=1500"});
  Station st = station();
  const int port = freeUdpPort();
  st.configure("config.json", slow.url(), kKeyA, port);
  const std::string outbox = st.madeOutbox();
  plant(outbox + "/20230224T120000.000Z-K2XYZ.json",
        entryText("K2XYZ", "2023-02-24T12:00:00.000Z"));

  auto p = st.start();
  ASSERT_TRUE(st.waitListening(port)) << st.log();
  sendDatagram("127.0.0.1", port, contactDatagram());
  ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato")) << st.log();
  ASSERT_TRUE(st.waitForLog("[stato] K2XYZ inviato")) << st.log();
  std::this_thread::sleep_for(1500ms);
  std::vector<Received> got = contactsAt(slow);
  std::sort(got.begin(), got.end(),
            [](const Received& a, const Received& b) { return a.Body < b.Body; });
  EXPECT_EQ(got, (std::vector<Received>{{kBody, kKeyA}, {bodyFor("K2XYZ"), kKeyA}}));
  EXPECT_EQ(filesIn(outbox), Lines{});
  stop(p);
}

// Two configurations whose names give one outbox, "foo" and "foo.json",
// started together: one runs, the other stops before it reads the outbox or
// checks its key, and no contact goes out with the other's key.
TEST_F(ContactPathE2ETest, TwoConfigurationsOfOneOutboxDoNotRunTogether) {
  LocalService down({"--answer-first", "/api/qso=1:503"});
  Station st = station();
  const int portA = freeUdpPort(), portB = freeUdpPort();
  st.configure("foo", down.url(), kKeyA, portA);
  st.configure("foo.json", down.url(), kKeyB, portB);
  auto a = st.start("foo");
  auto b = st.start("foo.json");
  // One of the two ends at once; which one is the race's.
  std::optional<int> endA, endB;
  for (int i = 0; i < 200 && !endA && !endB; ++i) {
    endA = a->wait(25ms);
    if (!endA) endB = b->wait(25ms);
  }
  ASSERT_TRUE(endA || endB) << st.log();
  EXPECT_EQ(endA ? *endA : *endB, 1);
  Process*& running = endA ? b : a;
  const int port = endA ? portB : portA;
  const std::string key = endA ? kKeyB : kKeyA;
  EXPECT_EQ(count(st.log(), "config: l'outbox " + st.path("foo.outbox") +
                                " e' gia' usata da un altro Tramello in esecuzione"),
            1)
      << st.log();
  ASSERT_TRUE(st.waitListening(port)) << st.log();
  EXPECT_EQ(count(st.log(), "Autenticazione OK"), 1) << "the second stopped before its key check";

  // The one that runs keeps a contact and sends it again, with its own key.
  sendDatagram("127.0.0.1", port, contactDatagram());
  ASSERT_TRUE(st.waitForLog(R"(  -> inviato (reinvio) K1ABC: {"status":"ok"})")) << st.log();
  EXPECT_EQ(contactsAt(down), (std::vector<Received>{{kBody, key}, {kBody, key}}));
  stop(running);
}

// The spool's wall clock stepped 8 days forward or back (the test build's
// clock, through a file) while a contact waits, or between two runs: it is
// sent when the service is back, neither given up nor held back.
TEST_F(ContactPathE2ETest, AClockStepNeitherLosesNorHoldsBackAKeptContact) {
  const struct {
    const char* name;
    long long step;  // seconds
    bool restart;    // stepped while stopped, before a start
  } rows[] = {
      {"8 days forward while running", 8 * 86400, false},
      {"8 days back while running", -8 * 86400, false},
      {"8 days forward while stopped", 8 * 86400, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Station st = station();
    const int port = freeUdpPort();
    const std::string stepFile = st.path("passo");
    std::ofstream(stepFile) << 0;
    // Two outages: the contact's first upload and one round; then 200.
    LocalService service({"--answer-first", "/api/qso=2:503"});
    st.configure("config.json", service.url(), kKeyA, port);
    ProcessOptions opts;
    opts.extraEnv = {"TRAMELLO_TEST_WALL_STEP=" + stepFile};
    auto p = st.app().startAnother({"-config", st.path("config.json")}, opts);
    ASSERT_TRUE(st.waitListening(port)) << st.log();
    sendDatagram("127.0.0.1", port, contactDatagram());
    ASSERT_TRUE(st.waitForLog("  -> conservato per un nuovo invio (1 in attesa)")) << st.log();
    if (row.restart) {
      p->signal(SIGKILL);
      p->wait(10s);
      std::ofstream(stepFile, std::ios::trunc) << row.step;
      p = st.app().startAnother({"-config", st.path("config.json")}, opts);
    } else {
      std::ofstream(stepFile, std::ios::trunc) << row.step;
    }
    ASSERT_TRUE(st.waitForLog("[stato] K1ABC inviato")) << st.log();
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(count(st.log(), "non inviato in 7 giorni"), 0) << st.log();
    EXPECT_EQ(contactsAt(service).size(), 3u);
    EXPECT_EQ(filesIn(st.path("outbox")), Lines{});
    EXPECT_EQ(filesIn(st.path("outbox/rifiutati")), Lines{});
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10s), 0);
  }
}

}  // namespace
