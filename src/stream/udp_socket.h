#pragma once

// The UDP socket on which the radio program's datagrams arrive, and the
// memberships of a multicast group it listens to.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct UdpSocket {
  int Fd = -1;        // close-on-exec, owned by the caller
  std::string Group;  // a multicast address in numeric form, "" for any other
  sockaddr_storage GroupAddress{};  // Group as an address, when Group is set
  // The interface of a link-local or interface-local group bound with its
  // zone, the only one where it can be heard; 0 for any other group.
  unsigned Zone = 0;
};

// Opens and binds a UDP socket for `bind`:`port`. An IPv4 or IPv6 literal
// gets a socket of its family ("fe80::1%eth0" binds that address on that
// interface); anything else is resolved as a host name, IPv4 preferred,
// and a text holding a NUL resolves to nothing.
// An unspecified address (0.0.0.0, ::) gets one IPv6 socket that also
// takes IPv4, or an IPv4 socket where the system has no IPv6. A multicast
// address binds the group itself with SO_REUSEADDR, so that only datagrams
// for the group arrive and other programs may share the port, and turns
// IP_MULTICAST_ALL (IPV6_MULTICAST_ALL) off, so that the group is heard
// only where this socket joined it. A link-local or interface-local IPv6
// group binds with its zone when it has one, and otherwise, as the system
// then refuses it, the unspecified IPv6 address. No group is joined here
// (joinGroupInterfaces). Returns the socket, or the reason: a port outside
// 0..65535, a name that does not resolve, or the system's error. Any
// thread.
Result<UdpSocket> openUdpSocket(const std::string& bind, int64_t port);

// Where a socket listens: its address, and for a multicast address the
// group as UdpSocket names it.
struct ListenAddress {
  sockaddr_storage Addr{};  // the address bound, port included
  std::string Group;        // as UdpSocket::Group
  sockaddr_storage GroupAddress{};
};

// Where openUdpSocket(bind, port) would listen, resolved the same way, with
// no socket opened or bound (-check). Errors are openUdpSocket's, but for
// those of the socket itself. Any thread.
Result<ListenAddress> planUdpListen(const std::string& bind, int64_t port);

// A network interface as listed by the system.
struct NetInterface {
  std::string Name;
  unsigned Index = 0;
  unsigned Flags = 0;  // IFF_UP, IFF_LOOPBACK, IFF_MULTICAST, ...
};

// The interfaces of the system now, one entry per interface, in the
// system's order; nullopt when the list cannot be read. Any thread.
std::optional<std::vector<NetInterface>> listInterfaces();

// The memberships of a group and what to change in them.
struct JoinPlan {
  std::vector<NetInterface> Join;  // to join, in this order
  std::vector<NetInterface> Drop;  // joined before and gone since, by their old index
};

// Brings the group's memberships `joined` to the interfaces `present`: the
// loopback interface whatever its flags say, then every other interface
// that is up and multicast-capable, except containers' plumbing (names
// beginning with veth, docker or br-); only the interface `zone` when it
// is not 0. An interface is known by its index. Pure.
JoinPlan planJoins(const std::vector<NetInterface>& present,
                   const std::vector<NetInterface>& joined, unsigned zone);

// What one round of joins did.
struct JoinRound {
  std::vector<std::string> Joined;   // the interfaces newly joined, in order
  std::vector<std::string> Refused;  // those refused because the limit is reached
  size_t Members = 0;                // the interfaces where the group is joined now
};

// The interfaces where a socket joined its group, 20 at most (the system's
// usual limit per socket). Used by one thread at a time.
struct GroupMemberships {
  std::vector<NetInterface> Joined;
};

// One round over the interfaces present now (planJoins): drops the
// memberships of interfaces gone and joins the group on new ones. When the
// interfaces cannot be listed, it keeps every membership and tries
// loopback. A join
// the system answers with EADDRINUSE was already there: it counts as
// joined and is not named. A join refused for the limit (ENOBUFS, or 20
// already) is named in Refused; any other failure is skipped, and every
// join not made is tried again at the next round. `s` must hold a group.
JoinRound joinGroupInterfaces(const UdpSocket& s, GroupMemberships& m);
