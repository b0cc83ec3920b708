// The datagram sender, run as a program against a socket of the test's own:
// what it sends must read back through the service's parsers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "protocol/qso_logged.h"
#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "support/network_namespace.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// A UDP socket on a free loopback port that collects what arrives.
class UdpSink {
 public:
  // A constructor cannot return a failure, so port_ stays 0 when there is no socket or the bind
  // fails. Tests check port() before anything else.
  explicit UdpSink(int family) {
    fd_ = socket(family, SOCK_DGRAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one. That keeps test runs from
    // colliding on a fixed port.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    // Reads back which port was picked; len goes in as the size of the address and comes out as
    // the size written.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // A socket on a free port of every address that has joined `group` on
  // `interface` alone.
  UdpSink(const std::string& group, const std::string& interface) {
    in_addr g4;
    in6_addr g6;
    // An unknown interface gives index 0, which leaves the choice of interface to the kernel when
    // joining.
    const unsigned index = if_nametoindex(interface.c_str());
    if (inet_pton(AF_INET, group.c_str(), &g4) == 1) {
      fd_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ip_mreqn m{};
      m.imr_multiaddr = g4;
      // Membership is asked for by index, so the group is joined on this interface whatever the
      // routing table says. The join is done before the tests send, since only members receive the
      // group's datagrams.
      m.imr_ifindex = static_cast<int>(index);
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        return;
      }
    } else if (inet_pton(AF_INET6, group.c_str(), &g6) == 1) {
      fd_ = socket(AF_INET6, SOCK_DGRAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      ipv6_mreq m{};
      m.ipv6mr_multiaddr = g6;
      m.ipv6mr_interface = index;
      if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) != 0) {
        return;
      }
    }
    // If group was no address at all, fd_ is still -1, getsockname fails and ss stays zero, so
    // port_ ends up 0 like after the early returns.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~UdpSink() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }  // 0 when the socket could not be bound

  // The next datagram, or nullopt when none arrives within `limit`; its
  // sender into `from` when not null.
  std::optional<std::vector<uint8_t>> next(std::chrono::milliseconds limit,
                                           sockaddr_storage* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error look the same to the caller. Datagrams that came before the call
    // are still queued in the socket, so a test may run the program to its end and read
    // afterwards.
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    sockaddr_storage sender{};
    socklen_t len = sizeof sender;
    ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) return std::nullopt;
    if (from) *from = sender;
    // Cut to the received length, because the parsers must see the exact datagram. An empty
    // datagram gives an empty vector, not nullopt.
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  // Sends `bytes` to `to`.
  void answer(const sockaddr_storage& to, const std::vector<uint8_t>& bytes) {
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs the program to its end and returns its exit status, or -1 when wait yields none. -1 is none
// of the statuses the program returns, so such a run fails the comparison in the test.
int runSend(std::vector<std::string> args, const std::string& errPath = "/dev/null") {
  ProcessOptions opts;
  opts.stderrPath = errPath;
  Process p(TRAMELLO_SEND_BIN, std::move(args), opts);
  return p.wait(20s).value_or(-1);
}

// One socket serves all the commands in turn. Each run's datagram is read before the next run
// starts, so a missing one cannot be hidden by its successor.
TEST(TramelloSend, CommandsReadBack) {
  UdpSink sink(AF_INET);
  ASSERT_NE(sink.port(), 0);
  const std::string port = std::to_string(sink.port());

  ASSERT_EQ(runSend({"--port", port, "status", "14074000"}), 0);
  auto status = sink.next(5s);
  ASSERT_TRUE(status);
  std::optional<StatusMessage> s = parseStatus(*status);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DialHz, 14074000u);
  // Without --de-call the field must read back as absent and not as an empty call.
  EXPECT_EQ(s->DeCall, std::nullopt);

  ASSERT_EQ(runSend({"--port", port, "status", "7074000", "--de-call", "IZ2XYZ"}), 0);
  status = sink.next(5s);
  ASSERT_TRUE(status);
  s = parseStatus(*status);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DialHz, 7074000u);
  EXPECT_EQ(s->DeCall, "IZ2XYZ");

  // Here the options follow the command, and -12 has to be taken as a positional argument although
  // it starts with a dash.
  ASSERT_EQ(runSend({"decode", "-12", "1512", "W9XYZ K1ABC FN42", "--port", port}), 0);
  auto decode = sink.next(5s);
  ASSERT_TRUE(decode);
  std::optional<Report> r = parseReport(*decode, 14074000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Call, "K1ABC");
  EXPECT_EQ(r->Grid, "FN42");
  // The dial frequency plus the audio offset: 14074000 + 1512 = 14075512 Hz, or 14.075512 MHz. The
  // call and grid are those of the second station in the message, the one transmitting.
  EXPECT_EQ(r->FreqMHz, 14.075512);
  EXPECT_EQ(r->SNR, -12);
  EXPECT_FALSE(r->CQ);

  // A flagged decode must still arrive as a Decode, type 2, yet yield no report. Checking the type
  // shows that the flag is the cause and not a malformed datagram.
  for (const char* flag : {"--low-confidence", "--off-air"}) {
    ASSERT_EQ(runSend({"--port", port, "decode", "-12", "1512", "CQ K1ABC FN42", flag}), 0);
    auto flagged = sink.next(5s);
    ASSERT_TRUE(flagged) << flag;
    EXPECT_EQ(peekType(*flagged), 2u) << flag;
    EXPECT_FALSE(parseReport(*flagged, 14074000)) << flag;
  }

  // The comment holds a two-byte UTF-8 letter to show that text beyond ASCII survives the trip.
  // The space after the escape matters: a hex digit there would be read as part of it.
  ASSERT_EQ(runSend({"--port", port, "qso", "IK2ABC", "JN45", "14074000", "FT8", "-12", "-08",
                     "--comment", "caff\xc3\xa8 73", "--name", "Gianni", "--time",
                     "2023-02-24T12:00:00Z"}),
            0);
  auto qso = sink.next(5s);
  ASSERT_TRUE(qso);
  std::optional<QSO> q = parseQSOLogged(*qso);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Call, "IK2ABC");
  EXPECT_EQ(q->Grid, "JN45");
  EXPECT_EQ(q->Freq, 14074000u);
  EXPECT_EQ(q->Mode, "FT8");
  EXPECT_EQ(q->RstSent, "-12");
  EXPECT_EQ(q->RstRcvd, "-08");
  EXPECT_EQ(q->Comment, "caff\xc3\xa8 73");
  // This is the start given with --time. The end is the time of the run, so mixing up the two
  // would show here.
  EXPECT_EQ(q->Datetime, "2023-02-24T12:00:00Z");
  EXPECT_EQ(q->MyCall, std::nullopt);

  // The operator's and the station's calls, each in its own field.
  ASSERT_EQ(runSend({"--port", port, "qso", "IK2ABC", "JN45", "14074000", "FT8", "-12", "-08",
                     "--operator", "IZ2OP", "--my-call", "IZ2XYZ/P"}),
            0);
  qso = sink.next(5s);
  ASSERT_TRUE(qso);
  q = parseQSOLogged(*qso);
  ASSERT_TRUE(q);
  // The two calls differ on purpose: if the fields were swapped, IZ2OP would turn up here.
  EXPECT_EQ(q->MyCall, "IZ2XYZ/P");
}

TEST(TramelloSend, Session) {
  UdpSink sink(AF_INET);
  ASSERT_NE(sink.port(), 0);
  Process p(TRAMELLO_SEND_BIN,
            {"--port", std::to_string(sink.port()), "session", "--pace-ms", "0"});
  // With no pauses the whole session is sent before the first read, and the datagrams wait in the
  // socket's buffer.
  ASSERT_EQ(p.wait(20s), 0);

  // The number of datagrams is not assumed; half a second of silence ends the collection.
  std::vector<std::vector<uint8_t>> got;
  while (auto d = sink.next(500ms)) got.push_back(*d);
  // Makes sure that front, back and at least one datagram in between exist before they are used.
  ASSERT_GE(got.size(), 3u);
  std::optional<StatusMessage> status = parseStatus(got.front());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->DialHz, 14074000u);
  EXPECT_EQ(status->DeCall, "IZ2XYZ");
  const uint64_t dial = status->DialHz;
  std::optional<QSO> q = parseQSOLogged(got.back());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Call, "K1ABC");
  EXPECT_EQ(q->MyCall, "IZ2XYZ");

  // Decodes in between, some reported more than once, one set aside as
  // unreliable.
  int reports = 0, k1abc = 0, dropped = 0;
  // Skips the Status at the front and the QSO at the back. Writing i + 1 on the left avoids
  // subtracting from an unsigned size.
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_EQ(peekType(got[i]), 2u) << i;
    if (auto r = parseReport(got[i], dial)) {
      ++reports;
      k1abc += r->Call == "K1ABC";
    } else {
      ++dropped;
    }
  }
  // These are lower bounds, so the script can change a little without breaking the test. It now
  // has twelve decodes, three of them sent by K1ABC and one of low confidence.
  EXPECT_GE(reports, 6);
  EXPECT_GE(k1abc, 2);
  EXPECT_GE(dropped, 1);
}

TEST(TramelloSend, Ipv6) {
  UdpSink sink(AF_INET6);
  // A machine without IPv6 cannot bind ::1, which leaves the port at 0; that is no failure of the
  // program.
  if (sink.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  // Both spellings must reach the same socket, the bracketed one after the sender has removed the
  // brackets.
  for (const char* host : {"::1", "[::1]"}) {
    ASSERT_EQ(runSend({"--host", host, "--port", std::to_string(sink.port()), "status", "7074000"}),
              0);
    auto d = sink.next(5s);
    ASSERT_TRUE(d) << host;
    std::optional<StatusMessage> status = parseStatus(*d);
    ASSERT_TRUE(status) << host;
    EXPECT_EQ(status->DialHz, 7074000u) << host;
  }
}

// In a network namespace of its own: loopback up without the MULTICAST
// flag and with no route for multicast, as on most machines, and an empty
// bridge with an IPv6 address, since Linux turns IPv6 routes through
// loopback into rejecting ones.
TEST(TramelloSend, MulticastLeavesThroughTheInterface) {
  // The script tolerates a kernel that cannot create the bridge, so the IPv4 cases can run all the
  // same. nodad makes the IPv6 address usable at once, without waiting for duplicate address
  // detection.
  if (!inPrivateNetwork("ip link set lo up\n"
                        "if ip link add up0 type bridge; then\n"
                        "  ip link set up0 up && ip address add fd00::1/64 dev up0 nodad\n"
                        "fi")) {
    return;
  }
  TempDir dir;
  // In the second case there is no route for the group, so the send itself fails; in the third the
  // name is refused before any send. An empty error matches any output, so for the successful
  // cases the status and the datagram are what count.
  const struct {
    const char* group;
    const char* interface;  // "" for none
    int status;
    const char* error;  // what standard error begins with
  } cases[] = {
      {"239.255.0.1", "lo", 0, ""},
      {"239.255.0.1", "", 1, "tramello_send: invio a 239.255.0.1:"},
      {"239.255.0.1", "nosuchif0", 1, "tramello_send: interfaccia sconosciuta: nosuchif0\n"},
      {"ff15::2237", "up0", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.interface);
    // The skip leaves the whole test and not just this round, so the IPv6 case has to stay last.
    if (std::string(c.interface) == "up0" && if_nametoindex("up0") == 0) {
      GTEST_SKIP() << "IPv4 passed; IPv6 not tried: this kernel makes no bridge interfaces";
    }
    const bool v6 = std::string(c.group).find(':') != std::string::npos;
    // The socket listens on the interface that suits the group even when the case names none or a
    // wrong one, so the failing cases also prove that nothing arrived. The sending host hears its
    // own datagram because multicast loopback is on by default.
    UdpSink sink(c.group, v6 ? "up0" : "lo");
    ASSERT_NE(sink.port(), 0);
    std::vector<std::string> args = {"--host", c.group, "--port", std::to_string(sink.port())};
    if (*c.interface) args.insert(args.end(), {"--interface", c.interface});
    args.insert(args.end(), {"status", "14074000"});
    const std::string err = dir.file("err");
    // Removes the previous case's file so that the text read below belongs to this run.
    unlink(err.c_str());
    ASSERT_EQ(runSend(args, err), c.status) << readFile(err);
    EXPECT_TRUE(readFile(err).starts_with(c.error)) << readFile(err);
    // The program has already ended, so a short wait is enough to show that nothing came.
    auto d = sink.next(c.status == 0 ? 5s : 200ms);
    ASSERT_EQ(d.has_value(), c.status == 0);
    if (d) {
      std::optional<StatusMessage> status = parseStatus(*d);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->DialHz, 14074000u);
    }
  }
}

// With --replies the sender prints what comes back to it, as a program
// behind a relay answers the radio program.
TEST(TramelloSend, PrintsReplies) {
  TempDir dir;
  UdpSink sink(AF_INET);
  ASSERT_NE(sink.port(), 0);
  ProcessOptions opts;
  opts.stdoutPath = dir.file("out");
  // Not run through runSend, which would wait for the exit: the test has to answer while the
  // program is still listening, within its 3000 ms.
  Process p(TRAMELLO_SEND_BIN,
            {"--port", std::to_string(sink.port()), "--replies", "3000", "status", "14074000"},
            opts);
  sockaddr_storage sender{};
  // The sender's address holds the port the system gave the program, and it is the only way to
  // know where to answer.
  ASSERT_TRUE(sink.next(5s, &sender));
  // A Reply (type 4) with the id "radio1", and four bytes that are no
  // datagram of the protocol.
  const std::vector<uint8_t> reply = {0xAD, 0xBC, 0xCB, 0xDA, 0,   0,   0,   3,   0,   0,   0, 4,
                                      0,    0,    0,    6,    'r', 'a', 'd', 'i', 'o', '1', 1};
  // 23 bytes: 16 of header, 6 of id and one after it, which the description does not show.
  sink.answer(sender, reply);
  // Too short for the header, so only its size may be printed.
  sink.answer(sender, {1, 2, 3, 4});
  ASSERT_EQ(p.wait(20s), 0);
  // The same address appears in both kinds of line, as the destination of the Status and as the
  // source of the answers.
  const std::string from = "127.0.0.1:" + std::to_string(sink.port());
  EXPECT_EQ(readFile(dir.file("out")),
            "inviato a " + from + ": Status, sintonia 14074000 Hz\n" + "risposta da " + from +
                ": 23 byte, tipo 4 (Reply), id radio1\n" + "risposta da " + from + ": 4 byte\n");
}

// None of these command lines gets as far as sending: those with status 2 are refused before a
// socket is opened. Several fail only in the conversion, such as the offset -1, which is taken as
// a positional argument and then refused as unsigned.
TEST(TramelloSend, Usage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"-h"}, 0},
      {{}, 2},
      {{"beacon"}, 2},
      {{"status"}, 2},
      {{"status", "14.074"}, 2},
      {{"status", "1", "2"}, 2},
      {{"decode", "-12", "1512"}, 2},
      {{"decode", "x", "1512", "CQ K1ABC"}, 2},
      {{"decode", "-12", "-1", "CQ K1ABC"}, 2},
      {{"status", "1", "--mode", "FT8"}, 2},
      {{"status", "1", "--my-call", "IZ2XYZ"}, 2},
      {{"decode", "-12", "1512", "CQ K1ABC", "--de-call", "IZ2XYZ"}, 2},
      {{"status", "1", "--verbose"}, 2},
      {{"--port", "0", "status", "1"}, 2},
      {{"--port", "65536", "status", "1"}, 2},
      {{"--port"}, 2},
      {{"qso", "K1ABC", "FN42", "14074000", "FT8", "-12", "-08", "--time", "2023-02-30T12:00:00Z"},
       2},
      {{"session", "--pace-ms", "soon"}, 2},
      {{"status", "1", "--replies", "-1"}, 2},
  };
  for (const auto& c : cases) {
    const std::string err = dir.file("err");
    unlink(err.c_str());
    EXPECT_EQ(runSend(c.args, err), c.want) << testing::PrintToString(c.args);
    // Help is exempt because it prints to standard output and leaves this file without the hint.
    if (c.want == 2) {
      EXPECT_NE(readFile(err).find("tramello_send -h"), std::string::npos)
          << testing::PrintToString(c.args);
    }
  }
}

}  // namespace
