// The systemd unit in contrib/ (the one the package installs): the lines that
// decide whether the service comes back, leaks the key into a core file, can
// list the interfaces for a multicast group, and what it may write.

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Settings of the [Service] section; a key given twice keeps every value,
// and each value is split at blanks.
std::map<std::string, std::vector<std::string>> serviceSettings() {
  std::ifstream in(std::string(TRAMELLO_SOURCE_DIR) +
                   "/contrib/tramello.service");
  EXPECT_TRUE(in) << "contrib/tramello.service not readable";
  std::map<std::string, std::vector<std::string>> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    auto eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    std::istringstream words(line.substr(eq + 1));
    auto& values = out[line.substr(0, eq)];
    for (std::string w; words >> w;) values.push_back(w);
  }
  return out;
}

TEST(UnitFileTest, RestartsAlwaysAndWritesNoCore) {
  auto s = serviceSettings();
  EXPECT_EQ(s["Restart"], std::vector<std::string>{"always"});
  EXPECT_EQ(s["RestartSec"], std::vector<std::string>{"30"});
  EXPECT_EQ(s["LimitCORE"], std::vector<std::string>{"0"});
  EXPECT_EQ(s["User"], std::vector<std::string>{"tramello"});
  EXPECT_EQ(s["ExecStart"], std::vector<std::string>{"/opt/tramello/tramello"});
}

TEST(UnitFileTest, AllowsNetlinkForTheInterfaceList) {
  auto families = serviceSettings()["RestrictAddressFamilies"];
  for (const char* f : {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), f), families.end())
        << f;
  }
}

// The service may write its log and its outbox, and nothing else of the
// directory that holds its executable and configuration.
TEST(UnitFileTest, WritesOnlyTheLogAndTheOutbox) {
  auto s = serviceSettings();
  EXPECT_EQ(s["ProtectSystem"], std::vector<std::string>{"strict"});
  std::vector<std::string> paths;
  for (auto p : s["ReadWritePaths"]) {
    if (!p.empty() && p[0] == '-') p.erase(0, 1);  // may be missing
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/opt/tramello/outbox",
                                             "/opt/tramello/tramello.log"}));
}

}  // namespace
