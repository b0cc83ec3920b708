#pragma once

// What the outbox decides, apart from its files, its task and its log: the
// fate of an upload's outcome, the pause before the next round, which
// waiting contacts a round sends and which it gives up. Pure: the wall
// clock comes in as an argument. Any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "contacts/outbox_file.h"
#include "uplink/service.h"

// The program uses the defaults; a test build may shorten them.
struct OutboxTimings {
  std::chrono::milliseconds FirstPause = std::chrono::minutes(1);
  std::chrono::milliseconds MaxPause = std::chrono::minutes(30);
  std::chrono::milliseconds Expiry = std::chrono::hours(24 * 7);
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
Fate fateOf(const QSOUpload& up);

// True when the upload ended on a redirect loop.
bool tooManyRedirects(const QSOUpload& up);

// The pause after a failed round that followed `pause`: twice as long, at
// most `max`.
std::chrono::milliseconds nextPause(std::chrono::milliseconds pause, std::chrono::milliseconds max);

// One contact waiting in the outbox, as the task sees it.
struct Waiting {
  std::string Name;  // file name in the outbox
  EntryTime LoggedAt;
  int64_t Tries = 0;
  bool Parked = false;       // kept until the next start: not tried while running
  bool FirstUpload = false;  // written ahead, its first upload not ended: not the task's
  bool InFlight = false;     // being tried by the task
};

// What a round does with `w` at `now`.
enum class Turn {
  kSend,
  kSkip,    // parked, or its first upload not ended
  kFuture,  // dated more than kClockSlack ahead of `now`: left for a later round
};
Turn turnOf(const Waiting& w, EntryTime now);

// True when, after a round that failed, `w` is given up: logged `expiry`
// ago or more, and neither parked nor being sent.
bool expired(const Waiting& w, EntryTime now, std::chrono::milliseconds expiry);
