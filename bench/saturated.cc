// saturated: the receive path's rate with a queue that never empties, in
// one process. Each round fills a loopback socket's queue with N realistic
// datagrams while nothing reads it, then drains it with one receiver, and
// divides N by the CPU time the draining thread used: no wake-ups, no
// sleeps, no sender competing for the CPU. The receivers, in turn within
// every round so that all meet the same machine:
//   recvfrom   a bare recvfrom loop into one 8192-byte buffer
//   recvmmsg   a bare recvmmsg loop, 16 buffers of 8192 bytes
//   service    the service's own receiveBatch on a fresh report state
// Prints each round's rates, then per receiver the median and the spread
// (lowest..highest) and the service's ratio to each bare loop.
//
// With TARGETS above 0 the service also forwards every batch to that many
// sockets on loopback (forward_to), emptied between drains, outside the
// time measured, and a fourth receiver takes its turn:
//   relay      a minimal relay in plain C: recvmmsg of 16 with the
//              senders' addresses, as the service reads, then one sendmmsg
//              of the batch per target on sockets connect()ed to the same
//              targets. The kernel's work is the service's; the service's
//              own work (loop guard, parse, reports) is what differs.
// and the service's ratio to it is printed too, the median of the rounds'
// ratios.
//
//   saturated [ROUNDS [N [TARGETS]]]     (defaults 9, 20000 and 0)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_inputs.h"
#include "stream/forwarding.h"
#include "stream/radio_programs.h"
#include "stream/receive_loop.h"
#include "uplink/report_buffer.h"

namespace {

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A socket on 127.0.0.1 whose queue holds N datagrams: as root the buffer
// is forced past the system's limit.
int boundSocket(sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 256 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("saturated");
    std::exit(1);
  }
  return fd;
}

// Sends n datagrams; the queue may hold fewer, which the drain counts.
void fill(int tx, const std::vector<std::vector<uint8_t>>& datagrams, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto& d = datagrams[i % datagrams.size()];
    if (send(tx, d.data(), d.size(), 0) < 0) {
      std::perror("saturated: send");
      std::exit(1);
    }
  }
}

struct Drained {
  size_t datagrams = 0;
  double cpuSeconds = 0;
};

// The socket is non-blocking: each receiver stops at the first empty read.
Drained drainRecvfrom(int fd) {
  std::vector<uint8_t> buf(8192);
  Drained out;
  const double t0 = threadCpuSeconds();
  for (;;) {
    sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    if (recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen) < 0)
      break;
    ++out.datagrams;
  }
  out.cpuSeconds = threadCpuSeconds() - t0;
  return out;
}

Drained drainRecvmmsg(int fd) {
  constexpr size_t kBatch = 16;
  std::vector<uint8_t> bufs(kBatch * 8192);
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {bufs.data() + i * 8192, 8192};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  Drained out;
  const double t0 = threadCpuSeconds();
  for (;;) {
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) break;
    out.datagrams += static_cast<size_t>(n);
  }
  out.cpuSeconds = threadCpuSeconds() - t0;
  return out;
}

Drained drainRelay(int fd, const std::vector<int>& targets) {
  enum { kBatch = 16, kBuf = 8192 };
  static unsigned char bufs[kBatch][kBuf];
  static struct sockaddr_storage from[kBatch];
  struct iovec iov[kBatch];
  struct mmsghdr in[kBatch], out[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i].iov_base = bufs[i];
    iov[i].iov_len = kBuf;
    memset(&in[i], 0, sizeof in[i]);
    in[i].msg_hdr.msg_iov = &iov[i];
    in[i].msg_hdr.msg_iovlen = 1;
    in[i].msg_hdr.msg_name = &from[i];
  }
  struct iovec oiov[kBatch];
  memset(out, 0, sizeof out);
  for (int i = 0; i < kBatch; ++i) {
    out[i].msg_hdr.msg_iov = &oiov[i];
    out[i].msg_hdr.msg_iovlen = 1;
  }
  Drained d;
  const double t0 = threadCpuSeconds();
  for (;;) {
    for (int i = 0; i < kBatch; ++i) in[i].msg_hdr.msg_namelen = sizeof from[i];
    int n = recvmmsg(fd, in, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      oiov[i].iov_base = bufs[i];
      oiov[i].iov_len = in[i].msg_len;
    }
    for (size_t t = 0; t < targets.size(); ++t) {
      (void)sendmmsg(targets[t], out, static_cast<unsigned>(n), MSG_DONTWAIT);
    }
    d.datagrams += static_cast<size_t>(n);
  }
  d.cpuSeconds = threadCpuSeconds() - t0;
  return d;
}

Drained drainService(int fd, DatagramBatch& batch, Forwarder* forward) {
  ReportState st;
  size_t contacts = 0;
  RadioPrograms programs(std::chrono::minutes(2));
  DatagramHandlers handlers{
      .Reports = st,
      .Programs = programs,
      .OnContact = [&contacts](const QSO&, const Datagram&, const RadioProgram*) { ++contacts; },
      .Forward = forward};
  Drained out;
  const double t0 = threadCpuSeconds();
  for (;;) {
    int n = receiveBatch(fd, batch, handlers);
    if (n <= 0) break;
    out.datagrams += static_cast<size_t>(n);
  }
  out.cpuSeconds = threadCpuSeconds() - t0;
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
  const int targets = argc > 3 ? std::atoi(argv[3]) : 0;

  std::vector<std::vector<uint8_t>> datagrams = {statusFor()};
  for (uint32_t i = 0; i < 4096; ++i) datagrams.push_back(decodeFor(i % 2000, i));

  sockaddr_in a;
  const int rx = boundSocket(a);
  fcntl(rx, F_SETFL, fcntl(rx, F_GETFL) | O_NONBLOCK);
  const int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("saturated");
    return 1;
  }
  auto batch = std::make_unique<DatagramBatch>();
  std::vector<ResolvedTarget> sinks;
  std::vector<int> sinkFds;
  for (int i = 0; i < targets; ++i) {
    sockaddr_in s;
    sinkFds.push_back(boundSocket(s));
    ResolvedTarget t;
    t.Target.Text = "127.0.0.1:" + std::to_string(ntohs(s.sin_port));
    std::memcpy(&t.Addr, &s, sizeof s);
    t.AddrLen = sizeof s;
    sinks.push_back(t);
  }
  std::unique_ptr<Forwarder> forward;
  if (targets > 0) forward = std::make_unique<Forwarder>(sinks, rx);
  // The relay's own sockets to the same targets.
  std::vector<int> relayFds;
  for (const ResolvedTarget& t : sinks) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&t.Addr), t.AddrLen) != 0) {
      std::perror("saturated: relay");
      return 1;
    }
    relayFds.push_back(fd);
  }

  const char* names[] = {"recvfrom", "recvmmsg", "service", "relay"};
  const int receivers = targets > 0 ? 4 : 3;
  std::vector<double> rates[4], vsRecvfrom, vsRecvmmsg, vsRelay;
  size_t held = 0;
  for (int r = 0; r < rounds; ++r) {
    double rate[4];
    for (int k = 0; k < receivers; ++k) {
      fill(tx, datagrams, n);
      Drained d = k == 0   ? drainRecvfrom(rx)
                  : k == 1 ? drainRecvmmsg(rx)
                  : k == 2 ? drainService(rx, *batch, forward.get())
                           : drainRelay(rx, relayFds);
      held = d.datagrams;
      for (int fd : sinkFds) {
        char buf[8192];
        while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        }
      }
      rate[k] = static_cast<double>(d.datagrams) / d.cpuSeconds;
      rates[k].push_back(rate[k]);
    }
    vsRecvfrom.push_back(rate[2] / rate[0]);
    vsRecvmmsg.push_back(rate[2] / rate[1]);
    if (targets > 0) vsRelay.push_back(rate[2] / rate[3]);
    std::printf("round %d: recvfrom %.0f/s  recvmmsg %.0f/s  service %.0f/s  ratio %.3f", r + 1,
                rate[0], rate[1], rate[2], vsRecvfrom.back());
    if (targets > 0) std::printf("  relay %.0f/s  service/relay %.3f", rate[3], vsRelay.back());
    std::printf("\n");
  }
  std::printf(
      "\n%zu datagrams queued per drain (of %zu sent), %d rounds; datagrams per second "
      "of the draining thread's CPU time, forwarding to %d targets:\n",
      held, n, rounds, targets);
  for (int k = 0; k < receivers; ++k) {
    std::printf("  %-9s median %.0f  (%.0f..%.0f)\n", names[k], median(rates[k]),
                *std::min_element(rates[k].begin(), rates[k].end()),
                *std::max_element(rates[k].begin(), rates[k].end()));
  }
  auto ratioLine = [](const char* what, const std::vector<double>& v, const char* target) {
    std::printf("%s: median %.3f (%.3f..%.3f)%s\n", what, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                target);
  };
  ratioLine("service / bare recvfrom", vsRecvfrom, "");
  ratioLine("service / bare recvmmsg", vsRecvmmsg, targets > 0 ? "" : "   target >= 0.95");
  if (targets > 0) ratioLine("service / minimal relay", vsRelay, "   target >= 0.95");
  return 0;
}
