/*
 * Runs parseCommandLine over a table of argument lists and compares exit status, both output texts
 * and, where parsing succeeds, the parsed options.
 */
#include "shell/command_line.h"

#include <optional>

#include "gtest/gtest.h"
#include "shell/version.h"

namespace {

// A copy of the usage text, written out so that a change to the program's wording fails the test
// until it is made here too.
const std::string kUsage =
    "Uso: tramello [-config percorso] [-check] [-version]\n"
    "  -check\n"
    "    \tcontrolla configurazione, outbox, log e chiave senza avviare nulla\n"
    "  -config percorso\n"
    "    \tpercorso di config.json (default: accanto all'eseguibile)\n"
    "  -version\n"
    "    \tmostra la versione ed esce\n";

TEST(CommandLineTest, Table) {
  // An empty status means the program would go on. The last two members have defaults, so rows
  // that expect neither -check nor standard output can leave them out.
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::optional<int> status;
    std::string stderrText;
    bool check = false;
    std::string stdoutText = "";
  };
  // Built from tramelloVersion(), so a new version number needs no change here.
  const std::string version = std::string("tramello ") + tramelloVersion() + "\n";
  // Several rows pin down which argument wins. In "-config -h" the "-h" is the path, not a call
  // for help. In "-config a -version -config" the last option has no value, yet the status is 0
  // because -version has already ended parsing.
  const Case cases[] = {
      {{}, "", {}, ""},
      {{"-config", "a.json"}, "a.json", {}, ""},
      {{"--config", "a.json"}, "a.json", {}, ""},
      {{"-config=a.json"}, "a.json", {}, ""},
      {{"--config=a=b"}, "a=b", {}, ""},
      {{"-config="}, "", {}, ""},
      {{"-config", "a", "--config=b"}, "b", {}, ""},
      {{"-config", "-h"}, "-h", {}, ""},
      {{"x", "-config", "a"}, "", {}, ""},
      {{"-", "-config", "a"}, "", {}, ""},
      {{"--", "-config", "a"}, "", {}, ""},
      {{"-config", "a", "--", "-x"}, "a", {}, ""},
      {{"-config", "a", "rest", "-x"}, "a", {}, ""},
      {{"-h"}, "", 0, kUsage},
      {{"-help"}, "", 0, kUsage},
      {{"--h"}, "", 0, kUsage},
      {{"--help"}, "", 0, kUsage},
      {{"-config", "a", "-help", "-x"}, "", 0, kUsage},
      {{"-x"}, "", 2, "opzione non definita: -x\n" + kUsage},
      {{"--conf=a"}, "", 2, "opzione non definita: -conf\n" + kUsage},
      {{"-config"}, "", 2, "l'opzione richiede un argomento: -config\n" + kUsage},
      {{"---config", "a"}, "", 2, "sintassi dell'opzione non valida: ---config\n" + kUsage},
      {{"-=a"}, "", 2, "sintassi dell'opzione non valida: -=a\n" + kUsage},
      {{"-check"}, "", {}, "", true},
      {{"--check", "-config", "a"}, "a", {}, "", true},
      {{"-config", "a", "-check", "rest"}, "a", {}, "", true},
      {{"-check=true"}, "", 2, "l'opzione non accetta argomenti: -check\n" + kUsage},
      {{"-version"}, "", 0, "", false, version},
      {{"--version", "-x"}, "", 0, "", false, version},
      {{"-config", "a", "-version", "-config"}, "", 0, "", false, version},
      {{"-x", "-version"}, "", 2, "opzione non definita: -x\n" + kUsage},
      {{"-version=1"}, "", 2, "l'opzione non accetta argomenti: -version\n" + kUsage},
      {{"-help", "-version"}, "", 0, kUsage},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    // Names the row in a failure message, for example "[-config][a]". The EXPECT macros do not
    // stop the loop, so one run shows every failing row.
    SCOPED_TRACE(trace);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.ExitStatus, c.status);
    EXPECT_EQ(cl.Stderr, c.stderrText);
    EXPECT_EQ(cl.Stdout, c.stdoutText);
    // With a status set the program stops without using the options, so the path and check columns
    // of those rows are not compared.
    if (!c.status) {
      EXPECT_EQ(cl.ConfigPath, c.path);
      EXPECT_EQ(cl.Check, c.check);
    }
  }
}

}  // namespace
