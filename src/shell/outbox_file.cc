/*
 * Converts a contact to JSON text and back, and moves its file through the spool directory. Adding
 * and replacing share one path: build the text, write and flush a temporary file in the target
 * directory, rename it, flush the directory. Reading runs two SAX passes, one over the file and
 * one over the body string inside it, and builds no JSON tree. The functions keep nothing between
 * calls except a counter for temporary names, and each reports failure through its Result.
 */
#include "shell/outbox_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/errno_error.h"
#include "shell/exe_dir.h"
#include "shell/file_io.h"
#include "uplink/json_writer.h"

namespace {

constexpr size_t kMaxEntryBytes = 1 << 20;
// Bounds the search for a free name in writeTemp, addOutboxEntry and moveOutboxEntry, which give
// up with EEXIST when it runs out.
constexpr int kMaxNameAttempts = 1000;

using json = nlohmann::json;

// Members of the top-level object only; deeper values are skipped.
class EntryHandler {
 public:
  // Filled with the optional members only; parseOutboxEntry adds LoggedAt, Body and Call once they
  // have been checked.
  OutboxEntry entry;
  // Optional, so that a missing key is told apart from an empty string.
  std::optional<std::string> body, loggedAt;
  // A wrong type or version is noted here and parsing goes on; only a root that is not an object,
  // or broken JSON, stops it.
  std::optional<std::string> fault;

  // Null counts as absent: "tries": null leaves 0, while "body": null ends as "body mancante".
  bool null() { return value("null"); }
  bool boolean(bool v) {
    if (depth_ == 1 && key_ == "refused_once") {
      entry.RefusedOnce = v;
      return end();
    }
    return value("un booleano");
  }
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser hands non-negative integers here. One above INT64_MAX, such as
    // 9223372036854775808, does not fit Tries and is treated as a wrong type.
    return v > INT64_MAX ? value("un numero") : integer(static_cast<int64_t>(v));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return value("un numero"); }
  bool string(json::string_t& v) {
    if (depth_ == 1) {
      if (key_ == "body") {
        body = std::move(v);
        return end();
      }
      if (key_ == "logged_at") {
        loggedAt = std::move(v);
        return end();
      }
      if (key_ == "last_failure") {
        entry.LastFailure = std::move(v);
        return end();
      }
    }
    return value("una stringa");
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) {
    // At depth 1 the object is the value of a top-level key, a fault if that key is known. At
    // depth 0 it is the root and is accepted.
    if (depth_ == 1) value("un oggetto");
    ++depth_;
    return true;
  }
  bool start_array(size_t) {
    if (depth_ == 0) {
      fault = "non e' un oggetto JSON";
      return false;
    }
    if (depth_ == 1) value("un array");
    ++depth_;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
    // Keeps an earlier fault, which says more than a syntax error found further on.
    if (!fault) fault = "JSON non valido";
    return false;
  }

 private:
  bool integer(int64_t v) {
    if (depth_ == 1 && key_ == "tries") {
      entry.Tries = v;
      return end();
    }
    if (depth_ == 1 && key_ == "version") {
      // Version 2 gives "versione 2 non gestita"; a file without the key passes, since nothing
      // checks that it was seen.
      if (v != 1 && !fault) fault = format("versione %lld non gestita", static_cast<long long>(v));
      return end();
    }
    return value("un numero");
  }
  // A value at the top level, or one of the wrong type for a known key.
  bool value(std::string_view kind) {
    if (depth_ == 0) {
      fault = "non e' un oggetto JSON";
      return false;
    }
    static constexpr std::string_view kKnown[] = {"version",      "logged_at",    "tries",
                                                  "last_failure", "refused_once", "body"};
    // The typed callbacks return before this point when key and type match, so a known key that
    // gets here has the wrong type: "tries": "3" gives "tries: tipo errato (una stringa)". A key
    // added to those callbacks must be listed here too.
    bool known = std::find(std::begin(kKnown), std::end(kKnown), key_) != std::end(kKnown);
    if (depth_ == 1 && known && kind != "null" && !fault) {
      fault = key_ + ": tipo errato (" + std::string(kind) + ")";
    }
    return end();
  }
  bool end() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool close() {
    // The depth drops first, so that end() sees depth 1 when a top-level member has just closed.
    --depth_;
    return end();
  }

  size_t depth_ = 0;
  std::string key_;
};

// Finds the top-level "call" string of a contact's body.
class CallHandler : public json::json_sax_t {
 public:
  std::optional<std::string> call;
  bool isObject = false;

  bool null() override { return end(); }
  bool boolean(bool) override { return end(); }
  bool number_integer(number_integer_t) override { return end(); }
  bool number_unsigned(number_unsigned_t) override { return end(); }
  bool number_float(number_float_t, const string_t&) override { return end(); }
  bool string(string_t& v) override {
    // `atCall_` holds only between the key and its value, so a "call" nested deeper is passed
    // over. With duplicate keys the last string wins.
    if (depth_ == 1 && atCall_) call = std::move(v);
    return end();
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override {
    if (depth_ == 0) isObject = true;
    ++depth_;
    atCall_ = false;
    return true;
  }
  bool start_array(size_t) override {
    ++depth_;
    atCall_ = false;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) atCall_ = k == "call";
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool end() {
    atCall_ = false;
    return true;
  }
  bool close() {
    --depth_;
    return end();
  }
  size_t depth_ = 0;
  bool atCall_ = false;
};

// `dateTimeFormat` must take seven ints, from year to milliseconds, in the order passed below.
std::string formatUTC(WallClock::time_point t, const char* dateTimeFormat) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  long long secs = ms / 1000;
  int frac = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1,
  // corrected to -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm u{};
  gmtime_r(&tt, &u);
  return format(dateTimeFormat, u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min,
                u.tm_sec, frac);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ", or the same without the milliseconds.
std::optional<WallClock::time_point> parseUTC(const std::string& s) {
  std::tm u{};
  int ms = 0, used = 0;
  // The widths are only maxima, so the count in `used` enforces the padding: "2026-1-05T10:30:00"
  // fills six fields but consumes 18 characters. It also guarantees that substr(19) below stays in
  // range.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &u.tm_year, &u.tm_mon, &u.tm_mday,
                  &u.tm_hour, &u.tm_min, &u.tm_sec, &used) != 6 ||
      used != 19) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(s).substr(19);
  // For ".123Z" the loop builds 123 and dropping four characters leaves "Z", the same ending as
  // the form without milliseconds.
  if (rest.size() == 5 && rest[0] == '.') {
    for (char c : rest.substr(1, 3)) {
      if (c < '0' || c > '9') return std::nullopt;
      ms = ms * 10 + (c - '0');
    }
    rest.remove_prefix(4);
  }
  if (rest != "Z") return std::nullopt;
  // timegm normalises instead of failing, so month 13 would quietly become January of the next
  // year. Second 60 is let through and carried into the next minute.
  if (u.tm_mon < 1 || u.tm_mon > 12 || u.tm_mday < 1 || u.tm_mday > 31 || u.tm_hour > 23 ||
      u.tm_min > 59 || u.tm_sec > 60) {
    return std::nullopt;
  }
  u.tm_year -= 1900;
  u.tm_mon -= 1;
  // timegm reads the fields as UTC whatever the local time zone, where mktime would shift them.
  std::time_t t = timegm(&u);
  return WallClock::time_point(std::chrono::seconds(t) + std::chrono::milliseconds(ms));
}

// Letters and digits of the call, the rest as '_', at most 20.
std::string nameForCall(std::string_view call) {
  std::string out;
  // Works byte by byte, so a slash cannot become a path separator: "K1ABC/P" gives "K1ABC_P".
  for (char c : call.substr(0, 20)) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(plain ? c : '_');
  }
  return out;
}

// "name.json" becomes "name-N.json" for N >= 2.
std::string numbered(const std::string& name, int n) {
  // Lets the callers' loops start at 1 with the plain name.
  if (n < 2) return name;
  std::string stem = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
  return format("%s-%d%s", stem.c_str(), n, name.ends_with(".json") ? ".json" : "");
}

// Takes the error number as an argument, so that callers can save errno before a cleanup call
// changes it.
Error pathError(const std::string& path, int err) {
  return Error(path + ": " + errnoError(err).message());
}

}  // namespace

std::string outboxDirFor(const std::string& configPath) {
  size_t slash = configPath.rfind('/');
  // Keeps the trailing slash, or is empty for a bare file name, so the result stays relative in
  // that case.
  std::string dir = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
  std::string base = configPath.substr(dir.size());
  // config.json keeps the place every earlier version used.
  if (base == "config.json") return dir + "outbox";
  // The size test keeps a file named just ".json" from losing its whole name; it gives
  // ".json.outbox".
  if (base.size() > 5 && base.ends_with(".json")) base.resize(base.size() - 5);
  return dir + base + ".outbox";
}

Result<void> makeOutboxDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) == 0) {
    // Whatever the umask left, the owner alone may use it.
    if (chmod(dir.c_str(), 0700) != 0) return pathError(dir, errno);
    return {};
  }
  // A directory that already exists keeps the mode it has.
  if (errno != EEXIST) return pathError(dir, errno);
  return {};
}

namespace {

// A rename or unlink is sure to survive a power cut only once the directory itself has been
// flushed.
Result<void> syncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError(dir, errno);
  int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  if (err != 0) return pathError(dir, err);
  return {};
}

// Renames without ever replacing a file; EEXIST when `to` is taken.
int renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: link refuses a taken name too.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // The new name is made before the old one goes, so the content has a name at every moment.
  unlink(from.c_str());
  return 0;
}

// Writes `text` to a fresh temporary file in `dir` with mode 0600 and
// flushes it; returns its path.
Result<std::string> writeTemp(const std::string& dir, std::string_view text) {
  // Shared by all threads, while the process id in the name separates processes. O_EXCL catches a
  // leftover from an earlier process with the same id.
  static std::atomic<unsigned> counter{0};
  std::string path;
  int fd = -1;
  for (int i = 0; i < kMaxNameAttempts && fd < 0; ++i) {
    path = joinPath(dir, format(".tmp-%d-%u", static_cast<int>(getpid()), counter++));
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return pathError(path, errno);
  }
  if (fd < 0) return pathError(path, EEXIST);
  // The umask may have taken bits away from the mode given to open.
  int err = fchmod(fd, 0600) == 0 ? 0 : errno;
  Result<void> written = err == 0 ? writeAll(fd, text) : Result<void>(errnoError(err));
  // Must come before the caller's rename, or a crash could leave the final name on incomplete
  // content.
  if (written && fsync(fd) != 0) written = errnoError(errno);
  // close stands first in the condition so that it runs even after a failure; its own error counts
  // only if there was none before.
  if (close(fd) != 0 && written) written = errnoError(errno);
  if (!written) {
    unlink(path.c_str());
    return Error(path + ": " + written.error().message());
  }
  return path;
}

}  // namespace

std::string outboxEntryText(const OutboxEntry& e) {
  JsonWriter w(/*indented=*/true);
  w.beginObject();
  w.key("version");
  // Must match the version that EntryHandler::integer accepts.
  w.integer(1);
  w.key("logged_at");
  w.string(formatUTC(e.LoggedAt, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ"));
  w.key("tries");
  w.integer(e.Tries);
  w.key("last_failure");
  w.string(e.LastFailure);
  w.key("refused_once");
  w.boolean(e.RefusedOnce);
  w.key("body");
  w.string(e.Body);
  w.endObject();
  std::string text = w.take();
  text.push_back('\n');
  return text;
}

Result<OutboxEntry> parseOutboxEntry(std::string_view text) {
  EntryHandler h;
  bool ok = json::sax_parse(text.begin(), text.end(), &h, json::input_format_t::json,
                            /*strict=*/true);
  // Tested before `ok`, because a fault that stops the parser also makes `ok` false and is the
  // more precise reason.
  if (h.fault) return Error(*h.fault);
  if (!ok) return Error("JSON non valido");
  if (!h.loggedAt) return Error("logged_at mancante");
  auto at = parseUTC(*h.loggedAt);
  if (!at) return Error("logged_at non valido");
  if (!h.body) return Error("body mancante");
  CallHandler call;
  bool bodyOK = json::sax_parse(h.body->begin(), h.body->end(), &call, json::input_format_t::json,
                                /*strict=*/true);
  if (!bodyOK || !call.isObject || !call.call) {
    return Error("body non e' un contatto (un oggetto JSON con \"call\")");
  }
  OutboxEntry e = std::move(h.entry);
  e.LoggedAt = *at;
  e.Body = std::move(*h.body);
  e.Call = std::move(*call.call);
  return e;
}

Result<OutboxEntry> readOutboxEntry(const std::string& path) {
  // A FIFO or a link put there is refused, not waited on or followed.
  SmallFile file = readSmallFile(AT_FDCWD, path.c_str(), kMaxEntryBytes, /*followLink=*/false);
  // The errors here carry no path, unlike those built by pathError.
  if (file.Errno != 0) return errnoError(file.Errno);
  if (file.Directory || file.NotRegular) return Error("non e' un file regolare");
  if (file.TooLarge >= 0) return Error("file troppo grande");
  return parseOutboxEntry(file.Text);
}

Result<std::string> addOutboxEntry(const std::string& dir, const OutboxEntry& e) {
  if (auto made = makeOutboxDir(dir); !made) return made.error();
  auto temp = writeTemp(dir, outboxEntryText(e));
  if (!temp) return temp.error();
  // The fixed-width time makes the sorted listing chronological, as in
  // "20261215T103000.123Z-K1ABC.json". A second contact with the same time and call gets "-2"
  // before ".json".
  std::string base = formatUTC(e.LoggedAt, "%04d%02d%02dT%02d%02d%02d.%03dZ") + "-" +
                     nameForCall(e.Call) + ".json";
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string name = numbered(base, n);
    int err = renameNoReplace(*temp, joinPath(dir, name));
    // The same temporary file is offered under the next name, so the text is written only once.
    if (err == EEXIST) continue;
    if (err != 0) {
      unlink(temp->c_str());
      return pathError(joinPath(dir, name), err);
    }
    if (auto synced = syncDir(dir); !synced) return synced.error();
    return name;
  }
  unlink(temp->c_str());
  return pathError(joinPath(dir, base), EEXIST);
}

Result<void> replaceOutboxEntry(const std::string& dir, const std::string& name,
                                const OutboxEntry& e) {
  auto temp = writeTemp(dir, outboxEntryText(e));
  if (!temp) return temp.error();
  std::string path = joinPath(dir, name);
  // Replaces the old file in one step: a reader finds either the old entry or the new one.
  if (rename(temp->c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp->c_str());
    return pathError(path, err);
  }
  return syncDir(dir);
}

Result<std::string> moveOutboxEntry(const std::string& dir, const std::string& name,
                                    const std::string& toDir) {
  if (auto made = makeOutboxDir(toDir); !made) return made.error();
  std::string from = joinPath(dir, name);
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string to = joinPath(toDir, numbered(name, n));
    int err = renameNoReplace(from, to);
    if (err == EEXIST) continue;
    if (err != 0) return pathError(from, err);
    // The target goes first, so that the new name is on disk before the old one's removal is
    // flushed.
    if (auto synced = syncDir(toDir); !synced) return synced.error();
    if (auto synced = syncDir(dir); !synced) return synced.error();
    return to;
  }
  return pathError(joinPath(toDir, name), EEXIST);
}

Result<void> removeOutboxEntry(const std::string& dir, const std::string& name) {
  std::string path = joinPath(dir, name);
  // A file that is already gone is an error here (ENOENT), not a success.
  if (unlink(path.c_str()) != 0) return pathError(path, errno);
  return syncDir(dir);
}

Result<std::vector<std::string>> listOutbox(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return pathError(dir, errno);
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A subdirectory (the refused one) is not an entry; anything else is.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      continue;
    }
    // An entry that fstatat cannot examine is listed as well, and so is a temporary file left by a
    // crash, whose leading dot sorts it before the dated names.
    names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}
