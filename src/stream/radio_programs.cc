/*
 * Keeps the table of programs and turns changes in it into log lines. A datagram that the inline
 * check in heard() cannot settle comes to heardNew, which finds or makes the entry, records what
 * happened as flags and leaves last_ on it. noteStatus then writes to that entry, so it must
 * follow the heard() call for the same datagram. tick later reads the flags, words them in order
 * and clears them. Lookups from other threads copy out under the lock.
 */
#include "stream/radio_programs.h"

#include <algorithm>

#include "base/local_time.h"
#include "base/station_calls.h"
#include "log/log.h"

// The refresh interval for a `quiet` of 2 minutes is 1 second, as an eighth would be 15; for 4
// seconds it is 500 ms.
RadioPrograms::RadioPrograms(std::chrono::milliseconds quiet)
    : quiet_(quiet),
      refresh_(std::min<std::chrono::milliseconds>(std::chrono::seconds(1), quiet / 8)) {
  programs_.reserve(kMaxPrograms);
}

const RadioProgram* RadioPrograms::heardNew(std::string_view id, bool closed,
                                            MonoClock::time_point at, const sockaddr* from,
                                            socklen_t fromLen) {
  // Cleared first so that a program not followed leaves it null: noteStatus then does nothing,
  // instead of giving the dial to the previous program. The erase below would also shift the entry
  // it points to.
  last_ = nullptr;
  // The receive thread alone changes the ids and the entries' places: it
  // looks them up without the lock.
  auto p = std::find_if(programs_.begin(), programs_.end(),
                        [id](const RadioProgram& q) { return q.Id == id; });
  // Catches programs that take turns sending, where the entry is not the last one heard but still
  // has nothing to write.
  if (p != programs_.end() && fresh(*p, closed, at, from, fromLen)) {
    last_ = &*p;
    return last_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (p == programs_.end()) {
    if (programs_.size() >= kMaxPrograms) {
      // The one whose silence or close the log has told of stays, so that
      // its return is told too.
      auto oldest = programs_.end();
      for (auto q = programs_.begin(); q != programs_.end(); ++q) {
        // A program that came back since its episode still has Told set until the next tick, so it
        // keeps its place as well.
        if (q->Told != RadioProgram::Said::kNothing || q->CloseUntold) continue;
        if (oldest == programs_.end() || q->Heard < oldest->Heard) oldest = q;
      }
      if (oldest == programs_.end()) {
        // Only the first id left out is kept; later ones do not replace it.
        if (!unfollowedSeen_) {
          unfollowedSeen_ = true;
          unfollowed_ = std::string(id);
        }
        return nullptr;
      }
      programs_.erase(oldest);
    }
    programs_.push_back(RadioProgram{.Id = std::string(id), .Last = at});
    p = programs_.end() - 1;
  }
  // An arrival time earlier than the stored one never moves Last back.
  p->Last = std::max(p->Last, at);
  // A counter rather than the time, since datagrams of one batch share one time and would tie when
  // the oldest is sought.
  p->Heard = ++order_;
  p->FreshUntil = closed ? MonoClock::time_point::min() : at + refresh_;
  // Without a usable address the previous one stays, so replies still have somewhere to go.
  if (from && fromLen > 0 && fromLen <= sizeof(sockaddr_storage)) {
    std::memcpy(&p->Addr, from, fromLen);
    p->AddrLen = fromLen;
  }
  // An untold Close is tested before Told, so a later datagram counts as a return after that
  // Close. Another Close cancels that return: Close, datagram, Close within one tick is told as a
  // single close. BackUntold survives a Close, as that return came before it.
  if (closed) {
    p->CloseUntold = true;
    p->BackAfterClose = false;
  } else if (p->CloseUntold) {
    p->BackAfterClose = true;
  } else if (p->Told != RadioProgram::Said::kNothing) {
    p->BackUntold = true;
  }
  last_ = &*p;
  return last_;
}

std::vector<std::string> RadioPrograms::noteStatus(uint64_t dialHz, const std::string* deCall) {
  std::vector<std::string> lines;
  if (!last_) return lines;
  // Read without the lock, since only the receive thread writes DeCall. A null `deCall` counts as
  // unchanged, so only the dial is stored.
  const bool changed = deCall && *deCall != last_->DeCall;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_->DialHz = dialHz;
    if (!changed) return lines;
    last_->DeCall = *deCall;
    // A program that once named our station and then another (a profile
    // switched) is followed by its latest call.
    last_->OtherStation = !stationCalls_.empty() && !isStationCall(stationCalls_, *deCall);
  }
  const std::string id = escapeDatagramText(last_->Id), call = escapeDatagramText(*deCall);
  lines.push_back("[stato] Programma radio " + id + ": stazione " + call);
  // OtherStationTold is never reset for an entry, so a move from one foreign call to another gives
  // the status line alone.
  if (last_->OtherStation && !last_->OtherStationTold) {
    last_->OtherStationTold = true;
    lines.push_back("ATTENZIONE: il programma radio " + id + " e' della stazione " + call +
                    ", non di " + escapeDatagramText(joinCalls(stationCalls_)) +
                    ": i suoi contatti e report non sono inviati a questo account");
  }
  return lines;
}

std::vector<std::string> RadioPrograms::tick(MonoClock::time_point now,
                                             std::chrono::system_clock::time_point wallNow) {
  using Said = RadioProgram::Said;
  std::vector<std::string> lines;
  std::lock_guard<std::mutex> lock(mu_);
  if (unfollowedSeen_ && !unfollowedTold_) {
    unfollowedTold_ = true;
    lines.push_back("ATTENZIONE: piu' di 32 programmi radio: " + escapeDatagramText(unfollowed_) +
                    " non seguito");
  }
  for (RadioProgram& p : programs_) {
    const std::string id = escapeDatagramText(p.Id);
    const std::string back = "[stato] Datagrammi di nuovo ricevuti da " + id;
    // The three tests follow the order of events, each updating Told for the next. After a told
    // silence, a return and then a Close give "back" and "closed" in one tick; a second Close with
    // no return between finds kClose and adds nothing.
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
    // A closed program has Told at kClose and cannot be reported silent. With `quiet` at 120 s and
    // the last datagram at 0 s, a tick at 119 s says nothing and one at 120 s warns; kSilence then
    // stops repeats.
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

bool RadioPrograms::replyAddress(std::string_view id, sockaddr_storage& to,
                                 socklen_t& toLen) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const RadioProgram& p : programs_) {
    if (p.Id != id) continue;
    // A program heard without any address gives the same false as an unknown id, and `to` and
    // `toLen` are left as they were.
    if (p.AddrLen == 0) return false;
    std::memcpy(&to, &p.Addr, p.AddrLen);
    toLen = p.AddrLen;
    return true;
  }
  return false;
}

bool RadioPrograms::find(std::string_view id, RadioProgram& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const RadioProgram& p : programs_) {
    if (p.Id == id) {
      // The whole entry is copied under the lock, so its fields agree with one another and the
      // copy outlives a later eviction.
      out = p;
      return true;
    }
  }
  return false;
}

size_t RadioPrograms::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return programs_.size();
}
