#pragma once

// The files of the catch-up folder, beside the configuration: one read
// point per radio program's log, and the ledger of contacts already
// handled. Every call works relative to the folder's descriptor, opened
// without following a link; nothing here logs.
//
// A read point, "log-HASH.json" (HASH: 16 hex digits of the FNV-1a hash of
// the log's path as configured), one JSON object written whole by a rename:
//   "version"  1
//   "log"      the log's path as configured
//   "missing"  true when the log did not exist at first sight: its records
//              are all new when it appears
//   "device", "inode"  the file read
//   "offset"   where reading goes on: past the last record handed over
//   "hash"     16 hex digits, FNV-1a of the (up to) 4096 bytes before
//              "offset", to tell a rewritten log from a grown one
//   "last"     Datetime of the last record read, "" for none
//   "floor"    after a rewrite, the "last" before it: records not later
//              than it are never sent; "" for none
//
// The ledger, "ledger": one line per contact settled (uploaded, refused,
// or set aside), appended and flushed, a compact JSON array:
//   ["2026-12-15T10:30:00.123Z","K1ABC","2023-02-24T12:00:00Z",14074000,"FT8"]
// when it was settled, then the contact's call, Datetime, Freq and Mode;
// never its comment. Lines older than the keeping time are dropped when
// the ledger is opened; lines that cannot be read are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contacts/outbox_file.h"

// The catch-up folder of the configuration file at `configPath`, named by
// the outbox's rule: "catchup" for "config.json", "NAME.catchup" for
// "NAME.json", "FILE.catchup" for any other name FILE.
std::string catchupDirFor(const std::string& configPath);

// FNV-1a, 64 bits.
uint64_t fnv1a64(std::string_view bytes, uint64_t seed = 0xcbf29ce484222325ull);

struct ReadPoint {
  std::string Log;
  bool Missing = false;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Offset = 0;
  uint64_t Hash = fnv1a64("");
  std::string Last;
  std::string Floor;

  bool operator==(const ReadPoint&) const = default;
};

// The read point's file name for the log at `logPath`.
std::string readPointName(const std::string& logPath);
std::string readPointText(const ReadPoint& p);
// Errors in a few Italian words, never quoting the content.
Result<ReadPoint> parseReadPoint(std::string_view text);

// What the ledger keeps of a contact to know it again.
struct ContactKey {
  std::string Call;
  std::string Datetime;  // to the second
  uint64_t Freq = 0;     // hertz
  std::string Mode;

  bool operator==(const ContactKey&) const = default;
};

// The key of the contact in an upload's JSON body (call, datetime, freq,
// mode); nullopt when the body is not such an object.
std::optional<ContactKey> contactKeyOfBody(std::string_view body);

struct LedgerLine {
  EntryTime SettledAt;
  ContactKey Key;
};

std::string ledgerLineText(const LedgerLine& l);
// nullopt for a line that is not one.
std::optional<LedgerLine> parseLedgerLine(std::string_view line);

// The catch-up folder, open and locked: made, checked and locked as the
// outbox is (an OutboxDir), with files of its own kinds. Errors read
// "PATH: reason". Movable, not copyable; the calls of one object may come
// from any thread at once.
class CatchupDir {
 public:
  // Opens the folder at `path` with O_DIRECTORY|O_NOFOLLOW, created with
  // mode 0700 when missing, and takes flock(LOCK_EX|LOCK_NB) on it for the
  // life of the object. Errors, after "PATH: ": "e' un collegamento
  // simbolico", the system's text, "appartiene a un altro utente",
  // "scrivibile dal gruppo o da altri", "in uso da un altro processo".
  static Result<CatchupDir> open(const std::string& path);

  const std::string& path() const { return dir_.path(); }

  // The bytes of the regular file `name` (a link refused), at most `limit`;
  // nullopt when there is none.
  Result<std::optional<std::string>> read(const std::string& name, int64_t limit) const;
  // Replaces `name` by a file of mode 0600 holding `text`: written under a
  // temporary name, flushed, renamed into place, the folder flushed.
  Result<void> replace(const std::string& name, std::string_view text) const;
  // Appends `text` to `name` (made with mode 0600 when missing, a link
  // refused) and flushes it.
  Result<void> append(const std::string& name, std::string_view text) const;

 private:
  explicit CatchupDir(OutboxDir dir) : dir_(std::move(dir)) {}
  Error failure(const std::string& name, const Error& e) const;

  OutboxDir dir_;
};
