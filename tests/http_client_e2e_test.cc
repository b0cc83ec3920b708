// The service client through the built program, against a local HTTPS
// service that misbehaves: answers that break off, a redirect code that is
// not followed, a key echoed back, a kept-alive connection that dies under
// a POST, a server_url that is no URL. What the log says, and what the
// service received.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "gtest/gtest.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;

// One copy of tramello, which must end with status 0 on SIGTERM after each
// test and have written the key nowhere.
class HttpClientE2ETest : public E2ETest {
 protected:
  // Starts the copy with `serverURL` as the JSON text of server_url, and
  // waits for its listening line.
  testing::AssertionResult start(const std::string& serverURL) {
    return app_.startListening(serverURL, {{"report_all", "false"}});
  }

  // Sends a contact from `call` and waits for its status line, sent or
  // failed.
  testing::AssertionResult upload(const std::string& call) {
    QSOLoggedFields f;
    f.DxCall = call;
    f.TimeOn = {julianDay(2023, 2, 24), 12 * 3600000, 1, 0};
    f.TimeOff = f.TimeOn;
    app_.send(qsoLoggedDatagram(f));
    return app_.waitUntil(
        [&] {
          std::string log = app_.log();
          return log.find("[stato] " + call + " inviato") != std::string::npos ||
                 log.find("[stato] Ultimo invio FALLITO: " + call) != std::string::npos;
        },
        "status line for " + call);
  }

  // Whether the log holds `message` as a whole line after its date and time.
  testing::AssertionResult logged(const std::string& message) const {
    Lines lines = app_.messages();
    if (std::find(lines.begin(), lines.end(), message) != lines.end()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no line \"" << message << "\" in:\n" << app_.log();
  }

  TramelloRun& app_ = copy();
};

Lines requestLines(const LocalService& service) {
  Lines out;
  for (const auto& r : service.requests()) out.push_back(r.Method + " " + r.Path);
  return out;
}

// An answer whose body breaks off after its status line still counts: the
// key check is OK and the contact is sent, with the bytes that came.
TEST_F(HttpClientE2ETest, AnswerCutShortIsKept) {
  LocalService service(
      {"--answer", "/api/ping=200:ok and more", "--cut", "/api/ping=2", "--cut", "/api/qso=10"});
  ASSERT_TRUE(start(service.url()));
  ASSERT_TRUE(upload("K1ABC"));
  EXPECT_TRUE(logged("Autenticazione OK: ok"));
  EXPECT_TRUE(logged("[stato] Connesso: " + service.url()));
  EXPECT_TRUE(logged(R"(  -> inviato: {"status":)"));
  EXPECT_TRUE(app_.waitForLog("[stato] K1ABC inviato — 1 QSO", 1ms));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// A 300 with a Location is the answer, not a redirect: one request.
TEST_F(HttpClientE2ETest, RedirectCodeThatIsNotFollowedIsTheAnswer) {
  LocalService service({"--redirect", "/api/qso=300:/api/other"});
  ASSERT_TRUE(start(service.url()));
  ASSERT_TRUE(upload("K1ABC"));
  EXPECT_TRUE(logged("  -> ERRORE invio: HTTP 300: redirect"));
  EXPECT_TRUE(logged("[stato] Ultimo invio FALLITO: K1ABC"));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso"}));
}

// A NUL in server_url makes it no URL rather than a shorter one: nothing
// reaches the service, neither the key check nor the contact.
TEST_F(HttpClientE2ETest, NulInServerURLSendsNothing) {
  LocalService service;
  ASSERT_TRUE(start(service.url() + "\\u0000/elsewhere"));
  ASSERT_TRUE(upload("K1ABC"));
  const std::string error = "URL non valido: contiene caratteri di controllo";
  EXPECT_TRUE(logged("ATTENZIONE: verifica chiave/server fallita: " + error));
  EXPECT_TRUE(logged("  -> ERRORE invio: " + error));
  EXPECT_EQ(service.requests().size(), 0u);
}

// The service drops a request that comes on a connection which carried
// one before, after reading it. Each contact still arrives once, and is
// logged as sent.
TEST_F(HttpClientE2ETest, ContactIsNeverSentTwice) {
  LocalService service({"--drop-reused", "/api/qso"});
  ASSERT_TRUE(start(service.url()));
  ASSERT_TRUE(upload("K1ABC"));
  ASSERT_TRUE(upload("W9XYZ"));
  EXPECT_TRUE(app_.waitForLog("[stato] W9XYZ inviato — 2 QSO", 1ms));
  EXPECT_EQ(requestLines(service), (Lines{"GET /api/ping", "POST /api/qso", "POST /api/qso"}));
}

// A service that echoes the request's key header gets "***" in the log,
// on success and on failure alike.
TEST_F(HttpClientE2ETest, KeyEchoedByTheServiceIsNotLogged) {
  LocalService service({"--answer", "/api/ping=200:ok, ", "--echo", "/api/ping=X-Api-Key",
                        "--answer", "/api/qso=400:X-Api-Key: ", "--echo", "/api/qso=X-Api-Key"});
  ASSERT_TRUE(start(service.url()));
  ASSERT_TRUE(upload("K1ABC"));
  EXPECT_TRUE(logged("Autenticazione OK: ok, ***"));
  EXPECT_TRUE(logged("  -> ERRORE invio: HTTP 400: X-Api-Key: ***"));
}

}  // namespace
