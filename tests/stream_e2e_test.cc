// The radio program's stream as the built program hears it: bound to a
// multicast group, the group alone, on the interfaces it names, those that
// come up later included; and which radio programs fell silent or closed,
// said once each. The network cases run in a private network namespace
// each, with veth pairs where an interface is needed.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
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

// The tests of this file share the end-to-end fixture: each run's key is
// checked in no output at tear-down, and its process must stop with 0.
class StreamE2ETest : public E2ETest {
 protected:
  // A copy (tramello_quick unless told) started bound to `bind`, once it
  // listens.
  TramelloRun& listening(const std::string& serviceURL, const std::string& bind = "127.0.0.1",
                         const std::string& binary = TRAMELLO_QUICK_BIN) {
    TramelloRun& run = copy(binary);
    EXPECT_TRUE(run.startListening(serviceURL, {{"udp_bind", "\"" + bind + "\""}}));
    return run;
  }
};

// The messages of the log, without their date and time, that contain
// `part`.
Lines messagesWith(const TramelloRun& run, const std::string& part) {
  Lines out;
  for (const std::string& m : run.messages()) {
    if (m.find(part) != std::string::npos) out.push_back(m);
  }
  return out;
}

// A datagram of `type` with nothing after the header: a Heartbeat (0) or a
// Close (6) as far as Tramello reads them.
std::string headerOnly(uint32_t type, const std::string& id) {
  WireWriter w;
  w.header(type, id);
  return std::string(w.bytes.begin(), w.bytes.end());
}

// Keeps sending a Heartbeat from `id` every 300 ms for `how long`.
void heartbeats(const TramelloRun& run, const std::string& id, std::chrono::milliseconds howLong) {
  for (auto end = std::chrono::steady_clock::now() + howLong;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(300ms)) {
    sendDatagram("127.0.0.1", run.port(), headerOnly(0, id));
  }
}

// Two radio programs on one port: rig1 goes quiet, comes back, closes and
// comes back again, while rig2 keeps sending and is never named. Each line
// comes once, at the tick after what it tells of.
TEST_F(StreamE2ETest, RadioProgramsAreFollowedApartAndEachChangeIsToldOnce) {
  LocalService service;
  TramelloRun& run = listening(service.url());
  ASSERT_TRUE(run.running());
  const std::string quiet = "ATTENZIONE: il programma radio rig1 tace da 2 minuti";
  const std::string back = "[stato] Datagrammi di nuovo ricevuti da rig1";
  const std::string closed = "[stato] Programma radio chiuso: rig1";

  sendDatagram("127.0.0.1", run.port(), headerOnly(0, "rig1"));
  heartbeats(run, "rig2", 3500ms);  // rig1's silence is told within this
  ASSERT_TRUE(run.waitForLog(quiet, 1s)) << run.log();
  sendDatagram("127.0.0.1", run.port(), headerOnly(0, "rig1"));
  ASSERT_TRUE(run.waitForLog(back, 2s)) << run.log();
  sendDatagram("127.0.0.1", run.port(), headerOnly(6, "rig1"));
  // Longer than a silence: after a Close there is no warning.
  heartbeats(run, "rig2", 3500ms);
  sendDatagram("127.0.0.1", run.port(), headerOnly(1, "rig1"));  // a Status, even cut short
  heartbeats(run, "rig2", 1000ms);

  const Lines rig1 = messagesWith(run, "rig1");
  ASSERT_EQ(rig1.size(), 4u) << run.log();
  EXPECT_TRUE(
      std::regex_match(rig1[0], std::regex("ATTENZIONE: il programma radio rig1 tace da 2 "
                                           "minuti \\(ultimo datagramma alle \\d\\d:\\d\\d\\)"
                                           ": si e' fermato o ha cambiato indirizzo\\?")))
      << rig1[0];
  EXPECT_EQ(Lines(rig1.begin() + 1, rig1.end()), (Lines{back, closed, back}));
  EXPECT_EQ(messagesWith(run, "rig2"), Lines{}) << run.log();
}

const char kGroup[] = "239.255.0.1";

std::string contactFrom(const std::string& call) {
  QSOLoggedFields f;
  f.DxCall = call;
  auto d = qsoLoggedDatagram(f);
  return std::string(d.begin(), d.end());
}

// Sends `bytes` to kGroup-like `group`:`port` out of the interface `out`;
// with `loop` off the machine's own sockets get only what comes back in
// through another interface.
void sendToGroup(const std::string& group, int port, const std::string& out,
                 const std::string& bytes, bool loop = true) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(if_nametoindex(out.c_str()));
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via), 0) << errno;
  unsigned char l = loop ? 1 : 0;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &l, sizeof l);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  EXPECT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(bytes.size()))
      << errno;
  close(fd);
}

// Another program on the port: a socket bound to `address` with address
// reuse, joined to that group on `joinOn` when given.
class OtherListener {
 public:
  OtherListener(const std::string& address, int port, const std::string& joinOn = "") {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1, off = 0;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_ && !joinOn.empty()) {
      ip_mreqn m{};
      m.imr_multiaddr = a.sin_addr;
      m.imr_ifindex = static_cast<int>(if_nametoindex(joinOn.c_str()));
      bound_ = setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }
  }
  ~OtherListener() { close(fd_); }
  bool ready() const { return bound_; }
  // The next datagram within 5 s, "" when none comes.
  std::string next() const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "";
    char buf[8192];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Runs a shell command of the test's set-up inside its namespace.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Bound to a group, Tramello takes the group's datagrams and no others: not
// unicast to the port, which another program bound to 127.0.0.1 gets
// whichever of the two started first, and not another group that another
// program joined on the same port.
TEST_F(StreamE2ETest, GroupBindHearsOnlyItsGroup) {
  if (!inPrivateNetwork("ip link set lo up")) return;
  for (bool otherFirst : {true, false}) {
    SCOPED_TRACE(otherFirst ? "the other program started first" : "Tramello started first");
    LocalService service;
    TramelloRun& run = copy();
    std::unique_ptr<OtherListener> unicast;
    if (otherFirst) unicast = std::make_unique<OtherListener>("127.0.0.1", run.port());
    ASSERT_TRUE(run.startListening(service.url(), {{"udp_bind", format("\"%s\"", kGroup)}}));
    if (!otherFirst) unicast = std::make_unique<OtherListener>("127.0.0.1", run.port());
    OtherListener otherGroup("239.255.0.2", run.port(), "lo");
    ASSERT_TRUE(unicast->ready() && otherGroup.ready());

    sendDatagram("127.0.0.1", run.port(), contactFrom("W1UNI"));
    EXPECT_EQ(unicast->next(), contactFrom("W1UNI"));
    sendToGroup("239.255.0.2", run.port(), "lo", contactFrom("W2GRP"));
    EXPECT_EQ(otherGroup.next(), contactFrom("W2GRP"));
    sendToGroup(kGroup, run.port(), "lo", contactFrom("K1ABC"));
    ASSERT_TRUE(run.waitForLog("[stato] K1ABC inviato")) << run.log();
    // Read in order: what came before the group's contact was not taken.
    const Lines logged = messagesWith(run, "QSO loggato");
    ASSERT_EQ(logged.size(), 1u) << run.log();
    EXPECT_TRUE(logged[0].starts_with("QSO loggato: K1ABC  ")) << logged[0];
    EXPECT_EQ(service.requests().size(), 2u);  // the key check and K1ABC
    EXPECT_EQ(run.stop(), 0);
  }
}

// A veth pair between lan0 and lan1, down while Tramello starts; multicast
// sent out of lan1 with loop off arrives through lan0 alone.
const char kVethPair[] =
    "ip link set lo up\n"
    "ip link add lan0 type veth peer name lan1\n"
    "ip address add 10.9.0.1/24 dev lan0\n"
    "ip address add 10.9.0.2/24 dev lan1\n"
    // The datagrams of lan1 come in on lan0 from an address of this same
    // machine.
    "for c in all lan0; do echo 1 >/proc/sys/net/ipv4/conf/$c/accept_local; done\n"
    "for c in all default lan0 lan1; do echo 0 >/proc/sys/net/ipv4/conf/$c/rp_filter; done";

// An interface that comes up after start: until Tramello joins it, the
// group arriving there is not taken even though another program joined it
// there; Tramello joins it at its next tick, within 30 s, names the new
// interfaces alone, and takes the group there from then on.
TEST_F(StreamE2ETest, InterfaceThatComesUpIsJoinedAndNamedWithinATick) {
  if (!inPrivateNetwork(kVethPair)) return;
  LocalService service;
  TramelloRun& run = listening(service.url(), kGroup, TRAMELLO_BIN);
  ASSERT_TRUE(run.running());
  EXPECT_EQ(messagesWith(run, "Unito al gruppo"),
            Lines{"[stato] Unito al gruppo 239.255.0.1 su: lo"});

  const auto up = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell("ip link set lan0 up && ip link set lan1 up"));
  OtherListener other(kGroup, run.port(), "lan0");
  ASSERT_TRUE(other.ready());
  sendToGroup(kGroup, run.port(), "lan1", contactFrom("W9LAN"), false);
  EXPECT_EQ(other.next(), contactFrom("W9LAN"));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(messagesWith(run, "Unito al gruppo").size(), 1u)
      << "joined before the datagram came: " << run.log();
  EXPECT_EQ(messagesWith(run, "W9LAN"), Lines{}) << run.log();

  // The system's order of the two, which is the order of their indexes.
  std::vector<std::string> lans = {"lan0", "lan1"};
  std::sort(lans.begin(), lans.end(), [](const std::string& a, const std::string& b) {
    return if_nametoindex(a.c_str()) < if_nametoindex(b.c_str());
  });
  const std::string joined = "[stato] Unito al gruppo 239.255.0.1 su: " + lans[0] + ", " + lans[1];
  ASSERT_TRUE(run.waitForLog(joined, 31s)) << run.log();
  EXPECT_LE(std::chrono::steady_clock::now() - up, 31s);
  EXPECT_EQ(messagesWith(run, "Unito al gruppo"),
            (Lines{"[stato] Unito al gruppo 239.255.0.1 su: lo", joined}));
  EXPECT_EQ(groupMembers(kGroup),
            (std::map<std::string, int>{{"lo", 1}, {"lan0", 2}, {"lan1", 1}}));

  sendToGroup(kGroup, run.port(), "lan1", contactFrom("K1LAN"), false);
  EXPECT_TRUE(run.waitForLog("[stato] K1LAN inviato")) << run.log();
}

// With room for two memberships, Tramello holds lo and lan0; lan0 goes
// away and wan0 comes up: lan0's slot is given back, so wan0 is joined and
// no limit is hit.
TEST_F(StreamE2ETest, InterfaceThatGoesAwayFreesItsSlot) {
  if (!inPrivateNetwork("ip link set lo up\n"
                        "echo 2 >/proc/sys/net/ipv4/igmp_max_memberships\n"
                        "ip link add lan0 type veth peer name lan1\n"
                        "ip link set lan0 up")) {
    return;
  }
  LocalService service;
  TramelloRun& run = listening(service.url(), kGroup);  // ticks every 500 ms
  ASSERT_TRUE(run.running());
  ASSERT_TRUE(run.waitForLog("[stato] Unito al gruppo 239.255.0.1 su: lo, lan0")) << run.log();

  ASSERT_TRUE(
      shell("ip link del lan0 && ip link add wan0 type veth peer name wan1 && "
            "ip link set wan0 up"));
  ASSERT_TRUE(run.waitForLog("[stato] Unito al gruppo 239.255.0.1 su: wan0")) << run.log();
  std::this_thread::sleep_for(1s);  // two more ticks
  EXPECT_EQ(messagesWith(run, "Unito al gruppo"),
            (Lines{"[stato] Unito al gruppo 239.255.0.1 su: lo, lan0",
                   "[stato] Unito al gruppo 239.255.0.1 su: wan0"}));
  EXPECT_EQ(messagesWith(run, "troppe interfacce"), Lines{}) << run.log();
  EXPECT_EQ(groupMembers(kGroup), (std::map<std::string, int>{{"lo", 1}, {"wan0", 1}}));
}

}  // namespace
