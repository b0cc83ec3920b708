#pragma once

// The receive loop: reads the radio program's datagrams in batches and
// sends each, by the type in its header, to exactly one place: Status to
// the dial frequency, Decode to the reception reports, QSO Logged to the
// contact path; anything else, cut short or not the protocol's, to nothing.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "protocol/qso_logged.h"
#include "uplink/report_buffer.h"

// Handles one datagram received at `now` (see above) and returns the
// contact of a QSO Logged message for the caller to forward. Main thread.
std::optional<QSO> dispatchDatagram(ReportState& reports, std::span<const uint8_t> datagram,
                                    MonoClock::time_point now);

// The buffers of one read: 16 datagrams of 8192 bytes, made once. The
// buffers are left as they are: pages that no datagram reaches are never
// touched.
struct DatagramBatch {
  static constexpr size_t kBatch = 16;
  static constexpr size_t kDatagramBuffer = 8192;
  std::array<std::array<uint8_t, kDatagramBuffer>, kBatch> bufs;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  DatagramBatch();
};

// One read of up to 16 datagrams from `fd`, blocking until the first
// arrives, each handled as receiveLoop does. Returns how many were read, or
// -errno when the read failed (nothing logged). Main thread.
int receiveBatch(int fd, DatagramBatch& batch, ReportState& reports,
                 const std::function<void(const QSO&)>& forwardQSO,
                 std::atomic<bool>* arrived = nullptr);

// Reads up to 16 datagrams at a time from `fd`, each cut to 8192 bytes,
// and handles them strictly in arrival order; `forwardQSO` runs on this
// thread for each contact, so what follows it waits until it returns.
// Logs "errore lettura UDP: %v" for a failed read; returns when a read
// fails with anything but a time-out. Sets `arrived`, when given, once a
// datagram of any kind has been read; other threads may read it. Main
// thread.
void receiveLoop(int fd, ReportState& reports, const std::function<void(const QSO&)>& forwardQSO,
                 std::atomic<bool>* arrived = nullptr);
