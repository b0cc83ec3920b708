/*
 * Reruns the current test in a private network namespace and reads the kernel's multicast
 * membership tables. inPrivateNetwork() starts a shell launcher that executes this same test
 * binary, filtered to the one test, with the test's name in an environment variable; the copy
 * recognises itself by that variable and goes on, while the calling process turns the copy's exit
 * status and output into a skip, a failure or nothing. groupMembers() reads the tables of
 * whichever namespace the caller runs in.
 */
#include "support/network_namespace.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.h"

namespace {

// Holds the name of the test that runs inside the namespace.
const char kInsideVariable[] = "TRAMELLO_TEST_NETNS";

// Exit statuses of the launcher for what is missing.
constexpr int kNoUnshare = 93, kNoIp = 94, kNoNamespace = 95;

// $0 is the script for inside, $1 the test program, $2 its filter.
const char kLauncher[] =
    "command -v unshare >/dev/null 2>&1 || exit 93\n"
    "command -v ip >/dev/null 2>&1 || exit 94\n"
    "unshare -n true || exit 95\n"
    "exec unshare -n /bin/sh -c \"$0\" \"$@\"\n";

// GTEST_SKIP() returns from the function it stands in, which must be void, so inPrivateNetwork()
// with its bool result calls it through here.
void skip(const std::string& why) { GTEST_SKIP() << why; }

}  // namespace

bool inPrivateNetwork(const std::string& setup) {
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* inside = std::getenv(kInsideVariable); inside && name == inside) return true;

  if (geteuid() != 0) {
    skip("a private network namespace (unshare -n) needs root; CI runs the tests as root");
    return false;
  }
  std::error_code ec;
  // Resolved here because /proc/self/exe read by the launcher would name the shell.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  TempDir dir;
  ProcessOptions opts;
  opts.stdoutPath = opts.stderrPath = dir.file("output");
  opts.extraEnv = {std::string(kInsideVariable) + "=" + name};
  // set -e ends the copy with a failure status when a setup command fails, before the test can
  // run. The launcher gets this script as $0 and hands it to the inner shell, where $0 is then the
  // test program and "$@" its gtest flags.
  const std::string inside = "set -e\n" + setup + "\nexec \"$0\" \"$@\"\n";
  Process launcher("/bin/sh",
                   {"-c", kLauncher, inside, self, "--gtest_filter=" + name, "--gtest_color=no"},
                   opts);
  // Each stage replaces itself with exec, so the launcher's PID ends up being the test copy's;
  // after a timeout the Process destructor kills that copy.
  std::optional<int> status = launcher.wait(std::chrono::seconds(150));
  const std::string output = readFile(opts.stdoutPath);
  if (!status) {
    ADD_FAILURE() << "the run in the namespace did not end within 150 s:\n" << output;
  } else if (*status == kNoUnshare) {
    skip("unshare (util-linux) is not installed");
  } else if (*status == kNoIp) {
    skip("ip (iproute2) is not installed; scripts/install-deps.sh installs it");
  } else if (*status == kNoNamespace) {
    skip("unshare -n cannot make a network namespace here: " + output);
  } else if (*status == 0 && output.find("[  SKIPPED ] " + name) != std::string::npos) {
    // Status 0 alone is not enough: a filter that matches no test also exits with 0, so the
    // summary must report exactly one passed test.
    skip("skipped in the namespace:\n" + output);
  } else if (*status != 0 || output.find("[  PASSED  ] 1 test.") == std::string::npos) {
    ADD_FAILURE() << "in the namespace (status " << *status << "):\n" << output;
  }
  return false;
}

std::map<std::string, int> groupMembers(const std::string& group) {
  std::map<std::string, int> out;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, group.c_str(), &a4) == 1) {
    // Device lines start with the index; their groups follow on lines that
    // start with a tab, as the raw 32-bit word in hexadecimal.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", a4.s_addr);
    std::istringstream in(readFile("/proc/net/igmp"));
    std::string line, device;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (line.empty()) continue;
      if (line[0] != '\t') {
        std::string index;
        fields >> index >> device;
        continue;
      }
      std::string g;
      int users = 0;
      fields >> g >> users;
      if (g == hex) out[device] = users;
    }
  } else if (inet_pton(AF_INET6, group.c_str(), &a6) == 1) {
    std::string hex;
    // Here the bytes are printed in address order and in lower case: ff02::1 becomes ff02, 27
    // zeros and a 1.
    for (uint8_t b : a6.s6_addr) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    std::istringstream in(readFile("/proc/net/igmp6"));
    std::string index, device, g;
    int users;
    std::string rest;
    while (in >> index >> device >> g >> users && std::getline(in, rest)) {
      if (g == hex) out[device] = users;
    }
  }
  return out;
}
