// The built program from the outside: start-up, configuration, log, socket
// and shutdown. Each test runs a copy of the binary in a directory of its
// own, started from another working directory.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "gtest/gtest.h"
#include "shell/version.h"
#include "support/process.h"
#include "support/tramello_run.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the program as a child process and judges it by exit code, log, captured output and the
// files it leaves. Starts that should end by themselves go through run(), which gives the exit
// code. Those that should reach the listening state use startListening() and then stop(). The log
// grows across the runs of one test, so several checks work with offsets into it to tell one run's
// lines from another's.
class ShellE2ETest : public E2ETest {
 protected:
  // The test framework builds a new fixture for each test, so no test sees the config or log of
  // another.
  TramelloRun& app_ = copy();
};

TEST_F(ShellE2ETest, FirstRunWritesTemplateAndStops) {
  EXPECT_EQ(app_.run(), 1);
  const std::string config = app_.dir() + "/config.json";
  std::string created = "config: creato config.json di esempio in:\n  " + config +
                        "\n\nCompila api_key (dalla Dashboard del sito) e riavvia.\n"
                        "Suggerimento: scarica il client gia' configurato dalla Dashboard\n";
  EXPECT_NE(app_.log().find(" === Tramello (Linux) avviato ===\n"), std::string::npos);
  EXPECT_NE(app_.log().find(created), std::string::npos) << app_.log();
  EXPECT_NE(app_.stdoutText().find(created), std::string::npos);
  EXPECT_NE(readFile(config).find("\"api_key\": \"INCOLLA-QUI-LA-TUA-API-KEY\""),
            std::string::npos);
  // Exact equality: a single group or other bit fails, since this file is to hold the key.
  EXPECT_EQ(fs::status(config).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The second run finds the untouched template; its lines follow the first.
  EXPECT_EQ(app_.run(), 1);
  std::string refused =
      "config: imposta api_key in " + config + " (la trovi nella Dashboard del sito)\n";
  size_t first = app_.log().find(created);
  size_t second = app_.log().find(refused);
  // Has to be an ASSERT: a missing line gives npos, the largest size_t, and the order check below
  // would then pass.
  ASSERT_NE(second, std::string::npos) << app_.log();
  EXPECT_LT(first, second);
  // Searching from the first run's message skips that run's banner, so the match is the second
  // run's.
  EXPECT_NE(app_.log().find("avviato", first), std::string::npos);
}

TEST_F(ShellE2ETest, ConfigPathFromCommandLine) {
  // A relative path is taken from the working directory, used unchanged;
  // its log lies beside it.
  EXPECT_EQ(app_.run({"--config=altro.json"}), 1);
  EXPECT_TRUE(fs::exists(app_.work().file("altro.json")));
  EXPECT_FALSE(fs::exists(app_.dir() + "/config.json"));
  EXPECT_FALSE(fs::exists(app_.logPath()));
  // The log takes its name from the config file: altro.json gives altro.log.
  const std::string log = readFile(app_.work().file("altro.log"));
  EXPECT_NE(log.find("in:\n  altro.json\n"), std::string::npos) << log;
}

TEST_F(ShellE2ETest, BadCommandLineTouchesNothing) {
  EXPECT_EQ(app_.run({"-x"}), 2);
  // rfind with position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(app_.stderrText().rfind("opzione non definita: -x\nUso: ", 0), 0u);
  EXPECT_EQ(app_.run({"-help"}), 0);
  EXPECT_EQ(app_.stderrText().find("Uso: ", 1) != std::string::npos, true);
  EXPECT_FALSE(fs::exists(app_.dir() + "/tramello.log"));
  EXPECT_FALSE(fs::exists(app_.dir() + "/config.json"));
}

TEST_F(ShellE2ETest, ListensUntilSigterm) {
  const int port = app_.port();
  ASSERT_TRUE(app_.startListening(unusedServiceURL(), {{"report_all", "false"}}));

  // The lines of start-up, in order.
  std::string text = app_.log();
  // End of the last line found. Each search starts here, which enforces the order; after the loop
  // it marks the end of start-up.
  size_t at = 0;
  // The elements need one common type for the list to be deduced, hence the explicit std::string
  // around the plain literals.
  for (std::string line : {
           std::string(" === Tramello (Linux) avviato ===\n"),
           std::string(" Server : https://127.0.0.1:"),
           std::string(" Rete Ondivia (report ricezione): false\n"),
           " UDP    : 127.0.0.1:" + std::to_string(port) + "\n",
           std::string(" ATTENZIONE: verifica chiave/server fallita: "),
           " " + app_.listening() + "\n",
       }) {
    size_t next = text.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << text;
    at = next + line.size();
  }

  // Datagrams that are not the protocol's pass without a line.
  app_.send("");
  app_.send("hello");
  app_.send(std::string(9000, '\xAD'));
  // Wait until the datagrams are read, or the log would be judged before they could have added a
  // line.
  ASSERT_TRUE(waitUdpDrained(port, 10s));
  EXPECT_TRUE(app_.running());

  EXPECT_EQ(app_.stop(), 0);
  text = app_.log();
  // The first newline is also the last character, so at most one line follows start-up. With
  // nothing after it both sides wrap to npos and match; the next check demands the closing line.
  EXPECT_EQ(text.substr(at).find("\n"), text.size() - at - 1) << text.substr(at);
  EXPECT_NE(text.find(" === Tramello chiuso ===\n", at), std::string::npos) << text;
}

TEST_F(ShellE2ETest, PortInUseStops) {
  int port = 0;
  int fd = bindLoopbackSocket(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  app_.configure(unusedServiceURL(), {{"udp_port", std::to_string(port)}});

  EXPECT_EQ(app_.run(), 1);
  // The socket stays open until the run has ended; closed earlier, it would free the port.
  close(fd);
  std::string want =
      " ERRORE apertura UDP 127.0.0.1:" + std::to_string(port) + ": Address already in use\n";
  EXPECT_NE(app_.log().find(want), std::string::npos) << app_.log();
  EXPECT_NE(
      app_.log().find(" Verifica che la porta non sia gia' in uso (un altro logger/WSJT-X).\n"),
      std::string::npos);
  EXPECT_EQ(app_.log().find("In ascolto"), std::string::npos);
}

TEST_F(ShellE2ETest, LogFileWithoutStdout) {
  // Standard output closed, or failing on every write: the file still gets
  // every line.
  ProcessOptions closed;
  closed.closeStdout = true;
  ProcessOptions full;
  // Opening this device succeeds, but each write to it fails with "no space left".
  full.stdoutPath = "/dev/full";
  // Both rounds append to the same log, so after the second one two banners are expected.
  size_t runs = 0;
  for (const auto& opts : {closed, full}) {
    ASSERT_TRUE(app_.startListening(unusedServiceURL(), {}, opts));
    EXPECT_NE(app_.log().find(" Rete Ondivia (report ricezione): true\n"), std::string::npos);
    EXPECT_EQ(app_.stop(SIGINT), 0);
    std::string text = app_.log();
    EXPECT_TRUE(text.ends_with(" === Tramello chiuso ===\n")) << text;
    // Each line once: nothing else took the place of the closed descriptor.
    ++runs;
    size_t banners = 0;
    for (size_t at = 0; (at = text.find("avviato ===", at)) != std::string::npos; ++at) ++banners;
    EXPECT_EQ(banners, runs) << text;
  }
}

TEST_F(ShellE2ETest, LogOnStderrWhenFileCannotBeOpened) {
  // A directory in the log's place makes the open fail even for root, which permission bits would
  // not.
  fs::create_directory(app_.dir() + "/tramello.log");
  EXPECT_EQ(app_.run(), 1);
  std::string err = app_.stderrText();
  EXPECT_NE(err.find(" === Tramello (Linux) avviato ===\n"), std::string::npos) << err;
  // Said once, right after the banner and the version.
  const std::string said = " === Tramello (Linux) avviato ===\n";
  const std::string version = std::string(" Versione ") + tramelloVersion() + " — configurazione " +
                              app_.dir() + "/config.json\n";
  const std::string warning = " ATTENZIONE: impossibile aprire " + app_.dir() +
                              "/tramello.log: Is a directory; il log va solo su standard error\n";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  // 19 characters of date and time stand between one line's newline and the space that opens the
  // next message, so equality means the lines are adjacent.
  EXPECT_EQ(err.find(said) + said.size() + 19, err.find(version));
  EXPECT_EQ(err.find(version) + version.size() + 19, err.find(warning));
  // First and last occurrence coincide, so the file is named only once.
  EXPECT_EQ(err.find("tramello.log"), err.rfind("tramello.log"));
  EXPECT_NE(err.find(" config: creato config.json di esempio in:\n"), std::string::npos);
  EXPECT_EQ(app_.stdoutText(), "");
}

TEST_F(ShellE2ETest, SymlinkFindsFilesBesideRealBinary) {
  TempDir linkDir;
  std::string link = linkDir.file("tramello");
  fs::create_symlink(app_.exe(), link);
  ProcessOptions opts;
  opts.workDir = app_.work().path();
  // Started through Process because the path to execute is the link, not the copy itself.
  EXPECT_EQ(Process(link, {}, opts).wait(20s), 1);
  EXPECT_TRUE(fs::exists(app_.dir() + "/config.json"));
  EXPECT_TRUE(fs::exists(app_.dir() + "/tramello.log"));
  EXPECT_FALSE(fs::exists(linkDir.file("config.json")));
  EXPECT_FALSE(fs::exists(linkDir.file("tramello.log")));
}

}  // namespace
