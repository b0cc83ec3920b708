/*
 * Runs child processes for tests and supplies the files, ports and datagrams they work with.
 * Process forks and executes in its constructor; after that running() is the one place that
 * collects the exit status, and signal(), wait() and the destructor all go through it. Waiting is
 * done by polling against a steady-clock deadline, for a child's end, for text in a file and for
 * an emptied UDP queue alike. The port helpers bind a loopback socket to learn a port number from
 * the kernel.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

Process::Process(std::string path, std::vector<std::string> args, ProcessOptions opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (auto& e : opts.extraEnv) {
    // A variable named again replaces the inherited one.
    std::string name = e.substr(0, e.find('=') + 1);
    // The name is compared with its "=" included, so that replacing PATH= leaves a variable such
    // as PATH_X alone.
    std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
    env.push_back(e);
  }
  // By convention argv[0] is the program itself.
  args.insert(args.begin(), path);

  pid_ = fork();
  // The parent leaves here, and so does a failed fork: pid_ is then -1, running() is false and
  // wait() returns nullopt.
  if (pid_ != 0) return;
  // Child: only async-signal-safe calls from here on would be ideal; the
  // test process is single-threaded at the fork in practice.
  if (!opts.workDir.empty() && chdir(opts.workDir.c_str()) != 0) _exit(127);
  // Opened after the chdir, so relative paths are taken from workDir. O_APPEND keeps earlier
  // content and lets several processes share one file without overwriting each other.
  int out = open(opts.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int err = open(opts.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out < 0 || err < 0) _exit(127);
  dup2(opts.stdoutFd >= 0 ? opts.stdoutFd : out, 1);
  dup2(err, 2);
  // Must follow the dup2 calls, which would open descriptor 1 again.
  if (opts.closeStdout) close(1);
  if (opts.fileSizeLimit >= 0) {
    rlimit limit{static_cast<rlim_t>(opts.fileSizeLimit), static_cast<rlim_t>(opts.fileSizeLimit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Returns only on failure. The parent then sees exit status 127, just as for a failed setup step
  // above. The path is used as given, without a search through PATH.
  execve(path.c_str(), argv.data(), envp.data());
  _exit(127);
}

// The wait after SIGKILL also reaps the child, so no zombie is left behind.
Process::~Process() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

// Reaps the child the first time it is found to have ended and keeps the result in status_. From
// then on the PID may belong to another process, so the first check keeps it from being waited for
// or signalled again.
bool Process::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // A child killed by SIGKILL (9) gives 128 + 9 = 137, as a shell would report it.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

void Process::signal(int sig) {
  // A child that has ended but is not yet reaped keeps its PID, so kill() cannot reach a stranger
  // between the check and the call.
  if (running()) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The state is checked before the deadline, so a limit of 0 still reports a child that has
  // already ended.
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (readFile(path).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tramello-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, then remove.
  for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Returns 0 when no socket could be bound. The socket is closed before the return, so another
// process can take the port before the caller uses it.
int freePort(int type) {
  int port = 0;
  int fd = bindLoopbackSocket(type, &port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

int bindLoopbackSocket(int type, int* port) {
  // SOCK_CLOEXEC keeps a child started by Process from inheriting the socket and holding the port.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, which asks the kernel to pick a port; getsockname() then tells which
  // one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int freeUdpPort() { return freePort(SOCK_DGRAM); }
int freeTcpPort() { return freePort(SOCK_STREAM); }

namespace {

// Whether any line of a /proc/net/udp table for local port `port` shows a
// receive queue other than 0.
bool queueHoldsData(const std::string& table, int port) {
  std::istringstream in(readFile(table));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    size_t colon = local.rfind(':');
    size_t qcolon = queues.find(':');
    if (colon == std::string::npos || qcolon == std::string::npos) continue;
    // Addresses and ports are hexadecimal: 0100007F:1F90 is local port 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    // The field is transmit queue, colon, receive queue, so the part after the colon counts the
    // bytes waiting to be read.
    if (std::stoul(queues.substr(qcolon + 1), nullptr, 16) != 0) return true;
  }
  return false;
}

}  // namespace

bool waitUdpDrained(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Both tables are needed: an IPv6 socket is listed only in udp6, even when it takes IPv4
    // datagrams too.
    if (!queueHoldsData("/proc/net/udp", port) && !queueHoldsData("/proc/net/udp6", port))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void sendDatagram(const std::string& host, int port, const std::string& bytes) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  // Only an IPv6 literal contains a colon, so this picks the address family.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  int fd = socket(family, SOCK_DGRAM, 0);
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  close(fd);
}
