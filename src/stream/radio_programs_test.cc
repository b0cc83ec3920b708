#include "stream/radio_programs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const MonoClock::time_point kStart = MonoClock::time_point() + 1000h;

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

std::vector<std::string> tickAt(RadioPrograms& programs, std::chrono::seconds at) {
  return programs.tick(kStart + at, kWallStart + at);
}

// A step: a datagram from `id` (a Close when `close`), or, with no id, a
// tick and the lines it gives.
struct Step {
  std::chrono::seconds at;
  const char* id;
  bool close;
  std::vector<std::string> lines;
};

TEST(RadioPrograms, TellsEachSilenceCloseAndReturnOnce) {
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
    RadioPrograms check(2min);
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
TEST(RadioPrograms, FollowsAtMost32Programs) {
  RadioPrograms check(2min);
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

sockaddr_storage v4(uint16_t port) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// A datagram from `id` at kStart + `at`, from `port` (0: no address), a
// Status on `dialHz` when that is not 0.
void hear(RadioPrograms& t, const std::string& id, std::chrono::seconds at, uint16_t port = 0,
          uint64_t dialHz = 0, bool close = false) {
  const sockaddr_storage from = v4(port);
  t.heard(id, close, kStart + at, port ? reinterpret_cast<const sockaddr*>(&from) : nullptr,
          port ? sizeof(sockaddr_in) : 0);
  if (dialHz) t.noteStatus(dialHz);
}

uint64_t dialOf(const RadioPrograms& t, const std::string& id) {
  RadioProgram p;
  return t.find(id, p) ? p.DialHz : 0;
}

// The port replies to `id` go to, or -1 when they are dropped.
int replyPort(const RadioPrograms& t, const std::string& id) {
  sockaddr_storage to{};
  socklen_t len = 0;
  if (!t.replyAddress(id, to, len)) return -1;
  EXPECT_EQ(len, sizeof(sockaddr_in));
  return ntohs(reinterpret_cast<const sockaddr_in&>(to).sin_port);
}

// Each program keeps the dial of its own last Status and the address of its
// own last datagram, whatever the others send in between, within a batch
// (one time) as across batches.
TEST(RadioPrograms, EachProgramKeepsItsDialAndAddress) {
  RadioPrograms t(2min);
  EXPECT_EQ(dialOf(t, "a"), 0u);
  hear(t, "a", 0s, 1000);  // a Decode before any Status: dial 0
  EXPECT_EQ(dialOf(t, "a"), 0u);
  EXPECT_EQ(replyPort(t, "a"), 1000);
  hear(t, "a", 0s, 1000, 14074000);
  hear(t, "b", 0s, 2000, 7074000);
  hear(t, "a", 0s, 1001);  // the same batch, another port: a restart
  hear(t, "a", 0s, 0);     // no address known: the last one stays
  EXPECT_EQ(dialOf(t, "a"), 14074000u);
  EXPECT_EQ(dialOf(t, "b"), 7074000u);
  EXPECT_EQ(replyPort(t, "a"), 1001);
  EXPECT_EQ(replyPort(t, "b"), 2000);
  hear(t, "a", 1s, 1001, 21074000);
  hear(t, "b", 1s, 2000);
  EXPECT_EQ(dialOf(t, "a"), 21074000u);
  EXPECT_EQ(dialOf(t, "b"), 7074000u);
  // Ids are bytes: case and prefixes matter; a look-up creates nothing.
  for (const std::string& other : {std::string("A"), std::string("a\0", 2), std::string()}) {
    EXPECT_EQ(dialOf(t, other), 0u);
    EXPECT_EQ(replyPort(t, other), -1);
  }
  hear(t, "c", 2s);  // heard, but never from a known address
  EXPECT_EQ(replyPort(t, "c"), -1);
  EXPECT_EQ(t.size(), 3u);
}

// At 32 programs a new one takes the place of the one heard longest ago
// (by any datagram), unless that one's Close is not told yet; the others
// keep their dial and address, and one that made room comes back afresh.
TEST(RadioPrograms, The33rdTakesThePlaceOfTheOneHeardLongestAgo) {
  struct Case {
    const char* what;
    bool firstCloses;                // P0 sends a Close just after its first datagram
    std::vector<std::string> again;  // heard again after the 32, in the 33rd's batch
    const char* gone;
  };
  const Case cases[] = {
      {"the first heard", false, {}, "P0"},
      {"heard again", false, {"P0"}, "P1"},
      {"heard again twice", false, {"P1", "P0"}, "P2"},
      {"a Close not yet told keeps its place", true, {}, "P1"},
  };
  auto id = [](int i) { return "P" + std::to_string(i); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RadioPrograms t(2min);
    for (int i = 0; i < 32; ++i) {
      hear(t, id(i), std::chrono::seconds(2 * i), static_cast<uint16_t>(2000 + i), 1000 + i);
      if (i == 0 && c.firstCloses) hear(t, id(i), 1s, 0, 0, true);
    }
    for (const std::string& a : c.again) hear(t, a, 70s);
    hear(t, "NEW", 70s, 9000, 9000);
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(replyPort(t, c.gone), -1);
    EXPECT_EQ(dialOf(t, "NEW"), 9000u);
    EXPECT_EQ(replyPort(t, "NEW"), 9000);
    for (int i = 0; i < 32; ++i) {
      if (id(i) == c.gone) continue;
      EXPECT_EQ(dialOf(t, id(i)), 1000u + i) << id(i);
      EXPECT_EQ(replyPort(t, id(i)), 2000 + i) << id(i);
    }
    hear(t, c.gone, 71s);
    EXPECT_EQ(dialOf(t, c.gone), 0u) << "back afresh";
  }
}

// Within a second of the last write only the time waits: a new address is
// written at once, and so are a Close and the datagram after it.
TEST(RadioPrograms, WritesAtOnceAllButTheTime) {
  RadioPrograms t(2min);
  const sockaddr_storage a = v4(1000), b = v4(1001);
  auto at = [](std::chrono::milliseconds ms) { return kStart + ms; };
  t.heard("a", false, at(0ms), reinterpret_cast<const sockaddr*>(&a), sizeof(sockaddr_in));
  t.heard("a", false, at(100ms), reinterpret_cast<const sockaddr*>(&b), sizeof(sockaddr_in));
  EXPECT_EQ(replyPort(t, "a"), 1001);
  t.heard("a", true, at(200ms));
  t.heard("a", false, at(300ms), reinterpret_cast<const sockaddr*>(&b), sizeof(sockaddr_in));
  EXPECT_EQ(t.tick(at(400ms), kWallStart), (std::vector<std::string>{closed("a"), back("a")}));
  t.heard("a", false, at(500ms));
  EXPECT_EQ(t.tick(at(600ms), kWallStart), (std::vector<std::string>{}));
}

// When no program can make room, the 33rd is not followed: no dial, no
// address, and its Status moves nobody else's dial.
TEST(RadioPrograms, A33rdNotFollowedTouchesNoOther) {
  RadioPrograms t(2min);
  for (int i = 0; i < 32; ++i) {
    const std::string id = "P" + std::to_string(i);
    hear(t, id, 0s, static_cast<uint16_t>(2000 + i), 1000 + i);
    hear(t, id, 1s, 0, 0, true);
  }
  EXPECT_EQ(t.heard("NEW", false, kStart + 2s), nullptr);
  t.noteStatus(9000);
  hear(t, "NEW", 2s, 9000, 9000);  // the same batch: a repeat
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(replyPort(t, "NEW"), -1);
  EXPECT_EQ(dialOf(t, "P31"), 1031u);
  EXPECT_EQ(replyPort(t, "P31"), 2031);
}

}  // namespace

namespace {

// A program's station: named at its first DE call and at each change, the
// other station's warning once per program, case not counting, texts
// escaped; a program forgotten takes its station with it.
TEST(RadioPrograms, StationOfEachProgram) {
  using Lines = std::vector<std::string>;
  const std::string other = ": i suoi contatti e report non sono inviati a questo account";
  RadioPrograms programs(2min);
  programs.setStationCalls({"IZ2XYZ", "IZ2XYZ/P"});
  auto status = [&](const std::string& id, const std::string* deCall, std::chrono::seconds at) {
    programs.heard(id, false, kStart + at);
    return programs.noteStatus(14074000, deCall);
  };
  const std::string ours = "iz2xyz/p", theirs = "IZ9ZZZ", changed = "IZ8\nAAA";
  EXPECT_EQ(status("A", nullptr, 0s), Lines{});
  EXPECT_EQ(status("A", &ours, 1s), Lines{"[stato] Programma radio A: stazione iz2xyz/p"});
  EXPECT_EQ(status("A", &ours, 2s), Lines{});
  EXPECT_EQ(status("A", nullptr, 3s), Lines{}) << "a Status without DE call changes nothing";
  RadioProgram a;
  ASSERT_TRUE(programs.find("A", a));
  EXPECT_FALSE(a.OtherStation);
  EXPECT_EQ(status("B\t", &theirs, 4s),
            (Lines{"[stato] Programma radio B\\x09: stazione IZ9ZZZ",
                   "ATTENZIONE: il programma radio B\\x09 e' della stazione IZ9ZZZ, non di "
                   "IZ2XYZ, IZ2XYZ/P" +
                       other}));
  EXPECT_EQ(status("B\t", &changed, 5s),
            Lines{"[stato] Programma radio B\\x09: stazione IZ8\\x0aAAA"});
  EXPECT_EQ(status("B\t", &ours, 6s), Lines{"[stato] Programma radio B\\x09: stazione iz2xyz/p"});
  ASSERT_TRUE(programs.find("B\t", a));
  EXPECT_FALSE(a.OtherStation) << "back to our station";

  // Without station_call a station is named only.
  RadioPrograms plain(2min);
  plain.heard("C", false, kStart);
  EXPECT_EQ(plain.noteStatus(14074000, &theirs),
            Lines{"[stato] Programma radio C: stazione IZ9ZZZ"});
  ASSERT_TRUE(plain.find("C", a));
  EXPECT_FALSE(a.OtherStation);
}

}  // namespace
