// Several radio programs on one port, through the built program: each sends
// with its own id (tramello_send --id), and every report carries the band
// and frequency of its own program's dial. Uses the real 30 s flusher
// interval, so about half a minute; the cases run side by side.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"

namespace {

using namespace std::chrono_literals;

// One datagram as tramello_send's command line, after --host and --port.
using Command = std::vector<std::string>;

struct Case {
  const char* what;
  std::vector<Command> sent;
  std::string body;  // of the one report upload
};

Command status(const std::string& id, const std::string& dialHz) {
  return {"--id", id, "status", dialHz};
}
Command decode(const std::string& id, const std::string& snr, const std::string& deltaHz,
               const std::string& message) {
  return {"--id", id, "decode", snr, deltaHz, message};
}

class RadioProgramsE2ETest : public E2ETest {};

TEST_F(RadioProgramsE2ETest, EachReportTakesItsOwnProgramsDial) {
  const Case cases[] = {
      {"two programs, 20 m and 40 m, interleaved",
       {
           status("WSJT-X - IC7300", "14074000"),
           decode("WSJT-X - IC7300", "-12", "1512", "CQ K1ABC FN42"),
           status("WSJT-X - FT991", "7074000"),
           decode("WSJT-X - IC7300", "-3", "800", "K1ABC W9XYZ EN37"),
           decode("WSJT-X - FT991", "-12", "1512", "CQ K1ABC FN42"),   // another band: reported
           decode("WSJT-X - IC7300", "-10", "1512", "CQ K1ABC FN42"),  // repeat on 20 m
           decode("WSJT-X - FT991", "5", "2100", "CQ DX I2ABC JN45"),
           decode("other", "1", "1750", "CQ EA8ABC IL18"),  // no Status from it: dial 0
           status("WSJT-X - FT991", "7074000"),
           decode("WSJT-X - IC7300", "-7", "1210", "W9XYZ DL1ABC RR73"),
       },
       R"({"reports":[)"
       R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true},)"
       R"({"call":"W9XYZ","grid":"EN37","band":"20m","freqMHz":14.0748,"snr":-3,"cq":false},)"
       R"({"call":"K1ABC","grid":"FN42","band":"40m","freqMHz":7.075512,"snr":-12,"cq":true},)"
       R"({"call":"I2ABC","grid":"JN45","band":"40m","freqMHz":7.0761,"snr":5,"cq":true},)"
       R"({"call":"DL1ABC","grid":"","band":"20m","freqMHz":14.07521,"snr":-7,"cq":false})"
       R"(]})"},
      // One program alone, whatever its id: the bodies of a single dial,
      // the last Status's.
      {"one program",
       {
           status("WSJT-X", "14074000"),
           decode("WSJT-X", "-12", "1512", "CQ K1ABC FN42"),
           decode("WSJT-X", "-3", "800", "K1ABC W9XYZ EN37"),
           decode("WSJT-X", "-10", "1512", "CQ K1ABC FN42"),
           status("WSJT-X", "7074000"),
           decode("WSJT-X", "-12", "1512", "CQ K1ABC FN42"),
       },
       R"({"reports":[)"
       R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true},)"
       R"({"call":"W9XYZ","grid":"EN37","band":"20m","freqMHz":14.0748,"snr":-3,"cq":false},)"
       R"({"call":"K1ABC","grid":"FN42","band":"40m","freqMHz":7.075512,"snr":-12,"cq":true})"
       R"(]})"},
  };

  std::vector<std::unique_ptr<LocalService>> services;
  std::vector<TramelloRun*> runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LocalService& service = *services.emplace_back(std::make_unique<LocalService>());
    TramelloRun& run = *runs.emplace_back(&copy());
    ASSERT_TRUE(run.startListening(service.url(), {{"udp_bind", "\"127.0.0.1\""}}));
    for (const Command& command : c.sent) {
      std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(run.port())};
      args.insert(args.end(), command.begin(), command.end());
      Process send(TRAMELLO_SEND_BIN, args);
      ASSERT_EQ(send.wait(10s), 0) << command[3];
    }
  }

  // The first tick comes 30 s after each start.
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const LocalService& service = *services[i];
    ASSERT_TRUE(service.waitForRequests(2, 45s));
    std::this_thread::sleep_for(200ms);
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Path, "/api/reports");
    EXPECT_EQ(requests[1].Body, cases[i].body);
    EXPECT_EQ(runs[i]->stop(), 0);
  }
}

}  // namespace
