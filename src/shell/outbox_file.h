#pragma once

// The files of outbox/, the spool of contacts whose upload failed. One file
// per contact, written once under a temporary name, flushed, renamed into
// place and the directory flushed; never rewritten in place. A contact
// leaves by unlinking its file or by a rename into the refused directory.
// Nothing here logs.
//
// A file holds one JSON object, written indented:
//   "version"      1
//   "logged_at"    when the contact was logged, UTC, "2026-12-15T10:30:00.123Z"
//   "tries"        uploads tried when the file was written
//   "last_failure" how the last of them failed: "HTTP 503" for an answer,
//                  the client's transport error otherwise; never the
//                  service's text
//   "refused_once" true once the service refused it with 401, 403 or 404, or
//                  the request could not be built; such a contact is tried
//                  again only at the next start
//   "body"         the exact upload body, as a JSON string
// Only "body" (a JSON object with a string "call") and "logged_at" are
// required; unknown keys are ignored.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

using WallClock = std::chrono::system_clock;

struct OutboxEntry {
  std::string Body;  // the exact upload body
  std::string Call;  // the body's "call", for the log; not written
  WallClock::time_point LoggedAt;
  int64_t Tries = 0;
  std::string LastFailure;
  bool RefusedOnce = false;
};

// The file's bytes for `e`. LoggedAt is kept to the millisecond.
std::string outboxEntryText(const OutboxEntry& e);

// Reads a file's bytes back. The error says in a few Italian words what is
// wrong, never quoting the content.
Result<OutboxEntry> parseOutboxEntry(std::string_view text);

// Reads and parses the regular file at `path` (at most 1 MiB). Errors: the
// system's text for a file that cannot be read, or parseOutboxEntry's.
Result<OutboxEntry> readOutboxEntry(const std::string& path);

// The outbox of the configuration file at `configPath`, beside it, the path
// taken as given (links not resolved): "outbox" for "config.json",
// "NAME.outbox" for "NAME.json", "FILE.outbox" for any other name FILE.
std::string outboxDirFor(const std::string& configPath);

// Creates `dir` with mode 0700 unless it exists (its parent must).
Result<void> makeOutboxDir(const std::string& dir);

// Writes `e` as a new file in `dir`, which is created with mode 0700 when
// missing (its parent must exist). The file has mode 0600 and a name made
// of LoggedAt and the call, never one already taken. Returns the name, or
// "PATH: reason" when nothing could be kept.
Result<std::string> addOutboxEntry(const std::string& dir, const OutboxEntry& e);

// Replaces the file `name` in `dir` by a new one holding `e`, by a rename.
Result<void> replaceOutboxEntry(const std::string& dir, const std::string& name,
                                const OutboxEntry& e);

// Moves `dir`/`name` into `toDir` (created with mode 0700 when missing)
// under the same name, or with "-2", "-3", ... before ".json" when that is
// taken. Returns the new path.
Result<std::string> moveOutboxEntry(const std::string& dir, const std::string& name,
                                    const std::string& toDir);

// Unlinks `dir`/`name` and flushes the directory.
Result<void> removeOutboxEntry(const std::string& dir, const std::string& name);

// The names of everything in `dir` but subdirectories, sorted; empty when
// `dir` does not exist.
Result<std::vector<std::string>> listOutbox(const std::string& dir);
