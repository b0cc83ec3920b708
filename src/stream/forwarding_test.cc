#include "stream/forwarding.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/log.h"
#include "stream/udp_socket.h"
#include "support/network_namespace.h"

namespace {

using namespace std::chrono_literals;

TEST(ForwardTargetTest, TakesHostAndPortApart) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
    bool literal;
  } cases[] = {
      {"127.0.0.1:2238", "127.0.0.1", 2238, true},   {"[::1]:1", "::1", 1, true},
      {"[fe80::1]:65535", "fe80::1", 65535, true},   {"logger.lan:2240", "logger.lan", 2240, false},
      {"localhost:02241", "localhost", 2241, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseForwardTarget(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Text, c.text);
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->Literal, c.literal);
  }
}

// A name that does not resolve is left out with its warning, and the
// others stay, in order. In a namespace of its own, where no name server is
// reachable, so that the answer comes at once.
TEST(ForwardTargetTest, NameThatDoesNotResolveIsLeftOut) {
  if (!inPrivateNetwork("ip link set lo up")) return;
  std::vector<std::string> warnings;
  auto got = resolveForwardTargets({"127.0.0.1:2238", "nessuno.invalid:2239", "[::1]:2240"},
                                   "127.0.0.1", 2237, warnings);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Target.Text, "127.0.0.1:2238");
  EXPECT_EQ((*got)[1].Target.Text, "[::1]:2240");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("ATTENZIONE: forward_to: nessuno.invalid:2239 non risolto: "))
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("; escluso")) << warnings[0];
}

// A blank around the host or the port is no host:port; the resolver is
// never asked, as it would take "127.0.0.1 " for 127.0.0.1.
TEST(ForwardTargetTest, BlanksAreRefused) {
  for (const char* text : {" 127.0.0.1:2238", "127.0.0.1 :2238", "127.0.0.1: 2238",
                           "127.0.0.1:2238 ", "logger .lan:2238", "\tlogger:2238"}) {
    SCOPED_TRACE(text);
    auto t = parseForwardTarget(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), escapeDatagramText(text) + ": atteso host:porta");
  }
}

// Each target checked against udp_bind and udp_port as configured: where
// Tramello listens is a loop, an unspecified target standing for every
// local address of its family; the same address and port twice is one
// target too many.
TEST(ForwardTargetTest, ChecksAgainstTheConfiguration) {
  const std::string loop = ": e' un indirizzo su cui Tramello ascolta: un cerchio";
  const struct {
    const char* name;
    std::string bind;
    std::vector<std::string> targets;
    std::string error;  // "" for none
  } cases[] = {
      {"another port", "127.0.0.1", {"127.0.0.1:2238", "127.0.0.1:2239"}, ""},
      {"itself", "127.0.0.1", {"127.0.0.1:2237"}, "forward_to: 127.0.0.1:2237" + loop},
      {"0.0.0.0 on the listening port",
       "127.0.0.1",
       {"0.0.0.0:2237"},
       "forward_to: 0.0.0.0:2237" + loop},
      {"0 on the listening port", "127.0.0.1", {"0:2237"}, "forward_to: 0:2237" + loop},
      {"0.0.0.0 on another port", "127.0.0.1", {"0.0.0.0:2238"}, ""},
      {"IPv6 unspecified, IPv4 listening", "127.0.0.1", {"[::]:2237"}, ""},
      {"another local address, bound to all",
       "0.0.0.0",
       {"127.0.0.2:2237"},
       "forward_to: 127.0.0.2:2237" + loop},
      {"any address, bound to all", "0.0.0.0", {"0.0.0.0:2237"}, "forward_to: 0.0.0.0:2237" + loop},
      {"the group", "239.255.0.1", {"0.0.0.0:2237"}, ""},
      {"repeated",
       "127.0.0.1",
       {"127.0.0.1:2238", "127.0.0.1:2239", "127.0.0.1:02238"},
       "forward_to: 127.0.0.1:02238 ripetuto"},
      {"repeated, IPv4 as IPv6",
       "127.0.0.1",
       {"127.0.0.1:2238", "[::ffff:127.0.0.1]:2238"},
       "forward_to: [::ffff:127.0.0.1]:2238 ripetuto"},
      {"same address, other family", "127.0.0.1", {"127.0.0.1:2238", "[::1]:2238"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    auto got = resolveForwardTargets(c.targets, c.bind, 2237, warnings);
    EXPECT_TRUE(warnings.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.targets.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// A loss opens an episode, told once; the episode lasts while losses come
// less than 60 s apart.
TEST(LossEpisodesTest, TellsTheFirstLossOfEachEpisode) {
  const MonoClock::time_point t0{};
  const struct {
    std::chrono::milliseconds at;
    size_t lost;
    bool told;
  } steps[] = {
      {0ms, 0, false},      {1s, 3, true},        {2s, 0, false}, {30s, 1, false},
      {89999ms, 2, false},  {149998ms, 1, false},  // 59.999 s after the last loss
      {209998ms, 1, true},                         // 60 s after it: a new episode
      {209999ms, 1, false},
  };
  LossEpisodes e;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(e.note(s.lost, t0 + s.at), s.told);
  }
}

sockaddr_storage v4(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return s;
}

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The same bytes again from the radio program are its own; from another
// sender within 2 s they came back through a loop.
TEST(LoopGuardTest, SameBytesFromAnotherSenderWithinTwoSeconds) {
  const MonoClock::time_point t0{};
  const sockaddr_storage radio = v4("127.0.0.1", 40000), relay = v4("127.0.0.1", 40001);
  auto from = [](const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); };
  const socklen_t len = sizeof(sockaddr_in);
  const std::string a = "heartbeat A", b = "decode B";
  LoopGuard g;
  EXPECT_FALSE(g.cameBack(bytes(a), from(radio), len, t0));
  EXPECT_FALSE(g.cameBack(bytes(a), from(radio), len, t0 + 1s)) << "a repeat from its sender";
  EXPECT_TRUE(g.cameBack(bytes(a), from(relay), len, t0 + 2s)) << "back through a relay";
  EXPECT_FALSE(g.cameBack(bytes(b), from(relay), len, t0 + 2s)) << "other bytes";
  EXPECT_FALSE(g.cameBack(bytes(a), from(relay), len, t0 + 3001ms)) << "past the window";
  EXPECT_TRUE(g.cameBack(bytes(b), from(radio), len, t0 + 3s));
}

}  // namespace
