#include "contacts/spool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <tuple>
#include <utility>

#include "base/exe_dir.h"
#include "base/local_time.h"
#include "base/station_calls.h"
#include "base/task.h"
#include "log/log.h"

namespace {

// What an entry records of a failure: the status alone for an answer, since
// the service's text might hold a key too short to be told from ordinary
// words; the client's own text, which never quotes the service, otherwise.
std::string failureRecord(const ServiceAnswer& up) {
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

// The line that says a contact was kept, by where it came from. Texts from
// the datagram are escaped and every text is passed whole: a %s would stop
// at a NUL.
std::string keptLine(const QSO& q, Origin from) {
  const char* head = "QSO loggato: ";
  switch (from) {
    case Origin::kDatagram:
      break;
    case Origin::kCatchUp:
      head = "QSO recuperato dal log: ";
      break;
  }
  return head + escapeDatagramText(q.Call) + "  " + escapeDatagramText(q.Grid) +
         format("  %.6f MHz  ", static_cast<double>(q.Freq) / 1e6) + q.Datetime;
}

// A contact's key as one text, for the set of those held.
std::string keyText(const ContactKey& k) {
  return k.Call + '\0' + k.Datetime + '\0' + std::to_string(k.Freq) + '\0' + k.Mode;
}

}  // namespace

End endOf(Fate fate, bool refusedOnce) {
  switch (fate) {
    case Fate::kSent:
      return End::kSent;
    case Fate::kRetry:
      return End::kOutage;
    case Fate::kKeepUntilRestart:
      return refusedOnce ? End::kRefusedAgain : End::kKeepUntilRestart;
    case Fate::kRefuse:
      break;
  }
  return End::kRefused;
}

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

// ---- Start ----

Spool::Spool(const Config& cfg, HttpClient& client, std::string configPath, OutboxTimings timings)
    : cfg_(cfg),
      client_(client),
      configPath_(std::move(configPath)),
      dirPath_(outboxDirFor(configPath_)),
      timings_(std::move(timings)),
      startedAt_(MonoClock::now()) {}

std::unique_ptr<Spool> Spool::open(const Config& cfg, HttpClient& client, std::string configPath,
                                   OutboxTimings timings) {
  std::unique_ptr<Spool> spool(new Spool(cfg, client, std::move(configPath), std::move(timings)));
  const std::string& dir = spool->dirPath_;
  warnForeignOutbox(joinPath(exeDir(), "outbox"), dir);
  auto opened = OutboxDir::open(dir, /*create=*/cfg.RetryFailed);
  if (!opened && cfg.RetryFailed) {
    logMessage("ATTENZIONE: outbox non usata: " + shown(dir) + ": " + opened.error().message());
    spool->outboxUnused_ = true;
  }
  if (opened) {
    // Before anything in it is read or moved: one process per outbox.
    auto locked = opened->lock();
    if (!locked) {
      logMessage("ATTENZIONE: impossibile bloccare " + shown(dir) + ": " +
                 locked.error().message());
    } else if (!*locked) {
      logMessage("config: l'outbox " + shown(dir) +
                 " e' gia' usata da un altro Tramello in esecuzione");
      return nullptr;
    }
    spool->dir_ = std::move(*opened);
  }
  if (!cfg.RetryFailed) {
    logLine("Outbox: spenta (retry_failed false): un invio fallito non sara' ripetuto");
    warnOutboxUnused(dir);
    // Kept open, so locked, but never read or written.
    return spool;
  }
  if (spool->dir_) spool->readAtStart();
  return spool;
}

EntryTime Spool::wallNow() const {
  return timings_.WallClock ? timings_.WallClock() : entryTimeNow();
}

int64_t Spool::runNowMs() const {
  return runBaseMs_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - startedAt_)
             .count();
}

void Spool::readAtStart() {
  // Made at the first failed round; an unreadable one counts as none, and
  // the entries below move the running time on.
  if (auto state = OutboxDir::open(*dir_, kRunTimeDir, /*create=*/false)) {
    stateDir_ = std::move(*state);
    auto text = stateDir_->readText(kRunTimeFile);
    if (text && *text) {
      if (auto ms = parseRunTime(**text)) runBaseMs_ = *ms;
    }
  }

  auto names = dir_->list();
  if (!names) {
    logMessage("ATTENZIONE: impossibile leggere l'outbox: " + names.error().message());
    return;
  }
  auto setAside = [this](const std::string& name, const std::string& why) {
    if (auto to = moveAside(name)) {
      logMessage("ATTENZIONE: file non valido nell'outbox, spostato in " + shown(*to) + ": " + why);
    }
  };
  std::vector<Held> found;
  // Entries first, so that each temporary file can be told apart from the
  // entry it may already be.
  std::set<std::pair<EntryTime, std::string>> bodies;
  std::vector<std::string> temporary;
  for (const std::string& name : *names) {
    if (isTemporaryName(name)) {
      temporary.push_back(name);
      continue;
    }
    auto entry = dir_->read(name);
    if (!entry) {
      setAside(name, entry.error().message());
      continue;
    }
    bodies.emplace(entry->LoggedAt, entry->Body);
    Held h;
    h.Entry = std::move(*entry);
    h.Name = name;
    found.push_back(std::move(h));
  }
  // A temporary file is what a stop in the middle of a write left: a
  // contact written ahead before it was logged, or the rewrite of one that
  // waits. A whole one that waits under no other name is sent, since its
  // contact may have been logged; one that does is the same contact.
  for (const std::string& name : temporary) {
    auto entry = dir_->read(name);
    if (!entry) {
      setAside(name, "scrittura interrotta");
      continue;
    }
    if (bodies.count({entry->LoggedAt, entry->Body}) != 0) {
      if (auto gone = dir_->remove(name); !gone) {
        logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
      }
      continue;
    }
    auto settled = dir_->settle(name, *entry);
    if (!settled) {
      setAside(name, "scrittura interrotta");
      continue;
    }
    bodies.emplace(entry->LoggedAt, entry->Body);
    Held h;
    h.Entry = std::move(*entry);
    h.Name = *settled;
    found.push_back(std::move(h));
  }
  // No entry was kept after the running time now: one written after the
  // file was last saved moves it on. One without the key starts counting
  // now.
  for (const Held& h : found) runBaseMs_ = std::max(runBaseMs_, h.Entry.KeptAtRunMs.value_or(0));
  for (Held& h : found) {
    if (!h.Entry.KeptAtRunMs) h.Entry.KeptAtRunMs = runBaseMs_;
    hold(h, contactKeyOfBody(h.Entry.Body));
    h.Entry.Body.clear();
    h.Retry = true;
  }
  // Sent in the order they were kept.
  std::stable_sort(found.begin(), found.end(), [](const Held& a, const Held& b) {
    return std::tie(*a.Entry.KeptAtRunMs, a.Entry.LoggedAt) <
           std::tie(*b.Entry.KeptAtRunMs, b.Entry.LoggedAt);
  });
  {
    std::lock_guard lock(mu_);
    for (Held& h : found) {
      h.Seq = nextSeq_++;
      waiting_.emplace(h.Seq, std::move(h));
      ++onDisk_;
    }
  }
  evictBeyondLimit();
  logMessage("Outbox: " + shown(dirPath_) + format(" (%zu in attesa)", onDiskNow()));
}

Spool::~Spool() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  retryCv_.notify_all();
  writerCv_.notify_all();
  uploaderCv_.notify_all();
  for (std::thread& t : tasks_) t.join();
  if (ledgerTask_.joinable()) {
    {
      std::lock_guard lock(mu_);
      ledgerEnding_ = true;
    }
    ledgerCv_.notify_all();
    ledgerTask_.join();
  }
}

void Spool::start(bool handOver, bool catchUp) {
  if (keeps()) {
    {
      std::lock_guard lock(mu_);
      // Every contact found at start gets its try in the first round.
      schedule_ =
          nextRetry(schedule_, RetryEvent::kStart, !waiting_.empty(), MonoClock::now(), timings_);
    }
    tasks_.push_back(startTask([this] { retryLoop(); }));
  }
  handOver_ = handOver;
  if (handOver) tasks_.push_back(startTask([this] { writerLoop(); }));
  if (handOver || catchUp) tasks_.push_back(startTask([this] { uploaderLoop(); }));
  if (ledger_) ledgerTask_ = startTask([this] { ledgerLoop(); });
}

// ---- What the spool holds, and the ledger ----

void Spool::hold(Held& h, const std::optional<ContactKey>& key) {
  if (!key) return;
  h.Key = key;
  std::lock_guard lock(mu_);
  held_.insert(keyText(*key));
}

void Spool::unhold(Held& h) {
  if (!h.Key) return;
  std::lock_guard lock(mu_);
  if (auto it = held_.find(keyText(*h.Key)); it != held_.end()) held_.erase(it);
}

bool Spool::holds(const QSO& qso) {
  std::lock_guard lock(mu_);
  return held_.count(keyText(contactKeyOf(qso))) != 0;
}

void Spool::noteSettle(const Held& h, bool final) {
  if (!h.Key) return;
  {
    std::lock_guard lock(mu_);
    if (!ledger_) {
      if (!final) return;
      if (auto it = held_.find(keyText(*h.Key)); it != held_.end()) held_.erase(it);
      return;
    }
    ledgerQueue_.emplace_back(*h.Key, final);
  }
  ledgerCv_.notify_one();
}

// The ledger's lines are appended and flushed here, in the order of the
// settles, so that a settle on the receive thread or in an upload's task
// never waits for them; until its line is written a contact stays held,
// so that a catch-up in between still knows it.
void Spool::ledgerLoop() {
  for (;;) {
    std::pair<ContactKey, bool> line;
    {
      std::unique_lock lock(mu_);
      ledgerCv_.wait(lock, [this] { return ledgerEnding_ || !ledgerQueue_.empty(); });
      if (ledgerQueue_.empty()) return;
      line = std::move(ledgerQueue_.front());
      ledgerQueue_.pop_front();
      ledgerWriting_ = true;
    }
    auto written = ledger_->add(line.first, wallNow());
    if (!written && !ledgerFailed_) {
      logMessage("ATTENZIONE: impossibile scrivere il registro dei contatti gestiti: " +
                 written.error().message());
    }
    ledgerFailed_ = !written;
    {
      std::lock_guard lock(mu_);
      ledgerWriting_ = false;
      if (line.second) {
        if (auto it = held_.find(keyText(line.first)); it != held_.end()) held_.erase(it);
      }
    }
    keptCv_.notify_all();
  }
}

// ---- Hand-over and keeping ----

void Spool::add(const QSO& qso, Origin origin, std::optional<std::string> otherStation) {
  Held h;
  h.From = origin;
  h.OtherStation = std::move(otherStation);
  h.Qso = qso;
  h.Entry.Body = qsoJson(qso);
  h.Entry.Call = qso.Call;
  if (origin == Origin::kDatagram && ledger_ && (ledger_->has(contactKeyOf(qso)) || holds(qso))) {
    // Caught up from the log already, or a radio program's replay of a
    // contact handled: never twice.
    logMessage(keptLine(qso, origin));
    logMessage("  -> gia' inviato o in attesa: non inviato di nuovo");
    return;
  }
  hold(h, contactKeyOf(qso));
  if (origin == Origin::kCatchUp) {
    // Kept and logged here; uploaded by the uploader task alone. Not
    // bounded by kMaxWaiting: the log's own read bounds them.
    if (!keep(h)) {
      unhold(h);
      return;
    }
    if (h.OtherStation) return;  // settled as it was kept
    {
      std::lock_guard lock(mu_);
      uploads_.push_back(std::move(h));
      ++queued_;
    }
    uploaderCv_.notify_one();
    return;
  }
  if (!handOver_) {
    // No hand-over: this thread takes the contact the whole way.
    if (!keep(h)) {
      unhold(h);
      return;
    }
    if (h.OtherStation) return;  // settled as it was kept
    attemptAndSettle(h);
    return;
  }
  bool full;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      unhold(h);
      return;
    }
    // Only a disk that takes seconds per write lets the writer fall this
    // far behind; memory stays bounded all the same.
    full = inbox_.size() >= kMaxWaiting;
    if (!full) {
      h.Seq = nextSeq_++;
      inbox_.push_back(std::move(h));
      ++queued_;
    }
  }
  if (full) {
    logMessage(keptLine(*h.Qso, h.From));
    settle(std::move(h), End::kQueueFull, nullptr);
    return;
  }
  writerCv_.notify_one();
}

bool Spool::keep(Held& h) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    ++keeping_;
    if (h.Seq == 0) h.Seq = nextSeq_++;
  }
  // On disk before the line that says it was logged: from that line on, a
  // stop at any moment leaves it to be sent at the next start.
  if (h.OtherStation) {
    keepRefused(h);
    return true;
  }
  if (keeps()) {
    h.Entry.LoggedAt = wallNow();
    h.Entry.KeptAtRunMs = runNowMs();
    if (auto name = dir_->add(h.Entry); name) {
      h.Name = std::move(*name);
    } else {
      h.NotKept = name.error();
    }
  }
  logMessage(keptLine(*h.Qso, h.From));
  if (h.NotKept) {
    logMessage("ATTENZIONE: impossibile conservare il contatto " +
               escapeDatagramText(h.Entry.Call) + ": " + h.NotKept->message());
  }
  {
    std::lock_guard lock(mu_);
    if (h.Name) ++onDisk_;
    --keeping_;
  }
  keptCv_.notify_all();
  if (h.Name) evictBeyondLimit();
  return true;
}

void Spool::keepRefused(Held& h) {
  const std::string calls = joinCalls(cfg_.StationCall.value_or(std::vector<std::string>{}));
  std::string path;
  if (keeps()) {
    h.Entry.LoggedAt = wallNow();
    h.Entry.RefusedReason = "fatto da " + *h.OtherStation + ", non da " + calls + " (station_call)";
    auto refused = OutboxDir::open(*dir_, "rifiutati", /*create=*/true);
    auto name = refused ? refused->add(h.Entry) : Result<std::string>(refused.error());
    if (name) {
      path = dir_->pathOf("rifiutati") + "/" + *name;
    } else {
      h.NotKept = name.error();
    }
  }
  logMessage(keptLine(*h.Qso, h.From));
  if (h.NotKept) {
    logMessage("ATTENZIONE: impossibile conservare il contatto " +
               escapeDatagramText(h.Entry.Call) + ": " + h.NotKept->message());
  }
  settle(std::move(h), End::kOtherStation, nullptr, path);
  {
    std::lock_guard lock(mu_);
    --keeping_;
  }
  keptCv_.notify_all();
}

void Spool::stopForExit() {
  size_t lost = 0, onDisk = 0;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // The ledger's lines of the contacts settled so far too: milliseconds.
    keptCv_.wait(lock, [this] {
      return keeping_ == 0 &&
             (!ledgerTask_.joinable() || (ledgerQueue_.empty() && !ledgerWriting_));
    });
    lost = queued_;
    onDisk = onDisk_;
  }
  if (cfg_.RetryFailed && dir_ && onDisk != 0) {
    logMessage(onDisk == 1 ? "Outbox: 1 contatto in attesa, sara' inviato al prossimo avvio"
                           : format("Outbox: %zu contatti in attesa, saranno inviati al "
                                    "prossimo avvio",
                                    onDisk));
  }
  if (lost != 0 && !cfg_.RetryFailed) {
    logMessage(lost == 1 ? "ATTENZIONE: 1 contatto non inviato va perso (retry_failed false)"
                         : format("ATTENZIONE: %zu contatti non inviati vanno persi "
                                  "(retry_failed false)",
                                  lost));
  }
}

void Spool::writerLoop() {
  for (;;) {
    Held h;
    {
      std::unique_lock lock(mu_);
      writerCv_.wait(lock, [this] { return ending_ || !inbox_.empty(); });
      if (ending_) return;
      h = std::move(inbox_.front());
      inbox_.pop_front();
    }
    if (!keep(h)) continue;
    if (h.OtherStation) {
      std::lock_guard lock(mu_);
      --queued_;
      continue;
    }
    bool full;
    {
      std::lock_guard lock(mu_);
      full = uploads_.size() >= kMaxWaiting;
      if (full) {
        --queued_;
      } else {
        uploads_.push_back(std::move(h));
      }
    }
    if (full) {
      settle(std::move(h), End::kQueueFull, nullptr);
    } else {
      uploaderCv_.notify_one();
    }
  }
}

void Spool::uploaderLoop() {
  for (;;) {
    Held h;
    {
      std::unique_lock lock(mu_);
      uploaderCv_.wait(lock, [this] { return ending_ || !uploads_.empty(); });
      if (ending_) return;
      h = std::move(uploads_.front());
      uploads_.pop_front();
      --queued_;
    }
    attemptAndSettle(h);
  }
}

// ---- Attempt ----

End Spool::attemptAndSettle(Held& h, std::string* failure) {
  if (h.Retry) {
    // Only its name waits in memory; the file holds the rest.
    auto entry = dir_->read(*h.Name);
    if (!entry) {
      // Taken away by hand: nothing to say.
      End end = entry.error().errnoValue() == ENOENT ? End::kGone : End::kUnreadable;
      settle(std::move(h), end, nullptr, entry.error().message());
      return end;
    }
    // What memory knows beyond the file: when it was kept, the tries
    // since it was last written.
    const int64_t keptAt = *h.Entry.KeptAtRunMs, tries = h.Entry.Tries;
    h.Entry = std::move(*entry);
    h.Entry.KeptAtRunMs = keptAt;
    h.Entry.Tries = std::max(tries, h.Entry.Tries);
  }
  ServiceAnswer up = postQSO(client_, cfg_, h.Entry.Body);
  End end = endOf(fateOf(up), h.Entry.RefusedOnce);
  if (failure) *failure = up.Text;
  settle(std::move(h), end, &up);
  return end;
}

// ---- Settle ----

void Spool::countSent(const std::string& call) {
  int64_t n = qsoCount_.fetch_add(1) + 1;
  setStatus(escapeDatagramText(call) + format(" inviato — %lld QSO (%s)", static_cast<long long>(n),
                                              localHourMinute().c_str()));
}

size_t Spool::onDiskNow() {
  std::lock_guard lock(mu_);
  return std::min(onDisk_, kOutboxLimit);
}

void Spool::putBack(Held h, bool parked) {
  h.Entry.Body.clear();
  h.Entry.Body.shrink_to_fit();
  h.Qso.reset();
  h.Retry = true;
  std::lock_guard lock(mu_);
  (parked ? parked_ : waiting_).emplace(h.Seq, std::move(h));
}

std::string Spool::adviceFor(const ServiceAnswer& up) const {
  if (up.Kind != UploadKind::kAnswered) return "";
  if (up.Status == 401 || up.Status == 403) {
    return "  -> chiave rifiutata: " + correctSetting("api_key", configPath_) +
           " e riavvia; il contatto sara' inviato al riavvio";
  }
  if (up.Status == 404) {
    return "  -> indirizzo rifiutato: " + correctSetting("server_url", configPath_) +
           " e riavvia; il contatto sara' inviato al riavvio";
  }
  return "";
}

// Without a kept copy: what the operator could do so that such a failure
// is not a lost contact.
void Spool::adviseUnkept(Fate fate) const {
  if (outboxUnused_) {
    logMessage("  -> non conservato: outbox non usata");
    return;
  }
  if (cfg_.RetryFailed) return;  // on, but this contact could not be written
  if (fate == Fate::kRetry || fate == Fate::kKeepUntilRestart) {
    logMessage("  -> non conservato: con \"retry_failed\": true in " +
               escapeDatagramText(configPath_) + " verrebbe inviato di nuovo");
  }
}

void Spool::settle(Held h, End end, const ServiceAnswer* up, const std::string& detail) {
  const std::string call = escapeDatagramText(h.Entry.Call);
  const bool onDisk = h.Name.has_value();
  // Into the ledger at every settle; a contact that stays in the outbox
  // stays held.
  noteSettle(h, !(onDisk && (end == End::kOutage || end == End::kQueueFull ||
                             end == End::kKeepUntilRestart)));
  // Leaves the outbox: one file fewer.
  auto left = [this] {
    std::lock_guard lock(mu_);
    --onDisk_;
  };
  auto aside = [&](const std::string& line, const std::string& tail) {
    left();
    if (auto to = moveAside(*h.Name)) logMessage(line + shown(*to) + tail);
  };
  // A new contact that failed: its lines come first, kept or not.
  if (!h.Retry && up && end != End::kSent) {
    logMessage("  -> ERRORE invio: " + up->Text);
    setStatus("Ultimo invio FALLITO: " + call);
    if (!onDisk) {
      adviseUnkept(fateOf(*up));
      return;
    }
  }
  switch (end) {
    case End::kSent: {
      // Removed before the line, so that a stop in between never sends it twice.
      if (onDisk) {
        left();
        if (auto gone = dir_->remove(*h.Name); !gone) {
          logMessage("ATTENZIONE: impossibile rimuovere dall'outbox: " + gone.error().message());
        }
      }
      if (h.Retry) {
        logMessage("  -> inviato (reinvio) " + call + ": " + up->Text);
      } else {
        logMessage("  -> inviato: " + up->Text);
      }
      countSent(h.Entry.Call);
      {
        std::lock_guard lock(mu_);
        schedule_ = nextRetry(schedule_, h.Retry ? RetryEvent::kResent : RetryEvent::kSent,
                              !waiting_.empty(), MonoClock::now(), timings_);
      }
      retryCv_.notify_one();
      return;
    }
    case End::kOutage:
    case End::kQueueFull: {
      if (!onDisk) {
        // Only a new contact that found the queue full gets here.
        logMessage("ATTENZIONE: contatto " + call + " non inviato: coda piena");
        return;
      }
      if (end == End::kOutage) ++h.Entry.Tries;
      const bool fresh = !h.Retry;
      putBack(std::move(h), /*parked=*/false);
      if (!fresh) return;  // the round stops on it, without a line
      {
        std::lock_guard lock(mu_);
        schedule_ =
            nextRetry(schedule_, RetryEvent::kKept, /*waiting=*/true, MonoClock::now(), timings_);
      }
      retryCv_.notify_one();
      logLine("  -> conservato per un nuovo invio (%zu in attesa)", onDiskNow());
      return;
    }
    case End::kKeepUntilRestart: {
      // Remembered on disk, so that the try at the next start is the last.
      h.Entry.Tries += 1;
      h.Entry.LastFailure = failureRecord(*up);
      h.Entry.RefusedOnce = true;
      (void)dir_->replace(*h.Name, h.Entry);
      const bool fresh = !h.Retry;
      putBack(std::move(h), /*parked=*/true);
      if (fresh) logLine("  -> conservato per un nuovo invio (%zu in attesa)", onDiskNow());
      if (std::string advice = adviceFor(*up); !advice.empty()) logMessage(advice);
      return;
    }
    case End::kRefused:
      if (h.Retry) {
        aside("  -> rifiutato, spostato in ", ": " + up->Text);
      } else {
        aside("  -> rifiutato, conservato in ", "");
      }
      return;
    case End::kRefusedAgain:
      aside("  -> rifiutato di nuovo, spostato in ", ": " + up->Text);
      return;
    case End::kExpired:
      aside("  -> non inviato in 7 giorni, spostato in ", ": " + detail);
      return;
    case End::kOutboxFull:
      aside(format("  -> outbox piena (%zu contatti), spostato in ", kOutboxLimit), "");
      return;
    case End::kUnreadable:
      aside("ATTENZIONE: file non valido nell'outbox, spostato in ", ": " + detail);
      return;
    case End::kGone:
      left();
      return;
    case End::kOtherStation:
      // Neither the status line nor the count: nothing was sent.
      logMessage(
          "ATTENZIONE: contatto " + call + " fatto da " + escapeDatagramText(*h.OtherStation) +
          ", non da " +
          escapeDatagramText(joinCalls(cfg_.StationCall.value_or(std::vector<std::string>{}))) +
          ": non inviato a questo account");
      if (!detail.empty()) logMessage("  -> conservato in " + shown(detail));
      return;
  }
}

std::optional<std::string> Spool::moveAside(const std::string& name) {
  const std::string refusedPath = dir_->pathOf("rifiutati");
  auto refused = OutboxDir::open(*dir_, "rifiutati", /*create=*/true);
  auto to = refused ? dir_->moveTo(name, *refused) : Result<std::string>(refused.error());
  if (!to) {
    logMessage("ATTENZIONE: impossibile spostare in " + shown(refusedPath) + ": " +
               to.error().message());
    return std::nullopt;
  }
  return refusedPath + "/" + *to;
}

// ---- Retries ----

void Spool::retryLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (!ending_ && !roundDue(schedule_, MonoClock::now())) {
      if (schedule_.Next) {
        retryCv_.wait_until(lock, *schedule_.Next);
      } else {
        retryCv_.wait(lock);
      }
    }
    if (ending_) return;
    schedule_ = nextRetry(schedule_, RetryEvent::kRoundStarts, !waiting_.empty(), MonoClock::now(),
                          timings_);
    lock.unlock();
    std::optional<std::string> outage = round();
    if (outage) {
      expire(*outage);
      saveRunTime();
    }
    lock.lock();
    schedule_ = nextRetry(schedule_, outage ? RetryEvent::kRoundFailed : RetryEvent::kRoundDone,
                          !waiting_.empty(), MonoClock::now(), timings_);
  }
}

std::optional<std::string> Spool::round() {
  uint64_t last;
  size_t ahead = 0;
  const EntryTime now = wallNow();
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    last = waiting_.rbegin()->first;
    for (const auto& [seq, h] : waiting_) ahead += datedAhead(h.Entry.LoggedAt, now);
  }
  // Told once per change; such contacts are sent all the same.
  if (ahead != futureLogged_ && ahead != 0) {
    logMessage(
        "ATTENZIONE: l'orologio sembra indietro: " + contacts(ahead) +
        (ahead == 1 ? " dell'outbox e' datato nel futuro" : " dell'outbox sono datati nel futuro"));
  }
  futureLogged_ = ahead;
  uint64_t after = 0;
  for (;;) {
    Held h;
    {
      std::lock_guard lock(mu_);
      if (ending_) return std::nullopt;
      auto it = waiting_.upper_bound(after);
      if (it == waiting_.end() || it->first > last) return std::nullopt;
      after = it->first;
      h = std::move(it->second);
      waiting_.erase(it);
    }
    // An outage puts it back in its place and ends the round.
    std::string failure;
    if (attemptAndSettle(h, &failure) == End::kOutage) return failure;
  }
}

void Spool::expire(const std::string& failure) {
  const int64_t now = runNowMs();
  std::vector<Held> old;
  {
    std::lock_guard lock(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (waitedOut(*it->second.Entry.KeptAtRunMs, now, timings_.Expiry)) {
        old.push_back(std::move(it->second));
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Held& h : old) settle(std::move(h), End::kExpired, nullptr, failure);
}

void Spool::evictBeyondLimit() {
  std::vector<Held> out;
  {
    std::lock_guard lock(mu_);
    size_t n = onDisk_;
    for (auto* list : {&waiting_, &parked_}) {
      while (n > kOutboxLimit && !list->empty()) {
        out.push_back(std::move(list->begin()->second));
        list->erase(list->begin());
        --n;
      }
    }
  }
  for (Held& h : out) settle(std::move(h), End::kOutboxFull, nullptr);
}

void Spool::saveRunTime() {
  // A failure costs only running time not counted: contacts wait longer.
  if (!stateDir_) {
    auto state = OutboxDir::open(*dir_, kRunTimeDir, /*create=*/true);
    if (!state) return;
    stateDir_ = std::move(*state);
  }
  (void)stateDir_->writeText(kRunTimeFile, runTimeText(runNowMs()));
}
