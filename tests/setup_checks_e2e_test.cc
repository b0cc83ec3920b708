// The lines that name a wrong set-up while the program runs, through the
// program built with short intervals (tramello_quick: ticks every 500 ms,
// the quiet-socket warning after 2 s): each line when the mistake is there,
// none in a correct set-up.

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

// Quick copies, each against its own service and listening on a port of
// its own.
class SetupChecksE2ETest : public E2ETest {
 protected:
  TramelloRun& quickCopy() { return copy(TRAMELLO_QUICK_BIN); }
};

const ConfigMembers kOnLoopback = {{"udp_bind", "\"127.0.0.1\""}};

std::vector<uint8_t> decodeOf(const std::string& call) {
  DecodeFields f;
  f.Message = "CQ " + call + " FN42";
  return decodeDatagram(f);
}

const char kQuiet[] =
    "ATTENZIONE: nessun datagramma ricevuto su 127.0.0.1:%d da 2 minuti: se il programma radio "
    "e' avviato, controlla l'indirizzo e la porta UDP impostati";
const char kArrived[] = "[stato] Datagrammi ricevuti dal programma radio";

TEST_F(SetupChecksE2ETest, QuietSocketIsNamedOnceAndItsEndToo) {
  LocalService service;
  TramelloRun& quiet = quickCopy();
  TramelloRun& correct = quickCopy();
  ASSERT_TRUE(quiet.startListening(service.url(), kOnLoopback));
  ASSERT_TRUE(correct.startListening(service.url(), kOnLoopback));
  correct.send(statusDatagram({}));  // a correct set-up hears the radio at once

  const std::string warning = format(kQuiet, quiet.port());
  ASSERT_TRUE(quiet.waitForLog(warning));
  std::this_thread::sleep_for(1500ms);  // three more ticks
  EXPECT_EQ(quiet.count(warning), 1u);
  quiet.send(statusDatagram({}));
  ASSERT_TRUE(quiet.waitForLog(kArrived));
  quiet.send(statusDatagram({}));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.count(kArrived), 1u);

  // Its radio program fell silent after one datagram, which is another
  // line; the socket is never blamed.
  EXPECT_EQ(correct.count("ATTENZIONE: nessun datagramma"), 0u) << correct.log();
  EXPECT_EQ(correct.count(kArrived), 0u) << correct.log();
}

// The service answers the report batches 500, then goes away, then comes
// back answering 200 on the same port: one line for each change of kind,
// none for batches that fail like the one before.
TEST_F(SetupChecksE2ETest, ReportFailuresAreNamedAtEachChangeOfKind) {
  const int servicePort = freeTcpPort();
  auto serviceAnswering = [&](std::vector<std::string> args) {
    return std::make_unique<LocalService>(std::move(args), servicePort);
  };
  const std::string url = "https://127.0.0.1:" + std::to_string(servicePort);
  const char kFailed[] = "ATTENZIONE: invio dei report di ricezione fallito: ";
  const char kBack[] = "[stato] Report di ricezione di nuovo inviati";

  LocalService healthy;
  TramelloRun& refused = quickCopy();
  TramelloRun& correct = quickCopy();
  auto service = serviceAnswering({"--answer", "/api/reports=500"});
  ASSERT_TRUE(refused.startListening(url, kOnLoopback));
  ASSERT_TRUE(correct.startListening(healthy.url(), kOnLoopback));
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
  ASSERT_TRUE(refused.waitForLog(std::string(kFailed) + "HTTP 500"));
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kFailed), 1u) << refused.log();

  service.reset();  // gone: a transport failure, a kind of its own
  batch();
  ASSERT_TRUE(refused.waitForLog(std::string(kFailed) + "richiesta fallita"));
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kFailed), 2u) << refused.log();

  service = serviceAnswering({});
  batch();
  ASSERT_TRUE(refused.waitForLog(kBack));
  batch();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(refused.count(kBack), 1u) << refused.log();
  EXPECT_EQ(refused.count(kFailed), 2u) << refused.log();

  EXPECT_TRUE(healthy.waitForRequests(3, 5s));
  EXPECT_EQ(correct.count(kFailed), 0u) << correct.log();
  EXPECT_EQ(correct.count(kBack), 0u) << correct.log();
}

}  // namespace
