/*
 * Two small state machines turn repeated polls and upload results into a message only when
 * something changes, and return it to the caller.
 */
#include "shell/setup_checks.h"

std::optional<std::string> ArrivalCheck::tick(bool arrived,
                                              std::chrono::steady_clock::time_point now) {
  if (done_) return std::nullopt;
  if (arrived) {
    done_ = true;
    if (warned_) return std::string("[stato] Datagrammi ricevuti dal programma radio");
    return std::nullopt;
  }
  // Warns once; a datagram that arrives before the warning ends the check silently.
  if (warned_ || now - since_ < quiet_) return std::nullopt;
  warned_ = true;
  return format(
      "ATTENZIONE: nessun datagramma ricevuto su %s:%lld da 2 minuti: controlla l'indirizzo e la "
      "porta UDP impostati nel programma radio",
      bind_.c_str(), port_);
}

std::optional<std::string> ReportOutcomeCheck::upload(const Result<long>& outcome) {
  long kind = -1;
  // Every 2xx folds into 200 and a failure without a status stays -1, so 204 after 200 is silent
  // while 503 after 500 is reported.
  if (outcome) kind = *outcome >= 200 && *outcome < 300 ? 200 : *outcome;
  if (kind == lastKind_) return std::nullopt;
  lastKind_ = kind;
  if (kind == 200) return std::string("[stato] Report di ricezione di nuovo inviati");
  const std::string why = outcome ? format("HTTP %ld", *outcome) : outcome.error().message();
  return "ATTENZIONE: invio dei report di ricezione fallito: " + why;
}
