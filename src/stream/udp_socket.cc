#include "stream/udp_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/errno_error.h"

namespace {

// IPv4 allows 20 memberships per socket unless the administrator raised
// net.ipv4.igmp_max_memberships; IPv6 is held to the same number.
constexpr size_t kMaxJoins = 20;

// Where to bind, and how.
struct BindPlan {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool unspecified = false;  // any local address: dual-stack when possible
  bool reuse = false;        // a multicast address: share the port
  sockaddr_storage group{};  // that address, to be joined, when reuse is set
  unsigned zone = 0;         // a scoped group's interface, when it has one
};

sockaddr_in v4Address(in_addr a, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr = a;
  s.sin_port = htons(port);
  return s;
}

BindPlan planFor(const sockaddr* sa, uint16_t port) {
  BindPlan p;
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 s;
    std::memcpy(&s, sa, sizeof s);
    if (IN6_IS_ADDR_V4MAPPED(&s.sin6_addr)) {
      // ::ffff:a.b.c.d is an IPv4 address written the IPv6 way.
      in_addr a;
      std::memcpy(&a, &s.sin6_addr.s6_addr[12], sizeof a);
      sockaddr_in v4 = v4Address(a, port);
      return planFor(reinterpret_cast<const sockaddr*>(&v4), port);
    }
    s.sin6_port = htons(port);
    s.sin6_flowinfo = 0;
    if (IN6_IS_ADDR_UNSPECIFIED(&s.sin6_addr)) p.unspecified = true;
    if (IN6_IS_ADDR_MULTICAST(&s.sin6_addr)) {
      std::memcpy(&p.group, &s, sizeof s);
      p.reuse = true;
      if (IN6_IS_ADDR_MC_LINKLOCAL(&s.sin6_addr) || IN6_IS_ADDR_MC_NODELOCAL(&s.sin6_addr)) {
        // Such a group names no interface by itself: the system binds it
        // only with a zone, and without one the socket takes the port on
        // every address.
        p.zone = s.sin6_scope_id;
        if (p.zone == 0) s.sin6_addr = in6addr_any;
      } else {
        s.sin6_scope_id = 0;
      }
    }
    std::memcpy(&p.addr, &s, sizeof s);
    p.len = sizeof s;
  } else {
    sockaddr_in s;
    std::memcpy(&s, sa, sizeof s);
    s.sin_port = htons(port);
    if (s.sin_addr.s_addr == htonl(INADDR_ANY)) p.unspecified = true;
    if (IN_MULTICAST(ntohl(s.sin_addr.s_addr))) {
      std::memcpy(&p.group, &s, sizeof s);
      p.reuse = true;
    }
    std::memcpy(&p.addr, &s, sizeof s);
    p.len = sizeof s;
  }
  return p;
}

// An interface name, or its index in decimal, as after the % of an IPv6
// literal.
Result<uint32_t> zoneIndex(const std::string& zone) {
  if (unsigned idx = if_nametoindex(zone.c_str()); idx != 0) return idx;
  if (!zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos &&
      zone.size() < 10) {
    return static_cast<uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
  }
  return errorf("interfaccia sconosciuta: %s", zone.c_str());
}

Result<BindPlan> planBind(const std::string& bind, uint16_t port) {
  // The system's parsers stop at a NUL and would take what comes before it
  // for the whole text; such a text is no literal and no name that
  // resolves.
  if (bind.find('\0') != std::string::npos) return errorf("%s", gai_strerror(EAI_NONAME));
  in_addr a4;
  if (inet_pton(AF_INET, bind.c_str(), &a4) == 1) {
    sockaddr_in s = v4Address(a4, port);
    return planFor(reinterpret_cast<const sockaddr*>(&s), port);
  }
  sockaddr_in6 s6{};
  s6.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, bind.c_str(), &s6.sin6_addr) == 1) {
    return planFor(reinterpret_cast<const sockaddr*>(&s6), port);
  }
  if (size_t pct = bind.rfind('%');
      pct != std::string::npos &&
      inet_pton(AF_INET6, bind.substr(0, pct).c_str(), &s6.sin6_addr) == 1) {
    auto idx = zoneIndex(bind.substr(pct + 1));
    if (!idx) return idx.error();
    s6.sin6_scope_id = *idx;
    return planFor(reinterpret_cast<const sockaddr*>(&s6), port);
  }

  // A host name: listen only where it points, never more widely.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(bind.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return errnoError(errno);
    return errorf("%s", gai_strerror(rc));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
    if (ai->ai_family == AF_INET6 && !pick) pick = ai;
  }
  if (!pick) {
    freeaddrinfo(list);
    return errorf("nessun indirizzo IP per %s", bind.c_str());
  }
  BindPlan p = planFor(pick->ai_addr, port);
  freeaddrinfo(list);
  return p;
}

// Sets the options and binds `fd`, which it closes on failure.
Result<int> bindSocket(int fd, const BindPlan& p) {
  int one = 1;
  if (p.addr.ss_family == AF_INET6 && p.reuse) {
    // The unspecified address of the IPv6 family, not of both.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (p.reuse && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    close(fd);
    return errnoError(err);
  }
  if (p.reuse) {
    // Otherwise the system hands the socket the group's datagrams from
    // every interface where any program on the machine joined it. Kernels
    // before 4.20 know no IPv6 form; the bound group still keeps other
    // traffic out there.
    int off = 0;
    if (p.addr.ss_family == AF_INET6) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
    } else {
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    }
  }
  // A burst of datagrams during a slow upload waits here; the kernel caps
  // the size at what it allows, which is good enough.
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.len) != 0) {
    int err = errno;
    close(fd);
    return errnoError(err);
  }
  return fd;
}

// Any local address: one IPv6 socket that takes IPv4 too, or an IPv4
// socket where the system has no IPv6 or keeps the families apart.
Result<int> bindAnyAddress(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int off = 0;
  if (fd >= 0 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) {
    sockaddr_in6 s{};
    s.sin6_family = AF_INET6;
    s.sin6_addr = in6addr_any;
    s.sin6_port = htons(port);
    BindPlan p;
    std::memcpy(&p.addr, &s, sizeof s);
    p.len = sizeof s;
    return bindSocket(fd, p);
  }
  if (fd >= 0) close(fd);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  sockaddr_in s = v4Address(any, port);
  BindPlan p;
  std::memcpy(&p.addr, &s, sizeof s);
  p.len = sizeof s;
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno);
  return bindSocket(fd, p);
}

// A concrete address: a socket of its family.
Result<int> bindOwnFamily(const BindPlan& p) {
  int fd = socket(p.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError(errno);
  return bindSocket(fd, p);
}

// Joins (or leaves) `group` on the interface `ifindex`; 0 or the errno.
int changeMembership(int fd, const sockaddr_storage& group, unsigned ifindex, bool join) {
  int rc;
  if (group.ss_family == AF_INET) {
    sockaddr_in g;
    std::memcpy(&g, &group, sizeof g);
    ip_mreqn m{};
    m.imr_multiaddr = g.sin_addr;
    m.imr_ifindex = static_cast<int>(ifindex);
    rc = setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
  } else {
    sockaddr_in6 g;
    std::memcpy(&g, &group, sizeof g);
    ipv6_mreq m{};
    m.ipv6mr_multiaddr = g.sin6_addr;
    m.ipv6mr_interface = ifindex;
    rc = setsockopt(fd, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof m);
  }
  return rc == 0 ? 0 : errno;
}

bool isContainerPlumbing(const std::string& name) {
  for (const char* prefix : {"veth", "docker", "br-"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string addressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    sockaddr_in s;
    std::memcpy(&s, &a, sizeof s);
    inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
  } else {
    sockaddr_in6 s;
    std::memcpy(&s, &a, sizeof s);
    inet_ntop(AF_INET6, &s.sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

Result<UdpSocket> openUdpSocket(const std::string& bind, int64_t port) {
  if (port < 0 || port > 65535) return errorf("porta fuori dall'intervallo 0-65535");
  auto plan = planBind(bind, static_cast<uint16_t>(port));
  if (!plan) return plan.error();
  auto fd = plan->unspecified ? bindAnyAddress(static_cast<uint16_t>(port)) : bindOwnFamily(*plan);
  if (!fd) return fd.error();
  UdpSocket s;
  s.Fd = *fd;
  if (plan->reuse) {
    s.Group = addressText(plan->group);
    s.GroupAddress = plan->group;
    s.Zone = plan->zone;
  }
  return s;
}

Result<ListenAddress> planUdpListen(const std::string& bind, int64_t port) {
  if (port < 0 || port > 65535) return errorf("porta fuori dall'intervallo 0-65535");
  auto plan = planBind(bind, static_cast<uint16_t>(port));
  if (!plan) return plan.error();
  ListenAddress l;
  l.Addr = plan->addr;
  if (plan->reuse) {
    l.Group = addressText(plan->group);
    l.GroupAddress = plan->group;
  }
  return l;
}

std::optional<std::vector<NetInterface>> listInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // One entry per address and family: an interface comes once.
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    unsigned idx = if_nametoindex(i->ifa_name);
    if (idx == 0) continue;
    if (std::find_if(out.begin(), out.end(),
                     [idx](const NetInterface& n) { return n.Index == idx; }) != out.end()) {
      continue;
    }
    out.push_back(NetInterface{i->ifa_name, idx, i->ifa_flags});
  }
  freeifaddrs(list);
  return out;
}

JoinPlan planJoins(const std::vector<NetInterface>& present,
                   const std::vector<NetInterface>& joined, unsigned zone) {
  // Loopback first, where the radio program and the other listeners on
  // this machine meet whatever its flags say.
  std::vector<NetInterface> wanted;
  for (const NetInterface& n : present) {
    if (n.Flags & IFF_LOOPBACK) wanted.push_back(n);
  }
  for (const NetInterface& n : present) {
    if (n.Flags & IFF_LOOPBACK) continue;
    if ((n.Flags & (IFF_UP | IFF_MULTICAST)) != (IFF_UP | IFF_MULTICAST)) continue;
    // A container's own interfaces carry its traffic, not the radio
    // program's, and come and go with every container.
    if (isContainerPlumbing(n.Name)) continue;
    wanted.push_back(n);
  }
  if (zone != 0) {
    std::erase_if(wanted, [zone](const NetInterface& n) { return n.Index != zone; });
  }
  auto has = [](const std::vector<NetInterface>& list, unsigned idx) {
    return std::any_of(list.begin(), list.end(),
                       [idx](const NetInterface& n) { return n.Index == idx; });
  };
  JoinPlan plan;
  for (const NetInterface& n : joined) {
    if (!has(wanted, n.Index)) plan.Drop.push_back(n);
  }
  for (const NetInterface& n : wanted) {
    if (!has(joined, n.Index)) plan.Join.push_back(n);
  }
  return plan;
}

JoinRound joinGroupInterfaces(const UdpSocket& s, GroupMemberships& m) {
  auto present = listInterfaces();
  if (!present) {
    // Without the list (netlink refused) nothing is known to have gone,
    // and loopback, where a radio program on this machine sends, is still
    // worth a try.
    present = m.Joined;
    const unsigned lo = if_nametoindex("lo");
    if (lo != 0 && std::none_of(present->begin(), present->end(),
                                [lo](const NetInterface& n) { return n.Index == lo; })) {
      present->push_back(NetInterface{"lo", lo, IFF_LOOPBACK});
    }
  }
  JoinPlan plan = planJoins(*present, m.Joined, s.Zone);
  for (const NetInterface& gone : plan.Drop) {
    // The system keeps a membership of an interface that is gone, and
    // counts it against the limit, until the socket leaves it.
    (void)changeMembership(s.Fd, s.GroupAddress, gone.Index, false);
    std::erase_if(m.Joined, [&gone](const NetInterface& n) { return n.Index == gone.Index; });
  }
  JoinRound round;
  for (const NetInterface& n : plan.Join) {
    int err = m.Joined.size() < kMaxJoins ? changeMembership(s.Fd, s.GroupAddress, n.Index, true)
                                          : ENOBUFS;
    if (err == 0 || err == EADDRINUSE) {
      m.Joined.push_back(n);
      if (err == 0) round.Joined.push_back(n.Name);
    } else if (err == ENOBUFS) {
      round.Refused.push_back(n.Name);
    }
  }
  round.Members = m.Joined.size();
  return round;
}
