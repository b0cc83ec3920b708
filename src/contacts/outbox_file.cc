/*
 * Turns outbox entries into JSON text and back, and keeps them as files in a directory held open
 * by descriptor. Saving goes from outboxEntryText through writeTemp to a rename: add and settle
 * look for a free name, replace and writeText take over a given one. Reading goes from
 * readSmallFile to parseOutboxEntry, which checks the text without touching a file. Both open
 * overloads end in check, which hands out an OutboxDir only once owner and mode are accepted.
 * Calls that change entry names finish by flushing the directory, so an error from that last step
 * arrives after the name has changed.
 */
#include "contacts/outbox_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/civil_date.h"
#include "base/errno_error.h"
#include "base/file_io.h"
#include "uplink/json_writer.h"

namespace {

constexpr size_t kMaxEntryBytes = 1 << 20;
// Bounds the name searches in writeTemp, settle and moveTo; when the last candidate is taken too,
// they give up with EEXIST.
constexpr int kMaxNameAttempts = 1000;

using json = nlohmann::json;

// `m` must be 1 to 12, since it indexes the table; parseEntryTime tests the month before it calls.
// February has 29 days in 2000 and 2024, 28 in 2100.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// `t` as "YYYY-MM-DDTHH:MM:SS.mmmZ", or "YYYYMMDDTHHMMSS.mmmZ" for a file
// name when `compact`.
std::string formatEntryTime(EntryTime t, bool compact) {
  const int64_t ms = t.time_since_epoch().count();
  int64_t days = ms / 86400000, rest = ms % 86400000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder and one day is
  // borrowed: for -1 ms, days 0 and rest -1 become -1 and 86399999, printed as
  // 1969-12-31T23:59:59.999.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  const CivilDate c = civilFromDays(days);
  // 1771156200123 ms is day 20499 with rest 42600123: 11 hours, 710 % 60 = 50 minutes, 42600 % 60
  // = 0 seconds and 123 ms.
  const int h = static_cast<int>(rest / 3600000), mi = static_cast<int>(rest / 60000 % 60);
  const int s = static_cast<int>(rest / 1000 % 60), milli = static_cast<int>(rest % 1000);
  return format(
      compact ? "%04lld%02d%02dT%02d%02d%02d.%03dZ" : "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
      static_cast<long long>(c.Year), c.Month, c.Day, h, mi, s, milli);
}

// Letters and digits of the call, the rest as '_', at most 20.
std::string nameForCall(std::string_view call) {
  // A '/' would act as a path separator, so "EA8/K1ABC" becomes "EA8_K1ABC". Different calls can
  // end up alike; the number settle appends keeps their files apart.
  std::string out;
  for (char c : call.substr(0, 20)) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out.push_back(plain ? c : '_');
  }
  return out;
}

// The time comes first in fixed-width fields, so sorted names follow the logging time for
// four-digit years.
std::string entryName(const OutboxEntry& e) {
  return formatEntryTime(e.LoggedAt, /*compact=*/true) + "-" + nameForCall(e.Call) + ".json";
}

// "name.json" becomes "name-N.json" for N >= 2.
std::string numbered(const std::string& name, int n) {
  // Attempt 1 keeps the plain name, so the callers' loops can start at 1. A number already there
  // is added to, not advanced: "x-2.json" with n = 2 gives "x-2-2.json".
  if (n < 2) return name;
  std::string stem = name.ends_with(".json") ? name.substr(0, name.size() - 5) : name;
  return format("%s-%d%s", stem.c_str(), n, name.ends_with(".json") ? ".json" : "");
}

// Renames without ever replacing a file; 0 or the errno, EEXIST when `to`
// is taken.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL leads to the fallback below; any other errno, EEXIST included, is the answer itself.
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: link refuses a taken name too.
  if (linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return errno;
  // Linking comes first so that the file is never without a name; between the two calls it has
  // both.
  unlinkat(fromDir, from.c_str(), 0);
  return 0;
}

// parseOutboxEntry skips null and rejects discarded values before it gets here, so what falls to
// the default is a number, whole or fractional.
const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return "una stringa";
    case json::value_t::boolean:
      return "un booleano";
    case json::value_t::object:
      return "un oggetto";
    case json::value_t::array:
      return "un array";
    default:
      return "un numero";
  }
}

// An integer that fits an int64_t.
bool isInt64(const json& v) {
  // The library parses non-negative integers as unsigned, so 18446744073709551615 counts as an
  // integer and has to be stopped here; get<int64_t> would turn it into -1.
  return v.is_number_integer() &&
         (!v.is_number_unsigned() || v.get<json::number_unsigned_t>() <= INT64_MAX);
}

// Why a directory could not be opened: O_NOFOLLOW with O_DIRECTORY says
// ENOTDIR for a link, which would mislead whoever reads the line.
Error openFailure(int dirFd, const char* name, int err) {
  // `err` arrives as an argument because fstatat may overwrite errno. A plain file in the
  // directory's place gives ENOTDIR as well, and S_ISLNK keeps the system's text for it.
  struct stat st;
  if ((err == ENOTDIR || err == ELOOP) && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return Error("e' un collegamento simbolico");
  }
  return errnoError(err);
}

}  // namespace

EntryTime entryTimeNow() {
  // Dropping the digits below a millisecond lets a time taken here survive a write and a read of
  // the entry unchanged.
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

std::optional<EntryTime> parseEntryTime(std::string_view s) {
  // Digits only, each one checked: sscanf would take a sign or a blank.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  // 20 characters without milliseconds, 24 with them. Checking the length first keeps the indexing
  // below within `s`.
  if (s.size() != kShape.size() + 1 && s.size() != kShape.size() + 5) return std::nullopt;
  // Does not test what it reads, so it may be used on a range only after that range is known to
  // hold digits.
  auto digits = [&s](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  std::string_view rest = s.substr(kShape.size());
  int64_t ms = 0;
  if (rest.size() == 5) {
    if (rest[0] != '.') return std::nullopt;
    for (char c : rest.substr(1, 3)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    ms = digits(kShape.size() + 1, 3);
    // Leaves just the last character, so both lengths meet in the one test for "Z".
    rest.remove_prefix(4);
  }
  if (rest != "Z") return std::nullopt;
  const int64_t year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const int64_t hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  // The month is tested before daysInMonth, which relies on it. Second 60 is let through and
  // counts on: 12:00:60 gives the same value as 12:01:00 and is written back that way.
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      day > daysInMonth(year, static_cast<int>(month)) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return EntryTime(std::chrono::milliseconds(secs * 1000 + ms));
}

std::string outboxEntryText(const OutboxEntry& e) {
  // Keys come out in the order of these calls. The two optional ones are left out when unset, and
  // parseOutboxEntry reads their absence back as nullopt or an empty string.
  JsonWriter w(/*indented=*/true);
  w.beginObject();
  w.key("version");
  w.integer(1);
  w.key("logged_at");
  w.string(formatEntryTime(e.LoggedAt, /*compact=*/false));
  w.key("call");
  w.string(e.Call);
  w.key("tries");
  w.integer(e.Tries);
  w.key("last_failure");
  w.string(e.LastFailure);
  w.key("refused_once");
  w.boolean(e.RefusedOnce);
  w.key("body");
  w.string(e.Body);
  if (e.KeptAtRunMs) {
    w.key("kept_at_run_ms");
    w.integer(*e.KeptAtRunMs);
  }
  if (!e.RefusedReason.empty()) {
    w.key("refused_reason");
    w.string(e.RefusedReason);
  }
  w.endObject();
  std::string text = w.take();
  text.push_back('\n');
  return text;
}

Result<OutboxEntry> parseOutboxEntry(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw. Anything but
  // white space after the first JSON value is an error too.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("JSON non valido");
  if (!doc.is_object()) return Error("non e' un oggetto JSON");

  // Each known key: absent or null, or of its one type.
  enum class Type { kString, kInteger, kBoolean };
  static constexpr std::pair<const char*, Type> kKnown[] = {
      {"version", Type::kInteger},       {"logged_at", Type::kString},
      {"call", Type::kString},           {"tries", Type::kInteger},
      {"last_failure", Type::kString},   {"refused_once", Type::kBoolean},
      {"body", Type::kString},           {"kept_at_run_ms", Type::kInteger},
      {"refused_reason", Type::kString},
  };
  // Types are settled for all known keys before any value is used, because get and get_ref throw
  // on a mismatch and nothing here catches.
  for (const auto& [key, type] : kKnown) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    bool ok = type == Type::kString    ? it->is_string()
              : type == Type::kBoolean ? it->is_boolean()
                                       : isInt64(*it);
    if (!ok) return Error(std::string(key) + ": tipo errato (" + kindOf(*it) + ")");
  }
  // Points into `doc`, so it is valid while `doc` lives; nullptr stands for an absent key and for
  // a JSON null alike.
  auto get = [&doc](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  // A file without a version is accepted; only one that names another number is refused.
  if (const json* v = get("version"); v && v->get<int64_t>() != 1) {
    return Error(format("versione %lld non gestita", static_cast<long long>(v->get<int64_t>())));
  }
  const json* loggedAt = get("logged_at");
  if (!loggedAt) return Error("logged_at mancante");
  auto at = parseEntryTime(loggedAt->get_ref<const std::string&>());
  if (!at) return Error("logged_at non valido");
  const json* body = get("body");
  if (!body) return Error("body mancante");
  const std::string& bodyText = body->get_ref<const std::string&>();
  const json contact = json::parse(bodyText, nullptr, /*allow_exceptions=*/false);
  // end() stands in when the body did not parse or is no object; the test below short-circuits, so
  // `call` is dereferenced only for a real member.
  auto call = contact.is_object() ? contact.find("call") : contact.end();
  if (!contact.is_object() || call == contact.end() || !call->is_string()) {
    return Error("body non e' un contatto (un oggetto JSON con \"call\")");
  }

  OutboxEntry e;
  e.Body = bodyText;
  // Entries written before "call" had a key of its own give the body's.
  const json* ownCall = get("call");
  // A key of its own wins even when it holds an empty string.
  e.Call = (ownCall ? *ownCall : *call).get<std::string>();
  e.LoggedAt = *at;
  if (const json* v = get("tries")) e.Tries = v->get<int64_t>();
  if (const json* v = get("last_failure")) e.LastFailure = v->get<std::string>();
  if (const json* v = get("refused_once")) e.RefusedOnce = v->get<bool>();
  if (const json* v = get("refused_reason")) e.RefusedReason = v->get<std::string>();
  // A negative running time is raised to 0, so -5 reads as 0, while an absent key stays nullopt.
  if (const json* v = get("kept_at_run_ms"))
    e.KeptAtRunMs = std::max<int64_t>(0, v->get<int64_t>());
  return e;
}

std::string runTimeText(int64_t ms) {
  return format("{\"version\": 1, \"run_ms\": %lld}\n", static_cast<long long>(ms));
}

std::optional<int64_t> parseRunTime(std::string_view text) {
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // A discarded parse is not an object either, so this covers broken JSON as well.
  if (!doc.is_object()) return std::nullopt;
  auto version = doc.find("version");
  auto ms = doc.find("run_ms");
  // Unlike in an entry, the version is required here. isInt64 comes before get so that a string
  // returns nullopt instead of throwing.
  if (version == doc.end() || !isInt64(*version) || version->get<int64_t>() != 1) {
    return std::nullopt;
  }
  if (ms == doc.end() || !isInt64(*ms) || ms->get<int64_t>() < 0) return std::nullopt;
  return ms->get<int64_t>();
}

std::string outboxDirFor(const std::string& configPath) {
  size_t slash = configPath.rfind('/');
  // `dir` keeps its trailing slash, and a ".json" inside it stays untouched: "dir.json/x" gives
  // "dir.json/x.outbox".
  std::string dir = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
  std::string base = configPath.substr(dir.size());
  // config.json keeps the place every earlier version used.
  if (base == "config.json") return dir + "outbox";
  // The size test spares a file named just ".json", which would otherwise lose its whole name.
  if (base.size() > 5 && base.ends_with(".json")) base.resize(base.size() - 5);
  return dir + base + ".outbox";
}

// The prefix must match the one writeTemp uses. list returns such files as well, so telling them
// apart is up to its caller.
bool isTemporaryName(std::string_view name) { return name.starts_with(".tmp-"); }

Result<OutboxDir> OutboxDir::open(const std::string& path, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means someone else created it since the failed open; the second open then decides
    // under the same flags.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno);
    fd = ::open(path.c_str(), kFlags);
  }
  if (fd < 0) return openFailure(AT_FDCWD, path.c_str(), errno);
  return check(fd, path);
}

Result<OutboxDir> OutboxDir::open(const OutboxDir& parent, const std::string& name, bool create) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(parent.fd_, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    if (mkdirat(parent.fd_, name.c_str(), 0700) != 0 && errno != EEXIST) return errnoError(errno);
    // Records the new directory in its parent before use, so that a power cut does not take it
    // away along with entries already flushed inside.
    if (auto synced = parent.sync(); !synced) return synced.error();
    fd = openat(parent.fd_, name.c_str(), kFlags);
  }
  if (fd < 0) return openFailure(parent.fd_, name.c_str(), errno);
  return check(fd, parent.pathOf(name));
}

// Whoever else may write here could plant a link or an entry of their own
// choosing, to be sent with this configuration's key.
Result<OutboxDir> OutboxDir::check(int fd, std::string path) {
  // Taking over `fd` first makes every return below close it through the destructor. fstat on the
  // descriptor judges the very directory that was opened, even if the path is changed meanwhile.
  OutboxDir dir(fd, std::move(path));
  struct stat st;
  if (fstat(fd, &st) != 0) return errnoError(errno);
  if (st.st_uid != geteuid()) return Error("appartiene a un altro utente");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error("scrivibile dal gruppo o da altri");
  return dir;
}

// -1 marks the moved-from object as owning nothing; otherwise both destructors would close the
// same descriptor.
OutboxDir::OutboxDir(OutboxDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

OutboxDir& OutboxDir::operator=(OutboxDir&& o) noexcept {
  // A self-move would close the descriptor it is about to keep. Closing the old one also gives up
  // a flock taken through it.
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

OutboxDir::~OutboxDir() {
  if (fd_ >= 0) close(fd_);
}

std::string OutboxDir::pathOf(const std::string& name) const {
  if (!path_.empty() && path_.back() == '/') return path_ + name;
  return path_ + "/" + name;
}

Error OutboxDir::failure(const std::string& name, int err) const {
  return Error(pathOf(name) + ": " + errnoError(err).message());
}

Result<void> OutboxDir::sync() const {
  // Flushes the directory's names, not the contents of its files; writeTemp has flushed those.
  if (fsync(fd_) != 0) return Error(path_ + ": " + errnoError(errno).message());
  return {};
}

Result<std::vector<std::string>> OutboxDir::list() const {
  std::vector<std::string> names;
  // fdopendir takes the descriptor it is given and reads at its offset: a
  // fresh open of the same directory, so that no two lists share one.
  int copy = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return Error(path_ + ": " + errnoError(errno).message());
  DIR* d = fdopendir(copy);
  // Once fdopendir succeeds, closedir closes `copy` too; on failure it must be closed here, with
  // errno saved first.
  if (!d) {
    int err = errno;
    close(copy);
    return Error(path_ + ": " + errnoError(err).message());
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A subdirectory (the refused one) is not an entry; anything else is.
    if (fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  // Bytes are compared, and '-' comes before '.', so "a-2.json" precedes "a.json".
  std::sort(names.begin(), names.end());
  return names;
}

Result<OutboxEntry> OutboxDir::read(const std::string& name) const {
  // A link is refused (ELOOP), a FIFO never waited on.
  SmallFile file = readSmallFile(fd_, name.c_str(), kMaxEntryBytes, /*followLink=*/false);
  if (file.Errno == ELOOP) return Error("non e' un file regolare");
  // Returned without a path and with its errno, so a caller can tell ENOENT by errnoValue().
  if (file.Errno != 0) return errnoError(file.Errno);
  if (file.Directory || file.NotRegular) return Error("non e' un file regolare");
  if (file.TooLarge >= 0) return Error("file troppo grande");
  return parseOutboxEntry(file.Text);
}

Result<std::string> OutboxDir::writeTemp(std::string_view text) const {
  // Shared by all objects and threads of the process; with the pid it keeps concurrent writers on
  // different names. A leftover from an earlier process with the same pid shows up as EEXIST
  // through O_EXCL, and the loop takes the next number.
  static std::atomic<unsigned> counter{0};
  std::string name;
  int fd = -1;
  for (int i = 0; i < kMaxNameAttempts && fd < 0; ++i) {
    name = format(".tmp-%d-%u", static_cast<int>(getpid()), counter++);
    fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return failure(name, errno);
  }
  if (fd < 0) return failure(name, EEXIST);
  // The umask may reduce the mode given to openat; fchmod sets exactly 0600.
  int err = fchmod(fd, 0600) == 0 ? 0 : errno;
  Result<void> written = err == 0 ? writeAll(fd, text) : Result<void>(errnoError(err));
  // Has to precede the callers' rename: otherwise a power cut could leave the final name on an
  // empty or partial file.
  if (written && fsync(fd) != 0) written = errnoError(errno);
  // close stands left of && so that it runs after a failure too, without hiding the first error.
  if (close(fd) != 0 && written) written = errnoError(errno);
  if (!written) {
    unlinkat(fd_, name.c_str(), 0);
    return Error(pathOf(name) + ": " + written.error().message());
  }
  return name;
}

Result<std::string> OutboxDir::add(const OutboxEntry& e) const {
  auto temp = writeTemp(outboxEntryText(e));
  if (!temp) return temp.error();
  auto name = settle(*temp, e);
  // If the rename succeeded and only the flush failed, the temporary name is already gone and this
  // finds nothing.
  if (!name) unlinkat(fd_, temp->c_str(), 0);
  return name;
}

Result<std::string> OutboxDir::settle(const std::string& from, const OutboxEntry& e) const {
  const std::string base = entryName(e);
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string name = numbered(base, n);
    // Trying the rename itself, rather than looking for a free name first, leaves no gap in which
    // another writer could take it.
    int err = renameNoReplace(fd_, from, fd_, name);
    if (err == EEXIST) continue;
    if (err != 0) return failure(name, err);
    if (auto synced = sync(); !synced) return synced.error();
    return name;
  }
  return failure(base, EEXIST);
}

Result<void> OutboxDir::replace(const std::string& name, const OutboxEntry& e) const {
  auto temp = writeTemp(outboxEntryText(e));
  if (!temp) return temp.error();
  // The rename swaps the file in one step, so a reader opening `name` gets the old entry or the
  // new one whole. It also succeeds when `name` no longer exists.
  if (renameat(fd_, temp->c_str(), fd_, name.c_str()) != 0) {
    int err = errno;
    unlinkat(fd_, temp->c_str(), 0);
    return failure(name, err);
  }
  return sync();
}

Result<std::string> OutboxDir::moveTo(const std::string& name, const OutboxDir& to) const {
  for (int n = 1; n <= kMaxNameAttempts; ++n) {
    std::string moved = numbered(name, n);
    int err = renameNoReplace(fd_, name, to.fd_, moved);
    if (err == EEXIST) continue;
    if (err != 0) return failure(name, err);
    // The destination is flushed first, so a power cut between the two flushes cannot leave the
    // removal recorded without the new name.
    if (auto synced = to.sync(); !synced) return synced.error();
    if (auto synced = sync(); !synced) return synced.error();
    return moved;
  }
  return to.failure(name, EEXIST);
}

Result<void> OutboxDir::remove(const std::string& name) const {
  // A name already gone is an error (ENOENT), not a success.
  if (unlinkat(fd_, name.c_str(), 0) != 0) return failure(name, errno);
  return sync();
}

Result<bool> OutboxDir::lock() const {
  // The lock belongs to the open description behind fd_: it follows a move of the object, and
  // list, which opens a description of its own, does not drop it on closing.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return errnoError(errno);
}

Result<std::optional<std::string>> OutboxDir::readText(const std::string& name) const {
  SmallFile file = readSmallFile(fd_, name.c_str(), 4096, /*followLink=*/false);
  // A missing file is a success with an empty optional, distinct from an existing file with no
  // text.
  if (file.Errno == ENOENT) return std::optional<std::string>();
  if (file.Errno != 0) return failure(name, file.Errno);
  if (file.Directory || file.NotRegular) return Error(pathOf(name) + ": non e' un file regolare");
  if (file.TooLarge >= 0) return Error(pathOf(name) + ": file troppo grande");
  return std::optional<std::string>(std::move(file.Text));
}

Result<void> OutboxDir::writeText(const std::string& name, std::string_view text) const {
  // Takes the same route as replace but for the last flush. writeTemp flushes the file itself, so
  // whichever version the name leads to after a power cut is whole.
  auto temp = writeTemp(text);
  if (!temp) return temp.error();
  if (renameat(fd_, temp->c_str(), fd_, name.c_str()) != 0) {
    int err = errno;
    unlinkat(fd_, temp->c_str(), 0);
    return failure(name, err);
  }
  return {};
}
