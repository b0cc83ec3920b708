// The demo as a new user runs it: scripts/demo.sh against the built
// binaries, judged by what it prints and by what it leaves behind. It takes
// about half a minute, most of it waiting for the first batch of reception
// reports.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The JSON body the service printed below the request line `request`
// ("POST /api/qso"): it runs to the first line that is a lone "}".
nlohmann::json bodyAfter(const std::string& out, const std::string& request) {
  size_t start = out.find(request + "\n{\n");
  if (start == std::string::npos) return nullptr;
  start += request.size() + 1;
  size_t end = out.find("\n}\n", start);
  if (end == std::string::npos) return nullptr;
  return nlohmann::json::parse(out.substr(start, end - start + 2), nullptr, false);
}

// Processes whose command line mentions `text`, other than zombies.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

bool alive(pid_t pid) {
  if (kill(pid, 0) != 0) return errno != ESRCH;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") != 0;
}

TEST(Demo, ContactAndOneReportBatchArriveAndNothingStaysRunning) {
  TempDir dir;
  const std::string runDir = dir.file("run");
  ProcessOptions opts;
  opts.workDir = TRAMELLO_SOURCE_DIR;
  opts.stdoutPath = dir.file("demo.out");
  opts.stderrPath = dir.file("demo.err");
  Process demo("/bin/sh",
               {"scripts/demo.sh", fs::path(TRAMELLO_BIN).parent_path().string(), runDir}, opts);
  std::optional<int> status = demo.wait(100s);
  if (!status) {
    // The script stops what it started when it is told to stop.
    demo.signal(SIGTERM);
    status = demo.wait(20s);
  }
  const std::string out = readFile(dir.file("demo.out"));
  const std::string err = readFile(dir.file("demo.err"));
  ASSERT_EQ(status, 0) << out << err;
  SCOPED_TRACE(out);

  // The operator's log went by as it happened.
  EXPECT_NE(out.find("[tramello] "), std::string::npos);
  EXPECT_NE(out.find(" QSO loggato: K1ABC  FN42  14.074000 MHz  "), std::string::npos);
  EXPECT_NE(out.find(" [stato] K1ABC inviato — 1 QSO ("), std::string::npos);
  EXPECT_NE(out.find(" === Tramello chiuso ===\n"), std::string::npos);

  nlohmann::json qso = bodyAfter(out, "POST /api/qso");
  ASSERT_TRUE(qso.is_object());
  EXPECT_EQ(qso.value("call", ""), "K1ABC");
  EXPECT_EQ(qso.value("grid", ""), "FN42");
  EXPECT_EQ(qso.value("freq", 0), 14074000);
  EXPECT_EQ(qso.value("mode", ""), "FT8");
  EXPECT_EQ(qso.value("rst_sent", ""), "-12");
  EXPECT_EQ(qso.value("rst_rcvd", ""), "-08");
  EXPECT_TRUE(std::regex_match(qso.value("datetime", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  // Every station decoded in the session once, whether heard once or three
  // times; the low-confidence decode of K9LOW makes no report.
  nlohmann::json batch = bodyAfter(out, "POST /api/reports");
  ASSERT_TRUE(batch.is_object());
  ASSERT_TRUE(batch["reports"].is_array());
  std::map<std::string, int> heard;
  for (const auto& r : batch["reports"]) {
    ++heard[r.value("call", "")];
    EXPECT_EQ(r.value("band", ""), "20m") << r;
  }
  std::map<std::string, int> want = {{"K1ABC", 1}, {"W9XYZ", 1},  {"I2ABC", 1}, {"DL1ABC", 1},
                                     {"OH2XX", 1}, {"VK2ABC", 1}, {"EA8ABC", 1}};
  EXPECT_EQ(heard, want);
  ASSERT_FALSE(batch["reports"].empty());
  EXPECT_EQ(
      batch["reports"][0],
      nlohmann::json::parse(
          R"({"call":"K1ABC","grid":"FN42","band":"20m","freqMHz":14.075512,"snr":-12,"cq":true})"));
  EXPECT_NE(out.find("1 contatto e 7 report"), std::string::npos);

  // The service and Tramello, named by PID, are gone, and so is everything
  // else that ran in the demo's directory.
  std::regex pidRe(R"(\(PID (\d+)\))");
  int pids = 0;
  for (std::sregex_iterator m(out.begin(), out.end(), pidRe), end; m != end; ++m) {
    ++pids;
    EXPECT_FALSE(alive(std::stoi((*m)[1]))) << (*m)[0];
  }
  EXPECT_EQ(pids, 2);
  EXPECT_EQ(processesMentioning(runDir), std::vector<std::string>{});
}

}  // namespace

namespace {

// The packages scripts/install-deps.sh would install for `which`, as its
// --list prints them.
std::vector<std::string> packagesFor(const std::string& which) {
  const std::string cmd = "sh " TRAMELLO_SOURCE_DIR "/scripts/install-deps.sh --list " + which;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (fgets(line, sizeof line, p)) {
    std::string name(line);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name);
  }
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// A first `make demo` installs what the demo builds and runs, and none of
// what only packaging and its tests use; `make test` gets those too.
TEST(Demo, InstallsNoPackagingTool) {
  const auto demo = packagesFor("--demo");
  const auto package = packagesFor("--package");
  const auto test = packagesFor("--test");
  ASSERT_FALSE(demo.empty());
  auto has = [](const std::vector<std::string>& list, const std::string& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  for (const char* tool : {"dpkg-dev", "lintian", "logrotate", "systemd", "adduser"}) {
    EXPECT_FALSE(has(demo, tool)) << tool;
    EXPECT_TRUE(has(test, tool)) << tool;
  }
  EXPECT_TRUE(has(package, "dpkg-dev"));
  for (const auto& p : demo) {
    EXPECT_TRUE(has(package, p) && has(test, p)) << p;
  }
}

}  // namespace
