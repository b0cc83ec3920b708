// contact_latency: the time from handing a contact over to its arrival at
// the local HTTPS service (tools/ondivia_local), which appends one line to
// its request log for every request it has read, before it answers.
//
//   contact_latency udp PORT LOG COUNT [WINDOW]
//       QSO Logged datagrams to the service under test on 127.0.0.1:PORT;
//       the time runs from the send to the line. With WINDOW (default 1)
//       up to WINDOW contacts are under way at once (for memory runs that
//       need many contacts quickly); then no latency is printed.
//   contact_latency forward PORT TARGET_PORT COUNT
//       the stream behind contacts, with forward_to: binds 127.0.0.1:
//       TARGET_PORT (the service under test forwards there), then COUNT
//       times sends a contact to 127.0.0.1:PORT and, 1 ms later, while the
//       service handles that contact, a decode; the time runs from the
//       decode's send to its arrival at TARGET_PORT. LOG is not read.
//   contact_latency curl URL LOG COUNT
//       the reference: POSTs of a contact's JSON to URL/api/qso with one
//       libcurl handle, certificate checks off as for the service under
//       test, after one request that warms the connection up; the time runs
//       from the call into libcurl to the line.
//
// A thread waits on the log with inotify and stamps each new line as it
// is written. Prints "count=N median_ms=M p99_ms=P max_ms=X". Exit status
// 1 when a request does not arrive within 20 s.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_inputs.h"
#include "bench_os.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stamps every line appended to a file from now on, in order.
class LineWatcher {
 public:
  explicit LineWatcher(const std::string& path) {
    file_ = std::fopen(path.c_str(), "r");
    inotify_ = inotify_init1(IN_CLOEXEC);
    if (!file_ || inotify_ < 0 || inotify_add_watch(inotify_, path.c_str(), IN_MODIFY) < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::fseek(file_, 0, SEEK_END);
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // Waits until at least n lines were stamped; false after 20 s.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stamps_.size() >= n; });
  }
  Clock::time_point stamp(size_t i) {
    std::lock_guard lock(mu_);
    return stamps_[i];
  }

 private:
  void run() {
    char events[4096];
    char buf[65536];
    for (;;) {
      // Read what is there before waiting, so no line is missed.
      size_t lines = 0;
      while (size_t n = std::fread(buf, 1, sizeof buf, file_)) {
        lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
      }
      std::clearerr(file_);
      if (lines > 0) {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        stamps_.insert(stamps_.end(), lines, now);
        cv_.notify_all();
      }
      if (read(inotify_, events, sizeof events) < 0) return;
    }
  }

  FILE* file_ = nullptr;
  int inotify_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> stamps_;
};

void printLatencies(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const size_t n = ms.size();
  const size_t p99 = (n * 99 + 99) / 100 - 1;
  std::printf("count=%zu median_ms=%.3f p99_ms=%.3f max_ms=%.3f\n", n, ms[n / 2], ms[p99],
              ms[n - 1]);
}

int runUdp(uint16_t port, const std::string& log, size_t count, size_t window) {
  std::vector<std::vector<uint8_t>> datagrams;
  for (size_t i = 0; i < count; ++i) datagrams.push_back(qsoFor(static_cast<uint32_t>(i)));
  int fd = connectLoopbackUdp(port);
  if (fd < 0) {
    std::perror("contact_latency");
    return 1;
  }
  LineWatcher watcher(log);
  std::vector<Clock::time_point> sent(count);
  for (size_t i = 0; i < count; ++i) {
    if (i >= window && !watcher.waitFor(i - window + 1)) {
      std::fprintf(stderr, "contact_latency: contact %zu did not arrive\n", i - window);
      return 1;
    }
    if (window == 1 && i > 0) {
      // Lets the service read its answer and write its log lines first, so
      // that each contact finds it waiting in the socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sent[i] = Clock::now();
    if (send(fd, datagrams[i].data(), datagrams[i].size(), 0) < 0) std::perror("send");
  }
  if (!watcher.waitFor(count)) {
    std::fputs("contact_latency: not every contact arrived\n", stderr);
    return 1;
  }
  if (window > 1) {
    std::printf("count=%zu\n", count);
    return 0;
  }
  std::vector<double> ms;
  for (size_t i = 0; i < count; ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(watcher.stamp(i) - sent[i]).count());
  }
  printLatencies(ms);
  return 0;
}

int runForward(uint16_t port, uint16_t targetPort, size_t count) {
  int fd = connectLoopbackUdp(port);
  int target = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(targetPort);
  if (fd < 0 || target < 0 || bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    std::perror("contact_latency");
    return 1;
  }
  timeval limit{5, 0};
  setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<double> ms;
  std::vector<char> buf(65536);
  for (size_t i = 0; i < count; ++i) {
    const auto qso = qsoFor(static_cast<uint32_t>(i));
    const auto decode = decodeFor(static_cast<uint32_t>(i) + 1000000);
    if (send(fd, qso.data(), qso.size(), 0) < 0) std::perror("send");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto sent = Clock::now();
    if (send(fd, decode.data(), decode.size(), 0) < 0) std::perror("send");
    for (;;) {
      ssize_t n = recv(target, buf.data(), buf.size(), 0);
      if (n < 0) {
        std::fprintf(stderr, "contact_latency: decode %zu was not forwarded\n", i);
        return 1;
      }
      if (static_cast<size_t>(n) == decode.size() &&
          std::memcmp(buf.data(), decode.data(), decode.size()) == 0) {
        break;
      }
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    // Lets the contact's upload end, so that each contact finds it idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  printLatencies(ms);
  return 0;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

int runCurl(const std::string& url, const std::string& log, size_t count) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* c = curl_easy_init();
  const std::string target = url + "/api/qso";
  const std::string body =
      R"({"call":"K1ABC","grid":"FN42","freq":14075500,"mode":"FT8","rst_sent":"-12",)"
      R"("rst_rcvd":"-08","datetime":"2026-12-15T07:30:00Z","comment":"bench"})";
  curl_slist* headers = curl_slist_append(nullptr, "X-Api-Key: bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);

  LineWatcher watcher(log);
  if (curl_easy_perform(c) != CURLE_OK || !watcher.waitFor(1)) {  // warms the connection up
    std::fputs("contact_latency: the warm-up request failed\n", stderr);
    return 1;
  }
  std::vector<Clock::time_point> sent(count);
  for (size_t i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sent[i] = Clock::now();
    if (curl_easy_perform(c) != CURLE_OK || !watcher.waitFor(i + 2)) {
      std::fprintf(stderr, "contact_latency: request %zu failed\n", i);
      return 1;
    }
  }
  std::vector<double> ms;
  for (size_t i = 0; i < count; ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(watcher.stamp(i + 1) - sent[i]).count());
  }
  printLatencies(ms);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || (std::strcmp(argv[1], "udp") != 0 && std::strcmp(argv[1], "curl") != 0 &&
                   std::strcmp(argv[1], "forward") != 0)) {
    std::fputs(
        "usage: contact_latency udp PORT LOG COUNT [WINDOW]\n"
        "       contact_latency forward PORT TARGET_PORT COUNT\n"
        "       contact_latency curl URL LOG COUNT\n",
        stderr);
    return 2;
  }
  const size_t count = std::strtoull(argv[4], nullptr, 10);
  if (count == 0) return 2;
  if (std::strcmp(argv[1], "forward") == 0) {
    return runForward(static_cast<uint16_t>(std::atoi(argv[2])),
                      static_cast<uint16_t>(std::atoi(argv[3])), count);
  }
  if (std::strcmp(argv[1], "curl") == 0) return runCurl(argv[2], argv[3], count);
  const size_t window = argc > 5 ? std::max<size_t>(1, std::strtoull(argv[5], nullptr, 10)) : 1;
  return runUdp(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], count, window);
}
