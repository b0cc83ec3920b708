/*
 * Turns what the caller observes from one call to the next into lines worth logging, and stays
 * quiet while nothing has changed. The lines are returned, not logged here. The three checks share
 * no state; each keeps its own small memory of what it has already told, so one object must see
 * its events in the order they happen.
 */
#include "stream/setup_checks.h"

#include "log/log.h"

namespace {

// Names as a list for a log line, each escaped like a datagram's text.
std::string nameList(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + escapeDatagramText(n);
  return out;
}

}  // namespace

std::optional<std::string> ArrivalCheck::tick(bool arrived, MonoClock::time_point now) {
  if (done_) return std::nullopt;
  if (arrived) {
    // Set even when no warning was given, so datagrams that come early silence the check for good.
    done_ = true;
    if (warned_) return std::string("[stato] Datagrammi ricevuti dal programma radio");
    return std::nullopt;
  }
  if (warned_ || now - since_ < quiet_) return std::nullopt;
  warned_ = true;
  return format(
      "ATTENZIONE: nessun datagramma ricevuto su %s:%lld da 2 minuti: se il programma radio e' "
      "avviato, controlla l'indirizzo e la porta UDP impostati",
      bind_.c_str(), port_);
}

std::vector<std::string> GroupJoinCheck::round(const JoinRound& r, bool first) {
  std::vector<std::string> lines;
  if (!r.Joined.empty()) {
    lines.push_back("[stato] Unito al gruppo " + group_ + " su: " + nameList(r.Joined));
  }
  if (!r.Refused.empty() && !limitTold_) {
    limitTold_ = true;
    // The total is joined plus left out: 1 member and 2 refused give 3.
    lines.push_back(format("ATTENZIONE: gruppo %s: troppe interfacce (%zu), non unito su: ",
                           group_.c_str(), r.Members + r.Refused.size()) +
                    nameList(r.Refused));
  }
  if (first && r.Members == 0) {
    lines.push_back("ATTENZIONE: impossibile unirsi al gruppo multicast " + group_ +
                    " su alcuna interfaccia: nessun datagramma arrivera'");
  }
  return lines;
}

std::optional<std::string> ReportOutcomeCheck::upload(const Result<long>& outcome) {
  long kind = -1;
  if (outcome) kind = *outcome >= 200 && *outcome < 300 ? 200 : *outcome;
  if (kind == lastKind_) return std::nullopt;
  lastKind_ = kind;
  // Reached only after a failure, since lastKind_ starts at 200 and an unchanged kind has returned
  // above.
  if (kind == 200) return std::string("[stato] Report di ricezione di nuovo inviati");
  const std::string why = outcome ? format("HTTP %ld", *outcome) : outcome.error().message();
  return "ATTENZIONE: invio dei report di ricezione fallito: " + why;
}
