/*
 * Handles the numeric side of addresses: splitting and checking a target's text, filling socket
 * addresses from literals or the resolver, and formatting them back. Parsing never calls the
 * resolver: it marks whether the host is a literal, and only literals are turned into addresses
 * there, for the multicast test. Functions that fill an address store the port in network byte
 * order, and printing converts it back. No state is shared between calls.
 */
#include "stream/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/errno_error.h"
#include "log/log.h"

Result<ForwardTarget> parseForwardTarget(std::string_view text) {
  const std::string shown = escapeDatagramText(text);
  const Error notHostPort(shown + ": atteso host:porta");
  // The last colon splits the text, so "[::1]:5" gives host "[::1]" and port "5". A bare "::1"
  // gives host ":", which is refused below for its colon.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return notHostPort;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  ForwardTarget t;
  t.Text = std::string(text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    t.Host = std::string(host.substr(1, host.size() - 2));
    in6_addr a{};
    if (inet_pton(AF_INET6, t.Host.c_str(), &a) != 1) return notHostPort;
    t.Literal = true;
  } else {
    // Brackets only around an IPv6 literal, and an IPv6 literal only in
    // them: its colons would hide the port.
    if (host.find_first_of("[]:") != std::string_view::npos) return notHostPort;
    t.Host = std::string(host);
    in_addr a{};
    t.Literal = inet_pton(AF_INET, t.Host.c_str(), &a) == 1;
  }
  // The resolver would take "127.0.0.1 " for the address it begins with.
  if (t.Host.empty() ||
      t.Host.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) != std::string::npos) {
    // The set's explicit length of 7 keeps its final NUL a member. inet_pton stops at a NUL, so
    // "[::1\0x]:5" passes the IPv6 check above and is refused only here.
    return notHostPort;
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return notHostPort;
  }
  // The port is all digits by now, so from_chars can fail only on overflow. 70000 fits 64 bits and
  // fails the range test, while a 30-digit number fails through ec; both give the same error.
  uint64_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || p > 65535) return Error(shown + ": porta fuori da 1..65535");
  if (p == 0) return Error(shown + ": porta 0 non ammessa");
  t.Port = static_cast<uint16_t>(p);
  // Literal means inet_pton has already accepted this host, so literalAddress fills addr and its
  // result can be ignored. A name has no address yet and skips the multicast test.
  if (t.Literal) {
    sockaddr_storage addr;
    socklen_t len;
    (void)literalAddress(t.Host, t.Port, addr, len);
    if (isMulticast(addr)) return multicastError(shown);
  }
  return t;
}

// Tries IPv4, then IPv6, clearing the storage before each so that the fields not set here are
// zero. `len` is written only on success.
bool literalAddress(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  out = {};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  out = {};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

Result<bool> resolveName(const std::string& host, uint16_t port, sockaddr_storage& out,
                         socklen_t& len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps the resolver from listing an address once per type. No service is
  // passed; the port is filled in below.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return errnoError(errno);
    return Error(gai_strerror(rc));
  }
  // Two passes over the list: the second finds `pick` already set if there was any IPv4 entry. A
  // list of IPv6 then IPv4 therefore yields the IPv4 one.
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET) pick = a;
  }
  for (const addrinfo* a = res; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  if (pick) {
    out = {};
    // The address is copied out before freeaddrinfo releases the list that `pick` points into.
    // Without a pick, `out` and `len` stay untouched.
    std::memcpy(&out, pick->ai_addr, pick->ai_addrlen);
    len = pick->ai_addrlen;
    if (out.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in&>(out).sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6&>(out).sin6_port = htons(port);
    }
  }
  freeaddrinfo(res);
  return pick != nullptr;
}

bool isMulticast(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr));
  }
  return a.ss_family == AF_INET6 &&
         IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

Error multicastError(const std::string& shown) {
  return Error(shown +
               ": indirizzo multicast (i programmi su un gruppo lo ascoltano senza inoltro)");
}

std::string hostText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    sockaddr_in s;
    std::memcpy(&s, &a, sizeof s);
    inet_ntop(AF_INET, &s.sin_addr, text, sizeof text);
  } else {
    // Any family other than AF_INET is read as IPv6, so the caller must pass one of the two.
    sockaddr_in6 s;
    std::memcpy(&s, &a, sizeof s);
    inet_ntop(AF_INET6, &s.sin6_addr, text, sizeof text);
  }
  return text;
}

std::string showAddress(const sockaddr* a, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (!a || len == 0) return "?";
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v6->sin6_port));
  }
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}
