#pragma once

// The UDP socket on which the radio program's datagrams arrive.

#include <cstdint>
#include <string>

#include "base/result.h"

struct UdpSocket {
  int Fd = -1;        // close-on-exec, owned by the caller
  std::string Group;  // a multicast address in numeric form, "" for any other
  int Joined = 0;     // the interfaces on which Group was joined
};

// Opens and binds a UDP socket for `bind`:`port`. An IPv4 or IPv6 literal
// gets a socket of its family ("fe80::1%eth0" binds that address on that
// interface); anything else is resolved as a host name, IPv4 preferred,
// and a text holding a NUL resolves to nothing.
// An unspecified address (0.0.0.0, ::) gets one IPv6 socket that also
// takes IPv4, or an IPv4 socket where the system has no IPv6. A multicast
// address binds the unspecified address of its family with SO_REUSEADDR
// and joins the group on the loopback interface, then on every other
// interface that is up and multicast-capable now (at most 20 in all);
// interfaces that come up later are not joined. A join that fails is
// skipped. Returns the socket, or the reason: a port outside 0..65535, a
// name that does not resolve, or the system's error. Any thread.
Result<UdpSocket> openUdpSocket(const std::string& bind, int64_t port);
