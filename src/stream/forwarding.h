#pragma once

// Forwarding: every datagram of the radio programs passed on, unchanged
// and in order, to the programs named in forward_to, and what those
// programs send back passed to the radio program whose id it carries.
// Each target gets a socket of its own, connect()ed to it, so that only
// datagrams from the target's own address and port are taken on it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "stream/udp_socket.h"
#include "uplink/report_buffer.h"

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
// empty host or port, a port that is not decimal digits, an IPv6 literal
// without brackets), ": porta 0 non ammessa", ": porta fuori da 1..65535",
// ": indirizzo multicast (i programmi su un gruppo lo ascoltano senza
// inoltro)". A name is checked only by the resolver, at start. Pure.
Result<ForwardTarget> parseForwardTarget(std::string_view text);

// A target and the address its datagrams go to.
struct ResolvedTarget {
  ForwardTarget Target;
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;
};

// The address of `t`: a literal as it is; a name through the resolver, its
// first IPv4 address, else its first IPv6 one. Fails with the resolver's
// reason for a name that does not resolve. May block on the resolver;
// start-up only.
Result<ResolvedTarget> resolveForwardTarget(const ForwardTarget& t);

// Whether datagrams sent to `to` arrive on the listening socket `s`: its
// port is the socket's and its address one that the socket receives on
// (any local address when bound to the unspecified address, the group
// when bound to one, the bound address otherwise). Any thread.
bool listensOn(const UdpSocket& s, const sockaddr_storage& to);

// The episodes of losses towards one target: a loss after 60 s without one
// starts a new episode, which is told once. Pure; one thread.
class LossEpisodes {
 public:
  static constexpr std::chrono::seconds kQuiet{60};
  // `lost` datagrams (0: none) at `now`; true when the loss starts an
  // episode, to be told.
  bool note(size_t lost, MonoClock::time_point now) {
    if (lost == 0) return false;
    bool fresh = !any_ || now - last_ >= kQuiet;
    any_ = true;
    last_ = now;
    return fresh;
  }

 private:
  bool any_ = false;
  MonoClock::time_point last_{};
};

// A small ring of the datagrams read in the last 2 s, as hashes with their
// senders, that tells a datagram which came back through another relay:
// the same bytes from another source address and port. Receive thread.
class LoopGuard {
 public:
  static constexpr std::chrono::seconds kWindow{2};
  static constexpr size_t kRing = 128;

  // True when `bytes` equals (by a 64-bit hash) a datagram from another
  // sender than `from` within the window before `at`; such a datagram is
  // not remembered. Otherwise remembers it and returns false.
  bool cameBack(std::span<const uint8_t> bytes, const sockaddr* from, socklen_t fromLen,
                MonoClock::time_point at);

 private:
  struct Seen {
    uint64_t Hash = 0;
    std::array<uint8_t, sizeof(sockaddr_in6)> From{};  // zero-padded sender
    MonoClock::time_point At{};
    bool Used = false;
  };
  std::array<Seen, kRing> ring_{};
  size_t next_ = 0;
};

// Where replies go: for each radio program id, the address and port its
// last datagram came from. The receive thread writes, the reply task
// reads. At most 32 ids; a new one replaces the one heard longest ago.
class ReplyRoutes {
 public:
  // The radio program `id` sent a datagram from `from`. Receive thread; a
  // datagram from the same id and address as the one before takes no lock.
  void heard(std::string_view id, const sockaddr* from, socklen_t fromLen) {
    if (!from || fromLen == 0 || fromLen > sizeof(sockaddr_storage)) return;
    if (fromLen == lastLen_ && id == std::string_view(lastId_) &&
        std::memcmp(from, &last_, fromLen) == 0) {
      return;
    }
    heardNew(id, from, fromLen);
  }

  // The address of the radio program `id` into `to`; false when no radio
  // program with that id has sent anything. Any thread.
  bool find(std::string_view id, sockaddr_storage& to, socklen_t& toLen) const;

 private:
  static constexpr size_t kMaxIds = 32;
  struct Route {
    std::string Id;
    sockaddr_storage Addr{};
    socklen_t AddrLen = 0;
    uint64_t Heard = 0;  // the order of the last change
  };
  void heardNew(std::string_view id, const sockaddr* from, socklen_t fromLen);

  mutable std::mutex mu_;
  std::vector<Route> routes_;  // guarded by mu_
  uint64_t changes_ = 0;       // guarded by mu_
  // The last id and address told, receive thread only.
  std::string lastId_;
  sockaddr_storage last_{};
  socklen_t lastLen_ = 0;
};

// The targets' sockets: the receive thread sends the radio programs'
// datagrams through them, and the reply task reads what the targets send
// back and passes it on from the listening socket.
class Forwarder {
 public:
  // `targets` already resolved; `listenFd` the listening socket, borrowed
  // and open while the Forwarder lives. Opens one socket per target,
  // nonblocking, bound to an ephemeral port and connect()ed to it. A target
  // that cannot be reached (the system refuses the connect, say for a
  // family the machine has no route for) is left out with the warning
  // "ATTENZIONE: forward_to: <target> non raggiungibile: <reason>;
  // escluso". Start-up thread.
  Forwarder(const std::vector<ResolvedTarget>& targets, int listenFd);
  // Stops the reply task and closes the targets' sockets.
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The targets kept, as written.
  std::vector<std::string> targets() const;
  bool empty() const { return targets_.empty(); }

  // One batch of `msgs` as recvmmsg filled it (msg_len bytes of each
  // message's one buffer, msg_name its sender), at most 32. Drops the
  // datagrams that came back through a loop (the first drop logs "ATTENZIONE:
  // inoltro in cerchio: ..."), sends the others to every target with one
  // sendmmsg each, never waiting: what a target's socket cannot take now is
  // dropped for it and counted, and the first loss of an episode logs
  // "ATTENZIONE: inoltro a <target>: <n> datagrammi non inoltrati"; a target
  // that does not listen costs nothing. Returns the datagrams kept, bit i
  // for msgs[i]. Receive thread.
  uint32_t pass(std::span<const mmsghdr> msgs, MonoClock::time_point at);

  // Starts the reply task: it waits on the targets' sockets and sends each
  // datagram taken there, unchanged, from the listening socket to the
  // radio program whose id its header carries (`routes`, borrowed and
  // alive as long as this), dropping what names no known id or has no
  // readable header. Start-up thread, once, with signals blocked.
  void startReplies(const ReplyRoutes& routes);

 private:
  struct Target {
    std::string Text;
    int Fd = -1;
    LossEpisodes Losses;
  };
  void sendTo(Target& t, size_t n, MonoClock::time_point at);
  void replyLoop(const ReplyRoutes& routes);

  std::vector<Target> targets_;
  const int listenFd_;
  LoopGuard loops_;        // receive thread
  bool loopTold_ = false;  // receive thread
  // The batch to send, the same for every target; receive thread.
  std::array<iovec, 32> iov_{};
  std::array<mmsghdr, 32> out_{};
  int stopFd_ = -1;  // an eventfd that wakes the reply task to stop
  std::thread replies_;
};

// The address as the log shows it: "1.2.3.4:5", "[::1]:5". Any thread.
std::string showAddress(const sockaddr* a, socklen_t len);

// Resolves forward_to's `texts` at start (each name that does not resolve
// adds "ATTENZIONE: forward_to: <target> non risolto: <reason>; escluso"
// to `warnings`) and checks each target against the listening socket `s`.
// Returns the targets kept, in order, or the configuration error
// "config.json non valido: forward_to: <target>: ..." for a text that is
// not host:port, a group, or a loop (": e' un indirizzo su cui Tramello
// ascolta: un cerchio"). May block on the resolver; start-up thread.
Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const UdpSocket& s,
                                                          std::vector<std::string>& warnings);
// The same against where a socket would listen, with none bound (-check).
Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const ListenAddress& listen,
                                                          std::vector<std::string>& warnings);
