#include "shell/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gtest/gtest.h"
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
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"localhost", "127.0.0.1", false},
      {"::1", "[::1]", false},
      {"::1%lo", "[::1]", false},
      {"::ffff:127.0.0.1", "127.0.0.1", false},
      {"0.0.0.0", "[::]", false},
      {"::", "[::]", false},
      {"224.0.0.1", "0.0.0.0", true},
      {"ff02::1", "[::]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    int port = freeUdpPort();
    auto fd = openUdpSocket(c.bind, port);
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(localAddress(*fd), std::string(c.local) + " " + std::to_string(port));
    EXPECT_EQ(reuseAddr(*fd), c.reuse);
    EXPECT_TRUE(fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    close(*fd);
  }
}

TEST(UdpSocketTest, AnyAddressTakesBothFamilies) {
  int port = freeUdpPort();
  auto fd = openUdpSocket("0.0.0.0", port);
  ASSERT_TRUE(fd) << fd.error().message();
  timeval tv{5, 0};
  setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16];
  sendDatagram("127.0.0.1", port, "v4");
  ASSERT_EQ(recv(*fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "v4");
  sendDatagram("::1", port, "v6");
  ASSERT_EQ(recv(*fd, buf, sizeof buf, 0), 2);
  EXPECT_EQ(std::string(buf, 2), "v6");
  close(*fd);
}

TEST(UdpSocketTest, MulticastSharesThePort) {
  int port = freeUdpPort();
  auto first = openUdpSocket("224.0.0.1", port);
  ASSERT_TRUE(first) << first.error().message();
  auto second = openUdpSocket("239.1.2.3", port);
  ASSERT_TRUE(second) << second.error().message();
  close(*first);
  close(*second);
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
  close(*taken);
}

}  // namespace
