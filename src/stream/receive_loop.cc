#include "stream/receive_loop.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <memory>

#include "protocol/reader.h"
#include "protocol/status_decode.h"
#include "base/errno_error.h"
#include "log/log.h"
#include "stream/forwarding.h"
#include "stream/radio_programs.h"
#include "uplink/report_buffer.h"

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
    Iov[i] = {Bufs[i].data(), Bufs[i].size()};
    Msgs[i] = {};
    Msgs[i].msg_hdr.msg_iov = &Iov[i];
    Msgs[i].msg_hdr.msg_iovlen = 1;
    Msgs[i].msg_hdr.msg_name = &From[i];
  }
}

bool dispatchDatagram(DatagramHandlers& h, const Datagram& d) {
  decoder r(d.Bytes);
  auto header = readHeader(r);
  if (!header) return false;
  const RadioProgram* program =
      h.Programs.heard(header->Id, header->Type == MessageType::Close, d.At, d.From, d.FromLen);
  switch (header->Type) {
    case MessageType::Status:
      if (auto s = parseStatus(r)) {
        // Said at once: a line is rare (a station named or changed) and
        // cheap, and so it comes before the contacts that follow it.
        for (const std::string& line :
             h.Programs.noteStatus(s->DialHz, s->DeCall ? &*s->DeCall : nullptr)) {
          logMessage(line);
        }
      }
      return false;
    case MessageType::Decode:
      // Another station's program reports to that station's account.
      if (program && program->OtherStation) return false;
      // A program not followed is on no band.
      if (auto m = parseDecode(r)) {
        feedDecodePacket(h.Reports, program ? program->DialHz : 0, *m, d.At);
      }
      return false;
    case MessageType::QSOLogged:
      if (auto qso = parseQSOLogged(r)) {
        h.OnContact(*qso, d, program);
        return true;
      }
      return false;
    case MessageType::Close:
      // Nothing to read in it: its header has told the table all there is.
      return false;
  }
  return false;
}

int receiveBatch(int fd, DatagramBatch& batch, DatagramHandlers& h) {
  // recvmmsg writes each sender's length back: it must be reset every time.
  for (auto& m : batch.Msgs) m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  // MSG_WAITFORONE blocks for the first datagram only and takes the others
  // that are already waiting.
  int n = recvmmsg(fd, batch.Msgs.data(), DatagramBatch::kBatch, MSG_WAITFORONE, nullptr);
  if (n < 0) return -errno;
  // Written once, so that the line it lives on is not made dirty again.
  if (h.Arrived && !h.Arrived->load(std::memory_order_relaxed)) {
    h.Arrived->store(true, std::memory_order_relaxed);
  }
  // Read once per batch: the datagrams of one batch arrived together.
  Datagram d;
  d.At = coarseNow();
  const std::span<const mmsghdr> msgs(batch.Msgs.data(), n);
  // What came back through a loop is neither handled nor sent on; the rest
  // is handled first, so that the table holds each program's address before
  // a target hears it and answers (with forward_to a contact is only handed
  // over: handling a batch takes microseconds).
  const uint32_t kept = h.Forward ? h.Forward->sift(msgs, d.At) : ~0u;
  for (int i = 0; i < n; ++i) {
    if (!((kept >> i) & 1u)) continue;
    const msghdr& m = batch.Msgs[i].msg_hdr;
    // msg_len is what the buffer holds: a longer datagram is cut to it.
    d.Bytes = std::span<const uint8_t>(batch.Bufs[i].data(), batch.Msgs[i].msg_len);
    d.From = m.msg_namelen > 0 ? reinterpret_cast<const sockaddr*>(&batch.From[i]) : nullptr;
    d.FromLen = m.msg_namelen;
    // A contact's upload may have taken up to 15 s.
    if (dispatchDatagram(h, d)) d.At = coarseNow();
  }
  if (h.Forward) h.Forward->send(msgs, kept, d.At);
  return n;
}

void receiveLoop(int fd, DatagramHandlers& h) {
  auto batch = std::make_unique<DatagramBatch>();
  for (;;) {
    int n = receiveBatch(fd, *batch, h);
    if (n >= 0) continue;
    int err = -n;
    if (err == EINTR) continue;
    logLine("errore lettura UDP: %s", errnoError(err).message().c_str());
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    return;
  }
}
