#include "contacts/outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "base/errno_error.h"
#include "base/exe_dir.h"
#include "log/log.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// What an entry records of a failure: the status alone for an answer, since
// the service's text might hold a key too short to be told from ordinary
// words; the client's own text, which never quotes the service, otherwise.
std::string failureRecord(const QSOUpload& up) {
  if (up.Kind == UploadKind::kAnswered) return format("HTTP %ld", up.Status);
  return up.Text;
}

// A path for a log line. File names in the outbox may come from anyone who
// can write there, so every control byte is escaped, as in datagram texts.
std::string shown(const std::string& path) { return escapeDatagramText(path); }

// "1 contatto", "2 contatti".
std::string contacts(size_t n) { return n == 1 ? "1 contatto" : format("%zu contatti", n); }

// The entries in `dir`, without opening the directory through a link; an
// empty list when it cannot be read.
std::vector<std::string> entriesIn(const std::string& dir) {
  auto d = OutboxDir::open(dir, /*create=*/false);
  if (!d) return {};
  auto names = d->list();
  return names ? *names : std::vector<std::string>{};
}

}  // namespace

void warnOutboxUnused(const std::string& dir) {
  size_t n = entriesIn(dir).size();
  if (n == 0) return;
  logMessage("ATTENZIONE: " + contacts(n) + " in attesa in " + shown(dir) +
             (n == 1 ? ", ma retry_failed e' false: non verra' inviato"
                     : ", ma retry_failed e' false: non verranno inviati"));
}

void warnForeignOutbox(const std::string& exeOutbox, const std::string& own) {
  struct stat a, b;
  if (stat(exeOutbox.c_str(), &a) != 0) return;
  if (stat(own.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return;
  size_t n = entriesIn(exeOutbox).size();
  if (n == 0) return;
  logMessage("ATTENZIONE: " + contacts(n) + " in attesa in " + shown(exeOutbox) +
             ", che appartiene a un'altra configurazione: avvia Tramello con quella per " +
             (n == 1 ? "inviarlo" : "inviarli"));
}

Result<std::unique_ptr<Outbox>> Outbox::open(const std::string& dir, HttpClient& client,
                                             const Config& cfg, std::string configPath,
                                             OutboxTimings timings, SentFn onSent) {
  auto opened = OutboxDir::open(dir, /*create=*/true);
  if (!opened) return opened.error();
  std::unique_ptr<Outbox> box(new Outbox(std::move(*opened), client, cfg, std::move(configPath),
                                         timings, std::move(onSent)));
  box->readAtStart();
  return box;
}

Outbox::Outbox(OutboxDir dir, HttpClient& client, const Config& cfg, std::string configPath,
               OutboxTimings timings, SentFn onSent)
    : dir_(std::move(dir)),
      refusedPath_(dir_.pathOf("rifiutati")),
      client_(client),
      cfg_(cfg),
      configPath_(std::move(configPath)),
      timings_(timings),
      onSent_(std::move(onSent)),
      pause_(timings.FirstPause) {}

void Outbox::readAtStart() {
  auto names = dir_.list();
  if (!names) {
    logMessage("ATTENZIONE: impossibile leggere l'outbox: " + names.error().message());
    return;
  }
  auto setAside = [this](const std::string& name, const std::string& why) {
    if (auto to = moveAside(name)) {
      logMessage("ATTENZIONE: file non valido nell'outbox, spostato in " + shown(*to) + ": " + why);
    }
  };
  // Entries first, so that each temporary file can be told apart from the
  // entry it may already be.
  std::multimap<std::pair<EntryTime, std::string>, std::string> bodies;  // -> name
  std::vector<std::string> temporary;
  for (const std::string& name : *names) {
    if (isTemporaryName(name)) {
      temporary.push_back(name);
      continue;
    }
    auto entry = dir_.read(name);
    if (!entry) {
      setAside(name, entry.error().message());
      continue;
    }
    bodies.emplace(std::make_pair(entry->LoggedAt, entry->Body), name);
    waiting_.push_back({name, entry->LoggedAt, entry->Tries, false, false, false});
  }
  // A temporary file is what a stop in the middle of a write left: a
  // contact written ahead before it was logged, or the rewrite of one that
  // waits. A whole one that waits under no other name is sent, since its
  // contact may have been logged; one that does is the same contact.
  for (const std::string& name : temporary) {
    auto entry = dir_.read(name);
    if (!entry) {
      setAside(name, "scrittura interrotta");
      continue;
    }
    if (bodies.count({entry->LoggedAt, entry->Body}) != 0) {
      if (auto gone = dir_.remove(name); !gone) {
        logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
      }
      continue;
    }
    auto settled = dir_.settle(name, *entry);
    if (!settled) {
      setAside(name, "scrittura interrotta");
      continue;
    }
    bodies.emplace(std::make_pair(entry->LoggedAt, entry->Body), *settled);
    waiting_.push_back({*settled, entry->LoggedAt, entry->Tries, false, false, false});
  }
  std::stable_sort(waiting_.begin(), waiting_.end(),
                   [](const Waiting& a, const Waiting& b) { return a.LoggedAt < b.LoggedAt; });
  evictBeyondLimit();
  logMessage("Outbox: " + shown(dir_.path()) + format(" (%zu in attesa)", waiting_.size()));
}

size_t Outbox::waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void logOutboxAtStop(size_t waiting) {
  if (waiting == 0) return;
  logMessage("Outbox: " + contacts(waiting) +
             (waiting == 1 ? " in attesa, sara' inviato al prossimo avvio"
                           : " in attesa, saranno inviati al prossimo avvio"));
}

Outbox::~Outbox() {
  {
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

Result<std::string> Outbox::writeAhead(std::string_view call, std::string_view body,
                                       EntryTime loggedAt) {
  OutboxEntry e;
  e.Body = std::string(body);
  e.Call = std::string(call);
  e.LoggedAt = loggedAt;
  auto name = dir_.add(e);
  if (!name) return name.error();
  {
    std::lock_guard lock(mu_);
    waiting_.push_back({*name, loggedAt, 0, false, /*FirstUpload=*/true, false});
  }
  evictBeyondLimit();
  return name;
}

void Outbox::firstUploadEnded(const std::string& name, Fate fate, const QSOUpload& up) {
  auto find = [this, &name] {
    return std::find_if(waiting_.begin(), waiting_.end(),
                        [&name](const Waiting& w) { return w.Name == name; });
  };
  size_t n = 0;
  {
    std::lock_guard lock(mu_);
    auto it = find();
    // Set aside meanwhile, beyond the limit: nothing left to decide.
    if (it == waiting_.end()) return;
    if (fate == Fate::kSent || fate == Fate::kRefuse) {
      waiting_.erase(it);
    } else {
      it->FirstUpload = false;
      it->Tries = 1;
      it->Parked = fate == Fate::kKeepUntilRestart;
      n = std::min(waiting_.size(), kOutboxLimit);
      if (fate == Fate::kRetry && !due_ && !wake_) {
        due_ = true;
        dueAt_ = SteadyClock::now() + pause_;
      }
    }
  }
  switch (fate) {
    case Fate::kSent:
      if (auto gone = dir_.remove(name); !gone) {
        logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
      }
      return;
    case Fate::kRefuse:
      if (auto to = moveAside(name)) logMessage("  -> rifiutato, conservato in " + shown(*to));
      return;
    case Fate::kKeepUntilRestart: {
      // Remembered on disk, so that the try at the next start is the last.
      // A file that cannot be read back is left as it is, never replaced by
      // an empty one: it is then tried again at each start.
      if (auto e = dir_.read(name)) {
        e->Tries = 1;
        e->LastFailure = failureRecord(up);
        e->RefusedOnce = true;
        (void)dir_.replace(name, *e);
      }
      break;
    }
    case Fate::kRetry:
      cv_.notify_one();
      break;
  }
  logLine("  -> conservato per un nuovo invio (%zu in attesa)", n);
  if (std::string advice = adviceFor(up); !advice.empty()) logMessage(advice);
}

std::string Outbox::adviceFor(const QSOUpload& up) const {
  if (up.Kind != UploadKind::kAnswered) return "";
  if (up.Status == 401 || up.Status == 403) {
    return "  -> chiave rifiutata: correggi api_key in " + shown(configPath_) +
           " e riavvia; il contatto sara' inviato al riavvio";
  }
  if (up.Status == 404) {
    return "  -> indirizzo rifiutato: correggi server_url in " + shown(configPath_) +
           " e riavvia; il contatto sara' inviato al riavvio";
  }
  return "";
}

void Outbox::serviceBack() {
  {
    std::lock_guard lock(mu_);
    pause_ = timings_.FirstPause;
    wake_ = std::any_of(waiting_.begin(), waiting_.end(),
                        [](const Waiting& w) { return !w.Parked && !w.FirstUpload; });
  }
  cv_.notify_one();
}

void Outbox::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!stop_ && !wake_ && !(due_ && SteadyClock::now() >= dueAt_)) {
      if (due_) {
        cv_.wait_until(lock, dueAt_);
      } else {
        cv_.wait(lock);
      }
    }
    if (stop_) return;
    wake_ = false;
    due_ = false;
    lock.unlock();
    RoundEnd end = round();
    if (end.Future != futureLogged_ && end.Future != 0) {
      logMessage("ATTENZIONE: l'orologio sembra indietro: " + contacts(end.Future) +
                 (end.Future == 1 ? " dell'outbox e' datato nel futuro"
                                  : " dell'outbox sono datati nel futuro"));
    }
    futureLogged_ = end.Future;
    if (end.Outage) expire(end.Failure);
    lock.lock();
    // Contacts dated in the future are looked at again, as after an outage.
    if ((end.Outage || end.Future != 0) && !wake_) {
      due_ = true;
      dueAt_ = SteadyClock::now() + pause_;
      pause_ = nextPause(pause_, timings_.MaxPause);
    }
  }
}

Outbox::RoundEnd Outbox::round() {
  RoundEnd end;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    const EntryTime now = entryTimeNow();
    for (const Waiting& w : waiting_) {
      switch (turnOf(w, now)) {
        case Turn::kSend:
          names.push_back(w.Name);
          break;
        case Turn::kFuture:
          ++end.Future;
          break;
        case Turn::kSkip:
          break;
      }
    }
  }
  for (const std::string& name : names) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return end;
    }
    tryOne(name, &end);
    if (end.Outage) return end;
  }
  return end;
}

void Outbox::tryOne(const std::string& name, RoundEnd* end) {
  auto find = [this, &name] {
    return std::find_if(waiting_.begin(), waiting_.end(),
                        [&name](const Waiting& w) { return w.Name == name; });
  };
  int64_t tries;
  {
    std::lock_guard lock(mu_);
    auto it = find();
    if (it == waiting_.end() || it->Parked || it->FirstUpload) return;
    it->InFlight = true;
    tries = ++it->Tries;
  }
  auto entry = dir_.read(name);
  if (!entry) {
    {
      std::lock_guard lock(mu_);
      waiting_.erase(find());
    }
    // Taken away by hand: nothing to say.
    if (entry.error().message() == errnoError(ENOENT).message()) return;
    if (auto to = moveAside(name)) {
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
    if (fate == Fate::kRetry) {
      end->Outage = true;
      end->Failure = up.Text;
      return;
    }
    if (fate == Fate::kKeepUntilRestart && !entry->RefusedOnce) {
      it->Parked = true;
      parkNow = true;
    } else {
      waiting_.erase(it);
    }
    if (fate == Fate::kSent) pause_ = timings_.FirstPause;
  }

  switch (fate) {
    case Fate::kSent: {
      // Unlinked before the line, so that a stop in between never sends it twice.
      if (auto gone = dir_.remove(name); !gone) {
        logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
      }
      logMessage("  -> inviato (reinvio) " + escapeDatagramText(entry->Call) + ": " + up.Text);
      onSent_(entry->Call);
      return;
    }
    case Fate::kKeepUntilRestart:
      if (parkNow) {
        // Remembered on disk, so that the try at the next start is the last.
        entry->RefusedOnce = true;
        entry->Tries = tries;
        entry->LastFailure = failureRecord(up);
        (void)dir_.replace(name, *entry);
        if (std::string advice = adviceFor(up); !advice.empty()) logMessage(advice);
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
  const EntryTime now = entryTimeNow();
  std::vector<std::string> old;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
      return !expired(w, now, timings_.Expiry);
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
    while (waiting_.size() > kOutboxLimit && it != waiting_.end()) {
      if (it->InFlight || it->FirstUpload) {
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

std::optional<std::string> Outbox::moveAside(const std::string& name) {
  auto refused = OutboxDir::open(dir_, "rifiutati", /*create=*/true);
  auto to = refused ? dir_.moveTo(name, *refused) : Result<std::string>(refused.error());
  if (!to) {
    logMessage("ATTENZIONE: impossibile spostare in " + shown(refusedPath_) + ": " +
               to.error().message());
    return std::nullopt;
  }
  return refusedPath_ + "/" + *to;
}
