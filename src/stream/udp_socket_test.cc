#include "stream/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "gtest/gtest.h"
#include "support/network_namespace.h"
#include "support/process.h"

namespace {

// "address port" of a bound socket, IPv6 addresses in brackets.
std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "] " + std::to_string(ntohs(a->sin6_port));
}

bool reuseAddr(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
  return v != 0;
}

// IP_MULTICAST_ALL, or IPV6_MULTICAST_ALL for an IPv6 socket.
int multicastAll(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int v = -1;
  len = sizeof v;
  if (ss.ss_family == AF_INET6) {
    getsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &v, &len);
  } else {
    getsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &v, &len);
  }
  return v;
}

TEST(UdpSocketTest, BindsWhatTheAddressSays) {
  const unsigned lo = if_nametoindex("lo");
  const struct {
    const char* bind;
    const char* local;  // address and port 0 of the bound socket
    bool reuse;
    const char* group;  // the group to join, "" for none
    unsigned zone;      // the one interface to join it on, 0 for any
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, "", 0},
      {"localhost", "127.0.0.1", false, "", 0},
      {"::1", "[::1]", false, "", 0},
      {"::1%lo", "[::1]", false, "", 0},
      {"::ffff:127.0.0.1", "127.0.0.1", false, "", 0},
      {"0.0.0.0", "[::]", false, "", 0},
      {"::", "[::]", false, "", 0},
      // Groups that the machine never announces on its networks: the group
      // itself is bound, except a link-local one without its zone.
      {"224.0.0.1", "224.0.0.1", true, "224.0.0.1", 0},
      {"::ffff:224.0.0.1", "224.0.0.1", true, "224.0.0.1", 0},
      {"ff02::1", "[::]", true, "ff02::1", 0},
      {"ff02::1%lo", "[ff02::1]", true, "ff02::1", lo},
      {"ff01::1%lo", "[ff01::1]", true, "ff01::1", lo},
      {"ff05::1%lo", "[ff05::1]", true, "ff05::1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    int port = freeUdpPort();
    auto s = openUdpSocket(c.bind, port);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(localAddress(s->Fd), std::string(c.local) + " " + std::to_string(port));
    EXPECT_EQ(reuseAddr(s->Fd), c.reuse);
    EXPECT_EQ(multicastAll(s->Fd), *c.group ? 0 : 1);
    EXPECT_TRUE(fcntl(s->Fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(s->Group, c.group);
    EXPECT_EQ(s->Zone, c.zone);
    close(s->Fd);
  }
}

// Which interfaces a group is joined on, as they come and go.
TEST(UdpSocketTest, PlansJoinsForTheInterfacesPresent) {
  const unsigned kUp = IFF_UP | IFF_MULTICAST;
  const NetInterface lo{"lo", 1, IFF_LOOPBACK}, eth0{"eth0", 2, kUp}, wlan0{"wlan0", 3, kUp},
      wlan0Down{"wlan0", 3, IFF_MULTICAST}, noMulticast{"tun0", 4, IFF_UP},
      eth0Renamed{"lan", 2, kUp}, wlan0Again{"wlan0", 9, kUp}, veth{"veth1a2b", 5, kUp},
      docker{"docker0", 6, kUp}, bridge{"br-4f2a", 7, kUp}, bridgeNamed{"bridge0", 8, kUp};
  using List = std::vector<NetInterface>;
  auto names = [](const List& l) {
    std::string out;
    for (const NetInterface& n : l) out += n.Name + "/" + std::to_string(n.Index) + " ";
    return out;
  };
  const struct {
    const char* what;
    List present, joined;
    unsigned zone;
    const char* join;
    const char* drop;
  } cases[] = {
      {"loopback first, whatever its flags",
       {eth0, wlan0Down, lo, noMulticast},
       {},
       0,
       "lo/1 eth0/2 ",
       ""},
      {"containers' plumbing left out",
       {lo, veth, docker, bridge, bridgeNamed},
       {},
       0,
       "lo/1 bridge0/8 ",
       ""},
      {"only the zone's interface", {lo, eth0, wlan0}, {}, 3, "wlan0/3 ", ""},
      {"nothing new", {lo, eth0}, {lo, eth0}, 0, "", ""},
      {"one came up", {lo, eth0, wlan0}, {lo, eth0}, 0, "wlan0/3 ", ""},
      {"one went down", {lo, eth0, wlan0Down}, {lo, eth0, wlan0}, 0, "", "wlan0/3 "},
      {"one was deleted", {lo, eth0}, {lo, eth0, wlan0}, 0, "", "wlan0/3 "},
      {"renamed: the same interface", {lo, eth0Renamed}, {lo, eth0}, 0, "", ""},
      {"made again: a new index", {lo, wlan0Again}, {lo, wlan0}, 0, "wlan0/9 ", "wlan0/3 "},
      {"none left: everything went", {}, {lo, eth0}, 0, "", "lo/1 eth0/2 "},
  };
  for (const auto& c : cases) {
    JoinPlan plan = planJoins(c.present, c.joined, c.zone);
    EXPECT_EQ(names(plan.Join), c.join) << c.what;
    EXPECT_EQ(names(plan.Drop), c.drop) << c.what;
  }
}

TEST(UdpSocketTest, AnyAddressTakesBothFamilies) {
  int port = freeUdpPort();
  auto s = openUdpSocket("0.0.0.0", port);
  ASSERT_TRUE(s) << s.error().message();
  const int fd = s->Fd;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  sendDatagram("127.0.0.1", port, "v4");
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "v4");
  sendDatagram("::1", port, "v6");
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "v6");
  close(fd);
}

// In a namespace of its own, since joining a group announces it on every
// interface: loopback up without the MULTICAST flag (as on most machines),
// a bridge that is up, one that is up but not multicast-capable, one that
// is down, and up ones named like containers' plumbing.
TEST(UdpSocketTest, JoinsTheGroupOnLoopbackAndEveryMulticastInterface) {
  if (!inPrivateNetwork("ip link set lo up\n"
                        "for b in up0 nomc0 down0 br-x1 docker0 vethx1; do\n"
                        "  ip link add $b type bridge || true\n"
                        "done\n"
                        "for b in up0 br-x1 docker0 vethx1; do\n"
                        "  ip link set $b up multicast on 2>/dev/null || true\n"
                        "done\n"
                        "ip link set nomc0 up multicast off 2>/dev/null || true")) {
    return;
  }
  if (if_nametoindex("up0") == 0) GTEST_SKIP() << "this kernel makes no bridge interfaces";
  int port = freeUdpPort();
  for (const char* group : {"239.255.0.1", "ff15::2237"}) {
    SCOPED_TRACE(group);
    auto first = openUdpSocket(group, port);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Group, group);
    GroupMemberships firstJoins;
    JoinRound r = joinGroupInterfaces(*first, firstJoins);
    EXPECT_EQ(r.Joined, (std::vector<std::string>{"lo", "up0"}));
    EXPECT_EQ(r.Refused, std::vector<std::string>{});
    EXPECT_EQ(r.Members, 2u);
    EXPECT_EQ(groupMembers(group), (std::map<std::string, int>{{"lo", 1}, {"up0", 1}}));
    // Nothing changed: the next round joins nothing again.
    r = joinGroupInterfaces(*first, firstJoins);
    EXPECT_EQ(r.Joined, std::vector<std::string>{});
    EXPECT_EQ(r.Members, 2u);
    // Other programs share the port, for this group or another.
    auto second = openUdpSocket(group, port);
    ASSERT_TRUE(second) << second.error().message();
    GroupMemberships secondJoins;
    (void)joinGroupInterfaces(*second, secondJoins);
    EXPECT_EQ(groupMembers(group), (std::map<std::string, int>{{"lo", 2}, {"up0", 2}}));
    close(first->Fd);
    close(second->Fd);
    EXPECT_EQ(groupMembers(group), (std::map<std::string, int>{}));
  }
  auto other = openUdpSocket("239.1.2.3", port);
  auto again = openUdpSocket("224.0.0.1", port);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(again) << again.error().message();
  close(other->Fd);
  close(again->Fd);
}

// The kernel's cap on IPv4 memberships turned down to none: every join is
// refused for the limit, the socket is still there to listen, and the next
// round joins once the cap allows it. A membership the rounds do not know
// of (EADDRINUSE) counts as joined and is not named again.
TEST(UdpSocketTest, JoinsRefusedForTheLimitAreTriedAgain) {
  const char kCap[] = "/proc/sys/net/ipv4/igmp_max_memberships";
  if (!inPrivateNetwork(std::string("ip link set lo up\necho 0 >") + kCap)) return;
  auto s = openUdpSocket("239.255.0.1", freeUdpPort());
  ASSERT_TRUE(s) << s.error().message();
  GroupMemberships joins;
  JoinRound r = joinGroupInterfaces(*s, joins);
  EXPECT_EQ(r.Joined, std::vector<std::string>{});
  EXPECT_EQ(r.Refused, std::vector<std::string>{"lo"});
  EXPECT_EQ(r.Members, 0u);
  EXPECT_EQ(groupMembers("239.255.0.1"), (std::map<std::string, int>{}));

  {
    std::ofstream cap(kCap);
    cap << "20\n";
  }
  r = joinGroupInterfaces(*s, joins);
  EXPECT_EQ(r.Joined, std::vector<std::string>{"lo"});
  EXPECT_EQ(r.Refused, std::vector<std::string>{});
  EXPECT_EQ(r.Members, 1u);

  GroupMemberships forgotten;
  r = joinGroupInterfaces(*s, forgotten);
  EXPECT_EQ(r.Joined, std::vector<std::string>{});
  EXPECT_EQ(r.Members, 1u);
  EXPECT_EQ(groupMembers("239.255.0.1"), (std::map<std::string, int>{{"lo", 1}}));
  close(s->Fd);
}

TEST(UdpSocketTest, Failures) {
  int port = freeUdpPort();
  auto taken = openUdpSocket("127.0.0.1", port);
  ASSERT_TRUE(taken) << taken.error().message();
  const struct {
    const char* bind;
    int64_t port;
    const char* error;  // "" for any text
  } cases[] = {
      {"127.0.0.1", 65536, "porta fuori dall'intervallo 0-65535"},
      {"127.0.0.1", -1, "porta fuori dall'intervallo 0-65535"},
      {"127.0.0.1", port, "Address already in use"},
      {"fe80::1%nosuchif0", port, "interfaccia sconosciuta: nosuchif0"},
      {"nome non risolvibile", port, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    auto fd = openUdpSocket(c.bind, c.port);
    ASSERT_FALSE(fd);
    if (*c.error) {
      EXPECT_EQ(fd.error().message(), c.error);
    } else {
      EXPECT_NE(fd.error().message(), "");
    }
  }
  // A NUL ends no address early: the text is a name, and resolves to
  // nothing.
  for (const std::string& bind :
       {std::string("127.0.0.1\0", 10), std::string("::1\0x", 5), std::string("localhost\0", 10)}) {
    auto fd = openUdpSocket(bind, port);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "Name or service not known");
  }
  close(taken->Fd);
}

}  // namespace
