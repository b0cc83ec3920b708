#include "stream/setup_checks.h"

#include <algorithm>

#include "base/local_time.h"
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

void ProgramSilenceCheck::heardNew(std::string_view id, bool closed, MonoClock::time_point at) {
  lastAt_ = at;
  lastId_.assign(id);
  std::lock_guard<std::mutex> lock(mu_);
  auto p = std::find_if(programs_.begin(), programs_.end(),
                        [id](const Program& q) { return q.Id == id; });
  if (p == programs_.end()) {
    if (programs_.size() >= kPrograms) {
      // The one whose silence or close the log has told of stays, so that
      // its return is told too.
      auto oldest = programs_.end();
      for (auto q = programs_.begin(); q != programs_.end(); ++q) {
        if (q->Told != Said::kNothing || q->CloseUntold) continue;
        if (oldest == programs_.end() || q->Last < oldest->Last) oldest = q;
      }
      if (oldest == programs_.end()) {
        if (!unfollowedSeen_) {
          unfollowedSeen_ = true;
          unfollowed_ = std::string(id);
        }
        return;
      }
      programs_.erase(oldest);
    }
    programs_.push_back(Program{.Id = std::string(id), .Last = at});
    p = programs_.end() - 1;
  }
  p->Last = std::max(p->Last, at);
  if (closed) {
    p->CloseUntold = true;
    p->BackAfterClose = false;
  } else if (p->CloseUntold) {
    p->BackAfterClose = true;
  } else if (p->Told != Said::kNothing) {
    p->BackUntold = true;
  }
}

std::vector<std::string> ProgramSilenceCheck::tick(MonoClock::time_point now,
                                                   std::chrono::system_clock::time_point wallNow) {
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(mu_);
  if (unfollowedSeen_ && !unfollowedTold_) {
    unfollowedTold_ = true;
    lines.push_back("ATTENZIONE: piu' di 32 programmi radio: " + escapeDatagramText(unfollowed_) +
                    " non seguito");
  }
  for (Program& p : programs_) {
    const std::string id = escapeDatagramText(p.Id);
    const std::string back = "[stato] Datagrammi di nuovo ricevuti da " + id;
    if (p.BackUntold) {
      lines.push_back(back);
      p.Told = Said::kNothing;
    }
    if (p.CloseUntold && p.Told != Said::kClose) {
      lines.push_back("[stato] Programma radio chiuso: " + id);
      p.Told = Said::kClose;
    }
    if (p.BackAfterClose) {
      lines.push_back(back);
      p.Told = Said::kNothing;
    }
    p.BackUntold = p.CloseUntold = p.BackAfterClose = false;
    if (p.Told == Said::kNothing && now - p.Last >= quiet_) {
      // The monotonic clock has no time of day: the wall clock now, less
      // the silence.
      const auto lastWall =
          wallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(now - p.Last);
      lines.push_back("ATTENZIONE: il programma radio " + id +
                      " tace da 2 minuti (ultimo datagramma alle " + localHourMinute(lastWall) +
                      "): si e' fermato o ha cambiato indirizzo?");
      p.Told = Said::kSilence;
    }
  }
  return lines;
}

std::vector<std::string> GroupJoinCheck::round(const JoinRound& r, bool first) {
  std::vector<std::string> lines;
  if (!r.Joined.empty()) {
    lines.push_back("[stato] Unito al gruppo " + group_ + " su: " + nameList(r.Joined));
  }
  if (!r.Refused.empty() && !limitTold_) {
    limitTold_ = true;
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
  if (kind == 200) return std::string("[stato] Report di ricezione di nuovo inviati");
  const std::string why = outcome ? format("HTTP %ld", *outcome) : outcome.error().message();
  return "ATTENZIONE: invio dei report di ricezione fallito: " + why;
}
