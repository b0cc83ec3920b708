#pragma once

// The one room for socket addresses: taking "host:port" apart, turning a
// literal or a name into an address, and printing an address for the log.
// Used by the listening socket, forwarding and the configuration reader.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// At most this many targets in forward_to.
inline constexpr size_t kMaxForwardTargets = 8;

// One target of forward_to, taken apart.
struct ForwardTarget {
  std::string Text;  // as written, for the log
  std::string Host;  // a literal without its brackets, or a name
  uint16_t Port = 0;
  bool Literal = false;  // Host is an IPv4 or IPv6 literal
};

// Takes "host:port" apart: an IPv4 literal, an IPv6 literal in brackets or
// a name, then a port 1..65535 in decimal. Errors, each preceded by the
// text escaped as a datagram text: ": atteso host:porta" (no colon, an
// empty host or port, a blank in the host, a port that is not decimal
// digits, an IPv6 literal without brackets), ": porta 0 non ammessa",
// ": porta fuori da 1..65535",
// ": indirizzo multicast (i programmi su un gruppo lo ascoltano senza
// inoltro)". A name is checked only by the resolver, at start. Pure.
Result<ForwardTarget> parseForwardTarget(std::string_view text);

// `host` as an address with `port` in `out` and its length in `len`, when
// it is an IPv4 or an IPv6 literal (without zone); false otherwise. Pure.
bool literalAddress(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len);

// `host` through the resolver: its first IPv4 address, else its first IPv6
// one, with `port`, in `out` and `len`. Returns false for a name that
// resolves to neither, or the resolver's reason (its text, or the errno of
// a system failure). May block; start-up only.
Result<bool> resolveName(const std::string& host, uint16_t port, sockaddr_storage& out,
                         socklen_t& len);

// True for an IPv4 or IPv6 multicast address. Pure.
bool isMulticast(const sockaddr_storage& a);

// `shown` + ": indirizzo multicast (i programmi su un gruppo lo ascoltano
// senza inoltro)": a target that is a group. Pure.
Error multicastError(const std::string& shown);

// The host part of an IPv4 or IPv6 address in numeric form, as written
// ("1.2.3.4", "ff02::1"). Pure.
std::string hostText(const sockaddr_storage& a);

// The address as the log shows it: "1.2.3.4:5", "[::1]:5", an IPv4-mapped
// address as IPv4; "?" for none. Any thread.
std::string showAddress(const sockaddr* a, socklen_t len);
