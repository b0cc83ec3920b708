#pragma once

// Catching up from the radio program's own log (adif_log): the contacts it
// appended while nobody listened, or whose datagram never came, are read
// from the log and handed to the contacts' road like a datagram's. A room
// of its own: it follows each log from a read point kept in the catch-up
// folder, keeps the ledger of contacts already handled, and returns the
// lines to log as values; it never logs and never uploads.
//
// What a tick does with a log, by what its stat and the bytes before the
// read point say:
// - the first sight of a log: anchored at its end, nothing sent, one line
//   with the number of contacts in it; a log missing then is remembered as
//   empty (one line), so that every record it gets later is new;
// - nothing grew: nothing read (one stat);
// - grown, the 4 KiB before the read point unchanged: the new records are
//   read and due at once when found at start, else `dueDelay` after they
//   were read, so that the datagram of the same contact goes first;
//   more than 16 MiB grown: anchored at its end, one line;
// - replaced (another file), shorter, or changed before the read point:
//   anchored at its new end, one line; from then on only records later
//   than the last one read before it are sent;
// - a record without CALL or with an unreadable date: one line, skipped.
// A due contact is handed over unless `handled` says it is known; the read
// point on disk never passes a record read but not handed over, so that
// after a stop it is read again, due at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "contacts/catchup_file.h"
#include "protocol/adif.h"

// How long a record read while listening waits for its datagram.
inline constexpr std::chrono::milliseconds kCatchupDueDelay{60000};
// How long the ledger keeps a contact at least.
inline constexpr std::chrono::hours kLedgerKeep{48};
// Growth beyond this since the last read is not read, but anchored.
inline constexpr int64_t kMaxCatchupGrowth = 16 << 20;

// The ledger key of a contact.
ContactKey contactKeyOf(const QSO& q);

// The contacts already handled, from either road, for at least kLedgerKeep:
// the lines of the ledger file, and in memory. Any thread.
class Ledger {
 public:
  // Reads "ledger" in `dir` (borrowed, must outlive the Ledger), drops the
  // lines settled kLedgerKeep or more before `now` and those that cannot be
  // read, and writes it again whole when it dropped any or had none.
  static Result<std::unique_ptr<Ledger>> open(const CatchupDir& dir, EntryTime now);

  // True when a contact with this key is in the ledger.
  bool has(const ContactKey& key) const;
  // Adds the contact settled at `at` and appends its line, flushed. The
  // spool's task, at every settle; the key is kept in memory even when the
  // line could not be written (the error, for a warning).
  Result<void> add(const ContactKey& key, EntryTime at);

 private:
  Ledger(const CatchupDir& dir, std::vector<LedgerLine> lines)
      : dir_(dir), lines_(std::move(lines)), written_(lines_.size()) {}
  Result<void> rewrite();

  const CatchupDir& dir_;
  mutable std::mutex mu_;
  std::vector<LedgerLine> lines_;  // guarded by mu_; oldest first
  size_t written_;                 // guarded by mu_: lines in the file
};

// A contact caught up from a log.
struct CaughtUp {
  AdifContact Contact;
  std::string Log;     // the log's path as configured
  int64_t Offset = 0;  // where its record starts in the log
};

struct CatchupHooks {
  // True when the contact is in the ledger or waits in the spool.
  std::function<bool(const QSO&)> Handled;
  // Takes a due contact over (the station check, then the spool's writing
  // ahead). Called in log order, on the ticking thread.
  std::function<void(const CaughtUp&)> Hand;
};

// The pure choice of what a tick does with a log that exists.
enum class LogChange {
  kFirstSight,  // no read point yet
  kAppeared,    // missing at first sight, here now: read from its start
  kSame,        // stat unchanged since the last read
  kGrown,       // read on from the read point
  kReplaced,    // another file, or shorter than the read point
};
struct LogStat {
  uint64_t Device = 0, Inode = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
};
// `point` the read point (nullopt before the first sight), `seen` the stat
// of the last tick that read the log (nullopt when none did since start),
// `readOffset` how far reading got.
LogChange logChange(const std::optional<ReadPoint>& point, const std::optional<LogStat>& seen,
                    int64_t readOffset, const LogStat& now);

// One radio program's log. The ticks of one follower come from one thread
// at a time: the main thread at start, then the flusher's.
class LogFollower {
 public:
  // `dir` is borrowed and must outlive the follower.
  LogFollower(const CatchupDir& dir, std::string logPath,
              std::chrono::milliseconds dueDelay = kCatchupDueDelay)
      : dir_(dir), path_(std::move(logPath)), dueDelay_(dueDelay) {}

  // Reads what the log gained, hands over the contacts due at `now`, and
  // writes the read point when it moved. `atStart` for the tick at start:
  // its records are due at once. Returns the lines to log, in order.
  std::vector<std::string> tick(MonoClock::time_point now, bool atStart, const CatchupHooks& hooks);

  // The read point as last written, for tests.
  const std::optional<ReadPoint>& point() const { return written_; }

 private:
  struct Pending {
    CaughtUp Contact;
    MonoClock::time_point DueAt;
    bool InFile;  // read from the file now followed, so it holds the read point
  };
  // One episode of a log that cannot be read: its line the first time.
  void unreadable(const std::string& why, std::vector<std::string>& lines);
  // Reads the records of `fd` from `from` to `to`; keeps those later than
  // the floor as pending unless `countOnly`. Returns how far whole records
  // reached and how many there were.
  struct Scan {
    int64_t End = 0;
    int Records = 0;
  };
  Result<Scan> scan(int fd, int64_t from, int64_t to, bool countOnly, MonoClock::time_point dueAt,
                    std::vector<std::string>& lines);
  Result<void> save(int fd);

  const CatchupDir& dir_;
  const std::string path_;
  const std::chrono::milliseconds dueDelay_;
  bool loaded_ = false;
  std::optional<ReadPoint> point_;    // in memory; Offset is how far reading got
  std::optional<ReadPoint> written_;  // as on disk
  std::optional<LogStat> seen_;
  std::vector<Pending> pending_;  // in log order
  bool unreadable_ = false;
};

// Every log of a configuration, with their folder and ledger.
class Catchup {
 public:
  // Opens the catch-up folder of `configPath` and its ledger; errors are
  // CatchupDir's and the ledger's. Main thread, at start.
  static Result<std::unique_ptr<Catchup>> open(
      const std::string& configPath, const std::vector<std::string>& logs, EntryTime now,
      std::chrono::milliseconds dueDelay = kCatchupDueDelay);

  Ledger& ledger() { return *ledger_; }

  // Every log's tick, in the order configured; the lines of all.
  std::vector<std::string> tick(MonoClock::time_point now, bool atStart, const CatchupHooks& hooks);

 private:
  explicit Catchup(CatchupDir dir) : dir_(std::move(dir)) {}
  CatchupDir dir_;
  std::unique_ptr<Ledger> ledger_;
  std::vector<std::unique_ptr<LogFollower>> logs_;
};
