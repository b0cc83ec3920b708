// Contacts and reception reports through the built program: datagrams sent
// to a running copy of tramello, what the local HTTPS service received, and
// the log lines in between. Every run uses a recognisable key, and no run
// may ever write it.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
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

std::string asText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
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

// The messages logged since the listening line.
Lines sinceListening(const TramelloRun& run) { return run.messagesAfter(run.listening()); }
// Every message logged since the version line that follows the start
// banner (OperatorE2ETest checks that line).
Lines sinceStart(const TramelloRun& run) { return run.messagesAfter(" — configurazione "); }

// What a run bound to `bind` logs from its settings to its listening line
// when the service at `url` accepts the key; `warnings` come just before
// the listening line.
Lines startupMessages(const TramelloRun& run, const std::string& url, const std::string& bind,
                      const Lines& warnings = {}) {
  Lines out = {
      "Server : " + url,
      "Rete Ondivia (report ricezione): true",
      format("UDP    : %s:%d", bind.c_str(), run.port()),
      "Outbox: spenta (retry_failed false): un invio fallito non sara' ripetuto",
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

class UploadE2ETest : public E2ETest {};

// "METHOD PATH" of each request the service received.
Lines requestLines(const LocalService& service) {
  Lines out;
  for (const auto& r : service.requests()) out.push_back(r.Method + " " + r.Path);
  return out;
}

TEST_F(UploadE2ETest, ContactIsLoggedAndUploadedAsSent) {
  LocalService service;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url()));

  QSOLoggedFields qso = contact("K1ABC");
  qso.Comments = "73 <GL> è";
  tramello.send(qsoLoggedDatagram(qso));
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato"));

  EXPECT_EQ(sinceStart(tramello),
            startupMessages(tramello, service.url(), "127.0.0.1") +
                Lines({loggedLine("K1ABC"), kSent, "[stato] K1ABC inviato — 1 QSO (HH:MM)"}));

  auto requests = service.requests();
  ASSERT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
  EXPECT_EQ(
      requests[1].Body,
      R"({"call":"K1ABC","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
      R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":"73 \u003cGL\u003e è"})");
  EXPECT_EQ(requests[1].Headers["X-Api-Key"], kTestKey);
}

TEST_F(UploadE2ETest, OnlyWholeQSOLoggedMessagesMakeLines) {
  LocalService service;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url()));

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

  ASSERT_TRUE(tramello.waitForLog("[stato] I2ABC inviato"));
  EXPECT_TRUE(tramello.running());
  EXPECT_EQ(sinceListening(tramello),
            (Lines{loggedLine("I2ABC"), kSent, "[stato] I2ABC inviato — 1 QSO (HH:MM)"}));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

TEST_F(UploadE2ETest, FailuresAreLoggedAndNotCounted) {
  // Nothing listens on the service's port at start; a service that refuses
  // contacts comes up later, and then one that takes them, on that port.
  const int servicePort = freeTcpPort();
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(format("https://127.0.0.1:%d", servicePort)));
  Lines startup = sinceStart(tramello);
  ASSERT_EQ(startup.size(), 6u) << joined(startup);
  EXPECT_TRUE(startup[4].starts_with("ATTENZIONE: verifica chiave/server fallita: ")) << startup[4];

  tramello.send(qsoLoggedDatagram(contact("W9XYZ")));
  ASSERT_TRUE(tramello.waitForLog("[stato] Ultimo invio FALLITO: W9XYZ"));

  auto refusing = std::make_unique<LocalService>(
      std::vector<std::string>{"--answer", "/api/qso=401:denied"}, servicePort);
  tramello.send(qsoLoggedDatagram(contact("K1ABC")));
  ASSERT_TRUE(tramello.waitForLog("[stato] Ultimo invio FALLITO: K1ABC"));
  const Lines refused = requestLines(*refusing);
  refusing.reset();

  // Its connection to the refusing service is gone; the next one is made
  // afresh.
  LocalService taking({}, servicePort);
  tramello.send(qsoLoggedDatagram(contact("I2ABC")));
  ASSERT_TRUE(tramello.waitForLog("[stato] I2ABC inviato"));

  Lines lines = sinceListening(tramello);
  ASSERT_EQ(lines.size(), 11u) << joined(lines);
  // The text of a connection failure is the HTTP library's.
  EXPECT_TRUE(lines[1].starts_with("  -> ERRORE invio: ")) << lines[1];
  EXPECT_FALSE(lines[1].starts_with("  -> ERRORE invio: HTTP")) << lines[1];
  lines[1] = "  -> ERRORE invio: (connessione)";
  // Both failures would have been kept with the option on; the line says so.
  const std::string unkept = "  -> non conservato: con \"retry_failed\": true in " +
                             tramello.dir() + "/config.json verrebbe inviato di nuovo";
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
  EXPECT_EQ(refused + requestLines(taking), (Lines{"POST /api/qso", "POST /api/qso"}));
}

TEST_F(UploadE2ETest, ContactDuringSlowUploadWaitsForIt) {
  LocalService service({"--delay", "/api/qso=2000"});
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url()));

  tramello.send(qsoLoggedDatagram(contact("K1ABC")));
  // The key check and the first upload, which the service now holds.
  ASSERT_TRUE(service.waitForRequests(2, 10s));
  tramello.send(qsoLoggedDatagram(contact("W9XYZ")));

  ASSERT_TRUE(tramello.waitForLog("[stato] W9XYZ inviato"));
  EXPECT_EQ(sinceListening(tramello), (Lines{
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
TEST_F(UploadE2ETest, ReportsGoOutInOneSilentBatchOnlyWhenOn) {
  LocalService offService, onService;
  TramelloRun& off = copy();
  ASSERT_TRUE(off.startListening(offService.url(), {{"report_all", "false"}}));
  TramelloRun& on = copy();
  ASSERT_TRUE(on.startListening(onService.url()));

  auto decode = [](const std::string& message, int32_t snr, uint32_t deltaHz) {
    DecodeFields f;
    f.Message = message;
    f.Snr = snr;
    f.DeltaHz = deltaHz;
    return decodeDatagram(f);
  };
  for (TramelloRun* run : {&off, &on}) {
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
  EXPECT_EQ(requests[1].Headers["X-Api-Key"], kTestKey);
  EXPECT_EQ(requestLines(offService), (Lines{"GET /api/ping"}));

  // Nothing about reports is ever logged: after the listening line, only
  // the stop banner.
  for (TramelloRun* run : {&off, &on}) {
    EXPECT_EQ(run->stop(), 0);
    EXPECT_EQ(sinceListening(*run), (Lines{"=== Tramello chiuso ==="}));
  }
}

// Multicast, each case in a network namespace of its own where nothing else
// has joined the group. The radio program sends to 239.255.0.1 through
// loopback; Tramello listens on that group alone.
const char kGroup[] = "239.255.0.1";
const ConfigMembers kGroupBind = {{"udp_bind", "\"239.255.0.1\""}};

// tramello_send plays a short session to the group through loopback: a
// Status, three cycles of decodes and a contact with K1ABC. Its exit status.
int sendSessionToGroup(int port) {
  Process sender(TRAMELLO_SEND_BIN, {"--host", kGroup, "--port", std::to_string(port),
                                     "--interface", "lo", "session", "--pace-ms", "0"});
  return sender.wait(20s).value_or(-1);
}

void expectGroupHeardAlone(TramelloRun& tramello, const LocalService& service) {
  // Tramello's own membership, and nobody else's.
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{{"lo", 1}}));
  ASSERT_EQ(sendSessionToGroup(tramello.port()), 0);
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato"));

  // The log of a correct set-up, as for any other address, and where the
  // group was joined.
  Lines lines = sinceStart(tramello);
  ASSERT_EQ(lines.size(), 12u) << joined(lines);
  // The contact's time is the session's own.
  EXPECT_TRUE(lines[9].starts_with("QSO loggato: K1ABC  FN42  14.074000 MHz  ")) << lines[9];
  lines[9] = loggedLine("K1ABC");
  EXPECT_EQ(lines,
            startupMessages(tramello, service.url(), kGroup,
                            {"[stato] Unito al gruppo 239.255.0.1 su: lo"}) +
                Lines({"[stato] Programma radio tramello_send: stazione IZ2XYZ",
                       loggedLine("K1ABC"), kSent, "[stato] K1ABC inviato — 1 QSO (HH:MM)"}));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// Loopback set up to carry multicast: the MULTICAST flag and a route for
// the IPv4 groups.
TEST_F(UploadE2ETest, MulticastGroupIsHeardAloneOnAMulticastLoopback) {
  if (!inPrivateNetwork("ip link set lo up multicast on\n"
                        "ip route add 224.0.0.0/4 dev lo")) {
    return;
  }
  LocalService service;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url(), kGroupBind));
  expectGroupHeardAlone(tramello, service);
}

// Loopback as most machines have it, without the MULTICAST flag and with no
// route for multicast: the join and the delivery through it work all the
// same.
TEST_F(UploadE2ETest, MulticastGroupIsHeardAloneOnAPlainLoopback) {
  if (!inPrivateNetwork("ip link set lo up")) return;
  LocalService service;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url(), kGroupBind));
  expectGroupHeardAlone(tramello, service);
}

// The kernel allows no IPv4 membership at all while Tramello starts: it
// warns and listens, another program's membership is no help, and once the
// kernel allows it Tramello joins at a tick of its own and says so.
TEST_F(UploadE2ETest, MulticastGroupThatCannotBeJoinedIsWarnedAbout) {
  const char kCap[] = "/proc/sys/net/ipv4/igmp_max_memberships";
  if (!inPrivateNetwork(format("ip link set lo up\necho 0 >%s", kCap))) return;
  LocalService service;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(service.url(), kGroupBind));
  EXPECT_EQ(
      sinceStart(tramello),
      startupMessages(tramello, service.url(), kGroup,
                      {"ATTENZIONE: gruppo 239.255.0.1: troppe interfacce (1), non unito su: lo",
                       "ATTENZIONE: impossibile unirsi al gruppo multicast 239.255.0.1 su "
                       "alcuna interfaccia: nessun datagramma arrivera'"}));
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{}));

  {
    std::ofstream cap(kCap);
    cap << "1\n";
  }
  // The only membership the kernel allows is another program's: the group
  // comes in on lo, but not for Tramello.
  int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ip_mreqn m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  m.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
  ASSERT_EQ(setsockopt(other, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << errno;
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{{"lo", 1}}));
  ASSERT_EQ(sendSessionToGroup(tramello.port()), 0);
  EXPECT_FALSE(tramello.waitForLog("QSO loggato", 2s));
  close(other);

  // The first tick after the cap allows it, within 30 s.
  {
    std::ofstream cap(kCap);
    cap << "20\n";
  }
  ASSERT_TRUE(tramello.waitForLog("[stato] Unito al gruppo 239.255.0.1 su: lo", 35s));
  ASSERT_EQ(sendSessionToGroup(tramello.port()), 0);
  EXPECT_TRUE(tramello.waitForLog("[stato] K1ABC inviato"));
}

}  // namespace
