/*
 * Keeps contacts whose upload failed as files in a directory and sends them again from a thread of
 * its own. waiting_ lists in memory the files still to be sent; the main thread adds to it and the
 * task takes from it, both under mu_. The task sleeps in run until a round is wanted or due, round
 * hands the names to tryOne one by one, and fateOf decides whether a contact stays, is parked, or
 * leaves. File work, requests and log lines are done with mu_ released, so a slow upload never
 * holds up keep.
 */
#include "shell/outbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/exe_dir.h"
#include "shell/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// What an entry records of a failure: the status alone for an answer, since
// the service's text might hold a key too short to be told from ordinary
// words; the client's own text, which never quotes the service, otherwise.
std::string failureRecord(const QSOUpload& up) {
  if (up.Kind == UploadKind::kAnswered) return format("HTTP %ld", up.Status);
  return up.Text;
}

enum class Fate {
  kSent,
  kRetry,   // an outage: no final answer, 408, 429, 5xx
  kPark,    // a refusal the operator can mend: 401, 403, 404, not built
  kRefuse,  // the service saw it and refused it, or may have stored it
};

// Only 200 counts as sent. A status in none of the lists, such as 201, 302 or 400, ends as kRefuse
// and is not repeated, since the service may already hold the contact.
Fate fateOf(const QSOUpload& up) {
  switch (up.Kind) {
    case UploadKind::kNotSent:
      return Fate::kPark;
    case UploadKind::kNoAnswer:
      return Fate::kRetry;
    case UploadKind::kAnswered:
      break;
  }
  long s = up.Status;
  if (s == 200) return Fate::kSent;
  if (s == 408 || s == 429 || (s >= 500 && s <= 599)) return Fate::kRetry;
  if (s == 401 || s == 403 || s == 404) return Fate::kPark;
  return Fate::kRefuse;
}

// A path for a log line. File names in the outbox may come from anyone who
// can write there, so every control byte is escaped, as in datagram texts.
std::string shown(const std::string& path) { return escapeDatagramText(path); }

// "1 contatto", "2 contatti".
std::string contacts(size_t n) { return n == 1 ? "1 contatto" : format("%zu contatti", n); }

}  // namespace

void warnOutboxUnused(const std::string& dir) {
  auto names = listOutbox(dir);
  if (!names || names->empty()) return;
  logMessage(format("ATTENZIONE: %zu contatti in attesa in ", names->size()) + shown(dir) +
             ", ma retry_failed e' false: non verranno inviati");
}

void warnForeignOutbox(const std::string& exeOutbox, const std::string& own) {
  struct stat a, b;
  if (stat(exeOutbox.c_str(), &a) != 0) return;
  // Device and inode tell whether both paths are one directory, however they are spelled or
  // linked. When `own` does not exist yet, the stat fails and exeOutbox counts as foreign.
  if (stat(own.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return;
  auto names = listOutbox(exeOutbox);
  if (!names || names->empty()) return;
  const bool one = names->size() == 1;
  logMessage("ATTENZIONE: " + contacts(names->size()) + " in attesa in " + shown(exeOutbox) +
             ", che appartiene a un'altra configurazione: avvia Tramello con quella per " +
             (one ? "inviarlo" : "inviarli"));
}

Outbox::Outbox(std::string dir, HttpClient& client, const Config& cfg, OutboxTimings timings,
               SentFn onSent)
    : dir_(std::move(dir)),
      refusedDir_(joinPath(dir_, "rifiutati")),
      client_(client),
      cfg_(cfg),
      timings_(timings),
      onSent_(std::move(onSent)),
      pause_(timings.FirstPause) {
  // waiting_ is filled here without mu_, which is sound because the task's thread exists only
  // after start().
  auto names = listOutbox(dir_);
  if (!names) {
    logMessage("ATTENZIONE: impossibile leggere l'outbox: " + names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    // A temporary file is what a stop in the middle of a write left: its
    // contact was never reported kept, or is still there under its own
    // name. Set aside, so that it is neither lost nor sent twice.
    if (name.starts_with(".tmp-")) {
      if (auto to = moveAside(name)) {
        logMessage("ATTENZIONE: file non valido nell'outbox, spostato in " + shown(*to) +
                   ": scrittura interrotta");
      }
      continue;
    }
    auto entry = readOutboxEntry(joinPath(dir_, name));
    if (!entry) {
      if (auto to = moveAside(name)) {
        logMessage("ATTENZIONE: file non valido nell'outbox, spostato in " + shown(*to) + ": " +
                   entry.error().message());
      }
      continue;
    }
    // Parked stays false even for an entry refused in an earlier run: it gets one more try, and
    // tryOne reads from its file that a second refusal is final.
    waiting_.push_back({name, entry->LoggedAt, entry->Tries});
  }
  // evictBeyondLimit takes from the front, so the oldest must be there before it runs. Contacts
  // logged at the same moment keep the order of listOutbox.
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const Waiting& a, const Waiting& b) { return a.LoggedAt < b.LoggedAt; });
  evictBeyondLimit();
  if (!waiting_.empty()) logLine("Outbox: %zu contatti in attesa di invio", waiting_.size());
}

Outbox::~Outbox() {
  {
    // Set under mu_ so that run cannot miss it between testing stop_ and going to sleep. The join
    // waits for a request under way; round looks at stop_ before each further contact.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Outbox::start() {
  {
    std::lock_guard lock(mu_);
    // Every contact found at start gets its try in the first round.
    wake_ = !waiting_.empty();
  }
  thread_ = std::thread([this] { run(); });
}

void Outbox::keep(std::string_view call, std::string body, WallClock::time_point loggedAt,
                  const QSOUpload& failure) {
  Fate fate = fateOf(failure);
  if (fate == Fate::kSent) return;
  OutboxEntry e;
  e.Body = std::move(body);
  e.Call = std::string(call);
  e.LoggedAt = loggedAt;
  e.Tries = 1;
  e.LastFailure = failureRecord(failure);
  e.RefusedOnce = fate == Fate::kPark;

  if (fate == Fate::kRefuse) {
    // The refused directory lies inside dir_, so dir_ is made first; an error there is carried
    // into `name` and reported by the same branch as a failed write.
    auto made = makeOutboxDir(dir_);
    auto name = made ? addOutboxEntry(refusedDir_, e) : Result<std::string>(made.error());
    if (!name) {
      logMessage("ATTENZIONE: impossibile conservare il contatto " + escapeDatagramText(e.Call) +
                 ": " + name.error().message());
      return;
    }
    logMessage("  -> rifiutato, conservato in " + shown(joinPath(refusedDir_, *name)));
    return;
  }

  // The file is written before its name enters waiting_, so the task never looks for a file that
  // is not there yet.
  auto name = addOutboxEntry(dir_, e);
  if (!name) {
    logMessage("ATTENZIONE: impossibile conservare il contatto " + escapeDatagramText(e.Call) +
               ": " + name.error().message());
    return;
  }
  size_t n;
  {
    std::lock_guard lock(mu_);
    Waiting w{*name, loggedAt, 1};
    w.Parked = fate == Fate::kPark;
    waiting_.push_back(std::move(w));
    // The list may stand one above the limit until the eviction below, so the line gives the count
    // that will remain.
    n = std::min(waiting_.size(), kOutboxLimit);
    // A parked contact never sets the timer, and a round already due is not put off: with one due
    // in 10 seconds, a new failure leaves it there instead of starting a full pause again.
    if (fate == Fate::kRetry && !due_ && !wake_) {
      due_ = true;
      dueAt_ = SteadyClock::now() + pause_;
    }
  }
  cv_.notify_one();
  logLine("  -> conservato per un nuovo invio (%zu in attesa)", n);
  evictBeyondLimit();
}

void Outbox::serviceBack() {
  {
    std::lock_guard lock(mu_);
    pause_ = timings_.FirstPause;
    // With nothing but parked contacts no round is asked for, as round would skip them all.
    wake_ =
        std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return !w.Parked; });
  }
  cv_.notify_one();
}

void Outbox::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The conditions are tested again after every wake-up, because a wait can end without a
    // notification and dueAt_ may have been set while the task slept.
    while (!stop_ && !wake_ && !(due_ && SteadyClock::now() >= dueAt_)) {
      if (due_) {
        cv_.wait_until(lock, dueAt_);
      } else {
        cv_.wait(lock);
      }
    }
    if (stop_) return;
    // Both flags are cleared before the round, not after it, so that a request made by keep or
    // serviceBack during the round survives.
    wake_ = false;
    due_ = false;
    lock.unlock();
    std::string failure;
    bool ok = round(&failure);
    if (!ok) expire(failure);
    lock.lock();
    // If serviceBack was called during the failed round, the next one starts at once. Otherwise
    // the pause is used first and then doubled: with the default timings, failed rounds in a row
    // are followed by waits of 1, 2, 4, 8, 16, 30 and again 30 minutes.
    if (!ok && !wake_) {
      due_ = true;
      dueAt_ = SteadyClock::now() + pause_;
      pause_ = std::min(pause_ * 2, timings_.MaxPause);
    }
  }
}

bool Outbox::round(std::string* failure) {
  std::vector<std::string> names;
  {
    // The names are copied so that the lock is free during the uploads. A contact kept meanwhile
    // is left for a later round; one evicted meanwhile is noticed by tryOne.
    std::lock_guard lock(mu_);
    for (const Waiting& w : waiting_) {
      if (!w.Parked) names.push_back(w.Name);
    }
  }
  for (const std::string& name : names) {
    {
      std::lock_guard lock(mu_);
      // Stopping counts as a good round, so run neither expires contacts nor sets a new pause on
      // its way out.
      if (stop_) return true;
    }
    bool outage = false;
    tryOne(name, &outage, failure);
    if (outage) return false;
  }
  return true;
}

void Outbox::tryOne(const std::string& name, bool* outage, std::string* failure) {
  // Looks the entry up by name each time, since a push_back or an erase while mu_ was released
  // makes earlier iterators invalid. Call with mu_ held.
  auto find = [this, &name] {
    return std::find_if(waiting_.begin(), waiting_.end(),
                        [&name](const Waiting& w) { return w.Name == name; });
  };
  int64_t tries;
  {
    std::lock_guard lock(mu_);
    auto it = find();
    if (it == waiting_.end() || it->Parked) return;
    // From here evictBeyondLimit passes over this entry, so the later find() calls are sure to
    // meet it and their result is used without a check.
    it->InFlight = true;
    tries = ++it->Tries;
  }
  const std::string path = joinPath(dir_, name);
  auto entry = readOutboxEntry(path);
  if (!entry) {
    {
      std::lock_guard lock(mu_);
      waiting_.erase(find());
    }
    // Taken away by hand: nothing to say.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return;
    auto to = moveAside(name);
    if (to) {
      logMessage("ATTENZIONE: file non valido nell'outbox, spostato in " + shown(*to) + ": " +
                 entry.error().message());
    }
    return;
  }

  // No lock across the request: new contacts are kept meanwhile.
  QSOUpload up = postQSO(client_, cfg_, entry->Body);
  Fate fate = fateOf(up);

  bool parkNow = false;
  {
    std::lock_guard lock(mu_);
    auto it = find();
    it->InFlight = false;
    // The entry and its file stay as they are for the next round; *outage makes this round stop
    // here.
    if (fate == Fate::kRetry) {
      *outage = true;
      *failure = up.Text;
      return;
    }
    // RefusedOnce comes from the file. On the first refusal the entry is parked and stays in
    // waiting_; if the file already carried the mark, it leaves the list and its file is moved
    // below.
    if (fate == Fate::kPark && !entry->RefusedOnce) {
      it->Parked = true;
      parkNow = true;
    } else {
      waiting_.erase(it);
    }
    // One success shows the service is back, even if the round fails later: after a sent contact
    // and then a 503, the next wait is FirstPause, whatever the pause had grown to.
    if (fate == Fate::kSent) pause_ = timings_.FirstPause;
  }

  switch (fate) {
    case Fate::kSent: {
      // Unlinked before the line, so that a stop in between never sends it twice.
      if (auto gone = removeOutboxEntry(dir_, name); !gone) {
        logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
      }
      logMessage("  -> inviato (reinvio) " + escapeDatagramText(entry->Call) + ": " + up.Text);
      // mu_ is not held here, so the callback may call serviceBack without a deadlock.
      onSent_(entry->Call);
      return;
    }
    case Fate::kPark:
      if (parkNow) {
        // Remembered on disk, so that the try at the next start is the last.
        entry->RefusedOnce = true;
        entry->Tries = tries;
        entry->LastFailure = failureRecord(up);
        (void)replaceOutboxEntry(dir_, name, *entry);
        return;
      }
      if (auto to = moveAside(name)) {
        logMessage("  -> rifiutato di nuovo, spostato in " + shown(*to) + ": " + up.Text);
      }
      return;
    case Fate::kRefuse:
      if (auto to = moveAside(name)) {
        logMessage("  -> rifiutato, spostato in " + shown(*to) + ": " + up.Text);
      }
      return;
    case Fate::kRetry:
      return;
  }
}

void Outbox::expire(const std::string& failure) {
  // Wall-clock time, because LoggedAt comes from the files and must keep its meaning across
  // restarts, which a steady clock does not give.
  const auto now = WallClock::now();
  std::vector<std::string> old;
  {
    std::lock_guard lock(mu_);
    // What stays is moved to the front, both groups keeping their order. A contact exactly Expiry
    // old goes; parked ones stay at any age.
    auto keep = std::stable_partition(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
      return w.Parked || w.InFlight || now - w.LoggedAt < timings_.Expiry;
    });
    for (auto it = keep; it != waiting_.end(); ++it) old.push_back(it->Name);
    waiting_.erase(keep, waiting_.end());
  }
  for (const std::string& name : old) {
    if (auto to = moveAside(name)) {
      logMessage("  -> non inviato in 7 giorni, spostato in " + shown(*to) + ": " + failure);
    }
  }
}

void Outbox::evictBeyondLimit() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.begin();
    // Takes from the front and passes over an entry in flight: with 10 002 waiting and the first
    // in flight, the second and third go.
    while (waiting_.size() > kOutboxLimit && it != waiting_.end()) {
      if (it->InFlight) {
        ++it;
        continue;
      }
      out.push_back(it->Name);
      it = waiting_.erase(it);
    }
  }
  for (const std::string& name : out) {
    if (auto to = moveAside(name)) {
      logMessage(format("  -> outbox piena (%zu contatti), spostato in ", kOutboxLimit) +
                 shown(*to));
    }
  }
}

// Call without mu_. A failure has its line here, so callers log only when they get a path.
std::optional<std::string> Outbox::moveAside(const std::string& name) {
  auto to = moveOutboxEntry(dir_, name, refusedDir_);
  if (!to) {
    logMessage("ATTENZIONE: impossibile spostare in " + shown(refusedDir_) + ": " +
               to.error().message());
    return std::nullopt;
  }
  return *to;
}
