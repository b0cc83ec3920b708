#pragma once

// Lines that name a wrong set-up or a radio program that went away while
// the program runs, decided at the report flusher's ticks: a socket on
// which nothing ever arrives, a radio program that falls silent or closes,
// and report batches that the service refuses or that cannot be sent. A
// correct set-up whose radio programs keep sending logs none of them.
// Unless its comment says otherwise, each object is used by the flusher's
// thread alone.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "stream/udp_socket.h"

// Once no datagram at all has arrived `quiet` after listening started, one
// warning; once datagrams then arrive, one status line; nothing after that.
class ArrivalCheck {
 public:
  ArrivalCheck(std::string bind, long long port, MonoClock::time_point since,
               std::chrono::milliseconds quiet)
      : bind_(std::move(bind)), port_(port), since_(since), quiet_(quiet) {}

  // The line to log at a tick at `now`, given whether any datagram has
  // arrived so far, or nullopt.
  std::optional<std::string> tick(bool arrived, MonoClock::time_point now);

 private:
  const std::string bind_;
  const long long port_;
  const MonoClock::time_point since_;
  const std::chrono::milliseconds quiet_;
  bool warned_ = false;
  bool done_ = false;
};

// The radio programs heard, each by the id in its datagrams' header, and
// what their silences were: `quiet` without any datagram from an id that
// did not close is one warning, a Close one status line and no warning,
// datagrams after either one status line; each at most once per episode.
// At most 32 ids are followed: for a new one, the id silent longest
// makes room, unless its silence or close is being reported; when none can,
// the new id is not followed, which the first time is one warning.
class ProgramSilenceCheck {
 public:
  explicit ProgramSilenceCheck(std::chrono::milliseconds quiet) : quiet_(quiet) {}

  // A datagram with a readable header from `id`, arrived at `at`; `closed`
  // for a Close. Receive thread; takes the lock briefly and allocates only
  // for an id not followed yet. A datagram from the sender and batch of the
  // one before it (the same `id` and `at`) tells nothing new and takes no
  // lock.
  void heard(std::string_view id, bool closed, MonoClock::time_point at) {
    // The receive loop reads its clock once per batch, and a batch mostly
    // comes from one radio program: the datagrams after its first change
    // nothing the ticks look at.
    if (!closed && at == lastAt_ && id == std::string_view(lastId_)) return;
    heardNew(id, closed, at);
  }

  // The lines to log at a tick at `now`, in order. `wallNow` is the wall
  // clock at `now`, from which the local time of a last datagram is told.
  // Flusher thread.
  std::vector<std::string> tick(MonoClock::time_point now,
                                std::chrono::system_clock::time_point wallNow);

 private:
  enum class Said { kNothing, kSilence, kClose };
  struct Program {
    std::string Id;
    MonoClock::time_point Last;   // its last datagram of any kind
    Said Told = Said::kNothing;   // the episode the log has told of
    bool BackUntold = false;      // datagrams after the episode told, before any Close
    bool CloseUntold = false;     // a Close since the last tick
    bool BackAfterClose = false;  // datagrams after that Close
  };

  void heardNew(std::string_view id, bool closed, MonoClock::time_point at);

  static constexpr size_t kPrograms = 32;
  const std::chrono::milliseconds quiet_;
  std::mutex mu_;
  std::vector<Program> programs_;  // guarded by mu_
  std::string unfollowed_;         // guarded by mu_: the first id not followed
  bool unfollowedSeen_ = false;    // guarded by mu_
  bool unfollowedTold_ = false;    // flusher thread alone
  // The id and time of the last datagram heard; receive thread alone.
  std::string lastId_;
  MonoClock::time_point lastAt_;
};

// The lines about a multicast group's memberships, one round of joins at a
// time (at start, then at each tick): the interfaces newly joined; once,
// those the limit left out; and, after the first round, a warning when the
// group is joined nowhere.
class GroupJoinCheck {
 public:
  explicit GroupJoinCheck(std::string group) : group_(std::move(group)) {}

  // The lines to log for `round`, in order; `first` for the round at start.
  std::vector<std::string> round(const JoinRound& round, bool first);

 private:
  const std::string group_;
  bool limitTold_ = false;
};

// The outcome of report uploads: a line for the first failure, then only at
// a change of kind (another failure kind, or success after failures). The
// kind of an outcome is its HTTP status, any 2xx counting as success; every
// transport failure is one kind.
class ReportOutcomeCheck {
 public:
  // The line to log for an upload's outcome (postReports), or nullopt.
  std::optional<std::string> upload(const Result<long>& outcome);

 private:
  long lastKind_ = 200;  // 200 for success, the status, or -1 for transport
};
