/*
 * Warns at start-up when a forwarding target is the address another configuration in the same
 * folder listens on. The folder's other *.json files are reduced to a name and a listening
 * address, then every target is checked against each of them. Whatever fails to read or resolve
 * drops out without a line.
 */
#include "shell/other_stations.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "log/log.h"
#include "shell/config_file.h"
#include "stream/udp_socket.h"

namespace {

struct Station {
  std::string Name;  // as errors show it
  sockaddr_storage Listen{};
};

// The *.json files in `dir` other than the file `own` is, by name.
std::vector<std::string> otherConfigFiles(const std::string& dir, const struct stat* own) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    // The size check leaves out a file called just ".json"; "a.json", with 6 characters, passes.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    struct stat st {};
    // Device and inode are compared, not names, so a link to this station's own file is left out
    // too. A name whose stat fails stays in the list.
    if (own && stat((dir + "/" + std::string(name)).c_str(), &st) == 0 &&
        st.st_dev == own->st_dev && st.st_ino == own->st_ino) {
      continue;
    }
    names.emplace_back(name);
  }
  closedir(d);
  // readdir promises no order; sorting keeps the warnings in the same order from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> otherStationWarnings(const std::string& configPath,
                                              const std::vector<ResolvedTarget>& targets) {
  std::vector<std::string> lines;
  if (targets.empty()) return lines;
  const size_t slash = configPath.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/", "/etc/x/a.json" gives "/etc/x".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : configPath.substr(0, slash);
  struct stat own {};
  const bool ownKnown = stat(configPath.c_str(), &own) == 0;
  std::vector<Station> stations;
  for (const std::string& name : otherConfigFiles(dir, ownKnown ? &own : nullptr)) {
    auto cfg = peekConfig(dir + "/" + name);
    if (!cfg) continue;
    auto listen = listenAddress(cfg->UDPBind, cfg->UDPPort);
    if (!listen) continue;
    stations.push_back(Station{configFileName(name), *listen});
  }
  for (const ResolvedTarget& t : targets) {
    for (const Station& s : stations) {
      if (!receivesAt(s.Listen, t.Addr)) continue;
      lines.push_back("ATTENZIONE: forward_to: " + escapeDatagramText(t.Target.Text) +
                      " e' la stazione " + s.Name +
                      ": i suoi contatti e report andrebbero anche al suo account");
    }
  }
  return lines;
}
