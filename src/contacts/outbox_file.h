#pragma once

// The files of an outbox, the spool of contacts kept for a new upload. One
// file per contact, written once under a temporary name, flushed, renamed
// into place without replacing anything and the directory flushed; never
// rewritten in place. A contact leaves by unlinking its file or by a rename
// into the refused directory. Every call works relative to a directory
// descriptor opened without following a link, and no entry is opened
// through one. Nothing here logs.
//
// A file holds one JSON object, written indented:
//   "version"      1
//   "logged_at"    when the contact was logged, UTC, "2026-12-15T10:30:00.123Z"
//   "call"         the contact's call, for the log
//   "tries"        uploads ended when the file was written
//   "last_failure" how the last of them failed: "HTTP 503" for an answer,
//                  the client's transport error otherwise; never the
//                  service's text
//   "refused_once" true once the service refused it with 401, 403 or 404,
//                  a redirect loop or a request that could not be built;
//                  such a contact is tried again only at the next start
//   "body"         the exact upload body, as a JSON string
//   "kept_at_run_ms" the outbox's running time (runTimeText) when the
//                  contact was kept, in milliseconds; expiry counts from it
//   "refused_reason" only in rifiutati/, for a contact set aside as it was
//                  received, without an upload: why (made by another
//                  station than station_call). A file moved back into the
//                  outbox is sent like any other, whatever this says
// Only "body" (a JSON object with a string "call") and "logged_at" are
// required; unknown keys are ignored.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// Whole milliseconds since 1970 in 64 bits: every year an entry may name
// fits, where the system clock's nanoseconds end in 2262.
using EntryTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The wall clock now, as an EntryTime.
EntryTime entryTimeNow();

struct OutboxEntry {
  std::string Body;  // the exact upload body
  std::string Call;  // "call", or the body's "call" when the file has none
  EntryTime LoggedAt;
  int64_t Tries = 0;
  std::string LastFailure;
  bool RefusedOnce = false;
  // The outbox's running time when it was kept; none in files written
  // before the key existed.
  std::optional<int64_t> KeptAtRunMs;
  std::string RefusedReason;  // "refused_reason"; "" when none
};

// The file's bytes for `e`. LoggedAt is written to the millisecond.
std::string outboxEntryText(const OutboxEntry& e);

// Reads a file's bytes back. The error says in a few Italian words what is
// wrong, never quoting the content. Touches no file, so it may be fuzzed.
// Any thread.
Result<OutboxEntry> parseOutboxEntry(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" or the same without ".mmm", every field in
// plain digits (no sign, no blank) and the year 1970 or later; nullopt for
// anything else.
std::optional<EntryTime> parseEntryTime(std::string_view s);

// The file of the outbox's running time: how long, in milliseconds, the
// processes that used the outbox have run, as far as they wrote it down.
// It lies in a subdirectory, which every reader of entries skips.
inline constexpr char kRunTimeDir[] = "stato";
inline constexpr char kRunTimeFile[] = "tempo_in_esecuzione.json";
std::string runTimeText(int64_t ms);
// nullopt for anything runTimeText would not write.
std::optional<int64_t> parseRunTime(std::string_view text);

// The outbox of the configuration file at `configPath`, beside it, the path
// taken as given (links not resolved): "outbox" for "config.json",
// "NAME.outbox" for "NAME.json", "FILE.outbox" for any other name FILE.
std::string outboxDirFor(const std::string& configPath);

// True for the name of a file that a stop left in the middle of a write.
bool isTemporaryName(std::string_view name);

// One directory of an outbox, open. Errors read "PATH: reason", PATH the
// directory's path and the file's name as given. Movable, not copyable;
// the calls of one object may come from any thread at once.
class OutboxDir {
 public:
  // Opens the directory at `path`, or `name` inside `parent`, with
  // O_DIRECTORY|O_NOFOLLOW, after creating it with mode 0700 when it is
  // missing and `create` is set. Errors, without the path: "e' un
  // collegamento simbolico", the system's text, "appartiene a un altro
  // utente" when the effective user does not own it, "scrivibile dal
  // gruppo o da altri" when its mode lets them write.
  static Result<OutboxDir> open(const std::string& path, bool create);
  static Result<OutboxDir> open(const OutboxDir& parent, const std::string& name, bool create);

  OutboxDir(OutboxDir&& o) noexcept;
  OutboxDir& operator=(OutboxDir&& o) noexcept;
  OutboxDir(const OutboxDir&) = delete;
  OutboxDir& operator=(const OutboxDir&) = delete;
  ~OutboxDir();

  const std::string& path() const { return path_; }
  // The directory's descriptor, for files of other kinds kept in it (the
  // catch-up folder's); owned by this object.
  int fd() const { return fd_; }
  // path() and `name` joined.
  std::string pathOf(const std::string& name) const;

  // The names of everything in the directory but subdirectories, sorted.
  Result<std::vector<std::string>> list() const;

  // Reads and parses the entry `name` (at most 1 MiB), opened with
  // O_NOFOLLOW|O_NONBLOCK. Errors: the system's text (ENOENT for one gone),
  // "non e' un file regolare" for a link or anything else but a regular
  // file, "file troppo grande", or parseOutboxEntry's.
  Result<OutboxEntry> read(const std::string& name) const;

  // Writes `e` as a new file with mode 0600 named from LoggedAt and the
  // call, never one already taken, flushed with its directory. Returns the
  // name.
  Result<std::string> add(const OutboxEntry& e) const;

  // Renames the file `from` into place under the name `e` gives it, never
  // replacing one, and flushes the directory. Returns the new name.
  Result<std::string> settle(const std::string& from, const OutboxEntry& e) const;

  // Replaces the file `name` by a new one holding `e`, by a rename.
  Result<void> replace(const std::string& name, const OutboxEntry& e) const;

  // Moves `name` into `to` under the same name, or with "-2", "-3", ...
  // before ".json" when that is taken, and flushes both. Returns the new
  // name in `to`.
  Result<std::string> moveTo(const std::string& name, const OutboxDir& to) const;

  // Unlinks `name` and flushes the directory.
  Result<void> remove(const std::string& name) const;

  // Takes an exclusive flock on this directory's own descriptor, held until
  // the object is destroyed (so for the process's life for the outbox).
  // True when taken, false when another open description holds it; the
  // error for any other failure (a file system without flock).
  Result<bool> lock() const;

  // The small file `name` (at most 4 KiB) as text; nullopt when there is
  // none.
  Result<std::optional<std::string>> readText(const std::string& name) const;
  // Replaces `name` with `text` through a flushed temporary file and a
  // rename; the directory is not flushed, so after a power cut the file may
  // hold its previous text.
  Result<void> writeText(const std::string& name, std::string_view text) const;

 private:
  OutboxDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static Result<OutboxDir> check(int fd, std::string path);
  Error failure(const std::string& name, int err) const;
  Result<void> sync() const;
  // Writes `text` to a fresh temporary file; returns its name.
  Result<std::string> writeTemp(std::string_view text) const;

  int fd_ = -1;
  std::string path_;
};
