#include "shell/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "base/result.h"
#include "shell/exe_dir.h"

namespace {

std::mutex logMu;
// Set once by setupLog before other threads exist; read under logMu.
int logFileFd = -1;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open takes the lowest free number, which is `fd`.
      int null = open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) close(null);
    }
  }
}

}  // namespace

void setupLog() {
  ensureStandardDescriptors();
  tzset();
  std::string path = joinPath(exeDir(), "tramello.log");
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::lock_guard<std::mutex> lock(logMu);
  logFileFd = fd;
}

std::string formatLogLine(const std::tm& t, std::string_view message) {
  std::string line = format("%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

namespace {

// The whole line for a message, stamped with the local time now.
std::string stampedLine(const char* fmt, va_list ap) {
  std::string message = vformat(fmt, ap);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return formatLogLine(local, message);
}

// Writes a line; logMu must be held.
void writeLineLocked(std::string_view line) {
  if (logFileFd < 0) {
    writeAll(2, line);
    return;
  }
  // A broken pipe on standard output raises SIGPIPE here, as for any
  // program writing to a pipe whose reader has gone.
  writeAll(1, line);
  writeAll(logFileFd, line);
}

}  // namespace

void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = stampedLine(fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(logMu);
  writeLineLocked(line);
}

void logLineAndExit(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = stampedLine(fmt, ap);
  va_end(ap);
  logMu.lock();  // never released: the process ends here
  writeLineLocked(line);
  _exit(status);
}

void setStatus(std::string_view s) {
  logLine("[stato] %.*s", static_cast<int>(s.size()), s.data());
}
