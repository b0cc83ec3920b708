#pragma once

// Child processes for end-to-end tests: start a built binary with its
// output sent to files, signal it, wait for it with a limit. Only the
// processes started here are ever signalled, by their PID.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct ProcessOptions {
  std::string workDir;  // "" keeps the test's directory
  std::string stdoutPath = "/dev/null";
  std::string stderrPath = "/dev/null";
  bool closeStdout = false;           // start with fd 1 closed
  int stdoutFd = -1;                  // when set, standard output instead of stdoutPath
  long long fileSizeLimit = -1;       // when set, RLIMIT_FSIZE in bytes
  std::vector<std::string> extraEnv;  // "NAME=value" added to, or replacing in, the environment
};

class Process {
 public:
  Process(std::string path, std::vector<std::string> args, ProcessOptions opts = {});
  ~Process();  // kills the child with SIGKILL if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // The exit status (or 128 + signal number) once the child has ended within
  // `limit`, otherwise nullopt.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Whole content of a file, "" when it cannot be read.
std::string readFile(const std::string& path);

// Polls `path` until it contains `needle` or `limit` passes.
bool waitForText(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds limit);

// A fresh directory under /tmp, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A socket of `type` bound to 127.0.0.1 on a port the system chose, which
// is stored in *port; -1 on failure.
int bindLoopbackSocket(int type, int* port);

// A UDP port on 127.0.0.1 that was free a moment ago.
int freeUdpPort();
// A TCP port on 127.0.0.1 that was free a moment ago.
int freeTcpPort();

// Polls /proc/net/udp and /proc/net/udp6 until no socket bound to `port`
// holds unread datagrams, i.e. its reader has taken every one sent so far.
// False when that does not happen within `limit`.
bool waitUdpDrained(int port, std::chrono::milliseconds limit);

// Sends one datagram to host:port (IPv4 or IPv6 literal).
void sendDatagram(const std::string& host, int port, const std::string& bytes);
