#pragma once

// The contact spool: every logged contact, from the moment it is handed over
// until it ends (sent, kept until the next start, refused, expired, lost),
// goes one way: kept (written ahead into the outbox, with retry_failed),
// logged ("QSO loggato"), then attempt (its upload), fateOf (outbox_policy),
// settle. The same sequence serves a contact's first upload and every retry,
// whichever thread runs it, and settle is the one place that removes,
// rewrites or moves an entry, counts a contact sent, writes the status line
// and the outcome lines.
//
// Which thread runs what:
// - without a hand-over (no forward_to), the thread that calls add() keeps,
//   logs, uploads and settles the contact before it returns;
// - with a hand-over (forward_to), add() only queues the contact in memory;
//   the writer task keeps and logs it within milliseconds, whatever an
//   upload does, and the uploader task uploads the contacts in the order
//   they came, at most kMaxWaiting behind the one in flight (and at most
//   kMaxWaiting wait for the writer: beyond, one is logged and lost at once);
// - a contact caught up from the radio program's log (Origin::kCatchUp) is
//   kept and logged by the thread that hands it over (the main thread at
//   start, the flusher's at its ticks), then always uploaded by the
//   uploader task, never by the thread that hands it over nor by the
//   receive thread;
// - the retry task, with a usable outbox, sends the kept contacts again in
//   rounds, in the order they were kept; a retry may overlap a first upload.
//
// A kept contact expires after it has waited Expiry of the outbox's running
// time: how long processes using this outbox ran, measured on the monotonic
// clock and written down (kRunTimeFile) after every failed round. A step of
// the wall clock neither expires nor holds back a contact.
//
// The outbox directory is locked (flock on the descriptor it keeps) for the
// process's life whenever it exists, with retry_failed on or off, so that
// no two processes use one outbox. The key never reaches a line.
//
// With a ledger (adif_log), every settle, a keeping for a retry included,
// adds the contact to it; the ledger task writes those lines, so that
// neither the receive thread nor an upload waits for them. A contact stays
// among those the spool holds (holds()) until its line is written.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/config.h"
#include "contacts/catchup.h"
#include "contacts/outbox_file.h"
#include "contacts/outbox_policy.h"
#include "protocol/qso_logged.h"
#include "uplink/http_client.h"
#include "uplink/service.h"

// Where a contact handed to the spool comes from; it says which line logs
// it as kept.
enum class Origin {
  kDatagram,  // a radio program's QSO Logged: "QSO loggato: ..."
  kCatchUp,   // a record of the radio program's log: "QSO recuperato dal log: ..."
};

// How a contact's stay in the spool ends, or pauses: what settle is told.
enum class End {
  kSent,              // the service took it
  kOutage,            // no final answer: kept for a later round
  kKeepUntilRestart,  // a refusal the operator can mend: kept, tried at the next start
  kRefused,           // the service refused it, or may have stored it
  kRefusedAgain,      // refused so a second time, at a start
  kQueueFull,         // with a hand-over: beyond kMaxWaiting behind the upload in flight
  kExpired,           // waited Expiry of running time, and the last round failed
  kOutboxFull,        // beyond kOutboxLimit: the oldest goes
  kUnreadable,        // its file is not an entry, or cannot be read
  kGone,              // its file was taken away by hand
  kOtherStation,      // made by another station than station_call: never uploaded
};

// The end of an upload whose fate is `fate`, for a contact refused once
// before when `refusedOnce`.
End endOf(Fate fate, bool refusedOnce);

// With retry_failed false: logs "ATTENZIONE: %d contatti in attesa in %s,
// ma retry_failed e' false: non verranno inviati" (for one: "1 contatto
// ..., non verra' inviato") when files wait in `dir`, and touches nothing.
void warnOutboxUnused(const std::string& dir);

// When `exeOutbox` (outbox/ beside the executable) is not the directory
// `own` and holds entries: "ATTENZIONE: %d contatti in attesa in %s, che
// appartiene a un'altra configurazione: avvia Tramello con quella per
// inviarli" (for one: "1 contatto ... per inviarlo"). Touches nothing.
void warnForeignOutbox(const std::string& exeOutbox, const std::string& own);

class Spool {
 public:
  static constexpr size_t kMaxWaiting = 1000;

  // Opens the outbox of the configuration at `configPath` when it exists
  // (made with mode 0700 when missing and retry_failed is on) and locks it;
  // with retry_failed on, reads it: a temporary file left by a stop is sent
  // when it is a whole entry that waits under no other name, removed when
  // it does, set aside otherwise; files that are not entries move to
  // rifiutati/ with a line each, the oldest beyond kOutboxLimit with a line
  // each, then "Outbox: %d contatti in attesa di invio" when any wait.
  // Returns nullptr after "config: l'outbox %s e' gia' usata da un altro
  // Tramello in esecuzione" when another process holds the outbox. `cfg`
  // and `client` are borrowed and must outlive the spool. Main thread, at
  // start, before the key check.
  static std::unique_ptr<Spool> open(const Config& cfg, HttpClient& client, std::string configPath,
                                     OutboxTimings timings);
  // Stops the tasks; an upload in flight is finished first (at most the
  // client's time limit). Contacts queued in memory are dropped; those on
  // disk wait there.
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds every settled contact to `ledger` from now on (borrowed, must
  // outlive the spool). Main thread, before start().
  void followLedger(Ledger& ledger) { ledger_ = &ledger; }

  // Starts the retry task (with a usable outbox), with `handOver` the
  // writer, with `handOver` or `catchUp` the uploader, and with a ledger the
  // ledger task. Call once, from the main thread.
  void start(bool handOver, bool catchUp = false);

  // Hands `qso` over. Without a hand-over this keeps, logs, uploads and
  // settles it, blocking up to the client's time limit; with one it never
  // waits for a disk or the network. The receive thread.
  //
  // `otherStation`: the call of the station that made it, when that is
  // none of station_call (its My call, or its radio program's DE call).
  // Such a contact is logged as any other, then with "ATTENZIONE: contatto
  // %s fatto da %s, non da %s: non inviato a questo account", and never
  // uploaded: with an outbox it is written straight into rifiutati/, with
  // "refused_reason", so that it can be moved back by hand (a file in the
  // outbox is never checked again).
  //
  // With a ledger, a kDatagram contact it knows or the spool holds is
  // logged with "  -> gia' inviato o in attesa: non inviato di nuovo" and
  // goes no further.
  // A kCatchUp contact is kept and logged here and queued for the uploader
  // task: never an upload on this thread. The main thread at start, the
  // flusher's at its ticks.
  void add(const QSO& qso, Origin origin, std::optional<std::string> otherStation = std::nullopt);

  // True when a contact with the key of `qso` is held: handed over and not
  // yet settled for good, waiting in the outbox, or settled with its ledger
  // line not yet written. Any thread.
  bool holds(const QSO& qso);

  // At a stop: waits for a keeping in progress and its line (milliseconds,
  // never an upload), lets no other begin, and with retry_failed false logs
  // "ATTENZIONE: %d contatti non inviati vanno persi (retry_failed false)"
  // for the contacts queued in memory. The signal watcher, before its
  // banner.
  void stopForExit();

 private:
  // One contact the spool holds. Owned by one thread at a time: the one
  // that keeps or uploads it, or the lists below while it waits.
  struct Held {
    uint64_t Seq = 0;  // the order it was kept or received in
    Origin From = Origin::kDatagram;
    std::optional<QSO> Qso;           // a new contact's record, for its line
    OutboxEntry Entry;                // as on disk; Body only while in hand
    std::optional<std::string> Name;  // its file in the outbox
    std::optional<Error> NotKept;     // why a new contact could not be written
    bool Retry = false;               // a retry, not a first upload
    std::optional<std::string> OtherStation;  // see add()
    std::optional<ContactKey> Key;    // its contact's, counted in held_
  };

  Spool(const Config& cfg, HttpClient& client, std::string configPath, OutboxTimings timings);
  // With retry_failed and a usable outbox: contacts are written there.
  bool keeps() const { return dir_ && cfg_.RetryFailed; }
  EntryTime wallNow() const;
  int64_t runNowMs() const;

  void readAtStart();
  // Writes a new contact ahead and logs its line; false at a stop. One
  // made by another station is written into rifiutati/ and settled here.
  bool keep(Held& h);
  // keep for a contact made by another station; ends the keeping begun.
  void keepRefused(Held& h);
  // Uploads `h` (reading a kept one's body back first) and settles it;
  // returns the end, and in `failure` the upload's text.
  End attemptAndSettle(Held& h, std::string* failure = nullptr);
  // The one place a contact's end is acted on: its file, its lines, the
  // counter, the lists. `up` is the upload's outcome, when there was one;
  // `detail` the failure for kExpired, the reason for kUnreadable, the
  // file written in rifiutati/ (or "") for kOtherStation.
  void settle(Held h, End end, const ServiceAnswer* up, const std::string& detail = "");
  // Puts `h` back among the waiting (or the parked), without its body.
  void putBack(Held h, bool parked);
  void retryLoop();
  // One round; returns the failure text of the outage it stopped on, or
  // nullopt when it tried everything it took on.
  std::optional<std::string> round();
  void expire(const std::string& failure);
  void evictBeyondLimit();
  void saveRunTime();
  void writerLoop();
  void uploaderLoop();
  std::optional<std::string> moveAside(const std::string& name);
  std::string adviceFor(const ServiceAnswer& up) const;
  void adviseUnkept(Fate fate) const;
  void countSent(const std::string& call);
  size_t onDiskNow();
  // Counts `h` among the held contacts, by the key of its record; unhold
  // lets it go without a settle (a contact dropped at a stop).
  void hold(Held& h, const std::optional<ContactKey>& key);
  void unhold(Held& h);
  // At a settle: its ledger line queued, and when `final` its key let go
  // once the line is written.
  void noteSettle(const Held& h, bool final);
  void ledgerLoop();

  const Config& cfg_;
  HttpClient& client_;
  const std::string configPath_;
  const std::string dirPath_;
  const OutboxTimings timings_;
  std::optional<OutboxDir> dir_;  // the outbox, locked; used for entries with retry_failed
  bool outboxUnused_ = false;     // retry_failed, but the outbox failed its checks
  std::optional<OutboxDir> stateDir_;
  bool handOver_ = false;  // set by start()
  int64_t runBaseMs_ = 0;  // the running time written down, at start
  MonoClock::time_point startedAt_;
  std::atomic<int64_t> qsoCount_{0};  // contacts sent since start, new or kept

  std::mutex mu_;
  std::condition_variable retryCv_, writerCv_, uploaderCv_, keptCv_;
  uint64_t nextSeq_ = 1;              // guarded by mu_
  std::map<uint64_t, Held> waiting_;  // guarded by mu_: the retry task's, by Seq
  std::map<uint64_t, Held> parked_;   // guarded by mu_: until the next start
  size_t onDisk_ = 0;                 // guarded by mu_: entries in the outbox
  RetrySchedule schedule_;            // guarded by mu_
  std::deque<Held> inbox_;            // guarded by mu_: handed over, not yet kept
  std::deque<Held> uploads_;          // guarded by mu_: kept, waiting for the uploader
  // guarded by mu_: handed over, neither settled nor taken by the uploader
  size_t queued_ = 0;
  int keeping_ = 0;           // guarded by mu_: keepings and their lines under way
  bool stopping_ = false;     // guarded by mu_: a stop began, nothing more is kept
  bool ending_ = false;       // guarded by mu_: the destructor runs
  size_t futureLogged_ = 0;   // the retry task's alone
  Ledger* ledger_ = nullptr;  // set before start()
  // guarded by mu_: the keys of the contacts held (a contact's key is the
  // compact text of its ContactKey), and the ledger lines to write, each
  // with whether its key is then let go.
  std::multiset<std::string> held_;
  std::deque<std::pair<ContactKey, bool>> ledgerQueue_;
  bool ledgerWriting_ = false;  // guarded by mu_: the ledger task holds a line
  bool ledgerEnding_ = false;   // guarded by mu_: the other tasks stopped
  std::thread ledgerTask_;      // joined after tasks_, whose settles it writes
  std::condition_variable ledgerCv_;
  bool ledgerFailed_ = false;  // the ledger task's alone: one warning per episode
  std::vector<std::thread> tasks_;
};
