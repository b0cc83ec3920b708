// The lines that name a wrong set-up while the program runs, through the
// program built with short intervals (tramello_quick: ticks every 500 ms,
// the quiet-socket warning after 2 s): each line when the mistake is there,
// none in a correct set-up.

#include <signal.h>

#include <chrono>
#include <memory>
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

const char kKey[] = "SEGRETO-789";

// A quick copy against `serviceURL`, listening on a port of its own.
struct QuickRun {
  TramelloRun app{TRAMELLO_QUICK_BIN};
  int port = freeUdpPort();
  std::unique_ptr<Process> process;

  bool start(const std::string& serviceURL) {
    app.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                           R"("udp_bind":"127.0.0.1","insecure_tls":true})",
                           serviceURL.c_str(), kKey, port));
    process = app.start();
    return waitForText(app.dir() + "/tramello.log", "[stato] In ascolto UDP", 20s);
  }
  void send(const std::vector<uint8_t>& d) const {
    sendDatagram("127.0.0.1", port, std::string(d.begin(), d.end()));
  }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 10s) const {
    return waitForText(app.dir() + "/tramello.log", text, limit);
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    const std::string log = app.log();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  ~QuickRun() {
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(10s), 0);
    EXPECT_EQ(app.log().find(kKey), std::string::npos);
  }
};

std::vector<uint8_t> decodeOf(const std::string& call) {
  DecodeFields f;
  f.Message = "CQ " + call + " FN42";
  return decodeDatagram(f);
}

const char kQuiet[] =
    "ATTENZIONE: nessun datagramma ricevuto su 127.0.0.1:%d da 2 minuti: se il programma radio "
    "e' avviato, controlla l'indirizzo e la porta UDP impostati";
const char kArrived[] = "[stato] Datagrammi ricevuti dal programma radio";

TEST(SetupChecksE2ETest, QuietSocketIsNamedOnceAndItsEndToo) {
  LocalService service;
  QuickRun quiet, correct;
  ASSERT_TRUE(quiet.start(service.url())) << quiet.app.log();
  ASSERT_TRUE(correct.start(service.url())) << correct.app.log();
  correct.send(statusDatagram({}));  // a correct set-up hears the radio at once

  const std::string warning = format(kQuiet, quiet.port);
  ASSERT_TRUE(quiet.waitForLog(warning)) << quiet.app.log();
  std::this_thread::sleep_for(1500ms);  // three more ticks
  EXPECT_EQ(quiet.count(warning), 1u);
  quiet.send(statusDatagram({}));
  ASSERT_TRUE(quiet.waitForLog(kArrived)) << quiet.app.log();
  quiet.send(statusDatagram({}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.count(kArrived), 1u);

  // Its radio program fell silent after one datagram, which is another
  // line; the socket is never blamed.
  EXPECT_EQ(correct.count("ATTENZIONE: nessun datagramma"), 0u) << correct.app.log();
  EXPECT_EQ(correct.count(kArrived), 0u) << correct.app.log();
}

// The service answers the report batches 500, then goes away, then comes
// back answering 200 on the same port: one line for each change of kind,
// none for batches that fail like the one before.
TEST(SetupChecksE2ETest, ReportFailuresAreNamedAtEachChangeOfKind) {
  const int servicePort = freeTcpPort();
  TempDir dir;
  auto serviceAnswering = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--port", std::to_string(servicePort)};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions opts;
    opts.stdoutPath = dir.file("service.out");
    auto p = std::make_unique<Process>(ONDIVIA_LOCAL_BIN, args, opts);
    EXPECT_TRUE(waitForText(opts.stdoutPath, "listening on ", 10s));
    return p;
  };
  const std::string url = "https://127.0.0.1:" + std::to_string(servicePort);
  const char kFailed[] = "ATTENZIONE: invio dei report di ricezione fallito: ";
  const char kBack[] = "[stato] Report di ricezione di nuovo inviati";

  LocalService healthy;
  QuickRun refused, correct;
  auto service = serviceAnswering({"--answer", "/api/reports=500"});
  ASSERT_TRUE(refused.start(url)) << refused.app.log();
  ASSERT_TRUE(correct.start(healthy.url())) << correct.app.log();
  int station = 0;
  // New stations for the next tick's batch, to both runs.
  auto batch = [&] {
    for (int i = 0; i < 3; ++i) {
      auto d = decodeOf("K" + std::to_string(station % 10) + "AB" +
                        std::string(1, static_cast<char>('A' + station / 10)));
      ++station;
      refused.send(d);
      correct.send(d);
    }
  };
  refused.send(statusDatagram({}));
  correct.send(statusDatagram({}));

  batch();
  ASSERT_TRUE(refused.waitForLog(std::string(kFailed) + "HTTP 500")) << refused.app.log();
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kFailed), 1u) << refused.app.log();

  service.reset();  // gone: a transport failure, a kind of its own
  batch();
  ASSERT_TRUE(refused.waitForLog(std::string(kFailed) + "richiesta fallita")) << refused.app.log();
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kFailed), 2u) << refused.app.log();

  service = serviceAnswering({});
  batch();
  ASSERT_TRUE(refused.waitForLog(kBack)) << refused.app.log();
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kBack), 1u) << refused.app.log();
  EXPECT_EQ(refused.count(kFailed), 2u) << refused.app.log();

  EXPECT_TRUE(healthy.waitForRequests(3, 5s));
  EXPECT_EQ(correct.count(kFailed), 0u) << correct.app.log();
  EXPECT_EQ(correct.count(kBack), 0u) << correct.app.log();
}

}  // namespace
