// station_call through the built program: a contact or a radio program of
// another station is set aside, one line each, and a radio program's
// station is named in the log with or without the setting. Uses
// tramello_quick, whose flusher ticks every 500 ms.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QSOLoggedFields contact(const std::string& call, const std::string& id = "tramello_send") {
  QSOLoggedFields f;
  f.DxCall = call;
  f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
  f.TimeOff = {julianDay(2023, 2, 24), 12 * 3600000 + 5 * 60000, 1, 0};
  f.Id = id;
  return f;
}

QSOLoggedFields madeBy(const std::string& call, const std::string& myCall) {
  QSOLoggedFields f = contact(call);
  f.Rest = true;
  f.OperatorCall = "OP1";
  f.MyCall = myCall;
  return f;
}

std::vector<uint8_t> status(const std::string& id, const std::string& deCall) {
  return statusDatagram({.DeCall = deCall, .Id = id});
}

std::vector<uint8_t> decode(const std::string& id, const std::string& message) {
  DecodeFields f;
  f.Id = id;
  f.Message = message;
  return decodeDatagram(f);
}

std::string body(const std::string& call) {
  return R"({"call":")" + call +
         R"(","grid":"FN42","freq":14074000,"mode":"FT8","rst_sent":"-12",)"
         R"("rst_rcvd":"-08","datetime":"2023-02-24T12:00:00Z","comment":""})";
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> bodiesOf(const LocalService& service, const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : service.requests()) {
    if (r.Path == path) out.push_back(r.Body);
  }
  return out;
}

class StationCallE2ETest : public E2ETest {};

TEST_F(StationCallE2ETest, OtherStationsContactsAndReportsAreSetAside) {
  LocalService service;
  TramelloRun& run = copy(TRAMELLO_QUICK_BIN);
  ASSERT_TRUE(run.startListening(service.url(), {{"udp_bind", "\"127.0.0.1\""},
                                                 {"retry_failed", "true"},
                                                 {"station_call", R"(["IZ2XYZ","IZ2XYZ/P"])"}}));
  const std::string calls = "IZ2XYZ, IZ2XYZ/P";
  const std::string refused = run.dir() + "/outbox/rifiutati";

  // Another station's My call: logged, set aside, never uploaded.
  run.send(qsoLoggedDatagram(madeBy("K1ABC", "IZ9ZZZ")));
  ASSERT_TRUE(run.waitForLog("ATTENZIONE: contatto K1ABC fatto da IZ9ZZZ, non da " + calls +
                             ": non inviato a questo account"));
  // Ours in another case, none, and one cut inside the new fields: uploaded.
  run.send(qsoLoggedDatagram(madeBy("W9XYZ", "iz2xyz/p")));
  run.send(qsoLoggedDatagram(contact("I2ABC")));
  std::vector<uint8_t> cut = qsoLoggedDatagram(madeBy("DL1ABC", "IZ2XYZ"));
  const std::string text(cut.begin(), cut.end());
  cut.resize(text.rfind("IZ2XYZ") + 3);
  run.send(cut);
  ASSERT_TRUE(run.waitForLog("[stato] DL1ABC inviato — 3 QSO"));
  EXPECT_EQ(bodiesOf(service, "/api/qso"),
            (std::vector<std::string>{body("W9XYZ"), body("I2ABC"), body("DL1ABC")}));

  auto lines = run.messages();
  auto logged = std::find(lines.begin(), lines.end(),
                          "QSO loggato: K1ABC  FN42  14.074000 MHz  2023-02-24T12:00:00Z");
  ASSERT_NE(logged, lines.end()) << run.log();
  ASSERT_GE(lines.end() - logged, 3);
  EXPECT_EQ(logged[1], "ATTENZIONE: contatto K1ABC fatto da IZ9ZZZ, non da " + calls +
                           ": non inviato a questo account");
  const auto files = filesIn(refused);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(logged[2], "  -> conservato in " + refused + "/" + files[0]);
  const std::string entry = readFile(refused + "/" + files[0]);
  EXPECT_NE(
      entry.find(R"x("refused_reason": "fatto da IZ9ZZZ, non da IZ2XYZ, IZ2XYZ/P (station_call)")x"),
      std::string::npos)
      << entry;
  EXPECT_EQ(run.count("[stato] K1ABC inviato"), 0u);

  // A radio program of another station: named, its decodes left out from
  // then on, and its contacts without a My call set aside. Each call is
  // named once, the other station's warning once per program.
  const size_t mark = run.mark();
  for (const auto& d : {
           status("other", ""),                // a dial, no DE call
           decode("other", "CQ EA8ABC IL18"),  // before its first DE call: reported
           status("other", "IZ9ZZZ"),
           status("tramello_send", "IZ2XYZ"),
           decode("other", "CQ K1ABC FN42"),
           status("other", "IZ9ZZZ"),
           decode("tramello_send", "CQ I2ABC JN45"),
           status("other", "IZ8AAA"),
           decode("other", "CQ DL1ABC JO62"),
       }) {
    run.send(d);
  }
  run.send(qsoLoggedDatagram(contact("JA1ABC", "other")));
  ASSERT_TRUE(run.waitForLog("ATTENZIONE: contatto JA1ABC fatto da IZ8AAA", 10s, mark));
  // The flusher ticks every 500 ms: the reports may come in several uploads.
  ASSERT_TRUE(run.waitUntil(
      [&] {
        std::string all;
        for (const std::string& b : bodiesOf(service, "/api/reports")) all += b;
        return all.find("I2ABC") != std::string::npos;
      },
      "the reports uploaded"));
  std::this_thread::sleep_for(1500ms);
  std::string reports;
  for (const std::string& b : bodiesOf(service, "/api/reports")) reports += b;
  EXPECT_NE(reports.find(R"({"call":"EA8ABC","grid":"IL18","band":"20m")"), std::string::npos);
  for (const char* left : {"K1ABC", "DL1ABC"}) {
    EXPECT_EQ(reports.find(left), std::string::npos) << left << " in " << reports;
  }
  const std::string otherLine =
      "ATTENZIONE: il programma radio other e' della stazione IZ9ZZZ, non di " + calls +
      ": i suoi contatti e report non sono inviati a questo account";
  auto after = run.messages(mark);
  for (const std::string& line :
       {std::string("[stato] Programma radio other: stazione IZ9ZZZ"),
        std::string("[stato] Programma radio tramello_send: stazione IZ2XYZ"),
        std::string("[stato] Programma radio other: stazione IZ8AAA"), otherLine}) {
    EXPECT_EQ(std::count(after.begin(), after.end(), line), 1) << line << "\n" << run.log();
  }
  EXPECT_EQ(run.count("e' della stazione"), 1u);
  EXPECT_EQ(filesIn(refused).size(), 2u);
  EXPECT_EQ(bodiesOf(service, "/api/qso").size(), 3u);

  // Moved back by hand, a set-aside contact is sent at the next start.
  ASSERT_EQ(run.stop(), 0);
  for (const std::string& f : filesIn(refused)) {
    fs::rename(refused + "/" + f, run.dir() + "/outbox/" + f);
  }
  ASSERT_TRUE(run.startListening(
      service.url(),
      {{"udp_bind", "\"127.0.0.1\""}, {"retry_failed", "true"}, {"station_call", R"("IZ2XYZ")"}}));
  ASSERT_TRUE(run.waitUntil([&] { return bodiesOf(service, "/api/qso").size() == 5; },
                            "the two contacts moved back sent"));
  EXPECT_EQ(filesIn(refused).size(), 0u);
  EXPECT_EQ(filesIn(run.dir() + "/outbox").size(), 0u);
}

// Without station_call a program's station is only named, and its decodes
// and contacts go to this account as before.
TEST_F(StationCallE2ETest, WithoutTheSettingStationsAreNamedOnly) {
  LocalService service;
  TramelloRun& run = copy(TRAMELLO_QUICK_BIN);
  ASSERT_TRUE(run.startListening(service.url(), {{"udp_bind", "\"127.0.0.1\""}}));
  for (const auto& d : {status("WSJT-X", "IZ9ZZZ"), status("WSJT-X", "IZ9ZZZ"),
                        decode("WSJT-X", "CQ K1ABC FN42"), status("WSJT-X", "")}) {
    run.send(d);
  }
  run.send(qsoLoggedDatagram(madeBy("W9XYZ", "IZ9ZZZ")));
  ASSERT_TRUE(run.waitForLog("[stato] W9XYZ inviato — 1 QSO"));
  ASSERT_TRUE(service.waitForRequests(3, 10s));
  EXPECT_EQ(run.count("[stato] Programma radio WSJT-X: stazione IZ9ZZZ"), 1u);
  EXPECT_EQ(run.count("[stato] Programma radio"), 1u);
  EXPECT_EQ(run.count("ATTENZIONE"), 0u) << run.log();
  EXPECT_EQ(bodiesOf(service, "/api/reports").size(), 1u);
}

}  // namespace
