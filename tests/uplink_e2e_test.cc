// The service client through the built program, against a local HTTPS
// service that misbehaves: answers that break off, a redirect code that is
// not followed, a key echoed back, a kept-alive connection that dies under
// a POST, a server_url that is no URL. What the log says, and what the
// service received.

#include <signal.h>

#include <algorithm>
#include <chrono>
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

const char kKey[] = "SEGRETO-123";

// One copy of tramello, stopped by its PID after each test, which must
// then end with status 0 and have written the key nowhere.
class UplinkE2ETest : public testing::Test {
 protected:
  // Starts the copy with `serverURL` as the JSON text of server_url, and
  // waits for its listening line; false when that does not come.
  bool start(const std::string& serverURL) {
    app_.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                            R"("insecure_tls":true,"report_all":false})",
                            serverURL.c_str(), kKey, port_));
    process_ = app_.start();
    return waitForLog(format("In ascolto UDP :%d", port_));
  }

  // Sends a contact from `call` and waits for its status line, sent or
  // failed; false when neither comes within 20 s.
  bool upload(const std::string& call) {
    QSOLoggedFields f;
    f.DxCall = call;
    f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
    f.TimeOff = f.TimeOn;
    auto bytes = qsoLoggedDatagram(f);
    sendDatagram("127.0.0.1", port_, std::string(bytes.begin(), bytes.end()));
    auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      std::string log = app_.log();
      if (log.find("[stato] " + call + " inviato") != std::string::npos ||
          log.find("[stato] Ultimo invio FALLITO: " + call) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 20s) const {
    return waitForText(app_.dir() + "/tramello.log", text, limit);
  }

  // The log's messages, without their date and time.
  Lines messages() const {
    Lines out;
    std::istringstream in(app_.log());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(20));
    return out;
  }
  bool logged(const std::string& message) const {
    Lines lines = messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
  }

  void TearDown() override {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait(10s), 0) << app_.log();
    for (const std::string& text : {app_.log(), app_.stdoutText(), app_.stderrText()}) {
      EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    }
  }

  TramelloRun app_;
  int port_ = freeUdpPort();
  std::unique_ptr<Process> process_;
};

Lines requestLines(const LocalService& service) {
  Lines out;
  for (const auto& r : service.requests()) out.push_back(r.Method + " " + r.Path);
  return out;
}

// An answer whose body breaks off after its status line still counts: the
// key check is OK and the contact is sent, with the bytes that came.
TEST_F(UplinkE2ETest, AnswerCutShortIsKept) {
  LocalService service(
      {"--answer", "/api/ping=200:ok and more", "--cut", "/api/ping=2", "--cut", "/api/qso=10"});
  ASSERT_TRUE(start(service.url())) << app_.log();
  ASSERT_TRUE(upload("K1ABC")) << app_.log();
  EXPECT_TRUE(logged("Autenticazione OK: ok")) << app_.log();
  EXPECT_TRUE(logged("[stato] Connesso: " + service.url())) << app_.log();
  EXPECT_TRUE(logged(R"(  -> inviato: {"status":)")) << app_.log();
  EXPECT_TRUE(waitForLog("[stato] K1ABC inviato — 1 QSO", 1ms)) << app_.log();
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// A 300 with a Location is the answer, not a redirect: one request.
TEST_F(UplinkE2ETest, RedirectCodeThatIsNotFollowedIsTheAnswer) {
  LocalService service({"--redirect", "/api/qso=300:/api/other"});
  ASSERT_TRUE(start(service.url())) << app_.log();
  ASSERT_TRUE(upload("K1ABC")) << app_.log();
  EXPECT_TRUE(logged("  -> ERRORE invio: HTTP 300: redirect")) << app_.log();
  EXPECT_TRUE(logged("[stato] Ultimo invio FALLITO: K1ABC")) << app_.log();
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// A NUL in server_url makes it no URL rather than a shorter one: nothing
// reaches the service, neither the key check nor the contact.
TEST_F(UplinkE2ETest, NulInServerURLSendsNothing) {
  LocalService service;
  ASSERT_TRUE(start(service.url() + "\\u0000/elsewhere")) << app_.log();
  ASSERT_TRUE(upload("K1ABC")) << app_.log();
  const std::string error = "URL non valido: contiene caratteri di controllo";
  EXPECT_TRUE(logged("ATTENZIONE: verifica chiave/server fallita: " + error)) << app_.log();
  EXPECT_TRUE(logged("  -> ERRORE invio: " + error)) << app_.log();
  EXPECT_EQ(service.requests().size(), 0u);
}

// The service drops a request that comes on a connection which carried
// one before, after reading it. Each contact still arrives once, and is
// logged as sent.
TEST_F(UplinkE2ETest, ContactIsNeverSentTwice) {
  LocalService service({"--drop-reused", "/api/qso"});
  ASSERT_TRUE(start(service.url())) << app_.log();
  ASSERT_TRUE(upload("K1ABC")) << app_.log();
  ASSERT_TRUE(upload("W9XYZ")) << app_.log();
  EXPECT_TRUE(waitForLog("[stato] W9XYZ inviato — 2 QSO", 1ms)) << app_.log();
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso", "POST /api/qso"}));
}

// A service that echoes the request's key header gets "***" in the log,
// on success and on failure alike.
TEST_F(UplinkE2ETest, KeyEchoedByTheServiceIsNotLogged) {
  LocalService service({"--answer", "/api/ping=200:ok, ", "--echo", "/api/ping=X-Api-Key",
                        "--answer", "/api/qso=400:X-Api-Key: ", "--echo", "/api/qso=X-Api-Key"});
  ASSERT_TRUE(start(service.url())) << app_.log();
  ASSERT_TRUE(upload("K1ABC")) << app_.log();
  EXPECT_TRUE(logged("Autenticazione OK: ok, ***")) << app_.log();
  EXPECT_TRUE(logged("  -> ERRORE invio: HTTP 400: X-Api-Key: ***")) << app_.log();
}

}  // namespace
