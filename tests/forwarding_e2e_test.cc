// Contacts and reception reports through the built program: datagrams sent
// to a running copy of tramello, what the local HTTPS service received, and
// the log lines in between. Every run uses a recognisable key, and no run
// may ever write it.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <list>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/network_namespace.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const char kKey[] = "SEGRETO-123";

std::string asText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The messages of the log lines after the first line that holds `marker`,
// without their date and time. The local time of day that ends a counting
// status line is written as "(HH:MM)".
Lines messagesAfter(const std::string& log, const std::string& marker) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  static const std::regex hourMinute(R"( QSO \(\d\d:\d\d\)$)");
  Lines out;
  size_t at = log.find(marker);
  if (at == std::string::npos) return out;
  at = log.find('\n', at);
  if (at == std::string::npos) return out;
  std::istringstream in(log.substr(at + 1));
  for (std::string line; std::getline(in, line);) {
    // A line without its date and time is kept whole, so that it shows.
    if (std::regex_search(line, stamp, std::regex_constants::match_continuous)) {
      line = std::regex_replace(line.substr(20), hourMinute, " QSO (HH:MM)");
    }
    out.push_back(line);
  }
  return out;
}

std::string joined(const Lines& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A contact with K1ABC-like fields, started on 24 February 2023 at
// 12:00:00.500 UTC and ended five minutes later.
QSOLoggedFields contact(const std::string& call) {
  QSOLoggedFields f;
  f.DxCall = call;
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000 + 500, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  return f;
}

std::string loggedLine(const std::string& call) {
  return "QSO loggato: " + call + "  FN42  14.074000 MHz  2023-02-24T12:00:00Z";
}

const char kSent[] = R"(  -> inviato: {"status":"ok"})";

// One copy of tramello with a UDP port of its own, stopped by its PID.
class Forwarder {
 public:
  // Writes config.json for `serverURL`, the test key and the JSON members in
  // `extra` (",\"report_all\":false"), starts the copy and waits for its
  // listening line. False when that line does not come.
  bool start(const std::string& serverURL, const std::string& extra = "") {
    app_.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                            R"("insecure_tls":true%s})",
                            serverURL.c_str(), kKey, port_, extra.c_str()));
    process_ = app_.start();
    return waitForLog(listening());
  }

  void send(const std::string& bytes) const { sendDatagram("127.0.0.1", port_, bytes); }
  void send(const std::vector<uint8_t>& bytes) const { send(asText(bytes)); }

  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return waitForText(app_.dir() + "/tramello.log", text, limit);
  }
  // The messages logged since the listening line.
  Lines messages() const { return messagesAfter(app_.log(), listening()); }
  // Every message logged since the start banner.
  Lines allMessages() const {
    return messagesAfter(app_.log(), "=== Tramello (Linux) avviato ===");
  }

  bool running() { return process_ && process_->running(); }
  // SIGTERM, then the exit status; nullopt when it was never started or
  // does not end within 10 s.
  std::optional<int> stop() {
    if (!process_) return std::nullopt;
    process_->signal(SIGTERM);
    return process_->wait(10s);
  }

  const TramelloRun& app() const { return app_; }
  int port() const { return port_; }
  std::string listening() const {
    return format("[stato] In ascolto UDP :%d — logga un QSO in Sintavo per inviarlo", port_);
  }

 private:
  TramelloRun app_;
  int port_ = freeUdpPort();
  std::unique_ptr<Process> process_;
};

// What a run bound to `bind` logs from its settings to its listening line
// when the service at `url` accepts the key; `warnings` come just before
// the listening line.
Lines startupMessages(const Forwarder& run, const std::string& url, const std::string& bind,
                      const Lines& warnings = {}) {
  Lines out = {
      "Server : " + url,
      "Rete Ondivia (report ricezione): true",
      format("UDP    : %s:%d", bind.c_str(), run.port()),
      "Autenticazione OK: ok",
      "[stato] Connesso: " + url,
  };
  out.insert(out.end(), warnings.begin(), warnings.end());
  out.push_back(run.listening());
  return out;
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ForwardingE2ETest : public testing::Test {
 protected:
  Forwarder& forwarder() { return runs_.emplace_back(); }

  // Whatever a test did, each run ends cleanly on SIGTERM and has written
  // the key nowhere.
  void TearDown() override {
    for (Forwarder& f : runs_) {
      EXPECT_EQ(f.stop(), 0) << f.app().log();
      for (const std::string& text : {f.app().log(), f.app().stdoutText(), f.app().stderrText()}) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
      }
    }
  }

  std::list<Forwarder> runs_;
};

// ondivia_local on a port the test chose, for a service that comes and goes
// while tramello runs. Requests are appended to dir/requests.jsonl, output
// goes to dir/NAME.out. Null when it does not listen within 10 s (another
// program took the port).
std::unique_ptr<Process> serviceOn(int port, const TempDir& dir, const std::string& name,
                                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--port", std::to_string(port), "--log",
                                   dir.file("requests.jsonl")};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessOptions opts;
  opts.stdoutPath = dir.file(name + ".out");
  opts.stderrPath = dir.file(name + ".err");
  auto service = std::make_unique<Process>(ONDIVIA_LOCAL_BIN, args, opts);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (service->running() && std::chrono::steady_clock::now() < deadline) {
    if (readFile(opts.stdoutPath).find("listening on ") != std::string::npos) return service;
    std::this_thread::sleep_for(5ms);
  }
  return nullptr;
}

// "METHOD PATH" of each request recorded in a service's requests.jsonl.
Lines requestLines(const std::string& jsonl) {
  Lines out;
  std::istringstream in(jsonl);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(j.value("method", "") + " " + j.value("path", ""));
  }
  return out;
}

Lines requestLines(const LocalService& service) {
  Lines out;
  for (const auto& r : service.requests()) out.push_back(r.Method + " " + r.Path);
  return out;
}

TEST_F(ForwardingE2ETest, ContactIsLoggedAndUploadedAsSent) {
  LocalService service;
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url())) << tramello.app().log();

  QSOLoggedFields qso = contact("K1ABC");
  qso.Comments = "73 <GL> è";
  tramello.send(qsoLoggedDatagram(qso));
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato")) << tramello.app().log();

  EXPECT_EQ(tramello.allMessages(),
            startupMessages(tramello, service.url(), "127.0.0.1") +
                Lines({loggedLine("K1ABC"), kSent, "[stato] K1ABC inviato — 1 QSO (HH:MM)"}));

  auto requests = service.requests();
  ASSERT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
  EXPECT_EQ(
      requests[1].Body,
      R"({"call":"K1ABC","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
      R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":"73 \u003cGL\u003e è"})");
  EXPECT_EQ(requests[1].Headers["X-Api-Key"], kKey);
}

TEST_F(ForwardingE2ETest, OnlyWholeQSOLoggedMessagesMakeLines) {
  LocalService service;
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url())) << tramello.app().log();

  std::mt19937 rng(20230224);
  auto noise = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // A contact whose time on lies past the 8192 bytes that are read of a
  // datagram: what is read of it is cut short.
  QSOLoggedFields pastBuffer = contact("W9XYZ");
  pastBuffer.Comments = std::string(8300, 'x');
  WireWriter headerOnly;
  headerOnly.header(5);
  for (const std::string& datagram : {
           asText(statusDatagram({})),
           asText(decodeDatagram({})),
           std::string(),
           noise(1),
           noise(100),
           noise(9000),
           asText(headerOnly.bytes) + noise(200),
           asText(qsoLoggedDatagram(pastBuffer)),
       }) {
    tramello.send(datagram);
  }
  // A 9000-byte datagram whose first 8192 bytes hold a whole contact: cut,
  // not dropped.
  std::string padded = asText(qsoLoggedDatagram(contact("I2ABC")));
  padded += noise(9000 - padded.size());
  tramello.send(padded);

  ASSERT_TRUE(tramello.waitForLog("[stato] I2ABC inviato")) << tramello.app().log();
  EXPECT_TRUE(tramello.running());
  EXPECT_EQ(tramello.messages(),
            (Lines{loggedLine("I2ABC"), kSent, "[stato] I2ABC inviato — 1 QSO (HH:MM)"}));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

TEST_F(ForwardingE2ETest, FailuresAreLoggedAndNotCounted) {
  // Nothing listens on the service's port at start; a service that refuses
  // contacts comes up later, and then one that takes them, on that port.
  TempDir services;
  const int servicePort = freeTcpPort();
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(format("https://127.0.0.1:%d", servicePort))) << tramello.app().log();
  Lines startup = tramello.allMessages();
  ASSERT_EQ(startup.size(), 5u) << joined(startup);
  EXPECT_TRUE(startup[3].starts_with("ATTENZIONE: verifica chiave/server fallita: ")) << startup[3];

  tramello.send(qsoLoggedDatagram(contact("W9XYZ")));
  ASSERT_TRUE(tramello.waitForLog("[stato] Ultimo invio FALLITO: W9XYZ")) << tramello.app().log();

  auto refusing = serviceOn(servicePort, services, "refusing", {"--answer", "/api/qso=401:denied"});
  ASSERT_TRUE(refusing) << "port " << servicePort << " taken";
  tramello.send(qsoLoggedDatagram(contact("K1ABC")));
  ASSERT_TRUE(tramello.waitForLog("[stato] Ultimo invio FALLITO: K1ABC")) << tramello.app().log();
  refusing->signal(SIGTERM);
  ASSERT_TRUE(refusing->wait(5s));

  // Its connection to the refusing service is gone; the next one is made
  // afresh.
  auto taking = serviceOn(servicePort, services, "taking");
  ASSERT_TRUE(taking) << "port " << servicePort << " taken";
  tramello.send(qsoLoggedDatagram(contact("I2ABC")));
  ASSERT_TRUE(tramello.waitForLog("[stato] I2ABC inviato")) << tramello.app().log();

  Lines lines = tramello.messages();
  ASSERT_EQ(lines.size(), 11u) << joined(lines);
  // The text of a connection failure is the HTTP library's.
  EXPECT_TRUE(lines[1].starts_with("  -> ERRORE invio: ")) << lines[1];
  EXPECT_FALSE(lines[1].starts_with("  -> ERRORE invio: HTTP")) << lines[1];
  lines[1] = "  -> ERRORE invio: (connessione)";
  // Both failures would have been kept with the option on; the line says so.
  const std::string unkept = "  -> non conservato: con \"retry_failed\": true in " +
                             tramello.app().dir() + "/config.json verrebbe inviato di nuovo";
  EXPECT_EQ(lines, (Lines{
                       loggedLine("W9XYZ"),
                       "  -> ERRORE invio: (connessione)",
                       "[stato] Ultimo invio FALLITO: W9XYZ",
                       unkept,
                       loggedLine("K1ABC"),
                       "  -> ERRORE invio: HTTP 401: denied",
                       "[stato] Ultimo invio FALLITO: K1ABC",
                       unkept,
                       loggedLine("I2ABC"),
                       kSent,
                       "[stato] I2ABC inviato — 1 QSO (HH:MM)",
                   }));
  EXPECT_EQ(requestLines(readFile(services.file("requests.jsonl"))),
            (Lines{"POST /api/qso", "POST /api/qso"}));
}

TEST_F(ForwardingE2ETest, ContactDuringSlowUploadWaitsForIt) {
  LocalService service({"--delay", "/api/qso=2000"});
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url())) << tramello.app().log();

  tramello.send(qsoLoggedDatagram(contact("K1ABC")));
  // The key check and the first upload, which the service now holds.
  ASSERT_TRUE(service.waitForRequests(2, 10s));
  tramello.send(qsoLoggedDatagram(contact("W9XYZ")));

  ASSERT_TRUE(tramello.waitForLog("[stato] W9XYZ inviato")) << tramello.app().log();
  EXPECT_EQ(tramello.messages(), (Lines{
                                     loggedLine("K1ABC"),
                                     kSent,
                                     "[stato] K1ABC inviato — 1 QSO (HH:MM)",
                                     loggedLine("W9XYZ"),
                                     kSent,
                                     "[stato] W9XYZ inviato — 2 QSO (HH:MM)",
                                 }));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[1].Body.find(R"("call":"K1ABC")"), std::string::npos);
  EXPECT_NE(requests[2].Body.find(R"("call":"W9XYZ")"), std::string::npos);
}

// The real 30 s interval, so about half a minute: two runs side by side,
// one with reports on and one with them off, hear the same session.
TEST_F(ForwardingE2ETest, ReportsGoOutInOneSilentBatchOnlyWhenOn) {
  LocalService offService, onService;
  Forwarder& off = forwarder();
  ASSERT_TRUE(off.start(offService.url(), R"(,"report_all":false)")) << off.app().log();
  Forwarder& on = forwarder();
  ASSERT_TRUE(on.start(onService.url())) << on.app().log();

  auto decode = [](const std::string& message, int32_t snr, uint32_t deltaHz) {
    DecodeFields f;
    f.Message = message;
    f.Snr = snr;
    f.DeltaHz = deltaHz;
    return decodeDatagram(f);
  };
  for (Forwarder* run : {&off, &on}) {
    for (const auto& datagram : {
             statusDatagram({.DialHz = 14074000}), decode("CQ K1ABC FN42", -12, 1512),
             decode("K1ABC W9XYZ EN37", -3, 800), decode("CQ DX I2ABC JN45", 5, 2100),
             decode("CQ K1ABC FN42", -10, 1512),  // heard again on 20 m: dropped
             statusDatagram({.DialHz = 7074000}),
             decode("CQ K1ABC FN42", -12, 1512),  // on 40 m: a report of its own
         }) {
      run->send(datagram);
    }
  }

  // The first tick comes 30 s after the start. The run with reports off
  // started first, so its first tick has passed once the other's batch is in.
  ASSERT_TRUE(onService.waitForRequests(2, 45s)) << joined(requestLines(onService));
  std::this_thread::sleep_for(1s);
  auto requests = onService.requests();
  ASSERT_EQ(requestLines(onService), (Lines{"GET /api/ping", "POST /api/reports"}));
  EXPECT_EQ(
      requests[1].Body,
      R"({"reports":[)"
      R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true},)"
      R"({"call":"W9XYZ","grid":"EN37","band":"20m","freqMHz":14.0748,"snr":-3,"cq":false},)"
      R"({"call":"I2ABC","grid":"JN45","band":"20m","freqMHz":14.0761,"snr":5,"cq":true},)"
      R"({"call":"K1ABC","grid":"FN42","band":"40m","freqMHz":7.075512,"snr":-12,"cq":true})"
      R"(]})");
  EXPECT_EQ(requests[1].Headers["X-Api-Key"], kKey);
  EXPECT_EQ(requestLines(offService), (Lines{"GET /api/ping"}));

  // Nothing about reports is ever logged: after the listening line, only
  // the stop banner.
  for (Forwarder* run : {&off, &on}) {
    EXPECT_EQ(run->stop(), 0);
    EXPECT_EQ(run->messages(), (Lines{"=== Tramello chiuso ==="}));
  }
}

// Multicast, each case in a network namespace of its own where nothing else
// has joined the group. The radio program sends to 239.255.0.1 through
// loopback; Tramello listens on that group alone.
const char kGroup[] = "239.255.0.1";
const char kGroupBind[] = R"(,"udp_bind":"239.255.0.1")";

// tramello_send plays a short session to the group through loopback: a
// Status, three cycles of decodes and a contact with K1ABC. Its exit status.
int sendSessionToGroup(int port) {
  Process sender(TRAMELLO_SEND_BIN, {"--host", kGroup, "--port", std::to_string(port),
                                     "--interface", "lo", "session", "--pace-ms", "0"});
  return sender.wait(20s).value_or(-1);
}

void expectGroupHeardAlone(Forwarder& tramello, const LocalService& service) {
  // Tramello's own membership, and nobody else's.
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{{"lo", 1}}));
  ASSERT_EQ(sendSessionToGroup(tramello.port()), 0);
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato")) << tramello.app().log();

  // The log of a correct set-up, as for any other address.
  Lines lines = tramello.allMessages();
  ASSERT_EQ(lines.size(), 9u) << joined(lines);
  // The contact's time is the session's own.
  EXPECT_TRUE(lines[6].starts_with("QSO loggato: K1ABC  FN42  14.074000 MHz  ")) << lines[6];
  lines[6] = loggedLine("K1ABC");
  EXPECT_EQ(lines,
            startupMessages(tramello, service.url(), kGroup) +
                Lines({loggedLine("K1ABC"), kSent, "[stato] K1ABC inviato — 1 QSO (HH:MM)"}));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// Loopback set up to carry multicast: the MULTICAST flag and a route for
// the IPv4 groups.
TEST_F(ForwardingE2ETest, MulticastGroupIsHeardAloneOnAMulticastLoopback) {
  if (!inPrivateNetwork("ip link set lo up multicast on\n"
                        "ip route add 224.0.0.0/4 dev lo")) {
    return;
  }
  LocalService service;
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url(), kGroupBind)) << tramello.app().log();
  expectGroupHeardAlone(tramello, service);
}

// Loopback as most machines have it, without the MULTICAST flag and with no
// route for multicast: the join and the delivery through it work all the
// same.
TEST_F(ForwardingE2ETest, MulticastGroupIsHeardAloneOnAPlainLoopback) {
  if (!inPrivateNetwork("ip link set lo up")) return;
  LocalService service;
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url(), kGroupBind)) << tramello.app().log();
  expectGroupHeardAlone(tramello, service);
}

// The kernel allows no IPv4 membership at all while Tramello starts: it
// warns and listens, and hears the group once another program has joined
// it, as the warning says.
TEST_F(ForwardingE2ETest, MulticastGroupThatCannotBeJoinedIsWarnedAbout) {
  const char kCap[] = "/proc/sys/net/ipv4/igmp_max_memberships";
  if (!inPrivateNetwork(format("ip link set lo up\necho 0 >%s", kCap))) return;
  LocalService service;
  Forwarder& tramello = forwarder();
  ASSERT_TRUE(tramello.start(service.url(), kGroupBind)) << tramello.app().log();
  EXPECT_EQ(tramello.allMessages(),
            startupMessages(tramello, service.url(), kGroup,
                            {"ATTENZIONE: impossibile unirsi al gruppo multicast 239.255.0.1: i "
                             "datagrammi arrivano solo mentre un altro programma vi e' unito"}));
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{}));

  {
    std::ofstream cap(kCap);
    cap << "20\n";
  }
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ip_mreqn m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  ASSERT_EQ(setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << errno;
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{{"lo", 1}}));
  ASSERT_EQ(sendSessionToGroup(tramello.port()), 0);
  EXPECT_TRUE(tramello.waitForLog("[stato] K1ABC inviato")) << tramello.app().log();
  close(other);
}

}  // namespace
