// The built program when its set-up is wrong or its surroundings fail: a
// configuration it cannot use, texts that would forge or cut log lines, a
// receive loop that dies, a log file that cannot grow. Each test runs a copy
// of the binary in a directory of its own and reads what it logged.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/result.h"
#include "gtest/gtest.h"
#include "shell/version.h"
#include "support/local_service.h"
#include "support/process.h"
#include "support/tramello_run.h"
#include "wire_encoder.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SetupE2ETest : public E2ETest {};

// Whether `text` holds `parts` in this order; when `adjacent`, with no
// other line between one part and the next.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts,
                                   bool adjacent = false) {
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t next = text.find(parts[i], at);
    bool ok = next != std::string::npos;
    if (ok && adjacent && i > 0) {
      // Only the rest of the line before, and this line's date and time.
      size_t newlines = std::count(text.begin() + at, text.begin() + next, '\n');
      ok = newlines <= (parts[i - 1].ends_with("\n") ? 0u : 1u);
    }
    if (!ok) {
      return ::testing::AssertionFailure()
             << "no \"" << parts[i] << "\" where expected after offset " << at << " in:\n"
             << text;
    }
    at = next + parts[i].size();
  }
  return ::testing::AssertionSuccess();
}

// The line right after the start banner, for a copy that reads its
// config.json.
std::string versionLine(const TramelloRun& app) {
  return std::string(" Versione ") + tramelloVersion() + " — configurazione " + app.dir() +
         "/config.json\n";
}

TEST_F(SetupE2ETest, ConfigurationThatCannotBeUsedStops) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string line;  // "%s" stands for the path of config.json
  } cases[] = {
      {"NUL after a complete object",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << std::string("{\"api_key\":\"k\"}\0x", 17);
       },
       "config: config.json non valido: byte NUL alla riga 1, colonna 16\n"},
      {"NUL inside a string",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << std::string("{\"api_key\":\"k\0\"}", 16);
       },
       "config: config.json non valido: byte NUL alla riga 1, colonna 14\n"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       "config: impossibile leggere %s: Is a directory\n"},
      {"a FIFO", [](const std::string& p) { mkfifo(p.c_str(), 0644); },
       "config: impossibile leggere %s: non e' un file regolare\n"},
      {"a gigabyte, sparse",
       [](const std::string& p) {
         std::ofstream(p) << "{";
         fs::resize_file(p, 1ull << 30);
       },
       "config: config.json non valido: file troppo grande (1073741824 byte, al massimo "
       "1048576)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TramelloRun& app = copy();
    const std::string path = app.dir() + "/config.json";
    c.make(path);
    const auto before = fs::status(path).type();
    EXPECT_EQ(app.run(), 1);
    std::string want = c.line;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_TRUE(inOrder(
        app.log(), {" === Tramello (Linux) avviato ===\n", versionLine(app), " " + want}, true));
    EXPECT_EQ(fs::status(path).type(), before);  // nothing created or replaced
  }
}

// Misspelt keys are named before anything else is said about the
// configuration, also before the placeholder key is refused; the values are
// never shown.
TEST_F(SetupE2ETest, UnknownKeysAreNamed) {
  const std::string unknown = " ATTENZIONE: chiave sconosciuta nella configurazione: ";
  {
    TramelloRun& app = copy();
    app.writeConfig(R"({"api_key":"INCOLLA-QUI-LA-TUA-API-KEY","udp_prot":2238,)"
                    R"("api-key":"valore-segreto","udp_prot":1,"x\nOggi":0,)"
                    R"("UDP_BIND":"127.0.0.1","nested":{"udp_prot":1},)" +
                    std::string(R"(")") + std::string(70, 'k') + R"(":1})");
    EXPECT_EQ(app.run(), 1);
    EXPECT_TRUE(inOrder(app.log(),
                        {
                            " === Tramello (Linux) avviato ===\n",
                            versionLine(app),
                            unknown + "udp_prot (forse udp_port?)\n",
                            unknown + "api-key (forse api_key?)\n",
                            unknown + "x\\x0aOggi\n",
                            unknown + "nested\n",
                            unknown + std::string(64, 'k') + "\n",
                            " config: imposta api_key in ",
                        },
                        true));
    EXPECT_EQ(app.log().find("valore-segreto"), std::string::npos);
  }
  {
    // A running set-up: the line comes before the settings.
    TramelloRun& app = copy();
    app.writeConfig(format(R"({"server_url":"%s","api_key":"%s","udp_port":%d,)"
                           R"("Report-All":false,"INSECURE_TLS":false})",
                           unusedServiceURL().c_str(), kTestKey, app.port()));
    const size_t from = app.mark();
    app.start();
    ASSERT_TRUE(app.waitForLog(app.listening(), 20s, from));
    EXPECT_EQ(app.stop(), 0);
    EXPECT_TRUE(inOrder(app.log(),
                        {" === Tramello (Linux) avviato ===\n", versionLine(app),
                         unknown + "Report-All (forse report_all?)\n", " Server : https://"},
                        true));
    EXPECT_EQ(app.log().find("INSECURE_TLS"), std::string::npos);
  }
}

// A NUL or another control byte in a value neither cuts the line short nor
// starts a line of its own; a bind address with a NUL is no address.
TEST_F(SetupE2ETest, ConfigurationValuesReachTheLogWhole) {
  TramelloRun& app = copy();
  const int port = app.port();
  const int tcp = freeTcpPort();
  app.writeConfig(format(R"({"server_url":"https://127.0.0.1:%d/a\u0001b\u0000c\td",)"
                         R"("api_key":"%s","udp_port":%d,"udp_bind":"127.0.0.1\u0000x\r"})",
                         tcp, kTestKey, port));
  EXPECT_EQ(app.run(), 1);
  const std::string bind = "127.0.0.1\\x00x\\x0d:" + std::to_string(port);
  EXPECT_TRUE(
      inOrder(app.log(), {
                             format(" Server : https://127.0.0.1:%d/a\\x01b\\x00c\td\n", tcp),
                             " UDP    : " + bind + "\n",
                             " ERRORE apertura UDP " + bind + ": Name or service not known\n",
                         }));
}

// Replies from the service keep tab and line feed; datagram texts keep
// neither. What is uploaded keeps the exact bytes.
TEST_F(SetupE2ETest, ServiceAndDatagramTextsCannotCutOrForgeLines) {
  TempDir bodies;
  const char ping[] = "ok\0tail\x1b[2J\r\tfine\nseconda riga\x7f\n";
  std::ofstream(bodies.file("ping"), std::ios::binary) << std::string(ping, sizeof ping - 1);
  std::ofstream(bodies.file("qso"), std::ios::binary) << std::string("bad\0key", 7);
  LocalService svc({"--answer-file", "/api/ping=200:" + bodies.file("ping"), "--answer-file",
                    "/api/qso=401:" + bodies.file("qso")});
  TramelloRun& app = copy();
  ASSERT_TRUE(app.startListening(svc.url()));

  QSOLoggedFields q;
  q.DxCall = "K1ABC\n2026/12/15 07:30:00   -> inviato: {}";
  q.DxGrid = std::string("FN\t42\0", 6);
  q.TimeOn = {2460000, 43200000, 1};
  app.send(qsoLoggedDatagram(q));
  const std::string call = "K1ABC\\x0a2026/12/15 07:30:00   -> inviato: {}";
  ASSERT_TRUE(app.waitForLog("FALLITO: " + call + "\n"));
  EXPECT_EQ(app.stop(), 0);

  EXPECT_TRUE(inOrder(app.log(),
                      {
                          " Autenticazione OK: ok\\x00tail\\x1b[2J\\x0d\tfine\nseconda riga\\x7f\n",
                          " QSO loggato: " + call + "  FN\\x0942\\x00  14.074000 MHz  ",
                          "\n",
                          " ERRORE invio: HTTP 401: bad\\x00key\n",
                          " [stato] Ultimo invio FALLITO: " + call + "\n",
                      }));
  EXPECT_EQ(app.log().find('\0'), std::string::npos);
  EXPECT_EQ(app.log().find("\n2026/12/15 07:30:00"), std::string::npos);
  auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(
      requests[1].Body.find(
          R"("call":"K1ABC\n2026/12/15 07:30:00   -\u003e inviato: {}","grid":"FN\t42\u0000")"),
      std::string::npos)
      << requests[1].Path << " " << requests[1].Body;
}

// Nothing outside makes an unconnected UDP read fail, so a preloaded library
// fails every one: first with a time-out, which is read past, then for good.
TEST_F(SetupE2ETest, ReceiveLoopThatDiesEndsWithStatusOne) {
  TramelloRun& app = copy();
  ProcessOptions opts;
  // The sanitizer builds load their runtime first; ours comes after it.
  opts.extraEnv = {"LD_PRELOAD=" FAIL_UDP_READ_LIB, "ASAN_OPTIONS=verify_asan_link_order=0"};
  if (const char* asan = getenv("ASAN_OPTIONS")) {
    opts.extraEnv[1] += std::string(":") + asan;
  }
  ASSERT_TRUE(app.startListening(unusedServiceURL(), {}, opts));
  app.send("sveglia");  // for a loop that waits before it reads
  EXPECT_EQ(app.wait(20s), 1);
  EXPECT_TRUE(inOrder(app.log(), {" " + app.listening() + "\n",
                                  " errore lettura UDP: Resource temporarily unavailable\n",
                                  " errore lettura UDP: Input/output error\n"}));
  EXPECT_EQ(app.log().find("chiuso"), std::string::npos);
}

// A log file at the file size limit: the process lives on, the console gets
// every line and one warning, and the file takes lines again once it has
// room.
TEST_F(SetupE2ETest, LogFileAtSizeLimitCostsOnlyItsLines) {
  TramelloRun& app = copy();
  const std::string logFile = app.logPath();
  constexpr long long kLimit = 65536;
  std::ofstream(logFile, std::ios::binary) << std::string(kLimit - 1, 'x') << "\n";
  app.configure(unusedServiceURL());
  ProcessOptions opts;
  opts.fileSizeLimit = kLimit;
  app.start({}, opts);
  const std::string out = app.work().file("stdout");
  ASSERT_TRUE(waitForText(out, app.listening() + "\n", 20s))
      << app.stdoutText() << app.stderrText();
  EXPECT_TRUE(app.running());
  const std::string warning = " ATTENZIONE: impossibile scrivere " + logFile + ": File too large\n";
  EXPECT_TRUE(inOrder(
      app.stdoutText(),
      {" === Tramello (Linux) avviato ===\n", warning, versionLine(app), " Server : https://"},
      true));
  EXPECT_EQ(app.stdoutText().find(warning) + warning.size(),
            app.stdoutText().rfind(warning) + warning.size());
  EXPECT_EQ(fs::file_size(logFile), static_cast<uintmax_t>(kLimit));

  // Emptied, as by a rotation: the next line goes in.
  fs::resize_file(logFile, 0);
  EXPECT_EQ(app.stop(), 0);
  const std::string text = app.log();
  EXPECT_TRUE(text.ends_with(" === Tramello chiuso ===\n")) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

}  // namespace
