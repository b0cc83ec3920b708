#pragma once

// The outbox (retry_failed): contacts whose upload failed are kept in
// outbox/ beside the executable and sent again by a task of their own.
//
// What a failure leads to:
// - no final answer, 408, 429 or 5xx: retried, oldest first, in rounds; a
//   round stops at the first such failure and the next comes after a pause
//   of FirstPause, doubling up to MaxPause, or at once after any contact
//   upload that succeeds. After a failed round, contacts logged Expiry ago
//   or more move to outbox/rifiutati/.
// - 401, 403, 404 or a request that could not be built: kept, not retried
//   while running, tried once more at the next start; refused so a second
//   time, moved to outbox/rifiutati/.
// - any other status: straight to outbox/rifiutati/.
// At start every contact waiting is tried in the first round. At most
// 10 000 contacts wait; beyond that the oldest moves to the refused
// directory. Lines are logged here; the key is never written.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/config.h"
#include "shell/outbox_file.h"
#include "uplink/http_client.h"
#include "uplink/service.h"

// The program uses the defaults; a test build may shorten them.
struct OutboxTimings {
  std::chrono::milliseconds FirstPause = std::chrono::minutes(1);
  std::chrono::milliseconds MaxPause = std::chrono::minutes(30);
  std::chrono::milliseconds Expiry = std::chrono::hours(24 * 7);
};

inline constexpr size_t kOutboxLimit = 10000;

// With retry_failed false: logs "ATTENZIONE: %d contatti in attesa in %s,
// ma retry_failed e' false: non verranno inviati" when files wait in `dir`,
// and touches nothing. Main thread, at start.
void warnOutboxUnused(const std::string& dir);

// When `exeOutbox` (outbox/ beside the executable) is not the directory
// `own` and holds entries: "ATTENZIONE: %d contatti in attesa in %s, che
// appartiene a un'altra configurazione: avvia Tramello con quella per
// inviarli". Touches nothing. Main thread, at start.
void warnForeignOutbox(const std::string& exeOutbox, const std::string& own);

class Outbox {
 public:
  using SentFn = std::function<void(const std::string& call)>;

  // Reads `dir` (outbox/ beside the executable; created only when a
  // contact is first kept): files that cannot be read or are not entries
  // move to dir/rifiutati/ with a warning each, the oldest beyond 10 000
  // with a line each, then "Outbox: %d contatti in attesa di invio" when
  // any wait. `client` and `cfg` are borrowed and must outlive the Outbox;
  // `onSent` is called on the retry task after each contact it sent (it
  // logs the status line and counts). Main thread, at start.
  Outbox(std::string dir, HttpClient& client, const Config& cfg, OutboxTimings timings,
         SentFn onSent);
  // Stops the task; a retry in flight is finished first (at most the
  // client's time limit), and its file stays unless it was sent.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the retry task. Call once, from the main thread, after the
  // signal watcher so that the task inherits the blocked signals.
  void start();

  // Main thread, after the upload of a new contact failed and its two
  // failure lines: keeps it as the failure says and logs what became of it.
  void keep(std::string_view call, std::string body, WallClock::time_point loggedAt,
            const QSOUpload& failure);

  // After any contact upload that succeeded: the next round starts at once.
  // Any thread.
  void serviceBack();

 private:
  struct Waiting {
    std::string Name;  // file name in dir
    WallClock::time_point LoggedAt;
    int64_t Tries = 0;
    bool Parked = false;    // refused once: not tried again while running
    bool InFlight = false;  // being tried by the task: not evicted
  };

  void run();
  // One pass over the contacts due; false when it ended on an outage, whose
  // error is then in *failure.
  bool round(std::string* failure);
  void tryOne(const std::string& name, bool* outage, std::string* failure);
  void expire(const std::string& failure);
  // Moves the oldest beyond the limit; takes mu_.
  void evictBeyondLimit();
  // Moves dir/name into the refused directory and returns its new path; a
  // failure is logged and gives nullopt.
  std::optional<std::string> moveAside(const std::string& name);

  const std::string dir_, refusedDir_;
  HttpClient& client_;
  const Config& cfg_;
  const OutboxTimings timings_;
  const SentFn onSent_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiting> waiting_;                 // guarded by mu_; oldest first
  bool stop_ = false;                            // guarded by mu_
  bool wake_ = false;                            // guarded by mu_: a round at once
  bool due_ = false;                             // guarded by mu_: a round at dueAt_
  std::chrono::steady_clock::time_point dueAt_;  // guarded by mu_
  std::chrono::milliseconds pause_;              // guarded by mu_
  std::thread thread_;
};
