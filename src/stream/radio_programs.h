#pragma once

// The radio programs heard, each by the id in its datagrams' header: one
// entry per program holds what the service knows of it. Several programs
// may send to one port (two radios on two bands); a Decode is heard on its
// own sender's dial, a reply from a forward_to target goes to the address
// its program last sent from, and the flusher's ticks tell when a program
// falls silent, closes or comes back.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

// One radio program. A new fact about a program is one more field here.
struct RadioProgram {
  // The episode of silence or Close the log has told of.
  enum class Said : uint8_t { kNothing, kSilence, kClose };

  std::string Id;  // the header's id, as bytes
  // The dial frequency of its last valid Status; 0 before any.
  uint64_t DialHz = 0;
  // The station's own call (DE call) of its last Status that carried one;
  // empty before any.
  std::string DeCall{};
  // With station_call: its DE call matches none of the station's calls, so
  // its decodes and contacts belong to another station's account.
  bool OtherStation = false;
  bool OtherStationTold = false;  // said once per program
  MonoClock::time_point Last{};  // its last datagram of any kind
  uint64_t Heard = 0;            // the order of that datagram: larger is newer
  // Until when a datagram from Addr changes nothing here but Last, which
  // then waits: min() after a Close, so that a return is written at once.
  // Receive thread alone.
  MonoClock::time_point FreshUntil = MonoClock::time_point::min();
  Said Told = Said::kNothing;
  bool BackUntold = false;      // datagrams after the episode told, before any Close
  bool CloseUntold = false;     // a Close since the last tick
  bool BackAfterClose = false;  // datagrams after that Close
  // The address and port its last datagram came from; AddrLen 0 while none
  // is known.
  sockaddr_storage Addr{};
  socklen_t AddrLen = 0;
};

// The table of radio programs, at most 32. A program heard for the first
// time takes the place of the one heard longest ago, unless that one's
// silence or Close is told or about to be (so that its return is told
// too); when none can make room, the new program is not followed: its
// Decodes are on dial 0 and replies to it are dropped, and the first such
// program is named once in a warning.
//
// The receive thread alone adds, moves and changes entries, under the lock
// mu_, and reads them without it; the flusher's tick reads them and writes
// the episode fields (Told and the Untold flags) under the lock; the reply
// task copies an address under the lock.
//
// A radio program sends one datagram per read, so the receive thread
// writes a program's Last at most once per refresh interval: a second, or
// an eighth of `quiet` when that is shorter. A new program, address or
// dial, a Close and the first datagram after one are written at once. Last
// may thus lag by up to an interval, and a silence be told that much early.
class RadioPrograms {
 public:
  static constexpr size_t kMaxPrograms = 32;

  // `quiet`: how long without a datagram makes a silence.
  explicit RadioPrograms(std::chrono::milliseconds quiet);

  // A datagram with a readable header from `id`, arrived at `at`; `closed`
  // for a Close; `from` its sender's address when known. Returns the
  // program's entry, valid until the next call, or null when it is not
  // followed. Receive thread; allocates only for a program not heard yet.
  // A datagram that is not a Close, from a followed program's known address
  // (or from no known address) within its refresh interval, takes no lock.
  const RadioProgram* heard(std::string_view id, bool closed, MonoClock::time_point at,
                            const sockaddr* from = nullptr, socklen_t fromLen = 0) {
    // Mostly the datagram comes from the program of the one before.
    if (last_ && fresh(*last_, closed, at, from, fromLen) && id == std::string_view(last_->Id))
        [[likely]] {
      return last_;
    }
    return heardNew(id, closed, at, from, fromLen);
  }

  // The station's calls (station_call), compared with each program's DE
  // call; none: no program is another station's. Before the first datagram.
  void setStationCalls(std::vector<std::string> calls) { stationCalls_ = std::move(calls); }

  // The program last heard sent a valid Status on `dialHz`, carrying the
  // DE call `deCall` when not null. Returns the lines to log at once: the
  // first time the program's DE call is heard, and when it changes,
  // "[stato] Programma radio %s: stazione %s"; the first time it is another
  // station's, the warning that its decodes and contacts are set aside.
  // Receive thread; allocates only when the call changes.
  std::vector<std::string> noteStatus(uint64_t dialHz, const std::string* deCall = nullptr);

  // The lines to log at a tick at `now`, in order: a silence of `quiet`
  // from a program that did not close is one warning, a Close one status
  // line and no warning, datagrams after either one status line; each at
  // most once per episode. `wallNow` is the wall clock at `now`, from which
  // the local time of a last datagram is told. Flusher thread.
  std::vector<std::string> tick(MonoClock::time_point now,
                                std::chrono::system_clock::time_point wallNow);

  // The address the program `id` last sent from, into `to`; false when no
  // followed program with that id has sent from a known address. Any
  // thread.
  bool replyAddress(std::string_view id, sockaddr_storage& to, socklen_t& toLen) const;

  // For tests and tools: a copy of the entry of `id`, or false. Any thread.
  bool find(std::string_view id, RadioProgram& out) const;
  size_t size() const;

 private:
  // Whether the datagram tells `p` nothing to write at once.
  static bool fresh(const RadioProgram& p, bool closed, MonoClock::time_point at,
                    const sockaddr* from, socklen_t fromLen) {
    if (closed || at >= p.FreshUntil) return false;
    if (!from) return true;
    if (fromLen != p.AddrLen) return false;
    // IPv4 mostly: a length known here compares inline, without a call.
    if (fromLen == sizeof(sockaddr_in)) return std::memcmp(from, &p.Addr, sizeof(sockaddr_in)) == 0;
    return std::memcmp(from, &p.Addr, fromLen) == 0;
  }
  const RadioProgram* heardNew(std::string_view id, bool closed, MonoClock::time_point at,
                               const sockaddr* from, socklen_t fromLen);

  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds refresh_;  // the refresh interval (see above)
  std::vector<std::string> stationCalls_;  // set before the receive thread starts
  mutable std::mutex mu_;
  std::vector<RadioProgram> programs_;  // guarded by mu_ (see above)
  uint64_t order_ = 0;                  // datagrams written under the lock; receive thread
  std::string unfollowed_;              // guarded by mu_: the first id not followed
  bool unfollowedSeen_ = false;         // guarded by mu_
  bool unfollowedTold_ = false;         // flusher thread alone
  // The entry of the last datagram heard; receive thread alone.
  RadioProgram* last_ = nullptr;
};
