#include "shell/receive_loop.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <memory>

#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "shell/errno_error.h"
#include "shell/log.h"

namespace {

// The monotonic clock as the kernel last ticked it: CLOCK_MONOTONIC_COARSE
// costs a few nanoseconds where the precise clock costs tens, and its
// resolution is the kernel's tick, 1 to 10 ms (4 ms on most systems). The
// reports' repeat window is 300 s, so an error of one tick moves its edge
// by less than a thousandth of a second in five minutes, which no operator
// or service can tell. It shares CLOCK_MONOTONIC's origin and, like it,
// stands still while the machine sleeps.
MonoClock::time_point coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return MonoClock::time_point(std::chrono::seconds(ts.tv_sec) +
                               std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace

DatagramBatch::DatagramBatch() {
  for (size_t i = 0; i < kBatch; ++i) {
    iov[i] = {bufs[i].data(), bufs[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

std::optional<QSO> dispatchDatagram(ReportState& reports, std::span<const uint8_t> datagram,
                                    MonoClock::time_point now) {
  decoder d(datagram);
  auto h = readHeader(d);
  if (!h) return std::nullopt;
  switch (h->Type) {
    case MessageType::Status:
      if (auto hz = parseStatus(d)) noteStatus(reports, h->Id, *hz);
      break;
    case MessageType::Decode:
      if (auto m = parseDecode(d)) feedDecodePacket(reports, h->Id, *m, now);
      break;
    case MessageType::QSOLogged:
      return parseQSOLogged(d);
  }
  return std::nullopt;
}

int receiveBatch(int fd, DatagramBatch& batch, ReportState& reports,
                 const std::function<void(const QSO&)>& forwardQSO, std::atomic<bool>* arrived) {
  // The sender's address is not asked for: datagrams from any sender are
  // handled alike. MSG_WAITFORONE blocks for the first datagram only and
  // takes the others that are already waiting.
  int n = recvmmsg(fd, batch.msgs.data(), DatagramBatch::kBatch, MSG_WAITFORONE, nullptr);
  if (n < 0) return -errno;
  // Written once, so that the line it lives on is not made dirty again.
  if (arrived && !arrived->load(std::memory_order_relaxed)) {
    arrived->store(true, std::memory_order_relaxed);
  }
  // Read once per batch: the datagrams of one batch arrived together.
  auto now = coarseNow();
  for (int i = 0; i < n; ++i) {
    // msg_len is what the buffer holds: a longer datagram is cut to it.
    std::span<const uint8_t> data(batch.bufs[i].data(), batch.msgs[i].msg_len);
    if (auto qso = dispatchDatagram(reports, data, now)) {
      forwardQSO(*qso);
      // The upload may have taken up to 15 s.
      now = coarseNow();
    }
  }
  return n;
}

void receiveLoop(int fd, ReportState& reports, const std::function<void(const QSO&)>& forwardQSO,
                 std::atomic<bool>* arrived) {
  auto batch = std::make_unique<DatagramBatch>();
  for (;;) {
    int n = receiveBatch(fd, *batch, reports, forwardQSO, arrived);
    if (n >= 0) continue;
    int err = -n;
    if (err == EINTR) continue;
    logLine("errore lettura UDP: %s", errnoError(err).message().c_str());
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    return;
  }
}
