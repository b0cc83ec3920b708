#include "log/log.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "log/console_writer.h"
#include "base/errno_error.h"
#include "base/file_io.h"

namespace {

// About 64 KiB of lines wait for a slow console; more are dropped.
constexpr size_t kConsoleQueueBytes = 64 * 1024;

// Made once and never destroyed: the signal watcher may still log while the
// main thread runs the destructors of exit(), and the console's thread may
// be blocked in a write for ever.
struct LogState {
  std::mutex Mu;
  int FileFd = -1;                              // set by setupLog, then read under Mu
  std::string Path;                             // set by setupLog, then read-only
  const char* ConsoleName = "standard output";  // set by setupLog
  bool FileFailing = false;                     // the last write to the file failed; under Mu
  bool Stopped = false;  // the last line is written: nothing more but the missed count; under Mu
  ConsoleWriter* Console = nullptr;  // set by setupLog, then read-only
};

LogState& state() {
  static LogState* s = new LogState;
  return *s;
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

std::string stampedLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return formatLogLine(local, escapeControlBytes(message));
}

void toConsole(LogState& s, std::string line) {
  if (s.Console) {
    s.Console->push(std::move(line));
  } else {
    (void)writeAll(2, line);  // only before setupLog
  }
}

// Appends `line` to the log file; on the first failure after start or after
// a success, queues the warning for the console. Returns whether the file
// took the line. Call with s.Mu held and the file open.
bool toFile(LogState& s, const std::string& line, std::string* warning) {
  auto written = writeAll(s.FileFd, line);
  if (written) {
    s.FileFailing = false;
    return true;
  }
  if (!s.FileFailing) {
    s.FileFailing = true;
    *warning = stampedLine("ATTENZIONE: impossibile scrivere " + s.Path + ": " +
                           written.error().message());
  }
  return false;
}

// The count of lines the console missed, to the log file alone; to the
// console when there is no file.
void reportMissed(int64_t missed) {
  LogState& s = state();
  std::string line = stampedLine(format("ATTENZIONE: %lld righe non scritte su %s",
                                        static_cast<long long>(missed), s.ConsoleName));
  std::lock_guard<std::mutex> lock(s.Mu);
  if (s.FileFd < 0) {
    toConsole(s, std::move(line));
    return;
  }
  std::string warning;
  toFile(s, line, &warning);
  if (!warning.empty()) toConsole(s, std::move(warning));
}

void appendHex(std::string& out, unsigned char c) {
  static const char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 0xF]);
}

std::string escapeBytes(std::string_view text, bool keepTabAndNewline) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool control = c < 0x20 || c == 0x7F;
    if (control && !(keepTabAndNewline && (c == '\t' || c == '\n'))) {
      appendHex(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

Result<std::string> logPathFor(const std::string& configPath) {
  size_t slash = configPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : configPath.substr(0, slash + 1);
  std::string base = configPath.substr(dir.size());
  if (base == "tramello.json") {
    return Error(
        "il nome tramello.json e' riservato: il suo log sarebbe tramello.log, quello di "
        "config.json; rinomina il file, per esempio NOMINATIVO.json");
  }
  if (base == "config.json") return dir + "tramello.log";
  if (base.size() > 5 && base.ends_with(".json")) base.resize(base.size() - 5);
  return dir + base + ".log";
}

Result<void> setupLog(const std::string& path) {
  ensureStandardDescriptors();
  signal(SIGXFSZ, SIG_IGN);
  tzset();
  LogState& s = state();
  s.Path = path;
  int fd = -1, err = 0;
  if (!path.empty()) {
    fd = open(s.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    err = errno;
  }
  int consoleFd = 1;
  if (fd < 0 && !path.empty()) {
    consoleFd = 2;
    s.ConsoleName = "standard error";
  }
  s.Console = new ConsoleWriter(consoleFd, kConsoleQueueBytes, reportMissed);
  {
    std::lock_guard<std::mutex> lock(s.Mu);
    s.FileFd = fd;
  }
  if (fd < 0 && !path.empty()) return errnoError(err);
  return {};
}

const std::string& logPath() { return state().Path; }

std::string formatLogLine(const std::tm& t, std::string_view message) {
  std::string line = format("%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

std::string escapeControlBytes(std::string_view text) { return escapeBytes(text, true); }

std::string escapeDatagramText(std::string_view text) { return escapeBytes(text, false); }

std::string correctSetting(std::string_view setting, std::string_view configPath) {
  return "correggi " + std::string(setting) + " in " + escapeDatagramText(configPath);
}

namespace {

// Writes one line to the file and then the console. Call with s.Mu held.
void writeLineLocked(LogState& s, std::string line) {
  std::string warning;
  if (s.FileFd >= 0) toFile(s, line, &warning);
  toConsole(s, std::move(line));
  if (!warning.empty()) toConsole(s, std::move(warning));
}

}  // namespace

void logMessage(std::string_view message) {
  std::string line = stampedLine(message);
  LogState& s = state();
  std::lock_guard<std::mutex> lock(s.Mu);
  if (s.Stopped) return;
  writeLineLocked(s, std::move(line));
}

void logLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = vformat(fmt, ap);
  va_end(ap);
  logMessage(message);
}

void logLineAndExit(int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = stampedLine(vformat(fmt, ap));
  va_end(ap);
  LogState& s = state();
  {
    std::lock_guard<std::mutex> lock(s.Mu);
    s.Stopped = true;
    writeLineLocked(s, std::move(line));
  }
  finishLog();
  _exit(status);
}

namespace {
std::atomic<void (*)(std::string_view)> statusHook{nullptr};
}  // namespace

void setStatusHook(void (*hook)(std::string_view message)) { statusHook.store(hook); }

void setStatus(std::string_view s) {
  logMessage("[stato] " + std::string(s));
  if (auto hook = statusHook.load()) hook(escapeDatagramText(s));
}

void finishLog(std::chrono::milliseconds limit) {
  LogState& s = state();
  if (!s.Console) return;
  if (int64_t missed = s.Console->drain(limit); missed > 0) reportMissed(missed);
}
