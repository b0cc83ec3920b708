#include "shell/contact_path.h"

#include <ctime>
#include <optional>

#include "shell/log.h"
#include "shell/outbox_policy.h"
#include "uplink/service.h"

namespace {

std::string localHourMinute() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return format("%02d:%02d", local.tm_hour, local.tm_min);
}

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

// Texts from the datagram are escaped and every text is passed whole: a %s
// would stop at a NUL.
void handleContact(ContactPath& path, const QSO& qso) {
  const std::string call = escapeDatagramText(qso.Call);
  const std::string body = qsoJson(qso);
  // On disk before the line that says it was logged: from that line on, a
  // stop at any moment leaves it to be sent at the next start.
  std::optional<std::string> kept;
  std::optional<Error> notKept;
  if (path.Kept) {
    auto name = path.Kept->writeAhead(qso.Call, body, entryTimeNow());
    if (name) {
      kept = std::move(*name);
    } else {
      notKept = name.error();
    }
  }
  logMessage("QSO loggato: " + call + "  " + escapeDatagramText(qso.Grid) +
             format("  %.6f MHz  ", static_cast<double>(qso.Freq) / 1e6) + qso.Datetime);
  if (notKept) {
    logMessage("ATTENZIONE: impossibile conservare il contatto " + call + ": " +
               notKept->message());
  }

  QSOUpload sent = postQSO(path.Client, path.Cfg, body);
  Fate fate = fateOf(sent);
  if (fate != Fate::kSent) {
    logMessage("  -> ERRORE invio: " + sent.Text);
    setStatus("Ultimo invio FALLITO: " + call);
    if (kept) {
      path.Kept->firstUploadEnded(*kept, fate, sent);
    } else {
      adviseUnkept(path, fate);
    }
    return;
  }
  // Removed before the line, so that a stop in between never sends it twice.
  if (kept) path.Kept->firstUploadEnded(*kept, fate, sent);
  logMessage("  -> inviato: " + sent.Text);
  countSent(path, qso.Call);
  if (path.Kept) path.Kept->serviceBack();
}
