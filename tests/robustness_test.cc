// The built program against what it must survive: a service that stalls,
// misbehaves or lies about its identity, and a storm of datagrams that are
// not the protocol's. Each test runs its own copy of the binary and checks
// what it logged, that it is still alive and handling contacts, and how
// much memory it holds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "base/result.h"
#include "gtest/gtest.h"
#include "protocol/qso_logged.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

// Under a sanitizer the shadow memory and the freed-memory quarantine make
// the resident set say nothing about the program's own use.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A generous bound: the program itself needs about 13 MiB.
constexpr long kRssBoundKiB = 64 * 1024;

// Resident set of a process in KiB, or -1 when it cannot be read.
long vmRssKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The kernel's count of datagrams dropped for a full receive buffer, for
// the whole machine (other programs' sockets included).
long long udpRcvbufErrors() {
  std::istringstream in(readFile("/proc/net/snmp"));
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind("Udp: ", 0) != 0 || !std::getline(in, values)) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::stoll(value);
    }
  }
  return -1;
}

// The IPv4 UDP socket bound to `port`: bytes waiting in its receive queue
// and datagrams it dropped.
struct UdpQueue {
  long long Bytes = -1;
  long long Drops = -1;
};

UdpQueue udpQueue(int port) {
  std::istringstream in(readFile("/proc/net/udp"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retrnsmt, uid, timeout, inode, ref,
        pointer, drops;
    f >> slot >> local >> remote >> state >> queues >> timer >> retrnsmt >> uid >> timeout >>
        inode >> ref >> pointer >> drops;
    size_t colon = local.rfind(':');
    size_t qcolon = queues.find(':');
    if (colon == std::string::npos || qcolon == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    return {std::stoll(queues.substr(qcolon + 1), nullptr, 16), std::stoll(drops)};
  }
  return {};
}

std::vector<uint8_t> qsoDatagram(const std::string& call) {
  QSOLoggedFields q;
  q.DxCall = call;
  q.TimeOn = {2460000, 43200000, 1};
  return qsoLoggedDatagram(q);
}

// Letters a..z repeated, as the local service sends for --body-size.
std::string pattern(size_t n) {
  std::string s(n, 'a');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// The configuration's members for a run that trusts the local service's
// self-signed certificate or, without `insecureTLS`, verifies it.
ConfigMembers tls(bool insecureTLS) { return {{"insecure_tls", insecureTLS ? "true" : "false"}}; }

// Success once the log holds `message` as a whole line, or as the start of
// one when `prefix`.
testing::AssertionResult waitForLine(const TramelloRun& t, const std::string& message,
                                     std::chrono::milliseconds limit, bool prefix = false) {
  return t.waitForLog(" " + message + (prefix ? "" : "\n"), limit);
}

class Robustness : public E2ETest {};

// A contact upload that stalls for the whole time limit blocks the receive
// loop; what arrives meanwhile waits in the socket. 20 decodes a second for
// the length of the stall are more than the kernel's default receive buffer
// holds (about 256 small datagrams), so the contact sent at the end is
// handled only because the socket asked for a larger buffer. This is also
// the end-to-end case of a service that never answers.
TEST_F(Robustness, ContactSentDuringStalledUploadIsHandledAfterIt) {
  LocalService svc({"--hang", "/api/qso=1"});
  TramelloRun& t = copy();
  ASSERT_TRUE(t.startListening(svc.url()));
  const long long rcvbufErrorsBefore = udpRcvbufErrors();

  t.send(qsoDatagram("K1AAA"));
  ASSERT_TRUE(waitForLine(t, "QSO loggato: K1AAA", 10s, true));
  ASSERT_TRUE(svc.waitForRequests(2, 10s));  // the key check, then the stalled contact
  const auto stallStart = std::chrono::steady_clock::now();

  // Until a second before the limit, so that the stall surely outlasts
  // the burst: 280 datagrams.
  t.send(statusDatagram({}));
  int decodes = 0;
  for (auto next = stallStart; next < stallStart + 14s; next += 50ms) {
    std::this_thread::sleep_until(next);
    DecodeFields f;
    f.Message = "CQ K" + std::to_string(decodes % 10) + "Z" + std::string(1, 'A' + decodes % 26) +
                std::string(1, 'A' + decodes / 26 % 26) + " FN42";
    t.send(decodeDatagram(f));
    ++decodes;
  }
  const UdpQueue waiting = udpQueue(t.port());
  EXPECT_EQ(t.log().find("ERRORE invio"), std::string::npos)
      << "the stall ended before the burst did";
  t.send(qsoDatagram("K2BBB"));

  ASSERT_TRUE(
      waitForLine(t, "  -> ERRORE invio: richiesta fallita: Timeout was reached", 20s, true));
  ASSERT_TRUE(waitForLine(t, "QSO loggato: K2BBB", 10s, true));
  ASSERT_TRUE(waitForLine(t, "  -> inviato: {\"status\":\"ok\"}", 20s));
  std::vector<std::string> contacts;
  for (const auto& r : svc.requests()) {
    if (r.Path == "/api/qso") contacts.push_back(r.Body);
  }
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_NE(contacts[1].find("\"call\":\"K2BBB\""), std::string::npos) << contacts[1];
  const UdpQueue after = udpQueue(t.port());
  EXPECT_EQ(after.Drops, 0);
  std::printf(
      "%d decodes during the stall; %lld bytes waiting before the last contact; socket drops "
      "%lld; kernel RcvbufErrors %lld before, %lld after\n",
      decodes, waiting.Bytes, after.Drops, rcvbufErrorsBefore, udpRcvbufErrors());
}

// One way a service can misbehave, and the line the first contact's upload
// must end with.
struct HostileCase {
  const char* Name;
  std::vector<std::string> ServiceArgs;
  bool InsecureTLS;
  std::string Outcome;  // the start of the line after "QSO loggato"
};

std::string failed(const std::string& what) {
  return "  -> ERRORE invio: richiesta fallita: " + what;
}

std::vector<std::string> elevenRedirects() {
  std::vector<std::string> args = {"--redirect", "/api/qso=308:/r1"};
  for (int i = 1; i <= 10; ++i) {
    args.push_back("--redirect");
    args.push_back("/r" + std::to_string(i) + "=308:/r" + std::to_string(i + 1));
  }
  return args;
}

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class HostileServiceTest : public E2ETest, public testing::WithParamInterface<HostileCase> {};

// Each time: the contact's outcome is logged, the process stays alive with
// a bounded resident set, and a later contact is still read and logged.
TEST_P(HostileServiceTest, ContactOutcomeIsLoggedAndServiceGoesOn) {
  const HostileCase& c = GetParam();
  LocalService svc(c.ServiceArgs);
  TramelloRun& t = copy();
  ASSERT_TRUE(t.startListening(svc.url(), tls(c.InsecureTLS)));

  t.send(qsoDatagram("K1AAA"));
  ASSERT_TRUE(waitForLine(t, "QSO loggato: K1AAA", 10s, true));
  ASSERT_TRUE(waitForLine(t, c.Outcome, 30s, true));
  EXPECT_TRUE(t.running()) << t.stderrText();
  const long rss = vmRssKiB(t.process().pid());
  if (!kSanitized) {
    EXPECT_LT(rss, kRssBoundKiB);
  }
  std::printf("%s: VmRSS %ld KiB after the contact\n", c.Name, rss);

  t.send(qsoDatagram("K2BBB"));
  EXPECT_TRUE(waitForLine(t, "QSO loggato: K2BBB", 10s, true));
  EXPECT_TRUE(t.running()) << t.stderrText();
  // Nothing the service sent is taken for the key or shown beyond what
  // the read limit allows.
  EXPECT_EQ(t.log().find("root:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Robustness, HostileServiceTest,
    testing::Values(HostileCase{"ResetMidRequest",
                                {"--reset", "/api/qso"},
                                true,
                                failed("Failure when receiving data from the peer")},
                    // Only the first 4096 bytes are read; a 200 is still a success.
                    HostileCase{"FiveMegabyteBody",
                                {"--body-size", "/api/qso=5000000"},
                                true,
                                "  -> inviato: " + pattern(4096) + "\n"},
                    HostileCase{"FiveMegabyteChunkedRefusal",
                                {"--answer", "/api/qso=401", "--body-size", "/api/qso=5000000",
                                 "--chunked", "/api/qso"},
                                true,
                                "  -> ERRORE invio: HTTP 401: " + pattern(4096) + "\n"},
                    // A few bytes a second never fill the read limit; the 15 s limit on
                    // the whole request ends it, and the 200 with what came of its body
                    // (about 50 letters) stands.
                    HostileCase{"DrippingBody",
                                {"--drip", "/api/qso=300"},
                                true,
                                "  -> inviato: " + pattern(26)},
                    HostileCase{"ElevenRedirects", elevenRedirects(), true,
                                failed("troppi rinvii (più di 10)")},
                    HostileCase{"RedirectToFileURL",
                                {"--redirect", "/api/qso=307:file:///etc/passwd"},
                                true,
                                failed("rinvio non ammesso (da https solo verso https)")},
                    HostileCase{"SelfSignedCertificateWhileVerifying",
                                {},
                                false,
                                failed("SSL peer certificate or SSH remote key was not OK")}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.Name; });

// Datagrams for the storm: random bytes, valid headers of any message type
// with random bodies, and valid messages of each handled type cut short.
// None makes a contact, so none may cause a log line.
class StormSource {
 public:
  explicit StormSource(uint64_t seed) : rng_(seed) {
    const char* messages[] = {"CQ K1ABC FN42",    "CQ DX K1ABC FN42", "W9XYZ K1ABC -15",
                              "K1ABC W9XYZ R-08", "W9XYZ K1ABC RR73", "CQ POTA EA8/K1ABC IL18ab"};
    for (uint64_t dial : {uint64_t{14074000}, uint64_t{7074000}, uint64_t{0}}) {
      valid_.push_back(statusDatagram({.DialHz = dial}));
    }
    for (const char* m : messages) {
      DecodeFields f;
      f.Message = m;
      valid_.push_back(decodeDatagram(f));
      f.LowConfidence = 0;
      f.OffAir = 0;
      valid_.push_back(decodeDatagram(f));
    }
    QSOLoggedFields q;
    q.TimeOn = {2460000, 43200000, 1};
    q.Rest = true;
    q.MyCall = "IZ2XYZ";
    valid_.push_back(qsoLoggedDatagram(q));
  }

  std::vector<uint8_t> next() {
    for (;;) {
      std::vector<uint8_t> d = candidate();
      if (!parseQSOLogged(d)) return d;
    }
  }

 private:
  std::vector<uint8_t> candidate() {
    std::vector<uint8_t> d;
    switch (rng_() % 4) {
      case 0:
        randomBytes(d, rng_() % 700);
        break;
      case 1: {
        const uint32_t types[] = {0, 1, 2, 3, 5, 6, 12, static_cast<uint32_t>(rng_())};
        WireWriter w;
        w.header(types[rng_() % 8], rng_() % 2 ? "WSJT-X" : "");
        d = std::move(w.bytes);
        randomBytes(d, rng_() % 300);
        break;
      }
      default: {
        d = valid_[rng_() % valid_.size()];
        d.resize(rng_() % d.size());
        break;
      }
    }
    return d;
  }

  void randomBytes(std::vector<uint8_t>& d, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t r = rng_();
      for (size_t k = 0; k < 8 && i + k < n; ++k) d.push_back(static_cast<uint8_t>(r >> (8 * k)));
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::vector<uint8_t>> valid_;
};

// 10^6 datagrams in bursts at full speed, each burst read before the next
// is sent so that the program's parsers see (nearly) all of them rather
// than the kernel dropping them: no crash, no log line, no growth.
TEST_F(Robustness, DatagramStormLeavesNoTraceAndNoGrowth) {
  TramelloRun& t = copy();
  ASSERT_TRUE(t.startListening(unusedServiceURL(), tls(false)));
  const std::string logBefore = t.log();

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(t.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  constexpr int kTotal = 1'000'000;
  constexpr int kWarmUp = 100'000;
  constexpr size_t kBurst = 500;
  StormSource source(20240607);
  std::vector<std::vector<uint8_t>> burst(kBurst);
  std::vector<iovec> iov(kBurst);
  std::vector<mmsghdr> msgs(kBurst);
  long rssAfterWarmUp = 0;
  for (int sent = 0; sent < kTotal;) {
    for (size_t i = 0; i < kBurst; ++i) {
      burst[i] = source.next();
      iov[i] = {burst[i].data(), burst[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (size_t done = 0; done < kBurst;) {
      int n = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(kBurst - done), 0);
      ASSERT_GT(n, 0) << "sendmmsg: " << errno;
      done += static_cast<size_t>(n);
    }
    sent += static_cast<int>(kBurst);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (udpQueue(t.port()).Bytes != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the program stopped reading";
      std::this_thread::sleep_for(100us);
    }
    if (sent == kWarmUp) rssAfterWarmUp = vmRssKiB(t.process().pid());
  }
  close(fd);

  ASSERT_TRUE(t.running()) << t.stderrText();
  const long rssAtEnd = vmRssKiB(t.process().pid());
  const UdpQueue q = udpQueue(t.port());
  EXPECT_EQ(t.log(), logBefore);
  if (!kSanitized) {
    EXPECT_LE(rssAtEnd - rssAfterWarmUp, 4 * 1024)
        << "VmRSS " << rssAfterWarmUp << " KiB after warm-up, " << rssAtEnd << " KiB at the end";
  }
  std::printf(
      "storm: %d datagrams sent, %lld dropped by the kernel; VmRSS %ld KiB after "
      "warm-up, %ld KiB at the end\n",
      kTotal, q.Drops, rssAfterWarmUp, rssAtEnd);

  // The loop still reads: a real contact after the storm is logged.
  t.send(qsoDatagram("K1AAA"));
  EXPECT_TRUE(waitForLine(t, "QSO loggato: K1AAA", 10s, true));
}

}  // namespace
