#pragma once

// Forwarding: every datagram of the radio programs passed on, unchanged
// and in order, to the programs named in forward_to, and what those
// programs send back passed to the radio program whose id it carries.
// Each target gets a socket of its own, connect()ed to it, so that only
// datagrams from the target's own address and port are taken on it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "stream/net_address.h"
#include "stream/udp_socket.h"

class RadioPrograms;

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

// Whether datagrams sent to `to` arrive on a socket that listens at
// `listen` (as listenAddress gives it): the same port, and an address the
// socket receives on: any local address when it listens on the unspecified
// address, the group when on one, the address itself otherwise. An
// unspecified `to` (0.0.0.0, ::) stands for every local address of its
// family. Any thread.
bool receivesAt(const sockaddr_storage& listen, const sockaddr_storage& to);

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

// The datagrams read in the last 2 s, as hashes of their bytes with their
// senders, that tells a datagram which came back through another relay: the
// same bytes from another source address and port. A ring of the newest
// kRing datagrams in arrival order, and an open-addressed table from each
// hash to the newest of them with it: a datagram costs the hash of its
// bytes and a probe or two, whatever the entries. Receive thread.
class LoopGuard {
 public:
  static constexpr std::chrono::seconds kWindow{2};
  static constexpr size_t kRing = 256;

  // The sender as one word: address, port and family, an IPv4 address and
  // its IPv4-mapped IPv6 form alike; 0 for no address. Pure.
  static uint64_t senderKey(const sockaddr* from, socklen_t fromLen);

  // True when `bytes` equals (by a 64-bit hash) a datagram from another
  // sender than `sender` within the window before `at`; such a datagram is
  // not remembered. Otherwise remembers it and returns false.
  bool cameBack(std::span<const uint8_t> bytes, uint64_t sender, MonoClock::time_point at);

 private:
  struct Seen {
    uint64_t Hash = 0;
    uint64_t Sender = 0;
    int64_t AtNs = 0;  // on MonoClock
  };
  // At most an eighth full, so that a probe rarely meets another entry.
  static constexpr int kSlotBits = std::countr_zero(8 * kRing);
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  static size_t home(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kSlotBits)); }
  // The slot that holds ring entry `at`, or kSlots when it has none.
  size_t slotOf(size_t at) const;
  void erase(size_t slot);

  std::array<Seen, kRing> ring_{};
  // Ring index + 1 of the newest datagram with each hash; 0 is empty.
  std::array<uint16_t, kSlots> slots_{};
  size_t next_ = 0;  // the ring entry to be replaced next
  size_t used_ = 0;  // ring entries written so far, up to kRing
};

// When a loop is told. Two radio programs sending the same bytes (a
// Heartbeat of two copies with the same id), or one program restarted on
// a new port, make single echoes; a relay sends every datagram back. So an
// echo is told at once when it comes from a forward target's address, and
// otherwise once the same address has sent kInARow echoes with nothing else
// between them. Told once per episode, which lasts while echoes come less
// than 60 s apart. Pure; receive thread.
class LoopLine {
 public:
  static constexpr std::chrono::seconds kQuiet{60};
  static constexpr int kInARow = 3;

  // An echo from `sender` (a forward target's address when `fromTarget`)
  // at `at`; true when the loop is to be told now.
  bool echo(uint64_t sender, bool fromTarget, MonoClock::time_point at);
  // A datagram from `sender` that was no echo: it breaks that sender's row.
  void fresh(uint64_t sender) {
    if (inRow_ != 0 && rowSender_ == sender) inRow_ = 0;
  }

 private:
  bool told_ = false;  // the current episode has been told
  MonoClock::time_point last_{};
  uint64_t rowSender_ = 0;
  int inRow_ = 0;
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
  // datagrams that came back through a loop (LoopLine decides when one is
  // told: "ATTENZIONE: inoltro in cerchio: un datagramma e' tornato da
  // <sender>, ..."), sends the others to every target with one
  // sendmmsg each, never waiting: what a target's socket cannot take now is
  // dropped for it and counted, and the first loss of an episode logs
  // "ATTENZIONE: inoltro a <target>: <n> datagrammi non inoltrati"; a target
  // that does not listen costs nothing. Returns the datagrams kept, bit i
  // for msgs[i]. Receive thread.
  uint32_t pass(std::span<const mmsghdr> msgs, MonoClock::time_point at) {
    const uint32_t kept = sift(msgs, at);
    send(msgs, kept, at);
    return kept;
  }
  // pass in two halves, so that the batch can be handled between them:
  // sift drops (and tells) the loop's datagrams and returns the kept ones;
  // send sends those, `kept` as sift returned it.
  uint32_t sift(std::span<const mmsghdr> msgs, MonoClock::time_point at);
  void send(std::span<const mmsghdr> msgs, uint32_t kept, MonoClock::time_point at);

  // Starts the reply task: it waits on the targets' sockets and sends each
  // datagram taken there, unchanged, from the listening socket to the
  // radio program whose id its header carries, at the address `programs`
  // (borrowed and alive as long as this) holds for it, dropping what names
  // no known id or has no readable header. Start-up thread, once.
  void startReplies(const RadioPrograms& programs);

 private:
  struct Target {
    std::string Text;
    int Fd = -1;
    LossEpisodes Losses;
    uint64_t Sender = 0;  // its address as LoopGuard::senderKey gives it
  };
  void sendTo(Target& t, size_t n, MonoClock::time_point at);
  void replyLoop(const RadioPrograms& programs);

  std::vector<Target> targets_;
  const int listenFd_;
  // Echoes and when to tell them; receive thread.
  void noteEcho(const sockaddr* from, socklen_t fromLen, uint64_t sender, MonoClock::time_point at);
  LoopGuard loops_;
  LoopLine loopLine_;
  // The batch to send, the same for every target; receive thread.
  std::array<iovec, 32> iov_{};
  std::array<mmsghdr, 32> out_{};
  int stopFd_ = -1;  // an eventfd that wakes the reply task to stop
  std::thread replies_;
};

// Resolves forward_to's `texts` at start (each name that does not resolve
// adds "ATTENZIONE: forward_to: <target> non risolto: <reason>; escluso"
// to `warnings`) and checks each target against udp_bind `bind` and
// udp_port `port` as configured, before anything is opened. Returns the
// targets kept, in order, or the configuration fault "forward_to:
// <target>: ..." for a text that is not host:port, a group, or a loop
// (": e' un indirizzo su cui Tramello ascolta: un cerchio"), or
// "forward_to: <target> ripetuto" for one whose address and port an
// earlier target has. A bind address that does not resolve is left to the
// socket's opening to refuse. May block on the resolver; start-up thread.
Result<std::vector<ResolvedTarget>> resolveForwardTargets(const std::vector<std::string>& texts,
                                                          const std::string& bind, int64_t port,
                                                          std::vector<std::string>& warnings);
