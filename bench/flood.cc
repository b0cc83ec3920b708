// flood: sends realistic datagrams to 127.0.0.1:PORT as fast as the machine
// allows for a few seconds, then says how many the receiving socket took.
//
//   flood PORT SECONDS [STATIONS [RATE]]
//   flood --free-port     prints a UDP port of 127.0.0.1 that is free now
//
// The receiver is not asked: the kernel counts, for each socket, the
// datagrams it dropped because the receive buffer was full (the "drops"
// column of /proc/net/udp). Every datagram sent and not dropped was read by
// the receiver, so after the socket's queue has drained
//   handled = sent - drops,   rate = handled / (first send .. queue empty).
// The same count and the same clock serve for any receiver, which makes two
// receivers comparable. Prints one line of key=value pairs:
//   sent drops handled seconds rate rcvbuf_errors
// where rcvbuf_errors is the growth of the machine-wide Udp RcvbufErrors
// counter of /proc/net/snmp during the run (other programs count there
// too). A Status goes first, so that the decodes fall on a band; then
// Decode messages of STATIONS stations (default 2000) in the four usual
// shapes, over and over. With RATE, at most RATE datagrams a second, in
// bursts of 64, instead of as fast as possible.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_inputs.h"
#include "bench_os.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SocketCounters {
  bool found = false;
  unsigned long long rxQueue = 0, drops = 0;
};

// The /proc/net/udp line of the socket bound to 127.0.0.1:port.
SocketCounters socketCounters(uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // column names
  SocketCounters c;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, loc, rem, st, queues, tr, retr, uid, timeout, inode, ref, ptr;
    unsigned long long drops = 0;
    in >> sl >> loc >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> ptr >>
        drops;
    if (loc != local) continue;
    c.found = true;
    c.rxQueue = std::strtoull(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    c.drops = drops;
  }
  return c;
}

unsigned long long rcvbufErrors() {
  std::ifstream f("/proc/net/snmp");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (probe < 0 || bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("flood");
      return 1;
    }
    std::printf("%u\n", ntohs(a.sin_port));
    close(probe);
    return 0;
  }
  if (argc < 3) {
    std::fputs("usage: flood PORT SECONDS [STATIONS]\n", stderr);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const double seconds = std::atof(argv[2]);
  const uint32_t stations = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 2000;
  const double rate = argc > 4 ? std::atof(argv[4]) : 0;

  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t i = 0; i < 4096; ++i) datagrams.push_back(decodeFor(i % stations, i));

  int fd = connectLoopbackUdp(port);
  if (fd < 0) {
    std::perror("flood");
    return 1;
  }
  const SocketCounters before = socketCounters(port);
  if (!before.found) {
    std::fprintf(stderr, "flood: nothing listens on 127.0.0.1:%u\n", port);
    return 1;
  }
  const auto status = statusFor();
  if (send(fd, status.data(), status.size(), 0) < 0) std::perror("flood");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const unsigned long long errorsBefore = rcvbufErrors();

  // Batches through sendmmsg, so that the sender outruns any receiver.
  constexpr size_t kBatch = 64;
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    iov[i] = {datagrams[i].data(), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  unsigned long long sent = 1;  // the Status
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration<double>(seconds);
  size_t next = 0;
  while (Clock::now() < stop) {
    if (rate > 0) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>((sent - 1) / rate));
    }
    int n = sendmmsg(fd, &msgs[next], kBatch, 0);
    if (n > 0) {
      sent += static_cast<unsigned>(n);
      next = (next + static_cast<size_t>(n)) % datagrams.size();
      if (next + kBatch > datagrams.size()) next = 0;
    }
  }
  // The receiver goes on reading what waits in its queue.
  SocketCounters after = socketCounters(port);
  const auto drainLimit = Clock::now() + std::chrono::seconds(5);
  while (after.rxQueue > 0 && Clock::now() < drainLimit) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    after = socketCounters(port);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const unsigned long long drops = after.drops - before.drops;
  const unsigned long long handled = sent - drops;
  std::printf("sent=%llu drops=%llu handled=%llu seconds=%.3f rate=%.0f rcvbuf_errors=%llu\n", sent,
              drops, handled, elapsed, static_cast<double>(handled) / elapsed,
              rcvbufErrors() - errorsBefore);
  return after.rxQueue > 0 ? 1 : 0;
}
