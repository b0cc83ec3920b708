// Catching up from the radio program's own log through the built program:
// the test build ticks every 500 ms and holds a record read while it
// listens 3 s for its datagram. The logs are written as WSJT-X writes
// them: its header, one record per line, lower-case tags.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

const char kHeader[] =
    "WSJT-X ADIF Export\n<adif_ver:5>3.1.0\n<programid:6>WSJT-X\n<programversion:5>2.6.1\n"
    "<EOH>\n";

// One record as WSJT-X appends it, for a contact at 12:MM:00 on 2023-02-24.
std::string record(const std::string& call, int minute, const std::string& grid = "FN42") {
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "12%02d00", minute);
  return "<call:" + std::to_string(call.size()) + ">" + call +
         " <gridsquare:" + std::to_string(grid.size()) + ">" + grid +
         " <mode:3>FT8 <rst_sent:3>-12 <rst_rcvd:3>-08 <qso_date:8>20230224 <time_on:6>" + hhmm +
         " <qso_date_off:8>20230224 <time_off:6>" + hhmm +
         " <band:3>20m <freq:9>14.074000 <station_callsign:4>N0CA <my_gridsquare:4>JN45 <eor>\n";
}

// The body the QSO Logged datagram of the same contact gives.
std::string body(const std::string& call, int minute, const std::string& grid = "FN42") {
  char at[32];
  std::snprintf(at, sizeof at, "2023-02-24T12:%02d:00Z", minute);
  return R"({"call":")" + call + R"(","grid":")" + grid +
         R"(","freq":14074000,"mode":"FT8","rst_sent":"-12","rst_rcvd":"-08","datetime":")" + at +
         R"(","comment":""})";
}

std::string datagram(const std::string& call, int minute) {
  QSOLoggedFields f;
  f.DxCall = call;
  f.TimeOn = {julianDay(2023, 2, 24), static_cast<uint32_t>((12 * 60 + minute) * 60000), 1, 0};
  f.TimeOff = f.TimeOn;
  auto bytes = qsoLoggedDatagram(f);
  return std::string(bytes.begin(), bytes.end());
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}
void replaceFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  std::ofstream(temp, std::ios::binary) << text;
  ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
}

std::vector<std::string> qsoBodies(const LocalService& svc) {
  std::vector<std::string> out;
  for (const auto& r : svc.requests()) {
    if (r.Path == "/api/qso") out.push_back(r.Body);
  }
  return out;
}

class CatchupE2ETest : public E2ETest {};

// First sight, a stop, running, a rewrite and a replacement, one
// configuration through them all.
TEST_F(CatchupE2ETest, EachContactOnceWhateverTheLogDoes) {
  LocalService service;
  TramelloRun& app = copy(TRAMELLO_QUICK_BIN);
  const std::string log = app.work().path() + "/wsjtx_log.adi";
  const std::string old = std::string(kHeader) + record("OH2AA", 1) + record("DL1BB", 2);
  std::ofstream(log, std::ios::binary) << old;
  const ConfigMembers members = {{"adif_log", "\"" + log + "\""}};

  // First sight: the old records are counted, none sent.
  ASSERT_TRUE(app.startListening(service.url(), members));
  EXPECT_TRUE(app.waitForLog("Log " + log +
                             ": 2 contatti gia' presenti, non inviati; da ora ogni nuovo contatto "
                             "sara' inviato anche se Tramello non era in ascolto"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(qsoBodies(service).size(), 0u);
  ASSERT_EQ(app.stop(), 0);

  // Logged while stopped: sent at the next start, each once, as its
  // datagram would have been.
  append(log, record("K1ABC", 3) + record("W1AW", 4, ""));
  ASSERT_TRUE(app.startListening(service.url(), members));
  EXPECT_TRUE(app.waitForLog("Log " + log + ": 2 contatti recuperati"));
  EXPECT_EQ(app.count("QSO recuperato dal log: K1ABC  FN42  14.074000 MHz  2023-02-24T12:03:00Z"),
            1u);
  ASSERT_TRUE(service.waitForRequests(4, 20s));  // two pings, two contacts
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(qsoBodies(service), (std::vector<std::string>{body("K1ABC", 3), body("W1AW", 4, "")}));

  // While running: a contact whose datagram came is not sent again from
  // the log; one whose datagram never comes is sent after the wait.
  app.send(datagram("JA1CC", 5));
  ASSERT_TRUE(app.waitUntil([&] { return qsoBodies(service).size() == 3; }, "the datagram"));
  EXPECT_EQ(qsoBodies(service).back(), body("JA1CC", 5));
  const auto appended = std::chrono::steady_clock::now();
  append(log, record("JA1CC", 5) + record("VK2DD", 6));
  ASSERT_TRUE(
      app.waitUntil([&] { return qsoBodies(service).size() == 4; }, "the caught-up contact"));
  EXPECT_GE(std::chrono::steady_clock::now() - appended, 3s);
  EXPECT_EQ(qsoBodies(service).back(), body("VK2DD", 6));
  // Its datagram coming late, as a radio program's replay: not again.
  app.send(datagram("VK2DD", 6));
  EXPECT_TRUE(app.waitForLog("  -> gia' inviato o in attesa: non inviato di nuovo"));

  // Rewritten with its old records, then replaced by a new file holding
  // them: nothing again.
  const std::string all = std::string(kHeader) + record("OH2AA", 1) + record("DL1BB", 2) +
                          record("K1ABC", 3) + record("W1AW", 4, "") + record("JA1CC", 5) +
                          record("VK2DD", 6);
  { std::ofstream(log, std::ios::binary | std::ios::trunc) << kHeader; }
  std::this_thread::sleep_for(1s);
  append(log, all.substr(sizeof kHeader - 1));
  EXPECT_TRUE(app.waitForLog("Log " + log +
                             ": riscritto o sostituito; saranno inviati solo i contatti piu' "
                             "recenti dell'ultimo letto"));
  replaceFile(log, all);
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(qsoBodies(service).size(), 4u);
  EXPECT_GE(app.count("riscritto o sostituito"), 2u);

  // And across a stop, the ledger and the read point hold.
  ASSERT_EQ(app.stop(), 0);
  ASSERT_TRUE(app.startListening(service.url(), members));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(qsoBodies(service).size(), 4u);
}

// A log missing at first sight: every record it gets later is new.
TEST_F(CatchupE2ETest, MissingLogThatAppearsLaterIsSent) {
  LocalService service;
  TramelloRun& app = copy(TRAMELLO_QUICK_BIN);
  const std::string log = app.work().path() + "/wsjtx_log.adi";
  ASSERT_TRUE(app.startListening(service.url(), {{"adif_log", "[\"" + log + "\"]"}}));
  EXPECT_TRUE(app.waitForLog("Log " + log +
                             ": non ancora presente; ogni contatto che vi sara' scritto sara' "
                             "inviato"));
  std::ofstream(log, std::ios::binary) << kHeader << record("K1ABC", 7);
  ASSERT_TRUE(app.waitUntil([&] { return qsoBodies(service).size() == 1; }, "the contact"));
  EXPECT_EQ(qsoBodies(service)[0], body("K1ABC", 7));
  EXPECT_EQ(app.count("QSO recuperato dal log: K1ABC"), 1u);
}

}  // namespace
