#include "shell/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

TEST(UdpSocketTest, BindsWhatTheAddressSays) {
  const struct {
    const char* bind;
    const char* local;  // address and port 0 of the bound socket
    bool reuse;
    const char* group;  // the group joined, "" for none
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false, ""},
      {"localhost", "127.0.0.1", false, ""},
      {"::1", "[::1]", false, ""},
      {"::1%lo", "[::1]", false, ""},
      {"::ffff:127.0.0.1", "127.0.0.1", false, ""},
      {"0.0.0.0", "[::]", false, ""},
      {"::", "[::]", false, ""},
      // Groups that the machine never announces on its networks.
      {"224.0.0.1", "0.0.0.0", true, "224.0.0.1"},
      {"::ffff:224.0.0.1", "0.0.0.0", true, "224.0.0.1"},
      {"ff02::1", "[::]", true, "ff02::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    int port = freeUdpPort();
    auto s = openUdpSocket(c.bind, port);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(localAddress(s->Fd), std::string(c.local) + " " + std::to_string(port));
    EXPECT_EQ(reuseAddr(s->Fd), c.reuse);
    EXPECT_TRUE(fcntl(s->Fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(s->Group, c.group);
    close(s->Fd);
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
// a bridge that is up, one that is up but not multicast-capable, and one
// that is down.
TEST(UdpSocketTest, JoinsTheGroupOnLoopbackAndEveryMulticastInterface) {
  if (!inPrivateNetwork("ip link set lo up\n"
                        "for b in up0 nomc0 down0; do ip link add $b type bridge || true; done\n"
                        "ip link set up0 up multicast on 2>/dev/null || true\n"
                        "ip link set nomc0 up multicast off 2>/dev/null || true")) {
    return;
  }
  if (if_nametoindex("up0") == 0) GTEST_SKIP() << "this kernel makes no bridge interfaces";
  int port = freeUdpPort();
  const struct {
    const char* bind;
    const char* group;
  } cases[] = {
      {"239.255.0.1", "239.255.0.1"},
      {"ff15::2237", "ff15::2237"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    auto first = openUdpSocket(c.bind, port);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->Group, c.group);
    EXPECT_EQ(first->Joined, 2);
    EXPECT_EQ(groupMembers(c.group), (std::map<std::string, int>{{"lo", 1}, {"up0", 1}}));
    // Other programs share the port, for this group or another.
    auto second = openUdpSocket(c.bind, port);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(groupMembers(c.group), (std::map<std::string, int>{{"lo", 2}, {"up0", 2}}));
    close(first->Fd);
    close(second->Fd);
    EXPECT_EQ(groupMembers(c.group), (std::map<std::string, int>{}));
  }
  auto other = openUdpSocket("239.1.2.3", port);
  auto again = openUdpSocket("224.0.0.1", port);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(again) << again.error().message();
  close(other->Fd);
  close(again->Fd);
}

// The kernel's cap on IPv4 memberships turned down to none: every join
// fails, and the socket is still there to listen.
TEST(UdpSocketTest, NoJoinLeavesTheSocketListening) {
  if (!inPrivateNetwork("ip link set lo up\n"
                        "echo 0 >/proc/sys/net/ipv4/igmp_max_memberships")) {
    return;
  }
  auto s = openUdpSocket("239.255.0.1", freeUdpPort());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Group, "239.255.0.1");
  EXPECT_EQ(s->Joined, 0);
  EXPECT_EQ(groupMembers("239.255.0.1"), (std::map<std::string, int>{}));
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
