/*
 * Follows ADIF logs on disk and hands on the contacts newly written to them, remembering across
 * restarts how far each log was read. Catchup ticks its LogFollowers in turn; a tick loads the
 * saved read point once, lets logChange compare it with the file, scans new bytes into a pending
 * queue and gives the due contacts to the hooks. The read point is saved after the handing over
 * and stays at the earliest record still waiting, so a restart reads that record again. Followers
 * ask the Handled hook about a contact, not the Ledger, which guards its lines with its own mutex.
 */
#include "contacts/catchup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errno_error.h"
#include "log/log.h"

namespace {

constexpr int64_t kHashSpan = 4096;
constexpr size_t kChunk = 1 << 20;
constexpr int64_t kMaxReadPoint = 64 << 10;
constexpr int64_t kMaxLedger = 64 << 20;
const char kLedgerName[] = "ledger";

// Up to `n` bytes of `fd` at `at`; fewer only at its end.
Result<std::string> readAt(int fd, int64_t at, size_t n) {
  // pread takes its position as an argument, so the reads here never depend on or move the
  // descriptor's offset. The buffer is cut to `got` at the end, so no filler zeros reach a hash or
  // the scanner.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r =
        pread(fd, out.data() + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errnoError(errno);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The hash of the bytes before `offset` that a read point keeps.
Result<uint64_t> hashBefore(int fd, int64_t offset) {
  // Covers at most the last 4096 bytes: offset 9000 hashes bytes 4904 to 8999, offset 100 hashes
  // bytes 0 to 99. A change further back does not show in the hash.
  const int64_t from = std::max<int64_t>(0, offset - kHashSpan);
  auto bytes = readAt(fd, from, static_cast<size_t>(offset - from));
  if (!bytes) return bytes.error();
  return fnv1a64(*bytes);
}

LogStat statOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

// Two contacts equal in these four fields are the same contact to the ledger, whatever else
// differs.
ContactKey contactKeyOf(const QSO& q) { return {q.Call, q.Datetime, q.Freq, q.Mode}; }

// --- Ledger

Result<std::unique_ptr<Ledger>> Ledger::open(const CatchupDir& dir, EntryTime now) {
  auto text = dir.read(kLedgerName, kMaxLedger);
  if (!text) return text.error();
  std::vector<LedgerLine> lines;
  // No ledger yet counts as a reason to rewrite, so the file exists once open succeeds. A line
  // that does not parse or is past its keeping is left out, and the rewrite below removes it from
  // the file too.
  bool dropped = !*text;
  if (*text) {
    std::string_view rest = **text;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      auto l = parseLedgerLine(line);
      if (l && now - l->SettledAt < kLedgerKeep) {
        lines.push_back(std::move(*l));
      } else {
        dropped = true;
      }
    }
  }
  std::unique_ptr<Ledger> ledger(new Ledger(dir, std::move(lines)));
  if (dropped) {
    // No other thread can know the object yet; the lock keeps to the rule that rewrite runs with
    // `mu_` held.
    std::lock_guard lock(ledger->mu_);
    if (auto r = ledger->rewrite(); !r) return r.error();
  }
  return ledger;
}

bool Ledger::has(const ContactKey& key) const {
  std::lock_guard lock(mu_);
  return std::any_of(lines_.begin(), lines_.end(),
                     [&key](const LedgerLine& l) { return l.Key == key; });
}

Result<void> Ledger::add(const ContactKey& key, EntryTime at) {
  std::lock_guard lock(mu_);
  lines_.push_back({at, key});
  // Once the lines past their keeping are as many again as those kept, the
  // file is written anew without them; otherwise one line is appended.
  auto kept = std::find_if(lines_.begin(), lines_.end(),
                           [at](const LedgerLine& l) { return at - l.SettledAt < kLedgerKeep; });
  // Relies on the lines standing in order of settling, oldest first, so that the stale ones form a
  // prefix. With 3 stale of 5 lines, 3 >= 2 and the file is rewritten; with 3 of 7, 3 < 4 and one
  // line is appended.
  const size_t stale = static_cast<size_t>(kept - lines_.begin());
  if (stale > 0 && stale >= lines_.size() - stale) {
    lines_.erase(lines_.begin(), kept);
    return rewrite();
  }
  auto r = dir_.append(kLedgerName, ledgerLineText(lines_.back()));
  if (r) ++written_;
  return r;
}

Result<void> Ledger::rewrite() {
  std::string text;
  for (const LedgerLine& l : lines_) text += ledgerLineText(l);
  auto r = dir_.replace(kLedgerName, text);
  if (r) written_ = lines_.size();
  return r;
}

// --- What changed

LogChange logChange(const std::optional<ReadPoint>& point, const std::optional<LogStat>& seen,
                    int64_t readOffset, const LogStat& now) {
  // The order of the tests matters: the device, inode and size of a point mean something only once
  // the log has been seen. A file of 8000 bytes read up to 9000 was cut, so it counts as replaced.
  // `seen` is empty on the first look after a start, which then gives kGrown even for an untouched
  // file; tick checks the hash in that case.
  if (!point) return LogChange::kFirstSight;
  if (point->Missing) return LogChange::kAppeared;
  if (now.Device != point->Device || now.Inode != point->Inode || now.Size < readOffset) {
    return LogChange::kReplaced;
  }
  if (seen && seen->Device == now.Device && seen->Inode == now.Inode && seen->Size == now.Size &&
      seen->MtimeNs == now.MtimeNs) {
    return LogChange::kSame;
  }
  return LogChange::kGrown;
}

// --- One log

void LogFollower::unreadable(const std::string& why, std::vector<std::string>& lines) {
  // One warning for each spell of trouble: the flag is cleared only when a tick has read the log
  // through again.
  if (unreadable_) return;
  unreadable_ = true;
  lines.push_back(
      format("ATTENZIONE: log %s illeggibile: %s", escapeDatagramText(path_).c_str(), why.c_str()));
}

Result<LogFollower::Scan> LogFollower::scan(int fd, int64_t from, int64_t to, bool countOnly,
                                            MonoClock::time_point dueAt,
                                            std::vector<std::string>& lines) {
  Scan out;
  out.End = from;
  std::string buf;  // the file's bytes from out.End on
  AdifRecord r;
  int64_t readTo = from;
  // `buf` keeps what the scanner has not consumed, so a record cut by a chunk boundary is
  // completed by the next read. What is still unfinished at the end stays outside `End` and is
  // read again next time. A span of 2.5 MiB takes reads of 1, 1 and 0.5 MiB.
  while (readTo < to) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, to - readTo));
    auto bytes = readAt(fd, readTo, want);
    if (!bytes) return bytes.error();
    if (bytes->empty()) break;  // shorter than its stat said: the rest next time
    readTo += static_cast<int64_t>(bytes->size());
    buf += *bytes;
    AdifScanner scanner(buf, out.End);
    while (scanner.next(r)) {
      ++out.Records;
      std::optional<AdifContact> c = contactFromAdif(r);
      if (c) {
        // Strictly later: a contact with the very date of the floor is not queued. `Last` moves on
        // even for contacts only counted or held back by the floor, since a later replacement
        // takes its floor from it.
        const bool later = c->Qso.Datetime > point_->Floor;
        point_->Last = c->Qso.Datetime;
        if (countOnly || !later) continue;
        pending_.push_back({{std::move(*c), path_, r.Offset}, dueAt, true});
      } else if (!countOnly) {
        lines.push_back(
            format("Log %s: record alla posizione %lld senza CALL o con data "
                   "illeggibile, saltato",
                   escapeDatagramText(path_).c_str(), static_cast<long long>(r.Offset)));
      }
    }
    buf.erase(0, scanner.consumed());
    out.End += static_cast<int64_t>(scanner.consumed());
  }
  return out;
}

Result<void> LogFollower::save(int fd) {
  ReadPoint p = *point_;
  // Never past a record that was read but not handed over.
  for (const Pending& w : pending_) {
    // The queue keeps file order, so the first entry from the present file has the lowest offset.
    // With the log read to 9000 and a record at 5000 waiting, 5000 is saved. Entries from a
    // replaced file are passed over, as their offsets mean nothing in the new one.
    if (w.InFile) {
      p.Offset = std::min(p.Offset, w.Contact.Offset);
      break;
    }
  }
  if (p.Offset != point_->Offset) {
    // Same inode and same offset as last written: the hash is already known and the file need not
    // be read.
    if (written_ && written_->Inode == p.Inode && written_->Offset == p.Offset) {
      p.Hash = written_->Hash;
    } else {
      int own = -1;
      if (fd < 0) {
        // Only the handing over moved it: the file was not opened this tick.
        own = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        // The path may now name another file, whose bytes must not be hashed into this point.
        if (own < 0 || fstat(own, &st) != 0 || statOf(st).Inode != p.Inode) {
          if (own >= 0) close(own);
          return {};  // the next tick that reads it saves it
        }
      }
      auto h = hashBefore(fd >= 0 ? fd : own, p.Offset);
      if (own >= 0) close(own);
      if (!h) return h.error();
      p.Hash = *h;
    }
  }
  // An idle tick stops here and writes nothing to disk.
  if (written_ && *written_ == p) return {};
  auto r = dir_.replace(readPointName(path_), readPointText(p));
  if (!r) return r;
  written_ = p;
  return {};
}

std::vector<std::string> LogFollower::tick(MonoClock::time_point now, bool atStart,
                                           const CatchupHooks& hooks) {
  std::vector<std::string> lines;
  const std::string shown = escapeDatagramText(path_);
  if (!loaded_) {
    // Set before the read, so a point is loaded once and a failure is not tried again.
    loaded_ = true;
    auto text = dir_.read(readPointName(path_), kMaxReadPoint);
    std::optional<ReadPoint> p;
    if (text && *text) {
      auto parsed = parseReadPoint(**text);
      // The point names its log; one that belongs to another path is ignored.
      if (parsed && parsed->Log == path_) p = std::move(*parsed);
    }
    // A read point that cannot be read leaves a first sight: nothing old
    // is sent again.
    point_ = written_ = p;
  }

  int fd = -1;
  // Every way out of tick after the loading goes through here, so contacts fall due, the point is
  // saved and `fd` is closed even when the log cannot be read. The partition is stable, which
  // keeps the order of the log among the contacts handed over.
  auto handDue = [&]() {
    int handed = 0;
    auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                     [now](const Pending& w) { return w.DueAt <= now; });
    for (auto it = pending_.begin(); it != due; ++it) {
      // Asked when the contact falls due, not when it was read, so one dealt with during the delay
      // is dropped and not counted.
      if (hooks.Handled(it->Contact.Contact.Qso)) continue;
      hooks.Hand(it->Contact);
      ++handed;
    }
    pending_.erase(pending_.begin(), due);
    if (atStart && handed > 0) {
      lines.push_back(handed == 1
                          ? format("Log %s: 1 contatto recuperato", shown.c_str())
                          : format("Log %s: %d contatti recuperati", shown.c_str(), handed));
    }
    if (point_) {
      if (auto r = save(fd); !r) {
        lines.push_back(format("ATTENZIONE: punto di lettura del log %s non salvato: %s",
                               shown.c_str(), r.error().message().c_str()));
      }
    }
    if (fd >= 0) close(fd);
    return lines;
  };

  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    // A missing log is no fault while it has never been seen: the point records its absence, and
    // all it holds when it appears is new. Once it has been read, its absence is reported as
    // unreadable.
    if (err == ENOENT && (!point_ || point_->Missing)) {
      if (!point_) {
        point_.emplace();
        point_->Log = path_;
        point_->Missing = true;
        lines.push_back(
            format("Log %s: non ancora presente; ogni contatto che vi sara' scritto "
                   "sara' inviato",
                   shown.c_str()));
      }
    } else {
      unreadable(errnoError(err).message(), lines);
    }
    return handDue();
  }
  if (!S_ISREG(st.st_mode)) {
    unreadable("non e' un file regolare", lines);
    return handDue();
  }
  LogChange change = logChange(point_, seen_, point_ ? point_->Offset : 0, statOf(st));
  if (change == LogChange::kSame) return handDue();

  fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    unreadable(errnoError(errno).message(), lines);
    return handDue();
  }
  // What was opened may not be what was looked at.
  if (fstat(fd, &st) != 0) {
    unreadable(errnoError(errno).message(), lines);
    return handDue();
  }
  if (!S_ISREG(st.st_mode)) {
    unreadable("non e' un file regolare", lines);
    return handDue();
  }
  const LogStat opened = statOf(st);
  change = logChange(point_, seen_, point_ ? point_->Offset : 0, opened);
  // At the start a contact is due at once and goes out in this same tick; later it waits for
  // `dueDelay_` first.
  const MonoClock::time_point dueAt = atStart ? now : now + dueDelay_;
  if (change == LogChange::kGrown && point_->Offset > 0) {
    auto h = hashBefore(fd, point_->Offset);
    if (!h) {
      unreadable(h.error().message(), lines);
      return handDue();
    }
    // The same inode and enough bytes do not prove the same content: a log rewritten in place
    // shows only here.
    if (*h != point_->Hash) change = LogChange::kReplaced;
  }

  Result<Scan> done = Scan{};
  switch (change) {
    case LogChange::kFirstSight: {
      point_.emplace();
      point_->Log = path_;
      point_->Device = opened.Device;
      point_->Inode = opened.Inode;
      done = scan(fd, 0, opened.Size, /*countOnly=*/true, dueAt, lines);
      if (done) {
        lines.push_back(
            format("Log %s: %d contatti gia' presenti, non inviati; da ora ogni nuovo "
                   "contatto sara' inviato anche se Tramello non era in ascolto",
                   shown.c_str(), done->Records));
      }
      break;
    }
    case LogChange::kReplaced:
      lines.push_back(
          format("Log %s: riscritto o sostituito; saranno inviati solo i contatti "
                 "piu' recenti dell'ultimo letto",
                 shown.c_str()));
      // The new file is read from 0 and may repeat old contacts, so the last date read becomes the
      // floor. The maximum keeps a floor set earlier from moving back.
      point_->Floor = std::max(point_->Floor, point_->Last);
      for (Pending& w : pending_) w.InFile = false;
      [[fallthrough]];
    case LogChange::kAppeared:
      point_->Missing = false;
      point_->Device = opened.Device;
      point_->Inode = opened.Inode;
      point_->Offset = 0;
      done = scan(fd, 0, opened.Size, /*countOnly=*/false, dueAt, lines);
      break;
    case LogChange::kGrown:
      // Measured from the read point, not from the last size seen. Past the limit the records are
      // still parsed and counted, so `End` falls on a record boundary, but none is queued.
      if (opened.Size - point_->Offset > kMaxCatchupGrowth) {
        done = scan(fd, point_->Offset, opened.Size, /*countOnly=*/true, dueAt, lines);
        if (done) {
          lines.push_back(format(
              "Log %s: cresciuto di %lld byte dall'ultima lettura, oltre il "
              "limite di 16 MiB: ripreso dalla fine, %d contatti non inviati",
              shown.c_str(), static_cast<long long>(opened.Size - point_->Offset), done->Records));
        }
      } else {
        done = scan(fd, point_->Offset, opened.Size, /*countOnly=*/false, dueAt, lines);
      }
      break;
    case LogChange::kSame:
      break;
  }
  if (!done) {
    // A first sight not finished is no first sight.
    if (change == LogChange::kFirstSight) point_ = written_;
    unreadable(done.error().message(), lines);
    return handDue();
  }
  // The offset and its hash move together, since the next tick checks one against the other.
  // `seen_` is set only after both, so a tick that failed before is not taken for an unchanged
  // log.
  point_->Offset = done->End;
  auto h = hashBefore(fd, done->End);
  if (!h) {
    unreadable(h.error().message(), lines);
    return handDue();
  }
  point_->Hash = *h;
  seen_ = opened;
  if (unreadable_) {
    unreadable_ = false;
    lines.push_back(format("[stato] Log %s di nuovo leggibile", shown.c_str()));
  }
  return handDue();
}

// --- Every log

Result<std::unique_ptr<Catchup>> Catchup::open(const std::string& configPath,
                                               const std::vector<std::string>& logs, EntryTime now,
                                               std::chrono::milliseconds dueDelay) {
  auto dir = CatchupDir::open(catchupDirFor(configPath));
  if (!dir) return dir.error();
  std::unique_ptr<Catchup> c(new Catchup(std::move(*dir)));
  // The ledger and the followers are given the member `dir_`, as the local `dir` has been moved
  // from.
  auto ledger = Ledger::open(c->dir_, now);
  if (!ledger) return ledger.error();
  c->ledger_ = std::move(*ledger);
  for (const std::string& log : logs) {
    c->logs_.push_back(std::make_unique<LogFollower>(c->dir_, log, dueDelay));
  }
  return c;
}

std::vector<std::string> Catchup::tick(MonoClock::time_point now, bool atStart,
                                       const CatchupHooks& hooks) {
  std::vector<std::string> lines;
  for (auto& log : logs_) {
    for (std::string& l : log->tick(now, atStart, hooks)) lines.push_back(std::move(l));
  }
  return lines;
}
