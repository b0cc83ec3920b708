/*
 * Drives each check through tables of steps and compares every returned line, word for word, with
 * the expected one. What a step should give depends on the steps before it, so the order within a
 * run matters. Arrival and join runs each get a new object, while the upload steps share one. Time
 * is passed in as a value, so nothing here sleeps.
 */
#include "stream/setup_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Far from the clock's origin, so a check that measured from zero instead of from its start would
// warn at the first tick.
const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;
// Repeats the address, port and two minutes given to the constructor below; they must change
// together.
const char kQuiet[] =
    "ATTENZIONE: nessun datagramma ricevuto su 127.0.0.1:2237 da 2 minuti: se il programma radio "
    "e' avviato, controlla l'indirizzo e la porta UDP impostati";
const char kArrived[] = "[stato] Datagrammi ricevuti dal programma radio";

TEST(ArrivalCheck, WarnsOnceAndSaysOnceWhenDatagramsCome) {
  struct Tick {
    std::chrono::seconds at;
    bool arrived;
    const char* line;  // nullptr: nothing
  };
  // The ticks at 119 s and 120 s stand on either side of the limit: the warning is due at exactly
  // two minutes, not after.
  const std::vector<std::vector<Tick>> runs = {
      // Quiet for two minutes, then datagrams.
      {{30s, false, nullptr},
       {119s, false, nullptr},
       {120s, false, kQuiet},
       {150s, false, nullptr},
       {180s, true, kArrived},
       {210s, true, nullptr}},
      // A correct set-up: datagrams before two minutes, never a line.
      {{30s, false, nullptr}, {60s, true, nullptr}, {120s, true, nullptr}, {600s, true, nullptr}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    ArrivalCheck check("127.0.0.1", 2237, kStart, 2min);
    for (const Tick& t : runs[r]) {
      auto line = check.tick(t.arrived, kStart + t.at);
      // A dash stands for no line, so a missing line and an unexpected one both show up as a plain
      // text difference.
      EXPECT_EQ(line.value_or("-"), t.line ? t.line : "-") << "run " << r << " at " << t.at.count();
    }
  }
}

TEST(GroupJoinCheck, NamesNewInterfacesAndTheLimitOnce) {
  // Ends before the number, because each case adds its own total of members and refused names.
  const std::string kLimit = "ATTENZIONE: gruppo 239.255.0.1: troppe interfacce (";
  const char kNowhere[] =
      "ATTENZIONE: impossibile unirsi al gruppo multicast 239.255.0.1 su alcuna interfaccia: "
      "nessun datagramma arrivera'";
  // The inner braces give the names newly joined, the names refused and the total of memberships,
  // so a later round can join one name and still count 3.
  struct Round {
    JoinRound round;
    bool first;
    std::vector<std::string> lines;
  };
  const std::vector<std::vector<Round>> runs = {
      // Joined at start, one more later, then nothing new.
      {{{{"lo", "eth0"}, {}, 2}, true, {"[stato] Unito al gruppo 239.255.0.1 su: lo, eth0"}},
       {{{"wg0"}, {}, 3}, false, {"[stato] Unito al gruppo 239.255.0.1 su: wg0"}},
       {{{}, {}, 3}, false, {}}},
      // Joined nowhere at start: the warning; later rounds are silent until
      // one joins.
      {{{{}, {}, 0}, true, {kNowhere}},
       {{{}, {}, 0}, false, {}},
       {{{"lo"}, {}, 1}, false, {"[stato] Unito al gruppo 239.255.0.1 su: lo"}}},
      // The limit: said once, with what it left out, names escaped.
      {{{{"lo"}, {"eth\n1", "eth2"}, 1},
        true,
        {"[stato] Unito al gruppo 239.255.0.1 su: lo",
         kLimit + "3), non unito su: eth\\x0a1, eth2"}},
       {{{}, {"eth2"}, 2}, false, {}}},
      // Refused everywhere: both.
      {{{{}, {"lo"}, 0}, true, {kLimit + "1), non unito su: lo", kNowhere}}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    GroupJoinCheck check("239.255.0.1");
    for (size_t i = 0; i < runs[r].size(); ++i) {
      EXPECT_EQ(check.round(runs[r][i].round, runs[r][i].first), runs[r][i].lines)
          << "run " << r << " round " << i;
    }
  }
}

TEST(ReportOutcomeCheck, LogsTheFirstFailureAndEachChangeOfKind) {
  const char kFailed[] = "ATTENZIONE: invio dei report di ricezione fallito: ";
  const Result<long> refused = Error("richiesta fallita: Connection refused");
  // Differs from the other transport error in its text only, which shows that the text plays no
  // part in the comparison.
  const Result<long> timedOut = Error("richiesta fallita: Timeout was reached");
  struct Step {
    Result<long> outcome;
    std::string line;  // "-": nothing
  };
  const Step steps[] = {
      {200L, "-"},  // success from the start: silent
      {204L, "-"},
      {401L, std::string(kFailed) + "HTTP 401"},
      {401L, "-"},
      {500L, std::string(kFailed) + "HTTP 500"},
      {refused, std::string(kFailed) + "richiesta fallita: Connection refused"},
      {timedOut, "-"},  // every transport failure is one kind
      {201L, "[stato] Report di ricezione di nuovo inviati"},
      {200L, "-"},
      {timedOut, std::string(kFailed) + "richiesta fallita: Timeout was reached"},
  };
  // One object for all the steps: the last failure is logged again only because the successes
  // before it reset the kind.
  ReportOutcomeCheck check;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(check.upload(steps[i].outcome).value_or("-"), steps[i].line) << "step " << i;
  }
}

}  // namespace
