// The systemd units in contrib/ (the ones the package installs): the lines
// that decide whether the service comes back, leaks the key into a core
// file, can list the interfaces for a multicast group, and what it may
// write; and that the template for further stations differs from the main
// unit only where a station is named.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using Settings = std::map<std::string, std::vector<std::string>>;

// Settings of one section of a unit in contrib/ ("[Service]", "[Unit]"); a
// key given twice keeps every value, and each value is split at blanks.
Settings unitSettings(const std::string& unit, const std::string& wanted = "[Service]") {
  std::ifstream in(std::string(TRAMELLO_SOURCE_DIR) + "/contrib/" + unit);
  EXPECT_TRUE(in) << "contrib/" << unit << " not readable";
  Settings out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    auto eq = line.find('=');
    if (section != wanted || eq == std::string::npos) continue;
    std::istringstream words(line.substr(eq + 1));
    auto& values = out[line.substr(0, eq)];
    for (std::string w; words >> w;) values.push_back(w);
  }
  return out;
}

using Words = std::vector<std::string>;

TEST(UnitFileTest, RestartsAlwaysSoonAndWritesNoCore) {
  for (const char* unit : {"tramello.service", "tramello@.service"}) {
    SCOPED_TRACE(unit);
    auto s = unitSettings(unit);
    EXPECT_EQ(s["Restart"], Words{"always"});
    EXPECT_EQ(s["RestartSec"], Words{"5"});
    EXPECT_EQ(s["LimitCORE"], Words{"0"});
    EXPECT_EQ(s["User"], Words{"tramello"});
    // systemd reads the start limit in [Unit] alone.
    EXPECT_EQ(unitSettings(unit, "[Unit]")["StartLimitIntervalSec"], Words{"0"});
    EXPECT_EQ(s.count("StartLimitIntervalSec"), 0u);
  }
  EXPECT_EQ(unitSettings("tramello.service")["ExecStart"], Words{"/opt/tramello/tramello"});
}

TEST(UnitFileTest, AllowsNetlinkForTheInterfaceList) {
  auto families = unitSettings("tramello.service")["RestrictAddressFamilies"];
  for (const char* f : {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), f), families.end()) << f;
  }
}

// Paths of ReadWritePaths, without the "-" that lets one be missing.
Words writablePaths(Settings& s) {
  Words paths;
  for (auto p : s["ReadWritePaths"]) {
    if (!p.empty() && p[0] == '-') p.erase(0, 1);
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Each station may write its own log, outbox and catch-up folder, and
// nothing else of the directory that holds the executable and the configurations.
TEST(UnitFileTest, WritesOnlyTheLogAndItsOutbox) {
  auto main = unitSettings("tramello.service");
  EXPECT_EQ(main["ProtectSystem"], Words{"strict"});
  EXPECT_EQ(writablePaths(main),
            (Words{"/opt/tramello/catchup", "/opt/tramello/outbox", "/opt/tramello/tramello.log"}));
  auto instance = unitSettings("tramello@.service");
  EXPECT_EQ(writablePaths(instance),
            (Words{"/opt/tramello/%i.catchup", "/opt/tramello/%i.log", "/opt/tramello/%i.outbox"}));
}

// Whether `part` appears in `words` as a run of consecutive words.
bool holds(const Words& words, const Words& part) {
  return std::search(words.begin(), words.end(), part.begin(), part.end()) != words.end();
}

// %i keeps a '-' of the name as it is; the outbox and the log are made as
// root ("+") because chown is outside the system-call filter, the log only
// when missing so that a restart never empties it.
TEST(UnitFileTest, TemplateRunsNameJsonWithItsOutboxAndLog) {
  auto s = unitSettings("tramello@.service");
  EXPECT_EQ(s["ExecStart"], (Words{"/opt/tramello/tramello", "-config", "/opt/tramello/%i.json"}));
  const auto& pre = s["ExecStartPre"];
  EXPECT_TRUE(holds(pre, {"+/usr/bin/install", "-d", "-o", "tramello", "-g", "tramello", "-m",
                          "0700", "/opt/tramello/%i.outbox"}));
  EXPECT_TRUE(holds(pre, {"+/usr/bin/install", "-d", "-o", "tramello", "-g", "tramello", "-m",
                          "0700", "/opt/tramello/%i.catchup"}));
  EXPECT_TRUE(holds(pre, {"+/bin/sh", "-c", "'[", "-e", "\"$$1\"", "]", "||", "exec",
                          "/usr/bin/install", "-m", "0640", "-o", "tramello", "-g", "adm",
                          "/dev/null", "\"$$1\"'", "sh", "/opt/tramello/%i.log"}));
}

// Both units tell systemd when they listen: `systemctl start` waits for the
// socket, within a limit that leaves room for the key check.
TEST(UnitFileTest, NotifiesSystemdFromTheMainProcess) {
  for (const char* unit : {"tramello.service", "tramello@.service"}) {
    SCOPED_TRACE(unit);
    auto s = unitSettings(unit);
    EXPECT_EQ(s["Type"], Words{"notify"});
    EXPECT_EQ(s["TimeoutStartSec"], Words{"90"});
    EXPECT_EQ(s.count("NotifyAccess"), 0u);
  }
}

// Every setting that does not name the station is the main unit's, so that
// hardening added to one cannot be missing from the other.
TEST(UnitFileTest, TemplateKeepsEveryOtherSettingOfTheMainUnit) {
  auto main = unitSettings("tramello.service");
  auto instance = unitSettings("tramello@.service");
  for (const char* own : {"ExecStart", "ExecStartPre", "ReadWritePaths"}) {
    main.erase(own);
    instance.erase(own);
  }
  EXPECT_EQ(instance, main);
  EXPECT_EQ(unitSettings("tramello@.service", "[Install]"),
            unitSettings("tramello.service", "[Install]"));
}

// The name check that the template runs first, taken from the unit and run
// with /bin/sh as systemd would ("$$" is a dollar): the exit status and
// what it says for each name.
TEST(UnitFileTest, TemplateRefusesNamesThatAreNotPlainOrAreConfig) {
  std::ifstream in(std::string(TRAMELLO_SOURCE_DIR) + "/contrib/tramello@.service");
  std::string line, check;
  while (std::getline(in, line)) {
    if (line.starts_with("ExecStartPre=/bin/sh -c '")) check = line;
  }
  ASSERT_FALSE(check.empty()) << "no name check in tramello@.service";
  auto begin = check.find('\'') + 1;
  auto end = check.rfind('\'');
  ASSERT_EQ(check.substr(end), "' sh %i");
  std::string script = check.substr(begin, end - begin);
  for (auto at = script.find("$$"); at != std::string::npos; at = script.find("$$", at + 1)) {
    script.erase(at, 1);
  }
  struct Case {
    const char* name;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"k1abc", true},
                                         {"K1ABC-2_portable", true},
                                         {"config", false},
                                         {"tramello", false},
                                         {"a.b", false},
                                         {"a\\x2fb", false},
                                         {"a:b", false},
                                         {"..", false}}) {
    std::string scriptFile = ::testing::TempDir() + "name_check.sh";
    std::ofstream(scriptFile) << script;
    std::string cmd = "/bin/sh " + scriptFile + " '" + c.name + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    int status = pclose(p);
    EXPECT_EQ(status == 0, c.accepted) << c.name;
    EXPECT_EQ(said, c.accepted ? ""
                               : std::string("tramello@") + c.name +
                                     ": nome di istanza non valido: usa solo lettere, cifre, - e "
                                     "_, e non config o tramello\n")
        << c.name;
  }
}

// The drop-in that the operator's guide gives for adif_log, read by
// systemd-analyze beside the main unit: the folder that holds the log,
// whose name has blanks, is taken whole only when quoted.
TEST(UnitFileTest, AdifLogDropInIsTakenWhole) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed: the drop-in is not verified";
  }
  char pattern[] = "/tmp/tramello-unit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::ifstream unit(std::string(TRAMELLO_SOURCE_DIR) + "/contrib/tramello.service");
  std::ofstream(dir + "/tramello.service") << unit.rdbuf();
  ASSERT_EQ(mkdir((dir + "/tramello.service.d").c_str(), 0700), 0);
  auto verify = [&dir](const std::string& paths) {
    std::ofstream(dir + "/tramello.service.d/adif-log.conf")
        << "[Service]\nProtectHome=tmpfs\nBindReadOnlyPaths=" << paths << "\n";
    const std::string cmd =
        "SYSTEMD_UNIT_PATH=" + dir + ": systemd-analyze verify tramello.service 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  };
  // The executable is not installed here: only what concerns the drop-in
  // counts.
  const std::string quoted = verify("\"/home/op/.local/share/WSJT-X - K1ABC\"");
  EXPECT_EQ(quoted.find("adif-log.conf"), std::string::npos) << quoted;
  const std::string bare = verify("/home/op/.local/share/WSJT-X - K1ABC");
  EXPECT_NE(bare.find("adif-log.conf"), std::string::npos) << bare;
  std::system(("rm -r '" + dir + "'").c_str());
}

}  // namespace
