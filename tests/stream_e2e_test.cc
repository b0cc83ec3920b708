// The radio program's stream as the built program hears it: which radio
// programs fell silent or closed, said once each, through tramello_quick
// (ticks every 500 ms, a silence after 2 s).

#include <signal.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const char kKey[] = "SEGRETO-STREAM";

// A copy of tramello (tramello_quick unless told) with a port of its own,
// stopped by its PID at the end; it must have written the key nowhere.
struct StreamRun {
  explicit StreamRun(const std::string& binary = TRAMELLO_QUICK_BIN) : app(binary) {}
  TramelloRun app;
  int port = freeUdpPort();
  std::unique_ptr<Process> process;

  // Starts it bound to `bind` and waits for its listening line.
  bool start(const std::string& serviceURL, const std::string& bind = "127.0.0.1") {
    app.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                           R"("udp_bind":"%s","insecure_tls":true})",
                           serviceURL.c_str(), kKey, port, bind.c_str()));
    process = app.start();
    return waitForLog("[stato] In ascolto UDP");
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return waitForText(app.dir() + "/tramello.log", text, limit);
  }
  // The messages of the log, without their date and time, that contain
  // `part`.
  Lines messagesWith(const std::string& part) const {
    Lines out;
    std::istringstream in(app.log());
    for (std::string line; std::getline(in, line);) {
      if (line.size() > 20 && line.find(part) != std::string::npos) out.push_back(line.substr(20));
    }
    return out;
  }
  ~StreamRun() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(10s), 0);
    for (const std::string& text : {app.log(), app.stdoutText(), app.stderrText()}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
  }
};

// A datagram of `type` with nothing after the header: a Heartbeat (0) or a
// Close (6) as far as Tramello reads them.
std::string headerOnly(uint32_t type, const std::string& id) {
  WireWriter w;
  w.header(type, id);
  return std::string(w.bytes.begin(), w.bytes.end());
}

// Keeps sending a Heartbeat from `id` every 300 ms for `how long`.
void heartbeats(const StreamRun& run, const std::string& id, std::chrono::milliseconds howLong) {
  for (auto end = std::chrono::steady_clock::now() + howLong;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(300ms)) {
    sendDatagram("127.0.0.1", run.port, headerOnly(0, id));
  }
}

// Two radio programs on one port: rig1 goes quiet, comes back, closes and
// comes back again, while rig2 keeps sending and is never named. Each line
// comes once, at the tick after what it tells of.
TEST(StreamE2ETest, RadioProgramsAreFollowedApartAndEachChangeIsToldOnce) {
  LocalService service;
  StreamRun run;
  ASSERT_TRUE(run.start(service.url())) << run.app.log();
  const std::string quiet = "ATTENZIONE: il programma radio rig1 tace da 2 minuti";
  const std::string back = "[stato] Datagrammi di nuovo ricevuti da rig1";
  const std::string closed = "[stato] Programma radio chiuso: rig1";

  sendDatagram("127.0.0.1", run.port, headerOnly(0, "rig1"));
  heartbeats(run, "rig2", 3500ms);  // rig1's silence is told within this
  ASSERT_TRUE(run.waitForLog(quiet, 1s)) << run.app.log();
  sendDatagram("127.0.0.1", run.port, headerOnly(0, "rig1"));
  ASSERT_TRUE(run.waitForLog(back, 2s)) << run.app.log();
  sendDatagram("127.0.0.1", run.port, headerOnly(6, "rig1"));
  // Longer than a silence: after a Close there is no warning.
  heartbeats(run, "rig2", 3500ms);
  sendDatagram("127.0.0.1", run.port, headerOnly(1, "rig1"));  // a Status, even cut short
  heartbeats(run, "rig2", 1000ms);

  const Lines rig1 = run.messagesWith("rig1");
  ASSERT_EQ(rig1.size(), 4u) << run.app.log();
  EXPECT_TRUE(
      std::regex_match(rig1[0], std::regex("ATTENZIONE: il programma radio rig1 tace da 2 "
                                           "minuti \\(ultimo datagramma alle \\d\\d:\\d\\d\\)"
                                           ": si e' fermato o ha cambiato indirizzo\\?")))
      << rig1[0];
  EXPECT_EQ(Lines(rig1.begin() + 1, rig1.end()), (Lines{back, closed, back}));
  EXPECT_EQ(run.messagesWith("rig2"), Lines{}) << run.app.log();
}

}  // namespace
