// forward_to through the built program, over loopback: a socket plays the
// radio program, others the programs behind Tramello that receive its
// stream and answer it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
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

using namespace std::chrono_literals;

std::string asText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A UDP socket on 127.0.0.1 and an ephemeral port.
class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Udp() {
    if (fd_ >= 0) close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  int port() const { return port_; }
  std::string target() const { return format("127.0.0.1:%d", port_); }

  void sendTo(int port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
  }

  struct Got {
    std::string Bytes;
    int FromPort = 0;
  };
  // The next datagram within `limit`, or nullopt.
  std::optional<Got> receive(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::string buf(65536, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return Got{buf, ntohs(from.sin_port)};
  }
  // Every datagram until none comes for `quiet`.
  std::vector<Got> drain(std::chrono::milliseconds quiet) const {
    std::vector<Got> out;
    while (auto g = receive(quiet)) out.push_back(*g);
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A JSON list of the targets.
std::string targetsJson(const std::vector<std::string>& targets) {
  std::string s = "[";
  for (const auto& t : targets) s += (s.size() > 1 ? ",\"" : "\"") + t + "\"";
  return s + "]";
}

size_t contactUploads(const LocalService& service) {
  size_t n = 0;
  for (const auto& r : service.requests()) n += r.Path == "/api/qso";
  return n;
}

class ForwardToE2ETest : public E2ETest {};

// Each wrong forward_to stops the start with its own text.
TEST_F(ForwardToE2ETest, WrongTargetsStopTheStart) {
  TramelloRun& probe = copy();
  const int port = probe.port();
  const std::string bad = "config: config.json non valido: forward_to: ";
  const struct {
    const char* name;
    std::string bind;  // "" for the default
    std::string value;
    std::string line;
  } cases[] = {
      {"a text", "", R"("127.0.0.1:2238")",
       bad + "atteso un array di stringhe, trovato una stringa"},
      {"an object", "", R"({"a":"127.0.0.1:2238"})",
       bad + "atteso un array di stringhe, trovato un oggetto"},
      {"a number in the list", "", R"(["127.0.0.1:2238",7])",
       bad + "elemento 2: atteso una stringa, trovato un numero"},
      {"a list in the list", "", R"([["127.0.0.1:2238"]])",
       bad + "elemento 1: atteso una stringa, trovato un array"},
      {"nine targets", "",
       targetsJson({"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4", "127.0.0.1:5",
                    "127.0.0.1:6", "127.0.0.1:7", "127.0.0.1:8", "127.0.0.1:9"}),
       bad + "al massimo 8 destinazioni, trovate 9"},
      {"no port", "", R"(["127.0.0.1"])", bad + "127.0.0.1: atteso host:porta"},
      {"empty port", "", R"(["logger:"])", bad + "logger:: atteso host:porta"},
      {"no host", "", R"([":2238"])", bad + ":2238: atteso host:porta"},
      {"IPv6 without brackets", "", R"(["::1:2238"])", bad + "::1:2238: atteso host:porta"},
      {"not IPv6 in brackets", "", R"(["[logger]:2238"])",
       bad + "[logger]:2238: atteso host:porta"},
      {"port not a number", "", R"(["127.0.0.1:x"])", bad + "127.0.0.1:x: atteso host:porta"},
      {"port 0", "", R"(["127.0.0.1:0"])", bad + "127.0.0.1:0: porta 0 non ammessa"},
      {"port too large", "", R"(["127.0.0.1:65536"])",
       bad + "127.0.0.1:65536: porta fuori da 1..65535"},
      {"IPv4 group", "", R"(["239.255.0.1:2238"])",
       bad + "239.255.0.1:2238: indirizzo multicast (i programmi su un gruppo lo ascoltano senza "
             "inoltro)"},
      {"IPv6 group", "", R"(["[ff02::1]:2238"])",
       bad + "[ff02::1]:2238: indirizzo multicast (i programmi su un gruppo lo ascoltano senza "
             "inoltro)"},
      {"itself", "", targetsJson({format("127.0.0.1:%d", port)}),
       bad + format("127.0.0.1:%d: e' un indirizzo su cui Tramello ascolta: un cerchio", port)},
      {"itself by name", "", targetsJson({format("localhost:%d", port)}),
       bad + format("localhost:%d: e' un indirizzo su cui Tramello ascolta: un cerchio", port)},
      {"any local address when bound to all", "0.0.0.0",
       targetsJson({format("127.0.0.2:%d", port)}),
       bad + format("127.0.0.2:%d: e' un indirizzo su cui Tramello ascolta: un cerchio", port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TramelloRun& run = copy();
    ConfigMembers members = {{"forward_to", c.value}, {"udp_port", std::to_string(port)}};
    if (!c.bind.empty()) members.push_back({"udp_bind", "\"" + c.bind + "\""});
    run.configure(unusedServiceURL(), members);
    EXPECT_EQ(run.run(), 1);
    Lines got = run.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.line) << run.log();
  }
  // Another port on the same address is no loop.
  TramelloRun& fine = copy();
  Udp target;
  ASSERT_TRUE(
      fine.startListening(unusedServiceURL(), {{"forward_to", targetsJson({target.target()})}}));
}

// forward_to is checked with the rest of the configuration: a mistake
// stops Tramello before any request reaches the service, so that a
// supervisor restarting it does not ping the service every few seconds.
TEST_F(ForwardToE2ETest, MistakesStopBeforeTheService) {
  LocalService service;
  TramelloRun& probe = copy();
  const int port = probe.port();
  const std::string bad = "config: config.json non valido: forward_to: ";
  const std::string loop = ": e' un indirizzo su cui Tramello ascolta: un cerchio";
  const struct {
    const char* name;
    std::vector<std::string> targets;
    std::string line;
  } cases[] = {
      {"repeated",
       {"127.0.0.1:2238", "127.0.0.1:2239", "localhost:2238"},
       bad + "localhost:2238 ripetuto"},
      {"0.0.0.0 on the listening port",
       {format("0.0.0.0:%d", port)},
       bad + format("0.0.0.0:%d", port) + loop},
      {"0 on the listening port", {format("0:%d", port)}, bad + format("0:%d", port) + loop},
      {"a blank before the port", {"127.0.0.1 :2238"}, bad + "127.0.0.1 :2238: atteso host:porta"},
      {"a blank before the host", {" 127.0.0.1:2238"}, bad + " 127.0.0.1:2238: atteso host:porta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TramelloRun& run = copy();
    run.configure(service.url(),
                  {{"forward_to", targetsJson(c.targets)}, {"udp_port", std::to_string(port)}});
    EXPECT_EQ(run.run(), 1);
    Lines got = run.messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), c.line) << run.log();
  }
  EXPECT_TRUE(service.requests().empty());
}

// A target that is where another configuration in the same folder listens
// is that station: named at start, and the stream goes there as told.
// What is not a station (a file that is not valid, one without a key, this
// very file under another name) is passed over in silence.
TEST_F(ForwardToE2ETest, TargetThatIsAnotherStationIsNamed) {
  TramelloRun& a = copy();
  Udp b, c, d, e;
  const std::string dir = a.dir();
  auto station = [&](const std::string& name, const std::string& json) {
    std::ofstream(dir + "/" + name) << json;
  };
  station("k1abc.json", format(R"({"api_key":"b","udp_port":%d})", b.port()));
  // On every address: it hears 127.0.0.1 too.
  station("w9xyz.json", format(R"({"api_key":"c","udp_port":%d,"udp_bind":"0.0.0.0"})", c.port()));
  station("broken.json", format(R"({"api_key":"d","udp_port":%d)", d.port()));
  station("nokey.json", format(R"({"udp_port":%d})", e.port()));
  ASSERT_TRUE(a.startListening(
      unusedServiceURL(),
      {{"forward_to", targetsJson({b.target(), c.target(), d.target(), e.target()})}}));
  const std::string tail = ": i suoi contatti e report andrebbero anche al suo account";
  EXPECT_EQ(a.count("ATTENZIONE: forward_to: "), 2u) << a.log();
  EXPECT_EQ(a.count("ATTENZIONE: forward_to: " + b.target() + " e' la stazione k1abc.json" + tail),
            1u)
      << a.log();
  EXPECT_EQ(a.count("ATTENZIONE: forward_to: " + c.target() + " e' la stazione w9xyz.json" + tail),
            1u)
      << a.log();
  // The stream goes there all the same.
  a.send(statusDatagram({}));
  EXPECT_TRUE(b.receive(5s));
}

// A fault in a station's own file names that file, not config.json; it is
// told in that station's own log.
TEST_F(ForwardToE2ETest, FaultNamesTheFileRead) {
  TramelloRun& run = copy();
  const std::string path = run.dir() + "/k1abc.json";
  auto lastMessage = [&] {
    std::ifstream in(run.dir() + "/k1abc.log");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.substr(std::min<size_t>(20, last.size()));
  };
  std::ofstream(path) << R"({"api_key":"k","forward_to":["127.0.0.1:2238","127.0.0.1:2238"]})";
  EXPECT_EQ(run.run({"-config", path}), 1);
  EXPECT_EQ(lastMessage(), "config: k1abc.json non valido: forward_to: 127.0.0.1:2238 ripetuto");

  std::ofstream(path) << R"({"api_key":"k","station_call":""})";
  EXPECT_EQ(run.run({"-config", path}), 1);
  EXPECT_EQ(lastMessage(), "config: k1abc.json non valido: station_call: vuoto");
}

// The stream reaches every program behind Tramello unchanged and in
// order, whatever Tramello makes of it; their answers reach the radio
// program that the answer names, from Tramello's own port, and nothing
// else gets through; a relay that sends the stream back uploads nothing
// twice; and a slow upload holds up none of it.
TEST_F(ForwardToE2ETest, StreamGoesOutAndRepliesComeBack) {
  // Every contact upload takes 10 s.
  LocalService service({"--delay", "/api/qso=10000"});
  Udp radio, map, logger, stranger;
  // A target that is not listening: its port was free a moment ago.
  const int deaf = freeUdpPort();
  TramelloRun& tramello = copy();
  ASSERT_TRUE(tramello.startListening(
      service.url(), {{"forward_to", targetsJson({map.target(), format("127.0.0.1:%d", deaf),
                                                  logger.target()})}}));
  EXPECT_EQ(tramello.count(format("[stato] Inoltro a: %s, 127.0.0.1:%d, %s", map.target().c_str(),
                                  deaf, logger.target().c_str())),
            1u);

  QSOLoggedFields qso;
  qso.DxCall = "K1ABC";
  qso.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  qso.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  DecodeFields decode;
  decode.Message = "CQ K1ABC FN42";
  const std::string status = asText(statusDatagram({}));
  const std::vector<std::string> stream = {
      status,
      asText(decodeDatagram(decode)),
      asText(WireWriter().header(99).u32(7).bytes),        // a type Tramello does not read
      asText(WireWriter().header(1).bytes).substr(0, 10),  // cut short in its header
      asText(qsoLoggedDatagram(qso)),
      std::string(9000, 'x'),  // over the buffer: passed on as its first 8192 bytes
  };
  for (const auto& d : stream) radio.sendTo(tramello.port(), d);

  std::vector<std::string> want = stream;
  want.back().resize(8192);
  for (Udp* program : {&map, &logger}) {
    std::vector<std::string> got;
    for (const auto& g : program->drain(500ms)) got.push_back(g.Bytes);
    EXPECT_EQ(got, want) << "at port " << program->port();
  }

  // While the contact's upload waits for the service, the stream flows.
  ASSERT_TRUE(tramello.waitForLog("QSO loggato: K1ABC"));
  radio.sendTo(tramello.port(), status);
  const auto sentAt = std::chrono::steady_clock::now();
  for (Udp* program : {&map, &logger}) {
    auto got = program->receive(1s);
    ASSERT_TRUE(got) << "at port " << program->port();
    EXPECT_EQ(got->Bytes, status);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, 1s);
  EXPECT_EQ(tramello.count("[stato] K1ABC inviato"), 0u) << "the upload was still running";
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato — 1 QSO"));
  EXPECT_EQ(contactUploads(service), 1u);

  // Where Tramello forwards to the map from: only the map may answer there.
  radio.sendTo(tramello.port(), status);
  auto fromTramello = map.receive(2s);
  ASSERT_TRUE(fromTramello);
  ASSERT_TRUE(logger.receive(2s));
  const int mapSide = fromTramello->FromPort;

  const std::string reply = asText(WireWriter().header(4, "tramello_send").u32(1512).bytes);
  const std::string otherId = asText(WireWriter().header(4, "altro").u32(1512).bytes);
  map.sendTo(mapSide, otherId);     // no radio program has that id
  stranger.sendTo(mapSide, reply);  // not the map: the socket takes nothing from it
  map.sendTo(mapSide, reply);
  auto back = radio.receive(2s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Bytes, reply);
  EXPECT_EQ(back->FromPort, tramello.port());
  EXPECT_FALSE(radio.receive(500ms)) << "only the map's reply with the radio program's id";

  // The logger relays everything it receives back to Tramello: a loop.
  const size_t mark = tramello.mark();
  radio.sendTo(tramello.port(), asText(qsoLoggedDatagram(qso)));
  auto relayed = logger.receive(2s);
  ASSERT_TRUE(relayed);
  ASSERT_TRUE(map.receive(2s));
  logger.sendTo(tramello.port(), relayed->Bytes);
  ASSERT_TRUE(tramello.waitForLog(
      format("ATTENZIONE: inoltro in cerchio: un datagramma e' tornato da 127.0.0.1:%d, in "
             "forward_to: quel programma lo rimanda indietro",
             logger.port()),
      10s, mark));
  EXPECT_FALSE(map.receive(500ms)) << "what came back is not forwarded again";
  ASSERT_TRUE(tramello.waitForLog("[stato] K1ABC inviato — 2 QSO", 20s, mark));
  EXPECT_EQ(contactUploads(service), 2u);
  EXPECT_EQ(tramello.count("QSO loggato: K1ABC"), 2u);
  // The target that never listened cost nothing and was never a loss.
  EXPECT_EQ(tramello.count("datagrammi non inoltrati"), 0u) << tramello.log();
}

// A target answering the first datagram of a radio program never heard
// before at once: the table holds the program's address before the target
// hears the datagram, so the answer always reaches it.
TEST_F(ForwardToE2ETest, ImmediateAnswerToANewProgramArrives) {
  Udp map;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(
      tramello.startListening(unusedServiceURL(), {{"forward_to", targetsJson({map.target()})}}));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Udp radio;  // a new address too, as a program started anew
    const std::string id = format("programma %d", i);
    radio.sendTo(tramello.port(), asText(statusDatagram({.Id = id})));
    auto heard = map.receive(2s);
    ASSERT_TRUE(heard);
    const std::string answer = asText(WireWriter().header(4, id).u32(1512).bytes);
    map.sendTo(heard->FromPort, answer);
    auto back = radio.receive(2s);
    ASSERT_TRUE(back) << "the answer to a new program's first datagram was dropped";
    EXPECT_EQ(back->Bytes, answer);
  }
}

// The same bytes from another address are an echo, dropped; the loop is
// told only when it is one: two radio programs with the same Heartbeat, or
// one restarted on a new port, are not; a relay that is not a target is,
// at its third echo in a row, once.
TEST_F(ForwardToE2ETest, OnlyARealLoopIsTold) {
  Udp radio, twin, restarted, map, relay;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(
      tramello.startListening(unusedServiceURL(), {{"forward_to", targetsJson({map.target()})}}));
  const std::string heartbeat = asText(WireWriter().header(0, "WSJT-X").u32(3).text("2.6.1").bytes);
  const std::string loopText = "ATTENZIONE: inoltro in cerchio";
  // What the map gets, after the last datagram of a step has come through.
  auto mapGets = [&](const std::string& last) {
    std::vector<std::string> got;
    while (auto g = map.receive(2s)) {
      got.push_back(g->Bytes);
      if (g->Bytes == last) break;
    }
    return got;
  };

  // Two programs with the same id send the same Heartbeat; then one starts
  // again on another port and sends it once more.
  DecodeFields decode;
  decode.Message = "CQ K1ABC FN42";
  const std::string after = asText(decodeDatagram(decode));
  radio.sendTo(tramello.port(), heartbeat);
  twin.sendTo(tramello.port(), heartbeat);
  restarted.sendTo(tramello.port(), heartbeat);
  radio.sendTo(tramello.port(), after);
  EXPECT_EQ(mapGets(after), (std::vector<std::string>{heartbeat, after}));
  EXPECT_EQ(tramello.count(loopText), 0u) << tramello.log();

  // A relay sends the stream back from a port of its own.
  std::vector<std::string> stream;
  for (int i = 0; i < 4; ++i) {
    decode.Message = format("CQ K%dABC FN42", i);
    stream.push_back(asText(decodeDatagram(decode)));
    radio.sendTo(tramello.port(), stream.back());
  }
  EXPECT_EQ(mapGets(stream.back()), stream);
  for (const auto& d : stream) relay.sendTo(tramello.port(), d);
  const std::string told = format(
      "ATTENZIONE: inoltro in cerchio: un datagramma e' tornato da 127.0.0.1:%d, un "
      "programma che inoltra di nuovo il flusso (un altro Tramello?): ss -uapn lo nomina",
      relay.port());
  ASSERT_TRUE(tramello.waitForLog(told));
  decode.Message = "CQ W9XYZ EN52";
  const std::string last = asText(decodeDatagram(decode));
  radio.sendTo(tramello.port(), last);
  EXPECT_EQ(mapGets(last), std::vector<std::string>{last}) << "echoes are not forwarded";
  EXPECT_EQ(tramello.count(loopText), 1u) << tramello.log();
}

// While the service does not answer, contacts queue up to 1 000 behind the
// one in flight; the next one is lost, with its line, and the stream goes
// on. Each is logged when handed over, not when its upload comes; a stop
// says how many queued ones it loses.
TEST_F(ForwardToE2ETest, FullContactQueueLosesOnlyWhatIsBeyond) {
  LocalService service({"--hang", "/api/qso"});
  Udp radio, map;
  TramelloRun& tramello = copy();
  ASSERT_TRUE(
      tramello.startListening(service.url(), {{"forward_to", targetsJson({map.target()})}}));
  auto contact = [](int i) {
    QSOLoggedFields q;
    q.DxCall = format("K%04d", i);
    q.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
    q.TimeOff = q.TimeOn;
    return asText(qsoLoggedDatagram(q));
  };
  radio.sendTo(tramello.port(), contact(0));
  ASSERT_TRUE(tramello.waitForLog("QSO loggato: K0000"));
  // 1 000 to wait, then one more; sent in steps, so that the socket's
  // buffer takes them all.
  size_t forwarded = map.drain(200ms).size();
  for (int i = 1; i <= 1001; ++i) {
    radio.sendTo(tramello.port(), contact(i));
    if (i % 50 == 0) forwarded += map.drain(20ms).size();
  }
  forwarded += map.drain(500ms).size();
  EXPECT_EQ(forwarded, 1002u) << "every contact is passed on";
  ASSERT_TRUE(tramello.waitForLog("ATTENZIONE: contatto K1001 non inviato: coda piena", 10s));
  EXPECT_EQ(tramello.count("coda piena"), 1u);
  EXPECT_EQ(tramello.count("QSO loggato: K1000"), 1u) << "logged while it waits its turn";
  Lines lines = tramello.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "QSO loggato: K1001  FN42  14.074000 MHz  2023-02-24T12:00:00Z");
  EXPECT_EQ(lines.back(), "ATTENZIONE: contatto K1001 non inviato: coda piena");

  EXPECT_EQ(tramello.stop(), 0);
  lines = tramello.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"ATTENZIONE: 1000 contatti non inviati vanno persi (retry_failed false)",
                   "=== Tramello chiuso ==="}));
}

// One contact queued behind the one in flight is one lost at a stop, said
// so in the singular; none queued, no line.
TEST_F(ForwardToE2ETest, StopSaysHowManyQueuedContactsItLoses) {
  const struct {
    int contacts;
    const char* line;  // before the banner; "" for none
  } rows[] = {
      {1, ""},
      {2, "ATTENZIONE: 1 contatto non inviato va perso (retry_failed false)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contacts);
    LocalService service({"--hang", "/api/qso"});
    Udp map;
    TramelloRun& tramello = copy();
    ASSERT_TRUE(
        tramello.startListening(service.url(), {{"forward_to", targetsJson({map.target()})}}));
    for (int i = 0; i < row.contacts; ++i) {
      QSOLoggedFields q;
      q.DxCall = format("K%04d", i);
      q.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
      q.TimeOff = q.TimeOn;
      tramello.send(qsoLoggedDatagram(q));
    }
    ASSERT_TRUE(tramello.waitForLog(format("QSO loggato: K%04d", row.contacts - 1)));
    ASSERT_TRUE(service.waitForRequests(2, 10s));  // the key check, the first contact
    EXPECT_EQ(tramello.stop(), 0);
    Lines want = {"=== Tramello chiuso ==="};
    if (*row.line) want.insert(want.begin(), row.line);
    Lines lines = tramello.messages();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(Lines(lines.end() - static_cast<long>(want.size()), lines.end()), want);
  }
}

}  // namespace

namespace {

// The contacts' calls in `lines`, each as often as it comes.
std::multiset<std::string> callsIn(const Lines& lines, const std::string& prefix) {
  std::multiset<std::string> out;
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) out.insert(l.substr(prefix.size(), 5));
  }
  return out;
}

// A burst of contacts while every upload hangs, then a stop: the receive
// thread never waits for the disk or the service, so a decode sent in the
// burst is passed on at once; every contact on disk has its line, and the
// next start sends each of them once.
TEST_F(ForwardToE2ETest, BurstThenStopKeepsEveryLoggedContactAndTheStreamFlows) {
  constexpr int kBurst = 300;
  Udp radio, map;
  TramelloRun& tramello = copy();
  const ConfigMembers members = {{"forward_to", targetsJson({map.target()})},
                                 {"retry_failed", "true"}};
  auto contact = [](int i) {
    QSOLoggedFields q;
    q.DxCall = format("K%04d", i);
    q.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
    q.TimeOff = q.TimeOn;
    return asText(qsoLoggedDatagram(q));
  };
  DecodeFields decode;
  decode.Message = "CQ K1ABC FN42";
  const std::string decodeBytes = asText(decodeDatagram(decode));
  {
    LocalService hung({"--hang", "/api/qso"});
    ASSERT_TRUE(tramello.startListening(hung.url(), members));
    bool decodeArrived = false;
    for (int i = 0; i < kBurst; ++i) {
      radio.sendTo(tramello.port(), contact(i));
      if (i == kBurst / 2) {
        radio.sendTo(tramello.port(), decodeBytes);
        // Behind 150 contacts' writes and a hanging upload.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (!decodeArrived && std::chrono::steady_clock::now() < deadline) {
          auto got = map.receive(100ms);
          decodeArrived = got && got->Bytes == decodeBytes;
        }
      }
      if (i % 50 == 0) map.drain(5ms);
    }
    EXPECT_TRUE(decodeArrived) << "the decode was held up";
    EXPECT_LE(contactUploads(hung), 1u) << "uploads hang: at most the first is under way";
    EXPECT_EQ(tramello.stop(), 0);
  }
  const Lines first = tramello.messages();
  const auto logged = callsIn(first, "QSO loggato: ");
  std::multiset<std::string> onDisk;
  for (const auto& e : std::filesystem::directory_iterator(tramello.dir() + "/outbox")) {
    if (e.is_regular_file()) onDisk.insert(e.path().filename().string().substr(21, 5));
  }
  EXPECT_GT(onDisk.size(), 0u);
  for (const std::string& call : onDisk) EXPECT_EQ(logged.count(call), 1u) << call;
  EXPECT_EQ(logged, onDisk) << "a contact logged is on disk, and only once";

  LocalService up;
  const size_t mark = tramello.mark();
  ASSERT_TRUE(tramello.startListening(up.url(), members));
  ASSERT_TRUE(tramello.waitUntil([&] { return contactUploads(up) >= onDisk.size(); },
                                 "every kept contact sent"));
  std::this_thread::sleep_for(1s);
  std::multiset<std::string> received;
  for (const auto& r : up.requests()) {
    if (r.Path == "/api/qso") received.insert(r.Body.substr(9, 5));
  }
  EXPECT_EQ(received, onDisk) << "each kept contact once";
  EXPECT_EQ(callsIn(tramello.messages(mark), "  -> inviato (reinvio) ").size(), onDisk.size());
}

}  // namespace
