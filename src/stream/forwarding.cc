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
#include "base/task.h"
#include "log/log.h"
#include "stream/net_address.h"
#include "stream/radio_programs.h"

namespace {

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

Result<ResolvedTarget> resolveForwardTarget(const ForwardTarget& t) {
  ResolvedTarget r;
  r.Target = t;
  if (literalAddress(t.Host, t.Port, r.Addr, r.AddrLen)) return r;
  auto found = resolveName(t.Host, t.Port, r.Addr, r.AddrLen);
  if (!found) return found.error();
  if (!*found) return Error("nessun indirizzo IPv4 o IPv6");
  return r;
}

bool receivesAt(const sockaddr_storage& listen, const sockaddr_storage& to) {
  if (portOf(listen) != portOf(to)) return false;
  if (isMulticast(listen)) return sameHost(listen, to);
  if (unspecified(listen)) {
    // A socket on the IPv6 unspecified address takes IPv4 as well, where
    // the system allows it: any local address of either family is a loop.
    return isLocal(to);
  }
  // The system delivers a datagram for the unspecified address to this
  // machine: it reaches a socket on any local address of that family.
  if (unspecified(to)) return to.ss_family == listen.ss_family;
  return sameHost(listen, to);
}

Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const std::string& bind, int64_t port,
                                                          std::vector<std::string>& warnings) {
  // The socket is opened later and refuses what cannot be bound.
  Result<sockaddr_storage> listen = listenAddress(bind, port);
  std::vector<ResolvedTarget> out;
  for (const std::string& text : texts) {
    const std::string shown = escapeDatagramText(text);
    auto parsed = parseForwardTarget(text);
    if (!parsed) return Error("forward_to: " + parsed.error().message());
    auto resolved = resolveForwardTarget(*parsed);
    if (!resolved) {
      warnings.push_back("ATTENZIONE: forward_to: " + shown +
                         " non risolto: " + resolved.error().message() + "; escluso");
      continue;
    }
    // A literal group was refused with the rest of the file; a name may
    // still stand for one.
    if (isMulticast(resolved->Addr)) {
      return Error("forward_to: " + multicastError(shown).message());
    }
    if (listen && receivesAt(*listen, resolved->Addr)) {
      return Error("forward_to: " + shown +
                   ": e' un indirizzo su cui Tramello ascolta: un cerchio");
    }
    for (const ResolvedTarget& earlier : out) {
      if (sameHost(earlier.Addr, resolved->Addr) &&
          portOf(earlier.Addr) == portOf(resolved->Addr)) {
        return Error("forward_to: " + shown + " ripetuto");
      }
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

void Forwarder::startReplies(const RadioPrograms& programs) {
  if (targets_.empty() || replies_.joinable()) return;
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    logMessage("ATTENZIONE: risposte dei programmi a valle non inoltrate: " +
               errnoError(errno).message());
    return;
  }
  replies_ = startTask([this, &programs] { replyLoop(programs); });
}

void Forwarder::replyLoop(const RadioPrograms& programs) {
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
        if (!header || !programs.replyAddress(header->Id, to, toLen)) continue;
        (void)sendto(listenFd_, buf.data(), static_cast<size_t>(got), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), toLen);
      }
    }
  }
}
