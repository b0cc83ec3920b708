/*
 * Turns read points, ledger lines and contact keys into text and back, and does the disk work of
 * the catch-up folder. The text functions touch no file: a parser given text of the wrong shape
 * returns an error or nullopt, with JSON exceptions switched off. CatchupDir reaches its files
 * through the descriptor of the locked OutboxDir it owns. Its replace swaps a whole file in by a
 * rename, while append adds to the end of one and flushes it.
 */
#include "contacts/catchup_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/errno_error.h"
#include "base/file_io.h"
#include "uplink/json_writer.h"

namespace {

using json = nlohmann::json;

std::string hex16(uint64_t v) { return format("%016llx", static_cast<unsigned long long>(v)); }

// Takes only what hex16 writes: exactly 16 digits, lower case. With that length the shifts fill
// the 64 bits and drop no digit.
std::optional<uint64_t> parseHex16(std::string_view s) {
  if (s.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Each digit moves the earlier ones up four bits: after a 1, an 'f' gives 1 << 4 | 15 = 31.
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

std::string catchupDirFor(const std::string& configPath) {
  // The outbox's rule, with its last word changed.
  std::string dir = outboxDirFor(configPath);
  // Relies on the outbox folder's name ending in "outbox": "/etc/tramello/casa.outbox" loses six
  // characters and becomes "/etc/tramello/casa.catchup".
  return dir.substr(0, dir.size() - std::string_view("outbox").size()) + "catchup";
}

// An earlier result passed as `seed` carries the hash on, so hashing "a" and then "b" this way
// equals hashing "ab". Empty input returns the seed.
uint64_t fnv1a64(std::string_view bytes, uint64_t seed) {
  uint64_t h = seed;
  for (char c : bytes) {
    // Without the cast a byte above 0x7f would be sign-extended where char is signed, and a path
    // with accents would hash differently there.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Hashes the path as spelled: two spellings of one file get two read points.
std::string readPointName(const std::string& logPath) {
  return "log-" + hex16(fnv1a64(logPath)) + ".json";
}

std::string readPointText(const ReadPoint& p) {
  JsonWriter w(/*indented=*/true);
  w.beginObject();
  w.key("version");
  w.integer(1);
  w.key("log");
  w.string(p.Log);
  w.key("missing");
  w.boolean(p.Missing);
  w.key("device");
  w.unsignedInteger(p.Device);
  w.key("inode");
  w.unsignedInteger(p.Inode);
  w.key("offset");
  w.integer(p.Offset);
  w.key("hash");
  w.string(hex16(p.Hash));
  w.key("last");
  w.string(p.Last);
  w.key("floor");
  w.string(p.Floor);
  w.endObject();
  std::string text = w.take();
  text.push_back('\n');
  return text;
}

// Text that is not JSON gives a discarded value, which is no object either, so it ends in the
// first error. The version is checked before the other fields, which belong to version 1 only.
Result<ReadPoint> parseReadPoint(std::string_view text) {
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error("non e' un oggetto JSON");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) {
    return Error("versione non gestita");
  }
  ReadPoint p;
  auto text_ = [&doc](const char* key, std::string& to) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  // The library marks a parsed integer as unsigned only when it has no minus sign, so -1 and 1.0
  // are both refused.
  auto unsigned_ = [&doc](const char* key, uint64_t& to) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return false;
    to = it->get<uint64_t>();
    return true;
  };
  std::string hash;
  uint64_t offset = 0;
  auto missing = doc.find("missing");
  // The order matters: `missing` is compared with end() before it is read, and `offset` is bounded
  // by INT64_MAX before the cast to a signed value below.
  if (!text_("log", p.Log) || missing == doc.end() || !missing->is_boolean() ||
      !unsigned_("device", p.Device) || !unsigned_("inode", p.Inode) ||
      !unsigned_("offset", offset) || offset > INT64_MAX || !text_("hash", hash) ||
      !text_("last", p.Last) || !text_("floor", p.Floor)) {
    return Error("campo mancante o di tipo errato");
  }
  p.Missing = missing->get<bool>();
  p.Offset = static_cast<int64_t>(offset);
  auto h = parseHex16(hash);
  if (!h) return Error("hash non valido");
  p.Hash = *h;
  return p;
}

std::string ledgerLineText(const LedgerLine& l) {
  JsonWriter w;
  w.beginArray();
  // The time goes out as a plain count of milliseconds since the epoch, such as 1771156200123.
  w.integer(l.SettledAt.time_since_epoch().count());
  w.string(l.Key.Call);
  w.string(l.Key.Datetime);
  w.unsignedInteger(l.Key.Freq);
  w.string(l.Key.Mode);
  w.endArray();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

// The line may keep its newline, which JSON takes as white space. One element too many or too few
// makes it no ledger line.
std::optional<LedgerLine> parseLedgerLine(std::string_view line) {
  const json doc = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array() || doc.size() != 5 || !doc[0].is_number_integer() || !doc[1].is_string() ||
      !doc[2].is_string() || !doc[3].is_number_unsigned() || !doc[4].is_string()) {
    return std::nullopt;
  }
  LedgerLine l;
  l.SettledAt = EntryTime(std::chrono::milliseconds(doc[0].get<int64_t>()));
  l.Key.Call = doc[1].get<std::string>();
  l.Key.Datetime = doc[2].get<std::string>();
  l.Key.Freq = doc[3].get<uint64_t>();
  l.Key.Mode = doc[4].get<std::string>();
  return l;
}

std::optional<ContactKey> contactKeyOfBody(std::string_view body) {
  const json doc = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  // The pointer returned points into `doc`, so the values are copied into the key before `doc`
  // goes away.
  auto text = [&doc](const char* k) -> const json* {
    auto it = doc.find(k);
    return it != doc.end() && it->is_string() ? &*it : nullptr;
  };
  auto freq = doc.find("freq");
  const json *call = text("call"), *datetime = text("datetime"), *mode = text("mode");
  if (!call || !datetime || !mode || freq == doc.end() || !freq->is_number_unsigned()) {
    return std::nullopt;
  }
  return ContactKey{call->get<std::string>(), datetime->get<std::string>(), freq->get<uint64_t>(),
                    mode->get<std::string>()};
}

// Whoever else may write here could plant a read point or a ledger line:
// the outbox's checks, and its lock.
Result<CatchupDir> CatchupDir::open(const std::string& path) {
  auto fail = [&path](const Error& e) { return Error(path + ": " + e.message()); };
  auto dir = OutboxDir::open(path, /*create=*/true);
  if (!dir) return fail(dir.error());
  auto locked = dir->lock();
  if (!locked) return fail(locked.error());
  // A lock held elsewhere is a successful call that returns false, hence a message of its own
  // beside the system's errors.
  if (!*locked) return fail(Error("in uso da un altro processo"));
  return CatchupDir(std::move(*dir));
}

Error CatchupDir::failure(const std::string& name, const Error& e) const {
  return Error(dir_.pathOf(name) + ": " + e.message());
}

Result<std::optional<std::string>> CatchupDir::read(const std::string& name, int64_t limit) const {
  SmallFile file = readSmallFile(dir_.fd(), name.c_str(), limit, /*followLink=*/false);
  // No file is a normal answer, kept apart from an empty file, which returns an empty string.
  if (file.Errno == ENOENT) return std::optional<std::string>();
  // Must come before the general errno check, or a link would be reported with the system's text
  // for ELOOP.
  if (file.Errno == ELOOP || file.Directory || file.NotRegular) {
    return failure(name, Error("non e' un file regolare"));
  }
  if (file.Errno != 0) return failure(name, errnoError(file.Errno));
  if (file.TooLarge >= 0) return failure(name, Error("file troppo grande"));
  return std::optional<std::string>(std::move(file.Text));
}

Result<void> CatchupDir::replace(const std::string& name, std::string_view text) const {
  static std::atomic<unsigned> counter{0};
  // The process id and a counter shared by all threads and objects keep simultaneous replacements
  // on separate temporary files.
  const std::string temp = format(".tmp-%d-%u", static_cast<int>(getpid()), counter++);
  int fd =
      openat(dir_.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(temp, errnoError(errno));
  Result<void> written = writeAll(fd, text);
  // Flushed before the rename; otherwise a crash could leave `name` pointing at a file whose bytes
  // never reached the disk.
  if (written && fsync(fd) != 0) written = errnoError(errno);
  // The descriptor is closed on every path, but a close error never hides an earlier one.
  if (close(fd) != 0 && written) written = errnoError(errno);
  if (written && renameat(dir_.fd(), temp.c_str(), dir_.fd(), name.c_str()) != 0)
    written = errnoError(errno);
  if (!written) {
    unlinkat(dir_.fd(), temp.c_str(), 0);
    return failure(name, written.error());
  }
  // An error here comes after the rename: `name` already holds the new text, and only its survival
  // of a power loss is in doubt.
  if (fsync(dir_.fd()) != 0) return failure(name, errnoError(errno));
  return {};
}

Result<void> CatchupDir::append(const std::string& name, std::string_view text) const {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader; one that does open is
  // refused by the S_ISREG check before anything is written.
  int fd = openat(dir_.fd(), name.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return failure(name, errnoError(errno));
  struct stat st;
  Result<void> written;
  if (fstat(fd, &st) != 0) {
    written = errnoError(errno);
  } else if (!S_ISREG(st.st_mode)) {
    written = Error("non e' un file regolare");
  } else {
    written = writeAll(fd, text);
    if (written && fdatasync(fd) != 0) written = errnoError(errno);
  }
  if (close(fd) != 0 && written) written = errnoError(errno);
  if (!written) return failure(name, written.error());
  return {};
}
