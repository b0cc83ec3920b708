#pragma once

// Lines that name a wrong set-up while the program runs, decided at the
// report flusher's ticks: a socket on which nothing ever arrives, a group
// joined nowhere, and report batches that the service refuses or that
// cannot be sent (a radio program that falls silent or closes is told by
// the radio programs' table). A correct set-up logs none of them.
// Unless its comment says otherwise, each object is used by the flusher's
// thread alone.

#include <chrono>
#include <optional>
#include <string>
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
