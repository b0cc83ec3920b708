#include "contacts/contact_path.h"

#include <optional>

#include "base/local_time.h"
#include "base/task.h"
#include "log/log.h"
#include "contacts/outbox_policy.h"
#include "uplink/service.h"

namespace {

// Without a kept copy: what the operator could do so that such a failure
// is not a lost contact.
void adviseUnkept(const ContactPath& path, Fate fate) {
  if (path.OutboxUnused) {
    logMessage("  -> non conservato: outbox non usata");
    return;
  }
  if (path.Cfg.RetryFailed) return;  // on, but this contact could not be written
  if (fate == Fate::kRetry || fate == Fate::kKeepUntilRestart) {
    logMessage("  -> non conservato: con \"retry_failed\": true in " +
               escapeDatagramText(path.ConfigPath) + " verrebbe inviato di nuovo");
  }
}

}  // namespace

void countSent(ContactPath& path, const std::string& call) {
  int64_t n = path.qsoCount.fetch_add(1) + 1;
  setStatus(escapeDatagramText(call) + format(" inviato — %lld QSO (%s)", static_cast<long long>(n),
                                              localHourMinute().c_str()));
}

PreparedContact prepareContact(ContactPath& path, const QSO& qso) {
  PreparedContact c{qso, qsoJson(qso), std::nullopt, std::nullopt};
  // On disk before the line that says it was logged: from that line on, a
  // stop at any moment leaves it to be sent at the next start.
  if (path.Kept) {
    auto name = path.Kept->writeAhead(qso.Call, c.Body, entryTimeNow());
    if (name) {
      c.Kept = std::move(*name);
    } else {
      c.NotKept = name.error();
    }
  }
  return c;
}

namespace {

// Texts from the datagram are escaped and every text is passed whole: a %s
// would stop at a NUL.
void logLogged(const PreparedContact& c) {
  const std::string call = escapeDatagramText(c.Qso.Call);
  logMessage("QSO loggato: " + call + "  " + escapeDatagramText(c.Qso.Grid) +
             format("  %.6f MHz  ", static_cast<double>(c.Qso.Freq) / 1e6) + c.Qso.Datetime);
  if (c.NotKept) {
    logMessage("ATTENZIONE: impossibile conservare il contatto " + call + ": " +
               c.NotKept->message());
  }
}

}  // namespace

void uploadContact(ContactPath& path, PreparedContact& c, std::mutex* lines) {
  const std::string call = escapeDatagramText(c.Qso.Call);
  std::unique_lock group = lines ? std::unique_lock(*lines) : std::unique_lock<std::mutex>();
  logLogged(c);
  if (group) group.unlock();
  QSOUpload sent = postQSO(path.Client, path.Cfg, c.Body);
  if (lines) group.lock();
  Fate fate = fateOf(sent);
  if (fate != Fate::kSent) {
    logMessage("  -> ERRORE invio: " + sent.Text);
    setStatus("Ultimo invio FALLITO: " + call);
    if (c.Kept) {
      path.Kept->firstUploadEnded(*c.Kept, fate, sent);
    } else {
      adviseUnkept(path, fate);
    }
    return;
  }
  // Removed before the line, so that a stop in between never sends it twice.
  if (c.Kept) path.Kept->firstUploadEnded(*c.Kept, fate, sent);
  logMessage("  -> inviato: " + sent.Text);
  countSent(path, c.Qso.Call);
  if (path.Kept) path.Kept->serviceBack();
}

void handleContact(ContactPath& path, const QSO& qso) {
  PreparedContact c = prepareContact(path, qso);
  uploadContact(path, c, nullptr);
}

ContactTask::ContactTask(ContactPath& path) : path_(path), thread_(startTask([this] { run(); })) {}

ContactTask::~ContactTask() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

void ContactTask::add(const QSO& qso) {
  PreparedContact c = prepareContact(path_, qso);
  {
    std::lock_guard lock(mu_);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back(std::move(c));
      cv_.notify_one();
      return;
    }
  }
  std::lock_guard lines(linesMu_);
  logLogged(c);
  if (c.Kept) {
    // Left to the retry task, as after an outage: it is already on disk.
    QSOUpload none;
    none.Text = "coda piena";
    path_.Kept->firstUploadEnded(*c.Kept, Fate::kRetry, none);
    return;
  }
  logMessage("ATTENZIONE: contatto " + escapeDatagramText(c.Qso.Call) + " non inviato: coda piena");
}

void ContactTask::run() {
  for (;;) {
    PreparedContact c;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      c = std::move(waiting_.front());
      waiting_.pop_front();
    }
    uploadContact(path_, c, &linesMu_);
  }
}
