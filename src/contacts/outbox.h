#pragma once

// The outbox (retry_failed): every contact is written into its
// configuration's outbox before its first upload, and stays there until the
// service has taken it; a task of its own sends again those whose upload
// failed. What becomes of each outcome is outbox_policy's fateOf:
// - an outage: retried, oldest first, in rounds; a round stops at the first
//   such failure and the next comes after a pause of FirstPause, doubling
//   up to MaxPause, or at once after any contact upload that succeeds.
//   After a failed round, contacts logged Expiry ago or more move to
//   rifiutati/.
// - kept until the next start: not retried while running, tried once more
//   at the next start; refused so a second time, moved to rifiutati/.
// - refused: straight to rifiutati/.
// At start every contact waiting is tried in the first round. At most
// 10 000 contacts wait; beyond that the oldest moves to rifiutati/. The
// log lines of the outbox are written here; the key is never written.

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
#include "base/result.h"
#include "contacts/outbox_file.h"
#include "contacts/outbox_policy.h"
#include "uplink/http_client.h"
#include "uplink/service.h"

// With retry_failed false: logs "ATTENZIONE: %d contatti in attesa in %s,
// ma retry_failed e' false: non verranno inviati" (for one: "1 contatto
// ..., non verra' inviato") when files wait in `dir`, and touches nothing.
// Main thread, at start.
void warnOutboxUnused(const std::string& dir);

// When `exeOutbox` (outbox/ beside the executable) is not the directory
// `own` and holds entries: "ATTENZIONE: %d contatti in attesa in %s, che
// appartiene a un'altra configurazione: avvia Tramello con quella per
// inviarli" (for one: "1 contatto ... per inviarlo"). Touches nothing. Main
// thread, at start.
void warnForeignOutbox(const std::string& exeOutbox, const std::string& own);

// At a stop, when `waiting` contacts wait: "Outbox: %d contatti in attesa,
// saranno inviati al prossimo avvio" ("1 contatto ..., sara' inviato ...").
// Any thread.
void logOutboxAtStop(size_t waiting);

class Outbox {
 public:
  using SentFn = std::function<void(const std::string& call)>;

  // Opens the outbox at `dir` (created with mode 0700 when missing) and
  // reads it: a temporary file left by a stop is sent when it is a whole
  // entry that waits under no other name, removed when it does, set aside
  // otherwise; files that cannot be read or are not entries move to
  // rifiutati/ with a warning each, the oldest beyond 10 000 with a line
  // each, then "Outbox: %s (%d in attesa)" with the directory and the
  // count, also when none wait.
  // Returns an error, for "ATTENZIONE: outbox non usata: %s: %v", when the
  // directory cannot be opened, is a link, or is another user's or writable
  // by others. `client` and `cfg` are borrowed and must outlive the Outbox;
  // `configPath` is named in advice lines; `onSent` is called on the retry
  // task after each contact it sent (it logs the status line and counts).
  // Main thread, at start.
  static Result<std::unique_ptr<Outbox>> open(const std::string& dir, HttpClient& client,
                                              const Config& cfg, std::string configPath,
                                              OutboxTimings timings, SentFn onSent);
  // Stops the task; a retry in flight is finished first (at most the
  // client's time limit), and its file stays unless it was sent.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Starts the retry task. Call once, from the main thread, after the
  // signal watcher so that the task inherits the blocked signals.
  void start();

  // Main thread, before a new contact is logged and uploaded: writes it to
  // disk, flushed. Returns its name, to hand to firstUploadEnded; until
  // then the task leaves it alone. On failure the contact is not kept and
  // the error is for "ATTENZIONE: impossibile conservare il contatto".
  Result<std::string> writeAhead(std::string_view call, std::string_view body, EntryTime loggedAt);

  // Once the first upload of the contact written as `name` has ended with
  // `fate`, after its failure lines when it failed: removes it when sent,
  // and otherwise keeps it as the fate says and logs what became of it. The
  // thread that handles contacts: the main thread, or with forward_to the
  // contact task (or the main thread for a contact the full queue leaves to
  // the retry task).
  void firstUploadEnded(const std::string& name, Fate fate, const QSOUpload& up);

  // After any contact upload that succeeded: the next round starts at once.
  // Any thread.
  void serviceBack();

  // How many contacts wait in the outbox now, those whose first upload is
  // in flight among them. Never waits for an upload. Any thread.
  size_t waiting();

 private:
  Outbox(OutboxDir dir, HttpClient& client, const Config& cfg, std::string configPath,
         OutboxTimings timings, SentFn onSent);
  void readAtStart();

  // What one round did.
  struct RoundEnd {
    bool Outage = false;  // it stopped on an outage, whose text is in Failure
    std::string Failure;
    size_t Future = 0;  // contacts left for a later round: the clock is behind
  };
  void run();
  RoundEnd round();
  void tryOne(const std::string& name, RoundEnd* end);
  void expire(const std::string& failure);
  // Moves the oldest beyond the limit; takes mu_.
  void evictBeyondLimit();
  // Moves `name` into rifiutati/ and returns its new path; a failure is
  // logged and gives nullopt.
  std::optional<std::string> moveAside(const std::string& name);
  // The advice after a refusal the operator can mend, "" for none.
  std::string adviceFor(const QSOUpload& up) const;

  const OutboxDir dir_;
  const std::string refusedPath_;
  HttpClient& client_;
  const Config& cfg_;
  const std::string configPath_;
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
  size_t futureLogged_ = 0;                      // the task's alone
  std::thread thread_;
};
