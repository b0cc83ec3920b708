#include "shell/command_line.h"

#include <optional>

#include "gtest/gtest.h"

namespace {

const std::string kUsage =
    "Uso: tramello [-config percorso]\n"
    "  -config percorso\n"
    "    \tpercorso di config.json (default: accanto all'eseguibile)\n";

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::optional<int> status;
    std::string stderrText;
  };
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
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    CommandLine cl = parseCommandLine(c.args);
    EXPECT_EQ(cl.ExitStatus, c.status);
    EXPECT_EQ(cl.Stderr, c.stderrText);
    if (!c.status) {
      EXPECT_EQ(cl.ConfigPath, c.path);
    }
  }
}

}  // namespace
