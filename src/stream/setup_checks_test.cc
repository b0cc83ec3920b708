#include "stream/setup_checks.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;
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
      EXPECT_EQ(line.value_or("-"), t.line ? t.line : "-") << "run " << r << " at " << t.at.count();
    }
  }
}

// The wall clock at kStart: ten to midnight UTC, so that the hour of a last
// datagram differs from the hour of the tick that tells of it.
const std::chrono::system_clock::time_point kWallStart =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 23h + 50min;

// The local HH:MM of kStart + at.
std::string hourMinute(std::chrono::seconds at) {
  std::time_t t = std::chrono::system_clock::to_time_t(kWallStart + at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[8];
  std::strftime(text, sizeof text, "%H:%M", &local);
  return text;
}

std::string silent(const std::string& id, std::chrono::seconds last) {
  return "ATTENZIONE: il programma radio " + id + " tace da 2 minuti (ultimo datagramma alle " +
         hourMinute(last) + "): si e' fermato o ha cambiato indirizzo?";
}
std::string closed(const std::string& id) { return "[stato] Programma radio chiuso: " + id; }
std::string back(const std::string& id) { return "[stato] Datagrammi di nuovo ricevuti da " + id; }

std::vector<std::string> tickAt(ProgramSilenceCheck& check, std::chrono::seconds at) {
  return check.tick(kStart + at, kWallStart + at);
}

// A step: a datagram from `id` (a Close when `close`), or, with no id, a
// tick and the lines it gives.
struct Step {
  std::chrono::seconds at;
  const char* id;
  bool close;
  std::vector<std::string> lines;
};

TEST(ProgramSilenceCheck, TellsEachSilenceCloseAndReturnOnce) {
  const std::vector<std::vector<Step>> runs = {
      // Quiet for two minutes: warned once, at the first tick after them;
      // back, then quiet again: a new episode.
      {{0s, "WSJT-X", false, {}},
       {30s, nullptr, false, {}},
       {119s, nullptr, false, {}},
       {120s, nullptr, false, {silent("WSJT-X", 0s)}},
       {150s, nullptr, false, {}},
       {900s, nullptr, false, {}},
       {905s, "WSJT-X", false, {}},
       {930s, nullptr, false, {back("WSJT-X")}},
       {960s, nullptr, false, {}},
       {1050s, nullptr, false, {silent("WSJT-X", 905s)}}},
      // A Close: its line, and no warning however long it lasts; a second
      // Close says nothing; datagrams again say so.
      {{0s, "WSJT-X", false, {}},
       {10s, "WSJT-X", true, {}},
       {30s, nullptr, false, {closed("WSJT-X")}},
       {40s, "WSJT-X", true, {}},
       {600s, nullptr, false, {}},
       {610s, "WSJT-X", false, {}},
       {630s, nullptr, false, {back("WSJT-X")}},
       {750s, nullptr, false, {silent("WSJT-X", 610s)}}},
      // A restart between two ticks: the close, then the return.
      {{5s, "WSJT-X", true, {}},
       {10s, "WSJT-X", false, {}},
       {30s, nullptr, false, {closed("WSJT-X"), back("WSJT-X")}},
       {150s, nullptr, false, {silent("WSJT-X", 10s)}}},
      // Silent, back, closed, all between two ticks: in that order.
      {{0s, "WSJT-X", false, {}},
       {120s, nullptr, false, {silent("WSJT-X", 0s)}},
       {130s, "WSJT-X", false, {}},
       {140s, "WSJT-X", true, {}},
       {150s, nullptr, false, {back("WSJT-X"), closed("WSJT-X")}},
       {600s, nullptr, false, {}}},
      // A close after the warning: its line, no other warning.
      {{0s, "WSJT-X", false, {}},
       {120s, nullptr, false, {silent("WSJT-X", 0s)}},
       {200s, "WSJT-X", true, {}},
       {210s, nullptr, false, {closed("WSJT-X")}},
       {900s, nullptr, false, {}}},
      // Two programs followed apart; an id is escaped.
      {{0s, "WSJT-X", false, {}},
       {0s, "rig\n2", false, {}},
       {100s, "rig\n2", false, {}},
       {120s, nullptr, false, {silent("WSJT-X", 0s)}},
       {200s, "WSJT-X", true, {}},
       {210s, nullptr, false, {closed("WSJT-X")}},
       {220s, nullptr, false, {silent("rig\\x0a2", 100s)}}},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    ProgramSilenceCheck check(2min);
    for (const Step& s : runs[r]) {
      if (s.id) {
        check.heard(s.id, s.close, kStart + s.at);
        continue;
      }
      EXPECT_EQ(tickAt(check, s.at), s.lines) << "run " << r << " at " << s.at.count();
    }
  }
}

// 32 programs are followed; a new one takes the place of the one silent
// longest, never of one whose silence is told, and when every one's is, the
// first id left out is named once.
TEST(ProgramSilenceCheck, FollowsAtMost32Programs) {
  ProgramSilenceCheck check(2min);
  auto id = [](int i) { return "P" + std::to_string(i); };
  for (int i = 0; i < 32; ++i) check.heard(id(i), false, kStart + std::chrono::seconds(i));
  check.heard("NEW", false, kStart + 40s);  // P0 makes room
  check.heard(id(1), false, kStart + 41s);  // still followed: nobody makes room
  check.heard(id(0), false, kStart + 42s);  // P2 makes room
  std::vector<std::string> warned;
  for (int i = 3; i < 32; ++i) warned.push_back(silent(id(i), std::chrono::seconds(i)));
  EXPECT_EQ(tickAt(check, 151s), warned);

  // NEW, P1 and P0 are not told of yet: they make room, oldest first.
  check.heard("X", false, kStart + 152s);
  check.heard("Y", false, kStart + 153s);
  EXPECT_EQ(tickAt(check, 162s), (std::vector<std::string>{silent(id(0), 42s)}));
  check.heard("Z", false, kStart + 163s);  // X makes room, P0 being told of
  EXPECT_EQ(tickAt(check, 300s), (std::vector<std::string>{silent("Y", 153s), silent("Z", 163s)}));

  // Every followed program is told of: the 33rd is not followed.
  check.heard("W", false, kStart + 301s);
  check.heard("V", false, kStart + 302s);
  EXPECT_EQ(tickAt(check, 330s),
            (std::vector<std::string>{"ATTENZIONE: piu' di 32 programmi radio: W non seguito"}));
  check.heard("W", false, kStart + 331s);
  EXPECT_EQ(tickAt(check, 360s), (std::vector<std::string>{}));
  // A told one kept its place, so its return is told.
  check.heard(id(5), false, kStart + 361s);
  EXPECT_EQ(tickAt(check, 390s), (std::vector<std::string>{back(id(5))}));
}

TEST(GroupJoinCheck, NamesNewInterfacesAndTheLimitOnce) {
  const std::string kLimit = "ATTENZIONE: gruppo 239.255.0.1: troppe interfacce (";
  const char kNowhere[] =
      "ATTENZIONE: impossibile unirsi al gruppo multicast 239.255.0.1 su alcuna interfaccia: "
      "nessun datagramma arrivera'";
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
  ReportOutcomeCheck check;
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(check.upload(steps[i].outcome).value_or("-"), steps[i].line) << "step " << i;
  }
}

}  // namespace
