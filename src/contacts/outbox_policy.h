#pragma once

// What the spool decides, apart from its files, its tasks and its log: the
// fate of an upload's outcome, when the retry task's next round comes, how
// long a kept contact has waited. Pure: every clock comes in as an
// argument. Any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "contacts/outbox_file.h"
#include "uplink/service.h"

// The program uses the defaults; a test build may shorten them, and give
// the spool a wall clock of its own.
struct OutboxTimings {
  std::chrono::milliseconds FirstPause = std::chrono::minutes(1);
  std::chrono::milliseconds MaxPause = std::chrono::minutes(30);
  // Of the outbox's running time, never of the wall clock.
  std::chrono::milliseconds Expiry = std::chrono::hours(24 * 7);
  // The wall clock for logged_at; empty for the system's (entryTimeNow).
  std::function<EntryTime()> WallClock;
};

// At most this many contacts wait; beyond it the oldest is set aside.
inline constexpr size_t kOutboxLimit = 10000;

// A contact dated further ahead of the clock than this is not sent: the
// clock is taken to be behind.
inline constexpr std::chrono::hours kClockSlack{24};

enum class Fate {
  kSent,              // 200
  kRetry,             // an outage: no final answer, 408, 429, 5xx
  kKeepUntilRestart,  // a refusal the operator can mend: 401, 403, 404, a
                      // redirect loop, a request that could not be built
  kRefuse,            // the service saw it and refused it, or may have stored it
};

// The fate of one contact upload, the first or any later one.
Fate fateOf(const ServiceAnswer& up);

// True when the upload ended on a redirect loop.
bool tooManyRedirects(const ServiceAnswer& up);

// The pause after a failed round that followed `pause`: twice as long, at
// most `max`.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause, std::chrono::milliseconds max);

// When the retry task's next round comes, and the pause after the next
// round that fails.
struct RetrySchedule {
  std::optional<MonoClock::time_point> Next;  // none: the task sleeps until an event
  std::chrono::milliseconds Pause{0};
};

enum class RetryEvent {
  kStart,        // the outbox was read at start
  kRoundStarts,  // the task takes the round that was due
  kKept,         // a first upload failed on an outage, or found the upload queue full
  kSent,         // a new contact's upload succeeded
  kResent,       // a kept contact's upload succeeded, in a round
  kRoundFailed,  // a round stopped on an outage
  kRoundDone,    // a round tried every contact it took on
};

// The schedule after `e` at `now`; `waiting` says whether any contact the
// task may send waits after the event. A round starts at once at start and
// after a new contact's success, when any waits; after a first upload's outage, one pause
// later unless a round is set already; after a failed round, one pause
// later, and the pause doubles up to MaxPause; a success starts it over at
// FirstPause.
RetrySchedule nextRetry(RetrySchedule s, RetryEvent e, bool waiting, MonoClock::time_point now,
                        const OutboxTimings& t);

// True when the round that `s` sets is due at `now`.
bool roundDue(const RetrySchedule& s, MonoClock::time_point now);

// True when a contact kept at the outbox's running time `keptAtMs` has
// waited `expiry` or more of it at `runNowMs`. A contact kept "later" than
// now (the running time of a process killed before it wrote it down) has
// waited nothing.
bool waitedOut(int64_t keptAtMs, int64_t runNowMs, std::chrono::milliseconds expiry);

// True for a contact dated more than kClockSlack ahead of `now`: the clock
// seems behind. Told in the log; the contact is sent like any other.
bool datedAhead(EntryTime loggedAt, EntryTime now);
