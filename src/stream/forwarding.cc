#include "stream/forwarding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>

#include "protocol/reader.h"
#include "base/errno_error.h"
#include "log/log.h"

namespace {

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

// `host` as an address with `port`, when it is an IPv4 or IPv6 literal.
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

uint16_t portOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port)
                                : ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

bool unspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

// The same host address, whatever the ports; an IPv4 address and its
// IPv4-mapped IPv6 form count as the same.
bool sameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  auto v4of = [](const sockaddr_storage& s, in_addr& out) {
    if (s.ss_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in&>(s).sin_addr;
      return true;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
    std::memcpy(&out, v6.sin6_addr.s6_addr + 12, 4);
    return true;
  };
  in_addr x{}, y{};
  bool ax = v4of(a, x), by = v4of(b, y);
  if (ax || by) return ax && by && x.s_addr == y.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                     &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
}

// Whether `a` is an address of this machine: the system lets a socket bind
// to it.
bool isLocal(const sockaddr_storage& a) {
  int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage any = a;
  if (any.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(any).sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6&>(any).sin6_port = 0;
  }
  socklen_t len = any.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  bool local = bind(fd, reinterpret_cast<const sockaddr*>(&any), len) == 0;
  close(fd);
  return local;
}

uint64_t hashBytes(std::span<const uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<ForwardTarget> parseForwardTarget(std::string_view text) {
  const std::string shown = escapeDatagramText(text);
  const Error notHostPort(shown + ": atteso host:porta");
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
  if (t.Host.empty() || t.Host.find('\0') != std::string::npos) return notHostPort;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return notHostPort;
  }
  uint64_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || p > 65535) return Error(shown + ": porta fuori da 1..65535");
  if (p == 0) return Error(shown + ": porta 0 non ammessa");
  t.Port = static_cast<uint16_t>(p);
  if (t.Literal) {
    sockaddr_storage addr;
    socklen_t len;
    (void)literalAddress(t.Host, t.Port, addr, len);
    if (isMulticast(addr)) return multicastError(shown);
  }
  return t;
}

Result<ResolvedTarget> resolveForwardTarget(const ForwardTarget& t) {
  ResolvedTarget r;
  r.Target = t;
  if (literalAddress(t.Host, t.Port, r.Addr, r.AddrLen)) return r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(t.Host.c_str(), std::to_string(t.Port).c_str(), &hints, &res);
  if (rc != 0) {
    return Error(rc == EAI_SYSTEM ? errnoError(errno).message() : std::string(gai_strerror(rc)));
  }
  const addrinfo* pick = nullptr;
  for (const addrinfo* a = res; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET) pick = a;
  }
  for (const addrinfo* a = res; a && !pick; a = a->ai_next) {
    if (a->ai_family == AF_INET6) pick = a;
  }
  if (pick) {
    std::memcpy(&r.Addr, pick->ai_addr, pick->ai_addrlen);
    r.AddrLen = pick->ai_addrlen;
  }
  freeaddrinfo(res);
  if (!pick) return Error("nessun indirizzo IPv4 o IPv6");
  return r;
}

namespace {

// Where the socket `s` listens, as getsockname says; an address of family
// AF_UNSPEC when it cannot say.
ListenAddress listenAddressOf(const UdpSocket& s) {
  ListenAddress l;
  socklen_t len = sizeof l.Addr;
  if (getsockname(s.Fd, reinterpret_cast<sockaddr*>(&l.Addr), &len) != 0) l.Addr = {};
  l.Group = s.Group;
  l.GroupAddress = s.GroupAddress;
  return l;
}

bool listensOn(const ListenAddress& l, const sockaddr_storage& to) {
  const sockaddr_storage& bound = l.Addr;
  if (bound.ss_family == AF_UNSPEC) return false;
  if (portOf(bound) != portOf(to)) return false;
  if (!l.Group.empty()) return sameHost(l.GroupAddress, to);
  if (unspecified(bound)) {
    // A socket on the IPv6 unspecified address takes IPv4 as well, where
    // the system allows it: any local address of either family is a loop.
    return isLocal(to);
  }
  return sameHost(bound, to);
}

}  // namespace

bool listensOn(const UdpSocket& s, const sockaddr_storage& to) {
  return listensOn(listenAddressOf(s), to);
}

Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const UdpSocket& s,
                                                          std::vector<std::string>& warnings) {
  return resolveForwardTargets(texts, listenAddressOf(s), warnings);
}

Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const ListenAddress& s,
                                                          std::vector<std::string>& warnings) {
  std::vector<ResolvedTarget> out;
  for (const std::string& text : texts) {
    auto parsed = parseForwardTarget(text);
    if (!parsed) {
      return Error("config.json non valido: forward_to: " + parsed.error().message());
    }
    auto resolved = resolveForwardTarget(*parsed);
    if (!resolved) {
      warnings.push_back("ATTENZIONE: forward_to: " + escapeDatagramText(text) +
                         " non risolto: " + resolved.error().message() + "; escluso");
      continue;
    }
    // A literal group was refused with the rest of the file; a name may
    // still stand for one.
    if (isMulticast(resolved->Addr)) {
      return Error("config.json non valido: forward_to: " +
                   multicastError(escapeDatagramText(text)).message());
    }
    if (listensOn(s, resolved->Addr)) {
      return Error("config.json non valido: forward_to: " + escapeDatagramText(text) +
                   ": e' un indirizzo su cui Tramello ascolta: un cerchio");
    }
    out.push_back(std::move(*resolved));
  }
  return out;
}

bool LoopGuard::cameBack(std::span<const uint8_t> bytes, const sockaddr* from, socklen_t fromLen,
                         MonoClock::time_point at) {
  std::array<uint8_t, sizeof(sockaddr_in6)> sender{};
  if (from) std::memcpy(sender.data(), from, std::min<size_t>(fromLen, sender.size()));
  const uint64_t h = hashBytes(bytes);
  for (const Seen& s : ring_) {
    if (s.Used && s.Hash == h && s.From != sender && at - s.At <= kWindow) return true;
  }
  ring_[next_] = Seen{h, sender, at, true};
  next_ = (next_ + 1) % kRing;
  return false;
}

void ReplyRoutes::heardNew(std::string_view id, const sockaddr* from, socklen_t fromLen) {
  lastId_.assign(id);
  std::memcpy(&last_, from, fromLen);
  lastLen_ = fromLen;
  std::lock_guard<std::mutex> lock(mu_);
  ++changes_;
  auto it =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.Id == id; });
  if (it == routes_.end()) {
    if (routes_.size() < kMaxIds) {
      it = routes_.emplace(routes_.end());
    } else {
      it = std::min_element(routes_.begin(), routes_.end(),
                            [](const Route& a, const Route& b) { return a.Heard < b.Heard; });
    }
    it->Id.assign(id);
  }
  std::memcpy(&it->Addr, from, fromLen);
  it->AddrLen = fromLen;
  it->Heard = changes_;
}

bool ReplyRoutes::find(std::string_view id, sockaddr_storage& to, socklen_t& toLen) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Route& r : routes_) {
    if (r.Id == id) {
      to = r.Addr;
      toLen = r.AddrLen;
      return true;
    }
  }
  return false;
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

Forwarder::Forwarder(const std::vector<ResolvedTarget>& targets, int listenFd)
    : listenFd_(listenFd) {
  for (const ResolvedTarget& r : targets) {
    int fd = socket(r.Addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&r.Addr), r.AddrLen) != 0) {
      err = errno;
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      logMessage("ATTENZIONE: forward_to: " + escapeDatagramText(r.Target.Text) +
                 " non raggiungibile: " + errnoError(err).message() + "; escluso");
      continue;
    }
    targets_.push_back(Target{r.Target.Text, fd, {}});
  }
  for (size_t i = 0; i < out_.size(); ++i) {
    out_[i].msg_hdr.msg_iov = &iov_[i];
    out_[i].msg_hdr.msg_iovlen = 1;
  }
}

Forwarder::~Forwarder() {
  if (replies_.joinable()) {
    uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    replies_.join();
  }
  if (stopFd_ >= 0) close(stopFd_);
  for (const Target& t : targets_) close(t.Fd);
}

std::vector<std::string> Forwarder::targets() const {
  std::vector<std::string> out;
  for (const Target& t : targets_) out.push_back(t.Text);
  return out;
}

uint32_t Forwarder::pass(std::span<const mmsghdr> msgs, MonoClock::time_point at) {
  uint32_t kept = 0;
  size_t n = 0;
  for (size_t i = 0; i < msgs.size() && i < out_.size(); ++i) {
    const msghdr& m = msgs[i].msg_hdr;
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(m.msg_iov->iov_base),
                                   msgs[i].msg_len);
    const auto* from = static_cast<const sockaddr*>(m.msg_name);
    if (loops_.cameBack(bytes, m.msg_namelen > 0 ? from : nullptr, m.msg_namelen, at)) {
      if (!loopTold_) {
        loopTold_ = true;
        logMessage("ATTENZIONE: inoltro in cerchio: un datagramma e' tornato da " +
                   showAddress(from, m.msg_namelen) +
                   "; controlla l'inoltro dei programmi a valle");
      }
      continue;
    }
    kept |= uint32_t{1} << i;
    iov_[n] = {m.msg_iov->iov_base, msgs[i].msg_len};
    ++n;
  }
  if (n > 0) {
    for (Target& t : targets_) sendTo(t, n, at);
  }
  return kept;
}

void Forwarder::sendTo(Target& t, size_t n, MonoClock::time_point at) {
  // sendmmsg stops at the first datagram that fails and hides why unless
  // nothing was sent; a second call, made only after a failure, tells.
  // A target that is not listening makes every other datagram fail: the
  // system reports each refusal on the next send. A call that still sends
  // something shows that the socket has room, so that failure was such a
  // refusal; only a call that fails outright for lack of room loses
  // datagrams that the target would have read.
  size_t done = 0;
  int err = 0;
  for (int call = 0; call < 2 && done < n; ++call) {
    int sent = sendmmsg(t.Fd, out_.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      continue;
    }
    err = errno;
    if (err != ECONNREFUSED && err != EINTR) break;
  }
  if (done >= n || err == 0 || err == ECONNREFUSED) return;
  const size_t lost = n - done;
  if (t.Losses.note(lost, at)) {
    logMessage("ATTENZIONE: inoltro a " + escapeDatagramText(t.Text) +
               format(": %zu datagrammi non inoltrati", lost));
  }
}

void Forwarder::startReplies(const ReplyRoutes& routes) {
  if (targets_.empty() || replies_.joinable()) return;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    logMessage("ATTENZIONE: risposte dei programmi a valle non inoltrate: " +
               errnoError(errno).message());
    return;
  }
  replies_ = std::thread([this, &routes] { replyLoop(routes); });
}

void Forwarder::replyLoop(const ReplyRoutes& routes) {
  std::vector<pollfd> fds;
  for (const Target& t : targets_) fds.push_back({t.Fd, POLLIN, 0});
  fds.push_back({stopFd_, POLLIN, 0});
  std::array<uint8_t, 8192> buf;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds.back().revents != 0) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Drain what is there now; a refusal reported here is an earlier
      // datagram that found the target not listening.
      for (;;) {
        ssize_t got = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0) {
          if (errno == EINTR || errno == ECONNREFUSED) continue;
          break;
        }
        decoder r(std::span<const uint8_t>(buf.data(), static_cast<size_t>(got)));
        auto header = readHeader(r);
        sockaddr_storage to{};
        socklen_t toLen = 0;
        if (!header || !routes.find(header->Id, to, toLen)) continue;
        (void)sendto(listenFd_, buf.data(), static_cast<size_t>(got), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), toLen);
      }
    }
  }
}
